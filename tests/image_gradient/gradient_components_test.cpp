// The worker frame (borders, strides, channels, small images), the storing rules
// and the central-difference and Sobel components on hand-made neighbourhoods.

#include "GradientTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace gradtest;

// A 3 x 3 source whose middle row is (left, 0, right) and middle column
// (above, 0, below): the centre's central differences are right - left and
// above - below.
template <typename S> Plane<S> cross(S left, S right, S above = 0, S below = 0)
{
    return Plane<S>::rows({{0, above, 0}, {left, 0, right}, {0, below, 0}});
}

TEST(GradientFrame, WorkedExampleWritesOnlyTheInnerPixels)
{
    const auto src = Plane<unsigned char>::rows({{9, 9, 9, 9}, {10, 20, 50, 60}, {7, 30, 5, 1}});
    Plane<double> h(4, 3), v(4, 3);
    h.fill(-7);
    v.fill(-7);
    runGradient<GradientMode_Simple>(h, src, GRADIENT_HORIZONTAL);
    runGradient<GradientMode_Simple>(v, src, GRADIENT_VERTICAL);
    // Inner pixels: 50 - 10 = 40 and 60 - 20 = 40 across; 9 - 30 = -21 and 9 - 5 = 4 downwards,
    // taken as above minus below. Border pixels become 0 over the prefilled -7.
    const double wantH[3][4] = {{0, 0, 0, 0}, {0, 40, 40, 0}, {0, 0, 0, 0}};
    const double wantV[3][4] = {{0, 0, 0, 0}, {0, -21, 4, 0}, {0, 0, 0, 0}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            // sameBits also requires the border zeros to be +0.
            EXPECT_TRUE(sameBits(h.at(x, y), wantH[y][x])) << x << "," << y;
            EXPECT_TRUE(sameBits(v.at(x, y), wantV[y][x])) << x << "," << y;
        }
}

TEST(GradientFrame, IntegerDestinationsKeepTheLowBits)
{
    const double half[] = {0.5};
    // 10 - 200 = -190 keeps its low byte, 256 - 190 = 66.
    EXPECT_EQ(centre<unsigned char>(cross<unsigned char>(200, 10), GRADIENT_HORIZONTAL), 66);
    // Scaled by 0.5: -95 gives a low byte of 161.
    EXPECT_EQ(centre<unsigned char>(cross<unsigned char>(200, 10), GRADIENT_HORIZONTAL, half), 161);
    // -3 * 0.5 = -1.5 is cut toward zero to -1, whose low byte is 255.
    EXPECT_EQ(centre<unsigned char>(cross<unsigned char>(3, 0), GRADIENT_HORIZONTAL, half), 255);

    const auto minusOne = cross<unsigned char>(1, 0);
    EXPECT_EQ(centre<unsigned char>(minusOne, GRADIENT_HORIZONTAL), 255);
    EXPECT_EQ(centre<unsigned short>(minusOne, GRADIENT_HORIZONTAL), 65535);
    EXPECT_EQ(centre<short>(minusOne, GRADIENT_HORIZONTAL), -1);
    EXPECT_EQ(centre<int>(minusOne, GRADIENT_HORIZONTAL), -1);
    const auto minusFive = cross<unsigned char>(5, 0);
    EXPECT_EQ(centre<short>(minusFive, GRADIENT_HORIZONTAL), -5);
    // -5 as 16 bits is 65536 - 5 = 65531.
    EXPECT_EQ(centre<unsigned short>(minusFive, GRADIENT_HORIZONTAL), 65531);
}

TEST(GradientFrame, DoublesSaturateAtThe32BitLimitsBeforeTheLowBits)
{
    const auto one = cross<unsigned char>(0, 1);
    const double big[] = {1e10}, negBig[] = {-1e10};
    // 1e10 saturates at the int maximum, 0x7FFFFFFF, whose low byte and low 16 bits are 255 and
    // 65535.
    EXPECT_EQ(centre<int>(one, GRADIENT_HORIZONTAL, big), 2147483647);
    EXPECT_EQ(centre<unsigned char>(one, GRADIENT_HORIZONTAL, big), 255);
    EXPECT_EQ(centre<unsigned short>(one, GRADIENT_HORIZONTAL, big), 65535);
    // -1e10 saturates at the int minimum, whose low byte and low 16 bits are both 0.
    EXPECT_EQ(centre<int>(one, GRADIENT_HORIZONTAL, negBig), -2147483647 - 1);
    EXPECT_EQ(centre<unsigned char>(one, GRADIENT_HORIZONTAL, negBig), 0);
    EXPECT_EQ(centre<unsigned short>(one, GRADIENT_HORIZONTAL, negBig), 0);
}

