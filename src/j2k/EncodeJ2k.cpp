#include "j2k/EncodeJ2k.h"

#include "j2k/FileTiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "j2k/core/Arrays.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodeBlockEncoder.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/CodestreamWriter.h"
#include "j2k/core/Markers.h"
#include "j2k/core/PacketHeaders.h"
#include "j2k/core/ParallelEncoder.h"
#include "j2k/core/RateControl.h"
#include "j2k/core/Transform.h"
#include "j2k/FileTiles.h"
#include "j2k/RawSamples.h"
#include "qx_j2k.h"

namespace qxj2k {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? a / b + (a % b != 0) : a; }

// The output record's options as params_init reads them, with the override lists.
params_options coding_options(j2k_image* output)
{
    params_options o = output->coding.options;
    generic_stack* s = output->override_stacks;
    o.quant_list = s[J2K_OVERRIDE_QUANTIZATION].next;
    o.binwidth_list = s[J2K_OVERRIDE_BINWIDTH].next;
    o.wavelet_list = s[J2K_OVERRIDE_WAVELET].next;
    o.colour_list = s[J2K_OVERRIDE_COLOUR].next;
    o.resilience_list = s[J2K_OVERRIDE_RESILIENCE].next;
    o.guard_list = s[J2K_OVERRIDE_GUARD_BITS].next;
    o.cbsize_list = s[J2K_OVERRIDE_CODEBLOCK].next;
    for (int k = 0; k < 4; ++k) o.style_lists[k] = s[J2K_OVERRIDE_STYLE + k].next;
    o.bypass_list = s[J2K_OVERRIDE_BYPASS].next;
    o.tile_data_list = s[J2K_OVERRIDE_TILE_DATA].next;
    o.predictor_list = s[J2K_OVERRIDE_PREDICTOR].next;
    o.transform_weights = s[J2K_OVERRIDE_WEIGHT].next;
    o.comment_count = output->comment_count;
    o.comments = output->comments;
    return o;
}

// Samples of one channel of the decoded record: value at (row, column) of the
// channel's own grid, clamped to the plane.
struct SampleReader {
    const uint8_t* base = nullptr;
    uint64_t rows = 0, cols = 0;
    int bytes = 1, step = 1;  // bytes per sample, samples between neighbours
    bool is_signed = false, big_endian = false;
    int depth = 8;

    int64_t at(uint64_t r, uint64_t c) const
    {
        r = std::min(r, rows - 1);
        c = std::min(c, cols - 1);
        const uint8_t* p = base + ((r * cols + c) * static_cast<uint64_t>(step)) * bytes;
        uint32_t v;
        if (bytes == 1) {
            v = p[0];
        } else if (bytes == 2) {
            uint16_t w;
            std::memcpy(&w, p, 2);
            if (big_endian) w = static_cast<uint16_t>((w >> 8) | (w << 8));
            v = w;
        } else {
            std::memcpy(&v, p, 4);
            if (big_endian) v = __builtin_bswap32(v);
        }
        if (depth < 32) v &= (1u << depth) - 1;
        if (is_signed && depth < 32 && (v >> (depth - 1)) & 1) return static_cast<int64_t>(v) - (int64_t(1) << depth);
        return is_signed ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
    }

    // n samples of row r from column c0, minus shift, as T (clamped to the plane).
    template <class T> void row(uint64_t r, uint64_t c0, uint64_t n, int64_t shift, T* out) const
    {
        r = std::min(r, rows - 1);
        const uint64_t inside = c0 < cols ? std::min(n, cols - c0) : 0;
        if (step == 1 && bytes == 1 && !is_signed && depth == 8) {
            const uint8_t* p = base + r * cols + c0;
            const int32_t sh = static_cast<int32_t>(shift);
            for (uint64_t x = 0; x < inside; ++x) out[x] = static_cast<T>(static_cast<int32_t>(p[x]) - sh);
        } else if (step == 1 && bytes == 2 && !big_endian) {
            const uint8_t* p = base + (r * cols + c0) * 2;
            const uint32_t mask = depth < 16 ? (1u << depth) - 1 : 0xFFFFu;
            for (uint64_t x = 0; x < inside; ++x) {
                uint16_t w;
                std::memcpy(&w, p + 2 * x, 2);
                uint32_t v = w & mask;
                int64_t s = is_signed && ((v >> (depth - 1)) & 1) ? static_cast<int64_t>(v) - (int64_t(1) << depth)
                                                                  : static_cast<int64_t>(v);
                out[x] = static_cast<T>(s - shift);
            }
        } else {
            for (uint64_t x = 0; x < inside; ++x) out[x] = static_cast<T>(at(r, c0 + x) - shift);
        }
        for (uint64_t x = inside; x < n; ++x) out[x] = static_cast<T>(at(r, c0 + x) - shift);
    }
};

SampleReader sample_reader(const j2k_image* decoded, uint64_t ci)
{
    SampleReader s;
    const j2k_channel& ch = decoded->channels[ci];
    s.depth = std::max(1, depth_bits(ch.depth));
    s.is_signed = depth_signed(ch.depth);
    s.bytes = sample_bytes(ch.depth);
    s.big_endian = decoded->byte_order == 2;
    uint64_t xs = ch.h_subsampling ? ch.h_subsampling : 1, ys = ch.v_subsampling ? ch.v_subsampling : 1;
    s.cols = ceil_div(decoded->width, xs);
    s.rows = ceil_div(decoded->height, ys);
    if (decoded->raw_interleaved && decoded->channel_count > 1) {
        s.base = decoded->channels[0].samples + ci * s.bytes;
        s.step = static_cast<int>(decoded->channel_count);
    } else {
        s.base = ch.samples;
    }
    return s;
}

// A tile's rectangle on the reference grid, cut by the image's edges.
struct TileRect {
    uint64_t x0, y0, x1, y1;
};
TileRect tile_rect(const coding_params* p, int32_t tile)
{
    uint64_t tx = static_cast<uint64_t>(tile % p->tiles_across), ty = static_cast<uint64_t>(tile / p->tiles_across);
    return {std::max(p->tile_x_offset + tx * p->tile_width, p->image_x_offset),
            std::max(p->tile_y_offset + ty * p->tile_height, p->image_y_offset),
            std::min(p->tile_x_offset + (tx + 1) * p->tile_width, p->image_width),
            std::min(p->tile_y_offset + (ty + 1) * p->tile_height, p->image_height)};
}

// Tile geometry on the reference grid.
void set_tile_geometry(coding_params* p, int32_t tile)
{
    const TileRect r = tile_rect(p, tile);
    p->tile_x_origin = r.x0;
    p->tile_y_origin = r.y0;
    const uint64_t x1 = r.x1, y1 = r.y1;
    p->cur_tile_width = x1 - p->tile_x_origin;
    p->cur_tile_height = y1 - p->tile_y_origin;
    for (int c = 0; c < p->channel_count; ++c) {
        channel_params& ch = p->channels[c];
        ch.tile_width = ceil_div(x1, ch.x_subsampling) - ceil_div(p->tile_x_origin, ch.x_subsampling);
        ch.tile_height = ceil_div(y1, ch.y_subsampling) - ceil_div(p->tile_y_origin, ch.y_subsampling);
    }
}

// Loads the current tile: every channel's coefficient matrix with the DC level
// shift (32-bit integers for 5/3 channels, floats for 9/7, 16-bit fixed point
// for 9/7 with the fixed-point flag), the component transform on the first three
// channels, and the tile's part of the ROI mask.
// The decoded record may hold a window of the image only: its first row and column
// are then window_row and window_column of the image (samples read from a file).
void load_tile(j2k_env* env, coding_params* p, const j2k_image* decoded, const j2k_image* roi, uint64_t window_row = 0,
               uint64_t window_column = 0)
{
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        SampleReader rd = sample_reader(decoded, static_cast<uint64_t>(ci));
        const uint64_t rows = c->tile_height, cols = c->tile_width;
        if (rows == 0 || cols == 0) continue;
        const uint64_t r0 =
            ceil_div(p->tile_y_origin, c->y_subsampling) - ceil_div(p->image_y_offset, c->y_subsampling) - window_row;
        const uint64_t c0 = ceil_div(p->tile_x_origin, c->x_subsampling) -
                            ceil_div(p->image_x_offset, c->x_subsampling) - window_column;
        const int64_t shift = rd.is_signed ? 0 : (int64_t(1) << (rd.depth - 1));
        const bool fixed = c->filter == 0 && p->fixed_point;
        if (c->filter == 1) {
            uint64_t stride = (cols + 1) & ~uint64_t(1);
            auto** m = reinterpret_cast<int32_t**>(Alloc2DInternal(env, rows, stride, sizeof(int32_t), 0));
            for (uint64_t r = 0; r < rows; ++r) {
                if (stride > cols) m[r][cols] = 0;
                rd.row(r0 + r, c0, cols, shift, m[r]);
            }
            c->matrix = reinterpret_cast<void**>(m);
        } else if (fixed) {
            // Samples of fewer than 12 bits are scaled up to 12 bits: the 16-bit
            // transform then keeps as many fractional bits as it can (fixed_point_prescale).
            auto** m = reinterpret_cast<int16_t**>(Alloc2DInternal(env, rows, cols, sizeof(int16_t), 0));
            const int pre = fixed_point_prescale(c);
            for (uint64_t r = 0; r < rows; ++r) {
                rd.row(r0 + r, c0, cols, shift, m[r]);
                if (pre)
                    for (uint64_t x = 0; x < cols; ++x) m[r][x] = static_cast<int16_t>(m[r][x] * (1 << pre));
            }
            c->matrix = reinterpret_cast<void**>(m);
        } else {
            auto** m = reinterpret_cast<float**>(Alloc2DInternal(env, rows, cols, sizeof(float), 0));
            for (uint64_t r = 0; r < rows; ++r) rd.row(r0 + r, c0, cols, shift, m[r]);
            c->matrix = reinterpret_cast<void**>(m);
        }
    }
    // Component transform (ISO/IEC 15444-1 G.2, G.3): reversible with the 5/3
    // filter, irreversible with the 9/7.
    if (p->colour_transform && p->channel_count >= 3) {
        channel_params* c = p->channels;
        const uint64_t rows = c[0].tile_height, cols = c[0].tile_width;
        if (c[0].filter == 1 && c[1].filter == 1 && c[2].filter == 1) {
            auto** R = reinterpret_cast<int32_t**>(c[0].matrix);
            auto** G = reinterpret_cast<int32_t**>(c[1].matrix);
            auto** B = reinterpret_cast<int32_t**>(c[2].matrix);
            for (uint64_t r = 0; r < rows; ++r)
                for (uint64_t x = 0; x < cols; ++x) {
                    int32_t rv = R[r][x], gv = G[r][x], bv = B[r][x];
                    R[r][x] = (rv + 2 * gv + bv) >> 2;
                    G[r][x] = bv - gv;
                    B[r][x] = rv - gv;
                }
        } else if (c[0].filter == 0 && c[1].filter == 0 && c[2].filter == 0 && !p->fixed_point) {
            auto** R = reinterpret_cast<float**>(c[0].matrix);
            auto** G = reinterpret_cast<float**>(c[1].matrix);
            auto** B = reinterpret_cast<float**>(c[2].matrix);
            for (uint64_t r = 0; r < rows; ++r)
                for (uint64_t x = 0; x < cols; ++x) {
                    float rv = R[r][x], gv = G[r][x], bv = B[r][x];
                    R[r][x] = 0.299f * rv + 0.587f * gv + 0.114f * bv;
                    G[r][x] = -0.16875f * rv - 0.33126f * gv + 0.5f * bv;
                    B[r][x] = 0.5f * rv - 0.41869f * gv - 0.08131f * bv;
                }
        } else if (c[0].filter == 0 && c[1].filter == 0 && c[2].filter == 0) {
            auto** R = reinterpret_cast<int16_t**>(c[0].matrix);
            auto** G = reinterpret_cast<int16_t**>(c[1].matrix);
            auto** B = reinterpret_cast<int16_t**>(c[2].matrix);
            for (uint64_t r = 0; r < rows; ++r)
                for (uint64_t x = 0; x < cols; ++x) {
                    float rv = R[r][x], gv = G[r][x], bv = B[r][x];
                    R[r][x] = static_cast<int16_t>(std::lround(0.299f * rv + 0.587f * gv + 0.114f * bv));
                    G[r][x] = static_cast<int16_t>(std::lround(-0.16875f * rv - 0.33126f * gv + 0.5f * bv));
                    B[r][x] = static_cast<int16_t>(std::lround(0.5f * rv - 0.41869f * gv - 0.08131f * bv));
                }
        } else {
            p->colour_transform = 0;  // mixed filters: not applied, so not signalled
        }
    }
    // The tile's part of the ROI mask (a copy: the transform grows it in place).
    p->roi_mask = nullptr;
    if (roi && roi->channel_count && roi->channels && roi->channels[0].samples && p->channel_count) {
        const channel_params& c0 = p->channels[0];
        const uint64_t rows = c0.tile_height, cols = c0.tile_width;
        uint64_t stride = c0.filter == 1 ? (cols + 1) & ~uint64_t(1) : cols;
        auto** mask = reinterpret_cast<uint8_t**>(Alloc2DInternal(env, rows, stride, 1, 1));
        const uint64_t mrows = j2k_image_rows(roi), mcols = j2k_image_columns(roi);
        const uint64_t r0 = p->tile_y_origin - p->image_y_offset, x0 = p->tile_x_origin - p->image_x_offset;
        for (uint64_t r = 0; r < rows && r0 + r < mrows; ++r)
            for (uint64_t x = 0; x < cols && x0 + x < mcols; ++x)
                mask[r][x] = roi->channels[0].samples[(r0 + r) * mcols + x0 + x] ? 1 : 0;
        p->roi_mask = mask;
    }
}

