// Face construction: the candidate lists, the geometry planner and the
// construction of real photos against the demo's ICAO-style profile, judged by
// the engine's own metrics of the face found again and by dlib's 68-point fit
// of the constructed image.
#include "DrevantTestUtil.h"

#include "core/Exceptions.h"
#include "drevant/Face.h"
#include "drevant/MetricRange.h"
#include "drevant/Profile.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>

using namespace drevanttest;
using Quelix::DrevantApi::Face;
using Quelix::DrevantApi::GeometryPlan;
using Quelix::DrevantApi::MetricRange;
using Quelix::DrevantApi::Profile;

namespace {

std::string IcaoProfile()
{
    std::ifstream in(std::string(LUMIVEX_SOURCE_DIR) + "/apps/demo/icao_profile.xml");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A profile with the given windows (min, pref, max; -999 unset), set one by
// one so that an incomplete profile is kept with its problems.
struct Window {
    int metric;
    double min, pref, max;
};
std::unique_ptr<Profile> MakeProfile(std::initializer_list<Window> windows)
{
    auto p = std::make_unique<Profile>();
    for (const Window& w : windows) {
        if (w.min != -999) p->SetValue(w.metric, QX_DREVANT_METRIC_CONSTRAINT_MIN, w.min);
        if (w.pref != -999) p->SetValue(w.metric, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, w.pref);
        if (w.max != -999) p->SetValue(w.metric, QX_DREVANT_METRIC_CONSTRAINT_MAX, w.max);
    }
    return p;
}

constexpr double U = -999;

MetricRange Range(int metric, double min, double pref, double max)
{
    MetricRange r(Quelix::DrevantApi::GetMetricMinimum(metric), Quelix::DrevantApi::GetMetricMaximum(metric), 0.0);
    r.SetMinimum(min);
    r.SetPreferred(pref);
    r.SetMaximum(max);
    return r;
}

MetricRange Unset(int metric) { return MetricRange::CreateUnconstrainedMetricRange(metric); }

}  // namespace

TEST(DrevantConstructCandidates, EyeSeparationWalk)
{
    // lo 80, p 100, hi 130 (the face's own eye separation): step 10.
    SyntheticFace s;
    s.leftEye = {390.5, 200};
    s.rightEye = {260, 200};
    auto face = MakeFace(s);
    auto profile = MakeProfile({{4, 80.5, 100, U}});
    std::vector<double> prefs;
    for (const MetricRange& r : face->CalculateEyeSeparationRanges(profile.get())) {
        prefs.push_back(r.pref);
        EXPECT_EQ(80, r.min);
        EXPECT_EQ(130, r.max);
    }
    EXPECT_EQ((std::vector<double>{100, 90, 110, 80, 120, 80, 130, 130}), prefs);

    // Without eye separation, estimated from the width and the width ratio.
    auto estimated = MakeProfile({{1, 400, 500, 600}, {8, 1.5, 2, 2.5}});
    const auto list = face->CalculateEyeSeparationRanges(estimated.get());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(std::trunc(500 * 0.46 / 2 + 0.5), list[0].pref);

    auto none = MakeProfile({{1, 400, U, U}});
    try {
        face->CalculateEyeSeparationRanges(none.get());
        FAIL() << "no constraint to place the eyes";
    } catch (const Quelix::QuelixException& e) {
        EXPECT_EQ(QX_DREVANT_E_TOO_FEW_CONSTRAINTS, e.code);
    }
}

TEST(DrevantConstructCandidates, FirstCandidateThatFitsWins)
{
    // Eye separation candidates 100, 95, 105, ... (the face's own is 120). At
    // 100 the least width the head needs (1.4 head widths and 2 percent) is
    // above the widest image allowed; at 95 it fits.
    auto face = MakeFace(SyntheticFace(), 640, 480);
    auto profile = MakeProfile({{4, 80.5, 100, U},
                                {1, U, U, 230},
                                {5, 0.5, 0.6, 0.7},
                                {6, 0.45, 0.5, 0.55},
                                {8, 1.4, 1.75, 2.5},
                                {9, 0.5, 0.7, 0.9}});
    std::vector<double> prefs;
    for (const MetricRange& r : face->CalculateEyeSeparationRanges(profile.get())) prefs.push_back(r.pref);
    ASSERT_GE(prefs.size(), 3u);
    EXPECT_EQ(100, prefs[0]);
    EXPECT_EQ(95, prefs[1]);
    face->Construct(profile.get());
    // The landmarks keep the winning scale (the cut does not move them).
    const Point2D L = face->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER);
    const Point2D R = face->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER);
    EXPECT_NEAR(95, std::hypot(L.x - R.x, L.y - R.y), 0.5);
    EXPECT_LE(face->GetImage()->width, 231);
    EXPECT_EQ(face->GetImage()->width * 3, face->GetImage()->widthStep);
}

