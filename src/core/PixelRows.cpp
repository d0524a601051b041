#include "core/PixelRows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Quelix {

void SwapFirstAndThird(const uint8_t* src, uint8_t* dst, size_t n)
{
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
    for (; i + 3 <= n; i += 3) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
    }
}

}  // namespace Quelix
