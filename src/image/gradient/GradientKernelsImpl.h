/*
 * Holds the template bodies behind the gradient and orientation-histogram kernels. A selector maps
 * the result type to a result policy, and for magnitudes also to a factor. The worker Gradient
 * then picks a scale-and-offset variant from which pointers are non-null and hands it to frame.
 * frame walks the inner pixels, asks an Operator for gx and gy in the source's arithmetic, lets
 * Pixel turn them into one or two channel values, and stores them through write and Store. GH
 * reuses the same operators to bin atan2 angles into a normalised histogram. The macros at the end
 * instantiate every combination for one source type.
 */
#pragma once

// Definitions of the gradient kernel templates. Included only by the sources
// that instantiate them (GradientKernels_<type>.cpp); users include
// GradientKernels.h.

#include "image/gradient/GradientKernels.h"
#include "image/gradient/OrientationLevel.h"
#include "core/MathConstants.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace ImageTemplates {
namespace GradientDetail {

// pi and 2 pi as the nearest doubles.

// ---------------------------------------------------------------------------
// Arithmetic of a source class.

template <typename S> struct Arith {
    using type = std::int32_t;
};  // integer sources
// Floating sources keep their own precision, so float images are differenced in single precision
// and double images in double.
template <> struct Arith<float> {
    using type = float;
};
template <> struct Arith<double> {
    using type = double;
};

// 32-bit two's-complement steps: differences and sums of 32-bit signed sources
// wrap modulo 2^32 instead of overflowing.
inline std::int32_t add(std::int32_t a, std::int32_t b)
{
    // Routed through unsigned 32-bit arithmetic so overflow wraps instead of being undefined; for
    // example, INT32_MAX minus -1 wraps to INT32_MIN.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t sub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// The floating overloads are picked by the Arith type that at() returns, so each source class
// stays in one precision through an operator.
inline float add(float a, float b) { return a + b; }
inline float sub(float a, float b) { return a - b; }
inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }

// A Sobel sum divided by 4: toward zero for integers (bias and shift), by an
// exact multiplication by a quarter for floating sums.
inline std::int32_t quarter(std::int32_t s) { return s < 0 ? (s + 3) >> 2 : s >> 2; }
inline float quarter(float s) { return s * 0.25f; }
inline double quarter(double s) { return s * 0.25; }

// Sum of squares. Integer components square in 64 bits so no sum can overflow
// (the largest, 2 * 2^62, fits an unsigned 64-bit integer); floating components
// square and add in their own precision, each step rounded.
inline double sumOfSquares(std::int32_t gx, std::int32_t gy)
{
    // Each product is taken in 64 bits: a component of -2^31 squares to 2^62, and two such
    // squares, 2^63, still fit the unsigned sum.
    const std::uint64_t sx = static_cast<std::uint64_t>(static_cast<std::int64_t>(gx) * gx);
    const std::uint64_t sy = static_cast<std::uint64_t>(static_cast<std::int64_t>(gy) * gy);
    return static_cast<double>(sx + sy);
}
inline double sumOfSquares(float gx, float gy)
{
    // The float square and sum are each rounded to float before widening, so the result matches
    // single-precision arithmetic and not a double computation.
    const float sx = gx * gx;
    const float sy = gy * gy;
    const float sum = sx + sy;
    return static_cast<double>(sum);
}
inline double sumOfSquares(double gx, double gy)
{
    const double sx = gx * gx;
    const double sy = gy * gy;
    return sx + sy;
}

// Truncates toward zero into 64 bits: NaN gives 0, 2^63 and above give INT64_MAX, and values below
// -2^63 give INT64_MIN. Everything in between uses the plain conversion, which truncates.
inline std::int64_t truncate64(double v)
{
    if (v != v) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

// ---------------------------------------------------------------------------
// Storing a value into a destination element.

template <typename D, bool IsInteger = std::is_integral<D>::value> struct Store;

// Integer destinations keep only the low bits of the 32-bit value. Going through uint32 and then
// the unsigned form of D makes that reduction modular rather than implementation-defined.
template <typename D> struct Store<D, true> {
    using U = typename std::make_unsigned<D>::type;
    // For example, 300 stored into unsigned char keeps 300 mod 256 = 44, and -1 becomes 255.
    static void fromInt(D* p, std::int32_t v) { *p = static_cast<D>(static_cast<U>(static_cast<std::uint32_t>(v))); }
    static void fromUnsigned(D* p, std::uint32_t v) { *p = static_cast<D>(static_cast<U>(v)); }
    // Floating values pass through truncate32 first and are then stored like any int32, so the
    // same low-bit rule applies.
    static void fromFloat(D* p, float v) { fromInt(p, truncate32(v)); }
    static void fromDouble(D* p, double v) { fromInt(p, truncate32(v)); }
    // Quantised-orientation channels with scale or offset: 32-bit signed
    // destinations keep the low 32 bits of a 64-bit truncation.
    static void fromDoubleWide(D* p, double v)
    {
        // Only 4-byte destinations take the 64-bit path. For example, 5e9 truncates to 5000000000,
        // whose low 32 bits, 705032704, are stored. Narrower destinations use fromDouble.
        if (sizeof(D) == 4)
            fromUnsigned(p, static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncate64(v))));
        else
            fromDouble(p, v);
    }
};

