// The qxic context: loading, image information, pixel operations, parameters
// and the error table. Every exported function catches everything at its
// boundary and answers with its failure code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "codec/qxic_codec.h"
#include "core/FileUtil.h"
#include "core/LoggingUtil.h"

using qxic_detail::decodedSize;

// Context state. codecs is a probe list ended by the first null; qxic_create fills the first eight
// and every loop stops at the first null. input is borrowed from the caller unless source_path is
// set; in that case the context read it from that file and owns it. The image information fields
// are current only while info_valid is set. decoded holds owned pixels. io is reused for every
// codec call, and its params points at params.
struct qxic_s {
    qxic_codec_t* codecs[15];
    unsigned char* input;
    uint64_t input_size;
    char* source_path;
    qxic_codec_t* selected_codec;
    int32_t info_valid;
    int32_t grey_weights[3];
    int32_t bits_per_pixel;
    int32_t width;
    int32_t height;
    int32_t resolution;
    int32_t scale_units;
    int32_t horizontal_scale;
    int32_t vertical_scale;
    double encode_compression;
    qxic_codec_io_t io;
    unsigned char* decoded;
    uint64_t decoded_size;
    qxic_parameter_t* params;
    int32_t last_error;
};

// Searched by code in qxic_get_error_name and qxic_get_error_desc, which stop at the first row
// whose code is -1.
extern "C" const qxic_error_info_t qxic_error_info[] = {
    {0, "QXIC_NO_ERRORS", "No errors or warnings."},
    {1, "QXIC_E_MEM_ALLOC", "Memory allocation error"},
    {2, "QXIC_E_NULL_POINTER", "A null pointer was passed to the library"},
    {30, "QXIC_E_OPENING_READ_FILE", "Error opening file"},
    {33, "QXIC_E_READING_FILE", "Error reading file"},
    {34, "QXIC_E_NO_IMAGE_LOADED", "An operation was attempted that requires that an image be loaded"},
    {40, "QXIC_E_NO_CODEC_FOUND_FOR_DECODING", "Could not find a codec for decompressing an image"},
    {41, "QXIC_E_NO_CODEC_FOUND_FOR_ENCODING", "Could not find a codec for compressing an image"},
    {42, "QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE",
     "The image type is supported by the format, but this particular codec does not support it"},
    {43, "QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE",
     "The image format does not support the image type (e.g. 1 bit images JPEG compressed)."},
    {44, "QXIC_E_INVALID_PARAMETER_VALUE", "A parameter value passed to the library is invalid"},
    {45, "QXIC_E_IMAGE_PARSE_ERROR", "An error occurred while parsing image data"},
    {48, "QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE",
     "A image buffer size is inconsistent with the height, width and pixel depth"},
    {49, "QXIC_E_UNABLE_TO_LOAD_CODEC_LIBRARY", "Cannot load a codec"},
    {51, "QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_SIZE",
     "The height and or width of an image is out of the allowable range"},
    {52, "QXIC_E_INVALID_COMPRESSION_VALUE", "The compression value is invalid for the codec"},
    {53, "QXIC_E_INVALID_CROP_REGION", "The crop region is invalid (e.g. larger than the image)"},
    {54, "QXIC_E_NOT_IMPLEMENTED", "Attempting functionality that has not yet been implemented"},
    {200, "QXIC_E_PELNOR_LIBRARY_UNAVAILABLE", "The Quelix PELNOR library could not be loaded or is missing"},
    {300, "QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE", "The Quelix JPEG2000 library could not be loaded or is missing"},
    {301, "QXIC_E_JPX_LIBRARY_UNAVAILABLE", "The Quelix JPX could not be loaded or is missing"},
    {500, "QXIC_E_PELNOR_IMAGE_NOT_500PPI", "WSQ images must be 500ppi"},
    {-1, "QXIC_E_CODEC_ERROR", "An unknown error occurred in a codec library"},
    {-1, "", ""},
};

namespace {

// Returned by the error lookups when neither the table nor the JPEG 2000 codec knows the code.
const char kUnknownError[] = "Unknown error code";

// Code for an exception that reached an exported function.
int32_t failureCode(const char* function)
{
    // Logs the exception being handled, then classifies it by rethrowing it, so it must run inside
    // a catch block. std::bad_alloc becomes QXIC_E_MEM_ALLOC and anything else becomes
    // QXIC_E_CODEC_ERROR.
    Quelix::LoggingUtil::WriteCurrentException("qxic", function);
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return QXIC_E_MEM_ALLOC;
    } catch (...) {
        return QXIC_E_CODEC_ERROR;
    }
}

// The function name labels the log entry written by failureCode; f's result is the status.
template <typename F> int32_t guarded(const char* function, F&& f)
{
    try {
        return f();
    } catch (...) {
        return failureCode(function);
    }
}

