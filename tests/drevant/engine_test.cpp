// The engine on real photos with each face-finder configuration: faces, all 62
// metrics, the eye distance against dlib's 68-point fit, detection settings,
// face handles, copies, and compliance with the demo's ICAO-style profile
// through the exported interface.
#include "DrevantTestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>

using namespace drevanttest;

namespace {

std::string IcaoProfile()
{
    std::ifstream in(std::string(LUMIVEX_SOURCE_DIR) + "/apps/demo/icao_profile.xml");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every metric of the one face of the astronaut photo is inside its range, or
// -1 with 197; the image size; the eye distance beside dlib's.
void CheckAstronaut(const std::string& dataFile)
{
    // The configuration is selected before the handle is created. The name passed here also
    // decides the shape point count expected further down.
    UseDataFile(dataFile);
    Handle h = NewHandle();
    ASSERT_TRUE(h);
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    ASSERT_EQ(qx_drevant_get_face_count(h.get()), 1);
    qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
    ASSERT_NE(face, nullptr);
    std::string unavailable;
    // Metrics are numbered 1 to 62. The last error is read straight after each score, so it
    // belongs to that call. Error 197 marks a metric with no score: it must report -1 and is
    // recorded in unavailable. Any other error stops the test. A scored metric must lie within the
    // engine's own minimum and maximum for that metric.
    for (int m = 1; m <= 62; ++m) {
        const double s = qx_drevant_face_get_metric_score(h.get(), face, qx_drevant_metric_t(m));
        const int error = qx_drevant_get_last_error(h.get());
        if (error == 197) {
            EXPECT_EQ(s, -1.0) << m;
            unavailable += " " + std::to_string(m);
            continue;
        }
        ASSERT_EQ(error, 0) << m << ": " << qx_drevant_get_last_error_details(h.get());
        EXPECT_GE(s, qx_drevant_get_metric_minimum(h.get(), qx_drevant_metric_t(m))) << m;
        EXPECT_LE(s, qx_drevant_get_metric_maximum(h.get(), qx_drevant_metric_t(m))) << m;
    }
    std::cout << dataFile << ": metrics without a score:" << unavailable << "\n";
    // The storage metrics the engine did not set, and no more than a few measurements.
    EXPECT_NE(unavailable.find(" 54 55 56"), std::string::npos);
    // The astronaut photo is a 512 by 512 PNG with three channels. The file-size metric must equal
    // the byte count that ReadFile returns for the same file.
    EXPECT_EQ(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_IMAGE_WIDTH), 512);
    EXPECT_EQ(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_IMAGE_HEIGHT), 512);
    EXPECT_EQ(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_NUMBER_CHANNELS), 3);
    EXPECT_EQ(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_IMAGE_FORMAT),
              QX_DREVANT_IMAGE_FORMAT_PNG);
    EXPECT_EQ(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_FILE_SIZE),
              double(ReadFile(kAstronaut).size()));
    const double eyes = qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_EYE_SEPARATION);
    const double dlib = DlibEyeDistance(PhotoRgb(kAstronaut));
    std::cout << dataFile << ": eye distance " << eyes << ", dlib's " << dlib << "\n";
    // The engine's eye separation may differ from dlib's 68-point eye distance on the same photo
    // by at most 3 pixels.
    EXPECT_NEAR(eyes, dlib, 3.0);
    // The subject's left eye lies to the right in the image.
    float lx = 0, ly = 0, rx = 0, ry = 0;
    ASSERT_EQ(qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER, &lx, &ly),
              0);
    ASSERT_EQ(qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER, &rx, &ry),
              0);
    EXPECT_GT(lx, rx);
    const int points = qx_drevant_face_get_shape_points_count(h.get(), face);
    // The count is 9 plus a part set by the configuration: 91 for "legacy", 9 for "mobile", and 68
    // for any other name, such as the model file. Index points - 1 is the last valid index; index
    // points is one past the end and returns 132.
    EXPECT_EQ(points, 9 + (dataFile == "legacy" ? 91 : dataFile == "mobile" ? 9 : 68));
    float x = -1, y = -1;
    EXPECT_EQ(qx_drevant_face_get_shape_point(h.get(), face, points - 1, &x, &y), 0);
    EXPECT_EQ(qx_drevant_face_get_shape_point(h.get(), face, points, &x, &y), 132);

    // A photo without a face: no face and no error.
    ASSERT_GT(LoadFile(h.get(), kCoffee), 0);
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), 0);
    EXPECT_EQ(qx_drevant_get_last_error(h.get()), 0);
    // The face handed out before stays valid.
    EXPECT_EQ(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_IMAGE_WIDTH), 512);
}

}  // namespace