// Floating destinations convert directly, so fromDoubleWide and fromDouble behave the same here.
template <typename D> struct Store<D, false> {
    static void fromInt(D* p, std::int32_t v) { *p = static_cast<D>(v); }
    static void fromUnsigned(D* p, std::uint32_t v) { *p = static_cast<D>(v); }
    static void fromFloat(D* p, float v) { *p = static_cast<D>(v); }
    static void fromDouble(D* p, double v) { *p = static_cast<D>(v); }
    static void fromDoubleWide(D* p, double v) { *p = static_cast<D>(v); }
};

// Overload resolution on the value's type picks the conversion: int32 results from integer sources
// use fromInt, and float or double results use the truncating floating paths.
template <typename D> inline void storeValue(D* p, std::int32_t v) { Store<D>::fromInt(p, v); }
template <typename D> inline void storeValue(D* p, float v) { Store<D>::fromFloat(p, v); }
template <typename D> inline void storeValue(D* p, double v) { Store<D>::fromDouble(p, v); }

// ---------------------------------------------------------------------------
// Operators. Each reads the rows above, at and below the pixel.

template <typename S> struct Rows {
    // Pointers to the same column origin in three consecutive rows. The operators read columns x-1
    // to x+1, so each row must have one valid element on both sides of x.
    S const* above;
    S const* row;
    S const* below;
};

// Converts a source element to its arithmetic type before any difference; unsigned char, short and
// unsigned short all fit exactly in int32.
template <typename S> inline typename Arith<S>::type at(S const* r, int x)
{
    return static_cast<typename Arith<S>::type>(r[x]);
}

template <typename Mode> struct Operator;

template <> struct Operator<GradientMode_Simple> {
    template <typename S> static typename Arith<S>::type gx(Rows<S> const& r, int x)
    {
        // Central difference over two columns with no division. For example, row values 4 and 10
        // at x-1 and x+1 give gx = 6.
        return sub(at(r.row, x + 1), at(r.row, x - 1));
    }
    template <typename S> static typename Arith<S>::type gy(Rows<S> const& r, int x)
    {
        return sub(at(r.above, x), at(r.below, x));
    }
};

