#include "j2k/core/Wavelet.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace qxj2k {

const uint8_t scaling_shift_97[33] = {0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1,
                                      1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1};

namespace {

// Lifting constants of the 9/7 filter (ISO/IEC 15444-1 Table F.4), single precision.
constexpr float kAlpha = 1.5861343f;
constexpr float kBeta = 0.052980117f;
constexpr float kGamma = 0.8829111f;
constexpr float kDelta = 0.44350687f;
// The same in units of 1/65536, and the separately rounded doubled constants of
// the short inverse forms.
constexpr int64_t kAlphaQ = 103953, kBetaQ = 3472, kGammaQ = 57861, kDeltaQ = 29064;
constexpr int64_t kAlpha2Inv = 207898, kBeta2Inv = 6944, kGamma2Inv = 115725, kDelta2Inv = 58131;

enum Band { kLow, kHigh };

// A set of samples along one direction: either single samples (1-D) or whole rows
// of a region (vertical lifting, element-wise over the row).
template <class T> struct Line {
    T* base;
    int32_t n, dist;
    T& at(int32_t i) const { return base[static_cast<ptrdiff_t>(i) * dist]; }
};

template <class T> struct Rows {
    T** rows;
    int32_t first_row, row_step, first_col, col_step, n, width;
    T* row(int32_t i) const { return rows[first_row + i * row_step] + first_col; }
};

// One lifting step on the positions of one band of a line.
template <class T, class Step> void lift(const Line<T>& l, int parity, Band band, Step step)
{
    int32_t first = band == kHigh ? 1 - parity : parity;
    if (l.dist == 1 && l.n >= 2) {
        // Adjacent samples: the two ends apart, the inside without end tests.
        T* x = l.base;
        const int32_t last = l.n - 1;
        int32_t i = first;
        if (i == 0) {
            x[0] = step(x[0], x[1], x[1], true);
            i = 2;
        }
        for (; i < last; i += 2) x[i] = step(x[i], x[i - 1], x[i + 1], false);
        if (i == last) x[i] = step(x[i], x[i - 1], x[i - 1], true);
        return;
    }
    for (int32_t i = first; i < l.n; i += 2) {
        bool left_out = i == 0, right_out = i == l.n - 1;
        T a = l.at(left_out ? i + 1 : i - 1);
        T b = l.at(right_out ? i - 1 : i + 1);
        l.at(i) = step(l.at(i), a, b, left_out || right_out);
    }
}

// Lifting step of one band on row i of a row set (i of the band's parity).
template <class T, class Step> inline void lift_row(const Rows<T>& g, int32_t i, Step& step)
{
    const bool left_out = i == 0, right_out = i == g.n - 1;
    T* x = g.row(i);
    const T* a = g.row(left_out ? i + 1 : i - 1);
    const T* b = g.row(right_out ? i - 1 : i + 1);
    const bool end = left_out || right_out;
    const int32_t cs = g.col_step;
    if (cs == 1) {
        for (int32_t j = 0; j < g.width; ++j) x[j] = step(x[j], a[j], b[j], end);
    } else {
        for (int32_t j = 0; j < g.width; ++j) {
            ptrdiff_t k = static_cast<ptrdiff_t>(j) * cs;
            x[k] = step(x[k], a[k], b[k], end);
        }
    }
}

template <class T, class Step> void lift(const Rows<T>& g, int parity, Band band, Step step)
{
    for (int32_t i = band == kHigh ? 1 - parity : parity; i < g.n; i += 2) lift_row(g, i, step);
}

// The inverse lifting steps of a row set (low band first, then the bands in turn)
// in one sweep down the rows: a step works on a row as soon as the step before it
// has passed both of that row's neighbours, which both read the row and give it its
// inputs. Every row is thus lifted by all steps while it is in the cache, where
// running each step over the whole set streams a large plane through memory once
// per step. Each sample takes the same operations on the same values.
template <class T, class... Steps> void lift_rows_in_one_sweep(const Rows<T>& g, int parity, Steps... steps)
{
    constexpr int K = sizeof...(Steps);
    int32_t next[K];
    for (int j = 0; j < K; ++j) next[j] = (j % 2 == 0) ? parity : 1 - parity;
    auto run = [&](int j, int32_t i) {
        int k = 0;
        // Calls the j-th step (the steps differ in type).
        (void)std::initializer_list<int>{(k++ == j ? (lift_row(g, i, steps), 0) : 0)...};
    };
    const int32_t n = g.n;
    while (next[K - 1] < n) {
        if (next[0] < n) {
            run(0, next[0]);
            next[0] += 2;
        }
        for (int j = 1; j < K; ++j) {
            while (next[j] < n && (next[j - 1] >= n || next[j - 1] > next[j] + 1)) {
                run(j, next[j]);
                next[j] += 2;
            }
        }
    }
}

template <class T, class F> void each(const Line<T>& l, F f)
{
    for (int32_t i = 0; i < l.n; ++i) l.at(i) = f(l.at(i), i);
}
template <class T, class F> void each(const Rows<T>& g, F f)
{
    for (int32_t i = 0; i < g.n; ++i) {
        T* x = g.row(i);
        for (int32_t j = 0; j < g.width; ++j) {
            ptrdiff_t k = static_cast<ptrdiff_t>(j) * g.col_step;
            x[k] = f(x[k], i);
        }
    }
}

// ---- filters, written once for lines and for row sets ----

template <class S> void fwd53(const S& s, int p)
{
    if (s.n == 1) {
        if (p) each(s, [](int32_t x, int32_t) { return x * 2; });
        return;
    }
    lift(s, p, kHigh, [](int32_t x, int32_t a, int32_t b, bool) { return x - ((a + b) >> 1); });
    lift(s, p, kLow, [](int32_t x, int32_t a, int32_t b, bool) { return x + ((a + b + 2) >> 2); });
}

template <class S, class Low, class High> void inv53_steps(const S& s, int p, Low low, High high)
{
    if constexpr (std::is_same_v<S, Rows<int32_t>>) {
        lift_rows_in_one_sweep(s, p, low, high);
    } else {
        lift(s, p, kLow, low);
        lift(s, p, kHigh, high);
    }
}

// narrow: the caller knows that no sample of the level, before or after a step,
// reaches 2^30 in magnitude, so that the sums cannot overflow in 32 bits (and the
// steps vectorise); otherwise they are taken in 64 bits.
template <class S> void inv53(const S& s, int p, bool narrow = false)
{
    if (s.n == 1) {
        if (p) each(s, [](int32_t x, int32_t) { return x >> 1; });
        return;
    }
    if (narrow) {
        inv53_steps(
            s, p, [](int32_t x, int32_t a, int32_t b, bool) { return x - ((a + b + 2) >> 2); },
            [](int32_t x, int32_t a, int32_t b, bool) { return x + ((a + b) >> 1); });
        return;
    }
    // Damaged data can decode coefficients near the 32-bit limits: the sums are
    // taken in 64 bits and the results kept to 32 (as a 32-bit lifting would wrap),
    // without overflowing; every valid codestream stays within 32 bits.
    inv53_steps(
        s, p,
        [](int32_t x, int32_t a, int32_t b, bool) {
            return static_cast<int32_t>(static_cast<uint32_t>(int64_t(x) - ((int64_t(a) + b + 2) >> 2)));
        },
        [](int32_t x, int32_t a, int32_t b, bool) {
            return static_cast<int32_t>(static_cast<uint32_t>(int64_t(x) + ((int64_t(a) + b) >> 1)));
        });
}

template <class S> void fwd97(const S& s, int p)
{
    if (s.n == 1) {
        float k = p ? 1.6257862f : 1.2301741f;
        each(s, [k](float x, int32_t) { return x * k; });
        return;
    }
    lift(s, p, kHigh, [](float x, float a, float b, bool) { return x - kAlpha * (a + b); });
    lift(s, p, kLow, [](float x, float a, float b, bool) { return x - kBeta * (a + b); });
    lift(s, p, kHigh, [](float x, float a, float b, bool) { return x + kGamma * (a + b); });
    lift(s, p, kLow, [](float x, float a, float b, bool) { return x + kDelta * (a + b); });
}

// The four inverse 9/7 steps (low band first): on a row set in one sweep, on a line
// one step after the other.
template <class S, class S1, class S2, class S3, class S4>
void inv_steps4(const S& s, int p, S1 s1, S2 s2, S3 s3, S4 s4)
{
    if constexpr (std::is_same_v<S, Line<float>> || std::is_same_v<S, Line<int16_t>>) {
        lift(s, p, kLow, s1);
        lift(s, p, kHigh, s2);
        lift(s, p, kLow, s3);
        lift(s, p, kHigh, s4);
    } else {
        lift_rows_in_one_sweep(s, p, s1, s2, s3, s4);
    }
}

template <class S> void inv97(const S& s, int p)
{
    if (s.n == 1) {
        float k = p ? 0.61508703f : 0.8128931f;
        each(s, [k](float x, int32_t) { return x * k; });
        return;
    }
    auto s1 = [](float x, float a, float b, bool) { return x - kDelta * (a + b); };
    auto s2 = [](float x, float a, float b, bool) { return x - kGamma * (a + b); };
    auto s3 = [](float x, float a, float b, bool) { return x + kBeta * (a + b); };
    auto s4 = [](float x, float a, float b, bool) { return x + kAlpha * (a + b); };
    inv_steps4(s, p, s1, s2, s3, s4);
}

inline int16_t q_sub(int16_t x, int64_t c, int64_t s) { return static_cast<int16_t>(x + ((32768 - c * s) >> 16)); }
inline int16_t q_add(int16_t x, int64_t c, int64_t s) { return static_cast<int16_t>(x + ((c * s + 32768) >> 16)); }

template <class S> void fwd97q(const S& s, int p, int shift)
{
    if (s.n == 1) {
        int64_t k = p ? 106548 : 80621;
        each(s, [k, shift](int16_t x, int32_t) { return static_cast<int16_t>((x * k + 32768) >> (16 + shift)); });
        return;
    }
    lift(s, p, kHigh, [](int16_t x, int16_t a, int16_t b, bool) { return q_sub(x, kAlphaQ, a + b); });
    lift(s, p, kLow, [](int16_t x, int16_t a, int16_t b, bool) { return q_sub(x, kBetaQ, a + b); });
    lift(s, p, kHigh, [](int16_t x, int16_t a, int16_t b, bool) { return q_add(x, kGammaQ, a + b); });
    lift(s, p, kLow, [](int16_t x, int16_t a, int16_t b, bool) { return q_add(x, kDeltaQ, a + b); });
    if (shift) each(s, [shift](int16_t x, int32_t) { return static_cast<int16_t>(x >> shift); });
}

template <class S> void inv97q(const S& s, int p, int shift)
{
    if (s.n == 1) {
        each(s, [p, shift](int16_t x, int32_t) {
            int64_t v = p ? ((((x * int64_t(80621)) + 1) >> 1) + 32768) >> 16 : (x * int64_t(53274) + 32768) >> 16;
            return static_cast<int16_t>(v * (int64_t(1) << shift));
        });
        return;
    }
    // The short forms (up to four samples) use separately rounded doubled constants
    // where a neighbour is mirrored.
    const bool small = s.n <= 4;
    auto sum = [small](int64_t c, int64_t c2, int16_t a, int16_t b, bool end) {
        return (small && end) ? c2 * a : c * (int64_t(a) + b);
    };
    auto s1 = [&](int16_t x, int16_t a, int16_t b, bool e) {
        return static_cast<int16_t>(x + ((32768 - sum(kDeltaQ, kDelta2Inv, a, b, e)) >> 16));
    };
    auto s2 = [&](int16_t x, int16_t a, int16_t b, bool e) {
        return static_cast<int16_t>(x + ((32768 - sum(kGammaQ, kGamma2Inv, a, b, e)) >> 16));
    };
    auto s3 = [&](int16_t x, int16_t a, int16_t b, bool e) {
        return static_cast<int16_t>(x + ((sum(kBetaQ, kBeta2Inv, a, b, e) + 32768) >> 16));
    };
    auto s4 = [&](int16_t x, int16_t a, int16_t b, bool e) {
        return static_cast<int16_t>(x + ((sum(kAlphaQ, kAlpha2Inv, a, b, e) + 32768) >> 16));
    };
    inv_steps4(s, p, s1, s2, s3, s4);
    if (shift) each(s, [shift](int16_t x, int32_t) { return static_cast<int16_t>(x * (1 << shift)); });
}

// Runs a 1-D routine over every row of the region: in place when the columns are
// adjacent, else through the work buffer.
template <class T, class F>
void rows_1d(T** rows, int32_t height, int32_t first_row, int32_t row_step, int32_t width, int32_t first_col,
             int32_t col_step, T* work, F f)
{
    for (int32_t i = 0; i < height; ++i) {
        T* r = rows[first_row + i * row_step] + first_col;
        if (col_step == 1) {
            f(Line<T>{r, width, 1});
        } else {
            for (int32_t j = 0; j < width; ++j) work[j] = r[static_cast<ptrdiff_t>(j) * col_step];
            f(Line<T>{work, width, 1});
            for (int32_t j = 0; j < width; ++j) r[static_cast<ptrdiff_t>(j) * col_step] = work[j];
        }
    }
}

template <class T>
Rows<T> region(T** rows, int32_t height, int32_t first_row, int32_t row_step, int32_t width, int32_t first_col,
               int32_t col_step)
{
    return Rows<T>{rows, first_row, row_step, first_col, col_step, height, width};
}

}  // namespace

