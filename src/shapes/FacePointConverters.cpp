/*
 * Turns a fitted shape into face points and face points back into a shape. Each
 * shape-to-face-points converter picks or averages landmarks of its own point layout for the seven
 * named points from the left eye to the right ear, lets start copy them and the whole shape into a
 * FacePoints, then derives the face box corners from the eye distance and those points. The
 * reverse converters need a FacePoints and read either its trailing shape or its box corners. Both
 * parse functions match an element name exactly and return null for any other.
 */
#include "shapes/FacePointConverters.h"

#include "core/XMLIterator.h"
#include "features/Require.h"
#include "shapes/Shape2D.h"
#include "shapes/FacePoints.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace {
// Average of the listed points; every index must be below the shape's point count.
Point2D mean(const Shape2D& s, std::initializer_list<uint32_t> indexes)
{
    Point2D m;
    for (uint32_t i : indexes) {
        const Point2D p = s.getPoint(i);
        m.x += p.x;
        m.y += p.y;
    }
    m.x /= indexes.size();
    m.y /= indexes.size();
    return m;
}

double distance(const Point2D& a, const Point2D& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Face points of a shape: named points 2 to 8 as given, the shape from index 9.
AutoIObjectPtr<FacePoints> start(const Shape2D& s, const Point2D named[7])
{
    const uint32_t n = s.getPointCount();
    AutoIObjectPtr<FacePoints> fp(new FacePoints(n + FacePoints::NAMED_POINTS));
    // Named points 2 to 8 take named[0] to named[6] in enum order (left eye, right eye, mouth,
    // nose, chin, left ear, right ear); corners 0 and 1 are not set here, and each converter fills
    // them afterwards.
    for (int k = 0; k < 7; ++k) (*fp)[uint32_t(2 + k)] = named[k];
    for (uint32_t i = 0; i < n; ++i) (*fp)[FacePoints::NAMED_POINTS + i] = s.getPoint(i);
    return fp;
}

void requireFaceShape(const Shape2D& s, uint32_t minimum, const char* message)
{
    FEATURE_REQUIRE(s.getPointCount() >= minimum, message);
}
}  // namespace

// Takes points 0 and 1 as the eyes, 3 as the mouth and 2 as the nose. The box top sits 1.55 eye
// distances above the eyes' mean height: eyes at (40, 50) and (60, 50) give d 20 and a top y of
// 19; the box spans from the right ear's x to the left ear's x and down to the chin.
AutoIObjectPtr<FacePoints> S2FP_Mask9::produceFacePoints(const Shape2D& s) const
{
    requireFaceShape(s, 7, "S2FP_Mask9::produceFacePoints - shape of at least 7 points required");
    const Point2D named[7] = {s.getPoint(0), s.getPoint(1), s.getPoint(3), s.getPoint(2),
                              s.getPoint(4), s.getPoint(5), s.getPoint(6)};
    AutoIObjectPtr<FacePoints> fp = start(s, named);
    FacePoints& f = *fp;
    const double d = distance(f[FacePoints::POINT_LEFT_EYE], f[FacePoints::POINT_RIGHT_EYE]);
    const double eyeY = (f[FacePoints::POINT_LEFT_EYE].y + f[FacePoints::POINT_RIGHT_EYE].y) / 2;
    f[FacePoints::POINT_FACE_TOP_LEFT] = Point2D{f[FacePoints::POINT_RIGHT_EAR].x, eyeY - 1.55 * d};
    f[FacePoints::POINT_FACE_BOTTOM_RIGHT] = Point2D{f[FacePoints::POINT_LEFT_EAR].x, f[FacePoints::POINT_CHIN].y};
    return fp;
}

// Index 87 is the highest point read, hence the 88-point minimum. The box top takes point 87's y,
// and the bottom is the mouth's y plus 0.9 eye distances unless the chin is higher: d 20, mouth y
// 100 and chin y 125 give min(118, 125) = 118.
AutoIObjectPtr<FacePoints> S2FP_Mask91::produceFacePoints(const Shape2D& s) const
{
    requireFaceShape(s, 88, "S2FP_Mask91::produceFacePoints - shape of at least 88 points required");
    const Point2D named[7] = {mean(s, {24, 25, 26, 27, 28, 29, 30, 31}),
                              mean(s, {16, 17, 18, 19, 20, 21, 22, 23}),
                              s.getPoint(61),
                              s.getPoint(39),
                              s.getPoint(75),
                              s.getPoint(67),
                              s.getPoint(83)};
    AutoIObjectPtr<FacePoints> fp = start(s, named);
    FacePoints& f = *fp;
    const double d = distance(f[FacePoints::POINT_LEFT_EYE], f[FacePoints::POINT_RIGHT_EYE]);
    f[FacePoints::POINT_FACE_TOP_LEFT] = Point2D{f[FacePoints::POINT_RIGHT_EAR].x, s.getPoint(87).y};
    f[FacePoints::POINT_FACE_BOTTOM_RIGHT] = Point2D{
        f[FacePoints::POINT_LEFT_EAR].x, std::min(f[FacePoints::POINT_MOUTH].y + 0.9 * d, f[FacePoints::POINT_CHIN].y)};
    return fp;
}

