/*
 * Tests the 2D affine matrix helpers and the vector math kernels. For matrices, each loader,
 * inversion and composition is checked by where points land through Apply. The affine solve from
 * three point pairs and the text save/load round trip are checked too. The kernels cover scalar
 * products over mixed element types, row projection, aligned allocation, and byte and grid dot
 * products run with AVX2 both allowed and disallowed.
 */
#include "core/Matrix2D.h"
#include "core/VectorMath.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>
#include <fstream>

namespace {

// x' = a·x + b·y + tx and y' = c·x + d·y + ty, the same row layout the saved file uses.
Point2D Apply(const Matrix2D& m, double x, double y)
{
    return Point2D{m.a * x + m.b * y + m.tx, m.c * x + m.d * y + m.ty};
}

void ExpectPoint(double x, double y, const Point2D& p, double tolerance = 1e-12)
{
    EXPECT_NEAR(x, p.x, tolerance);
    EXPECT_NEAR(y, p.y, tolerance);
}

TEST(Matrix2DTest, LoadersMapPointsAsExpected)
{
    Matrix2D m;
    // A positive quarter turn sends (1,0) to (0,-1), which is clockwise with y pointing up.
    LoadRotation(m, M_PI / 2);
    ExpectPoint(0, -1, Apply(m, 1, 0));
    ExpectPoint(1, 0, Apply(m, 0, 1));

    // t * s applies s first: (1,1) scales to (2,2), then shifts by (1,0) to (3,2).
    Matrix2D t, s;
    LoadTranslation(t, Vector2D{1, 0});
    LoadScale(s, 2);
    ExpectPoint(3, 2, Apply(t * s, 1, 1));  // right operand first

    // Mirroring in the line through (0,0) and (1,1) swaps coordinates, so (2,5) lands on (5,2).
    // The next mirror line keeps its own two points fixed.
    LoadReflection(m, Point2D{0, 0}, Point2D{1, 1});
    ExpectPoint(5, 2, Apply(m, 2, 5));
    LoadReflection(m, Point2D{1, 2}, Point2D{4, -1});
    ExpectPoint(1, 2, Apply(m, 1, 2));
    ExpectPoint(4, -1, Apply(m, 4, -1));
    // With one point, the reflection is through that point: (0,-1) maps to 2·(1,1) − (0,-1) =
    // (2,3).
    LoadReflection(m, Point2D{1, 1});
    ExpectPoint(2, 3, Apply(m, 0, -1));

    LoadRotoScaleTransformation(m, Vector2D{1, 0}, Vector2D{0, 1});
    ExpectPoint(0, 1, Apply(m, 1, 0));
    LoadRotoScaleTransformation(m, Vector2D{1, 0}, Vector2D{1, 0});
    EXPECT_EQ(-1.0, m.a);
    EXPECT_EQ(-1.0, m.d);

    // Scale 2 with a quarter turn sends (1,0) to (0,-2), and the shift by (1,1) then gives (1,-1).
    LoadOrthogonal(m, 2, M_PI / 2, Vector2D{1, 1});
    ExpectPoint(1, -1, Apply(m, 1, 0));
}

TEST(Matrix2DTest, InverseCompositionAndScalarOperators)
{
    Matrix2D rigid, inverse;
    LoadRigid(rigid, 0.7, Vector2D{3, -2});
    LoadInverse(inverse, rigid);
    // Inverse times original must give the identity: a unit linear part and a zero translation.
    Matrix2D product = inverse * rigid;
    ExpectPoint(1, 0, Point2D{product.a, product.b});
    ExpectPoint(0, 1, Point2D{product.c, product.d});
    ExpectPoint(0, 0, Point2D{product.tx, product.ty});

    Matrix2D inPlace = rigid;
    // Source and target are the same object here, and the result must match the separate-target
    // inverse.
    LoadInverse(inPlace, inPlace);
    EXPECT_DOUBLE_EQ(inverse.tx, inPlace.tx);

    Matrix2D singular;
    LoadScale(singular, 0);
    // A zero scale has a zero determinant, and the inverse comes out with non-finite entries
    // instead of an error.
    LoadInverse(inverse, singular);
    EXPECT_FALSE(std::isfinite(inverse.a));

    Matrix2D squared = rigid;
    // In-place self-multiplication must equal rigid * rigid.
    squared *= squared;
    Matrix2D expected = rigid * rigid;
    EXPECT_DOUBLE_EQ(expected.tx, squared.tx);
    EXPECT_DOUBLE_EQ(expected.b, squared.b);
    // Scaling by 2 and back is exact because powers of two change only the exponent.
    squared *= 2.0;
    squared /= 2.0;
    EXPECT_DOUBLE_EQ(expected.ty, squared.ty);
}

TEST(Matrix2DTest, AffineSolveAgreesWithPoints)
{
    Point2D s0{0, 0}, s1{10, 0}, s2{0, 10};
    Matrix2D id = ComputeAffineTransformMatrix(s0, s1, s2, s0, s1, s2);
    EXPECT_NEAR(1, id.a, 1e-6);
    EXPECT_NEAR(0, id.b, 1e-6);
    EXPECT_NEAR(1, id.d, 1e-6);
    EXPECT_NEAR(0, id.tx, 1e-6);

    Matrix2D m;
    LoadOrthogonal(m, 1.5, 0.3, Vector2D{4, 7});
    // Three non-collinear points and their images fix the affine map uniquely, so the solve must
    // recover m. The tolerances are loose because the solved entries are single-precision.
    Point2D t0 = Apply(m, 1, 2), t1 = Apply(m, 30, 4), t2 = Apply(m, 5, 40);
    Matrix2D solved = ComputeAffineTransformMatrix(Point2D{1, 2}, Point2D{30, 4}, Point2D{5, 40}, t0, t1, t2);
    EXPECT_NEAR(m.a, solved.a, 1e-5);
    EXPECT_NEAR(m.c, solved.c, 1e-5);
    EXPECT_NEAR(m.tx, solved.tx, 1e-4);
    EXPECT_NEAR(m.ty, solved.ty, 1e-4);
    EXPECT_EQ(double(float(solved.a)), solved.a);  // single-precision entries
}

TEST(Matrix2DTest, TextFileRoundTripAndFailures)
{
    TempDir dir;
    Matrix2D m;
    LoadRigid(m, 0.25, Vector2D{5, -123.456789});
    ASSERT_TRUE(SaveMatrixOnFile(dir / "m.txt", m));
    Matrix2D back;
    ASSERT_TRUE(LoadMatrixFromFile(dir / "m.txt", back));
    // Each entry must return within a millionth of its size, which the six-digit mantissa written
    // to the file allows.
    for (auto member : {&Matrix2D::a, &Matrix2D::b, &Matrix2D::c, &Matrix2D::d, &Matrix2D::tx, &Matrix2D::ty})
        EXPECT_NEAR(m.*member, back.*member, std::fabs(m.*member) * 1e-6 + 1e-300);

    Matrix2D identity;
    LoadIdentity(identity);
    identity.tx = 5;
    ASSERT_TRUE(SaveMatrixOnFile(dir / "i.txt", identity));
    std::ifstream in(dir / "i.txt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds two rows, "a b tx" and "c d ty", each number in "%e" form with six fraction
    // digits.
    EXPECT_EQ("1.000000e+00 0.000000e+00 5.000000e+00\n0.000000e+00 1.000000e+00 0.000000e+00\n", all);

    EXPECT_FALSE(SaveMatrixOnFile("/dev/full", m));  // a full disk is a failure
    // A missing parent directory fails instead of being created.
    EXPECT_FALSE(SaveMatrixOnFile(dir / "no/dir.txt", m));

    Matrix2D untouched;
    untouched.a = 42;
    // A missing file leaves the target unchanged.
    EXPECT_FALSE(LoadMatrixFromFile(dir / "missing.txt", untouched));
    EXPECT_EQ(42, untouched.a);
    {
        std::ofstream out(dir / "short.txt");
        out << "1 2 3\n4 x";
    }
    // The load still fails, but the entries parsed before the bad token stay written: a=1, b=2,
    // tx=3, c=4.
    EXPECT_FALSE(LoadMatrixFromFile(dir / "short.txt", untouched));
    EXPECT_EQ(1, untouched.a);
    EXPECT_EQ(3, untouched.tx);
    EXPECT_EQ(4, untouched.c);
}

TEST(VectorMathTest, ScalarProductsAndProjection)
{
    const short big[] = {32767, 32767, 32767};
    int64_t exact = 3LL * 32767 * 32767;
    // 3·32767² = 3,221,028,867 exceeds INT32_MAX. The short product therefore wraps to
    // −1,073,938,429, the 32-bit two's-complement value.
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(exact)), ScalarProduct(big, big, 3));
    EXPECT_LT(ScalarProduct(big, big, 3), 0);

