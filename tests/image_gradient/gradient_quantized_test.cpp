// Quantised orientation and non-zero-gradient flag under both operators.

#include "GradientTestUtil.h"
#include "image/gradient/OrientationLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace gradtest;

using U8 = unsigned char;

// Runs the quantised result on a 3 x 3 source and returns (level, flag) of the
// centre, after checking that every other element of the destination is 0.
template <typename Mode, typename D = U8, typename S>
std::pair<D, D> quantize(Plane<S> const& src, unsigned int levels = 8, double const* scale = nullptr,
                         double const* offset = nullptr)
{
    // Three pixels by three with two elements each, the level and then the flag; only the centre
    // is an inner pixel, and the fill of 42 makes any border element that is left unwritten fail
    // the check below.
    Plane<D> dst(3, 3, 2);
    dst.fill(D(42));
    runGradient<Mode>(dst, src, GRADIENT_POLAR_QUANTIZED, scale, offset, levels);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            if (x != 1 || y != 1) {
                // Every border element, in both channels, must have been written as 0.
                EXPECT_TRUE(sameBits(dst.at(x, y, 0), D(0)) && sameBits(dst.at(x, y, 1), D(0)))
                    << "pixel " << x << "," << y;
            }
    // The centre's level is element 0 and its flag is element 1.
    return {dst.at(1, 1, 0), dst.at(1, 1, 1)};
}

using Rows3 = std::initializer_list<std::initializer_list<U8>>;
// A 3 x 3 source, given as rows, with the centre's expected level and flag.
struct Case {
    Rows3 rows;
    int level, flag;
};

TEST(GradientQuantizedSimple, EightLevelsTable)
{
    // The simple operator gives gx = right - left and gy = above - below, and the level is
    // trunc((atan2(gy, gx) + pi/8) * 8/(2pi)), wrapped into 0..7. For left 9 and below 3: gx = -9,
    // gy = -3, atan2 is about -2.82, which gives -3.09, truncated to -3 and wrapped to 5. The last
    // case is right 9 and below 9: -pi/4 gives -0.5, which truncates to 0, not -1. The all-zero
    // source gives level 0 and flag 0.
    const Case cases[] = {
        {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 0},    {{{0, 0, 0}, {0, 0, 9}, {0, 0, 0}}, 0, 1},
        {{{0, 9, 0}, {0, 0, 9}, {0, 0, 0}}, 1, 1},    {{{0, 9, 0}, {0, 0, 0}, {0, 0, 0}}, 2, 1},
        {{{0, 9, 0}, {9, 0, 0}, {0, 0, 0}}, 3, 1},    {{{0, 0, 0}, {9, 0, 0}, {0, 0, 0}}, 4, 1},
        {{{0, 0, 0}, {200, 0, 10}, {0, 0, 0}}, 4, 1}, {{{0, 0, 0}, {9, 0, 0}, {0, 3, 0}}, 5, 1},
        {{{0, 0, 0}, {9, 0, 0}, {0, 9, 0}}, 6, 1},    {{{0, 0, 0}, {0, 0, 0}, {0, 9, 0}}, 7, 1},
        {{{0, 0, 0}, {0, 0, 9}, {0, 9, 0}}, 0, 1},
    };
    for (auto const& c : cases) {
        const auto r = quantize<GradientMode_Simple>(Plane<U8>::rows(c.rows));
        // The case's index in the table is found by pointer difference.
        EXPECT_EQ(r, std::make_pair(U8(c.level), U8(c.flag))) << "case " << (&c - cases);
    }
}