// Loads the current tile from the decoded record, or (from_file) reads the tile's
// rectangle from the input's mapped file first.
void load_tile_from(j2k_env* env, coding_params* p, bool from_file, const j2k_image* input, const j2k_image* decoded,
                    const j2k_image* roi)
{
    if (!from_file) {
        load_tile(env, p, decoded, roi);
        return;
    }
    const uint64_t row = p->tile_y_origin - p->image_y_offset, column = p->tile_x_origin - p->image_x_offset;
    j2k_image window;
    j2k_image_init(&window);
    struct Release {
        j2k_env* env;
        j2k_image* w;
        ~Release()
        {
            j2k_capture_status([&] {
                for (uint64_t c = 0; w->channels && c < w->channel_count; ++c)
                    SafeFreeInternal(env, w->channels[c].samples);
                if (w->channels) SafeFreeInternal(env, w->channels);
            });
        }
    } release{env, &window};
    load_file_window(env, input, decoded->raw_colour_space, row, column, p->cur_tile_height, p->cur_tile_width,
                     &window);
    load_tile(env, p, &window, roi, row, column);
}

// Largest minus smallest sample of each channel in the tile (PSNR targets).
void matrix_range(coding_params* p)
{
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        double lo = 0, hi = 0;
        bool first = true;
        for (uint64_t r = 0; r < c->tile_height; ++r)
            for (uint64_t x = 0; x < c->tile_width; ++x) {
                double v = c->filter == 1   ? reinterpret_cast<int32_t**>(c->matrix)[r][x]
                           : p->fixed_point ? reinterpret_cast<int16_t**>(c->matrix)[r][x]
                                            : reinterpret_cast<float**>(c->matrix)[r][x];
                if (first || v < lo) lo = v;
                if (first || v > hi) hi = v;
                first = false;
            }
        c->sample_range = static_cast<int32_t>(std::max(1.0, hi - lo));
    }
    // Under the irreversible colour transform the peak is that of the colour
    // channels, whose errors the distortion weights count (see choose_binwidths).
    if (p->colour_transform && p->channel_count >= 3 && p->channels[0].filter == 0 && p->channels[1].filter == 0 &&
        p->channels[2].filter == 0) {
        int32_t r = std::max({p->channels[0].sample_range, p->channels[1].sample_range, p->channels[2].sample_range});
        for (int ci = 0; ci < 3; ++ci) p->channels[ci].sample_range = r;
    }
}

// Bytes of the tile as written through layer l: its packets of layers 0..l and
// its tile-part headers (the main header counted with the first tile).
int64_t tile_bytes(coding_params* p, packet_table_t table, int32_t layer, int64_t extra)
{
    int64_t n = extra;
    for (const packet_position& q : packet_order(p))
        if (q.layer <= layer) n += packet_size(&table[q.component][q.resolution][q.precinct][q.layer], p->sop, p->eph);
    return n;
}

// Kind of layer l: a PSNR layer when the rate target that names it asks for a PSNR.
bool psnr_layer_of(const coding_params* p, int32_t l)
{
    if (!p->psnr_target) return false;
    int32_t seen = 0;
    for (rate_target* t = p->rate_targets; t && seen < p->layer_count + 3; t = t->next, ++seen)
        if (t->layer == l || (t->layer == -1 && l == p->layer_count - 1)) return t->kind == RATE_PSNR;
    return true;
}

constexpr double kMaxSlope = 3.4028234663852886e37;

// The part of its share of the data budget that every tile keeps at least.
constexpr double kFloorShare = 0.5;
// Whether no layer's slope threshold is preset (-1: searched).
bool none_preset(const std::vector<double>& presets)
{
    return std::all_of(presets.begin(), presets.end(), [](double v) { return v == -1; });
}

// How far the coder's estimate of a tile's squared error may fall short of the
// real one before a tile that decodes flat would pass unchecked.
constexpr double kFlatMargin = 4.0;
// A PSNR target is met within this many dB above it (the first decoded candidate
// in that range is kept); the estimate aims this far above it.
constexpr double kPsnrAbove = 0.3;
constexpr double kPsnrAim = 0.1;
// Rounds of the check for tiles that decode as one value.
constexpr int kFlatRounds = 24;
// Times the tiles in question are widened by those the floors tried leave flat.
constexpr int kFlatWidenings = 3;
// The squared error a choice against flat tiles may add (1 dB of PSNR).
const double kFlatPsnrCost = std::pow(10.0, 0.1);

void check_levels_and_blocks(j2k_env* env, coding_params* p);

// Whether a size, ratio or bit-rate target (not 0) applies to the whole image.
bool budget_given(const coding_params* p)
{
    for (const rate_target* t = p->rate_targets; t; t = t->next) {
        if (t->tile != -1 || t->kind == RATE_PSNR) continue;
        if (t->kind == RATE_SIZE ? t->bytes != 0 : t->value != 0) return true;
    }
    return false;
}

// Memory of the decoder that checks the encoder's candidates: large blocks given
// back are kept and handed out again for the same size, so that each candidate's
// coefficient matrices and sample planes reuse pages already faulted in instead
// of fresh ones (the decoder asks for them cleared, and clears them itself under a
// caller's allocator). Small blocks go straight to the system.
class RecycledMemory {
public:
    RecycledMemory() = default;
    RecycledMemory(const RecycledMemory&) = delete;
    RecycledMemory& operator=(const RecycledMemory&) = delete;
    ~RecycledMemory()
    {
        for (auto& s : spare_) std::free(s.second);
    }

    static void* allocate(void* self, size_t size) { return static_cast<RecycledMemory*>(self)->take(size); }
    static void release(void* self, void* block) { static_cast<RecycledMemory*>(self)->give(block); }

private:
    static constexpr size_t kLarge = size_t(64) << 10;
    static constexpr size_t kKept = size_t(512) << 20;  // at most this much kept unused

    void* take(size_t size)
    {
        if (size >= kLarge) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = spare_.find(size);
            if (it != spare_.end()) {
                void* block = it->second;
                spare_.erase(it);
                kept_ -= size;
                large_[block] = size;
                return block;
            }
        }
        void* block = std::malloc(size);
        if (block && size >= kLarge) {
            std::lock_guard<std::mutex> lock(mutex_);
            large_[block] = size;
        }
        return block;
    }

    void give(void* block)
    {
        if (!block) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = large_.find(block);
            if (it != large_.end()) {
                const size_t size = it->second;
                large_.erase(it);
                if (kept_ + size <= kKept) {
                    spare_.emplace(size, block);
                    kept_ += size;
                    return;
                }
            }
        }
        std::free(block);
    }

    std::mutex mutex_;
    std::map<void*, size_t> large_;       // large blocks handed out, by address
    std::multimap<size_t, void*> spare_;  // large blocks given back, by size
    size_t kept_ = 0;
};

// The tiles of one image, coded once and kept (coefficients released) while one
// slope threshold per layer is chosen for all of them (ISO/IEC 15444-1 J.14:
// post-compression rate-distortion optimisation over the whole image), so that
// tiled and untiled encodings of an image land on the same targets. The real
// size of the codestream (packet headers, tile-part headers and markers
// included) decides, so a size target is never exceeded.
class WholeImageRate {
public:
    struct Setup {
        j2k_env* env;
        coding_params* p;
        const params_options* o;
        const precinct_request* precincts;
        const params_channel_info* info;
        uint16_t C;
        uint64_t W, H;
        bool first;     // the first tile carries the main header
        bool last_eoc;  // the codestream ends with EOC
        int32_t depth;  // tile-part partition depth
        // The source samples, when a PSNR target may be checked against them (8-bit
        // or narrower unsigned channels in memory, no subsampling or offsets).
        const j2k_image* source;
    };

    explicit WholeImageRate(const Setup& s) : s_(s), kept_(static_cast<size_t>(s.p->tile_count)) {}
    ~WholeImageRate()
    {
        j2k_capture_status([&] { release_all(); });
    }

    // Codes tile t whole and keeps its code-blocks.
    template <class Load> void code_tile(int32_t t, Load load)
    {
        if (!loader_) loader_ = load;
        coding_params* p = s_.p;
        init(t);
        check_levels_and_blocks(s_.env, p);
        float* targets = compute_layer_target_array(s_.env, p, t);
        kept_[t].targets.assign(targets, targets + p->layer_count);
        SafeFreeInternal(s_.env, targets);
        use_targets(t);
        for (int ci = 0; ci < s_.C; ++ci) {
            p->channels[ci].available_distortion = 0;
            p->channels[ci].included_distortion = 0;
            p->channels[ci].roi_shift = 0;
        }
        load();
        if (p->psnr_target) matrix_range(p);
        j2k_poll_abort(s_.env);
        forward_multi_comp_xform(s_.env, p);
        transform_analysis(s_.env, p);
        setup_code_blocks(s_.env, p, 0);
        choose_binwidths(s_.env, p);
        j2k_poll_abort(s_.env);
        p->code_all_passes = p->tile_count > 1 ? 1 : 0;
        // The flat-tile check estimates what every pass leaves.
        p->residual_wanted = p->tile_count > 1 && s_.source ? 1 : 0;
        encode_codeblocks(s_.env, p, p->layer_count - 1);
        delete_xform_matrix(s_.env, p);
        Free2D(s_.env, p->roi_mask);
        p->roi_mask = nullptr;
        give_back(t);
    }

    // Chooses the slope threshold of every layer; presets (not -1) are kept.
    // Returns false when even the smallest codestream exceeds a size target.
    bool choose(const std::vector<double>& presets, std::vector<double>* slopes)
    {
        coding_params* p = s_.p;
        const int32_t L = p->layer_count;
        const int32_t tiles = p->tile_count;
        slopes->assign(static_cast<size_t>(L), 0.0);
        // One decision over all tiles, unless a target names a tile of its own:
        // then every tile meets its own targets.
        bool own = false;
        for (rate_target* t = p->rate_targets; t; t = t->next) own |= t->tile != -1;
        std::vector<std::vector<int32_t>> groups;
        if (own) {
            for (int32_t t = 0; t < tiles; ++t) groups.push_back({t});
        } else {
            groups.emplace_back();
            for (int32_t t = 0; t < tiles; ++t) groups.back().push_back(t);
        }
        floors_.assign(static_cast<size_t>(tiles), kMaxSlope);
        if (!own) set_floors(groups.back());
        bool met = true;
        for (const auto& g : groups) met &= choose_group(g, presets, slopes);
        if (met && !own) keep_tiles_from_flat(groups.back(), presets, slopes);
        return met;
    }

    // Without a target for any layer of any tile (lossless, or a ratio of 0) the
    // thresholds are the presets, every pass where none is set, whatever the tiles
    // hold: then true with those slopes (what choose gives), known once the first
    // tile is coded, so that each tile can be written as soon as it is coded.
    bool choose_without_targets(const std::vector<double>& presets, std::vector<double>* slopes)
    {
        coding_params* p = s_.p;
        for (const rate_target* r = p->rate_targets; r; r = r->next)
            if (r->tile != -1) return false;  // tiles of their own may differ
        if (kept_.empty() || !kept_[0].coded || kept_[0].targets.empty()) return false;
        for (float T : kept_[0].targets)
            if (T != -2.0f) return false;
        const int32_t L = p->layer_count;
        if (static_cast<int32_t>(presets.size()) < L) return false;
        floors_.assign(kept_.size(), kMaxSlope);
        floor_goal_ = 0;
        slopes->assign(static_cast<size_t>(L), 0.0);
        for (int32_t l = 0; l < L; ++l) (*slopes)[l] = presets[l] != -1 ? presets[l] : 0.0;
        return true;
    }

    // Forms the layers of tile t with the chosen slopes and writes it.
    void write_tile(int32_t t, const std::vector<double>& slopes, bytestream* out, j2k_output_callback callback,
                    void* user)
    {
        coding_params* p = s_.p;
        borrow(t);
        set_slopes(slopes);
        const int32_t segments = layerize_codeblocks(s_.env, p);
        packet_table_t table = encode_packet_headers(s_.env, p, segments);
        j2k_poll_abort(s_.env);
        make_codestream(s_.env, p, table, p->layer_count, out, t, s_.first && t == 0, callback, user, s_.depth);
        drop_borrowed();
    }

    // Whether the encoding kept every pass of every tile and still used less than
    // 'share' of its size target, with quantiser steps that could be finer (every
    // channel irreversible, no region of interest): the steps then cap the quality.
    bool steps_cap_quality(double share) const
    {
        if (!(every_pass_goal_ > 0) || every_pass_bytes_ >= share * every_pass_goal_) return false;
        std::vector<int32_t> all;
        for (int32_t t = 0; t < static_cast<int32_t>(kept_.size()); ++t) all.push_back(t);
        if (region_of_interest(all)) return false;
        for (const Kept& k : kept_)
            if (!quantized(k)) return false;
        return true;
    }

