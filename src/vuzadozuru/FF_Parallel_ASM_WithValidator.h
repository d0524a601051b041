// Face finder of the "legacy" configuration: candidates from an inner cascade
// finder are fitted with the 91-point active shape model (placed by a shape
// initializer from the eyes and mouth, searched by the 3-D engine, which also
// gives the head pose), validated on a crop normalised on the fitted eyes,
// filtered by faceness, freed of overlaps and ordered by the detection mode.
#pragma once

#include "core/ObjectArray.h"
#include "core/Pair.h"
#include "vuzadozuru/ObjectFinder.h"

#include <vector>

class AIT_SimilarityNormalizer;
class IAnnotatedImageAnalyzer;
class IShapeInitializer;
class ISearchEngine;

// The parts that fit one face (defined with the finder).
class FacePipeline;

class FF_Parallel_ASM_WithValidator : public IVuzaDozuru {
public:
    static FF_Parallel_ASM_WithValidator* create() { return new FF_Parallel_ASM_WithValidator(); }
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
    void normalizeImage(const Image& grey, Image& result) override;
    FaceBox getFaceBox(uint32_t index) const override;

    void setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru> finder);
    IVuzaDozuru* getInternalVuzaDozuru() const;
    void setShapeInitializer(AutoIObjectPtr<IShapeInitializer> initializer);
    void setSearchEngine(AutoIObjectPtr<ISearchEngine> engine);
    void setShapeToFacePoints(AutoIObjectPtr<IShapeToFacePoints> converter);
    void setDreVantValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& validator);
    void setPostFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& validator);
    void setDreVantNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer);
    void setPostFaceNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer);
    void setFaceValidatorThreshold(double threshold);
    double getFaceValidatorThreshold() const;
    void limitPipelinesToProcsNumber(bool limit);
    void setMaxNumberOfPipelines(uint32_t n);
    uint32_t getPipelineCount() const;
    bool hasASMEngine() const;
    bool hasPreValidator() const;
    bool hasPostValidator() const;

    struct CLASS_details;

private:
    FF_Parallel_ASM_WithValidator();
    ~FF_Parallel_ASM_WithValidator() override;
    FF_Parallel_ASM_WithValidator(const FF_Parallel_ASM_WithValidator&) = delete;
    FF_Parallel_ASM_WithValidator& operator=(const FF_Parallel_ASM_WithValidator&) = delete;

    void fitProposals(const Image& image);
    void sortFaces();

    CLASS_details* d;
};

AutoIObjectPtr<IVuzaDozuru> parseFF_Parallel_ASM_WithValidator(IXMLIterator& it, void* handle);