TEST(DrevantConstructCandidates, RatioAndSizeLists)
{
    auto face = MakeFace(SyntheticFace());
    auto profile = MakeProfile({{1, 400, 420.2, 600}, {8, 1.5, 2, 2.5}, {7, 1.2, 1.3, 1.4}});
    const auto acc = face->CalculateACCRanges(profile.get());
    ASSERT_EQ(4u, acc.size());
    // q = 0.125 on each side: windows widening by a quarter of the larger side, clipped to the bounds.
    const double lo = profile->GetValue(8, QX_DREVANT_METRIC_CONSTRAINT_MIN);
    const double hi = profile->GetValue(8, QX_DREVANT_METRIC_CONSTRAINT_MAX);
    const double q = std::max(2 - lo, hi - 2) * 0.25;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(2, acc[i].pref);
        EXPECT_DOUBLE_EQ(std::max(2 - (i + 1) * q, lo), acc[i].min) << i;
        EXPECT_DOUBLE_EQ(std::min(2 + (i + 1) * q, hi), acc[i].max) << i;
    }
    // The aspect list is empty when the width is constrained.
    EXPECT_TRUE(face->CalculateABRanges(profile.get()).empty());
    // Widths are whole pixels, rounded up.
    for (const MetricRange& r : face->CalculateWidthRanges(profile.get())) {
        EXPECT_EQ(421, r.pref);
        EXPECT_EQ(std::ceil(r.min), r.min);
        EXPECT_EQ(std::ceil(r.max), r.max);
    }
    EXPECT_TRUE(face->CalculateHeightRanges(profile.get()).empty());
    auto aspectOnly = MakeProfile({{7, 1.2, 1.3, 1.4}});
    EXPECT_EQ(4u, face->CalculateABRanges(aspectOnly.get()).size());
}

TEST(DrevantConstructCandidates, ProfilePreparation)
{
    // Only a maximum eye separation: minimum 1, preferred = the new maximum;
    // the width gets the image width as maximum; the head ratio is filled.
    SyntheticFace s;  // eye separation 120
    auto face = MakeFace(s, 640, 480);
    auto profile = MakeProfile({{4, U, U, 100}, {1, 300, U, U}, {9, 0.5, U, U}});
    face->ModifyProfileForConstruction(profile.get());
    const MetricRange e = profile->GetMetricRange(QX_DREVANT_METRIC_EYE_SEPARATION);
    // The effective maximum (100 widened by the tolerance 0.5) is written back.
    EXPECT_EQ(1.0, e.min);
    EXPECT_EQ(100.5, e.pref);
    EXPECT_EQ(100.5, e.max);
    const MetricRange w = profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH);
    EXPECT_EQ(640, w.max);
    EXPECT_EQ(640, w.pref);
    const MetricRange h9 = profile->GetMetricRange(QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO);
    EXPECT_EQ(100, h9.max);
    EXPECT_NEAR((h9.GetMinimum() + h9.GetMaximum()) * 0.5, h9.pref, 1e-9);
}

