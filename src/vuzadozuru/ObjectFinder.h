// The interface of every face finder, and the two converter families the
// face-finder handle applies to each face a finder reports.
//
// Configurations of the face finder (one glossary for the names found around
// the library):
//   0 = "legacy" = FACE_ALGORITHM_PLUS = P_USING_FP_CONFIG: cascades, 91-point
//       active shape model, validator;
//   1 = "High Accuracy" = the landmark model file "FaceModelStandardv2.dat" =
//       FACE_ALGORITHM_DLIB = P_USING_FD_CONFIG: cascades, 68-point fit;
//   2 = "mobile" = "Lightweight" = FACE_ALGORITHM_SIMPLE = P_USING_FS_CONFIG:
//       cascades and validator, no landmark fit, 9-point shape.
#pragma once

#include "core/Array.h"
#include "core/IObject.h"
#include "core/Point2D.h"
#include "image/Rect.h"
#include "shapes/FacePointConverters.h"

#include <cstdint>

class Image;
class Shape2D;
class FacePoints;
class IXMLIterator;

typedef int FACE_DETECTION_MODE;

// A caller-given landmark for a fit to known points.
struct FaceKnownPoint {
    uint32_t index;
    double x;
    double y;
};

struct FaceBox {
    double left, top, right, bottom;
};

class IObjectFinder : public IObject {
public:
    virtual void setEyes(uint32_t leftX, uint32_t leftY, uint32_t rightX, uint32_t rightY)
    {
        (void)leftX, (void)leftY, (void)rightX, (void)rightY;
    }
    virtual void setFace(const Point2D& topLeft, const Point2D& bottomRight, const Point2D& leftEye,
                         const Point2D& rightEye)
    {
        (void)topLeft, (void)bottomRight, (void)leftEye, (void)rightEye;
    }
    virtual void setFaceDetectionMode(FACE_DETECTION_MODE mode) = 0;
    virtual FaceBox getFaceBox(uint32_t index) const
    {
        (void)index;
        return FaceBox{-1, -1, -1, -1};
    }
    virtual void findObjects(const Image& grey, uint32_t minSize, uint32_t maxSize, float scaleStep,
                             double threshold) = 0;
    // Takes the previous shape over.
    virtual void trackFace(const Image& grey, AutoIObjectPtr<Shape2D> previousShape, uint32_t minSize, uint32_t maxSize,
                           float scaleStep, double threshold);
    virtual void findObjectsUseEyeDetector(const Image&, const Rect<int>&, uint32_t, uint32_t, float, double) {}
    virtual void findObjectsUseEyeMouthDetector(const Image&, const Rect<int>&, uint32_t, uint32_t, float, double) {}
    virtual void findObjectsUseEyeMouthDetectorFine(const Image&, const Rect<int>&, uint32_t, uint32_t, float, double)
    {}
    virtual uint32_t getObjectCount() const = 0;
    // Owned by the finder until its next search.
    virtual const FacePoints* getObject(uint32_t index) const = 0;
    virtual AutoIObjectPtr<FacePoints> searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>> points) = 0;
    virtual void get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const = 0;
    virtual double getObjectQuality(uint32_t index) const = 0;
    virtual void normalizeImage(const Image& grey, Image& result) { (void)grey, (void)result; }
};

// Stores eyes a caller gives for the next search: all four coordinates when
// none is 0, otherwise none (all 0).
inline void StoreCallerEyes(uint32_t (&eyes)[4], uint32_t lx, uint32_t ly, uint32_t rx, uint32_t ry)
{
    const bool all = lx != 0 && ly != 0 && rx != 0 && ry != 0;
    eyes[0] = all ? lx : 0;
    eyes[1] = all ? ly : 0;
    eyes[2] = all ? rx : 0;
    eyes[3] = all ? ry : 0;
}

// The declared type of the inner finder of the composite finders.
class IVuzaDozuru : public IObjectFinder {};
