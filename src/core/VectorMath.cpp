/*
 * Computes dot products over float, double, int, byte and short vectors and over grids of
 * eight-value runs, plus a row-by-row matrix projection and aligned blocks that remember their own
 * offset. The float forms over ints and bytes keep eight running sums, one for each index modulo
 * eight, and add whole groups of eight into them. They fold those sums with combineLanes in one
 * fixed order and then add the leftover indices one at a time. In builds where __GNUC__ and
 * __x86_64__ are defined, the byte and grid forms first ask hasAvx2, which AllowVectorMathAvx2 can
 * switch off; otherwise SSE2 or the plain loop keeps the same eight sums.
 */
#include "core/VectorMath.h"

#include "core/CpuFeatures.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define LUMIVEX_X86_DISPATCH 1
#include <immintrin.h>
#endif

namespace {
// The eight running sums of the float dot products below, added in one order.
inline float combineLanes(const float lane[8])
{
    // Pairs lane k with lane k+4, then adds the pairs. With lanes holding 1..8 this gives
    // ((1+5)+(2+6))+((3+7)+(4+8)) = 36. Every form folds through here, so equal lane sums give
    // equal results.
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

#if defined(LUMIVEX_X86_DISPATCH)
// Eight float lanes in one register: each lane adds the same products in the
// same order as the two-register forms, so the results are equal bit for bit.
bool& avx2Allowed()
{
    // A process-wide switch that every dispatching call reads; AllowVectorMathAvx2 is the only
    // writer.
    static bool allowed = true;
    return allowed;
}

// Checked on every kernel call, so a change of the switch takes effect on the next call.
bool hasAvx2() { return Quelix::CpuHasAvx2() && avx2Allowed(); }

__attribute__((target("avx2"))) float bytesAvx2(const unsigned char* x, const float* y, int count)
{
    float lane[8];
    __m256 acc = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // Reads exactly eight bytes and zero-extends them to eight 32-bit lanes, so lane k adds
        // x[i+k]*y[i+k] and nothing past x+i+7 is read.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i));
        acc =
            _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), _mm256_loadu_ps(y + i)));
    }
    _mm256_storeu_ps(lane, acc);
    // The lanes are folded before the tail, as in the portable form. With count 19, indices 0..15
    // go through the vector loop and 16..18 are added to the folded sum.
    float sum = combineLanes(lane);
    for (; i < count; ++i) sum += static_cast<float>(x[i]) * y[i];
    return sum;
}

__attribute__((target("avx2"))) float gridAvx2(const int* base, int columns, int rows, ptrdiff_t columnStep,
                                               ptrdiff_t rowStep, const float* y)
{
    float lane[8];
    __m256 acc = _mm256_setzero_ps();
    // w never resets between rows, so run (r, c) is weighed by y[8(r*columns+c)] through
    // y[8(r*columns+c)+7]. With 2 columns and 2 rows the runs take y[0..7], y[8..15], y[16..23]
    // and y[24..31].
    const float* w = y;
    for (int r = 0; r < rows; ++r) {
        // Both steps count ints here, since they are used in int pointer arithmetic, and r*rowStep
        // is computed as ptrdiff_t.
        const int* x = base + r * rowStep;
        for (int c = 0; c < columns; ++c, x += columnStep, w += 8)
            acc = _mm256_add_ps(
                acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))),
                                   _mm256_loadu_ps(w)));
    }
    _mm256_storeu_ps(lane, acc);
    return combineLanes(lane);
}

__attribute__((target("avx2"))) float byteGridAvx2(const unsigned char* base, int columns, int rows,
                                                   ptrdiff_t columnStep, ptrdiff_t rowStep, const float* y)
{
    float lane[8];
    __m256 acc = _mm256_setzero_ps();
    const float* w = y;
    for (int r = 0; r < rows; ++r) {
        const unsigned char* x = base + r * rowStep;
        for (int c = 0; c < columns; ++c, x += columnStep, w += 8) {
            // Each run is the eight bytes at x, widened to floats; both steps count bytes.
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x));
            acc =
                _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), _mm256_loadu_ps(w)));
        }
    }
    _mm256_storeu_ps(lane, acc);
    return combineLanes(lane);
}
#endif
}  // namespace

