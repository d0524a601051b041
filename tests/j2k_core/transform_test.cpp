/*
 * Checks the subband list builder, region-of-interest mask growth, precinct counting and region
 * lookup, and the multi-component transform along channels, each on small tiles set up through the
 * TestEnv and TileRecord fixtures. Calls that can fail run inside TestEnv::run, whose 0 the tests
 * take as success. The lists those calls build are read back through bands_of. The multi-component
 * tests run forward then inverse on the same record and compare against copies of the inputs,
 * setting the record's group_levels pointer only around those calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "CoreFixture.h"
#include "j2k/core/Transform.h"
#include "j2k/core/Wavelet.h"

using namespace qxj2k;

namespace {

// Follows next pointers from c->subbands, so index 0 is the head entry and the real bands follow
// in list order; an empty list gives an empty vector.
std::vector<subband_t*> bands_of(const channel_params* c)
{
    std::vector<subband_t*> out;
    for (subband_t* b = c->subbands; b; b = b->next) out.push_back(b);
    return out;
}

}  // namespace

// An 8 x 8 tile with three levels gives the head, three bands per level and the final LL: 1 + 3 x
// 3 + 1 = 11 entries. Each level is listed as HH, LH, HL, and the size halves from 4 to 2 to an LL
// of 1.
TEST(SubbandTest, NineSevenWeightsAndGeometry)
{
    TestEnv e;
    TileRecord t(e);
    t.set_tile(0, 0, 8, 8);
    channel_params* c = t.add_channels(1);
    c->levels = 3;
    // make_subband_list runs inside e.run, and ASSERT_EQ(0, ...) treats a zero return as the call
    // having finished without error.
    ASSERT_EQ(0, e.run([&] { c->subbands = make_subband_list(&e, &t.p, 0); }));
    auto b = bands_of(c);
    ASSERT_EQ(11u, b.size());
    EXPECT_EQ(BAND_HEAD, b[0]->type);
    EXPECT_EQ(BAND_HH, b[1]->type);
    EXPECT_EQ(BAND_LH, b[2]->type);
    EXPECT_EQ(BAND_HL, b[3]->type);
    EXPECT_EQ(4, b[1]->width);
    EXPECT_EQ(4, b[1]->height);
    // Level-one weights: HH carries 1.5133282 while LH and HL stay at 1.0.
    EXPECT_NEAR(1.5133282f, b[1]->weight, 1e-6);
    EXPECT_NEAR(1.0f, b[2]->weight, 1e-6);
    EXPECT_NEAR(1.0f, b[3]->weight, 1e-6);
    EXPECT_EQ(2, b[4]->width);
    // Level two's HH weight must be level two's LH weight (0.66079515, checked on b[5]) times
    // level one's HH weight.
    EXPECT_NEAR(0.66079515f * 1.5133282f, b[4]->weight, 1e-6);
    EXPECT_NEAR(0.66079515f, b[5]->weight, 1e-6);
    EXPECT_EQ(BAND_LL, b[10]->type);
    EXPECT_EQ(1, b[10]->width);
    EXPECT_EQ(3, b[10]->level);
    // The closing LL sits at level 3 and is 8 >> 3 = 1 sample wide.
    EXPECT_NEAR(0.28853637f, b[10]->weight, 1e-6);
    // The list is doubly linked: the last band points back to the one before it and has a null
    // next.
    EXPECT_EQ(b[9], b[10]->prev);
    EXPECT_EQ(nullptr, b[10]->next);
}

TEST(SubbandTest, ZeroLevelsOddOriginAndFixedPointTables)
{
    TestEnv e;
    TileRecord t(e);
    // The tile starts at column 5, an odd coordinate, so its first column is a high-pass sample of
    // the horizontal split.
    t.set_tile(5, 0, 10, 6);
    // Channel 0 gets no decomposition at all; channel 1 gets two levels over the odd origin.
    channel_params* c = t.add_channels(2);
    c[0].levels = 0;
    c[1].levels = 2;
    ASSERT_EQ(0, e.run([&] {
        c[0].subbands = make_subband_list(&e, &t.p, 0);
        c[1].subbands = make_subband_list(&e, &t.p, 1);
    }));
    auto zero = bands_of(&c[0]);
    // With zero levels the list holds only the head and one LL the size of the whole tile, 10 x 6.
    ASSERT_EQ(2u, zero.size());
    EXPECT_EQ(BAND_LL, zero[1]->type);
    EXPECT_EQ(10, zero[1]->width);
    EXPECT_EQ(6, zero[1]->height);
    auto odd = bands_of(&c[1]);
    EXPECT_EQ(0, odd[1]->first_col);  // HH: the first sample is high-pass
    EXPECT_EQ(1, odd[2]->first_col);  // LH
    EXPECT_EQ(0, odd[3]->first_col);  // HL
    // The low-pass coordinates 6, 8, ... of a tile starting at column 5 lie at odd offsets from
    // its first column, so the two-level LL must start on an odd column index.
    EXPECT_EQ(1, odd.back()->first_col % 2);

    // With the fixed-point flag and a 9/7 channel, every list takes the table weights.
    c[0].filter = 1;
    // The round-trip tests in the wavelet file use filter 1 with int32 samples and filter 0 with
    // float samples, or int16 samples in fixed point; here channel 0 takes filter 1 and channel 1
    // filter 0.
    c[1].filter = 0;
    // Channel 0 gets two levels too, so both lists have the same shape for the shared index checks
    // below.
    c[0].levels = 2;
    t.p.fixed_point = 1;
    // The second argument is the element size: 4 bytes for channel 0's int32 samples, 2 for
    // channel 1's fixed-point int16 samples.
    t.alloc_matrix(&c[0], 4);
    t.alloc_matrix(&c[1], 2);
    // transform_analysis rebuilds the subband lists of both channels before the weights are read.
    ASSERT_EQ(0, e.run([&] { transform_analysis(&e, &t.p); }));
    for (int ch = 0; ch < 2; ++ch) {
        auto b = bands_of(&c[ch]);
        // b[1] is level one's HH, b[6] level two's HL and the last entry the level-two LL; each
        // must equal its table entry exactly, whatever the channel's filter.
        EXPECT_FLOAT_EQ(scaling_factors_97[1][3], b[1]->weight);
        EXPECT_FLOAT_EQ(scaling_factors_97[2][1], b[6]->weight);
        EXPECT_FLOAT_EQ(scaling_factors_97[2][0], b.back()->weight);
    }
}

TEST(RoiMaskTest, GrowthFollowsTheFilterSupport)
{
    std::vector<uint8_t> m(20, 0);
    m[10] = 1;
    // Arguments follow the pattern of the 1-D transform calls: mask, length, stride, parity of the
    // first index. One marked sample at even index 10 marks even neighbours within 3 and odd ones
    // within 4, so indices 7 through 13 end up marked.
    Grow_Mask_97_Mux_1D(m.data(), 20, 1, 0);
    for (int i = 0; i < 20; ++i) {
        bool expected = (i % 2 == 0) ? std::abs(i - 10) <= 3 : std::abs(i - 10) <= 4;
        EXPECT_EQ(expected, m[i] == 1) << i;
    }
    // A three-sample line is shorter than the filter's reach, so one marked sample at any of the
    // three positions marks the whole line.
    for (int at = 0; at < 3; ++at) {
        std::vector<uint8_t> three(3, 0);
        three[at] = 1;
        Grow_Mask_97_Mux_1D(three.data(), 3, 1, 0);
        EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), three);
    }
    std::vector<uint8_t> f(9, 0);
    f[4] = 1;
    Grow_Mask_53_Mux_1D(f.data(), 9, 1, 0);  // even 4: odd within 1, even within 2
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 0, 0}), f);
    std::vector<uint8_t> g(9, 0);
    g[0] = 1;                                // mirrored end
    Grow_Mask_53_Mux_1D(g.data(), 9, 1, 1);  // parity 1: index 0 is high-pass
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0, 0}), g);
    // A two-sample line with only its second sample marked must mark the first as well.
    uint8_t two[2] = {0, 1};
    Grow_Mask_53_Mux_1D(two, 2, 1, 0);
    EXPECT_EQ(1, two[0]);
    uint8_t one = 0;
    // A single unmarked sample has nothing to grow from and stays 0.
    Grow_Mask_97_Mux_1D(&one, 1, 1, 0);
    EXPECT_EQ(0, one);

    // 2-D: a dilation along both axes.
    TestEnv e;
    ASSERT_EQ(0, e.run([&] {
        // A 12 x 12 byte mask from Alloc2DInternal, freed with Free2D before run returns.
        auto** mask = reinterpret_cast<uint8_t**>(Alloc2DInternal(&e, 12, 12, 1, 1));
        mask[6][6] = 1;
        // Around the marked (6, 6), positions up to distance 2 along each axis are reached, such
        // as (4, 4) and (8, 5). Distance 3, as at (3, 6) and (6, 9), stays unmarked.
        Grow_Mask_53_Mux(mask, 12, 12, 0, 1, 12, 0, 1, 0, 0, nullptr);
        EXPECT_EQ(1, mask[4][4]);
        EXPECT_EQ(1, mask[8][5]);
        EXPECT_EQ(0, mask[3][6]);
        EXPECT_EQ(0, mask[6][9]);
        Free2D(&e, mask);
    }));
}

TEST(PrecinctTest, CountsAndRegionIdentifiers)
{
    TestEnv e;
    TileRecord t(e);
    // A 64 x 32 tile with two levels gives each channel resolutions of 16 x 8, 32 x 16 and 64 x
    // 32.
    t.set_tile(0, 0, 64, 32);
    channel_params* c = t.add_channels(2);
    for (int k = 0; k < 2; ++k) {
        c[k].levels = 2;
        // Exponent 15 makes a precinct 2^15 samples a side, larger than any resolution here, so
        // each resolution holds one.
        t.set_precincts(&c[k], 15, 15);
    }
    int32_t** counts = nullptr;
    ASSERT_EQ(0, e.run([&] {
        // counts is a 2 x 3 table of 4-byte entries, channels by resolutions, which
        // set_num_precincts fills.
        counts = reinterpret_cast<int32_t**>(Alloc2DInternal(&e, 2, 3, 4, 1));
        set_num_precincts(&t.p, counts);
    }));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(1, counts[0][r]);  // maximal precincts: one each

    // Precincts of 2^3: resolution 2 (64 x 32) has 8 x 4, resolution 1 has 4 x 2.
    for (int r = 0; r <= 2; ++r) c[0].precinct_x_exp[r] = c[0].precinct_y_exp[r] = 3;
    ASSERT_EQ(0, e.run([&] { set_num_precincts(&t.p, counts); }));
    // Resolution 0 (16 x 8) with 8 x 8 precincts holds 2 x 1 = 2.
    EXPECT_EQ(2, counts[0][0]);
    EXPECT_EQ(8, counts[0][1]);
    EXPECT_EQ(32, counts[0][2]);

    // The lookup covers channel 0 only (first_channel 0, end_channel 1) and an 8 x 8 corner of the
    // single tile.
    t.p.tile_count = 1;
    t.p.first_channel = 0;
    t.p.end_channel = 1;
    // resolution_level 1 keeps all three resolutions, as the three hits below show.
    t.p.resolution_level = 1;
    t.p.region_x0 = 0, t.p.region_x1 = 8, t.p.region_y0 = 0, t.p.region_y1 = 8;
    int32_t n = 0;
    uint32_t* ids = nullptr;
    ASSERT_EQ(0, e.run([&] { get_precincts_in_region(&e, &t.p, &n, &ids); }));
    // One precinct per resolution meets the corner region: sequence numbers 0, 2, 10.
    ASSERT_EQ(3, n);
    // Each identifier is the sequence number times the channel count plus the channel, here
    // channel 0: 0, 2 x 2 = 4 and 10 x 2 = 20.
    EXPECT_EQ(0u, ids[0]);
    EXPECT_EQ(2u * 2, ids[1]);  // q = 2 lower precincts, channel count 2
    EXPECT_EQ(10u * 2, ids[2]);
    t.p.resolution_level = 2;  // one level dropped: resolution 2 is not asked for
    // With a null identifier array the call still fills the count.
    ASSERT_EQ(0, e.run([&] { get_precincts_in_region(&e, &t.p, &n, nullptr); }));
    EXPECT_EQ(2, n);
    void** mapped = nullptr;
    std::vector<int16_t> buffer(12);
    // map_2d_buffer builds row pointers over an existing flat buffer: 3 rows of 4 two-byte
    // elements, so row 2 starts 2 x 4 = 8 elements in.
    ASSERT_EQ(0, e.run([&] { mapped = map_2d_buffer(&e, buffer.data(), 3, 4, 2); }));
    EXPECT_EQ(buffer.data() + 8, mapped[2]);
}

TEST(MultiComponentTest, FiveChannelsInGroupsOfTwo)
{
    TestEnv e;
    TileRecord t(e);
    // Five 3 x 2 channels on filter 1, each at depth 8 with samples in -128..127, saved in before
    // for the round trip.
    t.set_tile(0, 0, 3, 2);
    channel_params* c = t.add_channels(5);
    std::vector<std::vector<int32_t>> before(5);
    std::mt19937 rng(9);
    for (int k = 0; k < 5; ++k) {
        c[k].filter = 1;
        c[k].first_depth = 8;
        t.alloc_matrix(&c[k], 4);
        auto** m = reinterpret_cast<int32_t**>(c[k].matrix);
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 3; ++x) before[k].push_back(m[r][x] = int32_t(rng() % 256) - 128);
    }
    // group_size 2 splits the five channels into (0, 1), (2, 3) and (4), and group_levels gives
    // one level to each of the three groups.
    uint8_t levels[3] = {1, 1, 1};
    t.p.mct_kind = 4;
    t.p.group_size = 2;
    t.p.group_levels = levels;
    ASSERT_EQ(0, e.run([&] { forward_multi_comp_xform(&e, &t.p); }));
    t.p.group_levels = nullptr;  // not owned by the record here
    // The high-pass member of each pair, channels 1 and 3, gains one bit of depth; the others stay
    // at 8.
    for (int k = 0; k < 5; ++k) EXPECT_EQ((k == 1 || k == 3) ? 9 : 8, c[k].first_depth) << k;
    // With only two samples the symmetric extension mirrors channel 0 on both sides, so the
    // high-pass x1 - floor((x0 + x0) / 2) reduces to x1 - x0.
    auto** m1 = reinterpret_cast<int32_t**>(c[1].matrix);
    EXPECT_EQ(before[1][0] - before[0][0], m1[0][0]);  // 5/3 high-pass of a pair
    auto** m4 = reinterpret_cast<int32_t**>(c[4].matrix);
    EXPECT_EQ(before[4][5], m4[1][2]);  // a group of one keeps its values
    t.p.group_levels = levels;
    // -1 is followed by an inverse that must restore every channel exactly, unlike the positive
    // value in the reduced-resolution test.
    t.p.mct_resolution = -1;
    ASSERT_EQ(0, e.run([&] { inverse_multi_comp_xform(&e, &t.p); }));
    t.p.group_levels = nullptr;
    for (int k = 0; k < 5; ++k) {
        auto** m = reinterpret_cast<int32_t**>(c[k].matrix);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(before[k][i], m[i / 3][i % 3]) << k;
    }
}

TEST(MultiComponentTest, NineSevenAlongTheChannelsRoundTrips)
{
    TestEnv e;
    TileRecord t(e);
    t.set_tile(0, 0, 4, 4);
    // Seven float channels form one group of two levels on filter 0; after forward and inverse
    // passes each sample must be back within 0.01.
    const int n = 7;
    channel_params* c = t.add_channels(n);
    std::vector<float> before;
    std::mt19937 rng(10);
    for (int k = 0; k < n; ++k) {
        c[k].filter = 0;
        t.alloc_matrix(&c[k], 4);
        auto** m = reinterpret_cast<float**>(c[k].matrix);
        for (int i = 0; i < 16; ++i) before.push_back(m[i / 4][i % 4] = float(rng() % 256) - 128);
    }
    uint8_t levels[1] = {2};
    t.p.mct_kind = 4;
    t.p.group_size = n;
    t.p.group_levels = levels;
    t.p.mct_resolution = -1;
    ASSERT_EQ(0, e.run([&] {
        forward_multi_comp_xform(&e, &t.p);
        inverse_multi_comp_xform(&e, &t.p);
    }));
    t.p.group_levels = nullptr;
    for (int k = 0; k < n; ++k) {
        auto** m = reinterpret_cast<float**>(c[k].matrix);
        for (int i = 0; i < 16; ++i) ASSERT_NEAR(before[k * 16 + i], m[i / 4][i % 4], 0.01);
    }
    // The weights show the channels stored by band: after level one the four low-pass channels
    // come first and the three high-pass ones sit at 4 to 6. Level two then splits the low four
    // into low-pass 0, 1 and high-pass 2, 3.
    EXPECT_NEAR(1.2301741f, c[4].mct_weight, 1e-6);                     // first-level high-pass
    EXPECT_NEAR(1.0f, c[2].mct_weight, 1e-6);                           // second-level high-pass
    EXPECT_NEAR(1 / (1.2301741f * 1.2301741f), c[0].mct_weight, 1e-6);  // low-pass
}

// The decoding region lies on the reference grid; a channel subsampled by 2 meets
// it in half as many of its own columns.
TEST(PrecinctTest, RegionOfASubsampledChannel)
{
    TestEnv e;
    TileRecord t(e);
    t.set_tile(0, 0, 64, 32);
    channel_params* c = t.add_channels(2);
    // Channel 1 is subsampled by 2 both ways, so its own tile is 32 x 16.
    c[1].x_subsampling = c[1].y_subsampling = 2;
    c[1].tile_width = 32;
    c[1].tile_height = 16;
    for (int k = 0; k < 2; ++k) {
        c[k].levels = 0;
        t.set_precincts(&c[k], 3, 3);  // 8 x 8 precincts
    }
    t.p.tile_count = 1;
    // first_channel -1 takes every channel, as the six hits from both channels show.
    t.p.first_channel = -1;
    t.p.resolution_level = 1;
    // Columns 0..31 and rows 0..7 of the image: channel 0 meets 4 x 1 precincts,
    // channel 1 (columns 0..15, rows 0..3 of its own grid) 2 x 1.
    t.p.region_x0 = 0, t.p.region_x1 = 32, t.p.region_y0 = 0, t.p.region_y1 = 8;
    int32_t n = 0;
    uint32_t* ids = nullptr;
    ASSERT_EQ(0, e.run([&] { get_precincts_in_region(&e, &t.p, &n, &ids); }));
    // Channel 0's four precincts fill ids[0..3] and channel 1's two follow.
    ASSERT_EQ(6, n);
    // Channel 1's precincts 0 and 1: identifiers c + q x channels.
    EXPECT_EQ(1u, ids[4]);
    // Channel 1's second precinct has q = 1: 1 + 1 x 2 = 3.
    EXPECT_EQ(3u, ids[5]);
}

// A reduced component resolution leaves the finest component levels un-inverted;
// the low-pass components it keeps carry the samples' own scale (a constant stays
// that constant) for both filters.
TEST(MultiComponentTest, ReducedComponentResolutionKeepsTheScale)
{
    // Both filters are tried: 1 on int32 samples and 0 on float samples, with every sample of
    // every component set to 40.
    for (int filter : {0, 1}) {
        TestEnv e;
        TileRecord t(e);
        t.set_tile(0, 0, 2, 2);
        const int n = 8;
        channel_params* c = t.add_channels(n);
        for (int k = 0; k < n; ++k) {
            c[k].filter = static_cast<uint8_t>(filter);
            t.alloc_matrix(&c[k], 4);
            for (int i = 0; i < 4; ++i) {
                if (filter == 1)
                    reinterpret_cast<int32_t**>(c[k].matrix)[i / 2][i % 2] = 40;
                else
                    reinterpret_cast<float**>(c[k].matrix)[i / 2][i % 2] = 40;
            }
        }
        // Eight components in one group with three levels leave a single low-pass component after
        // the forward pass: 8, 4, 2, 1.
        uint8_t levels[1] = {3};
        t.p.mct_kind = 4;
        t.p.group_size = n;
        t.p.group_levels = levels;
        t.p.mct_resolution = 2;  // one component level left un-inverted: 4 of 8 components
        ASSERT_EQ(0, e.run([&] {
            forward_multi_comp_xform(&e, &t.p);
            inverse_multi_comp_xform(&e, &t.p);
        }));
        t.p.group_levels = nullptr;
        // Only the first four components, the ones the partial inverse rebuilds, are compared; the
        // other four stay un-inverted.
        for (int k = 0; k < 4; ++k) {
            double v = filter == 1 ? reinterpret_cast<int32_t**>(c[k].matrix)[1][1]
                                   : reinterpret_cast<float**>(c[k].matrix)[1][1];
            EXPECT_NEAR(40.0, v, 0.01) << "filter " << filter << " component " << k;
        }
    }
}