// Only 68- and 39-point layouts are accepted; the flag chooses each layout's index set, and the
// right ear is point 1 in both. The box bottom uses the single point 62 (or 34) rather than the
// averaged mouth.
AutoIObjectPtr<FacePoints> S2FP_Mask68::produceFacePoints(const Shape2D& s) const
{
    const uint32_t n = s.getPointCount();
    if (n != 68 && n != 39) throw std::runtime_error("Invalid number of shape points");
    const bool full = n == 68;
    const Point2D named[7] = {full ? mean(s, {43, 44, 46, 47}) : mean(s, {25, 26, 28, 29}),
                              full ? mean(s, {37, 38, 40, 41}) : mean(s, {19, 20, 22, 23}),
                              full ? mean(s, {62, 66}) : mean(s, {34, 37}),
                              s.getPoint(full ? 30 : 12),
                              s.getPoint(full ? 8 : 2),
                              s.getPoint(full ? 15 : 3),
                              s.getPoint(1)};
    AutoIObjectPtr<FacePoints> fp = start(s, named);
    FacePoints& f = *fp;
    const double d = distance(f[FacePoints::POINT_LEFT_EYE], f[FacePoints::POINT_RIGHT_EYE]);
    const double eyeY = (f[FacePoints::POINT_LEFT_EYE].y + f[FacePoints::POINT_RIGHT_EYE].y) / 2;
    f[FacePoints::POINT_FACE_TOP_LEFT] = Point2D{f[FacePoints::POINT_RIGHT_EAR].x, eyeY - 1.55 * d};
    f[FacePoints::POINT_FACE_BOTTOM_RIGHT] = Point2D{
        f[FacePoints::POINT_LEFT_EAR].x, std::min(s.getPoint(full ? 62 : 34).y + 0.9 * d, f[FacePoints::POINT_CHIN].y)};
    return fp;
}

// A FacePoints of nine points or fewer has no shape and fails the second requirement.
AutoIObjectPtr<Shape2D> P2D2Shape_Face::produceShape(const Array<Point2D>& points) const
{
    const FacePoints* fp = dynamic_cast<const FacePoints*>(&points);
    FEATURE_REQUIRE(fp != nullptr, "P2D2Shape_Face::produceShape - Invalid Point2DArray provided");
    AutoIObjectPtr<Shape2D> shape(Shape2D::create());
    FEATURE_REQUIRE(fp->getShape(*shape), "P2D2Shape_Face::produceShape - Invalid FacePoints provided");
    return shape;
}

// Corners go top-left, bottom-left, bottom-right, top-right, with both anchors on point 0.
AutoIObjectPtr<Shape2D> P2D2Shape_FaceRectangle::produceShape(const Array<Point2D>& points) const
{
    const FacePoints* fp = dynamic_cast<const FacePoints*>(&points);
    FEATURE_REQUIRE(fp != nullptr, "P2D2Shape_FaceRectangle::produceShape - Invalid Point2DArray provided");
    const Point2D tl = (*fp)[FacePoints::POINT_FACE_TOP_LEFT], br = (*fp)[FacePoints::POINT_FACE_BOTTOM_RIGHT];
    AutoIObjectPtr<Shape2D> shape(Shape2D::create());
    shape->setPointCount(4);
    shape->setPoint(0, tl);
    shape->setPoint(1, Point2D{tl.x, br.y});
    shape->setPoint(2, br);
    shape->setPoint(3, Point2D{br.x, tl.y});
    shape->setAnchorPointIndexes(0, 0);
    return shape;
}

AutoIObjectPtr<IShapeToFacePoints> parseS2FP(IXMLIterator& it, void*)
{
    const char* name = it.getName();
    if (std::strcmp(name, "S2FP_Mask91") == 0) return AutoIObjectPtr<IShapeToFacePoints>(S2FP_Mask91::create());
    if (std::strcmp(name, "S2FP_Mask9") == 0) return AutoIObjectPtr<IShapeToFacePoints>(S2FP_Mask9::create());
    if (std::strcmp(name, "S2FP_Mask68") == 0) return AutoIObjectPtr<IShapeToFacePoints>(S2FP_Mask68::create());
    return AutoIObjectPtr<IShapeToFacePoints>();
}

namespace {
typedef IPoint2DArrayToShape* (*P2D2ShapeMaker)();
struct P2D2ShapeRow {
    const char* name;
    P2D2ShapeMaker make;
};
// Searched in order by exact name; a new converter needs a row here.
const P2D2ShapeRow parseP2D2Shape_Table[] = {
    {"P2D2Shape_Face", []() -> IPoint2DArrayToShape* { return P2D2Shape_Face::create(); }},
    {"P2D2Shape_FaceRectangle", []() -> IPoint2DArrayToShape* { return P2D2Shape_FaceRectangle::create(); }},
};
}  // namespace

AutoIObjectPtr<IPoint2DArrayToShape> parseP2D2Shape(IXMLIterator& it, void*)
{
    for (const P2D2ShapeRow& row : parseP2D2Shape_Table)
        if (std::strcmp(it.getName(), row.name) == 0) return AutoIObjectPtr<IPoint2DArrayToShape>(row.make());
    return AutoIObjectPtr<IPoint2DArrayToShape>();
}
