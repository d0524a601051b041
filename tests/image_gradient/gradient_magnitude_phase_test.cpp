// Magnitude and phase under both operators.

#include "GradientTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace gradtest;

// 3 x 3 source whose centre has the central differences gx = right - left and
// gy = above - below, each built from the non-negative halves.
template <typename S> Plane<S> withComponents(long long gx, long long gy)
{
    Plane<S> p(3, 3);
    p.fill(0);
    // Non-negative source types are handled because each component is built only from absolute
    // values.
    p.at(gx < 0 ? 0 : 2, 1) = static_cast<S>(gx < 0 ? -gx : gx);
    p.at(1, gy < 0 ? 2 : 0) = static_cast<S>(gy < 0 ? -gy : gy);
    return p;
}

TEST(GradientMagnitude, EightBitDestinationsUseTheFactorUnderTheRoot)
{
    using U8 = unsigned char;
    // 8-bit results are floor(sqrt(0.05 * (gx^2 + gy^2))): (2, 4) gives sqrt(1) = 1; (255, 0)
    // gives sqrt(3251.25), which truncates to 57; (255, 255) gives 80.6, which truncates to 80. A
    // 16-bit destination has no factor: sqrt(130050) = 360.6, stored as 360.
    EXPECT_EQ(centre<U8>(withComponents<U8>(2, 4), GRADIENT_MAGNITUDE), 1);
    EXPECT_EQ(centre<U8>(withComponents<U8>(255, 0), GRADIENT_MAGNITUDE), 57);
    EXPECT_EQ(centre<U8>(withComponents<U8>(255, 255), GRADIENT_MAGNITUDE), 80);
    EXPECT_EQ(centre<unsigned short>(withComponents<U8>(255, 255), GRADIENT_MAGNITUDE), 360);
    EXPECT_EQ(centre<U8>(withComponents<U8>(20, 0), GRADIENT_MAGNITUDE), 4);
    EXPECT_EQ(centre<double>(withComponents<U8>(20, 0), GRADIENT_MAGNITUDE), 20.0);
    // 20 k^2 <= gx^2 + gy^2: a sum of 20 gives 1, of 19 gives 0.
    EXPECT_EQ(centre<U8>(withComponents<U8>(4, 2), GRADIENT_MAGNITUDE), 1);
    EXPECT_EQ(centre<U8>(withComponents<U8>(3, 3), GRADIENT_MAGNITUDE), 0);
}

TEST(GradientMagnitude, SixteenBitSources)
{
    Plane<short> s(3, 3);
    s.fill(0);
    s.at(0, 1) = -13573;
    // -13573 on the left and 32767 on the right give a difference beyond the short range, which
    // the int destination holds exactly.
    s.at(2, 1) = 32767;  // gx = 46340
    EXPECT_EQ(centre<int>(s, GRADIENT_MAGNITUDE), 46340);
    EXPECT_EQ(centre<int>(withComponents<short>(3, 4), GRADIENT_MAGNITUDE), 5);
    // sqrt(0.05 * 6000^2) = 1341.6..., low 8 bits of 1341.
    EXPECT_EQ(centre<unsigned char>(withComponents<unsigned short>(6000, 0), GRADIENT_MAGNITUDE), 61);
}

TEST(GradientMagnitude, SumsOfSquaresBeyond32BitsDoNotOverflow)
{
    // 2 * 65535^2 exceeds the 32-bit signed range; so does 2 * (2^31)^2.
    EXPECT_EQ(centre<double>(withComponents<unsigned short>(65535, 65535), GRADIENT_MAGNITUDE),
              std::sqrt(2.0 * 65535.0 * 65535.0));
    Plane<int> s(3, 3);
    s.fill(0);
    // Both components are -2^31, so the sum of squares is 2^63, whose root is about 3.04e9: exact
    // in double, and stored as INT_MAX in an int destination.
    s.at(2, 1) = -2147483647 - 1;  // gx = -2^31
    s.at(1, 0) = -2147483647 - 1;  // gy = -2^31
    EXPECT_EQ(centre<double>(s, GRADIENT_MAGNITUDE), std::sqrt(9223372036854775808.0));
    EXPECT_EQ(centre<int>(s, GRADIENT_MAGNITUDE), 2147483647);
}