TEST(GradientQuantizedSimple, OtherLevelCounts)
{
    // Right, up, left, down.
    const Rows3 dirs[] = {{{0, 0, 0}, {0, 0, 9}, {0, 0, 0}},
                          {{0, 9, 0}, {0, 0, 0}, {0, 0, 0}},
                          {{0, 0, 0}, {9, 0, 0}, {0, 0, 0}},
                          {{0, 0, 0}, {0, 0, 0}, {0, 9, 0}}};
    // A level count with the expected level for each of the four directions in dirs.
    struct Row {
        unsigned int levels;
        int want[4];
    } const table[] = {{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}},   {2, {0, 1, 1, 0}},        {3, {0, 1, 1, 0}},
                       {4, {0, 1, 2, 0}}, {16, {0, 4, 8, 13}}, {255, {0, 64, 127, 192}}, {300, {0, 75, 150, 226}}};
    for (auto const& row : table)
        for (int d = 0; d < 4; ++d) {
            // An int destination holds levels above 255 without losing bits.
            const auto r = quantize<GradientMode_Simple, int>(Plane<U8>::rows(dirs[d]), row.levels);
            EXPECT_EQ(r.first, row.want[d]) << "levels " << row.levels << " direction " << d;
            // All four directions have a non-zero gradient, so each flag is 1.
            EXPECT_EQ(r.second, 1);
        }
    // Exactly -pi (a vertical component of -0) falls on the other side of 255 levels.
    auto minusPi = Plane<float>::rows({{-0.0f, -0.0f, 0}, {9, 0, 0}, {0, 0, 0}});
    // gy = -0 - 0 = -0 and gx = -9, so atan2 gives -pi, and (-pi + pi/255) * 255/(2pi) = -127
    // wraps to 128.
    EXPECT_EQ((quantize<GradientMode_Simple, int>(minusPi, 255).first), 128);
    // At 256 levels, leftward gives 128 + 0.5, which truncates to 128.
    EXPECT_EQ((quantize<GradientMode_Simple, int>(Plane<U8>::rows(dirs[2]), 256).first), 128);
    // Level 296 of 300 keeps its low 8 bits in an 8-bit destination.
    const auto r = quantize<GradientMode_Simple>(Plane<U8>::rows({{0, 0, 0}, {0, 0, 10}, {0, 1, 0}}), 300);
    // gx = 10 and gy = -1: atan2 is about -0.0997, and with pi/300 added and the result multiplied
    // by 300/(2pi) it becomes -4.26, which truncates to -4 and wraps to 296; 296 mod 256 = 40.
    EXPECT_EQ(r, std::make_pair(U8(40), U8(1)));
}

