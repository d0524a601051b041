// JPEG 2000 decoding speed: the encoder benchmark's photo (a 2268 x 1512 RGB
// image, scikit-image's coffee.png scaled up with OpenCV's bicubic filter plus the
// same deterministic sensor-like noise) coded by opj_compress lossless (5/3, 5
// levels, 64 x 64 code-blocks, LRCP) and irreversible 9/7 at ratio 20, decoded
// into 8-bit component planes by our decoder, by OpenJPEG (libopenjp2, the library
// of opj_decompress) and by Grok (libgrokj2k, the library of grk_decompress), all
// from memory, at 1 and at 8 threads. Each reports the microseconds of every
// decoder, their MPix/s and our speed over each peer's ("x_openjpeg", "x_grok":
// above 1 means faster than the peer); at 1 thread also the same ratios of the
// process CPU time ("x_openjpeg_cpu", "x_grok_cpu"). J2K_DECODE_BENCH_OURS_ONLY=n
// (with J2K_DECODE_BENCH_THREADS) decodes the lossless codestream n times (9/7 for
// a negative n) with ours only, for a profiler.
#include <benchmark/benchmark.h>
#include <grok-10.0/grok.h>
#include <lodepng.h>
#include <openjpeg-2.5/openjpeg.h>
#include <opencv2/imgproc.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/CodestreamParser.h"

using namespace qxj2k;