    // The 37 elements leave a remainder after the vector steps. The exact sum is taken in 64 bits
    // and wrapped to 32 for comparison.
    std::vector<short> x(37), y(37);
    int64_t sum = 0;
    for (int i = 0; i < 37; ++i) {
        x[i] = short(i * 997 - 20000);
        y[i] = short(31000 - i * 1234);
        sum += int64_t(x[i]) * y[i];
    }
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(sum)), ScalarProduct(x.data(), y.data(), 37));
    // A zero or negative count gives 0.
    EXPECT_EQ(0, ScalarProduct(x.data(), y.data(), 0));
    EXPECT_EQ(0, ScalarProduct(x.data(), y.data(), -5));

    // In index order, 1e16 + 1 rounds back to 1e16, and subtracting 1e16 leaves exactly 0. Any
    // other grouping would give 1.
    const double a[] = {1e16, 1, -1e16};
    const double ones[] = {1, 1, 1};
    EXPECT_EQ(0.0, ScalarProduct(a, ones, 3));  // strictly in index order
    const float af[] = {1e8f, 1, -1e8f};
    const float onesf[] = {1, 1, 1};
    EXPECT_EQ(0.0f, ScalarProduct(af, onesf, 3));
    const int ai[] = {1, 2, 3};
    // Mixing int with double or float gives the floating type: 1 + 4 + 9 = 14.
    EXPECT_EQ(14.0, ScalarProduct(ai, (const double[]){1, 2, 3}, 3));
    EXPECT_EQ(14.0f, ScalarProduct(ai, (const float[]){1, 2, 3}, 3));

    // The matrix has two rows of three. (1,2,3)·(1,0,-1) = −2 and (4,5,6)·(1,0,-1) = −2, in the
    // order length, rows.
    const double matrix[] = {1, 2, 3, 4, 5, 6};
    const double v[] = {1, 0, -1};
    double out[2] = {9, 9};
    FastProject(matrix, v, out, 3, 2);
    EXPECT_EQ(-2.0, out[0]);
    EXPECT_EQ(-2.0, out[1]);
    // A zero length zeroes every output, while zero rows write nothing, so out[0] keeps 9.
    FastProject(matrix, v, out, 0, 2);
    EXPECT_EQ(0.0, out[0]);
    EXPECT_EQ(0.0, out[1]);
    out[0] = 9;
    FastProject(matrix, v, out, 3, 0);
    EXPECT_EQ(9.0, out[0]);
}

