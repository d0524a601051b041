// The capture road's image coding: a 640 x 480 colour frame (scikit-image's
// astronaut photograph resized) encoded as JPEG at quality 80 and decoded
// again, and a BMP decode, through the qxic interface beside OpenCV's
// imencode/imdecode on the same pixels. Both sides use libjpeg-turbo, so the
// ratio shows the interface's own overhead.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qxic.h"

namespace {

// Path of scikit-image's astronaut photograph. When it cannot be read, FrameBgr ends the whole run
// with status 1 before any timing, so no benchmark measures an empty frame.
const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// The frame as RGB pixels (ours) and as a BGR matrix (OpenCV's).
const cv::Mat& FrameBgr()
{
    // Function-local static: the photo is read and resized on the first call only, and every later
    // call, including each benchmark, gets the same matrix.
    static cv::Mat frame;
    if (frame.empty()) {
        cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
        if (photo.empty()) {
            std::fprintf(stderr, "codec_bench: cannot read %s\n", kPhoto);
            std::exit(1);
        }
        // INTER_AREA brings the photo to exactly 640 x 480, whatever its size. Encode and
        // BM_QxicJpegEncode depend on this because they pass 640 and 480 to qxic directly.
        cv::resize(photo, frame, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    }
    return frame;
}

// Converts the frame to RGB order so that qxic and OpenCV code the same pixels. cvtColor's output
// is a fresh continuous matrix, so total() * 3 = 640 * 480 * 3 = 921600 bytes covers every row in
// order.
std::vector<unsigned char> FrameRgb()
{
    cv::Mat rgb;
    cv::cvtColor(FrameBgr(), rgb, cv::COLOR_BGR2RGB);
    return std::vector<unsigned char>(rgb.data, rgb.data + rgb.total() * 3);
}

// Produces one coded copy of the frame in the given format, outside any timed loop, for the decode
// benchmarks to share.
std::vector<unsigned char> Encode(const char* format)
{
    std::vector<unsigned char> rgb = FrameRgb();
    qxic_t* ctx = qxic_create();
    qxic_read_raw_image(ctx, 640, 480, 24, "raw", rgb.data(), rgb.size());
    qxic_set_encode_compression(ctx, 80);
    unsigned char* out = nullptr;
    uint64_t size = 0;
    qxic_write_image(ctx, format, &out, &size);
    // The bytes are copied out before qxic_free releases the library's buffer and before the
    // context is destroyed, so the returned vector owns its data.
    std::vector<unsigned char> bytes(out, out + size);
    qxic_free(out);
    qxic_destroy(ctx);
    return bytes;
}

void BM_QxicJpegEncode(benchmark::State& state)
{
    // The colour conversion happens once, before the loop. Each iteration creates, fills and
    // destroys its own context, so qxic's time includes that set-up; the OpenCV side keeps only
    // its output vector between iterations.
    std::vector<unsigned char> rgb = FrameRgb();
    for (auto _ : state) {
        qxic_t* ctx = qxic_create();
        qxic_read_raw_image(ctx, 640, 480, 24, "raw", rgb.data(), rgb.size());
        qxic_set_encode_compression(ctx, 80);
        unsigned char* out = nullptr;
        uint64_t size = 0;
        qxic_write_image(ctx, "jpg", &out, &size);
        benchmark::DoNotOptimize(out);
        qxic_free(out);
        qxic_destroy(ctx);
    }
}

void BM_OpenCvJpegEncode(benchmark::State& state)
{
    const cv::Mat& frame = FrameBgr();
    // Declared outside the loop so that imencode can reuse the vector's capacity after the first
    // iteration.
    std::vector<unsigned char> out;
    for (auto _ : state) {
        // Quality 80 matches qxic_set_encode_compression(ctx, 80), so both encoders run at the
        // same setting.
        cv::imencode(".jpg", frame, out, {cv::IMWRITE_JPEG_QUALITY, 80});
        benchmark::DoNotOptimize(out.data());
    }
}

// Shared by the JPEG and BMP cases. A fresh context reads and decodes the same read-only bytes in
// every iteration.
void DecodeWithQxic(benchmark::State& state, const std::vector<unsigned char>& data)
{
    for (auto _ : state) {
        qxic_t* ctx = qxic_create();
        qxic_read_image(ctx, data.data(), data.size());
        benchmark::DoNotOptimize(qxic_decode(ctx));
        qxic_destroy(ctx);
    }
}

void DecodeWithOpenCv(benchmark::State& state, const std::vector<unsigned char>& data)
{
    for (auto _ : state) {
        cv::Mat image = cv::imdecode(data, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(image.data);
    }
}

void BM_QxicJpegDecode(benchmark::State& state)
{
    // Each static is built on this benchmark's first run and is not timed. Both decoders therefore
    // read bytes that qxic encoded.
    static const std::vector<unsigned char> jpg = Encode("jpg");
    DecodeWithQxic(state, jpg);
}
void BM_OpenCvJpegDecode(benchmark::State& state)
{
    static const std::vector<unsigned char> jpg = Encode("jpg");
    DecodeWithOpenCv(state, jpg);
}
void BM_QxicBmpDecode(benchmark::State& state)
{
    static const std::vector<unsigned char> bmp = Encode("bmp");
    DecodeWithQxic(state, bmp);
}
void BM_OpenCvBmpDecode(benchmark::State& state)
{
    static const std::vector<unsigned char> bmp = Encode("bmp");
    DecodeWithOpenCv(state, bmp);
}

}  // namespace

// Unit only changes how times are reported; it does not change how they are measured.
BENCHMARK(BM_QxicJpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvJpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QxicJpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvJpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QxicBmpDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvBmpDecode)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
