/*
 * Runs the spatial wavelet transforms of each channel tile in place on its matrix and builds the
 * per-channel band lists with their weights. channel_tile_rect gives the tile rectangle, and
 * level_region turns it into the sample lattice of one level (count, first offset, step, parity)
 * for the 9/7 float, 9/7 fixed-point and 5/3 integer kernels. Analysis runs levels from full
 * resolution down and then rebuilds every band list. Synthesis runs from the coarsest level up,
 * either serially or in row and column passes over a worker pool. The file also counts precincts
 * and lists those meeting a region, builds row tables over flat buffers, and applies a wavelet
 * across groups of channels at each sample position.
 */
#include "j2k/core/Transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "j2k/core/Arrays.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/Wavelet.h"
#include "j2k/core/WorkerPool.h"

namespace qxj2k {

// Rows are indexed by level, clamped to 0..32 by make_subband_list_ZS_FXPT. That function reads
// column 0 for LL, 1 for HL, 2 for LH and 3 for HH.
const float scaling_factors_97[33][4] = {
    {1, 1, 1, 1},
    {0.7566641f, 1, 1, 1.32259f},
    {0.5725406f, 0.756664f, 0.756664f, 1},
    {0.8664418f, 1.145081f, 1.145081f, 1.514328f},
    {0.6556054f, 0.8664417f, 0.8664417f, 1.145081f},
    {0.9921462f, 1.311211f, 1.311211f, 1.732883f},
    {0.7507215f, 0.992146f, 0.992146f, 1.31121f},
    {0.5680439f, 0.7507213f, 0.7507213f, 0.9921458f},
    {0.859637f, 1.136088f, 1.136088f, 1.501442f},
    {0.6504564f, 0.8596368f, 0.8596368f, 1.136088f},
    {0.9843541f, 1.300913f, 1.300913f, 1.719273f},
    {0.7448254f, 0.9843539f, 0.9843539f, 1.300912f},
    {0.5635827f, 0.7448253f, 0.7448253f, 0.9843537f},
    {0.8528856f, 1.127165f, 1.127165f, 1.48965f},
    {0.6453479f, 0.8528854f, 0.8528854f, 1.127165f},
    {0.9766232f, 1.290696f, 1.290696f, 1.70577f},
    {0.7389758f, 0.976623f, 0.976623f, 1.290695f},
    {0.5591564f, 0.7389756f, 0.7389756f, 0.9766228f},
    {0.8461872f, 1.118313f, 1.118313f, 1.477951f},
    {0.6402795f, 0.8461871f, 0.8461871f, 1.118312f},
    {0.968953f, 1.280559f, 1.280559f, 1.692374f},
    {0.733172f, 0.9689528f, 0.9689528f, 1.280558f},
    {0.5547649f, 0.7331718f, 0.7331718f, 0.9689527f},
    {0.8395414f, 1.10953f, 1.10953f, 1.466343f},
    {0.6352509f, 0.8395413f, 0.8395413f, 1.109529f},
    {0.9613431f, 1.270501f, 1.270501f, 1.679082f},
    {0.7274138f, 0.9613429f, 0.9613429f, 1.270501f},
    {0.5504079f, 0.7274137f, 0.7274137f, 0.9613427f},
    {0.8329479f, 1.100816f, 1.100816f, 1.454827f},
    {0.6302617f, 0.8329477f, 0.8329477f, 1.100815f},
    {0.9537929f, 1.260523f, 1.260523f, 1.665895f},
    {0.7217008f, 0.9537927f, 0.9537927f, 1.260523f},
    {0.5460851f, 0.7217007f, 0.7217007f, 0.9537925f},
};

namespace {

constexpr float kK = 1.2301741f;
// kInvK is the reciprocal of kK and kInvK2 its square, both rounded to float.
constexpr float kInvK = 0.8128931f;
constexpr float kInvK2 = 0.66079515f;

// b must be positive. Rounds toward negative infinity: floor_div(-3, 2) = -(4 / 2) = -2, so
// ceil_div(-3, 2) = -1 and pos_mod(-3, 4) = 1.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }
int64_t pos_mod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

// Row stride the filters are given: 9/7 rows are the tile width; 5/3 rows are
// rounded up to an even length (a multiple of 4 for 16-bit coefficients).
int32_t matrix_stride(const channel_params* c)
{
    // Example: a 5/3 tile 5 wide gets stride 6, or 8 with 16-bit coefficients.
    int64_t w = static_cast<int64_t>(c->tile_width);
    if (c->filter != 1 || c->unpadded) return static_cast<int32_t>(w);
    return static_cast<int32_t>(c->coeff16 ? (w + 3) & ~int64_t(3) : (w + 1) & ~int64_t(1));
}

// Sample count per direction at one level, matrix offset of the first sample, the 2^s step, and
// the parity of the level's first coordinate.
struct LevelRegion {
    int32_t rows, cols, first_row, first_col, step, vparity, hparity;
};

// Distance between neighbouring samples of a level-s band in the tile matrix,
// 2^s. The standard allows 32 levels; from level 31 on a band of any tile that
// fits in memory holds at most one sample per direction, so the step only ever
// multiplies index 0 there and is kept at 2^30 to stay a 32-bit value.
int32_t level_step(int s) { return static_cast<int32_t>(int64_t(1) << std::min(s, 30)); }

// Region of level s (0 = the full resolution) of a channel tile.
LevelRegion level_region(const channel_rect& r, int s)
{
    // Example: y0 = 3, y1 = 10, s = 1 gives A = 2, rows = 5 - 2 = 3 and vparity 0. Coordinate 3 is
    // odd at k = 0, so first_row = 1, and the low-pass rows sit at matrix rows 1, 3 and 5,
    // coordinates 4, 6 and 8.
    int64_t d = int64_t(1) << s;
    int64_t A = ceil_div(r.y0, d), B = ceil_div(r.x0, d);
    LevelRegion g;
    g.rows = static_cast<int32_t>(ceil_div(r.y1, d) - A);
    g.cols = static_cast<int32_t>(ceil_div(r.x1, d) - B);
    g.step = level_step(s);
    g.vparity = static_cast<int>(A & 1);
    g.hparity = static_cast<int>(B & 1);
    // The low-pass lattice of each finer level starts one step further when that
    // level's first coordinate was odd.
    g.first_row = g.first_col = 0;
    for (int k = 0; k < s; ++k) {
        int64_t dk = int64_t(1) << k;
        if (ceil_div(r.y0, dk) & 1) g.first_row += static_cast<int32_t>(dk);
        if (ceil_div(r.x0, dk) & 1) g.first_col += static_cast<int32_t>(dk);
    }
    return g;
}

size_t work_bytes(const coding_params* p)
{
    // One buffer serves every channel, so it is sized for the widest tile; callers add 16 bytes.
    size_t bytes = 0;
    for (int c = 0; c < p->channel_count; ++c) {
        const channel_params& ch = p->channels[c];
        size_t b = 12 * static_cast<size_t>(ch.tile_width) + (ch.filter == 1 ? 180 : 0);
        bytes = std::max(bytes, b);
    }
    return bytes;
}

bool any_97(const coding_params* p)
{
    for (int c = 0; c < p->channel_count; ++c)
        if (p->channels[c].filter == 0) return true;
    return false;
}

// Band sizes and first positions of ISO/IEC 15444-1 B.5 along one direction.
void band_axis(int64_t origin, int64_t extent, int level, bool high, int32_t* size, int32_t* first)
{
    // Example: origin 3, extent 7, level 1. The high band has off 1, size ceil(9/2) - ceil(2/2) =
    // 4 and first 0. The low band has size 5 - 2 = 3 and first pos_mod(-3, 2) = 1.
    int64_t d = int64_t(1) << level;
    int64_t off = high ? d / 2 : 0;
    *size = static_cast<int32_t>(ceil_div(origin + extent - off, d) - ceil_div(origin - off, d));
    *first = static_cast<int32_t>(pos_mod(off - origin, d));
}

// The type, level, steps, size and first position of one band of the rectangle.
void shape_band(const channel_rect& r, int level, int32_t type, subband_t* b)
{
    const bool ll = type == BAND_LL;
    b->type = type;
    b->level = level;
    b->row_step = b->col_step = level_step(level);
    // Vertically high for HH and LH, horizontally high for HH and HL.
    band_axis(r.y0, r.y1 - r.y0, level, !ll && type != BAND_HL, &b->height, &b->first_row);
    band_axis(r.x0, r.x1 - r.x0, level, !ll && type != BAND_LH, &b->width, &b->first_col);
}

// Builds the list; weight(level, type) gives each band's weight, ll its LL weight.
template <class Weight> subband_t* build_list(j2k_env* env, coding_params* p, int32_t channel, Weight weight, float ll)
{
    // The array holds 3L + 2 entries: the head, then HH, LH and HL for each level from 1 to L,
    // then LL at level L. Example: L = 2 gives 8 entries with LL at index 7.
    channel_params* c = &p->channels[channel];
    int L = c->levels;
    auto* list = static_cast<subband_t*>(SafeCallocInternal(env, (3 * L + 2) * sizeof(subband_t)));
    const channel_rect r = channel_tile_rect(p, c);
    subband_t* head = &list[0];
    head->type = BAND_HEAD;
    head->height = static_cast<int32_t>(c->tile_height);
    head->width = static_cast<int32_t>(c->tile_width);
    head->row_step = head->col_step = 1;
    head->weight = 1.0f;
    int k = 1;
    for (int i = 1; i <= L; ++i) {
        for (int32_t type : {BAND_HH, BAND_LH, BAND_HL}) {
            subband_t* b = &list[k++];
            shape_band(r, i, type, b);
            b->weight = weight(i, type);
        }
    }
    subband_t* b = &list[k];
    shape_band(r, L, BAND_LL, b);
    b->weight = ll;
    // Links run over one array, so freeing the first entry frees the whole list.
    for (int i = 0; i <= k; ++i) {
        list[i].prev = i ? &list[i - 1] : nullptr;
        list[i].next = i < k ? &list[i + 1] : nullptr;
    }
    return list;
}

}  // namespace

subband_t band_shape(const coding_params* p, const channel_params* c, int level, int32_t type)
{
    // Same geometry as a list entry, with zero weight, links and code blocks.
    subband_t b{};
    shape_band(channel_tile_rect(p, c), level, type, &b);
    return b;
}

channel_rect channel_tile_rect(const coding_params* p, const channel_params* c)
{
    channel_rect r;
    // A zero subsampling counts as 1. Example: tile x origin 5 with subsampling 2 gives x0 = 3.
    uint64_t xs = c->x_subsampling ? c->x_subsampling : 1;
    uint64_t ys = c->y_subsampling ? c->y_subsampling : 1;
    r.x0 = ceil_div(static_cast<int64_t>(p->tile_x_origin), static_cast<int64_t>(xs));
    r.y0 = ceil_div(static_cast<int64_t>(p->tile_y_origin), static_cast<int64_t>(ys));
    r.x1 = r.x0 + static_cast<int64_t>(c->tile_width);
    r.y1 = r.y0 + static_cast<int64_t>(c->tile_height);
    return r;
}

subband_t* make_subband_list(j2k_env* env, coding_params* p, int32_t channel, bool decoding)
{
    channel_params* c = &p->channels[channel];
    // 5/3 bands all weigh 1.
    if (c->filter == 1)
        return build_list(
            env, p, channel, [](int, int32_t) { return 1.0f; }, 1.0f);
    // The decoder that synthesises only down to level R restarts the running factor
    // there; the encoder (resolution level 0 or 1) never does.
    int R = std::max(1, p->resolution_level);
    // Example: 3 levels with R = 2. Level 1 gets 1; h resets at level 2, which gets 1; level 3
    // gets kInvK2, and the LL weight ends at kInvK2 squared.
    std::vector<float> factor(c->levels + 2, 1.0f);  // h before level i
    float h = 1.0f;
    for (int i = 1; i <= c->levels; ++i) {
        if (i == R) h = 1.0f;
        factor[i] = h;
        h = kInvK2 * h;
    }
    // When R is one past the deepest level, the LL weight restarts at 1.
    if (R == c->levels + 1) h = 1.0f;
    // The decoder scales the high-pass samples of each level by 2/K rounded to
    // 1.625732422, as OpenJPEG and Grok do, not by 2/K exactly: 3.3e-5 of a
    // sample's value, a few codes at 16 bits, where the peers agree with each
    // other. The encoder keeps the exact constant.
    const float high = decoding ? static_cast<float>(1.625732422 * 1.230174104914001 / 2.0) : 1.0f;
    return build_list(
        env, p, channel,
        [&factor, high](int i, int32_t type) {
            // With high = 1 (encoder) and factor 1, HH weighs kK squared and HL and LH weigh kInvK
            // * kK.
            return type == BAND_HH ? kK * kK * factor[i] / (high * high) : kInvK * kK * factor[i] / high;
        },
        h);
}

subband_t* make_subband_list_ZS_FXPT(j2k_env* env, coding_params* p, int32_t channel, int kind)
{
    int L = p->channels[channel].levels;
    // Kind 3 moves rows down by R - 1. Example: with R = 3, level 1 reads row 0 and level 4 reads
    // row 2.
    int shift = kind == 3 ? std::max(1, p->resolution_level) - 1 : 0;
    auto row = [shift](int i) { return std::min(32, std::max(0, i - shift)); };
    auto weight = [&row](int i, int32_t type) {
        const float* f = scaling_factors_97[row(i)];
        return type == BAND_HH ? f[3] : type == BAND_HL ? f[1] : f[2];
    };
    return build_list(env, p, channel, weight, scaling_factors_97[row(L)][0]);
}

void free_subband_list(j2k_env* env, channel_params* c)
{
    // Frees each band's code blocks, then the single array holding all bands. The pointer is
    // cleared, so a second call does nothing.
    if (!c->subbands) return;
    for (subband_t* b = c->subbands; b; b = b->next)
        if (b->code_blocks) SafeFreeInternal(env, b->code_blocks);
    SafeFreeInternal(env, c->subbands);
    c->subbands = nullptr;
}

void transform_analysis(j2k_env* env, coding_params* p)
{
    // One buffer, sized for the widest channel, serves every channel and level.
    void* work = SafeMallocInternal(env, work_bytes(p) + 16);
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        if (!c->matrix) continue;
        channel_rect r = channel_tile_rect(p, c);
        int32_t stride = matrix_stride(c);
        for (int s = 0; s < c->levels; ++s) {
            LevelRegion g = level_region(r, s);
            // Once a level is empty every coarser one is too, because ceil(ceil(y / d) / 2) =
            // ceil(y / 2d), so the loop stops.
            if (g.rows <= 0 || g.cols <= 0) break;
            j2k_poll_abort(env);
            // Only channel 0 carries the ROI mask, grown on the same lattice as its coefficients.
            bool mask = ci == 0 && p->roi_mask;
            if (c->filter == 0 && p->fixed_point) {
                F_bi97_Transform_MuxFixed16(reinterpret_cast<int16_t**>(c->matrix), stride, g.rows, g.first_row, g.step,
                                            g.cols, g.first_col, g.step, g.vparity, g.hparity,
                                            static_cast<int16_t*>(work), scaling_shift_97[s + 1]);
            } else if (c->filter == 0) {
                F_bi97_Transform_Mux(reinterpret_cast<float**>(c->matrix), stride, g.rows, g.first_row, g.step, g.cols,
                                     g.first_col, g.step, g.vparity, g.hparity, static_cast<float*>(work));
                if (mask)
                    Grow_Mask_97_Mux(p->roi_mask, stride, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                     g.vparity, g.hparity, static_cast<uint8_t*>(work));
            } else {
                I_bi53_Transform_Mux(reinterpret_cast<int32_t**>(c->matrix), stride, g.rows, g.first_row, g.step,
                                     g.cols, g.first_col, g.step, g.vparity, g.hparity, static_cast<int32_t*>(work));
                if (mask)
                    Grow_Mask_53_Mux(p->roi_mask, stride, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                     g.vparity, g.hparity, static_cast<uint8_t*>(work));
            }
        }
    }
    SafeFreeInternal(env, work);
    // Lists are rebuilt after the transform. When any channel is 9/7 in fixed point, every
    // channel, 5/3 ones included, gets the kind-2 fixed-point list.
    bool fixed_lists = p->fixed_point && any_97(p);
    for (int ci = 0; ci < p->channel_count; ++ci) {
        free_subband_list(env, &p->channels[ci]);
        p->channels[ci].subbands =
            fixed_lists ? make_subband_list_ZS_FXPT(env, p, ci, 2) : make_subband_list(env, p, ci);
    }
}

