// Landmark shapes. A Shape2D keeps its n points as 2n doubles, all x values first
// and then all y values, the order in which shape spaces store their modes.
#pragma once

#include "core/IObject.h"
#include "core/Matrix2D.h"
#include "core/Point2D.h"

#include <cstdint>
#include <vector>

class ShapeTopology;
class DeltaShape2D;
class Image;
class XMLElement;
namespace NEWMAT {
class Matrix;
}

class Shape2D : public ICloneable {
public:
    static Shape2D* create();
    void destroy() override;
    Shape2D* clone() const override;
    ~Shape2D() override;
    Shape2D();
    Shape2D(const Shape2D& other);
    Shape2D& operator=(const Shape2D& other);

    uint32_t getPointCount() const { return count_; }
    // n points at (0, 0); anchors and topology are kept.
    void setPointCount(uint32_t n);
    Point2D getPoint(uint32_t i) const { return Point2D{coords_[i], coords_[count_ + i]}; }
    void setPoint(uint32_t i, const Point2D& p)
    {
        coords_[i] = p.x;
        coords_[count_ + i] = p.y;
    }
    void getAnchorPointIndexes(uint32_t& a1, uint32_t& a2) const
    {
        a1 = anchor1_;
        a2 = anchor2_;
    }
    void setAnchorPointIndexes(uint32_t a1, uint32_t a2)
    {
        anchor1_ = a1;
        anchor2_ = a2;
    }
    const ShapeTopology* getTopology() const { return topology_; }
    void setTopology(const ShapeTopology* topology) { topology_ = topology; }

    double* toDoubleArray() { return coords_.data(); }
    const double* toDoubleArray() const { return coords_.data(); }
    // count doubles, x block then y block (count even).
    void fromDoubleArray(const double* values, uint32_t count);

    double minX() const;
    double maxX() const;
    double minY() const;
    double maxY() const;
    // The points' box enlarged by 10 % of the extent on every side (x, y, width,
    // height truncated toward zero).
    void getLimits(int& x, int& y, int& width, int& height) const;
    void barycentre(double& x, double& y) const;
    Point2D barycentre() const;
    void translate(const Vector2D& v);
    void rotate(double angle, bool aboutCentroid);
    void scale(double s, bool aboutCentroid);
    void scale(double sx, double sy, bool aboutCentroid);
    void transform(const Matrix2D& m);
    void transformCustomOffset(const Matrix2D& m, const Vector2D& v);
    Shape2D* transformed(const Matrix2D& m) const;
    Shape2D* transformedCustomOffset(const Matrix2D& m, const Vector2D& v) const;
    double size() const;
    double norm() const;
    void normalize();
    void absToRel(double w, double h);
    void relToAbs(double w, double h);
    // The angle that best rotates `other` onto this shape.
    double getRotation(const Shape2D& other) const;
    // Unit normal at landmark i from its topology neighbours.
    Vector2D getNormal(uint32_t i) const;

    Shape2D& operator+=(const DeltaShape2D& delta);

private:
    std::vector<double> coords_;  // x block then y block
    uint32_t count_ = 0;
    uint32_t anchor1_ = 0, anchor2_ = 0;
    const ShapeTopology* topology_ = nullptr;
};

class DeltaShape2D : public ICloneable {
public:
    static DeltaShape2D* create();
    void destroy() override;
    DeltaShape2D* clone() const override;
    ~DeltaShape2D() override;
    DeltaShape2D();
    DeltaShape2D(const DeltaShape2D& other);
    DeltaShape2D& operator=(const DeltaShape2D& other);

    uint32_t getVectorCount() const { return count_; }
    void setVectorCount(uint32_t n);
    Vector2D getVector(uint32_t i) const { return Vector2D{coords_[i], coords_[count_ + i]}; }
    void setVector(uint32_t i, const Vector2D& v)
    {
        coords_[i] = v.x;
        coords_[count_ + i] = v.y;
    }
    double* toDoubleArray() { return coords_.data(); }
    const double* toDoubleArray() const { return coords_.data(); }
    void fromDoubleArray(const double* values, uint32_t count);
    // The sum of the squares of all components.
    double norm2() const;

private:
    std::vector<double> coords_;  // x block then y block
    uint32_t count_ = 0;
};

// n points in 3-D (an n x 3 matrix, row i = point i).
class Shape3D : public ICloneable {
public:
    static Shape3D* create();
    void destroy() override;
    Shape3D* clone() const override;
    ~Shape3D() override;
    Shape3D();
    Shape3D(const Shape3D& other);
    Shape3D& operator=(const Shape3D& other);

    uint32_t getPointCount() const;
    void setPointCount(uint32_t n);
    Point3D getPoint(uint32_t i) const;
    void setPoint(uint32_t i, const Point3D& p);
    double minX() const;
    double maxX() const;
    double minY() const;
    double maxY() const;
    double minZ() const;
    double maxZ() const;
    Point3D barycentre() const;
    const NEWMAT::Matrix& matrix() const { return *points_; }

private:
    double extreme(int column, bool largest) const;
    NEWMAT::Matrix* points_;
};

// A new n x 3 matrix of the points, row by row; the caller owns it.
NEWMAT::Matrix* Shape3DToMatrix(const Shape3D& shape);

// a - b: a's points minus b's (the same point count).
DeltaShape2D* operator-(const Shape2D& a, const Shape2D& b);
// shape + delta: no topology, anchors 0 and 0.
Shape2D* operator+(const Shape2D& shape, const DeltaShape2D& delta);

// The least-squares similarity that maps `from` onto `to`.
Matrix2D GetTransform(const Shape2D& from, const Shape2D& to);
// The similarity that maps shape point i1 onto P1 and point i2 onto P2.
Matrix2D GetTransform(const Shape2D& shape, uint32_t i1, uint32_t i2, const Point2D& P1, const Point2D& P2);
// The unit normal at p from its neighbours a (previous) and b (next), either absent.
Vector2D GetProfileDirection(const Point2D* p, const Point2D* a, const Point2D* b);

// Landmark point files ("version: 1", "n_points: n", "{", "x y" lines, "}").
bool ShapeToPtsFile(const char* path, const Shape2D& shape);
bool ShapeFromPtsFile(const char* path, Shape2D& shape);
bool ShapeToPtsFile(const char* path, const Shape3D& shape);
bool ShapeFromPtsFile(const char* path, Shape3D& shape);

AutoIObjectPtr<XMLElement> Shape2DToXmlElement(const Shape2D& shape);
AutoIObjectPtr<XMLElement> Shape3DToXmlElement(const Shape3D& shape);

// Debug drawings (OpenCV drawing on the wrapped image).
void ShapeToImage(Image& image, const Shape2D& shape);
void ShapeToImage(const char* path, const Shape2D& shape);
void ShapeTopologyAsImage(Image& image, const Shape2D& shape, bool drawIndexes, double normalLength);
void ShapeTopologyAsImage(const Image& image, const Shape2D& shape, bool drawIndexes, double normalLength,
                          Image& result);
void SaveShapeTopologyAsImage(const char* path, const Image& image, const Shape2D& shape, bool drawIndexes,
                              double normalLength);