template <> struct Operator<GradientMode_Sobel> {
    // Right column minus left column, weights 1, 2, 1 top to bottom, each step
    // rounded in the source's arithmetic in this order.
    template <typename S> static typename Arith<S>::type gx(Rows<S> const& r, int x)
    {
        // Accumulates right-column weights 1, 2, 1, then subtracts the left column. A right column
        // of 10, 10, 10 and a left column of 0, 0, 0 give s = 40 and gx = 10.
        typename Arith<S>::type s = at(r.above, x + 1);
        const typename Arith<S>::type e = at(r.row, x + 1);
        s = add(s, add(e, e));
        s = add(s, at(r.below, x + 1));
        s = sub(s, at(r.above, x - 1));
        const typename Arith<S>::type w = at(r.row, x - 1);
        s = sub(s, add(w, w));
        s = sub(s, at(r.below, x - 1));
        return quarter(s);
    }
    // Row above minus row below, weights 1, 2, 1 left to right.
    template <typename S> static typename Arith<S>::type gy(Rows<S> const& r, int x)
    {
        // Same scheme as gx, rotated: the above row with weights 1, 2, 1 minus the below row, then
        // divided by 4.
        typename Arith<S>::type s = at(r.above, x - 1);
        const typename Arith<S>::type n = at(r.above, x);
        s = add(s, add(n, n));
        s = add(s, at(r.above, x + 1));
        s = sub(s, at(r.below, x - 1));
        const typename Arith<S>::type so = at(r.below, x);
        s = sub(s, add(so, so));
        s = sub(s, at(r.below, x + 1));
        return quarter(s);
    }
};

// ---------------------------------------------------------------------------
// Per-pixel results.

template <typename V> struct Single {
    // Number of destination elements a pixel occupies. write iterates over it, and frame zeroes
    // that many elements at each border pixel.
    static constexpr int channels = 1;
    V value;
    // Exposes the value as double so the scale and offset variants can adjust it uniformly.
    double channel(int) const { return static_cast<double>(value); }
    template <typename D> void store(D* p) const { storeValue(p, value); }
    // Single results that have been scaled or offset go through fromDouble, so integer
    // destinations see a truncation of the adjusted double.
    template <typename D> static void storeScaled(D* p, double v) { Store<D>::fromDouble(p, v); }
};

struct Polar {
    static constexpr int channels = 2;
    // level is the quantised orientation index and flag is 1 when the gradient is non-zero,
    // written to two adjacent elements.
    std::uint32_t level;
    std::int32_t flag;
    // Channel 0 is the level and channel 1 is the flag; scale[0]/offset[0] apply to the level and
    // scale[1]/offset[1] to the flag.
    double channel(int c) const { return c == 0 ? static_cast<double>(level) : static_cast<double>(flag); }
    template <typename D> void store(D* p) const
    {
        Store<D>::fromUnsigned(p, level);
        Store<D>::fromInt(p + 1, flag);
    }
    // Scaled or offset Polar channels use fromDoubleWide, so 32-bit destinations keep the low 32
    // bits of a 64-bit truncation.
    template <typename D> static void storeScaled(D* p, double v) { Store<D>::fromDoubleWide(p, v); }
};

template <typename Result> struct Pixel;

template <> struct Pixel<Gradient_Details::Result_H> {
    template <typename Op, typename S>
    static Single<typename Arith<S>::type> compute(Rows<S> const& r, int x, Gradient_Details::Result_H const&)
    {
        // Horizontal results keep the operator's arithmetic type, so integer sources store exact
        // int32 bits with no floating step.
        return {Op::gx(r, x)};
    }
};

template <> struct Pixel<Gradient_Details::Result_V> {
    template <typename Op, typename S>
    static Single<typename Arith<S>::type> compute(Rows<S> const& r, int x, Gradient_Details::Result_V const&)
    {
        return {Op::gy(r, x)};
    }
};

template <> struct Pixel<Gradient_Details::Result_Magnitude> {
    template <typename Op, typename S>
    static Single<double> compute(Rows<S> const& r, int x, Gradient_Details::Result_Magnitude const& m)
    {
        // Both components are computed before squaring, and factor is applied to the sum before
        // the square root. With factor 0.05 and gx = gy = 10, the sum is 200, which scales to 10
        // and gives about 3.162.
        const double sum = sumOfSquares(Op::gx(r, x), Op::gy(r, x));
        const double scaled = m.factor * sum;
        return {std::sqrt(scaled)};
    }
};

