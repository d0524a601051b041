/*
 * Checks the allocation tracker of a jpx_env. Blocks from the JPX_Safe*Internal calls made inside
 * jpx_call_entry are tracked. JPX_ErrorExit makes that entry return its status and releases the
 * blocks made during the failing call. Blocks from earlier calls stay, including one that the
 * failing call only grew. Refused pointers end the call with status 1, and TrackerCleanUp stops at
 * a block whose guard is damaged. Each test builds its own Env, whose destructor shuts the system
 * down.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "j2k/jpx/JpxEnv.h"

using namespace qxj2k;

namespace {

// Shutdown runs inside jpx_call_entry, so an error exit while shutting down comes back as a status
// that the destructor ignores instead of leaving the destructor.
struct Env {
    jpx_env env;
    Env() { JPX_Qx_StartupCompressionSystem(&env); }
    ~Env()
    {
        jpx_call_entry(&env, [&] { JPX_Qx_ShutdownCompressionSystem(&env); });
    }
};

}  // namespace

TEST(JpxMemoryTest, ErrorExitReleasesTheBlocksOfTheFailingCall)
{
    Env e;
    void* kept = nullptr;
    // This block comes from a call that returns 0, so the failing call below must not release it;
    // it is freed only in the last call of the test.
    ASSERT_EQ(0, jpx_call_entry(&e.env, [&] { kept = JPX_SafeMallocInternal(&e.env, 16); }));
    // The failing call makes blocks through malloc, calloc, Alloc2D and a nested entry;
    // JPX_ErrorExit(5) makes the outer jpx_call_entry return 5.
    EXPECT_EQ(5, jpx_call_entry(&e.env, [&] {
                  JPX_SafeMallocInternal(&e.env, 10);
                  JPX_SafeCallocInternal(&e.env, 20);
                  jpx_internal_Alloc2D(&e.env, 3, 4, 2, 1);
                  // A nested entry that returns normally: its blocks belong to the failing call too.
                  EXPECT_EQ(0, jpx_call_entry(&e.env, [&] { JPX_SafeMallocInternal(&e.env, 30); }));
                  JPX_ErrorExit(&e.env, 5);
              }));
    // Only the block of the earlier call is left; the tracker stays.
    EXPECT_EQ(1u, jpx_tracked_block_count(&e.env));
    // The count of one is kept alone, and the list head is still set.
    EXPECT_NE(nullptr, e.env.blocks.head);
    // A block of an earlier call that grows in a failing call stays.
    void* grown = nullptr;
    ASSERT_EQ(0, jpx_call_entry(&e.env, [&] { grown = JPX_SafeMallocInternal(&e.env, 4); }));
    // grown was made by the previous successful call; realloc to 400 inside a call that then fails
    // still leaves it tracked, so the count is kept plus grown, 2.
    EXPECT_EQ(9, jpx_call_entry(&e.env, [&] {
                  grown = JPX_SafeReallocInternal(&e.env, grown, 400);
                  JPX_ErrorExit(&e.env, 9);
              }));
    EXPECT_EQ(2u, jpx_tracked_block_count(&e.env));
    // Freeing grown brings the count back to 1, which the later counts of 2 rely on.
    ASSERT_EQ(0, jpx_call_entry(&e.env, [&] { JPX_SafeFreeInternal(&e.env, grown); }));
    // A nested failure releases its own blocks and not those of the caller.
    EXPECT_EQ(0, jpx_call_entry(&e.env, [&] {
                  void* outer = JPX_SafeMallocInternal(&e.env, 8);
                  EXPECT_EQ(7, jpx_call_entry(&e.env, [&] {
                                JPX_SafeMallocInternal(&e.env, 8);
                                JPX_ErrorExit(&e.env, 7);
                            }));
                  // The inner failure released only its own block: kept plus outer gives 2.
                  EXPECT_EQ(2u, jpx_tracked_block_count(&e.env));
                  JPX_SafeFreeInternal(&e.env, outer);
              }));
    // The handle keeps working afterwards.
    EXPECT_EQ(0, jpx_call_entry(&e.env, [&] {
                  void* p = JPX_SafeMallocInternal(&e.env, 4);
                  // kept plus p gives 2; both are freed here, so shutdown finds nothing of the
                  // test's own.
                  EXPECT_EQ(2u, jpx_tracked_block_count(&e.env));
                  JPX_SafeFreeInternal(&e.env, p);
                  JPX_SafeFreeInternal(&e.env, kept);
              }));
}

TEST(JpxMemoryTest, ReallocAcceptsNullAndZeroSize)
{
    Env e;
    EXPECT_EQ(0, jpx_call_entry(&e.env, [&] {
                  // A zero-size malloc returns nullptr and adds no block; realloc of nullptr then
                  // acts as a fresh allocation.
                  EXPECT_EQ(nullptr, JPX_SafeMallocInternal(&e.env, 0));
                  auto* p = static_cast<char*>(JPX_SafeReallocInternal(&e.env, nullptr, 6));
                  ASSERT_NE(nullptr, p);
                  std::memcpy(p, "boxes", 6);
                  p = static_cast<char*>(JPX_SafeReallocInternal(&e.env, p, 100));
                  // Growing from 6 to 100 bytes keeps the first six, so the string reads back
                  // whole.
                  EXPECT_STREQ("boxes", p);
                  // Realloc to zero releases the block and returns nullptr, leaving the count at
                  // 0.
                  EXPECT_EQ(nullptr, JPX_SafeReallocInternal(&e.env, p, 0));
                  EXPECT_EQ(0u, jpx_tracked_block_count(&e.env));
              }));
    // A pointer from std::malloc is unknown to the tracker: realloc and free of it end their calls
    // with status 1, as does freeing nullptr, and the test frees it itself.
    void* foreign = std::malloc(8);
    EXPECT_EQ(1, jpx_call_entry(&e.env, [&] { JPX_SafeReallocInternal(&e.env, foreign, 4); }));
    EXPECT_EQ(1, jpx_call_entry(&e.env, [&] { JPX_SafeFreeInternal(&e.env, foreign); }));
    EXPECT_EQ(1, jpx_call_entry(&e.env, [&] { JPX_SafeFreeInternal(&e.env, nullptr); }));
    std::free(foreign);
}

TEST(JpxMemoryTest, CleanUpStopsAtADamagedGuard)
{
    Env e;
    void* blocks[3];
    ASSERT_EQ(0, jpx_call_entry(&e.env, [&] {
                  for (auto& b : blocks) b = JPX_SafeMallocInternal(&e.env, 8);
              }));
    // The tracker's header sits 32 bytes before the pointer it hands out; marking the middle block
    // freed damages its guard.
    auto* h = reinterpret_cast<j2k_block_header*>(static_cast<char*>(blocks[1]) - 32);
    h->guard = JPX_GUARD_FREED;
    // Cleanup ends with status 1 and leaves two of the three blocks tracked.
    EXPECT_EQ(1, jpx_call_entry(&e.env, [&] { TrackerCleanUp(&e.env); }));
    EXPECT_EQ(2u, jpx_tracked_block_count(&e.env));
    h->guard = JPX_GUARD_LIVE;  // repaired, so the fixture's shutdown frees the rest
}

TEST(JpxMemoryTest, TrackerReleaseAndAlloc2D)
{
    Env e;
    EXPECT_EQ(0, jpx_call_entry(&e.env, [&] {
                  auto* p = static_cast<char*>(JPX_SafeMallocInternal(&e.env, 4));
                  std::memcpy(p, "jpx", 4);
                  // TrackeRelease takes the block out of the tracker and returns memory holding
                  // the same bytes, which std::free then releases.
                  void* plain = JPX_TrackeRelease(&e.env, p);
                  EXPECT_STREQ("jpx", static_cast<char*>(plain));
                  std::free(plain);

                  // Zero rows gives nullptr.
                  EXPECT_EQ(nullptr, jpx_internal_Alloc2D(&e.env, 0, 4, 1, 0));
                  // With these arguments the rows of five 2-byte values lie back to back, and the
                  // last value reads as zero.
                  auto** rows = reinterpret_cast<uint16_t**>(jpx_internal_Alloc2D(&e.env, 3, 5, 2, 1));
                  EXPECT_EQ(rows[0] + 5, rows[1]);
                  EXPECT_EQ(0, rows[2][4]);
                  jpx_internal_Free2D(&e.env, reinterpret_cast<void**>(rows));
                  jpx_internal_Free2D(&e.env, nullptr);
                  EXPECT_EQ(0u, jpx_tracked_block_count(&e.env));
              }));
}
