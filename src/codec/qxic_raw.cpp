// Raw-pixel utilities shared by the qxic context and its codecs: size checks,
// copying, cropping and the bit operations on continuous 1-bit images.
#include <cstdlib>
#include <cstring>

#include "codec/qxic_codec.h"

namespace {

// Bits run most significant first through one continuous string, so index 10 reads byte 1 with
// mask 0x20.
inline bool bitAt(const unsigned char* bits, uint64_t index)
{
    return (bits[index >> 3] & (0x80u >> (index & 7))) != 0;
}

// Only sets, never clears a bit, so each caller here writes into a buffer that calloc has zeroed.
inline void setBit(unsigned char* bits, uint64_t index)
{
    bits[index >> 3] = static_cast<unsigned char>(bits[index >> 3] | (0x80u >> (index & 7)));
}

}  // namespace

extern "C" {

int32_t qxic_raw_verify_size(int32_t width, int32_t height, int32_t bits_per_pixel, uint64_t size)
{
    // Products in 64 bits: a 32-bit product could wrap and match a small buffer.
    const int64_t w = width, h = height;
    // Zero sizes pass, and then every 1-bit layout has size 0.
    if (w < 0 || h < 0) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    const uint64_t s = size;
    switch (bits_per_pixel) {
    case 1:
        // Three 1-bit layouts match: rows padded to 4 bytes, rows padded to whole bytes, or one
        // continuous string. With width 10 and height 3 these are 12, 6 or 4 bytes.
        return (s == uint64_t((w + 31) / 32 * 4 * h) || s == uint64_t((w + 7) / 8 * h) ||
                s == uint64_t((w * h + 7) / 8))
                   ? 0
                   : QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    case 8:
        // For 8 and 24 bits an empty buffer also passes. Otherwise rows are padded to 4 bytes or
        // packed, so width 5 and height 2 at 24 bits gives 32 or 30 bytes.
        return (s == 0 || s == uint64_t((w + 3) / 4 * 4 * h) || s == uint64_t(w * h))
                   ? 0
                   : QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    case 24:
        return (s == 0 || s == uint64_t((3 * w + 3) / 4 * 4 * h) || s == uint64_t(3 * w * h))
                   ? 0
                   : QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    // At 32 bits there is no padded form, only 4 bytes a pixel.
    case 32: return (s == 0 || s == uint64_t(4 * w * h)) ? 0 : QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    default: return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    }
}

int32_t qxic_raw_decode(int32_t width, int32_t height, int32_t bits_per_pixel, qxic_codec_io_t* io,
                        unsigned char** pixels, uint64_t* size)
{
    if (!io || !pixels || !size) return QXIC_E_NULL_POINTER;
    // Width and height must be positive here, unlike the size check above.
    if (width <= 0 || height <= 0 || !io->data) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    const uint64_t n = uint64_t(width) * uint64_t(height);
    uint64_t expected = 0;
    switch (bits_per_pixel) {
    case 1: expected = (n + 7) / 8; break;
    case 8: expected = n; break;
    case 24: expected = 3 * n; break;
    case 32: expected = 4 * n; break;
    default: return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    }
    // Only the packed layout is accepted. A padded or wrongly sized buffer gets the
    // unsupported-type code, not the size code.
    if (io->size != expected) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    const uint64_t out_size = bits_per_pixel == 32 ? 3 * n : expected;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(out_size));
    if (!out) return QXIC_E_MEM_ALLOC;
    if (bits_per_pixel == 32) {
        // Each 4-byte pixel keeps bytes 1 to 3 and drops byte 0, so 8 input bytes for 2 pixels
        // become 6.
        for (uint64_t i = 0; i < n; ++i) std::memcpy(out + 3 * i, io->data + 4 * i + 1, 3);
    } else {
        std::memcpy(out, io->data, out_size);
    }
    *pixels = out;
    *size = out_size;
    return 0;
}

