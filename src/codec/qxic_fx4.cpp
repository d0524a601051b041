// Group 4 fax and pen-stroke vector entries of the qxic codec table. Neither
// format can be recognised by content; both are loaded as raw data with their
// size given. Their coders are not part of this build yet: the loads and the
// "fx4" encoder answer QXIC_E_NOT_IMPLEMENTED.
#include "codec/qxic_codec.h"

namespace {

const char* const kFx4Formats[] = {"fx4", nullptr};
const char* const kVecFormats[] = {"vec", nullptr};
const char* const kNoFormats[] = {nullptr};

const char* const* fx4EncodeFormats() { return kFx4Formats; }
const char* const* vecDecodeFormats() { return kVecFormats; }
const char* const* noFormats() { return kNoFormats; }

int32_t neverDecodes(qxic_codec_io_t*) { return 0; }

// Both codecs report fixed information: the caller gives the size on loading.
int32_t fixedImageInfo(qxic_codec_io_t*, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                       int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale,
                       int32_t* vertical_scale) {
    *width = *height = 0;
    *bits_per_pixel = 1;
    *resolution = *scale_units = 0;
    *horizontal_scale = *vertical_scale = 1;
    return 0;
}

int32_t fx4Encode(qxic_codec_io_t*, int32_t, int32_t, int32_t bits_per_pixel, int32_t, const char*,
                  unsigned char**, uint64_t*, double) {
    if (bits_per_pixel != 1) return QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE;
    return QXIC_E_NOT_IMPLEMENTED;
}

int32_t vecEncode(qxic_codec_io_t*, int32_t, int32_t, int32_t, int32_t, const char*, unsigned char**,
                  uint64_t*, double) {
    return QXIC_E_CODEC_ERROR;
}

int32_t noDecode(qxic_codec_io_t*, int32_t, unsigned char**, uint64_t*) { return QXIC_E_CODEC_ERROR; }

}  // namespace

extern "C" {

qxic_codec_t* qxic_fx4_get_codec(void) {
    static qxic_codec_t codec = {nullptr, neverDecodes, fixedImageInfo, nullptr, fx4Encode, noDecode,
                                 fx4EncodeFormats, noFormats};
    return &codec;
}

qxic_codec_t* qxic_vec_get_codec(void) {
    static qxic_codec_t codec = {nullptr, neverDecodes, fixedImageInfo, nullptr, vecEncode, noDecode,
                                 noFormats, vecDecodeFormats};
    return &codec;
}

int32_t qxic_fx4_decode_raw(int32_t, int32_t, int32_t, qxic_codec_io_t*, unsigned char**, uint64_t*) {
    return QXIC_E_NOT_IMPLEMENTED;
}

int32_t qxic_vec_decode_raw(int32_t, int32_t, int32_t, qxic_codec_io_t*, unsigned char**, uint64_t*) {
    return QXIC_E_NOT_IMPLEMENTED;
}

int32_t qxic_vec_decode_raw_offset(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, qxic_codec_io_t*,
                                   unsigned char**, uint64_t*) {
    return QXIC_E_NOT_IMPLEMENTED;
}

}  // extern "C"
