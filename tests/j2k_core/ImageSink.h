// Decodes a codestream through the coding core into plain component planes, for
// the tests, the fuzz target and the benchmark. The tile writer here does what a
// sample writer must: inverse colour transform (reversible or irreversible) on
// the first three components when the codestream asks for it, level shift,
// rounding and clamping to the component depth, and placement of the tile in the
// output area (image, selected tile or region).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/CodestreamParser.h"
#include "j2k/core/CodingParams.h"

using namespace qxj2k;

struct DecodedComponent {
    int64_t width = 0, height = 0;  // output area in the component's samples
    int64_t x0 = 0, y0 = 0;         // its first column and row on the component grid
    int depth = 0;
    bool is_signed = false;
    uint64_t dx = 1, dy = 1;
    std::vector<int32_t> samples;  // row-major
};

struct DecodedImage {
    std::vector<DecodedComponent> components;
    int32_t status = 0;          // library status of the parse
    int32_t decoder_status = 0;  // 0 complete, 1 data ended early, 2 damaged
    uint16_t layers = 0;
};

namespace image_sink {

inline int32_t clamp(int64_t v, int64_t lo, int64_t hi) { return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v); }

// The colour transform of the first three components, in place on the matrices.
inline void inverse_colour(coding_params* p)
{
    channel_params* c = p->channels;
    if (p->channel_count < 3 || !c[0].matrix || !c[1].matrix || !c[2].matrix || p->mct_kind == 4) return;
    for (int k = 1; k < 3; ++k)
        if (c[k].tile_width != c[0].tile_width || c[k].tile_height != c[0].tile_height) return;
    const uint64_t w = c[0].tile_width, h = c[0].tile_height;
    if (c[0].filter == 1) {
        for (uint64_t y = 0; y < h; ++y) {
            int32_t* Y = reinterpret_cast<int32_t**>(c[0].matrix)[y];
            int32_t* U = reinterpret_cast<int32_t**>(c[1].matrix)[y];
            int32_t* V = reinterpret_cast<int32_t**>(c[2].matrix)[y];
            // Sums in 64 bits, wrapped to 32 as the library keeps them (damaged
            // data decodes samples near the 32-bit limits).
            const auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
            for (uint64_t x = 0; x < w; ++x) {
                const int32_t g = wrap(int64_t(Y[x]) - ((int64_t(U[x]) + V[x]) >> 2));
                const int32_t r = wrap(int64_t(V[x]) + g), b = wrap(int64_t(U[x]) + g);
                Y[x] = r, U[x] = g, V[x] = b;
            }
        }
    } else if (p->fixed_point) {
        for (uint64_t y = 0; y < h; ++y) {
            int16_t* Y = reinterpret_cast<int16_t**>(c[0].matrix)[y];
            int16_t* U = reinterpret_cast<int16_t**>(c[1].matrix)[y];
            int16_t* V = reinterpret_cast<int16_t**>(c[2].matrix)[y];
            for (uint64_t x = 0; x < w; ++x) {
                int64_t yy = (int64_t(Y[x]) * 65536 >> c[0].fixed_exponent) + 32768;
                int64_t cb = U[x] >> c[1].fixed_exponent, cr = V[x] >> c[2].fixed_exponent;
                Y[x] = static_cast<int16_t>((91881 * cr + yy) >> 16);
                U[x] = static_cast<int16_t>((yy - 46802 * cr - 22553 * cb) >> 16);
                V[x] = static_cast<int16_t>((116130 * cb + yy) >> 16);
            }
        }
        c[0].fixed_exponent = c[1].fixed_exponent = c[2].fixed_exponent = 0;
    } else {
        for (uint64_t y = 0; y < h; ++y) {
            float* Y = reinterpret_cast<float**>(c[0].matrix)[y];
            float* U = reinterpret_cast<float**>(c[1].matrix)[y];
            float* V = reinterpret_cast<float**>(c[2].matrix)[y];
            for (uint64_t x = 0; x < w; ++x) {
                float yy = Y[x], cb = U[x], cr = V[x];
                Y[x] = yy + 1.402f * cr;
                U[x] = yy - 0.34413f * cb - 0.71414f * cr;
                V[x] = yy + 1.772f * cb;
            }
        }
    }
}

