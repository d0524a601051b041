// Pen-stroke vector drawing: 5-byte point records (x, y from the bottom row,
// both 16-bit big-endian, then a pen-down flag) drawn with Bresenham lines into
// a 1-bit raster in the interface's layout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/qxic_codec.h"

namespace {

struct Raster {
    unsigned char* bits;
    int64_t width;
    int64_t height;
    int block_low;   // block columns and rows run from -block_low ...
    int block_high;  // ... to +block_high around the point

    void set(int64_t column, int64_t row_from_bottom)
    {
        const uint64_t c = uint64_t(column);
        const uint64_t r = uint64_t(height - 1 - row_from_bottom);
        if (c >= uint64_t(width) || r >= uint64_t(height)) return;
        const uint64_t bit = c + uint64_t(width) * r;
        bits[bit >> 3] = uint8_t(bits[bit >> 3] | (0x80 >> (bit & 7)));
    }
    void plot(int64_t x, int64_t y)
    {
        for (int64_t dy = -block_low; dy <= block_high; ++dy)
            for (int64_t dx = -block_low; dx <= block_high; ++dx) set(x + dx, y + dy);
    }
    // Bresenham's line from (x0, y0) to (x1, y1), both ends included. Its point of
    // step k (k = 0 .. major) lies k steps along the major axis and
    // c(k) = floor((2 minor k + major) / (2 major)) steps along the minor one: that is
    // where the error term of the step-by-step loop (starting at 2 minor - major, a
    // minor step whenever it is not negative) puts it. So only the steps whose pen
    // block can touch the raster are walked, each placed exactly where that loop
    // would place it: a line costs what it draws, not its length.
    void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1)
    {
        using wide = __int128;  // 2 x major x minor-side products pass 64 bits
        const int64_t dx = std::llabs(x1 - x0), dy = std::llabs(y1 - y0);
        const bool y_major = dx < dy;
        const int64_t major = y_major ? dy : dx, minor = y_major ? dx : dy;
        const int64_t a0 = y_major ? y0 : x0, b0 = y_major ? x0 : y0;
        const int64_t sa = (y_major ? y1 >= y0 : x1 >= x0) ? 1 : -1;
        const int64_t sb = (y_major ? x1 >= x0 : y1 >= y0) ? 1 : -1;
        // A point's block touches the raster when its column lies in
        // [-block_high, width - 1 + block_low], and its row likewise.
        const int64_t a_low = -block_high, a_high = (y_major ? height : width) - 1 + block_low;
        const int64_t b_low = -block_high, b_high = (y_major ? width : height) - 1 + block_low;
        // Steps whose major position a0 + sa k lies in [a_low, a_high].
        int64_t first = 0, last = major;
        if (sa > 0) {
            first = std::max(first, a_low - a0);
            last = std::min(last, a_high - a0);
        } else {
            first = std::max(first, a0 - a_high);
            last = std::min(last, a0 - a_low);
        }
        // Steps whose minor position b0 + sb c(k) lies in [b_low, b_high]: c(k) grows
        // with k, from 0 to minor, so they run from the first k with c(k) >= c_low to
        // the last one with c(k) <= c_high.
        const int64_t c_low = sb > 0 ? b_low - b0 : b0 - b_high;
        const int64_t c_high = sb > 0 ? b_high - b0 : b0 - b_low;
        if (c_high < 0 || c_low > minor) return;
        if (minor > 0) {
            const auto ceil_div = [](wide n, wide d) { return (n + d - 1) / d; };  // n > 0, d > 0
            // Compared while wide: a bound far beyond the line does not fit 64 bits.
            if (c_low > 0) {
                const wide from = ceil_div(wide(2) * major * c_low - major, wide(2) * minor);
                if (from > last) return;
                first = std::max(first, int64_t(from));
            }
            const wide to = ceil_div(wide(2) * major * (wide(c_high) + 1) - major, wide(2) * minor) - 1;
            if (to < first) return;
            if (to < last) last = int64_t(to);
        }
        for (int64_t k = first; k <= last; ++k) {
            const int64_t c = major ? int64_t((wide(2) * minor * k + major) / (wide(2) * major)) : 0;
            const int64_t a = a0 + sa * k, b = b0 + sb * c;
            if (y_major)
                plot(b, a);
            else
                plot(a, b);
        }
    }
};

