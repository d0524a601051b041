// Sobel magnitude and phase of a 128 x 160 face crop: our gradient operations
// beside OpenCV's Sobel + magnitude + phase on the same input. The face is the
// first one OpenCV's frontal-face cascade finds in scikit-image's astronaut
// photograph, widened to a 4:5 box and resized to 128 x 160.

#include "image/Image.h"
#include "image/ImageGradient.h"

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char* kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

cv::Mat FaceCrop()
{
    static cv::Mat crop;
    if (!crop.empty()) return crop;
    const cv::Mat grey = cv::imread(kPhoto, cv::IMREAD_GRAYSCALE);
    cv::CascadeClassifier cascade;
    std::vector<cv::Rect> faces;
    if (grey.empty() || !cascade.load(kCascade)) {
        std::fprintf(stderr, "image_gradient_bench: cannot read %s or %s\n", kPhoto, kCascade);
        std::exit(1);
    }
    cascade.detectMultiScale(grey, faces, 1.1, 5, 0, cv::Size(60, 60));
    cv::Rect box = faces.empty() ? cv::Rect(grey.cols / 4, grey.rows / 8, grey.cols / 2, grey.rows * 5 / 8) : faces[0];
    const int height = box.width * 5 / 4;  // 4:5 like the crop
    box = cv::Rect(box.x, box.y - (height - box.height) / 2, box.width, height) & cv::Rect(0, 0, grey.cols, grey.rows);
    cv::resize(grey(box), crop, cv::Size(128, 160), 0, 0, cv::INTER_AREA);
    return crop;
}

struct Ours {
    Image* src = Image::create();
    Image* magnitude = Image::create();
    Image* phase = Image::create();
    Ours()
    {
        src->create_from_Mat(FaceCrop());
        magnitude->recreate(128, 160, Image::FORMAT_32F, 1);
        phase->recreate(128, 160, Image::FORMAT_32F, 1);
    }
    ~Ours()
    {
        src->destroy();
        magnitude->destroy();
        phase->destroy();
    }
    void run()
    {
        Gradient(*magnitude, *src, sobel, GRADIENT_MAGNITUDE, nullptr, nullptr, 0);
        Gradient(*phase, *src, sobel, GRADIENT_PHASE, nullptr, nullptr, 0);
    }
};

struct Peer {
    cv::Mat src = FaceCrop(), dx, dy, magnitude, phase;
    void run()
    {
        // Same components as ours: the Sobel sums divided by 4.
        cv::Sobel(src, dx, CV_32F, 1, 0, 3, 0.25);
        cv::Sobel(src, dy, CV_32F, 0, 1, 3, -0.25);
        cv::magnitude(dx, dy, magnitude);
        cv::phase(dx, dy, phase);
    }
};

void BM_Ours_SobelMagnitudePhase(benchmark::State& state)
{
    Ours ours;
    for (auto _ : state) {
        ours.run();
        benchmark::DoNotOptimize(ours.phase->getIplImage());
    }
}
BENCHMARK(BM_Ours_SobelMagnitudePhase);

void BM_OpenCV_SobelMagnitudePhase(benchmark::State& state)
{
    Peer peer;
    for (auto _ : state) {
        peer.run();
        benchmark::DoNotOptimize(peer.phase.data);
    }
}
BENCHMARK(BM_OpenCV_SobelMagnitudePhase);

// Both in turn on the same input; "ratio" is our time over OpenCV's.
void BM_Ratio_SobelMagnitudePhase(benchmark::State& state)
{
    Ours ours;
    Peer peer;
    ReportRatio(
        state, [&] { ours.run(); }, [&] { peer.run(); });
}
BENCHMARK(BM_Ratio_SobelMagnitudePhase);

}  // namespace

BENCHMARK_MAIN();
