// The named points of one face (box corners, eyes, mouth, nose, chin, ears)
// followed by the points of its fitted shape, with faceness, frontalness, size
// and the mouth-found flag.
#pragma once

#include "core/Array.h"
#include "core/Point2D.h"

#include <cstdint>

class Shape2D;

class FacePoints : public Array<Point2D> {
public:
    enum PointType {
        POINT_FACE_TOP_LEFT = 0,
        POINT_FACE_BOTTOM_RIGHT = 1,
        POINT_LEFT_EYE = 2,
        POINT_RIGHT_EYE = 3,
        POINT_MOUTH = 4,
        POINT_NOSE = 5,
        POINT_CHIN = 6,
        POINT_LEFT_EAR = 7,
        POINT_RIGHT_EAR = 8
    };
    static const uint32_t NAMED_POINTS = 9;

    static FacePoints* create() { return new FacePoints(); }
    void destroy() override { delete this; }
    FacePoints* clone() const override { return new FacePoints(*this); }

    FacePoints();
    // A set of `count` points, all (0, 0) (at least the nine named points).
    explicit FacePoints(uint32_t count);

    uint32_t getPointCount() const { return getCount(); }
    // Checked access: std::runtime_error "Index out of bounds" past the last point.
    Point2D at(uint32_t index) const;
    using Array<Point2D>::operator[];
    Point2D& operator[](PointType type) { return (*this)[static_cast<uint32_t>(type)]; }
    const Point2D& operator[](PointType type) const { return (*this)[static_cast<uint32_t>(type)]; }
    bool getPoint(Point2D& out, PointType type) const;
    bool setPoint(const Point2D& p, uint32_t index);

    // Named points; false when the point is not found (either coordinate 0).
    bool getLeftEye(Point2D& out) const { return named(out, POINT_LEFT_EYE); }
    bool getRightEye(Point2D& out) const { return named(out, POINT_RIGHT_EYE); }
    bool getMouth(Point2D& out) const { return named(out, POINT_MOUTH); }
    bool getNose(Point2D& out) const { return named(out, POINT_NOSE); }
    bool getChin(Point2D& out) const { return named(out, POINT_CHIN); }
    bool getLeftEar(Point2D& out) const { return named(out, POINT_LEFT_EAR); }
    bool getRightEar(Point2D& out) const { return named(out, POINT_RIGHT_EAR); }

    // The points from index 9 on, with the two shape anchors; false (shape
    // unchanged) when there are none.
    bool getShape(Shape2D& out) const;

    double getFaceness() const { return faceness; }
    void setFaceness(double value) { faceness = value; }
    const Vector2D& getFrontalness() const { return frontalness; }
    void setFrontalness(const Vector2D& value) { frontalness = value; }
    double getSize() const { return size; }
    double setSize(const Point2D& a, const Point2D& b);
    void getShapeAnchors(uint32_t& a1, uint32_t& a2) const
    {
        a1 = anchor1;
        a2 = anchor2;
    }
    bool getMouthFound() const { return mouthFound; }
    void setMouthFound(bool value) { mouthFound = value; }

private:
    bool named(Point2D& out, PointType type) const;

    double faceness = 0.0;
    Vector2D frontalness;
    uint32_t anchor1 = 16;
    uint32_t anchor2 = 28;
    double size = 0.0;
    bool mouthFound = false;
};
