// Horizontal and vertical components of both operators for all 36 pairs of pixel
// types, with and without scale and offset, against OpenCV's filters followed by
// an independent reading of the storing rules.

#include "GradientTestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

namespace {

using namespace gradtest;

// The value of one inner pixel in the type its source computes in.
struct Computed {
    // kind says which of i, f or d holds the value.
    enum Kind { Int, Float, Double } kind;
    std::int32_t i;
    float f;
    double d;
    double asDouble() const { return kind == Int ? i : kind == Float ? static_cast<double>(f) : d; }
};

// NaN gives 0, and a truncated value outside the int32 range is clamped, so 3e9 gives 2147483647
// and -7.9 gives -7.
std::int64_t truncSaturate(double v)
{
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t > 2147483647.0) return 2147483647;
    if (t < -2147483648.0) return -2147483648LL;
    return static_cast<std::int64_t>(t);
}

// Integer destinations keep the low bits of a 32-bit integer.
template <typename D> D lowBits(std::int64_t v)
{
    // Going through uint64 makes the mask keep two's-complement bits, so -1 gives 0xFF in one
    // byte.
    const std::uint64_t u = static_cast<std::uint64_t>(v);
    if constexpr (sizeof(D) == 1)
        return static_cast<D>(u & 0xFFu);
    else if constexpr (sizeof(D) == 2)
        return static_cast<D>(static_cast<std::uint16_t>(u & 0xFFFFu));
    else
        return static_cast<D>(static_cast<std::uint32_t>(u & 0xFFFFFFFFu));
}

template <typename D> D storeDouble(double v)
{
    if constexpr (std::is_integral<D>::value)
        return lowBits<D>(truncSaturate(v));
    else
        return static_cast<D>(v);
}

// With a scale or an offset, the value goes through double and then truncation with saturation.
// Without them, integer results keep their low bits as they are, and float results are first
// truncated and saturated.
template <typename D> D expectedValue(Computed c, double const* scale, double const* offset)
{
    if (scale || offset) {
        double v = c.asDouble();
        if (scale) v = v * scale[0];
        if (offset) v = v + offset[0];
        return storeDouble<D>(v);
    }
    switch (c.kind) {
    case Computed::Int:
        if constexpr (std::is_integral<D>::value)
            return lowBits<D>(c.i);
        else
            return static_cast<D>(c.i);
    case Computed::Float:
        if constexpr (std::is_integral<D>::value)
            return lowBits<D>(truncSaturate(c.f));
        else
            return static_cast<D>(c.f);
    default: return storeDouble<D>(c.d);
    }
}

// Source values: integers cover their whole range (32-bit sums wrap); floating
// values are multiples of 1/4 or 1/8 small enough that every partial sum is
// exact, so the order of the additions cannot matter.
template <typename S> S randomValue(std::mt19937& rng)
{
    // Floats are quarters within +-1000 and doubles are eighths within +-1e6. Integer types draw
    // over their full range through long long, so every type fits the distribution.
    if constexpr (std::is_same<S, float>::value)
        return static_cast<float>(std::uniform_int_distribution<int>(-4000, 4000)(rng)) / 4.0f;
    else if constexpr (std::is_same<S, double>::value)
        return static_cast<double>(std::uniform_int_distribution<int>(-8000000, 8000000)(rng)) / 8.0;
    else
        return static_cast<S>(std::uniform_int_distribution<long long>(std::numeric_limits<S>::min(),
                                                                       std::numeric_limits<S>::max())(rng));
}

std::int32_t wrap32(double exactSum)
{
    // The exact double sum becomes int64, and its low 32 bits are read back as signed: 2^31 gives
    // -2^31.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(exactSum)));
}

// OpenCV computes the exact sums in double; the source class then decides how
// they become a component.
template <typename S, typename Mode> std::vector<Computed> referenceComponents(Plane<S> const& src, bool horizontal)
{
    // Sums in double are exact for every source type generated here.
    cv::Mat m(src.height, src.width, CV_64F);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) m.at<double>(y, x) = static_cast<double>(src.at(x, y));
    cv::Mat sums;
    const bool sobel = std::is_same<Mode, GradientMode_Sobel>::value;
    if (sobel) {
        // Aperture 3 is the usual Sobel kernel. The border mode does not matter, because only
        // inner pixels are read below.
        cv::Sobel(m, sums, CV_64F, horizontal ? 1 : 0, horizontal ? 0 : 1, 3);
        if (!horizontal) sums = -sums;  // OpenCV's y derivative is below minus above
    } else {
        // filter2D correlates without flipping the kernel, so these kernels give right minus left
        // and above minus below.
        const cv::Mat k =
            horizontal ? cv::Mat((cv::Mat_<double>(1, 3) << -1, 0, 1)) : cv::Mat((cv::Mat_<double>(3, 1) << 1, 0, -1));
        cv::filter2D(m, sums, CV_64F, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    }
    std::vector<Computed> out;
    // The reference is read in row order over inner pixels, the same order the check in checkPair
    // consumes it.
    for (int y = 1; y < src.height - 1; ++y)
        for (int x = 1; x < src.width - 1; ++x) {
            const double s = sums.at<double>(y, x);
            Computed c{};
            if constexpr (std::is_integral<S>::value) {
                c.kind = Computed::Int;
                const std::int32_t w = wrap32(s);
                c.i = sobel ? w / 4 : w;  // C++ division truncates toward zero
            } else if constexpr (std::is_same<S, float>::value) {
                c.kind = Computed::Float;
                c.f = static_cast<float>(sobel ? s / 4 : s);
            } else {
                c.kind = Computed::Double;
                c.d = sobel ? s / 4 : s;
            }
            out.push_back(c);
        }
    return out;
}