double ScalarProduct(const double* x, const double* y, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += x[i] * y[i];
    return sum;
}

float ScalarProduct(const float* x, const float* y, int count)
{
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) sum += x[i] * y[i];
    return sum;
}

double ScalarProduct(const int* x, const double* y, int count)
{
    double sum = 0.0;
    // Every int converts to double exactly, so only the products and the additions round.
    for (int i = 0; i < count; ++i) sum += static_cast<double>(x[i]) * y[i];
    return sum;
}

float ScalarProduct(const int* x, const float* y, int count)
{
    // Eight running sums, so that the compiler can keep them in one vector
    // register (a single sum is a chain of dependent additions it may not reorder).
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k) lane[k] += static_cast<float>(x[i + k]) * y[i + k];
    float sum = combineLanes(lane);
    for (; i < count; ++i) sum += static_cast<float>(x[i]) * y[i];
    return sum;
}

// Each lane adds its products in index order, as the int form does (an int and
// the byte of the same value convert to the same float), so both agree exactly.
float ScalarProduct(const unsigned char* x, const float* y, int count)
{
#if defined(LUMIVEX_X86_DISPATCH)
    if (hasAvx2()) return bytesAvx2(x, y, count);
#endif
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
#if defined(__SSE2__)
    // lo carries lanes 0..3 and hi carries lanes 4..7. Of each 16 bytes, indices i..i+3 and
    // i+8..i+11 go into lo and i+4..i+7 and i+12..i+15 into hi, so lane k still adds indices k,
    // k+8, k+16 and so on, in order.
    __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        // Unpacking against zero, here and again below, widens each byte to a 32-bit value from 0
        // to 255 before it becomes a float.
        const __m128i first = _mm_unpacklo_epi8(bytes, zero), second = _mm_unpackhi_epi8(bytes, zero);
        lo = _mm_add_ps(lo, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(first, zero)), _mm_loadu_ps(y + i)));
        hi = _mm_add_ps(hi, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(first, zero)), _mm_loadu_ps(y + i + 4)));
        lo = _mm_add_ps(lo, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(second, zero)), _mm_loadu_ps(y + i + 8)));
        hi = _mm_add_ps(hi, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(second, zero)), _mm_loadu_ps(y + i + 12)));
    }
    // Storing the registers into lane lets the eight-at-a-time loop below continue the same sums.
    // With count 27, the SSE2 loop takes indices 0..15, that loop takes 16..23 and the tail takes
    // 24..26.
    _mm_storeu_ps(lane, lo);
    _mm_storeu_ps(lane + 4, hi);
#endif
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k) lane[k] += static_cast<float>(x[i + k]) * y[i + k];
    float sum = combineLanes(lane);
    for (; i < count; ++i) sum += static_cast<float>(x[i]) * y[i];
    return sum;
}

float ScalarProductOfGrid8(const int* base, int columns, int rows, ptrdiff_t columnStep, ptrdiff_t rowStep,
                           const float* y)
{
#if defined(LUMIVEX_X86_DISPATCH)
    if (hasAvx2()) return gridAvx2(base, columns, rows, columnStep, rowStep, y);
#endif
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const float* w = y;
#if defined(__SSE2__)
    __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
    for (int r = 0; r < rows; ++r) {
        const int* x = base + r * rowStep;
        for (int c = 0; c < columns; ++c, x += columnStep, w += 8) {
            // Values 0..3 of each run add into lo and values 4..7 into hi, so lane k holds the
            // k-th value of every run in run order.
            lo = _mm_add_ps(
                lo, _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x))), _mm_loadu_ps(w)));
            hi = _mm_add_ps(hi, _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 4))),
                                           _mm_loadu_ps(w + 4)));
        }
    }
    _mm_storeu_ps(lane, lo);
    _mm_storeu_ps(lane + 4, hi);
#else
    for (int r = 0; r < rows; ++r) {
        const int* x = base + r * rowStep;
        for (int c = 0; c < columns; ++c, x += columnStep, w += 8)
            for (int k = 0; k < 8; ++k) lane[k] += static_cast<float>(x[k]) * w[k];
    }
