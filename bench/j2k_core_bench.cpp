// Coding-core speed: the 5/3 and 9/7 wavelet transforms (5 levels on a 2048 x 2048
// plane, in MPix/s) and the MQ coder (decisions per second). The comparison of the
// whole codec with OpenJPEG comes with the encoder and the decoder.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/MQCoder.h"
#include "j2k/core/Transform.h"

using namespace qxj2k;

namespace {

// Each plane is 2048 x 2048 samples, so one transform pass covers 4,194,304 pixels, the figure
// behind the MPix/s counter.
constexpr int kSide = 2048;

// A one-channel, one-tile setup: p points at channel, whose matrix holds the samples, and original
// keeps a copy of the first fill.
struct Plane {
    j2k_env env;
    coding_params p{};
    channel_params channel{};
    std::vector<unsigned char> original;
    size_t bytes = 0;

    // The filter value 1 is the 5/3 path and 0 the 9/7 one, as the benchmarks below pass them;
    // fixed selects 2-byte int16 samples, otherwise 4-byte ones (int32 for 5/3, float for 9/7).
    Plane(int filter, bool fixed)
    {
        Qx_StartupCompressionSystem(&env);
        p.channel_count = 1;
        p.channels = &channel;
        p.tile_width = p.cur_tile_width = kSide;
        p.tile_height = p.cur_tile_height = kSide;
        p.fixed_point = fixed;
        channel.filter = static_cast<uint8_t>(filter);
        channel.levels = 5;
        channel.x_subsampling = channel.y_subsampling = 1;
        channel.tile_width = channel.tile_height = kSide;
        size_t element = fixed ? 2 : 4;
        channel.matrix = Alloc2DInternal(&env, kSide, kSide, element, 0);
        bytes = size_t(kSide) * kSide * element;
        // Seed 1 gives every run the same data, each value in -128..127, the range of 8-bit
        // samples shifted down by 128.
        std::mt19937 rng(1);
        auto* data = static_cast<unsigned char*>(channel.matrix[0]);
        for (size_t i = 0; i < size_t(kSide) * kSide; ++i) {
            int v = static_cast<int>(rng() % 256) - 128;
            if (fixed)
                reinterpret_cast<int16_t*>(data)[i] = static_cast<int16_t>(v);
            else if (filter == 1)
                reinterpret_cast<int32_t*>(data)[i] = v;
            else
                reinterpret_cast<float*>(data)[i] = static_cast<float>(v);
        }
        original.assign(data, data + bytes);
    }
    ~Plane()
    {
        p.channels = nullptr;
        j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    }
    void restore() { std::memcpy(channel.matrix[0], original.data(), bytes); }
};

void run_transform(benchmark::State& state, int filter, bool fixed, bool inverse)
{
    Plane plane(filter, fixed);
    // Synthesis needs coefficients, so for the inverse the plane is analysed once before timing,
    // and that result is what each iteration starts from.
    if (inverse) j2k_call_entry(&plane.env, [&] { transform_analysis(&plane.env, &plane.p); });
    std::vector<unsigned char> start(static_cast<unsigned char*>(plane.channel.matrix[0]),
                                     static_cast<unsigned char*>(plane.channel.matrix[0]) + plane.bytes);
    for (auto _ : state) {
        // The transform rewrites the matrix in place, so each iteration copies the starting data
        // back with the timer paused; otherwise later passes would transform earlier output.
        state.PauseTiming();
        std::memcpy(plane.channel.matrix[0], start.data(), plane.bytes);
        state.ResumeTiming();
        int status = j2k_call_entry(&plane.env, [&] {
            inverse ? transform_synthesis(&plane.env, &plane.p) : transform_analysis(&plane.env, &plane.p);
        });
        // A nonzero status from j2k_call_entry reports the run as an error.
        if (status) state.SkipWithError("transform failed");
    }
    // kIsRate divides by elapsed seconds: for example, 100 iterations in 2 s give 4.194304 * 100 /
    // 2, about 210 MPix/s.
    state.counters["MPix/s"] =
        benchmark::Counter(double(kSide) * kSide / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Forward53(benchmark::State& s) { run_transform(s, 1, false, false); }
void BM_Inverse53(benchmark::State& s) { run_transform(s, 1, false, true); }
void BM_Forward97(benchmark::State& s) { run_transform(s, 0, false, false); }
void BM_Inverse97(benchmark::State& s) { run_transform(s, 0, false, true); }
void BM_Forward97Fixed16(benchmark::State& s) { run_transform(s, 0, true, false); }

struct Decisions {
    std::vector<uint8_t> ctx, bit;
    explicit Decisions(size_t n) : ctx(n), bit(n)
    {
        std::mt19937 rng(2);
        for (size_t i = 0; i < n; ++i) {
            ctx[i] = static_cast<uint8_t>(rng() % MQ_CONTEXTS);
            // A bit is 1 with probability (3 + 4 * ctx) percent, so contexts differ in skew:
            // context 0 gives 3 %, context 4 gives 19 %.
            bit[i] = (rng() % 100) < 3u + ctx[i] * 4u;
        }
    }
};

// 1,048,576 decisions per pass; decisions/s counts them the way MPix/s counts pixels.
constexpr size_t kDecisions = 1 << 20;

void BM_MQEncode(benchmark::State& state)
{
    Decisions d(kDecisions);
    // One byte of room per two decisions, written from out.data() + 1, so the first byte stays
    // before the encoder's start.
    std::vector<uint8_t> out(kDecisions / 2);
    for (auto _ : state) {
        mq_encoder_t e;
        mq_encoder_init(&e, out.data() + 1);
        for (size_t i = 0; i < kDecisions; ++i) mq_encode(&e, d.ctx[i], d.bit[i]);
        mq_terminate(&e);
        mq_store_pending(&e);
        benchmark::DoNotOptimize(e.position);
    }
    state.counters["decisions/s"] =
        benchmark::Counter(double(kDecisions) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_MQDecode(benchmark::State& state)
{
    Decisions d(kDecisions);
    std::vector<uint8_t> out(kDecisions / 2);
    // The stream is encoded once, outside timing, from the same Decisions; only decoding is
    // measured, and it walks the same ctx sequence.
    mq_encoder_t e;
    mq_encoder_init(&e, out.data() + 1);
    for (size_t i = 0; i < kDecisions; ++i) mq_encode(&e, d.ctx[i], d.bit[i]);
    mq_terminate(&e);
    mq_store_pending(&e);
    int32_t length = getRealCompressedBufferLength(&e);
    // The coded bytes begin where the encoder was pointed; the two appended zero bytes lie inside
    // the vector but beyond the length the decoder is given.
    std::vector<uint8_t> code(out.data() + 1, out.data() + 1 + length);
    code.resize(code.size() + 2);
    j2k_env env;
    for (auto _ : state) {
        mq_decoder_t dec;
        // Resetting probabilities and re-initialising each pass makes every pass decode the same
        // stream from its first byte.
        reset_decoder_context_probabilities(&env, &dec);
        initializeArithDecoder(&env, &dec, code.data(), length);
        int sum = 0;
        // Summing the decoded bits gives DoNotOptimize a result that depends on every decision.
        for (size_t i = 0; i < kDecisions; ++i) sum += mq_decode(&dec, d.ctx[i]);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["decisions/s"] =
        benchmark::Counter(double(kDecisions) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Forward53)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse53)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97Fixed16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MQEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MQDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
