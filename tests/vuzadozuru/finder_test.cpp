// The "mobile" face finder through its exported interface, on real photos, with
// OpenCV and dlib as independent references.
#include "DlibHogOracle.h"
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"
#include "shapes/Shape2D.h"
#include "vuzadozuru/DetectionData.h"
#include "vuzadozuru/EyeModel.h"
#include "image/Image.h"
#include "shapes/FacePoints.h"

#include <dlib/image_processing.h>
#include <dlib/opencv.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace {

// dlib's HOG faces in an 8-bit grey image (the oracle, see DlibHogOracle.h).
std::vector<dlib::rectangle> dlibHogFaces(const cv::Mat& grey)
{
    std::vector<dlib::rectangle> faces;
    for (const oracle::HogBox& b : oracle::dlibHogFaces(grey.data, grey.rows, grey.cols, grey.step))
        faces.emplace_back(b.left, b.top, b.right, b.bottom);
    return faces;
}

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kFaces = "/usr/share/doc/libdlib19.1/examples/faces/";

struct Finder {
    VuzaDozuru_SDK_Lib* h = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    ~Finder() { VuzaDozuru_SDK_Release(h); }
    void set(const cv::Mat& bgr)
    {
        ASSERT_EQ(0, VuzaDozuru_SDK_SetImage(h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data));
    }
    uint32_t find(const cv::Mat& bgr)
    {
        set(bgr);
        EXPECT_EQ(0, VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0));
        return count();
    }
    uint32_t count()
    {
        uint32_t n = 0;
        EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectsCount(h, &n));
        return n;
    }
    cv::Rect2d box(uint32_t i)
    {
        double l, t, r, b;
        EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectBoundingBox(h, i, &l, &t, &r, &b));
        return cv::Rect2d(l, t, r - l, b - t);
    }
    cv::Point2d point(uint32_t face, uint32_t i)
    {
        double x, y;
        EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectPoint(h, face, i, &x, &y));
        return cv::Point2d(x, y);
    }
    std::vector<unsigned char> buffer()
    {
        uint32_t size = 0;
        EXPECT_EQ(0, VuzaDozuru_SDK_GetDetectionDataSize(h, &size));
        std::vector<unsigned char> b(size);
        EXPECT_EQ(0, VuzaDozuru_SDK_GetDetectionData(h, b.data()));
        return b;
    }
};

cv::Mat photo(const std::string& path)
{
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    EXPECT_FALSE(m.empty()) << path;
    return m;
}

double iou(const cv::Rect2d& a, const cv::Rect2d& b)
{
    const double i = (a & b).area();
    return i / (a.area() + b.area() - i);
}
}  // namespace

TEST(MobileFinder, AstronautOneFaceWithEyesWhereDlibPutsThem)
{
    Finder f;
    ASSERT_NE(nullptr, f.h);
    cv::Mat bgr = photo(kSkimage + "astronaut.png");
    ASSERT_EQ(1u, f.find(bgr));

    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    dlib::cv_image<unsigned char> img(grey);
    std::vector<dlib::rectangle> faces = dlibHogFaces(grey);
    ASSERT_EQ(1u, faces.size());
    dlib::shape_predictor sp;
    dlib::deserialize("/usr/share/dlib/shape_predictor_68_face_landmarks.dat") >> sp;
    dlib::full_object_detection shape = sp(img, faces[0]);
    cv::Point2d left, right;  // the subject's left eye lies at the larger x
    for (int i = 0; i < 6; ++i) {
        right += cv::Point2d(shape.part(36 + i).x(), shape.part(36 + i).y()) / 6.0;
        left += cv::Point2d(shape.part(42 + i).x(), shape.part(42 + i).y()) / 6.0;
    }
    const double d = cv::norm(left - right);
    EXPECT_LT(cv::norm(f.point(0, 0) - left), 0.1 * d);
    EXPECT_LT(cv::norm(f.point(0, 1) - right), 0.1 * d);
    double q = 0;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectDetectionQuality(f.h, 0, &q));
    EXPECT_GT(q, 0.5);
    EXPECT_LE(q, 1.0);
}

TEST(MobileFinder, BaldGuysMatchesDlibHogFaces)
{
    Finder f;
    cv::Mat bgr = photo(kFaces + "bald_guys.jpg");
    const uint32_t n = f.find(bgr);
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    std::vector<dlib::rectangle> faces = dlibHogFaces(grey);
    int matched = 0;
    for (const dlib::rectangle& r : faces) {
        const cv::Rect2d ref(r.left(), r.top(), r.width(), r.height());
        double best = 0;
        for (uint32_t i = 0; i < n; ++i) best = std::max(best, iou(ref, f.box(i)));
        matched += best >= 0.5;
    }
    EXPECT_GE(matched, 20) << n << " faces found, " << faces.size() << " by dlib";
}