// Returns a malloc copy including the terminator. The result is null for null input and when
// malloc fails; callers treat the latter as an allocation error.
char* copyText(const char* text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

void freeNode(qxic_parameter_t* node)
{
    std::free(node->name);
    std::free(node->text_value);
    std::free(node);
}

void freeParameters(qxic_parameter_t** head)
{
    // Frees each node's name, text and the node itself.
    qxic_parameter_t* node = *head;
    while (node) {
        qxic_parameter_t* next = node->next;
        freeNode(node);
        node = next;
    }
    *head = nullptr;
}

// Only the name counts: a parameter named "disableJ2k" of any type or value turns the JPEG 2000
// codec off.
bool hasParameter(const qxic_parameter_t* node, const char* name)
{
    for (; node; node = node->next)
        if (node->name && std::strcmp(node->name, name) == 0) return true;
    return false;
}

// Releasing the image: the input (freed when the context read it from a file),
// the decoded pixels, the input size and the selected codec.
void releaseImage(qxic_t* ctx)
{
    // Bytes the caller passed in are borrowed and not freed. Only bytes read from a file, marked
    // by source_path, belong to the context. Parameters and the codec list are kept.
    if (ctx->source_path) {
        std::free(ctx->input);
        std::free(ctx->source_path);
    }
    ctx->input = nullptr;
    ctx->input_size = 0;
    ctx->source_path = nullptr;
    // width, height and the other information fields keep their values; clearing info_valid makes
    // the next query refresh them.
    ctx->info_valid = 0;
    ctx->selected_codec = nullptr;
    std::free(ctx->decoded);
    ctx->decoded = nullptr;
    ctx->decoded_size = 0;
}

// Replaces the image by pixels that a pixel operation produced.
void takePixels(qxic_t* ctx, unsigned char* pixels, uint64_t size, int32_t width, int32_t height,
                int32_t bits_per_pixel)
{
    // releaseImage frees the old decoded buffer, so pixels must be a separate allocation, which
    // the context then owns. The input and selected codec go too, so later operations work only on
    // these pixels. info_valid keeps the getters from probing a codec.
    releaseImage(ctx);
    ctx->decoded = pixels;
    ctx->decoded_size = size;
    ctx->width = width;
    ctx->height = height;
    ctx->bits_per_pixel = bits_per_pixel;
    ctx->info_valid = 1;
}

qxic_codec_t* chooseCodec(qxic_t* ctx)
{
    if (!ctx->input) return nullptr;
    qxic_codec_t* j2k = qxic_j2k_get_codec();
    // Codecs are probed in list order and the first whose can_decode accepts the bytes wins, so a
    // format two codecs recognise goes to the earlier one. The probe carries no parameters. A JPEG
    // 2000 match is skipped when disableJ2k is set, and the search goes on to later codecs.
    for (qxic_codec_t* codec : ctx->codecs) {
        if (!codec) break;
        if (!codec->can_decode) continue;
        qxic_codec_io_t probe{ctx->input, ctx->input_size, nullptr};
        if (!codec->can_decode(&probe)) continue;
        if (codec == j2k && hasParameter(ctx->params, "disableJ2k")) continue;
        return codec;
    }
    return nullptr;
}

void setInputIo(qxic_t* ctx)
{
    ctx->io.data = ctx->input;
    ctx->io.size = ctx->input_size;
    // params holds the address of the list head, so a codec sees parameters set or replaced after
    // this call.
    ctx->io.params = &ctx->params;
}

void fillImageInfo(qxic_t* ctx)
{
    // Cached: once info_valid is set, the codec is not asked again. A failure keeps info_valid 0
    // and records the code in last_error, so the next getter retries. The codec is chosen anew
    // from the input, not taken from selected_codec.
    if (ctx->info_valid) return;
    qxic_codec_t* codec = chooseCodec(ctx);
    if (!codec || !codec->get_image_info) return;
    setInputIo(ctx);
    int32_t code = codec->get_image_info(&ctx->io, 0, &ctx->width, &ctx->height, &ctx->bits_per_pixel, &ctx->resolution,
                                         &ctx->scale_units, &ctx->horizontal_scale, &ctx->vertical_scale);
    if (code != 0)
        ctx->last_error = code;
    else
        ctx->info_valid = 1;
}

int32_t decodeImage(qxic_t* ctx)
{
    // The codec is chosen again from the input, so a context whose input was released by a pixel
    // operation or a failed load reports no image.
    qxic_codec_t* codec = chooseCodec(ctx);
    if (!codec) return QXIC_E_NO_IMAGE_LOADED;
    fillImageInfo(ctx);
    setInputIo(ctx);
    int32_t discarded_resolution = 0;
    // Image information is read again right before decoding, so width, height and depth match what
    // decode produces. resolution goes to a throwaway variable, so a value set with
    // qxic_set_resolution after the first query is kept.
    int32_t code =
        codec->get_image_info(&ctx->io, 0, &ctx->width, &ctx->height, &ctx->bits_per_pixel, &discarded_resolution,
                              &ctx->scale_units, &ctx->horizontal_scale, &ctx->vertical_scale);
    if (code != 0) return code;
    if (!codec->decode) return QXIC_E_CODEC_ERROR;
    unsigned char* pixels = nullptr;
    uint64_t size = 0;
    code = codec->decode(&ctx->io, 0, &pixels, &size);
    if (code != 0) {
        std::free(pixels);
        return code;
    }
    // The pixel operations and encoders read width x height pixels of the
    // reported depth; a codec whose output disagrees is reported, not used.
    uint64_t needed = decodedSize(ctx->width, ctx->height, ctx->bits_per_pixel);
    // 100x50 at 24 bits needs 15000 bytes: 14999 is rejected, and a larger buffer is accepted as
    // it is. A depth other than 1, 8 or 24 gives needed 0 and is rejected.
    if (!pixels || needed == 0 || size < needed) {
        std::free(pixels);
        return QXIC_E_IMAGE_PARSE_ERROR;
    }
    // Only a successful, checked decode replaces the old pixels.
    std::free(ctx->decoded);
    ctx->decoded = pixels;
    ctx->decoded_size = size;
    return 0;
}

// The decode step of the pixel operations.
int32_t ensurePixels(qxic_t* ctx)
{
    // Pixels already present, from a raw load or an earlier operation, are used as they are. Only
    // an image without pixels is decoded from its input.
    if (!ctx->decoded) {
        int32_t code = decodeImage(ctx);
        if (code != 0) return code;
    }
    return ctx->decoded ? 0 : QXIC_E_NO_IMAGE_LOADED;
}

int32_t readWholeFile(const char* path, unsigned char** data, uint64_t* size)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) return QXIC_E_OPENING_READ_FILE;
    int32_t code = 0;
    long end = -1;
    // The size comes from seeking to the end; a failed seek or tell is a read error.
    if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
    if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return QXIC_E_READING_FILE;
    }
    // At least one byte is allocated, so an empty file still yields a non-null buffer with size 0.
    unsigned char* buffer = static_cast<unsigned char*>(std::calloc(end > 0 ? end : 1, 1));
    if (!buffer) {
        code = QXIC_E_MEM_ALLOC;
    } else if (std::fread(buffer, 1, end, f) != static_cast<size_t>(end)) {
        std::free(buffer);
        buffer = nullptr;
        code = QXIC_E_READING_FILE;
    }
    std::fclose(f);
    *data = buffer;
    *size = static_cast<uint64_t>(end);
    return code;
}

