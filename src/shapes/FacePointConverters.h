// Converters between a fitted shape and the named points of a face, and their
// element factories (parseS2FP, parseP2D2Shape). The face finder applies them to
// every face it reports; error-checking shape models hold one among their parts.
#pragma once

#include "core/Array.h"
#include "core/IObject.h"
#include "core/Point2D.h"

#include <cstdint>

class FacePoints;
class IXMLIterator;
class Shape2D;

class IShapeToFacePoints : public ICloneable {
public:
    IShapeToFacePoints* clone() const override = 0;
    virtual uint32_t getShapePointsNumber() const = 0;
    virtual AutoIObjectPtr<FacePoints> produceFacePoints(const Shape2D& shape) const = 0;
};

class IPoint2DArrayToShape : public ICloneable {
public:
    IPoint2DArrayToShape* clone() const override = 0;
    virtual AutoIObjectPtr<Shape2D> produceShape(const Array<Point2D>& points) const = 0;
};

// A converter without state of its own: made, copied and released as a whole.
template <class Self, class Base> class StatelessConverter : public Base {
public:
    static Self* create() { return new Self(); }
    void destroy() override { delete this; }
    Base* clone() const override { return new Self(); }
};

class S2FP_Mask9 : public StatelessConverter<S2FP_Mask9, IShapeToFacePoints> {
public:
    uint32_t getShapePointsNumber() const override { return 9; }
    AutoIObjectPtr<FacePoints> produceFacePoints(const Shape2D& shape) const override;
};

class S2FP_Mask91 : public StatelessConverter<S2FP_Mask91, IShapeToFacePoints> {
public:
    uint32_t getShapePointsNumber() const override { return 91; }
    AutoIObjectPtr<FacePoints> produceFacePoints(const Shape2D& shape) const override;
};

class S2FP_Mask68 : public StatelessConverter<S2FP_Mask68, IShapeToFacePoints> {
public:
    uint32_t getShapePointsNumber() const override { return 68; }
    AutoIObjectPtr<FacePoints> produceFacePoints(const Shape2D& shape) const override;
};

class P2D2Shape_Face : public StatelessConverter<P2D2Shape_Face, IPoint2DArrayToShape> {
public:
    AutoIObjectPtr<Shape2D> produceShape(const Array<Point2D>& points) const override;
};

class P2D2Shape_FaceRectangle : public StatelessConverter<P2D2Shape_FaceRectangle, IPoint2DArrayToShape> {
public:
    AutoIObjectPtr<Shape2D> produceShape(const Array<Point2D>& points) const override;
};

// Null when the element names no converter of the family.
AutoIObjectPtr<IShapeToFacePoints> parseS2FP(IXMLIterator& it, void* handle);
AutoIObjectPtr<IPoint2DArrayToShape> parseP2D2Shape(IXMLIterator& it, void* handle);
