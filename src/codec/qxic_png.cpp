// PNG codec of the qxic interface over LodePNG.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <lodepng.h>

#include "codec/qxic_codec.h"
#include "j2k/PngDecode.h"

namespace {

const char* const kFormats[] = {"png", nullptr};

struct State {
    LodePNGState s;
    State() { lodepng_state_init(&s); }
    ~State() { lodepng_state_cleanup(&s); }
};

bool inspect(State& state, const qxic_codec_io_t* io, unsigned& w, unsigned& h)
{
    if (!io || !io->data) return false;
    return lodepng_inspect(&w, &h, &state.s, io->data, size_t(io->size)) == 0;
}

bool isGrey(LodePNGColorType t) { return t == LCT_GREY || t == LCT_GREY_ALPHA; }

// Reads the PLTE chunk into the state (after inspect). False when a palette
// image has no readable palette.
bool readPalette(State& state, const qxic_codec_io_t* io)
{
    const unsigned char* end = io->data + io->size;
    const unsigned char* chunk = lodepng_chunk_find_const(io->data + 8, end, "PLTE");
    return chunk && lodepng_inspect_chunk(&state.s, size_t(chunk - io->data), io->data, size_t(io->size)) == 0 &&
           state.s.info_png.color.palettesize > 0;
}

// A palette of grey entries only (red = green = blue; alpha is dropped).
bool greyPalette(const LodePNGColorMode& mode)
{
    for (size_t i = 0; i < mode.palettesize; ++i) {
        const unsigned char* e = mode.palette + 4 * i;
        if (e[0] != e[1] || e[1] != e[2]) return false;
    }
    return true;
}

// Decoded depth: grey images 1 or 8 bits by their bit depth; palette images
// like the BMP and TIFF ones: 24-bit colour unless every entry is grey (then
// 8-bit grey, or 1 bit for a two-level palette of bit depth 1); colour 24.
// Needs the palette read for palette images.
int32_t decodedDepth(const LodePNGColorMode& mode)
{
    if (isGrey(mode.colortype)) return mode.bitdepth == 1 ? 1 : 8;
    if (mode.colortype == LCT_PALETTE && greyPalette(mode)) return mode.bitdepth == 1 ? 1 : 8;
    return 24;
}

// Whether the IDAT chunks (clipped to the file) can inflate to the image's
// samples: Deflate expands a byte to at most 1,032. Images of up to 64 MiB are
// always tried; larger ones that their data cannot fill are refused before the
// decoder sets aside room for them.
bool idatCanFill(const qxic_codec_io_t* io, unsigned w, unsigned h, const LodePNGColorMode& mode)
{
    const uint64_t needed = (uint64_t(w) * lodepng_get_bpp(&mode) + 7) / 8 * h;
    if (needed <= (uint64_t(64) << 20)) return true;
    const unsigned char* end = io->data + io->size;
    uint64_t coded = 0;
    for (const unsigned char* chunk = io->data + 8; chunk + 12 <= end;) {
        const uint64_t length = lodepng_chunk_length(chunk);
        if (lodepng_chunk_type_equals(chunk, "IDAT")) coded += std::min<uint64_t>(length, uint64_t(end - chunk) - 12);
        if (lodepng_chunk_type_equals(chunk, "IEND") || length > uint64_t(end - chunk) - 12) break;
        chunk += length + 12;
    }
    return coded * 1032 >= needed;
}

}  // namespace