// Loads a file through the given loader; the context owns the bytes once the
// load succeeded, and frees them at once when it failed.
template <typename Load> int32_t loadFile(qxic_t* ctx, const char* path, Load&& load)
{
    unsigned char* data = nullptr;
    uint64_t size = 0;
    int32_t code = readWholeFile(path, &data, &size);
    if (code != 0) return code;
    // The previous image is released inside load, after the new file was read, so a failed file
    // read keeps the old image.
    code = load(data, size);
    if (code == 0) {
        // Recording the path is what makes releaseImage free these bytes later; if the copy fails,
        // the load is undone below.
        ctx->source_path = copyText(path);
        if (!ctx->source_path) code = QXIC_E_MEM_ALLOC;
    }
    if (code != 0) {
        // The failed load may have kept the bytes as input: forget them there.
        if (ctx->input == data) {
            ctx->input = nullptr;
            ctx->input_size = 0;
            ctx->io.data = nullptr;
            ctx->io.size = 0;
            ctx->selected_codec = nullptr;
        }
        std::free(data);
    }
    return code;
}

int32_t setParameter(qxic_parameter_t** head, const char* name, int32_t type, const char* text, int32_t int_value,
                     double double_value)
{
    // Copies are made before the list is touched, so an allocation failure leaves the list as it
    // was. Text is copied only for the two string types, with null stored as "".
    if (!head || !name) return QXIC_E_NULL_POINTER;
    char* name_copy = copyText(name);
    char* text_copy = nullptr;
    if (type == QXIC_PARAM_STRING || type == QXIC_PARAM_HEX_STRING) text_copy = copyText(text ? text : "");
    if (!name_copy || ((type == QXIC_PARAM_STRING || type == QXIC_PARAM_HEX_STRING) && !text_copy)) {
        std::free(name_copy);
        std::free(text_copy);
        return QXIC_E_MEM_ALLOC;
    }
    // A node with the same name is reused in place and keeps its position. Otherwise a zeroed node
    // is appended at the tail, or becomes the head of an empty list.
    qxic_parameter_t* node = *head;
    qxic_parameter_t* last = nullptr;
    for (; node; last = node, node = node->next)
        if (node->name && std::strcmp(node->name, name) == 0) break;
    if (node) {
        std::free(node->name);
        std::free(node->text_value);
        node->text_value = nullptr;
        node->double_value = 0;
        node->int_value = 0;
    } else {
        node = static_cast<qxic_parameter_t*>(std::calloc(1, sizeof(qxic_parameter_t)));
        if (!node) {
            std::free(name_copy);
            std::free(text_copy);
            return QXIC_E_MEM_ALLOC;
        }
        if (last)
            last->next = node;
        else
            *head = node;
    }
    node->name = name_copy;
    node->type = type;
    node->text_value = text_copy;
    // Only the field matching type is set; the others are zero, from calloc or from the reset
    // above.
    if (type == QXIC_PARAM_DOUBLE) node->double_value = double_value;
    if (type == QXIC_PARAM_INT) node->int_value = int_value;
    return 0;
}

qxic_parameter_t* findParameter(qxic_parameter_t* node, const char* name)
{
    if (!name) return nullptr;
    for (; node; node = node->next)
        if (node->name && std::strcmp(node->name, name) == 0) return node;
    return nullptr;
}

