/*
 * Checks ErrorDetection's statistics helpers and the fit-error decision built on them. A texture
 * is normalised, projected onto a two-mode space, and its correlation with the reconstruction
 * becomes the score. The cases show that an error is reported exactly when the score is below the
 * decision boundary. Clones copy the model state but start with option and region reset, and
 * create loads the space from a file.
 */
#include "features/SubSpaceDescriptor.h"
#include "shapes/ErrorDetection.h"
#include "shapes/Shape2D.h"

#include "shapes_test_util.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {
// Two orthonormal modes over 6 values: e0 and (e1 + e2) / sqrt 2.
AutoIObjectPtr<SubSpaceDescriptor> textureSpace()
{
    AutoIObjectPtr<SubSpaceDescriptor> space(SubSpaceDescriptor::create());
    space->Allocate(2, 6);
    double* v = space->private_getEigenVectors();
    // All 12 values are zeroed, so each mode holds only the entries set below. Mode 0 is index 0;
    // mode 1 is flat indices 7 and 8, which are positions 1 and 2 of its own row.
    for (int i = 0; i < 12; ++i) v[i] = 0;
    v[0] = 1;
    v[6 + 1] = v[6 + 2] = 1 / std::sqrt(2.0);
    space->private_getEigenValues()[0] = 4;
    space->private_getEigenValues()[1] = 2;
    return space;
}

AutoIObjectPtr<ErrorDetection> detector(double boundary)
{
    AutoIObjectPtr<ErrorDetection> d(ErrorDetection::create());
    d->setTextureSpace(textureSpace());
    d->setDecisionBoundary(boundary);
    // The target mean is 0 and the target deviation 1, so decisions compare normalised textures.
    d->setLighting(0, 1);
    return d;
}

}  // namespace

TEST(ErrorDetectionTest, Statistics)
{
    // Empty input gives a mean of 0 and a sigma of 1 rather than 0.
    EXPECT_EQ(ErrorDetection::mean({}), 0.0);
    EXPECT_EQ(ErrorDetection::sigma({}), 1.0);
    // The mean is 5, and the squared deviations sum to 32. Over 8 values that gives 4, so the
    // population sigma is 2, as cv::meanStdDev computes.
    const std::vector<double> v = {2, 4, 4, 4, 5, 5, 7, 9};
    cv::Scalar m, s;
    cv::meanStdDev(v, m, s);  // population deviation
    EXPECT_DOUBLE_EQ(ErrorDetection::mean(v), m[0]);
    EXPECT_DOUBLE_EQ(ErrorDetection::sigma(v), s[0]);

    std::vector<double> affine, opposite;
    for (double x : v) {
        affine.push_back(3 * x - 7);
        opposite.push_back(-x);
    }
    EXPECT_NEAR(ErrorDetection::correlation(v, affine), 1.0, 1e-12);
    EXPECT_NEAR(ErrorDetection::correlation(v, opposite), -1.0, 1e-12);
    // A constant second vector has no spread, and a length mismatch or empty input has nothing to
    // pair. Each of these gives 0.
    EXPECT_EQ(ErrorDetection::correlation(v, std::vector<double>(8, 3.0)), 0.0);
    EXPECT_EQ(ErrorDetection::correlation(v, {1, 2}), 0.0);
    EXPECT_EQ(ErrorDetection::correlation({}, {}), 0.0);

    AutoIObjectPtr<ErrorDetection> d(ErrorDetection::create());
    d->setLighting(128, 40);
    std::vector<double> t = v;
    double tm, ts;
    // tm and ts return the texture's own mean and sigma, 5 and 2. Each value then maps to 128 + 40
    // × (x − 5) / 2, so 9 becomes 208.
    d->delighting(t, tm, ts);
    EXPECT_DOUBLE_EQ(tm, 5.0);
    EXPECT_DOUBLE_EQ(ts, 2.0);
    cv::meanStdDev(t, m, s);
    EXPECT_NEAR(m[0], 128, 1e-9);
    EXPECT_NEAR(s[0], 40, 1e-9);
    std::vector<double> flat(5, 7.0);
    d->delighting(flat, tm, ts);
    EXPECT_EQ(flat, std::vector<double>(5, 7.0));  // a constant texture is left as it is

    d->setMeanTexture({1, 2, 3});
    std::vector<double> three = {5, 5, 5}, four = {5, 5, 5, 5};
    // The mean texture is subtracted only when the lengths match. {5,5,5} minus {1,2,3} gives
    // {4,3,2}, and the four values are left alone.
    d->deMean(three);
    d->deMean(four);
    EXPECT_EQ(three, (std::vector<double>{4, 3, 2}));
    EXPECT_EQ(four, std::vector<double>(4, 5.0));
}

