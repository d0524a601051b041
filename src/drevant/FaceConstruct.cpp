// Face construction: a face's image padded where the face sits too close to a
// border, turned so that the eyes lie level, scaled so that the eye separation
// fits and cut so that the image size, head size, eye line and centre line
// meet a quality profile. It always runs on private copies of the face and of
// the profile (the engine makes them), which it edits freely.
#include "drevant/DrevantException.h"
#include "drevant/Face.h"
#include "drevant/Profile.h"
#include "image/InsideRect.h"
#include "image/RotateImage.h"
#include "image/RotatePoint.h"
#include "shapes/FacePoints.h"
#include "shapes/Shape2D.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quelix {
namespace DrevantApi {

namespace {

constexpr int kMetricPadType = QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE;

// Truncates toward zero; the pattern Trunc(v + 0.5) used below rounds non-negative values half up,
// e.g. 449.5 to 450.
double Trunc(double v) { return std::trunc(v); }

// A range of the metric with the three window values set in the order minimum,
// preferred value, maximum (each setter validates).
MetricRange Candidate(int metric, double minimum, double preferred, double maximum)
{
    MetricRange r = MetricRange::CreateUnconstrainedMetricRange(metric);
    r.SetMinimum(minimum);
    r.SetPreferred(preferred);
    r.SetMaximum(maximum);
    return r;
}

// Four ranges around the preferred value, widening by a quarter of the larger
// side of the window each time; `round` maps every bound.
template <class Round>
std::vector<MetricRange> Widening(int metric, const MetricRange& range, Round round, bool singleWhenNarrow)
{
    // Example: window 10-30 with preferred 15 gives q = max(5, 15) * 0.25 = 3.75 and the ranges
    // 11.25-18.75, 10-22.5, 10-26.25 and 10-30, each with preferred 15; from the second range on,
    // the lower side is clamped at 10.
    const double lo = range.GetMinimum(), hi = range.GetMaximum(), p = range.pref;
    const double q = std::max(p - lo, hi - p) * 0.25;
    std::vector<MetricRange> out;
    // A window whose minimum, preferred value and maximum coincide (q is 0) gives one range
    // instead of four equal ones; the ratio callers pass false and get four.
    if (singleWhenNarrow && q == 0) {
        out.push_back(Candidate(metric, round(std::max(p - q, lo)), round(p), round(std::min(p + q, hi))));
        return out;
    }
    for (int i = 1; i <= 4; ++i)
        out.push_back(Candidate(metric, round(std::max(p - i * q, lo)), round(p), round(std::min(p + i * q, hi))));
    return out;
}

// A packed copy of an OpenCV matrix of 8-bit pixels.
SharedIplImage PackedFromMat(const cv::Mat& m)
{
    // Rows are copied one at a time through m.ptr, so a matrix with a row stride, such as the
    // sub-rectangle view taken in CropHeadImage, still lands as packed rows of cols * channels
    // bytes.
    SharedIplImage out = CreatePackedImage(m.cols, m.rows, m.channels());
    const size_t row = size_t(m.cols) * size_t(m.channels());
    for (int y = 0; y < m.rows; ++y) std::memcpy(out->imageData + size_t(y) * row, m.ptr<unsigned char>(y), row);
    return out;
}

// A packed copy of an image returned by the image library, which is released.
SharedIplImage TakeImage(IplImage* image)
{
    // A null image gives an empty pointer; the library's image is released both after cloning and
    // when cloning throws, before the exception goes on.
    if (image == nullptr) return SharedIplImage();
    SharedIplImage out;
    try {
        out = ClonePackedImage(*image);
    } catch (...) {
        cvReleaseImage(&image);
        throw;
    }
    cvReleaseImage(&image);
    return out;
}

}  // namespace

Point2D Face::EyeMidpoint() const
{
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    return Point2D{(L.x + R.x) * 0.5, (L.y + R.y) * 0.5};
}

// Distance between the two named eye points; Construct divides the target eye separation by it to
// get the scale.
double Face::EyeDistance() const
{
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    return std::sqrt((L.x - R.x) * (L.x - R.x) + (L.y - R.y) * (L.y - R.y));
}

// Scales about the origin, which matches resizing the whole image by the same factor; the named
// points must exist, while the landmark shape is optional.
void Face::ScaleFaceShapePoints(double factor)
{
    FacePoints& points = *detection_.facePoints;
    for (uint32_t i = 0; i < points.getCount(); ++i) {
        const Point2D p = points.at(i);
        points.setPoint(Point2D{p.x * factor, p.y * factor}, i);
    }
    if (!detection_.shape) return;
    Shape2D& shape = *detection_.shape;
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        const Point2D p = shape.getPoint(i);
        shape.setPoint(i, Point2D{p.x * factor, p.y * factor});
    }
}