// Refreshes image information and records any exception in last_error instead of passing it on.
// The field is returned either way, so a failed query gives the previous value or 0.
int32_t getterValue(qxic_t* ctx, int32_t qxic_s::*member)
{
    if (!ctx) return 0;
    try {
        fillImageInfo(ctx);
    } catch (...) {
        ctx->last_error = failureCode(__func__);
    }
    return ctx->*member;
}

// The weights are percentages summing to 100. With the defaults 30/59/11, RGB (200,100,50) gives
// (6000+5900+550)/100 = 124. The sum is at most 25500, well inside uint32.
uint8_t greyOf(const qxic_t* ctx, const unsigned char* rgb)
{
    uint32_t sum = rgb[0] * uint32_t(ctx->grey_weights[0]) + rgb[1] * uint32_t(ctx->grey_weights[1]) +
                   rgb[2] * uint32_t(ctx->grey_weights[2]);
    return static_cast<uint8_t>(sum / 100);
}

}  // namespace

namespace qxic_detail {

bool sizeWithinLimit(int64_t width, int64_t height)
{
    // Both sides must be positive and the pixel count at most kMaxPixels. qxic_add_border checks
    // INT32_MAX before calling, so the 64-bit product cannot wrap.
    return width > 0 && height > 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxPixels;
}

bool darkColour(uint8_t red, uint8_t green, uint8_t blue)
{
    // The three weights sum to 65536, so the shift brings the weighted sum back to 0..255, and
    // adding 0x8000 rounds it. White gives 255 and is not dark; (0,0,255) gives
    // (255*7471+32768)>>16 = 29 and is dark.
    return ((uint32_t(red) * 19595 + uint32_t(green) * 38470 + uint32_t(blue) * 7471 + 0x8000) >> 16) < 128;
}

// Rewrites a 1-bit buffer so a set bit means black, given which of index 0 and 1 is black. Both
// black fills with 0xFF, neither fills with 0, index 0 black inverts the buffer, and index 1 black
// leaves it as it is.
void twoColourIndexesToBlack(unsigned char* bits, uint64_t size, uint64_t pixels, bool black0, bool black1)
{
    if (size == 0) return;
    if (black0 == black1)
        std::memset(bits, black0 ? 0xFF : 0, size_t(size));
    else if (black0)
        qxic_invert_1bit_buffer(bits, size);
    // Pad bits after the last pixel are cleared: for 11 pixels, byte 1 keeps its top 3 bits
    // because 0xFF00>>3 leaves 0xE0 in the low byte.
    const unsigned tail = unsigned(pixels & 7);
    if (tail && pixels / 8 < size) bits[pixels / 8] = uint8_t(bits[pixels / 8] & (0xFF00u >> tail));
}

uint64_t decodedSize(int32_t width, int32_t height, int32_t bits_per_pixel)
{
    // Pixels are packed without row padding: 10x3 at 1 bit is 30 pixels, so (30+7)/8 = 4 bytes.
    // Other depths and non-positive sides give 0, which decodeImage rejects.
    if (width <= 0 || height <= 0) return 0;
    uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    switch (bits_per_pixel) {
    case 1: return (pixels + 7) / 8;
    case 8: return pixels;
    case 24: return pixels * 3;
    default: return 0;
    }
}

}  // namespace qxic_detail

extern "C" {

qxic_t* qxic_create(void)
{
    qxic_t* ctx = static_cast<qxic_t*>(std::calloc(1, sizeof(qxic_t)));
    if (!ctx) return nullptr;
    // This order is the probe order of chooseCodec and the search order of qxic_write_image. Slots
    // 8 to 14 stay null and end both loops.
    ctx->codecs[0] = qxic_tiff_get_codec();
    ctx->codecs[1] = qxic_bmp_get_codec();
    ctx->codecs[2] = qxic_jpg_get_codec();
    ctx->codecs[3] = qxic_j2k_get_codec();
    ctx->codecs[4] = qxic_fx4_get_codec();
    ctx->codecs[5] = qxic_vec_get_codec();
    ctx->codecs[6] = qxic_pnm_get_codec();
    ctx->codecs[7] = qxic_png_get_codec();
    // Default grey weights in percent, used when qxic_change_bpp goes from 24 to 8 bits.
    ctx->grey_weights[0] = 30;
    ctx->grey_weights[1] = 59;
    ctx->grey_weights[2] = 11;
    return ctx;
}

int32_t qxic_destroy(qxic_t* ctx)
{
    // A null context is accepted and returns 0.
    if (!ctx) return 0;
    freeParameters(&ctx->params);
    releaseImage(ctx);
    std::free(ctx);
    return 0;
}

// Releases buffers the context hands out with malloc, such as the raw copy from qxic_write_image.
// qxic_write_image_file also frees encoder output with it.
void qxic_free(void* buffer) { std::free(buffer); }

int32_t qxic_clear_parameters(qxic_t* ctx)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    freeParameters(&ctx->params);
    return 0;
}

int32_t qxic_read_image(qxic_t* ctx, const unsigned char* data, uint64_t size)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        // The old image is released before the null check, so a failed call leaves no image
        // loaded.
        releaseImage(ctx);
        if (!data) return int32_t(QXIC_E_NULL_POINTER);
        // The bytes are borrowed, not copied. The caller keeps them alive until the next read or
        // qxic_destroy, because information queries and decoding read them later.
        ctx->input = const_cast<unsigned char*>(data);
        ctx->input_size = size;
        ctx->info_valid = 0;
        // The codec chosen here serves qxic_get_decode_format and the failure code; information
        // queries and decoding choose again.
        ctx->selected_codec = chooseCodec(ctx);
        return ctx->selected_codec ? int32_t(0) : int32_t(QXIC_E_NO_CODEC_FOUND_FOR_DECODING);
    });
}

