// Face finder of the high-accuracy configuration (1): an inner cascade finder
// proposes face boxes, dlib's 68-point regression-tree model places the
// landmarks in each box, the 68-point face-point mapper names the points, the
// pose network gives yaw and pitch and the eye line the roll, and an optional
// validator chain gives the faceness. Faces below the threshold are dropped,
// overlaps removed, and the rest ordered or reduced to one face by the mode.
#pragma once

#include "core/ObjectArray.h"
#include "core/Pair.h"
#include "vuzadozuru/ObjectFinder.h"

#include <memory>
#include <vector>

namespace dlib {
class shape_predictor;
}
namespace Quelix {
class PoseNetwork;
}
class AIT_SimilarityNormalizer;
class IAnnotatedImageAnalyzer;
class IShapeInitializer;
class IShapeToFacePoints;
class IXMLIterator;

class FF_DLib_Landmark_68 : public IVuzaDozuru {
public:
    // Obtains the shared landmark model and loads the pose network;
    // std::runtime_error "Null shape predictor." / "Could not initialize pose
    // model." when either cannot be had (dlib::serialization_error for a model
    // file that inflates but is no shape predictor).
    static FF_DLib_Landmark_68* create() { return new FF_DLib_Landmark_68(); }
    void destroy() override { delete this; }

    void setEyes(uint32_t leftX, uint32_t leftY, uint32_t rightX, uint32_t rightY) override;
    void setFaceDetectionMode(FACE_DETECTION_MODE mode) override;
    void findObjects(const Image& grey, uint32_t minSize, uint32_t maxSize, float scale, double threshold) override;
    void trackFace(const Image& grey, AutoIObjectPtr<Shape2D> previousShape, uint32_t minSize, uint32_t maxSize,
                   float scale, double threshold) override;
    uint32_t getObjectCount() const override;
    const FacePoints* getObject(uint32_t index) const override;
    AutoIObjectPtr<FacePoints> searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>> points) override;
    void get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const override;
    double getObjectQuality(uint32_t index) const override;
    void normalizeImage(const Image& grey, Image& result) override;

    void setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru> finder);
    void setShapeToFacePoints(AutoIObjectPtr<IShapeToFacePoints> mapper);
    // Kept for configurations that name one; this finder never uses it.
    void setShapeInitializer(AutoIObjectPtr<IShapeInitializer> initializer);
    void setPostFaceNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer);
    void setPostFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& validator);
    void setFaceValidatorThreshold(double threshold);
    double getFaceValidatorThreshold() const;
    AutoIObjectPtr<IShapeToFacePoints> getShapeToFacePoints() const;
    AutoIObjectPtr<Shape2D> getShape2D(uint32_t index) const;
    // The inner finder's box (x0, y0, x1, y1) of result face `index`.
    FaceBox getFaceBox(uint32_t index) const override;

    // The process-wide landmark model (empty when it cannot be loaded).
    static std::shared_ptr<dlib::shape_predictor> GetShapePredictor();
    // (roll, pitch, yaw) in radians of a 68- or 39-point shape.
    Triplet<double> evaluatePoseAngles(const Shape2D& shape, Point2D& leftEye, Point2D& rightEye) const;

    struct CLASS_details;

private:
    FF_DLib_Landmark_68();
    ~FF_DLib_Landmark_68() override;
    FF_DLib_Landmark_68(const FF_DLib_Landmark_68&) = delete;
    FF_DLib_Landmark_68& operator=(const FF_DLib_Landmark_68&) = delete;

    void GetManualFaceBox();
    // The first search of the kiosk and passport modes (false: image too small).
    bool coarseFaceSearch(const Image& grey, uint32_t& maxS);
    void GetKioskFaceBox(const Image& grey);
    void GetPassportFaceBox(const Image& grey);
    void performLandmarkFitting(const Image& grey);
    void sortFaces();
    AutoIObjectPtr<Shape2D> fit(const Image& grey, double left, double top, double right, double bottom) const;
    double validate(const Image& grey, const FacePoints& points) const;

    std::shared_ptr<dlib::shape_predictor> predictor_;
    std::unique_ptr<Quelix::PoseNetwork> pose_;
    std::unique_ptr<CLASS_details> d;
};

AutoIObjectPtr<IVuzaDozuru> parseFF_DLib_Landmark_68(IXMLIterator& it, void* handle);
