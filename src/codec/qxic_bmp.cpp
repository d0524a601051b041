// BMP codec of the qxic interface: uncompressed 1-, 8-, 24- and 32-bit files
// are read (either row order); 1-, 8- and 24-bit files are written bottom-up
// with a 40-byte info header.
//
// Nothing in a header is trusted: sizes are computed in 64 bits and capped,
// the colour table must lie inside the data, the pixel rows must all be present
// (only the last row's padding may be missing; a shorter file is refused with
// 45 before any pixel buffer is made), every pixel read is bounded and palette
// indices beyond the table are clamped to its last entry (index 1 of a 1-bit
// file whose table holds one entry is black).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/qxic_codec.h"
#include "core/PixelRows.h"

namespace {

const char* const kFormats[] = {"bmp", nullptr};

inline uint32_t u32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
inline void put32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void put16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

struct BmpHeader {
    uint32_t header_size = 0;
    int32_t width = 0;
    int32_t height = 0;  // absolute value
    bool top_down = false;
    uint16_t bit_count = 0;
    uint32_t compression = 0;
    int32_t x_pixels_per_metre = 0;
    uint64_t table_offset = 0;
    uint32_t entries = 0;  // colour-table entries {blue, green, red, reserved}
    bool grey_table = true;
    uint64_t data_offset = 0;  // where the pixel rows begin
};

// Reads the headers and the colour table. Returns 0, -1 for data that is not a
// readable BMP, or 42 for a compressed one (the caller chooses the code).
int32_t parseHeader(const qxic_codec_io_t* io, BmpHeader& h)
{
    if (!io || !io->data || io->size < 54) return QXIC_E_CODEC_ERROR;
    const unsigned char* d = io->data;
    if (d[0] != 'B' || d[1] != 'M') return QXIC_E_CODEC_ERROR;
    h.header_size = u32(d + 14);
    h.width = int32_t(u32(d + 18));
    int32_t raw_height = int32_t(u32(d + 22));
    h.bit_count = u16(d + 28);
    h.compression = h.header_size < 20 ? 0 : u32(d + 30);
    h.x_pixels_per_metre = int32_t(u32(d + 38));
    uint32_t colours_used = h.header_size < 36 ? 0 : u32(d + 46);
    if (h.compression != 0) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    if (h.width <= 0 || raw_height == 0 || raw_height == INT32_MIN) return QXIC_E_CODEC_ERROR;
    h.top_down = raw_height < 0;
    h.height = raw_height < 0 ? -raw_height : raw_height;
    if (!qxic_detail::sizeWithinLimit(h.width, h.height)) return QXIC_E_CODEC_ERROR;
    switch (h.bit_count) {
    case 1:
    case 8:
    case 24:
    case 32: break;
    default: return QXIC_E_CODEC_ERROR;  // 4, 16 and the rest are not read
    }
    if (colours_used != 0) {
        if (h.bit_count > 15)
            colours_used = 0;
        else if (colours_used > 256)
            return QXIC_E_CODEC_ERROR;
        h.entries = colours_used;
    } else {
        h.entries = h.bit_count == 1 ? 2 : h.bit_count == 8 ? 256 : 0;
    }
    if (h.bit_count <= 8 && h.entries == 0) return QXIC_E_CODEC_ERROR;
    h.table_offset = 14 + uint64_t(h.header_size);
    const uint64_t table_end = h.table_offset + 4 * uint64_t(h.entries);
    if (table_end > io->size) return QXIC_E_CODEC_ERROR;
    for (uint32_t i = 0; i < h.entries; ++i) {
        const unsigned char* e = d + h.table_offset + 4 * i;
        if (e[0] != e[1] || e[1] != e[2]) h.grey_table = false;
    }
    h.data_offset = table_end;
    const uint64_t field = u32(d + 10);
    if (field > table_end && field < io->size) h.data_offset = field;
    return 0;
}

int32_t outputDepth(const BmpHeader& h)
{
    if (h.bit_count == 1) return 1;
    if (h.bit_count == 8) return h.grey_table ? 8 : 24;
    return 24;
}

uint64_t fileRowSize(const BmpHeader& h)
{
    const uint64_t w = uint64_t(h.width);
    switch (h.bit_count) {
    case 1: return (w + 31) / 32 * 4;
    case 8: return (w + 3) / 4 * 4;
    case 24: return (3 * w + 3) / 4 * 4;
    default: return w * 4;
    }
}

// Whether a colour-table entry {blue, green, red} is black in a 1-bit picture.
bool darkEntry(const unsigned char* e) { return qxic_detail::darkColour(e[2], e[1], e[0]); }

// Bytes of the pixels of one row, without its padding.
uint64_t pixelBytesOfRow(const BmpHeader& h)
{
    const uint64_t w = uint64_t(h.width);
    return h.bit_count == 1 ? (w + 7) / 8 : w * (h.bit_count / 8);
}

}  // namespace

