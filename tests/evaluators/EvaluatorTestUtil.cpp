/*
 * Wraps the two SDKs for the evaluator tests. A Finder owns one face-finder handle for as long as
 * the object lives. One face-attribute handle is made once per process and shared by every test.
 * Run and RunAll set a face record and a BGR image on that handle before scoring, and Forget
 * clears both between uses. Annotated faces are read from dlib's XML files, keeping only boxes
 * with all 68 landmarks, and RecordOf turns such landmarks into a detection record shaped like the
 * finder's output.
 */
#include "EvaluatorTestUtil.h"

#include "shapes/Shape2D.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <pugixml.hpp>

#include <mutex>
#include <stdexcept>

namespace evaltest {

cv::Mat Photo(const std::string& path)
{
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    if (m.empty()) throw std::runtime_error("cannot read " + path);
    return m;
}

Finder::Finder(int algorithm) : handle_(nullptr)
{
    // Only the landmark algorithm needs the model file, and it is set before the handle is made.
    if (algorithm == FACE_ALGORITHM_DLIB) VuzaDozuru_SDK_SetDataFile(LANDMARK_MODEL_FILE);
    // If initialising fails, handle_ stays null, which ok() reports.
    handle_ = VuzaDozuru_SDK_Initialize(algorithm);
}

Finder::~Finder()
{
    if (handle_) VuzaDozuru_SDK_Release(handle_);
}

std::vector<ObjectDetectionData> Finder::find(const cv::Mat& bgr)
{
    std::vector<ObjectDetectionData> out;
    // A failure in setting the image or in the search returns an empty list, the same result as a
    // photo without faces.
    if (VuzaDozuru_SDK_SetImage(handle_, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data) != 0)
        return out;
    if (VuzaDozuru_SDK_FindObjects(handle_, 0, 0, 0.0f, 0.0) != 0) return out;
    uint32_t n = 0;
    VuzaDozuru_SDK_GetObjectsCount(handle_, &n);
    for (uint32_t i = 0; i < n; ++i) {
        ObjectDetectionData face;
        // A face whose data cannot be fetched is skipped, so positions in the result can differ
        // from the finder's own indexes.
        if (VuzaDozuru_SDK_GetObjectDetectionData(handle_, i, face) == 0) out.push_back(face);
    }
    return out;
}

std::vector<unsigned char> Finder::buffer()
{
    uint32_t size = 0;
    VuzaDozuru_SDK_GetDetectionDataSize(handle_, &size);
    // With size 0 the fetch is skipped, so an empty vector means there was no detection data.
    std::vector<unsigned char> b(size);
    if (size) VuzaDozuru_SDK_GetDetectionData(handle_, b.data());
    return b;
}

ZiveZezodoroz_SDK_Lib* SharedHandle()
{
    static std::once_flag once;
    static ZiveZezodoroz_SDK_Lib* handle = nullptr;
    // call_once runs the initialisation once even if tests run on several threads. The handle is
    // never released, and it is null if initialising failed.
    std::call_once(once, [] { handle = ZiveZezodoroz_Initialize(); });
    return handle;
}

void Forget(ZiveZezodoroz_SDK_Lib* h)
{
    // A zero-sized image with null pixels, followed by a null face, leaves the handle holding
    // neither input.
    ZiveZezodoroz_SetImage(h, 0, 0, 0, FACE_IMAGE_RGB, nullptr, nullptr);
    ZiveZezodoroz_SetObjectDetectionData(h, nullptr);
}

TestOutcome Run(ZiveZezodoroz_SDK_Lib* h, const ObjectDetectionData& face, const cv::Mat& bgr, ICAO_TEST test)
{
    TestOutcome o;
    // EXPECT rather than ASSERT keeps the function returning an outcome. A failed call shows up as
    // a test failure, and the score keeps its -999 default if it is not written.
    EXPECT_EQ(0, ZiveZezodoroz_SetObjectDetectionData(h, &face));
    EXPECT_EQ(0, ZiveZezodoroz_SetImage(h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data, nullptr));
    o.result = ZiveZezodoroz_AnalyzeSingleAttribute(h, test);
    EXPECT_EQ(0, ZiveZezodoroz_GetTestScore(h, test, &o.score));
    return o;
}

std::vector<TestOutcome> RunAll(ZiveZezodoroz_SDK_Lib* h, const ObjectDetectionData& face, const cv::Mat& bgr)
{
    std::vector<TestOutcome> out;
    // Test numbers 0 to 46 are cast straight to ICAO_TEST, giving 47 outcomes in enum order.
    for (int t = 0; t <= 46; ++t) out.push_back(Run(h, face, bgr, ICAO_TEST(t)));
    return out;
}

std::vector<AnnotatedFace> AnnotatedFaces(const std::string& file)
{
    std::vector<AnnotatedFace> out;
    pugi::xml_document doc;
    if (!doc.load_file((kFaces + "/" + file).c_str())) throw std::runtime_error("cannot read " + file);
    for (pugi::xml_node image : doc.child("dataset").child("images").children("image")) {
        for (pugi::xml_node box : image.children("box")) {
            AnnotatedFace f;
            f.image = kFaces + "/" + image.attribute("file").as_string();
            f.parts.assign(68, cv::Point2d());
            int found = 0;
            for (pugi::xml_node part : box.children("part")) {
                // std::stoi throws on a part name that is not numeric. Indexes outside 0 to 67 are
                // ignored and do not count towards the 68.
                const int i = std::stoi(part.attribute("name").as_string());
                if (i >= 0 && i < 68) {
                    f.parts[size_t(i)] = cv::Point2d(part.attribute("x").as_double(), part.attribute("y").as_double());
                    ++found;
                }
            }
            // Boxes that lack any landmark are dropped.
            if (found == 68) out.push_back(f);
        }
    }
    return out;
}

ObjectDetectionData RecordOf(const std::vector<cv::Point2d>& parts)
{
    AutoIObjectPtr<Shape2D> shape(Shape2D::create());
    shape->setPointCount(uint32_t(parts.size()));
    for (uint32_t i = 0; i < parts.size(); ++i) shape->setPoint(i, Point2D{parts[i].x, parts[i].y});
    AutoIObjectPtr<S2FP_Mask68> mapper(S2FP_Mask68::create());
    ObjectDetectionData record;
    // The 68-point mapper derives the face points from the shape, and the shape itself is stored
    // in the record as well.
    record.facePoints = mapper->produceFacePoints(*shape);
    record.shape = shape;
    // A zero pose, quality 1 and a found mouth present the face as frontal and fully detected.
    record.pose[0] = record.pose[1] = record.pose[2] = 0.0;
    record.quality = 1.0;
    record.mouthFound = true;
    return record;
}

}  // namespace evaltest