    void reset_statistics()
    {
        coding_params* p = s_.p;
        const int32_t L = p->layer_count;
        if (p->layer_psnr_estimates) std::fill(p->layer_psnr_estimates, p->layer_psnr_estimates + L, 0.0f);
        if (p->layer_distortions) std::fill(p->layer_distortions, p->layer_distortions + L * s_.C, 0.0);
    }

private:
    struct Kept {
        std::vector<channel_params> channels;
        std::vector<float> targets;
        uint8_t colour_transform = 0;
        bool coded = false;
    };

    // Whether every channel of a tile is quantized (irreversible: its steps can change).
    static bool quantized(const Kept& k)
    {
        for (const channel_params& c : k.channels)
            if (c.quant_style != 1 && c.quant_style != 2) return false;
        return true;
    }

    void init(int32_t t)
    {
        coding_params* p = s_.p;
        params_init(s_.env, p, t, s_.C, s_.H, s_.W, s_.info, s_.o->binwidth_scale, s_.o, s_.precincts);
        set_tile_geometry(p, t);
        p->tile_index = t;
        if (t >= 0 && static_cast<size_t>(t) < tile_scale_.size() && tile_scale_[t] > 0)
            for (int ci = 0; ci < s_.C; ++ci) p->channels[ci].binwidth_scale = tile_scale_[t];
    }

    // Codes tile t again (its blocks released first), with the steps tile_scale_ gives it.
    void recode(int32_t t)
    {
        // Sizes measured before no longer hold (the tile's blocks and markers change).
        sizes_.clear();
        slopes_of_.clear();
        judged_.clear();
        all_points_.valid = false;
        borrow(t);
        drop_borrowed();
        remove_scope_quantizations(s_.env, &s_.p->quantizations, t);
        code_tile(t, loader_);
    }

    // Tiles whose samples differ but which decode as one value even with every
    // pass (a few samples a code or two from the rest, near black or white: the
    // steps round them away) are coded again with steps a quarter as wide, twice
    // at most; they carry quantization markers of their own. Where the decoded
    // image can be checked and the caller set no steps per tile.
    void refine_flat_tiles(const std::vector<int32_t>& g)
    {
        coding_params* p = s_.p;
        if (!measurable(g) || g.size() < 2 || !loader_ || s_.o->binwidth_list) return;
        // Every pass (a threshold of 0 whatever the floors).
        const std::vector<double> all(static_cast<size_t>(p->layer_count), 0.0);
        tile_scale_.resize(kept_.size(), 0.0f);
        // The tiles to look at: all at first, then those coded again.
        std::vector<int32_t> look = g;
        for (int round = 0; round < 2; ++round) {
            j2k_poll_abort(s_.env);
            std::vector<int32_t> quantized_tiles;
            for (int32_t t : look)
                if (quantized(kept_[t])) quantized_tiles.push_back(t);
            std::vector<int32_t> flat;
            if (!flat_tiles(quantized_tiles, all, &flat) || flat.empty()) break;
            for (int32_t t : flat) {
                tile_scale_[t] = (tile_scale_[t] > 0 ? tile_scale_[t] : s_.o->binwidth_scale) * 0.25f;
                recode(t);
            }
            look = flat;
        }
    }

    void use_targets(int32_t t)
    {
        coding_params* p = s_.p;
        if (!p->layer_targets)
            p->layer_targets =
                static_cast<float*>(SafeMallocInternal(s_.env, static_cast<size_t>(p->layer_count) * sizeof(float)));
        std::copy(kept_[t].targets.begin(), kept_[t].targets.end(), p->layer_targets);
    }

    // The record's channels (with their bands and blocks) go to the tile's store.
    void give_back(int32_t t)
    {
        coding_params* p = s_.p;
        kept_[t].channels.assign(p->channels, p->channels + s_.C);
        kept_[t].colour_transform = p->colour_transform;
        kept_[t].coded = true;
        borrowed_ = -1;
        for (int ci = 0; ci < s_.C; ++ci) {
            channel_params& c = p->channels[ci];
            c.subbands = nullptr;
            c.matrix = nullptr;
            c.precinct_x_exp = c.precinct_y_exp = nullptr;
        }
    }

    // The tile's channels come back into the record for layer formation.
    void borrow(int32_t t)
    {
        coding_params* p = s_.p;
        init(t);
        params_cleanup(s_.env, p);
        delete_precinct_size_arrays(s_.env, p);
        std::copy(kept_[t].channels.begin(), kept_[t].channels.end(), p->channels);
        p->colour_transform = kept_[t].colour_transform;
        borrowed_ = t;
        use_targets(t);
    }

    // The blocks of every tile not yet written (a failure stops the encoding).
    void release_all()
    {
        if (borrowed_ >= 0) drop_borrowed();
        for (int32_t t = 0; t < static_cast<int32_t>(kept_.size()); ++t) {
            if (!kept_[t].coded) continue;
            borrow(t);
            drop_borrowed();
        }
    }

    // Releases the blocks of the borrowed tile (written, or no longer wanted).
    void drop_borrowed()
    {
        params_cleanup(s_.env, s_.p);
        delete_precinct_size_arrays(s_.env, s_.p);
        kept_[borrowed_].coded = false;
        borrowed_ = -1;
    }

    // The slopes of the borrowed tile: the chosen ones, never above its floor.
    void set_slopes(const std::vector<double>& slopes)
    {
        const double floor =
            borrowed_ >= 0 && borrowed_ < static_cast<int32_t>(floors_.size()) ? floors_[borrowed_] : kMaxSlope;
        for (size_t l = 0; l < slopes.size(); ++l) s_.p->slope_thresholds[l] = std::min(slopes[l], floor);
    }

    // One threshold over the whole image is what minimises the squared error, but
    // at high ratios it starves the tiles of little detail: they would decode as
    // one grey value, a block in the picture. Each tile therefore keeps at least
    // its first truncation point and the passes of its steepest slopes that fit
    // in half its part (by area) of the budget left after headers and empty
    // packets, counted in the data bytes of its blocks. The floors apply to a
    // size, ratio or bit-rate target over the whole image, not to a PSNR layer,
    // per-tile targets or a region of interest, and only when the codestream
    // with nothing but the floors stays within the budget.
    void set_floors(const std::vector<int32_t>& g)
    {
        floor_goal_ = 0;
        coding_params* p = s_.p;
        const int32_t L = p->layer_count;
        if (L < 1 || g.size() < 2 || region_of_interest(g)) return;
        double goal = 0, area = 0;
        std::vector<double> tile_area(g.size(), 0.0);
        for (size_t i = 0; i < g.size(); ++i) {
            const int32_t t = g[i];
            borrow(t);
            const bool psnr = psnr_layer_of(p, L - 1);
            tile_area[i] = static_cast<double>(p->cur_tile_width) * static_cast<double>(p->cur_tile_height);
            const float T = kept_[t].targets[L - 1];
            give_back(t);
            if (psnr || T == -2.0f) return;
            goal += T * tile_area[i] / 8.0;
            area += tile_area[i];
        }
        if (!(goal > 0) || !(area > 0)) return;
        refine_flat_tiles(g);
        // The budget left for data once every header and empty packet is paid.
        std::vector<double> none(static_cast<size_t>(L), kMaxSlope);
        const double data = goal - group_bytes(g, none);
        if (!(data > 0)) return;
        for (size_t i = 0; i < g.size(); ++i) {
            const double share = kFloorShare * data * tile_area[i] / area;
            // (slope, bytes added) of every valid truncation point of the tile.
            std::vector<std::pair<double, double>> steps;
            each_point(g[i], [&](double slope, double bytes) { steps.emplace_back(slope, bytes); });
            std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            // At least the tile's first truncation point with bytes, whatever the share.
            double floor = 0, taken = 0;
            for (const auto& st : steps) {
                if (taken > 0 && taken + st.second > share) {
                    floor = st.first;
                    break;
                }
                taken += st.second;
            }
            floors_[g[i]] = std::max(floor, 0.0);
        }
        // The floors alone must leave the budget room (packet headers grow with them).
        if (group_bytes(g, none) > goal) {
            std::fill(floors_.begin(), floors_.end(), kMaxSlope);
            return;
        }
        floor_goal_ = goal;
    }

    // A tile whose original samples differ can still decode as one value in a
    // channel when what it takes holds nothing but the coarsest bit-planes of its
    // lowest band. Where the decoded image can be checked and such a tile shows,
    // the tiles in question (those that decode flat with the thresholds chosen,
    // or with any of the floors tried) get their smallest floor that decodes with
    // more than one value (a bisection over the tile's truncation points, the
    // floors alone decoded, those tiles alone). Floors built from those are tried:
    // joined with the floors by share, alone (the other tiles at their first
    // truncation point), or those of the cheapest tiles within all, half or a
    // quarter of the data budget. The thresholds are chosen again for each; a
    // tile that then decodes flat joins the tiles in question and the floors are
    // tried again (a few rounds). The option with the fewest tiles that decode
    // flat is kept, unless the coder's estimate of its squared error exceeds that
    // of the floors by share by more than 1 dB of PSNR: where the budget is that
    // short, the squared error decides.
    void keep_tiles_from_flat(const std::vector<int32_t>& g, const std::vector<double>& presets,
                              std::vector<double>* slopes)
    {
        coding_params* p = s_.p;
        const int32_t L = p->layer_count;
        if (!(floor_goal_ > 0) || !measurable(g) || g.size() < 2) return;
        struct Option {
            std::vector<double> floors, slopes;
            std::vector<int32_t> flat;
            double se = 0;
        };
        // Flat tiles and estimated squared error of the floors in floors_ with the slopes.
        auto judge = [&](Option* o) {
            if (!flat_tiles(g, o->slopes, &o->flat)) return false;
            o->floors = floors_;
            o->se = 0;
            for (int32_t t : g) o->se += estimated_tile_error(t, o->slopes);
            return true;
        };
        // The choice is made on thresholds searched afresh, whatever the presets, so
        // that an encoding preset with the thresholds of an earlier one (a second
        // output from a handle) makes the same choice and the same codestream.
        const std::vector<double> fresh(presets.size(), -1.0);
        Option base;
        // Without presets the thresholds just chosen are those.
        if (none_preset(presets))
            base.slopes = *slopes;
        else if (!choose_group(g, fresh, &base.slopes))
            return;
        // Most often no tile decodes flat: only the tiles that may are decoded to
        // find out, and nothing at all where none may.
        if (!judge(&base) || base.flat.empty()) return;
        const std::vector<double> none(static_cast<size_t>(L), kMaxSlope);
        const std::vector<double> share = floors_;
        // Every tile's first truncation point, and the floor found for each tile in
        // question (its first truncation point where none is).
        std::vector<double> first(floors_.size(), kMaxSlope);
        for (int32_t t : g) {
            const std::vector<double>& v = known_slopes(t);
            if (v.size() > 1) first[t] = v.front();
        }
        std::vector<double> found = first;
        std::vector<char> searched(floors_.size(), 0);
        std::vector<std::vector<double>> tried;
        Option best = base;
        std::vector<int32_t> question = base.flat;
        for (int widen = 0; widen < kFlatWidenings && !question.empty(); ++widen) {
            if (!search_floors(question, first, &found)) break;
            for (int32_t t : question) searched[t] = 1;
            auto bytes = [&](const std::vector<double>& f) {
                floors_ = f;
                return group_bytes(g, none);
            };
            std::vector<std::vector<double>> tries;
            std::vector<double> joined(floors_.size());
            for (size_t t = 0; t < floors_.size(); ++t) joined[t] = std::min(share[t], found[t]);
            tries.push_back(joined);
            tries.push_back(found);
            // The bytes each tile's floor adds to its first truncation point.
            const double from = bytes(first);
            std::vector<std::pair<double, int32_t>> cost;
            for (int32_t t : g) {
                if (found[t] == first[t]) continue;
                floors_ = first;
                const double a = group_bytes({t}, none);
                floors_[t] = found[t];
                cost.emplace_back(group_bytes({t}, none) - a, t);
            }
            std::sort(cost.begin(), cost.end());
            for (double part : {1.0, 0.5, 0.25}) {
                std::vector<double> f = first;
                double sum = from;
                for (const auto& c : cost) {
                    if (sum + c.first > from + part * (floor_goal_ - from)) break;
                    sum += c.first;
                    f[c.second] = found[c.second];
                }
                tries.push_back(f);
            }
            question.clear();
            for (const auto& f : tries) {
                j2k_poll_abort(s_.env);
                // The same floors make the same choice.
                if (std::find(tried.begin(), tried.end(), f) != tried.end()) continue;
                tried.push_back(f);
                if (bytes(f) > floor_goal_) continue;
                Option o;
                if (!choose_group(g, fresh, &o.slopes) || !judge(&o)) continue;
                for (int32_t t : o.flat)
                    if (!searched[t] && std::find(question.begin(), question.end(), t) == question.end())
                        question.push_back(t);
                if (o.se > base.se * kFlatPsnrCost) continue;
                if (o.flat.size() < best.flat.size() || (o.flat.size() == best.flat.size() && o.se < best.se)) best = o;
            }
            std::sort(question.begin(), question.end());
        }
        floors_ = best.floors;
        if (none_preset(presets))
            *slopes = best.slopes;
        else
            choose_group(g, presets, slopes);
    }