// Moves every point by whole pixels, as needed after left and top padding or after the canvas
// grows in a turn.
void Face::ShiftFaceShapePoints(int dx, int dy)
{
    FacePoints& points = *detection_.facePoints;
    for (uint32_t i = 0; i < points.getCount(); ++i) {
        const Point2D p = points.at(i);
        points.setPoint(Point2D{p.x + dx, p.y + dy}, i);
    }
    if (!detection_.shape) return;
    Shape2D& shape = *detection_.shape;
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        const Point2D p = shape.getPoint(i);
        shape.setPoint(i, Point2D{p.x + dx, p.y + dy});
    }
}

// Each window gets its maximum capped at a limit (the measured eye separation, or the current
// image width or height) and a missing minimum of 1; e.g. a width window 400-600 without a
// preferred value on a 500-wide image becomes 400-500 with preferred Trunc(450 + 0.5) = 450, and
// an eye separation window with only minimum 90 and a measured 120 becomes 90-120 with preferred
// 120.
void Face::ModifyProfileForConstruction(Profile* profile)
{
    const auto window = [&](int metric, double limit, bool eyeSeparation) {
        const MetricRange r = profile->GetMetricRange(metric);
        if (!r.IsPartiallyConstrained()) return;
        const double min = r.GetMinimum(), max = r.GetMaximum(), pref = r.pref;
        const double newMax = (!IsSet(max) || max > limit) ? limit : max;
        // Taking the smaller of minimum and capped maximum keeps the minimum from rising above the
        // maximum.
        const double newMin = !IsSet(min) ? 1.0 : std::min(min, newMax);
        double newPref;
        if (eyeSeparation)
            newPref = !IsSet(pref) ? newMax : std::min(pref, limit);
        else if (IsSet(pref))
            newPref = std::min(pref, newMax);
        else if (IsSet(max))
            newPref = Trunc((newMax + newMin) * 0.5 + 0.5);
        else
            newPref = newMax;
        // The bounds written back are the tolerance-widened ones, so the new
        // preferred value may lie beyond the stored maximum until that is
        // written: the preferred value is cleared first and written last.
        profile->SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, kUnset);
        profile->SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_MIN, newMin);
        profile->SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_MAX, newMax);
        profile->SetValue(metric, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, newPref);
    };
    window(QX_DREVANT_METRIC_EYE_SEPARATION, GetRawMetricScore(QX_DREVANT_METRIC_EYE_SEPARATION), true);
    window(QX_DREVANT_METRIC_IMAGE_WIDTH, image_->width, false);
    window(QX_DREVANT_METRIC_IMAGE_HEIGHT, image_->height, false);

    // For the listed ratio and percentage metrics, a window constrained in part gets a missing
    // minimum of 0 and maximum of 100, and a missing preferred value becomes the middle, the
    // minimum or 100 as the table says; e.g. a brightness window with only minimum 40 becomes
    // 40-100, preferred 70.
    enum Fill { kMidpoint, kMinimum, kHundred };
    static const struct {
        int metric;
        Fill fill;
    } kFills[] = {
        {QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO, kMidpoint},
        {QX_DREVANT_METRIC_PERCENT_BACKGROUND_GRAY, kMidpoint},
        {QX_DREVANT_METRIC_PERCENT_BACKGROUND_UNIFORMITY, kMidpoint},
        {QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS, kMidpoint},
        {QX_DREVANT_METRIC_PERCENT_FACIAL_SATURATION, kMidpoint},
        {QX_DREVANT_METRIC_PERCENT_COLOR_BALANCED, kMinimum},
        {QX_DREVANT_METRIC_EYE_CONTRAST, kHundred},
        {QX_DREVANT_METRIC_BRIGHTNESS_SCORE, kHundred},
    };
    for (const auto& f : kFills) {
        if (!profile->GetMetricRange(f.metric).IsPartiallyConstrained()) continue;
        // The range is read again before each step because every SetValue changes the profile.
        if (!IsSet(profile->GetMetricRange(f.metric).min))
            profile->SetValue(f.metric, QX_DREVANT_METRIC_CONSTRAINT_MIN, 0.0);
        if (!IsSet(profile->GetMetricRange(f.metric).max))
            profile->SetValue(f.metric, QX_DREVANT_METRIC_CONSTRAINT_MAX, 100.0);
        const MetricRange r = profile->GetMetricRange(f.metric);
        if (IsSet(r.pref)) continue;
        const double pref = f.fill == kMidpoint  ? (r.GetMinimum() + r.GetMaximum()) * 0.5
                            : f.fill == kMinimum ? r.GetMinimum()
                                                 : 100.0;
        profile->SetValue(f.metric, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, pref);
    }
}

