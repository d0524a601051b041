// Group 4 fax and pen-stroke vector entries of the qxic codec table. Neither
// format can be recognised by content; both are loaded as raw data with their
// size given (qxic_read_raw_image with "fx4" or "vec"), and "fx4" is written
// by name. The T.6 coder is in qxic_g4.cpp, the vector drawing in qxic_vec.cpp.
#include <cstdlib>
#include <cstring>

#include "codec/qxic_codec.h"
#include "codec/qxic_g4.h"

namespace {

// Format lists end with a null entry. In the codec records below, "fx4" is listed only for
// encoding and "vec" only for decoding.
const char* const kFx4Formats[] = {"fx4", nullptr};
const char* const kVecFormats[] = {"vec", nullptr};
const char* const kNoFormats[] = {nullptr};

const char* const* fx4EncodeFormats() { return kFx4Formats; }
const char* const* vecDecodeFormats() { return kVecFormats; }
const char* const* noFormats() { return kNoFormats; }

// Returning 0 keeps content detection from ever choosing either codec, so these formats are
// reached only by name.
int32_t neverDecodes(qxic_codec_io_t*) { return 0; }

// Both codecs report fixed information: the caller gives the size on loading.
int32_t fixedImageInfo(qxic_codec_io_t*, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                       int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale, int32_t* vertical_scale)
{
    *width = *height = 0;
    *bits_per_pixel = 1;
    *resolution = *scale_units = 0;
    *horizontal_scale = *vertical_scale = 1;
    return 0;
}

// Vector data can't be written, so every encode request through the vector record fails.
int32_t vecEncode(qxic_codec_io_t*, int32_t, int32_t, int32_t, int32_t, const char*, unsigned char**, uint64_t*, double)
{
    return QXIC_E_CODEC_ERROR;
}

// Decoding through the table always fails. Both formats are decoded by the *_decode_raw functions,
// which take width and height from the caller.
int32_t noDecode(qxic_codec_io_t*, int32_t, unsigned char**, uint64_t*) { return QXIC_E_CODEC_ERROR; }

}  // namespace

extern "C" {

int32_t qxic_fx4_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t,
                        const char*, unsigned char** out, uint64_t* out_size, double)
{
    // The checks run in this order, so a depth other than 1 is reported before null pointers or
    // size problems.
    if (bits_per_pixel != 1) return QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE;
    if (!io || !io->data || !out || !out_size) return QXIC_E_NULL_POINTER;
    if (!qxic_detail::sizeWithinLimit(width, height)) return QXIC_E_INVALID_PARAMETER_VALUE;
    // The input must hold width x height bits as one continuous string. For example, 10 x 3 pixels
    // are 30 bits, so 4 bytes.
    if (io->size < qxic_detail::decodedSize(width, height, 1)) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    unsigned char* coded = nullptr;
    uint64_t coded_size = 0;
    int code =
        qxic_fax::raw_image_to_group4fax_image(io->data, io->size, io->size, 0, height, width, &coded, &coded_size);
    // The coder returns 1 when memory runs out and -1 for bad arguments.
    if (code == 1) return QXIC_E_MEM_ALLOC;
    if (code != 0) return QXIC_E_CODEC_ERROR;
    // The coder's buffer is usually larger than its contents, so the result is copied into exactly
    // coded_size bytes. At least one byte is allocated, since malloc of 0 may return null.
    unsigned char* exact = static_cast<unsigned char*>(std::malloc(coded_size ? coded_size : 1));
    if (!exact) {
        std::free(coded);
        return QXIC_E_MEM_ALLOC;
    }
    std::memcpy(exact, coded, coded_size);
    std::free(coded);
    *out = exact;
    *out_size = coded_size;
    return 0;
}

// The depth argument is ignored and the result is always a 1-bit continuous bit string. The zeroed
// buffer is passed with use_given_buffer set, so the decoder writes into it. A null io->data
// counts as empty input, which decodes as a premature end and fails.
int32_t qxic_fx4_decode_raw(int32_t width, int32_t height, int32_t, qxic_codec_io_t* io, unsigned char** pixels,
                            uint64_t* size)
{
    if (!io || !pixels || !size) return QXIC_E_NULL_POINTER;
    *pixels = nullptr;
    *size = 0;
    if (!qxic_detail::sizeWithinLimit(width, height)) return QXIC_E_INVALID_PARAMETER_VALUE;
    const uint64_t bytes = qxic_detail::decodedSize(width, height, 1);
    unsigned char* out = static_cast<unsigned char*>(std::calloc(size_t(bytes), 1));
    if (!out) return QXIC_E_MEM_ALLOC;
    uint64_t out_size = 0;
    if (qxic_fax::group4fax_image_to_raw_image(io->data, io->data ? io->size : 0, 1, height, width, &out, &out_size) !=
        0) {
        // Any decoder failure discards the partial image, including a premature end after some
        // rows were decoded.
        std::free(out);
        return QXIC_E_CODEC_ERROR;
    }
    *pixels = out;
    *size = out_size;
    return 0;
}

qxic_codec_t* qxic_fx4_get_codec(void)
{
    // The fields follow the qxic_codec_t order: no image count and no parameter lookup.
    static qxic_codec_t codec = {nullptr,         neverDecodes, fixedImageInfo,   nullptr,
                                 qxic_fx4_encode, noDecode,     fx4EncodeFormats, noFormats};
    return &codec;
}

qxic_codec_t* qxic_vec_get_codec(void)
{
    static qxic_codec_t codec = {nullptr,   neverDecodes, fixedImageInfo, nullptr,
                                 vecEncode, noDecode,     noFormats,      vecDecodeFormats};
    return &codec;
}

}  // extern "C"
