#pragma once

// The quantised orientation level of a gradient, and a faster form of it for
// the small integer gradients of 8-bit images that gives the same level.

#include "core/MathConstants.h"

#include <cmath>
#include <cstdint>

namespace ImageTemplates {
namespace GradientDetail {

// Truncation toward zero with saturation at the limits and NaN to 0.
inline std::int32_t truncate32(double v)
{
    if (v != v) return 0;
    if (v >= 2147483648.0) return INT32_MAX;
    if (v <= -2147483649.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The level of orientation `theta` (radians) among `levels`: theta moved by
// half a bin, in bins, truncated toward zero, taken modulo the level count.
inline std::uint32_t levelOfAngle(double theta, std::uint32_t levels, double halfBinWidth, double binsPerRadian)
{
    const double shifted = theta + halfBinWidth;
    const double position = shifted * binsPerRadian;
    const std::int32_t t = truncate32(position);
    if (levels == 0) return 0;
    return (levels + static_cast<std::uint32_t>(t)) % levels;
}

// The level of atan2(gy, gx).
inline std::uint32_t orientationLevel(double gx, double gy, std::uint32_t levels, double halfBinWidth,
                                      double binsPerRadian)
{
    return levelOfAngle(std::atan2(gy, gx), levels, halfBinWidth, binsPerRadian);
}

// The largest components the fast form below takes, and a bound on the error
// of its angle over them (radians; a test measures the error on every pair).
constexpr std::int32_t kSmallGradientLimit = 255;
constexpr double kSmallAngleError = 2e-5;

// atan2(gy, gx) to within kSmallAngleError for integers with |gx|, |gy| up to
// the limit: a polynomial for the arctangent of the smaller component over the
// larger (0 to 1), then the octant. The axes and 0 come out as atan2 gives them
// (0, +-pi/2 as the nearest doubles, pi for a negative gx with gy = 0, 0 for
// the zero gradient).
inline double smallGradientAngle(std::int32_t gx, std::int32_t gy)
{
    const double ax = std::fabs(double(gx)), ay = std::fabs(double(gy));
    const bool steep = ay > ax;
    const double big = steep ? ay : ax, small = steep ? ax : ay;
    const double z = small / (big > 0 ? big : 1.0), z2 = z * z;
    double a = z * (0.9998660 + z2 * (-0.3302995 + z2 * (0.1801410 + z2 * (-0.0851330 + z2 * 0.0208351))));
    if (steep) a = Quelix::kPi / 2 - a;
    if (gx < 0) a = Quelix::kPi - a;
    return gy < 0 ? -a : a;
}

// orientationLevel(gx, gy, ...) for integers with |gx|, |gy| up to the limit.
// The level comes from the approximate angle unless its position lies within
// the angle error (in bins, with room for rounding) of a whole number, where
// the truncation could differ: then atan2 decides.
inline std::uint32_t smallGradientLevel(std::int32_t gx, std::int32_t gy, std::uint32_t levels, double halfBinWidth,
                                        double binsPerRadian)
{
    const double position = (smallGradientAngle(gx, gy) + halfBinWidth) * binsPerRadian;
    const double fraction = std::fabs(position - double(static_cast<std::int32_t>(position)));
    const double margin = 2 * kSmallAngleError * std::fabs(binsPerRadian) + 1e-9;
    if (levels != 0 && fraction > margin && fraction < 1 - margin && std::fabs(position) < 2147483647.0)
        return (levels + static_cast<std::uint32_t>(static_cast<std::int32_t>(position))) % levels;
    return orientationLevel(double(gx), double(gy), levels, halfBinWidth, binsPerRadian);
}

}  // namespace GradientDetail
}  // namespace ImageTemplates