namespace {

// Whether the inverse 5/3 levels of a channel may lift in 32 bits: a decoded
// coefficient is below 2^B in magnitude (B the largest bit-plane count of the
// channel's blocks), and a lifting step on samples below M gives samples below
// 2.5 M + 3 (the low step adds at most M / 2 + 2, the high step the new low
// samples' mean and 1), two steps a level.
bool lifts_in_32_bits(const channel_params* c)
{
    // B is taken over all blocks of every band.
    int32_t bits = 0;
    for (const subband_t* b = c->subbands; b; b = b->next)
        for (int32_t i = 0; b->code_blocks && i < b->cb_count; ++i) bits = std::max(bits, b->code_blocks[i].bitplanes);
    if (bits >= 30) return false;
    double bound = std::ldexp(1.0, bits);
    // Example: B = 10 and one level gives 1024, then 2563, then 6410.5, far below 2^30; each level
    // multiplies the bound by about 6.25.
    for (int level = 0; level < c->levels; ++level)
        for (int step = 0; step < 2; ++step) bound = 2.5 * bound + 3;
    return bound < std::ldexp(1.0, 30);
}

}  // namespace

void transform_synthesis(j2k_env* env, coding_params* p)
{
    void* work = SafeMallocInternal(env, work_bytes(p) + 16);
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        // A channel without a band list received no packet data: its coefficients
        // are zero, and so are its samples after any number of levels.
        if (!c->levels || !c->matrix || c->not_wanted || !c->subbands) continue;
        channel_rect r = channel_tile_rect(p, c);
        int32_t stride = matrix_stride(c);
        // Computed once per channel and passed to every 5/3 level.
        const bool narrow = c->filter == 1 && lifts_in_32_bits(c);
        for (int s = c->levels - 1; s >= 0; --s) {
            j2k_poll_abort(env);
            LevelRegion g = level_region(r, s);
            // Levels run from coarse to fine, so an empty coarse level is skipped while the finer
            // ones still run.
            if (g.rows <= 0 || g.cols <= 0) continue;
            if (c->filter == 0 && p->fixed_point)
                F_bi97_InvTransform_MuxFixed16(reinterpret_cast<int16_t**>(c->matrix), stride, g.rows, g.first_row,
                                               g.step, g.cols, g.first_col, g.step, g.vparity, g.hparity,
                                               static_cast<int16_t*>(work), scaling_shift_97[s + 1]);
            else if (c->filter == 0)
                F_bi97_InvTransform_Mux(reinterpret_cast<float**>(c->matrix), stride, g.rows, g.first_row, g.step,
                                        g.cols, g.first_col, g.step, g.vparity, g.hparity, static_cast<float*>(work));
            else
                I_bi53_InvTransform_Mux(reinterpret_cast<int32_t**>(c->matrix), stride, g.rows, g.first_row, g.step,
                                        g.cols, g.first_col, g.step, g.vparity, g.hparity, static_cast<int32_t*>(work),
                                        narrow);
        }
    }
    SafeFreeInternal(env, work);
}