    // Each tile of 'tiles' (ascending) gets in (*found)[t] its smallest floor that
    // does not decode flat (first[t] where none does), by a bisection over its
    // truncation points, those tiles at once, the floors alone decoded (the other
    // tiles at their first point). False when decoding fails.
    bool search_floors(const std::vector<int32_t>& tiles, const std::vector<double>& first, std::vector<double>* found)
    {
        const std::vector<double> none(static_cast<size_t>(s_.p->layer_count), kMaxSlope);
        // lo: the last point known to decode flat, hi: the first known not to.
        std::vector<std::vector<double>> points(floors_.size());
        std::vector<int64_t> lo(floors_.size(), -1), hi(floors_.size(), 0), probe(floors_.size(), -1);
        floors_ = first;
        for (int32_t t : tiles) {
            // The valid truncation points, then every pass.
            points[t] = tile_slopes(t);
            if (!points[t].empty()) points[t].push_back(0.0);
            hi[t] = static_cast<int64_t>(points[t].size());
            // The estimates bound the search without decoding: from the first point
            // where they rule a flat tile out, every later point is known not flat.
            int64_t a = 0, b = hi[t];
            while (a < b) {
                const int64_t mid = a + (b - a) / 2;
                floors_[t] = points[t][static_cast<size_t>(mid)];
                if (may_decode_flat(t, none))
                    a = mid + 1;
                else
                    b = mid;
            }
            hi[t] = a;
            floors_[t] = first[t];
            if (hi[t] > 0) probe[t] = 0;
        }
        bool ok = true;
        for (int round = 0; round < kFlatRounds; ++round) {
            j2k_poll_abort(s_.env);
            std::vector<int32_t> probed, flat;
            for (int32_t t : tiles)
                if (probe[t] >= 0) probed.push_back(t);
            if (probed.empty()) break;
            if (!flat_tiles(probed, none, &flat)) {
                ok = false;
                break;
            }
            for (int32_t t : probed) {
                (std::binary_search(flat.begin(), flat.end(), t) ? lo[t] : hi[t]) = probe[t];
                probe[t] = hi[t] - lo[t] > 1 ? (lo[t] + hi[t]) / 2 : -1;
                if (probe[t] >= 0) floors_[t] = points[t][static_cast<size_t>(probe[t])];
            }
        }
        for (int32_t t : tiles)
            if (hi[t] < static_cast<int64_t>(points[t].size())) (*found)[t] = points[t][static_cast<size_t>(hi[t])];
        return ok;
    }

    // Whether tile t may decode flat with the given slopes: a channel that decodes
    // flat has at least the squared error of the nearest flat plane (flat_error);
    // the coder's estimate of the tile's squared error, with a wide margin, must
    // reach the smallest of those for the tile to be decoded and checked.
    bool may_decode_flat(int32_t t, const std::vector<double>& slopes)
    {
        const j2k_image* src = s_.source;
        if (!src) return true;
        double nearest = -1;
        for (uint64_t c = 0; c < src->channel_count; ++c) {
            const double e = flat_error(t, c);
            if (e >= 0 && (nearest < 0 || e < nearest)) nearest = e;
        }
        if (nearest < 0) return false;  // every channel of the source is one value
        return kFlatMargin * estimated_tile_error(t, slopes) >= nearest;
    }

    // The coder's estimate of tile t's squared error (sample units) with the given
    // slopes: what the passes left out carry, what every pass still leaves (the
    // steps' own error), and the rounding of the samples.
    double estimated_tile_error(int32_t t, const std::vector<double>& slopes)
    {
        if (judged(t, slopes).estimate >= 0) return judged(t, slopes).estimate;
        coding_params* p = s_.p;
        borrow(t);
        set_slopes(slopes);
        layerize_codeblocks(s_.env, p);
        double estimate = 0;
        for (int ci = 0; ci < s_.C; ++ci) {
            const channel_params& c = p->channels[ci];
            estimate +=
                (std::max(0.0, c.available_distortion - c.included_distortion) + residual_distortion(c)) *
                    c.distortion_norm +
                (c.filter == 1 ? 0.0 : static_cast<double>(c.tile_width) * static_cast<double>(c.tile_height) / 12);
        }
        give_back(t);
        judged(t, slopes).estimate = estimate;
        return estimate;
    }

    // What every pass of a channel's blocks still leaves.
    static double residual_distortion(const channel_params& c)
    {
        double r = 0;
        if (c.subbands)
            for (const subband_t* b = c.subbands->next; b; b = b->next)
                for (int32_t k = 0; k < b->cb_count; ++k) r += b->code_blocks[k].residual_distortion;
        return r;
    }

    // The least squared error of channel c of tile t decoded flat: against one
    // value where the source holds two neighbouring ones, else against the
    // nearest pair of neighbouring values; -1 where the source is one value.
    double flat_error(int32_t t, uint64_t c)
    {
        const j2k_image* src = s_.source;
        const uint64_t C = src->channel_count, W = src->width, H = src->height;
        if (flat_error_.empty()) flat_error_.assign(kept_.size() * C, -2.0);
        double& e = flat_error_[static_cast<size_t>(t) * C + c];
        if (e > -2) return e;
        const TileRect r = tile_rect(s_.p, t);
        const bool interleaved = src->raw_interleaved != 0;
        const uint8_t* plane = interleaved ? src->channels[0].samples + c : src->channels[c].samples;
        const uint64_t stride = interleaved ? C : 1;
        double h[256] = {};
        for (uint64_t y = r.y0; y < r.y1 && y < H; ++y)
            for (uint64_t x = r.x0; x < r.x1 && x < W; ++x) h[plane[(y * W + x) * stride]] += 1;
        // Sums of count, value and squared value below each level.
        double s0[257] = {}, s1[257] = {}, s2[257] = {};
        int lo = 256, hi = -1;
        for (int v = 0; v < 256; ++v) {
            s0[v + 1] = s0[v] + h[v];
            s1[v + 1] = s1[v] + h[v] * v;
            s2[v + 1] = s2[v] + h[v] * v * v;
            if (h[v] > 0) lo = std::min(lo, v), hi = std::max(hi, v);
        }
        if (hi <= lo) return e = -1;
        const int width = hi - lo == 1 ? 0 : 1;
        double best = -1;
        for (int a = 0; a + width < 256; ++a) {
            const int b = a + width;
            const double below = double(a) * a * s0[a] - 2.0 * a * s1[a] + s2[a];
            const double above =
                (s2[256] - s2[b + 1]) - 2.0 * b * (s1[256] - s1[b + 1]) + double(b) * b * (s0[256] - s0[b + 1]);
            if (best < 0 || below + above < best) best = below + above;
        }
        return e = best;
    }

    // Whether a channel of tile t decodes as one value (or two neighbouring ones,
    // which another decoder's rounding can make one) where the source differs;
    // 'planes' holds the tile's decoded channels one after the other.
    bool decodes_flat(int32_t t, const uint8_t* planes)
    {
        const j2k_image* src = s_.source;
        const uint64_t C = src->channel_count, W = src->width;
        const TileRect r = tile_rect(s_.p, t);
        const uint64_t tw = r.x1 - r.x0, th = r.y1 - r.y0;
        // The source's spreads (largest minus smallest sample) do not change between checks.
        if (source_spread_.empty()) source_spread_.assign(kept_.size() * C, -1);
        for (uint64_t c = 0; c < C; ++c) {
            int& source = source_spread_[static_cast<size_t>(t) * C + c];
            if (source < 0) {
                const bool interleaved = src->raw_interleaved != 0;
                const uint8_t* plane = interleaved ? src->channels[0].samples + c : src->channels[c].samples;
                const uint64_t stride = interleaved ? C : 1;
                int lo = 256, hi = -1;
                for (uint64_t y = r.y0; y < r.y1; ++y)
                    for (uint64_t x = r.x0; x < r.x1; ++x) {
                        const int v = plane[(y * W + x) * stride];
                        lo = std::min(lo, v), hi = std::max(hi, v);
                    }
                source = hi - lo;
            }
            if (source <= 0) continue;
            const uint8_t* d = planes + c * tw * th;
            const auto range = std::minmax_element(d, d + tw * th);
            if (*range.second - *range.first < std::min(2, source)) return true;
        }
        return false;
    }

    // The tiles of g (ascending) that decode flat with the given slopes, in *flat
    // (ascending). Only the tiles whose estimates do not rule it out are decoded,
    // each alone; what a tile's passes were found to give is remembered. False
    // when decoding fails.
    bool flat_tiles(const std::vector<int32_t>& g, const std::vector<double>& slopes, std::vector<int32_t>* flat)
    {
        flat->clear();
        std::vector<int32_t> suspects;
        for (int32_t t : g) {
            Judged& j = judged(t, slopes);
            if (j.flat < 0 && !may_decode_flat(t, slopes)) judged(t, slopes).flat = 0;
            const int8_t known = judged(t, slopes).flat;
            if (known > 0) flat->push_back(t);
            if (known < 0) suspects.push_back(t);
        }
        const bool decoded = decode_tiles(slopes, suspects, [&](int32_t t, const uint8_t* planes) {
            const bool f = decodes_flat(t, planes);
            judged(t, slopes).flat = f ? 1 : 0;
            if (f) flat->push_back(t);
        });
        std::sort(flat->begin(), flat->end());
        return decoded;
    }

    // What is known of tile t with the passes the slopes select (its floor
    // applied): a few such records a tile, the oldest given up first.
    struct Judged {
        std::vector<size_t> key;  // inclusion()
        double estimate = -1;     // estimated_tile_error (-1: not yet)
        int8_t flat = -1;         // whether it decodes flat (-1: not yet)
    };
    Judged& judged(int32_t t, const std::vector<double>& slopes)
    {
        if (judged_.size() != kept_.size()) judged_.assign(kept_.size(), {});
        std::vector<Judged>& known = judged_[t];
        std::vector<size_t> key = inclusion(t, slopes);
        for (Judged& j : known)
            if (j.key == key) return j;
        if (known.size() >= 8) known.erase(known.begin());
        known.push_back({std::move(key), -1, -1});
        return known.back();
    }

    // The distinct slopes of tile t's valid truncation points, largest first.
    std::vector<double> tile_slopes(int32_t t) { return candidates({t}, kMaxSlope); }

    // Candidate thresholds of the group: the distinct slopes of its blocks' valid
    // truncation points below 'ceiling', largest first.
    std::vector<double> candidates(const std::vector<int32_t>& g, double ceiling)
    {
        if (whole(g)) {
            const std::vector<double>& all = all_points().slopes;
            const auto from =
                std::upper_bound(all.begin(), all.end(), ceiling, [](double c, double e) { return e < c; });
            return std::vector<double>(from, all.end());
        }
        std::vector<double> v;
        for (int32_t t : g)
            each_point(t, [&](double slope, double) {
                if (slope > 0 && slope < ceiling) v.push_back(slope);
            });
        std::sort(v.begin(), v.end(), [](double a, double b) { return a > b; });
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    }

    // Bytes of the group's tiles with the given slopes.
    double group_bytes(const std::vector<int32_t>& g, const std::vector<double>& slopes)
    {
        coding_params* p = s_.p;
        const int32_t tiles = p->tile_count;
        double total = 0;
        if (sizes_.size() != kept_.size()) sizes_.assign(kept_.size(), Size());
        for (int32_t t : g) {
            // A tile whose blocks keep the same passes as when it was last measured
            // has the same size: its packet headers are not written again.
            Size& known = sizes_[t];
            std::vector<size_t> key = inclusion(t, slopes);
            if (known.valid && known.key == key) {
                total += known.bytes;
                continue;
            }
            borrow(t);
            set_slopes(slopes);
            const int32_t segments = layerize_codeblocks(s_.env, p);
            packet_table_t table = encode_packet_headers(s_.env, p, segments);
            const int64_t overhead = codestream_overhead(s_.env, p, table, t, s_.first && t == 0 ? 1 : 0, s_.depth,
                                                         s_.last_eoc && t == tiles - 1 ? 1 : 0);
            // Every packet counts: the later layers' (empty, as they add nothing yet)
            // must still fit when their turn comes.
            const double bytes = static_cast<double>(tile_bytes(p, table, p->layer_count - 1, overhead));
            free_packet_table(s_.env, p, table);
            give_back(t);
            known = {std::move(key), bytes, true};
            total += bytes;
        }
        return total;
    }

    // What decides the passes tile t keeps at the given slopes (its floor
    // applied): per layer, how many of its distinct truncation slopes lie above
    // the threshold. Whether a pass is kept depends only on whether its slope is
    // above the threshold, so equal counts keep the same passes of every block.
    std::vector<size_t> inclusion(int32_t t, const std::vector<double>& slopes)
    {
        const std::vector<double>& v = known_slopes(t);
        const double floor = t < static_cast<int32_t>(floors_.size()) ? floors_[t] : kMaxSlope;
        std::vector<size_t> key(slopes.size());
        for (size_t l = 0; l < slopes.size(); ++l) {
            const double threshold = std::min(slopes[l], floor);
            key[l] = static_cast<size_t>(
                std::lower_bound(v.begin(), v.end(), threshold, [](double e, double x) { return e > x; }) - v.begin());
        }
        return key;
    }

    // tile_slopes(t) followed by -1, computed once.
    const std::vector<double>& known_slopes(int32_t t)
    {
        if (slopes_of_.size() != kept_.size()) slopes_of_.assign(kept_.size(), {});
        std::vector<double>& v = slopes_of_[t];
        if (v.empty()) {
            v = tile_slopes(t);
            v.push_back(-1);  // never empty once computed
        }
        return v;
    }

