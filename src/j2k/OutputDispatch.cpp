/*
 * Turns a decoded image into the bytes of the requested output type. internal_encode_image first
 * adjusts every frame record (inversion, depth changes, resizing), then applies any rotation and
 * hands the first record's planes to one writer chosen by the absolute value of the output type.
 * Each writer leaves its result in the output record's data and data_length. Writers reached
 * through the services table can be absent: the adjustment steps are then skipped, while BMP, JP2
 * and PDF output fail as unsupported. The PNG writer reshapes samples for LodePNG, and PDF output
 * wraps a JP2 made in a buffer of its own.
 */
#include "j2k/OutputDispatch.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <lodepng.h>

#include "j2k/DicomOutput.h"
#include "j2k/EncodeJ2k.h"
#include "j2k/JpegExport.h"
#include "j2k/PdfWriter.h"
#include "j2k/Pgx.h"
#include "j2k/Pnm.h"
#include "j2k/RawSamples.h"
#include "j2k/Tga.h"
#include "j2k/Tiff.h"
#include "j2k/core/ByteStream.h"

namespace qxj2k {

namespace {

bool is_dicom(int32_t type)
{
    return type == QX_J2K_TYPE_DICOM || type == QX_J2K_TYPE_DICOM_J2K || type == QX_J2K_TYPE_DICOM_JPEG;
}

// A negative type code selects the same writer as its positive counterpart.
int32_t magnitude(int32_t type) { return type < 0 ? -type : type; }

// Inversion, depth changes and resizing of one record (step 1).
void adjust_record(j2k_env* env, const j2k_output_services* s, j2k_image* input, j2k_image* image, int32_t out_type)
{
    // DICOM outputs are never inverted here, even when the input asks for inversion.
    if (input->invert_flag == 1 && !is_dicom(out_type) && s->invert_pixel_data) s->invert_pixel_data(env, image);
    const uint64_t n = image->channels ? image->channel_count : 0;
    const uint64_t requests = input->channels ? input->channel_count : 0;
    // Increases run in a pass of their own, before any reduction. Only channels present in both
    // records are touched, so requests beyond the image's channel count are ignored.
    for (uint64_t c = 0; c < n && c < requests; ++c) {
        j2k_channel& ch = image->channels[c];
        const j2k_channel& req = input->channels[c];
        if (req.target_depth && req.target_depth > ch.depth) {
            ch.target_depth = req.target_depth;
            if (ch.samples && s->increase_image_bitdepth) s->increase_image_bitdepth(env, &ch, image);
        }
    }
    for (uint64_t c = 0; c < n && c < requests; ++c) {
        j2k_channel& ch = image->channels[c];
        const j2k_channel& req = input->channels[c];
        if (!req.target_depth) continue;
        bool reduce = req.target_depth < ch.depth;
        // A request for the current depth still rescales when both window width and window centre
        // are non-zero.
        bool rescale = req.target_depth == ch.depth && req.window_width != 0 && req.window_centre != 0;
        if (!reduce && !rescale) continue;
        ch.target_depth = req.target_depth;
        ch.window_width = req.window_width;
        ch.window_centre = req.window_centre;
        if (ch.samples && s->reduce_image_bitdepth) s->reduce_image_bitdepth(env, &ch, image);
    }
    // Resizing happens only when both requested dimensions are set and at least one is smaller
    // than the image's. Enlarging requests are ignored.
    if (image->requested_height && image->requested_width &&
        (image->requested_height < image->height || image->requested_width < image->width)) {
        for (uint64_t c = 0; c < n; ++c) {
            const j2k_channel& req = c < requests ? input->channels[c] : input->channels[0];
            if (!requests) break;
            // Channels without a request of their own take the first request's settings. A fill
            // value is copied only when non-zero, and the two alignments are copied together when
            // either is set.
            if (req.fill_value) image->channels[c].fill_value = req.fill_value;
            if (req.v_align || req.h_align) {
                image->channels[c].v_align = req.v_align;
                image->channels[c].h_align = req.h_align;
            }
        }
        // The resize writer runs only when the first channel has samples.
        if (n && image->channels[0].samples && s->resize_image_matrix) s->resize_image_matrix(env, image);
    }
}

// Largest unsigned value in the channel's bit count: 8 bits give 255 and 12 give 4095. 32 bits or
// more give all ones, avoiding a shift by the full width.
uint32_t sample_limit(uint8_t depth)
{
    int bits = depth_bits(depth);
    return bits >= 32 ? 0xFFFFFFFFu : static_cast<uint32_t>((1ull << bits) - 1);
}

// The channel count the BMP and TGA writers are given.
uint64_t picture_channels(uint64_t n) { return n > 3 ? 3 : n == 2 ? 1 : n; }

// Used when the services table lacks the writer an output type needs.
[[noreturn]] void missing_writer(j2k_env* env) { ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE); }

}  // namespace

