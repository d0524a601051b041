#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "TestEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/Bits.h"
#include "j2k/core/Overrides.h"

using namespace qxj2k;

TEST(CoreHelpersTest, Logarithms)
{
    EXPECT_EQ(-1, log2floor(0));
    EXPECT_EQ(0, log2floor(1));
    EXPECT_EQ(1, log2floor(3));
    EXPECT_EQ(31, log2floor(0x80000000u));
    EXPECT_EQ(0, log2ceil(0));
    EXPECT_EQ(1, log2ceil(1));
    EXPECT_EQ(3, log2ceil(4));
    EXPECT_EQ(4, log2ceil(8));
    EXPECT_EQ(32, log2ceil(static_cast<uint32_t>(-5)));
}

TEST(CoreHelpersTest, ByteOrder)
{
    uint8_t b[4];
    write_integer_bigendian(0x11223344, b);
    EXPECT_EQ(0, std::memcmp(b, "\x11\x22\x33\x44", 4));
    uint32_t v;
    read_integer_littleendian(&v, b);
    EXPECT_EQ(0x44332211u, v);
    write_word_littleendian(0xABCD, b);
    uint16_t w;
    read_word_bigendian(&w, b);
    EXPECT_EQ(0xCDABu, w);
    // In place: the variable is also the source.
    uint32_t x;
    write_integer_bigendian(0x01020304, &x);
    read_integer_bigendian(&x, &x);
    EXPECT_EQ(0x01020304u, x);
}

// Thousands of live blocks released in a scrambled order: every release finds
// its block (the table of live addresses moves entries when one leaves), and a
// released block, an address inside a block and one never handed out are
// refused with status 1, the live blocks untouched.
TEST(CoreHelpersTest, TrackedBlocksReleasedInAnyOrder)
{
    TestEnv e;
    const size_t n = 5000;
    std::vector<uint8_t*> blocks(n, nullptr);
    ASSERT_EQ(0, e.run([&] {
        for (size_t i = 0; i < n; ++i) {
            blocks[i] = static_cast<uint8_t*>(SafeMallocInternal(&e, 16 + i % 48));
            blocks[i][0] = static_cast<uint8_t>(i);
        }
    }));
    EXPECT_EQ(n, j2k_tracked_block_count(&e));
    uint8_t outside = 0;
    for (uint8_t* foreign : {blocks[7] + 1, &outside}) EXPECT_EQ(1, e.run([&] { SafeFreeInternal(&e, foreign); }));
    // A scrambled order: a stride that visits each index once.
    std::vector<size_t> order;
    for (size_t k = 0, i = 0; k < n; ++k, i = (i + 2999) % n) order.push_back(i);
    for (size_t k = 0; k < n; ++k) {
        const size_t i = order[k];
        ASSERT_EQ(static_cast<uint8_t>(i), blocks[i][0]);
        ASSERT_EQ(0, e.run([&] { SafeFreeInternal(&e, blocks[i]); })) << "block " << i;
        ASSERT_EQ(n - k - 1, j2k_tracked_block_count(&e));
        if (k % 997 == 0) {
            EXPECT_EQ(1, e.run([&] { SafeFreeInternal(&e, blocks[i]); }));
        }
    }
}

TEST(CoreHelpersTest, ArraysOfEveryRank)
{
    TestEnv e;
    ASSERT_EQ(0, e.run([&] {
        EXPECT_EQ(nullptr, Alloc2DInternal(&e, 0, 5, 4, 0));
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));

        auto** a2 = reinterpret_cast<int32_t**>(Alloc2DInternal(&e, 3, 5, 4, 1));
        EXPECT_EQ(a2[0] + 5, a2[1]);
        EXPECT_EQ(0, a2[2][4]);
        Free2D(&e, a2);

        auto*** a3 = static_cast<int16_t***>(Alloc3DInternal(&e, 2, 3, 4, 2, 1));
        EXPECT_EQ(a3[0][0] + 4, a3[0][1]);
        EXPECT_EQ(a3[0][2] + 4, a3[1][0]);  // rows of the last dimension lie back to back
        a3[1][2][3] = 7;
        EXPECT_EQ(7, a3[0][0][23]);
        Free3D(&e, a3);

        auto******* a7 = static_cast<uint8_t*******>(Alloc7DInternal(&e, 2, 2, 2, 2, 2, 2, 3, 1, 1));
        a7[1][1][1][1][1][1][2] = 9;
        EXPECT_EQ(9, a7[0][0][0][0][0][0][63 * 3 + 2]);
        Free7D(&e, a7);
        auto**** a4 = static_cast<double****>(Alloc4DInternal(&e, 2, 1, 3, 2, 8, 1));
        a4[1][0][2][1] = 1.5;
        Free4D(&e, a4);
        Free5D(&e, Alloc5DInternal(&e, 1, 2, 1, 2, 3, 4, 0));
        Free6D(&e, Alloc6DInternal(&e, 1, 2, 1, 2, 3, 1, 4, 0));
        Free3D(&e, nullptr);

        auto** b = reinterpret_cast<int32_t**>(Alloc2DOffsetInternal(&e, 4, 4, 2, 1, 4, 1));
        b[-2][-1] = 1;
        b[5][4] = 2;
        EXPECT_EQ(0, b[0][0]);
        Free2DOffset(&e, b, 2, 1, 4);
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));
    }));
}