void transform_synthesis_parallel(j2k_env* env, coding_params* p, WorkerPool* pool)
{
    // One chunk of one pass for one channel at one level: row or column indices in [begin, end).
    struct Job {
        channel_params* c;
        LevelRegion g;
        int32_t stride, begin, end;
        bool narrow;
    };
    // most and widest cover only the channels that will be transformed.
    int most = 0;
    int32_t widest = 0;
    for (int ci = 0; ci < p->channel_count; ++ci) {
        const channel_params* c = &p->channels[ci];
        if (!c->levels || !c->matrix || c->not_wanted || !c->subbands) continue;
        most = std::max<int>(most, c->levels);
        widest = std::max<int32_t>(widest, static_cast<int32_t>(c->tile_width));
    }
    // One work buffer per pool thread. Float elements are at least as wide as int16 and int32
    // samples, so one buffer serves all three kernels.
    const int threads = pool->size();
    std::vector<std::vector<float>> work(static_cast<size_t>(threads),
                                         std::vector<float>(static_cast<size_t>(widest) + 16));
    std::vector<Job> jobs;
    // A channel with fewer levels joins only once s falls below its level count.
    for (int s = most - 1; s >= 0; --s) {
        j2k_poll_abort(env);
        // Half 0 runs the horizontal kernels over row chunks and half 1 the vertical kernels over
        // column chunks. Each pass finishes across the pool before the next one starts.
        for (int half = 0; half < 2; ++half) {
            jobs.clear();
            for (int ci = 0; ci < p->channel_count; ++ci) {
                channel_params* c = &p->channels[ci];
                if (!c->levels || !c->matrix || c->not_wanted || !c->subbands || s >= c->levels) continue;
                LevelRegion g = level_region(channel_tile_rect(p, c), s);
                if (g.rows <= 0 || g.cols <= 0) continue;
                const int32_t span = half == 0 ? g.rows : g.cols;
                // Rows in a few chunks per thread; columns in chunks of whole cache lines.
                int32_t chunk = std::max<int32_t>(half == 0 ? 4 : 32, span / (4 * threads) + 1);
                // Example: 1000 columns and 4 threads give max(32, 63) = 63, rounded to 64. For
                // 1000 rows the chunk is also 63, which makes 16 jobs.
                if (half == 1) chunk = (chunk + 15) & ~15;
                const bool narrow = c->filter == 1 && lifts_in_32_bits(c);
                for (int32_t b = 0; b < span; b += chunk)
                    jobs.push_back({c, g, matrix_stride(c), b, std::min(span, b + chunk), narrow});
            }
            // Every channel's chunks for this level and half go in one batch. The job reads s and
            // half by reference, which stay fixed until run returns.
            int status = pool->run(jobs.size(), [&](size_t i, int thread) {
                const Job& j = jobs[i];
                const channel_params* c = j.c;
                const LevelRegion& g = j.g;
                void* w = work[static_cast<size_t>(thread)].data();
                if (c->filter == 0 && p->fixed_point) {
                    auto** m = reinterpret_cast<int16_t**>(c->matrix);
                    if (half == 0)
                        F_bi97_InvTransform_HorizontalFixed16(m, g.rows, g.first_row, g.step, g.cols, g.first_col,
                                                              g.step, g.hparity, j.begin, j.end,
                                                              static_cast<int16_t*>(w), scaling_shift_97[s + 1]);
                    else
                        F_bi97_InvTransform_VerticalFixed16(m, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                                            g.vparity, j.begin, j.end);
                } else if (c->filter == 0) {
                    auto** m = reinterpret_cast<float**>(c->matrix);
                    if (half == 0)
                        F_bi97_InvTransform_Horizontal(m, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                                       g.hparity, j.begin, j.end, static_cast<float*>(w));
                    else
                        F_bi97_InvTransform_Vertical(m, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                                     g.vparity, j.begin, j.end);
                } else {
                    auto** m = reinterpret_cast<int32_t**>(c->matrix);
                    if (half == 0)
                        I_bi53_InvTransform_Horizontal(m, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                                       g.hparity, j.begin, j.end, static_cast<int32_t*>(w), j.narrow);
                    else
                        I_bi53_InvTransform_Vertical(m, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                                     g.vparity, j.begin, j.end, j.narrow);
                }
            });
            // A non-zero status from the pool ends decoding through ErrorExit.
            if (status) ErrorExit(env, status);
        }
    }
}