// The finder knows no pitch and yaw of a face of low faceness nor of a tracked
// face: the pose call reports nothing for them (4, outs not written) and
// degrees within a quarter turn for every other face.
TEST(MobileFinder, FacesWithoutPoseHaveNothingToReport)
{
    Finder f;
    const cv::Mat bgr = photo(kFaces + "bald_guys.jpg");
    const uint32_t n = f.find(bgr);
    ASSERT_GE(n, 19u);
    int without = 0;
    for (uint32_t i = 0; i < n; ++i) {
        ObjectDetectionData record;
        ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectDetectionData(f.h, i, record));
        double roll = 123, pitch = 123, yaw = 123;
        const int32_t status = VuzaDozuru_SDK_GetObject3DPose(f.h, i, &roll, &pitch, &yaw);
        if (!record.hasPose()) {
            ++without;
            EXPECT_EQ(kNoPoseAngle, record.pose[1]);
            EXPECT_EQ(4, status) << i;
            EXPECT_TRUE(roll == 123 && pitch == 123 && yaw == 123) << i;
            continue;
        }
        EXPECT_EQ(0, status) << i;
        for (double a : {roll, pitch, yaw}) EXPECT_TRUE(a >= -90 && a <= 90) << i << ": " << a;
    }
    EXPECT_GT(without, 0);

    // A tracked face.
    cv::Mat one = photo(kSkimage + "astronaut.png");
    ASSERT_EQ(1u, f.find(one));
    double roll, pitch, yaw;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObject3DPose(f.h, 0, &roll, &pitch, &yaw));
    std::vector<unsigned char> buffer = f.buffer();
    ASSERT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, buffer.data(), uint32_t(buffer.size()), 0, 0, 0.0f, 0.0));
    ASSERT_EQ(1u, f.count());
    EXPECT_EQ(4, VuzaDozuru_SDK_GetObject3DPose(f.h, 0, &roll, &pitch, &yaw));
}

// Giving the image copies back keeps the faces, their records and their
// buffer; the next image is searched as before.
TEST(MobileFinder, ReleasedImagesKeepTheFaces)
{
    Finder f;
    const cv::Mat bgr = photo(kSkimage + "astronaut.png");
    ASSERT_EQ(1u, f.find(bgr));
    const cv::Rect2d box = f.box(0);
    const std::vector<unsigned char> buffer = f.buffer();
    ASSERT_EQ(0, VuzaDozuru_SDK_ReleaseImages(f.h));
    EXPECT_EQ(2, VuzaDozuru_SDK_ReleaseImages(nullptr));
    EXPECT_EQ(1u, f.count());
    EXPECT_EQ(box, f.box(0));
    EXPECT_EQ(buffer, f.buffer());
    ObjectDetectionData record;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectDetectionData(f.h, 0, record));
    EXPECT_EQ(1u, f.find(bgr));
    EXPECT_EQ(box, f.box(0));
}

TEST(MobileFinder, PhotosWithoutPeopleHaveNoFace)
{
    Finder f;
    for (const char* name : {"coffee.png", "chelsea.png"}) EXPECT_EQ(0u, f.find(photo(kSkimage + name))) << name;
}

TEST(MobileFinder, TracksTheFaceOnAShiftedFrame)
{
    Finder f;
    cv::Mat bgr = photo(kSkimage + "astronaut.png");
    ASSERT_EQ(1u, f.find(bgr));
    const cv::Rect2d before = f.box(0);
    std::vector<unsigned char> buffer = f.buffer();

    cv::Mat shifted;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 5, 0, 1, 5);
    cv::warpAffine(bgr, shifted, m, bgr.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    f.set(shifted);
    ASSERT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, buffer.data(), uint32_t(buffer.size()), 0, 0, 0.0f, 0.0));
    ASSERT_EQ(1u, f.count());
    EXPECT_GT(iou(before + cv::Point2d(5, 5), f.box(0)), 0.6);
}