    bool choose_group(const std::vector<int32_t>& g, const std::vector<double>& presets, std::vector<double>* slopes)
    {
        coding_params* p = s_.p;
        const int32_t L = p->layer_count;
        std::vector<double> lam(static_cast<size_t>(L), 0.0);
        bool met = true;
        double ceiling = kMaxSlope;
        for (int32_t l = 0; l < L; ++l) {
            // Bytes the group may take through layer l, and whether any tile has a target.
            double goal = 0;
            bool any = false, psnr = false;
            for (int32_t t : g) {
                const float T = kept_[t].targets[l];
                if (T == -2.0f) continue;
                any = true;
                borrow(t);
                psnr = psnr_layer_of(p, l);
                const double area = static_cast<double>(p->cur_tile_width) * static_cast<double>(p->cur_tile_height);
                goal += T * area / 8.0;
                give_back(t);
            }
            if (presets[l] != -1) {
                lam[l] = presets[l];
            } else if (!any) {
                lam[l] = 0;
            } else if (psnr) {
                lam[l] = psnr_search(g, l, lam, ceiling);
            } else {
                double lambda = 0;
                // The codestream's size is a budget that must hold when the caller
                // gave it; the targets of earlier layers, and the layers filled in,
                // are aims. A region of interest keeps its bit-planes whatever the
                // size (ISO/IEC 15444-1 Annex H max-shift): its bytes are not refused.
                const bool fits = rate_search(g, l, goal, lam, ceiling, &lambda);
                met &= fits || l != L - 1 || !given(g, l) || region_of_interest(g);
                lam[l] = lambda;
                // Every pass of the image under a size target: how much of it is used.
                if (l == L - 1 && fits && given(g, l) && g.size() == kept_.size() &&
                    (lambda == 0 || candidates(g, lambda).empty())) {
                    every_pass_goal_ = goal;
                    every_pass_bytes_ = group_bytes(g, lam);
                }
            }
            for (int32_t k = l + 1; k < L; ++k) lam[k] = lam[l];
            ceiling = std::min(ceiling, lam[l] > 0 ? lam[l] : ceiling);
            if (lam[l] <= 0) ceiling = 0;
        }
        // One group per tile: the slopes reported are those of the last tile.
        *slopes = lam;
        return met;
    }

    bool region_of_interest(const std::vector<int32_t>& g) const
    {
        for (int32_t t : g)
            for (const channel_params& c : kept_[t].channels)
                if (c.roi_shift) return true;
        return false;
    }

    // Whether a rate target of the caller names layer l of a tile of the group.
    bool given(const std::vector<int32_t>& g, int32_t l) const
    {
        const coding_params* p = s_.p;
        for (const rate_target* t = p->rate_targets; t; t = t->next) {
            const int32_t layer = t->layer == -1 ? p->layer_count - 1 : t->layer;
            if (layer != l || t->kind == RATE_PSNR) continue;
            if (t->kind == RATE_SIZE ? t->bytes == 0 : t->value == 0) continue;
            if (t->tile == -1 || std::find(g.begin(), g.end(), t->tile) != g.end()) return true;
        }
        return false;
    }

    // Options from the fewest to the most passes: cand[0] .. cand[n-1], then 0
    // (every pass). The last option whose bytes stay within the goal; the size
    // grows with every pass included. Writing the packet headers of every tile
    // is what an exact size costs, so the data bytes (sums over the blocks'
    // truncation points, read from a sorted table) guess the answer with the
    // headers' share of the last exact size, and the exact sizes only confirm
    // it: a few instead of a bisection's dozens.
    bool rate_search(const std::vector<int32_t>& g, int32_t l, double goal, std::vector<double> lam, double ceiling,
                     double* out)
    {
        const int32_t L = s_.p->layer_count;
        std::vector<double> cand = candidates(g, ceiling);
        const size_t n = cand.size();
        auto option = [&](size_t i) { return i < n ? cand[i] : 0.0; };
        auto bytes_at = [&](double lambda) {
            for (int32_t k = l; k < L; ++k) lam[k] = lambda;
            return group_bytes(g, lam);
        };
        // Nothing more than the earlier layers.
        const double none = ceiling >= kMaxSlope ? kMaxSlope : ceiling;
        if (!(bytes_at(none) <= goal)) {
            *out = none;
            return false;
        }
        const double first = cand.empty() ? 0 : bytes_at(option(0));
        if (cand.empty() || !(first <= goal)) {
            *out = none;
            return true;
        }
        const DataBytes data(*this, g);
        // lo fits; hi does not (n + 1: past every option).
        size_t lo = 0, hi = n + 1;
        double headers = first - data.at(option(0));
        for (int round = 0; round < 6 && hi - lo > 1; ++round) {
            // The last option whose data and headers fit, kept inside (lo, hi).
            size_t a = lo, b = hi;
            while (b - a > 1) {
                const size_t mid = a + (b - a) / 2;
                (data.at(option(mid)) + headers <= goal ? a : b) = mid;
            }
            const size_t probe = std::min(std::max(a, lo + 1), hi - 1);
            const double exact = bytes_at(option(probe));
            headers = exact - data.at(option(probe));
            (exact <= goal ? lo : hi) = probe;
        }
        while (hi - lo > 1) {
            const size_t mid = lo + (hi - lo) / 2;
            (bytes_at(option(mid)) <= goal ? lo : hi) = mid;
        }
        *out = option(lo);
        return true;
    }

    // The data bytes of a group's blocks at a threshold (every tile under its
    // floor), from its truncation points sorted by slope.
    class DataBytes {
    public:
        DataBytes(WholeImageRate& r, const std::vector<int32_t>& g)
        {
            sums_.push_back(0);
            if (r.whole(g)) {
                // The image's points are sorted once: those under each tile's floor are taken in order.
                const AllPoints& all = r.all_points();
                slopes_.reserve(all.points.size());
                sums_.reserve(all.points.size() + 1);
                for (const Point& q : all.points) {
                    const double floor =
                        q.tile < static_cast<int32_t>(r.floors_.size()) ? r.floors_[q.tile] : kMaxSlope;
                    if (q.slope > floor) {
                        fixed_ += q.bytes;
                    } else {
                        slopes_.push_back(q.slope);
                        sums_.push_back(sums_.back() + q.bytes);
                    }
                }
                return;
            }
            std::vector<std::pair<double, double>> points;
            for (int32_t t : g) {
                const double floor = t < static_cast<int32_t>(r.floors_.size()) ? r.floors_[t] : kMaxSlope;
                r.each_point(t, [&](double slope, double bytes) {
                    if (slope > floor)
                        fixed_ += bytes;
                    else
                        points.emplace_back(slope, bytes);
                });
            }
            std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            slopes_.reserve(points.size());
            sums_.reserve(points.size() + 1);
            for (const auto& q : points) {
                slopes_.push_back(q.first);
                sums_.push_back(sums_.back() + q.second);
            }
        }
        // Bytes of the points whose slope exceeds lambda.
        double at(double lambda) const
        {
            const size_t k = static_cast<size_t>(
                std::lower_bound(slopes_.begin(), slopes_.end(), lambda, [](double e, double v) { return e > v; }) -
                slopes_.begin());
            return fixed_ + sums_[k];
        }

    private:
        std::vector<double> slopes_, sums_;
        double fixed_ = 0;
    };

    // Whether g is every tile of the image.
    bool whole(const std::vector<int32_t>& g) const { return g.size() == kept_.size() && g.size() > 1; }

    struct Point {
        double slope, bytes;
        int32_t tile;
    };
    struct AllPoints {
        std::vector<Point> points;   // every valid truncation point of every tile, largest slope first
        std::vector<double> slopes;  // their distinct positive slopes, largest first
        bool valid = false;
    };
    // The truncation points of the whole image, sorted once while the blocks stay.
    const AllPoints& all_points()
    {
        if (all_points_.valid) return all_points_;
        AllPoints& a = all_points_;
        a.points.clear();
        for (int32_t t = 0; t < static_cast<int32_t>(kept_.size()); ++t)
            each_point(t, [&](double slope, double bytes) { a.points.push_back({slope, bytes, t}); });
        std::sort(a.points.begin(), a.points.end(), [](const Point& x, const Point& y) { return x.slope > y.slope; });
        a.slopes.clear();
        for (const Point& q : a.points)
            if (q.slope > 0 && (a.slopes.empty() || a.slopes.back() != q.slope)) a.slopes.push_back(q.slope);
        a.valid = true;
        return a;
    }

    // Every valid truncation point of tile t's blocks: f(slope, bytes it adds to
    // the point before it).
    template <class F> void each_point(int32_t t, F f) const
    {
        for (const channel_params& c : kept_[t].channels) {
            if (!c.subbands) continue;
            for (const subband_t* b = c.subbands->next; b; b = b->next)
                for (int32_t k = 0; k < b->cb_count; ++k) {
                    const code_block_t* cb = &b->code_blocks[k];
                    if (!cb->passes) continue;
                    double bytes = 0, before = 0;
                    for (int32_t r = 1; r <= cb->last_terminated && r < cb->num_passes; ++r) {
                        bytes += cb->passes[r].bytes;
                        if (!cb->passes[r].valid) continue;
                        f(static_cast<double>(cb->passes[r].slope), bytes - before);
                        before = bytes;
                    }
                }
        }
    }

