/*
 * Finds the format of encoded bytes from their leading signature and fills an image record's size,
 * channel list and depths from the header before any decode. image_info_get_type comes first:
 * image_info_from_type switches on the magnitude of its code, so a negated type selects the same
 * reader. PNG and JPEG headers are read here through LodePNG and the JPEG adapter; TIFF, PNM, TGA,
 * PGX, BMP, JPEG 2000 and DICOM go to their own readers. PNG and JPEG keep an existing channel
 * array when the count matches, while TIFF, PNM and PGX always release it first.
 */
#include "j2k/Detect.h"

#include <lodepng.h>

#include <cstdlib>
#include <cstring>

#include "j2k/Bmp.h"
#include "j2k/DecodeJ2k.h"
#include "j2k/DicomInput.h"
#include "j2k/Jp2.h"
#include "j2k/JpegExport.h"
#include "j2k/Handle.h"
#include "j2k/Pgx.h"
#include "j2k/Pnm.h"
#include "j2k/Tga.h"
#include "j2k/Tiff.h"

namespace qxj2k {

int32_t image_info_get_type(const uint8_t* b, uint64_t n)
{
    // A null pointer or fewer than two bytes holds none of the signatures tested below, so the
    // answer is 0.
    if (!b || n < 2) return 0;
    // The codestream and JP2 tests run first. The JP2 test compares bytes 4 to 7, the type field
    // of the file's first box, against the JP2 signature box type.
    if (n >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51) return QX_J2K_TYPE_J2K;
    if (n >= 9 && std::memcmp(b + 4, "jP  ", 4) == 0) return QX_J2K_TYPE_JP2;
    // starts_with_p remembers a leading 'P' that is not a PNM digit. The PGX test further down
    // needs four bytes and only runs after the DICOM test, so it reuses this flag.
    bool starts_with_p = false;
    if (b[0] == 'B') {
        if (b[1] == 'M') return QX_J2K_TYPE_BMP;
    } else if (b[0] == 0xFF) {
        if (n >= 3 && b[1] == 0xD8 && b[2] == 0xFF) return QX_J2K_TYPE_JPEG;
    } else if (b[0] == 'P') {
        if (b[1] >= '1' && b[1] <= '6') return QX_J2K_TYPE_PNM;
        starts_with_p = true;
    }
    // A DICOM file carries its marker after a 128-byte preamble, so at least 132 bytes are needed.
    if (n >= 132 && std::memcmp(b + 128, "DICM", 4) == 0) return QX_J2K_TYPE_DICOM;
    // Every signature left to test needs four bytes.
    if (n < 4) return 0;
    // TIFF in either byte order: "II" with the version little-endian, or "MM" with it big-endian.
    if ((b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) ||
        (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A))
        return QX_J2K_TYPE_TIFF;
    // PGX starts with "PG" followed by a space or a tab.
    if (starts_with_p && b[1] == 'G' && (b[2] == 0x20 || b[2] == 0x09)) return QX_J2K_TYPE_PGX;
    // TGA has no signature, so fields of its header are tested instead: byte 1 (colour-map type),
    // byte 2 (image type) and byte 7 (colour-map entry size). Colour-mapped images need a 24-bit
    // map. True-colour and grey images need no map and an entry size of 0, 8, 24 or 32.
    if (n >= 8) {
        if (b[1] == 1 && b[2] == 1 && b[7] == 24) return QX_J2K_TYPE_TGA_COLORMAPPED;
        if (b[1] == 0 && (b[2] == 2 || b[2] == 3) && (b[7] == 0 || b[7] == 8 || b[7] == 24 || b[7] == 32))
            return QX_J2K_TYPE_TGA;
    }
    // Only the first four bytes of the PNG signature are compared.
    if (b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return QX_J2K_TYPE_PNG;
    return 0;
}

int png_image_info(j2k_env* env, j2k_image* record)
{
    // The LodePNG state is cleaned up on both the error path and the success path. The colour type
    // and bits per pixel are read before cleanup releases the state.
    LodePNGState state;
    lodepng_state_init(&state);
    unsigned w = 0, h = 0;
    unsigned error = lodepng_inspect(&w, &h, &state, record->data, static_cast<size_t>(record->data_length));
    if (error) {
        lodepng_state_cleanup(&state);
        return static_cast<int>(error);
    }
    // Bits per pixel follow from colour type and bit depth. 8-bit grey gives 8, giving one
    // channel. RGB gives 24 and RGBA gives 32, an 8-bit palette gives 8, and all three become
    // three channels. Grey with alpha (16) and 16-bit samples fall to the error.
    unsigned bpp = lodepng_get_bpp(&state.info_png.color);
    const bool palette = state.info_png.color.colortype == LCT_PALETTE;
    lodepng_state_cleanup(&state);
    uint64_t channels;
    if (bpp == 8 && !palette)
        channels = 1;
    else if (bpp == 24 || bpp == 32 || (palette && bpp == 8))
        channels = 3;
    else
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    record->height = h;
    record->width = w;
    // The channel array is reused when it already has the right count, so a record read again for
    // the same image keeps its channels.
    if (!record->channels || record->channel_count != channels) {
        free_if_tracked(env, record->channels);
        record->channels = j2k_new_channels(env, channels);
    }
    record->channel_count = channels;
    // Every channel is 8 bits, whatever the PNG's own depth.
    for (uint64_t c = 0; c < channels; ++c) record->channels[c].depth = 8;
    return 0;
}

int jpg_image_info(j2k_env* env, j2k_image* record)
{
    uint64_t height = 0, width = 0;
    int unit = 0, hd = 0, vd = 0, components = 0, precision = 0, lossless = 0;
    // Size and the lossless flag are stored before the status is checked, so they reach the record
    // even when the adapter fails.
    int status = get_jpeg_info(record->data, record->data_length, &height, &width, &unit, &hd, &vd, &components,
                               &precision, &lossless);
    record->height = height;
    record->width = width;
    record->jpeg_lossless = static_cast<uint8_t>(lossless);
    if (status) return status;
    // The precision check runs before the component count check.
    if (!jpeg_precision_supported(precision, lossless)) return QX_J2K_E_JPEG_ENCODE;
    if (components == 0) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // Up to three components are decoded: a fourth (CMYK) is not an image here.
    if (components != 1 && components != 3 && !record->palette_flag) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // With palette_flag set, the record gets three channels whatever the component count. The loop
    // below sets the precision only on the first `components` of them.
    const uint64_t n = record->palette_flag ? 3 : static_cast<uint64_t>(components);
    if (!record->channels || record->channel_count != n) {
        free_if_tracked(env, record->channels);
        record->channels = j2k_new_channels(env, n);
    }
    record->channel_count = n;
    for (uint64_t c = 0; c < n && c < static_cast<uint64_t>(components); ++c)
        record->channels[c].depth = static_cast<uint8_t>(precision);
    return 0;
}

int image_info_from_type(j2k_env* env, uint64_t flags, j2k_image* record)
{
    // Negative types select the same reader as their magnitude.
    const int32_t type = record->type < 0 ? -record->type : record->type;
    switch (type) {
    case QX_J2K_TYPE_TIFF: {
        int big_endian = 0;
        // TIFF, PNM and PGX always start from an empty channel list, so their readers allocate a
        // fresh one.
        if (record->channels) free_if_tracked(env, record->channels);
        record->channels = nullptr;
        record->channel_count = 0;
        tiff_image_info(env, record, 0, nullptr, &big_endian);
        return 0;
    }
    case QX_J2K_TYPE_PNM: {
        uint64_t channels = 0, height = 0, width = 0;
        int magic = 0;
        uint8_t depths[3] = {};
        uint32_t limits[3] = {};
        if (record->channels) free_if_tracked(env, record->channels);
        record->channels = nullptr;
        record->channel_count = 0;
        pnm_image_info(env, record, record->data, record->data_length, &channels, &height, &width, &magic, depths,
                       limits);
        record->channel_count = channels;
        record->height = height;
        record->width = width;
        return 0;
    }
    case QX_J2K_TYPE_TGA: {
        uint8_t descriptor = 0, pixel_depth = 0;
        tga_image_info(env, record, &descriptor, &pixel_depth);
        return 0;
    }
    case QX_J2K_TYPE_TGA_COLORMAPPED: {
        uint8_t descriptor = 0, pixel_depth = 0;
        const uint8_t* map = nullptr;
        tga_colormapped_image_info(env, record, &descriptor, &pixel_depth, &map);
        return 0;
    }
    case QX_J2K_TYPE_PGX: {
        if (record->channels) free_if_tracked(env, record->channels);
        record->channels = j2k_new_channels(env, 1);
        record->channel_count = 1;
        uint8_t depth = 0;
        uint64_t height = 0, width = 0;
        // PGX is read in full, and its samples are freed at once: only depth and size are kept.
        uint8_t* samples = pgx_load_image_mem(env, record->data, record->data_length, &depth, &height, &width);
        SafeFreeInternal(env, samples);
        record->channels[0].depth = depth;
        record->height = height;
        record->width = width;
        return 0;
    }
    case QX_J2K_TYPE_PNG: return png_image_info(env, record);
    case QX_J2K_TYPE_J2K:
        // A bare codestream starts at the first byte.
        record->codestream_offset = 0;
        image_info_from_j2k(env, record, QX_J2K_PARSE_INFO, flags);
        return 0;
    case QX_J2K_TYPE_JP2:
        // No offset is set for JP2. The codestream reader reads at whatever codestream_offset the
        // record holds after the JP2 reader has run.
        image_info_from_jp2(env, record, static_cast<int>(flags));
        image_info_from_j2k(env, record, QX_J2K_PARSE_INFO, flags);
        return 0;
    case QX_J2K_TYPE_BMP: bmp_image_info(env, record, nullptr); return 0;
    case QX_J2K_TYPE_JPEG: return jpg_image_info(env, record);
    case QX_J2K_TYPE_DICOM:
    case QX_J2K_TYPE_DICOM_J2K:
    case QX_J2K_TYPE_DICOM_JPEG: return image_info_from_dcm(env, record, QX_J2K_PARSE_INFO, flags);
    // Unknown types leave the record as it was and report success.
    default: return 0;
    }
}

}  // namespace qxj2k
