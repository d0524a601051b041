/*
 * Checks the 3D-aware shape search engine, its rotation estimate and the model's contracts.
 * makeModel builds a small active-shape model: twelve landmarks on an ellipse, a closed outline
 * topology, two unit-length shape modes with their eigenvalues and limits, and a 3D average shape.
 * rotationRows gives a pitch-after-yaw rotation in NEWMAT's one-based form. The tests fit a shape
 * generated from known mode weights and a similarity, and check angles read from known 2 by 3
 * projections. They also compare the weak-perspective pose with OpenCV's solvePnP on a nearly
 * orthographic view.
 */
#include "core/VectorMath.h"
#include "shapes/SearchEngines.h"

#include <gtest/gtest.h>
#include <newmat.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <random>

namespace {
const int kPoints = 12;

// A model of kPoints landmarks on an ellipse, with two orthonormal shape modes.
AutoIObjectPtr<M_ASM3D> makeModel()
{
    AutoIObjectPtr<M_ASM3D> model(M_ASM3D::create());
    AutoIObjectPtr<Shape2D> mean(Shape2D::create());
    mean->setPointCount(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const double t = 2 * M_PI * i / kPoints;
        mean->setPoint(uint32_t(i), Point2D{30 * std::cos(t), 40 * std::sin(t)});
    }
    // Points 0 and 6 lie at opposite ends of the ellipse's x axis, at (30, 0) and (-30, 0).
    mean->setAnchorPointIndexes(0, kPoints / 2);
    AutoIObjectPtr<ShapeTopology> topology(ShapeTopology::create());
    topology->setNumPoints(kPoints);
    topology->addPart(0, "outline");
    for (int i = 0; i < kPoints; ++i) topology->addPoint(0, i);
    // false makes the part closed, so linkPart joins the last point back to the first.
    topology->setPartType(0, false);
    topology->linkPart(0);

    // Mode 0 widens the shape, mode 1 lifts its upper half.
    NEWMAT::DiagonalMatrix D(2);
    // Eigenvalues of the two modes, 25 and 9, in NEWMAT's one-based indexing.
    D(1) = 25;
    D(2) = 9;
    NEWMAT::Matrix V(2 * kPoints, 2);
    V = 0.0;
    for (int i = 0; i < kPoints; ++i) {
        const Point2D p = mean->getPoint(uint32_t(i));
        // Mode 0 takes each point's own x in the x block, so it scales x about the centre.
        V(i + 1, 1) = p.x;
        // Mode 1 has entries only in the y block, for points with negative y, which lie above the
        // centre in image coordinates.
        if (p.y < 0) V(kPoints + i + 1, 2) = 1;
    }
    // Each column is scaled to unit length; mode 1 has a 1 in every row it touches, so each of
    // those entries becomes 1/sqrt(count).
    for (int c = 1; c <= 2; ++c) {
        double norm = 0;
        for (int r = 1; r <= 2 * kPoints; ++r) norm += V(r, c) * V(r, c);
        for (int r = 1; r <= 2 * kPoints; ++r) V(r, c) /= std::sqrt(norm);
    }
    AutoIObjectPtr<SubSpaceDescriptor> space(SubSpaceDescriptor::create());
    space->setEigenValuesAndVectors(D, V, -1);
    const double limits[2] = {3, 3};
    model->setMeanShape(mean);
    model->setShapeTopology(topology);
    model->setShapeSpace(space);
    model->setShapeSpaceLimits(limits, 2);
    AutoIObjectPtr<Shape3D> average(Shape3D::create());
    average->setPointCount(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const double t = 2 * M_PI * i / kPoints;
        // Same x and y as the mean shape, with a depth 10*cos(2t) that varies around the outline.
        average->setPoint(uint32_t(i), Point3D{30 * std::cos(t), 40 * std::sin(t), 10 * std::cos(2 * t)});
    }
    model->setAverage3DModel(average);
    return model;
}

// Returns Rx(pitch)*Ry(yaw) copied element by element into a 3 by 3 NEWMAT matrix, whose indexes
// start at 1.
NEWMAT::Matrix rotationRows(double yaw, double pitch)
{
    // Rx(pitch) * Ry(yaw)
    cv::Matx33d Ry(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
    cv::Matx33d Rx(1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch), std::cos(pitch));
    cv::Matx33d R = Rx * Ry;
    NEWMAT::Matrix m(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r + 1, c + 1) = R(r, c);
    return m;
}
}  // namespace

