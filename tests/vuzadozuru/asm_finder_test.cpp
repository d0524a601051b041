// The "legacy" face finder (cascades, 91-point active shape model, validator)
// through its exported interface, on real photos; dlib's annotations of its
// example faces are the reference.
#include "Face91.h"
#include "VuzaDozuru_SDK.h"
#include "vuzadozuru/VuzaDozuru_SDK_Lib.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {
const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kFaces = "/usr/share/doc/libdlib19.1/examples/faces/";

struct Legacy {
    VuzaDozuru_SDK_Lib* h = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_PLUS);
    ~Legacy() { VuzaDozuru_SDK_Release(h); }
    uint32_t find(const std::string& path)
    {
        cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
        EXPECT_FALSE(bgr.empty()) << path;
        EXPECT_EQ(0, VuzaDozuru_SDK_SetImage(h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data));
        EXPECT_EQ(0, VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0));
        uint32_t n = 0;
        EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(h, &n));
        return n;
    }
    std::vector<face91::P> shape(uint32_t face)
    {
        std::vector<face91::P> s(91);
        for (uint32_t i = 0; i < 91; ++i) EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectPoint(h, face, i, &s[i].x, &s[i].y));
        return s;
    }
};

face91::P centre(const std::vector<face91::P>& s, int first)
{
    face91::P c;
    for (int i = first; i < first + 8; ++i) c.x += s[size_t(i)].x / 8, c.y += s[size_t(i)].y / 8;
    return c;
}

double dist(const face91::P& a, const face91::P& b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

TEST(LegacyFinder, ConfigurationReportsNinetyOnePointsAndItsTopology)
{
    Legacy f;
    ASSERT_NE(nullptr, f.h);
    uint32_t n = 0;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectFindersCount(f.h, &n));
    EXPECT_EQ(1u, n);
    const char* text = nullptr;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectFinderDescription(f.h, 0, &text));
    EXPECT_STREQ("FACE FINDER MLH - 91 POINTS", text);
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectsPointsCount(f.h, &n));
    EXPECT_EQ(91u, n);
    uint32_t size = 0;
    f.h->GetObjectsTopologySize(size);
    std::string topology(size + 1, '\0');
    f.h->GetObjectsTopology(&topology[0]);
    topology.resize(size);
    std::ifstream in(std::string(LUMIVEX_SOURCE_DIR) + "/src/vuzadozuru/models/topology_plus.txt");
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), topology);
}

TEST(LegacyFinder, AstronautRollIsMinusTheEyeLineAngle)
{
    Legacy f;
    ASSERT_NE(nullptr, f.h);
    ASSERT_EQ(1u, f.find(kSkimage + "astronaut.png"));
    const std::vector<face91::P> s = f.shape(0);
    const face91::P left = centre(s, 24), right = centre(s, 16);
    double roll = 0, pitch = 0, yaw = 0;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObject3DPose(f.h, 0, &roll, &pitch, &yaw));
    // The interface reports the pose in degrees.
    EXPECT_NEAR(roll, -std::atan2(left.y - right.y, left.x - right.x) * 180 / M_PI, 1e-9);
    EXPECT_GT(left.x, right.x);       // the subject's left eye lies at larger x
    EXPECT_LT(std::fabs(yaw), 15.0);  // she looks almost straight into the camera

    // Fitting to given points keeps the face where the points are.
    std::vector<FACE_KNOWN_POINT> known;
    for (uint32_t i : {16u, 28u, 47u, 53u, 75u}) known.push_back({i, s[i].x, s[i].y});
    ASSERT_EQ(0, VuzaDozuru_SDK_FindObjectGivenPoints(f.h, uint32_t(known.size()), known.data()));
    uint32_t n = 0;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(f.h, &n));
    ASSERT_EQ(1u, n);
    const std::vector<face91::P> g = f.shape(0);
    const double eyes = dist(left, right);
    for (const FACE_KNOWN_POINT& k : known) EXPECT_LT(dist(g[k.index], {k.x, k.y}), 0.1 * eyes) << k.index;
}