void png_write_image_mem(j2k_env* env, const j2k_image* input, const j2k_image* decoded, uint8_t** out,
                         uint64_t* out_length)
{
    const uint8_t depth = decoded->channels[0].depth;
    const int bits = depth_bits(depth);
    // Only unsigned samples of 1 to 8 bits, taken from channel 0's depth, are accepted. The size
    // check keeps both dimensions within the unsigned range LodePNG takes.
    if (depth_signed(depth) || bits > 8 || bits == 0) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    const uint64_t rows = j2k_image_rows(decoded), columns = j2k_image_columns(decoded);
    if (rows > 0x7FFFFFFF || columns > 0x7FFFFFFF) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // Three or more channels are written as RGB from the first three; anything else is written as
    // grey from channel 0.
    const bool rgb = decoded->channel_count >= 3;
    const uint64_t count = rows * columns;

    // LodePNG takes interleaved samples; samples below 8 bits packed, rows unpadded.
    uint8_t* pixels = nullptr;
    const uint8_t* raw = decoded->channels[0].samples;
    if (rgb) {
        pixels = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(count * 3)));
        if (decoded->raw_interleaved && raw) {
            std::memcpy(pixels, raw, static_cast<size_t>(count * 3));
        } else {
            for (int c = 0; c < 3; ++c) {
                const uint8_t* plane = decoded->channels[c].samples;
                // A channel without samples contributes zeros.
                for (uint64_t i = 0; i < count; ++i) pixels[3 * i + c] = plane ? plane[i] : 0;
            }
        }
        raw = pixels;
    } else if (bits < 8) {
        const uint64_t packed_bits = count * static_cast<uint64_t>(bits);
        pixels = static_cast<uint8_t*>(SafeCallocInternal(env, static_cast<size_t>((packed_bits + 7) / 8)));
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t v = raw ? raw[i] & ((1u << bits) - 1) : 0;
            for (int b = bits - 1; b >= 0; --b) {
                uint64_t at = i * bits + static_cast<uint64_t>(bits - 1 - b);
                if ((v >> b) & 1) pixels[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
            }
        }
        raw = pixels;
    }
    if (!raw) ErrorExit(env, QX_J2K_E_INTERNAL);

    LodePNGState state;
    lodepng_state_init(&state);
    // Automatic conversion is off, so the PNG keeps exactly the colour type and depth set here.
    state.encoder.auto_convert = 0;
    LodePNGColorType type = rgb ? LCT_RGB : LCT_GREY;
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = static_cast<unsigned>(bits);
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = static_cast<unsigned>(bits);
    const uint64_t* res = input ? input->resolution : nullptr;
    // res[0] is the unit, res[1]/res[2] the horizontal and res[3]/res[4] the vertical density.
    // Unit 3 is multiplied by 100 and unit 2 by 39.37 to reach per metre. For example, 300/1 with
    // unit 2 gives 11811. A zero denominator gives 0.
    if (res && (res[2] || res[4])) {
        auto ppm = [&](uint64_t num, uint64_t den) -> unsigned {
            if (!den) return 0;
            double x = static_cast<double>(num) / static_cast<double>(den);
            if (res[0] == 3) x *= 100;
            if (res[0] == 2) x *= 39.3700787;
            return static_cast<unsigned>(x + 0.5);
        };
        state.info_png.phys_defined = 1;
        state.info_png.phys_unit = 1;
        state.info_png.phys_x = ppm(res[1], res[2]);
        state.info_png.phys_y = ppm(res[3], res[4]);
    }
    unsigned char* png = nullptr;
    size_t png_size = 0;
    unsigned error =
        lodepng_encode(&png, &png_size, raw, static_cast<unsigned>(columns), static_cast<unsigned>(rows), &state);
    lodepng_state_cleanup(&state);
    // The temporary pixel buffer is freed before the error check, so neither path leaks it.
    if (pixels) SafeFreeInternal(env, pixels);
    if (error) {
        std::free(png);
        // LodePNG's code 83 is reported as a memory error, and every other code as an unsupported
        // image.
        ErrorExit(env, error == 83 ? static_cast<int>(QX_J2K_E_MEMORY) : static_cast<int>(QX_J2K_E_UNSUPPORTED_IMAGE));
    }
    // The PNG is copied only when writer_output_buffer returns a destination.
    uint8_t* dst = writer_output_buffer(env, out, out_length, png_size);
    if (dst) std::memcpy(dst, png, png_size);
    std::free(png);
}

