/*
 * Sets quantisation step sizes, bit-plane counts and distortion weights for the bands, turns the
 * rate targets into one bit-rate target per layer, and forms quality layers by truncating each
 * code-block's passes at a slope threshold. choose_binwidths writes each band's exponent, mantissa
 * and step and each code-block's bit-plane count. compute_layer_target_array yields the per-layer
 * targets that form_layer reads through layer_targets. Once the blocks' pass records hold slopes,
 * bytes and distortions, layers are formed in increasing order: form_layer searches for a
 * threshold, and truncate_all writes cb_layer_t records as differences from the earlier layers'
 * records. Shared state lives in coding_params: current_layer, target_distortion and the channels'
 * available and included distortion.
 */
#include "j2k/core/RateControl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "j2k/core/CodeBlocks.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

namespace {

// L2 norms of the synthesis basis of each band orientation (LL; HL and LH; HH) at
// levels 1..12 for the reversible 5/3 and the irreversible 9/7 filter; beyond
// level 12 each level doubles the one before.
constexpr double kGain53[3][12] = {
    {1.5, 2.75, 5.375, 10.6875, 21.34375, 42.67188, 85.33594, 170.668, 341.334, 682.667, 1365.333, 2730.667},
    {1.038328, 1.592217, 2.91966, 5.702783, 11.33671, 22.63892, 45.26059, 90.51255, 181.0208, 362.0394, 724.0777,
     1448.155},
    {0.71875, 0.921875, 1.585938, 3.042969, 6.021484, 12.01074, 24.00537, 48.00269, 96.00134, 192.0007, 384.0003,
     768.0002}};
// Row 0 is read for LL, row 2 for HH and row 1 for both HL and LH; energy_gain picks kGain53 only
// for filter 1 and this table for every other value.
constexpr double kGain97[3][12] = {{1.965907, 4.12241, 8.416744, 16.93557, 33.92493, 67.87717, 135.768, 271.543,
                                    543.0894, 1086.18, 2172.362, 4344.724},
                                   {1.011286, 1.996812, 4.183367, 8.534116, 17.16673, 34.3852, 68.79666, 137.6065,
                                    275.2196, 550.4425, 1100.887, 2201.774},
                                   {0.520218, 0.9672158, 2.079256, 4.300482, 8.686724, 17.41885, 34.86079, 69.73317,
                                    139.4722, 278.9472, 557.8959, 1115.792}};

// Returns the weight of the first list entry that matches the tile, channel, band level and the
// band's type shifted right by 8; -1 in an entry field matches anything. With no match the weight
// is 1, so list order decides between overlapping entries.
float transform_weight(const coding_params* p, int32_t channel, const subband_t* b)
{
    for (const generic_stack* e = p->transform_weights; e; e = e->next) {
        if (e->tile != -1 && e->tile != p->tile_index) continue;
        if (e->channel != -1 && e->channel != channel) continue;
        if (e->value[0] != -1 && e->value[0] != b->level) continue;
        if (e->value[1] != -1 && e->value[1] != (b->type >> 8)) continue;
        return e->real;
    }
    return 1.0f;
}

// Uses the low 7 bits of first_depth, raised to 1 so that later shifts by B - 1 never go negative.
int32_t depth_of(const channel_params* c) { return std::max(1, c->first_depth & 0x7F); }

// Error energy that a unit error of Y, Cb and Cr brings to red, green and blue
// together through the inverse irreversible colour transform (ISO/IEC 15444-1
// G.3): 1 + 1 + 1; 0.34413^2 + 1.772^2; 1.402^2 + 0.71414^2.
constexpr double kIctGain[3] = {3.0, 0.344136 * 0.344136 + 1.772 * 1.772, 1.402 * 1.402 + 0.714136 * 0.714136};

// Step of 2^(13 - e) x (1 + m / 2048); for example e = 13, m = 0 gives 1.0, and e = 12, m = 1024
// gives 3.0.
float fixed_point_step(int32_t e, int32_t m) { return static_cast<float>(std::ldexp(1.0 + m / 2048.0, 13 - e)); }

}  // namespace

