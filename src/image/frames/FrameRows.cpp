#include "image/frames/FrameRows.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Quelix {
namespace FrameRows {

namespace {

// The NV21 formula in 10-bit fixed point: Y from 16, V and U around 128; each
// channel is clamped to 0..262143 before the shift, that is to 0..255 after it.
inline void putNv21(uint8_t* px, int y, int v, int u)
{
    int c = 1192 * ((y > 16 ? y : 16) - 16);
    int r = c + 1624 * v;
    int g = c - 833 * v - 400 * u;
    int b = c + 2066 * u;
    px[0] = uint8_t(std::min(std::max(r, 0), 262143) >> 10);
    px[1] = uint8_t(std::min(std::max(g, 0), 262143) >> 10);
    px[2] = uint8_t(std::min(std::max(b, 0), 262143) >> 10);
}

#if defined(__SSE2__)
// Four pixels of (R, G, B, x) words written as 3-byte pixels; the fourth byte
// of each word lands on the next pixel's first byte, written right after (or by
// the caller's next pixel, which must exist).
inline void putFourWords(uint8_t* d, __m128i words)
{
    for (int k = 0; k < 4; k++) {
        const uint32_t w = uint32_t(_mm_cvtsi128_si32(words));
        std::memcpy(d + 3 * k, &w, 4);
        words = _mm_srli_si128(words, 4);
    }
}
#endif

}  // namespace

void Nv21Row(const uint8_t* luma, const uint8_t* pairs, size_t W, uint8_t* rgb)
{
    size_t j = 0;
#if defined(__SSE2__)
    // Eight pixels a step, all sums in 32 bits as in the plain form: an
    // arithmetic shift by 10 and saturation to 0..255 equal the clamp before it.
    const __m128i zero = _mm_setzero_si128();
    const __m128i sixteen = _mm_set1_epi8(16);
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i toRed = _mm_set_epi16(0, 1624, 0, 1624, 0, 1624, 0, 1624);
    const __m128i toGreen = _mm_set_epi16(-400, -833, -400, -833, -400, -833, -400, -833);
    const __m128i toBlue = _mm_set_epi16(2066, 0, 2066, 0, 2066, 0, 2066, 0);
    const __m128i toLuma = _mm_set_epi16(0, 1192, 0, 1192, 0, 1192, 0, 1192);
    // The last step stores one byte past its eight pixels: a pixel must follow.
    for (; j + 8 < W; j += 8) {
        __m128i y8 = _mm_subs_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + j)), sixteen);
        __m128i y16 = _mm_unpacklo_epi8(y8, zero);
        __m128i cLo = _mm_madd_epi16(_mm_unpacklo_epi16(y16, zero), toLuma);
        __m128i cHi = _mm_madd_epi16(_mm_unpackhi_epi16(y16, zero), toLuma);
        __m128i vu =
            _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs + j)), zero), bias);
        __m128i r4 = _mm_madd_epi16(vu, toRed);  // one value per pair
        __m128i g4 = _mm_madd_epi16(vu, toGreen);
        __m128i b4 = _mm_madd_epi16(vu, toBlue);
        // Each pair's value for both of its pixels.
        __m128i rLo = _mm_add_epi32(cLo, _mm_unpacklo_epi32(r4, r4));
        __m128i rHi = _mm_add_epi32(cHi, _mm_unpackhi_epi32(r4, r4));
        __m128i gLo = _mm_add_epi32(cLo, _mm_unpacklo_epi32(g4, g4));
        __m128i gHi = _mm_add_epi32(cHi, _mm_unpackhi_epi32(g4, g4));
        __m128i bLo = _mm_add_epi32(cLo, _mm_unpacklo_epi32(b4, b4));
        __m128i bHi = _mm_add_epi32(cHi, _mm_unpackhi_epi32(b4, b4));
        __m128i r16 = _mm_packs_epi32(_mm_srai_epi32(rLo, 10), _mm_srai_epi32(rHi, 10));
        __m128i g16 = _mm_packs_epi32(_mm_srai_epi32(gLo, 10), _mm_srai_epi32(gHi, 10));
        __m128i b16 = _mm_packs_epi32(_mm_srai_epi32(bLo, 10), _mm_srai_epi32(bHi, 10));
        __m128i r8 = _mm_packus_epi16(r16, r16);
        __m128i g8 = _mm_packus_epi16(g16, g16);
        __m128i b8 = _mm_packus_epi16(b16, b16);
        __m128i rg = _mm_unpacklo_epi8(r8, g8);    // R, G of eight pixels
        __m128i bx = _mm_unpacklo_epi8(b8, zero);  // B, 0 of eight pixels
        uint8_t* d = rgb + 3 * j;
        putFourWords(d, _mm_unpacklo_epi16(rg, bx));
        putFourWords(d + 12, _mm_unpackhi_epi16(rg, bx));
    }
#endif
    for (; j < W; j += 2) {
        int v = int(pairs[j]) - 128;
        int u = int(pairs[j + 1]) - 128;
        putNv21(rgb + 3 * j, luma[j], v, u);
        if (j + 1 < W) putNv21(rgb + 3 * j + 3, luma[j + 1], v, u);
    }
}

}  // namespace FrameRows
}  // namespace Quelix
