/*
 * Scores a grey face as a possible cut-out mask by combining two measures. One is the smoothness
 * along short horizontal segments through both eyes. The other is the strength of straight frames
 * found by a line-segment detector around the mouth and eyes. evaluate derives every size from the
 * eye distance between points 2 and 3. Regions places the search areas, refining them from layout
 * tables when the point count is 100, 77 or 48. The parser requires a child transformer, which is
 * stored through setMask; evaluate does not read mask_.
 */
#include "evaluators/AIQ_MaskCroppingSpoof.h"

#include "core/XMLIterator.h"
#include "evaluators/MaskCroppingDetection.h"
#include "features/XML_IA_Parser.h"
#include "image/LineSegmentDetector.h"

#include <opencv2/core/core_c.h>

#include <cmath>

using namespace Quelix::Evaluators;

AIQ_MaskCroppingSpoof::AIQ_MaskCroppingSpoof()
{
    properties().setString("Name", "AIQ_MaskCroppingSpoof");
    properties().setFloating("Mask Cropping Spoof", 0.0);
}

AIQ_MaskCroppingSpoof::AIQ_MaskCroppingSpoof(const AIQ_MaskCroppingSpoof& other) : EvaluatorBase(other)
{
    // The copy starts with fresh thresholds.
    resetThresholds();
}

AIQ_MaskCroppingSpoof* AIQ_MaskCroppingSpoof::create() { return new AIQ_MaskCroppingSpoof(); }
void AIQ_MaskCroppingSpoof::destroy() { delete this; }
AIQ_MaskCroppingSpoof* AIQ_MaskCroppingSpoof::clone() const { return new AIQ_MaskCroppingSpoof(*this); }

void AIQ_MaskCroppingSpoof::setMask(AutoIObjectPtr<IImageTransformer> mask)
{
    mask_.reset(mask, "AIQ_MaskCroppingSpoof::setMask - Invalid IImageTransformer");
}

