/*
 * Tests the tag-tree coder in three ways: how many levels a grid of leaves gets, the exact bits
 * written when one leaf is coded to a threshold, and random grids that are encoded and then
 * decoded back. Tree owns an environment, a leaf array, a bit writer and an encoder built over
 * them. Its code() returns only the bits that a single call adds. The round trip codes thresholds
 * layer by layer and then the full values, and it decodes in that same order, because tag-tree
 * bits depend on what was already sent.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "TestEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/TagTree.h"

using namespace qxj2k;

namespace {

using Leaves = std::vector<std::vector<int32_t>>;

// One encoder over a fixed grid of leaves, with the writer's bytes kept so that tests can inspect
// them.
struct Tree {
    TestEnv e;
    bit_writer w;
    tag_tree_t t;
    int32_t** leaves = nullptr;
    explicit Tree(const Leaves& v)
    {
        // The grid must have at least one row, and every row is taken to be as wide as the first.
        int rows = static_cast<int>(v.size()), cols = static_cast<int>(v[0].size());
        EXPECT_EQ(0, e.run([&] {
            // The leaves are copied into a row-pointer array of 4-byte cells, matching int32_t,
            // because the encoder reads them through int32_t**.
            leaves = reinterpret_cast<int32_t**>(Alloc2DInternal(&e, rows, cols, 4, 0));
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) leaves[r][c] = v[r][c];
            initializeBufferWriter(&e, &w, 16);
            initializeTagTreeEncoder(&e, &t, leaves, rows, cols, &w);
        }));
    }
    // Bits written by coding one leaf to a threshold.
    std::vector<int> code(int32_t threshold, int r, int c)
    {
        std::vector<int> bits;
        EXPECT_EQ(0, e.run([&] {
            // Bits are read back from the writer's bytes; flush a copy of the state.
            bit_writer before = w;
            encodeEnoughIncrementally(&e, &t, threshold, 0, 0, 0, r, c, t.levels - 1);
            // bit_position counts down from 7, so 7 - bit_position is the number of bits used in
            // the current byte. For example, a start at length 0, position 7 and an end at length
            // 0, position 3 gives 4 bits.
            int32_t nbits = (w.length - before.length) * 8 + (7 - w.bit_position) - (7 - before.bit_position);
            uint8_t partial = w.current;
            for (int32_t i = 0; i < nbits; ++i) {
                int32_t pos = (7 - before.bit_position) + i;
                int32_t byte = before.length + pos / 8;
                // Bits not yet flushed are still in the writer's current byte rather than in the
                // buffer.
                uint8_t b = byte < w.length ? w.buffer[byte] : partial;
                bits.push_back((b >> (7 - pos % 8)) & 1);
            }
        }));
        return bits;
    }
};

}  // namespace

TEST(TagTreeTest, LevelCounts)
{
    struct Case {
        int rows, cols, levels;
    } cases[] = {{1, 1, 1}, {1, 2, 2}, {2, 2, 2}, {3, 3, 3}, {5, 1, 4}, {2, 3, 3}};
    for (const Case& c : cases) {
        // For example, 5 rows halve (rounding up) to 3, 2 and 1, which gives 4 levels.
        Tree t(std::vector<std::vector<int32_t>>(c.rows, std::vector<int32_t>(c.cols, 1)));
        EXPECT_EQ(c.levels, t.t.levels) << c.rows << "x" << c.cols;
    }
    Tree six(Leaves{{5, 4, 9}, {7, 2, 8}});
    EXPECT_EQ(2, six.t.value[0][0][0]);  // the root is the minimum of all leaves
}

TEST(TagTreeTest, IncrementalBitsFollowB102)
{
    Tree one(Leaves{{3}});
    // Three 0 bits raise the known lower bound from 0 to 3, and the 1 bit says the value equals
    // it.
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), one.code(3, 0, 0));
    Tree zero(Leaves{{0}});
    EXPECT_EQ((std::vector<int>{1}), zero.code(0, 0, 0));
    Tree up(Leaves{{4}});
    // At threshold 2 the coder only has to show the value is above 2, so no 1 bit ends the run.
    EXPECT_EQ((std::vector<int>{0, 0, 0}), up.code(2, 0, 0));  // above 2: no 1 bit
    // The coder continues from the bound already sent: one 0 bit reaches 4, then a 1.
    EXPECT_EQ((std::vector<int>{0, 1}), up.code(4, 0, 0));
    Tree pair(Leaves{{0, 3}});
    // The root bit is 1 because the minimum is 0; the leaf then needs a 0, since its value is
    // above 0.
    EXPECT_EQ((std::vector<int>{1, 0}), pair.code(0, 0, 1));
    EXPECT_EQ((std::vector<int>{0, 0, 1}), pair.code(3, 0, 1));
    EXPECT_TRUE(pair.code(5, 0, 1).empty());               // known leaf: nothing more
    EXPECT_EQ((std::vector<int>{1}), pair.code(0, 0, 0));  // root known: only the leaf's 1
}

TEST(TagTreeTest, RandomTreesRoundTripIncrementally)
{
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        // Grids run from 1x1 up to 7x9, with leaf values 0 to 5.
        int rows = 1 + static_cast<int>(rng() % 7), cols = 1 + static_cast<int>(rng() % 9);
        std::vector<std::vector<int32_t>> v(rows, std::vector<int32_t>(cols));
        for (auto& row : v)
            for (auto& x : row) x = static_cast<int32_t>(rng() % 6);
        Tree enc(v);
        // Layer by layer: code every leaf to threshold 0, 1, ... (inclusion trees),
        // then the full values (zero bit-plane trees).
        const int layers = 4;
        ASSERT_EQ(0, enc.e.run([&] {
            for (int t = 0; t < layers; ++t)
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c)
                        encodeEnoughIncrementally(&enc.e, &enc.t, t, 0, 0, 0, r, c, enc.t.levels - 1);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    encodeEnoughIncrementally(&enc.e, &enc.t, TAG_TREE_ABOVE, 0, 0, 0, r, c, enc.t.levels - 1);
            // The last partial byte is padded so the decoder reads whole bytes.
            writeBitStuffedPaddedByte(&enc.e, &enc.w, enc.w.last);
        }));
        TestEnv de;
        bit_reader reader;
        tag_tree_t dec;
        initializeBufferReader(&reader, enc.w.buffer, 0, enc.w.buffer + enc.w.length + 1);
        std::vector<uint8_t> data(enc.w.buffer, enc.w.buffer + enc.w.length);
        // Values 4 and 5 stay unresolved after threshold 3 and are finished in the TAG_TREE_ABOVE
        // pass.
        data.push_back(0);  // a byte beyond the header, as in a packet
        initializeBufferReader(&reader, data.data(), 0, data.data() + data.size());
        ASSERT_EQ(0, de.run([&] {
            initializeTagTreeDecoder(&de, &dec, nullptr, rows, cols, &reader);
            std::vector<std::vector<int32_t>> got(rows, std::vector<int32_t>(cols, -1));
            for (int t = 0; t < layers; ++t)
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) {
                        if (got[r][c] >= 0) continue;
                        int32_t x = decodePartialIncrementally(&de, &dec, t, 0, 0, 0, r, c, dec.levels - 1);
                        // A result at or below the threshold means the leaf is resolved; anything
                        // larger only bounds it from below.
                        if (x <= t) {
                            EXPECT_EQ(v[r][c], x);
                            got[r][c] = x;
                        } else {
                            EXPECT_GT(v[r][c], t);
                        }
                    }
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    int32_t x = decodePartialIncrementally(&de, &dec, TAG_TREE_ABOVE, 0, 0, 0, r, c, dec.levels - 1);
                    // Leaves resolved in the threshold passes return -1 here, since no further
                    // bits are coded for them.
                    EXPECT_EQ(got[r][c] >= 0 ? -1 : v[r][c], x) << r << "," << c;
                }
            freeTagTreeDecoder(&de, &dec);
            // Freeing a null decoder must leave the run status at 0.
            freeTagTreeDecoder(&de, nullptr);
        }));
        // Every block the decoder allocated has been released.
        EXPECT_EQ(0u, j2k_tracked_block_count(&de));
    }
}