// Candidates come from the eye separation window itself, capped at the measured separation, or
// else from the image width and width-to-head-width ratio windows; with neither, the profile has
// too few constraints.
std::vector<MetricRange> Face::CalculateEyeSeparationRanges(const Profile* profile)
{
    const MetricRange r4 = profile->GetMetricRange(QX_DREVANT_METRIC_EYE_SEPARATION);
    const MetricRange r8 = profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO);
    const MetricRange r1 = profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH);
    double lo, hi, p;
    if (r4.IsPartiallyConstrained()) {
        const double e = GetRawMetricScore(QX_DREVANT_METRIC_EYE_SEPARATION);
        lo = Trunc(r4.GetMinimum());
        hi = Trunc(IsSet(r4.max) ? std::min(e, r4.GetMaximum()) : e);
        p = IsSet(r4.pref) ? std::min(r4.pref, hi) : (hi + lo) * 0.5;
    } else if (r8.IsPartiallyConstrained() && r1.IsPartiallyConstrained()) {
        // The eye separation estimated as 0.46 of the head width.
        lo = std::max(1.0, Trunc(r1.GetMinimum() * 0.46 / r8.GetMaximum() + 0.5));
        p = r1.pref * 0.46 / r8.pref + 0.5;
        hi = Trunc(r1.GetMaximum() * 0.46 / r8.GetMinimum() + 0.5);
    } else {
        throw DrevantException(QX_DREVANT_E_TOO_FEW_CONSTRAINTS);
    }
    p = Trunc(p);
    const double span = std::max(p - lo, hi - p);
    // The step is a quarter of the wider side rounded to a multiple of 5 and never below 5: for lo
    // 60, hi 120 and p 90, the span is 30 and the step is Trunc(1.5 + 0.5) * 5 = 10.
    const double step = std::max(5.0, 5.0 * Trunc(span * 0.25 / 5 + 0.5));
    std::vector<MetricRange> out;
    bool lowReached = false, highReached = false;
    // The walk alternates below and above p by whole steps; it reaches both
    // ends after at most (hi - lo) / 5 + 3 rounds for finite bounds.
    for (int i = 1; i < 100000 && !(lowReached && highReached); ++i) {
        // k runs 0, -1, 1, -2, 2 and so on; with lo 60, hi 120, p 90 and step 10, the preferred
        // values are 90, 80, 100, 70, 110, 60, 120, then 60 and 120 once more as each end is first
        // passed, after which both ends count as reached.
        double k = Trunc(i * 0.5);
        if (i % 2 == 0) k = -k;
        double v = p + step * k;
        bool skip = false;
        // The first value below lo is pulled up to lo and later ones are skipped; above hi, the
        // first is kept (clamped to hi when pushed) and later ones are skipped.
        if (v < lo) {
            if (lowReached)
                skip = true;
            else {
                v = lo;
                lowReached = true;
            }
        }
        if (v > hi) {
            if (highReached)
                skip = true;
            else
                highReached = true;
        }
        // Every candidate keeps the window lo..hi; only the preferred value moves, and Construct
        // uses it as the target separation.
        if (!skip) out.push_back(Candidate(QX_DREVANT_METRIC_EYE_SEPARATION, lo, std::min(v, hi), hi));
    }
    if (out.empty()) throw DrevantException(QX_DREVANT_E_TOO_FEW_CONSTRAINTS);
    return out;
}