TEST(MobileFinder, TrackWithUnusableBuffersEndsWithoutFaces)
{
    Finder f;
    f.find(photo(kSkimage + "astronaut.png"));
    std::vector<unsigned char> junk(64, 0x5a);
    for (uint32_t size : {0u, 31u, 33u, 64u}) {
        EXPECT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, junk.data(), size, 0, 0, 0.0f, 0.0)) << size;
        EXPECT_EQ(0u, f.count()) << size;
    }
    // The empty buffer of this configuration runs a full search.
    ASSERT_EQ(0, VuzaDozuru_SDK_ClearDetectionData(f.h));
    std::vector<unsigned char> empty = f.buffer();
    ASSERT_EQ(32u, empty.size());
    EXPECT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, empty.data(), 32, 0, 0, 0.0f, 0.0));
    EXPECT_EQ(1u, f.count());
}

TEST(MobileFinder, StatusCodes)
{
    EXPECT_EQ(nullptr, VuzaDozuru_SDK_Initialize(3));
    EXPECT_EQ(nullptr, VuzaDozuru_SDK_Initialize(-1));
    // The 68-point configuration needs its model file.
    EXPECT_EQ(nullptr, VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_DLIB));

    uint32_t n = 0;
    double x = 0, y = 0;
    unsigned char px[16] = {0};
    EXPECT_EQ(2, VuzaDozuru_SDK_Release(nullptr));
    EXPECT_EQ(2, VuzaDozuru_SDK_GetObjectsCount(nullptr, &n));
    EXPECT_EQ(2, VuzaDozuru_SDK_SetImage(nullptr, 0, 0, 0, 9, nullptr));
    EXPECT_EQ(2, VuzaDozuru_SDK_FindObjects(nullptr, 0, 0, 0.0f, 2.0));
    EXPECT_EQ(-1, VuzaDozuru_SDK_SetDataFile("/nonexistent/FaceModelStandardv2.dat"));

    Finder f;
    ASSERT_NE(nullptr, f.h);
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectFindersCount(f.h, &n));
    EXPECT_EQ(1u, n);
    const char* text = nullptr;
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectFinderDescription(f.h, 0, &text));
    EXPECT_STREQ("FACE FINDER SIMPLE WITHOUT LANDMARKS", text);
    EXPECT_EQ(4, VuzaDozuru_SDK_GetObjectFinderDescription(f.h, 1, &text));
    EXPECT_EQ(3, VuzaDozuru_SDK_GetObjectFinderDescription(f.h, 0, nullptr));
    EXPECT_EQ(0, VuzaDozuru_SDK_GetObjectsPointsCount(f.h, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(4, VuzaDozuru_SDK_SetCurrentObjectFinder(f.h, 1));
    EXPECT_EQ(3, VuzaDozuru_SDK_GetObjectsCount(f.h, nullptr));

    EXPECT_EQ(3, VuzaDozuru_SDK_SetImage(f.h, 4, 4, 4, FACE_IMAGE_GRAY, nullptr));
    EXPECT_EQ(4, VuzaDozuru_SDK_SetImage(f.h, 0, 4, 4, FACE_IMAGE_GRAY, px));
    EXPECT_EQ(4, VuzaDozuru_SDK_SetImage(f.h, 4, 0, 4, FACE_IMAGE_GRAY, px));
    EXPECT_EQ(4, VuzaDozuru_SDK_SetImage(f.h, 4, 4, 4, 3, px));
    EXPECT_EQ(4, VuzaDozuru_SDK_SetImage(f.h, 4, 4, 2, FACE_IMAGE_GRAY, px));  // stride below the row
    EXPECT_EQ(0, VuzaDozuru_SDK_SetImage(f.h, 4, 4, 4, FACE_IMAGE_GRAY, px));

    EXPECT_EQ(0, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 0.0f, 0.0));
    EXPECT_EQ(0, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 0.0f, 1.0));
    EXPECT_EQ(4, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 0.0f, -0.0001));
    EXPECT_EQ(4, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 0.0f, 1.0001));
    EXPECT_EQ(4, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 1.0f, 0.5));  // a scale step that never grows
    EXPECT_EQ(4, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, std::nanf(""), 0.5));
    EXPECT_EQ(4, VuzaDozuru_SDK_TrackFace(f.h, px, 0, 0, 0, 0.0f, 1.5));
    EXPECT_EQ(4, VuzaDozuru_SDK_SetFaceDetectionMode(f.h, -1));
    EXPECT_EQ(0, VuzaDozuru_SDK_SetFaceDetectionMode(f.h, 1));

    EXPECT_EQ(4, VuzaDozuru_SDK_GetObjectPoint(f.h, 0, 0, &x, &y));
    EXPECT_EQ(3, VuzaDozuru_SDK_GetObjectPoint(f.h, 0, 0, nullptr, &y));
    ObjectDetectionData record;
    EXPECT_EQ(-1, VuzaDozuru_SDK_GetObjectDetectionData(f.h, 0, record));
    EXPECT_EQ(4, VuzaDozuru_SDK_AddObjectDetectionData(f.h, record));  // no shape, no face points
    EXPECT_EQ(4, VuzaDozuru_SDK_FindObjectGivenPoints(f.h, 3, nullptr));
    EXPECT_EQ(4, VuzaDozuru_SDK_FindObjectGivenPoints(f.h, 0, nullptr));
    EXPECT_EQ(3, VuzaDozuru_SDK_FindObjectGivenPoints(f.h, 2, nullptr));
    const FACE_KNOWN_POINT known[2] = {{0, 1, 1}, {1, 2, 2}};
    EXPECT_EQ(4, VuzaDozuru_SDK_FindObjectGivenPoints(f.h, 2, known));  // this finder fits no known points
    EXPECT_EQ(3, VuzaDozuru_SDK_GetDetectionData(f.h, nullptr));
    EXPECT_EQ(4, VuzaDozuru_SDK_GetDetectionDataSingle(f.h, px, 0));
    Quelix::ByteVectorPtr normalised;
    EXPECT_EQ(1, VuzaDozuru_SDK_NormalizeImage(f.h, 1, normalised));
    EXPECT_EQ(0, VuzaDozuru_SDK_NormalizeImage(f.h, 0, normalised));
    ASSERT_TRUE(normalised);
    EXPECT_TRUE(normalised->empty());
}