// Log2 gain of the band: added to the depth to give the dynamic range R_b that bounds the
// exponent.
int32_t get_subband_Rb_adjustment(int32_t band_type)
{
    if (band_type == BAND_HH) return 2;
    if (band_type == BAND_HL || band_type == BAND_LH) return 1;
    return 0;
}

double energy_gain(int filter, int32_t band_type, int32_t level)
{
    // Levels outside 1..32 and unknown band types get a neutral gain of 1.
    if (level < 1 || level > 32 || band_type < 0 || band_type > BAND_HH) return 1.0;
    int o = band_type == BAND_LL ? 0 : band_type == BAND_HH ? 2 : 1;
    const double(*t)[12] = filter == 1 ? kGain53 : kGain97;
    if (level <= 12) return t[o][level - 1];
    // Beyond the table each level doubles: HH at level 14 with the 9/7 rows gives 1115.792 x 4.
    return std::ldexp(t[o][11], level - 12);
}

// Splits the step d into an 11-bit mantissa and an exponent relative to R, reading the IEEE-754
// single-precision fields directly, and writes back the step those two fields represent.
void step_to_exponent_mantissa(float d, int32_t R, int32_t* exponent, int32_t* mantissa, float* step)
{
    // Steps at or below 2^(R-31) (and NaN) take the largest exponent with a zero mantissa.
    if (!(d > std::ldexp(1.0f, R - 31))) {
        *exponent = 31;
        *mantissa = 0;
        *step = std::ldexp(1.0f, R - 31);
        return;
    }
    // Steps above 2^(R+1) are clamped to exponent 0 with the largest mantissa.
    if (d > std::ldexp(1.0f, R + 1)) {
        *exponent = 0;
        *mantissa = 2047;
        *step = std::ldexp(1.0f, R + 1);
        return;
    }
    uint32_t bits;
    std::memcpy(&bits, &d, 4);
    // Adding 0x800 rounds the 23-bit fraction to its top 11 bits. For d = 0.75 the fraction field
    // 0x400000 gives m = 1024, the biased exponent is 126 and the exponent becomes R + 1.
    uint32_t m = ((bits + 0x800) >> 12) & 0x7FF;  // nearest 11 bits; a carry out is dropped
    int32_t biased = static_cast<int32_t>((bits >> 23) & 0xFF);
    *exponent = R - biased + 127;
    *mantissa = static_cast<int32_t>(m);
    // Keeps the sign and exponent of d and only the rounded mantissa bits, so *step is d as the
    // codestream will carry it.
    uint32_t sbits = (bits & 0xFF800000u) | (m << 12);
    std::memcpy(step, &sbits, 4);
}