// Widens the image-width-to-head-width ratio window without rounding, giving four ranges even when
// the window is a single value.
std::vector<MetricRange> Face::CalculateACCRanges(const Profile* profile) const
{
    const int m = QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO;
    return Widening(
        m, profile->GetMetricRange(m), [](double v) { return v; }, false);
}

// Aspect-ratio candidates are used only when neither image width nor height is constrained; an
// empty list makes Construct search width and height candidates instead.
std::vector<MetricRange> Face::CalculateABRanges(const Profile* profile) const
{
    if (profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH).IsPartiallyConstrained() ||
        profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_HEIGHT).IsPartiallyConstrained())
        return {};
    const int m = QX_DREVANT_METRIC_HEIGHT_TO_WIDTH_RATIO;
    return Widening(
        m, profile->GetMetricRange(m), [](double v) { return v; }, false);
}

// Bounds are rounded up to whole pixels; a fully unconstrained width gives no candidates.
std::vector<MetricRange> Face::CalculateWidthRanges(const Profile* profile) const
{
    const MetricRange r = profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH);
    if (r.IsFullyUnconstrained()) return {};
    return Widening(
        QX_DREVANT_METRIC_IMAGE_WIDTH, r, [](double v) { return std::ceil(v); }, true);
}

// Works like the width ranges, for the image height.
std::vector<MetricRange> Face::CalculateHeightRanges(const Profile* profile) const
{
    const MetricRange r = profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_HEIGHT);
    if (r.IsFullyUnconstrained()) return {};
    return Widening(
        QX_DREVANT_METRIC_IMAGE_HEIGHT, r, [](double v) { return std::ceil(v); }, true);
}

// No padding when the pad type is unconstrained or preferred as 3, or when every listed geometry
// metric is already OK; otherwise it is the conditional-padding maximum (or that metric's allowed
// maximum when unset) times the head width, rounded: 0.5 * 201 gives Trunc(100.5 + 0.5) = 101
// pixels.
int Face::CalculatePaddingAmount(const Profile* profile)
{
    const MetricRange r54 = profile->GetMetricRange(kMetricPadType);
    if (r54.IsFullyUnconstrained() || r54.pref == 3) return 0;
    if (IsCategoryCompliant(profile, QX_DREVANT_METRICS_CATEGORY_IMAGE_GEOMETRY)) return 0;
    const MetricRange r55 = profile->GetMetricRange(QX_DREVANT_METRIC_CONDITIONAL_PADDING);
    const double f =
        IsSet(r55.max) ? r55.GetMaximum()
                       : MetricRange::CreateUnconstrainedMetricRange(QX_DREVANT_METRIC_CONDITIONAL_PADDING).allowedMax;
    return int(Trunc(f * MakeHeadRect().width + 0.5));
}

