// Image operations beside their OpenCV counterparts on the same input (scikit-image's
// astronaut photograph, grey): face normalisation by the similarity warp (bilinear
// kind) beside cv::warpAffine, 8-bit equalisation beside cv::equalizeHist, and
// connected components of a thresholded photo beside cv::connectedComponents.
// "ratio" is our time over OpenCV's.

#include "core/Point2D.h"
#include "image/Histograms.h"
#include "image/Image.h"
#include "image/SimilarityTransform.h"
#include "image/ThresholdLabeling.h"

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

const cv::Mat& Photo()
{
    // Lambda-initialised static: the grey photo is read once, on the first call. Any failure ends
    // the run with status 1 before a Case is built.
    static const cv::Mat photo = [] {
        cv::Mat grey = cv::imread(kPhoto, cv::IMREAD_GRAYSCALE);
        if (grey.empty()) {
            std::fprintf(stderr, "image_bench: cannot read %s\n", kPhoto);
            std::exit(1);
        }
        return grey;
    }();
    return photo;
}

// Owns an Image made by Image::create and releases it with destroy in the destructor. The default
// constructor leaves an empty image for an operation to fill.
struct ImageHolder {
    Image* image = Image::create();
    ImageHolder() = default;
    explicit ImageHolder(const cv::Mat& m) { image->create_from_Mat(m); }
    ~ImageHolder() { image->destroy(); }
};

// The eye centres of the photo to (20, 24) and (44, 24) of a 64 x 64 face.
const Point2D kLeftEye{202.0, 101.0}, kRightEye{245.5, 103.5}, kFixed1{20, 24}, kFixed2{44, 24};

struct Warp {
    ImageHolder source{Photo()}, face;
    cv::Mat map, reference;
    Warp()
    {
        face.image->recreate(64, 64, Image::FORMAT_8U, 1);
        // u = (20 - 44, 0) = (-24, 0) and v = (202 - 245.5, 101 - 103.5) = (-43.5, -2.5). That
        // gives n = 576, a = 1044 / 576 = 1.8125 and b = 60 / 576 ≈ 0.104, which is the scale and
        // rotation from face pixels to photo pixels.
        const double ux = kFixed1.x - kFixed2.x, uy = kFixed1.y - kFixed2.y;
        const double vx = kLeftEye.x - kRightEye.x, vy = kLeftEye.y - kRightEye.y;
        const double n = ux * ux + uy * uy, a = (ux * vx + uy * vy) / n, b = (ux * vy - uy * vx) / n;
        // The translation sends face point (20, 24) to photo point (202, 101). The map runs from
        // face to photo, which is why peer passes WARP_INVERSE_MAP.
        map = (cv::Mat_<double>(2, 3) << a, -b, kLeftEye.x - a * kFixed1.x + b * kFixed1.y, b, a,
               kLeftEye.y - a * kFixed1.y - b * kFixed1.x);
    }
    void ours()
    {
        // ANTI_ALIASING_NONE keeps the sampling comparable with INTER_LINEAR on the OpenCV side.
        SimilarityTransform(*face.image, *source.image, kLeftEye, kFixed1, kRightEye, kFixed2, ANTI_ALIASING_NONE,
                            1.05);
    }
    void peer() { cv::warpAffine(Photo(), reference, map, cv::Size(64, 64), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP); }
};

struct Equalise {
    ImageHolder source{Photo()}, out;
    cv::Mat reference;
    void ours() { EqualizeImage(*out.image, *source.image, false); }
    void peer() { cv::equalizeHist(Photo(), reference); }
};

struct Components {
    // 255 where grey > 128 and 0 elsewhere. Both sides label this same mask with 8-connectivity.
    cv::Mat mask = Photo() > 128;
    ImageHolder source{mask}, labels;
    cv::Mat reference;
    void ours() { BW_Labeling(*labels.image, *source.image, LABELING_8_CONNECTED, nullptr); }
    void peer() { cv::connectedComponents(mask, reference, 8, CV_32S); }
};

template <class Case> void Ratio(benchmark::State& state)
{
    // All reading and matrix building happens in the Case constructor, before ReportRatio runs the
    // two lambdas.
    Case c;
    ReportRatio(
        state, [&] { c.ours(); }, [&] { c.peer(); });
}

// Name() replaces the template-derived name in the report.
BENCHMARK_TEMPLATE(Ratio, Warp)->Name("Ratio_FaceNormalisation_vs_warpAffine");
BENCHMARK_TEMPLATE(Ratio, Equalise)->Name("Ratio_Equalise_vs_equalizeHist");
BENCHMARK_TEMPLATE(Ratio, Components)->Name("Ratio_Labeling_vs_connectedComponents");

}  // namespace

BENCHMARK_MAIN();
