// JPEG 2000 codec entry of the qxic codec table. It recognises JPEG 2000
// codestreams, JP2 files and the JPEG data that the JPEG codec refuses; until
// the JPEG 2000 library is part of the build every coding operation answers
// QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE.
#include <cstring>

#include "codec/qxic_codec.h"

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

int32_t qxic_j2k_encode(qxic_codec_io_t*, int32_t, int32_t, int32_t bits_per_pixel, int32_t, const char*,
                        unsigned char**, uint64_t*, double)
{
    if (bits_per_pixel == 1) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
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