TEST(GradientFrame, NaNBecomesZeroInIntegersAndStaysNaNInFloats)
{
    const auto src = cross<float>(0, kNaNf);
    const double scale[] = {2}, offset[] = {3};
    // The four runs cover no scale or offset, scale only, offset only, and both.
    const double* scales[] = {nullptr, scale, nullptr, scale};
    const double* offsets[] = {nullptr, nullptr, offset, offset};
    for (int v = 0; v < 4; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(centre<unsigned char>(src, GRADIENT_HORIZONTAL, scales[v], offsets[v]), 0);
        EXPECT_EQ(centre<unsigned short>(src, GRADIENT_HORIZONTAL, scales[v], offsets[v]), 0);
        EXPECT_EQ(centre<int>(src, GRADIENT_HORIZONTAL, scales[v], offsets[v]), 0);
        EXPECT_TRUE(std::isnan(centre<float>(src, GRADIENT_HORIZONTAL, scales[v], offsets[v])));
        EXPECT_TRUE(std::isnan(centre<double>(src, GRADIENT_HORIZONTAL, scales[v], offsets[v])));
    }
}

TEST(GradientFrame, ArithmeticFollowsTheSourceType)
{
    // 32-bit signed differences wrap.
    EXPECT_EQ(centre<int>(cross<int>(-2147483647 - 1, 2147483647), GRADIENT_HORIZONTAL), -1);
    // An integer beyond 2^24 rounds to the nearest single.
    EXPECT_EQ(centre<float>(cross<int>(0, (1 << 24) + 1), GRADIENT_HORIZONTAL), 16777216.0f);
    // A single-precision difference is rounded before it is widened.
    EXPECT_EQ(centre<double>(cross<float>(1.0f, 33554432.0f), GRADIENT_HORIZONTAL), 33554432.0);
    EXPECT_EQ(centre<double>(cross<double>(1.0, 33554432.0), GRADIENT_HORIZONTAL), 33554431.0);
    // Darker downwards gives a positive vertical component.
    EXPECT_EQ(centre<int>(cross<unsigned char>(0, 0, 100, 40), GRADIENT_VERTICAL), 60);
}

TEST(GradientFrame, ScaleAndOffsetApplyOnlyWhereGiven)
{
    const auto src = cross<unsigned char>(0, 10);
    const double scale[] = {3}, offset[] = {0.5};
    EXPECT_EQ(centre<double>(src, GRADIENT_HORIZONTAL, scale), 30.0);
    EXPECT_EQ(centre<double>(src, GRADIENT_HORIZONTAL, nullptr, offset), 10.5);
    // The scale applies first, then the offset: 10 * 3 + 0.5 = 30.5.
    EXPECT_EQ(centre<double>(src, GRADIENT_HORIZONTAL, scale, offset), 30.5);
}

TEST(GradientFrame, HeightTwoClearsBothRowsOverTheirRowLength)
{
    Plane<unsigned char> src(5, 2);
    src.fill(9);
    src.at(4, 0) = 200;
    // step is (5 * 4 + 8) / 4 = 7 floats, so each row has two padding floats that must also be
    // cleared.
    Plane<float> dst(5, 2, 1, 8);  // two padding floats per row
    dst.fill(5.0f);
    runGradient<GradientMode_Sobel>(dst, src, GRADIENT_MAGNITUDE);
    for (size_t i = 0; i + 1 < dst.data.size(); ++i) EXPECT_EQ(dst.data[i], 0.0f) << i;
    // Plane allocates one element past the last row, which must keep its 5.
    EXPECT_EQ(dst.data.back(), 5.0f);  // beyond the last row
}

TEST(GradientFrame, WidthTwoZeroesBothPixelsOfInnerRowsInTheWrittenChannels)
{
    Plane<unsigned char> src(2, 4);
    src.fill(3);
    // Two channels of shorts plus 4 padding bytes give a step of 6 elements.
    Plane<short> dst(2, 4, 2, 4);
    dst.fill(7);
    runGradient<GradientMode_Simple>(dst, src, GRADIENT_HORIZONTAL);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(dst.at(x, y, 0), 0);
            // Border rows are cleared in every element; inner rows keep channel 1, which a
            // single-component result does not write.
            EXPECT_EQ(dst.at(x, y, 1), (y == 0 || y == 3) ? 0 : 7) << x << "," << y;
        }
    // The quantised result writes both channels.
    dst.fill(7);
    // The quantised result writes two channels, so channel 1 is zeroed in every row.
    runGradient<GradientMode_Sobel>(dst, src, GRADIENT_POLAR_QUANTIZED);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(dst.at(x, y, 1), 0);
}

