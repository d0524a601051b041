// libFuzzer target over the image codec interface: every codec chosen by
// content (BMP, PNM, JPEG, TIFF, PNG) reads the input, every decoded byte is
// read, and the image goes through the operations and encoders the first two
// bytes choose; what an encoder writes is read back.
//
// Input: option byte 0 (conversion), option byte 1 (crop, border, format),
// then the encoded image. Seeds: fuzz/make_corpus; dictionary: fuzz/qxic.dict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qxic.h"

namespace {

// Headers may promise images of up to 2^28 pixels; decoding those only
// measures the allocator.
const int64_t kMaxPixels = int64_t(1) << 22;
// JPEG 2000 images decode at a few megapixels a second under the sanitizers:
// as libjpeg-turbo's fuzzers do, larger ones are only inspected.
const int64_t kMaxJpeg2000Pixels = int64_t(1) << 20;

bool isJpeg2000(const char* format)
{
    return format && (std::strcmp(format, "jp2") == 0 || std::strcmp(format, "j2k") == 0);
}

// Reads every byte of a buffer, so that a byte left unwritten by a decoder
// reaches a sanitizer (as libjpeg-turbo's fuzzers do).
void touch(const unsigned char* data, uint64_t size)
{
    unsigned sum = 0;
    for (uint64_t i = 0; i < size; ++i) sum += data[i];
    volatile unsigned sink = sum;
    (void)sink;
}

void readBack(const unsigned char* data, uint64_t size)
{
    qxic_t* again = qxic_create();
    if (!again) return;
    if (qxic_read_image(again, data, size) == 0 && qxic_decode(again) == 0) {
        unsigned char* raw = nullptr;
        uint64_t raw_size = 0;
        if (qxic_write_image(again, "raw", &raw, &raw_size) == 0) touch(raw, raw_size);
        qxic_free(raw);
    }
    qxic_destroy(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t conversion = data[0], shape = data[1];
    data += 2;
    size -= 2;
    qxic_t* ctx = qxic_create();
    if (!ctx) return 0;
    if (qxic_read_image(ctx, data, size) == 0) {
        const int64_t width = qxic_get_width(ctx);
        const int64_t height = qxic_get_height(ctx);
        qxic_get_bpp(ctx);
        qxic_get_resolution(ctx);
        qxic_get_scale_units(ctx);
        qxic_get_horizontal_pixel_scale(ctx);
        qxic_get_vertical_pixel_scale(ctx);
        const int64_t cap = isJpeg2000(qxic_get_decode_format(ctx)) ? kMaxJpeg2000Pixels : kMaxPixels;
        if (width * height <= cap && qxic_decode(ctx) == 0) {
            unsigned char* out = nullptr;
            uint64_t out_size = 0;
            if (qxic_write_image(ctx, "raw", &out, &out_size) == 0) touch(out, out_size);
            qxic_free(out);
            out = nullptr;

            // Conversion byte: bits 0-1 the depth to change to (none, 1, 8, 24),
            // bit 2 a grey weighting, bit 3 a flip (bit 4: keeping byte order).
            static const int32_t depths[] = {0, 1, 8, 24};
            if (conversion & 4) qxic_set_grayscale_weights(ctx, conversion >> 5, 5, 2);
            if (depths[conversion & 3]) qxic_change_bpp(ctx, depths[conversion & 3]);
            if (conversion & 8) qxic_flip_vertical(ctx, (conversion >> 4) & 1);
            // Shape byte: bits 0-1 crop / border / both / none, bits 2-4 the
            // format written, bits 5-7 the amounts.
            const int32_t amount = shape >> 5;
            if ((shape & 3) == 0 || (shape & 3) == 2)
                qxic_crop(ctx, amount, amount / 2, int32_t(width) - amount, int32_t(height) - 1);
            if ((shape & 3) == 1 || (shape & 3) == 2) qxic_add_border(ctx, amount, 1, 0, amount * 3);
            static const char* const formats[] = {"bmp", "pnm", "jpg", "png", "tif", "raw", "bmp", "png"};
            qxic_set_encode_compression(ctx, 10.0 * amount + 1);
            if (qxic_write_image(ctx, formats[(shape >> 2) & 7], &out, &out_size) == 0) readBack(out, out_size);
            qxic_free(out);
        }
    }
    qxic_destroy(ctx);
    return 0;
}