TEST(ErrorDetectionTest, Decisions)
{
    Shape2D shape;
    // A texture inside the space is reconstructed exactly: correlation 1, no error.
    AutoIObjectPtr<ErrorDetection> d = detector(0.9);
    // Its mean is already 0, so normalising only scales it. It equals 2·e0 − √2 times the second
    // mode, which lies inside the span.
    std::vector<double> inside = {2, -1, -1, 0, 0, 0};
    EXPECT_FALSE(d->makeDecision(nullptr, shape, inside));
    EXPECT_NEAR(d->getScore(), 1.0, 1e-9);

    // Mostly outside the space: the reconstruction correlates badly.
    std::vector<double> outside = {0, 1, -1, 5, -3, 2};
    EXPECT_TRUE(d->makeDecision(nullptr, shape, outside));
    EXPECT_LT(d->getScore(), 0.9);

    // The bytes form decides on the same values.
    std::vector<unsigned char> bytes = {40, 10, 10, 20, 20, 20};
    EXPECT_FALSE(d->makeDecision(nullptr, shape, bytes));
    EXPECT_NEAR(d->getScore(), 1.0, 1e-9);

    // A constant texture: not rescaled, correlation 0, so an error exactly when
    // the boundary is positive.
    std::vector<double> flat(6, 2.0);
    EXPECT_TRUE(d->makeDecision(nullptr, shape, flat));
    EXPECT_EQ(d->getScore(), 0.0);
    EXPECT_EQ(flat, std::vector<double>(6, 2.0));

    // A texture of another length is not projected: score 0, result boundary > 0.
    for (size_t n : {size_t(0), size_t(4), size_t(9)}) {
        for (double boundary : {0.0, 0.5}) {
            AutoIObjectPtr<ErrorDetection> e = detector(boundary);
            std::vector<double> texture(n, 1.0);
            for (size_t i = 0; i < n; ++i) texture[i] = double(i % 3);
            e->makeDecision(nullptr, shape, inside);  // a non-zero score first
            // The score is reset to 0 even after a score of 1. The result shows the comparison is
            // strict: 0 < 0.5 reports an error, while 0 < 0 does not.
            EXPECT_EQ(e->makeDecision(nullptr, shape, texture), boundary > 0) << n;
            EXPECT_EQ(e->getScore(), 0.0);
        }
    }

    // Option 1 switches the decision off and touches nothing.
    d->makeDecision(nullptr, shape, inside);
    const double score = d->getScore();
    // After option 1, the texture and score are both as they were before the call.
    d->setOption(1);
    std::vector<double> texture = outside;
    EXPECT_FALSE(d->makeDecision(nullptr, shape, texture));
    EXPECT_EQ(texture, outside);
    EXPECT_EQ(d->getScore(), score);

    AutoIObjectPtr<ErrorDetection> empty(ErrorDetection::create());
    // Without a texture space the decision fails with the null-pointer text.
    EXPECT_EQ(errorOf([&] { empty->makeDecision(nullptr, shape, texture); }), "Invalid null pointer dereferentiation");
    EXPECT_EQ(errorOf([&] { empty->getRefShape(); }), "Invalid null pointer dereferentiation");
}

TEST(ErrorDetectionTest, CloneAndModelFile)
{
    AutoIObjectPtr<ErrorDetection> d = detector(0.7);
    d->setLighting(10, 3);
    d->setMeanTexture({1, 2, 3, 4, 5, 6});
    const double limits[2] = {2.5, 1.5};
    d->setTextureSpaceLimits(limits, 2);
    d->setOption(2);
    d->setRect(Rect<int>{1, 2, 3, 2});
    // The source is released before the copy is read, so the checks see only the copy's own data.
    AutoIObjectPtr<ErrorDetection> copy(d->clone());
    d.reset();
    EXPECT_EQ(copy->getDecisionBoundary(), 0.7);
    EXPECT_EQ(copy->getMu(), 10.0);
    EXPECT_EQ(copy->getSigma(), 3.0);
    EXPECT_EQ(copy->getMeanTexture().size(), 6u);
    EXPECT_EQ(copy->getTextureSpace().getEigenPairsCount(), 2u);
    double out[2];
    copy->getTextureSpaceLimits(out);
    EXPECT_EQ(out[0], 2.5);
    EXPECT_EQ(copy->getOption(), 0);  // the option and region start afresh
    EXPECT_EQ(copy->getRect().width, 0);
    AutoIObjectPtr<ErrorDetection> bare(ErrorDetection::create());
    EXPECT_EQ(errorOf([&] { bare->clone(); }), "Invalid null pointer dereferentiation");

    const std::string path = std::string(LUMIVEX_BINARY_DIR) + "/error_detection_space.dat";
    ASSERT_TRUE(saveSubSpace(path.c_str(), *textureSpace()));
    // create on an existing object loads the saved space of 6-value vectors and sets the boundary
    // to 0.3. A missing file makes it return false.
    EXPECT_TRUE(bare->create(5, 2, path.c_str(), 0.3));
    EXPECT_EQ(bare->getTextureSpace().getEigenVectorSize(), 6u);
    EXPECT_EQ(bare->getDecisionBoundary(), 0.3);
    EXPECT_FALSE(bare->create(5, 2, (path + ".missing").c_str(), 0.3));
}
