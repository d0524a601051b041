/*
 * Reshapes decoded channel planes on the image record: rotation by quarter turns, bilinear
 * resizing to a requested size, inversion, raising and lowering of bit depth, and a per-channel
 * sample range. Each operation reads the record's size and each channel's depth byte and
 * subsampling, then rewrites or replaces the channel's samples plane and updates any size fields
 * it changes. Operations that replace a plane release the old one with free_if_tracked. Samples
 * are 8-bit, or 16-bit host-order values for depths above 8 bits, read signed or unsigned by the
 * depth byte. convert_to_ppmeter is a standalone resolution conversion.
 */
#include "j2k/Reformat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "j2k/Handle.h"

namespace qxj2k {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? a / b + (a % b != 0) : a; }

// At 90 degrees the output is H wide and W tall, and pixel (r, c) goes to row c, column H - 1 - r;
// at 270 it goes to row W - 1 - c, column r. A new plane is always allocated, with at least one
// element even for an empty plane.
template <class T> T* rotate_plane(j2k_env* env, const T* in, uint64_t W, uint64_t H, int a)
{
    const uint64_t n = W * H;
    T* out = static_cast<T*>(SafeMallocInternal(env, static_cast<size_t>(n ? n : 1) * sizeof(T)));
    for (uint64_t r = 0; r < H; ++r)
        for (uint64_t c = 0; c < W; ++c) {
            const T v = in[r * W + c];
            switch (a) {
            case 90: out[c * H + (H - 1 - r)] = v; break;
            case 180: out[(H - 1 - r) * W + (W - 1 - c)] = v; break;
            default: out[(W - 1 - c) * H + r] = v; break;  // 270
            }
        }
    return out;
}

template <class T>
uint8_t* rotate_matrix(j2k_env* env, uint8_t* plane, uint64_t* width, uint64_t* height, int32_t degrees)
{
    // Angles are brought into 0..359, so -90 becomes 270; for 0 degrees or a null plane the plane
    // itself is returned and the size is left untouched.
    int a = degrees % 360;
    if (a < 0) a += 360;
    if (a == 0 || !plane) return plane;
    T* out = rotate_plane(env, reinterpret_cast<const T*>(plane), *width, *height, a);
    // The input plane is released once the rotated copy exists, so callers must use only the
    // returned pointer.
    free_if_tracked(env, plane);
    if (a != 180) std::swap(*width, *height);
    return reinterpret_cast<uint8_t*>(out);
}

// 0, -1 and -2 all mean that no size was requested.
bool is_set(uint64_t v) { return v != 0 && v != uint64_t(-1) && v != uint64_t(-2); }

template <class T>
void resample(const T* in, uint64_t W, uint64_t H, T* out, uint64_t out_w, uint64_t rows, uint64_t cols, double sy,
              double sx, uint64_t voff, uint64_t hoff)
{
    // Output sample (j, k) maps to source point (sy * j, sx * k) and blends its four neighbours
    // bilinearly, with the far neighbours clamped to the last row and column. Example: sx = 1.5
    // and k = 1 give x = 1.5, so columns 1 and 2 weigh half each. The result is truncated and
    // stored at offset (voff, hoff) in a plane out_w wide.
    for (uint64_t j = 0; j < rows; ++j) {
        const double y = sy * static_cast<double>(j);
        uint64_t y0 = static_cast<uint64_t>(std::floor(y));
        const double fy = y - static_cast<double>(y0);
        y0 = std::min(y0, H - 1);
        const uint64_t y1 = std::min(y0 + 1, H - 1);
        for (uint64_t k = 0; k < cols; ++k) {
            const double x = sx * static_cast<double>(k);
            uint64_t x0 = static_cast<uint64_t>(std::floor(x));
            const double fx = x - static_cast<double>(x0);
            x0 = std::min(x0, W - 1);
            const uint64_t x1 = std::min(x0 + 1, W - 1);
            const double v = (1 - fy) * ((1 - fx) * in[y0 * W + x0] + fx * in[y0 * W + x1]) +
                             fy * ((1 - fx) * in[y1 * W + x0] + fx * in[y1 * W + x1]);
            out[(voff + j) * out_w + hoff + k] = static_cast<T>(std::trunc(v));
        }
    }
}