int32_t qxic_read_image_file(qxic_t* ctx, const char* path)
{
    if (!ctx || !path) return QXIC_E_INVALID_PARAMETER_VALUE;
    return guarded(__func__, [&] {
        // The file bytes pass through qxic_read_image like caller bytes; loadFile then records the
        // path so the context frees them.
        return loadFile(ctx, path,
                        [&](unsigned char* data, uint64_t size) { return qxic_read_image(ctx, data, size); });
    });
}

int32_t qxic_read_raw_image(qxic_t* ctx, int32_t width, int32_t height, int32_t bits_per_pixel, const char* format_name,
                            const unsigned char* data, uint64_t size)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        releaseImage(ctx);
        if (!data) return int32_t(QXIC_E_NULL_POINTER);
        // "vec" and "fx4" go to their own raw decoders and skip the size check that plain raw
        // pixels get.
        bool vec = format_name && std::strcmp(format_name, "vec") == 0;
        bool fx4 = format_name && std::strcmp(format_name, "fx4") == 0;
        if (!vec && !fx4) {
            int32_t code = qxic_raw_verify_size(width, height, bits_per_pixel, size);
            if (code != 0) return code;
        }
        ctx->input = const_cast<unsigned char*>(data);
        ctx->input_size = size;
        ctx->io.data = ctx->input;
        ctx->io.size = size;
        ctx->io.params = &ctx->params;
        ctx->info_valid = 1;
        ctx->width = width;
        ctx->height = height;
        // A plain raw 32-bit request is recorded as 24 bits per pixel.
        ctx->bits_per_pixel = (!vec && !fx4 && bits_per_pixel == 32) ? 24 : bits_per_pixel;
        ctx->scale_units = 0;
        ctx->horizontal_scale = 0;
        ctx->vertical_scale = 0;
        int32_t code = 0;
        // The decoders write straight into decoded, so the pixels exist as soon as the call
        // succeeds and ensurePixels does not look for a codec.
        if (vec)
            code = qxic_vec_decode_raw(width, height, bits_per_pixel, &ctx->io, &ctx->decoded, &ctx->decoded_size);
        else if (fx4)
            code = qxic_fx4_decode_raw(width, height, bits_per_pixel, &ctx->io, &ctx->decoded, &ctx->decoded_size);
        else
            code = qxic_raw_decode(width, height, bits_per_pixel, &ctx->io, &ctx->decoded, &ctx->decoded_size);
        // Raw bytes that did not load are no image: a later decode must not
        // take them for an encoded one.
        if (code != 0) releaseImage(ctx);
        // Group 4 and vector data always load as 1-bit pixels, whatever depth
        // the caller named: the pixel operations read the depth from here.
        else if (vec || fx4)
            ctx->bits_per_pixel = 1;
        return code;
    });
}

int32_t qxic_read_raw_image_file(qxic_t* ctx, const char* path, int32_t width, int32_t height, int32_t bits_per_pixel,
                                 const char* format_name)
{
    if (!ctx || !path) return QXIC_E_INVALID_PARAMETER_VALUE;
    return guarded(__func__, [&] {
        return loadFile(ctx, path, [&](unsigned char* data, uint64_t size) {
            return qxic_read_raw_image(ctx, width, height, bits_per_pixel, format_name, data, size);
        });
    });
}

int32_t qxic_read_raw_image_vec(qxic_t* ctx, int32_t width, int32_t height, int32_t x_offset, int32_t y_offset,
                                int32_t scale, int32_t bits_per_pixel, uint32_t pen_width, const unsigned char* data,
                                uint64_t size)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        // Follows the vec path of qxic_read_raw_image, passing offset, scale and pen width to the
        // decoder. On success the depth becomes 1, whatever bits_per_pixel said.
        releaseImage(ctx);
        ctx->input = const_cast<unsigned char*>(data);
        ctx->input_size = size;
        ctx->io.data = ctx->input;
        ctx->io.size = size;
        ctx->io.params = &ctx->params;
        ctx->info_valid = 1;
        ctx->width = width;
        ctx->height = height;
        ctx->bits_per_pixel = bits_per_pixel;
        ctx->scale_units = 0;
        ctx->horizontal_scale = 0;
        ctx->vertical_scale = 0;
        int32_t code = qxic_vec_decode_raw_offset(width, height, x_offset, y_offset, scale, pen_width, &ctx->io,
                                                  &ctx->decoded, &ctx->decoded_size);
        if (code != 0)
            releaseImage(ctx);
        else
            ctx->bits_per_pixel = 1;
        return code;
    });
}

int32_t qxic_decode(qxic_t* ctx)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    // Decodes even when pixels exist, replacing them with a fresh decode of the input. With no
    // input left, it returns QXIC_E_NO_IMAGE_LOADED.
    return guarded(__func__, [&] { return decodeImage(ctx); });
}

