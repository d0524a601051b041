// Shared helpers of the face-quality engine tests: photos, the process-wide
// classifier data file, engine handles, synthetic faces and dlib's landmarks
// as an independent reference.
#pragma once

#include "qx_drevant.h"

#include "core/Point2D.h"
#include "drevant/Face.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace drevanttest {

const std::string kSkimage = SKIMAGE_DIR;
const std::string kFaces = DLIB_FACES_DIR;
const std::string kAstronaut = kSkimage + "/astronaut.png";
const std::string kCoffee = kSkimage + "/coffee.png";  // no face

std::vector<unsigned char> ReadFile(const std::string& path);
cv::Mat PhotoRgb(const std::string& path);
// dlib's example photos that hold faces of 48 pixels or more (the search's
// smallest size; the faces of 2008_002079 and 2008_002470 are smaller).
std::vector<std::string> DlibFacePhotos();

// Makes `name` ("mobile", "legacy" or a model path) the process's classifier
// data file, dropping the instances of another one. Every engine must be gone.
void UseDataFile(const std::string& name);
std::string ModelFile();

struct HandleDeleter {
    void operator()(qx_drevant_t* h) const { qx_drevant_destroy(h); }
};
typedef std::unique_ptr<qx_drevant_t, HandleDeleter> Handle;
Handle NewHandle();

// Loads an encoded photo file into the engine; the return of set_image_formatted.
int LoadFile(qx_drevant_t* h, const std::string& path);
// Loads RGB pixels.
int LoadRgb(qx_drevant_t* h, const cv::Mat& rgb);

// A face record with the given named points and a 68-point shape spread
// between them (a stand-in for a finder record).
struct SyntheticFace {
    Point2D leftEye{380, 200}, rightEye{260, 200};
    Point2D leftEar{420, 230}, rightEar{220, 230}, chin{320, 380};
    Point2D boxTopLeft{240, 150}, boxBottomRight{400, 400};
    Point2D mouth{320, 320}, nose{320, 270};
    int shapePoints = 68;
    double pose[3] = {0, 0, 0};
    double quality = 0.9;
};
ObjectDetectionData MakeRecord(const SyntheticFace& face);
// A face over a blank image of the size.
std::unique_ptr<Quelix::DrevantApi::Face> MakeFace(const SyntheticFace& face, int width = 640, int height = 480,
                                                   int channels = 3);

// dlib's 68-point fit of the largest face its HOG detector finds in an RGB
// image: the eye-centre distance (mean of each eye's six points); -1 without a face.
double DlibEyeDistance(const cv::Mat& rgb);
// The eye centres of that fit (mean of each eye's six points): the eye on the
// image's left (the subject's right eye) and the one on its right; false
// without a face.
bool DlibEyes(const cv::Mat& rgb, Point2D& imageLeft, Point2D& imageRight);

// Runs a shell command; its exit status.
int Run(const std::string& command);

}  // namespace drevanttest