template <> struct Pixel<Gradient_Details::Result_Phase> {
    template <typename Op, typename S>
    static Single<double> compute(Rows<S> const& r, int x, Gradient_Details::Result_Phase const&)
    {
        const double gx = static_cast<double>(Op::gx(r, x));
        const double gy = static_cast<double>(Op::gy(r, x));
        // The angle lies in [-pi, pi] radians. With both components +0, atan2 returns 0. Integer
        // destinations keep only the truncated angle, so 1.57 is stored as 1.
        return {std::atan2(gy, gx)};
    }
};

template <> struct Pixel<Gradient_Details::Result_Polar_Quantized> {
    template <typename Op, typename S>
    static Polar compute(Rows<S> const& r, int x, Gradient_Details::Result_Polar_Quantized const& q)
    {
        const typename Arith<S>::type gx = Op::gx(r, x);
        const typename Arith<S>::type gy = Op::gy(r, x);
        // Unordered test: NaN counts as a gradient, -0 as none.
        const std::int32_t flag = (gx != 0 || gy != 0) ? 1 : 0;
        // Integer gradients of 8-bit images take the faster form (the same level).
        if constexpr (std::is_same<typename Arith<S>::type, std::int32_t>::value) {
            const std::uint32_t limit = static_cast<std::uint32_t>(kSmallGradientLimit);
            const std::int32_t ix = static_cast<std::int32_t>(gx), iy = static_cast<std::int32_t>(gy);
            // Adding limit in unsigned arithmetic maps -limit..limit onto 0..2*limit. Values
            // beyond limit exceed 2*limit, and values below -limit wrap to huge numbers, so one
            // comparison per component checks both bounds.
            if (static_cast<std::uint32_t>(ix) + limit <= 2 * limit &&
                static_cast<std::uint32_t>(iy) + limit <= 2 * limit)
                return {smallGradientLevel(ix, iy, q.levels, q.halfBinWidth, q.binsPerRadian), flag};
        }
        // Floating sources, and integer gradients outside the small range, are quantised from
        // their double values by orientationLevel.
        return {orientationLevel(static_cast<double>(gx), static_cast<double>(gy), q.levels, q.halfBinWidth,
                                 q.binsPerRadian),
                flag};
    }
};

// ---------------------------------------------------------------------------
// Scale-and-offset variants, chosen once per call.

struct NoScaleOffset {};
struct ScaleOnly {
    double const* scale;
    // Scale and offset arrays are indexed by channel, so they need one entry for a Single result
    // and two for a Polar one.
    double apply(double v, int c) const { return v * scale[c]; }
};
struct OffsetOnly {
    double const* offset;
    double apply(double v, int c) const { return v + offset[c]; }
};
struct ScaleAndOffset {
    double const* scale;
    double const* offset;
    double apply(double v, int c) const
    {
        // The product is rounded before the offset is added, giving two roundings rather than a
        // fused operation.
        const double product = v * scale[c];
        return product + offset[c];
    }
};

// With no adjustment, each value keeps its native type and goes through store, so integer results
// never pass through double.
template <typename D, typename Value> inline void write(D* p, Value const& v, NoScaleOffset const&) { v.store(p); }
template <typename D, typename Value, typename Variant> inline void write(D* p, Value const& v, Variant const& variant)
{
    // For example, a Polar level of 3 with scale {2, 1} and offset {0.5, 0} becomes 6.5, and an
    // integer destination then truncates it to 6.
    for (int c = 0; c < Value::channels; ++c) Value::storeScaled(p + c, variant.apply(v.channel(c), c));
}

// ---------------------------------------------------------------------------
// The worker frame: clears the border rows over their row length, zeroes the
// written channels of the first and last pixel of every inner row and computes
// every inner pixel. Images below 2 x 2 have no inner pixel: every row is cleared.