TEST(SearchEngineTest, SyntheticShapeIsRecoveredFromItsPoints)
{
    AutoIObjectPtr<SE_ASM3D> engine(SE_ASM3D::create());
    engine->setModel(AutoIObjectPtr<M_ASM3D>(makeModel()));
    const M_ASM3D& model = engine->getModel();
    // Target: mean + 4 * mode 0 - 2 * mode 1, then a similarity.
    std::vector<double> b = {4, -2}, r(2 * kPoints);
    // The weights {4, -2} are turned into a 2*kPoints displacement r, with x offsets first and y
    // offsets from index kPoints.
    model.getShapeSpace().projectOnTransposedSubSpace(b.data(), r.data());
    AutoIObjectPtr<Shape2D> target(model.getMeanShape().clone());
    for (int i = 0; i < kPoints; ++i) {
        const Point2D p = target->getPoint(uint32_t(i));
        target->setPoint(uint32_t(i), Point2D{p.x + r[size_t(i)], p.y + r[size_t(kPoints + i)]});
    }
    Matrix2D m;
    // Scale 1.3 and rotation 0.2 rad in the a b / c d form of Matrix2D, then a translation of
    // (120, 90).
    m.a = 1.3 * std::cos(0.2);
    m.b = -1.3 * std::sin(0.2);
    m.c = 1.3 * std::sin(0.2);
    m.d = 1.3 * std::cos(0.2);
    m.tx = 120;
    m.ty = 90;
    target->transform(m);

    AutoIObjectPtr<Array<ISearchEngine::KnownPoint>> points(Array<ISearchEngine::KnownPoint>::create());
    for (int i = 0; i < kPoints; ++i) {
        ISearchEngine::KnownPoint kp;
        kp.index = uint32_t(i);
        kp.position = target->getPoint(uint32_t(i));
        points->add(kp);
    }
    // Every landmark is given, so the engine has to recover both the mode weights and the
    // similarity from the points alone.
    AutoIObjectPtr<Shape2D> fitted = engine->searchWithGivenPoints(points);
    for (int i = 0; i < kPoints; ++i) {
        EXPECT_NEAR(fitted->getPoint(uint32_t(i)).x, target->getPoint(uint32_t(i)).x, 0.5) << i;
        EXPECT_NEAR(fitted->getPoint(uint32_t(i)).y, target->getPoint(uint32_t(i)).y, 0.5) << i;
    }
    // A clone fits on its own.
    AutoIObjectPtr<SE_ASM3D> copy(engine->clone());
    // Resetting the engine first shows that the clone keeps its own model.
    engine.reset();
    EXPECT_EQ(copy->getModel().getMeanShape().getPointCount(), uint32_t(kPoints));
}

TEST(SearchEngineTest, RotationAnglesOfKnownProjections)
{
    auto angles = [](std::initializer_list<double> values) {
        NEWMAT::Matrix R(2, 3);
        auto it = values.begin();
        for (int r = 1; r <= 2; ++r)
            for (int c = 1; c <= 3; ++c) R(r, c) = *it++;
        double a[3];
        // Fills a[0], a[1] and a[2] from the two rows; the cases below fix what each angle reads.
        Estimate3DRotation(R, &a[0], &a[1], &a[2]);
        return std::vector<double>{a[0], a[1], a[2]};
    };
    const double t = 0.3;
    std::vector<double> a = angles({1, 0, 0, 0, 1, 0});
    for (double v : a) EXPECT_NEAR(v, 0, 1e-12);
    // Scaling the rows by 2.5 changes no angle.
    a = angles({2.5, 0, 0, 0, 2.5, 0});
    for (double v : a) EXPECT_NEAR(v, 0, 1e-12);
    // A turn by t about the vertical axis shows up in both a[0] and a[2], with a[1] at zero.
    a = angles({std::cos(t), 0, std::sin(t), 0, 1, 0});
    EXPECT_NEAR(a[0], t, 1e-12);
    EXPECT_NEAR(a[1], 0, 1e-12);
    EXPECT_NEAR(a[2], t, 1e-12);
    // A turn by t about the horizontal axis gives a[1] = -t and leaves the other two at zero.
    a = angles({1, 0, 0, 0, std::cos(t), -std::sin(t)});
    EXPECT_NEAR(a[0], 0, 1e-12);
    EXPECT_NEAR(a[1], -t, 1e-12);
    EXPECT_NEAR(a[2], 0, 1e-12);
    // An in-plane rotation leaves all three angles at zero.
    a = angles({std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0});
    for (double v : a) EXPECT_NEAR(v, 0, 1e-12);
}

