/*
 * Exercises params_init, which fills one coding_params from an image height and width, one
 * params_channel_info per channel, a params_options record and an optional chain of precinct
 * requests. Params owns that record and its options, lets a test call init more than once on the
 * same record with changed options, and hands it to params_destroy in its destructor. Every call
 * into the library goes through TestEnv::run, whose int result is the status the tests compare.
 * Override lists are built with entry before init reads them, so the order of entries in a list
 * decides which one wins.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TestEnv.h"
#include "j2k/core/CodingParams.h"

using namespace qxj2k;

namespace {

// Every channel gets the same params_channel_info {1, 1, depth}; only the depth differs between
// tests, as with the 13-bit and 12-bit records in TilingLayersAndErrors.
struct Params {
    TestEnv& e;
    coding_params p{};
    params_options o;
    std::vector<params_channel_info> info;
    Params(TestEnv& env, int channels, uint8_t depth = 8) : e(env), info(channels, {1, 1, depth}) {}
    // Runs params_destroy inside e.run, like every other library call here, so the record is
    // released even when a test assertion returned early.
    ~Params()
    {
        e.run([&] { params_destroy(&e, &p); });
    }
    // Height comes before width, as params_init takes them. Tile -1 builds the record without
    // choosing a tile; a tile index makes that tile's overrides apply. The result is 0 on success
    // and otherwise a status such as 999 for a zero height or 26 for a bad precinct request.
    int init(uint64_t h, uint64_t w, int tile = -1, const precinct_request* q = nullptr)
    {
        return e.run(
            [&] { params_init(&e, &p, tile, static_cast<uint16_t>(info.size()), h, w, info.data(), 1.0f, &o, q); });
    }
    // Tile or channel -1 makes the entry apply to every tile or every channel, as the guard and
    // colour entries at tile 1 with channel -1 show.
    generic_stack* entry(generic_stack** list, int tile, int channel)
    {
        generic_stack* s = new_generic_stack_entry(&e, tile, channel);
        // Lists are kept behind a sentinel, as the output record keeps them.
        generic_stack head;
        // The temporary sentinel takes the list's current first entry in head.next, the push works
        // on it, and head.next is copied back, so *list always holds the updated first entry.
        init_generic_stack(&head);
        head.next = *list;
        push_generic_stack(&head, s);
        *list = head.next;
        return s;
    }
};

// Copies the first n exponent bytes into ints so gtest can compare and print them as vectors.
std::vector<int> exponents(const uint8_t* e, int n) { return std::vector<int>(e, e + n); }

}  // namespace

TEST(CodingParamsTest, DefaultsOfAPlainImage)
{
    TestEnv e;
    Params q(e, 3);
    ASSERT_EQ(0, q.init(200, 300));
    const coding_params& p = q.p;
    EXPECT_EQ(1, p.tile_count);
    EXPECT_EQ(300u, p.tile_width);
    EXPECT_EQ(255, p.progression_order);  // unset; the encoder driver reads it as RLCP
    EXPECT_EQ(1, p.colour_transform);
    EXPECT_EQ(1, p.layer_count);
    for (int c = 0; c < 3; ++c) {
        const channel_params& ch = p.channels[c];
        EXPECT_EQ(3, ch.levels);
        EXPECT_EQ(0, ch.filter);
        EXPECT_EQ(2, ch.quant_style);
        EXPECT_EQ(2, ch.guard_bits);
        EXPECT_EQ(6, ch.cb_width_exp);
        EXPECT_EQ(6, ch.cb_height_exp);
        EXPECT_EQ(std::vector<int>(4, 15), exponents(ch.precinct_x_exp, 4));
        EXPECT_EQ(std::vector<int>(4, 15), exponents(ch.precinct_y_exp, 4));
    }
    // Level counts for pairs of sizes. The last pair checks that sides of 2^36 still yield 32
    // levels, so sizes beyond 32 bits are accepted.
    EXPECT_EQ(3, automatic_levels(255, 4000));
    EXPECT_EQ(2, automatic_levels(4, 4));
    EXPECT_EQ(0, automatic_levels(1, 9));
    EXPECT_EQ(4, automatic_levels(256, 256));
    EXPECT_EQ(5, automatic_levels(512, 600));
    EXPECT_EQ(6, automatic_levels(1024, 1024));
    EXPECT_EQ(32, automatic_levels(uint64_t(1) << 36, uint64_t(1) << 36));
}

TEST(CodingParamsTest, TilingLayersAndErrors)
{
    TestEnv e;
    Params q(e, 1);
    q.o.tile_width = 128;
    q.o.tile_height = 100;
    q.o.layers = 300;  // kept whole
    ASSERT_EQ(0, q.init(250, 300));
    // 300 wide in 128-wide tiles is 128+128+44, so 3 across; 250 high in 100-high tiles is
    // 100+100+50, so 3 down, 9 in all.
    EXPECT_EQ(3, q.p.tiles_across);
    EXPECT_EQ(3, q.p.tiles_down);
    EXPECT_EQ(9, q.p.tile_count);
    EXPECT_EQ(300, q.p.layer_count);
    // A zero height is rejected with 999 rather than producing an empty tiling.
    EXPECT_EQ(999, q.init(0, 300));
    Params deep(e, 2, 13);
    deep.o.fixed_point_request = 1;
    ASSERT_EQ(0, deep.init(64, 64));
    EXPECT_EQ(0, deep.p.fixed_point);  // a 13-bit channel turns it off
    Params shallow(e, 2, 12);
    shallow.o.fixed_point_request = 1;
    ASSERT_EQ(0, shallow.init(64, 64));
    EXPECT_EQ(1, shallow.p.fixed_point);
}

TEST(CodingParamsTest, OverridesPerTileAndChannel)
{
    TestEnv e;
    Params q(e, 3);
    // Entries are created inside e.run because new_generic_stack_entry takes the environment.
    ASSERT_EQ(0, e.run([&] {
        q.entry(&q.o.quant_list, -1, 1)->value[0] = 0;        // channel 1: no quantisation
        generic_stack* w = q.entry(&q.o.wavelet_list, 2, 1);  // tile 2 channel 1: 9/7, 4 levels
        w->value[0] = 0;
        w->value[1] = 4;
        generic_stack* cb = q.entry(&q.o.cbsize_list, -1, 2);
        cb->value[0] = 5;  // height exponent
        cb->value[1] = 4;  // width exponent
        q.entry(&q.o.guard_list, 1, -1)->value[0] = 3;
        q.entry(&q.o.colour_list, 1, -1)->value[0] = 0;
        q.entry(&q.o.binwidth_list, -1, 0)->real = 0.5f;
        generic_stack* r = q.entry(&q.o.resilience_list, -1, -1);
        r->bytes[0] = 1, r->bytes[1] = 0, r->bytes[2] = 1;
    }));
    q.o.tile_width = q.o.tile_height = 32;
    // 64 by 64 in 32 by 32 tiles is a 2 by 2 grid; tile 1 gets the tile-1 guard and colour entries
    // and every tile-agnostic entry.
    ASSERT_EQ(0, q.init(64, 64, 1));
    EXPECT_EQ(1, q.p.channels[1].filter);
    EXPECT_EQ(0, q.p.channels[1].quant_style);
    EXPECT_EQ(0, q.p.colour_transform);
    EXPECT_EQ(3, q.p.channels[0].guard_bits);
    EXPECT_EQ(4, q.p.channels[2].cb_width_exp);
    EXPECT_EQ(5, q.p.channels[2].cb_height_exp);
    EXPECT_FLOAT_EQ(0.5f, q.p.channels[0].binwidth_scale);
    EXPECT_FLOAT_EQ(1.0f, q.p.channels[1].binwidth_scale);
    EXPECT_EQ(1, q.p.sop);
    EXPECT_EQ(1, q.p.channels[2].segmentation_symbols);
    ASSERT_EQ(0, q.init(64, 64, 2));
    EXPECT_EQ(0, q.p.channels[1].filter);  // the later 9/7 entry brings style 2
    EXPECT_EQ(2, q.p.channels[1].quant_style);
    EXPECT_EQ(4, q.p.channels[1].levels);
    // Tile 2 has no guard or colour entry, so the defaults of 2 guard bits and colour transform 1
    // come back.
    EXPECT_EQ(2, q.p.channels[0].guard_bits);
    EXPECT_EQ(1, q.p.colour_transform);
}

TEST(CodingParamsTest, PrecinctRequests)
{
    TestEnv e;
    Params q(e, 3);
    q.o.levels = 5;
    // Fields are next, tile, channel, resolution, x exponent and y exponent, as the bad cases
    // below use them. Exponent 7 at resolution 3 of 5 levels gives one more for each higher
    // resolution and one less for each lower one: 4, 5, 6, 7, 8, 9.
    precinct_request first{nullptr, -1, -1, 3, 7, 7};
    ASSERT_EQ(0, q.init(512, 512, -1, &first));
    EXPECT_EQ((std::vector<int>{4, 5, 6, 7, 8, 9}), exponents(q.p.channels[0].precinct_x_exp, 6));
    precinct_request low{nullptr, -1, 1, 2, 1, 2};
    // Only channel 1 changes, and channel 0 is back at 15, so each init starts from the defaults.
    // Going down from x exponent 1 at resolution 2, resolution 1 stays at 1 and resolution 0 gets
    // 0.
    ASSERT_EQ(0, q.init(512, 512, -1, &low));
    EXPECT_EQ((std::vector<int>{0, 1, 1, 2, 3, 4}), exponents(q.p.channels[1].precinct_x_exp, 6));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), exponents(q.p.channels[1].precinct_y_exp, 6));
    EXPECT_EQ(std::vector<int>(6, 15), exponents(q.p.channels[0].precinct_x_exp, 6));
    // A later request overwrites an earlier one; other tiles' requests do not apply.
    precinct_request later{nullptr, -1, 0, 5, 9, 9};
    precinct_request earlier{&later, -1, 0, 5, 8, 8};
    precinct_request other_tile{&earlier, 4, 0, 5, 2, 2};
    // The chain runs other_tile, then earlier, then later; later is applied last, and the tile-4
    // request is ignored because no tile was chosen.
    ASSERT_EQ(0, q.init(512, 512, -1, &other_tile));
    EXPECT_EQ(9, q.p.channels[0].precinct_x_exp[5]);

    struct Bad {
        precinct_request r;
    } bad[] = {{{nullptr, -1, 3, 1, 5, 5}},    // channel 3 of 3
               {{nullptr, -1, 0, 6, 5, 5}},    // beyond the levels
               {{nullptr, -1, -1, -1, 5, 5}},  // negative resolution
               {{nullptr, -1, 0, 2, 16, 5}},   // exponent above 15
               {{nullptr, -1, 0, 2, 0, 5}}};   // exponent 0 above resolution 0
    // Each malformed request fails the whole init with status 26.
    for (auto& b : bad) EXPECT_EQ(26, q.init(512, 512, -1, &b.r));
    precinct_request zero_at_zero{nullptr, -1, 0, 0, 0, 0};
    // Exponent 0 is allowed at resolution 0 alone, the counterpart of the last bad case.
    EXPECT_EQ(0, q.init(512, 512, -1, &zero_at_zero));
}

TEST(CodingParamsTest, MultiComponentGroups)
{
    TestEnv e;
    Params q(e, 70);
    q.o.mct_kind = 4;
    q.o.mct_group_size = 64;
    // With 70 channels and groups of 64, the channels split into a group of 64 and a group of the
    // remaining 6.
    ASSERT_EQ(0, q.init(8, 8));
    EXPECT_EQ(2, q.p.group_count);
    EXPECT_EQ(2, q.p.group_levels[0]);  // log2 64 = 6 -> 2
    EXPECT_EQ(1, q.p.group_levels[1]);  // 6 channels -> log2 = 2 -> 1
    // Grouped multi-component transforms leave the colour transform off.
    EXPECT_EQ(0, q.p.colour_transform);
}