template <typename Op, typename Result, typename S, typename D, typename Variant>
void frame(D* dst, S const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
           Result const& result, Variant const& variant)
{
    using Value = decltype(Pixel<Result>::template compute<Op>(std::declval<Rows<S> const&>(), 0, result));
    // The pixel's value type is deduced from the policy's compute, so n follows the result without
    // a separate table.
    constexpr int n = Value::channels;
    // Byte strides are turned into element steps; any remainder that is not a whole element is
    // dropped.
    const std::ptrdiff_t srcStep = srcStride / static_cast<int>(sizeof(S));
    const std::ptrdiff_t dstStep = dstStride / static_cast<int>(sizeof(D));
    // Clearing covers the whole stride, padding included. A step of zero or less clears nothing.
    const std::size_t rowBytes = dstStep > 0 ? static_cast<std::size_t>(dstStep) * sizeof(D) : 0;
    auto dstRow = [&](int y) { return dst + y * dstStep; };
    auto zeroPixel = [&](D* p) {
        for (int c = 0; c < n; ++c) p[c] = D(0);
    };

    // With no inner pixel, only the height rows are cleared and the source is never read. For
    // example, a 1 x 5 image clears five rows.
    if (width < 2 || height < 2) {
        for (int y = 0; y < height; ++y) std::memset(dstRow(y), 0, rowBytes);
        return;
    }
    // The top row is cleared before inner rows are written, and the bottom row after.
    std::memset(dstRow(0), 0, rowBytes);
    // A two-pixel-wide image has no inner column, so inner rows only zero both pixels and never
    // read the source.
    if (width == 2) {
        for (int y = 1; y < height - 1; ++y) {
            zeroPixel(dstRow(y));
            zeroPixel(dstRow(y) + dstChannels);
        }
    } else {
        // Element offset of the last pixel in a row; for example, width 5 with 3 channels puts it
        // at element 12.
        const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(width - 1) * dstChannels;
        for (int y = 1; y < height - 1; ++y) {
            // For row y, the three pointers cover rows y-1 to y+1, and y runs from 1 to height-2,
            // so every read stays within the image rows.
            const Rows<S> rows{src + (y - 1) * srcStep, src + y * srcStep, src + (y + 1) * srcStep};
            D* out = dstRow(y);
            zeroPixel(out);
            D* p = out + dstChannels;
            // The destination pointer advances by dstChannels while only n elements are written,
            // so any channels in between keep their old contents.
            for (int x = 1; x < width - 1; ++x, p += dstChannels)
                write(p, Pixel<Result>::template compute<Op>(rows, x, result), variant);
            zeroPixel(out + last);
        }
    }
    std::memset(dstRow(height - 1), 0, rowBytes);
}

template <typename Src, typename Dst, typename Mode>
void select(Dst* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
            double const* scale, double const* offset, Mode mode, GradientResultType resultType, unsigned int levels,
            double factor);

[[noreturn]] void invalidGradientType();

}  // namespace GradientDetail

