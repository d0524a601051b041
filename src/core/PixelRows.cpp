#include "core/PixelRows.h"

#include "core/CpuFeatures.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
#define QX_PIXEL_ROWS_SSSE3 1
#endif

namespace Quelix {

namespace {

void swapPlain(const uint8_t* src, uint8_t* dst, size_t i, size_t n)
{
    for (; i + 3 <= n; i += 3) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
    }
}

#if defined(QX_PIXEL_ROWS_SSSE3)
// 48 bytes (16 pixels) a step in three registers: each output register is its
// own input register shuffled, plus the one or two bytes that cross from a
// neighbouring register (-128 in a shuffle mask writes zero).
__attribute__((target("ssse3"))) void swapSsse3(const uint8_t* src, uint8_t* dst, size_t n)
{
    const char X = -128;
    const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, X);
    const __m128i b0 = _mm_setr_epi8(X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, 1);
    const __m128i a1 = _mm_setr_epi8(X, 15, X, X, X, X, X, X, X, X, X, X, X, X, X, X);
    const __m128i b1 = _mm_setr_epi8(0, X, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, X, 15);
    const __m128i c1 = _mm_setr_epi8(X, X, X, X, X, X, X, X, X, X, X, X, X, X, 0, X);
    const __m128i b2 = _mm_setr_epi8(14, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X);
    const __m128i c2 = _mm_setr_epi8(X, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    size_t i = 0;
    for (; i + 48 <= n; i += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0)));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(dst + i + 16),
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, b1), _mm_shuffle_epi8(a, a1)), _mm_shuffle_epi8(c, c1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32),
                         _mm_or_si128(_mm_shuffle_epi8(c, c2), _mm_shuffle_epi8(b, b2)));
    }
    swapPlain(src, dst, i, n);
}

bool hasSsse3() { return CpuHasSsse3(); }
#endif

}  // namespace

void SwapFirstAndThird(const uint8_t* src, uint8_t* dst, size_t n)
{
#if defined(QX_PIXEL_ROWS_SSSE3)
    if (hasSsse3()) return swapSsse3(src, dst, n);
#endif
    size_t i = 0;
#if defined(__SSE2__)
    // Byte i of the result is source byte i + 2, i or i - 2 as i % 3 is 0, 1
    // or 2: three unaligned loads blended by masks that repeat every 48 bytes.
    if (n >= 96) {
        alignas(16) uint8_t masks[3][3][16];  // [register of the 48][from i+2, i, i-2][byte]
        for (int r = 0; r < 3; r++)
            for (int b = 0; b < 16; b++) {
                const int phase = (16 * r + b) % 3;
                for (int m = 0; m < 3; m++) masks[r][m][b] = phase == m ? 0xFF : 0;
            }
        __m128i mk[3][3];
        for (int r = 0; r < 3; r++)
            for (int m = 0; m < 3; m++) mk[r][m] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[r][m]));
        // The first 48 bytes and whatever lacks two bytes after it go the plain way.
        for (; i < 48; i += 3) {
            dst[i] = src[i + 2];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = src[i];
        }
        for (; i + 48 + 2 <= n; i += 48)
            for (int r = 0; r < 3; r++) {
                const uint8_t* s = src + i + 16 * r;
                __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2));
                __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                __m128i behind = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 2));
                __m128i out = _mm_or_si128(_mm_or_si128(_mm_and_si128(ahead, mk[r][0]), _mm_and_si128(here, mk[r][1])),
                                           _mm_and_si128(behind, mk[r][2]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16 * r), out);
            }
    }
#endif
    swapPlain(src, dst, i, n);
}

}  // namespace Quelix
