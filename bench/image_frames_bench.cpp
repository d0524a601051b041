// Camera-frame conversion and line-segment detection beside OpenCV on the same
// input. Frames are 640 x 480 (the capture size) made from scikit-image's
// chelsea photograph; the line segments come from its camera photograph.
// Each "Ratio" benchmark runs both in turn, single-threaded; "ratio" is our time
// over OpenCV's.

#include "image/frames/ImageManipulation.h"
#include "image/LineSegmentDetector.h"
#include "ratio.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Quelix::ByteVector;
using Quelix::ByteVectorPtr;
using Quelix::ImageManipulation;

// Ours runs on one thread; so does OpenCV here (its cvtColor would otherwise
// split the rows over every core of the machine).
const bool kOneThread = (cv::setNumThreads(1), true);

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";
const char* kLines = "/usr/lib/python3/dist-packages/skimage/data/camera.png";

cv::Mat Load(const char* path, int flags)
{
    cv::Mat m = cv::imread(path, flags);
    if (m.empty()) {
        std::fprintf(stderr, "image_frames_bench: cannot read %s\n", path);
        std::exit(1);
    }
    return m;
}

// The photo at 640 x 480, B, G, R.
const cv::Mat& FrameBgr()
{
    static cv::Mat frame = [] {
        cv::Mat m;
        cv::resize(Load(kPhoto, cv::IMREAD_COLOR), m, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        return m;
    }();
    return frame;
}

ByteVectorPtr Bytes(const cv::Mat& m)
{
    return boost::make_shared<ByteVector>(m.data, m.data + m.total() * m.elemSize());
}

void BM_Ratio_BgraTurned90ToRgb(benchmark::State& state)
{
    cv::Mat bgra;
    cv::cvtColor(FrameBgr(), bgra, cv::COLOR_BGR2BGRA);
    ByteVectorPtr frame = Bytes(bgra);
    cv::Mat rgb, turned;
    ReportRatio(
        state,
        [&] {
            benchmark::DoNotOptimize(
                ImageManipulation::ConvertImage(frame, Quelix::RAW_BGRA, Quelix::RAW_RGB, 640, 480, 90));
        },
        [&] {
            cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
            cv::rotate(rgb, turned, cv::ROTATE_90_CLOCKWISE);
            benchmark::DoNotOptimize(turned.data);
        });
}
BENCHMARK(BM_Ratio_BgraTurned90ToRgb);

void BM_Ratio_BgrToRgb(benchmark::State& state)
{
    ByteVectorPtr frame = Bytes(FrameBgr());
    cv::Mat rgb;
    ReportRatio(
        state,
        [&] {
            benchmark::DoNotOptimize(
                ImageManipulation::ConvertImage(frame, Quelix::RAW_BGR, Quelix::RAW_RGB, 640, 480, 0));
        },
        [&] {
            cv::cvtColor(FrameBgr(), rgb, cv::COLOR_BGR2RGB);
            benchmark::DoNotOptimize(rgb.data);
        });
}
BENCHMARK(BM_Ratio_BgrToRgb);

void BM_Ratio_Nv21ToRgb(benchmark::State& state)
{
    // NV21 from the I420 planes: luma, then V, U pairs.
    cv::Mat i420;
    cv::cvtColor(FrameBgr(), i420, cv::COLOR_BGR2YUV_I420);
    const int W = 640, H = 480;
    std::vector<uint8_t> nv21(i420.data, i420.data + W * H);
    const uint8_t* u = i420.data + W * H;
    const uint8_t* v = u + W * H / 4;
    for (int k = 0; k < W * H / 4; k++) {
        nv21.push_back(v[k]);
        nv21.push_back(u[k]);
    }
    ByteVectorPtr frame = boost::make_shared<ByteVector>(nv21);
    cv::Mat yuv(H * 3 / 2, W, CV_8U, frame->data()), rgb;
    ReportRatio(
        state,
        [&] {
            benchmark::DoNotOptimize(
                ImageManipulation::ConvertImage(frame, Quelix::RAW_NV21, Quelix::RAW_RGB, W, H, 0));
        },
        [&] {
            cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_NV21);
            benchmark::DoNotOptimize(rgb.data);
        });
}
BENCHMARK(BM_Ratio_Nv21ToRgb);

// LSD with this detector's defaults, OpenCV's implementation with the same
// parameters (its validation step included).
void BM_Ratio_LineSegments(benchmark::State& state)
{
    cv::Mat grey = Load(kLines, cv::IMREAD_GRAYSCALE);
    IplImage* image = cvCreateImage(cvSize(grey.cols, grey.rows), IPL_DEPTH_8U, 1);
    cv::Mat view = cv::cvarrToMat(image);
    grey.copyTo(view);
    LineDetector detector;
    cv::Ptr<cv::LineSegmentDetector> lsd =
        cv::createLineSegmentDetector(cv::LSD_REFINE_ADV, 0.8, 0.7, 2.0, 10.0, 35.0, 0.6, 1024);
    std::vector<cv::Vec4f> lines;
    ReportRatio(
        state,
        [&] {
            detector.DetectLines(image);
            benchmark::DoNotOptimize(detector.lineCount);
        },
        [&] {
            lsd->detect(grey, lines);
            benchmark::DoNotOptimize(lines.data());
        });
    cvReleaseImage(&image);
}
BENCHMARK(BM_Ratio_LineSegments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