namespace Gradient_Details {

template <typename Src, typename Dst, typename Mode, typename Result>
void Gradient(Dst* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
              double const* scale, double const* offset, Mode, Result const& result)
{
    using namespace GradientDetail;
    using Op = Operator<Mode>;
    // The variant is fixed once here, so the per-pixel loop in frame never tests the pointers.
    if (scale && offset)
        frame<Op>(dst, src, width, height, dstChannels, srcStride, dstStride, result, ScaleAndOffset{scale, offset});
    else if (scale)
        frame<Op>(dst, src, width, height, dstChannels, srcStride, dstStride, result, ScaleOnly{scale});
    else if (offset)
        frame<Op>(dst, src, width, height, dstChannels, srcStride, dstStride, result, OffsetOnly{offset});
    else
        frame<Op>(dst, src, width, height, dstChannels, srcStride, dstStride, result, NoScaleOffset{});
}

template <typename Src, typename Mode>
void Gradient(unsigned char* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
              double const* scale, double const* offset, Mode mode, GradientResultType resultType, unsigned int levels)
{
    // 8-bit magnitudes are scaled by 0.05 under the root. For example, gx = gy = 10 gives
    // sqrt(0.05 * 200) ≈ 3.16, which is stored as 3.
    GradientDetail::select(dst, src, width, height, dstChannels, srcStride, dstStride, scale, offset, mode, resultType,
                           levels, 0.05);
}

template <typename Src, typename Dst, typename Mode>
void Gradient(Dst* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
              double const* scale, double const* offset, Mode mode, GradientResultType resultType, unsigned int levels)
{
    // A 16-bit signed destination is written by the 16-bit unsigned workers.
    using Worker = typename std::conditional<std::is_same<Dst, short>::value, unsigned short, Dst>::type;
    // Storing the low 16 bits through unsigned short leaves the same bit pattern a short would
    // hold, so -1 reads back as -1.
    GradientDetail::select(reinterpret_cast<Worker*>(dst), src, width, height, dstChannels, srcStride, dstStride, scale,
                           offset, mode, resultType, levels, 1.0);
}

}  // namespace Gradient_Details

namespace GradientDetail {

template <typename Src, typename Dst, typename Mode>
void select(Dst* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
            double const* scale, double const* offset, Mode mode, GradientResultType resultType, unsigned int levels,
            double factor)
{
    using namespace Gradient_Details;
    // The cast to unsigned sends negative enum values to large numbers, so they reach the default
    // as well.
    switch (static_cast<unsigned int>(resultType)) {
    case 0:
        Gradient<Src, Dst, Mode, Result_H>(dst, src, width, height, dstChannels, srcStride, dstStride, scale, offset,
                                           mode, Result_H{});
        return;
    case 1:
        Gradient<Src, Dst, Mode, Result_V>(dst, src, width, height, dstChannels, srcStride, dstStride, scale, offset,
                                           mode, Result_V{});
        return;
    case 2:
        Gradient<Src, Dst, Mode, Result_Magnitude>(dst, src, width, height, dstChannels, srcStride, dstStride, scale,
                                                   offset, mode, Result_Magnitude{factor});
        return;
    case 3:
        Gradient<Src, Dst, Mode, Result_Phase>(dst, src, width, height, dstChannels, srcStride, dstStride, scale,
                                               offset, mode, Result_Phase{});
        return;
    case 4: {
        const double l = static_cast<double>(levels);
        // Bin geometry is derived once per call. For levels = 8, halfBinWidth is pi/8 ≈ 0.393 and
        // binsPerRadian is 8/(2 pi) ≈ 1.273.
        const Result_Polar_Quantized record{levels, Quelix::kPi / l, l / Quelix::kTwoPi};
        Gradient<Src, Dst, Mode, Result_Polar_Quantized>(dst, src, width, height, dstChannels, srcStride, dstStride,
                                                         scale, offset, mode, record);
        return;
    }
    // Ends the process and does not return, so the switch needs no result afterwards.
    default: invalidGradientType();
    }
}

// ---------------------------------------------------------------------------
// Orientation histograms.

template <typename Acc> struct Vote;
// The magnitude vote is recomputed in double from the converted components, independent of
// sumOfSquares.
template <> struct Vote<GradientHistogram_Details::Acc_Magnitude> {
    static double of(double gx, double gy)
    {
        const double sx = gx * gx;
        const double sy = gy * gy;
        return std::sqrt(sx + sy);
    }
};
template <> struct Vote<GradientHistogram_Details::Acc_One> {
    static double of(double gx, double gy)
    {
        const double sx = gx * gx;
        const double sy = gy * gy;
        // The threshold is 2^-23, so tiny or zero gradients cast no vote and do not count toward
        // the total.
        return (sx + sy) > 1.1920928955078125e-07 ? 1.0 : 0.0;
    }
};

}  // namespace GradientDetail