void choose_binwidths(j2k_env* env, coding_params* p)
{
    // The irreversible colour transform is assumed only when the first three channels all use
    // filter 0.
    const bool ict = p->colour_transform && p->channel_count >= 3 && p->channels[0].filter == 0 &&
                     p->channels[1].filter == 0 && p->channels[2].filter == 0;
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        p->current_channel = ci;
        channel_params* c = &p->channels[ci];
        if (!c->subbands) continue;
        const int32_t B = depth_of(c);
        const int32_t style = c->quant_style;
        // Style -1 is treated as an internal error; any other value outside 0..2 leaves the
        // channel's bands untouched.
        if (style == -1) ErrorExit(env, QX_J2K_E_INTERNAL);
        if (style < 0 || style > 2) continue;
        const float scale = c->binwidth_scale > 0 ? c->binwidth_scale : 1.0f;
        const int32_t L = c->levels;
        int32_t e0 = 0, m0 = 0;
        float s0 = 1;
        if (style == 1) {
            // For style 1 only the LL step is derived from the scale; the other bands take their
            // exponent from it below.
            float d = static_cast<float>(2.0 * scale / energy_gain(0, BAND_LL, L));
            step_to_exponent_mantissa(d, B, &e0, &m0, &s0);
        }
        for (subband_t* b = c->subbands->next; b; b = b->next) {
            const int32_t gain = get_subband_Rb_adjustment(b->type);
            const float override = transform_weight(p, ci, b);
            const int32_t n = b->level;
            if (style == 0) {
                // Style 0 gives a unit step; the exponent is the range B + gain, plus 1 when a
                // colour transform is on.
                b->exponent = B + gain + (p->colour_transform ? 1 : 0);
                b->mantissa = 0;
                b->step = 1.0f;
                const int32_t Bp = B + (ci >= 1 && p->colour_transform ? 1 : 0);
                b->distortion_weight =
                    static_cast<float>(energy_gain(1, b->type, L == 0 ? 0 : n) / std::ldexp(1.0, Bp)) * override;
            } else if (style == 2) {
                // Per-band step inversely proportional to the band's 9/7 energy gain: HH at level
                // 1 with scale 1 gives d = 2 / 0.520218, about 3.845.
                float d = static_cast<float>(2.0 * scale / energy_gain(0, b->type, n));
                step_to_exponent_mantissa(d, B + gain, &b->exponent, &b->mantissa, &b->step);
                if (p->fixed_point) b->step = fixed_point_step(b->exponent, b->mantissa);
                b->distortion_weight = static_cast<float>(scale / std::ldexp(1.0, B - 1)) * override;
            } else {
                if (b->type == BAND_LL) {
                    b->exponent = e0;
                    b->step = s0;
                } else {
                    b->exponent = e0 - L + n;
                    // Derived bands: exponent e0 - L + n and step s0 x 2^(L - n + gain), so each
                    // level below the top and each band gain doubles the LL step.
                    b->step = static_cast<float>(std::ldexp(static_cast<double>(s0), L - n + gain));
                }
                b->mantissa = m0;
                if (p->fixed_point) b->step = fixed_point_step(b->exponent, b->mantissa);
                b->distortion_weight = static_cast<float>(scale / std::ldexp(1.0, B - 1)) * override;
            }
            // Errors are counted where the caller sees them: in red, green and blue.
            if (style != 0 && ict && ci < 3)
                b->distortion_weight = static_cast<float>(b->distortion_weight * std::sqrt(kIctGain[ci]));
            // The exponent must fit the 5-bit range 0..31 before it sets the code-block bit-plane
            // count of guard bits + exponent - 1.
            if (b->exponent < 0) b->exponent = 0;
            if (b->exponent > 31) b->exponent = 31;
            for (int32_t k = 0; k < b->cb_count; ++k) b->code_blocks[k].bitplanes = b->exponent + c->guard_bits - 1;
        }
    }
}

// Returns the target in bits per pixel, or -2 for "no target". For a ratio, the sum of the
// channels' depths divided by the ratio: three 8-bit channels at 10:1 give 2.4.
float target_to_bitrate(coding_params* p, rate_target* t)
{
    switch (t->kind) {
    case RATE_RATIO: {
        if (t->value == 0) return -2;
        float S = 0;
        for (int c = 0; c < p->channel_count; ++c) S += static_cast<float>(p->channels[c].second_depth & 0x7F);
        return S / t->value;
    }
    case RATE_BITRATE: return t->value == 0 ? -2 : t->value;
    case RATE_SIZE: {
        if (t->bytes == 0) return -2;
        double samples = 0;
        const double W = static_cast<double>(p->image_width - p->image_x_offset);
        const double H = static_cast<double>(p->image_height - p->image_y_offset);
        for (int c = 0; c < p->channel_count; ++c)
            samples +=
                std::floor(W * H / static_cast<double>(p->channels[c].x_subsampling * p->channels[c].y_subsampling));
        if (samples <= 0) return -2;
        // Bytes x 8 over the total samples, times the channel count: 100 x 100 pixels, three full
        // channels and 30000 bytes give 24.
        return static_cast<float>(8.0 * static_cast<double>(t->bytes) * p->channel_count / samples);
    }
    case RATE_PSNR:
        if (t->value == 0) {
            // A zero PSNR also marks the target record itself with -2, so later readers of
            // t->value see it as absent.
            t->value = -2;
            return -2;
        }
        return t->value;
    default: return 0.8f;
    }
}

