// Face finder of the "mobile" configuration: candidates from an inner cascade
// finder become a fixed nine-point shape (no landmark fit), are scored by a
// validator chain on a 64 x 80 crop normalised on the eyes, filtered by
// faceness, freed of overlaps and ordered by the detection mode.
#pragma once

#include "core/Pair.h"

#include <memory>
#include <vector>
#include "vuzadozuru/ObjectFinder.h"

class AIT_SimilarityNormalizer;
class EyeModel;
class IAnnotatedImageAnalyzer;
class IShapeInitializer;
class IShapeToFacePoints;

class FF_Simple_NoLandmark : public IVuzaDozuru {
public:
    static FF_Simple_NoLandmark* create() { return new FF_Simple_NoLandmark(); }
    void destroy() override { delete this; }

    void setEyes(uint32_t leftX, uint32_t leftY, uint32_t rightX, uint32_t rightY) override;
    void setFaceDetectionMode(FACE_DETECTION_MODE mode) override;
    void findObjects(const Image& image, uint32_t minSize, uint32_t maxSize, float scale, double threshold) override;
    void trackFace(const Image& image, AutoIObjectPtr<Shape2D> previousShape, uint32_t minSize, uint32_t maxSize,
                   float scale, double threshold) override;
    uint32_t getObjectCount() const override;
    const FacePoints* getObject(uint32_t index) const override;
    AutoIObjectPtr<FacePoints> searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>> points) override;
    void get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const override;
    double getObjectQuality(uint32_t index) const override;

    void setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru> finder);
    void setShapeToFacePoints(AutoIObjectPtr<IShapeToFacePoints> mapper);
    // Kept for configurations that name one; this finder places no shape with it.
    void setShapeInitializer(AutoIObjectPtr<IShapeInitializer> initializer);
    void setPostFaceNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer);
    void setPostFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& validator);
    void setFaceValidatorThreshold(double threshold);
    // The model that places the eyes inside the face box (none: the eyes of the
    // eye cascades, checked against the box, as optimizeLandmarks places them).
    void setEyeModel(std::shared_ptr<const EyeModel> model);
    AutoIObjectPtr<IShapeToFacePoints> getShapeToFacePoints() const;
    AutoIObjectPtr<Shape2D> getShape2D(uint32_t index) const;
    FaceBox getFaceBox(uint32_t index) const override;
    Triplet<double> evaluatePoseAngles(const Shape2D& shape) const;

    // The nine-point shape of a candidate (owned by the caller).
    AutoIObjectPtr<Shape2D> optimizeLandmarks(const FacePoints& candidate) const;
    // Histogram-equalised copy weighted toward dark values, from the central ellipse.
    static void createHEImage(const Image& source, Image& result);
    // Indexes of the rectangles that survive overlap removal, ascending.
    static std::vector<uint32_t> removeOverlappingRect(const std::vector<Rect<int>>& rects,
                                                       const std::vector<double>& faceness, double ratio);

    struct CLASS_details;

private:
    FF_Simple_NoLandmark();
    ~FF_Simple_NoLandmark() override;
    FF_Simple_NoLandmark(const FF_Simple_NoLandmark&) = delete;
    FF_Simple_NoLandmark& operator=(const FF_Simple_NoLandmark&) = delete;

    double validate(const Image& image, const FacePoints& points) const;
    AutoIObjectPtr<Shape2D> shapeOf(const Image& image, const FacePoints& candidate, bool refine) const;
    bool trackEyes(const Image& image, const Point2D& lastLeft, const Point2D& lastRight, uint32_t minSize,
                   uint32_t maxSize, float scale, Point2D& left, Point2D& right) const;
    void organizeFaces(const Image& image, double threshold, bool refine = true);
    void sortFaces();

    CLASS_details* d;
};

AutoIObjectPtr<IVuzaDozuru> parseFF_Simple_NoLandmark(IXMLIterator& it, void* handle);