int32_t qxic_crop_image(const unsigned char* pixels, uint64_t size, int32_t bits_per_pixel, int32_t image_width,
                        int32_t image_height, int32_t x, int32_t y, int32_t width, int32_t height, unsigned char** out,
                        uint64_t* out_size)
{
    if (!pixels || !out || !out_size) return QXIC_E_NULL_POINTER;
    if (image_width <= 0 || image_height <= 0 || x < 0 || y < 0 || width <= 0 || height <= 0)
        return QXIC_E_INVALID_PARAMETER_VALUE;
    // The sums are taken in 64 bits so that x + width cannot wrap past the check.
    if (int64_t(x) + width > image_width || int64_t(y) + height > image_height) return QXIC_E_INVALID_CROP_REGION;
    if (bits_per_pixel > 32) return QXIC_E_INVALID_PARAMETER_VALUE;
    const uint64_t iw = uint64_t(image_width);
    // Whole-byte depths copy one source row slice per output row. With image width 10 at 24 bits,
    // x 2, y 1 and width 3, row 0 starts at byte (2 + 10) * 3 = 36 and takes 9 bytes.
    if (bits_per_pixel == 8 || bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32) {
        const uint64_t bytes = uint64_t(bits_per_pixel / 8);
        if (size < iw * uint64_t(image_height) * bytes) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
        const uint64_t row = uint64_t(width) * bytes;
        const uint64_t total = row * uint64_t(height);
        unsigned char* buffer = static_cast<unsigned char*>(std::malloc(total));
        if (!buffer) return QXIC_E_MEM_ALLOC;
        for (int32_t r = 0; r < height; ++r)
            std::memcpy(buffer + uint64_t(r) * row, pixels + (uint64_t(x) + iw * uint64_t(y + r)) * bytes, row);
        *out = buffer;
        *out_size = total;
        return 0;
    }
    // Source and result are both continuous bit strings, so pixels are moved one at a time. The
    // buffer starts zeroed because setBit only sets bits.
    if (bits_per_pixel == 1) {
        if (size < (iw * uint64_t(image_height) + 7) / 8) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
        const uint64_t total = (uint64_t(width) * uint64_t(height) + 7) / 8;
        unsigned char* buffer = static_cast<unsigned char*>(std::calloc(total, 1));
        if (!buffer) return QXIC_E_MEM_ALLOC;
        uint64_t o = 0;
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c, ++o)
                if (bitAt(pixels, uint64_t(x + c) + iw * uint64_t(y + r))) setBit(buffer, o);
        *out = buffer;
        *out_size = total;
        return 0;
    }
    // Depths other than 1, 8, 16, 24 and 32 end here.
    return QXIC_E_INVALID_PARAMETER_VALUE;
}

int32_t qxic_get_pixel(int32_t x, int32_t y, int32_t height, int32_t width, const unsigned char* bits)
{
    // The casts to unsigned turn a negative coordinate into a large one, so it fails the bound.
    // Height comes before width in the arguments, and a point outside the image reads as 0.
    if (!bits || uint32_t(x) >= uint32_t(width) || uint32_t(y) >= uint32_t(height)) return 0;
    return bitAt(bits, uint64_t(uint32_t(x)) + uint64_t(uint32_t(width)) * uint64_t(uint32_t(y))) ? 1 : 0;
}

void qxic_put_pixel(int32_t x, int32_t y, int32_t height, int32_t width, unsigned char* bits)
{
    if (!bits || uint32_t(x) >= uint32_t(width) || uint32_t(y) >= uint32_t(height)) return;
    const uint64_t index = uint64_t(uint32_t(x)) + uint64_t(uint32_t(width)) * uint64_t(uint32_t(y));
    // Toggles the bit rather than setting it, so two calls on one pixel restore it.
    bits[index >> 3] = static_cast<unsigned char>(bits[index >> 3] ^ (0x80u >> (index & 7)));
}