// The held-out faces of dlib's examples are small (eye distances of 13 to 43
// pixels, most below the cascade's 48-pixel faces), so the photos are enlarged
// twice, as a caller does for small faces; errors are measured in the original
// photo, in inter-eye distances, over the landmarks that are dlib points.
TEST(LegacyFinder, HeldOutAnnotatedFacesLandmarksNearDlibsPoints)
{
    constexpr double kEnlarge = 2.0;
    Legacy f;
    ASSERT_NE(nullptr, f.h);
    std::string file;
    cv::Mat bgr;
    std::vector<face91::AnnotatedFace> faces = face91::readDlibAnnotations(kFaces + "testing_with_face_landmarks.xml");
    double sum = 0, worst = 0;
    int matched = 0;
    uint32_t found = 0;
    for (size_t k = 0; k < faces.size(); ++k) {
        if (faces[k].file != file) {
            file = faces[k].file;
            cv::Mat original = cv::imread(kFaces + file, cv::IMREAD_COLOR);
            ASSERT_FALSE(original.empty()) << file;
            cv::resize(original, bgr, cv::Size(), kEnlarge, kEnlarge, cv::INTER_LINEAR);
            ASSERT_EQ(0, VuzaDozuru_SDK_SetImage(f.h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data));
            ASSERT_EQ(0, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 0.0f, 0.0));
            ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(f.h, &found));
        }
        const std::vector<face91::P> truth = face91::from68(faces[k].points);
        const face91::P tl = centre(truth, 24), tr = centre(truth, 16);
        const double eyes = dist(tl, tr);
        bool hit = false;
        for (uint32_t j = 0; j < found && !hit; ++j) {
            std::vector<face91::P> s = f.shape(j);
            for (face91::P& p : s) p.x /= kEnlarge, p.y /= kEnlarge;
            if (dist(centre(s, 24), tl) > 0.5 * eyes || dist(centre(s, 16), tr) > 0.5 * eyes) continue;
            double e = 0;
            int n = 0;
            for (int i = 0; i < 91; ++i)
                if (face91::dlibIndexOf(i) >= 0) e += dist(s[size_t(i)], truth[size_t(i)]), ++n;
            e /= n * eyes;
            std::cout << file << " face at (" << std::lround(tr.x) << ", " << std::lround(tr.y) << "), eye distance "
                      << std::lround(eyes) << " px: error " << e << "\n";
            sum += e;
            worst = std::max(worst, e);
            ++matched;
            hit = true;
        }
        if (!hit)
            std::cout << file << " face at (" << std::lround(tr.x) << ", " << std::lround(tr.y) << "): not found\n";
    }
    ASSERT_GT(matched, 0);
    std::cout << matched << " of " << faces.size() << " held-out faces found; mean error " << sum / matched
              << " eye distances, worst " << worst << "\n";
    EXPECT_GE(matched, 20);
    // 0.0798 with the model of tools/asm91_model (0.106 before its templates
    // learnt from blurred copies too, 0.129 before its discriminant templates).
    EXPECT_LE(sum / matched, 0.08);
}

TEST(LegacyFinder, TracksItsOwnBufferAndRefusesNinePointShapes)
{
    Legacy f;
    ASSERT_NE(nullptr, f.h);
    ASSERT_EQ(1u, f.find(kSkimage + "astronaut.png"));
    const face91::P before = centre(f.shape(0), 24);
    uint32_t size = 0;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionDataSize(f.h, &size));
    std::vector<unsigned char> buffer(size);
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionData(f.h, buffer.data()));
    ASSERT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, buffer.data(), size, 0, 0, 0.0f, 0.0));
    uint32_t n = 0;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(f.h, &n));
    ASSERT_EQ(1u, n);
    EXPECT_LT(dist(centre(f.shape(0), 24), before), 3.0);

    // A buffer of the "mobile" configuration holds nine-point shapes: no face.
    VuzaDozuru_SDK_Lib* mobile = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    ASSERT_NE(nullptr, mobile);
    cv::Mat bgr = cv::imread(kSkimage + "astronaut.png", cv::IMREAD_COLOR);
    ASSERT_EQ(0, VuzaDozuru_SDK_SetImage(mobile, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data));
    ASSERT_EQ(0, VuzaDozuru_SDK_FindObjects(mobile, 0, 0, 0.0f, 0.0));
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionDataSize(mobile, &size));
    std::vector<unsigned char> nine(size);
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionData(mobile, nine.data()));
    VuzaDozuru_SDK_Release(mobile);
    EXPECT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, nine.data(), size, 0, 0, 0.0f, 0.0));
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(f.h, &n));
    EXPECT_EQ(0u, n);
}

namespace {
struct Pose {
    double roll = 0, pitch = 0, yaw = 0;
    bool operator==(const Pose& o) const { return roll == o.roll && pitch == o.pitch && yaw == o.yaw; }
};

Pose poseOf(VuzaDozuru_SDK_Lib* h, uint32_t face)
{
    Pose p;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObject3DPose(h, face, &p.roll, &p.pitch, &p.yaw));
    return p;
}
}  // namespace