extern "C" {

const char* const* qxic_bmp_get_formats(void) { return kFormats; }

int32_t qxic_bmp_can_decode(qxic_codec_io_t* io)
{
    return io && io->data && io->size >= 2 && io->data[0] == 'B' && io->data[1] == 'M';
}

int32_t qxic_bmp_get_image_info(qxic_codec_io_t* io, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                                int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale,
                                int32_t* vertical_scale)
{
    BmpHeader h;
    int32_t code = parseHeader(io, h);
    if (code != 0) return code;
    *width = h.width;
    *height = h.height;
    *bits_per_pixel = outputDepth(h);
    const double ppm = h.x_pixels_per_metre;
    *resolution = int32_t(ppm * 254.0 / 10000.0 + 0.5);
    *scale_units = 2;
    *horizontal_scale = *vertical_scale = int32_t(ppm / 100.0 + 0.5);
    return 0;
}

int32_t qxic_bmp_decode(qxic_codec_io_t* io, int32_t, unsigned char** pixels, uint64_t* size)
{
    BmpHeader h;
    if (parseHeader(io, h) != 0) return QXIC_E_CODEC_ERROR;
    const int32_t depth = outputDepth(h);
    const uint64_t w = uint64_t(h.width), rows = uint64_t(h.height);
    const uint64_t out_size = qxic_detail::decodedSize(h.width, h.height, depth);
    // Every row's pixels must be there: a truncated file is no picture with a
    // blank part, and its size says nothing of the buffer it would need.
    if (h.data_offset + (rows - 1) * fileRowSize(h) + pixelBytesOfRow(h) > io->size) return QXIC_E_IMAGE_PARSE_ERROR;
    // 24- and 32-bit rows are written whole; the narrower depths set bits and
    // pixels into a cleared buffer.
    const bool whole_rows = h.bit_count >= 24;
    unsigned char* out = static_cast<unsigned char*>(whole_rows ? std::malloc(out_size) : std::calloc(out_size, 1));
    if (!out) return QXIC_E_MEM_ALLOC;
    const unsigned char* d = io->data;
    const unsigned char* table = d + h.table_offset;
    const uint64_t row_size = fileRowSize(h);
    for (uint64_t y = 0; y < rows; ++y) {
        const uint64_t file_row = h.top_down ? y : rows - 1 - y;
        const uint64_t start = h.data_offset + file_row * row_size;
        if (start >= io->size) {
            if (whole_rows) std::memset(out + 3 * y * w, 0, size_t(3 * w));
            continue;
        }
        const uint64_t avail = io->size - start < row_size ? io->size - start : row_size;
        const unsigned char* src = d + start;
        switch (h.bit_count) {
        case 1:
            for (uint64_t x = 0; x < w && (x >> 3) < avail; ++x)
                if (src[x >> 3] & (0x80u >> (x & 7))) {
                    const uint64_t bit = y * w + x;
                    out[bit >> 3] = uint8_t(out[bit >> 3] | (0x80u >> (bit & 7)));
                }
            break;
        case 8:
            for (uint64_t x = 0; x < w && x < avail; ++x) {
                const uint32_t index = src[x] < h.entries ? src[x] : h.entries - 1;
                const unsigned char* e = table + 4 * index;
                if (depth == 8) {
                    out[y * w + x] = e[2];
                } else {
                    unsigned char* o = out + 3 * (y * w + x);
                    o[0] = e[2];
                    o[1] = e[1];
                    o[2] = e[0];
                }
            }
            break;
        default: {
            const uint64_t step = h.bit_count / 8;
            // Whole pixels present in this row.
            const uint64_t count = avail / step < w ? avail / step : w;
            const unsigned char* p = src;
            unsigned char* o = out + 3 * y * w;
            if (step == 3) {
                Quelix::SwapFirstAndThird(p, o, size_t(3 * count));
            } else {
                for (uint64_t x = 0; x < count; ++x, p += step) {
                    o[3 * x] = p[2];
                    o[3 * x + 1] = p[1];
                    o[3 * x + 2] = p[0];
                }
            }
            if (count < w) std::memset(o + 3 * count, 0, size_t(3 * (w - count)));
        }
        }
    }
    // The rows hold file bits (set = index 1). Each index becomes black or white by
    // its entry's colour: black when its luma is below 128, the rule by which the
    // interface turns grey pixels to 1 bit. A (black, white) table so inverts the
    // bits, a (white, black) one keeps them, and a table whose two colours lie on
    // one side of the middle gives a plain picture.
    if (h.bit_count == 1) {
        const bool black1 = h.entries < 2 || darkEntry(table + 4);  // beyond the table: black, as Pillow shows it
        qxic_detail::twoColourIndexesToBlack(out, out_size, w * rows, darkEntry(table), black1);
    }
    *pixels = out;
    *size = out_size;
    return 0;
}

int32_t qxic_bmp_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char*, unsigned char** out, uint64_t* out_size, double)
{
    if (!io || !io->data || !out || !out_size) return QXIC_E_NULL_POINTER;
    uint32_t offset = 0, colours = 0;
    switch (bits_per_pixel) {
    case 1:
        offset = 62;
        colours = 2;
        break;
    case 8:
        offset = 1078;
        colours = 256;
        break;
    case 24:
        offset = 54;
        colours = 0;
        break;
    default: return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    }
    const uint64_t needed = qxic_detail::decodedSize(width, height, bits_per_pixel);
    if (needed == 0 || io->size < needed) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    const uint64_t w = uint64_t(width), rows = uint64_t(height);
    const uint64_t row_size = (w * uint64_t(bits_per_pixel) + 31) / 8 / 4 * 4;
    const uint64_t image_size = row_size * rows;
    const uint64_t total = offset + image_size;
    if (total > UINT32_MAX) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    unsigned char* f = static_cast<unsigned char*>(std::calloc(total, 1));
    if (!f) return QXIC_E_MEM_ALLOC;
    // Pixels per metre in single precision, truncated; beyond the signed 32-bit
    // header field (above about 54 million dots per inch) the field's limit.
    const float ppm_wide = float(resolution) * 100.0f / 2.54f;
    const int32_t ppm_field = ppm_wide >= 2147483648.0f   ? INT32_MAX
                              : ppm_wide < -2147483648.0f ? INT32_MIN
                                                          : int32_t(ppm_wide);
    const uint32_t ppm = uint32_t(ppm_field);
    f[0] = 'B';
    f[1] = 'M';
    put32(f + 2, uint32_t(total));
    put32(f + 10, offset);
    put32(f + 14, 40);
    put32(f + 18, uint32_t(width));
    put32(f + 22, uint32_t(height));
    put16(f + 26, 1);
    put16(f + 28, uint16_t(bits_per_pixel));
    put32(f + 34, uint32_t(image_size));
    put32(f + 38, ppm);
    put32(f + 42, ppm);
    put32(f + 46, colours);
    if (bits_per_pixel == 1) {
        std::memset(f + 54, 255, 3);  // entry 0 white, entry 1 black
    } else if (bits_per_pixel == 8) {
        for (uint32_t i = 0; i < 256; ++i) std::memset(f + 54 + 4 * i, int(i), 3);
    }
    const unsigned char* src = io->data;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t y = rows - 1 - i;
        unsigned char* dst = f + offset + i * row_size;
        if (bits_per_pixel == 24) {
            for (uint64_t x = 0; x < w; ++x) {
                const unsigned char* p = src + 3 * (y * w + x);
                dst[3 * x] = p[2];
                dst[3 * x + 1] = p[1];
                dst[3 * x + 2] = p[0];
            }
        } else if (bits_per_pixel == 8) {
            std::memcpy(dst, src + y * w, w);
        } else {
            for (uint64_t x = 0; x < w; ++x) {
                const uint64_t bit = y * w + x;
                if (src[bit >> 3] & (0x80u >> (bit & 7))) dst[x >> 3] = uint8_t(dst[x >> 3] | (0x80u >> (x & 7)));
            }
        }
    }
    *out = f;
    *out_size = total;
    return 0;
}

qxic_codec_t* qxic_bmp_get_codec(void)
{
    static qxic_codec_t codec = {nullptr,         qxic_bmp_can_decode, qxic_bmp_get_image_info, nullptr,
                                 qxic_bmp_encode, qxic_bmp_decode,     qxic_bmp_get_formats,    qxic_bmp_get_formats};
    return &codec;
}

}  // extern "C"