namespace {

struct ResolutionRange {
    int64_t x0, x1, y0, y1;
};

ResolutionRange resolution_range(const channel_rect& r, int s)
{
    int64_t d = int64_t(1) << s;
    // Resolution bounds at level s, in the order x0, x1, y0, y1.
    return {ceil_div(r.x0, d), ceil_div(r.x1, d), ceil_div(r.y0, d), ceil_div(r.y1, d)};
}

int64_t precincts_across(int64_t start, int64_t end, int e)
{
    // Counts the 2^e-wide cells that [start, end) touches; an empty range has none. Example: start
    // 3, end 10, e = 2 gives 3 - 0 = 3.
    if (end <= start) return 0;
    int64_t d = int64_t(1) << e;
    return ceil_div(end, d) - floor_div(start, d);
}

}  // namespace

void set_num_precincts(coding_params* p, int32_t** counts)
{
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        channel_rect r = channel_tile_rect(p, c);
        // res 0 is the lowest resolution, at level s = levels - res. counts needs levels + 1
        // entries for each channel.
        for (int res = 0; res <= c->levels; ++res) {
            ResolutionRange g = resolution_range(r, c->levels - res);
            counts[ci][res] = static_cast<int32_t>(precincts_across(g.x0, g.x1, c->precinct_x_exp[res]) *
                                                   precincts_across(g.y0, g.y1, c->precinct_y_exp[res]));
        }
    }
}