TEST(MobileFinder, PoseInDegreesAndRecordsCopiedOut)
{
    Finder f;
    ASSERT_EQ(1u, f.find(photo(kSkimage + "astronaut.png")));
    ObjectDetectionData record;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectDetectionData(f.h, 0, record));
    ASSERT_TRUE(record.shape && record.facePoints);
    EXPECT_EQ(9u, record.shape->getPointCount());
    EXPECT_EQ(18u, record.facePoints->getPointCount());
    record.pose[2] = 0.5;
    ASSERT_EQ(0, VuzaDozuru_SDK_ClearDetectionData(f.h));
    ASSERT_EQ(0, VuzaDozuru_SDK_AddObjectDetectionData(f.h, record));
    double roll, pitch, yaw;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetObject3DPose(f.h, 0, &roll, &pitch, &yaw));
    EXPECT_DOUBLE_EQ(28.64788975654116, yaw);

    SharedIObjectPtr<DetectionData> shared;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionDataRaw(f.h, shared));
    EXPECT_EQ(1u, shared->getCount());
    EXPECT_TRUE(shared->encrypt);
    uint32_t single = 0;
    ASSERT_EQ(0, VuzaDozuru_SDK_GetDetectionDataSingleSize(f.h, &single));
    EXPECT_EQ(512u, single);
    std::vector<unsigned char> b(single);
    EXPECT_EQ(0, VuzaDozuru_SDK_GetDetectionDataSingle(f.h, b.data(), 0));
    // A face longer than the first one does not fit the single-face size.
    record.shape->setPointCount(20);
    ASSERT_EQ(0, VuzaDozuru_SDK_AddObjectDetectionData(f.h, record));
    EXPECT_EQ(4, VuzaDozuru_SDK_GetDetectionDataSingle(f.h, b.data(), 1));
}