template <typename S, typename D, typename Mode> void checkPair(Plane<S> const& src)
{
    const double scaleHalf[] = {0.37};
    const double scaleOne[] = {1.0};
    const double offset[] = {-12.5};
    struct Variant {
        const char* name;
        double const* scale;
        double const* offset;
    } const variants[] = {{"none", nullptr, nullptr},
                          {"scale", scaleHalf, nullptr},
                          {"scale 1", scaleOne, nullptr},
                          {"offset", nullptr, offset},
                          {"scale and offset", scaleHalf, offset}};
    for (bool horizontal : {true, false}) {
        const std::vector<Computed> ref = referenceComponents<S, Mode>(src, horizontal);
        // This holds the output of the variant without scale or offset, for comparison with the
        // scale-1.0 output.
        Plane<D> unscaled(src.width, src.height, 1, 8);
        for (Variant const& v : variants) {
            SCOPED_TRACE(typeName<S>() + " -> " + typeName<D>() +
                         (std::is_same<Mode, GradientMode_Sobel>::value ? " sobel " : " simple ") +
                         (horizontal ? "horizontal, " : "vertical, ") + v.name);
            Plane<D> dst(src.width, src.height, 1, 8);
            // The 77 fill makes unwritten border pixels fail, since every border pixel must be 0.
            dst.fill(static_cast<D>(77));
            runGradient<Mode>(dst, src, horizontal ? GRADIENT_HORIZONTAL : GRADIENT_VERTICAL, v.scale, v.offset);
            int mismatches = 0;
            size_t k = 0;
            for (int y = 0; y < src.height; ++y)
                for (int x = 0; x < src.width; ++x) {
                    const bool inner = x > 0 && y > 0 && x < src.width - 1 && y < src.height - 1;
                    const D want = inner ? expectedValue<D>(ref[k++], v.scale, v.offset) : D(0);
                    // Only the first three mismatches are reported, to keep the output short; all
                    // of them are counted.
                    if (!sameBits(dst.at(x, y), want) && ++mismatches <= 3)
                        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << +dst.at(x, y) << ", want "
                                      << +want;
                }
            EXPECT_EQ(mismatches, 0);
            // The variant without scale or offset comes first in the array, so it is saved before
            // "scale 1" is checked against it.
            if (v.scale == nullptr && v.offset == nullptr) unscaled = dst;
            // A scale of exactly 1.0 must give the same bits as no scale at all.
            if (v.scale == scaleOne) {
                for (size_t i = 0; i < dst.data.size() - 1; ++i)
                    ASSERT_TRUE(sameBits(dst.data[i], unscaled.data[i])) << "scale 1.0 differs at " << i;
            }
        }
    }
}

template <typename S> class GradientReference : public ::testing::Test {};
using SourceTypes = ::testing::Types<unsigned char, short, unsigned short, int, float, double>;
TYPED_TEST_SUITE(GradientReference, SourceTypes);

TYPED_TEST(GradientReference, ComponentsMatchOpenCVForEveryDestination)
{
    using S = TypeParam;
    // The seed depends only on the size of the source type, so types of equal size share random
    // values.
    std::mt19937 rng(20260 + sizeof(S));
    Plane<S> src(19, 13, 1, 12);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) src.at(x, y) = randomValue<S>(rng);
    for (auto mode : {0, 1}) {
        // The generic lambda turns the tag's type into Mode, so each of the six destination types
        // is checked under both operators.
        auto each = [&](auto modeTag) {
            using Mode = decltype(modeTag);
            checkPair<S, unsigned char, Mode>(src);
            checkPair<S, short, Mode>(src);
            checkPair<S, unsigned short, Mode>(src);
            checkPair<S, int, Mode>(src);
            checkPair<S, float, Mode>(src);
            checkPair<S, double, Mode>(src);
        };
        if (mode == 0)
            each(GradientMode_Simple());
        else
            each(GradientMode_Sobel());
    }
}

}  // namespace
