// Object core and platform kernels beside a peer on the same input:
// short dot products (OpenCV's Mat::dot), decimal text (strtod), Base64 (OpenSSL's
// EVP_EncodeBlock) and Rijndael with 256-bit blocks (libmcrypt's rijndael-256).
#include "core/Base64.h"
#include "core/NumberConversion.h"
#include "core/VectorMath.h"

#include "Rijndael.h"

#include <benchmark/benchmark.h>
#include <mcrypt.h>
#include <opencv2/core.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

// rng() % 2001 gives 0 to 2000, and subtracting 1000 gives values in [-1000, 1000]. Each product
// therefore stays within 1,000,000 in magnitude. A fixed seed makes the vector the same on every
// call.
std::vector<short> Shorts(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<short> v(n);
    for (auto& x : v) x = static_cast<short>(rng() % 2001) - 1000;
    return v;
}

void BM_ScalarProductShort_Ours(benchmark::State& state)
{
    // Seeds 1 and 2 match the OpenCV case, so both sides take the dot product of the same two
    // vectors.
    const auto x = Shorts(4096, 1), y = Shorts(4096, 2);
    for (auto _ : state) benchmark::DoNotOptimize(ScalarProduct(x.data(), y.data(), int(x.size())));
}
void BM_ScalarProductShort_OpenCV(benchmark::State& state)
{
    auto x = Shorts(4096, 1), y = Shorts(4096, 2);
    // These Mat headers wrap the vectors' memory without copying it. The vectors live in the same
    // scope, so they outlive a and b.
    cv::Mat a(1, int(x.size()), CV_16S, x.data()), b(1, int(y.size()), CV_16S, y.data());
    for (auto _ : state) benchmark::DoNotOptimize(a.dot(b));
}
BENCHMARK(BM_ScalarProductShort_Ours);
BENCHMARK(BM_ScalarProductShort_OpenCV);

// Covers signs, exponents, a leading point, and plain integers. Each iteration converts all eight
// texts, so reported times are for eight values.
const char* const kNumbers[] = {"0.123456", "-2.5e-1", "1500", "3.14159265", "12e3", ".5", "-0.000125", "42"};

void BM_Decimal_Ours(benchmark::State& state)
{
    for (auto _ : state)
        for (const char* t : kNumbers) {
            double v = 0;
            Quelix::fast_convert_to_decimal(t, v);
            benchmark::DoNotOptimize(v);
        }
}
void BM_Decimal_Strtod(benchmark::State& state)
{
    for (auto _ : state)
        for (const char* t : kNumbers) benchmark::DoNotOptimize(std::strtod(t, nullptr));
}
BENCHMARK(BM_Decimal_Ours);
BENCHMARK(BM_Decimal_Strtod);

// Always seeded with 3, so every call yields the same byte sequence. In Rijndael256Cbc the 32-byte
// key therefore equals the first 32 bytes of the data.
std::vector<unsigned char> Bytes(size_t n)
{
    std::mt19937 rng(3);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

void BM_Base64Encode_Ours(benchmark::State& state)
{
    const auto data = Bytes(64 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(Quelix::Base64Encode(data.data(), data.size()));
    // Lets the report show throughput as input bytes per second.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
void BM_Base64Encode_OpenSSL(benchmark::State& state)
{
    const auto data = Bytes(64 * 1024);
    // 65536 / 3 * 4 + 8 = 87388 bytes. EVP_EncodeBlock writes 21846 groups of 4 characters plus a
    // NUL, which is 87385 bytes, so the output fits.
    std::vector<unsigned char> out(data.size() / 3 * 4 + 8);
    for (auto _ : state) benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data.data(), int(data.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Base64Encode_Ours);
BENCHMARK(BM_Base64Encode_OpenSSL);

// The last two MakeKey arguments are 32 and 32, and the chain is 32 zero bytes. The data is
// transformed in place, so each pass works on the previous pass's output, always 32768 bytes,
// which is 1024 blocks.
void Rijndael256Cbc(benchmark::State& state, bool encrypt)
{
    auto data = Bytes(32 * 1024);
    const auto key = Bytes(32);
    const std::vector<char> chain(32, 0);
    CRijndael cipher;
    cipher.MakeKey(reinterpret_cast<const char*>(key.data()), chain.data(), 32, 32);
    char* bytes = reinterpret_cast<char*>(data.data());
    for (auto _ : state) {
        // Each pass restarts from the zero chain, just as the mcrypt side re-initialises with its
        // zero IV every iteration.
        cipher.ResetChain();
        if (encrypt)
            cipher.Encrypt(bytes, bytes, data.size(), CRijndael::CBC);
        else
            cipher.Decrypt(bytes, bytes, data.size(), CRijndael::CBC);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
void BM_Rijndael256Cbc_Ours(benchmark::State& state) { Rijndael256Cbc(state, true); }
void BM_Rijndael256CbcDecrypt_Ours(benchmark::State& state) { Rijndael256Cbc(state, false); }
void BM_Rijndael256Cbc_Mcrypt(benchmark::State& state)
{
    auto data = Bytes(32 * 1024);
    auto key = Bytes(32);
    std::vector<char> iv(32, 0);
    // mcrypt's rijndael-256 also uses 256-bit blocks. Here mcrypt_generic_init runs inside the
    // loop, so key set-up is timed on this side, while MakeKey runs once before the loop.
    MCRYPT td = mcrypt_module_open(const_cast<char*>("rijndael-256"), nullptr, const_cast<char*>("cbc"), nullptr);
    for (auto _ : state) {
        mcrypt_generic_init(td, key.data(), 32, iv.data());
        // Encrypts in place; there is no mcrypt decrypt case to match
        // BM_Rijndael256CbcDecrypt_Ours.
        mcrypt_generic(td, data.data(), int(data.size()));
        mcrypt_generic_deinit(td);
    }
    mcrypt_module_close(td);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Rijndael256Cbc_Ours);
BENCHMARK(BM_Rijndael256CbcDecrypt_Ours);
BENCHMARK(BM_Rijndael256Cbc_Mcrypt);

}  // namespace

BENCHMARK_MAIN();