namespace {
const char* const kPackagedPhotos[] = {
    "2007_007763.jpg", "2008_001009.jpg", "2008_001322.jpg", "2008_002079.jpg", "2008_002470.jpg",
    "2008_002506.jpg", "2008_004176.jpg", "2008_007676.jpg", "2009_004587.jpg", "Tom_Cruise_avp_2014_4.jpg",
    "bald_guys.jpg",   "dogs.jpg",        "astronaut.png",   "camera.png"};

std::string packaged(const std::string& name)
{
    return (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 ? kSkimage : kFaces) + name;
}

// dlib's faces (HOG detector, 68-point predictor): box, eye centres (means of the
// four lid points, the subject's left eye at larger x), roll of the eye line and
// the head's turn (the nose tip nearer one jaw end; > 0 toward larger x), degrees.
struct DlibFace {
    cv::Rect2d box;
    cv::Point2d left, right;
    double roll = 0, turn = 0;
    double eyes() const { return cv::norm(left - right); }
};

std::vector<DlibFace> dlibFaces(const cv::Mat& bgr)
{
    static dlib::shape_predictor sp = [] {
        dlib::shape_predictor p;
        dlib::deserialize("/usr/share/dlib/shape_predictor_68_face_landmarks.dat") >> p;
        return p;
    }();
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    dlib::cv_image<unsigned char> img(grey);
    std::vector<DlibFace> out;
    for (const dlib::rectangle& r : dlibHogFaces(grey)) {
        const dlib::full_object_detection s = sp(img, r);
        auto at = [&](int i) { return cv::Point2d(double(s.part(i).x()), double(s.part(i).y())); };
        DlibFace f;
        f.box = cv::Rect2d(r.left(), r.top(), r.width(), r.height());
        f.left = (at(43) + at(44) + at(46) + at(47)) / 4;
        f.right = (at(37) + at(38) + at(40) + at(41)) / 4;
        const double roll = -std::atan2(f.left.y - f.right.y, f.left.x - f.right.x);
        f.roll = roll * 180 / M_PI;
        auto upright = [&](int i) { return at(i).x * std::cos(roll) - at(i).y * std::sin(roll); };
        const double a = (upright(0) + upright(1)) / 2, b = (upright(15) + upright(16)) / 2, nose = upright(30);
        f.turn = ((nose - a) - (b - nose)) / (b - a) * 90;
        out.push_back(f);
    }
    return out;
}

// Our face i whose box overlaps the dlib face most (at least 0.25), or -1.
int matchOf(Finder& f, uint32_t n, const DlibFace& ref)
{
    int best = -1;
    double most = 0.25;
    for (uint32_t i = 0; i < n; ++i) {
        const double v = iou(ref.box, f.box(i));
        if (v >= most) most = v, best = int(i);
    }
    return best;
}

// Our eyes and roll beside dlib's for every dlib face we match on the packaged
// photos, upright and tilted by 10 degrees either way; eye errors in dlib's eye
// distances.
struct MatchedEyes {
    std::string where;  // photo, tilt and dlib's box, for messages
    DlibFace dlib;
    double left = 0, right = 0, roll = 0;
};

void findEyesOnTiltedPhotos(Finder& f, std::vector<MatchedEyes>& out)
{
    for (const char* name : kPackagedPhotos) {
        const cv::Mat original = photo(packaged(name));
        for (double tilt : {-10.0, 0.0, 10.0}) {
            cv::Mat bgr;
            const cv::Mat m =
                cv::getRotationMatrix2D(cv::Point2f(original.cols / 2.0f, original.rows / 2.0f), tilt, 1.0);
            cv::warpAffine(original, bgr, m, original.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            const uint32_t n = f.find(bgr);
            for (const DlibFace& r : dlibFaces(bgr)) {
                const int i = matchOf(f, n, r);
                if (i < 0) continue;
                MatchedEyes e;
                std::ostringstream where;
                where << name << " tilted " << tilt << ": " << r.box;
                e.where = where.str();
                e.dlib = r;
                double pitch = 0, yaw = 0;
                const int32_t status = VuzaDozuru_SDK_GetObject3DPose(f.h, uint32_t(i), &e.roll, &pitch, &yaw);
                if (status == 4) {
                    // No pitch and yaw to report: the roll of the face's record.
                    ObjectDetectionData record;
                    ASSERT_EQ(0, VuzaDozuru_SDK_GetObjectDetectionData(f.h, uint32_t(i), record));
                    ASSERT_FALSE(record.hasPose());
                    e.roll = record.pose[0] * 180 / M_PI;
                } else {
                    ASSERT_EQ(0, status);
                }
                e.left = cv::norm(f.point(uint32_t(i), 0) - r.left) / r.eyes();
                e.right = cv::norm(f.point(uint32_t(i), 1) - r.right) / r.eyes();
                out.push_back(e);
            }
        }
    }
}

// The matches, found once per process for the tests that read them (dlib's search
// of every photo takes minutes under the sanitizers).
void matchEyesOnTiltedPhotos(std::vector<MatchedEyes>& out)
{
    static std::vector<MatchedEyes> found;
    static bool complete = false;
    if (!complete) {
        Finder f;
        ASSERT_NE(nullptr, f.h);
        found.clear();
        ASSERT_NO_FATAL_FAILURE(findEyesOnTiltedPhotos(f, found));
        complete = true;
    }
    out = found;
}
}  // namespace

// A large, clear frontal face (dlib's box 100 pixels or more, turned and tilted
// less than 15 degrees) is found whatever the scale step of the search.
TEST(MobileFinder, LargeFrontalFacesFoundAtEveryScaleStep)
{
    Finder f;
    ASSERT_NE(nullptr, f.h);
    int large = 0;
    for (const char* name : kPackagedPhotos) {
        const cv::Mat bgr = photo(packaged(name));
        std::vector<DlibFace> clear;
        for (const DlibFace& r : dlibFaces(bgr))
            if (r.box.width >= 100 && std::fabs(r.turn) < 15 && std::fabs(r.roll) < 15) clear.push_back(r);
        large += int(clear.size());
        if (clear.empty()) continue;
        f.set(bgr);
        for (float step : {1.05f, 1.1f, 1.15f, 1.2f, 1.25f}) {
            ASSERT_EQ(0, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, step, 0.0));
            const uint32_t n = f.count();
            for (const DlibFace& r : clear)
                EXPECT_GE(matchOf(f, n, r), 0) << name << " at step " << step << ": " << r.box;
        }
    }
    EXPECT_GE(large, 3);
}

