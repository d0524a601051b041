// Facial feature locations, outlines, the head rectangle and the face regions
// of Quelix::DrevantApi::Face.
#include "drevant/DrevantException.h"
#include "drevant/Face.h"
#include "shapes/FacePoints.h"
#include "shapes/Shape2D.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quelix {
namespace DrevantApi {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Truncation toward zero that saturates at the int limits (and gives 0 for not-a-number).
int Trunc(double v)
{
    // Only NaN compares unequal to itself. NaN and out-of-range values are handled before the
    // cast, which would be undefined for them. For example, Trunc(3e9) gives 2147483647 and
    // Trunc(-7.9) gives -7.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

double Distance(const Point2D& a, const Point2D& b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// Angle in degrees of the vector from the right eye to the left eye, in (-180, 180]. For example,
// L=(200,110) and R=(100,100) give atan2(10, 100), about 5.71.
double Face::EyeLineAngle() const
{
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    return std::atan2(L.y - R.y, L.x - R.x) * 180.0 / kPi;
}

Point2D Face::GetFeatureLocation(int feature) const
{
    // The seven features kept as named points are returned directly. The rest are derived from the
    // landmark shape, chosen by its point count, and an unknown count yields (-1, -1) rather than
    // an exception.
    switch (feature) {
    case QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER: return Named(FacePoints::POINT_LEFT_EYE);
    case QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER: return Named(FacePoints::POINT_RIGHT_EYE);
    case QX_DREVANT_FACE_FEATURE_NOSE_TIP: return Named(FacePoints::POINT_NOSE);
    case QX_DREVANT_FACE_FEATURE_MOUTH_CENTER: return Named(FacePoints::POINT_MOUTH);
    case QX_DREVANT_FACE_FEATURE_LEFT_SIDE: return Named(FacePoints::POINT_LEFT_EAR);
    case QX_DREVANT_FACE_FEATURE_RIGHT_SIDE: return Named(FacePoints::POINT_RIGHT_EAR);
    case QX_DREVANT_FACE_FEATURE_CHIN_TIP: return Named(FacePoints::POINT_CHIN);
    default: break;
    }
    switch (ShapePointCount()) {
    case 9: return CalculateFeatureLocation7Points(feature);
    case 39: return CalculateFeatureLocation39Points(feature);
    case 68: return CalculateFeatureLocation68Points(feature);
    case 91: return CalculateFeatureLocation91Points(feature);
    default: return Point2D{-1.0, -1.0};
    }
}

std::vector<Point2D> Face::CalculateOutlinePoints(const Point2D& P1, const Point2D& P2, const Point2D& P3,
                                                  const Point2D& P4, double theta)
{
    // det is zero when the top-chin line P1-P3 and the side line P2-P4 are parallel, so they have
    // no intersection and the feature is refused.
    const double det = (P2.y - P4.y) * (P1.x - P3.x) - (P4.x - P2.x) * (P3.y - P1.y);
    if (det == 0 || !std::isfinite(det)) throw DrevantException(QX_DREVANT_E_INVALID_FEATURE);
    // Intersection of the line P4-P2 with the line P1-P3.
    const double dx1 = P2.x - P4.x, dy1 = P2.y - P4.y, dx2 = P3.x - P1.x, dy2 = P3.y - P1.y;
    const double t = ((P1.x - P4.x) * dy2 - (P1.y - P4.y) * dx2) / det;
    const Point2D C{P4.x + t * dx1, P4.y + t * dy1};
    const double phiA = std::atan2(P2.y - P4.y, P2.x - P4.x);
    const double phiB = std::atan2(P3.y - P1.y, P3.x - P1.x);
    // The outline is a rectangle around C with axes turned by a = atan(theta in radians). Each
    // distance from C is projected onto those axes, and the corners come out top-right, top-left,
    // bottom-left, bottom-right, with right on the P4 side. For example, theta 0, P1=(100,0),
    // P2=(150,100), P3=(100,200), P4=(50,100) give det 20000, t 0.5, C=(100,100) and corners
    // (50,0), (150,0), (150,200), (50,200).
    const double a = std::atan(theta * kPi / 180.0);
    const double s = std::sin(a), c = std::cos(a);
    const double dTop = Distance(P1, C) * std::sin(phiB - a);
    const double dBottom = Distance(P3, C) * std::sin(phiB - a);
    const double dLeft = Distance(P2, C) * std::cos(phiA - a);
    const double dRight = Distance(P4, C) * std::cos(phiA - a);
    return {Point2D{C.x - c * dRight + s * dTop, C.y - s * dRight - c * dTop},
            Point2D{C.x + c * dLeft + s * dTop, C.y + s * dLeft - c * dTop},
            Point2D{C.x + c * dLeft - s * dBottom, C.y + s * dLeft + c * dBottom},
            Point2D{C.x - c * dRight - s * dBottom, C.y - s * dRight + c * dBottom}};
}

// Features 7-15 of the landmark shapes, from the head top and the top point of
// the face outline.
Point2D Face::CalculateOutlineFeature(int feature, const Point2D& headTop, const Point2D& faceTop) const
{
    if (feature == QX_DREVANT_FACE_FEATURE_HEAD_TOP) return headTop;
    // The head outline is built for every feature, so a degenerate head layout throws even for a
    // face-outline corner. The face outline is built only for the face-outline range, whose cases
    // are the only ones that read it.
    const double theta = EyeLineAngle();
    const Point2D left = Named(FacePoints::POINT_LEFT_EAR), chin = Named(FacePoints::POINT_CHIN),
                  right = Named(FacePoints::POINT_RIGHT_EAR);
    const std::vector<Point2D> head = CalculateOutlinePoints(headTop, left, chin, right, theta);
    std::vector<Point2D> face;
    if (feature >= QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_TOP_LEFT &&
        feature <= QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_BOTTOM_RIGHT)
        face = CalculateOutlinePoints(faceTop, left, chin, right, theta);
    switch (feature) {
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_TOP_LEFT: return face[1];
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_TOP_RIGHT: return face[0];
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_BOTTOM_LEFT: return face[2];
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_BOTTOM_RIGHT: return face[3];
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_LEFT: return head[1];
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_RIGHT: return head[0];
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_LEFT: return head[2];
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_RIGHT: return head[3];
    default: throw DrevantException(QX_DREVANT_E_INVALID_FEATURE);
    }
}

// The head top of the 68- and 39-point shapes: one and a half eye distances
// above the eye midpoint, perpendicular to the eye line.
static Point2D HeadTopFromEyes(const Point2D& L, const Point2D& R)
{
    // (sin t, -cos t) is the eye line turned a quarter turn toward smaller y. For example,
    // L=(140,100) and R=(100,100) give d=40, t=0 and a head top at (120, 40).
    const double d = std::hypot(L.x - R.x, L.y - R.y);
    const double t = std::atan2(L.y - R.y, L.x - R.x);
    return Point2D{(L.x + R.x) / 2 + 1.5 * d * std::sin(t), (L.y + R.y) / 2 - 1.5 * d * std::cos(t)};
}

static Point2D FaceTop(const Point2D& L, const Point2D& R, const Shape2D& shape, uint32_t a, uint32_t b)
{
    // The face top is centred horizontally on the eye midpoint and takes the smaller y, the higher
    // in the image, of the two shape points.
    return Point2D{(L.x + R.x) / 2, std::min(shape.getPoint(a).y, shape.getPoint(b).y)};
}

Point2D Face::CalculateFeatureLocation91Points(int feature) const
{
    const Shape2D& s = *detection_.shape;
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    // Point 87 serves as the head top here, while the 68- and 39-point versions derive it from the
    // eyes.
    return CalculateOutlineFeature(feature, s.getPoint(87), FaceTop(L, R, s, 2, 10));
}

Point2D Face::CalculateFeatureLocation68Points(int feature) const
{
    const Shape2D& s = *detection_.shape;
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    return CalculateOutlineFeature(feature, HeadTopFromEyes(L, R), FaceTop(L, R, s, 19, 24));
}

Point2D Face::CalculateFeatureLocation39Points(int feature) const
{
    const Shape2D& s = *detection_.shape;
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    return CalculateOutlineFeature(feature, HeadTopFromEyes(L, R), FaceTop(L, R, s, 5, 8));
}

Point2D Face::CalculateFeatureLocation7Points(int feature) const
{
    const Point2D L = Named(FacePoints::POINT_LEFT_EYE), R = Named(FacePoints::POINT_RIGHT_EYE);
    const Point2D B0 = Named(FacePoints::POINT_FACE_TOP_LEFT), B1 = Named(FacePoints::POINT_FACE_BOTTOM_RIGHT);
    const double d = std::hypot(L.x - R.x, L.y - R.y);
    // The face outline top is half an eye distance above the higher eye; for example, eyes at
    // (140,100) and (100,100) give d=40 and yTop=80. Left features take x from B1 and right ones
    // from B0, and the face and head bottoms coincide.
    const double yTop = std::min(L.y, R.y) - 0.5 * d;
    switch (feature) {
    case QX_DREVANT_FACE_FEATURE_HEAD_TOP: return Point2D{(L.x + R.x) / 2, B0.y};
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_TOP_LEFT: return Point2D{B1.x, yTop};
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_TOP_RIGHT: return Point2D{B0.x, yTop};
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_BOTTOM_LEFT: return B1;
    case QX_DREVANT_FACE_FEATURE_FACE_OUTLINE_BOTTOM_RIGHT: return Point2D{B0.x, B1.y};
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_LEFT: return Point2D{B1.x, B0.y};
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_RIGHT: return B0;
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_LEFT: return B1;
    case QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_RIGHT: return Point2D{B0.x, B1.y};
    default: throw DrevantException(QX_DREVANT_E_UNSUPPORTED_IN_MOBILE_MODE);
    }
}

Rect<int> Face::MakeRegionRect(int first, int last) const
{
    const Shape2D& s = *detection_.shape;
    // Bounds start at opposite infinities so the first point sets them. An empty range (first >=
    // last) leaves them infinite, and Trunc saturates them to the int limits.
    double minX = std::numeric_limits<double>::infinity(), minY = minX, maxX = -minX, maxY = -minX;
    // The range is half-open and excludes point last, so MakeHeadRect's (0, 90) spans points 0 to
    // 89.
    for (int i = first; i < last; ++i) {
        const Point2D p = s.getPoint(uint32_t(i));
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    Rect<int> r;
    // Each bound is rounded by adding 0.5 and truncating, and width and height count both edge
    // pixels. For example, x from 10.4 to 20.6 gives r.x=10 and width 21 + 1 - 10 = 12.
    r.x = Trunc(minX + 0.5);
    r.y = Trunc(minY + 0.5);
    r.width = Trunc(double(Trunc(maxX + 0.5)) + 1 - r.x);
    r.height = Trunc(double(Trunc(maxY + 0.5)) - r.y + 1);
    return r;
}

Rect<int> Face::MakeHeadRect() const
{
    Rect<int> r;
    switch (ShapePointCount()) {
    case 91: return MakeRegionRect(0, 90);
    case 68:
    case 39: {
        const Point2D top = GetFeatureLocation(QX_DREVANT_FACE_FEATURE_HEAD_TOP);
        const Point2D left = Named(FacePoints::POINT_LEFT_EAR), right = Named(FacePoints::POINT_RIGHT_EAR);
        const Point2D chin = Named(FacePoints::POINT_CHIN);
        // The box runs from the right ear's x to the left ear's x and from the head top to the
        // chin, both inclusive. The width is positive only when the left ear has the larger x; for
        // example, ears at 50.7 and 150.2 give x=50 and width 100.
        r.x = Trunc(right.x);
        r.y = Trunc(top.y);
        r.width = Trunc(left.x - right.x + 1);
        r.height = Trunc(chin.y - top.y + 1);
        return r;
    }
    case 9: {
        const Point2D A = GetFeatureLocation(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_TOP_RIGHT);
        const Point2D B = GetFeatureLocation(QX_DREVANT_FACE_FEATURE_HEAD_OUTLINE_BOTTOM_LEFT);
        r.x = Trunc(A.x);
        r.y = Trunc(A.y);
        r.width = Trunc(B.x - A.x);
        r.height = Trunc(B.y - A.y);
        return r;
    }
    // Any other point count gives a default-constructed Rect.
    default: return r;
    }
}

Rect<int> Face::GetRegion(int region) const
{
    // Regions 0 to 3 index the table rows below, while regions 4 and 5 skip the loop and get the
    // head rectangle.
    if (region < 0 || region > 5) throw DrevantException(QX_DREVANT_E_INVALID_BOX_TYPE);
    static const int k91[4][2] = {{24, 31}, {16, 23}, {32, 46}, {47, 58}};
    static const int k68[4][2] = {{42, 47}, {36, 41}, {27, 35}, {48, 59}};
    static const int k39[4][2] = {{24, 29}, {18, 23}, {9, 17}, {30, 38}};
    const uint32_t n = ShapePointCount();
    // Only the first pass can return. For a point count without a table, such as 9, every row is
    // passed over and the head rectangle is returned.
    for (int k = region; k <= 3; ++k) {
        if (n == 91) return MakeRegionRect(k91[k][0], k91[k][1]);
        if (n == 68) return MakeRegionRect(k68[k][0], k68[k][1]);
        if (n == 39) return MakeRegionRect(k39[k][0], k39[k][1]);
    }
    return MakeHeadRect();
}

Point2D Face::CalculateEyeCenter(const Shape2D& shape, int first, int last)
{
    // Averages the inclusive range first to last, so first must not exceed last; for example,
    // points 36 to 41 give n = 6.
    Point2D sum;
    for (int i = first; i <= last; ++i) {
        const Point2D p = shape.getPoint(uint32_t(i));
        sum.x += p.x;
        sum.y += p.y;
    }
    const double n = last - first + 1;
    return Point2D{sum.x / n, sum.y / n};
}

Point2D Face::CalculateMouthCenter(const Shape2D& shape, int i, int j)
{
    const Point2D a = shape.getPoint(uint32_t(i)), b = shape.getPoint(uint32_t(j));
    return Point2D{(a.x + b.x) / 2, (a.y + b.y) / 2};
}

}  // namespace DrevantApi
}  // namespace Quelix
