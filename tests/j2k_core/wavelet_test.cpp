#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "CoreFixture.h"
#include "j2k/core/Transform.h"
#include "j2k/core/Wavelet.h"

using namespace qxj2k;

namespace {

// Largest error of a fixed-point 9/7 round trip on 12-bit samples: the per-level
// shifts drop low bits, which the synthesis amplifies.
constexpr double FIXED_TOLERANCE = 32;

// ISO/IEC 15444-1 F.3.7 periodic symmetric extension and the 5/3 1D_SD, written
// from the standard's equations (F-5, F-6) on coordinates i0 .. i1 - 1.
std::vector<int32_t> reference_53(const std::vector<int32_t>& x, int i0)
{
    int n = static_cast<int>(x.size()), i1 = i0 + n;
    if (n == 1) return {i0 % 2 ? 2 * x[0] : x[0]};
    auto ext = [&](int i) {
        int period = 2 * (i1 - i0 - 1);
        int m = ((i - i0) % period + period) % period;
        return x[std::min(m, period - m)];
    };
    auto fdiv = [](int a, int b) { return static_cast<int32_t>(std::floor(double(a) / b)); };
    auto Y = [&](int i) -> int32_t {
        auto high = [&](int j) { return ext(j) - fdiv(ext(j - 1) + ext(j + 1), 2); };
        if (i % 2 != 0) return high(i);
        return ext(i) + fdiv(high(i - 1) + high(i + 1) + 2, 4);
    };
    std::vector<int32_t> out(n);
    for (int i = i0; i < i1; ++i) out[i - i0] = Y(i);
    return out;
}

// Coordinates at level i of a range [a, b) of the reference grid: the counts of
// low-pass (even) and high-pass (odd) coordinates at level i - 1.
void brute_band(int64_t a, int64_t b, int level, int64_t* low, int64_t* high)
{
    int64_t lo = a, hi = b;  // range at level 0
    for (int k = 1; k < level; ++k) lo = (lo + 1) >> 1, hi = (hi + 1) >> 1;
    *low = *high = 0;
    for (int64_t u = lo; u < hi; ++u) ((u & 1) ? *high : *low) += 1;
}

}  // namespace

TEST(WaveletTest, OneDimensionalExamples)
{
    int32_t x[] = {10, 20, 30, 40, 50};
    I_bi53_Transform_Mux_1D(x, 5, 1, 0);
    EXPECT_EQ((std::vector<int32_t>{10, 0, 30, 0, 50}), std::vector<int32_t>(x, x + 5));
    I_bi53_InvTransform_Mux_1D(x, 5, 1, 0);
    EXPECT_EQ((std::vector<int32_t>{10, 20, 30, 40, 50}), std::vector<int32_t>(x, x + 5));

    int32_t one = 7;
    I_bi53_Transform_Mux_1D(&one, 1, 1, 1);
    EXPECT_EQ(14, one);
    I_bi53_InvTransform_Mux_1D(&one, 1, 1, 1);
    EXPECT_EQ(7, one);
    I_bi53_Transform_Mux_1D(&one, 1, 1, 0);
    EXPECT_EQ(7, one);

    float f = 1.0f;
    F_bi97_Transform_Mux_1D(&f, 1, 1, 0);
    EXPECT_FLOAT_EQ(1.2301741f, f);
    f = 1.0f;
    F_bi97_Transform_Mux_1D(&f, 1, 1, 1);
    EXPECT_FLOAT_EQ(1.6257862f, f);
    F_bi97_InvTransform_Mux_1D(&f, 1, 1, 1);
    EXPECT_NEAR(1.0f, f, 1e-6);
    EXPECT_EQ(1, scaling_shift_97[1]);
    EXPECT_EQ(0, scaling_shift_97[3]);
    EXPECT_EQ(scaling_shift_97[2], scaling_shift_97[7]);
    EXPECT_EQ(scaling_shift_97[5], scaling_shift_97[30]);
}