extern "C" {

const char* const* qxic_png_get_formats(void) { return kFormats; }

int32_t qxic_png_can_decode(qxic_codec_io_t* io)
{
    State state;
    unsigned w = 0, h = 0;
    return inspect(state, io, w, h) ? 1 : 0;
}

int32_t qxic_png_get_image_info(qxic_codec_io_t* io, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                                int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale,
                                int32_t* vertical_scale)
{
    State state;
    unsigned w = 0, h = 0;
    if (!inspect(state, io, w, h)) return QXIC_E_CODEC_ERROR;
    const LodePNGColorMode& mode = state.s.info_png.color;
    if (mode.colortype == LCT_PALETTE && !readPalette(state, io)) return QXIC_E_CODEC_ERROR;
    *width = int32_t(w);
    *height = int32_t(h);
    *bits_per_pixel = decodedDepth(mode);
    // The pHYs chunk is read by the library's own chunk walker.
    const unsigned char* end = io->data + io->size;
    const unsigned char* first = io->data + 8;
    const unsigned char* chunk = lodepng_chunk_find_const(first, end, "pHYs");
    if (chunk && lodepng_inspect_chunk(&state.s, size_t(chunk - io->data), io->data, size_t(io->size)) == 0 &&
        state.s.info_png.phys_defined && state.s.info_png.phys_unit == 1) {
        const unsigned x = state.s.info_png.phys_x, y = state.s.info_png.phys_y;
        *scale_units = 2;
        *horizontal_scale = int32_t(x / 100);
        *vertical_scale = int32_t(y / 100);
        *resolution = int32_t(uint32_t(uint64_t(y) * 254 / 10000));
    }
    return 0;
}

int32_t qxic_png_decode(qxic_codec_io_t* io, int32_t, unsigned char** pixels, uint64_t* size)
{
    if (!pixels || !size) return QXIC_E_NULL_POINTER;
    State state;
    unsigned w = 0, h = 0;
    if (!inspect(state, io, w, h)) return QXIC_E_CODEC_ERROR;
    if (!qxic_detail::sizeWithinLimit(w, h) || w > INT32_MAX || h > INT32_MAX) return QXIC_E_CODEC_ERROR;
    const LodePNGColorType type = state.s.info_png.color.colortype;
    if (type == LCT_PALETTE && !readPalette(state, io)) return QXIC_E_CODEC_ERROR;
    if (!idatCanFill(io, w, h, state.s.info_png.color)) return QXIC_E_IMAGE_PARSE_ERROR;
    const int32_t out_depth = decodedDepth(state.s.info_png.color);
    const bool palette_1bit = type == LCT_PALETTE && out_depth == 1;
    const bool grey_1bit = isGrey(type) && out_depth == 1;
    // A grey palette's entries have red = green = blue: LodePNG's grey output
    // (the red value) is exact for them.
    state.s.info_raw.colortype = out_depth == 24 ? LCT_RGB : LCT_GREY;
    state.s.info_raw.bitdepth = grey_1bit ? 1 : 8;
    // 1-bit grey samples are taken as they are stored, a transparent grey level
    // (tRNS) dropped as every image's transparency is here: LodePNG converts to no
    // mode below 8 bits, and would refuse to drop the key itself.
    if (grey_1bit) state.s.decoder.color_convert = 0;
    unsigned char* decoded = nullptr;
    if (qxj2k::png_decode(&decoded, &w, &h, &state.s, io->data, size_t(io->size)) != 0) {
        std::free(decoded);
        return QXIC_E_CODEC_ERROR;
    }
    uint64_t decoded_size = lodepng_get_raw_size(w, h, &state.s.info_raw);
    // LodePNG's raw 1-bit images have no padding between rows: the layout is
    // the continuous bit string of this interface.
    if (palette_1bit) {
        uint64_t bits_size = 0;
        unsigned char* bits = qxic_8bit_to_1bit(decoded, int32_t(w), int32_t(h), &bits_size);
        std::free(decoded);
        if (!bits) return QXIC_E_CODEC_ERROR;
        decoded = bits;
        decoded_size = bits_size;
    } else if (grey_1bit) {
        qxic_invert_1bit_buffer(decoded, decoded_size);
        const unsigned tail = unsigned((uint64_t(w) * h) & 7);  // bits past the image stay clear
        if (tail && decoded_size) decoded[decoded_size - 1] = uint8_t(decoded[decoded_size - 1] & (0xFF00u >> tail));
    }
    *pixels = decoded;
    *size = decoded_size;
    return 0;
}

int32_t qxic_png_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char*, unsigned char** out, uint64_t* out_size, double)
{
    if (!io || !io->data || !out || !out_size) return QXIC_E_NULL_POINTER;
    LodePNGColorType type;
    unsigned depth;
    switch (bits_per_pixel) {
    case 1:
        type = LCT_GREY;
        depth = 1;
        break;
    case 8:
        type = LCT_GREY;
        depth = 8;
        break;
    case 24:
        type = LCT_RGB;
        depth = 8;
        break;
    default: return QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE;
    }
    const uint64_t needed = qxic_detail::decodedSize(width, height, bits_per_pixel);
    if (needed == 0 || io->size < needed) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    State state;
    state.s.info_raw.colortype = type;
    state.s.info_raw.bitdepth = depth;
    state.s.info_png.color.colortype = type;
    state.s.info_png.color.bitdepth = depth;
    state.s.encoder.auto_convert = 0;
    if (resolution != 0) {
        const uint32_t ppm = (uint32_t(resolution) * 10000u / 2u) / 127u;
        state.s.info_png.phys_defined = 1;
        state.s.info_png.phys_x = ppm;
        state.s.info_png.phys_y = ppm;
        state.s.info_png.phys_unit = 1;
    }
    const unsigned char* source = io->data;
    unsigned char* inverted = nullptr;
    if (bits_per_pixel == 1) {
        // Black is a set bit here but 0 in a PNG grey sample.
        inverted = static_cast<unsigned char*>(std::malloc(needed));
        if (!inverted) return QXIC_E_MEM_ALLOC;
        std::memcpy(inverted, io->data, needed);
        qxic_invert_1bit_buffer(inverted, needed);
        source = inverted;
    }
    unsigned char* png = nullptr;
    size_t png_size = 0;
    unsigned error = lodepng_encode(&png, &png_size, source, unsigned(width), unsigned(height), &state.s);
    std::free(inverted);
    if (error != 0) {
        std::free(png);
        return QXIC_E_CODEC_ERROR;
    }
    *out = png;
    *out_size = png_size;
    return 0;
}

qxic_codec_t* qxic_png_get_codec(void)
{
    static qxic_codec_t codec = {nullptr,         qxic_png_can_decode, qxic_png_get_image_info, nullptr,
                                 qxic_png_encode, qxic_png_decode,     qxic_png_get_formats,    qxic_png_get_formats};
    return &codec;
}

}  // extern "C"