// Sample i of a plane, read signed or unsigned by the depth byte.
int64_t sample_at(const uint8_t* plane, uint64_t i, uint8_t depth)
{
    // Depths above 8 bits are read as 16-bit host-order values, all others as single bytes.
    const bool wide = depth_bits(depth) > 8;
    if (depth_signed(depth)) return wide ? reinterpret_cast<const int16_t*>(plane)[i] : static_cast<int8_t>(plane[i]);
    return wide ? reinterpret_cast<const uint16_t*>(plane)[i] : plane[i];
}

}  // namespace

uint8_t* rotate_byte_matrix2(j2k_env* env, uint8_t* plane, uint64_t* width, uint64_t* height, int32_t degrees)
{
    return rotate_matrix<uint8_t>(env, plane, width, height, degrees);
}

uint8_t* rotate_word_matrix2(j2k_env* env, uint8_t* plane, uint64_t* width, uint64_t* height, int32_t degrees)
{
    return rotate_matrix<uint16_t>(env, plane, width, height, degrees);
}

void rotate_imgdata_matrix_geometry(j2k_env* env, j2k_image* record, uint32_t degrees)
{
    // The angle is read as signed before normalising, so -90 passed through the unsigned parameter
    // acts as 270.
    int a = static_cast<int32_t>(degrees) % 360;
    if (a < 0) a += 360;
    if (a == 0 || !record->channels) return;
    // Planes are rotated only when channel 0 has samples. Each channel uses its own plane size in
    // local copies, so the record's size changes only below.
    if (record->channels[0].samples) {
        for (uint64_t c = 0; c < record->channel_count; ++c) {
            j2k_channel& ch = record->channels[c];
            // Planes hold ceil(size / subsampling) samples each way.
            uint64_t w = ceil_div(record->width, ch.h_subsampling ? ch.h_subsampling : 1);
            uint64_t h = ceil_div(record->height, ch.v_subsampling ? ch.v_subsampling : 1);
            ch.samples = depth_bits(ch.depth) > 8 ? rotate_word_matrix2(env, ch.samples, &w, &h, a)
                                                  : rotate_byte_matrix2(env, ch.samples, &w, &h, a);
        }
    }
    // Quarter turns swap the image size and each channel's horizontal and vertical factors; a half
    // turn keeps them.
    if (a == 90 || a == 270) {
        std::swap(record->height, record->width);
        for (uint64_t c = 0; c < record->channel_count; ++c)
            std::swap(record->channels[c].h_subsampling, record->channels[c].v_subsampling);
    }
}