// Returns -1 when there is no target or the first one is PSNR, 0 when the first target is zero,
// otherwise the highest bit rate of the list x image area x 0.25, capped at the int32 maximum.
int32_t GetTargetSize(coding_params* p, rate_target* first)
{
    if (!first || first->kind == RATE_PSNR) return -1;
    if ((first->kind == RATE_SIZE && first->bytes == 0) || (first->kind != RATE_SIZE && first->value == 0)) return 0;
    float best = 0;
    for (rate_target* t = first; t; t = t->next) best = std::max(best, target_to_bitrate(p, t));
    const double W = static_cast<double>(p->image_width - p->image_x_offset);
    const double H = static_cast<double>(p->image_height - p->image_y_offset);
    return static_cast<int32_t>(std::min(2147483647.0, best * W * H * 0.25));
}

// Returns a caller-owned array with one target per layer: -2 for the layers from the first zero
// target onwards, given targets in their slots, and gaps filled by defaults, interpolation and
// extrapolation, made non-decreasing at the end. Example with three layers, S = 24 and no targets:
// the last layer gets 2.4, the first 0.48 and the middle 1.44.
float* compute_layer_target_array(j2k_env* env, coding_params* p, int32_t tile)
{
    const int32_t L = std::max<int32_t>(1, p->layer_count);
    auto* a = static_cast<float*>(SafeMallocInternal(env, static_cast<size_t>(L) * sizeof(float)));
    for (int32_t i = 0; i < L; ++i) a[i] = -1;
    int32_t n = L, given = 0;
    float S = 0;
    for (int c = 0; c < p->channel_count; ++c) S += static_cast<float>(p->channels[c].second_depth & 0x7F);
    for (rate_target* t = p->rate_targets; t; t = t->next) {
        // Any PSNR target turns on psnr_target, even one for another tile.
        if (t->kind == RATE_PSNR) p->psnr_target = 1;
        if (t->tile != tile && t->tile != -1) continue;
        int32_t idx = t->layer == -1 ? L - 1 : t->layer;
        if (idx < 0 || idx >= L) continue;
        float v = target_to_bitrate(p, t);
        // A zero target stops everything from that layer on: n falls to its index and the loop
        // below writes -2 there.
        if (v == -2) {
            n = std::min(n, idx);
        } else if (a[idx] == -1) {
            ++given;
        }
        a[idx] = v;
    }
    for (int32_t i = n; i < L; ++i) a[i] = -2;
    if (n == 0) return a;
    // With no targets given, the last layer takes 10:1 of the summed depths.
    if (given == 0 && a[n - 1] == -1) a[n - 1] = S / 10;
    // The first layer defaults to a tenth of the next given target when that target is at most S /
    // 50, otherwise to S / 50.
    if (given <= 1 && a[0] == -1) {
        int32_t j = 1;
        while (j < n && a[j] == -1) ++j;
        if (j < n && a[j] != -2 && a[j] <= S / 50)
            a[0] = a[j] / 10;
        else
            a[0] = S / 50;
    }
    if (n == 1) return a;
    // Linear interpolation between given entries.
    int32_t last = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] == -1) continue;
        if (last >= 0 && i - last > 1)
            for (int32_t k = last + 1; k < i; ++k)
                a[k] = a[last] + (a[i] - a[last]) * static_cast<float>(k - last) / static_cast<float>(i - last);
        last = i;
    }
    // Reached only with two or more given entries: the step between the first given entry and its
    // neighbour is continued downwards, never below 0.0001.
    if (a[0] == -1) {
        int32_t j = 0;
        while (j < n && a[j] == -1) ++j;
        float d = j + 1 < n && a[j + 1] != -1 ? a[j + 1] - a[j] : 0;
        for (int32_t k = j; k >= 1; --k) a[k - 1] = std::max(a[k] - d, 0.0001f);
    }
    if (a[n - 1] == -1) {
        int32_t i = n - 1;
        while (i >= 0 && a[i] == -1) --i;
        // With a single given entry there is no difference to continue: the layers
        // after it rise towards the 10:1 default (or stay at the given entry).
        float d = i >= 1 ? a[i] - a[i - 1] : (std::max(S / 10, a[i]) - a[i]) / static_cast<float>(n - 1 - i);
        for (int32_t k = i; k + 1 < n; ++k) a[k + 1] = std::max(a[k] + d, 0.0f);
    }
    // Targets never fall from one layer to the next.
    for (int32_t k = 1; k < n; ++k) a[k] = std::max(a[k], a[k - 1]);
    return a;
}

