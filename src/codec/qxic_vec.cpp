// Pen-stroke vector drawing: 5-byte point records (x, y from the bottom row,
// both 16-bit big-endian, then a pen-down flag) drawn with Bresenham lines into
// a 1-bit raster in the interface's layout.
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
    // Both ends on one outer side of the raster: nothing of the line shows.
    bool outside(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const
    {
        const int64_t m = block_low + block_high + 1;
        return (x0 < -m && x1 < -m) || (y0 < -m && y1 < -m) || (x0 >= width + m && x1 >= width + m) ||
               (y0 >= height + m && y1 >= height + m);
    }
    void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1)
    {
        if (outside(x0, y0, x1, y1)) return;
        const int64_t dx = std::llabs(x1 - x0), dy = std::llabs(y1 - y0);
        const bool y_major = dx < dy;
        const int64_t major = y_major ? dy : dx, minor = y_major ? dx : dy;
        const int64_t sx = x1 >= x0 ? 1 : -1, sy = y1 >= y0 ? 1 : -1;
        int64_t error = 2 * minor - major;
        int64_t x = x0, y = y0;
        for (int64_t i = 0; i <= major; ++i) {
            plot(x, y);
            if (error < 0) {
                error += 2 * minor;
                if (y_major)
                    y += sy;
                else
                    x += sx;
            } else {
                error += 2 * (minor - major);
                x += sx;
                y += sy;
            }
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
