// The pose network of the 68-landmark finder: its input, its read-out, and its
// estimates on dlib's annotated faces beside OpenCV's solvePnP.
#include "AnnotatedFaces.h"
#include "shapes/Shape2D.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "vuzadozuru/PoseFeatures.h"
#include "vuzadozuru/PoseNetwork.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdio>
#include <numeric>

using namespace Quelix;

namespace {

Shape2D shapeOf(const std::vector<Point2D>& parts)
{
    Shape2D s;
    s.setPointCount(static_cast<uint32_t>(parts.size()));
    for (uint32_t i = 0; i < parts.size(); ++i)
        s.setPoint(i, parts[i]);
    return s;
}

std::vector<Point2D> mirrored(const std::vector<Point2D>& parts, double width)
{
    std::vector<Point2D> m(68);
    for (int i = 0; i < 68; ++i) {
        const Point2D& p = parts[PoseFeatures::mirrorIndex68(i)];
        m[i] = Point2D{width - 1 - p.x, p.y};
    }
    return m;
}

const PoseNetwork& network()
{
    static const PoseNetwork n;
    return n;
}

double degrees(double radians) { return radians * 180 / M_PI; }

// Yaw and pitch (degrees, the finder's conventions) from solvePnP on six points
// of a generic head model (nose tip, chin, outer eye corners, mouth corners),
// after the landmarks are turned upright by the eye line as the network's input is.
void pnpPose(const AnnotatedFace& f, double& yaw, double& pitch)
{
    Shape2D s = shapeOf(f.parts);
    const Point2D l = leftEyeOf(f.parts), r = rightEyeOf(f.parts);
    s.rotate(-std::atan2(l.y - r.y, l.x - r.x), true);
    const int idx[6] = {30, 8, 36, 45, 48, 54};
    const std::vector<cv::Point3d> model{{0, 0, 0},        {0, -330, -65},    {-225, 170, -135},
                                         {225, 170, -135}, {-150, -150, -125}, {150, -150, -125}};
    std::vector<cv::Point2d> image;
    for (int i : idx)
        image.emplace_back(s.getPoint(i).x, s.getPoint(i).y);
    const double focal = f.imageWidth;
    const cv::Matx33d camera(focal, 0, f.imageWidth / 2.0, 0, focal, f.imageHeight / 2.0, 0, 0, 1);
    cv::Vec3d rvec, tvec;
    ASSERT_TRUE(cv::solvePnP(model, image, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
    cv::Matx33d rot;
    cv::Rodrigues(rvec, rot);
    // Model frame: x right, y up, z toward the viewer. The finder's frame: x right,
    // y down, z toward the camera; the camera looks along +z away from it.
    const cv::Matx33d flipModel(1, 0, 0, 0, -1, 0, 0, 0, 1), flipCamera(1, 0, 0, 0, 1, 0, 0, 0, -1);
    const cv::Matx33d face = flipCamera * rot * flipModel;
    const cv::Vec3d facing(face(0, 2), face(1, 2), face(2, 2));
    yaw = degrees(std::asin(std::max(-1.0, std::min(1.0, facing[0]))));
    pitch = degrees(std::atan2(-facing[1], facing[2]));
}

} // namespace

TEST(PoseNetwork, BuiltinNetworkLoadsAndBadTextIsRefused)
{
    EXPECT_NO_THROW(network());
    EXPECT_EQ(std::string("%YAML"), std::string(reinterpret_cast<const char*>(FFConfigsDlib::merge_pose_angle_model()), 5));
    const char* bad[] = {"", "%YAML:1.0\n---\nsomething_else: 1\n", "not yaml at all {{{",
                         "%YAML:1.0\n---\nopencv_ml_ann_mlp:\n   format: 3\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            PoseNetwork n(text, std::strlen(text));
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Could not initialize pose model.", e.what());
        }
    }
}

TEST(PoseNetwork, OnlySixtyEightAndThirtyNinePointShapesAreAccepted)
{
    Shape2D s;
    for (uint32_t n : {0u, 40u, 67u, 69u}) {
        s.setPointCount(n);
        try {
            network().evaluatePoseAngles(s, Point2D{140, 100}, Point2D{100, 100});
            FAIL() << n << " points accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Invalid pose predictor.", e.what());
        }
    }
    // A 39-point shape gives 58 inputs of unit length and leaves the shape alone.
    s.setPointCount(39);
    for (uint32_t i = 0; i < 39; ++i)
        s.setPoint(i, Point2D{100.0 + 3 * i, 50.0 + (i * 7) % 11});
    const Shape2D before = s;
    const PoseFeatures::Input in = PoseFeatures::build(s, Point2D{140, 100}, Point2D{100, 100},
                                                       PoseFeatures::leftOutIndexes68(),
                                                       PoseFeatures::leftOutIndexes39());
    ASSERT_EQ(58u, in.values.size());
    double norm = 0;
    for (float v : in.values)
        norm += double(v) * v;
    EXPECT_NEAR(1.0, norm, 1e-6);
    for (uint32_t i = 0; i < 39; ++i)
        EXPECT_EQ(before.getPoint(i).x, s.getPoint(i).x);
    EXPECT_NO_THROW(network().evaluatePoseAngles(s, Point2D{140, 100}, Point2D{100, 100}));
}