TEST(GradientQuantizedSimple, ScaleAndOffsetPerChannel)
{
    const auto level3 = Plane<U8>::rows({{0, 9, 0}, {9, 0, 0}, {0, 0, 0}});
    const auto flat = Plane<U8>::rows({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    const auto level1 = Plane<U8>::rows({{0, 9, 0}, {0, 0, 9}, {0, 0, 0}});
    // Index 0 of scale and offset applies to the level and index 1 to the flag: level 3 * 2 + 1 =
    // 7 and flag 1 * 100 - 1 = 99.
    const double scale[] = {2, 100}, offset[] = {1, -1};
    EXPECT_EQ(quantize<GradientMode_Simple>(level3, 8, scale, offset), std::make_pair(U8(7), U8(99)));
    // The flat source's flag becomes 0 * 100 - 1 = -1, stored as its low byte, 255.
    EXPECT_EQ(quantize<GradientMode_Simple>(flat, 8, scale, offset), std::make_pair(U8(1), U8(255)));
    const double offsetOnly[] = {-5, -1};
    // Level 1 - 5 = -4 is stored as 65532 in 16 bits, and flag 1 - 1 = 0.
    EXPECT_EQ((quantize<GradientMode_Simple, unsigned short>(level1, 8, nullptr, offsetOnly)),
              std::make_pair((unsigned short)65532, (unsigned short)0));
    // 32-bit signed destinations keep the low 32 bits of a 64-bit truncation.
    const double wide[] = {4294967301.0, 1}, twoTo31[] = {2147483648.0, 1};
    // 1 * (2^32 + 5) keeps only its low 32 bits, 5.
    EXPECT_EQ((quantize<GradientMode_Simple, int>(level1, 8, wide)), std::make_pair(5, 1));
    // 2^31 does not fit in int and comes out as -2^31.
    EXPECT_EQ((quantize<GradientMode_Simple, int>(level1, 8, twoTo31)), std::make_pair(-2147483647 - 1, 1));
    // An 8-bit destination gets 255 from the same 2^31, not its low byte 0.
    EXPECT_EQ(quantize<GradientMode_Simple>(level1, 8, twoTo31), std::make_pair(U8(255), U8(1)));
    // Floating destinations receive the level and flag as exact values.
    EXPECT_EQ((quantize<GradientMode_Simple, float>(level1)), std::make_pair(1.0f, 1.0f));
    EXPECT_EQ((quantize<GradientMode_Simple, double>(level1)), std::make_pair(1.0, 1.0));
}

TEST(GradientQuantizedSimple, SourceArithmetic)
{
    // The horizontal component wraps to -2^31: a gradient to the left.
    const auto wrapped = Plane<int>::rows({{0, 0, 0}, {-1, 0, 2147483647}, {0, 0, 0}});
    // 2147483647 - (-1) gives gx = -2^31, so gy = 0 and the angle is pi, level 4.
    EXPECT_EQ(quantize<GradientMode_Simple>(wrapped), std::make_pair(U8(4), U8(1)));
    // A NaN component still counts as a gradient for the flag, and the level comes out 0.
    EXPECT_EQ(quantize<GradientMode_Simple>(Plane<float>::rows({{0, 0, 0}, {0, 0, kNaNf}, {0, 0, 0}})),
              std::make_pair(U8(0), U8(1)));
    // +0 - (-0)... gx = -0 - +0 = -0: no gradient, but atan2(+0, -0) = +pi.
    EXPECT_EQ(quantize<GradientMode_Simple>(Plane<float>::rows({{0, 0, 0}, {0.0f, 0, -0.0f}, {0, 0, 0}})),
              std::make_pair(U8(4), U8(0)));
    // The smallest positive float is enough to set the flag.
    const float tiny = std::numeric_limits<float>::denorm_min();
    EXPECT_EQ(quantize<GradientMode_Simple>(Plane<float>::rows({{0, 0, 0}, {0, 0, tiny}, {0, 0, 0}})),
              std::make_pair(U8(0), U8(1)));
}

TEST(GradientQuantizedSimple, WorkedExampleAndSmallImages)
{
    // Both inner pixels get level 0 with flag 1. At (1,1), gx = 50 - 10 = 40 and gy = 9 - 30 =
    // -21, so atan2 is about -0.48, which gives -0.115 and truncates to 0. At (2,1), gx = 40 and
    // gy = 4, which gives 0.63 and truncates to 0.
    const auto src = Plane<U8>::rows({{9, 9, 9, 9}, {10, 20, 50, 60}, {7, 30, 5, 1}});
    Plane<U8> dst(4, 3, 2);
    dst.fill(42);
    runGradient<GradientMode_Simple>(dst, src, GRADIENT_POLAR_QUANTIZED, nullptr, nullptr, 8);
    // Each row holds 4 pixels times 2 elements. The unlisted elements of the first and last rows
    // are zero, because every border pixel gets level 0 and flag 0.
    const U8 want[3][8] = {{0}, {0, 0, 0, 1, 0, 1, 0, 0}, {0}};
    for (int y = 0; y < 3; ++y)
        for (int e = 0; e < 8; ++e) EXPECT_EQ(dst.data[y * 8 + e], want[y][e]);

    // An image two pixels wide has no inner pixel, so all 12 elements must be cleared from the
    // fill.
    Plane<U8> narrow(2, 3), dstNarrow(2, 3, 2);
    narrow.fill(5);
    dstNarrow.fill(42);
    runGradient<GradientMode_Simple>(dstNarrow, narrow, GRADIENT_POLAR_QUANTIZED);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dstNarrow.data[i], 0);
    // The same holds for an image two rows high, even when its source has a non-zero pixel.
    Plane<U8> low(3, 2), dstLow(3, 2, 2);
    low.at(2, 0) = 9;
    dstLow.fill(42);
    runGradient<GradientMode_Simple>(dstLow, low, GRADIENT_POLAR_QUANTIZED);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dstLow.data[i], 0);
}