TEST(GradientFrame, StrideIsRoundedDownToWholeElements)
{
    // 16-bit rows 11 bytes apart are addressed as 10 bytes per row.
    alignas(8) unsigned short buf[12];
    std::fill(std::begin(buf), std::end(buf), 0xABCD);
    const unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ImageTemplates::Gradient_Details::Gradient<unsigned char, unsigned short, GradientMode_Simple>(
        buf, src, 4, 2, 1, 4, 11, nullptr, nullptr, GradientMode_Simple(), GRADIENT_HORIZONTAL, 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], 0) << i;
    // The eleventh element, the sixth of the second 11-byte row, is not touched.
    EXPECT_EQ(buf[10], 0xABCD);
}

TEST(GradientFrame, ExtraChannelsOfInnerRowsKeepTheirContents)
{
    Plane<unsigned char> src(5, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) src.at(x, y) = static_cast<unsigned char>(x * x + 3 * y);
    // Three int channels plus 8 padding bytes give 17 elements per row; elements 15 and 16 are
    // padding.
    Plane<int> dst(5, 4, 3, 8);
    dst.fill(-9);
    runGradient<GradientMode_Simple>(dst, src, GRADIENT_HORIZONTAL);
    const int step = dst.step();
    for (int y = 0; y < 4; ++y) {
        const bool border = y == 0 || y == 3;
        for (int e = 0; e < step; ++e) {
            const int x = e / 3, c = e % 3;
            int want;
            if (border)
                want = 0;
            else if (e >= 15)
                want = -9;  // bytes beyond the last pixel of an inner row
            else if (c != 0)
                want = -9;
            else if (x == 0 || x == 4)
                want = 0;
            else
                want = src.at(x + 1, y) - src.at(x - 1, y);
            EXPECT_EQ(dst.data[static_cast<size_t>(y) * step + e], want) << "row " << y << " element " << e;
        }
    }
}