SharedIplImage Face::CreatePaddedImage(const Profile* profile)
{
    const int a = CalculatePaddingAmount(profile);
    if (a == 0) return ClonePackedImage(*image_);
    const Point2D eye = EyeMidpoint();
    const int half = a / 2;
    const int off = int(Trunc(image_->width * 0.5 - eye.x + 0.5));
    int left, right;
    // Horizontal padding is split so that the eye midpoint lands on the image centre: a = 100,
    // width 400 and eye x 180 give off 20, left 70 and right 30, putting the eyes at 250 of 500;
    // when the offset exceeds half the padding, all of it goes to one side.
    if (std::abs(off) <= half) {
        left = half + off;
        right = half - off;
    } else if (off >= 0) {
        left = a;
        right = 0;
    } else {
        left = 0;
        right = a;
    }
    if (left < 0 || right < 0) throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED);
    const MetricRange r5 = profile->GetMetricRange(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO);
    const double mid = (r5.GetMinimum() + r5.GetMaximum()) * 0.5;
    const double H = GetRawMetricScore(QX_DREVANT_METRIC_IMAGE_HEIGHT);
    const double r = (H - eye.y) / H;
    // Vertical padding keeps the eye line at the middle of the eye axis location window: height
    // 500, eye y 200 (ratio 0.6), window middle 0.6 and a = 100 give top 40 and bottom 60, so the
    // eyes sit at 240 of 600, again 0.6 from the bottom; a negative top0 becomes 0 and its size is
    // added to the bottom.
    const int top0 = int(Trunc((r - mid) * H) + Trunc((1 - mid) * a));
    const int top = std::max(0, top0), bottom = std::max(0, a - top0);

    const int padType = int(Trunc(profile->GetMetricRange(kMetricPadType).pref));
    cv::Scalar fill(0, 0, 0, 0);
    int border = cv::BORDER_CONSTANT;
    // Pad type 4 fills with zeros, 2 repeats the edge pixels and 1 fills with the background
    // colour the face-attribute library measures on this face; any other type stops construction.
    switch (padType) {
    case 4: break;
    case 2: border = cv::BORDER_REPLICATE; break;
    case 1:
        fill = cv::Scalar(CalculateZiveZezodorozScore(ICAO_BACKGROUND_RED),
                          CalculateZiveZezodorozScore(ICAO_BACKGROUND_GREEN),
                          CalculateZiveZezodorozScore(ICAO_BACKGROUND_BLUE), 0);
        break;
    default: throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED, "The background pad type is not 1, 2 or 4.");
    }
    SharedIplImage padded;
    try {
        const cv::Mat source = cv::cvarrToMat(image_.get()).clone();
        cv::Mat out;
        cv::copyMakeBorder(source, out, top, bottom, left, right, border, fill);
        padded = PackedFromMat(out);
    } catch (const DrevantException&) {
        throw;
    } catch (...) {
        throw DrevantException(QX_DREVANT_E_OUT_OF_MEMORY);
    }
    // The landmarks follow the padding only once the padded image exists, keeping them on the same
    // pixels.
    ShiftFaceShapePoints(left, top);
    return padded;
}

// Only the landmarks are turned here; Construct turns the pixels by the same angle once a plan is
// found. When the absolute eye axis angle lies outside the correction window, nothing turns and
// angle is 0.
CvSize Face::RotateFaceData(const Profile* profile, const SharedIplImage& image, double& angle)
{
    const double a = std::fabs(GetRawMetricScore(QX_DREVANT_METRIC_EYE_AXIS_ANGLE));
    const MetricRange r22 = profile->GetMetricRange(QX_DREVANT_METRIC_EYE_AXIS_ANGLE);
    if ((IsSet(r22.cMin) && a < r22.cMin) || (IsSet(r22.cMax) && a > r22.cMax)) {
        angle = 0;
        return cvSize(image->width, image->height);
    }
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    // The angle, in radians, of the line from the right eye to the left eye.
    angle = std::atan2(L.y - R.y, L.x - R.x);
    int error = 0;
    CvRect placed;
    // The size of the turned canvas is computed without making the image; an empty or failed
    // result means the turn cannot be done without padding.
    const CvRect rect = RotateImaginaryImage(image.get(), angle, true, &placed, true, &error);
    if (error != 0 || rect.width <= 0 || rect.height <= 0)
        throw DrevantException(QX_DREVANT_E_UNCORRECTABLE_WITHOUT_PADDING);
    const CvPoint2D32f centre = cvPoint2D32f(image->width * 0.5, image->height * 0.5);
    const auto turn = [&](Point2D p) {
        const CvPoint2D32f q = cvPoint2D32f(p.x, p.y);
        const CvPoint2D32f t = RotatePoint(&q, centre, -angle);
        return Point2D{t.x, t.y};
    };
    FacePoints& points = *detection_.facePoints;
    for (uint32_t i = 0; i < points.getCount(); ++i) points.setPoint(turn(points.at(i)), i);
    if (detection_.shape)
        for (uint32_t i = 0; i < detection_.shape->getPointCount(); ++i)
            detection_.shape->setPoint(i, turn(detection_.shape->getPoint(i)));
    // Points turned about the old centre are moved by half the growth so they stay centred in the
    // larger canvas: 500x400 growing to 600x500 shifts them by 50, 50.
    ShiftFaceShapePoints(int(Trunc((rect.width - image->width) * 0.5)),
                         int(Trunc((rect.height - image->height) * 0.5)));
    return cvSize(rect.width, rect.height);
}