TEST(DrevantConstructPlanner, TableOfCanvases)
{
    SyntheticFace s;
    auto face = MakeFace(s, 640, 480);
    const auto head = face->MakeHeadRect();
    const MetricRange acc = Range(8, 1.4, 1.75, 2.5);
    const MetricRange r9 = Range(9, 0.5, 0.7, 0.9);
    const MetricRange r5 = Range(5, 0.5, 0.6, 0.7);
    const MetricRange ab = Range(7, 1.2, 1.3, 1.4);
    struct Case {
        int width, height;
        bool aspect;
    } cases[] = {{640, 480, false}, {640, 480, true}, {900, 1200, false}, {700, 800, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.aspect ? " aspect" : ""));
        const GeometryPlan p = face->CalculateOptimalGeometricValues(
            cvSize(c.width, c.height), acc, c.aspect ? ab : Unset(7), Unset(1), Unset(2), r9, r5);
        ASSERT_EQ(0, p.error);
        EXPECT_LE(p.width, c.width);
        EXPECT_LE(p.height, c.height);
        EXPECT_GE(double(p.width) / head.width, acc.GetMinimum());
        EXPECT_LE(double(p.width) / head.width, acc.GetMaximum());
        EXPECT_GE(p.eyeAxisRatio, 0.5);
        EXPECT_LE(p.eyeAxisRatio, 0.7);
        if (c.aspect) {
            EXPECT_GE(double(p.height) / p.width, 1.2 - 0.01);
            EXPECT_LE(double(p.height) / p.width, 1.4 + 0.01);
        }
    }

    // Free aspect: the widest cut centred on the eyes, with the least height.
    SyntheticFace off = s;
    for (Point2D* p : {&off.leftEye, &off.rightEye, &off.leftEar, &off.rightEar, &off.chin, &off.boxTopLeft,
                       &off.boxBottomRight, &off.mouth, &off.nose})
        p->x += 200;  // eye midpoint x 520 on a 900-wide canvas: 380 to the right side
    auto shifted = MakeFace(off, 900, 1200);
    const auto shiftedHead = shifted->MakeHeadRect();
    const GeometryPlan wide = shifted->CalculateOptimalGeometricValues(cvSize(900, 1200), Range(8, 1.4, 1.75, 4.0),
                                                                       Unset(7), Unset(1), Unset(2), r9, r5);
    ASSERT_EQ(0, wide.error);
    EXPECT_EQ(std::min(2 * 380, int(4.0 * shiftedHead.width)), wide.width);

    // A hard-constrained width ratio is not enlarged by 2 percent; a loose one
    // is, and then exceeds its own maximum.
    const GeometryPlan hard = face->CalculateOptimalGeometricValues(cvSize(640, 480), Range(8, 2, 2, 2), Unset(7),
                                                                    Unset(1), Unset(2), r9, r5);
    ASSERT_EQ(0, hard.error);
    EXPECT_EQ(2 * head.width, hard.width);
    const GeometryPlan loose = face->CalculateOptimalGeometricValues(cvSize(640, 480), Range(8, 2, 2, 2.01), Unset(7),
                                                                     Unset(1), Unset(2), r9, r5);
    EXPECT_EQ(QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO, loose.error);
    EXPECT_EQ(-1, loose.width);

    // Head taller than the canvas allows; canvas narrower than the width ratio.
    EXPECT_EQ(QX_DREVANT_E_HEADHEIGHT_TO_IMAGEHEIGHT_UNCORRECTABLE_WITHOUT_PADDING,
              face->CalculateOptimalGeometricValues(cvSize(640, head.height), acc, Unset(7), Unset(1), Unset(2), r9, r5)
                  .error);
    EXPECT_EQ(QX_DREVANT_E_IMAGEWIDTH_TO_HEADWIDTH_UNCORRECTABLE_WITHOUT_PADDING,
              face->CalculateOptimalGeometricValues(cvSize(head.width, 480), acc, Unset(7), Unset(1), Unset(2), r9, r5)
                  .error);
}