void get_precincts_in_region(j2k_env* env, coding_params* p, int32_t* count, uint32_t** ids)
{
    int max_levels = 0;
    for (int ci = 0; ci < p->channel_count; ++ci) max_levels = std::max<int>(max_levels, p->channels[ci].levels);
    // counts is used only to offset the precinct numbers into later resolutions.
    auto** counts =
        reinterpret_cast<int32_t**>(Alloc2DInternal(env, p->channel_count, max_levels + 1, sizeof(int32_t), 1));
    if (counts) set_num_precincts(p, counts);
    int first = p->first_channel < 0 ? 0 : p->first_channel;
    int end = p->first_channel < 0 ? p->channel_count : std::min<int>(p->end_channel, p->channel_count);
    int R = std::max(1, p->resolution_level);

    std::vector<uint32_t> found;
    int64_t total = 0;
    // Pass 0 only counts; pass 1 collects identifiers, and only when ids was given and something
    // was found.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && (!ids || total == 0)) break;
        for (int ci = first; ci < end; ++ci) {
            channel_params* c = &p->channels[ci];
            channel_rect r = channel_tile_rect(p, c);
            int64_t lower = 0;  // precincts of the lower resolutions
            // Only the resolutions that resolution level R uses. Example: 5 levels with R = 2
            // cover res 0 to 4.
            for (int res = 0; res <= c->levels - R + 1 && res <= c->levels; ++res) {
                int s = c->levels - res;
                int64_t d = int64_t(1) << s;
                ResolutionRange g = resolution_range(r, s);
                // The region [x0, x1) x [y0, y1) lies on the reference grid: on the channel's
                // resolution it spans ceil(x / (subsampling * 2^s)) (ISO/IEC 15444-1 B.5).
                int64_t dx = d * static_cast<int64_t>(c->x_subsampling ? c->x_subsampling : 1);
                int64_t dy = d * static_cast<int64_t>(c->y_subsampling ? c->y_subsampling : 1);
                int64_t ix0 = std::max(g.x0, ceil_div(static_cast<int64_t>(p->region_x0), dx));
                int64_t ix1 = std::min(g.x1, ceil_div(static_cast<int64_t>(p->region_x1), dx));
                int64_t iy0 = std::max(g.y0, ceil_div(static_cast<int64_t>(p->region_y0), dy));
                int64_t iy1 = std::min(g.y1, ceil_div(static_cast<int64_t>(p->region_y1), dy));
                int ex = c->precinct_x_exp[res], ey = c->precinct_y_exp[res];
                int64_t across = precincts_across(g.x0, g.x1, ex);
                if (ix0 < ix1 && iy0 < iy1) {
                    // Precinct indices are relative to the first precinct of the resolution, the
                    // cell holding g.x0.
                    int64_t px0 = floor_div(ix0, int64_t(1) << ex) - floor_div(g.x0, int64_t(1) << ex);
                    int64_t px1 = ceil_div(ix1, int64_t(1) << ex) - floor_div(g.x0, int64_t(1) << ex);
                    int64_t py0 = floor_div(iy0, int64_t(1) << ey) - floor_div(g.y0, int64_t(1) << ey);
                    int64_t py1 = ceil_div(iy1, int64_t(1) << ey) - floor_div(g.y0, int64_t(1) << ey);
                    if (pass == 0)
                        total += (px1 - px0) * (py1 - py0);
                    else
                        for (int64_t py = py0; py < py1; ++py)
                            for (int64_t px = px0; px < px1; ++px) {
                                int64_t q = lower + py * across + px;
                                // Channels interleave inside each precinct index, and tiles inside
                                // that. Example: 2 channels, 4 tiles, tile 1, channel 1, q = 3
                                // gives 1 + (1 + 6) * 4 = 29.
                                found.push_back(static_cast<uint32_t>(p->tile_index + (ci + q * p->channel_count) *
                                                                                          int64_t(p->tile_count)));
                            }
                }
                // Without counts, lower stays 0.
                lower += counts ? counts[ci][res] : 0;
            }
        }
    }
    Free2D(env, counts);
    *count = static_cast<int32_t>(total);
    if (ids) {
        *ids = nullptr;
        if (total) {
            *ids = static_cast<uint32_t*>(SafeMallocInternal(env, found.size() * sizeof(uint32_t)));
            std::memcpy(*ids, found.data(), found.size() * sizeof(uint32_t));
        }
    }
}