// A size the allocator refuses after the pointer tables were made (a damaged
// codestream's tile) leaves none of them on the handle: they stayed until the
// handle was destroyed.
TEST(CoreHelpersTest, RefusedArraysLeaveNoTables)
{
    TestEnv e;
    // Data blocks of nearly SIZE_MAX bytes: refused before any allocator is asked.
    const std::function<void()> refused[] = {
        [&] { Alloc2DInternal(&e, 1, SIZE_MAX - 8, 1, 1); },
        [&] { Alloc2DInternal(&e, 3, SIZE_MAX / 3, 1, 0); },
        [&] { Alloc3DInternal(&e, 2, 2, SIZE_MAX / 4, 1, 1); },
        [&] { Alloc7DInternal(&e, 2, 1, 2, 1, 2, 1, SIZE_MAX / 8, 1, 0); },
    };
    for (const auto& f : refused) {
        EXPECT_EQ(QX_J2K_E_MEMORY, e.run(f));
        EXPECT_EQ(0u, j2k_tracked_block_count(&e));
    }
}

TEST(CoreHelpersTest, OverrideListsFindTheMostSpecificNewestEntry)
{
    TestEnv e;
    generic_stack head;
    init_generic_stack(&head);
    auto push = [&](int tile, int channel, int value) {
        generic_stack* s = new_generic_stack_entry(&e, tile, channel);
        s->value[0] = value;
        push_generic_stack(&head, s);
    };
    ASSERT_EQ(0, e.run([&] {
        push(-1, -1, 1);
        push(3, 1, 2);
        push(3, -1, 3);
        push(-1, 1, 4);
        push(5, -1, 5);
        push(3, 1, 6);  // same keys as an earlier entry: the newer wins
    }));
    struct Case {
        int tile, channel, expected;
    } cases[] = {{3, 1, 6}, {3, 0, 3}, {3, -1, 3}, {4, 1, 4}, {4, 0, 1}, {4, -1, 1}, {5, 2, 5}};
    for (const Case& c : cases) {
        generic_stack* s = select_stack_frame(head.next, c.tile, c.channel);
        ASSERT_NE(nullptr, s) << c.tile << "," << c.channel;
        EXPECT_EQ(c.expected, s->value[0]) << c.tile << "," << c.channel;
    }
    // Order: tile descending, then channel descending, -1 last.
    int order[][2] = {{5, -1}, {3, 1}, {3, 1}, {3, -1}, {-1, 1}, {-1, -1}};
    generic_stack* s = head.next;
    for (auto& o : order) {
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(o[0], s->tile);
        EXPECT_EQ(o[1], s->channel);
        s = s->next;
    }
    generic_stack* any = select_stack_frame(head.next, 7, 0);
    ASSERT_NE(nullptr, any);
    EXPECT_EQ(1, any->value[0]);
    ASSERT_EQ(0, e.run([&] { reset_generic_stack(&e, &head); }));
    EXPECT_EQ(nullptr, head.next);
    EXPECT_EQ(GENERIC_STACK_HEAD_KEY, head.tile);
    EXPECT_EQ(0u, j2k_tracked_block_count(&e));
}

TEST(CoreHelpersTest, CommentsAreCopiedInOrderAndBadRegistrationIsRefused)
{
    TestEnv e;
    int32_t count = 0;
    j2k_comment* list = nullptr;
    ASSERT_EQ(0, e.run([&] {
        internal_add_comment(&e, &count, &list, reinterpret_cast<const uint8_t*>("made by"), 1, 7, 1);
        internal_add_comment_TP(&e, &count, &list, reinterpret_cast<const uint8_t*>("\x01\x02"), 0, 2, 0, 4, 0x103);
    }));
    EXPECT_EQ(203,
              e.run([&] { internal_add_comment(&e, &count, &list, reinterpret_cast<const uint8_t*>("x"), 2, 1, 1); }));
    EXPECT_EQ(203, e.run([&] { internal_add_comment(&e, &count, &list, nullptr, 1, 4, 1); }));
    ASSERT_EQ(2, count);
    EXPECT_EQ(0, std::memcmp(list[0].data, "made by", 7));
    EXPECT_EQ(1, list[0].registration);
    EXPECT_EQ(1, list[0].main_header);
    EXPECT_EQ(2, list[1].length);
    EXPECT_EQ(4, list[1].tile);
    EXPECT_EQ(3, list[1].tile_part);
}