void resize_image_matrix(j2k_env* env, j2k_image* record)
{
    const uint64_t H = record->height, W = record->width;
    uint64_t rh = record->requested_height, rw = record->requested_width;
    const int32_t m = static_cast<int32_t>(record->size_mode);
    // Nothing happens without channels, with an empty image, or when neither requested dimension
    // is set.
    if (!record->channels || H == 0 || W == 0 || (!is_set(rh) && !is_set(rw))) return;
    double sy = 1, sx = 1;
    uint64_t out_h = 0, out_w = 0, px = 0, py = 0;
    if (is_set(rh) && is_set(rw)) {
        // With both sizes set, modes other than -1 and -2 stretch each axis separately, with sy =
        // H / rh and sx = W / rw.
        if (m != -1 && m != -2) {
            sy = static_cast<float>(H) / static_cast<float>(rh);
            sx = static_cast<float>(W) / static_cast<float>(rw);
            out_h = rh, out_w = rw;
        } else if (static_cast<float>(H) / static_cast<float>(W) >= static_cast<float>(rh) / static_cast<float>(rw)) {
            const float s = static_cast<float>(H) / static_cast<float>(rh);
            const uint64_t nw = static_cast<uint64_t>(static_cast<float>(W) / s);
            px = m == -1 && rw > nw ? rw - nw : 0;
            rw = nw;
            out_h = rh, out_w = nw + px;
            sx = sy = s;
        } else {
            const float s = static_cast<float>(W) / static_cast<float>(rw);
            const uint64_t nh = static_cast<uint64_t>(static_cast<float>(H) / s);
            py = m == -1 && rh > nh ? rh - nh : 0;
            rh = nh;
            out_h = nh + py, out_w = rw;
            sx = sy = s;
        }
    } else if (is_set(rh)) {
        // With only the height set, the width follows at the same scale, rounded to nearest: 200
        // wide and 300 high to height 150 gives s = 2 and width 100.
        const float s = static_cast<float>(H) / static_cast<float>(rh);
        rw = static_cast<uint64_t>(std::floor(static_cast<float>(W) / s + 0.5f));
        out_h = rh, out_w = rw;
        sx = sy = s;
    } else {
        const float s = static_cast<float>(W) / static_cast<float>(rw);
        rh = static_cast<uint64_t>(std::floor(static_cast<float>(H) / s + 0.5f));
        out_h = rh, out_w = rw;
        sx = sy = s;
    }
    // A size that comes out as zero, a side above 2^32 - 1 or a product above 2^40 samples is
    // refused; the division keeps the product check from overflowing.
    if (out_h == 0 || out_w == 0) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    if (out_h > 0xFFFFFFFFu || out_w > 0xFFFFFFFFu || out_w > (uint64_t(1) << 40) / out_h)
        ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    const j2k_channel& first = record->channels[0];
    // Padding placement follows channel 0's alignment: v_align 4 or h_align 2 puts all of it after
    // the image, 0 splits it evenly, and other values put all of it before.
    const uint64_t voff = first.v_align == 4 ? 0 : first.v_align == 0 ? py / 2 : py;
    const uint64_t hoff = first.h_align == 2 ? 0 : first.h_align == 0 ? px / 2 : px;
    // Channel 0's depth sets the sample width for every channel.
    const bool wide = depth_bits(first.depth) > 8;
    const size_t bytes = wide ? 2 : 1;
    for (uint64_t c = 0; c < record->channel_count; ++c) {
        j2k_channel& ch = record->channels[c];
        if (!ch.samples) continue;
        // Every byte of the new plane starts as the low byte of fill_value, so padding keeps that
        // value, and a 16-bit sample gets it in both bytes.
        auto* out = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(out_h * out_w) * bytes));
        std::memset(out, ch.fill_value ? (ch.fill_value & 0xFF) : 0, static_cast<size_t>(out_h * out_w) * bytes);
        if (wide)
            resample(reinterpret_cast<const uint16_t*>(ch.samples), W, H, reinterpret_cast<uint16_t*>(out), out_w, rh,
                     rw, sy, sx, voff, hoff);
        else
            resample(ch.samples, W, H, out, out_w, rh, rw, sy, sx, voff, hoff);
        free_if_tracked(env, ch.samples);
        ch.samples = out;
    }
    record->height = out_h;
    record->width = out_w;
}

void invert_pixel_data(j2k_env*, j2k_image* record)
{
    // Only channel 0 is inverted, over height * width samples.
    if (!record->channels || !record->channels[0].samples) return;
    j2k_channel& ch = record->channels[0];
    const int b = depth_bits(ch.depth);
    const uint64_t n = record->height * record->width;
    const uint32_t M = b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1;
    if (b > 8) {
        if (depth_signed(ch.depth)) {
            auto* s = reinterpret_cast<int16_t*>(ch.samples);
            // Signed 16-bit samples are negated. Unsigned ones become M - s, where M is the
            // depth's maximum: at depth 12, 100 becomes 3995 and values above 4095 become 0.
            for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(-s[i]);
        } else {
            auto* s = reinterpret_cast<uint16_t*>(ch.samples);
            for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(M - std::min<uint32_t>(s[i], M));
        }
    } else if (!depth_signed(ch.depth)) {
        for (uint64_t i = 0; i < n; ++i) ch.samples[i] = static_cast<uint8_t>(M - std::min<uint32_t>(ch.samples[i], M));
    }
}