// Turns a given image by the current eye-line angle with the profile's pad type and returns a new
// image; a failed turn stops with the uncorrectable-without-padding code.
SharedIplImage Face::CreateRotatedImage(const SharedIplImage& image, const Profile* profile) const
{
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    const double angle = std::atan2(L.y - R.y, L.x - R.x);
    int error = 0;
    CvRect placed, box;
    const int padType = int(Trunc(profile->GetMetricRange(kMetricPadType).pref));
    SharedIplImage out =
        TakeImage(RotateImage(image.get(), angle, cvScalar(0, 0, 0, 0), false, &placed, &box, padType, true, &error));
    if (!out) throw DrevantException(QX_DREVANT_E_UNCORRECTABLE_WITHOUT_PADDING);
    return out;
}

SharedIplImage Face::CropHeadImage(const SharedIplImage& image, CvSize size, double centerLineRatio,
                                   double eyeLineFromTop, double scale) const
{
    // The scaled size uses the same rounding as Construct, so with scale = newH / height the
    // resized height comes out as the planned newH.
    const int rw = int(Trunc(image->width * scale + 0.5)), rh = int(Trunc(image->height * scale + 0.5));
    if (rw < 1 || rh < 1 || size.width < 1 || size.height < 1 || size.width > rw || size.height > rh)
        throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED, "The planned cut does not fit the scaled image.");
    SharedIplImage resized = CreatePackedImage(rw, rh, image->nChannels);
    cvResize(image.get(), resized.get(), CV_INTER_CUBIC);
    // Construct has already scaled the landmarks, so the eye midpoint is in the resized image's
    // coordinates.
    const Point2D eye = EyeMidpoint();
    const int ex = int(Trunc(eye.x)), ey = int(Trunc(eye.y));
    // Keeps the cut inside the image: for a width of 800, a cut of 400 and a centre at 0.5, an eye
    // x of 300 starts the cut at 100, while an eye x of 700 starts it at 400 instead of 500.
    const auto place = [](int p, int out, int whole) { return p + out > whole ? whole - out : std::max(p, 0); };
    const int x = place(int(Trunc(ex - size.width * centerLineRatio)), size.width, rw);
    const int y = place(int(Trunc(ey - size.height * eyeLineFromTop)), size.height, rh);
    const cv::Mat all = cv::cvarrToMat(resized.get());
    return PackedFromMat(all(cv::Rect(x, y, size.width, size.height)));
}