// ---- 1-D ----

void I_bi53_Transform_Mux_1D(int32_t* x, int32_t n, int32_t d, int p)
{
    if (n > 0) fwd53(Line<int32_t>{x, n, d}, p);
}
void I_bi53_InvTransform_Mux_1D(int32_t* x, int32_t n, int32_t d, int p)
{
    if (n > 0) inv53(Line<int32_t>{x, n, d}, p);
}
void F_bi97_Transform_Mux_1D(float* x, int32_t n, int32_t d, int p)
{
    if (n > 0) fwd97(Line<float>{x, n, d}, p);
}
void F_bi97_InvTransform_Mux_1D(float* x, int32_t n, int32_t d, int p)
{
    if (n > 0) inv97(Line<float>{x, n, d}, p);
}
void F_bi97_Transform_Mux_1D_small(float* x, int32_t n, int32_t d, int p) { F_bi97_Transform_Mux_1D(x, n, d, p); }
void F_bi97_InvTransform_Mux_1D_small(float* x, int32_t n, int32_t d, int p) { F_bi97_InvTransform_Mux_1D(x, n, d, p); }
void F_bi97_Transform_Mux_1DFixed16(int16_t* x, int32_t n, int32_t d, int p, int shift)
{
    if (n > 0) fwd97q(Line<int16_t>{x, n, d}, p, shift);
}
void F_bi97_InvTransform_Mux_1DFixed16(int16_t* x, int32_t n, int32_t d, int p, int shift)
{
    if (n > 0) inv97q(Line<int16_t>{x, n, d}, p, shift);
}
void F_bi97_Transform_Mux_1D_smallFixed16(int16_t* x, int32_t n, int32_t d, int p, int shift)
{
    F_bi97_Transform_Mux_1DFixed16(x, n, d, p, shift);
}
void F_bi97_InvTransform_Mux_1D_smallFixed16(int16_t* x, int32_t n, int32_t d, int p, int shift)
{
    F_bi97_InvTransform_Mux_1DFixed16(x, n, d, p, shift);
}