// Damaged codestreams can decode coefficients near the 32-bit limits (found by the
// codestream fuzz target): the 5/3 synthesis of such values wraps as 32-bit
// arithmetic does instead of overflowing (undefined), along lines and down columns.
TEST(WaveletTest, FiveThreeSynthesisOfExtremeCoefficientsStaysDefined)
{
    const int32_t M = INT32_MAX;
    int32_t x[] = {M, M, M};
    I_bi53_InvTransform_Mux_1D(x, 3, 1, 0);
    // Low: M - ((2M + 2) >> 2) = 2^30 - 1; high: M + (2^30 - 1) wraps to -2^30 - 2.
    EXPECT_EQ((std::vector<int32_t>{1073741823, -1073741826, 1073741823}), std::vector<int32_t>(x, x + 3));
    int32_t y[] = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    I_bi53_InvTransform_Mux_1D(y, 4, 1, 1);
    // Odd first position: positions 1 and 3 are low, 0 and 2 high.
    EXPECT_EQ(-1073741824, y[1]);
    // Columns: three rows of one extreme sample each.
    int32_t r0[2] = {M, 0}, r1[2] = {M, 0}, r2[2] = {M, 0};
    int32_t* rows[] = {r0, r1, r2};
    std::vector<int32_t> work(64);
    I_bi53_InvTransform_Mux(rows, 2, 3, 0, 1, 1, 0, 1, 0, 0, work.data());
    EXPECT_EQ(1073741823, r0[0]);
    EXPECT_EQ(-1073741826, r1[0]);
}

TEST(WaveletTest, FiveThreeMatchesTheStandardsEquations)
{
    std::mt19937 rng(3);
    for (int n = 1; n <= 17; ++n)
        for (int i0 = 0; i0 < 2; ++i0) {
            std::vector<int32_t> x(n);
            for (auto& v : x) v = static_cast<int32_t>(rng() % 512) - 256;
            std::vector<int32_t> got = x;
            std::vector<int32_t> strided(3 * n);
            for (int k = 0; k < n; ++k) strided[3 * k] = x[k];
            I_bi53_Transform_Mux_1D(got.data(), n, 1, i0);
            I_bi53_Transform_Mux_1D(strided.data(), n, 3, i0);
            EXPECT_EQ(reference_53(x, i0), got) << "n " << n << " i0 " << i0;
            for (int k = 0; k < n; ++k) EXPECT_EQ(got[k], strided[3 * k]);
        }
}

TEST(WaveletTest, NineSevenMatchesTheStandardsFilterBank)
{
    // Forward 9/7 of F.4.8.2 in double precision; our results are unscaled: low-pass
    // times K, high-pass divided by K.
    const double a = -1.586134342059924, b = -0.052980118572961, g = 0.882911075530934, d = 0.443506852043971,
                 K = 1.230174104914001;
    std::mt19937 rng(4);
    for (int n = 2; n <= 12; ++n)
        for (int p = 0; p < 2; ++p) {
            std::vector<double> y(n);
            std::vector<float> got(n);
            for (int k = 0; k < n; ++k) got[k] = static_cast<float>(y[k] = double(rng() % 256) - 128);
            auto at = [&](int i) { return y[i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i]; };
            auto step = [&](int parity, double c) {
                std::vector<double> z = y;
                for (int i = 0; i < n; ++i)
                    if (((i + p) & 1) == parity) z[i] = y[i] + c * (at(i - 1) + at(i + 1));
                y = z;
            };
            step(1, a), step(0, b), step(1, g), step(0, d);
            F_bi97_Transform_Mux_1D(got.data(), n, 1, p);
            for (int k = 0; k < n; ++k) {
                double standard = ((k + p) & 1) ? K * y[k] : y[k] / K;
                double ours = ((k + p) & 1) ? got[k] * K : got[k] / K;
                EXPECT_NEAR(standard, ours, 1e-3) << "n " << n << " k " << k;
            }
        }
}