    // PSNR layer: the fewest passes whose included distortion reaches what the
    // whole image needs (its per-channel peak, the largest tile range).
    double psnr_search(const std::vector<int32_t>& g, int32_t l, std::vector<double> lam, double ceiling)
    {
        coding_params* p = s_.p;
        const int32_t L = p->layer_count;
        double target = 0;
        std::vector<double> range(s_.C, 1.0), samples(s_.C, 0.0), available(s_.C, 0.0);
        std::vector<float> offset(s_.C, 0), norm(s_.C, 1);
        float T = 0;
        const int32_t C = s_.C;
        const bool mct53 = p->colour_transform && C >= 3;
        for (int32_t t : g) {
            const auto& ch = kept_[t].channels;
            T = std::max(T, kept_[t].targets[l]);
            for (int ci = 0; ci < C; ++ci) {
                range[ci] = std::max(range[ci], static_cast<double>(ch[ci].sample_range));
                samples[ci] += static_cast<double>(ch[ci].tile_width) * static_cast<double>(ch[ci].tile_height);
                available[ci] += ch[ci].available_distortion;
                offset[ci] = ch[ci].filter == 1 ? 0.0f : 0.7f;
                int32_t bits =
                    (ch[ci].first_depth & 0x7F) +
                    ((ci == 1 || ci == 2) && mct53 && kept_[t].colour_transform && ch[0].filter == 1 ? 1 : 0);
                norm[ci] = static_cast<float>(std::ldexp(1.0, 2 * bits));
            }
        }
        for (int ci = 0; ci < C; ++ci)
            target += available[ci] -
                      (range[ci] * range[ci] * std::pow(10.0, -T / 10.0) - offset[ci]) * samples[ci] / norm[ci];
        std::vector<double> cand = candidates(g, ceiling);
        auto option = [&](size_t i) { return i < cand.size() ? cand[i] : 0.0; };
        auto reaches = [&](double lambda) {
            for (int32_t k = l; k < L; ++k) lam[k] = lambda;
            double included = 0;
            group_distortion(g, lam, l, &included);
            return included >= target;
        };
        size_t lo = 0, hi = cand.size();  // the first option that reaches the target
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (reaches(option(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        // The estimates above are approximate (the band weights, the final rounding
        // to integers): where the source is at hand, the real error of the decoded
        // candidate decides, starting from the estimate's answer.
        size_t real = lo;
        if (real_search(g, l, lam, cand, T, norm, offset, &real)) return option(real);
        return option(lo);
    }

    // Whether the real error of the decoded codestream can be measured: one group
    // over the whole codestream, written at once with its main header and end.
    bool measurable(const std::vector<int32_t>& g) const
    {
        return s_.source && s_.first && s_.last_eoc && g.size() == static_cast<size_t>(s_.p->tile_count);
    }

    // An option (cand[0] .. cand[n-1], then every pass) whose decoded image has a
    // PSNR of at least T over the whole image, and at most kPsnrAbove more, each
    // channel's peak being its sample range; the first such option where the
    // search has to narrow down. Decoding is what a check costs, so the coder's
    // estimate of the squared error, scaled by what the last decoded candidate
    // showed it to be off by, picks each candidate; bisection only where the
    // estimates do not settle it. False when the error cannot be measured.
    bool real_search(const std::vector<int32_t>& g, int32_t l, std::vector<double> lam, const std::vector<double>& cand,
                     float T, const std::vector<float>& norm, const std::vector<float>& offset, size_t* answer)
    {
        if (!measurable(g)) return false;
        const int32_t L = s_.p->layer_count;
        const size_t n = cand.size();
        auto option = [&](size_t i) { return i < n ? cand[i] : 0.0; };
        auto set = [&](size_t i) {
            for (int32_t k = l; k < L; ++k) lam[k] = option(i);
        };
        const double share = std::pow(10.0, -static_cast<double>(T) / 10.0);
        double goal = -1, se = 0;
        int failed = 0;
        auto ok = [&](size_t i) {
            j2k_poll_abort(s_.env);
            set(i);
            double allowed = 0;
            if (!measure(lam, &se, &allowed)) {
                failed = 1;
                return true;
            }
            goal = allowed * share;
            return se <= goal;
        };
        auto model = [&](size_t i) {
            set(i);
            return estimated_error(g, lam, l, norm, offset);
        };
        size_t good = n + 1, bad = n + 1;  // n + 1: not known
        const auto known_bad = [&] { return bad == n + 1 ? size_t(0) : bad + 1; };
        size_t probe = std::min(*answer, n);
        // The decoded candidates: (estimate, real error).
        std::vector<std::pair<double, double>> seen;
        for (int round = 0; round < 5 && !failed; ++round) {
            const bool fine = ok(probe);
            if (failed) break;
            if (fine) {
                good = probe;
                // Close enough above the target: kept.
                if (se >= goal * std::pow(10.0, -kPsnrAbove / 10.0)) {
                    *answer = good;
                    return true;
                }
            } else {
                bad = probe;
            }
            // The real error as a function of the estimate: through the last two
            // candidates (the steps' rounding adds a part that does not scale),
            // else through this one and zero. The next candidate aims a little
            // above the target, inside what is not known.
            seen.emplace_back(model(probe), se);
            double a = seen.back().first > 0 ? seen.back().second / seen.back().first : 0, b = 0;
            if (seen.size() >= 2) {
                const auto& p0 = seen[seen.size() - 2];
                const auto& p1 = seen.back();
                if (p1.first != p0.first) {
                    const double slope = (p1.second - p0.second) / (p1.first - p0.first);
                    if (slope > 0) a = slope, b = p1.second - slope * p1.first;
                }
            }
            if (!(a > 0)) break;
            const double aim = goal * std::pow(10.0, -kPsnrAim / 10.0);
            size_t lo = known_bad(), hi = good == n + 1 ? n : good;
            if (lo > hi) break;
            // The first option in [lo, hi] whose fitted error meets the aim (hi when none).
            while (lo < hi) {
                const size_t mid = lo + (hi - lo) / 2;
                if (a * model(mid) + b <= aim)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            if (lo == probe || lo == good) break;
            probe = lo;
        }
        if (failed) return false;
        // Bisection between what is known: first the first option that passes.
        if (good == n + 1) {
            for (size_t step = 1; !failed; step *= 2) {
                const size_t i = std::min(known_bad() + step - 1, n);
                if (ok(i)) {
                    good = i;
                    break;
                }
                bad = i;
                if (i == n) {
                    // Even every pass stays below the target: every pass is the closest.
                    *answer = n;
                    return !failed;
                }
            }
        }
        if (bad == n + 1) {
            if (good == 0) {
                *answer = 0;
                return !failed;
            }
            for (size_t step = 1; !failed; step *= 2) {
                const size_t i = good >= step ? good - step : 0;
                if (ok(i)) {
                    good = i;
                    if (i == 0) break;
                } else {
                    bad = i;
                    break;
                }
            }
        }
        while (bad != n + 1 && good - bad > 1 && !failed) {
            const size_t mid = bad + (good - bad) / 2;
            if (ok(mid))
                good = mid;
            else
                bad = mid;
        }
        *answer = good;
        return !failed;
    }

    // The coder's estimate of the group's squared error through layer l with the
    // given slopes, in sample units: what the included passes leave of every
    // channel, and the error of its steps.
    double estimated_error(const std::vector<int32_t>& g, const std::vector<double>& lam, int32_t l,
                           const std::vector<float>& norm, const std::vector<float>& offset)
    {
        double e = 0;
        for (int32_t t : g)
            through_layer(t, lam, l, [&](const coding_params* p) {
                for (int ci = 0; ci < s_.C; ++ci) {
                    const channel_params& c = p->channels[ci];
                    e += std::max(0.0, c.available_distortion - c.included_distortion) * norm[ci] +
                         offset[ci] * static_cast<double>(c.tile_width) * static_cast<double>(c.tile_height);
                }
            });
        return e;
    }

    // Forms layers 0 .. l of tile t with the given slopes (the included distortion
    // is then that of layer l) and hands the record to f.
    template <class F> void through_layer(int32_t t, const std::vector<double>& lam, int32_t l, F f)
    {
        coding_params* p = s_.p;
        borrow(t);
        set_slopes(lam);
        const uint16_t layers = p->layer_count;
        p->layer_count = static_cast<uint16_t>(l + 1);
        struct Restore {
            coding_params* p;
            uint16_t n;
            ~Restore() { p->layer_count = n; }
        } restore{p, layers};
        layerize_codeblocks(s_.env, p);
        f(p);
        give_back(t);
    }

    // A codestream of the given slopes (the blocks are kept), decoded by this
    // library's decoder.
    class Candidate {
    public:
        // Writes the tiles (ascending; every tile when null), the first with the
        // main header; a codestream of some tiles carries no TLM.
        Candidate(WholeImageRate& r, const std::vector<double>& slopes, const std::vector<int32_t>* tiles) : r_(r)
        {
            coding_params* p = r.s_.p;
            const int32_t tiles_written = p->tiles_written, tlm_written = p->tlm_written;
            bytestream_init(r.s_.env, &s_);
            const int32_t n = tiles ? static_cast<int32_t>(tiles->size()) : p->tile_count;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t t = tiles ? (*tiles)[static_cast<size_t>(i)] : i;
                r.borrow(t);
                if (tiles) p->tlm = 0;
                r.set_slopes(slopes);
                const int32_t segments = layerize_codeblocks(r.s_.env, p);
                packet_table_t table = encode_packet_headers(r.s_.env, p, segments);
                make_codestream(r.s_.env, p, table, p->layer_count, &s_, t, i == 0 ? 1 : 0, nullptr, nullptr,
                                r.s_.depth);
                r.give_back(t);
            }
            write_last_marker(r.s_.env, p, &s_, 1);
            p->tiles_written = tiles_written;
            p->tlm_written = tlm_written;
            length_ = bytestream_length(&s_);
            bytestream_end(&s_);
        }
        ~Candidate()
        {
            if (h_) qx_j2k_destroy(h_);
            bytestream_free_output_buffer(r_.s_.env, &s_);
        }
        Candidate(const Candidate&) = delete;
        Candidate& operator=(const Candidate&) = delete;

        // Decodes tile t alone (-1: the whole image): *out the channels' planes one
        // after the other, released with qx_j2k_free. False when decoding fails or
        // the planes are not 8-bit planes of the tile's (or image's) size.
        bool decode(int32_t t, uint8_t** out)
        {
            *out = nullptr;
            if (!h_ && !open()) return false;
            const j2k_image* src = r_.s_.source;
            const uint64_t C = src->channel_count;
            uint64_t w = src->width, h = src->height;
            if (t >= 0) {
                const TileRect rect = tile_rect(r_.s_.p, t);
                w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
                if (qx_j2k_set_input_j2k_selected_tile(h_, t) != 0) return false;
            }
            uint64_t length = 0, oh = 0, ow = 0, oc = 0, bpp = 0;
            if (qx_j2k_get_output_image_raw(h_, out, &length, &oh, &ow, &oc, &bpp, 0) != 0) return false;
            if (oh == h && ow == w && oc == C && (bpp == 8 || bpp == 8 * C) && length >= w * h * C) return true;
            qx_j2k_free(h_, *out);
            *out = nullptr;
            return false;
        }

        void release(uint8_t* out) { qx_j2k_free(h_, out); }

    private:
        bool open()
        {
            // The decoder takes its memory where the encoder does, or from memory
            // kept from one candidate to the next.
            const j2k_allocator* a = r_.s_.env->allocator;
            const int made = a && a->allocate && a->release
                                 ? qx_j2k_create_with_memory_manager(&h_, a->user_data, a->allocate, a->release)
                                 : qx_j2k_create_with_memory_manager(&h_, &r_.decoder_memory_, RecycledMemory::allocate,
                                                                     RecycledMemory::release);
            if (made != 0 || !h_) return false;
            // The decoder works with the encoder's threads.
            if (r_.s_.o->worker_threads > 1) qx_j2k_set_internal_option(h_, 4, r_.s_.o->worker_threads);
            return qx_j2k_set_input_image_type(h_, QX_J2K_TYPE_J2K, s_.buffer, length_) == 0;
        }

        WholeImageRate& r_;
        bytestream s_;
        uint64_t length_ = 0;
        qx_j2k_t* h_ = nullptr;
    };

    // Writes the whole codestream with the given slopes and decodes it: the planes
    // of every channel, one after the other, in *decoded. False when decoding fails.
    bool decode_all(const std::vector<double>& slopes, std::vector<uint8_t>* decoded)
    {
        Candidate c(*this, slopes, nullptr);
        uint8_t* out = nullptr;
        if (!c.decode(-1, &out)) return false;
        const j2k_image* src = s_.source;
        decoded->assign(out, out + src->channel_count * src->width * src->height);
        c.release(out);
        return true;
    }

    // Writes the given tiles (ascending) with the given slopes and decodes each
    // alone (the decoder's selected tile): f(t, the tile's planes, one channel
    // after the other). False when decoding fails.
    template <class F> bool decode_tiles(const std::vector<double>& slopes, const std::vector<int32_t>& tiles, F f)
    {
        if (tiles.empty()) return true;
        Candidate c(*this, slopes, &tiles);
        for (int32_t t : tiles) {
            uint8_t* out = nullptr;
            if (!c.decode(t, &out)) return false;
            f(t, out);
            c.release(out);
        }
        return true;
    }

    // Writes and decodes the whole codestream with the given slopes and sums the
    // squared error against the source over every channel (*se), with the sum over
    // channels of the squared peak times the sample count (*allowed at 0 dB).
    // False when decoding fails.
    bool measure(const std::vector<double>& slopes, double* se, double* allowed)
    {
        std::vector<uint8_t> decoded;
        if (!decode_all(slopes, &decoded)) return false;
        squared_error(decoded, se, allowed);
        return true;
    }

    // The squared error of decoded planes against the source, and the room at 0 dB.
    void squared_error(const std::vector<uint8_t>& decoded, double* se, double* allowed)
    {
        coding_params* p = s_.p;
        const uint8_t* out = decoded.data();
        const j2k_image* src = s_.source;
        const uint64_t C = src->channel_count, W = src->width, H = src->height;
        const bool interleaved = src->raw_interleaved != 0;
        std::vector<double> lo(C, 255.0), hi(C, 0.0), err(C, 0.0);
        for (uint64_t c = 0; c < C; ++c) {
            const uint8_t* a = interleaved ? src->channels[0].samples + c : src->channels[c].samples;
            const uint64_t stride = interleaved ? C : 1;
            const uint8_t* b = out + c * W * H;
            double e = 0;
            for (uint64_t i = 0; i < W * H; ++i) {
                const double v = a[i * stride];
                lo[c] = std::min(lo[c], v);
                hi[c] = std::max(hi[c], v);
                const double d = v - static_cast<double>(b[i]);
                e += d * d;
            }
            err[c] = e;
        }
        std::vector<double> peak(C);
        for (uint64_t c = 0; c < C; ++c) peak[c] = std::max(1.0, hi[c] - lo[c]);
        // Under the irreversible colour transform the estimates take the largest
        // range of the colour channels (see matrix_range); so does the check.
        if (C >= 3 && p->colour_transform && p->channels[0].filter == 0) {
            const double r = std::max({peak[0], peak[1], peak[2]});
            for (int c = 0; c < 3; ++c) peak[c] = r;
        }
        double total = 0, room = 0;
        for (uint64_t c = 0; c < C; ++c) {
            total += err[c];
            room += peak[c] * peak[c] * static_cast<double>(W * H);
        }
        *se = total;
        *allowed = room;
    }

    void group_distortion(const std::vector<int32_t>& g, const std::vector<double>& lam, int32_t l, double* included)
    {
        double inc = 0;
        for (int32_t t : g)
            through_layer(t, lam, l, [&](const coding_params* p) {
                for (int ci = 0; ci < s_.C; ++ci) inc += p->channels[ci].included_distortion;
            });
        *included = inc;
    }

    Setup s_;
    std::vector<Kept> kept_;
    std::vector<double> floors_;      // per tile: the largest slope threshold it takes
    int32_t borrowed_ = -1;           // the tile whose blocks the record holds
    double every_pass_goal_ = 0;      // size target of an encoding that kept every pass
    double every_pass_bytes_ = 0;     // and its bytes
    double floor_goal_ = 0;           // the budget the floors were set for (0: no floors)
    std::function<void()> loader_;    // loads the current tile's samples
    std::vector<float> tile_scale_;   // per tile: its own bin-width scale (0: the image's)
    std::vector<int> source_spread_;  // per tile and channel: largest minus smallest source sample (-1: not yet)
    std::vector<double> flat_error_;  // per tile and channel: flat_error (-2: not yet)
    struct Size {
        std::vector<size_t> key;  // inclusion() when measured
        double bytes = 0;
        bool valid = false;
    };
    std::vector<Size> sizes_;                     // per tile: its last measured size
    std::vector<std::vector<double>> slopes_of_;  // per tile: tile_slopes, then -1 (empty: not yet)
    std::vector<std::vector<Judged>> judged_;     // per tile: what is known of it with some passes
    RecycledMemory decoder_memory_;               // the candidate decoders' memory
    AllPoints all_points_;                        // the whole image's truncation points
};

// Downsampled output: every channel's samples become its LL band (coefficients
// times the band's weight, with the DC level restored, rounded and clamped to the
// channel's depth); its subsampling becomes 2^levels.
void write_ll_band(j2k_env* env, coding_params* p, j2k_image* decoded, j2k_image* output)
{
    (void)output;
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        j2k_channel& ch = decoded->channels[ci];
        subband_t* ll = c->subbands;
        while (ll && ll->next) ll = ll->next;
        if (!ll || !c->matrix) continue;
        const int d = depth_bits(ch.depth), bytes = sample_bytes(ch.depth);
        const bool sgn = depth_signed(ch.depth);
        const int64_t lo = sgn ? -(int64_t(1) << (d - 1)) : 0,
                      hi = sgn ? (int64_t(1) << (d - 1)) - 1 : (int64_t(1) << d) - 1;
        const int64_t dc = sgn ? 0 : int64_t(1) << (d - 1);
        const uint64_t rows = static_cast<uint64_t>(ll->height), cols = static_cast<uint64_t>(ll->width);
        auto* buffer = static_cast<uint8_t*>(SafeCallocInternal(env, std::max<uint64_t>(1, rows * cols) * bytes));
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t x = 0; x < cols; ++x) {
                const int64_t mr = ll->first_row + static_cast<int64_t>(r) * ll->row_step;
                const int64_t mc = ll->first_col + static_cast<int64_t>(x) * ll->col_step;
                double v = c->filter == 1 ? reinterpret_cast<int32_t**>(c->matrix)[mr][mc]
                           : p->fixed_point
                               ? reinterpret_cast<int16_t**>(c->matrix)[mr][mc] /
                                     (static_cast<double>(ll->weight) * (1 << fixed_point_prescale(c)))
                               : reinterpret_cast<float**>(c->matrix)[mr][mc] * static_cast<double>(ll->weight);
                int64_t s = std::min(hi, std::max(lo, static_cast<int64_t>(std::floor(v + 0.5)) + dc));
                uint32_t u = static_cast<uint32_t>(s);
                uint8_t* at = buffer + (r * cols + x) * bytes;
                if (bytes == 1) {
                    at[0] = static_cast<uint8_t>(u);
                } else if (bytes == 2) {
                    uint16_t w = static_cast<uint16_t>(u);
                    if (decoded->byte_order == 2) w = static_cast<uint16_t>((w >> 8) | (w << 8));
                    std::memcpy(at, &w, 2);
                } else {
                    if (decoded->byte_order == 2) u = __builtin_bswap32(u);
                    std::memcpy(at, &u, 4);
                }
            }
        if (ch.samples && !(decoded->raw_interleaved && ci > 0)) SafeFreeInternal(env, ch.samples);
        ch.samples = buffer;
        ch.h_subsampling = ch.v_subsampling = uint64_t(1) << c->levels;
    }
    decoded->raw_interleaved = 0;
}

void check_levels_and_blocks(j2k_env* env, coding_params* p)
{
    for (int ci = 0; ci < p->channel_count; ++ci) {
        const channel_params& c = p->channels[ci];
        if (c.levels > 32 || c.cb_width_exp < 2 || c.cb_height_exp < 2 || c.cb_width_exp > 10 || c.cb_height_exp > 10 ||
            c.cb_width_exp + c.cb_height_exp > 12 || c.guard_bits > 7)
            ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        // A whole tile must carry the levels in each direction (2^levels samples);
        // a tile cut by the image's edge needs one sample in its lowest resolution
        // (some of its bands may then be empty).
        if (c.tile_width && c.tile_height && c.levels > 0) {
            const int d = std::min<int>(c.levels, 63);
            const uint64_t tx = static_cast<uint64_t>(p->tile_index % std::max(1, p->tiles_across));
            const uint64_t ty = static_cast<uint64_t>(p->tile_index / std::max(1, p->tiles_across));
            auto carries = [&](uint64_t origin, uint64_t size, uint64_t sub, uint64_t offset, uint64_t nominal,
                               uint64_t index, uint64_t image_offset, uint64_t image_end) {
                const uint64_t start = offset + index * nominal, end = start + nominal;
                if (start >= image_offset && end <= image_end) return (size >> d) != 0;
                const uint64_t x0 = ceil_div(origin, sub), x1 = x0 + size;
                return ceil_div(x1, uint64_t(1) << d) > ceil_div(x0, uint64_t(1) << d);
            };
            if (!carries(p->tile_x_origin, c.tile_width, c.x_subsampling, p->tile_x_offset, p->tile_width, tx,
                         p->image_x_offset, p->image_width) ||
                !carries(p->tile_y_origin, c.tile_height, c.y_subsampling, p->tile_y_offset, p->tile_height, ty,
                         p->image_y_offset, p->image_height))
                ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        }
    }
}

}  // namespace