TEST(GradientFrame, ImagesBelowTwoByTwoAreClearedWithinTheirRows)
{
    // Widths or heights below 2, including a width of 0, whose rows are only the 16 padding bytes
    // (2 doubles).
    for (auto size : {std::pair<int, int>{1, 5}, {5, 1}, {1, 1}, {0, 3}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        Plane<unsigned char> src(size.first, size.second);
        src.fill(50);
        Plane<double> dst(size.first, size.second, 2, 16);
        dst.fill(4.0);
        runGradient<GradientMode_Sobel>(dst, src, GRADIENT_POLAR_QUANTIZED);
        for (size_t i = 0; i + 1 < dst.data.size(); ++i) EXPECT_EQ(dst.data[i], 0.0);
        EXPECT_EQ(dst.data.back(), 4.0);
    }
}

TEST(GradientSelector, LevelsDoNotAffectResultsZeroToThree)
{
    Plane<unsigned char> src(6, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) src.at(x, y) = static_cast<unsigned char>(37 * x + 11 * y * y);
    for (auto r : {GRADIENT_HORIZONTAL, GRADIENT_VERTICAL, GRADIENT_MAGNITUDE, GRADIENT_PHASE}) {
        Plane<double> a(6, 5), b(6, 5);
        runGradient<GradientMode_Sobel>(a, src, r, nullptr, nullptr, 0);
        runGradient<GradientMode_Sobel>(b, src, r, nullptr, nullptr, 255);
        // levels 0 and 255 give identical output for each of these four result types.
        EXPECT_EQ(a.data, b.data) << r;
    }
}

TEST(GradientSelectorDeathTest, InvalidResultTypeEndsTheProcess)
{
    // 5, 255 and -1 each exit with "Invalid Gradient Type".
    for (int r : {5, 255, -1}) {
        Plane<unsigned char> src(3, 3), dst(3, 3);
        EXPECT_EXIT(runGradient<GradientMode_Simple>(dst, src, static_cast<GradientResultType>(r)),
                    ::testing::ExitedWithCode(1), "^Invalid Gradient Type\n$");
    }
}

// --- Sobel components --------------------------------------------------------

template <typename D, typename S> D sobelCentre(Plane<S> const& src, GradientResultType r)
{
    return centre<D, GradientMode_Sobel>(src, r);
}

TEST(GradientSobel, OneToNineGridInEveryDestination)
{
    const auto src = Plane<unsigned char>::rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // Sobel x at the centre: (3 - 1) + 2(6 - 4) + (9 - 7) = 8, divided by 4 gives 2.
    EXPECT_EQ(sobelCentre<int>(src, GRADIENT_HORIZONTAL), 2);
    // Sobel y, taken as above minus below: (1 - 7) + 2(2 - 8) + (3 - 9) = -24, divided by 4 gives
    // -6, stored as 250 in 8 bits and 65530 in 16 bits.
    EXPECT_EQ(sobelCentre<unsigned char>(src, GRADIENT_VERTICAL), 250);
    EXPECT_EQ(sobelCentre<unsigned short>(src, GRADIENT_VERTICAL), 65530);
    EXPECT_EQ(sobelCentre<int>(src, GRADIENT_VERTICAL), -6);
    EXPECT_EQ(sobelCentre<float>(src, GRADIENT_VERTICAL), -6.0f);
    EXPECT_EQ(sobelCentre<double>(src, GRADIENT_VERTICAL), -6.0);
}

TEST(GradientSobel, IntegerSumsAreDividedTowardZero)
{
    struct Case {
        int left[3], right[3];
        int gx;
    } const cases[] = {{{1, 2, 0}, {0, 0, 0}, -1},  // Sx = -5
                       {{1, 1, 0}, {0, 0, 0}, 0},   // Sx = -3
                       {{0, 0, 0}, {1, 2, 0}, 1},   // Sx = 5
                       {{0, 0, 0}, {0, 0, 0}, 0}};
    // Left weights 1, 2, 1: the left column {1, 2, 0} gives Sx = -5, and -5 / 4 truncates to -1,
    // not -2; -3 / 4 becomes 0.
    for (auto const& c : cases) {
        Plane<unsigned char> src(3, 3);
        for (int y = 0; y < 3; ++y) {
            src.at(0, y) = static_cast<unsigned char>(c.left[y]);
            src.at(2, y) = static_cast<unsigned char>(c.right[y]);
        }
        EXPECT_EQ(sobelCentre<int>(src, GRADIENT_HORIZONTAL), c.gx);
        EXPECT_EQ(sobelCentre<unsigned char>(src, GRADIENT_HORIZONTAL), static_cast<unsigned char>(c.gx));
    }
}

template <typename S> Plane<S> columns(S left, S right)
{
    return Plane<S>::rows({{left, 0, right}, {left, 0, right}, {left, 0, right}});
}

TEST(GradientSobel, WideComponentsOfSixteenAndThirtyTwoBitSources)
{
    const auto up = columns<unsigned short>(0, 65535);
    // 4 * 65535 / 4 = 65535, which reads as -1 in short and 255 in a byte.
    EXPECT_EQ(sobelCentre<unsigned short>(up, GRADIENT_HORIZONTAL), 65535);
    EXPECT_EQ(sobelCentre<short>(up, GRADIENT_HORIZONTAL), -1);
    EXPECT_EQ(sobelCentre<unsigned char>(up, GRADIENT_HORIZONTAL), 255);
    const auto down = columns<unsigned short>(65535, 0);
    // -65535 has low 16 bits 1 and low byte 1.
    EXPECT_EQ(sobelCentre<unsigned char>(down, GRADIENT_HORIZONTAL), 1);
    EXPECT_EQ(sobelCentre<unsigned short>(down, GRADIENT_HORIZONTAL), 1);
    EXPECT_EQ(sobelCentre<int>(down, GRADIENT_HORIZONTAL), -65535);
    // 4 * 2^29 wraps to -2^31; 4 * 2^30 wraps to 0.
    EXPECT_EQ(sobelCentre<int>(columns<int>(0, 1 << 29), GRADIENT_HORIZONTAL), -536870912);
    EXPECT_EQ(sobelCentre<int>(columns<int>(0, 1 << 30), GRADIENT_HORIZONTAL), 0);
}

TEST(GradientSobel, FloatingSumsRoundInTheSourcePrecisionInOrder)
{
    const float big = 33554432.0f;  // 2^25
    auto make = [](auto l0, auto l1, auto l2, auto r0, auto r1, auto r2) {
        using T = decltype(l0);
        return Plane<T>::rows({{l0, 0, r0}, {l1, 0, r1}, {l2, 0, r2}});
    };
    // The exact sum is 2 * (0 - 1) = -2, and -2 / 4 = -0.5, in float as in double.
    EXPECT_EQ(sobelCentre<double>(make(big, 1.0f, 0.0f, big, 0.0f, 0.0f), GRADIENT_HORIZONTAL), -0.5);
    // 2^25 + 2 * 1 is a tie in float and rounds to 2^25; adding -2^25 then gives 0. The double sum
    // below keeps 2 and gives 0.5.
    EXPECT_EQ(sobelCentre<double>(make(0.0f, 0.0f, 0.0f, big, 1.0f, -big), GRADIENT_HORIZONTAL), 0.0);
    const double bigD = 33554432.0;
    EXPECT_EQ(sobelCentre<double>(make(bigD, 1.0, 0.0, bigD, 0.0, 0.0), GRADIENT_HORIZONTAL), -0.5);
    EXPECT_EQ(sobelCentre<double>(make(0.0, 0.0, 0.0, bigD, 1.0, -bigD), GRADIENT_HORIZONTAL), 0.5);
}

TEST(GradientSobel, NaNAndInfinityReachOnlyTheComponentsThatReadThem)
{
    auto withAt = [](int x, int y, float v) {
        Plane<float> p(3, 3);
        p.fill(1.0f);
        p.at(x, y) = v;
        return p;
    };
    // Column x takes no part in gx, row y none in gy.
    EXPECT_EQ(sobelCentre<double>(withAt(1, 0, kNaNf), GRADIENT_HORIZONTAL), 0.0);
    EXPECT_EQ(sobelCentre<double>(withAt(0, 1, kNaNf), GRADIENT_VERTICAL), 0.0);
    EXPECT_TRUE(std::isnan(sobelCentre<double>(withAt(0, 1, kNaNf), GRADIENT_HORIZONTAL)));
    // The NaN that reaches gx is stored as 0 in an int.
    EXPECT_EQ(sobelCentre<int>(withAt(0, 1, kNaNf), GRADIENT_HORIZONTAL), 0);

    const float inf = std::numeric_limits<float>::infinity();
    const auto rightInf = withAt(2, 1, inf);
    EXPECT_EQ(sobelCentre<double>(rightInf, GRADIENT_HORIZONTAL), kInf);
    // +infinity saturates at the int maximum, whose low byte is 255.
    EXPECT_EQ(sobelCentre<int>(rightInf, GRADIENT_HORIZONTAL), 2147483647);
    EXPECT_EQ(sobelCentre<unsigned char>(rightInf, GRADIENT_HORIZONTAL), 255);
    auto topBoth = withAt(0, 0, inf);
    topBoth.at(2, 0) = inf;
    // Infinity at both top corners gives inf - inf = NaN, which becomes 0 in 16 bits.
    EXPECT_TRUE(std::isnan(sobelCentre<float>(topBoth, GRADIENT_HORIZONTAL)));
    EXPECT_EQ(sobelCentre<unsigned short>(topBoth, GRADIENT_HORIZONTAL), 0);
}

TEST(GradientSobel, LinearRampGivesTheCentralDifferences)
{
    Plane<unsigned char> src(7, 6);
    // Values reach 3 * 6 + 5 * 5 = 43 and fit a byte. Each step right adds 3 and each step down
    // adds 5.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) src.at(x, y) = static_cast<unsigned char>(3 * x + 5 * y);
    Plane<int> sx(7, 6), sy(7, 6), cx(7, 6), cy(7, 6);
    runGradient<GradientMode_Sobel>(sx, src, GRADIENT_HORIZONTAL);
    runGradient<GradientMode_Sobel>(sy, src, GRADIENT_VERTICAL);
    runGradient<GradientMode_Simple>(cx, src, GRADIENT_HORIZONTAL);
    runGradient<GradientMode_Simple>(cy, src, GRADIENT_VERTICAL);
    for (int y = 1; y < 5; ++y)
        for (int x = 1; x < 6; ++x) {
            // Central differences are 2 * 3 = 6 across and -(2 * 5) = -10 down; the Sobel sums, 4
            // times larger, divided by 4 give the same values.
            EXPECT_EQ(sx.at(x, y), 6);
            EXPECT_EQ(sy.at(x, y), -10);
            EXPECT_EQ(cx.at(x, y), 6);
            EXPECT_EQ(cy.at(x, y), -10);
        }
}

}  // namespace