// Each getter refreshes image information first, so the first call after a read probes the codec.
// A null context gives 0.
int32_t qxic_get_width(qxic_t* ctx) { return getterValue(ctx, &qxic_s::width); }
int32_t qxic_get_height(qxic_t* ctx) { return getterValue(ctx, &qxic_s::height); }
int32_t qxic_get_bpp(qxic_t* ctx) { return getterValue(ctx, &qxic_s::bits_per_pixel); }
int32_t qxic_get_resolution(qxic_t* ctx) { return getterValue(ctx, &qxic_s::resolution); }
int32_t qxic_get_scale_units(qxic_t* ctx) { return getterValue(ctx, &qxic_s::scale_units); }
int32_t qxic_get_horizontal_pixel_scale(qxic_t* ctx) { return getterValue(ctx, &qxic_s::horizontal_scale); }
int32_t qxic_get_vertical_pixel_scale(qxic_t* ctx) { return getterValue(ctx, &qxic_s::vertical_scale); }

const char* qxic_get_decode_format(qxic_t* ctx)
{
    if (!ctx) return nullptr;
    try {
        fillImageInfo(ctx);
    } catch (...) {
        ctx->last_error = failureCode(__func__);
    }
    // selected_codec gets a codec only in qxic_read_image, so raw loads, pixel operations and
    // failed loads give null here.
    if (!ctx->selected_codec || !ctx->selected_codec->get_decode_formats) return nullptr;
    const char* const* names = ctx->selected_codec->get_decode_formats();
    return names ? names[0] : nullptr;
}

// last_error is written only by failed information queries and by exceptions caught in the
// getters; none of the shown functions reset it.
int32_t qxic_get_last_error(qxic_t* ctx) { return ctx ? ctx->last_error : QXIC_E_NULL_POINTER; }

int32_t qxic_set_resolution(qxic_t* ctx, int32_t dots_per_inch)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    // A value set before the first information query is overwritten by the codec's. Once
    // information is cached, the value sticks and is passed to the encoder.
    ctx->resolution = dots_per_inch;
    return 0;
}

int32_t qxic_set_encode_compression(qxic_t* ctx, double value)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    // Passed unchanged to the encoder.
    ctx->encode_compression = value;
    return 0;
}

int32_t qxic_write_image(qxic_t* ctx, const char* format_name, unsigned char** out, uint64_t* out_size)
{
    if (!ctx || !format_name || !out || !out_size) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        if (!ctx->decoded) {
            int32_t code = decodeImage(ctx);
            if (code != 0) return code;
            if (!ctx->decoded) return int32_t(QXIC_E_NO_IMAGE_LOADED);
        }
        // "raw" is matched with case and returns a malloc copy of the pixels in their current
        // layout, to be freed with qxic_free.
        if (std::strcmp(format_name, "raw") == 0) {
            unsigned char* copy = static_cast<unsigned char*>(std::malloc(ctx->decoded_size ? ctx->decoded_size : 1));
            if (!copy) return int32_t(QXIC_E_MEM_ALLOC);
            std::memcpy(copy, ctx->decoded, ctx->decoded_size);
            *out = copy;
            *out_size = ctx->decoded_size;
            return int32_t(0);
        }
        // Encoders read the decoded pixels through io, which then no longer points at the input;
        // setInputIo points it back before the next information read.
        ctx->io.data = ctx->decoded;
        ctx->io.size = ctx->decoded_size;
        ctx->io.params = &ctx->params;
        for (qxic_codec_t* codec : ctx->codecs) {
            if (!codec) break;
            const char* const* names = codec->get_encode_formats ? codec->get_encode_formats() : nullptr;
            for (; names && *names; ++names) {
                // Format names compare without case, and the first codec listing the name decides.
                // If that codec has no encode function, the search ends with
                // QXIC_E_NO_CODEC_FOUND_FOR_ENCODING instead of trying later codecs.
                if (strcasecmp(*names, format_name) != 0) continue;
                if (!codec->encode) return int32_t(QXIC_E_NO_CODEC_FOUND_FOR_ENCODING);
                return codec->encode(&ctx->io, ctx->width, ctx->height, ctx->bits_per_pixel, ctx->resolution,
                                     format_name, out, out_size, ctx->encode_compression);
            }
        }
        return int32_t(QXIC_E_NO_CODEC_FOUND_FOR_ENCODING);
    });
}

int32_t qxic_write_image_file(qxic_t* ctx, const char* format_name, const char* path)
{
    if (!ctx || !format_name || !path) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        unsigned char* data = nullptr;
        uint64_t size = 0;
        int32_t code = qxic_write_image(ctx, format_name, &data, &size);
        if (code != 0) {
            qxic_free(data);
            return code;
        }
        FILE* f = std::fopen(path, "wb");
        if (!f) {
            qxic_free(data);
            // An open failure and a write failure both come back as QXIC_E_CODEC_ERROR, and the
            // encoded buffer is freed on every path.
            return int32_t(QXIC_E_CODEC_ERROR);
        }
        size_t written = Quelix::WriteInPieces(f, data, size);
        int closed = std::fclose(f);
        qxic_free(data);
        // The fclose result is checked as well, since buffered data that fails to reach the file
        // shows up only when the stream is closed.
        return (written != size || closed != 0) ? int32_t(QXIC_E_CODEC_ERROR) : int32_t(0);
    });
}