inline void write_tile(j2k_env*, coding_params* p)
{
    auto* img = static_cast<DecodedImage*>(p->write_tile_user);
    if (img->components.empty()) img->components.resize(p->channel_count);
    if (p->colour_transform) inverse_colour(p);
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        DecodedComponent& o = img->components[ci];
        if (o.samples.empty()) {
            o.width = static_cast<int64_t>(c->output_width);
            o.height = static_cast<int64_t>(c->output_height);
            o.x0 = c->output_x0;
            o.y0 = c->output_y0;
            o.depth = c->second_depth & 0x7F;
            o.is_signed = (c->second_depth & 0x80) != 0;
            // A zero tile's records keep their subsampling without the levels dropped.
            const int dropped = p->zero_tile ? p->levels_dropped : 0;
            o.dx = c->x_subsampling << dropped, o.dy = c->y_subsampling << dropped;
            o.samples.assign(static_cast<size_t>(o.width * o.height), 0);
        }
        // A zero tile has no matrices, its coefficients are zero; its channels with an
        // output plane are decoded.
        if ((!c->matrix && !(p->zero_tile && c->output)) || o.samples.empty()) continue;
        const int dropped = p->zero_tile ? p->levels_dropped : 0;
        const uint64_t dx = (c->x_subsampling ? c->x_subsampling : 1) << dropped;
        const uint64_t dy = (c->y_subsampling ? c->y_subsampling : 1) << dropped;
        const int64_t tcx0 = static_cast<int64_t>((p->tile_x_origin + dx - 1) / dx);
        const int64_t tcy0 = static_cast<int64_t>((p->tile_y_origin + dy - 1) / dy);
        // The tile's size at the decoded resolution (a zero tile's records do not hold it).
        const uint64_t tile_width = (p->tile_x_origin + p->cur_tile_width + dx - 1) / dx - static_cast<uint64_t>(tcx0);
        const uint64_t tile_height =
            (p->tile_y_origin + p->cur_tile_height + dy - 1) / dy - static_cast<uint64_t>(tcy0);
        const int d = o.depth;
        const int64_t lo = o.is_signed ? -(int64_t(1) << (d - 1)) : 0;
        const int64_t hi = o.is_signed ? (int64_t(1) << (d - 1)) - 1 : (int64_t(1) << d) - 1;
        const int64_t shift = o.is_signed ? 0 : int64_t(1) << (d - 1);
        for (uint64_t i = 0; i < tile_height; ++i) {
            int64_t oy = tcy0 + static_cast<int64_t>(i) - o.y0;
            if (oy < 0 || oy >= o.height) continue;
            for (uint64_t j = 0; j < tile_width; ++j) {
                int64_t ox = tcx0 + static_cast<int64_t>(j) - o.x0;
                if (ox < 0 || ox >= o.width) continue;
                int64_t v;
                if (!c->matrix) {
                    v = shift;
                } else if (c->filter == 1) {
                    v = reinterpret_cast<int32_t**>(c->matrix)[i][j] + shift;
                } else if (p->fixed_point) {
                    int64_t q = reinterpret_cast<int16_t**>(c->matrix)[i][j];
                    int k = 13 + c->fixed_exponent - d;
                    if (d <= 8)
                        v = shift + (k >= 1 ? (q + (int64_t(1) << (k - 1))) >> k : k == 0 ? q : q << -k);
                    else
                        v = shift + ((q + (int64_t(1) << (12 - d))) >> (13 - d));
                } else {
                    double f = reinterpret_cast<float**>(c->matrix)[i][j];
                    v = static_cast<int64_t>(std::trunc(f + static_cast<double>(shift) + 0.5));
                }
                o.samples[static_cast<size_t>(oy * o.width + ox)] = clamp(v, lo, hi);
            }
        }
    }
}

}  // namespace image_sink

// Decodes the codestream with the selections that set() applies to the record.
template <class Set> DecodedImage decode_image(j2k_env* env, const uint8_t* data, size_t size, Set set)
{
    DecodedImage img;
    coding_params p{};
    qxj2k::decode_selection_defaults(&p);
    p.write_tile = image_sink::write_tile;
    p.write_tile_user = &img;
    set(p);
    img.status = j2k_call_entry(env, [&] { qxj2k::parse_j2k_file(env, data, size, &p, &img.layers); });
    img.decoder_status = p.decoder_status;
    j2k_call_entry(env, [&] {
        qxj2k::free_decoder_results(env, &p);
        params_destroy(env, &p);
    });
    return img;
}

inline DecodedImage decode_image(j2k_env* env, const uint8_t* data, size_t size)
{
    return decode_image(env, data, size, [](coding_params&) {});
}
