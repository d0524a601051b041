#include "j2k/DecodeJ2k.h"

#include <algorithm>
#include <vector>
#include <climits>
#include <cmath>
#include <cstring>

#include "j2k/Handle.h"
#include "j2k/RawSamples.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/CodestreamParser.h"
#include "j2k/core/TileParts.h"

namespace qxj2k {

namespace {

// Components are most often not subsampled: a division by 1 is left out.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 1 ? a : b ? a / b + (a % b != 0) : a; }

// What the tile writer needs besides the decoder's parameters.
struct tile_writer_context {
    const j2k_colour* colour;
    int32_t levels_dropped;  // resolution levels the decoded tiles left out
    // Coefficient output: each channel's reconstructed component (before the colour
    // transform, level shift and clamping) gathered tile by tile into a plane of its
    // output area; element_kind is the decoded type 145 to 148 of the first channel
    // written, element_bytes its size.
    bool coefficients = false;
    int32_t element_kind = 0;
    uint64_t element_bytes = 0;
    std::vector<uint8_t*> planes;
    // Zero tiles (no packet held anything) met so far: x0, y0, x1, y1 on the
    // reference grid of each (neighbours in a row of tiles joined). Their samples
    // are one value per channel, written when the parse has ended, plane after
    // plane (write_zero_tiles): a tile at a time, they touched a page of every
    // channel's plane for a few samples each.
    std::vector<uint64_t> zero_tiles;
};

// The parameters of one parse, released however the parse ends.
struct ParamsGuard {
    j2k_env* env;
    coding_params* p;
    ~ParamsGuard()
    {
        j2k_capture_status([&] {
            free_decoder_results(env, p);
            params_destroy(env, p);
        });
    }
};

const uint8_t* record_bytes(const j2k_image* r, uint64_t flags)
{
    return (flags & 1) && r->mapping.address ? r->mapping.address : r->data;
}

void take_comments(j2k_env* env, j2k_image* r, coding_params* p)
{
    for (int32_t i = 0; r->comments && i < r->comment_count; ++i) free_if_tracked(env, r->comments[i].data);
    free_if_tracked(env, r->comments);
    r->comments = p->comments;
    r->comment_count = p->comments ? p->comment_count : 0;
    p->comments = nullptr;
    p->comment_count = 0;
}

// Enumerated colour spaces whose samples are converted to RGB: sYCC and e-sYCC.
bool is_sycc(const j2k_colour* col) { return col && (col->enum_colour_space == 18 || col->enum_colour_space == 24); }

// The components that carry the three colours of a YCbCr image: those the channel
// definitions associate with colours 1, 2 and 3, else 0, 1 and 2.
void colour_components(const j2k_colour* col, int32_t count, int idx[3])
{
    idx[0] = 0, idx[1] = 1, idx[2] = 2;
    if (col && col->channel_definition_count >= 3 && col->channel_definitions[2] >= 1) {
        for (int k = 0; k < 3; ++k) {
            const int a = col->channel_definitions[3 * k + 2] - 1;
            idx[k] = a >= 0 && a < count ? a : k;
        }
    }
}

// Level shift, rounding and clamping of one coefficient row into output samples.
template <class Out, class In, class F> void write_row(Out* out, const In* in, uint64_t n, F convert)
{
    for (uint64_t x = 0; x < n; ++x) out[x] = static_cast<Out>(convert(in[x]));
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Unsigned samples from float coefficients: floor(f + shift + 0.5) kept to [0, hi],
// NaN to 0; the same samples as adding in double precision and truncating, but in
// single precision, so that it vectorises. f is first kept to a range just wider
// than the output's, where the integer part and the fraction are exact in float;
// the fraction is compared with 0.5 after a rounding that cannot cross it.
template <class Out> void unsigned_from_float(Out* out, const float* in, uint64_t n, int32_t shift, int32_t hi)
{
    const float lo_f = static_cast<float>(-shift - 2), hi_f = static_cast<float>(hi - shift + 2);
    for (uint64_t x = 0; x < n; ++x) {
        float g = in[x];
        g = g > lo_f ? g : lo_f;
        g = g < hi_f ? g : hi_f;
        int32_t t = static_cast<int32_t>(g);
        t -= static_cast<float>(t) > g ? 1 : 0;
        const float fraction = g - static_cast<float>(t);
        int32_t v = t + shift + (fraction >= 0.5f ? 1 : 0);
        v = v < 0 ? 0 : v > hi ? hi : v;
        out[x] = static_cast<Out>(v);
    }
}

// The part of a channel's tile inside its output area [output_x0, output_x0 +
// output_width) x [output_y0, ...): columns [x0, x1), rows [y0, y1) in the channel's
// grid (empty when x0 >= x1 or y0 >= y1), with the tile's and the area's origins.
struct tile_overlap {
    int64_t tcx0, tcy0, ox0, oy0, x0, x1, y0, y1;
};

tile_overlap overlap_of(const coding_params* p, const channel_params* c)
{
    const uint64_t dx = c->x_subsampling ? c->x_subsampling : 1;
    const uint64_t dy = c->y_subsampling ? c->y_subsampling : 1;
    tile_overlap o;
    o.tcx0 = static_cast<int64_t>(ceil_div(p->tile_x_origin, dx));
    o.tcy0 = static_cast<int64_t>(ceil_div(p->tile_y_origin, dy));
    o.ox0 = c->output_x0;
    o.oy0 = c->output_y0;
    o.x0 = std::max(o.tcx0, o.ox0);
    o.x1 = std::min(o.tcx0 + static_cast<int64_t>(c->tile_width), o.ox0 + static_cast<int64_t>(c->output_width));
    o.y0 = std::max(o.tcy0, o.oy0);
    o.y1 = std::min(o.tcy0 + static_cast<int64_t>(c->tile_height), o.oy0 + static_cast<int64_t>(c->output_height));
    return o;
}

// Writes the part of channel ci's tile that lies in its output area, of the tile's
// rows [row0, row1).
void write_channel(const coding_params* p, const channel_params* c, uint64_t row0 = 0, uint64_t row1 = UINT64_MAX)
{
    if (!c->matrix || !c->output || c->not_wanted) return;
    const tile_overlap o = overlap_of(p, c);
    if (o.x0 >= o.x1 || o.y0 >= o.y1) return;
    const int64_t tcx0 = o.tcx0, tcy0 = o.tcy0, ox0 = o.ox0, oy0 = o.oy0, x0 = o.x0;
    const int64_t y0 = std::max<int64_t>(o.y0, tcy0 + static_cast<int64_t>(std::min<uint64_t>(row0, INT64_MAX / 2)));
    const int64_t y1 = std::min<int64_t>(o.y1, tcy0 + static_cast<int64_t>(std::min<uint64_t>(row1, INT64_MAX / 2)));
    const uint64_t n = static_cast<uint64_t>(o.x1 - o.x0);
    const int d = c->second_depth & 0x7F;
    const bool sign = (c->second_depth & 0x80) != 0;
    if (d < 1 || d > 16) return;
    const int64_t lo = sign ? -(int64_t(1) << (d - 1)) : 0;
    const int64_t hi = sign ? (int64_t(1) << (d - 1)) - 1 : (int64_t(1) << d) - 1;
    const int64_t shift = sign ? 0 : int64_t(1) << (d - 1);
    for (int64_t y = y0; y < y1; ++y) {
        const uint64_t ty = static_cast<uint64_t>(y - tcy0), tx = static_cast<uint64_t>(x0 - tcx0);
        void* row =
            static_cast<uint8_t*>(c->output[y - oy0]) + (c->output_16 ? 2 : 1) * static_cast<uint64_t>(x0 - ox0);
        auto put = [&](auto convert, auto* in) {
            if (c->output_16) {
                if (sign)
                    write_row(static_cast<int16_t*>(row), in, n, convert);
                else
                    write_row(static_cast<uint16_t*>(row), in, n, convert);
            } else if (sign) {
                write_row(static_cast<int8_t*>(row), in, n, convert);
            } else {
                write_row(static_cast<uint8_t*>(row), in, n, convert);
            }
        };
        if (c->filter == 1) {
            const int32_t* in = static_cast<int32_t*>(c->matrix[ty]) + tx;
            // Clamped before the shift is added, in 32 bits (the bounds less the shift
            // fit): the same samples as clamping the 64-bit sum, and vectorisable.
            const int32_t vlo = static_cast<int32_t>(lo - shift), vhi = static_cast<int32_t>(hi - shift);
            const int32_t sh = static_cast<int32_t>(shift);
            put([&](int32_t v) { return (v < vlo ? vlo : v > vhi ? vhi : v) + sh; }, in);
        } else if (p->fixed_point) {
            const int16_t* in = static_cast<int16_t*>(c->matrix[ty]) + tx;
            const int k = 13 + c->fixed_exponent - d;
            if (d <= 8) {
                put(
                    [&](int16_t q) {
                        int64_t v = q;
                        int64_t r = k >= 1 ? (v + (int64_t(1) << (k - 1))) >> k : k == 0 ? v : v * (int64_t(1) << -k);
                        return clamp64(shift + r, lo, hi);
                    },
                    in);
            } else {
                put(
                    [&](int16_t q) {
                        return clamp64(shift + ((int64_t(q) + (int64_t(1) << (12 - d))) >> (13 - d)), lo, hi);
                    },
                    in);
            }
        } else if (!sign && !c->output_16) {
            unsigned_from_float(static_cast<uint8_t*>(row), static_cast<float*>(c->matrix[ty]) + tx, n,
                                static_cast<int32_t>(shift), static_cast<int32_t>(hi));
        } else if (!sign) {
            unsigned_from_float(static_cast<uint16_t*>(row), static_cast<float*>(c->matrix[ty]) + tx, n,
                                static_cast<int32_t>(shift), static_cast<int32_t>(hi));
        } else {
            const float* in = static_cast<float*>(c->matrix[ty]) + tx;
            const double s = static_cast<double>(shift) + 0.5;
            // Truncated toward zero and kept to [lo, hi] (NaN to lo): clamping before
            // the truncating conversion gives the same sample as truncating first, and
            // needs no call of trunc per sample.
            const double dlo = static_cast<double>(lo), dhi = static_cast<double>(hi);
            put(
                [&](float f) {
                    const double v = static_cast<double>(f) + s;
                    return static_cast<int32_t>(!(v > dlo) ? dlo : v > dhi ? dhi : v);
                },
                in);
        }
    }
}

// The samples of zero coefficients in the columns [x0, x1) and rows [y0, y1) of
// channel c's grid (its output area's part): the DC level of an unsigned channel
// (2^(depth - 1)), 0 for a signed one, whatever the filter (every conversion of
// write_channel gives them).
void write_zero_samples(const channel_params* c, int64_t x0, int64_t x1, int64_t y0, int64_t y1)
{
    const int d = c->second_depth & 0x7F;
    if (d < 1 || d > 16 || x0 >= x1 || y0 >= y1) return;
    const bool sign = (c->second_depth & 0x80) != 0;
    const uint16_t level = sign ? 0 : static_cast<uint16_t>(1u << (d - 1));
    const uint64_t n = static_cast<uint64_t>(x1 - x0);
    for (int64_t y = y0; y < y1; ++y) {
        uint8_t* row = static_cast<uint8_t*>(c->output[y - c->output_y0]);
        if (c->output_16)
            std::fill_n(reinterpret_cast<uint16_t*>(row) + (x0 - c->output_x0), n, level);
        else
            std::fill_n(row + (x0 - c->output_x0), n, static_cast<uint8_t>(level));
    }
}

// The samples of channel c in the zero tile of the reference grid's columns [x0, x1)
// and rows [y0, y1), in the part of it in the channel's output area: the channel
// records of a zero tile keep their subsampling without the levels dropped.
void write_zero_tile(const channel_params* c, int32_t levels_dropped, uint64_t x0, uint64_t x1, uint64_t y0,
                     uint64_t y1)
{
    if (!c->output) return;  // the channel is not decoded
    const int32_t d = std::min(62, std::max(0, levels_dropped));
    const uint64_t dx = (c->x_subsampling ? c->x_subsampling : 1) << d;
    const uint64_t dy = (c->y_subsampling ? c->y_subsampling : 1) << d;
    write_zero_samples(
        c, std::max(static_cast<int64_t>(ceil_div(x0, dx)), c->output_x0),
        std::min(static_cast<int64_t>(ceil_div(x1, dx)), c->output_x0 + static_cast<int64_t>(c->output_width)),
        std::max(static_cast<int64_t>(ceil_div(y0, dy)), c->output_y0),
        std::min(static_cast<int64_t>(ceil_div(y1, dy)), c->output_y0 + static_cast<int64_t>(c->output_height)));
}

// A converted sample as a 32-bit value: damaged data can decode samples near the
// 32-bit limits whose conversion lies beyond them (a cast of such a value is
// undefined); they are kept to the limits, as the output clamps them further.
int32_t clamp_to_int32(float v)
{
    if (!(v > -2147483648.0f)) return INT32_MIN;
    if (!(v < 2147483648.0f)) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// The inverse colour transform of three components, in place on their matrices, on
// the tile's rows [y0, y1).
void inverse_colour(coding_params* p, channel_params* a, channel_params* b, channel_params* c, bool sycc, uint64_t y0,
                    uint64_t y1)
{
    const uint64_t w = a->tile_width, h = std::min(a->tile_height, y1);
    if (b->tile_width != w || c->tile_width != w || b->tile_height != a->tile_height ||
        c->tile_height != a->tile_height)
        return;
    if (a->filter == 1 && !sycc) {
        for (uint64_t y = y0; y < h; ++y) {
            int32_t* Y = static_cast<int32_t*>(a->matrix[y]);
            int32_t* U = static_cast<int32_t*>(b->matrix[y]);
            int32_t* V = static_cast<int32_t*>(c->matrix[y]);
            // Damaged data can decode samples near the 32-bit limits: the sums are
            // taken in 64 bits and the results kept to 32 (as 32-bit arithmetic
            // would wrap), without overflowing; valid codestreams stay within 32 bits.
            const auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
            for (uint64_t x = 0; x < w; ++x) {
                const int32_t g = wrap(int64_t(Y[x]) - ((int64_t(U[x]) + V[x]) >> 2));
                const int32_t r = wrap(int64_t(V[x]) + g), bl = wrap(int64_t(U[x]) + g);
                Y[x] = r, U[x] = g, V[x] = bl;
            }
        }
    } else if (a->filter == 1) {
        // sYCC samples in the reversible path: the YCbCr to RGB matrix.
        for (uint64_t y = y0; y < h; ++y) {
            int32_t* Y = static_cast<int32_t*>(a->matrix[y]);
            int32_t* U = static_cast<int32_t*>(b->matrix[y]);
            int32_t* V = static_cast<int32_t*>(c->matrix[y]);
            for (uint64_t x = 0; x < w; ++x) {
                const float yy = static_cast<float>(Y[x]), cb = static_cast<float>(U[x]), cr = static_cast<float>(V[x]);
                Y[x] = clamp_to_int32(std::floor(yy + 1.402f * cr + 0.5f));
                U[x] = clamp_to_int32(std::floor(yy - 0.344136f * cb - 0.714136f * cr + 0.5f));
                V[x] = clamp_to_int32(std::floor(yy + 1.772f * cb + 0.5f));
            }
        }
    } else if (p->fixed_point) {
        for (uint64_t y = y0; y < h; ++y) {
            int16_t* Y = static_cast<int16_t*>(a->matrix[y]);
            int16_t* U = static_cast<int16_t*>(b->matrix[y]);
            int16_t* V = static_cast<int16_t*>(c->matrix[y]);
            for (uint64_t x = 0; x < w; ++x) {
                int64_t yy = (int64_t(Y[x]) * 65536 >> a->fixed_exponent) + 32768;
                int64_t cb = U[x] >> b->fixed_exponent, cr = V[x] >> c->fixed_exponent;
                Y[x] = static_cast<int16_t>((91881 * cr + yy) >> 16);
                U[x] = static_cast<int16_t>((yy - 46802 * cr - 22553 * cb) >> 16);
                V[x] = static_cast<int16_t>((116130 * cb + yy) >> 16);
            }
        }
        a->fixed_exponent = b->fixed_exponent = c->fixed_exponent = 0;
    } else {
        for (uint64_t y = y0; y < h; ++y) {
            float* Y = static_cast<float*>(a->matrix[y]);
            float* U = static_cast<float*>(b->matrix[y]);
            float* V = static_cast<float*>(c->matrix[y]);
            for (uint64_t x = 0; x < w; ++x) {
                float yy = Y[x], cb = U[x], cr = V[x];
                Y[x] = yy + 1.402f * cr;
                U[x] = yy - 0.34413f * cb - 0.71414f * cr;
                V[x] = yy + 1.772f * cb;
            }
        }
    }
}

// Moves a channel's output rows into a plane the decoded record owns.
uint8_t* take_plane(j2k_env* env, channel_params* c)
{
    if (!c->output) return nullptr;
    // The rows lie back to back in one block after the row table.
    auto* plane = static_cast<uint8_t*>(c->output[0]);
    SafeFreeInternal(env, c->output);
    c->output = nullptr;
    return plane;
}

uint64_t bits_of(const j2k_channel& ch) { return static_cast<uint64_t>(ch.depth & 0x7F); }

}  // namespace

uint64_t GCD(uint64_t a, uint64_t b)
{
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int32_t jp2_palette_columns(const j2k_colour* colour)
{
    return colour->palette && colour->palette_entries ? colour->palette_columns : 0;
}

void image_info_from_j2k(j2k_env* env, j2k_image* r, int mode, uint64_t flags)
{
    const uint8_t* base = record_bytes(r, flags);
    if (!base || r->codestream_offset >= r->data_length) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    coding_params p{};
    decode_selection_defaults(&p);
    ParamsGuard guard{env, &p};
    p.decode_mode = mode;
    p.error_handling = static_cast<int32_t>(r->error_handling);
    p.selected_tile = -1;
    p.palette_columns = jp2_palette_columns(&r->colour);
    if (mode == QX_J2K_PARSE_PROGRESSION || mode == QX_J2K_PARSE_PRECINCTS) {
        if (r->first_channel >= 0) {
            p.first_channel = static_cast<int32_t>(r->first_channel);
            p.end_channel = static_cast<int32_t>(r->end_channel);
        }
    }
    uint16_t layers = 0;
    parse_j2k_file(env, base + r->codestream_offset, r->data_length - r->codestream_offset, &p, &layers);

    // Every TLM segment's entries (a long table spans several segments).
    r->tlm_count = p.tlm_count;
    if (p.tlm_seen) {
        int32_t most = 0;
        const int64_t listed =
            count_j2k_tileparts(env, base + r->codestream_offset, r->data_length - r->codestream_offset, &most);
        r->tlm_count = static_cast<int32_t>(std::min<int64_t>(listed, INT32_MAX));
    }
    free_if_tracked(env, r->tile_parts);
    r->tile_parts = nullptr;
    r->tile_part_count = 0;
    r->component_count = p.channel_count;
    const uint64_t C = p.channel_count;
    const int32_t palette = p.palette_columns;
    if (palette > 0) {
        free_if_tracked(env, r->channels);
        r->channels = j2k_new_channels(env, static_cast<uint64_t>(palette));
        r->channel_count = static_cast<uint64_t>(palette);
        for (int32_t i = 0; i < palette; ++i) {
            r->channels[i].depth = p.channels[0].second_depth;
            r->channels[i].h_subsampling = p.channels[0].x_subsampling;
            r->channels[i].v_subsampling = p.channels[0].y_subsampling;
        }
    } else {
        if (!r->channels || r->channel_count != C) {
            free_if_tracked(env, r->channels);
            r->channels = j2k_new_channels(env, C);
        }
        r->channel_count = C;
        for (uint64_t i = 0; i < C; ++i) {
            if (r->channels[i].depth == 0 || (r->channels[i].depth & 0x7F) == 0)
                r->channels[i].depth = p.channels[i].second_depth;
            r->channels[i].h_subsampling = p.channels[i].x_subsampling;
            r->channels[i].v_subsampling = p.channels[i].y_subsampling;
        }
    }
    if (!r->channels) ErrorExit(env, QX_J2K_E_INTERNAL);
    uint64_t gh = 0, gv = 0;
    for (uint64_t i = 0; i < C; ++i) {
        if (p.channels[i].x_subsampling) gh = GCD(p.channels[i].x_subsampling, gh);
        if (p.channels[i].y_subsampling) gv = GCD(p.channels[i].y_subsampling, gv);
    }
    if (!gh) gh = 1;
    if (!gv) gv = 1;
    r->height = ceil_div(p.image_height, gv) - ceil_div(p.image_y_offset, gv);
    r->width = ceil_div(p.image_width, gh) - ceil_div(p.image_x_offset, gh);
    r->origin_x = p.image_x_offset;
    r->origin_y = p.image_y_offset;
    r->tile_origin_x = p.tile_x_offset;
    r->tile_origin_y = p.tile_y_offset;
    r->tile_width = p.tile_width;
    r->tile_height = p.tile_height;
    r->tile_count = p.tile_count;
    r->layer_count = p.layer_count;
    r->progression_order = p.progression_order;
    r->capabilities = p.rsiz;
    r->mct_collection_count = 0;
    int32_t most = 0;
    for (uint64_t i = 0; i < C; ++i) most = std::max<int32_t>(most, p.channels[i].levels);
    r->max_levels = most;
    free_if_tracked(env, r->component_registration);
    r->component_registration = static_cast<uint32_t*>(SafeCallocInternal(env, C * sizeof(uint32_t)));
    for (uint64_t i = 0; i < C; ++i)
        r->component_registration[i] =
            uint32_t(uint16_t(p.channels[i].registration_x)) | (uint32_t(uint16_t(p.channels[i].registration_y)) << 16);
    take_comments(env, r, &p);
    r->decoder_status = static_cast<uint32_t>(p.decoder_status);
    switch (r->progression_order) {
    case 0: r->progression_units = r->layer_count; break;
    case 3: r->progression_units = 1; break;
    case 4: r->progression_units = static_cast<int32_t>(C); break;
    case 1:
    case 2: r->progression_units = r->max_levels + 1; break;
    default: break;
    }
    if (mode == QX_J2K_PARSE_PROGRESSION) {
        free_if_tracked(env, r->progression_bytes);
        r->progression_bytes = nullptr;
        r->progression_byte_count = 0;
        if (p.level_positions && p.level_position_count > 0) {
            const size_t n = static_cast<size_t>(p.level_position_count);
            r->progression_bytes = static_cast<uint64_t*>(SafeMallocInternal(env, n * sizeof(uint64_t)));
            for (size_t i = 0; i < n; ++i)
                r->progression_bytes[i] = static_cast<uint64_t>(std::max<int64_t>(0, p.level_positions[i]));
            r->progression_byte_count = n;
        }
    }
}

namespace {

// Element format of a channel's coefficients: 147 reversible 32-bit integers, 148
// reversible 16-bit integers, 145 irreversible 16-bit fixed point, 146 irreversible
// float.
int32_t coefficient_kind(const coding_params* p, const channel_params* c)
{
    if (c->filter == 1) return c->coeff16 ? 148 : 147;
    return p->fixed_point ? 145 : 146;
}

// Copies the part of channel ci's tile matrix that lies in its output area into the
// channel's coefficient plane (made at the first tile).
void gather_coefficients(j2k_env* env, const coding_params* p, int32_t ci, tile_writer_context* ctx)
{
    const channel_params* c = &p->channels[ci];
    if ((!c->matrix && !p->zero_tile) || !c->output || c->not_wanted) return;
    const int32_t kind = coefficient_kind(p, c);
    if (ctx->element_kind == 0) {
        ctx->element_kind = kind;
        ctx->element_bytes = kind == 145 || kind == 148 ? 2 : 4;
    } else if (ctx->element_kind != kind) {
        // Components coded with different filters have no common element format.
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    }
    const uint64_t E = ctx->element_bytes;
    if (ctx->planes.size() < static_cast<size_t>(p->channel_count)) ctx->planes.resize(p->channel_count, nullptr);
    uint8_t*& plane = ctx->planes[static_cast<size_t>(ci)];
    if (!plane) plane = static_cast<uint8_t*>(SafeCallocInternal(env, c->output_width * c->output_height * E));
    if (p->zero_tile) return;  // its coefficients are zero, as the plane was made
    const tile_overlap o = overlap_of(p, c);
    if (o.x0 >= o.x1 || o.y0 >= o.y1) return;
    const int64_t tcx0 = o.tcx0, tcy0 = o.tcy0, ox0 = o.ox0, oy0 = o.oy0, x0 = o.x0, y0 = o.y0, y1 = o.y1;
    const uint64_t n = static_cast<uint64_t>(o.x1 - o.x0);
    for (int64_t y = y0; y < y1; ++y) {
        const uint64_t ty = static_cast<uint64_t>(y - tcy0), tx = static_cast<uint64_t>(x0 - tcx0);
        uint8_t* out = plane + (static_cast<uint64_t>(y - oy0) * c->output_width + static_cast<uint64_t>(x0 - ox0)) * E;
        if (kind == 145 && c->fixed_exponent != 0) {
            // Fixed point of the common scale 2^(13 - depth).
            const int16_t* in = static_cast<const int16_t*>(c->matrix[ty]) + tx;
            auto* o = reinterpret_cast<int16_t*>(out);
            const int e = c->fixed_exponent;
            for (uint64_t x = 0; x < n; ++x) {
                const int64_t v = in[x];
                o[x] = static_cast<int16_t>(e > 0 ? (v + (int64_t(1) << (e - 1))) >> e : v * (int64_t(1) << -e));
            }
        } else {
            std::memcpy(out, static_cast<const uint8_t*>(c->matrix[ty]) + tx * E, static_cast<size_t>(n * E));
        }
    }
}

}  // namespace

void write_image_tile(j2k_env* env, coding_params* p)
{
    auto* ctx = static_cast<tile_writer_context*>(p->write_tile_user);
    if (ctx) ctx->levels_dropped = std::max(ctx->levels_dropped, p->levels_dropped);
    if (ctx && ctx->coefficients) {
        for (int32_t i = 0; i < p->channel_count; ++i) gather_coefficients(env, p, i, ctx);
        return;
    }
    if (p->zero_tile) {
        // Zero coefficients give zero after any colour transform: the tile's samples
        // are written once the parse has ended.
        const uint64_t x0 = p->tile_x_origin, x1 = x0 + p->cur_tile_width;
        const uint64_t y0 = p->tile_y_origin, y1 = y0 + p->cur_tile_height;
        if (ctx) {
            // A zero tile beside the one before it in a row of tiles widens it.
            std::vector<uint64_t>& z = ctx->zero_tiles;
            const size_t n = z.size();
            if (n >= 4 && z[n - 3] == y0 && z[n - 1] == y1 && z[n - 2] == x0)
                z[n - 2] = x1;
            else
                z.insert(z.end(), {x0, y0, x1, y1});
            return;
        }
        for (int32_t i = 0; i < p->channel_count; ++i)
            write_zero_tile(&p->channels[i], p->levels_dropped, x0, x1, y0, y1);
        return;
    }
    const bool sycc = ctx && is_sycc(ctx->colour);
    int transform = p->colour_transform || sycc;
    if (p->color_option == 0 || p->color_option == 1) transform = p->color_option;
    if (p->first_channel != -1) transform = 0;
    channel_params* ch = p->channels;
    if (transform && p->channel_count >= 3 && p->mct_kind != 4) {
        // The codestream's colour transform works on components 0, 1 and 2
        // (ISO/IEC 15444-1 G.2); a YCbCr colour space names its components through
        // the channel definitions.
        int idx[3] = {0, 1, 2};
        if (sycc && !p->colour_transform) colour_components(ctx->colour, p->channel_count, idx);
        channel_params *a = &ch[idx[0]], *b = &ch[idx[1]], *c = &ch[idx[2]];
        if (a->matrix && b->matrix && c->matrix) {
            const bool rct = sycc && a->filter == 1;
            const bool same_size = b->tile_width == a->tile_width && c->tile_width == a->tile_width &&
                                   b->tile_height == a->tile_height && c->tile_height == a->tile_height;
            if ((a->filter == 0 && p->fixed_point) || !same_size) {
                // The transform consumes the components' fixed-point exponents (and
                // leaves components of different sizes as they are).
                inverse_colour(p, a, b, c, rct, 0, UINT64_MAX);
            } else {
                // A few rows at a time, each band written out while it is in the cache.
                constexpr uint64_t kBand = 16;
                for (uint64_t y = 0; y < a->tile_height; y += kBand) {
                    inverse_colour(p, a, b, c, rct, y, y + kBand);
                    for (channel_params* t : {a, b, c}) write_channel(p, t, y, y + kBand);
                }
                for (int32_t i = 0; i < p->channel_count; ++i)
                    if (i != idx[0] && i != idx[1] && i != idx[2]) write_channel(p, &ch[i]);
                return;
            }
        }
    }
    for (int32_t i = 0; i < p->channel_count; ++i) write_channel(p, &ch[i]);
}

namespace {

// The samples of the zero tiles the parse met, channel after channel (after the
// parse the channel records hold their subsampling without the levels dropped).
void write_zero_tiles(const coding_params* p, const tile_writer_context& ctx)
{
    for (int32_t i = 0; i < p->channel_count; ++i)
        for (size_t t = 0; t + 4 <= ctx.zero_tiles.size(); t += 4) {
            const uint64_t* r = &ctx.zero_tiles[t];
            write_zero_tile(&p->channels[i], ctx.levels_dropped, r[0], r[2], r[1], r[3]);
        }
}

// The decoded area on the reference grid: the image, or the selected tile, within
// the decode region.
struct decoded_area {
    uint64_t X0, X1, Y0, Y1;
};

decoded_area area_of(const coding_params* p)
{
    uint64_t X0 = p->image_x_offset, X1 = p->image_width, Y0 = p->image_y_offset, Y1 = p->image_height;
    if (p->selected_tile >= 0 && p->tiles_across > 0) {
        const uint64_t tx = static_cast<uint64_t>(p->selected_tile % p->tiles_across);
        const uint64_t ty = static_cast<uint64_t>(p->selected_tile / p->tiles_across);
        X0 = std::max(p->tile_x_offset + tx * p->tile_width, p->image_x_offset);
        X1 = std::min(p->tile_x_offset + (tx + 1) * p->tile_width, p->image_width);
        Y0 = std::max(p->tile_y_offset + ty * p->tile_height, p->image_y_offset);
        Y1 = std::min(p->tile_y_offset + (ty + 1) * p->tile_height, p->image_height);
    }
    X0 = std::max(X0, p->region_x0), X1 = std::min(X1, p->region_x1);
    Y0 = std::max(Y0, p->region_y0), Y1 = std::min(Y1, p->region_y1);
    return {X0, X1, Y0, Y1};
}

}  // namespace

void get_size_from_param(const coding_params* p, int32_t levels_dropped, uint64_t* height, uint64_t* width)
{
    const decoded_area a = area_of(p);
    const uint64_t X0 = a.X0, X1 = a.X1, Y0 = a.Y0, Y1 = a.Y1;
    const uint64_t f = uint64_t(1) << std::min(62, std::max(0, levels_dropped));
    uint64_t gh = 0, gv = 0;
    for (int32_t i = 0; i < p->channel_count; ++i) {
        const uint64_t dx = p->channels[i].x_subsampling, dy = p->channels[i].y_subsampling;
        if (dx) gh = GCD(dx, gh);
        if (dy) gv = GCD(dy, gv);
    }
    if (!gh) gh = 1;
    if (!gv) gv = 1;
    *width = X1 > X0 ? ceil_div(X1, f * gh) - ceil_div(X0, f * gh) : 0;
    *height = Y1 > Y0 ? ceil_div(Y1, f * gv) - ceil_div(Y0, f * gv) : 0;
}

namespace {

// Restricted ICC input profile (ISO/IEC 15444-1 I.3, matrix/TRC) to sRGB: each
// sample linearised through its curve, the three mixed by the colorant matrix into
// linear sRGB, encoded with the sRGB transfer function (IEC 61966-2-1) over the
// channels' range. In place on channels 0 to 2.
void apply_restricted_icc(const j2k_colour& col, j2k_image* decoded)
{
    j2k_channel* ch = decoded->channels;
    if (decoded->channel_count < 3 || !ch[0].samples || !ch[1].samples || !ch[2].samples) return;
    for (int c = 1; c < 3; ++c)
        if (ch[c].depth != ch[0].depth || ch[c].h_subsampling != ch[0].h_subsampling ||
            ch[c].v_subsampling != ch[0].v_subsampling)
            return;
    if (depth_signed(ch[0].depth) || col.icc_curve_entries == 0) return;
    const int bits = depth_bits(ch[0].depth);
    const bool wide = sample_bytes(ch[0].depth) == 2;
    const double top = double((uint32_t(1) << bits) - 1);
    // sRGB encoding of a linear value L in 0..1, looked up at L x 65536.
    constexpr int kSteps = 65536;
    std::vector<uint16_t> encode(kSteps + 1);
    for (int i = 0; i <= kSteps; ++i) {
        const double L = double(i) / kSteps;
        const double v = L > 0.0031308 ? (1.055 * std::pow(L, 1.0 / 2.4) - 0.055) : 12.92 * L;
        encode[static_cast<size_t>(i)] = static_cast<uint16_t>(std::min(top, v * top + 0.5));
    }
    float m[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) m[r][k] = col.colorant_matrix[r][k];
    const float* curves = col.icc_curves;
    const uint64_t last = col.icc_curve_entries - 1u;
    const uint64_t n = j2k_image_rows(decoded) * j2k_image_columns(decoded);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t s[3];
        for (int c = 0; c < 3; ++c)
            s[c] =
                std::min<uint64_t>(last, wide ? reinterpret_cast<const uint16_t*>(ch[c].samples)[i] : ch[c].samples[i]);
        const float la = curves[3 * s[0]], lb = curves[3 * s[1] + 1], lc = curves[3 * s[2] + 2];
        for (int k = 0; k < 3; ++k) {
            const float L = (la * m[0][k] + lb * m[1][k] + lc * m[2][k]) * (1.0f / 65536.0f);
            const int at = L <= 0 ? 0 : L >= 1 ? kSteps : static_cast<int>(L * kSteps + 0.5f);
            if (wide)
                reinterpret_cast<uint16_t*>(ch[k].samples)[i] = encode[static_cast<size_t>(at)];
            else
                ch[k].samples[i] = static_cast<uint8_t>(encode[static_cast<size_t>(at)]);
        }
    }
}

}  // namespace

int locate_j2k_precinct_data(j2k_env* env, j2k_image* input, int32_t quality_level, uint32_t precinct, uint64_t flags)
{
    const uint8_t* base = record_bytes(input, flags);
    if (!base || input->codestream_offset >= input->data_length) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    free_if_tracked(env, input->located_ranges);
    input->located_ranges = nullptr;
    input->located_count = 0;
    if (input->tile_count <= 0) return QX_J2K_E_INVALID_PARAMETER;
    coding_params p{};
    decode_selection_defaults(&p);
    ParamsGuard guard{env, &p};
    p.decode_mode = QX_J2K_PARSE_DECODE;
    p.service_mode = QX_J2K_SERVICE_LOCATE_PRECINCT;
    p.precinct_id = precinct;
    p.quality_level = std::max(1, quality_level);
    p.error_handling = static_cast<int32_t>(input->error_handling);
    // Only the precinct's own tile is walked (the ranges are kept per tile).
    p.selected_tile = static_cast<int32_t>(precinct % static_cast<uint32_t>(input->tile_count));
    uint16_t layers = 0;
    parse_j2k_file(env, base + input->codestream_offset, input->data_length - input->codestream_offset, &p, &layers);
    if (!p.located_pieces || p.located_count <= 0) return QX_J2K_E_INVALID_PARAMETER;
    const size_t n = 2 * static_cast<size_t>(p.located_count);
    input->located_ranges = static_cast<uint32_t*>(SafeMallocInternal(env, n * sizeof(uint32_t)));
    std::memcpy(input->located_ranges, p.located_pieces, n * sizeof(uint32_t));
    input->located_count = p.located_count;
    return 0;
}

void list_j2k_precincts_in_region(j2k_env* env, j2k_image* input, int32_t tile, int32_t resolution_level,
                                  int64_t first_channel, uint64_t end_channel, const uint64_t region[4], uint64_t flags,
                                  uint32_t** ids, int32_t* count)
{
    *ids = nullptr;
    *count = 0;
    const uint8_t* base = record_bytes(input, flags);
    if (!base || input->codestream_offset >= input->data_length) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    coding_params p{};
    decode_selection_defaults(&p);
    ParamsGuard guard{env, &p};
    p.decode_mode = QX_J2K_PARSE_PRECINCTS;
    p.error_handling = static_cast<int32_t>(input->error_handling);
    p.selected_tile = tile;
    p.resolution_level = std::max(1, resolution_level);
    if (first_channel >= 0) {
        p.first_channel = static_cast<int32_t>(first_channel);
        p.end_channel = static_cast<int32_t>(end_channel);
    }
    if (!(region[0] == 0 && region[1] == INT32_MAX && region[2] == 0 && region[3] == INT32_MAX) &&
        (region[0] | region[1] | region[2] | region[3])) {
        // Region in image columns and rows: on the reference grid from the image origin.
        p.region_x0 = input->origin_x + region[0];
        p.region_x1 = input->origin_x + region[1];
        p.region_y0 = input->origin_y + region[2];
        p.region_y1 = input->origin_y + region[3];
    }
    uint16_t layers = 0;
    parse_j2k_file(env, base + input->codestream_offset, input->data_length - input->codestream_offset, &p, &layers);
    if (p.precinct_list && p.precinct_list_count > 0) {
        const size_t n = static_cast<size_t>(p.precinct_list_count);
        *ids = static_cast<uint32_t*>(SafeMallocInternal(env, n * sizeof(uint32_t)));
        std::memcpy(*ids, p.precinct_list, n * sizeof(uint32_t));
        *count = p.precinct_list_count;
    }
}

namespace {

// Lays the kept channels' planes on the image grid. A plane holds its component's
// own samples, ceil(X1 / dx) - ceil(X0 / dx) across (ISO/IEC 15444-1 B.2), one
// fewer than the ceil(width / dx) that the readers of a decoded image count when the
// origin is not a multiple of dx: such a plane gets its first column (row) repeated
// in front. Each channel records where its samples lie, so that upsampling follows
// the component's grid. Subsampling factors become relative to the kept channels'
// common factor, in whose units the decoded width and height are counted.
void lay_on_grid(j2k_env* env, const coding_params& p, int32_t levels_dropped, int32_t first, j2k_image* decoded)
{
    const uint64_t n = decoded->channel_count;
    uint64_t gh = 0, gv = 0;
    for (uint64_t i = 0; i < n; ++i) {
        gh = GCD(std::max<uint64_t>(1, p.channels[first + i].x_subsampling), gh);
        gv = GCD(std::max<uint64_t>(1, p.channels[first + i].y_subsampling), gv);
    }
    const uint64_t F = uint64_t(1) << std::min(40, std::max(0, levels_dropped));
    const decoded_area a = area_of(&p);
    const uint64_t a0 = ceil_div(a.X0, F * gh), b0 = ceil_div(a.Y0, F * gv);
    const uint64_t W = a.X1 > a.X0 ? ceil_div(a.X1, F * gh) - a0 : 0;
    const uint64_t H = a.Y1 > a.Y0 ? ceil_div(a.Y1, F * gv) - b0 : 0;
    if (W == 0 || H == 0) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    decoded->width = W;
    decoded->height = H;
    for (uint64_t i = 0; i < n; ++i) {
        const channel_params& c = p.channels[first + i];
        j2k_channel& out = decoded->channels[i];
        const uint64_t rh = std::max<uint64_t>(1, c.x_subsampling) / gh;
        const uint64_t rv = std::max<uint64_t>(1, c.y_subsampling) / gv;
        out.h_subsampling = rh;
        out.v_subsampling = rv;
        if ((rh == 1 && rv == 1) || !out.samples) continue;
        const uint64_t cols = c.output_width, rows = c.output_height;
        const uint64_t want_cols = ceil_div(W, rh), want_rows = ceil_div(H, rv);
        if (cols == 0 || rows == 0) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
        const uint64_t pre_c = want_cols > cols ? want_cols - cols : 0;
        const uint64_t pre_r = want_rows > rows ? want_rows - rows : 0;
        if (pre_c || pre_r || cols != want_cols || rows != want_rows) {
            const uint64_t B = static_cast<uint64_t>(sample_bytes(out.depth));
            auto* fresh = static_cast<uint8_t*>(SafeMallocInternal(env, want_rows * want_cols * B));
            for (uint64_t y = 0; y < want_rows; ++y) {
                const uint64_t sy = std::min(rows - 1, y > pre_r ? y - pre_r : 0);
                for (uint64_t x = 0; x < want_cols; ++x) {
                    const uint64_t sx = std::min(cols - 1, x > pre_c ? x - pre_c : 0);
                    std::memcpy(fresh + (y * want_cols + x) * B, out.samples + (sy * cols + sx) * B, B);
                }
            }
            free_if_tracked(env, out.samples);
            out.samples = fresh;
        }
        // The cell of the plane's first own sample starts at rh x output_x0 on the grid.
        const int64_t phase_h = static_cast<int64_t>(rh * static_cast<uint64_t>(c.output_x0)) -
                                static_cast<int64_t>(a0) - static_cast<int64_t>(pre_c * rh);
        const int64_t phase_v = static_cast<int64_t>(rv * static_cast<uint64_t>(c.output_y0)) -
                                static_cast<int64_t>(b0) - static_cast<int64_t>(pre_r * rv);
        out.grid_known = 1;
        out.h_phase = static_cast<int32_t>(std::clamp<int64_t>(phase_h, INT32_MIN, INT32_MAX));
        out.v_phase = static_cast<int32_t>(std::clamp<int64_t>(phase_v, INT32_MIN, INT32_MAX));
    }
}

// sYCC images whose chroma is subsampled: the tile writer converts components of one
// size only, so these are brought to full size first and converted here, as the
// other decoders do (the same matrix and rounding as the tile writer's).
void sycc_after_upsampling(j2k_env* env, const j2k_colour& col, j2k_image* decoded)
{
    if (decoded->channel_count < 3) return;
    int idx[3];
    colour_components(&col, static_cast<int32_t>(decoded->channel_count), idx);
    if (idx[0] == idx[1] || idx[0] == idx[2] || idx[1] == idx[2]) return;
    j2k_channel* ch = decoded->channels;
    const j2k_channel &y = ch[idx[0]], &u = ch[idx[1]], &v = ch[idx[2]];
    if (!y.samples || !u.samples || !v.samples || depth_signed(y.depth)) return;
    if (u.h_subsampling == y.h_subsampling && v.h_subsampling == y.h_subsampling &&
        u.v_subsampling == y.v_subsampling && v.v_subsampling == y.v_subsampling)
        return;  // converted by the tile writer
    upsample(env, decoded);
    for (int k = 0; k < 3; ++k)
        if (ch[idx[k]].h_subsampling != ch[idx[0]].h_subsampling ||
            ch[idx[k]].v_subsampling != ch[idx[0]].v_subsampling)
            return;
    const uint64_t count =
        ceil_div(decoded->height, ch[idx[0]].v_subsampling) * ceil_div(decoded->width, ch[idx[0]].h_subsampling);
    const uint8_t depth = ch[idx[0]].depth;
    const int B = sample_bytes(depth);
    const double top = double((uint32_t(1) << depth_bits(depth)) - 1);
    auto read = [](const j2k_channel& c, uint64_t k) -> double {
        const int bits = depth_bits(c.depth);
        double s = sample_bytes(c.depth) == 2 ? reinterpret_cast<const uint16_t*>(c.samples)[k] : c.samples[k];
        if (depth_signed(c.depth)) {
            // Stored as the low bits of a two's complement value.
            const double range = double(uint32_t(1) << bits);
            if (s >= range / 2) s -= range;
            return s;
        }
        return s - double(uint32_t(1) << (bits - 1));
    };
    uint8_t* planes[3];
    for (int k = 0; k < 3; ++k) planes[k] = static_cast<uint8_t*>(SafeMallocInternal(env, count * B));
    for (uint64_t k = 0; k < count; ++k) {
        const double Y = B == 2 ? reinterpret_cast<const uint16_t*>(ch[idx[0]].samples)[k] : ch[idx[0]].samples[k];
        const float cb = static_cast<float>(read(ch[idx[1]], k)), cr = static_cast<float>(read(ch[idx[2]], k));
        const double rgb[3] = {std::floor(Y + 1.402f * cr + 0.5), std::floor(Y - 0.344136f * cb - 0.714136f * cr + 0.5),
                               std::floor(Y + 1.772f * cb + 0.5)};
        for (int c = 0; c < 3; ++c) {
            const double s = std::min(top, std::max(0.0, rgb[c]));
            if (B == 2)
                reinterpret_cast<uint16_t*>(planes[c])[k] = static_cast<uint16_t>(s);
            else
                planes[c][k] = static_cast<uint8_t>(s);
        }
    }
    for (int k = 0; k < 3; ++k) {
        free_if_tracked(env, ch[idx[k]].samples);
        ch[idx[k]].samples = planes[k];
        ch[idx[k]].depth = depth;
    }
}

// JP2 channel definitions (ISO/IEC 15444-1 I.5.3.6) put each colour channel at the
// place of its colour: the channel associated with colour k becomes channel k - 1,
// the one there takes its place (in definition order, as OpenJPEG does); opacity and
// unassociated channels stay where they are.
void apply_channel_definitions(const j2k_colour& col, j2k_image* decoded)
{
    if (!col.channel_definitions || col.channel_definition_count <= 0) return;
    const uint64_t C = decoded->channel_count;
    std::vector<uint16_t> d(col.channel_definitions, col.channel_definitions + 3 * col.channel_definition_count);
    const size_t n = static_cast<size_t>(col.channel_definition_count);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t cn = d[3 * i], type = d[3 * i + 1], asoc = d[3 * i + 2];
        if (cn >= C || asoc == 0 || asoc == 65535 || type != 0) continue;
        const uint16_t acn = static_cast<uint16_t>(asoc - 1);
        if (acn >= C || acn == cn) continue;
        std::swap(decoded->channels[cn], decoded->channels[acn]);
        for (size_t j = i + 1; j < n; ++j) {
            if (d[3 * j] == cn)
                d[3 * j] = acn;
            else if (d[3 * j] == acn)
                d[3 * j] = cn;
        }
    }
}

}  // namespace

int internal_decode_j2k(j2k_env* env, int32_t codestream_mode, uint64_t flags, int64_t worker_threads, j2k_image* input,
                        j2k_image* decoded, j2k_image* output, uint8_t* raw_buffer, uint64_t raw_length)
{
    // Outputs that carry the input's colour profile themselves keep the samples as
    // coded (a JP2 or PDF output copies the profile, a TIFF output embeds it).
    const int32_t out_type = output ? (output->type < 0 ? -output->type : output->type) : 0;
    const bool carries_profile =
        out_type == QX_J2K_TYPE_TIFF || out_type == QX_J2K_TYPE_JP2 || out_type == QX_J2K_TYPE_PDF;
    const uint8_t* base = record_bytes(input, flags);
    if (!base || input->codestream_offset >= input->data_length) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    internal_free_image(env, decoded);
    decoded->type = QX_J2K_TYPE_RAW;
    for (int32_t i = 0; input->comments && i < input->comment_count; ++i) free_if_tracked(env, input->comments[i].data);
    free_if_tracked(env, input->comments);
    input->comments = nullptr;
    input->comment_count = 0;

    coding_params p{};
    decode_selection_defaults(&p);
    ParamsGuard guard{env, &p};
    tile_writer_context ctx;
    ctx.colour = &input->colour;
    ctx.levels_dropped = 0;
    ctx.coefficients = out_type == QX_J2K_TYPE_COEFFICIENTS;
    // The coefficient planes are released however the decoding ends (handed over
    // planes are cleared from the list).
    struct PlanesGuard {
        j2k_env* env;
        tile_writer_context* ctx;
        ~PlanesGuard()
        {
            j2k_capture_status([&] {
                for (uint8_t* plane : ctx->planes) free_if_tracked(env, plane);
            });
        }
    } planes_guard{env, &ctx};
    p.decode_mode = QX_J2K_PARSE_DECODE;
    if (decoded->first_channel >= 0) {
        p.first_channel = static_cast<int32_t>(decoded->first_channel);
        p.end_channel = static_cast<int32_t>(decoded->end_channel);
    }
    p.progression_level = std::max(1, decoded->progression_units);
    p.resolution_level = decoded->max_levels < 1 ? 1 : decoded->max_levels;
    p.resolution_option = static_cast<int32_t>(decoded->resolution_value);
    p.quality_level = std::max(1, decoded->layer_count);
    p.color_level = std::max<int32_t>(1, decoded->colour_level);
    p.color_option = decoded->colour_value;
    const uint64_t* g = decoded->decode_region;
    if (!(g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0) &&
        !(g[0] == 0 && g[1] == INT32_MAX && g[2] == 0 && g[3] == INT32_MAX)) {
        // Region in image columns and rows: on the reference grid from the image origin.
        p.region_x0 = input->origin_x + g[0];
        p.region_x1 = input->origin_x + g[1];
        p.region_y0 = input->origin_y + g[2];
        p.region_y1 = input->origin_y + g[3];
    }
    p.mct_resolution = decoded->mct_values[0];
    p.error_handling = static_cast<int32_t>(decoded->error_handling);
    p.selected_tile = decoded->selected_tile;
    p.fixed_point = codestream_mode == 1 ? 1 : 0;
    p.worker_threads = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(worker_threads, 256)));
    p.palette_columns = jp2_palette_columns(&input->colour);
    if (raw_buffer) {
        p.output_buffer = raw_buffer;
        p.output_buffer_size = raw_length;
    }
    p.write_tile = write_image_tile;
    p.write_tile_user = &ctx;
    if (input->jpip_mode == 5) {
        // JPIP client image: packets from the precinct data-bins received so far.
        p.service_mode = QX_J2K_SERVICE_JPIP_CLIENT;
        p.jpip_bins = input->jpip_entries;
        p.jpip_bin_counts = input->jpip_precinct_counts;
        p.jpip_new_data = input->jpip_new_data;
    }
    uint16_t layers = 0;
    parse_j2k_file(env, base + input->codestream_offset, input->data_length - input->codestream_offset, &p, &layers);
    write_zero_tiles(&p, ctx);