unsigned char* qxic_append_one_bit_image(unsigned char* bits, int32_t width, int32_t rows_before,
                                         const unsigned char* source, int32_t row_count)
{
    // The buffer must hold width * (rows_before + row_count) bits. Bits past the first p must be
    // clear, because source bits are ORed in.
    if (!bits || !source || width <= 0 || rows_before < 0 || row_count <= 0) return bits;
    const uint64_t p = uint64_t(width) * uint64_t(rows_before);
    const uint64_t n = uint64_t(width) * uint64_t(row_count);
    // Width 5 with 3 rows before gives p = 15, so writing starts in byte 1 at shift 7.
    const unsigned shift = unsigned(p & 7);
    unsigned char* dst = bits + (p >> 3);
    const uint64_t whole = n >> 3;
    const unsigned rest = unsigned(n & 7);
    if (shift == 0) {
        std::memcpy(dst, source, whole);
        // Masking the last partial byte keeps source bits past the appended rows out of the
        // buffer.
        if (rest) dst[whole] = static_cast<unsigned char>(dst[whole] | (source[whole] & (0xFF00u >> rest)));
        return bits;
    }
    for (uint64_t i = 0; i < whole; ++i) {
        dst[i] = static_cast<unsigned char>(dst[i] | (source[i] >> shift));
        // Each source byte straddles two destination bytes. The cast drops the bits shifted past
        // the low 8.
        dst[i + 1] = static_cast<unsigned char>(dst[i + 1] | (source[i] << (8 - shift)));
    }
    if (rest) {
        const unsigned char last = static_cast<unsigned char>(source[whole] & (0xFF00u >> rest));
        dst[whole] = static_cast<unsigned char>(dst[whole] | (last >> shift));
        // With shift 7 and 2 leftover bits, 7 + 2 = 9 > 8, so the second bit lands in the next
        // byte.
        if (shift + rest > 8) dst[whole + 1] = static_cast<unsigned char>(dst[whole + 1] | (last << (8 - shift)));
    }
    return bits;
}

int32_t qxic_raw_1_bit_unaligned_to_row_byte_aligned(int32_t width, int32_t height, const unsigned char* bits,
                                                     uint64_t size, unsigned char** out, uint64_t* out_size)
{
    if (!out || !out_size) return QXIC_E_NULL_POINTER;
    // An empty image succeeds with no buffer.
    if (width <= 0 || height <= 0) {
        *out = nullptr;
        *out_size = 0;
        return 0;
    }
    const uint64_t row = (uint64_t(width) + 7) / 8;
    const uint64_t total = row * uint64_t(height);
    if (!bits || size < (uint64_t(width) * uint64_t(height) + 7) / 8) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    unsigned char* buffer = static_cast<unsigned char*>(std::calloc(total, 1));
    if (!buffer) return QXIC_E_MEM_ALLOC;
    uint64_t src = 0;
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c, ++src)
            if (bitAt(bits, src)) setBit(buffer + uint64_t(r) * row, uint64_t(c));
    *out = buffer;
    *out_size = total;
    return 0;
}

void qxic_invert_1bit_buffer(unsigned char* bits, uint64_t size)
{
    if (!bits) return;
    // Whole bytes are flipped, so padding bits after the image are set too.
    for (uint64_t i = 0; i < size; ++i) bits[i] = static_cast<unsigned char>(~bits[i]);
}

unsigned char* qxic_8bit_to_1bit(const unsigned char* pixels, int32_t width, int32_t height, uint64_t* size)
{
    if (!pixels || !size || width <= 0 || height <= 0) return nullptr;
    const uint64_t n = uint64_t(width) * uint64_t(height);
    const uint64_t total = (n + 7) / 8;
    unsigned char* bits = static_cast<unsigned char*>(std::calloc(total, 1));
    if (!bits) return nullptr;
    for (uint64_t i = 0; i < n; ++i)
        if (pixels[i] < 128) setBit(bits, i);
    *size = total;
    return bits;
}

}  // extern "C"