// Order matters: padding and the landmark turn come before ModifyProfileForConstruction so that
// its limits come from the padded image, and the profile is edited before the candidate lists are
// built from it.
void Face::Construct(Profile* profile)
{
    if (IsCompliant(profile)) return;
    const MetricRange r4 = profile->GetMetricRange(QX_DREVANT_METRIC_EYE_SEPARATION);
    // Scaling never enlarges, so a face whose eye separation is already below the window's minimum
    // cannot be constructed.
    if (IsSet(r4.min) && GetRawMetricScore(QX_DREVANT_METRIC_EYE_SEPARATION) < r4.GetMinimum())
        throw DrevantException(QX_DREVANT_E_IMAGE_RESOLUTION_TOO_LOW_FOR_EYESEPARATION);
    // The planner places the eye line inside the eye axis location window.
    if (!profile->GetMetricRange(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO).IsFullyConstrained())
        throw DrevantException(QX_DREVANT_E_UNCONSTRAINED_EYE_AXIS_LOCATION_RATIO);

    SharedIplImage canvas = CreatePaddedImage(profile);
    image_ = canvas;
    ImageChanged();
    CvSize size = cvSize(canvas->width, canvas->height);
    double angle = 0;
    if (profile->GetMetricRange(QX_DREVANT_METRIC_EYE_AXIS_ANGLE).IsFullyConstrained())
        size = RotateFaceData(profile, canvas, angle);
    ModifyProfileForConstruction(profile);
    // Before each eye separation candidate, detection_ is set back to this record, taken after
    // padding and turning.
    const ObjectDetectionData saved = detection_;

    const std::vector<MetricRange> eyeSeparations = CalculateEyeSeparationRanges(profile);
    const std::vector<MetricRange> widthRatios = CalculateACCRanges(profile);
    const std::vector<MetricRange> aspects = CalculateABRanges(profile);
    std::vector<MetricRange> widths = CalculateWidthRanges(profile);
    std::vector<MetricRange> heights = CalculateHeightRanges(profile);
    const MetricRange r1 = profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH);
    const MetricRange r2 = profile->GetMetricRange(QX_DREVANT_METRIC_IMAGE_HEIGHT);
    const MetricRange r7 = profile->GetMetricRange(QX_DREVANT_METRIC_HEIGHT_TO_WIDTH_RATIO);
    const MetricRange r9 = profile->GetMetricRange(QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO);
    const MetricRange r5 = profile->GetMetricRange(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO);
    // With no aspect candidates, an unconstrained width or height range stands in for an empty
    // list so the nested search still runs.
    if (aspects.empty()) {
        if (widths.empty())
            widths.push_back(MetricRange::CreateUnconstrainedMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH));
        if (heights.empty())
            heights.push_back(MetricRange::CreateUnconstrainedMetricRange(QX_DREVANT_METRIC_IMAGE_HEIGHT));
    }

    GeometryPlan plan;
    plan.error = QX_DREVANT_E_CONSTRUCT_FAILED;
    double scale = 1.0;
    bool found = false;
    for (const MetricRange& E : eyeSeparations) {
        detection_ = saved;
        const double d = EyeDistance();
        // The target separation never exceeds the measured one, so the scale is at most 1: d 120
        // and preferred 90 give s0 0.75 and, for a height of 600, newH 450.
        const double t = d > E.pref ? E.pref : d;
        const double s0 = t / d;
        const int newH = int(Trunc(s0 * size.height + 0.5));
        // The scale is taken from the rounded height so the landmarks and the image resized in
        // CropHeadImage agree.
        scale = double(newH) / size.height;
        ScaleFaceShapePoints(scale);
        const CvSize scaled = cvSize(int(Trunc(s0 * size.width + 0.5)), newH);
        // The search stops at the first plan with error 0, trying eye separations outermost, then
        // width ratios, then aspect ratios or width and height pairs; on failure, plan.error keeps
        // the last code set.
        for (const MetricRange& A : widthRatios) {
            if (!aspects.empty()) {
                for (const MetricRange& B : aspects) {
                    plan = CalculateOptimalGeometricValues(scaled, A, B, r1, r2, r9, r5);
                    if (plan.error == 0) break;
                }
            } else {
                for (const MetricRange& W : widths) {
                    for (const MetricRange& H : heights) {
                        plan = CalculateOptimalGeometricValues(scaled, A, r7, W, H, r9, r5);
                        if (plan.error == 0) break;
                    }
                    if (plan.error == 0) break;
                }
            }
            if (plan.error == 0) break;
        }
        if (plan.error == 0) {
            found = true;
            break;
        }
    }
    if (!found) throw DrevantException(plan.error);

    // The pixels are turned now by the angle the landmarks were turned by, with the profile's pad
    // type.
    if (angle != 0) {
        int error = 0;
        CvRect placed, box;
        const int padType = int(Trunc(profile->GetMetricRange(kMetricPadType).pref));
        canvas = TakeImage(
            RotateImage(canvas.get(), angle, cvScalar(0, 0, 0, 0), true, &placed, &box, padType, true, &error));
        // RotateFaceData found the inner rectangle of this turn non-empty.
        if (!canvas) throw DrevantException(QX_DREVANT_E_UNCORRECTABLE_WITHOUT_PADDING);
    }
    // The centre line defaults to the middle; the planner's eye axis ratio is measured from the
    // bottom, so 0.6 places the eyes 0.4 of the height from the top.
    const double r6 = profile->GetMetricRange(QX_DREVANT_METRIC_CENTERLINE_LOCATION_RATIO).pref;
    const SharedIplImage cut =
        CropHeadImage(canvas, cvSize(plan.width, plan.height), IsSet(r6) ? r6 : 0.5, 1 - plan.eyeAxisRatio, scale);
    // The cached scores and the finder's grey copy belonged to the earlier image and are dropped.
    image_ = ClonePackedImage(*cut);
    ImageChanged();
    metric_scores_.clear();
    finder_image_.reset();
}

}  // namespace DrevantApi
}  // namespace Quelix