namespace {

template <class F> void each_band(coding_params* p, F f)
{
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        if (!c->subbands) continue;
        for (subband_t* b = c->subbands->next; b; b = b->next) f(ci, c, b);
    }
}

// Truncation record of a block at lambda (0 when nothing is kept).
int32_t truncation_point(const code_block_t* cb, double lambda, bool everything, int roi_shift)
{
    // Record 0 stands for no passes; record k keeps passes 1..k.
    int32_t t = 0;
    if (everything) {
        t = cb->last_pass;
    } else {
        // Only passes up to the last terminated one can end a layer; invalid passes are skipped,
        // and the walk stops at the first valid pass whose slope does not exceed lambda.
        for (int32_t k = 1; k <= cb->last_terminated && k < cb->num_passes; ++k) {
            if (!cb->passes[k].valid) continue;
            if (cb->passes[k].slope > lambda)
                t = k;
            else
                break;
        }
    }
    if (roi_shift > 0) {
        // With a ROI shift at least 3 x planes - 2 passes are kept; for planes = 2 that is 4.
        int32_t planes = std::min(cb->bitplanes - cb->zero_bitplanes - roi_shift, cb->num_passes - 1);
        t = std::max(t, 3 * planes - 2);
    }
    return std::min(t, cb->last_pass);
}

// Sets the current layer's records of every block at lambda; returns per channel
// the data bytes of layers 0 .. l (rates) and fills included_distortion.
void truncate_all(coding_params* p, double lambda, bool psnr, std::vector<double>* bytes_out)
{
    const int32_t l = p->current_layer;
    const float T = p->layer_targets ? p->layer_targets[l] : -2.0f;
    const bool everything = T == -2.0f;
    if (bytes_out) bytes_out->assign(p->channel_count, 0.0);
    for (int32_t ci = 0; ci < p->channel_count; ++ci) p->channels[ci].included_distortion = 0;
    each_band(p, [&](int32_t ci, channel_params* c, subband_t* b) {
        for (int32_t k = 0; k < b->cb_count; ++k) {
            code_block_t* cb = &b->code_blocks[k];
            // Blocks without non-zero bit-planes, passes or layer records get no record for this
            // layer.
            if (cb->zero_bitplanes >= cb->bitplanes || cb->num_passes == 0 || !cb->passes || !cb->layers) continue;
            int32_t t = truncation_point(cb, lambda, everything, psnr ? 0 : c->roi_shift);
            int64_t cum = 0;
            double dist = 0;
            for (int32_t r = 1; r <= t; ++r) cum += cb->passes[r].bytes, dist += cb->passes[r].distortion;
            c->included_distortion += dist;
            int64_t before_bytes = 0;
            int32_t before_passes = 0;
            // The layer holds only what comes after the records of layers 0..l-1, so those layers
            // must already be formed.
            for (int32_t q = 0; q < l; ++q) before_bytes += cb->layers[q].bytes, before_passes += cb->layers[q].passes;
            int64_t add = cum - before_bytes;
            int32_t passes = t - before_passes;
            cb_layer_t& cl = cb->layers[l];
            // When lambda keeps no more than earlier layers did, the layer stays empty and the
            // rate counts the earlier bytes only.
            if (passes <= 0 || add <= 0) {
                cl.bytes = 0;
                cl.passes = 0;
                if (bytes_out) (*bytes_out)[ci] += static_cast<double>(before_bytes);
            } else {
                cl.bytes = static_cast<int32_t>(add);
                cl.passes = passes;
                if (bytes_out) (*bytes_out)[ci] += static_cast<double>(cum);
            }
        }
    });
    p->current_channel = p->channel_count;
}