int32_t qxic_crop(qxic_t* ctx, int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        int32_t code = ensurePixels(ctx);
        if (code != 0) return code;
        unsigned char* out = nullptr;
        uint64_t out_size = 0;
        code = qxic_crop_image(ctx->decoded, ctx->decoded_size, ctx->bits_per_pixel, ctx->width, ctx->height, x, y,
                               width, height, &out, &out_size);
        if (code != 0) return code;
        // The cropped pixels replace the image with the requested width and height; the depth is
        // unchanged.
        takePixels(ctx, out, out_size, width, height, ctx->bits_per_pixel);
        return int32_t(0);
    });
}

int32_t qxic_add_border(qxic_t* ctx, int32_t top, int32_t bottom, int32_t left, int32_t right)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        // Unlike the other pixel operations, this one does not decode. It needs 8-bit pixels
        // already present from qxic_decode, a raw load or an earlier operation.
        if (!ctx->decoded) return int32_t(QXIC_E_NO_IMAGE_LOADED);
        if (ctx->bits_per_pixel != 8) return int32_t(QXIC_E_NOT_IMPLEMENTED);
        if (top < 0 || bottom < 0 || left < 0 || right < 0) return int32_t(QXIC_E_INVALID_PARAMETER_VALUE);
        // The sides are summed in 64 bits, so large borders cannot wrap before the range checks.
        int64_t new_width = int64_t(left) + ctx->width + right;
        int64_t new_height = int64_t(top) + ctx->height + bottom;
        if (new_width > INT32_MAX || new_height > INT32_MAX || !qxic_detail::sizeWithinLimit(new_width, new_height))
            return int32_t(QXIC_E_INVALID_PARAMETER_VALUE);
        uint64_t size = uint64_t(new_width) * uint64_t(new_height);
        unsigned char* out = static_cast<unsigned char*>(std::malloc(size));
        if (!out) return int32_t(QXIC_E_MEM_ALLOC);
        // The border is filled with 255 and each source row copied to its offset. A 100x50 image
        // with top 2, bottom 3, left 4 and right 5 becomes 109x55, and source row r starts at (2 +
        // r) * 109 + 4.
        std::memset(out, 255, size);
        for (int32_t r = 0; r < ctx->height; ++r)
            std::memcpy(out + (uint64_t(top) + r) * uint64_t(new_width) + uint64_t(left),
                        ctx->decoded + uint64_t(r) * uint64_t(ctx->width), uint64_t(ctx->width));
        takePixels(ctx, out, size, int32_t(new_width), int32_t(new_height), 8);
        return int32_t(0);
    });
}

int32_t qxic_set_grayscale_weights(qxic_t* ctx, int32_t red, int32_t green, int32_t blue)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    // Each weight must lie in 0..100 and the three must sum to 100. Otherwise the weights stay as
    // they were and QXIC_E_IMAGE_PARSE_ERROR is returned.
    if (red < 0 || red > 100 || green < 0 || green > 100 || blue < 0 || blue > 100 || red + green + blue != 100)
        return QXIC_E_IMAGE_PARSE_ERROR;
    ctx->grey_weights[0] = red;
    ctx->grey_weights[1] = green;
    ctx->grey_weights[2] = blue;
    return 0;
}

int32_t qxic_change_bpp(qxic_t* ctx, int32_t bits_per_pixel)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        int32_t code = ensurePixels(ctx);
        if (code != 0) return code;
        const int32_t from = ctx->bits_per_pixel;
        // Asking for the current depth changes nothing, though the image is still decoded first if
        // needed.
        if (bits_per_pixel == from) return int32_t(0);
        const uint64_t pixels = uint64_t(ctx->width) * uint64_t(ctx->height);
        const unsigned char* src = ctx->decoded;
        unsigned char* out = nullptr;
        uint64_t size = 0;
        // Only 24->8, 8->24, 8->1 and 1->8 are converted. Every other pair returns
        // QXIC_E_NOT_IMPLEMENTED with the image unchanged.
        if (from == 24 && bits_per_pixel == 8) {
            size = pixels;
            out = static_cast<unsigned char*>(std::malloc(size ? size : 1));
            if (!out) return int32_t(QXIC_E_MEM_ALLOC);
            for (uint64_t i = 0; i < pixels; ++i) out[i] = greyOf(ctx, src + 3 * i);
        } else if (from == 8 && bits_per_pixel == 24) {
            size = pixels * 3;
            out = static_cast<unsigned char*>(std::malloc(size ? size : 1));
            if (!out) return int32_t(QXIC_E_MEM_ALLOC);
            for (uint64_t i = 0; i < pixels; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = src[i];
        } else if (from == 8 && bits_per_pixel == 1) {
            out = qxic_8bit_to_1bit(src, ctx->width, ctx->height, &size);
            if (!out) return int32_t(QXIC_E_MEM_ALLOC);
        } else if (from == 1 && bits_per_pixel == 8) {
            size = pixels;
            out = static_cast<unsigned char*>(std::malloc(size ? size : 1));
            if (!out) return int32_t(QXIC_E_MEM_ALLOC);
            // Bits are read MSB first from a buffer packed without row padding. A set bit becomes
            // 0 and a clear one 255, so the byte 0xA0 yields 0, 255, 0, 255, 255, 255, 255, 255.
            for (uint64_t i = 0; i < pixels; ++i) out[i] = (src[i >> 3] & (0x80 >> (i & 7))) ? 0 : 255;
        } else {
            return int32_t(QXIC_E_NOT_IMPLEMENTED);
        }
        takePixels(ctx, out, size, ctx->width, ctx->height, bits_per_pixel);
        return int32_t(0);
    });
}