TEST(DrevantConstructLandmarks, PaddingAndLevelling)
{
    // Eyes tilted by atan(20/120); pad type 2 with conditional padding 0.5.
    SyntheticFace s;
    s.leftEye = {380, 220};
    auto face = MakeFace(s, 640, 480);
    auto profile = MakeProfile({{5, 0.5, 0.6, 0.7}, {22, -5, 0, 5}, {8, 5, 6, 7}, {54, U, 2, U}, {55, U, U, 0.5}});
    const int amount = face->CalculatePaddingAmount(profile.get());
    EXPECT_EQ(int(0.5 * face->MakeHeadRect().width + 0.5), amount);
    const Point2D before = face->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER);
    const auto padded = face->CreatePaddedImage(profile.get());
    EXPECT_EQ(640 + 2 * (amount / 2), padded->width);
    const Point2D after = face->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER);
    EXPECT_EQ(amount / 2 + int(640 * 0.5 - 320 + 0.5), int(after.x - before.x));
    double angle = 0;
    const CvSize levelled = face->RotateFaceData(profile.get(), padded, angle);
    EXPECT_NEAR(std::atan2(20.0, 120.0), angle, 1e-9);
    EXPECT_LT(levelled.width, padded->width);
    const Point2D L = face->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER);
    const Point2D R = face->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER);
    EXPECT_NEAR(L.y, R.y, 1e-3);
    EXPECT_NEAR(std::hypot(120, 20), L.x - R.x, 1e-3);
}

// Construction of real photos against the demo's ICAO-style profile through the
// exported interface.
class DrevantConstructPhotos : public testing::Test {
protected:
    static void SetUpTestSuite() { UseDataFile(ModelFile()); }
};