// Where the eye cascade strays (brows, nostrils, hair), the eyes come from the
// face box. On the packaged photos, upright and tilted by 10 degrees either way:
// no eye lands half an eye distance or more from dlib's (the forehead, the hair),
// no roll is 25 degrees or more off dlib's eye line, and at least nine faces in
// ten have both eyes within a quarter eye distance of dlib's.
TEST(MobileFinderEyes, EyesStayOnTheEyesOrFollowTheFaceBox)
{
    std::vector<MatchedEyes> faces;
    ASSERT_NO_FATAL_FAILURE(matchEyesOnTiltedPhotos(faces));
    const int matched = int(faces.size());
    int near = 0;
    for (const MatchedEyes& e : faces) {
        EXPECT_LT(std::max(e.left, e.right), 0.5) << e.where;
        EXPECT_LT(std::fabs(e.roll - e.dlib.roll), 25.0) << e.where;
        near += std::max(e.left, e.right) <= 0.25;
    }
    EXPECT_GE(matched, 40);
    EXPECT_GE(near, 0.9 * matched) << near << " of " << matched << " faces have both eyes within 0.25";
}

// A track follows a face that moves across the frame: the box the next frame
// searches moves with the eyes found in it.
TEST(MobileFinderTracking, TrackFollowsAMovingFace)
{
    Finder f;
    ASSERT_NE(nullptr, f.h);
    const cv::Mat bgr = photo(kSkimage + "astronaut.png");
    const std::vector<DlibFace> ref = dlibFaces(bgr);
    ASSERT_EQ(1u, ref.size());
    ASSERT_EQ(1u, f.find(bgr));
    std::vector<unsigned char> buffer = f.buffer();
    for (int frame = 1; frame <= 10; ++frame) {
        // 12 pixels right and 6 down per frame
        const cv::Point2d move(12.0 * frame, 6.0 * frame);
        cv::Mat shifted;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, move.x, 0, 1, move.y);
        cv::warpAffine(bgr, shifted, m, bgr.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        f.set(shifted);
        ASSERT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, buffer.data(), uint32_t(buffer.size()), 0, 0, 0.0f, 0.0));
        ASSERT_EQ(1u, f.count()) << "frame " << frame;
        const cv::Point2d eyes = (f.point(0, 0) + f.point(0, 1)) / 2;
        const cv::Point2d truth = (ref[0].left + ref[0].right) / 2 + move;
        EXPECT_LT(cv::norm(eyes - truth), 0.25 * ref[0].eyes()) << "frame " << frame;
        buffer = f.buffer();
    }
}

