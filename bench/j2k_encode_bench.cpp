// JPEG 2000 encoder speed beside OpenJPEG's opj_compress and Grok's grk_compress:
// a 2268 x 1512 RGB photo (skimage's coffee.png, scaled up with OpenCV's bicubic
// filter, with a little deterministic sensor-like noise so that its finest bands
// are not empty) coded lossless (5/3) and irreversible (9/7) at 20:1, with 5
// levels, 64 x 64 code-blocks and LRCP, at 1 and at 8 threads. The peers run as
// processes on the same image written as PPM; their time includes reading it,
// which takes a few milliseconds. Reported: MPix/s of each and the speed ratios
// ours / peer (above 1 = faster than the peer). A PSNR target of 35 dB (9/7),
// which our encoder meets by decoding its candidates, is timed beside
// opj_compress -q 35.
#include <benchmark/benchmark.h>
#include <lodepng.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "j2k/EncodeJ2k.h"
#include "j2k/Image.h"
#include "j2k/core/J2kEnv.h"
#include "j2k/core/RateControl.h"

namespace {

using namespace qxj2k;

// J2K_BENCH_SMALL=1 codes a 567 x 378 image instead (for instruction counts).
const int kWidth = std::getenv("J2K_BENCH_SMALL") ? 567 : 2268;
const int kHeight = std::getenv("J2K_BENCH_SMALL") ? 378 : 1512;

struct Photo {
    std::vector<std::vector<uint8_t>> planes;
    std::string ppm;  // path of the same image for the peers
};

const Photo& photo()
{
    static Photo p = [] {
        Photo out;
        std::vector<unsigned char> rgb;
        unsigned w = 0, h = 0;
        cv::Mat src;
        if (lodepng::decode(rgb, w, h, "/usr/lib/python3/dist-packages/skimage/data/coffee.png", LCT_RGB, 8) == 0)
            src = cv::Mat(static_cast<int>(h), static_cast<int>(w), CV_8UC3, rgb.data());
        cv::Mat big;
        if (!src.empty()) cv::resize(src, big, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_CUBIC);
        out.planes.assign(3, std::vector<uint8_t>(size_t(kWidth) * kHeight, 128));
        uint32_t seed = 12345;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    int noise = static_cast<int>((seed >> 24) % 7) - 3;
                    int v = big.empty() ? 128 : big.at<cv::Vec3b>(y, x)[c];
                    out.planes[c][size_t(y) * kWidth + x] = static_cast<uint8_t>(std::min(255, std::max(0, v + noise)));
                }
        out.ppm = "/tmp/j2k_encode_bench_" + std::to_string(getpid()) + ".ppm";
        std::ofstream f(out.ppm, std::ios::binary);
        std::string head = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
        f.write(head.data(), static_cast<std::streamsize>(head.size()));
        std::vector<uint8_t> row(size_t(kWidth) * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + c] = out.planes[c][size_t(y) * kWidth + x];
            f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
        }
        return out;
    }();
    return p;
}

// One encoding with our library; returns the seconds it took.
// psnr > 0: a PSNR target in dB (irreversible) in place of the ratio.
double encode_ours(bool lossless, int threads, size_t* bytes, float psnr = 0)
{
    const Photo& ph = photo();
    j2k_env env;
    j2k_allocator alloc{};
    env.allocator = &alloc;
    Qx_StartupCompressionSystem(&env);
    j2k_image input, decoded, output;
    j2k_image_init(&input);
    j2k_image_init(&decoded);
    j2k_image_init(&output);
    rate_target target{-1, -1,     psnr > 0 ? RATE_PSNR : RATE_RATIO, psnr > 0 ? psnr : lossless ? 0.0f : 20.0f,
                       0,  nullptr};
    double seconds = 0;
    j2k_call_entry(&env, [&] {
        decoded.width = kWidth;
        decoded.height = kHeight;
        decoded.channel_count = 3;
        decoded.channels = j2k_new_channels(&env, 3);
        for (int c = 0; c < 3; ++c) {
            decoded.channels[c].samples = const_cast<uint8_t*>(ph.planes[c].data());
            decoded.channels[c].depth = 8;
        }
        params_options& o = output.coding.options;
        o.levels = 5;
        o.progression_order = 0;
        o.filter = lossless ? 1 : 0;
        o.quant_style = lossless ? 0 : 2;
        o.rate_targets = &target;
        j2k_encode_args args;
        args.worker_threads = threads;
        auto t0 = std::chrono::steady_clock::now();
        internal_encode_j2k(&env, &args, &input, &decoded, &output, nullptr);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        *bytes = output.data_length;
        for (int c = 0; c < 3; ++c) decoded.channels[c].samples = nullptr;
    });
    j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    return seconds;
}

double run_peer(const std::string& cmd)
{
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? s : -1;
}

void BM_Encode(benchmark::State& state, bool lossless, int threads, float psnr)
{
    const Photo& ph = photo();
    const std::string out = "/tmp/j2k_encode_bench_" + std::to_string(getpid()) + ".j2k";
    const std::string rate = psnr > 0 ? " -I -q " + std::to_string(static_cast<int>(psnr)) : " -I -r 20";
    const std::string common = " -n 6 -b 64,64 -p LRCP" + std::string(lossless ? "" : rate);
    const std::string opj = "opj_compress -i " + ph.ppm + " -o " + out + common +
                            (threads > 1 ? " -threads " + std::to_string(threads) : "");
    const std::string grk = "grk_compress -i " + ph.ppm + " -o " + out + common + " -H " + std::to_string(threads);
    double ours = 0, o = 0, g = 0;
    size_t bytes = 0;
    bool have_grk = std::system("command -v grk_compress >/dev/null 2>&1") == 0;
    // J2K_BENCH_OURS_ONLY=1 times our encoder alone (for profiling).
    const bool peers = !std::getenv("J2K_BENCH_OURS_ONLY");
    have_grk = have_grk && peers;
    for (auto _ : state) {
        ours += encode_ours(lossless, threads, &bytes, psnr);
        if (peers) o += run_peer(opj);
        if (have_grk) g += run_peer(grk);
    }
    std::remove(out.c_str());
    const double n = static_cast<double>(state.iterations());
    const double mpix = double(kWidth) * kHeight / 1e6;
    state.counters["ours_MPix/s"] = mpix * n / ours;
    state.counters["opj_MPix/s"] = o > 0 ? mpix * n / o : 0;
    state.counters["vs_opj"] = o > 0 ? o / ours : 0;
    if (have_grk) {
        state.counters["grk_MPix/s"] = g > 0 ? mpix * n / g : 0;
        state.counters["vs_grk"] = g > 0 ? g / ours : 0;
    }
    state.counters["ours_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encode, lossless_1_thread, true, 1, 0.0f)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Encode, lossless_8_threads, true, 8, 0.0f)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Encode, irreversible_ratio20_1_thread, false, 1, 0.0f)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Encode, irreversible_ratio20_8_threads, false, 8, 0.0f)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Encode, irreversible_psnr35_1_thread, false, 1, 35.0f)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Encode, irreversible_psnr35_8_threads, false, 8, 35.0f)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