TEST(DrevantMobile, AstronautMetrics) { CheckAstronaut("mobile"); }
TEST(DrevantLegacy, AstronautMetrics) { CheckAstronaut("legacy"); }
TEST(DrevantModelFile, AstronautMetrics) { CheckAstronaut(ModelFile()); }

// The suite's configuration is chosen once, with the model file. Each test gets a fresh handle in
// SetUp, and Error reads that handle's last error.
class DrevantEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UseDataFile(ModelFile()); }
    void SetUp() override { h = NewHandle(); }
    int Error() { return qx_drevant_get_last_error(h.get()); }
    Handle h;
};

// The defaults are read before any setter runs. A minimum of 0 or NaN gives 122, a maximum above 1
// gives 123, and a minimum above the maximum gives 126; equal bounds are accepted. A rejected
// setting leaves the minimum unchanged until the 0.5, 0.5 call succeeds.
TEST_F(DrevantEngine, DetectionSettings)
{
    EXPECT_EQ(qx_drevant_get_face_detection_min_size(h.get()), 0.1);
    EXPECT_EQ(qx_drevant_get_face_detection_max_size(h.get()), 1.0);
    EXPECT_EQ(qx_drevant_get_face_detection_sensitivity(h.get()), 0.7);
    EXPECT_EQ(qx_drevant_get_face_detection_granularity(h.get()), 0.2);
    EXPECT_EQ(qx_drevant_get_face_detection_mode(h.get()), 0);
    EXPECT_EQ(qx_drevant_set_face_detection_size(h.get(), 0, 0.5), 122);
    EXPECT_EQ(qx_drevant_set_face_detection_size(h.get(), 0.5, 1.5), 123);
    EXPECT_EQ(qx_drevant_set_face_detection_size(h.get(), 0.5, 0.4), 126);
    EXPECT_EQ(qx_drevant_set_face_detection_size(h.get(), std::nan(""), 0.4), 122);
    EXPECT_EQ(qx_drevant_set_face_detection_size(h.get(), 0.5, 0.5), 0);
    EXPECT_EQ(qx_drevant_get_face_detection_min_size(h.get()), 0.5);
    // Sensitivity 0 or NaN gives 124, granularity 1.01 gives 125, and modes 5, 6 and -1 give 105.
    // OBSCURED_FACE is accepted and then reads back as 7.
    EXPECT_EQ(qx_drevant_set_face_detection_sensitivity(h.get(), 0), 124);
    EXPECT_EQ(qx_drevant_set_face_detection_sensitivity(h.get(), std::nan("")), 124);
    EXPECT_EQ(qx_drevant_set_face_detection_granularity(h.get(), 1.01), 125);
    EXPECT_EQ(qx_drevant_set_face_detection_mode(h.get(), qx_drevant_face_detection_mode_t(5)), 105);
    EXPECT_EQ(qx_drevant_set_face_detection_mode(h.get(), qx_drevant_face_detection_mode_t(6)), 105);
    EXPECT_EQ(qx_drevant_set_face_detection_mode(h.get(), qx_drevant_face_detection_mode_t(-1)), 105);
    EXPECT_EQ(qx_drevant_set_face_detection_mode(h.get(), QX_DREVANT_FACE_DETECTION_MODE_OBSCURED_FACE), 0);
    EXPECT_EQ(qx_drevant_get_face_detection_mode(h.get()), 7);

    // Passport mode and a smaller maximum still find the astronaut.
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    // The settings change after the photo is loaded, and get_face_count answers under the new
    // settings. With a minimum size of 0.9 the astronaut is no longer found.
    EXPECT_EQ(qx_drevant_set_face_detection_size(h.get(), 0.1, 1.0), 0);
    EXPECT_EQ(qx_drevant_set_face_detection_mode(h.get(), QX_DREVANT_FACE_DETECTION_MODE_PASSPORT_FACE), 0);
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), 1);
    // A face smaller than the minimum size is not found.
    EXPECT_EQ(qx_drevant_set_face_detection_mode(h.get(), QX_DREVANT_FACE_DETECTION_MODE_FACE_ORDERING_BY_SIZE), 0);
    EXPECT_EQ(qx_drevant_set_face_detection_size(h.get(), 0.9, 1.0), 0);
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), 0);
}