namespace {

constexpr int kWidth = 2268, kHeight = 1512;
const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";

std::vector<uint8_t> read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The photo coded by opj_compress with the given options.
const std::vector<uint8_t>& codestream(bool lossless)
{
    static std::vector<uint8_t> streams[2];
    std::vector<uint8_t>& s = streams[lossless ? 1 : 0];
    if (!s.empty()) return s;
    std::vector<unsigned char> rgb;
    unsigned pw = 0, ph = 0;
    if (lodepng::decode(rgb, pw, ph, kPhoto, LCT_RGB, 8) != 0) {
        std::fprintf(stderr, "j2k_decode_bench: cannot read %s\n", kPhoto);
        std::exit(1);
    }
    cv::Mat photo(static_cast<int>(ph), static_cast<int>(pw), CV_8UC3, rgb.data()), big;
    cv::resize(photo, big, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_CUBIC);
    // The encoder benchmark's noise: the same generator, seed and sample order.
    uint32_t seed = 12345;
    std::string base = "/tmp/j2k_decode_bench_" + std::to_string(getpid());
    {
        std::ofstream f(base + ".ppm", std::ios::binary);
        std::string head = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
        f.write(head.data(), static_cast<std::streamsize>(head.size()));
        std::vector<uint8_t> row(size_t(kWidth) * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    int noise = static_cast<int>((seed >> 24) % 7) - 3;
                    int v = big.at<cv::Vec3b>(y, x)[c] + noise;
                    row[size_t(x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
        }
    }
    std::string cmd = "opj_compress -i " + base + ".ppm -o " + base + ".j2k -n 6 -b 64,64 -p LRCP " +
                      (lossless ? "" : "-I -r 20") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "j2k_decode_bench: opj_compress failed\n");
        std::exit(1);
    }
    s = read_all(base + ".j2k");
    std::remove((base + ".ppm").c_str());
    std::remove((base + ".j2k").c_str());
    return s;
}

// ---- ours: parse and decode, tiles written as clamped 8-bit planes ----

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The inverse colour transform, the level shift and the clamp in one pass over a
// row (loops without branches inside, so that the compiler vectorises them).
void write_row_53(const int32_t* __restrict Y, const int32_t* __restrict U, const int32_t* __restrict V,
                  uint8_t* const out[3], uint64_t w, bool rgb)
{
    uint8_t* __restrict R = out[0];
    uint8_t* __restrict G = out[1];
    uint8_t* __restrict B = out[2];
    if (rgb) {
        for (uint64_t x = 0; x < w; ++x) {
            const int g = Y[x] - ((U[x] + V[x]) >> 2);
            R[x] = clamp8(V[x] + g + 128), G[x] = clamp8(g + 128), B[x] = clamp8(U[x] + g + 128);
        }
    } else {
        for (uint64_t x = 0; x < w; ++x)
            R[x] = clamp8(Y[x] + 128), G[x] = clamp8(U[x] + 128), B[x] = clamp8(V[x] + 128);
    }
}

void write_row_97(const float* __restrict Y, const float* __restrict U, const float* __restrict V,
                  uint8_t* const out[3], uint64_t w)
{
    uint8_t* __restrict R = out[0];
    uint8_t* __restrict G = out[1];
    uint8_t* __restrict B = out[2];
    for (uint64_t x = 0; x < w; ++x) {
        const float r = Y[x] + 1.402f * V[x];
        const float g = Y[x] - 0.34413f * U[x] - 0.71414f * V[x];
        const float b = Y[x] + 1.772f * U[x];
        R[x] = clamp8(static_cast<int>(r + 128.5f));
        G[x] = clamp8(static_cast<int>(g + 128.5f));
        B[x] = clamp8(static_cast<int>(b + 128.5f));
    }
}

void write_tile_8bit(j2k_env*, coding_params* p)
{
    channel_params* c = p->channels;
    const uint64_t w = c[0].tile_width, h = c[0].tile_height;
    const bool rgb = p->colour_transform && p->channel_count >= 3;
    for (uint64_t y = 0; y < h; ++y) {
        uint8_t* out[3];
        for (int k = 0; k < 3; ++k)
            out[k] = static_cast<uint8_t*>(c[k].output[y + p->tile_y_origin - c[k].output_y0]) +
                     (p->tile_x_origin - c[k].output_x0);
        if (c[0].filter == 1)
            write_row_53(static_cast<int32_t*>(c[0].matrix[y]), static_cast<int32_t*>(c[1].matrix[y]),
                         static_cast<int32_t*>(c[2].matrix[y]), out, w, rgb);
        else
            write_row_97(static_cast<float*>(c[0].matrix[y]), static_cast<float*>(c[1].matrix[y]),
                         static_cast<float*>(c[2].matrix[y]), out, w);
    }
}

void decode_ours(const std::vector<uint8_t>& cs, int threads)
{
    j2k_env env;
    j2k_allocator alloc{};
    env.allocator = &alloc;
    Qx_StartupCompressionSystem(&env);
    coding_params p{};
    qxj2k::decode_selection_defaults(&p);
    p.worker_threads = threads;
    p.write_tile = write_tile_8bit;
    uint16_t layers = 0;
    int st = j2k_call_entry(&env, [&] { qxj2k::parse_j2k_file(&env, cs.data(), cs.size(), &p, &layers); });
    if (st) {
        std::fprintf(stderr, "j2k_decode_bench: our decoder failed with %d\n", st);
        std::exit(1);
    }
    benchmark::DoNotOptimize(p.channels[0].output);
    j2k_call_entry(&env, [&] {
        qxj2k::free_decoder_results(&env, &p);
        params_destroy(&env, &p);
        Qx_ShutdownCompressionSystem(&env);
    });
}

// ---- OpenJPEG from memory ----

struct Memory {
    const uint8_t* data;
    size_t size, at;
};

OPJ_SIZE_T mem_read(void* buffer, OPJ_SIZE_T n, void* user)
{
    auto* m = static_cast<Memory*>(user);
    if (m->at >= m->size) return static_cast<OPJ_SIZE_T>(-1);
    size_t k = std::min(n, m->size - m->at);
    std::memcpy(buffer, m->data + m->at, k);
    m->at += k;
    return k;
}
OPJ_OFF_T mem_skip(OPJ_OFF_T n, void* user)
{
    auto* m = static_cast<Memory*>(user);
    m->at = std::min<size_t>(m->size, m->at + static_cast<size_t>(n));
    return n;
}
OPJ_BOOL mem_seek(OPJ_OFF_T n, void* user)
{
    auto* m = static_cast<Memory*>(user);
    m->at = std::min<size_t>(m->size, static_cast<size_t>(n));
    return OPJ_TRUE;
}

void to_8bit(const int32_t* const planes[3], size_t n, bool is_signed, std::vector<uint8_t>* out)
{
    out->resize(3 * n);
    for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < n; ++i) {
            int v = planes[k][i] + (is_signed ? 128 : 0);
            (*out)[k * n + i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

void decode_openjpeg(const std::vector<uint8_t>& cs, int threads)
{
    Memory m{cs.data(), cs.size(), 0};
    opj_stream_t* s = opj_stream_create(1 << 20, OPJ_TRUE);
    opj_stream_set_user_data(s, &m, nullptr);
    opj_stream_set_user_data_length(s, cs.size());
    opj_stream_set_read_function(s, mem_read);
    opj_stream_set_skip_function(s, mem_skip);
    opj_stream_set_seek_function(s, mem_seek);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    opj_setup_decoder(codec, &params);
    opj_codec_set_threads(codec, threads);
    opj_image_t* image = nullptr;
    bool ok = opj_read_header(s, codec, &image) && opj_decode(codec, s, image) && opj_end_decompress(codec, s);
    if (!ok) {
        std::fprintf(stderr, "j2k_decode_bench: OpenJPEG failed\n");
        std::exit(1);
    }
    std::vector<uint8_t> out;
    const int32_t* planes[3] = {image->comps[0].data, image->comps[1].data, image->comps[2].data};
    to_8bit(planes, size_t(image->comps[0].w) * image->comps[0].h, false, &out);
    benchmark::DoNotOptimize(out.data());
    opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(s);
}

// ---- Grok from memory ----
//
// Grok's thread pool is set once per process (grk_initialize), so every thread
// count runs in a process of its own (see main).

void decode_grok(const std::vector<uint8_t>& cs)
{
    grk_stream_params stream{};
    stream.buf = const_cast<uint8_t*>(cs.data());
    stream.len = cs.size();
    grk_decompress_core_params core{};
    grk_decompress_set_default_params(&core);
    grk_codec* codec = grk_decompress_init(&stream, &core);
    grk_header_info header{};
    bool ok = codec && grk_decompress_read_header(codec, &header) && grk_decompress(codec, nullptr);
    grk_image* image = ok ? grk_decompress_get_composited_image(codec) : nullptr;
    if (!image) {
        std::fprintf(stderr, "j2k_decode_bench: Grok failed\n");
        std::exit(1);
    }
    std::vector<uint8_t> out(3 * size_t(image->comps[0].w) * image->comps[0].h);
    for (int k = 0; k < 3; ++k) {
        const grk_image_comp& c = image->comps[k];
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                int v = c.data[size_t(y) * c.stride + x];
                out[(size_t(k) * c.h + y) * c.w + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    }
    benchmark::DoNotOptimize(out.data());
    grk_object_unref(codec);
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_Decode(benchmark::State& state, bool lossless, int threads)
{
    const std::vector<uint8_t>& cs = codestream(lossless);
    double ours = 0, opj = 0, grk = 0;
    double ours_cpu = 0, opj_cpu = 0, grk_cpu = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_seconds();
        decode_ours(cs, threads);
        auto t1 = std::chrono::steady_clock::now();
        const double c1 = process_cpu_seconds();
        decode_openjpeg(cs, threads);
        auto t2 = std::chrono::steady_clock::now();
        const double c2 = process_cpu_seconds();
        decode_grok(cs);
        auto t3 = std::chrono::steady_clock::now();
        const double c3 = process_cpu_seconds();
        ours += std::chrono::duration<double>(t1 - t0).count();
        opj += std::chrono::duration<double>(t2 - t1).count();
        grk += std::chrono::duration<double>(t3 - t2).count();
        ours_cpu += c1 - c0, opj_cpu += c2 - c1, grk_cpu += c3 - c2;
    }
    const double n = static_cast<double>(state.iterations());
    const double mpix = double(kWidth) * kHeight / 1e6;
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["openjpeg_us"] = opj / n * 1e6;
    state.counters["grok_us"] = grk / n * 1e6;
    state.counters["ours_MPix_s"] = mpix * n / ours;
    state.counters["openjpeg_MPix_s"] = mpix * n / opj;
    state.counters["grok_MPix_s"] = mpix * n / grk;
    state.counters["x_openjpeg"] = opj / ours;
    state.counters["x_grok"] = grk / ours;
    if (threads == 1) {
        // On a shared machine the wall clock also counts the time a decoder waited
        // for a core; with one thread the process's CPU time is the decoder's own
        // work, so these ratios hold when other jobs load the machine.
        state.counters["x_openjpeg_cpu"] = opj_cpu / ours_cpu;
        state.counters["x_grok_cpu"] = grk_cpu / ours_cpu;
    }
}

}  // namespace

// Without J2K_DECODE_BENCH_THREADS the program runs itself once per thread count
// (1 and 8) with the same arguments; with it, it benchmarks that thread count.
int main(int argc, char** argv)
{
    const char* threads_env = std::getenv("J2K_DECODE_BENCH_THREADS");
    if (!threads_env) {
        int rc = 0;
        for (const char* t : {"1", "8"}) {
            std::string cmd = std::string("J2K_DECODE_BENCH_THREADS=") + t + " '" + argv[0] + "'";
            for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
            rc |= std::system(cmd.c_str());
        }
        return rc ? 1 : 0;
    }
    const int threads = std::atoi(threads_env);
    if (const char* runs = std::getenv("J2K_DECODE_BENCH_OURS_ONLY")) {
        // For profiling: only our decoder, n times (lossless) or -n times (9/7).
        const int n = std::atoi(runs);
        const std::vector<uint8_t>& cs = codestream(n > 0);
        std::vector<double> cpu, wall;
        for (int i = n > 0 ? n : -n; i > 0; --i) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = process_cpu_seconds();
            decode_ours(cs, threads);
            cpu.push_back(process_cpu_seconds() - c0);
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(cpu.begin(), cpu.end());
        std::sort(wall.begin(), wall.end());
        std::printf("ours: CPU ms min %.1f median %.1f, wall ms min %.1f median %.1f\n", cpu.front() * 1e3,
                    cpu[cpu.size() / 2] * 1e3, wall.front() * 1e3, wall[wall.size() / 2] * 1e3);
        return 0;
    }
    grk_initialize(nullptr, static_cast<uint32_t>(threads));
    for (bool lossless : {true, false}) {
        std::string name = std::string("BM_Decode/") + (lossless ? "lossless_53" : "ratio20_97") + "/" +
                           std::to_string(threads) + "_threads";
        benchmark::RegisterBenchmark(name.c_str(), BM_Decode, lossless, threads)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    grk_deinitialize();
    return 0;
}