namespace GradientHistogram_Details {

template <typename T, typename Acc, typename Mode>
void GH(double* histogram, unsigned int bins, T const* src, int width, int height, int srcStride, Acc, Mode,
        HistogramNormalizationType normalization, double binOffset)
{
    using namespace GradientDetail;
    using Op = Operator<Mode>;
    // Returns before any write, so the histogram buffer is left untouched when bins is 0.
    if (bins == 0) return;  // nothing to fill, and no bin to fall into
    // The histogram is cleared before the size checks, so an empty region still yields all-zero
    // bins.
    for (unsigned int i = 0; i < bins; ++i) histogram[i] = 0.0;
    const double b = static_cast<double>(bins);
    // The offset term is never negative given |binOffset| < bins. For example, with bins 8,
    // binOffset 0.5 gives 7.5 and binOffset -0.5 gives 0.5.
    const double offsetTerm = binOffset > 0 ? b - binOffset : -binOffset;
    if (height < 1 || width < 1) return;

    // Unlike the gradient workers, the histogram stride is already in elements.
    const std::ptrdiff_t step = srcStride;
    double total = 0.0;
    for (int y = 0; y < height; ++y) {
        // Row y-1 at y = 0 and row y+1 at y = height-1 lie outside the region, as does column -1
        // at x = 0; the caller provides that one-pixel ring.
        const Rows<T> rows{src + (y - 1) * step, src + y * step, src + (y + 1) * step};
        for (int x = 0; x < width; ++x) {
            const double gx = static_cast<double>(Op::gx(rows, x));
            const double gy = static_cast<double>(Op::gy(rows, x));
            const double theta = std::atan2(gy, gx);
            // Converts the angle into bin units, giving a range from -bins/2 to bins/2.
            const double turns = (theta * b) / Quelix::kTwoPi;
            const double position = offsetTerm + turns;
            const std::int32_t t = truncate32(position);
            // Truncation is toward zero, and the unsigned add wraps negative indices into range.
            // With bins 8 and no offset, theta = pi/2 gives 2 and bin 2, while theta = -pi/2 gives
            // -2, and (2^32 - 2 + 8) mod 2^32 mod 8 is 6.
            const unsigned int index = (static_cast<std::uint32_t>(t) + bins) % bins;
            const double vote = Vote<Acc>::of(gx, gy);
            histogram[index] += vote;
            total += vote;
        }
    }
    // A zero total leaves the raw zero bins and avoids dividing by zero.
    if (total == 0.0) return;
    if (normalization == NORMALIZATION_HISTOGRAM) {
        // After this division the bins sum to 1, up to rounding.
        for (unsigned int i = 0; i < bins; ++i) histogram[i] /= total;
    } else if (normalization == NORMALIZATION_AREA) {
        // The pixel count is formed in 64 bits so a large width times height cannot overflow int.
        const double area = static_cast<double>(static_cast<std::int64_t>(width) * height);
        for (unsigned int i = 0; i < bins; ++i) histogram[i] /= area;
    }
}

}  // namespace GradientHistogram_Details

}  // namespace ImageTemplates

