/*
 * Builds one-channel tiles from an origin, a size, a level count, a precinct exponent and a
 * code-block exponent, then checks how each band is cut into code-blocks. Each Tile builds the
 * subband list before setting up the code-blocks, and releases the blocks when it goes out of
 * scope. The tests check block widths and offsets against the block grid, the shrinking of blocks
 * to the precinct size, an empty band, and that every block sits inside one precinct with the
 * right index.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "CoreFixture.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/Transform.h"

using namespace qxj2k;

namespace {

// A channel of one tile with its subband list built.
struct Tile {
    TestEnv e;
    TileRecord t{e};
    channel_params* c;
    // The one exponent ppx is given for both precinct width and height, and cb for both code-block
    // width and height.
    Tile(uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, int levels, int ppx, int cb = 6)
    {
        t.set_tile(x0, y0, w, h);
        c = t.add_channels(1);
        c->levels = static_cast<uint8_t>(levels);
        c->cb_width_exp = c->cb_height_exp = static_cast<uint8_t>(cb);
        t.set_precincts(c, static_cast<uint8_t>(ppx), static_cast<uint8_t>(ppx));
        EXPECT_EQ(0, e.run([&] {
            c->subbands = make_subband_list(&e, &t.p, 0);
            setup_code_blocks(&e, &t.p, 0);
        }));
    }
    ~Tile()
    {
        e.run([&] { cleanup_code_blocks(&e, &t.p); });
    }
    // The search starts at subbands->next, so the list head is never matched; it returns nullptr
    // when no band has that type and level.
    subband_t* band(int32_t type, int level)
    {
        for (subband_t* b = c->subbands->next; b; b = b->next)
            if (b->type == type && b->level == level) return b;
        return nullptr;
    }
};

// Widths of the first row of blocks, which are the first cb_across entries of code_blocks.
std::vector<int> widths(const subband_t* b)
{
    std::vector<int> out;
    for (int i = 0; i < b->cb_across; ++i) out.push_back(b->code_blocks[i].width);
    return out;
}

}  // namespace

// With cb = 6 the grid lines fall every 64 samples from 0: a tile at x 30 of width 100 spans
// 30..130, is cut at 64 and 128 into 34, 64 and 2 samples, and so has offsets 34 and 98.
TEST(CodeBlocksTest, PartitionAnchoredAtBlockMultiples)
{
    Tile unaligned(30, 0, 100, 64, 0, 15);
    subband_t* ll = unaligned.band(BAND_LL, 0);
    ASSERT_NE(nullptr, ll);
    EXPECT_EQ(3, ll->cb_across);
    EXPECT_EQ(1, ll->cb_down);
    EXPECT_EQ((std::vector<int>{34, 64, 2}), widths(ll));
    EXPECT_EQ(34, ll->code_blocks[1].column_offset);
    EXPECT_EQ(98, ll->code_blocks[2].column_offset);
    ASSERT_EQ(1, ll->prec_count);
    EXPECT_EQ(3, ll->precincts[0].block_count);
    EXPECT_EQ(3, ll->precincts[0].blocks_wide);
    EXPECT_EQ(1, ll->precincts[0].blocks_high);

    // Starting on a multiple of 64, the span 64..164 is cut only at 128, into 64 and 36.
    Tile aligned(64, 0, 100, 64, 0, 15);
    EXPECT_EQ((std::vector<int>{64, 36}), widths(aligned.band(BAND_LL, 0)));
}

TEST(CodeBlocksTest, SmallPrecinctsShrinkTheNominalBlock)
{
    Tile t(0, 0, 128, 128, 1, 5);
    subband_t* ll = t.band(BAND_LL, 1);
    subband_t* hl = t.band(BAND_HL, 1);
    EXPECT_EQ(32, ll->code_blocks[0].width);  // PPx for the LL band
    EXPECT_EQ(16, hl->code_blocks[0].width);  // PPx - 1 for the others
    EXPECT_EQ(4, hl->cb_across);
    EXPECT_EQ(2, ll->prec_across);  // resolution 0 is 64 wide, precincts of 32
    EXPECT_EQ(4, hl->prec_across);  // resolution 1 is 128 wide
}

TEST(CodeBlocksTest, EmptyBandHasNoBlocks)
{
    // A tile one sample wide at x 0 leaves no high-pass column at level 1, so the HL band is 0
    // wide and any precinct it has lists no blocks.
    Tile t(0, 0, 1, 8, 1, 15);
    subband_t* hl = t.band(BAND_HL, 1);
    ASSERT_NE(nullptr, hl);
    EXPECT_EQ(0, hl->width);
    EXPECT_EQ(0, hl->cb_across);
    EXPECT_EQ(0, hl->cb_down);
    EXPECT_EQ(nullptr, hl->code_blocks);
    for (int k = 0; k < hl->prec_count; ++k) {
        EXPECT_EQ(0, hl->precincts[k].block_count);
        EXPECT_EQ(0, hl->precincts[k].blocks_wide);
    }
}

TEST(CodeBlocksTest, BlocksTileTheBandAndStayInsideTheirPrecinct)
{
    for (int ppx : {3, 5, 15}) {
        Tile t(13, 7, 200, 150, 3, ppx, 4);
        for (subband_t* b = t.c->subbands->next; b; b = b->next) {
            bool ll = b->type == BAND_LL;
            // r is the resolution the band belongs to, and v is the number of halvings from the
            // tile to that resolution; trx0 and try0 are the tile origin divided by 2^v, rounded
            // up.
            int r = ll ? t.c->levels - b->level : t.c->levels - b->level + 1;
            int v = ll ? b->level : b->level - 1;
            int e = t.c->precinct_x_exp[r];
            int xob = (b->type == BAND_HL || b->type == BAND_HH), yob = (b->type == BAND_LH || b->type == BAND_HH);
            int64_t trx0 = (13 + (int64_t(1) << v) - 1) >> v, try0 = (7 + (int64_t(1) << v) - 1) >> v;
            // Band sample u -> resolution coordinate, then precinct column.
            auto px_of = [&](int64_t u) { return ll ? (trx0 + u) >> e : (trx0 + (xob ^ (trx0 & 1)) + 2 * u) >> e; };
            // High-pass samples sit on odd resolution coordinates and low-pass samples on even
            // ones, so the band flag xor the origin's parity gives the offset of sample 0: for
            // origin 7 and a high band, 7 is odd and the offset is 0.
            auto py_of = [&](int64_t u) { return ll ? (try0 + u) >> e : (try0 + (yob ^ (try0 & 1)) + 2 * u) >> e; };
            int64_t area = 0;
            std::set<const code_block_t*> listed;
            // No precinct may list a block that another precinct already listed.
            for (int k = 0; k < b->prec_count; ++k)
                for (int i = 0; i < b->precincts[k].block_count; ++i)
                    EXPECT_TRUE(listed.insert(b->precincts[k].blocks[i]).second);
            EXPECT_EQ(static_cast<size_t>(b->cb_count), listed.size());
            for (int k = 0; k < b->cb_count; ++k) {
                const code_block_t& cb = b->code_blocks[k];
                area += int64_t(cb.width) * cb.height;
                // The first and last sample of a block must fall in the same precinct column and
                // row.
                EXPECT_EQ(px_of(cb.column_offset), px_of(cb.column_offset + cb.width - 1));
                EXPECT_EQ(py_of(cb.row_offset), py_of(cb.row_offset + cb.height - 1));
                // Precincts are counted over the whole resolution (B.6).
                int expected = static_cast<int>((py_of(cb.row_offset) - (try0 >> e)) * b->prec_across +
                                                px_of(cb.column_offset) - (trx0 >> e));
                EXPECT_EQ(expected, cb.precinct_index);
            }
            // The block areas must add up to the band's area.
            EXPECT_EQ(int64_t(b->width) * b->height, area);
        }
        // Set-up again over the same blocks after the precincts were released.
        ASSERT_EQ(0, t.e.run([&] {
            // After the precincts are released, the set-up runs again over the same blocks, with 1
            // as its last argument, and must succeed.
            cleanup_precincts(&t.e, &t.t.p);
            setup_code_blocks(&t.e, &t.t.p, 1);
        }));
    }
}