void** map_2d_buffer(j2k_env* env, void* buffer, size_t rows, size_t columns, size_t element)
{
    // Any zero dimension yields no table.
    if (rows == 0 || columns == 0 || element == 0) return nullptr;
    auto** table = static_cast<void**>(SafeMallocInternal(env, rows * sizeof(void*)));
    // No copy: row r starts r * columns * element bytes into buffer. Example: 4 columns of 2 bytes
    // put rows at offsets 0, 8 and 16.
    for (size_t r = 0; r < rows; ++r) table[r] = static_cast<unsigned char*>(buffer) + r * columns * element;
    return table;
}

// ---- wavelet along the channels ----

namespace {

struct Group {
    // First channel of the group, number of channels, and levels of the wavelet along the
    // channels.
    int first, size, levels;
};

std::vector<Group> channel_groups(const coding_params* p)
{
    std::vector<Group> groups;
    // A group size of 0 or less makes one group of all channels; the last group may be short.
    // Example: 10 channels in groups of 4 give sizes 4, 4 and 2.
    int gs = p->group_size > 0 ? p->group_size : p->channel_count;
    for (int g = 0, first = 0; first < p->channel_count; ++g, first += gs)
        groups.push_back({first, std::min(gs, p->channel_count - first), p->group_levels ? p->group_levels[g] : 0});
    return groups;
}

// Channel weights of the 9/7 transform along the channels.
void set_mct_weights(coding_params* p, const std::vector<Group>& groups)
{
    // At level j the channels from low to m form that level's high band. Example: size 5 with 2
    // levels gives channels 3 and 4 weight kK, channel 2 weight 1, and channels 0 and 1 kK to the
    // power -2.
    for (const Group& g : groups) {
        int m = g.size;
        for (int j = 0; j < g.levels; ++j) {
            int low = (m + 1) / 2;
            float w = 1.0f;
            for (int k = 0; k < j - 1; ++k) w /= kK;
            if (j == 0) w = kK;
            for (int c = low; c < m; ++c) p->channels[g.first + c].mct_weight = w;
            m = low;
        }
        float w = 1.0f;
        for (int k = 0; k < g.levels; ++k) w /= kK;
        for (int c = 0; c < m; ++c) p->channels[g.first + c].mct_weight = w;
    }
}

template <class T> T& sample(coding_params* p, int channel, int64_t row, int64_t col)
{
    return reinterpret_cast<T**>(p->channels[channel].matrix)[row][col];
}

template <class T, class Forward>
void forward_groups(coding_params* p, const std::vector<Group>& groups, bool weighted, Forward fwd)
{
    // Every channel is walked over channel 0's tile size, so all must share it.
    const channel_params& c0 = p->channels[0];
    std::vector<T> v, tmp;
    for (int64_t row = 0; row < static_cast<int64_t>(c0.tile_height); ++row)
        for (int64_t col = 0; col < static_cast<int64_t>(c0.tile_width); ++col)
            for (const Group& g : groups) {
                v.resize(g.size);
                tmp.resize(g.size);
                for (int k = 0; k < g.size; ++k) v[k] = sample<T>(p, g.first + k, row, col);
                int m = g.size;
                for (int j = 0; j < g.levels; ++j) {
                    // fwd leaves low and high samples interleaved. Even positions pack to the
                    // front for the next level; odd ones go straight to channels low to m - 1.
                    // Example: m = 5 keeps v[0..2] = tmp[0, 2, 4] and writes tmp[1] and tmp[3] to
                    // channels 3 and 4.
                    fwd(v.data(), m);
                    int low = (m + 1) / 2;
                    for (int k = 0; k < m; ++k) tmp[k] = v[k];
                    for (int k = 0; k < low; ++k) v[k] = tmp[2 * k];
                    for (int k = low; k < m; ++k) {
                        T x = tmp[2 * (k - low) + 1];
                        if (weighted) x = static_cast<T>(x * p->channels[g.first + k].mct_weight);
                        sample<T>(p, g.first + k, row, col) = x;
                    }
                    m = low;
                }
                for (int k = 0; k < m; ++k) {
                    T x = v[k];
                    if (weighted) x = static_cast<T>(x * p->channels[g.first + k].mct_weight);
                    sample<T>(p, g.first + k, row, col) = x;
                }
            }
}

template <class T, class Inverse>
void inverse_groups(coding_params* p, const std::vector<Group>& groups, int skip, Inverse inv)
{
    const channel_params& c0 = p->channels[0];
    std::vector<T> v, tmp;
    std::vector<int> lengths;
    for (int64_t row = 0; row < static_cast<int64_t>(c0.tile_height); ++row)
        for (int64_t col = 0; col < static_cast<int64_t>(c0.tile_width); ++col)
            for (const Group& g : groups) {
                v.resize(g.size);
                tmp.resize(g.size);
                for (int k = 0; k < g.size; ++k) v[k] = sample<T>(p, g.first + k, row, col);
                lengths.clear();
                // lengths[j] is the number of channels the level-j step spans.
                for (int j = 0, m = g.size; j < g.levels; ++j, m = (m + 1) / 2) lengths.push_back(m);
                // Levels below skip stay un-inverted, leaving low-band results in the leading
                // channels.
                for (int j = g.levels - 1; j >= skip; --j) {
                    int m = lengths[j], low = (m + 1) / 2;
                    for (int k = 0; k < m; ++k) tmp[k] = v[k];
                    for (int k = 0; k < low; ++k) v[2 * k] = tmp[k];
                    for (int k = low; k < m; ++k) v[2 * (k - low) + 1] = tmp[k];
                    inv(v.data(), m);
                }
                for (int k = 0; k < g.size; ++k) sample<T>(p, g.first + k, row, col) = v[k];
            }
}

}  // namespace