// ---- 2-D ----

void I_bi53_Transform_Mux(int32_t** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs,
                          int vp, int hp, int32_t* work)
{
    if (h <= 0 || w <= 0) return;
    fwd53(region(rows, h, fr, rs, w, fc, cs), vp);
    rows_1d(rows, h, fr, rs, w, fc, cs, work, [hp](const Line<int32_t>& l) { fwd53(l, hp); });
}

void I_bi53_InvTransform_Mux(int32_t** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc,
                             int32_t cs, int vp, int hp, int32_t* work, bool narrow)
{
    if (h <= 0 || w <= 0) return;
    rows_1d(rows, h, fr, rs, w, fc, cs, work, [hp, narrow](const Line<int32_t>& l) { inv53(l, hp, narrow); });
    inv53(region(rows, h, fr, rs, w, fc, cs), vp, narrow);
}

void F_bi97_Transform_Mux(float** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs,
                          int vp, int hp, float* work)
{
    if (h <= 0 || w <= 0) return;
    fwd97(region(rows, h, fr, rs, w, fc, cs), vp);
    rows_1d(rows, h, fr, rs, w, fc, cs, work, [hp](const Line<float>& l) { fwd97(l, hp); });
}

void F_bi97_InvTransform_Mux(float** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc,
                             int32_t cs, int vp, int hp, float* work)
{
    if (h <= 0 || w <= 0) return;
    rows_1d(rows, h, fr, rs, w, fc, cs, work, [hp](const Line<float>& l) { inv97(l, hp); });
    inv97(region(rows, h, fr, rs, w, fc, cs), vp);
}

