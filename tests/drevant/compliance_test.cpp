// Geometry metrics, feature locations and compliance on synthetic faces (no
// face-attribute test is needed for these metrics).
#include "DrevantTestUtil.h"

#include "drevant/DrevantException.h"
#include "drevant/Profile.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quelix::DrevantApi;
using drevanttest::MakeFace;
using drevanttest::SyntheticFace;

namespace {

int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Quelix::QuelixException& e) {
        return e.code;
    }
    return 0;
}

void Window(Profile& p, int metric, double min, double pref, double max, double weight = -999)
{
    if (min != -999) p.SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_MIN, min);
    if (pref != -999) p.SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, pref);
    if (max != -999) p.SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_MAX, max);
    if (weight != -999) p.SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_Q_WEIGHT, weight);
}

}  // namespace

TEST(DrevantFaceGeometry, MetricsOfTheEyes)
{
    SyntheticFace f;  // eyes (380, 200) and (260, 200) on 640 x 480
    f.pose[2] = 0.1;
    auto face = MakeFace(f);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_IMAGE_WIDTH), 640);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_IMAGE_HEIGHT), 480);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_NUMBER_CHANNELS), 3);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_EYE_SEPARATION), 120);
    EXPECT_NEAR(face->GetMetricScore(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO), 280.0 / 480, 1e-12);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_CENTERLINE_LOCATION_RATIO), 0.5);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_HEIGHT_TO_WIDTH_RATIO), 0.75);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_EYE_AXIS_ANGLE), 0);
    EXPECT_NEAR(face->GetMetricScore(QX_DREVANT_METRIC_POSE_ANGLE_YAW), 5.7296, 1e-4);
    // Head rectangle {220, 20, 201, 361}.
    EXPECT_NEAR(face->GetMetricScore(QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO), 640.0 / 201, 1e-12);
    EXPECT_NEAR(face->GetMetricScore(QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO), 361.0 / 480, 1e-12);

    // Storage metrics: unset ones are refused; only 54 and 56-61 can be stored.
    EXPECT_EQ(CodeOf([&] { face->GetMetricScore(QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL); }), 197);
    face->SetMetricScore(QX_DREVANT_METRIC_CONDITIONAL_PADDING, 1);
    EXPECT_EQ(face->GetRawMetricScore(QX_DREVANT_METRIC_CONDITIONAL_PADDING), -1);
    EXPECT_EQ(CodeOf([&] { face->GetMetricScore(QX_DREVANT_METRIC_CONDITIONAL_PADDING); }), 197);
    face->SetMetricScore(QX_DREVANT_METRIC_IMAGE_FORMAT, 14);
    EXPECT_EQ(face->GetMetricScore(QX_DREVANT_METRIC_IMAGE_FORMAT), 14);
    EXPECT_EQ(CodeOf([&] { face->GetMetricScore(63); }), 112);
    EXPECT_EQ(CodeOf([&] { face->GetMetricScore(65); }), 112);
    EXPECT_EQ(CodeOf([&] { face->GetMetricScore(0); }), 112);

    // A zero-width head is no ratio: refused, not reported as infinity.
    SyntheticFace flat = f;
    flat.leftEar = flat.rightEar = Point2D{320, 230};
    flat.leftEar.x = 319.5;
    EXPECT_EQ(CodeOf([&] { MakeFace(flat)->GetMetricScore(QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO); }), 197);

    EXPECT_EQ(face->GetShapePointsCount(), 9 + 68);
    EXPECT_EQ(face->GetShapePoint(2).x, 380);
    EXPECT_EQ(face->GetShapePoint(9).x, 220);
    EXPECT_EQ(CodeOf([&] { face->GetShapePoint(77); }), 132);
    EXPECT_EQ(CodeOf([&] { face->GetShapePoint(-1); }), 132);
    EXPECT_EQ(face->GetFaceScore(), 0.9);
}

