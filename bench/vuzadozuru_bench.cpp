// Face cascade on one 640 x 480 photo, single thread: our detector beside
// OpenCV's CascadeClassifier::detectMultiScale running the same stripped cascade
// (converted by tools/cascade_convert) with the same scale step, minimum window
// and grouping; "ratio" is our time over OpenCV's (goal <= 1).
#include "vuzadozuru/CascadeDetector.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "vuzadozuru/Obfuscation.h"

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cstring>
#include <vector>

namespace {
// Shared by both detectors, so both search the same window scales.
const double kScale = 1.1;
const int kMinSize = 24;

// The greyscale frame is loaded once into a static; each returned Mat shares its pixels.
cv::Mat frame()
{
    static cv::Mat grey;
    if (grey.empty()) {
        cv::Mat full = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_GRAYSCALE);
        cv::resize(full, grey, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    }
    return grey;
}

void FaceCascade(benchmark::State& state)
{
    // One thread and no OpenCL keep OpenCV on the CPU under the same conditions as our detector.
    cv::setNumThreads(1);
    cv::ocl::setUseOpenCL(false);
    CD_MLH_Cascade cascade;
    CD_CreateMLH_Cascade(&cascade, Quelix::obf_parse(Quelix::FFCommon::mlh_face_detect_xml_obf,
                                                     Quelix::FFCommon::mlh_face_detect_xml_obf_size) +
                                       "\n");
    cv::CascadeClassifier reference(std::string(VUZADOZURU_GENERATED_DIR) +
                                    "/haarcascade_frontalface_alt_stripped.xml");
    cv::Mat grey = frame();
    CD_Image img;
    // img points at grey's pixels, so grey must outlive every run of the lambda below.
    CD_CreateImagePtr(&img, grey.cols, grey.rows, 1, grey.data);
    img.step = static_cast<uint32_t>(grey.step);
    size_t ours = 0;
    std::vector<cv::Rect> hits;
    ReportRatio(
        state,
        [&] {
            // The integral images are rebuilt inside each timed run, as detectMultiScale builds
            // its own on each call.
            CD_Image sum, sq;
            CD_ComputeIntegralImages(&img, &sum, &sq);
            CD_SetImagesForMLH_Cascade(&cascade, &img, &sum, &sq);
            CD_ObjectSequence out;
            CD_CreateObjectSequence(&out);
            CD_RectangleInt region{0, 0, grey.cols, grey.rows};
            // Windows from 24 up to 480 pixels at step 1.1, grouped with 1 neighbour, matching the
            // OpenCV call.
            CD_DetectMLH_Object(&cascade, &region, kMinSize, 480, kScale, 1.0, 1, &out);
            ours = out.count;
            CD_ReleaseObjectSequence(&out);
            CD_ReleaseImage(&sum);
            CD_ReleaseImage(&sq);
        },
        [&] { reference.detectMultiScale(grey, hits, kScale, 1, 0, cv::Size(kMinSize, kMinSize)); });
    // The counts come from the last iteration of each detector, so the two results can be checked
    // against each other.
    state.counters["faces"] = double(ours);
    state.counters["opencv_faces"] = double(hits.size());
    CD_ReleaseMLH_Cascade(&cascade);
}
}  // namespace

BENCHMARK(FaceCascade)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