void forward_multi_comp_xform(j2k_env*, coding_params* p)
{
    // Only kind 4 applies; channel 0's filter picks the path, and any other filter leaves the
    // samples alone.
    if (p->mct_kind != 4 || p->channel_count == 0) return;
    auto groups = channel_groups(p);
    int filter = p->channels[0].filter;
    if (filter == 1) {
        forward_groups<int32_t>(p, groups, false, [](int32_t* v, int n) { I_bi53_Transform_Mux_1D(v, n, 1, 0); });
    } else if (filter == 0) {
        set_mct_weights(p, groups);
        forward_groups<float>(p, groups, true, [](float* v, int n) { F_bi97_Transform_Mux_1D(v, n, 1, 0); });
    } else {
        return;
    }
    for (const Group& g : groups) {
        // Channels from ceil(size / 2^levels) on are high band at some level. Example: size 5 with
        // 2 levels gives channels 2 to 4. Each gets the low seven bits of first_depth raised by
        // one, with the top bit kept.
        int first_high = static_cast<int>(ceil_div(g.size, int64_t(1) << std::min(g.levels, 62)));
        for (int k = first_high; k < g.size; ++k) {
            uint8_t& d = p->channels[g.first + k].first_depth;
            d = static_cast<uint8_t>((d & 0x80) | ((d & 0x7F) + 1));
        }
    }
}