TEST(DrevantFaceGeometry, FeatureLocationsAndHeadRectangle)
{
    SyntheticFace f;
    auto face = MakeFace(f);
    const auto at = [&](int feature) { return face->GetFeatureLocation(feature); };
    EXPECT_EQ(at(QX_DREVANT_FACE_FEATURE_HEAD_TOP).x, 320);
    EXPECT_EQ(at(QX_DREVANT_FACE_FEATURE_HEAD_TOP).y, 20);
    EXPECT_NEAR(at(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_RIGHT).x, 220, 1e-9);
    EXPECT_NEAR(at(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_RIGHT).y, 20, 1e-9);
    EXPECT_NEAR(at(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_LEFT).x, 420, 1e-9);
    EXPECT_NEAR(at(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_LEFT).x, 420, 1e-9);
    EXPECT_NEAR(at(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_LEFT).y, 380, 1e-9);
    EXPECT_NEAR(at(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_RIGHT).x, 220, 1e-9);
    const Rect<int> head = face->MakeHeadRect();
    EXPECT_EQ(head.x, 220);
    EXPECT_EQ(head.y, 20);
    EXPECT_EQ(head.width, 201);
    EXPECT_EQ(head.height, 361);
    EXPECT_EQ(at(QX_DREVANT_FACE_FEATURE_CHIN_TIP).y, 380);
    EXPECT_EQ(CodeOf([&] { at(16); }), 120);
    EXPECT_EQ(CodeOf([&] { at(-1); }), 120);
    EXPECT_EQ(CodeOf([&] { face->GetRegion(6); }), 121);

    // Outlines of a tilted face: the rotation is the arctangent of the angle in radians.
    const std::vector<Point2D> q =
        Face::CalculateOutlinePoints(Point2D{0, -10}, Point2D{10, 0}, Point2D{0, 10}, Point2D{-10, 0}, 10.0);
    const double a = std::atan(10.0 * M_PI / 180);
    EXPECT_NEAR(a, 0.17279, 1e-5);
    EXPECT_NEAR(std::atan2(q[1].y - q[0].y, q[1].x - q[0].x), a, 1e-9);
    EXPECT_EQ(CodeOf([] {
                  Face::CalculateOutlinePoints(Point2D{0, 0}, Point2D{0, 5}, Point2D{0, 10}, Point2D{0, 20}, 0);
              }),
              120);

    // The 9-point shape of the "mobile" configuration takes the face box.
    SyntheticFace mobile = f;
    mobile.shapePoints = 9;
    auto m = MakeFace(mobile);
    EXPECT_EQ(m->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_HEAD_TOP).x, 320);
    EXPECT_EQ(m->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_HEAD_TOP).y, 150);
    EXPECT_EQ(m->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_TOP_LEFT).x, 400);
    EXPECT_EQ(m->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_TOP_LEFT).y, 140);
    const Rect<int> box = m->MakeHeadRect();
    EXPECT_EQ(box.x, 240);
    EXPECT_EQ(box.y, 150);
    EXPECT_EQ(box.width, 160);
    EXPECT_EQ(box.height, 250);
    EXPECT_EQ(CodeOf([&] { m->GetFeatureLocation(16); }), 806);

    // Other shape sizes give (-1, -1) and an empty head rectangle.
    SyntheticFace odd = f;
    odd.shapePoints = 12;
    auto o = MakeFace(odd);
    EXPECT_EQ(o->GetFeatureLocation(QX_DREVANT_FACE_FEATURE_HEAD_TOP).x, -1);
    EXPECT_EQ(o->MakeHeadRect().width, 0);

    // The 91-point head rectangle leaves out the last point.
    SyntheticFace legacy = f;
    legacy.shapePoints = 91;
    auto l = MakeFace(legacy);
    const Rect<int> all = l->MakeRegionRect(0, 91), head91 = l->MakeHeadRect();
    EXPECT_LT(head91.width, all.width);
}

TEST(DrevantCompliance, StatusesWithScaleAndTolerance)
{
    SyntheticFace f;
    f.leftEye = Point2D{355, 200};
    f.rightEye = Point2D{285, 200};  // 70 px apart
    auto face = MakeFace(f);
    Profile p;
    Window(p, QX_DREVANT_METRIC_EYE_SEPARATION, 100, -999, -999, 1);
    EXPECT_EQ(face->GetMetricStatus(&p, QX_DREVANT_METRIC_EYE_SEPARATION), QX_DREVANT_METRIC_STATUS_FAIL_LOW);
    p.SetScale(1.5);  // 105 against the effective minimum 99.5
    EXPECT_EQ(face->GetMetricStatus(&p, QX_DREVANT_METRIC_EYE_SEPARATION), QX_DREVANT_METRIC_STATUS_OK);

    // Eye axis location ratio min 0.6 (tolerance 0.005) on a 1000-high image.
    const auto ratioStatus = [](double eyeY, double min, double max) {
        SyntheticFace g;
        g.leftEye.y = g.rightEye.y = eyeY;
        auto face = MakeFace(g, 640, 1000);
        Profile q;
        Window(q, QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO, min, -999, max);
        return face->GetMetricStatus(&q, QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO);
    };
    EXPECT_EQ(ratioStatus(404, 0.6, -999), QX_DREVANT_METRIC_STATUS_OK);           // 0.596
    EXPECT_EQ(ratioStatus(406, 0.6, -999), QX_DREVANT_METRIC_STATUS_FAIL_LOW);     // 0.594
    EXPECT_EQ(ratioStatus(1100, -999, 0.9), QX_DREVANT_METRIC_STATUS_FAIL_VALUE);  // -0.1
    EXPECT_EQ(ratioStatus(40, -999, 0.9), QX_DREVANT_METRIC_STATUS_FAIL_HIGH);     // 0.96
    EXPECT_EQ(ratioStatus(96, -999, 0.9), QX_DREVANT_METRIC_STATUS_OK);            // 0.904, within the tolerance

    // Storage metrics the engine has not set.
    Profile s;
    Window(s, QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE, 1, 2, 4);
    Window(s, QX_DREVANT_METRIC_FILE_SIZE, 1, -999, 100000);
    EXPECT_EQ(face->GetMetricStatus(&s, QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE), QX_DREVANT_METRIC_STATUS_UNDETERMINED);
    EXPECT_EQ(face->GetMetricStatus(&s, QX_DREVANT_METRIC_FILE_SIZE), QX_DREVANT_METRIC_STATUS_FAIL_VALUE);
}

