// libFuzzer target over the image codec interface: every codec chosen by
// content (BMP, PNM, JPEG, TIFF, PNG) reads the input; the decoded image is
// then written back through the raw copy.
#include <cstddef>
#include <cstdint>

#include "qxic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxic_t* ctx = qxic_create();
    if (!ctx) return 0;
    if (qxic_read_image(ctx, data, size) == 0) {
        const int64_t width = qxic_get_width(ctx);
        const int64_t height = qxic_get_height(ctx);
        qxic_get_bpp(ctx);
        qxic_get_resolution(ctx);
        qxic_get_decode_format(ctx);
        // Headers may promise images of up to 2^28 pixels; decoding those
        // only measures the allocator.
        if (width * height <= (int64_t(1) << 22) && qxic_decode(ctx) == 0) {
            unsigned char* out = nullptr;
            uint64_t out_size = 0;
            if (qxic_write_image(ctx, "raw", &out, &out_size) == 0) qxic_free(out);
        }
    }
    qxic_destroy(ctx);
    return 0;
}