void inverse_multi_comp_xform(j2k_env*, coding_params* p)
{
    if (p->mct_kind != 4 || p->channel_count == 0) return;
    auto groups = channel_groups(p);
    // A reduced component resolution r leaves the r - 1 finest channel levels un-inverted.
    int skip = (p->mct_resolution >= 0 && !p->mct_full_resolution) ? std::max(0, p->mct_resolution - 1) : 0;
    int filter = p->channels[0].filter;
    if (filter == 1) {
        inverse_groups<int32_t>(p, groups, skip, [](int32_t* v, int n) { I_bi53_InvTransform_Mux_1D(v, n, 1, 0); });
    } else if (filter == 0) {
        // The forward weights are divided out before the inverse lifting.
        set_mct_weights(p, groups);
        for (int ci = 0; ci < p->channel_count; ++ci) {
            channel_params* c = &p->channels[ci];
            for (uint64_t row = 0; row < c->tile_height; ++row)
                for (uint64_t col = 0; col < c->tile_width; ++col) sample<float>(p, ci, row, col) /= c->mct_weight;
        }
        inverse_groups<float>(p, groups, skip, [](float* v, int n) { F_bi97_InvTransform_Mux_1D(v, n, 1, 0); });
        // A reduced component resolution ends on low-pass results of the unscaled
        // lifting, K times the samples per level left un-inverted: scale them back.
        if (skip > 0)
            for (const Group& g : groups) {
                // Example: skip 1 on a group of 5 leaves m = 3, so channels 0 to 2 are multiplied
                // by kInvK.
                int left = std::min(skip, g.levels), m = g.size;
                float scale = 1.0f;
                for (int j = 0; j < left; ++j) m = (m + 1) / 2, scale *= kInvK;
                for (int k = 0; k < m; ++k) {
                    channel_params* c = &p->channels[g.first + k];
                    for (uint64_t row = 0; row < c->tile_height; ++row)
                        for (uint64_t col = 0; col < c->tile_width; ++col)
                            sample<float>(p, g.first + k, row, col) *= scale;
                }
            }
    }
}

}  // namespace qxj2k
