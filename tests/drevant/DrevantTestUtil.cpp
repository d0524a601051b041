/*
 * Implements the drevant test helpers. It reads photo files as raw bytes or as RGB matrices,
 * switches the process-wide classifier data file, creates engine handles and loads images into
 * them, and builds synthetic face records and Face objects over a grey image. It also measures eye
 * centres with dlib's HOG detector and 68-point predictor as a reference independent of the
 * engine. UseDataFile remembers the current file in a static, so tests keep sharing one
 * configuration until a different name is requested. The dlib detector and predictor are built
 * once, on first use, and reused by every later call.
 */
#include "DrevantTestUtil.h"

#include "drevant/PackedImage.h"
#include "shapes/FacePoints.h"
#include "shapes/Shape2D.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace drevanttest {

// Returns an empty vector when the file cannot be opened.
std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

cv::Mat PhotoRgb(const std::string& path)
{
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR), rgb;
    // An unreadable file is returned as the empty matrix, without conversion.
    if (bgr.empty()) return bgr;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

std::vector<std::string> DlibFacePhotos()
{
    return {kFaces + "/2008_001009.jpg", kFaces + "/2008_001322.jpg", kFaces + "/2009_004587.jpg",
            kFaces + "/2008_002506.jpg", kFaces + "/Tom_Cruise_avp_2014_4.jpg"};
}

std::string ModelFile() { return LANDMARK_MODEL_FILE; }

void UseDataFile(const std::string& name)
{
    // Repeating the current name skips the reload. A failed set returns early through ASSERT,
    // leaving `current` unchanged, so the next call tries again.
    static std::string current;
    if (current == name) return;
    qx_drevant_clear_classifier_pool();
    qx_drevant_clear_classifier_data_file();
    ASSERT_EQ(qx_drevant_set_classifier_data_file(name.c_str()), 0) << name;
    current = name;
}

Handle NewHandle() { return Handle(qx_drevant_create()); }

int LoadFile(qx_drevant_t* h, const std::string& path)
{
    const std::vector<unsigned char> bytes = ReadFile(path);
    return qx_drevant_set_image_formatted(h, bytes.data(), bytes.size(), 0.0);
}

int LoadRgb(qx_drevant_t* h, const cv::Mat& rgb)
{
    // A non-continuous matrix is cloned so that rows are packed with stride cols × 3, which the
    // call below assumes along with 3 bytes per pixel.
    cv::Mat packed = rgb.isContinuous() ? rgb : rgb.clone();
    return qx_drevant_set_image_raw(h, packed.data, packed.total() * 3, QX_DREVANT_COLOR_FORMAT_RGB24,
                                    unsigned(packed.cols), unsigned(packed.rows), unsigned(packed.cols * 3), 0.0);
}

ObjectDetectionData MakeRecord(const SyntheticFace& f)
{
    ObjectDetectionData r;
    r.shape = AutoIObjectPtr<Shape2D>(Shape2D::create());
    r.shape->setPointCount(uint32_t(f.shapePoints));
    // Points along the jaw, the brows and the mouth, roughly where a 68-point fit puts them.
    for (int i = 0; i < f.shapePoints; ++i) {
        // t runs from 0 to 1; max(1, …) avoids dividing by zero for a single point. With 68 points
        // and leftEye.y 200, the two ends lie at y 245 and the middle point (t 0.5) at 170,
        // halfway between the ears.
        const double t = double(i) / std::max(1, f.shapePoints - 1);
        r.shape->setPoint(uint32_t(i), Point2D{f.rightEar.x + t * (f.leftEar.x - f.rightEar.x),
                                               f.leftEye.y - 30 + 150 * std::abs(t - 0.5)});
    }
    // The named points come first, and the shape points are copied after NAMED_POINTS.
    r.facePoints = AutoIObjectPtr<FacePoints>(new FacePoints(FacePoints::NAMED_POINTS + uint32_t(f.shapePoints)));
    FacePoints& p = *r.facePoints;
    p[FacePoints::POINT_FACE_TOP_LEFT] = f.boxTopLeft;
    p[FacePoints::POINT_FACE_BOTTOM_RIGHT] = f.boxBottomRight;
    p[FacePoints::POINT_LEFT_EYE] = f.leftEye;
    p[FacePoints::POINT_RIGHT_EYE] = f.rightEye;
    p[FacePoints::POINT_MOUTH] = f.mouth;
    p[FacePoints::POINT_NOSE] = f.nose;
    p[FacePoints::POINT_CHIN] = f.chin;
    p[FacePoints::POINT_LEFT_EAR] = f.leftEar;
    p[FacePoints::POINT_RIGHT_EAR] = f.rightEar;
    for (int i = 0; i < f.shapePoints; ++i) p[FacePoints::NAMED_POINTS + uint32_t(i)] = r.shape->getPoint(uint32_t(i));
    r.pose[0] = f.pose[0];
    r.pose[1] = f.pose[1];
    r.pose[2] = f.pose[2];
    r.quality = f.quality;
    r.mouthFound = true;
    return r;
}

std::unique_ptr<Quelix::DrevantApi::Face> MakeFace(const SyntheticFace& face, int width, int height, int channels)
{
    Quelix::DrevantApi::SharedIplImage image = Quelix::DrevantApi::CreatePackedImage(width, height, channels);
    // Fills every pixel byte with mid-grey 128.
    std::memset(image->imageData, 128, Quelix::DrevantApi::PackedSize(*image));
    return std::make_unique<Quelix::DrevantApi::Face>(image, Quelix::DrevantApi::SharedIplImage(), MakeRecord(face));
}

bool DlibEyes(const cv::Mat& rgb, Point2D& imageLeft, Point2D& imageRight)
{
    // These are built once per process; loading the predictor model is costly.
    static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    static dlib::shape_predictor predictor = [] {
        dlib::shape_predictor sp;
        dlib::deserialize(LANDMARK_MODEL_SOURCE) >> sp;
        return sp;
    }();
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    dlib::cv_image<dlib::bgr_pixel> image(bgr);
    const std::vector<dlib::rectangle> faces = detector(image);
    if (faces.empty()) return false;
    // Only the face with the largest area is fitted.
    dlib::rectangle largest = faces[0];
    for (const auto& r : faces)
        if (r.area() > largest.area()) largest = r;
    const dlib::full_object_detection shape = predictor(image, largest);
    // Averages six consecutive landmarks. In dlib's 68-point layout, indices 36–41 and 42–47 are
    // the two eyes.
    const auto centre = [&](int first) {
        double x = 0, y = 0;
        for (int i = first; i < first + 6; ++i) {
            x += shape.part(i).x();
            y += shape.part(i).y();
        }
        return Point2D{x / 6, y / 6};
    };
    imageLeft = centre(36);
    imageRight = centre(42);
    return true;
}

double DlibEyeDistance(const cv::Mat& rgb)
{
    Point2D a, b;
    if (!DlibEyes(rgb, a, b)) return -1;
    // Returns -1 when no face is found; otherwise returns the distance between the two eye
    // centres.
    return std::hypot(a.x - b.x, a.y - b.y);
}

int Run(const std::string& command)
{
    const int status = std::system(command.c_str());
    // Returns the exit code for a normal exit, or -1 when the command ended another way, for
    // example by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace drevanttest
