// libFuzzer target of the JPEG 2000 library's input side: format detection and the
// header readers (qx_j2k_set_input_image), the information getters (tile-parts and a
// TIFF's directory among them), the reconstructed components, and decoding
// into raw samples under a selection picked from the input's first byte (reduced
// resolution, fewer layers, a region, one tile, a channel, strict or lenient error
// handling, fixed-point decoding), then a JPEG 2000 output of small images. As
// libjpeg-turbo's fuzzers do, images that declare more than 2^20 samples are only
// inspected (decoding them measures the allocator, a few inputs a second), so run with
// -rss_limit_mb=1024 -malloc_limit_mb=256. Every status is a valid outcome;
// crashes, leaks and sanitizer reports are not. Seeds: every image format of the
// corpus script (fuzz/make_corpus), small codestreams and JP2 files, and small
// DICOM images of every native layout, run-length data and whole-number attributes
// given as text or floating values.
#include <cstddef>
#include <cstdint>

#include "qx_j2k.h"

namespace {

constexpr uint64_t kMaxSamples = uint64_t(1) << 20;

void select(qx_j2k_t* h, uint8_t pick)
{
    switch (pick % 8) {
    case 0: qx_j2k_set_input_j2k_resolution_level(h, 2 + pick / 8 % 3, 0); break;
    case 1: qx_j2k_set_input_j2k_quality_level(h, 2 + pick / 8 % 3); break;
    case 2: qx_j2k_set_input_j2k_region_level(h, pick / 8, pick / 16, 3 + pick / 4, 2 + pick / 8); break;
    case 3: qx_j2k_set_input_j2k_selected_tile(h, pick / 8 % 4); break;
    case 4: qx_j2k_set_input_j2k_selected_channel(h, pick / 8 % 3); break;
    case 5: qx_j2k_set_internal_option(h, 1, 1); break;
    case 6: qx_j2k_set_input_j2k_color_level(h, 2, -1); break;
    default: break;
    }
    qx_j2k_set_input_j2k_error_handling(h, pick & 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t pick = data[0];
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return 0;
    if (qx_j2k_set_input_image(h, data + 1, size - 1) == 0) {
        uint64_t width = 0, height = 0, bits = 0, channels = 0;
        qx_j2k_get_input_image_info(h, &width, &height, &bits, &channels);
        int32_t count = 0, order = 0, units = 0, levels = 0, layers = 0, comps = 0, one = 0;
        qx_j2k_get_input_j2k_progression_info(h, &order, &units, &levels, &layers, &comps, &one, &count);
        uint64_t bytes = 0;
        qx_j2k_get_input_j2k_progression_byte_count(h, 1 + pick / 64, &bytes);
        if (qx_j2k_get_input_j2k_num_comments(h, &count) == 0 && count > 0) {
            uint8_t* text = nullptr;
            uint64_t length = 0;
            if (qx_j2k_get_input_j2k_comments(h, 0, &text, &length, nullptr, nullptr) == 0) qx_j2k_free(h, text);
        }
        int32_t parts = 0;
        if (qx_j2k_get_input_j2k_tilepart_count(h, &parts) == 0 && parts > 0) {
            uint64_t position = 0, part_length = 0;
            int32_t tile = 0;
            qx_j2k_get_input_j2k_tilepart_info(h, 0, &position, &part_length, &tile);
            qx_j2k_get_input_j2k_tilepart_info(h, parts - 1, &position, &part_length, &tile);
        }
        uint32_t strips = 0;
        uint64_t strip_at = 0;
        int32_t big = 0;
        qx_j2k_get_input_tif_info(h, &strips, &strip_at, &big);
        const uint64_t samples = width * height;
        if (width && height && samples / width == height && channels <= 16 &&
            samples * (channels ? channels : 1) <= kMaxSamples) {
            select(h, pick);
            uint8_t* raw = nullptr;
            uint64_t length = 0, rows = 0, cols = 0, chans = 0, bpp = 0;
            if (qx_j2k_get_output_image_raw(h, &raw, &length, &rows, &cols, &chans, &bpp, pick & 2) == 0)
                qx_j2k_free(h, raw);
            if (pick & 8) {
                uint8_t* planes = nullptr;
                uint64_t n = 0, type = 0;
                if (qx_j2k_get_output_image_internal_raw(h, &planes, &n, &rows, &cols, &chans, nullptr, &type) == 0)
                    qx_j2k_free(h, planes);
            }
            if (samples <= 4096) {
                uint8_t* out = nullptr;
                length = 0;
                if (qx_j2k_get_output_image_type(h, (pick & 4) ? QX_J2K_TYPE_JP2 : QX_J2K_TYPE_J2K, &out, &length) == 0)
                    qx_j2k_free(h, out);
            }
        }
    }
    qx_j2k_destroy(h);
    return 0;
}
