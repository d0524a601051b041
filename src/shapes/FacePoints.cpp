/*
 * Checked access, named-point lookup and shape extraction for a face-point set whose first nine
 * entries are the named points.
 */
#include "shapes/FacePoints.h"

#include "shapes/Shape2D.h"

#include <cmath>
#include <stdexcept>

FacePoints::FacePoints() : FacePoints(NAMED_POINTS) {}

// Asking for fewer than nine still gives nine, so every named index exists.
FacePoints::FacePoints(uint32_t count) { recreate(count < NAMED_POINTS ? NAMED_POINTS : count); }

Point2D FacePoints::at(uint32_t index) const
{
    if (index >= getCount()) throw std::runtime_error("Index out of bounds");
    return (*this)[index];
}

bool FacePoints::getPoint(Point2D& out, PointType type) const
{
    out = at(static_cast<uint32_t>(type));
    return true;
}

bool FacePoints::setPoint(const Point2D& p, uint32_t index)
{
    if (index >= getCount()) throw std::runtime_error("Index out of bounds");
    (*this)[index] = p;
    return true;
}

bool FacePoints::named(Point2D& out, PointType type) const
{
    out = at(static_cast<uint32_t>(type));
    return out.x != 0.0 && out.y != 0.0;
}

// Example: 77 points give a 68-point shape from indexes 9 to 76; exactly nine give false.
bool FacePoints::getShape(Shape2D& out) const
{
    if (getCount() <= NAMED_POINTS) return false;
    const uint32_t n = getCount() - NAMED_POINTS;
    out.setPointCount(n);
    for (uint32_t i = 0; i < n; ++i) out.setPoint(i, (*this)[NAMED_POINTS + i]);
    out.setAnchorPointIndexes(anchor1, anchor2);
    return true;
}

// Stores and returns the Euclidean distance between a and b.
double FacePoints::setSize(const Point2D& a, const Point2D& b)
{
    size = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    return size;
}