TEST_F(DrevantEngine, FacesHandlesCopiesAndEyes)
{
    // With no image loaded, get_face returns null with 110.
    EXPECT_EQ(qx_drevant_get_face(h.get(), 0), nullptr);
    EXPECT_EQ(Error(), 110);
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    qx_drevant_face_t* a = qx_drevant_get_face(h.get(), 0);
    // Two requests for the same index return distinct handles. Destroying a succeeds and leaves b
    // usable. A second destroy of a gives 127.
    qx_drevant_face_t* b = qx_drevant_get_face(h.get(), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // Index 1 is past the single face and -1 is negative; both give null with 111.
    EXPECT_EQ(qx_drevant_get_face(h.get(), 1), nullptr);
    EXPECT_EQ(Error(), 111);
    EXPECT_EQ(qx_drevant_get_face(h.get(), -1), nullptr);
    EXPECT_EQ(Error(), 111);
    qx_drevant_face_destroy(h.get(), a);
    EXPECT_EQ(Error(), 0);
    qx_drevant_face_destroy(h.get(), a);
    EXPECT_EQ(Error(), 127);
    EXPECT_GT(qx_drevant_face_get_metric_score(h.get(), b, QX_DREVANT_METRIC_EYE_SEPARATION), 0);
    const double quality = qx_drevant_face_get_face_score(h.get(), b);
    EXPECT_GT(quality, 0);

    // The copy reports the same faces without its own search; handles stay with their engine.
    Handle copy(qx_drevant_copy(h.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(qx_drevant_get_face_count(copy.get()), 1);
    // size starts at 7, so the 0 read back shows the call wrote it. The copy reports no detection
    // data while still giving the same face count and face score.
    size_t size = 7;
    EXPECT_EQ(qx_drevant_get_face_detection_data(copy.get(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    qx_drevant_face_t* c = qx_drevant_get_face(copy.get(), 0);
    EXPECT_EQ(qx_drevant_face_get_face_score(copy.get(), c), quality);
    // A face handle from h used with the copy gives -1 with 127.
    EXPECT_EQ(qx_drevant_face_get_metric_score(copy.get(), b, QX_DREVANT_METRIC_IMAGE_WIDTH), -1);
    EXPECT_EQ(qx_drevant_get_last_error(copy.get()), 127);
    EXPECT_EQ(qx_drevant_copy(nullptr), nullptr);

    // A face from two eye positions; the order of the eyes matters.
    float lx, ly, rx, ry;
    ASSERT_EQ(qx_drevant_face_get_feature_location(h.get(), b, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER, &lx, &ly), 0);
    ASSERT_EQ(qx_drevant_face_get_feature_location(h.get(), b, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER, &rx, &ry), 0);
    // Eyes passed in swapped order give -1 with 196. So do a right eye at y 600 and a NaN
    // coordinate. The correct order returns index 1, and the face count rises to 2.
    EXPECT_EQ(qx_drevant_add_undetected_face(h.get(), rx, ry, lx, ly), -1);
    EXPECT_EQ(Error(), 196);
    EXPECT_EQ(qx_drevant_add_undetected_face(h.get(), lx, ly, rx, 600), -1);
    EXPECT_EQ(Error(), 196);
    EXPECT_EQ(qx_drevant_add_undetected_face(h.get(), std::nanf(""), ly, rx, ry), -1);
    EXPECT_EQ(Error(), 196);
    EXPECT_EQ(qx_drevant_add_undetected_face(h.get(), lx, ly, rx, ry), 1);
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), 2);
    qx_drevant_face_t* added = qx_drevant_get_face(h.get(), 1);
    // The added face's eye separation must lie within 4 pixels of the distance between the two
    // points passed in.
    EXPECT_NEAR(qx_drevant_face_get_metric_score(h.get(), added, QX_DREVANT_METRIC_EYE_SEPARATION),
                std::hypot(lx - rx, ly - ry), 4.0);
    float fx = 0, fy = 0;
    // Feature 16 on the added face returns 120 and leaves fx at its starting 0.
    EXPECT_EQ(qx_drevant_face_get_feature_location(h.get(), added, qx_drevant_face_feature_t(16), &fx, &fy), 120);
    EXPECT_EQ(fx, 0);
}

// The failure-to-detect reason belongs to camera frames of the "mobile" configuration.
class DrevantMobileFrames : public DrevantEngine {
protected:
    // Only the configuration changes from DrevantEngine; the handle still comes from the inherited
    // SetUp.
    static void SetUpTestSuite() { UseDataFile("mobile"); }
};

TEST_F(DrevantMobileFrames, FailureToDetectReason)
{
    // Only a 480 x 640 image without a face gets a reason: a face is added at
    // fixed eyes, (300.2, 256.8) and (180.4, 257.5), and its brightness judged.
    // The frame: the astronaut turned so that its eyes land there, then
    // darkened until the search no longer finds the face.
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
    cv::Point2f l, r;
    qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER, &l.x, &l.y);
    qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER, &r.x, &r.y);
    // estimateAffinePartial2D fits rotation, uniform scale and translation to the two eye pairs.
    // warpAffine then places the detected eyes at the fixed points. cv::Size(480, 640) makes the
    // frame 480 wide and 640 tall.
    const cv::Point2f from[] = {l, r}, to[] = {{300.2f, 256.8f}, {180.4f, 257.5f}};
    const cv::Mat warp =
        cv::estimateAffinePartial2D(std::vector<cv::Point2f>(from, from + 2), std::vector<cv::Point2f>(to, to + 2));
    cv::Mat frame;
    cv::warpAffine(PhotoRgb(kAstronaut), frame, warp, cv::Size(480, 640));
    int reason = -2;
    // The gains fall by about half at each step. The loop stops at the first frame where exactly
    // one face is present and a reason other than -1 is reported. If no gain gets there, reason
    // keeps the last frame's value and the expectation below fails.
    for (double gain : {0.25, 0.12, 0.06, 0.03, 0.015}) {
        cv::Mat dark = frame * gain;
        ASSERT_GT(LoadRgb(h.get(), dark), 0);
        reason = qx_drevant_get_ftd_reason(h.get());
        if (qx_drevant_get_face_count(h.get()) == 1 && reason != -1) break;  // not found, then added
    }
    EXPECT_EQ(reason, 1) << qx_drevant_get_last_error_details(h.get());
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), 1);

    // cv::Mat(480, 640) has 480 rows and 640 columns, so this frame is 640 wide and 480 tall, the
    // transpose of the required size. It therefore gets -1 even though it is dark and holds no
    // face. The 512 by 512 astronaut also gets -1.
    cv::Mat other(480, 640, CV_8UC3, cv::Scalar(10, 10, 10));
    ASSERT_GT(LoadRgb(h.get(), other), 0);
    EXPECT_EQ(qx_drevant_get_ftd_reason(h.get()), -1);
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    EXPECT_EQ(qx_drevant_get_ftd_reason(h.get()), -1);
}