// Every box runs from the right ear (smaller x) to the left ear, and a face's
// pose is that of its own fit: the same image gives the same pose, whatever was
// searched before, and no fit reports the engine's initial (0, 0).
TEST(LegacyFinder, BoxesAndPosesBelongToEachFacesOwnFit)
{
    Legacy f;
    ASSERT_NE(nullptr, f.h);
    ASSERT_EQ(1u, f.find(kSkimage + "astronaut.png"));
    const Pose first = poseOf(f.h, 0);
    EXPECT_FALSE(first.pitch == 0 && first.yaw == 0);
    for (const std::string& photo : {kSkimage + "astronaut.png", kFaces + "2008_001322.jpg", kFaces + "2009_004587.jpg",
                                     kFaces + "Tom_Cruise_avp_2014_4.jpg"}) {
        const uint32_t n = f.find(photo);
        EXPECT_GT(n, 0u) << photo;
        for (uint32_t i = 0; i < n; ++i) {
            double l = 0, t = 0, r = 0, b = 0;
            ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectBoundingBox(f.h, i, &l, &t, &r, &b));
            EXPECT_LT(l, r) << photo << " face " << i;
            EXPECT_LT(t, b) << photo << " face " << i;
            const std::vector<face91::P> s = f.shape(i);
            EXPECT_DOUBLE_EQ(s[83].x, l) << "the right ear is the box's left edge";
            EXPECT_DOUBLE_EQ(s[67].x, r) << "the left ear is the box's right edge";
            const Pose p = poseOf(f.h, i);
            EXPECT_FALSE(p.pitch == 0 && p.yaw == 0) << photo << " face " << i;
        }
    }
    ASSERT_EQ(1u, f.find(kSkimage + "astronaut.png"));
    EXPECT_TRUE(poseOf(f.h, 0) == first);
}

// The yaw turns with the head: positive when the nose turns toward larger x (the
// subject's left), as the geometry of dlib's annotation tells (the nose tip nearer
// one jaw end than the other) and as the 68-point finder reports it. Each turned
// face of dlib's examples (|turn| >= 15 degrees, eye distance >= 17 pixels) is cut
// out, enlarged to an eye distance of 50 pixels and fitted from its annotated eyes.
TEST(LegacyFinder, YawHasTheSignOfTheHeadsTurn)
{
    Legacy f;
    ASSERT_NE(nullptr, f.h);
    int fitted = 0, agree = 0;
    for (const char* file : {"training_with_face_landmarks.xml", "testing_with_face_landmarks.xml"}) {
        for (const face91::AnnotatedFace& face : face91::readDlibAnnotations(kFaces + file)) {
            const std::vector<face91::P>& p = face.points;
            face91::P L, R;
            for (int i : {43, 44, 46, 47}) L.x += p[size_t(i)].x / 4, L.y += p[size_t(i)].y / 4;
            for (int i : {37, 38, 40, 41}) R.x += p[size_t(i)].x / 4, R.y += p[size_t(i)].y / 4;
            const double eyes = dist(L, R), roll = -std::atan2(L.y - R.y, L.x - R.x);
            auto upright = [&](int i) { return p[size_t(i)].x * std::cos(roll) - p[size_t(i)].y * std::sin(roll); };
            const double a = (upright(0) + upright(1)) / 2, b = (upright(15) + upright(16)) / 2, nose = upright(30);
            const double turn = ((nose - a) - (b - nose)) / (b - a) * 90;
            if (std::fabs(turn) < 15 || eyes < 17) continue;
            const double k = 50 / eyes;
            const cv::Point2d mid((L.x + R.x) / 2, (L.y + R.y) / 2);
            cv::Mat m = (cv::Mat_<double>(2, 3) << k, 0, 150 - k * mid.x, 0, k, 130 - k * mid.y);
            cv::Mat crop, original = cv::imread(kFaces + face.file, cv::IMREAD_COLOR);
            ASSERT_FALSE(original.empty()) << face.file;
            cv::warpAffine(original, crop, m, cv::Size(300, 320), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            ASSERT_EQ(
                0, VuzaDozuru_SDK_SetImage(f.h, crop.cols, crop.rows, int32_t(crop.step), FACE_IMAGE_BGR, crop.data));
            auto at = [&](double v, double c, double o) { return uint32_t(std::lround(k * (v - c) + o)); };
            ASSERT_EQ(0, VuzaDozuru_SDK_FindObjectGivenEyes(f.h, at(L.x, mid.x, 150), at(L.y, mid.y, 130),
                                                            at(R.x, mid.x, 150), at(R.y, mid.y, 130)));
            uint32_t n = 0;
            ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(f.h, &n));
            if (n == 0) continue;
            const Pose pose = poseOf(f.h, 0);
            ++fitted;
            agree += (pose.yaw > 0) == (turn > 0);
            std::cout << face.file << " turned " << turn << " degrees: yaw " << pose.yaw << "\n";
        }
    }
    EXPECT_GE(fitted, 8);
    EXPECT_GE(agree, fitted - 1) << agree << " of " << fitted << " yaws have the turn's sign";
}

