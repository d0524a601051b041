// Helpers shared by the scoring tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>

// The value agrees with a figure printed to `decimals` places (as in 5.7665):
// it rounds to that figure.
inline ::testing::AssertionResult Shown(double shown, double actual, int decimals)
{
    const double tolerance = 0.5 * std::pow(10.0, -decimals) * (1 + 1e-6) + 1e-12;
    if (std::fabs(actual - shown) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << shown << " to " << decimals << " places, got "
                                         << std::setprecision(10) << actual;
}

// The number of places printed in a figure written as text ("5.7665" -> 4).
inline int Places(const char* figure)
{
    const char* point = std::strchr(figure, '.');
    return point ? static_cast<int>(std::strlen(point + 1)) : 0;
}

// EXPECT_SHOWN(5.7665, value): value rounds to 5.7665 at the places written.
#define EXPECT_SHOWN(figure, actual) EXPECT_TRUE(Shown(figure, actual, Places(#figure)))