void F_bi97_Transform_MuxFixed16(int16_t** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc,
                                 int32_t cs, int vp, int hp, int16_t* work, int shift)
{
    if (h <= 0 || w <= 0) return;
    fwd97q(region(rows, h, fr, rs, w, fc, cs), vp, 0);
    rows_1d(rows, h, fr, rs, w, fc, cs, work, [hp, shift](const Line<int16_t>& l) { fwd97q(l, hp, shift); });
}

void F_bi97_InvTransform_MuxFixed16(int16_t** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc,
                                    int32_t cs, int vp, int hp, int16_t* work, int shift)
{
    if (h <= 0 || w <= 0) return;
    rows_1d(rows, h, fr, rs, w, fc, cs, work, [hp, shift](const Line<int16_t>& l) { inv97q(l, hp, shift); });
    inv97q(region(rows, h, fr, rs, w, fc, cs), vp, 0);
}

// ---- inverse levels in halves ----

void I_bi53_InvTransform_Horizontal(int32_t** rows, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc,
                                    int32_t cs, int hp, int32_t rb, int32_t re, int32_t* work, bool narrow)
{
    if (h <= 0 || w <= 0 || rb >= re) return;
    rows_1d(rows, re - rb, fr + rb * rs, rs, w, fc, cs, work,
            [hp, narrow](const Line<int32_t>& l) { inv53(l, hp, narrow); });
}