double estimated_rate(coding_params* p, const std::vector<double>& bytes)
{
    const int32_t l = p->current_layer;
    const int32_t C = p->channel_count;
    // Header overhead per packet in bytes: 2, plus 2 with EPH and 6 with SOP markers.
    const double packet = 2 + (p->eph ? 2 : 0) + (p->sop ? 6 : 0);
    const double tile_area = static_cast<double>(p->cur_tile_width) * static_cast<double>(p->cur_tile_height);
    const double image_area = static_cast<double>(p->image_width - p->image_x_offset) *
                              static_cast<double>(p->image_height - p->image_y_offset);
    const int32_t L0 = C ? p->channels[0].levels : 0;
    // Main-header allowance of (63 + 3C + 6L0) bytes in this tile's share of the image area, in
    // bits plus 128, split evenly over the channels.
    const double H =
        (8 * std::floor((63 + 3.0 * C + 6.0 * L0) * tile_area / std::max(1.0, image_area)) + 128) / std::max(1, C);
    double rate = 0;
    for (int32_t ci = 0; ci < C; ++ci) {
        const channel_params& c = p->channels[ci];
        double N = std::floor(static_cast<double>(p->cur_tile_height) / static_cast<double>(c.y_subsampling)) *
                   std::floor(static_cast<double>(p->cur_tile_width) / static_cast<double>(c.x_subsampling));
        if (N < 1) N = 1;
        // Per-channel bits per sample: header share, the overhead of (l + 1) x (levels + 1)
        // packets and the data bytes of layers 0..l, over the channel's tile samples. The sum over
        // channels is compared with the layer target.
        rate += (H + 8 * (packet * (l + 1) * (c.levels + 1) + bytes[ci])) / N;
    }
    return rate;
}