TEST(VectorMathTest, AlignedAllocation)
{
    // Each pointer must be a multiple of its alignment, from 1 byte up to 4096, and all 100 bytes
    // must be writable.
    for (size_t alignment : {1u, 2u, 8u, 16u, 64u, 4096u}) {
        void* p = aligned_malloc(100, alignment);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignment);
        std::memset(p, 0xAB, 100);
        aligned_free(p);
    }
    // Freeing a null pointer must simply return.
    aligned_free(nullptr);
}

}  // namespace

// The byte and eight-int-run forms must give the int form's float bit for bit
// (the landmark searches compare candidates' scores, and a different rounding can
// change which one wins). Weights span many magnitudes, so that any other order
// of additions shows; lengths cover every remainder around the vector steps.
namespace {
void byteAndGridDotProducts();
}  // namespace

TEST(VectorMathTest, ByteAndRunDotProductsEqualTheIntFormExactly)
{
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "AVX2 where the processor has it" : "without AVX2");
        // The call returns the previous setting, which is restored so later tests run as before.
        const bool before = AllowVectorMathAvx2(wide);
        byteAndGridDotProducts();
        AllowVectorMathAvx2(before);
    }
}

namespace {
void byteAndGridDotProducts()
{
    // A linear congruential generator with a fixed seed gives the same data every run, and the low
    // eight bits are dropped.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40, 236, 240, 288, 512, 944, 945}) {
        std::vector<unsigned char> bytes(size_t(count) + 1);
        std::vector<int> ints(size_t(count) + 8, 0);
        std::vector<float> weights(size_t(count) + 8, 0.0f);
        for (int i = 0; i < count; ++i) {
            const uint32_t r = next();
            // A quarter of the bytes are zero (r & 3 == 0), and the rest take bits 4–11 of r, from
            // 0 to 255.
            bytes[size_t(i)] = (r & 3) == 0 ? 0 : (unsigned char)(r >> 4);
            ints[size_t(i)] = bytes[size_t(i)];
            // Each weight is (k − 1000)/997 for k in 0..2000, scaled by 2^e with e in −20..19.
            weights[size_t(i)] = std::ldexp(float(int(next() % 2001) - 1000) / 997.0f, int(next() % 40) - 20);
        }
        const float expected = ScalarProduct(ints.data(), weights.data(), count);
        const float got = ScalarProduct(bytes.data(), weights.data(), count);
        // memcmp compares bit patterns, so it also catches a +0/−0 difference that float equality
        // would let pass.
        EXPECT_EQ(0, std::memcmp(&expected, &got, sizeof got)) << count << ": " << expected << " vs " << got;
        if (count % 8) continue;
        // The same values as a grid of runs of eight, rows and columns apart.
        const int runs = count / 8, columns = runs % 4 == 0 ? 4 : 1, rows = runs / columns;
        // Gaps between runs are prefilled with −7 (0xEE in the byte store), so any read of a gap
        // changes the sum. With four columns the row step is 53.
        const ptrdiff_t columnStep = 11, rowStep = 9 + columns * columnStep;
        std::vector<int> store(size_t(rows) * size_t(rowStep) + 8, -7);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                std::copy(ints.begin() + 8 * (r * columns + c), ints.begin() + 8 * (r * columns + c) + 8,
                          store.begin() + r * rowStep + c * columnStep);
        // Weights are read contiguously in run order, row by row and column by column, the same
        // order the copies used.
        const float fromGrid = ScalarProductOfGrid8(store.data(), columns, rows, columnStep, rowStep, weights.data());
        EXPECT_EQ(0, std::memcmp(&expected, &fromGrid, sizeof got)) << count << ": " << expected << " vs " << fromGrid;
        std::vector<unsigned char> byteStore(store.size(), 0xEE);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                std::copy(bytes.begin() + 8 * (r * columns + c), bytes.begin() + 8 * (r * columns + c) + 8,
                          byteStore.begin() + r * rowStep + c * columnStep);
        const float fromBytes =
            ScalarProductOfGrid8(byteStore.data(), columns, rows, columnStep, rowStep, weights.data());
        EXPECT_EQ(0, std::memcmp(&expected, &fromBytes, sizeof got))
            << count << ": " << expected << " vs " << fromBytes;
    }
}
}  // namespace