TEST(GradientQuantizedSimple, SixteenBitSignedAndUnsignedGetTheSameBits)
{
    Plane<short> src(6, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) src.at(x, y) = static_cast<short>((x * 7919 + y * 104729) % 65536 - 32768);
    // The negative offsets make stored values negative, so the signed and unsigned 16-bit
    // destinations must hold the same two-byte patterns.
    const double offset[] = {-3, -1};
    Plane<short> s(6, 5, 2);
    Plane<unsigned short> u(6, 5, 2);
    runGradient<GradientMode_Sobel>(s, src, GRADIENT_POLAR_QUANTIZED, nullptr, offset, 8);
    runGradient<GradientMode_Sobel>(u, src, GRADIENT_POLAR_QUANTIZED, nullptr, offset, 8);
    ASSERT_EQ(s.data.size(), u.data.size());
    // Each element is 2 bytes, so the byte count is the size times 2.
    EXPECT_EQ(std::memcmp(s.data.data(), u.data.data(), s.data.size() * 2), 0);
}

TEST(GradientQuantizedSobel, EightLevelsTable)
{
    // Sobel components are the 3 x 3 weighted sums divided by 4 with truncation toward zero. A
    // centre-right value of 1 gives gx = 2 / 4 = 0, so no flag is set; a value of 2 gives 1. Left
    // 2 and below-left 1 give gx = -5 / 4 = -1 and gy = -1 / 4 = 0, which is level 4. A left
    // column of 100 plus 4 below gives gx = -100 and gy = -2, which is level 5.
    const Case cases[] = {
        {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 0},       {{{0, 0, 100}, {0, 0, 100}, {0, 0, 100}}, 0, 1},
        {{{0, 0, 100}, {0, 0, 0}, {0, 0, 0}}, 1, 1},     {{{100, 100, 100}, {0, 0, 0}, {0, 0, 0}}, 2, 1},
        {{{100, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 3, 1},     {{{100, 0, 0}, {100, 0, 0}, {100, 0, 0}}, 4, 1},
        {{{100, 0, 0}, {100, 0, 0}, {100, 4, 0}}, 5, 1}, {{{0, 0, 0}, {0, 0, 0}, {100, 0, 0}}, 6, 1},
        {{{0, 0, 0}, {0, 0, 0}, {100, 100, 100}}, 7, 1}, {{{0, 0, 0}, {0, 0, 0}, {0, 0, 100}}, 0, 1},
        {{{0, 0, 0}, {0, 0, 1}, {0, 0, 0}}, 0, 0},       {{{0, 0, 0}, {0, 0, 2}, {0, 0, 0}}, 0, 1},
        {{{0, 0, 0}, {0, 0, 0}, {0, 0, 3}}, 0, 0},       {{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, 0, 0},
        {{{0, 0, 0}, {2, 0, 0}, {1, 0, 0}}, 4, 1},       {{{0, 0, 2}, {0, 0, 1}, {0, 0, 0}}, 0, 1},
    };
    for (auto const& c : cases) {
        const auto r = quantize<GradientMode_Sobel>(Plane<U8>::rows(c.rows));
        EXPECT_EQ(r, std::make_pair(U8(c.level), U8(c.flag))) << "case " << (&c - cases);
    }
}

TEST(GradientQuantizedSobel, FloatingSources)
{
    // For floats, gy = 2 / 4 = 0.5 is kept, so atan2(0.5, 1) plus pi/8 gives level 1. The same U8
    // source gives level 0, because integer division drops 2 / 4 to 0.
    EXPECT_EQ(quantize<GradientMode_Sobel>(Plane<float>::rows({{0, 0, 2}, {0, 0, 1}, {0, 0, 0}})),
              std::make_pair(U8(1), U8(1)));
    // gx = 2 / 4 = 0.5 is non-zero, where the U8 case gave no flag.
    EXPECT_EQ(quantize<GradientMode_Sobel>(Plane<double>::rows({{0, 0, 0}, {0, 0, 1}, {0, 0, 0}})),
              std::make_pair(U8(0), U8(1)));
    // The right column's -0s leave a negative-zero horizontal component, so atan2 gives pi, level
    // 4, with no gradient flagged.
    EXPECT_EQ(quantize<GradientMode_Sobel>(Plane<float>::rows({{0, 0, -0.0f}, {0, 0, -0.0f}, {0, 0, -0.0f}})),
              std::make_pair(U8(4), U8(0)));
    // The centre has no weight in either Sobel kernel, so its NaN never reaches the components,
    // while a NaN in any of the eight neighbours does.
    for (int n = 0; n < 9; ++n) {
        Plane<float> p(3, 3);
        p.fill(0);
        p.at(n % 3, n / 3) = kNaNf;
        const auto want = n == 4 ? std::make_pair(U8(0), U8(0)) : std::make_pair(U8(0), U8(1));
        EXPECT_EQ(quantize<GradientMode_Sobel>(p), want) << "NaN at " << n;
    }
}

TEST(GradientQuantizedSobel, ScaleOffsetAndSixteenBitSigned)
{
    // gx = -100 / 4 and gy = 100 / 4 put the angle at 3pi/4, so (3pi/4 + pi/8) * 8/(2pi) = 3.5
    // truncates to 3.
    const auto level3 = Plane<U8>::rows({{100, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    const auto flat = Plane<U8>::rows({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    const double scale[] = {2, 100}, offset[] = {1, -1};
    EXPECT_EQ(quantize<GradientMode_Sobel>(level3, 8, scale, offset), std::make_pair(U8(7), U8(99)));
    EXPECT_EQ(quantize<GradientMode_Sobel>(flat, 8, scale, offset), std::make_pair(U8(1), U8(255)));
    const double minusOne[] = {-1, 0};
    // An offset of -1 gives -1 in short and the same bits, 65535, in unsigned short.
    EXPECT_EQ((quantize<GradientMode_Sobel, short>(flat, 8, nullptr, minusOne)), std::make_pair(short(-1), short(0)));
    EXPECT_EQ((quantize<GradientMode_Sobel, unsigned short>(flat, 8, nullptr, minusOne)),
              std::make_pair((unsigned short)65535, (unsigned short)0));
}

// The faster orientation of small integer gradients against atan2 over every
// pair of components an 8-bit image can give, under both operators.
TEST(GradientQuantizedSmallIntegers, SameLevelAsAtan2ForEveryPair)
{
    using namespace ImageTemplates::GradientDetail;
    // Every pair of components in [-L, L] squared is compared against atan2 in double.
    const int L = kSmallGradientLimit;
    double worst = 0;
    for (int gy = -L; gy <= L; ++gy)
        for (int gx = -L; gx <= L; ++gx)
            worst = std::max(worst, std::fabs(smallGradientAngle(gx, gy) - std::atan2(double(gy), double(gx))));
    EXPECT_LE(worst, kSmallAngleError);
    // The origin and the negative axes must match atan2 exactly, including its sign conventions at
    // zero.
    EXPECT_EQ(smallGradientAngle(0, 0), 0.0);
    EXPECT_EQ(smallGradientAngle(-7, 0), std::atan2(0.0, -7.0));
    EXPECT_EQ(smallGradientAngle(0, -7), std::atan2(-7.0, 0.0));
    // Level counts whose bin edges fall on whole directions (4, 6, 12: the
    // diagonals and axes) and others; 0 levels gives level 0.
    for (unsigned levels : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 16u, 36u, 255u, 256u, 300u, 100000u}) {
        // half is half a bin in radians and perRadian is the number of bins per radian, as the
        // level functions expect them.
        const double l = levels, half = Quelix::kPi / l, perRadian = l / Quelix::kTwoPi;
        int wrong = 0;
        for (int gy = -L; gy <= L; ++gy)
            for (int gx = -L; gx <= L; ++gx)
                if (smallGradientLevel(gx, gy, levels, half, perRadian) !=
                    orientationLevel(gx, gy, levels, half, perRadian))
                    ++wrong;
        // Both level functions must agree on every pair of components, not only within an error.
        EXPECT_EQ(wrong, 0) << levels << " levels";
    }
}

// Whole images: each inner level is that of atan2 of the pixel's components,
// worked out here from the operators' definitions.
TEST(GradientQuantizedSmallIntegers, ImagesAgreeWithAtan2Levels)
{
    // A fixed seed keeps the image the same on each run.
    std::mt19937 random(19);
    Plane<U8> src(61, 47);
    for (U8& v : src.data) v = U8(random() % 256);
    // A flat patch and hard edges too.
    for (int y = 5; y < 15; ++y)
        for (int x = 5; x < 20; ++x) src.at(x, y) = (x < 12) ? 0 : 255;
    // Truncating division by 4, so -5 gives -1.
    auto q = [](int v) { return v < 0 ? -((-v) / 4) : v / 4; };
    for (unsigned levels : {8u, 4u, 9u}) {
        const double l = levels, half = Quelix::kPi / l, perRadian = l / Quelix::kTwoPi;
        for (int sobel = 0; sobel < 2; ++sobel) {
            Plane<U8> dst(61, 47, 2);
            if (sobel)
                runGradient<GradientMode_Sobel>(dst, src, GRADIENT_POLAR_QUANTIZED, nullptr, nullptr, levels);
            else
                runGradient<GradientMode_Simple>(dst, src, GRADIENT_POLAR_QUANTIZED, nullptr, nullptr, levels);
            int wrong = 0;
            // Only inner pixels are checked; the borders are covered by other tests.
            for (int y = 1; y < 46; ++y)
                for (int x = 1; x < 60; ++x) {
                    auto p = [&](int dx, int dy) { return int(src.at(x + dx, y + dy)); };
                    // These are the simple differences; Sobel replaces both components with its
                    // weighted sums divided by 4.
                    int gx = p(1, 0) - p(-1, 0), gy = p(0, -1) - p(0, 1);
                    if (sobel) {
                        gx = q(p(1, -1) + 2 * p(1, 0) + p(1, 1) - p(-1, -1) - 2 * p(-1, 0) - p(-1, 1));
                        gy = q(p(-1, -1) + 2 * p(0, -1) + p(1, -1) - p(-1, 1) - 2 * p(0, 1) - p(1, 1));
                    }
                    // t can be negative. unsigned(int(t)) wraps, and adding levels before the
                    // modulo maps it back into range: -3 at 9 levels gives (9 - 3) % 9 = 6.
                    const double t = std::trunc((std::atan2(double(gy), double(gx)) + half) * perRadian);
                    const int want = int((levels + unsigned(int(t))) % levels);
                    // The flag is 1 exactly when either integer component is non-zero.
                    if (dst.at(x, y, 0) != want || dst.at(x, y, 1) != ((gx || gy) ? 1 : 0)) ++wrong;
                }
            EXPECT_EQ(wrong, 0) << levels << " levels, sobel " << sobel;
        }
    }
}

}  // namespace
