// Placing a model's mean shape on a detected face: from the face box and, when
// found, the eyes and the mouth. Face points arrive as an Array<Point2D>; a point
// with x or y exactly 0 counts as not found.
#pragma once

#include "core/Array.h"
#include "core/Matrix2D.h"
#include "core/Point2D.h"
#include "image/Rect.h"

class Shape2D;
class Image;

// Abstract initializer: initializeShape writes a placement matrix and a search rectangle for the
// mean shape from the face points and the image, and clone returns this same interface type.
class IShapeInitializer : public ICloneable {
public:
    IShapeInitializer* clone() const override = 0;
    virtual void initializeShape(Matrix2D& placement, Rect<int>& searchRect, const Shape2D& meanShape,
                                 const Array<Point2D>& facePoints, const Image& image) const = 0;
    // out = (left eye, right eye).
    virtual void getNormalizationPoints(Array<Point2D>& out, const Array<Point2D>& facePoints) const = 0;
    // Out-parameters topLeft and bottomRight receive the face box derived from the two eye
    // positions.
    virtual void getFaceFromEyes(Point2D& topLeft, Point2D& bottomRight, const Point2D& leftEye,
                                 const Point2D& rightEye) const = 0;
};

// Holds six uint32_t indexes, all 0 by default, and double coefficients that are read and written
// only through the accessor pairs the macro below generates.
class SI_FaceFromEyes : public IShapeInitializer {
public:
    static SI_FaceFromEyes* create();
    void destroy() override;
    SI_FaceFromEyes* clone() const override;
    void initializeShape(Matrix2D& placement, Rect<int>& searchRect, const Shape2D& meanShape,
                         const Array<Point2D>& facePoints, const Image& image) const override;
    void getNormalizationPoints(Array<Point2D>& out, const Array<Point2D>& facePoints) const override;
    void getFaceFromEyes(Point2D& topLeft, Point2D& bottomRight, const Point2D& leftEye,
                         const Point2D& rightEye) const override;
    void GetEyesFromFace(Point2D& leftEye, Point2D& rightEye, const Point2D& topLeft, const Point2D& bottomRight) const;

    void setTopLeftIndex(unsigned i) { tl_ = i; }
    void setBottomRightIndex(unsigned i) { br_ = i; }
    void setLeftEyeIndex(unsigned i) { le_ = i; }
    void setRightEyeIndex(unsigned i) { re_ = i; }
    void setLeftEyeShapeIndex(unsigned i) { leShape_ = i; }
    void setRightEyeShapeIndex(unsigned i) { reShape_ = i; }
// Expands to a getter and setter pair for one double field. The macro stays defined through
// SI_FaceFromEyesMouth, which uses it too, and is undefined after that last use, so it does not
// reach past this header.
#define QX_COEFFICIENT(Name, field)            \
    double get##Name() const { return field; } \
    void set##Name(double v) { field = v; }
    QX_COEFFICIENT(KTop, kTop_)
    QX_COEFFICIENT(KBottom, kBottom_)
    QX_COEFFICIENT(KLateral, kLateral_)
    QX_COEFFICIENT(KXOffset, kXOffset_)
    QX_COEFFICIENT(KYOffset, kYOffset_)
    QX_COEFFICIENT(KTopNoEyes, kTopNoEyes_)
    QX_COEFFICIENT(KBottomNoEyes, kBottomNoEyes_)
    QX_COEFFICIENT(KLateralNoEyes, kLateralNoEyes_)
    QX_COEFFICIENT(KXR, KXR_)
    QX_COEFFICIENT(KXL, KXL_)
    QX_COEFFICIENT(KYR, KYR_)
    QX_COEFFICIENT(KYL, KYL_)

protected:
    // Protected, so instances come from create() or from a derived class; the copy constructor is
    // memberwise and copies every index and coefficient.
    SI_FaceFromEyes() = default;
    SI_FaceFromEyes(const SI_FaceFromEyes&) = default;
    // Whether both eyes are found; then their adjusted positions and distance
    // frame (rotation of the eye line) are filled in.
    bool adjustedEyes(const Array<Point2D>& facePoints, Point2D& left, Point2D& right, double& distance,
                      Matrix2D& frame) const;
    // Static, so it reads no index or coefficient of the object: its result depends only on its
    // arguments.
    static Point2D offsetAlongEyes(const Point2D& p, double u, double v, double distance, const Matrix2D& frame);

    // All six indexes default to 0, so an index never set refers to the first entry.
    uint32_t tl_ = 0, br_ = 0, le_ = 0, re_ = 0, leShape_ = 0, reShape_ = 0;
    double kTop_ = 1.0, kBottom_ = 2.5, kLateral_ = 1.0, kXOffset_ = 0, kYOffset_ = 0;
    double kTopNoEyes_ = 0.25, kBottomNoEyes_ = 0.25, kLateralNoEyes_ = 0.15;
    // KXL_ defaults to 1 - 0.314 = 0.686, so KXR_ + KXL_ = 1, while both Y coefficients start
    // equal at 0.38.
    double KXR_ = 0.314, KXL_ = 1 - 0.314, KYR_ = 0.38, KYL_ = 0.38;
};

// Adds a mouth index pair and two mouth offset coefficients to the eye-based initializer; it
// overrides initializeShape and the lifecycle methods and inherits the eye helpers.
class SI_FaceFromEyesMouth : public SI_FaceFromEyes {
public:
    static SI_FaceFromEyesMouth* create();
    void destroy() override;
    SI_FaceFromEyesMouth* clone() const override;
    void initializeShape(Matrix2D& placement, Rect<int>& searchRect, const Shape2D& meanShape,
                         const Array<Point2D>& facePoints, const Image& image) const override;
    void setMouthIndex(unsigned i) { mouth_ = i; }
    void setMouthShapeIndex(unsigned i) { mouthShape_ = i; }
    QX_COEFFICIENT(KXOffsetMouth, kXOffsetMouth_)
    QX_COEFFICIENT(KYOffsetMouth, kYOffsetMouth_)
#undef QX_COEFFICIENT

private:
    // Private, so instances come only from this class's own members such as create().
    SI_FaceFromEyesMouth() = default;
    SI_FaceFromEyesMouth(const SI_FaceFromEyesMouth&) = default;
    uint32_t mouth_ = 0, mouthShape_ = 0;
    double kXOffsetMouth_ = 0, kYOffsetMouth_ = 0;
};

// Maps one 2D shape onto another: applyTransform reads in and writes the result into out.
class IShapeTransformer : public ICloneable {
public:
    IShapeTransformer* clone() const override = 0;
    virtual void applyTransform(Shape2D& out, const Shape2D& in) const = 0;
};

// The 91-point face shape without its head-top arc: points 0 to 83.
class ST_FaceWithoutCrown : public IShapeTransformer {
public:
    static ST_FaceWithoutCrown* create();
    void destroy() override;
    ST_FaceWithoutCrown* clone() const override;
    void applyTransform(Shape2D& out, const Shape2D& in) const override;
};