namespace {
// Shape point numbers of the facial roles, per annotation layout.
enum Role {
    MouthLeftCorner,
    MouthRightCorner,
    MouthLeftBound,
    MouthRightBound,
    LeftInner,
    LeftOuter,
    LeftInnerBrow,
    LeftTopLimit,
    LeftOuterBrow,
    RightOuter,
    RightInner,
    RightInnerBrow,
    RightTopLimit,
    RightOuterBrow,
    NoseBridge,
    NoseTop,
    RoleCount
};
// Each table gives, in Role order, a point number per layout. Landmarks::at adds 9, and the
// largest entry plus 9 stays below the layout's count (87 < 100, 63 < 77, 41 < 48).
const int kRoles100[RoleCount] = {47, 53, 72, 78, 24, 28, 8, 9, 12, 16, 20, 4, 3, 0, 35, 46};
const int kRoles77[RoleCount] = {48, 54, 5, 11, 42, 45, 22, 23, 26, 36, 39, 21, 20, 17, 29, 27};
const int kRoles48[RoleCount] = {30, 32, 27, 18, 24, 27, 7, 7, 4, 18, 21, 6, 6, 0, 11, 9};

// Holds the arguments handed to GetBoundaryLocations: a reference point, a bottom point, left and
// right bounds, an expected width and the y of the top limit.
struct Region {
    Point2D reference, bottom, left, right;
    double width = 0.0, topLimit = 0.0;
};

struct Landmarks {
    const Array<Point2D>& points;
    const int* roles;
    Point2D at(Role role) const { return points[9u + unsigned(roles[role])]; }
};

// First builds regions from points 2 to 6 scaled by the eye distance d. Example: d = 100 and p2 =
// (200, 300) give a left-eye region with bounds at x 160 and 229, a bottom at y 327, a top limit
// at y 267 and a width of 40. The regions are then replaced from the layout table when the count
// matches.
void Regions(const Array<Point2D>& points, double d, Region& mouth, Region& leftEye, Region& rightEye)
{
    const Point2D p2 = points[2], p3 = points[3], p4 = points[4], p5 = points[5], p6 = points[6];
    mouth = {p4, p6, {p2.x + 0.2 * d, p4.y}, {p3.x - 0.2 * d, p4.y}, 0.9 * d, p5.y};
    leftEye = {p2,      {p2.x, p2.y + 0.27 * d}, {p2.x - 0.4 * d, p2.y}, {p2.x + 0.33 * d - 4.0, p2.y},
               0.4 * d, p2.y - 0.33 * d};
    rightEye = {p3,      {p3.x, p3.y + 0.27 * d}, {p3.x - 0.33 * d, p3.y}, {p3.x + 0.4 * d - 4.0, p3.y},
                0.4 * d, p3.y - 0.33 * d};
    const int* roles = nullptr;
    switch (points.getCount()) {
    case 100: roles = kRoles100; break;
    case 77: roles = kRoles77; break;
    case 48: roles = kRoles48; break;
    // With any other point count, the geometric regions are kept.
    default: return;
    }
    const Landmarks L{points, roles};
    const double mouthWidth = L.at(MouthRightCorner).x - L.at(MouthLeftCorner).x;
    // A zero landmark width, meaning the two corners share an x, keeps the geometric region for
    // that part. The same holds for each eye.
    if (mouthWidth != 0.0) mouth = {p4, p6, L.at(MouthLeftBound), L.at(MouthRightBound), mouthWidth, p5.y};
    const double leftWidth = L.at(LeftOuter).x - L.at(LeftInner).x;
    if (leftWidth != 0.0) {
        const Point2D noseTop = L.at(NoseTop), brow = L.at(LeftOuterBrow);
        leftEye = {p2,
                   L.at(NoseBridge),
                   {(noseTop.x + std::fmin(L.at(LeftInnerBrow).x, L.at(LeftInner).x)) / 2.0, noseTop.y},
                   {brow.x - 4.0, brow.y},
                   leftWidth,
                   L.at(LeftTopLimit).y};
    }
    // For the right eye the width is inner minus outer, the mirror of the left eye.
    const double rightWidth = L.at(RightInner).x - L.at(RightOuter).x;
    if (rightWidth != 0.0) {
        const Point2D noseTop = L.at(NoseTop);
        rightEye = {p3,
                    L.at(NoseBridge),
                    L.at(RightOuterBrow),
                    {(noseTop.x + std::fmax(L.at(RightInner).x, L.at(RightInnerBrow).x)) / 2.0 - 4.0, noseTop.y},
                    rightWidth,
                    L.at(RightTopLimit).y};
    }
}

// Finds the boundary locations in the region of the drawn-line image, then rates their strength on
// that same image.
double Strength(Image const& lines, const Region& r)
{
    return MaskCroppingDetection::GetBoundaryStrongness(
        lines, MaskCroppingDetection::GetBoundaryLocations(lines, r.reference, r.bottom, r.left, r.right, r.width,
                                                           r.topLimit));
}

// Releases the detector's line image when evaluate returns or throws, including through the
// Require that follows.
struct IplImageRelease {
    IplImage* image;
    ~IplImageRelease()
    {
        if (image) cvReleaseImage(&image);
    }
};
}  // namespace