namespace {

// The photo scaled so that dlib's eye distance is about `eyes` pixels.
cv::Mat ScaledPhoto(const std::string& path, double eyes)
{
    cv::Mat rgb = PhotoRgb(path);
    const double d = DlibEyeDistance(rgb);
    if (d <= 0) return cv::Mat();
    cv::Mat out;
    cv::resize(rgb, out, cv::Size(), eyes / d, eyes / d, cv::INTER_CUBIC);
    return out;
}

cv::Mat Decode(const unsigned char* bytes, size_t size)
{
    cv::Mat bgr = cv::imdecode(cv::Mat(1, int(size), CV_8U, const_cast<unsigned char*>(bytes)), cv::IMREAD_COLOR);
    cv::Mat rgb;
    if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// The profile with replicated border padding of up to one head width.
std::string PaddedProfile()
{
    std::string xml = IcaoProfile();
    const std::string at = "<image_characteristics>";
    return xml.insert(xml.find(at) + at.size(),
                      "<background_pad_type min=\"2\" pref=\"2\" max=\"2\"/>"
                      "<conditional_padding max=\"1\"/>");
}

void CheckConstruction(const cv::Mat& rgb, const std::string& name, const std::string& xml = IcaoProfile())
{
    SCOPED_TRACE(name);
    Handle h = NewHandle();
    ASSERT_TRUE(h);
    ASSERT_GT(LoadRgb(h.get(), rgb), 0);
    ASSERT_GE(qx_drevant_get_face_count(h.get()), 1);
    qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
    qx_drevant_profile_t* profile = qx_drevant_read_profile(h.get(), xml.data(), xml.size(), 0);
    ASSERT_NE(nullptr, profile) << qx_drevant_get_last_error_details(h.get());
    qx_drevant_face_t* made = qx_drevant_face_construct_image(h.get(), face, profile);
    ASSERT_NE(nullptr, made) << qx_drevant_get_last_error(h.get()) << " " << qx_drevant_get_last_error_details(h.get());

    // Every constrained geometric metric of the profile, measured on the face
    // found again in the constructed image.
    const qx_drevant_metric_t geometry[] = {QX_DREVANT_METRIC_IMAGE_WIDTH,
                                            QX_DREVANT_METRIC_EYE_SEPARATION,
                                            QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO,
                                            QX_DREVANT_METRIC_CENTERLINE_LOCATION_RATIO,
                                            QX_DREVANT_METRIC_HEIGHT_TO_WIDTH_RATIO,
                                            QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO,
                                            QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO,
                                            QX_DREVANT_METRIC_EYE_AXIS_ANGLE};
    for (qx_drevant_metric_t m : geometry) {
        const double score = qx_drevant_face_get_metric_score(h.get(), made, m);
        const int status = qx_drevant_face_get_metric_status(h.get(), made, profile, m);
        EXPECT_TRUE(status == QX_DREVANT_METRIC_STATUS_OK || status == QX_DREVANT_METRIC_STATUS_UNDETERMINED)
            << "metric " << m << " score " << score << " status " << status;
        std::printf("  %s metric %d: %.4f\n", name.c_str(), int(m), score);
    }

    // dlib's fit of the constructed image beside the engine's eyes.
    size_t size = 0;
    const unsigned char* png = qx_drevant_face_get_image(h.get(), made, QX_DREVANT_IMAGE_FORMAT_PNG, 0, &size);
    ASSERT_NE(nullptr, png);
    const cv::Mat built = Decode(png, size);
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built.cols, int(qx_drevant_face_get_metric_score(h.get(), made, QX_DREVANT_METRIC_IMAGE_WIDTH)));
    Point2D dl, dr;
    ASSERT_TRUE(DlibEyes(built, dl, dr));
    float lx, ly, rx, ry;
    ASSERT_EQ(0,
              qx_drevant_face_get_feature_location(h.get(), made, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER, &lx, &ly));
    ASSERT_EQ(0,
              qx_drevant_face_get_feature_location(h.get(), made, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER, &rx, &ry));
    const double inter = std::hypot(dr.x - dl.x, dr.y - dl.y);
    // The engine's left eye is the subject's left, on the image's right.
    const double e1 = std::hypot(lx - dr.x, ly - dr.y) / inter, e2 = std::hypot(rx - dl.x, ry - dl.y) / inter;
    std::printf("  %s: %dx%d, dlib eye distance %.1f, eye offsets %.4f %.4f of it\n", name.c_str(), built.cols,
                built.rows, inter, e1, e2);
    EXPECT_LT(e1, 0.05);
    EXPECT_LT(e2, 0.05);

    // The caller's face is unchanged, and the new face is an ordinary face.
    EXPECT_EQ(rgb.cols, int(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_IMAGE_WIDTH)));
    qx_drevant_face_destroy(h.get(), made);
    EXPECT_EQ(0, qx_drevant_get_last_error(h.get()));
}

}  // namespace

TEST_F(DrevantConstructPhotos, AstronautAndDlibFaces)
{
    // Each photo scaled so that the eyes are about 130 pixels apart (the
    // profile asks for at least 90 and prefers 120).
    CheckConstruction(ScaledPhoto(kAstronaut, 130), "astronaut");
    for (const std::string& path : DlibFacePhotos()) {
        const cv::Mat photo = ScaledPhoto(path, 130);
        ASSERT_FALSE(photo.empty()) << path;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name != "Tom_Cruise_avp_2014_4.jpg") {
            CheckConstruction(photo, name);
            continue;
        }
        // This face fills its photo: without padding no cut holds the head
        // 1.4 times over; with padding it is constructed.
        Handle h = NewHandle();
        ASSERT_GT(LoadRgb(h.get(), photo), 0);
        qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
        const std::string xml = IcaoProfile();
        qx_drevant_profile_t* profile = qx_drevant_read_profile(h.get(), xml.data(), xml.size(), 0);
        EXPECT_EQ(nullptr, qx_drevant_face_construct_image(h.get(), face, profile));
        EXPECT_EQ(QX_DREVANT_E_IMAGEWIDTH_TO_HEADWIDTH_UNCORRECTABLE_WITHOUT_PADDING,
                  qx_drevant_get_last_error(h.get()));
        CheckConstruction(photo, name + " padded", PaddedProfile());
    }
}