int32_t qxic_flip_vertical(qxic_t* ctx, int32_t keep_byte_order)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    return guarded(__func__, [&] {
        int32_t code = ensurePixels(ctx);
        if (code != 0) return code;
        const int32_t bpp = ctx->bits_per_pixel;
        // 1-bit images have no whole-byte rows; only 8 and 24 bits are flipped.
        if (bpp != 8 && bpp != 24) return int32_t(QXIC_E_NOT_IMPLEMENTED);
        // A row is width times bytes per pixel, with no padding.
        const uint64_t row = uint64_t(ctx->width) * uint64_t(bpp / 8);
        const uint64_t size = row * uint64_t(ctx->height);
        unsigned char* out = static_cast<unsigned char*>(std::malloc(size ? size : 1));
        if (!out) return int32_t(QXIC_E_MEM_ALLOC);
        for (int32_t r = 0; r < ctx->height; ++r) {
            // Output row r takes source row height-1-r.
            const unsigned char* src = ctx->decoded + uint64_t(ctx->height - 1 - r) * row;
            unsigned char* dst = out + uint64_t(r) * row;
            // With keep_byte_order 0, 24-bit pixels also have their first and third bytes swapped:
            // (10,20,30) becomes (30,20,10).
            if (bpp == 24 && !keep_byte_order) {
                for (uint64_t i = 0; i + 2 < row; i += 3) {
                    dst[i] = src[i + 2];
                    dst[i + 1] = src[i + 1];
                    dst[i + 2] = src[i];
                }
            } else {
                std::memcpy(dst, src, row);
            }
        }
        takePixels(ctx, out, size, ctx->width, ctx->height, bpp);
        return int32_t(0);
    });
}

int32_t qxic_set_parameter(qxic_t* ctx, const char* name, int32_t type, const char* text_value, int32_t int_value,
                           double double_value)
{
    if (!ctx) return QXIC_E_NULL_POINTER;
    // Codecs read the list through io.params, so a change reaches the next codec call.
    return guarded(__func__,
                   [&] { return setParameter(&ctx->params, name, type, text_value, int_value, double_value); });
}

qxic_parameter_t* qxic_get_parameter(qxic_t* ctx, const char* name)
{
    if (!ctx || !name) return nullptr;
    try {
        fillImageInfo(ctx);
        // Parameters set on the context come first. Otherwise the selected codec is asked, and its
        // answer is copied into the list under the answer's own name or the requested one.
        if (qxic_parameter_t* node = findParameter(ctx->params, name)) return node;
        qxic_codec_t* codec = ctx->selected_codec;
        if (!codec || !codec->get_image_param || !ctx->input) return nullptr;
        setInputIo(ctx);
        qxic_parameter_t* answer = nullptr;
        codec->get_image_param(&ctx->io, 0, name, &answer);
        if (!answer) return nullptr;
        qxic_parameter_t* node = nullptr;
        if (setParameter(&ctx->params, answer->name ? answer->name : name, answer->type, answer->text_value,
                         answer->int_value, answer->double_value) == 0)
            node = findParameter(ctx->params, answer->name ? answer->name : name);
        // The codec's node is released here; the returned pointer is the list's copy, owned by the
        // context.
        freeNode(answer);
        return node;
    } catch (...) {
        // Any exception gives null, and no code is recorded.
        return nullptr;
    }
}

qxic_parameter_t* qxic_codec_get_parameter(qxic_parameter_t** list_head, const char* name)
{
    if (!list_head) return nullptr;
    // Lets codecs look up parameters in the list they receive through io.params.
    return findParameter(*list_head, name);
}

int32_t qxic_codec_set_parameter(qxic_parameter_t** list_head, const char* name, int32_t type, const char* text_value,
                                 int32_t int_value, double double_value)
{
    // Lets codecs add or replace entries in the list they receive, with the same replace-or-append
    // rules as the context's own parameters.
    return guarded(__func__, [&] { return setParameter(list_head, name, type, text_value, int_value, double_value); });
}

// A code of the table keeps its meaning; the JPEG 2000 codec's statuses that are
// no code of the table are named after the JPEG 2000 library.
const char* qxic_get_error_name(int32_t code)
{
    for (const qxic_error_info_t* row = qxic_error_info; row->code != -1; ++row)
        if (row->code == code) return row->name;
    const char* status = qxic_j2k_status_name(code);
    // Returns kUnknownError when the JPEG 2000 codec has no name for the code either.
    return status ? status : kUnknownError;
}

const char* qxic_get_error_desc(int32_t code)
{
    for (const qxic_error_info_t* row = qxic_error_info; row->code != -1; ++row)
        if (row->code == code) return row->description;
    const char* status = qxic_j2k_status_desc(code);
    // Returns kUnknownError when the JPEG 2000 codec has no description for the code either.
    return status ? status : kUnknownError;
}

}  // extern "C"