void AIQ_MaskCroppingSpoof::evaluate(AnnotatedImage const& image)
{
    const Array<Point2D>& points =
        AnnotationOf(image, "AIQ_MaskCroppingSpoof::evaluate - null annotation attached to the image",
                     "AIQ_MaskCroppingSpoof::evaluate - invalid annotation attached to the image");
    // Regions reads points 2 to 6 directly, and the layout tables index from point 9 upward.
    Require(points.getCount() >= 9, "AIQ_MaskCroppingSpoof::evaluate - invalid annotation attached to the image");
    Require(image.isValid() && image.getFormat() == Image::FORMAT_8U && image.getChannelCount() == 1,
            "AIQ_MaskCroppingSpoof::evaluate - the image must be 8-bit with one channel");
    const Point2D p2 = points[2], p3 = points[3];
    // d is the eye distance in pixels. The negated range test below also sends a NaN d to score 0.
    const double d = std::hypot(p2.x - p3.x, p2.y - p3.y);
    // Eye distances the measures cannot take (profiles of 2 to 256 samples) score 0.
    if (!(d >= 5.0 && d < 642.5)) {
        properties().setFloating("Mask Cropping Spoof", 0.0);
        return;
    }
    // Example: d = 100 gives segments from 25 px left to 25 px right of each eye, a strip of 5 and
    // a length of 40.
    const double q = d / 4.0;
    const double strip = std::ceil(0.05 * d), length = 0.4 * d;
    const double sR = MaskCroppingDetection::SmoothDetection(image, {p3.x - q, p3.y}, {p3.x + q, p3.y}, strip, length);
    const double sL = MaskCroppingDetection::SmoothDetection(image, {p2.x - q, p2.y}, {p2.x + q, p2.y}, strip, length);
    const double smooth = (sR + sL) / 2.0;

    LineDetector detector;
    // The scale is 0.8 up to an eye distance of 50 px and shrinks in proportion above it. Example:
    // d = 100 gives 0.4.
    detector.SetLineDetectionParameters(LINE_DETECTOR_SCALE, 50.0 / d < 1.0 ? 0.8 * 50.0 / d : 0.8);
    detector.SetLineDetectionParameters(LINE_DETECTOR_SIGMA_SCALE, 0.6);
    detector.SetLineDetectionParameters(LINE_DETECTOR_ANGLE_THRESHOLD, 10.0);
    detector.SetLineDetectionParameters(LINE_DETECTOR_LOG_EPS, 1.0);
    detector.SetLineDetectionParameters(LINE_DETECTOR_DENSITY_THRESHOLD, 0.6);
    // Segments shorter than a quarter of the eye distance are filtered out.
    detector.SetLineFilterParameters(LINE_FILTER_MIN_LENGTH, q);
    detector.SetLineFilterParameters(LINE_FILTER_HORIZONTAL_OR_VERTICAL, 15.0);
    detector.DetectLines(const_cast<IplImage*>(image.getIplImage()));
    // An image without lines scores 0, as an unusable eye distance does.
    if (detector.lineCount <= 0) {
        properties().setFloating("Mask Cropping Spoof", 0.0);
        return;
    }
    IplImageRelease drawn{detector.GetLineImage()};
    Require(drawn.image != nullptr, "AIQ_MaskCroppingSpoof::evaluate - no line image");
    // drawn is declared before lines, so lines is destroyed first and the IplImage outlives every
    // use made through lines.
    AutoIObjectPtr<Image> lines(Image::create());
    lines->create_from_iplImage(drawn.image);

    Region mouth, leftEye, rightEye;
    Regions(points, d, mouth, leftEye, rightEye);
    const double B1 = Strength(*lines, mouth), B2 = Strength(*lines, leftEye), B3 = Strength(*lines, rightEye);
    // The mouth frame counts fully and each eye frame a quarter. Example: B1 = 0.3 and B2 = B3 =
    // 0.2 give 0.4 × 5/3 ≈ 0.667, which is then bounded to [0, 1.2]. With smooth = 0.5 the result
    // is (0.5 + 0.667) / 2 ≈ 0.583.
    double frame = (B1 + (B2 + B3) * 0.25) * 5.0 / 3.0;
    frame = MaxNum(0.0, MinNum(frame, 1.2));
    properties().setFloating("Mask Cropping Spoof", Clamp01((smooth + frame) / 2.0));
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_MaskCroppingSpoof(IXMLIterator& it, void* context)
{
    RequireElement(it, "AIQ_MaskCroppingSpoof", "parseAIQ_MaskCroppingSpoof - AIQ_MaskCroppingSpoof tag expected!");
    AutoIObjectPtr<AIQ_MaskCroppingSpoof> e(AIQ_MaskCroppingSpoof::create());
    Require(it.enter(), "AIQ_MaskCroppingSpoof - IAnnotatedImageAnalyzer child tag expected");
    AutoIObjectPtr<IImageTransformer> mask;
    // leave() runs before rethrowing, so a failed child parse still returns the iterator to this
    // element's level.
    try {
        mask = parseIT(it, context);
    } catch (...) {
        it.leave();
        throw;
    }
    it.leave();
    Require(mask.get() != nullptr, "AIQ_MaskCroppingSpoof - invalid IImageTranformer provided");
    e->setMask(mask);
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
