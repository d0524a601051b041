// Converters between a fitted shape and the face points of a face, and their
// element factories (parseS2FP, parseP2D2Shape).
#pragma once

#include "vuzadozuru/ObjectFinder.h"

#define QX_STATELESS_CONVERTER(Name, Base)           \
    class Name : public Base {                       \
    public:                                          \
        static Name* create() { return new Name(); } \
        void destroy() override { delete this; }     \
        Name* clone() const override { return new Name(); }

QX_STATELESS_CONVERTER(S2FP_Mask9, IShapeToFacePoints)
uint32_t getShapePointsNumber() const override { return 9; }
AutoIObjectPtr<FacePoints> produceFacePoints(const Shape2D& shape) const override;
}
;

QX_STATELESS_CONVERTER(S2FP_Mask91, IShapeToFacePoints)
uint32_t getShapePointsNumber() const override { return 91; }
AutoIObjectPtr<FacePoints> produceFacePoints(const Shape2D& shape) const override;
}
;

QX_STATELESS_CONVERTER(S2FP_Mask68, IShapeToFacePoints)
uint32_t getShapePointsNumber() const override { return 68; }
AutoIObjectPtr<FacePoints> produceFacePoints(const Shape2D& shape) const override;
}
;

QX_STATELESS_CONVERTER(P2D2Shape_Face, IPoint2DArrayToShape)
AutoIObjectPtr<Shape2D> produceShape(const Array<Point2D>& points) const override;
}
;

QX_STATELESS_CONVERTER(P2D2Shape_FaceRectangle, IPoint2DArrayToShape)
AutoIObjectPtr<Shape2D> produceShape(const Array<Point2D>& points) const override;
}
;

#undef QX_STATELESS_CONVERTER

AutoIObjectPtr<IShapeToFacePoints> parseS2FP(IXMLIterator& it, void* handle);
// Gives the shape-model parsers parseS2FP, which error-checking models name among
// their parts (the shape models cannot call into the face finder themselves).
void RegisterShapeToFacePointsParser();
AutoIObjectPtr<IPoint2DArrayToShape> parseP2D2Shape(IXMLIterator& it, void* handle);