void I_bi53_InvTransform_Vertical(int32_t** rows, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs,
                                  int vp, int32_t cb, int32_t ce, bool narrow)
{
    if (h <= 0 || w <= 0 || cb >= ce) return;
    inv53(region(rows, h, fr, rs, ce - cb, fc + cb * cs, cs), vp, narrow);
}

void F_bi97_InvTransform_Horizontal(float** rows, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs,
                                    int hp, int32_t rb, int32_t re, float* work)
{
    if (h <= 0 || w <= 0 || rb >= re) return;
    rows_1d(rows, re - rb, fr + rb * rs, rs, w, fc, cs, work, [hp](const Line<float>& l) { inv97(l, hp); });
}

void F_bi97_InvTransform_Vertical(float** rows, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs,
                                  int vp, int32_t cb, int32_t ce)
{
    if (h <= 0 || w <= 0 || cb >= ce) return;
    inv97(region(rows, h, fr, rs, ce - cb, fc + cb * cs, cs), vp);
}

void F_bi97_InvTransform_HorizontalFixed16(int16_t** rows, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc,
                                           int32_t cs, int hp, int32_t rb, int32_t re, int16_t* work, int shift)
{
    if (h <= 0 || w <= 0 || rb >= re) return;
    rows_1d(rows, re - rb, fr + rb * rs, rs, w, fc, cs, work,
            [hp, shift](const Line<int16_t>& l) { inv97q(l, hp, shift); });
}