#endif
    return combineLanes(lane);
}

float ScalarProductOfGrid8(const unsigned char* base, int columns, int rows, ptrdiff_t columnStep, ptrdiff_t rowStep,
                           const float* y)
{
#if defined(LUMIVEX_X86_DISPATCH)
    if (hasAvx2()) return byteGridAvx2(base, columns, rows, columnStep, rowStep, y);
#endif
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const float* w = y;
#if defined(__SSE2__)
    __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < rows; ++r) {
        const unsigned char* x = base + r * rowStep;
        for (int c = 0; c < columns; ++c, x += columnStep, w += 8) {
            // Only eight bytes are loaded per run, then widened to 16 bits and, below, to 32 bits.
            const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)), zero);
            lo = _mm_add_ps(lo, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)), _mm_loadu_ps(w)));
            hi = _mm_add_ps(hi, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero)), _mm_loadu_ps(w + 4)));
        }
    }
    _mm_storeu_ps(lane, lo);
    _mm_storeu_ps(lane + 4, hi);
#else
    for (int r = 0; r < rows; ++r) {
        const unsigned char* x = base + r * rowStep;
        for (int c = 0; c < columns; ++c, x += columnStep, w += 8)
            for (int k = 0; k < 8; ++k) lane[k] += static_cast<float>(x[k]) * w[k];
    }
#endif
    return combineLanes(lane);
}

int ScalarProduct(const short* x, const short* y, int count)
{
    // Unsigned arithmetic wraps exactly like the two's-complement sum; the loop is
    // simple enough for the compiler to vectorise.
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(x[i]) * static_cast<int32_t>(y[i]));
    return static_cast<int>(sum);
}

bool AllowVectorMathAvx2(bool allowed)
{
#if defined(LUMIVEX_X86_DISPATCH)
    // Returns the setting as it was before this call.
    const bool before = avx2Allowed();
    avx2Allowed() = allowed;
    return before;
#else
    (void)allowed;
    // Builds without the x86-64 dispatch have no AVX2 path, so the argument is ignored and false
    // comes back.
    return false;
#endif
}

void FastProject(const double* matrix, const double* vector, double* out, int length, int rows)
{
    for (int i = 0; i < rows; ++i) {
        // The row offset is widened to ptrdiff_t before the multiply, so i*length is not computed
        // in int. With length 0, every out[i] becomes 0.
        const double* row = matrix + static_cast<ptrdiff_t>(i) * length;
        double sum = 0.0;
        for (int j = 0; j < length; ++j) sum += row[j] * vector[j];
        out[i] = sum;
    }
}

void* aligned_malloc(size_t size, size_t alignment)
{
    // size + alignment + 8 bytes leave room for the 8-byte distance and for up to alignment bytes
    // of padding after it.
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(size + alignment + 8));
    if (!raw) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw) + 8;
    // The first multiple of `alignment` strictly beyond raw + 8 (a full alignment
    // further when raw + 8 is one); the 8 bytes before it keep the distance.
    uintptr_t aligned = (start + alignment) & ~(static_cast<uintptr_t>(alignment) - 1);
    // With raw at 0x1000 and alignment 16, start is 0x1008, aligned is 0x1010 and the distance is
    // 16. With raw at 0x1008, start 0x1010 is already a multiple, so aligned becomes 0x1020 and
    // the distance 24.
    uint64_t distance = aligned - reinterpret_cast<uintptr_t>(raw);
    // memcpy stores the distance even when the 8 bytes before aligned are not 8-aligned, as with
    // alignments below 8.
    std::memcpy(reinterpret_cast<unsigned char*>(aligned) - 8, &distance, sizeof distance);
    return reinterpret_cast<void*>(aligned);
}

void aligned_free(void* pointer)
{
    if (!pointer) return;
    uint64_t distance;
    // Reads back the distance that aligned_malloc stored 8 bytes below the block and frees the
    // address malloc returned; only pointers from aligned_malloc carry that distance.
    std::memcpy(&distance, static_cast<unsigned char*>(pointer) - 8, sizeof distance);
    std::free(static_cast<unsigned char*>(pointer) - distance);
}
