// The circle constants of the library, defined once.
#pragma once

namespace Quelix {
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
// Degrees in one radian: multiply an angle in radians by it to get degrees.
constexpr double kDegreesPerRadian = 180.0 / kPi;
}  // namespace Quelix