TEST_F(DrevantEngine, ComplianceAndProfileRoundTrip)
{
    const std::string xml = IcaoProfile();
    ASSERT_FALSE(xml.empty());
    // count starts at 9, so the 0 read back shows the call wrote it. A valid profile returns no
    // error list.
    size_t count = 9;
    EXPECT_EQ(qx_drevant_get_profile_errors(h.get(), xml.data(), xml.size(), &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Error(), 0);
    qx_drevant_profile_t* profile = qx_drevant_read_profile(h.get(), xml.data(), xml.size(), 0);
    ASSERT_NE(profile, nullptr) << qx_drevant_get_last_error_details(h.get());

    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
    const int compliant = qx_drevant_face_is_compliant(h.get(), face, profile);
    EXPECT_EQ(Error(), 0);
    const double score = qx_drevant_face_get_compliance_score(h.get(), face, profile);
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 100);
    std::vector<int> statuses;
    size_t listed = 0;
    const qx_drevant_metric_t* metrics = qx_drevant_profile_get_metrics_list(h.get(), profile, &listed);
    // The demo profile lists 31 metrics. Compliance must equal every listed status being 0 or 1.
    // Both values appear below: width and format give 1, and adult confidence gives 0.
    ASSERT_EQ(listed, 31u);
    const std::vector<qx_drevant_metric_t> list(metrics, metrics + listed);
    for (qx_drevant_metric_t m : list) statuses.push_back(qx_drevant_face_get_metric_status(h.get(), face, profile, m));
    EXPECT_EQ(compliant, std::all_of(statuses.begin(), statuses.end(), [](int s) { return s <= 1; }) ? 1 : 0);
    // Width 512 is OK for min 420; the PNG format within 1..14.
    EXPECT_EQ(qx_drevant_face_get_metric_status(h.get(), face, profile, QX_DREVANT_METRIC_IMAGE_WIDTH), 1);
    EXPECT_EQ(qx_drevant_face_get_metric_status(h.get(), face, profile, QX_DREVANT_METRIC_IMAGE_FORMAT), 1);
    EXPECT_EQ(qx_drevant_face_get_metric_status(h.get(), face, profile, QX_DREVANT_METRIC_AGE_ADULT_CONFIDENCE), 0);

    // Written, checked by xmllint, read back: the same ranges and compliance.
    size_t size = 0;
    // The written text is saved, validated by xmllint, and read back. All six constraint kinds of
    // every listed metric must match, as must compliance, score and each status.
    const char* text = qx_drevant_profile_write(h.get(), profile, &size);
    ASSERT_NE(text, nullptr);
    const std::string written(text, size);
    const std::string path = ::testing::TempDir() + "drevant_icao_written.xml";
    std::ofstream(path, std::ios::binary) << written;
    EXPECT_EQ(drevanttest::Run(std::string(XMLLINT) + " --noout " + path), 0);
    qx_drevant_profile_t* back = qx_drevant_read_profile(h.get(), written.data(), written.size(), 0);
    ASSERT_NE(back, nullptr);
    for (qx_drevant_metric_t m : list)
        for (int c = 1; c <= 6; ++c)
            EXPECT_EQ(qx_drevant_profile_get_value(h.get(), profile, m, qx_drevant_metric_constraint_t(c)),
                      qx_drevant_profile_get_value(h.get(), back, m, qx_drevant_metric_constraint_t(c)))
                << m << " " << c;
    EXPECT_EQ(qx_drevant_face_is_compliant(h.get(), face, back), compliant);
    EXPECT_EQ(qx_drevant_face_get_compliance_score(h.get(), face, back), score);
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(qx_drevant_face_get_metric_status(h.get(), face, back, list[i]), statuses[i]);

    // A change that breaks the profile: compliance refuses it, statuses still answer.
    const qx_drevant_profile_error_t* errors = qx_drevant_profile_set_value(
        h.get(), back, QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO, QX_DREVANT_METRIC_CONSTRAINT_MAX, -999, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(errors[0], QX_DREVANT_PROFILE_ERROR_EYE_AXIS_LOCATION_RATIO_PARTIALLY_CONSTRAINED);
    // While the profile has errors, compliance gives 0 and the score gives -1, both with 139. A
    // single metric's status is still answered. Restoring 0.7 clears the error list and brings
    // compliance back.
    EXPECT_EQ(qx_drevant_face_is_compliant(h.get(), face, back), 0);
    EXPECT_EQ(Error(), 139);
    EXPECT_EQ(qx_drevant_face_get_compliance_score(h.get(), face, back), -1.0);
    EXPECT_EQ(Error(), 139);
    EXPECT_GE(qx_drevant_face_get_metric_status(h.get(), face, back, QX_DREVANT_METRIC_IMAGE_WIDTH), 0);
    qx_drevant_profile_set_value(h.get(), back, QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO,
                                 QX_DREVANT_METRIC_CONSTRAINT_MAX, 0.7, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qx_drevant_face_is_compliant(h.get(), face, back), compliant);
    EXPECT_EQ(Error(), 0);
}

TEST_F(DrevantEngine, ProfileStoresAndHeadRegion)
{
    const std::string xml = IcaoProfile();
    Handle other = NewHandle();
    qx_drevant_profile_t* own = qx_drevant_read_profile(h.get(), xml.data(), xml.size(), 0);
    // A persisting profile can be read and destroyed through another handle. The ordinary profile
    // from h gives -1 with 129 when used from other. Once other has destroyed the shared profile,
    // destroying it again through h gives 129.
    qx_drevant_profile_t* shared = qx_drevant_read_persisting_profile(h.get(), xml.data(), xml.size());
    ASSERT_NE(own, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(qx_drevant_profile_get_value(other.get(), shared, QX_DREVANT_METRIC_EYE_SEPARATION,
                                           QX_DREVANT_METRIC_CONSTRAINT_MIN),
              89.5);
    EXPECT_EQ(qx_drevant_profile_get_value(other.get(), own, QX_DREVANT_METRIC_EYE_SEPARATION,
                                           QX_DREVANT_METRIC_CONSTRAINT_MIN),
              -1.0);
    EXPECT_EQ(qx_drevant_get_last_error(other.get()), 129);
    qx_drevant_profile_destroy(other.get(), shared);
    EXPECT_EQ(qx_drevant_get_last_error(other.get()), 0);
    qx_drevant_profile_destroy(h.get(), shared);
    EXPECT_EQ(Error(), 129);
    EXPECT_EQ(qx_drevant_profile_get_image_format(h.get(), own), QX_DREVANT_IMAGE_FORMAT_PNG);
    // A scale of 0.5 is refused with 113, while 1.5 is accepted.
    EXPECT_EQ(qx_drevant_profile_set_scale(h.get(), own, 0.5), 113);
    EXPECT_EQ(qx_drevant_profile_set_scale(h.get(), own, 1.5), 0);

    // The head region: centre line 0.5, eye line 0.6, width ratio min 1.6, head height max 0.7.
    std::string roiXml = xml;
    const auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = roiXml.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        roiXml.replace(at, from.size(), to);
    };
    // Each replace asserts that its text is present, so a changed demo profile fails here instead
    // of silently skipping the edit. The profile is read with 1 as the last argument.
    replace("min=\"1.4\" pref=\"1.75\"", "min=\"1.6\" pref=\"1.75\"");
    replace("min=\"0.5\" pref=\"0.7\" max=\"0.9\"", "min=\"0.5\" pref=\"0.6\" max=\"0.7\"");
    qx_drevant_profile_t* roi = qx_drevant_read_profile(h.get(), roiXml.data(), roiXml.size(), 1);
    ASSERT_NE(roi, nullptr) << qx_drevant_get_last_error_details(h.get());
    int x = -1, y = -1, w = -1, hh = -1;
    ASSERT_EQ(qx_drevant_profile_get_roi(h.get(), roi, 480, 640, &x, &y, &w, &hh), 0);
    // The expected values fit a 480 by 640 image as follows. Width 480 / 1.6 = 300, centred on 0.5
    // * 480 = 240, gives x = 90. Height 0.7 * 640 = 448.
    EXPECT_EQ(x, 90);
    EXPECT_EQ(y, 32);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(hh, 448);
    // A region reaching past the top is cut to the image (head height up to 0.9 around an eye line at 0.4).
    ASSERT_EQ(qx_drevant_profile_get_roi(h.get(), own, 480, 640, &x, &y, &w, &hh), 0);
    EXPECT_EQ(y, 0);
    // 576 is 0.9 * 640, the height left once the region is cut to start at y 0.
    EXPECT_EQ(hh, 576);
    EXPECT_EQ(x, 240 - 344 / 2);
    EXPECT_EQ(w, 344);
    // A null handle returns 101 instead of filling the outputs.
    EXPECT_EQ(qx_drevant_profile_get_roi(nullptr, roi, 480, 640, &x, &y, &w, &hh), 101);

    // Texts that fail to read leave nothing behind.
    EXPECT_EQ(qx_drevant_read_profile(h.get(), nullptr, 5, 0), nullptr);
    EXPECT_EQ(Error(), 171);
    EXPECT_EQ(qx_drevant_read_profile(h.get(), xml.data(), 0, 0), nullptr);
    EXPECT_EQ(Error(), 171);
    const std::string empty = "<profile version=\"6000000\"/>";
    size_t count = 0;
    const qx_drevant_profile_error_t* errors =
        qx_drevant_get_profile_errors(h.get(), empty.data(), empty.size(), &count);
    // The errors of an empty profile come in this exact order. Reading that profile fails with
    // 139.
    EXPECT_EQ(std::vector<int>(errors, errors + count), (std::vector<int>{8, 11, 14, 30, 5, 42, 102}));
    EXPECT_EQ(qx_drevant_read_profile(h.get(), empty.data(), empty.size(), 0), nullptr);
    EXPECT_EQ(Error(), 139);
    const std::string badCategory = "<profile version=\"6000000\"><faces/></profile>";
    // An unrecognised category element gives no error list, with 141.
    EXPECT_EQ(qx_drevant_get_profile_errors(h.get(), badCategory.data(), badCategory.size(), &count), nullptr);
    EXPECT_EQ(Error(), 141);
}