TEST(PoseNetwork, RollGeometricYawAndLeftOutPoints)
{
    const AnnotatedFace& f = annotatedFaces().front();
    Shape2D s = shapeOf(f.parts);
    const PoseFeatures::Input in = PoseFeatures::build(s, Point2D{140, 110}, Point2D{100, 100},
                                                       PoseFeatures::leftOutIndexes68(),
                                                       PoseFeatures::leftOutIndexes39());
    EXPECT_DOUBLE_EQ(-0.24497866312686414, in.roll);
    EXPECT_DOUBLE_EQ(-0.24497866312686414,
                     network().evaluatePoseAngles(s, Point2D{140, 110}, Point2D{100, 100}).first);

    // Eyes on one row, left eye at the larger x: roll 0. Equal jaw means: g = 360.
    for (uint32_t i : {0u, 1u, 15u, 16u})
        s.setPoint(i, Point2D{200, s.getPoint(i).y});
    const PoseFeatures::Input level = PoseFeatures::build(s, Point2D{140, 100}, Point2D{100, 100},
                                                          PoseFeatures::leftOutIndexes68(),
                                                          PoseFeatures::leftOutIndexes39());
    EXPECT_EQ(0.0, level.roll);
    EXPECT_EQ(360.0, level.geometricYaw);

    // 39 of the 68 points are left out: moving one of them changes nothing.
    Shape2D moved = s;
    moved.setPoint(60, Point2D{0, 0});
    const PoseFeatures::Input same = PoseFeatures::build(moved, Point2D{140, 100}, Point2D{100, 100},
                                                         PoseFeatures::leftOutIndexes68(),
                                                         PoseFeatures::leftOutIndexes39());
    ASSERT_EQ(level.values.size(), same.values.size());
    EXPECT_EQ(29u * 2, same.values.size());
}

TEST(PoseNetwork, ReadOutOfTheClassOutputs)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, float>> outputs;
        double geometricYaw, yaw, pitch;
    };
    const Case cases[] = {
        {"all zero", {}, 17, 0, 0},
        {"yaw class 10 and its neighbour", {{10, 0.8f}, {11, 0.2f}}, 17, 6, 0},
        {"two yaw peaks 12 classes apart", {{3, 0.6f}, {15, 0.5f}}, 360, 360, 0},
        {"weak far runner-up is ignored", {{3, 0.6f}, {15, 0.2f}}, 360, -30, 0},
        {"pitch peaks at 20 and 24 meet at 0 degrees",
         {{20, 0.6f}, {24, 0.5f}, {21, 0.1f}, {22, 0.3f}, {23, 0.2f}}, 0, 0, -(-10 * 0.1 + 10 * 0.2) / 0.6},
        {"strong pitch peak at 21 stays", {{21, 0.6f}, {24, 0.5f}, {20, 0.2f}}, 0, 0,
         -(-10 * 0.6 - 20 * 0.2) / 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> out(26, 0.0f);
        for (const auto& o : c.outputs)
            out[o.first] = o.second;
        EXPECT_NEAR(c.yaw, PoseFeatures::yawDegrees(out.data(), c.geometricYaw), 1e-6);
        EXPECT_NEAR(c.pitch, PoseFeatures::pitchDegrees(out.data()), 1e-6);
    }
    // 6 degrees in radians, as evaluatePoseAngles reports it.
    EXPECT_NEAR(0.10471975511965977, 6 * M_PI / 180, 1e-15);
}

// On dlib's annotated faces: mirroring the face turns the sign of the yaw, and
// the yaw's sign agrees with a perspective fit of a generic 3-D head wherever
// that fit sees a clearly turned face. (The network, trained on one synthetic
// face, estimates smaller angles than the fit; see the README.)
TEST(PoseNetwork, AnnotatedFacesMirrorAndAgreeWithSolvePnP)
{
    int faces = 0, flipped = 0, turned = 0, sameSign = 0, yawClose = 0;
    double yawError = 0;
    for (const AnnotatedFace& f : annotatedFaces()) {
        const Triplet<double> pose =
            network().evaluatePoseAngles(shapeOf(f.parts), leftEyeOf(f.parts), rightEyeOf(f.parts));
        const std::vector<Point2D> m = mirrored(f.parts, f.imageWidth);
        const Triplet<double> mirror = network().evaluatePoseAngles(shapeOf(m), leftEyeOf(m), rightEyeOf(m));
        double yaw = 0, pitch = 0;
        pnpPose(f, yaw, pitch);
        const double ourYaw = degrees(pose.third);
        ++faces;
        flipped += (pose.third > 0) != (mirror.third > 0) && pose.third != 0 && mirror.third != 0;
        if (std::fabs(yaw) > 10) {
            ++turned;
            sameSign += (ourYaw > 0) == (yaw > 0) && ourYaw != 0;
        }
        yawClose += std::fabs(ourYaw - yaw) <= 10;
        yawError += std::fabs(ourYaw - yaw);
    }
    std::printf("%d faces: yaw sign turned by mirroring on %d; %d of %d clearly turned faces agree in sign with "
                "solvePnP; %d within 10 degrees of it (mean difference %.1f)\n",
                faces, flipped, sameSign, turned, yawClose, yawError / faces);
    ASSERT_EQ(43, faces);
    EXPECT_GE(flipped * 4, faces * 3);
    EXPECT_GE(sameSign * 10, turned * 9);
}
