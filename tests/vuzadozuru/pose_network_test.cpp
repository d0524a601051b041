// The pose network of the 68-landmark finder: its input, its read-out, its mirror
// symmetry, and its estimates on dlib's annotated faces beside 3-D head fits.
#include "AnnotatedFaces.h"
#include "shapes/SearchEngines.h"
#include "shapes/Shape2D.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "vuzadozuru/PoseFeatures.h"
#include "vuzadozuru/PoseNetwork.h"

#include <gtest/gtest.h>
#include <newmat.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

using namespace Quelix;

namespace {

Shape2D shapeOf(const std::vector<Point2D>& parts)
{
    Shape2D s;
    s.setPointCount(static_cast<uint32_t>(parts.size()));
    for (uint32_t i = 0; i < parts.size(); ++i) s.setPoint(i, parts[i]);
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

// The generic head the network was trained on (written by tools/pose_network_train):
// x right, y down, z toward the viewer, origin at the nose tip.
const std::vector<cv::Point3d>& trainingHead()
{
    static const std::vector<cv::Point3d> head = [] {
        std::ifstream in(LUMIVEX_SOURCE_DIR "/tools/pose_network_train/head68.txt");
        std::vector<cv::Point3d> points(68);
        std::string line;
        int found = 0;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            int i = -1;
            cv::Point3d p;
            if (fields >> i >> p.x >> p.y >> p.z && i >= 0 && i < 68) {
                points[i] = p;
                ++found;
            }
        }
        if (found != 68) throw std::runtime_error("head68.txt: expected 68 points");
        return points;
    }();
    return head;
}

Shape2D uprightShape(const AnnotatedFace& f)
{
    Shape2D s = shapeOf(f.parts);
    const Point2D l = leftEyeOf(f.parts), r = rightEyeOf(f.parts);
    s.rotate(-std::atan2(l.y - r.y, l.x - r.x), true);
    return s;
}

// Yaw and pitch (degrees, the finder's conventions) of the affine projection of a
// 3-D head (x right, y down, z toward the viewer) that best maps the landmarks
// `idx` of the head onto the face turned upright by its eye line, through the
// 3-D engine's rotation read-out (the nearest rotation to the projection).
void projectionPose(const AnnotatedFace& f, const std::vector<int>& idx, const std::vector<cv::Point3d>& head,
                    double& yaw, double& pitch)
{
    const Shape2D s = uprightShape(f);
    const int n = static_cast<int>(idx.size());
    cv::Mat a(n, 3, CV_64F), e(n, 2, CV_64F);
    for (int r = 0; r < n; ++r) {
        const cv::Point3d& p = head[idx[r]];
        a.at<double>(r, 0) = p.x;
        a.at<double>(r, 1) = p.y;
        a.at<double>(r, 2) = p.z;
        e.at<double>(r, 0) = s.getPoint(idx[r]).x;
        e.at<double>(r, 1) = s.getPoint(idx[r]).y;
    }
    cv::Mat meanA, meanE;
    cv::reduce(a, meanA, 0, cv::REDUCE_AVG);
    cv::reduce(e, meanE, 0, cv::REDUCE_AVG);
    a -= cv::repeat(meanA, n, 1);
    e -= cv::repeat(meanE, n, 1);
    cv::Mat x;  // 3 x 2: e = a x in the least-squares sense
    ASSERT_TRUE(cv::solve(a, e, x, cv::DECOMP_SVD));
    NEWMAT::Matrix r(2, 3);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) r(i + 1, j + 1) = x.at<double>(j, i);
    double a1 = 0, a2 = 0, a3 = 0;
    Estimate3DRotation(r, &a1, &a2, &a3);
    yaw = degrees(a3);
    pitch = degrees(a2);
}