TEST(GradientMagnitude, SinglePrecisionSquaresRoundBeforeTheRoot)
{
    // 4097^2 = 16785409 exceeds 2^24 and rounds to 16785408 in single precision.
    const auto f = withComponents<float>(4097, 0);
    // sqrt(16785408) is just below 4097; it rounds back up to 4097 in float, but truncates to 4096
    // in int.
    EXPECT_EQ(centre<double>(f, GRADIENT_MAGNITUDE), std::sqrt(16785408.0));
    EXPECT_EQ(centre<float>(f, GRADIENT_MAGNITUDE), 4097.0f);
    EXPECT_EQ(centre<int>(f, GRADIENT_MAGNITUDE), 4096);
    EXPECT_EQ(centre<double>(withComponents<double>(4097, 0), GRADIENT_MAGNITUDE), 4097.0);
}

TEST(GradientPhase, AnglesAndTheirStores)
{
    using U8 = unsigned char;
    const auto left = withComponents<U8>(-1, 0);
    // gx = -1 with gy = 0 gives pi; the integer destinations truncate it to 3.
    EXPECT_EQ(centre<double>(left, GRADIENT_PHASE), kPi);
    EXPECT_EQ(centre<U8>(left, GRADIENT_PHASE), 3);
    EXPECT_EQ(centre<int>(left, GRADIENT_PHASE), 3);
    const auto down = withComponents<U8>(0, -5);
    // -pi/2 truncates to -1, which 8U and 16U store as their largest value.
    EXPECT_EQ(centre<U8>(down, GRADIENT_PHASE), 255);
    EXPECT_EQ(centre<unsigned short>(down, GRADIENT_PHASE), 65535);
    EXPECT_EQ(centre<short>(down, GRADIENT_PHASE), -1);
    EXPECT_EQ(centre<int>(down, GRADIENT_PHASE), -1);
    EXPECT_EQ(centre<double>(down, GRADIENT_PHASE), -1.5707963267948966);
    const auto f = withComponents<U8>(3, 4);
    EXPECT_EQ(centre<double>(f, GRADIENT_PHASE), 0.9272952180016122);
    EXPECT_EQ(centre<float>(f, GRADIENT_PHASE), 0.9272952079772949f);
}

TEST(GradientPhase, OffsetOfPiShiftsOnlyInnerPixels)
{
    // The offset is added to the phase of inner pixels only; borders stay 0.
    const double offset[] = {kPi};
    auto run = [&](Plane<unsigned char> const& src) {
        Plane<double> dst(3, 3);
        runGradient<GradientMode_Simple>(dst, src, GRADIENT_PHASE, nullptr, offset);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                if (x != 1 || y != 1) { EXPECT_EQ(dst.at(x, y), 0.0); }
        return dst.at(1, 1);
    };
    // atan2(0, 0) = 0 plus pi; a phase of pi plus pi gives 2pi; -pi/2 plus pi gives pi/2.
    EXPECT_EQ(run(withComponents<unsigned char>(0, 0)), kPi);
    EXPECT_EQ(run(withComponents<unsigned char>(-1, 0)), 6.283185307179586);
    EXPECT_EQ(run(withComponents<unsigned char>(0, -5)), 1.5707963267948966);
}

TEST(GradientPhase, NegativeZeroAboveGivesMinusPi)
{
    Plane<float> src(3, 3);
    src.fill(0.0f);
    src.at(0, 1) = 1.0f;   // gx = -1
    // The sign of the zero decides between -pi and pi when gx is negative.
    src.at(1, 0) = -0.0f;  // gy = -0 - +0 = -0
    EXPECT_EQ(centre<double>(src, GRADIENT_PHASE), -kPi);
    src.at(1, 0) = 0.0f;
    EXPECT_EQ(centre<double>(src, GRADIENT_PHASE), kPi);
}

