// All 47 face-quality tests of one face (the astronaut, found by the "mobile"
// finder; the picture and the face are new in every iteration, so every test
// runs) beside a peer's work on the same face: dlib's 68-point shape_predictor
// fit in the face box plus OpenCV's variance-of-the-Laplacian focus measure of
// the face; "ratio" is our time over the peer's. Single core. Goal: the 47
// tests under 50 ms per face.
#include "VuzaDozuru_SDK.h"
#include "ZiveZezodoroz.h"
#include "vuzadozuru/DetectionData.h"
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"
#include "shapes/FacePoints.h"

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <dlib/image_processing.h>
#include <dlib/opencv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

void AllTestsOfOneFace(benchmark::State& state)
{
    cv::setNumThreads(1);
    const cv::Mat bgr = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
    VuzaDozuru_SDK_Lib* finder = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    ZiveZezodoroz_SDK_Lib* h = ZiveZezodoroz_Initialize();
    if (bgr.empty() || !finder || !h) {
        state.SkipWithError("photo, finder or evaluators missing");
        return;
    }
    VuzaDozuru_SDK_SetImage(finder, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data);
    VuzaDozuru_SDK_FindObjects(finder, 0, 0, 0.0f, 0.0);
    ObjectDetectionData face;
    if (VuzaDozuru_SDK_GetObjectDetectionData(finder, 0, face) != 0) {
        state.SkipWithError("no face");
        return;
    }
    const FacePoints& fp = *face.facePoints;
    const dlib::rectangle box(long(fp[0].x), long(fp[0].y), long(fp[1].x), long(fp[1].y));
    dlib::shape_predictor sp;
    dlib::deserialize(LANDMARK_MODEL_SOURCE) >> sp;
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    const cv::Rect region = cv::Rect(int(fp[0].x), int(fp[0].y), int(fp[1].x - fp[0].x), int(fp[1].y - fp[0].y)) &
                            cv::Rect(0, 0, bgr.cols, bgr.rows);
    int computed = 0;
    ReportRatio(
        state,
        [&] {
            ZiveZezodoroz_SetImage(h, 0, 0, 0, FACE_IMAGE_RGB, nullptr, nullptr);
            ZiveZezodoroz_SetObjectDetectionData(h, nullptr);
            ZiveZezodoroz_SetObjectDetectionData(h, &face);
            ZiveZezodoroz_SetImage(h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data, nullptr);
            computed = 0;
            for (int t = 0; t <= 46; ++t) computed += ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_TEST(t)) == 0;
        },
        [&] {
            const dlib::cv_image<unsigned char> view(grey);
            benchmark::DoNotOptimize(sp(view, box));
            cv::Mat lap;
            cv::Laplacian(grey(region), lap, CV_64F);
            cv::Scalar mean, sd;
            cv::meanStdDev(lap, mean, sd);
            benchmark::DoNotOptimize(sd[0]);
        },
        "dlib_fit_and_laplacian");
    state.counters["computed_tests"] = computed;
    ZiveZezodoroz_Release(h);
    VuzaDozuru_SDK_Release(finder);
}

}  // namespace

BENCHMARK(AllTestsOfOneFace)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