    decoded->decoder_status = static_cast<uint32_t>(p.decoder_status);
    decoded->bytes_read = static_cast<uint64_t>(std::max<int64_t>(0, p.bytes_read));
    uint64_t height = 0, width = 0;
    get_size_from_param(&p, ctx.levels_dropped, &height, &width);
    decoded->height = height;
    decoded->width = width;
    // Channels: the components the selections kept, each with its output plane.
    const int32_t C = p.channel_count;
    int32_t first = 0, end = C;
    if (p.first_channel >= 0) {
        first = std::min(p.first_channel, C);
        end = std::min(std::max(p.end_channel, first), C);
    } else {
        end = std::max(1, C + 1 - std::max(1, p.color_level));
    }
    int32_t n = end - first;
    if (n <= 0 || height == 0 || width == 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    if (ctx.coefficients) {
        // The kept components' coefficient planes one after the other; the channel
        // records keep the geometry without samples.
        decoded->channels = j2k_new_channels(env, static_cast<uint64_t>(n));
        decoded->channel_count = static_cast<uint64_t>(n);
        uint64_t total = 0;
        for (int32_t i = 0; i < n; ++i) {
            const channel_params* c = &p.channels[first + i];
            total += c->output_width * c->output_height * ctx.element_bytes;
        }
        // No tile reached the writer: the codestream holds no decodable tile-part.
        if (ctx.element_kind == 0 || total == 0) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
        uint8_t* data = static_cast<uint8_t*>(SafeCallocInternal(env, static_cast<size_t>(total)));
        uint64_t at = 0;
        for (int32_t i = 0; i < n; ++i) {
            channel_params* c = &p.channels[first + i];
            j2k_channel& out = decoded->channels[i];
            out.depth = c->second_depth;
            out.h_subsampling = std::max<uint64_t>(1, c->x_subsampling);
            out.v_subsampling = std::max<uint64_t>(1, c->y_subsampling);
            const uint64_t bytes = c->output_width * c->output_height * ctx.element_bytes;
            const size_t k = static_cast<size_t>(first + i);
            if (k < ctx.planes.size() && ctx.planes[k])
                std::memcpy(data + at, ctx.planes[k], static_cast<size_t>(bytes));
            at += bytes;
        }
        decoded->type = ctx.element_kind;
        decoded->data = data;
        decoded->data_length = total;
        take_comments(env, input, &p);
        decoded->byte_order = 0;
        return 0;
    }
    decoded->channels = j2k_new_channels(env, static_cast<uint64_t>(n));
    decoded->channel_count = static_cast<uint64_t>(n);
    bool any = false;
    for (int32_t i = 0; i < n; ++i) {
        channel_params* c = &p.channels[first + i];
        j2k_channel& out = decoded->channels[i];
        out.depth = c->second_depth;
        out.h_subsampling = std::max<uint64_t>(1, c->x_subsampling);
        out.v_subsampling = std::max<uint64_t>(1, c->y_subsampling);
        if (c->output && c->output_in_caller) {
            // Samples in the caller's buffer: the record gets its own copy.
            decoded->samples_borrowed = 0;
            const size_t bytes = static_cast<size_t>(c->output_bytes);
            out.samples = static_cast<uint8_t*>(SafeMallocInternal(env, bytes));
            std::memcpy(out.samples, c->output[0], bytes);
            SafeFreeInternal(env, c->output);
            c->output = nullptr;
        } else {
            out.samples = take_plane(env, c);
        }
        any = any || out.samples;
    }
    // No tile reached the writer (no tile-part, or none that starts a tile): a
    // damaged codestream, not an inconsistency of the library.
    if (!any) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // Components of one subsampling: the factors above 1 are the image's own grid.
    lay_on_grid(env, p, ctx.levels_dropped, first, decoded);
    const bool codestream_out =
        out_type == QX_J2K_TYPE_J2K || out_type == QX_J2K_TYPE_JP2 || out_type == QX_J2K_TYPE_PDF;
    if (is_sycc(&input->colour) && p.first_channel < 0 && decoded->colour_value != 0 && !codestream_out)
        sycc_after_upsampling(env, input->colour, decoded);

    // JP2 palette: the index plane of channel 0 becomes one plane per palette column.
    const j2k_colour& col = input->colour;
    const int32_t P = jp2_palette_columns(&col);
    const bool grey_profile = P > 0 && !col.palette_depths;
    if (P > 0 && !(decoded->colour_profile_option & 1) && decoded->channels[0].samples &&
        !(grey_profile && carries_profile)) {
        j2k_channel index = decoded->channels[0];
        const uint64_t samples = j2k_image_rows(decoded) * j2k_image_columns(decoded);
        const bool wide = bits_of(index) > 8;
        j2k_channel* planes = j2k_new_channels(env, static_cast<uint64_t>(P));
        const auto* bytes = static_cast<const uint8_t*>(col.palette);
        const auto* words = static_cast<const uint16_t*>(col.palette);
        for (int32_t j = 0; j < P; ++j) {
            // A palette column has a depth of its own; a grey ICC table keeps the index's.
            planes[j].depth = col.palette_depths ? col.palette_depths[j] : index.depth;
            const bool out_wide = sample_bytes(planes[j].depth) == 2;
            planes[j].h_subsampling = index.h_subsampling;
            planes[j].v_subsampling = index.v_subsampling;
            planes[j].samples = static_cast<uint8_t*>(SafeMallocInternal(env, samples * (out_wide ? 2 : 1)));
            for (uint64_t s = 0; s < samples; ++s) {
                uint64_t k = wide ? reinterpret_cast<const uint16_t*>(index.samples)[s] : index.samples[s];
                if (k >= col.palette_entries) k = col.palette_entries - 1u;
                const uint64_t at = k * static_cast<uint64_t>(P) + static_cast<uint64_t>(j);
                const uint16_t v = col.palette_wide ? words[at] : bytes[at];
                if (out_wide)
                    reinterpret_cast<uint16_t*>(planes[j].samples)[s] = v;
                else
                    planes[j].samples[s] = static_cast<uint8_t>(v);
            }
        }
        for (uint64_t i = 0; i < decoded->channel_count; ++i) free_if_tracked(env, decoded->channels[i].samples);
        free_if_tracked(env, decoded->channels);
        decoded->channels = planes;
        decoded->channel_count = static_cast<uint64_t>(P);
    }
    if (col.colorant_matrix && col.icc_curves && !(decoded->colour_profile_option & 1) && !carries_profile)
        apply_restricted_icc(col, decoded);
    // A profile that could not be used leaves the samples as coded: said in the
    // decoder status (bit 2), as the image itself decoded.
    if (col.icc_profile && col.icc_unusable && !(decoded->colour_profile_option & 1) && !carries_profile)
        decoded->decoder_status |= 4u;
    // Channel order of the channel definitions; a JP2 or PDF output keeps the
    // codestream's order, since it carries the definitions themselves.
    const uint64_t all = P > 0 && !(decoded->colour_profile_option & 1) && !grey_profile ? uint64_t(P) : uint64_t(C);
    if (p.first_channel < 0 && decoded->channel_count == all && out_type != QX_J2K_TYPE_JP2 &&
        out_type != QX_J2K_TYPE_PDF)
        apply_channel_definitions(col, decoded);
    // A 12-bit input whose codestream carries deeper samples keeps 12 bits.
    for (uint64_t i = 0; i < decoded->channel_count && i < input->channel_count && input->channels; ++i) {
        j2k_channel& ch = decoded->channels[i];
        if (input->channels[i].depth == 12 && (ch.depth & 0x7F) > 12 && !(ch.depth & 0x80) && ch.samples) {
            const uint64_t samples =
                ceil_div(decoded->height, ch.v_subsampling) * ceil_div(decoded->width, ch.h_subsampling);
            auto* s = reinterpret_cast<uint16_t*>(ch.samples);
            for (uint64_t k = 0; k < samples; ++k) s[k] = std::min<uint16_t>(s[k], 4095);
            ch.depth = 12;
        }
    }
    take_comments(env, input, &p);
    decoded->byte_order = 0;
    return 0;
}

}  // namespace qxj2k