// --- Sobel magnitude ---------------------------------------------------------

template <typename D, typename S>
D sobel(Plane<S> const& src, GradientResultType r, double const* scale = nullptr, double const* offset = nullptr)
{
    // Shorthand for the centre pixel of a Sobel gradient, with optional scale and offset.
    return centre<D, GradientMode_Sobel>(src, r, scale, offset);
}

TEST(GradientSobelMagnitude, StepToTheRightInEveryDestination)
{
    const auto src = Plane<unsigned char>::rows({{0, 0, 255}, {0, 0, 255}, {0, 0, 255}});
    // gx = 4 * 255 / 4 = 255. An 8-bit result is sqrt(0.05 * 65025) = 57.02; other destinations
    // hold 255.
    EXPECT_EQ(sobel<unsigned char>(src, GRADIENT_MAGNITUDE), 57);
    EXPECT_EQ(sobel<unsigned short>(src, GRADIENT_MAGNITUDE), 255);
    EXPECT_EQ(sobel<int>(src, GRADIENT_MAGNITUDE), 255);
    EXPECT_EQ(sobel<float>(src, GRADIENT_MAGNITUDE), 255.0f);
    EXPECT_EQ(sobel<double>(src, GRADIENT_MAGNITUDE), 255.0);
    const double two[] = {2}, minusOne[] = {-1}, five[] = {5}, minus100[] = {-100};
    // The scale and offset apply to the magnitude before truncation and wrapping: 2 * 57.02 - 1
    // gives 113; 5 * 57.02 = 285.1 wraps to 29; 57.02 - 100 = -42.98 becomes -42, stored as 214.
    EXPECT_EQ(sobel<unsigned char>(src, GRADIENT_MAGNITUDE, two, minusOne), 113);
    EXPECT_EQ(sobel<unsigned char>(src, GRADIENT_MAGNITUDE, five), 29);
    EXPECT_EQ(sobel<unsigned char>(src, GRADIENT_MAGNITUDE, nullptr, minus100), 214);
    Plane<unsigned char> whole(3, 3);
    runGradient<GradientMode_Sobel>(whole, src, GRADIENT_MAGNITUDE);
    for (int i = 0; i < 9; ++i)
        if (i != 4) { EXPECT_EQ(whole.at(i % 3, i / 3), 0); }
}