void check_encoder_parameters(j2k_env* env, const j2k_image* decoded, const j2k_image* output, bool from_file)
{
    if (!decoded || decoded->channel_count == 0 || !decoded->channels) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    if (decoded->height == 0 || decoded->width == 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    if (decoded->channel_count > J2K_MAX_COMPONENTS) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    const params_options& o = output->coding.options;
    if (o.levels < -1 || o.levels > 32 || o.layers < 1 || o.layers > 65535 || o.cb_width_exp < 2 ||
        o.cb_height_exp < 2 || o.cb_width_exp > 10 || o.cb_height_exp > 10 || o.cb_width_exp + o.cb_height_exp > 12 ||
        o.guard_bits > 7 || o.quant_style > 2 || o.progression_order < -1 || o.progression_order > 4 ||
        o.tile_partition_depth < 0 || o.tile_partition_depth > 4 || o.filter < 0 || o.filter > 1)
        ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    for (uint64_t c = 0; c < decoded->channel_count; ++c) {
        const j2k_channel& ch = decoded->channels[c];
        int d = depth_bits(ch.depth);
        if (d < 1 || d > 16 || ch.h_subsampling > 255 || ch.v_subsampling > 255 ||
            (!from_file && !ch.samples && !(decoded->raw_interleaved && decoded->channels[0].samples)))
            ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    }
    const uint64_t W = o.image_x_offset + decoded->width, H = o.image_y_offset + decoded->height;
    const uint64_t tw = o.tile_width ? o.tile_width : W, th = o.tile_height ? o.tile_height : H;
    if (W > 0xFFFFFFFFu || H > 0xFFFFFFFFu || tw > 0xFFFFFFFFu || th > 0xFFFFFFFFu ||
        o.tile_x_offset > o.image_x_offset || o.tile_y_offset > o.image_y_offset ||
        o.tile_x_offset + tw <= o.image_x_offset || o.tile_y_offset + th <= o.image_y_offset)
        ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    if (ceil_div(W - o.tile_x_offset, tw) * ceil_div(H - o.tile_y_offset, th) > 65535)
        ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    for (int32_t i = 0; i < output->comment_count; ++i)
        if (output->comments[i].length > J2K_MAX_COMMENT) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
}

namespace {

// What one codestream written one quality layer per call keeps between the calls.
struct IncrementalState {
    coding_params* p;
    packet_header_encoder_t* encoder;
    uint16_t sop;
    int32_t closed;
    double* slopes;
};

void release_incremental(j2k_env* env, j2k_coding_options& co)
{
    auto* st = static_cast<IncrementalState*>(co.incremental);
    if (!st) return;
    co.incremental = nullptr;
    if (st->encoder) packet_header_encoder_destroy(env, st->p, st->encoder);
    if (st->p) {
        Free2D(env, st->p->roi_mask);
        st->p->roi_mask = nullptr;
        if (st->p->layer_psnr_estimates) SafeFreeInternal(env, st->p->layer_psnr_estimates);
        if (st->p->layer_distortions) SafeFreeInternal(env, st->p->layer_distortions);
        st->p->layer_psnr_estimates = nullptr;
        st->p->layer_distortions = nullptr;
        params_destroy(env, st->p);
        SafeFreeInternal(env, st->p);
    }
    if (st->slopes) SafeFreeInternal(env, st->slopes);
    SafeFreeInternal(env, st);
}

// Hands the stream's bytes to the output record (caller buffer, needed length,
// or the stream's buffer) or to the output callback.
void hand_over(j2k_env* env, bytestream* s, j2k_image* output, uint8_t* caller, uint64_t capacity,
               j2k_output_callback callback, void* user)
{
    if (callback) {
        if (bytestream_length(s)) call_output_callback(env, s, bytestream_length(s), callback, user);
        output->data = caller;
        output->data_length = 0;
        return;
    }
    bytestream_end(s);
    const uint64_t length = bytestream_length(s);
    if (caller) {
        if (length <= capacity) {
            if (length) std::memcpy(caller, s->buffer, static_cast<size_t>(length));
            output->data = caller;
        }
        output->data_length = length;
        bytestream_free_output_buffer(env, s);
    } else {
        output->data = s->buffer;
        output->data_length = length;
    }
}

}  // namespace

namespace {

// Output geometry for the getters: size, channel count, each channel's depth byte.
void set_output_geometry(j2k_env* env, const j2k_image* decoded, j2k_image* output)
{
    output->height = decoded->height;
    output->width = decoded->width;
    if (output->channels) SafeFreeInternal(env, output->channels);
    output->channels = j2k_new_channels(env, decoded->channel_count);
    output->channel_count = decoded->channel_count;
    for (uint64_t c = 0; c < decoded->channel_count; ++c) output->channels[c].depth = decoded->channels[c].depth;
}

// Codes and writes layer k of the kept single-tile codestream; the last layer
// ends the codestream and releases the state.
void encode_next_layer(j2k_env* env, j2k_image* output, int32_t k)
{
    j2k_coding_options& co = output->coding;
    auto* st = static_cast<IncrementalState*>(co.incremental);
    coding_params* p = st->p;
    const int32_t L = p->layer_count;
    if (k >= L) {
        output->data_length = 0;
        return;
    }
    uint8_t* caller = output->data;
    const uint64_t capacity = output->data_length;
    output->data = nullptr;
    output->data_length = 0;
    bytestream s;
    bytestream_init(env, &s);
    encode_codeblocks(env, p, k);
    layerize_codeblocks_LRCP(env, p, k);
    layer_packet_table_t lt = packet_header_encoder_encode_headers_for_layer(env, p, st->encoder, k, 1);
    j2k_poll_abort(env);
    const bool first = k == 0 && !(co.header_option & 1);
    const bool last = k == L - 1 && !(co.header_option & 2);
    make_codestream_LRCP(env, p, lt, L, &s, 0, first, last, output->output_callback, output->callback_data, k,
                         p->tile_partition_depth, &st->sop, &st->closed);
    // The code-blocks keep their coded data for the later layers; the coefficients go.
    if (k == 0) delete_xform_matrix(env, p);
    hand_over(env, &s, output, caller, capacity, output->output_callback, output->callback_data);
    if (k == L - 1) {
        auto replace = [env](auto*& field, auto* value) {
            if (field) SafeFreeInternal(env, field);
            field = value;
        };
        replace(co.layer_psnr_estimates, p->layer_psnr_estimates);
        p->layer_psnr_estimates = nullptr;
        if (!p->psnr_target) {
            replace(co.layer_distortions, p->layer_distortions);
            p->layer_distortions = nullptr;
        }
        replace(co.layer_targets, p->layer_targets);
        p->layer_targets = nullptr;
        replace(co.layer_slopes, st->slopes);
        st->slopes = nullptr;
        co.result_layers = L;
        release_incremental(env, co);
    }
}

}  // namespace

void release_incremental_encoding(j2k_env* env, j2k_image* output) { release_incremental(env, output->coding); }

void internal_encode_j2k(j2k_env* env, const j2k_encode_args* args, j2k_image* input, j2k_image* decoded,
                         j2k_image* output, j2k_image* roi)
{
    j2k_coding_options& co = output->coding;
    // Samples read tile by tile from the input's mapped file (the decoded record
    // holds the geometry only).
    const bool from_file = (args->flags & 1) && input && file_tiles_supported(input) && decoded->channels &&
                           decoded->channel_count && !decoded->channels[0].samples;
    const int32_t k = co.incremental_layer;
    if (k > 0) {
        // A later layer: only a single-tile LRCP codestream with tile-parts is written
        // layer by layer; any other codestream came whole from the first call.
        if (!co.incremental) {
            output->data_length = 0;
            return;
        }
        encode_next_layer(env, output, k);
        return;
    }
    if (k < 0) release_incremental(env, co);
    check_encoder_parameters(env, decoded, output, from_file);
    if (co.options.progression_order == -1) co.options.progression_order = 1;
    params_options o = coding_options(output);
    // One codestream over several calls: its main header has left before the tile
    // lengths are known, so it carries no TLM.
    if (k >= 0) o.tlm = 0;
    o.fixed_point_request = args->fixed_point == 1 ? 1 : 0;
    o.worker_threads = static_cast<int32_t>(std::min<int64_t>(args->worker_threads, 256));
    const uint16_t C = static_cast<uint16_t>(decoded->channel_count);
    std::vector<params_channel_info> info(C);
    for (uint16_t c = 0; c < C; ++c) {
        const j2k_channel& ch = decoded->channels[c];
        info[c] = {ch.h_subsampling ? ch.h_subsampling : 1, ch.v_subsampling ? ch.v_subsampling : 1, ch.depth};
    }
    const uint64_t W = o.image_x_offset + decoded->width, H = o.image_y_offset + decoded->height;
    const bool ll_output = (co.raw_output_flags & (0x8 | 0x10)) != 0;

    auto* p = static_cast<coding_params*>(SafeCallocInternal(env, sizeof(coding_params)));
    // On a failure the record's blocks are released here (the status passes on).
    struct Release {
        j2k_env* env;
        coding_params* p;
        bool armed = true;
        ~Release()
        {
            if (armed)
                j2k_capture_status([&] {
                    params_destroy(env, p);
                    SafeFreeInternal(env, p);
                });
        }
    } release{env, p};
    // Preset slope thresholds are inputs; the thresholds used go to the results.
    std::vector<double> presets(static_cast<size_t>(std::max(1, o.layers)), -1.0);
    if (co.options.slope_thresholds)
        std::copy(co.options.slope_thresholds, co.options.slope_thresholds + presets.size(), presets.begin());
    auto* slopes = static_cast<double*>(SafeMallocInternal(env, presets.size() * sizeof(double)));
    std::copy(presets.begin(), presets.end(), slopes);
    o.slope_thresholds = slopes;

    params_init(env, p, -1, C, H, W, info.data(), o.binwidth_scale, &o, co.precinct_requests);
    const int32_t L = p->layer_count;
    const int32_t tiles = p->tile_count;
    const bool by_layer = p->progression_order == 0 && p->tile_partition_depth != 0;
    const int32_t depth = p->tile_partition_depth;
    j2k_output_callback callback = output->output_callback;
    void* user = output->callback_data;

    if (k == 0 && tiles == 1 && by_layer && !ll_output) {
        // One quality layer per call: prepare the tile, keep everything, write layer 0.
        params_init(env, p, 0, C, H, W, info.data(), o.binwidth_scale, &o, co.precinct_requests);
        set_tile_geometry(p, 0);
        p->tile_index = 0;
        check_levels_and_blocks(env, p);
        if (p->layer_targets) SafeFreeInternal(env, p->layer_targets);
        p->layer_targets = compute_layer_target_array(env, p, 0);
        load_tile_from(env, p, from_file, input, decoded, roi);
        if (p->psnr_target) matrix_range(p);
        forward_multi_comp_xform(env, p);
        transform_analysis(env, p);
        setup_code_blocks(env, p, 0);
        choose_binwidths(env, p);
        auto* st = static_cast<IncrementalState*>(SafeCallocInternal(env, sizeof(IncrementalState)));
        st->p = p;
        st->slopes = slopes;
        co.incremental = st;
        release.armed = false;
        st->encoder = packet_header_encoder_init(env, p, 1);
        set_output_geometry(env, decoded, output);
        encode_next_layer(env, output, 0);
        return;
    }

    // Output stream: the caller's buffer is filled at the end; a mapped output file
    // receives the bytes directly.
    uint8_t* caller = output->data;
    const uint64_t capacity = output->data_length;
    output->data = nullptr;
    output->data_length = 0;
    bytestream s;
    bytestream_init(env, &s);
    const bool mapped = (args->flags & 2) && output->path && !callback;
    if (mapped) {
        int64_t estimate = GetTargetSize(p, p->rate_targets);
        uint64_t raw = W * H * C * (depth_bits(decoded->channels[0].depth) > 8 ? 2 : 1);
        uint64_t size = estimate == 0 ? raw : estimate < 0 ? raw / 2 : 2 * static_cast<uint64_t>(estimate);
        size = std::max<uint64_t>(size, 4096);
        internal_set_memory_mapped_output_file_UNIX(env, output->path, &output->mapping, size);
        s.buffer = output->mapping.address;
        s.mapping = &output->mapping;
        s.mapped = 1;
        s.size = s.room = size;
    }

    // Tile TOC: one entry per tile-part of every tile.
    if (p->tlm && !(co.header_option & 1)) {
        int64_t total = 0;
        bool several = false;
        for (int32_t t = 0; t < tiles; ++t) {
            params_init(env, p, t, C, H, W, info.data(), o.binwidth_scale, &o, co.precinct_requests);
            set_tile_geometry(p, t);
            int32_t n = tile_parts_of_tile(p);
            if (n > 255) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
            several |= n > 1;
            total += n;
        }
        p->tlm_tile_numbers = several ? 1 : 0;
        if (total > 256 * static_cast<int64_t>(tlm_entries_per_segment(p->tlm_tile_numbers)))
            ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        p->tlm_capacity = static_cast<int32_t>(total);
        p->tlm_entries =
            static_cast<tlm_entry*>(SafeCallocInternal(env, static_cast<size_t>(total) * sizeof(tlm_entry)));
    }

    // Header continuation: a main header written by an earlier call.
    bool first = true;
    const bool wrote_main = !(co.header_option & 1);
    if (co.header_option & 1) {
        p->coding_styles = co.saved_coding_styles;
        p->quantizations = co.saved_quantizations;
        co.saved_coding_styles = nullptr;
        co.saved_quantizations = nullptr;
        first = false;
    } else {
        free_coding_style_list(env, &co.saved_coding_styles);
        free_quantization_list(env, &co.saved_quantizations);
    }

    j2k_allocator* a = env->allocator;
    bool ll_done = false;
    if (!by_layer && !ll_output) {
        // The source, when decoded candidates can be checked against it (PSNR
        // targets, tiles that decode as one value).
        bool checkable = !from_file && decoded->channels && o.image_x_offset == 0 && o.image_y_offset == 0;
        for (uint16_t c = 0; c < C && checkable; ++c) {
            const j2k_channel& ch = decoded->channels[c];
            checkable = depth_bits(ch.depth) <= 8 && !depth_signed(ch.depth) && info[c].x_subsampling == 1 &&
                        info[c].y_subsampling == 1 && (ch.samples || (decoded->raw_interleaved && c > 0));
        }
        WholeImageRate::Setup setup{env, p, &o,    co.precinct_requests,    info.data(), C,
                                    W,   H, first, !(co.header_option & 2), depth,       checkable ? decoded : nullptr};
        // An image of little detail can keep every pass at the default steps and
        // still use far less than its size target: it is coded again with steps
        // half as wide (up to three times), and the budget is spent on the finer
        // bit-planes. Steps the caller set are kept.
        const bool finer_allowed = none_preset(presets) && o.binwidth_scale == 1.0f && !o.binwidth_list && wrote_main;
        // Under a size budget the encoding starts from steps half as wide (those
        // of opj_compress): a block coded with them holds every truncation point
        // of the wider ones, one bit-plane more, and smooth images that would use
        // every pass of the wider steps (and be coded again) are coded once.
        if (finer_allowed && budget_given(p)) {
            o.binwidth_scale = 0.5f;
            free_quantization_list(env, &p->quantizations);
        }
        std::unique_ptr<WholeImageRate> kept;
        std::vector<double> chosen;
        // Written tile by tile as coded (no target anywhere): the encoding then
        // holds one tile's code-blocks at a time, not the whole image's.
        bool streamed = false;
        for (int round = 0;; ++round) {
            kept.reset();
            kept.reset(new WholeImageRate(setup));
            WholeImageRate& rate = *kept;
            for (int32_t t = 0; t < tiles; ++t) {
                j2k_poll_abort(env);
                rate.code_tile(t, [&] { load_tile_from(env, p, from_file, input, decoded, roi); });
                if (t == 0 && round == 0 && tiles > 1 && rate.choose_without_targets(presets, &chosen)) {
                    rate.reset_statistics();
                    streamed = true;
                }
                if (streamed) {
                    rate.write_tile(t, chosen, &s, callback, user);
                    if (a && a->progress) a->progress(a->user_data, static_cast<int>((t + 1) * 100LL / tiles));
                } else if (a && a->progress && round == 0) {
                    a->progress(a->user_data, static_cast<int>((t + 1) * 50LL / tiles));
                }
            }
            if (streamed) break;
            // A size target below the smallest codestream cannot be met.
            if (!rate.choose(presets, &chosen)) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
            if (!finer_allowed || round == 3 || !rate.steps_cap_quality(0.9)) break;
            o.binwidth_scale *= 0.5f;
            // The quantization markers are made again from the new steps.
            free_quantization_list(env, &p->quantizations);
        }
        WholeImageRate& rate = *kept;
        if (!streamed) {
            rate.reset_statistics();
            for (int32_t t = 0; t < tiles; ++t) {
                j2k_poll_abort(env);
                rate.write_tile(t, chosen, &s, callback, user);
                if (a && a->progress) a->progress(a->user_data, static_cast<int>(50 + (t + 1) * 50LL / tiles));
            }
        }
        // The thresholds kept for the caller are the image's, not a tile's floor.
        std::copy(chosen.begin(), chosen.begin() + std::min(chosen.size(), presets.size()), slopes);
        first = false;
    }
    for (int32_t t = 0; t < tiles && !ll_done && (by_layer || ll_output); ++t) {
        j2k_poll_abort(env);
        params_init(env, p, t, C, H, W, info.data(), o.binwidth_scale, &o, co.precinct_requests);
        set_tile_geometry(p, t);
        p->tile_index = t;
        check_levels_and_blocks(env, p);
        if (p->layer_targets) SafeFreeInternal(env, p->layer_targets);
        p->layer_targets = compute_layer_target_array(env, p, t);
        for (int ci = 0; ci < C; ++ci) {
            p->channels[ci].available_distortion = 0;
            p->channels[ci].included_distortion = 0;
            p->channels[ci].roi_shift = 0;
        }
        load_tile_from(env, p, from_file, input, decoded, roi);
        if (p->psnr_target) matrix_range(p);
        j2k_poll_abort(env);
        forward_multi_comp_xform(env, p);
        transform_analysis(env, p);
        if (ll_output) {
            ll_done = true;
            write_ll_band(env, p, decoded, output);
            break;
        }
        setup_code_blocks(env, p, 0);
        choose_binwidths(env, p);
        j2k_poll_abort(env);
        {
            // Each tile starts from the caller's slopes (the search writes its own).
            std::copy(presets.begin(), presets.end(), slopes);
            packet_header_encoder_t* enc = packet_header_encoder_init(env, p, 1);
            uint16_t sop = 0;
            int32_t closed = 0;
            for (int32_t j = 0; j < L; ++j) {
                encode_codeblocks(env, p, j);
                layerize_codeblocks_LRCP(env, p, j);
                layer_packet_table_t lt = packet_header_encoder_encode_headers_for_layer(env, p, enc, j, 1);
                j2k_poll_abort(env);
                const bool last = t == tiles - 1 && j == L - 1 && !(co.header_option & 2);
                make_codestream_LRCP(env, p, lt, L, &s, t, first && j == 0, last, callback, user, j, depth, &sop,
                                     &closed);
            }
            packet_header_encoder_destroy(env, p, enc);
        }
        first = false;
        params_cleanup(env, p);
        if (a && a->progress) a->progress(a->user_data, static_cast<int>((t + 1) * 100LL / tiles));
    }

    if (!ll_done) {
        // End of the codestream.
        if (co.header_option & 2) {
            co.saved_coding_styles = p->coding_styles;
            co.saved_quantizations = p->quantizations;
            p->coding_styles = nullptr;
            p->quantizations = nullptr;
        } else if (!by_layer) {
            write_last_marker(env, p, &s, wrote_main ? 1 : 0);
        }
        if (callback && bytestream_length(&s) > 0) call_output_callback(env, &s, bytestream_length(&s), callback, user);
        const uint64_t length = bytestream_length(&s);
        if (mapped) {
            internal_release_memory_mapped_file_UNIX(env, &output->mapping, 0, length);
            output->data_length = length;
        } else if (callback) {
            output->data_length = 0;
        } else {
            bytestream_end(&s);
            if (caller) {
                if (length <= capacity) {
                    if (length) std::memcpy(caller, s.buffer, static_cast<size_t>(length));
                    output->data = caller;
                }
                output->data_length = length;
                bytestream_free_output_buffer(env, &s);
            } else {
                output->data = s.buffer;
                output->data_length = length;
            }
        }
        // Results of the encoding for the getters.
        auto replace = [env](auto*& field, auto* value) {
            if (field) SafeFreeInternal(env, field);
            field = value;
        };
        replace(co.layer_psnr_estimates, p->layer_psnr_estimates);
        p->layer_psnr_estimates = nullptr;
        if (!p->psnr_target) {
            replace(co.layer_distortions, p->layer_distortions);
            p->layer_distortions = nullptr;
        }
        replace(co.layer_targets, p->layer_targets);
        p->layer_targets = nullptr;
        replace(co.layer_slopes, slopes);
        slopes = nullptr;
        co.result_layers = L;
        co.result_binwidth_scale = o.binwidth_scale != co.options.binwidth_scale ? o.binwidth_scale : 0.0f;
        set_output_geometry(env, decoded, output);
    } else if (caller) {
        output->data = caller;
        output->data_length = capacity;
    }
    if (slopes) SafeFreeInternal(env, slopes);
    if (p->layer_psnr_estimates) SafeFreeInternal(env, p->layer_psnr_estimates);
    if (p->layer_distortions) SafeFreeInternal(env, p->layer_distortions);
    p->layer_psnr_estimates = nullptr;
    p->layer_distortions = nullptr;
    release.armed = false;
    params_destroy(env, p);
    SafeFreeInternal(env, p);
    if (ll_done) {
        if (co.raw_output_flags & 0x10)
            internal_encode_raw_interleaved(env, decoded, output, args->raw_option);
        else
            internal_encode_raw_noninterleaved(env, decoded, output, args->raw_option);
    }
}

}  // namespace qxj2k
