// Stamping one 640x480 camera frame (decode coefficients, re-encode with the
// watermark, read it back) against libjpeg's lossless transcode of the same
// frame (jpeg_read_coefficients + jpeg_write_coefficients into memory).
#include "package/Watermark.h"

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// The skimage astronaut photo at 640x480, JPEG quality 85, 4:2:0.
const std::vector<uint8_t>& Frame()
{
    static const std::vector<uint8_t> frame = [] {
        std::vector<unsigned char> png;
        unsigned w = 0, h = 0;
        // The frame is built once, on the first call, and every benchmark reuses it; lodepng
        // returns nonzero on failure, so a missing photo throws here instead of producing an empty
        // buffer.
        if (lodepng::decode(png, w, h, "/usr/lib/python3/dist-packages/skimage/data/astronaut.png", LCT_RGB, 8))
            throw std::runtime_error("astronaut.png not found (python3-skimage)");
        // This Mat wraps the decoded RGB bytes without copying them, so png must stay alive until
        // the resize has written dst.
        cv::Mat src(static_cast<int>(h), static_cast<int>(w), CV_8UC3, png.data()), dst;
        cv::resize(src, dst, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        // jpeg_mem_dest allocates the output buffer itself; after jpeg_finish_compress, out and
        // size describe the encoded file, and the buffer is released with free below.
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = 640;
        c.image_height = 480;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        // jpeg_set_defaults reads in_color_space, so the input description must be set before it;
        // quality 85 is then applied with baseline-compatible tables forced.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        jpeg_start_compress(&c, TRUE);
        // Each jpeg_write_scanlines call advances next_scanline by one, so this loop feeds rows 0
        // to 479 once each; dst is packed 3-byte RGB, matching input_components.
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = dst.ptr<unsigned char>(static_cast<int>(c.next_scanline));
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        // The bytes are copied into the vector so that libjpeg's buffer can be freed before
        // returning.
        std::vector<uint8_t> bytes(out, out + size);
        std::free(out);
        return bytes;
    }();
    return frame;
}

// Lossless transcode: the DCT coefficients are read without decoding pixels and written back
// unchanged, with no pixel decode or re-quantisation.
void LibjpegTranscode(const std::vector<uint8_t>& jpeg)
{
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_error_mgr inErr, outErr;
    in.err = jpeg_std_error(&inErr);
    out.err = jpeg_std_error(&outErr);
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &buffer, &size);
    // The critical parameters (size, sampling, quantisation tables) must be copied after the
    // coefficients are read and before they are written.
    jpeg_copy_critical_parameters(&in, &out);
    jpeg_write_coefficients(&out, coefficients);
    // The compressor finishes first because the coefficient arrays belong to the decompressor and
    // stay valid only until it is finished.
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    // Keeping size observable stops the compiler from discarding the transcode.
    benchmark::DoNotOptimize(size);
    std::free(buffer);
}

// Mean wall time per call: for example, 50 calls taking 0.5 s in total give 0.01 s.
double SecondsPer(void (*f)(), int runs)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void Stamp()
{
    // The frame is copied into a new shared vector on every call, so that copy is timed as part of
    // the stamp; the payload is 8 bytes of 0x42.
    const Quelix::ByteVectorPtr frame = boost::make_shared<Quelix::ByteVector>(Frame());
    const Quelix::ByteVectorPtr payload = boost::make_shared<Quelix::ByteVector>(8, 0x42);
    benchmark::DoNotOptimize(Quelix::Watermark::EncodeJpg(frame, 0, payload));
}

void Transcode() { LibjpegTranscode(Frame()); }

void BM_StampFrame640x480(benchmark::State& state)
{
    // Building the frame here keeps its one-time decode and encode out of the timed loop.
    Frame();
    for (auto _ : state) Stamp();
    // Our time per frame as a multiple of libjpeg's transcode of the same frame.
    state.counters["x_libjpeg_transcode"] = SecondsPer(Stamp, 50) / SecondsPer(Transcode, 50);
}
BENCHMARK(BM_StampFrame640x480)->Unit(benchmark::kMillisecond);

// Both in turn every iteration (steadier on a loaded machine): "ratio" is the stamp
// over the transcode; take the median of repetitions.
void BM_StampBesideTranscode640x480(benchmark::State& state)
{
    Frame();
    // Stamp runs first and Transcode second in each iteration.
    ReportRatio(state, Stamp, Transcode, "libjpeg_transcode");
}
BENCHMARK(BM_StampBesideTranscode640x480)->Unit(benchmark::kMillisecond);

void BM_LibjpegTranscode640x480(benchmark::State& state)
{
    Frame();
    // The baseline on its own, for comparing absolute times.
    for (auto _ : state) Transcode();
}
BENCHMARK(BM_LibjpegTranscode640x480)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