TEST(GradientSobelMagnitude, IntegerComponentsAreTruncatedBeforeSquaring)
{
    const auto corner5 = Plane<unsigned char>::rows({{5, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    // For an integer source, gx = -5 / 4 = -1 and gy = 5 / 4 = 1, giving sqrt(2); for a float
    // source the components are ±1.25, giving 1.7678.
    EXPECT_EQ(sobel<double>(corner5, GRADIENT_MAGNITUDE), 1.4142135623730951);
    EXPECT_EQ(sobel<float>(corner5, GRADIENT_MAGNITUDE), 1.4142135381698608f);
    EXPECT_EQ(sobel<unsigned char>(corner5, GRADIENT_MAGNITUDE), 0);
    const auto corner5f = Plane<float>::rows({{5, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    EXPECT_EQ(sobel<double>(corner5f, GRADIENT_MAGNITUDE), 1.7677669529663689);
    EXPECT_EQ(sobel<float>(corner5f, GRADIENT_MAGNITUDE), 1.7677669525146484f);
    const auto corner5d = Plane<double>::rows({{5, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    EXPECT_EQ(sobel<double>(corner5d, GRADIENT_MAGNITUDE), 1.7677669529663689);

    // For integer sources 3 / 4 is 0 in both components; the double source keeps 0.75 in each.
    EXPECT_EQ(sobel<double>(Plane<int>::rows({{0, 0, 3}, {0, 0, 0}, {0, 0, 0}}), GRADIENT_MAGNITUDE), 0.0);
    EXPECT_EQ(sobel<double>(Plane<short>::rows({{0, 0, 3}, {0, 0, 0}, {0, 0, 0}}), GRADIENT_MAGNITUDE), 0.0);
    EXPECT_EQ(sobel<double>(Plane<double>::rows({{0, 0, 3}, {0, 0, 0}, {0, 0, 0}}), GRADIENT_MAGNITUDE),
              1.0606601717798212);
}

TEST(GradientSobelMagnitude, LargestEightBitSum)
{
    const auto src = Plane<unsigned char>::rows({{0, 0, 0}, {0, 0, 255}, {255, 255, 255}});
    // gx = (765 - 255) / 4 = 127 after truncation, and gy = -1020 / 4 = -255, so even float and
    // double destinations show sqrt(81154) = 284.875. The 8-bit result is sqrt(4057.7), which
    // truncates to 63.
    EXPECT_EQ(sobel<unsigned char>(src, GRADIENT_MAGNITUDE), 63);
    EXPECT_EQ(sobel<unsigned short>(src, GRADIENT_MAGNITUDE), 284);
    EXPECT_EQ(sobel<int>(src, GRADIENT_MAGNITUDE), 284);
    EXPECT_EQ(sobel<float>(src, GRADIENT_MAGNITUDE), 284.8753967285156f);
    EXPECT_EQ(sobel<double>(src, GRADIENT_MAGNITUDE), 284.8754113643366);
}

TEST(GradientSobelMagnitude, SixteenBitColumns)
{
    // The weighted column sums, 4 * 46340 and 4 * 32767, exceed 16 bits, yet the result is the
    // column value itself.
    EXPECT_EQ(
        sobel<double>(Plane<unsigned short>::rows({{0, 0, 46340}, {0, 0, 46340}, {0, 0, 46340}}), GRADIENT_MAGNITUDE),
        46340.0);
    EXPECT_EQ(sobel<double>(Plane<short>::rows({{0, 0, 32767}, {0, 0, 32767}, {0, 0, 32767}}), GRADIENT_MAGNITUDE),
              32767.0);
}

TEST(GradientSobelMagnitude, InfinityAndNaNNeighbours)
{
    Plane<float> src(3, 3);
    src.fill(0.0f);
    src.at(2, 2) = std::numeric_limits<float>::infinity();
    // An infinite neighbour gives the largest value in each integer destination, and infinity in
    // float and double.
    EXPECT_EQ(sobel<unsigned char>(src, GRADIENT_MAGNITUDE), 255);
    EXPECT_EQ(sobel<unsigned short>(src, GRADIENT_MAGNITUDE), 65535);
    EXPECT_EQ(sobel<int>(src, GRADIENT_MAGNITUDE), 2147483647);
    EXPECT_EQ(sobel<float>(src, GRADIENT_MAGNITUDE), std::numeric_limits<float>::infinity());
    EXPECT_EQ(sobel<double>(src, GRADIENT_MAGNITUDE), kInf);
    src.at(2, 2) = kNaNf;
    // NaN gives 0 in integer destinations and stays NaN in floating ones.
    EXPECT_EQ(sobel<unsigned char>(src, GRADIENT_MAGNITUDE), 0);
    EXPECT_EQ(sobel<int>(src, GRADIENT_MAGNITUDE), 0);
    EXPECT_TRUE(std::isnan(sobel<float>(src, GRADIENT_MAGNITUDE)));
    EXPECT_TRUE(std::isnan(sobel<double>(src, GRADIENT_MAGNITUDE)));
}

TEST(GradientSobelMagnitude, ConstantImages)
{
    Plane<short> ints(5, 4);
    ints.fill(-1234);
    const double offset[] = {7.25};
    Plane<double> dst(5, 4);
    // Constant data has zero components, so inner pixels hold just the 7.25 offset.
    runGradient<GradientMode_Sobel>(dst, ints, GRADIENT_MAGNITUDE, nullptr, offset);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            const bool inner = x > 0 && x < 4 && y > 0 && y < 3;
            EXPECT_EQ(dst.at(x, y), inner ? 7.25 : 0.0);
        }
    // The single-precision partial sums of 8e37 do not cancel; the residue's
    // square overflows.
    Plane<float> huge(3, 3);
    huge.fill(8e37f);
    EXPECT_EQ(sobel<double>(huge, GRADIENT_MAGNITUDE), kInf);
}

// --- Sobel phase -------------------------------------------------------------

template <typename S> Plane<S> spot(S value)
{
    // A single non-zero value at the centre of a 5 x 5 zero image.
    Plane<S> p(5, 5);
    p.fill(0);
    p.at(2, 2) = value;
    return p;
}

// (x+1, y), (x-1, y), (x, y-1), (x, y+1), the four diagonals, the spot itself.
const int kOffsets[9][2] = {{1, 0}, {-1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}, {0, 0}};

template <typename D, typename S> std::vector<D> spotPhases(S value)
{
    Plane<D> dst(5, 5);
    // The spot sits 2 pixels from each edge, so every listed neighbour is an inner pixel.
    runGradient<GradientMode_Sobel>(dst, spot<S>(value), GRADIENT_PHASE);
    std::vector<D> out;
    for (auto const& o : kOffsets) out.push_back(dst.at(2 + o[0], 2 + o[1]));
    return out;
}

TEST(GradientSobelPhase, DirectionsAroundASpot)
{
    const double q = 0.7853981633974483, h = 1.5707963267948966, t = 2.356194490192345;
    // Right of the spot, gx = -2 * 4 / 4 = -2, giving pi; below it, gy = -2, giving -pi/2; at the
    // lower-left diagonal both components are 4 / 4 = 1 in size, giving -3pi/4. Integer
    // destinations truncate the angles, and unsigned ones wrap -1 and -2 into 255, 254, 65535 and
    // 65534.
    EXPECT_EQ(spotPhases<double>(static_cast<unsigned char>(4)), (std::vector<double>{kPi, 0, -h, h, -q, -t, q, t, 0}));
    EXPECT_EQ(spotPhases<unsigned char>(static_cast<unsigned char>(4)),
              (std::vector<unsigned char>{3, 0, 255, 1, 0, 254, 0, 2, 0}));
    EXPECT_EQ(spotPhases<unsigned short>(static_cast<unsigned char>(4)),
              (std::vector<unsigned short>{3, 0, 65535, 1, 0, 65534, 0, 2, 0}));
    EXPECT_EQ(spotPhases<int>(static_cast<unsigned char>(4)), (std::vector<int>{3, 0, -1, 1, 0, -2, 0, 2, 0}));
    // With 3 the diagonal sums of +-3 vanish in the integer division.
    EXPECT_EQ(spotPhases<double>(static_cast<unsigned char>(3)), (std::vector<double>{kPi, 0, -h, h, 0, 0, 0, 0, 0}));
    // A float spot of 1 gives components of ±0.25 and ±0.5 with the same signs as the integer spot
    // of 4, so the angles match.
    EXPECT_EQ(spotPhases<double>(1.0f), (std::vector<double>{kPi, 0, -h, h, -q, -t, q, t, 0}));
}

TEST(GradientSobelPhase, ConstantImageWithOffsetPi)
{
    Plane<int> src(4, 4);
    src.fill(99);
    const double offset[] = {kPi};
    Plane<double> dst(4, 4);
    runGradient<GradientMode_Sobel>(dst, src, GRADIENT_PHASE, nullptr, offset);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.at(x, y), (x == 1 || x == 2) && (y == 1 || y == 2) ? kPi : 0.0);
    const auto left = Plane<unsigned char>::rows({{9, 0, 0}, {9, 0, 0}, {9, 0, 0}});
    // The left column of 9 gives gx = -36 / 4 = -9, so the phase is pi, plus the offset pi, giving
    // 2pi.
    EXPECT_EQ(sobel<double>(left, GRADIENT_PHASE, nullptr, offset), 6.283185307179586);
}

}  // namespace