void increase_image_bitdepth(j2k_env*, j2k_channel* ch, j2k_image* record)
{
    const int p = depth_bits(ch->depth);
    // Only unsigned planes of 1 to 8 bits are changed.
    if (!ch->samples || depth_signed(ch->depth) || p > 8 || p < 1) return;
    const int t = ch->target_depth;
    // T is the target depth's maximum, capped at 255.
    const uint32_t T = t >= 8 ? 255u : (1u << t) - 1;
    const uint32_t top = (1u << p) - 1;
    const uint64_t n = ceil_div(record->height, ch->v_subsampling ? ch->v_subsampling : 1) *
                       ceil_div(record->width, ch->h_subsampling ? ch->h_subsampling : 1);
    for (uint64_t i = 0; i < n; ++i)
        if (ch->samples[i]) ch->samples[i] = static_cast<uint8_t>(std::min<uint32_t>(ch->samples[i] / top, 1) * T);
}

void reduce_image_bitdepth(j2k_env* env, j2k_channel* ch, j2k_image* record)
{
    if (!ch->samples) return;
    const int b = depth_bits(ch->depth);
    const int t = ch->target_depth;
    // Depths or targets outside 1 to 16 bits leave the plane unchanged.
    if (b < 1 || b > 16 || t < 1 || t > 16) return;
    const uint64_t width = ceil_div(record->width, ch->h_subsampling ? ch->h_subsampling : 1);
    const uint64_t N = width * ceil_div(record->height, ch->v_subsampling ? ch->v_subsampling : 1);
    double w = ch->window_width, m = ch->window_centre;
    // A zero width, or width and centre both -1, requests an automatic window, which is computed
    // here and stored back into the channel.
    if (w == 0 || (w == -1 && m == -1)) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (uint64_t i = 0; i < N; ++i) {
            const int64_t v = sample_at(ch->samples, i, ch->depth);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // The offset shifts signed values so the histogram's bins, one per value, start at 0.
        const int64_t offset = depth_signed(ch->depth) ? (int64_t(1) << (b - 1)) : 0;
        std::vector<uint64_t> histogram(size_t(1) << b);
        // Only the central part is counted: indexes from N/4 + 1 to below 3N/4, roughly the middle
        // half of the rows, and columns strictly between width/4 and 3*width/4.
        for (uint64_t i = N / 4 + 1; i < 3 * N / 4; ++i) {
            const uint64_t column = i % width;
            if (column <= width / 4 || column >= 3 * width / 4) continue;
            const int64_t k = sample_at(ch->samples, i, ch->depth) + offset;
            if (k >= 0 && static_cast<size_t>(k) < histogram.size()) ++histogram[static_cast<size_t>(k)];
        }
        // low and high are the first values, scanning from each end, whose cumulative central
        // counts reach N/20. With fewer than 20 samples D is 0, so they are the extreme values. If
        // either scan finds nothing, the full range lo..hi is used.
        const uint64_t D = N / 20;
        auto count = [&](int64_t v) { return histogram[static_cast<size_t>(v + offset)]; };
        int64_t low = hi + 1, high = lo - 1;
        uint64_t run = 0;
        for (int64_t v = lo; v <= hi; ++v)
            if ((run += count(v)) >= D) {
                low = v;
                break;
            }
        run = 0;
        for (int64_t v = hi; v >= lo; --v)
            if ((run += count(v)) >= D) {
                high = v;
                break;
            }
        if (high < low) low = lo, high = hi;
        w = static_cast<double>(high - low);
        m = static_cast<double>(low) + w / 2;
        ch->window_width = static_cast<float>(w);
        ch->window_centre = static_cast<float>(m);
    }
    // The window runs from lo = hi - Wi up to hi = floor(Ci + Wi / 2). Example: width 1000, centre
    // 500 and an 8-bit target give lo 0 and hi 1000, so sample 250 maps to floor(250 / 1000 * 255)
    // = 63. A zero width makes lo equal hi, so the division is never reached.
    const int64_t Wi = static_cast<int64_t>(w), Ci = static_cast<int64_t>(m);
    const int64_t hi = static_cast<int64_t>(std::floor(static_cast<double>(Ci) + static_cast<double>(Wi) / 2.0));
    const int64_t lo = hi - Wi;
    const uint32_t T = (1u << t) - 1;
    // The results go in place from the start of the plane, narrower or equal.
    std::vector<uint32_t> mapped(static_cast<size_t>(N));
    for (uint64_t i = 0; i < N; ++i) {
        const int64_t v = sample_at(ch->samples, i, ch->depth);
        uint32_t r;
        if (v <= lo)
            r = 0;
        else if (v >= hi)
            r = T;
        else
            r = static_cast<uint32_t>(
                std::floor(static_cast<float>(v - lo) / static_cast<float>(Wi) * static_cast<float>(T)));
        mapped[static_cast<size_t>(i)] = std::min(r, T);
    }
    // A target above 8 bits needs 2-byte samples, which a plane of 8 bits or fewer has no room
    // for, so a new plane replaces it.
    if (t > 8 && b <= 8) {
        // Wider than the plane: a new plane.
        auto* out = static_cast<uint16_t*>(SafeMallocInternal(env, static_cast<size_t>(N) * 2));
        for (uint64_t i = 0; i < N; ++i) out[i] = static_cast<uint16_t>(mapped[static_cast<size_t>(i)]);
        free_if_tracked(env, ch->samples);
        ch->samples = reinterpret_cast<uint8_t*>(out);
    } else if (t > 8) {
        auto* out = reinterpret_cast<uint16_t*>(ch->samples);
        for (uint64_t i = 0; i < N; ++i) out[i] = static_cast<uint16_t>(mapped[static_cast<size_t>(i)]);
    } else {
        for (uint64_t i = 0; i < N; ++i) ch->samples[i] = static_cast<uint8_t>(mapped[static_cast<size_t>(i)]);
    }
    ch->depth = static_cast<uint8_t>(t);
    ch->stored_bits = static_cast<uint8_t>(t);
}

