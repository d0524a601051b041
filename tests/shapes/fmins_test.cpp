/*
 * Checks the simplex minimizer fmins in three call forms: with a user data pointer, without one,
 * and in float. The Rosenbrock function, whose minimum 0 lies at all ones, is solved in 2 to 10
 * dimensions. A shifted square checks the one-variable case. A constant function triggers the
 * iteration-limit warning on stderr, and 151 variables trigger the dimension limit. gCalls is
 * shared state that counts rosenbrock evaluations and must be reset before a count is checked.
 */
#include "shapes/Fmins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
int gCalls = 0;

// Reads the dimension from the int that data points to. At the start point x = (0.5, 0.5) with n =
// 2 it gives 100*(0.5-0.25)^2 + 0.5^2 = 6.5.
double rosenbrock(double* x, void* data)
{
    ++gCalls;
    const int n = *static_cast<int*>(data);
    double sum = 0;
    for (int i = 0; i + 1 < n; ++i) sum += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
    return sum;
}

double shiftedSquare(double* x) { return (x[0] - 3) * (x[0] - 3); }
float shiftedSquareFloat(float* x) { return (x[0] - 3) * (x[0] - 3); }
double constant(double*) { return 1.0; }
}  // namespace

TEST(FminsTest, RosenbrockInTwoToTenDimensions)
{
    for (int n = 2; n <= 10; ++n) {
        std::vector<double> x(size_t(n), 0.5);
        // Restarting from the last optimum is the usual remedy for simplex
        // collapse in higher dimensions.
        double value = 0;
        // The same buffer is passed as start and result, so each restart begins from the previous
        // optimum.
        for (int restart = 0; restart < 20; ++restart) value = fmins(&n, rosenbrock, n, x.data(), x.data(), 1e-12);
        EXPECT_LT(value, 1e-8) << n;
        for (double v : x) EXPECT_NEAR(v, 1.0, 1e-3) << n;
    }
}

TEST(FminsTest, OneVariableAndStoppingRules)
{
    double x0 = 1, x = 0;
    const double value = fmins(shiftedSquare, 1, &x0, &x, 1e-4);
    EXPECT_NEAR(x, 3, 1e-3);
    EXPECT_LT(value, 1e-5);

    float xf0 = 1, xf = 0;
    fmins(shiftedSquareFloat, 1, &xf0, &xf, 1e-4f);
    EXPECT_NEAR(xf, 3, 1e-3);

    // A negative tolerance never stops on size: the iteration limit does.
    double start = 0, end = 5;
    testing::internal::CaptureStderr();
    // Every point of the constant function scores 1.0, so only the limit of 50000 iterations ends
    // the run, and its warning goes to stderr.
    fmins(constant, 1, &start, &end, -1);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("Maximum number of iterations (50000) exceeded"), std::string::npos);
    EXPECT_EQ(end, 0.0);  // every vertex ties: the start stays best
}

TEST(FminsTest, DimensionLimit)
{
    int n = 151;
    std::vector<double> x0(151, 0.0), x(151, 7.0);
    testing::internal::CaptureStdout();
    // One variable past the limit: the message goes to stdout, the result is NaN and x keeps its
    // 7.0 fill.
    const double value = fmins(&n, rosenbrock, n, x0.data(), x.data(), 1e-3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("System dimension too high"), std::string::npos);
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(x[0], 7.0);
    n = 150;
    gCalls = 0;
    std::vector<double> y(150, 0.9);
    // 150 variables are accepted, and the run takes more than 150 evaluations even with the coarse
    // tolerance 1.0.
    fmins(&n, rosenbrock, n, y.data(), y.data(), 1.0);
    EXPECT_GT(gCalls, 150);
}