void F_bi97_InvTransform_VerticalFixed16(int16_t** rows, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc,
                                         int32_t cs, int vp, int32_t cb, int32_t ce)
{
    if (h <= 0 || w <= 0 || cb >= ce) return;
    inv97q(region(rows, h, fr, rs, ce - cb, fc + cb * cs, cs), vp, 0);
}

// ---- ROI mask growth ----

namespace {

// One dilation of a line of mask bytes: low-pass positions look radius_low samples
// each way, high-pass positions radius_high; ends are mirrored. Lines up to
// small_max samples take the OR of all their samples when any is marked.
void grow_line(uint8_t* x, int32_t n, int32_t d, int p, int radius_low, int radius_high, int small_max)
{
    if (n <= 1) return;
    uint8_t old[512];
    uint8_t* src = n <= 512 ? old : new uint8_t[n];
    uint8_t any = 0;
    for (int32_t i = 0; i < n; ++i) any |= (src[i] = x[static_cast<ptrdiff_t>(i) * d]);
    if (n <= small_max) {
        if (any)
            for (int32_t i = 0; i < n; ++i) x[static_cast<ptrdiff_t>(i) * d] = 1;
    } else {
        for (int32_t i = 0; i < n; ++i) {
            int r = ((i + p) & 1) ? radius_high : radius_low;
            uint8_t m = 0;
            for (int k = -r; k <= r && !m; ++k) {
                int32_t j = i + k;
                if (j < 0) j = -j;
                if (j >= n) j = 2 * (n - 1) - j;
                m = src[j];
            }
            if (m) x[static_cast<ptrdiff_t>(i) * d] = 1;
        }
    }
    if (src != old) delete[] src;
}

void grow_2d(uint8_t** rows, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs, int vp, int hp,
             void (*grow)(uint8_t*, int32_t, int32_t, int))
{
    if (h <= 0 || w <= 0) return;
    ptrdiff_t row_distance = rows[fr + (h > 1 ? rs : 0)] - rows[fr];
    for (int32_t j = 0; j < w; ++j) {
        uint8_t* col = rows[fr] + fc + static_cast<ptrdiff_t>(j) * cs;
        // Rows of a mask lie in one block with a fixed distance.
        grow(col, h, static_cast<int32_t>(row_distance), vp);
    }
    for (int32_t i = 0; i < h; ++i) grow(rows[fr + i * rs] + fc, w, cs, hp);
}

}  // namespace

void Grow_Mask_53_Mux_1D(uint8_t* x, int32_t n, int32_t d, int p)
{
    if (n == 2) {
        uint8_t v = x[0] | x[d];
        x[0] = x[d] = v;
        return;
    }
    grow_line(x, n, d, p, 2, 1, 1);
}

void Grow_Mask_97_Mux_1D(uint8_t* x, int32_t n, int32_t d, int p) { grow_line(x, n, d, p, 3, 4, 4); }

void Grow_Mask_53_Mux(uint8_t** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs,
                      int vp, int hp, uint8_t*)
{
    grow_2d(rows, h, fr, rs, w, fc, cs, vp, hp, Grow_Mask_53_Mux_1D);
}

void Grow_Mask_97_Mux(uint8_t** rows, int32_t, int32_t h, int32_t fr, int32_t rs, int32_t w, int32_t fc, int32_t cs,
                      int vp, int hp, uint8_t*)
{
    grow_2d(rows, h, fr, rs, w, fc, cs, vp, hp, Grow_Mask_97_Mux_1D);
}

}  // namespace qxj2k
