// Shared helpers of the evaluator tests: photos, faces found by the face finder,
// one face-attribute handle per test binary, and the scores of all 47 tests.
#pragma once

#include "VuzaDozuru_SDK.h"
#include "ZiveZezodoroz.h"
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>
#include <vector>

namespace evaltest {

const std::string kSkimage = SKIMAGE_DIR;
const std::string kFaces = DLIB_FACES_DIR;

cv::Mat Photo(const std::string& path);  // BGR

// A face finder of one configuration (1 needs the landmark model file).
class Finder {
public:
    explicit Finder(int algorithm);
    ~Finder();
    bool ok() const { return handle_ != nullptr; }
    // The faces found in a BGR photo.
    std::vector<ObjectDetectionData> find(const cv::Mat& bgr);
    // The detection-data buffer of the last search.
    std::vector<unsigned char> buffer();

private:
    VuzaDozuru_SDK_Lib* handle_;
};

// The handle shared by the tests of one binary (made on first use).
ZiveZezodoroz_SDK_Lib* SharedHandle();

struct TestOutcome {
    int result = -100;
    double score = -999.0;
};
// Runs all 47 tests of the face on the BGR photo; the photo must stay alive.
std::vector<TestOutcome> RunAll(ZiveZezodoroz_SDK_Lib* h, const ObjectDetectionData& face, const cv::Mat& bgr);
// One test.
TestOutcome Run(ZiveZezodoroz_SDK_Lib* h, const ObjectDetectionData& face, const cv::Mat& bgr, ICAO_TEST test);
// Forgets face and picture, so that the next call counts as new even at the same addresses.
void Forget(ZiveZezodoroz_SDK_Lib* h);

// The faces of dlib's annotated photos (file "testing_with_face_landmarks.xml" or
// the training file): photo path and 68 landmarks.
struct AnnotatedFace {
    std::string image;
    std::vector<cv::Point2d> parts;
};
std::vector<AnnotatedFace> AnnotatedFaces(const std::string& file);
// A finder-like record of an annotated face: the 68-point face points and a frontal pose.
ObjectDetectionData RecordOf(const std::vector<cv::Point2d>& parts);

}  // namespace evaltest