void GetMatrixRange_object(j2k_image* record)
{
    for (uint64_t c = 0; record->channels && c < record->channel_count; ++c) {
        j2k_channel& ch = record->channels[c];
        if (!ch.samples) {
            // Without samples the range is 2^depth, capped at 2^30.
            ch.sample_range = int32_t(1) << std::min(30, depth_bits(ch.depth));
            continue;
        }
        // Sample counts here use floor division of the size by the factors.
        const uint64_t n = (record->height / (ch.v_subsampling ? ch.v_subsampling : 1)) *
                           (record->width / (ch.h_subsampling ? ch.h_subsampling : 1));
        // An empty plane reports -65536.
        if (n == 0) {
            ch.sample_range = -65536;
            continue;
        }
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t v = sample_at(ch.samples, i, ch.depth);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // The range is max minus min, with the maximum raised to at least -32768 and the minimum
        // lowered to at most 32768; samples from 10 to 200 give 190.
        ch.sample_range = static_cast<int32_t>(std::max<int64_t>(-32768, hi) - std::min<int64_t>(32768, lo));
    }
}

int64_t convert_to_ppmeter(uint64_t unit, uint64_t numerator, uint64_t denominator)
{
    if (denominator == 0) return 0;
    // The ratio is computed in float and rounded to nearest. Unit 3 multiplies it by 100, unit 2
    // by 39.3700787 (the inches in a metre), and any other unit keeps it as is. Example: 72/1 in
    // unit 2 gives 2834.6, which rounds to 2835.
    const float x = static_cast<float>(numerator) / static_cast<float>(denominator);
    if (unit == 3) return static_cast<int64_t>(std::floor(100.0 * x + 0.5));
    if (unit == 2) return static_cast<int64_t>(std::floor(static_cast<double>(x) * 39.3700787 + 0.5));
    return static_cast<int64_t>(std::floor(x + 0.5));
}

}  // namespace qxj2k
