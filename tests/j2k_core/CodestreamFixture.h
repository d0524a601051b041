// Helpers of the marker-segment and packet-header tests: coding-parameter records
// made by params_init for one tile, with subband lists, exponents and code-blocks,
// and a small walk over the marker segments of a main header.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/Markers.h"
#include "j2k/core/Transform.h"

using namespace qxj2k;

// One image of equal channels, coded as one tile unless the options tile it.
struct CodestreamRecord {
    TestEnv& e;
    coding_params p{};
    params_options o;
    std::vector<params_channel_info> info;
    uint64_t height, width;

    CodestreamRecord(TestEnv& env, int channels, uint64_t h, uint64_t w, uint8_t depth = 8)
        : e(env), info(static_cast<size_t>(channels)), height(h), width(w)
    {
        for (auto& c : info) c = {1, 1, depth};
        o.progression_order = 0;
    }
    ~CodestreamRecord()
    {
        e.run([&] { params_destroy(&e, &p); });
    }

    // params_init for the image and for tile t, the tile's geometry and subband
    // lists, exponents of the given quantization style, and code-blocks.
    int setup(int32_t tile = 0)
    {
        return e.run([&] {
            if (!p.channels)
                params_init(&e, &p, -1, static_cast<uint16_t>(info.size()), height, width, info.data(), 1.0f, &o,
                            nullptr);
            params_init(&e, &p, tile, static_cast<uint16_t>(info.size()), height, width, info.data(), 1.0f, &o,
                        nullptr);
            uint64_t tx = static_cast<uint64_t>(tile % p.tiles_across),
                     ty = static_cast<uint64_t>(tile / p.tiles_across);
            p.tile_x_origin = std::max(p.tile_x_offset + tx * p.tile_width, p.image_x_offset);
            p.tile_y_origin = std::max(p.tile_y_offset + ty * p.tile_height, p.image_y_offset);
            uint64_t x1 = std::min(p.tile_x_offset + (tx + 1) * p.tile_width, p.image_width);
            uint64_t y1 = std::min(p.tile_y_offset + (ty + 1) * p.tile_height, p.image_height);
            p.cur_tile_width = x1 - p.tile_x_origin;
            p.cur_tile_height = y1 - p.tile_y_origin;
            for (int c = 0; c < p.channel_count; ++c) {
                channel_params& ch = p.channels[c];
                uint64_t xs = ch.x_subsampling, ys = ch.y_subsampling;
                ch.tile_width = (x1 + xs - 1) / xs - (p.tile_x_origin + xs - 1) / xs;
                ch.tile_height = (y1 + ys - 1) / ys - (p.tile_y_origin + ys - 1) / ys;
                free_subband_list(&e, &ch);
                ch.subbands = make_subband_list(&e, &p, c);
                int depth = ch.first_depth & 0x7F;
                for (subband_t* b = ch.subbands->next; b; b = b->next) {
                    int gain = b->type == BAND_HH ? 2 : (b->type == BAND_LL ? 0 : 1);
                    b->exponent =
                        ch.quant_style == 0 ? depth + gain + (p.colour_transform ? 1 : 0) : depth + gain - b->level + 8;
                    b->mantissa = ch.quant_style == 0 ? 0 : 100 * b->level + gain;
                }
            }
            setup_code_blocks(&e, &p, 0);
            for (int c = 0; c < p.channel_count; ++c)
                for (subband_t* b = p.channels[c].subbands->next; b; b = b->next)
                    for (int k = 0; k < b->cb_count; ++k)
                        b->code_blocks[k].bitplanes = b->exponent + p.channels[c].guard_bits - 1;
        });
    }
};

// The bytes of a finished output stream (the stream is released).
inline std::vector<uint8_t> take_bytes(TestEnv& e, bytestream* s)
{
    std::vector<uint8_t> out(s->buffer, s->buffer + bytestream_length(s));
    e.run([&] { bytestream_free_output_buffer(&e, s); });
    return out;
}

// Marker codes of a main header, in order, with the position of each.
struct MarkerAt {
    uint16_t code;
    size_t position;
};
inline std::vector<MarkerAt> list_markers(const std::vector<uint8_t>& b)
{
    std::vector<MarkerAt> out;
    size_t i = 0;
    while (i + 1 < b.size()) {
        uint16_t code = static_cast<uint16_t>((b[i] << 8) | b[i + 1]);
        out.push_back({code, i});
        if (code == J2K_SOC || code == J2K_SOD || code == J2K_EOC) {
            i += 2;
            if (code == J2K_SOD) break;
            continue;
        }
        if (i + 3 >= b.size()) break;
        i += 2 + ((b[i + 2] << 8) | b[i + 3]);
    }
    return out;
}

inline bool have_tool(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