namespace {
// Frames of a camera that follows a face of a photo: it drifts across the frame,
// zooms (eyes 48 to 96 pixels apart) and tilts (up to 14 degrees either way)
// along smooth paths, 12 frames per round.
std::vector<cv::Mat> followingCamera(const cv::Mat& photo, const DlibFace& face, double phase)
{
    std::vector<cv::Mat> out;
    const cv::Point2d centre = (face.left + face.right) / 2;
    const double base = 60.0 / face.eyes();
    for (int i = 0; i < 12; ++i) {
        const double t = 2 * M_PI * i / 12;
        cv::Mat m = cv::getRotationMatrix2D(centre, 14 * std::sin(t + phase), base * (1.2 + 0.4 * std::sin(t)));
        m.at<double>(0, 2) += 320 + 90 * std::sin(t + 2 * phase) - centre.x;
        m.at<double>(1, 2) += 220 + 50 * std::sin(2 * t + phase) - centre.y;
        cv::Mat frame;
        cv::warpAffine(photo, frame, m, cv::Size(640, 480), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        out.push_back(frame);
    }
    return out;
}
}  // namespace

// The eyes come from the eye model inside the face box. On the packaged photos,
// upright and tilted by 10 degrees either way, the eye centres lie on average
// within 0.05 of dlib's eye distance from dlib's, and at least nine faces in ten
// have a roll within 3 degrees of dlib's eye line (the eye cascades gave 0.06
// and 85 %).
TEST(MobileFinderEyes, EyeCentresAndRollCloseToDlibs)
{
    std::vector<MatchedEyes> faces;
    ASSERT_NO_FATAL_FAILURE(matchEyesOnTiltedPhotos(faces));
    const int matched = int(faces.size());
    std::vector<double> errors;
    int rollOk = 0;
    for (const MatchedEyes& e : faces) {
        errors.push_back(e.left);
        errors.push_back(e.right);
        rollOk += std::fabs(e.roll - e.dlib.roll) <= 3;
    }
    ASSERT_GE(matched, 40);
    double mean = 0;
    for (double e : errors) mean += e / double(errors.size());
    EXPECT_LE(mean, 0.05);
    EXPECT_GE(rollOk, 0.9 * matched) << rollOk << " of " << matched << " rolls within 3 degrees";
}

// A track stays on a face that drifts, zooms and tilts quickly across the frames
// (up to half its eye distance per frame): every face reported lies on one of
// dlib's faces with both eyes within a quarter eye distance of dlib's (a track
// that only followed the eyes found in its box drifted off the face), and at
// most a quarter of the frames go without a face (the face cascade misses some
// tilted faces).
TEST(MobileFinderTracking, TrackStaysOnAMovingZoomingTiltingFace)
{
    Finder f;
    ASSERT_NE(nullptr, f.h);
    int frames = 0, empty = 0;
    for (const char* name : {"astronaut.png", "Tom_Cruise_avp_2014_4.jpg", "2008_002506.jpg"}) {
        const cv::Mat original = photo(packaged(name));
        const std::vector<DlibFace> faces = dlibFaces(original);
        ASSERT_FALSE(faces.empty()) << name;
        const DlibFace& face = *std::max_element(
            faces.begin(), faces.end(), [](const DlibFace& a, const DlibFace& b) { return a.eyes() < b.eyes(); });
        std::vector<unsigned char> buffer;
        int index = 0;
        for (const cv::Mat& frame : followingCamera(original, face, 0.7)) {
            const std::vector<DlibFace> ref = dlibFaces(frame);
            f.set(frame);
            if (index == 0) {
                ASSERT_EQ(0, VuzaDozuru_SDK_FindObjects(f.h, 0, 0, 0.0f, 0.0));
            } else {
                ASSERT_EQ(0, VuzaDozuru_SDK_TrackFace(f.h, buffer.data(), uint32_t(buffer.size()), 0, 0, 0.0f, 0.0));
            }
            buffer = f.buffer();
            const uint32_t n = f.count();
            ++frames;
            empty += n == 0;
            for (uint32_t i = 0; i < n; ++i) {
                // the dlib face under ours
                const DlibFace* r = nullptr;
                double most = 0.25;
                for (const DlibFace& g : ref)
                    if (iou(g.box, f.box(i)) >= most) most = iou(g.box, f.box(i)), r = &g;
                EXPECT_NE(nullptr, r) << name << " frame " << index << ": no dlib face under " << f.box(i);
                if (!r) continue;
                const double left = cv::norm(f.point(i, 0) - r->left) / r->eyes();
                const double right = cv::norm(f.point(i, 1) - r->right) / r->eyes();
                EXPECT_LE(std::max(left, right), 0.25)
                    << name << " frame " << index << ": eyes " << f.point(i, 0) << " " << f.point(i, 1) << ", dlib's "
                    << r->left << " " << r->right;
            }
            ++index;
        }
    }
    EXPECT_LE(empty, frames / 4) << empty << " of " << frames << " frames without a face";
}

// The eye model alone: the built-in model loads and places the astronaut's eyes
// where dlib puts them from the face cascade's box; boxes it cannot use, images
// that are not 8-bit grey and bytes that are not a two-point model are refused.
TEST(EyeModel, PlacesEyesAndRefusesWhatItCannotUse)
{
    const std::shared_ptr<const EyeModel> model = EyeModel::builtin();
    ASSERT_NE(nullptr, model);
    const cv::Mat bgr = photo(kSkimage + "astronaut.png");
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    const std::vector<DlibFace> ref = dlibFaces(bgr);
    ASSERT_EQ(1u, ref.size());
    double l, t, r, b;
    EyeModel::boxAroundEyes(Point2D{ref[0].left.x, ref[0].left.y}, Point2D{ref[0].right.x, ref[0].right.y}, l, t, r, b);
    EXPECT_NEAR(r - l, ref[0].eyes() / 0.42, 1e-9);
    Point2D left{0, 0}, right{0, 0};
    double spread = -1;
    // the box shifted by a tenth of its side
    const double dx = 0.1 * (r - l);
    ASSERT_TRUE(model->locate(grey.data, grey.cols, grey.rows, grey.step, l + dx, t + dx, r + dx, b + dx, left, right,
                              &spread));
    EXPECT_LT(std::hypot(left.x - ref[0].left.x, left.y - ref[0].left.y), 0.1 * ref[0].eyes());
    EXPECT_LT(std::hypot(right.x - ref[0].right.x, right.y - ref[0].right.y), 0.1 * ref[0].eyes());
    EXPECT_GE(spread, 0.0);
    EXPECT_LT(spread, 0.15);

    struct Box {
        double l, t, r, b;
        const char* what;
    };
    const Box refused[] = {{l, t, l + 7, b, "narrower than 8 pixels"},
                           {l, t, r, t + 7, "lower than 8 pixels"},
                           {-500, -500, -400, -400, "centre left of and above the image"},
                           {600, 100, 700, 200, "centre right of the image"},
                           {r, t, l, b, "left and right exchanged"},
                           {0, 0, 1e9, 1e9, "far larger than the image"},
                           {NAN, t, r, b, "not a number"}};
    for (const Box& x : refused)
        EXPECT_FALSE(model->locate(grey.data, grey.cols, grey.rows, grey.step, x.l, x.t, x.r, x.b, left, right))
            << x.what;
    EXPECT_FALSE(model->locate(nullptr, grey.cols, grey.rows, grey.step, l, t, r, b, left, right));
    AutoIObjectPtr<Image> colour(Image::create());
    colour->recreate(64, 64, Image::FORMAT_8U, 3);
    EXPECT_FALSE(model->locate(*colour, 0, 0, 64, 64, left, right));

    const std::string junk(200, '\x07');
    EXPECT_THROW(EyeModel::fromBytes(junk.data(), junk.size()), dlib::serialization_error);
}

namespace Quelix {
namespace FinderEyeModel {
extern const unsigned char eye_model[];
extern const uint64_t eye_model_size;
}  // namespace FinderEyeModel
}  // namespace Quelix

// The model the build trained reads back from its zlib stream; streams that are
// cut, damaged or hold something else give no model. A replacement model is what
// finders configured afterwards use, until it is taken back.
TEST(EyeModel, CompressedStreamsAndReplacement)
{
    const unsigned char* z = Quelix::FinderEyeModel::eye_model;
    const size_t n = size_t(Quelix::FinderEyeModel::eye_model_size);
    ASSERT_GT(n, 1000u);
    const std::shared_ptr<const EyeModel> whole = EyeModel::fromCompressed(z, n);
    ASSERT_NE(nullptr, whole);

    std::vector<unsigned char> damaged(z, z + n);
    damaged[n / 2] ^= 0x5a;
    const std::string text = "not a model";
    std::vector<unsigned char> packedText(64);
    uLongf packedSize = uLongf(packedText.size());
    ASSERT_EQ(Z_OK, compress(packedText.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()),
                             uLong(text.size())));
    struct Stream {
        const unsigned char* data;
        size_t size;
        const char* what;
    };
    const Stream refused[] = {{nullptr, 0, "no bytes"},
                              {z, 0, "empty"},
                              {z, n / 2, "cut in half"},
                              {damaged.data(), n, "a byte changed in the middle"},
                              {packedText.data(), size_t(packedSize), "a zlib stream of text"},
                              {reinterpret_cast<const unsigned char*>(text.data()), text.size(), "not zlib"}};
    for (const Stream& s : refused) EXPECT_EQ(nullptr, EyeModel::fromCompressed(s.data, s.size)) << s.what;

    const std::shared_ptr<const EyeModel> own = EyeModel::builtin();
    ASSERT_NE(nullptr, own);
    EyeModel::replaceBuiltin(whole);
    EXPECT_EQ(whole, EyeModel::builtin());
    EyeModel::replaceBuiltin(nullptr);
    EXPECT_EQ(own, EyeModel::builtin());
}
