// Whole face finders per 640 x 480 frame, single thread, beside their peers on the
// same frames; "ratio" is our time over the peer's:
//   HighAccuracyFinder  configuration 1 (cascade boxes, 68-landmark fit, pose
//                       network, validator) beside dlib's HOG face detector plus
//                       its shape_predictor (goal: ratio <= 1);
//   LegacyFinder        configuration 0 (cascades, 91-point active shape model
//                       with 3-D pose, validator) beside the same (goal <= 2);
//   MobileFinder        configuration 2 (cascades, validator) beside OpenCV's
//                       CascadeClassifier with opencv-data's frontalface_alt,
//                       scale 1.1, 3 neighbours, 48-pixel faces (goal <= 1).
// The landmark model is packed from libdlib-data at build time.
#include "VuzaDozuru_SDK.h"

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <vector>

namespace {

std::vector<cv::Mat> frames()
{
    std::vector<cv::Mat> out;
    for (const char* path : {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                             "/usr/share/doc/libdlib19.1/examples/faces/2008_001322.jpg",
                             "/usr/share/doc/libdlib19.1/examples/faces/2009_004587.jpg"}) {
        cv::Mat img = cv::imread(path, cv::IMREAD_COLOR), frame;
        if (img.empty()) continue;
        cv::resize(img, frame, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        out.push_back(frame);
    }
    return out;
}

// One configuration beside dlib's HOG detector plus shape predictor.
void FinderBesideDlib(benchmark::State& state, int algorithm)
{
    cv::setNumThreads(1);
    if (VuzaDozuru_SDK_SetDataFile(LANDMARK_MODEL_FILE) != 0) {
        state.SkipWithError("landmark model file missing");
        return;
    }
    VuzaDozuru_SDK_Lib* h = VuzaDozuru_SDK_Initialize(algorithm);
    if (!h) {
        state.SkipWithError("configuration did not load");
        return;
    }
    dlib::shape_predictor sp;
    dlib::deserialize(LANDMARK_MODEL_SOURCE) >> sp;
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const std::vector<cv::Mat> bgr = frames();
    size_t next = 0, ourFaces = 0, dlibFaces = 0;
    ReportRatio(
        state,
        [&] {
            const cv::Mat& f = bgr[next % bgr.size()];
            VuzaDozuru_SDK_SetImage(h, f.cols, f.rows, int32_t(f.step), FACE_IMAGE_BGR, f.data);
            VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0);
            uint32_t n = 0;
            VuzaDozuru_SDK_GetObjectsCount(h, &n);
            ourFaces += n;
        },
        [&] {
            cv::Mat g;
            cv::cvtColor(bgr[next % bgr.size()], g, cv::COLOR_BGR2GRAY);
            const dlib::cv_image<unsigned char> view(g);
            for (const dlib::rectangle& r : detector(view)) {
                benchmark::DoNotOptimize(sp(view, r));
                ++dlibFaces;
            }
            ++next;
        },
        "dlib");
    state.counters["faces"] = double(ourFaces) / double(next ? next : 1);
    state.counters["dlib_faces"] = double(dlibFaces) / double(next ? next : 1);
    VuzaDozuru_SDK_Release(h);
}

void HighAccuracyFinder(benchmark::State& state) { FinderBesideDlib(state, FACE_ALGORITHM_DLIB); }
void LegacyFinder(benchmark::State& state) { FinderBesideDlib(state, FACE_ALGORITHM_PLUS); }

void MobileFinder(benchmark::State& state)
{
    cv::setNumThreads(1);
    VuzaDozuru_SDK_Lib* h = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml");
    if (!h || cascade.empty()) {
        state.SkipWithError("configuration 2 or the OpenCV cascade did not load");
        return;
    }
    const std::vector<cv::Mat> bgr = frames();
    size_t next = 0, ourFaces = 0, cvFaces = 0;
    std::vector<cv::Rect> hits;
    ReportRatio(
        state,
        [&] {
            const cv::Mat& f = bgr[next % bgr.size()];
            VuzaDozuru_SDK_SetImage(h, f.cols, f.rows, int32_t(f.step), FACE_IMAGE_BGR, f.data);
            VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0);
            uint32_t n = 0;
            VuzaDozuru_SDK_GetObjectsCount(h, &n);
            ourFaces += n;
        },
        [&] {
            cv::Mat g;
            cv::cvtColor(bgr[next % bgr.size()], g, cv::COLOR_BGR2GRAY);
            cascade.detectMultiScale(g, hits, 1.1, 3, 0, cv::Size(48, 48));
            cvFaces += hits.size();
            ++next;
        });
    state.counters["faces"] = double(ourFaces) / double(next ? next : 1);
    state.counters["opencv_faces"] = double(cvFaces) / double(next ? next : 1);
    VuzaDozuru_SDK_Release(h);
}

}  // namespace

BENCHMARK(HighAccuracyFinder)->Unit(benchmark::kMillisecond);
BENCHMARK(LegacyFinder)->Unit(benchmark::kMillisecond);
BENCHMARK(MobileFinder)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