// Distinct valid slopes of every block, largest first.
std::vector<double> candidate_slopes(coding_params* p)
{
    std::vector<double> s;
    each_band(p, [&](int32_t, channel_params*, subband_t* b) {
        for (int32_t k = 0; k < b->cb_count; ++k) {
            const code_block_t* cb = &b->code_blocks[k];
            if (!cb->passes) continue;
            for (int32_t r = 1; r <= cb->last_terminated && r < cb->num_passes; ++r)
                if (cb->passes[r].valid && cb->passes[r].slope > 0) s.push_back(cb->passes[r].slope);
        }
    });
    // Sorted largest first and then deduplicated, so each entry is one distinct truncation option.
    std::sort(s.begin(), s.end(), [](double a, double b) { return a > b; });
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

// No slope exceeds this lambda, so it selects nothing.
constexpr double kMaxLambda = 3.4028234663852886e37;

// Smallest lambda whose selection still meets the layer's target: the rate
// (or, for a PSNR layer, the distortion still missing) is monotone in lambda and
// changes only at the blocks' slopes, so a binary search over them is exact.
double search_lambda(coding_params* p, bool psnr)
{
    // Each probe rewrites the layer records; form_layer selects again at the returned lambda so
    // the records match it.
    std::vector<double> s = candidate_slopes(p);
    // Options from the fewest to the most passes: s[0], s[1], ..., s[n-1], 0.
    auto lambda_at = [&s](size_t i) { return i < s.size() ? s[i] : 0.0; };
    auto fits = [&](double lambda) {
        return psnr ? select_layer_from_lambda_psnr(p, lambda) < 0 || false : select_layer_from_lambda(p, lambda) <= 0;
    };
    if (psnr) {
        // Stop at the first option that reaches the target distortion.
        size_t lo = 0, hi = s.size() + 1;  // answer in [0, n]; n + 1 = never reached
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            // Moves towards larger slopes while the selection already reaches the target
            // distortion, giving the first option (fewest passes) that does.
            if (select_layer_from_lambda_psnr(p, lambda_at(mid)) >= 0)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo > s.size() ? 0.0 : lambda_at(lo);
    }
    // When even the fewest passes exceed the target, the layer gets nothing.
    if (!fits(lambda_at(0))) return kMaxLambda;
    size_t lo = 0, hi = s.size();  // fits(lo) holds; find the last option that fits
    while (lo < hi) {
        // Rounds up so lo moves and the loop ends when hi = lo + 1.
        size_t mid = (lo + hi + 1) / 2;
        if (fits(lambda_at(mid)))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lambda_at(lo);
}

// Finds the first rate target naming layer l (-1 names the last layer), looking at no more than
// layer_count + 3 entries; with none found, a PSNR encoding treats the layer as a PSNR layer.
bool psnr_layer(coding_params* p, int32_t l)
{
    if (!p->psnr_target) return false;
    int32_t seen = 0;
    for (rate_target* t = p->rate_targets; t && seen < p->layer_count + 3; t = t->next, ++seen)
        if (t->layer == l || (t->layer == -1 && l == p->layer_count - 1)) return t->kind == RATE_PSNR;
    return true;
}

void form_layer(j2k_env*, coding_params* p, int32_t l)
{
    p->current_layer = l;
    const int32_t C = p->channel_count;
    const bool mct53 = p->colour_transform && C >= 3 && p->channels[0].filter == 1;
    for (int32_t ci = 0; ci < C; ++ci) {
        channel_params& c = p->channels[ci];
        // Irreversible channels assume an error floor of 0.7 that the PSNR target does not have to
        // remove.
        c.mse_offset = c.filter == 1 ? 0.0f : 0.7f;
        int32_t bits = (c.first_depth & 0x7F) + ((ci == 1 || ci == 2) && mct53 ? 1 : 0);
        // 4^bits, so distortions are relative to the square of the full range: 8 bits give 65536,
        // and channels 1 and 2 take one more bit under the reversible colour transform.
        c.distortion_norm = static_cast<float>(std::ldexp(1.0, 2 * bits));
    }
    const float T = p->layer_targets ? p->layer_targets[l] : -2.0f;
    const bool psnr = psnr_layer(p, l) && T != -2.0f;
    // A stored threshold other than -1 replaces the search.
    double lambda = p->slope_thresholds && p->slope_thresholds[l] != -1 ? p->slope_thresholds[l] : -1;
    if (psnr) {
        double target = 0;
        for (int32_t ci = 0; ci < C; ++ci) {
            const channel_params& c = p->channels[ci];
            double R = std::max(1, c.sample_range);
            double N = static_cast<double>(c.tile_width) * static_cast<double>(c.tile_height);
            target +=
                c.available_distortion - (R * R * std::pow(10.0, -T / 10.0) - c.mse_offset) * N / c.distortion_norm;
        }
        p->target_distortion = static_cast<float>(target);
        if (lambda == -1) lambda = search_lambda(p, true);
        select_layer_from_lambda_psnr(p, lambda);
    } else {
        // Without a target the threshold is 0, which keeps every pass with a positive slope.
        if (lambda == -1) lambda = T == -2.0f ? 0.0 : search_lambda(p, false);
        select_layer_from_lambda(p, lambda);
    }
    // Kept exactly: a later encoding that starts from it must select the same passes.
    if (p->slope_thresholds) p->slope_thresholds[l] = lambda;
    // Statistics.
    for (int32_t ci = 0; ci < C; ++ci) {
        channel_params& c = p->channels[ci];
        double left = c.available_distortion - c.included_distortion;
        if (p->psnr_target) {
            double N = std::floor(static_cast<double>(p->cur_tile_height) / c.y_subsampling) *
                       std::floor(static_cast<double>(p->cur_tile_width) / c.x_subsampling);
            double add = 0.0001;
            if (left > 0 && N > 0 && c.sample_range > 0)
                add = -20 * std::log10(std::sqrt(left * c.distortion_norm / N) / c.sample_range) /
                      (static_cast<double>(std::max(1, p->tile_count)) * C);
            if (p->layer_psnr_estimates) p->layer_psnr_estimates[l] += static_cast<float>(add);
        } else if (p->layer_distortions) {
            double N = std::floor(static_cast<double>(p->image_height - p->image_y_offset) / c.y_subsampling) *
                       std::floor(static_cast<double>(p->image_width - p->image_x_offset) / c.x_subsampling);
            // Distortion left, as squared error per image sample of the channel, accumulated over
            // tiles at [channel x layer_count + layer].
            if (N > 0) p->layer_distortions[ci * p->layer_count + l] += std::max(0.0, left) * c.distortion_norm / N;
        }
    }
}

}  // namespace

double select_layer_from_lambda(coding_params* p, double lambda)
{
    std::vector<double> bytes;
    truncate_all(p, lambda, false, &bytes);
    const float T = p->layer_targets ? p->layer_targets[p->current_layer] : -2.0f;
    double rate = estimated_rate(p, bytes);
    if (T == -2.0f || T == 0) return 0;
    return (rate - T) / T;
}

double select_layer_from_lambda_psnr(coding_params* p, double lambda)
{
    truncate_all(p, lambda, true, nullptr);
    double included = 0;
    for (int32_t ci = 0; ci < p->channel_count; ++ci) included += p->channels[ci].included_distortion;
    double target = p->target_distortion;
    // With a zero target only "something included" or "nothing" can be reported.
    if (target == 0) return included > 0 ? 1 : 0;
    // Non-negative once the included distortion reaches the target.
    return (included - target) / std::fabs(target);
}

// Forms all layers in increasing order, as truncate_all requires, and returns the most passes any
// one layer of a block carries in channels with per-pass termination or bypass, at least 1.
int32_t layerize_codeblocks(j2k_env* env, coding_params* p)
{
    for (int32_t l = 0; l < p->layer_count; ++l) form_layer(env, p, l);
    int32_t most = 1;
    each_band(p, [&](int32_t, channel_params* c, subband_t* b) {
        if (!c->terminate_each_pass && !c->bypass) return;
        for (int32_t k = 0; k < b->cb_count; ++k) {
            const code_block_t* cb = &b->code_blocks[k];
            if (!cb->layers) continue;
            for (int32_t l = 0; l < p->layer_count; ++l) most = std::max(most, cb->layers[l].passes);
        }
    });
    return most;
}

// Forms one layer only; layers 0..layer-1 must have been formed before.
void layerize_codeblocks_LRCP(j2k_env* env, coding_params* p, int32_t layer) { form_layer(env, p, layer); }

// Sums the data bytes of layers 0..layer of every block with layer records; packet headers are not
// counted.
int64_t included_data_bytes(const coding_params* p, int32_t layer)
{
    int64_t n = 0;
    for (int32_t ci = 0; ci < p->channel_count; ++ci) {
        const channel_params* c = &p->channels[ci];
        if (!c->subbands) continue;
        for (const subband_t* b = c->subbands->next; b; b = b->next)
            for (int32_t k = 0; k < b->cb_count; ++k) {
                const code_block_t* cb = &b->code_blocks[k];
                if (!cb->layers) continue;
                for (int32_t l = 0; l <= layer; ++l) n += cb->layers[l].bytes;
            }
    }
    return n;
}

}  // namespace qxj2k
