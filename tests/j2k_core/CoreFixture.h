// Builders of coding-parameter records for the transform and code-block tests.
#pragma once

#include <vector>

#include "TestEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/CodingParams.h"

using namespace qxj2k;

// A one-tile record of the given channel layout, each channel with its own matrix
// (element size 4: int32 for 5/3, float for 9/7; 2 for fixed point).
struct TileRecord {
    TestEnv& e;
    coding_params p{};
    explicit TileRecord(TestEnv& env) : e(env) {}
    ~TileRecord()
    {
        e.run([&] { params_destroy(&e, &p); });
    }

    // Sets the tile (origin and size on the reference grid) and adds channels.
    void set_tile(uint64_t x0, uint64_t y0, uint64_t width, uint64_t height)
    {
        p.tile_x_origin = x0;
        p.tile_y_origin = y0;
        p.cur_tile_width = p.tile_width = width;
        p.cur_tile_height = p.tile_height = height;
    }
    channel_params* add_channels(int count)
    {
        EXPECT_EQ(0, e.run([&] {
            p.channels = static_cast<channel_params*>(SafeCallocInternal(&e, count * sizeof(channel_params)));
        }));
        p.channel_count = static_cast<uint16_t>(count);
        for (int c = 0; c < count; ++c) {
            channel_params& ch = p.channels[c];
            ch.x_subsampling = ch.y_subsampling = 1;
            ch.tile_width = p.cur_tile_width;
            ch.tile_height = p.cur_tile_height;
            ch.cb_width_exp = ch.cb_height_exp = 6;
        }
        return p.channels;
    }
    // Precinct exponents of every resolution.
    void set_precincts(channel_params* c, uint8_t x, uint8_t y)
    {
        EXPECT_EQ(0, e.run([&] {
            c->precinct_x_exp = static_cast<uint8_t*>(SafeMallocInternal(&e, c->levels + 1u));
            c->precinct_y_exp = static_cast<uint8_t*>(SafeMallocInternal(&e, c->levels + 1u));
        }));
        for (int r = 0; r <= c->levels; ++r) c->precinct_x_exp[r] = x, c->precinct_y_exp[r] = y;
    }
    // Allocates a matrix with the row length the drivers expect.
    void alloc_matrix(channel_params* c, size_t element)
    {
        size_t w = c->tile_width;
        if (c->filter == 1) w = (w + 1) & ~size_t(1);
        EXPECT_EQ(0, e.run([&] { c->matrix = Alloc2DInternal(&e, c->tile_height, w, element, 1); }));
    }
};