// The finder's whole output (boxes, the 91 points, pose and quality of every face)
// on the benchmark's 640 x 480 frames, a photo as it is and two enlarged twice, against the
// values recorded in legacy_pins.txt. Faster forms of the search must give the
// same faces; the file is written anew with LUMIVEX_WRITE_LEGACY_PINS=<path>.
TEST(LegacyFinder, OutputPinnedOnPackagedPhotos)
{
    struct Photo {
        std::string path;
        double enlarge;  // 0: resized to 640 x 480 as the benchmark does
    };
    const Photo photos[] = {{kSkimage + "astronaut.png", 0}, {kFaces + "2008_001322.jpg", 0},
                            {kFaces + "2009_004587.jpg", 0}, {kFaces + "Tom_Cruise_avp_2014_4.jpg", 1},
                            {kFaces + "2007_007763.jpg", 2}, {kFaces + "2008_004176.jpg", 2}};
    Legacy f;
    ASSERT_NE(nullptr, f.h);
    std::ostringstream out;
    out.precision(17);
    for (const Photo& photo : photos) {
        cv::Mat bgr = cv::imread(photo.path, cv::IMREAD_COLOR);
        ASSERT_FALSE(bgr.empty()) << photo.path;
        if (photo.enlarge == 0)
            cv::resize(cv::Mat(bgr), bgr, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        else if (photo.enlarge != 1)
            cv::resize(cv::Mat(bgr), bgr, cv::Size(), photo.enlarge, photo.enlarge, cv::INTER_LINEAR);
        ASSERT_EQ(0, VuzaDozuru_SDK_SetImage(f.h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data));
        ASSERT_EQ(0, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 0.0f, 0.0));
        uint32_t n = 0;
        ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(f.h, &n));
        const std::string name = photo.path.substr(photo.path.rfind('/') + 1);
        out << name << " faces " << n << "\n";
        for (uint32_t i = 0; i < n; ++i) {
            double box[4], pose[3], quality = 0;
            ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectBoundingBox(f.h, i, &box[0], &box[1], &box[2], &box[3]));
            ASSERT_EQ(0, VuzaDozuru_SDK_GetObject3DPose(f.h, i, &pose[0], &pose[1], &pose[2]));
            ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectDetectionQuality(f.h, i, &quality));
            out << name << " face " << i << " box " << box[0] << " " << box[1] << " " << box[2] << " " << box[3]
                << " pose " << pose[0] << " " << pose[1] << " " << pose[2] << " quality " << quality << "\n";
            for (const face91::P& p : f.shape(i)) out << " " << p.x << " " << p.y;
            out << "\n";
        }
    }
    if (const char* path = std::getenv("LUMIVEX_WRITE_LEGACY_PINS")) {
        std::ofstream(path) << out.str();
        GTEST_SKIP() << "pins written to " << path;
    }
    std::ifstream in(LEGACY_PINS_FILE);
    ASSERT_TRUE(in) << LEGACY_PINS_FILE;
    // Word by word: numbers within 1e-9 (a printed double read back), words equal.
    std::istringstream got(out.str());
    std::string want, have;
    int words = 0;
    while (in >> want) {
        ASSERT_TRUE(bool(got >> have)) << "output ends before word " << words << " (" << want << ")";
        char* end = nullptr;
        const double a = std::strtod(want.c_str(), &end);
        if (end && *end == '\0' && end != want.c_str()) {
            EXPECT_NEAR(a, std::stod(have), 1e-9) << "word " << words;
        } else {
            ASSERT_EQ(want, have) << "word " << words;
        }
        ++words;
    }
    EXPECT_FALSE(bool(got >> have)) << "output goes on after " << words << " words";
    EXPECT_GT(words, 600);
}