// truncate(f * v) as an unsigned 32-bit number.
uint32_t scaled(float f, uint32_t v)
{
    const float p = f * float(v);
    if (!(p > 0)) return 0;
    if (p >= 4294967295.0f) return UINT32_MAX;
    return uint32_t(p);
}

}  // namespace

extern "C" {

int32_t qxic_vector_to_raster(const unsigned char* points, uint64_t size, int32_t height, int32_t width,
                              int32_t y_offset, int32_t x_offset, int32_t scale, int32_t mode, float pen_width,
                              int32_t use_given_buffer, uint64_t* raster_size, unsigned char** raster)
{
    if (!points || size < 5 || mode != 1 || !(pen_width <= 4.0f) || !raster_size || !raster)
        return QXIC_E_INVALID_PARAMETER_VALUE;
    if (!qxic_detail::sizeWithinLimit(width, height)) return QXIC_E_INVALID_PARAMETER_VALUE;
    const uint64_t bytes = (uint64_t(width) * uint64_t(height) + 7) / 8;
    if (use_given_buffer) {
        if (!*raster) return QXIC_E_INVALID_PARAMETER_VALUE;
    } else {
        *raster = static_cast<unsigned char*>(std::calloc(size_t(bytes), 1));
        if (!*raster) return QXIC_E_MEM_ALLOC;
    }
    std::memset(*raster, 0, size_t(bytes));
    Raster r{*raster, width, height, 0, 0};
    if (pen_width <= 1.0f) {
        r.block_low = 0, r.block_high = 0;
    } else if (pen_width <= 2.0f) {
        r.block_low = 0, r.block_high = 1;
    } else if (pen_width <= 3.0f) {
        r.block_low = 1, r.block_high = 1;
    } else {
        r.block_low = 1, r.block_high = 2;
    }
    // The 4 x 4 block runs from -1 to +2: plot() covers it with low 1, high 2.
    const uint64_t n = size / 5;
    if (n > 1) {
        const float f = float(scale) / 1000.0f;
        auto pointOf = [&](uint64_t i, int64_t* x, int64_t* y) {
            const unsigned char* p = points + 5 * i;
            const uint32_t px = scaled(f, uint32_t((p[0] << 8) | p[1]));
            const uint32_t py = scaled(f, uint32_t((p[2] << 8) | p[3]));
            *x = int32_t(px - uint32_t(x_offset));
            *y = int32_t(py - uint32_t(y_offset));
        };
        for (uint64_t i = 0; i + 1 < n; ++i) {
            if (!points[5 * i + 4]) continue;
            int64_t x0, y0, x1, y1;
            pointOf(i, &x0, &y0);
            pointOf(i + 1, &x1, &y1);
            r.line(x0, y0, x1, y1);
        }
    }
    *raster_size = bytes;
    return 0;
}

int32_t qxic_vec_decode_raw_offset(int32_t width, int32_t height, int32_t x_offset, int32_t y_offset, int32_t scale,
                                   uint32_t pen_width, qxic_codec_io_t* io, unsigned char** pixels, uint64_t* size)
{
    if (!io || !pixels || !size) return QXIC_E_NULL_POINTER;
    *pixels = nullptr;
    *size = 0;
    unsigned char* raster = nullptr;
    uint64_t raster_size = 0;
    int32_t code = qxic_vector_to_raster(io->data, io->size, height, width, y_offset, x_offset, scale, 1,
                                         float(pen_width), 0, &raster_size, &raster);
    if (code != 0) {
        if (raster && code != QXIC_E_INVALID_PARAMETER_VALUE) std::free(raster);
        return code;
    }
    *pixels = raster;
    *size = raster_size;
    return 0;
}

int32_t qxic_vec_decode_raw(int32_t width, int32_t height, int32_t, qxic_codec_io_t* io, unsigned char** pixels,
                            uint64_t* size)
{
    return qxic_vec_decode_raw_offset(width, height, 0, 0, 500, 2, io, pixels, size);
}

}  // extern "C"
