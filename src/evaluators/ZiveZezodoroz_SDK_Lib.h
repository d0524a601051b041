// ZiveZezodoroz_SDK_Lib: the 47 image-quality tests of one face. It builds its
// evaluators once from the built-in configuration, takes an image and one
// detected face, normalises the face (128 x 160, eyes on row 46) and runs the
// tests on request, one group of related tests at a time, keeping every result
// until the image or the face changes.
//
// Slots: 52 (ICAO_TEST 0 to 46 are tests, 47 to 51 are never evaluated). Each
// slot holds a result (ICAO_RESULT: 0 measured, 5 not evaluated, 6 no measured
// score of its own, 7 glasses measurement negative) and a score, as a rule a
// percentage; -1 when not evaluated or when the measurement failed.
//
// Failures are thrown (std::exception with the message); the exported interface
// (ZiveZezodoroz.h) turns them into codes. One instance serves one thread at a
// time; instances share nothing but the read-only built-in data.
#pragma once

#include "core/IObject.h"
#include "evaluators/IAnnotatedImageQualityEvaluator.h"
#include "features/AnnotatedImageStages.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DetectionData;
class FacePoints;
class IXMLIterator;

struct ZiveZezodoroz_SDK_Lib : public IObject {
public:
    static const int kSlots = 52;
    static const int kTests = 47;

    static ZiveZezodoroz_SDK_Lib* create();
    void destroy() override;
    void Release() {}

    // Loads the configuration and builds the evaluators; throws with the message
    // of the failing step (the instance is then unusable).
    void Initialize();

    // The caller's picture: `height` rows of `width` (grey) or `width` x 3 (types
    // 1 RGB, 2 BGR) bytes, `stride` bytes apart. A buffer at the address of the
    // last one is taken as the same picture; null forgets the picture. `grey` (an
    // IplImage, optional) is used as the grey form when it matches the size.
    void SetImage(unsigned width, unsigned height, int stride, int type, const unsigned char* data, const void* grey);
    // Replaces the face list by the faces of a detection-data buffer; false when
    // the buffer does not decode or its algorithm id is not accepted.
    bool SetDetectionData(const void* buffer, unsigned length);
    // One face (an ObjectDetectionData); the face at the last address is taken as
    // the same face; null forgets the face.
    void SetObjectDetectionData(const void* face);

    int AnalyzeSingleAttribute(int test);
    int GetTestResult(int test) const;
    double GetTestScore(int test) const;
    double GetTestThreshold(int test) const;
    void SetTestThreshold(int test, double value);
    static double GetTestMinimumScore() { return 0.0; }
    static double GetTestMaximumScore() { return 1.0; }
    static double GetTestInvalidScore() { return -1.0; }

    const char* GetErrorMessage(unsigned index) const;
    const char* GetLastErrorMessage() const;
    unsigned GetErrorMessageCount() const;
    // Records the message of a failed call (read back with GetErrorMessage).
    void AddErrorMessage(const std::string& message) { errorMessages.push_back(message); }

    // Replaces the evaluator of configuration row `row` (1 and 3 to 28) for all
    // its tests, and forgets every result: tests drive the gates between tests
    // with evaluators of known findings.
    void SetRowEvaluator(int row, std::shared_ptr<IAnnotatedImageQualityEvaluator> evaluator);

    // The images of the current face (for tests and tools): the caller's picture
    // in colour and grey, and the normalised face in colour and grey.
    const AnnotatedImage& getColourImage() const { return *colourImage; }
    const AnnotatedImage& getGreyImage() const { return *greyImage; }
    const AnnotatedImage* getNormalizedColourImage() const { return normalizedColourImage.get(); }
    const AnnotatedImage& getNormalizedGreyImage() const { return *normalizedGreyImage; }

private:
    struct TestData {
        std::shared_ptr<IAnnotatedImageQualityEvaluator> evaluator;
        int result = 5;
        double score = -1.0;
        bool enabled = false;
    };

    ZiveZezodoroz_SDK_Lib();
    ~ZiveZezodoroz_SDK_Lib() override;
    ZiveZezodoroz_SDK_Lib(const ZiveZezodoroz_SDK_Lib&) = delete;
    ZiveZezodoroz_SDK_Lib& operator=(const ZiveZezodoroz_SDK_Lib&) = delete;

    void parseZiveZezodoroz(IXMLIterator& it, void* context);
    void resetSlots();
    void prepareFace();
    double GetAttributeScore(int test);
    void scoreGroup(int test);
    void scoreEye(int valid, int frames, int hair, int closed, int row, int coverRow);
    void scoreGazeLike(int test, int row, const char* key, const AnnotatedImage& image);

    const IBag& evaluate(int row, const AnnotatedImage& image);
    double singleScore(int test, int row, const AnnotatedImage& image, int failure = 6);
    void set(int test, double score, int result);
    void setMeasured(int test, double score, double decisive);

    std::vector<TestData> tests;
    std::vector<std::string> errorMessages;
    std::vector<uint32_t> compatibleIds;
    std::shared_ptr<DetectionData> detectionData;
    AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer;
    AutoIObjectPtr<AnnotatedImage> colourImage, greyImage;
    AutoIObjectPtr<AnnotatedImage> normalizedGreyImage;
    AutoIObjectPtr<AnnotatedImage> normalizedColourImage;
    int imageType = 0;
    AutoIObjectPtr<FacePoints> facePoints;
    double thresholds[kSlots];
    const void* lastFace = nullptr;
    const void* lastImageData = nullptr;
    bool inputChanged = false;
    // The evaluator of each configuration row (1 to 28; row 2, the normaliser, has none).
    std::vector<std::shared_ptr<IAnnotatedImageQualityEvaluator>> rows;
};