namespace {

// Runs forward and inverse over one channel and checks bands and the round trip.
template <class T>
void round_trip(TestEnv& e, int filter, bool fixed, int64_t x0, int64_t y0, int w, int h, int levels, std::mt19937& rng,
                double tolerance, int range = 256)
{
    TileRecord t(e);
    t.set_tile(x0, y0, w, h);
    channel_params* c = t.add_channels(1);
    c->filter = static_cast<uint8_t>(filter);
    c->levels = static_cast<uint8_t>(levels);
    t.p.fixed_point = fixed;
    t.alloc_matrix(c, sizeof(T));
    T** m = reinterpret_cast<T**>(c->matrix);
    std::vector<T> input;
    for (int r = 0; r < h; ++r)
        for (int k = 0; k < w; ++k) input.push_back(m[r][k] = static_cast<T>(int(rng() % range) - range / 2));
    ASSERT_EQ(0, e.run([&] { transform_analysis(&e, &t.p); }));

    // Every matrix position belongs to exactly one band; band sizes follow B.5.
    std::vector<int> owner(w * h, 0);
    int bands = 0;
    for (subband_t* b = c->subbands->next; b; b = b->next, ++bands) {
        int64_t low, high;
        brute_band(x0, x0 + w, std::max(1, b->level), &low, &high);
        int64_t bw = (b->type == BAND_HL || b->type == BAND_HH) ? high : low;
        brute_band(y0, y0 + h, std::max(1, b->level), &low, &high);
        int64_t bh = (b->type == BAND_LH || b->type == BAND_HH) ? high : low;
        if (b->level == 0) bw = w, bh = h;
        if (b->type == BAND_LL && b->level > 0) {
            // LL of level L: the low-pass coordinates of the last level.
            int64_t lx, hx, ly, hy;
            brute_band(x0, x0 + w, b->level, &lx, &hx);
            brute_band(y0, y0 + h, b->level, &ly, &hy);
            bw = lx, bh = ly;
        }
        ASSERT_EQ(bw, b->width) << "type " << b->type << " level " << b->level;
        ASSERT_EQ(bh, b->height) << "type " << b->type << " level " << b->level;
        for (int r = 0; r < b->height; ++r)
            for (int k = 0; k < b->width; ++k) {
                int64_t row = b->first_row + int64_t(r) * b->row_step;
                int64_t col = b->first_col + int64_t(k) * b->col_step;
                ASSERT_LT(row, h);
                ASSERT_LT(col, w);
                ++owner[row * w + col];
            }
    }
    EXPECT_EQ(3 * levels + 1, bands);
    for (int v : owner) ASSERT_EQ(1, v);

    ASSERT_EQ(0, e.run([&] { transform_synthesis(&e, &t.p); }));
    double worst = 0;
    for (int r = 0; r < h; ++r)
        for (int k = 0; k < w; ++k) worst = std::max(worst, std::fabs(double(m[r][k]) - double(input[r * w + k])));
    ASSERT_LE(worst, tolerance) << w << "x" << h << " at (" << x0 << "," << y0 << ") levels " << levels;
}

}  // namespace

TEST(WaveletTest, FiveThreeRoundTripIsExactForEverySizeOriginAndLevel)
{
    TestEnv e;
    std::mt19937 rng(1);
    for (int s = 1; s <= 33; ++s)
        for (int w : {s, (s * 7) % 33 + 1})
            for (int origin = 0; origin < 16; ++origin)
                for (int levels = 0; levels <= 5; ++levels)
                    round_trip<int32_t>(e, 1, false, origin % 4, origin / 4, w, s, levels, rng, 0);
}

TEST(WaveletTest, NineSevenRoundTripStaysWithinOneHundredth)
{
    TestEnv e;
    std::mt19937 rng(2);
    for (int s = 1; s <= 33; s += 2)
        for (int origin = 0; origin < 16; origin += 3)
            for (int levels = 0; levels <= 5; ++levels)
                round_trip<float>(e, 0, false, origin % 4, origin / 4, (s * 5) % 33 + 1, s, levels, rng, 0.01);
    round_trip<float>(e, 0, false, 1, 2, 256, 200, 5, rng, 0.01);
}

TEST(WaveletTest, FixedPointFollowsTheFloatingLifting)
{
    // Without a shift the 16-bit lifting tracks the float lifting to about a unit;
    // with the level's shift it is the float result halved.
    std::mt19937 rng(6);
    for (int n = 1; n <= 12; ++n)
        for (int p = 0; p < 2; ++p)
            for (int shift = 0; shift < 2; ++shift) {
                std::vector<float> f(n);
                std::vector<int16_t> q(n);
                for (int k = 0; k < n; ++k) q[k] = static_cast<int16_t>(f[k] = float(rng() % 4096) - 2048);
                F_bi97_Transform_Mux_1D(f.data(), n, 1, p);
                F_bi97_Transform_Mux_1DFixed16(q.data(), n, 1, p, shift);
                for (int k = 0; k < n; ++k) EXPECT_NEAR(f[k] / (1 << shift), q[k], 2.0) << n << " " << k;
                std::vector<int16_t> back = q;
                F_bi97_InvTransform_Mux_1DFixed16(back.data(), n, 1, p, shift);
                std::vector<float> fb = f;
                F_bi97_InvTransform_Mux_1D(fb.data(), n, 1, p);
                for (int k = 0; k < n; ++k) EXPECT_NEAR(fb[k], back[k], 4.0 * (1 << shift)) << n;
            }
}

TEST(WaveletTest, FixedPointRoundTripStaysClose)
{
    TestEnv e;
    std::mt19937 rng(3);
    for (int s = 1; s <= 33; s += 4)
        for (int origin = 0; origin < 16; origin += 5)
            for (int levels = 0; levels <= 5; ++levels)
                round_trip<int16_t>(e, 0, true, origin % 4, origin / 4, (s * 3) % 33 + 1, s, levels, rng,
                                    FIXED_TOLERANCE, 4096);
}