// Explicit instantiation of every kernel of one source type.
#define QX_GRADIENT_INSTANTIATE_WORKERS(S, D, M)                                                                       \
    template void ImageTemplates::Gradient_Details::Gradient<S, D, M, ImageTemplates::Gradient_Details::Result_H>(     \
        D*, S const*, int, int, int, int, int, double const*, double const*, M,                                        \
        ImageTemplates::Gradient_Details::Result_H const&);                                                            \
    template void ImageTemplates::Gradient_Details::Gradient<S, D, M, ImageTemplates::Gradient_Details::Result_V>(     \
        D*, S const*, int, int, int, int, int, double const*, double const*, M,                                        \
        ImageTemplates::Gradient_Details::Result_V const&);                                                            \
    template void                                                                                                      \
    ImageTemplates::Gradient_Details::Gradient<S, D, M, ImageTemplates::Gradient_Details::Result_Magnitude>(           \
        D*, S const*, int, int, int, int, int, double const*, double const*, M,                                        \
        ImageTemplates::Gradient_Details::Result_Magnitude const&);                                                    \
    template void ImageTemplates::Gradient_Details::Gradient<S, D, M, ImageTemplates::Gradient_Details::Result_Phase>( \
        D*, S const*, int, int, int, int, int, double const*, double const*, M,                                        \
        ImageTemplates::Gradient_Details::Result_Phase const&);                                                        \
    template void                                                                                                      \
    ImageTemplates::Gradient_Details::Gradient<S, D, M, ImageTemplates::Gradient_Details::Result_Polar_Quantized>(     \
        D*, S const*, int, int, int, int, int, double const*, double const*, M,                                        \
        ImageTemplates::Gradient_Details::Result_Polar_Quantized const&);

// Instantiates the public selector for one source, destination and operator.
#define QX_GRADIENT_INSTANTIATE_SELECTOR(S, D, M)                      \
    template void ImageTemplates::Gradient_Details::Gradient<S, D, M>( \
        D*, S const*, int, int, int, int, int, double const*, double const*, M, GradientResultType, unsigned int);

// For one operator, instantiates the 8-bit selector, the five other selectors, and the workers for
// the five worker destinations. There is no short worker because short goes through unsigned
// short. It also instantiates both histogram vote kinds.
#define QX_GRADIENT_INSTANTIATE_MODE(S, M)                                                                            \
    template void ImageTemplates::Gradient_Details::Gradient<S, M>(unsigned char*, S const*, int, int, int, int, int, \
                                                                   double const*, double const*, M,                   \
                                                                   GradientResultType, unsigned int);                 \
    QX_GRADIENT_INSTANTIATE_SELECTOR(S, short, M)                                                                     \
    QX_GRADIENT_INSTANTIATE_SELECTOR(S, unsigned short, M)                                                            \
    QX_GRADIENT_INSTANTIATE_SELECTOR(S, int, M)                                                                       \
    QX_GRADIENT_INSTANTIATE_SELECTOR(S, float, M)                                                                     \
    QX_GRADIENT_INSTANTIATE_SELECTOR(S, double, M)                                                                    \
    QX_GRADIENT_INSTANTIATE_WORKERS(S, unsigned char, M)                                                              \
    QX_GRADIENT_INSTANTIATE_WORKERS(S, unsigned short, M)                                                             \
    QX_GRADIENT_INSTANTIATE_WORKERS(S, int, M)                                                                        \
    QX_GRADIENT_INSTANTIATE_WORKERS(S, float, M)                                                                      \
    QX_GRADIENT_INSTANTIATE_WORKERS(S, double, M)                                                                     \
    template void                                                                                                     \
    ImageTemplates::GradientHistogram_Details::GH<S, ImageTemplates::GradientHistogram_Details::Acc_Magnitude, M>(    \
        double*, unsigned int, S const*, int, int, int, ImageTemplates::GradientHistogram_Details::Acc_Magnitude, M,  \
        HistogramNormalizationType, double);                                                                          \
    template void                                                                                                     \
    ImageTemplates::GradientHistogram_Details::GH<S, ImageTemplates::GradientHistogram_Details::Acc_One, M>(          \
        double*, unsigned int, S const*, int, int, int, ImageTemplates::GradientHistogram_Details::Acc_One, M,        \
        HistogramNormalizationType, double);

// Expands the per-operator set for both Simple and Sobel.
#define QX_GRADIENT_INSTANTIATE_SOURCE(S)                                \
    QX_GRADIENT_INSTANTIATE_MODE(S, ImageTemplates::GradientMode_Simple) \
    QX_GRADIENT_INSTANTIATE_MODE(S, ImageTemplates::GradientMode_Sobel)