void internal_encode_image(j2k_env* env, const j2k_encode_args* args, const j2k_output_services* services,
                           j2k_image* input, j2k_image* decoded, j2k_image* output, j2k_image* roi)
{
    static const j2k_output_services none;
    // An empty table is used when no services are given, so every optional writer below is tested
    // as null rather than dereferenced.
    const j2k_output_services* s = services ? services : &none;
    const int32_t out_type = magnitude(output->type);

    // Every frame in the next_frame chain is adjusted, but only the first record is encoded below.
    for (j2k_image* frame = decoded; frame; frame = frame->next_frame) adjust_record(env, s, input, frame, out_type);

    const bool has_data = decoded->channel_count && decoded->channels && decoded->channels[0].samples;
    // With no samples, encoding still proceeds when flag bit 1 is set, the input was dropped,
    // output is piecewise, or the target is JP2. Any other empty image is an internal error.
    const bool something = has_data || (args->flags & 1) || !args->keep_input || output->piecewise_output ||
                           (out_type == QX_J2K_TYPE_JP2 && !has_data);
    if (!something) ErrorExit(env, QX_J2K_E_INTERNAL);
    const int32_t in_type = magnitude(input->type);
    // A decoder that wrote the output file itself leaves nothing to encode; a
    // codestream output is encoded into the mapped file here.
    if ((args->flags & 2) && (in_type == QX_J2K_TYPE_J2K || in_type == QX_J2K_TYPE_JP2) && out_type != QX_J2K_TYPE_J2K)
        return;
    // Rotation comes after the adjustments and before the dimensions are read, so rows and columns
    // describe the rotated geometry.
    if (output->rotation && s->rotate_imgdata_matrix_geometry)
        s->rotate_imgdata_matrix_geometry(env, decoded, output->rotation);

    const uint64_t n = decoded->channels ? decoded->channel_count : 0;
    const uint64_t rows = j2k_image_rows(decoded), columns = j2k_image_columns(decoded);
    const uint8_t depth = n ? decoded->channels[0].depth : 0;
    // Writers receive at most the first three planes; unused entries stay null.
    const uint8_t* planes[3] = {};
    for (uint64_t c = 0; c < n && c < 3; ++c) planes[c] = decoded->channels[c].samples;
    const int interleaved = decoded->raw_interleaved;

    switch (out_type) {
    case QX_J2K_TYPE_TIFF: {
        if (input->colour.icc_profile) insert_ICC_tiffstack(env, input);
        // TIFF receives null for planes beyond the channel count.
        const uint8_t* tiff_planes[3] = {planes[0], n > 1 ? planes[1] : nullptr, n > 2 ? planes[2] : nullptr};
        tiff_write_image_mem(env, input, tiff_planes, rows, columns, n, depth, &output->data, &output->data_length,
                             input->tiff_tags, interleaved);
        break;
    }
    case QX_J2K_TYPE_PNM: {
        const uint8_t* pnm_planes[3] = {planes[0], nullptr, nullptr};
        // Per-channel limits are used only with three or more channels. Otherwise only a grey
        // plane is written and the other limits stay 0.
        uint32_t limits[3] = {sample_limit(depth), 0, 0};
        if (n >= 3)
            for (int c = 1; c < 3; ++c) {
                pnm_planes[c] = planes[c];
                limits[c] = sample_limit(decoded->channels[c].depth);
            }
        // A PNM maximum value is at most 65535 (netpbm refuses larger ones): samples
        // of 17 to 32 bits are not written, as PNG refuses what it cannot carry.
        for (uint32_t limit : limits)
            if (limit > 65535) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
        pnm_write_image_mem(env, pnm_planes, limits, rows, columns, 4, &output->data, &output->data_length,
                            interleaved);
        break;
    }
    case QX_J2K_TYPE_BMP:
    case QX_J2K_TYPE_DIB: {
        if (!s->bmp_write_image_mem) missing_writer(env);
        // Bit 0 selects DIB instead of BMP, and the interleaving flag is carried in bit 8.
        uint32_t options = (out_type == QX_J2K_TYPE_DIB ? 1u : 0u) | (static_cast<uint32_t>(interleaved) << 8);
        s->bmp_write_image_mem(env, input, planes, rows, columns, picture_channels(n), depth, &output->data,
                               &output->data_length, options);
        break;
    }
    case QX_J2K_TYPE_TGA:
        tga_write_image_mem(env, planes, rows, columns, picture_channels(n), depth, decoded, &output->data,
                            &output->data_length);
        break;
    case QX_J2K_TYPE_PGX:
        pgx_write_image_mem(env, planes[0], depth, rows, columns, &output->data, &output->data_length);
        break;
    case QX_J2K_TYPE_JPEG: internal_encode_jpg(env, decoded, output); break;
    case QX_J2K_TYPE_J2K: internal_encode_j2k(env, args, input, decoded, output, roi); break;
    case QX_J2K_TYPE_JP2:
        if (!s->internal_encode_jp2) missing_writer(env);
        s->internal_encode_jp2(env, args, input, decoded, output, roi);
        break;
    case QX_J2K_TYPE_RAW: internal_encode_raw_noninterleaved(env, decoded, output, args->raw_option); break;
    case QX_J2K_TYPE_RAW_INTERLEAVED: internal_encode_raw_interleaved(env, decoded, output, args->raw_option); break;
    case QX_J2K_TYPE_DICOM:
    case QX_J2K_TYPE_DICOM_JPEG:
    case QX_J2K_TYPE_DICOM_JPIP:
    case QX_J2K_TYPE_DICOM_J2K:
        internal_encode_dicom(env, args, input, decoded, output, roi, out_type == QX_J2K_TYPE_DICOM_J2K);
        break;
    case QX_J2K_TYPE_PDF: {
        if (!s->internal_encode_jp2) missing_writer(env);
        // The JP2 is made in a fresh buffer with the caller's output callbacks cleared, so the
        // intermediate is never allocated through them. The callbacks are restored on both the
        // normal and the exceptional path.
        uint8_t* caller_buffer = output->data;
        uint64_t caller_length = output->data_length;
        void* user = env->output_user_data;
        j2k_alloc_callback alloc = env->output_allocate;
        j2k_free_callback release = env->output_release;
        output->data = nullptr;
        output->data_length = 0;
        env->output_user_data = nullptr, env->output_allocate = nullptr, env->output_release = nullptr;
        try {
            s->internal_encode_jp2(env, args, input, decoded, output, roi);
        } catch (...) {
            env->output_user_data = user, env->output_allocate = alloc, env->output_release = release;
            throw;
        }
        env->output_user_data = user, env->output_allocate = alloc, env->output_release = release;
        uint8_t* jp2 = output->data;
        uint64_t jp2_length = output->data_length;
        // The caller's buffer returns to the record so the PDF writer can write into it; the
        // intermediate JP2 is then freed.
        output->data = caller_buffer;
        output->data_length = caller_length;
        // Page size comes from the output record's width and height, falling back to the decoded
        // dimensions when they are zero.
        uint64_t width = output->width ? output->width : columns;
        uint64_t height = output->height ? output->height : rows;
        create_pdf_image(env, jp2, jp2_length, width, height, kPdfCreatorText, &output->data, &output->data_length);
        if (jp2) SafeFreeInternal(env, jp2);
        break;
    }
    case QX_J2K_TYPE_PNG: png_write_image_mem(env, input, decoded, &output->data, &output->data_length); break;
    // Unknown types leave the output record untouched.
    default: break;
    }
}

}  // namespace qxj2k
