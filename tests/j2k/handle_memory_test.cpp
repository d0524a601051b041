/*
 * These tests exercise the core's per-context memory tracking, with statuses raised by ErrorExit
 * or by failed checks inside the tracker. j2k_call_entry runs a function and returns the status it
 * raised, or 0 when it returns normally. The Env fixture starts the compression system on
 * construction and runs the shutdown inside an entry on destruction. The tests rely on each
 * tracked block having a 32-byte header before the pointer handed out, holding a guard word. They
 * also rely on the tracked list staying whole after a raise unwinds frames that never freed their
 * blocks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "j2k/core/J2kEnv.h"

using namespace qxj2k;

namespace {

// A context the way the library handle sets it up and tears it down.
struct Env {
    j2k_env env;
    // Value-initialised, so every callback and user_data start null; tests fill in fields after
    // construction.
    j2k_allocator alloc{};
    explicit Env(bool with_record = true)
    {
        // Without the record, env.allocator is left as j2k_env's default construction leaves it.
        if (with_record) env.allocator = &alloc;
        Qx_StartupCompressionSystem(&env);
    }
    ~Env()
    {
        // The shutdown runs inside an entry so that a status it raises, such as a damaged guard,
        // is caught here.
        j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    }
    // Returns 0 when f returns normally, otherwise the status that was raised inside it.
    int run(const std::function<void()>& f) { return j2k_call_entry(&env, f); }
};

// The callbacks are static so they can be stored as plain function pointers; the counter object
// travels through user_data.
struct CountingAllocator {
    int allocs = 0, frees = 0;
    static void* allocate(void* u, size_t n)
    {
        ++static_cast<CountingAllocator*>(u)->allocs;
        return std::malloc(n);
    }
    static void release(void* u, void* p)
    {
        ++static_cast<CountingAllocator*>(u)->frees;
        std::free(p);
    }
};

// Allocates one 100-byte block at each depth from depth down to 0, then raises 24 at depth 0.
// Depth 5 leaves six blocks.
void deep_failure(j2k_env* env, int depth)
{
    if (depth < 0) return;
    SafeMallocInternal(env, 100);
    if (depth > 0) {
        deep_failure(env, depth - 1);
        return;
    }
    ErrorExit(env, 24);
}

// Returns a reference, so a test can overwrite the guard of a live block through it.
uint32_t& guard_of(void* block) { return reinterpret_cast<j2k_block_header*>(static_cast<char*>(block) - 32)->guard; }

}  // namespace

TEST(HandleMemoryTest, StatusRaisedDeepReturnsFromEntryAndBlocksStayTracked)
{
    Env e;
    // The raise leaves six frames without freeing anything, so all six blocks must still be in the
    // list.
    EXPECT_EQ(24, e.run([&] { deep_failure(&e.env, 5); }));
    EXPECT_EQ(6u, j2k_tracked_block_count(&e.env));
    // The handle stays usable after the jump.
    EXPECT_EQ(0, e.run([&] { SafeFreeInternal(&e.env, SafeMallocInternal(&e.env, 8)); }));
    // Nested entries: the innermost catches first.
    int inner = -1;
    // The inner run catches 16 and returns it normally, so the outer run sees no raise and gives
    // 0.
    EXPECT_EQ(0, e.run([&] { inner = e.run([&] { ErrorExit(&e.env, 16); }); }));
    EXPECT_EQ(16, inner);
    // The destructor's shutdown releases the leftover blocks (ASan checks the leak).
}

TEST(HandleMemoryTest, ZeroSizeNullAndForeignBlocks)
{
    Env e;
    // Starts non-null so the check below proves the zero-size call really stored null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(0, e.run([&] { p = SafeMallocInternal(&e.env, 0); }));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, j2k_tracked_block_count(&e.env));
    // Freeing or reallocating null raises status 1 rather than being ignored.
    EXPECT_EQ(1, e.run([&] { SafeFreeInternal(&e.env, nullptr); }));
    EXPECT_EQ(1, e.run([&] { SafeReallocInternal(&e.env, nullptr, 10); }));

    void* foreign = std::malloc(64);
    char stack_block[64];
    EXPECT_EQ(1, e.run([&] { SafeFreeInternal(&e.env, foreign); }));
    // Offsetting by 32 makes the header lookup land inside the stack array, so the check reads
    // readable memory that carries no valid guard.
    EXPECT_EQ(1, e.run([&] { SafeFreeInternal(&e.env, stack_block + 32); }));
    EXPECT_EQ(1, e.run([&] { SafeReallocInternal(&e.env, foreign, 10); }));
    EXPECT_EQ(1, e.run([&] { TrackerRemove(&e.env, foreign); }));
    EXPECT_EQ(1, e.run([&] { TrackerRelease(&e.env, foreign); }));
    std::free(foreign);

    // A block freed twice.
    EXPECT_EQ(1, e.run([&] {
        void* b = SafeMallocInternal(&e.env, 16);
        SafeFreeInternal(&e.env, b);
        // The second free raises 1. The count of 0 afterwards shows that the first free removed
        // the block.
        SafeFreeInternal(&e.env, b);
    }));
    EXPECT_EQ(0u, j2k_tracked_block_count(&e.env));
}

TEST(HandleMemoryTest, ReallocKeepsContentsAndKillsOldBlock)
{
    Env e;
    EXPECT_EQ(0, e.run([&] {
        auto* a = static_cast<unsigned char*>(SafeMallocInternal(&e.env, 10));
        for (int i = 0; i < 10; ++i) a[i] = static_cast<unsigned char>(i + 1);
        // Shrinking from 10 to 4 bytes keeps the first 4 values (1..4), and growing to 1000 keeps
        // them again.
        auto* b = static_cast<unsigned char*>(SafeReallocInternal(&e.env, a, 4));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(i + 1, b[i]);
        auto* c = static_cast<unsigned char*>(SafeReallocInternal(&e.env, b, 1000));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(i + 1, c[i]);
        // b was replaced by the realloc, so freeing it raises 1, caught by the nested run.
        EXPECT_EQ(1, e.run([&] { SafeFreeInternal(&e.env, b); }));
        auto* z = static_cast<unsigned char*>(SafeCallocInternal(&e.env, 256));
        for (int i = 0; i < 256; ++i) ASSERT_EQ(0, z[i]);
        SafeFreeInternal(&e.env, c);
        SafeFreeInternal(&e.env, z);
    }));
    EXPECT_EQ(0u, j2k_tracked_block_count(&e.env));
}

TEST(HandleMemoryTest, CallerAllocatorOnlyWhenBothCallbacksSet)
{
    CountingAllocator counter;
    {
        Env e;
        e.alloc.user_data = &counter;
        // Only allocate is set, so the record is not used. allocs stays 0 through the tracked
        // allocation and the QuelixMalloc/QuelixFree calls.
        e.alloc.allocate = &CountingAllocator::allocate;  // no free callback
        EXPECT_EQ(0, e.run([&] { SafeFreeInternal(&e.env, SafeMallocInternal(&e.env, 10)); }));
        void* q = QuelixMalloc(&e.alloc, 8);
        QuelixFree(&e.alloc, q);
        QuelixFree(&e.alloc, nullptr);
    }
    EXPECT_EQ(0, counter.allocs);

    j2k_env env;
    j2k_allocator rec{};
    rec.user_data = &counter;
    rec.allocate = &CountingAllocator::allocate;
    rec.release = &CountingAllocator::release;
    env.allocator = &rec;
    Qx_StartupCompressionSystem(&env);  // two sentinels
    EXPECT_EQ(0, j2k_call_entry(&env, [&] {
                  SafeMallocInternal(&env, 10);
                  SafeFreeInternal(&env, SafeMallocInternal(&env, 20));
                  Qx_ShutdownCompressionSystem(&env);
              }));
    // Four allocations are expected: two at startup plus the 10- and 20-byte blocks. The four
    // frees are the 20-byte block during the run and the rest at shutdown.
    EXPECT_EQ(4, counter.allocs);
    EXPECT_EQ(4, counter.frees);
    EXPECT_EQ(nullptr, env.blocks.head);
}

TEST(HandleMemoryTest, DamagedGuardAtShutdownRaisesAndKeepsTheRest)
{
    j2k_env env;
    Qx_StartupCompressionSystem(&env);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_EQ(0, j2k_call_entry(&env, [&] {
                  a = SafeMallocInternal(&env, 8);
                  b = SafeMallocInternal(&env, 8);
                  c = SafeMallocInternal(&env, 8);
              }));
    // Zeroing b's guard makes the next shutdown raise 1 after releasing a, leaving b and c
    // tracked.
    guard_of(b) = 0;
    EXPECT_EQ(1, j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); }));
    EXPECT_EQ(2u, j2k_tracked_block_count(&env));  // a released, b and c stay
    EXPECT_EQ(1, j2k_call_entry(&env, [&] { SafeFreeInternal(&env, b); }));
    // With the live guard restored, a second shutdown releases b and c and empties the list.
    guard_of(b) = J2K_GUARD_LIVE;
    EXPECT_EQ(0, j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); }));
    EXPECT_EQ(nullptr, env.blocks.head);
    (void)a;
    (void)c;
}

TEST(HandleMemoryTest, TrackerAddRemoveRelease)
{
    Env e;
    // A caller-built block whose user area starts 32 bytes in, where the tracker expects it.
    auto* raw = static_cast<unsigned char*>(std::malloc(32 + 5));
    unsigned char* user = raw + 32;
    std::memcpy(user, "hello", 5);
    EXPECT_EQ(0, e.run([&] { TrackerAdd(&e.env, user, 5); }));
    EXPECT_EQ(1u, j2k_tracked_block_count(&e.env));
    void* start = nullptr;
    // TrackerRelease stops tracking and returns the block's start without freeing it or touching
    // its contents; the caller frees raw.
    EXPECT_EQ(0, e.run([&] { start = TrackerRelease(&e.env, user); }));
    EXPECT_EQ(raw, start);
    EXPECT_EQ(0, std::memcmp(raw, "hello", 5));
    EXPECT_EQ(0u, j2k_tracked_block_count(&e.env));
    std::free(raw);

    void* kept = nullptr;
    EXPECT_EQ(0, e.run([&] {
        kept = SafeMallocInternal(&e.env, 16);
        // TrackerRemove only stops tracking. The caller then owns the block and must free it from
        // its header start, 32 bytes back.
        TrackerRemove(&e.env, kept);
    }));
    EXPECT_EQ(0u, j2k_tracked_block_count(&e.env));
    std::free(static_cast<char*>(kept) - 32);
}

TEST(HandleMemoryTest, WorkerThreadsShareTheList)
{
    Env e;
    std::vector<std::thread> workers;
    std::vector<int> status(4, -1);
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            // Each thread returns a status; j2k_capture_status is used here instead of
            // j2k_call_entry.
            status[t] = j2k_capture_status([&] {
                std::vector<void*> blocks;
                for (int i = 0; i < 500; ++i) blocks.push_back(SafeMallocInternal(&e.env, 16 + i));
                // Frees the even indices, 250 of 500, so each thread keeps 250 and four threads
                // leave 1000.
                for (size_t i = 0; i < blocks.size(); i += 2) SafeFreeInternal(&e.env, blocks[i]);
            });
        });
    for (auto& w : workers) w.join();
    for (int s : status) EXPECT_EQ(0, s);
    EXPECT_EQ(1000u, j2k_tracked_block_count(&e.env));
}

TEST(HandleMemoryTest, AbortPollRaisesStatus16)
{
    Env e;
    int answer = 0;
    e.alloc.user_data = &answer;
    // A nonzero answer from the poll makes j2k_poll_abort raise 16; zero lets it return.
    e.alloc.abort_poll = [](void* u) { return *static_cast<int*>(u); };
    EXPECT_EQ(0, e.run([&] { j2k_poll_abort(&e.env); }));
    answer = 1;
    EXPECT_EQ(16, e.run([&] { j2k_poll_abort(&e.env); }));
}
