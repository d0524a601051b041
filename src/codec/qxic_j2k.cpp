// JPEG 2000 codec entry of the qxic codec table. It recognises JPEG 2000
// codestreams, JP2 files and the JPEG data that the JPEG codec refuses, and writes
// JP2 files (lossy at the encode compression, or lossless as "jp2l") through the
// JPEG 2000 library, with the image resolution in JP2 resolution boxes edited by
// the box library. Every library handle lives for one call. Reading answers
// QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE until the library decodes codestreams.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/qxic_codec.h"
#include "qx_j2k.h"
#include "qx_jpx.h"

namespace {

const char* const kFormats[] = {"jp2", "j2k", "jp2l", "jpgl", nullptr};
const unsigned char kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

int32_t qxic_j2k_get_image_info(qxic_codec_io_t*, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                                int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale,
                                int32_t* vertical_scale)
{
    *width = *height = *bits_per_pixel = *resolution = *scale_units = 0;
    *horizontal_scale = *vertical_scale = 0;
    return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
}

int32_t qxic_j2k_get_image_param(qxic_codec_io_t*, int32_t, const char*, qxic_parameter_t** node)
{
    if (node) *node = nullptr;
    return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
}

void* qxic_j2k_alloc_function(void*, size_t size) { return std::malloc(size); }
void qxic_j2k_free_function(void*, void* block) { std::free(block); }

const char kUuidPrefix[] = "JP2.UUIDBOX";

// The JP2 file with 'res ' ('resd' then 'resc', resolution / 254 x 10^4 per metre)
// after the image header; false when the box library cannot make it.
bool add_resolution_boxes(const uint8_t* file, uint64_t size, int32_t resolution, std::vector<uint8_t>* edited)
{
    qx_jpx_t* jpx = nullptr;
    if (qx_jpx_create_with_memory_manager(&jpx, nullptr, qxic_j2k_alloc_function, qxic_j2k_free_function) != 0)
        return false;
    bool ok = false;
    uint32_t jp2h = 0, first = 0, res = 0, box = 0;
    if (qx_jpx_set_input_image(jpx, file, size) == 0 &&
        qx_jpx_get_next_box_id_by_type(jpx, QX_JPX_BOX('j', 'p', '2', 'h'), 0, &jp2h) == 0 &&
        qx_jpx_get_first_child_box_id(jpx, jp2h, &first) == 0 &&
        qx_jpx_add_box(jpx, QX_JPX_BOX('r', 'e', 's', ' '), first, QX_JPX_AFTER, &res) == 0) {
        ok = true;
        for (uint32_t type : {QX_JPX_BOX('r', 'e', 's', 'c'), QX_JPX_BOX('r', 'e', 's', 'd')}) {
            if (!ok || qx_jpx_add_box(jpx, type, res, QX_JPX_FIRST_CHILD, &box) != 0) {
                ok = false;
                break;
            }
            const uint64_t r = static_cast<uint64_t>(resolution);
            const struct {
                uint32_t field;
                uint64_t value;
            } fields[] = {{0xC933A5B0u, r},   {0xC933A5BAu, 254}, {0x2475C5EAu, r},
                          {0x2475C5E0u, 254}, {0xC933A5BBu, 4},   {0x2475C5E1u, 4}};
            for (const auto& f : fields)
                if (qx_jpx_set_box_field_int(jpx, box, f.field, 0, f.value) != 0) ok = false;
        }
    }
    if (ok) {
        uint8_t* out = nullptr;
        uint64_t length = 0;
        ok = qx_jpx_get_output_image(jpx, &out, &length) == 0 && out;
        if (ok) edited->assign(out, out + length);
        if (out) qx_jpx_free(jpx, out);
    }
    qx_jpx_destroy(jpx);
    return ok;
}

int32_t qxic_j2k_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char* format_name, unsigned char** out, uint64_t* out_size, double compression)
{
    if (bits_per_pixel == 1) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    if (bits_per_pixel != 8 && bits_per_pixel != 24) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    qx_j2k_t* j2k = nullptr;
    if (qx_j2k_create_with_memory_manager(&j2k, nullptr, qxic_j2k_alloc_function, qxic_j2k_free_function) != 0)
        return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
    *out = nullptr;
    *out_size = 0;
    const uint64_t h = static_cast<uint64_t>(height < 0 ? 0 : height), w = static_cast<uint64_t>(width < 0 ? 0 : width);
    int status = bits_per_pixel == 24 ? qx_j2k_set_input_image_raw(j2k, io->data, h, w, 3, 24, 1)
                                      : qx_j2k_set_input_image_raw(j2k, io->data, h, w, 1, 8, 0);
    if (status == 0) status = qx_j2k_set_output_j2k_ratio(j2k, static_cast<float>(compression));
    // UUID boxes from the parameters named JP2.UUIDBOX.<uuid>, their text read as hex pairs.
    for (qxic_parameter_t* p = io->params ? *io->params : nullptr; p && status == 0; p = p->next) {
        if (!p->name || std::strlen(p->name) <= 11 || std::strncmp(p->name, kUuidPrefix, 11) != 0) continue;
        if ((p->type != 2 && p->type != 3) || !p->text_value) continue;
        const std::string uuid = std::strlen(p->name) > 12 ? std::string(p->name + 12) : std::string();
        const size_t n = std::strlen(p->text_value) / 2;
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) {
            unsigned v = 0;
            char pair[3] = {p->text_value[2 * i], p->text_value[2 * i + 1], 0};
            std::sscanf(pair, "%2X", &v);
            data[i] = static_cast<uint8_t>(v);
        }
        status = qx_j2k_set_output_jp2_add_metadata_box(j2k, 2, data.data(), data.size(),
                                                        reinterpret_cast<const uint8_t*>(uuid.data()), uuid.size());
    }
    const bool jpgl = format_name && std::strcmp(format_name, "jpgl") == 0;
    int32_t type = QX_J2K_TYPE_JP2;
    if (status == 0 && format_name && std::strcmp(format_name, "jp2l") == 0) {
        status = qx_j2k_set_output_j2k_bitrate(j2k, 0);
        if (status == 0) status = qx_j2k_set_output_j2k_xform(j2k, 1, -1);
    }
    if (status == 0 && jpgl) {
        status = qx_j2k_set_output_jpg_options(j2k, -1);
        type = QX_J2K_TYPE_JPEG;
    }
    uint8_t* file = nullptr;
    uint64_t file_size = 0;
    if (status == 0) status = qx_j2k_get_output_image_type(j2k, type, &file, &file_size);
    if (status != 0) {
        qx_j2k_destroy(j2k);
        return status;
    }
    std::vector<uint8_t> edited;
    const uint8_t* result = file;
    uint64_t result_size = file_size;
    if (resolution != 0 && !jpgl && add_resolution_boxes(file, file_size, resolution, &edited)) {
        result = edited.data();
        result_size = edited.size();
    }
    unsigned char* copy =
        result_size ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(result_size))) : nullptr;
    if (result_size && !copy) {
        qx_j2k_free(j2k, file);
        qx_j2k_destroy(j2k);
        return 1;
    }
    if (result_size) std::memcpy(copy, result, static_cast<size_t>(result_size));
    qx_j2k_free(j2k, file);
    qx_j2k_destroy(j2k);
    *out = copy;
    *out_size = result_size;
    return 0;
}

int32_t qxic_j2k_decode(qxic_codec_io_t*, int32_t, unsigned char**, uint64_t*)
{
    return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
}

}  // namespace

extern "C" {

const char* const* qxic_j2k_get_formats(void) { return kFormats; }

int32_t qxic_j2k_can_decode(qxic_codec_io_t* io)
{
    if (!io || !io->data || io->size < 12) return 0;
    const unsigned char* d = io->data;
    if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return 1;
    if (d[0] == 0xFF && d[1] == 0x4F && d[2] == 0xFF && d[3] == 0x51) return 1;
    return std::memcmp(d, kJp2Signature, sizeof kJp2Signature) == 0;
}

qxic_codec_t* qxic_j2k_get_codec(void)
{
    static qxic_codec_t codec = {
        nullptr,         qxic_j2k_can_decode, qxic_j2k_get_image_info, qxic_j2k_get_image_param,
        qxic_j2k_encode, qxic_j2k_decode,     qxic_j2k_get_formats,    qxic_j2k_get_formats};
    return &codec;
}

}  // extern "C"
