// All 62 metrics of one face (a new face handle each time, so that nothing is
// cached; single core) beside dlib's HOG face detection plus its 68-point
// shape_predictor on the same photo; "ratio" is our time over dlib's. The goal
// is all 62 metrics within 100 ms per face ("ours_us" below 100000). Faces come
// from the "High Accuracy" configuration (the landmark model packed from
// libdlib-data at build time); the face search itself is not timed.
#include "qx_drevant.h"

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void AllMetricsOfOneFace(benchmark::State& state, const std::string& photo)
{
    cv::setNumThreads(1);
    static const int dataFile = qx_drevant_set_classifier_data_file(LANDMARK_MODEL_FILE);
    if (dataFile != 0) {
        state.SkipWithError("landmark model file missing");
        return;
    }
    std::ifstream in(photo, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qx_drevant_t* h = qx_drevant_create();
    if (qx_drevant_set_image_formatted(h, bytes.data(), bytes.size(), 0) < 0 || qx_drevant_get_face_count(h) < 1) {
        state.SkipWithError("no face in the photo");
        qx_drevant_destroy(h);
        return;
    }
    dlib::shape_predictor sp;
    dlib::deserialize(LANDMARK_MODEL_SOURCE) >> sp;
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    cv::Mat grey = cv::imread(photo, cv::IMREAD_GRAYSCALE);
    size_t unavailable = 0, runs = 0;
    ReportRatio(
        state,
        [&] {
            qx_drevant_face_t* face = qx_drevant_get_face(h, 0);
            for (int m = 1; m <= 62; ++m) {
                benchmark::DoNotOptimize(qx_drevant_face_get_metric_score(h, face, qx_drevant_metric_t(m)));
                if (qx_drevant_get_last_error(h) != 0) ++unavailable;
            }
            qx_drevant_face_destroy(h, face);
            ++runs;
        },
        [&] {
            const dlib::cv_image<unsigned char> view(grey);
            for (const dlib::rectangle& r : detector(view)) benchmark::DoNotOptimize(sp(view, r));
        },
        "dlib");
    state.counters["unavailable"] = double(unavailable) / double(runs ? runs : 1);
    qx_drevant_destroy(h);
}

}  // namespace

BENCHMARK_CAPTURE(AllMetricsOfOneFace, astronaut, "/usr/lib/python3/dist-packages/skimage/data/astronaut.png")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AllMetricsOfOneFace, dlib_2008_001322, "/usr/share/doc/libdlib19.1/examples/faces/2008_001322.jpg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