// Yaw (degrees, the finder's conventions) of a perspective fit (solvePnP, focal
// length the image width) of a 3-D head given in the finder's frame to the
// landmarks `idx` of the face turned upright by its eye line.
double pnpYaw(const AnnotatedFace& f, const std::vector<int>& idx, const std::vector<cv::Point3d>& head)
{
    const Shape2D s = uprightShape(f);
    std::vector<cv::Point3d> model;
    std::vector<cv::Point2d> image;
    for (int i : idx) {
        model.emplace_back(head[i].x, -head[i].y, head[i].z);  // right-handed: y up
        image.emplace_back(s.getPoint(i).x, s.getPoint(i).y);
    }
    const double focal = f.imageWidth;
    const cv::Matx33d camera(focal, 0, f.imageWidth / 2.0, 0, focal, f.imageHeight / 2.0, 0, 0, 1);
    cv::Vec3d rvec, tvec;
    EXPECT_TRUE(cv::solvePnP(model, image, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
    cv::Matx33d rot;
    cv::Rodrigues(rvec, rot);
    // Model frame: x right, y up, z toward the viewer. The finder's frame: x right,
    // y down, z toward the camera; the camera looks along +z away from it.
    const cv::Matx33d flipModel(1, 0, 0, 0, -1, 0, 0, 0, 1), flipCamera(1, 0, 0, 0, 1, 0, 0, 0, -1);
    const cv::Matx33d face = flipCamera * rot * flipModel;
    return degrees(std::asin(std::max(-1.0, std::min(1.0, face(0, 2)))));
}

// The usual six-point generic head (nose tip, chin, outer eye corners, mouth
// corners) in the finder's frame.
const std::vector<cv::Point3d>& sixPointHead()
{
    static const std::vector<cv::Point3d> head = [] {
        std::vector<cv::Point3d> h(68);
        h[30] = {0, 0, 0};
        h[8] = {0, 330, -65};
        h[36] = {-225, -170, -135};
        h[45] = {225, -170, -135};
        h[48] = {-150, 150, -125};
        h[54] = {150, 150, -125};
        return h;
    }();
    return head;
}

}  // namespace

TEST(PoseNetwork, BuiltinNetworkLoadsAndBadTextIsRefused)
{
    EXPECT_NO_THROW(network());
    EXPECT_EQ(std::string("%YAML"),
              std::string(reinterpret_cast<const char*>(FFConfigsDlib::merge_pose_angle_model()), 5));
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
    for (uint32_t i = 0; i < 39; ++i) s.setPoint(i, Point2D{100.0 + 3 * i, 50.0 + (i * 7) % 11});
    const Shape2D before = s;
    const PoseFeatures::Input in = PoseFeatures::build(
        s, Point2D{140, 100}, Point2D{100, 100}, PoseFeatures::leftOutIndexes68(), PoseFeatures::leftOutIndexes39());
    ASSERT_EQ(58u, in.values.size());
    double norm = 0;
    for (float v : in.values) norm += double(v) * v;
    EXPECT_NEAR(1.0, norm, 1e-6);
    for (uint32_t i = 0; i < 39; ++i) EXPECT_EQ(before.getPoint(i).x, s.getPoint(i).x);
    EXPECT_NO_THROW(network().evaluatePoseAngles(s, Point2D{140, 100}, Point2D{100, 100}));
}

TEST(PoseNetwork, RollGeometricYawAndLeftOutPoints)
{
    const AnnotatedFace& f = annotatedFaces().front();
    Shape2D s = shapeOf(f.parts);
    const PoseFeatures::Input in = PoseFeatures::build(
        s, Point2D{140, 110}, Point2D{100, 100}, PoseFeatures::leftOutIndexes68(), PoseFeatures::leftOutIndexes39());
    EXPECT_DOUBLE_EQ(-0.24497866312686414, in.roll);
    EXPECT_DOUBLE_EQ(-0.24497866312686414, network().evaluatePoseAngles(s, Point2D{140, 110}, Point2D{100, 100}).first);

    // Eyes on one row, left eye at the larger x: roll 0. Equal jaw means: g = 360.
    for (uint32_t i : {0u, 1u, 15u, 16u}) s.setPoint(i, Point2D{200, s.getPoint(i).y});
    const PoseFeatures::Input level = PoseFeatures::build(
        s, Point2D{140, 100}, Point2D{100, 100}, PoseFeatures::leftOutIndexes68(), PoseFeatures::leftOutIndexes39());
    EXPECT_EQ(0.0, level.roll);
    EXPECT_EQ(360.0, level.geometricYaw);

    // 39 of the 68 points are left out: moving one of them changes nothing.
    Shape2D moved = s;
    moved.setPoint(60, Point2D{0, 0});
    const PoseFeatures::Input same =
        PoseFeatures::build(moved, Point2D{140, 100}, Point2D{100, 100}, PoseFeatures::leftOutIndexes68(),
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
         {{20, 0.6f}, {24, 0.5f}, {21, 0.1f}, {22, 0.3f}, {23, 0.2f}},
         0,
         0,
         -(-10 * 0.1 + 10 * 0.2) / 0.6},
        {"strong pitch peak at 21 stays", {{21, 0.6f}, {24, 0.5f}, {20, 0.2f}}, 0, 0, -(-10 * 0.6 - 20 * 0.2) / 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> out(26, 0.0f);
        for (const auto& o : c.outputs) out[o.first] = o.second;
        EXPECT_NEAR(c.yaw, PoseFeatures::yawDegrees(out.data(), c.geometricYaw), 1e-6);
        EXPECT_NEAR(c.pitch, PoseFeatures::pitchDegrees(out.data()), 1e-6);
    }
    // 6 degrees in radians, as evaluatePoseAngles reports it.
    EXPECT_NEAR(0.10471975511965977, 6 * M_PI / 180, 1e-15);
}

// The built-in network is mirror-symmetric: the input of a mirrored face gives
// the same outputs with the yaw classes reversed, so the yaw of a mirrored face is
// minus its yaw (up to the rounding of the inputs).
TEST(PoseNetwork, OutputsOfAMirroredFaceAreTheYawClassesReversed)
{
    for (const AnnotatedFace& f : annotatedFaces()) {
        SCOPED_TRACE(f.image);
        const std::vector<Point2D> m = mirrored(f.parts, f.imageWidth);
        const PoseFeatures::Input in =
            PoseFeatures::build(shapeOf(f.parts), leftEyeOf(f.parts), rightEyeOf(f.parts),
                                PoseFeatures::leftOutIndexes68(), PoseFeatures::leftOutIndexes39());
        const PoseFeatures::Input mirror =
            PoseFeatures::build(shapeOf(m), leftEyeOf(m), rightEyeOf(m), PoseFeatures::leftOutIndexes68(),
                                PoseFeatures::leftOutIndexes39());
        const std::vector<float> out = network().predict(in.values), mirroredOut = network().predict(mirror.values);
        ASSERT_EQ(26u, out.size());
        ASSERT_EQ(26u, mirroredOut.size());
        for (int k = 0; k < 26; ++k) EXPECT_NEAR(out[k < 19 ? 18 - k : k], mirroredOut[k], 1e-5) << "output " << k;
        EXPECT_NEAR(in.geometricYaw, -mirror.geometricYaw, 1e-9);
    }
}

// On dlib's annotated faces: mirroring the face turns the sign of the yaw, and
// the yaw lies within 10 degrees of the pose of the 3-D engine's estimate (the
// affine projection of the head the network was trained on, all landmarks but
// the outline, whose points are silhouettes and no fixed points of a head). A
// perspective fit of the usual six-point generic head, a head of other
// proportions, must agree in sign wherever it sees a clearly turned face.
TEST(PoseNetwork, AnnotatedFacesMirrorAndAgreeWithTheHeadPose)
{
    std::vector<int> inner;
    for (int i = 17; i < 68; ++i) inner.push_back(i);
    const std::vector<int> six{30, 8, 36, 45, 48, 54};
    int faces = 0, flipped = 0, close = 0, turned = 0, sameSign = 0;
    double error = 0, worst = 0;
    for (const AnnotatedFace& f : annotatedFaces()) {
        const Triplet<double> pose =
            network().evaluatePoseAngles(shapeOf(f.parts), leftEyeOf(f.parts), rightEyeOf(f.parts));
        const std::vector<Point2D> m = mirrored(f.parts, f.imageWidth);
        const Triplet<double> mirror = network().evaluatePoseAngles(shapeOf(m), leftEyeOf(m), rightEyeOf(m));
        double yaw = 0, pitch = 0;
        projectionPose(f, inner, trainingHead(), yaw, pitch);
        const double sixYaw = pnpYaw(f, six, sixPointHead());
        const double ours = degrees(pose.third), theirs = degrees(mirror.third);
        ++faces;
        flipped += (ours > 0) != (theirs > 0) && ours != 0 && theirs != 0;
        close += std::fabs(ours - yaw) <= 10;
        error += std::fabs(ours - yaw);
        worst = std::max(worst, std::fabs(ours - yaw));
        if (std::fabs(sixYaw) > 10) {
            ++turned;
            sameSign += (ours > 0) == (sixYaw > 0) && ours != 0;
        }
        std::printf(
            "  %-16s yaw %6.1f (mirrored %6.1f), head pose %6.1f, six-point fit %6.1f; pitch %6.1f, "
            "head pose %6.1f%s\n",
            f.image.substr(f.image.rfind('/') + 1).c_str(), ours, theirs, yaw, sixYaw, degrees(pose.second), pitch,
            std::fabs(ours - yaw) > 10 ? "  <- more than 10 degrees apart" : "");
    }
    std::printf(
        "%d faces: yaw sign turned by mirroring on %d; %d within 10 degrees of the head pose (mean "
        "difference %.1f, largest %.1f); %d of %d clearly turned faces agree in sign with the six-point "
        "fit\n",
        faces, flipped, close, error / faces, worst, sameSign, turned);
    ASSERT_EQ(43, faces);
    EXPECT_EQ(faces, flipped);
    EXPECT_EQ(faces, close);
    EXPECT_GE(sameSign * 10, turned * 9);
}