TEST(SearchEngineTest, PoseAgreesWithSolvePnP)
{
    // A face-like cloud, turned, seen by a far camera; our weak-perspective fit
    // and OpenCV's perspective solution must see the same viewing direction.
    std::mt19937 rng(3);
    // With the fixed seed above, the cloud, and so every comparison below, is the same on each
    // run.
    std::uniform_real_distribution<double> u(-1, 1);
    const int n = 84;
    NEWMAT::Matrix A(n, 3);
    std::vector<cv::Point3d> object;
    for (int i = 0; i < n; ++i) {
        // The points spread over 120 by 160 by 50 around the origin.
        const cv::Point3d p(60 * u(rng), 80 * u(rng), 25 * u(rng));
        object.push_back(p);
        A(i + 1, 1) = p.x;
        A(i + 1, 2) = p.y;
        A(i + 1, 3) = p.z;
    }
    // P = A (AᵀA)⁻¹ is the transpose of A's pseudo-inverse; it is passed to GetTransform3D
    // together with A.
    const NEWMAT::Matrix P = A * (A.t() * A).i();
    for (double yaw : {-0.4, 0.0, 0.3}) {
        for (double pitch : {-0.25, 0.2}) {
            const NEWMAT::Matrix R = rotationRows(yaw, pitch);
            // With the camera 20000 away and the points within about 100 of the origin, focal /
            // (distance + z) stays within about half a percent of 1. The view is therefore close
            // to orthographic, and a weak-perspective fit applies.
            const double focal = 20000, distance = 20000;
            std::vector<cv::Point2d> image;
            AutoIObjectPtr<Shape2D> shape(Shape2D::create());
            shape->setPointCount(n);
            for (int i = 0; i < n; ++i) {
                double q[3];
                for (int r = 0; r < 3; ++r)
                    q[r] = R(r + 1, 1) * object[size_t(i)].x + R(r + 1, 2) * object[size_t(i)].y +
                           R(r + 1, 3) * object[size_t(i)].z;
                // Principal point (320, 240), the same as in the camera matrix given to solvePnP.
                const cv::Point2d p(320 + focal * q[0] / (distance + q[2]), 240 + focal * q[1] / (distance + q[2]));
                image.push_back(p);
                shape->setPoint(uint32_t(i), Point2D{p.x, p.y});
            }
            NEWMAT::Matrix projected, Rfit;
            double x0, y0, w, h, a1, a2, a3;
            GetTransform3D(*shape, A, P, projected, Rfit, &x0, &y0, &w, &h);
            Estimate3DRotation(Rfit, &a1, &a2, &a3);

            cv::Mat rvec, tvec, camera = (cv::Mat_<double>(3, 3) << focal, 0, 320, 0, focal, 240, 0, 0, 1);
            ASSERT_TRUE(cv::solvePnP(object, image, camera, cv::Mat(), rvec, tvec));
            cv::Mat Rcv;
            cv::Rodrigues(rvec, Rcv);
            // Only the first two rows of OpenCV's rotation are used, the same 2 by 3 form
            // Estimate3DRotation gets from GetTransform3D.
            NEWMAT::Matrix top(2, 3);
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 3; ++c) top(r + 1, c + 1) = Rcv.at<double>(r, c);
            double b1, b2, b3;
            Estimate3DRotation(top, &b1, &b2, &b3);
            const double twoDegrees = 2 * M_PI / 180;
            // Only the second and third angles are compared, each within two degrees.
            EXPECT_NEAR(a2, b2, twoDegrees) << yaw << " " << pitch;
            EXPECT_NEAR(a3, b3, twoDegrees) << yaw << " " << pitch;
        }
    }
}

TEST(SearchEngineTest, ModelContracts)
{
    AutoIObjectPtr<M_ASM> empty(M_ASM::create());
    // A new model has no scales and no mean shape, and asking for the mean throws.
    EXPECT_EQ(empty->getNumScales(), 0u);
    EXPECT_THROW(empty->getMeanShape(), std::invalid_argument);
    const double three[3] = {1, 2, 3}, two[2] = {4, 5};
    // Three limits are stored first; replacing them with two then changes the count to 2.
    empty->setShapeSpaceLimits(three, 3);
    double out[3] = {0, 0, 0};
    empty->getShapeSpaceLimits(out);
    EXPECT_EQ(out[2], 3.0);
    empty->setShapeSpaceLimits(two, 2);
    EXPECT_EQ(empty->getShapeSpaceLimitCount(), 2u);
    AutoIObjectPtr<Shape2D> mean(Shape2D::create());
    Shape2D* raw = mean.get();
    empty->setMeanShape(mean);
    // Wrapping the held raw pointer in a second AutoIObjectPtr and setting it again leaves the
    // model holding that same object.
    empty->setMeanShape(AutoIObjectPtr<Shape2D>(raw));  // the same object stays held
    EXPECT_EQ(&empty->getMeanShape(), raw);

    AutoIObjectPtr<SE_ASM> engine(SE_ASM::create());
    // An engine without a model throws logic_error on access, and an empty model pointer is
    // refused with invalid_argument.
    EXPECT_THROW(engine->getModel(), std::logic_error);
    EXPECT_THROW(engine->setModel(AutoIObjectPtr<M_ASM>()), std::invalid_argument);
}