TEST(DrevantCompliance, FaceAndCategoryCompliance)
{
    auto face = MakeFace(SyntheticFace());
    Profile p;
    Window(p, QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE, 1, 2, 4);  // score unavailable: undetermined
    EXPECT_TRUE(face->IsCompliant(&p));
    EXPECT_FALSE(face->IsCategoryCompliant(&p, QX_DREVANT_METRICS_CATEGORY_IMAGE_CHARACTERISTICS));
    EXPECT_TRUE(face->IsCategoryCompliant(&p, QX_DREVANT_METRICS_CATEGORY_FACE_CHARACTERISTICS));
    Window(p, QX_DREVANT_METRIC_IMAGE_WIDTH, 700, -999, -999);
    EXPECT_FALSE(face->IsCompliant(&p));
    EXPECT_EQ(face->GetComplianceScore(&p), 0);
    Profile none;
    EXPECT_TRUE(face->IsCompliant(&none));
    EXPECT_EQ(face->GetComplianceScore(&none), 0.9);  // the face score
}

TEST(DrevantCompliance, WeightedScore)
{
    // Weights 1 and 3 over windows of width 10 with the preference in the
    // middle; the first score sits on the preference, the second on the upper
    // end: (1 - (1 x 0 / 10 + 3 x 5 / 10) / 4) x 100 = 62.5. The storage
    // metrics carry the scores (their allowed intervals start at 1, so the
    // windows are 1 to 11 around 6).
    auto face = MakeFace(SyntheticFace());
    face->SetMetricScore(QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL, 6);
    face->SetMetricScore(QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO, 11);
    Profile p;
    Window(p, QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL, 1, 6, 11, 1);
    Window(p, QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO, 1, 6, 11, 3);
    EXPECT_DOUBLE_EQ(face->GetComplianceScore(&p), 62.5);

    // A single weighted metric with min = max: no spread, full score.
    Profile point;
    Window(point, QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO, 11, 11, 11, 2);
    EXPECT_EQ(face->GetComplianceScore(&point), 100);

    // Eye separation counts its raw score, the preference capped at it.
    SyntheticFace f;
    f.leftEye = Point2D{355, 200};
    f.rightEye = Point2D{285, 200};  // 70
    auto narrow = MakeFace(f);
    Profile e;
    Window(e, QX_DREVANT_METRIC_EYE_SEPARATION, 50, 120, 200, 1);
    Window(e, QX_DREVANT_METRIC_IMAGE_WIDTH, 100, 640, 1000, 1);
    e.SetScale(1.5);
    // eye separation: hi = min(200.5, 70) = 70, pref = 70, lo = 49.5: |70 - 70| = 0;
    // image width: |640 - 640| = 0.
    EXPECT_DOUBLE_EQ(narrow->GetComplianceScore(&e), 100);
}

TEST(DrevantCompliance, AutomaticCorrection)
{
    auto face = MakeFace(SyntheticFace());
    face->SetMetricScore(QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL, 5);
    Profile p;
    // The eye axis angle (0 here) never asks for correction, even outside its window.
    Window(p, QX_DREVANT_METRIC_EYE_AXIS_ANGLE, 10, 20, 30);
    p.SetValue(QX_DREVANT_METRIC_EYE_AXIS_ANGLE, QX_DREVANT_METRIC_CONSTRAINT_CMIN, -45);
    p.SetValue(QX_DREVANT_METRIC_EYE_AXIS_ANGLE, QX_DREVANT_METRIC_CONSTRAINT_CMAX, 45);
    EXPECT_EQ(face->GetMetricStatus(&p, QX_DREVANT_METRIC_EYE_AXIS_ANGLE), QX_DREVANT_METRIC_STATUS_FAIL_LOW);
    EXPECT_FALSE(face->AutoenhancementCorrectionRequired(&p, QX_DREVANT_METRIC_EYE_AXIS_ANGLE));
    // An OK metric needs none; an uncorrectable one can have none.
    Window(p, QX_DREVANT_METRIC_IMAGE_WIDTH, 100, -999, -999);
    EXPECT_FALSE(face->AutoenhancementCorrectionRequired(&p, QX_DREVANT_METRIC_IMAGE_WIDTH));
    Window(p, QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL, 50, -999, -999);
    EXPECT_FALSE(face->AutoenhancementCorrectionRequired(&p, QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL));
}
