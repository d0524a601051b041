// Cascade face finder: face rectangles from the face cascade, then the eyes and
// the mouth from their cascades inside regions of each face rectangle; also the
// eye-guided searches that place a face from its eyes and mouth alone.
#pragma once

#include "core/ObjectArray.h"
#include "vuzadozuru/CascadeDetector.h"
#include "vuzadozuru/ObjectFinder.h"

class IImageTransformer;

class FF_FastMLH : public IVuzaDozuru {
public:
    enum SequenceType { SEQUENCE_MIDDLE = 0, SEQUENCE_BOTTOM = 2 };

    static FF_FastMLH* create() { return new FF_FastMLH(); }
    void destroy() override { delete this; }

    // IObjectFinder
    void setFace(const Point2D& topLeft, const Point2D& bottomRight, const Point2D& leftEye,
                 const Point2D& rightEye) override;
    void setFaceDetectionMode(FACE_DETECTION_MODE mode) override;
    void findObjects(const Image& image, uint32_t minSize, uint32_t maxSize, float scale, double threshold) override;
    void findObjectsUseEyeDetector(const Image& image, const Rect<int>& rect, uint32_t minSize, uint32_t maxSize,
                                   float scale, double threshold) override;
    void findObjectsUseEyeMouthDetector(const Image& image, const Rect<int>& rect, uint32_t minSize, uint32_t maxSize,
                                        float scale, double threshold) override;
    void findObjectsUseEyeMouthDetectorFine(const Image& image, const Rect<int>& rect, uint32_t minSize,
                                            uint32_t maxSize, float scale, double threshold) override;
    uint32_t getObjectCount() const override;
    const FacePoints* getObject(uint32_t index) const override;
    AutoIObjectPtr<FacePoints> searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>> points) override;
    void get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const override;
    double getObjectQuality(uint32_t index) const override;
    void normalizeImage(const Image& in, Image& out) override;

    // Cascades: the finder takes the record's buffers over (the caller must not
    // release its record). Each slot is set once.
    void setFaceDetector(CD_MLH_Cascade* cascade);
    void setLeftEyeDetector(CD_MLH_Cascade* cascade);
    void setRightEyeDetector(CD_MLH_Cascade* cascade);
    void setMouthDetector(CD_MLH_Cascade* cascade);
    void setITPreprocessing(AutoIObjectPtr<IImageTransformer> transformer);
    IImageTransformer* getITPreprocessing() const;

    void setUseScaling(bool v);
    void setUseEnlarging(bool v);
    double getEnlargePercWidth() const;
    void setEnlargePercWidth(double v);
    double getEnlargePercHeight() const;
    void setEnlargePercHeight(double v);
    uint32_t getMinFaceSize() const;
    void setMinFaceSize(uint32_t v);
    uint32_t getMaxFaceSize() const;
    void setMaxFaceSize(uint32_t v);
    uint32_t getMinFaceNeighbors() const;
    void setMinFaceNeighbors(uint32_t v);
    float getFaceSearchScale() const;
    void setFaceSearchScale(float v);  // must be > 1
    float getFaceSubSampleFactor() const;
    void setFaceSubSampleFactor(float v);
    float getEyeSearchScale() const;
    void setEyeSearchScale(float v);  // must be > 1
    void getLeftEyeRectParameters(double p[4]) const;
    void setLeftEyeRectParameters(const double p[4]);
    void getRightEyeRectParameters(double p[4]) const;
    void setRightEyeRectParameters(const double p[4]);
    void getMouthRectParameters(double p[4]) const;
    void setMouthRectParameters(const double p[4]);
    double getFaceToEyeFactor() const;
    void setFaceToEyeFactor(double v);
    double getFaceToMouthFactor() const;
    void setFaceToMouthFactor(double v);

    // Part regions of a face rectangle.
    void GetLeftEyeRect(CD_RectangleInt& out, const CD_RectangleInt& face) const;
    void GetRightEyeRect(CD_RectangleInt& out, const CD_RectangleInt& face) const;
    void GetMouthRect(CD_RectangleInt& out, const CD_RectangleInt& face) const;

    // Eye-pair search over a region of `source` with the left-eye cascade.
    bool DetectBothEyesScaled(const Image& source, const CD_RectangleInt& region, float scale, Point2D& leftEye,
                              Point2D& rightEye, CD_RectangleInt& leftRect, CD_RectangleInt& rightRect,
                              SequenceType type);

    struct CLASS_details;

private:
    FF_FastMLH();
    ~FF_FastMLH() override;
    FF_FastMLH(const FF_FastMLH&) = delete;
    FF_FastMLH& operator=(const FF_FastMLH&) = delete;

    CLASS_details* d;
};

// Fills the cascade from an MLH_Cascade_Encrypted_XML_Resource element; false
// when the element is another one or names no built-in cascade.
bool parseMLH_Cascade(CD_MLH_Cascade* cascade, IXMLIterator& it, void* handle);
AutoIObjectPtr<IVuzaDozuru> parseFF_FastMLH(IXMLIterator& it, void* handle);
