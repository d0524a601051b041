// JPEG codec of the qxic interface over libjpeg, with in-memory source and
// destination. Library errors return through a jump point armed by the codec
// call, which destroys the library object and answers -1; the functions that
// arm it hold no objects with destructors. libjpeg only warns about damaged
// entropy-coded data (it fills what is missing with grey): such a picture is
// refused with -1 too, and so is a JPEG of more scans than the bound of the
// library's JPEG readers (QXJ2K_JPEG_MAX_SCANS).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
// After jpeglib.h: the message codes (the warnings read below).
#include <jerror.h>

#include "codec/qxic_codec.h"
#include "j2k/JpegExport.h"
#include "j2k/JpegShim.h"

namespace {

const char* const kFormats[] = {"jpg", "jpeg", nullptr};
constexpr int32_t kNoFrame = 802;

struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
    // Set by a warning that means pixels are missing or wrong (see below).
    bool damaged;
    // The decoder whose scans are being read (null while none is).
    const jpeg_decompress_struct* reading;
};

// Progress hook of the decoder, called before each step of reading the input: a
// JPEG of more scans than the library's JPEG readers take is a library error.
void refuseScansBeyondBound(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > QXJ2K_JPEG_MAX_SCANS)
        (*cinfo->err->error_exit)(cinfo);
}

inline int32_t be16(const unsigned char* p) { return int32_t(p[0]) << 8 | p[1]; }

}  // namespace

extern "C" {

void qxic_jpg_error_exit(j_common_ptr cinfo)
{
    ErrorManager* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    longjmp(err->jump, 1);
}
// Messages are dropped, but a warning about the picture's data is noted: the
// data ended inside a scan, or its coded data is corrupt (the library goes on
// with grey or repeated blocks). An end of data after a scan's last row (a file
// that lacks only its end marker) and warnings about markers and extraneous
// bytes between segments lose no pixel and pass.
void qxic_jpg_emit_message(j_common_ptr cinfo, int level)
{
    if (level >= 0) return;  // trace messages
    ErrorManager* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    switch (err->pub.msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC: err->damaged = true; break;
    case JWRN_JPEG_EOF:
        // The entropy decoder reads ahead: the end of a file that lacks only its
        // end marker is met while the last row is decoded (a cut inside a scan
        // also warns that coded data ran out, above).
        if (err->reading && err->reading->input_iMCU_row + 1 < err->reading->total_iMCU_rows) err->damaged = true;
        break;
    default: break;
    }
}
void qxic_jpg_output_message(j_common_ptr) {}

}  // extern "C"

namespace {

// The library's error manager with the codec's hooks: errors jump back, messages are dropped.
jpeg_error_mgr* silentErrors(ErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.damaged = false;
    err.reading = nullptr;
    err.pub.error_exit = qxic_jpg_error_exit;
    err.pub.emit_message = qxic_jpg_emit_message;
    err.pub.output_message = qxic_jpg_output_message;
    return &err.pub;
}

}  // namespace

extern "C" {

int32_t qxic_no_qxjpeg_get_jpeg_info(const unsigned char* data, uint64_t size, int32_t* height, int32_t* width,
                                     int32_t* density_unit, int32_t* x_density, int32_t* y_density, int32_t* components)
{
    *height = *width = *density_unit = *x_density = *y_density = *components = 0;
    if (!data || size < 17 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return kNoFrame;
    // The vertical density ends at byte 17: a 17-byte file has no room for it.
    if (size >= 18 && std::memcmp(data + 6, "JFIF", 4) == 0) {
        *density_unit = data[13];
        *x_density = be16(data + 14);
        *y_density = be16(data + 16);
    }
    uint64_t pos = 2;
    while (pos + 1 < size) {
        if (data[pos] != 0xFF) return kNoFrame;
        const unsigned char marker = data[pos + 1];
        if (marker == 0xC0 || marker == 0xC2) {
            if (pos + 10 > size) return kNoFrame;
            *height = be16(data + pos + 5);
            *width = be16(data + pos + 7);
            *components = data[pos + 9];
            return 0;
        }
        if (marker == 0xC1 || marker == 0xC3 || (marker >= 0xC5 && marker <= 0xCF)) return kNoFrame;
        // The whole 16-bit length field must be present before it is read.
        if (pos + 4 > size) return kNoFrame;
        pos += 2 + uint64_t(be16(data + pos + 2));
    }
    return kNoFrame;
}

const char* const* qxic_jpg_get_formats(void) { return kFormats; }

int32_t qxic_jpg_can_decode(qxic_codec_io_t* io)
{
    if (!io || !io->data || io->size < 3) return 0;
    if (io->data[0] != 0xFF || io->data[1] != 0xD8 || io->data[2] != 0xFF) return 0;
    int32_t h, w, unit, xd, yd, comps;
    return qxic_no_qxjpeg_get_jpeg_info(io->data, io->size, &h, &w, &unit, &xd, &yd, &comps) == 0;
}

int32_t qxic_jpg_get_image_info(qxic_codec_io_t* io, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                                int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale,
                                int32_t* vertical_scale)
{
    if (!io) return QXIC_E_NULL_POINTER;
    int32_t h, w, unit, xd, yd, comps;
    if (qxic_no_qxjpeg_get_jpeg_info(io->data, io->size, &h, &w, &unit, &xd, &yd, &comps) != 0)
        return QXIC_E_CODEC_ERROR;
    if (io->params) {
        int32_t code =
            qxic_codec_set_parameter(io->params, "jpg.decoder.output.isBaseline", QXIC_PARAM_INT, nullptr, 0, 0.0);
        if (code != 0) return code;
    }
    *width = w;
    *height = h;
    *bits_per_pixel = comps == 1 ? 8 : 24;
    *resolution = unit == 2 ? int32_t(xd * 2.54) : unit == 1 ? xd : 0;
    *scale_units = unit;
    *horizontal_scale = xd;
    *vertical_scale = yd;
    return 0;
}

int32_t qxic_jpg_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t,
                        const char*, unsigned char** out, uint64_t* out_size, double compression)
{
    if (!io || !io->data || !out || !out_size) return QXIC_E_NULL_POINTER;
    if (bits_per_pixel != 8 && bits_per_pixel != 24) return QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE;
    const uint64_t needed = qxic_detail::decodedSize(width, height, bits_per_pixel);
    if (needed == 0 || io->size < needed) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    int quality = 80;
    if (compression >= 1) quality = compression >= 100 ? 100 : int(compression);

    jpeg_compress_struct cinfo;
    ErrorManager err;
    unsigned char* buffer = nullptr;
    unsigned long buffer_size = 0;
    cinfo.err = silentErrors(err);
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return QXIC_E_CODEC_ERROR;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &buffer_size);
    const int components = bits_per_pixel / 8;
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, FALSE);
    jpeg_start_compress(&cinfo, TRUE);
    const uint64_t row = uint64_t(width) * uint64_t(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW line = const_cast<JSAMPROW>(io->data + uint64_t(cinfo.next_scanline) * row);
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    *out = buffer;
    *out_size = buffer_size;
    return 0;
}

int32_t qxic_jpg_decode(qxic_codec_io_t* io, int32_t, unsigned char** pixels, uint64_t* size)
{
    if (!io || !io->data || !pixels || !size) return QXIC_E_NULL_POINTER;
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = refuseScansBeyondBound;
    unsigned char* volatile out = nullptr;
    cinfo.err = silentErrors(err);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(out);
        return QXIC_E_CODEC_ERROR;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, io->data, static_cast<unsigned long>(io->size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return QXIC_E_CODEC_ERROR;
    }
    // Four-component (CMYK, YCCK) data has no decoded layout here.
    if (cinfo.num_components != 1 && cinfo.num_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    }
    if (!qxic_detail::sizeWithinLimit(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return QXIC_E_CODEC_ERROR;
    }
    // Data that cannot fill the frame are refused before the library makes its
    // planes (a progressive frame's coefficients are kept whole), as the JPEG 2000
    // library's JPEG reader refuses them.
    if (qxj2k::jpeg_data_cannot_fill(cinfo.image_height, cinfo.image_width, 1, io->size)) {
        jpeg_destroy_decompress(&cinfo);
        return QXIC_E_IMAGE_PARSE_ERROR;
    }
    err.reading = &cinfo;
    jpeg_start_decompress(&cinfo);
    const uint64_t row = uint64_t(cinfo.output_width) * uint64_t(cinfo.output_components);
    const uint64_t total = row * uint64_t(cinfo.output_height);
    out = static_cast<unsigned char*>(std::calloc(total ? total : 1, 1));
    if (!out) {
        jpeg_destroy_decompress(&cinfo);
        return QXIC_E_CODEC_ERROR;
    }
    JSAMPARRAY line =
        (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, JDIMENSION(row), 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        const uint64_t y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, line, 1);
        std::memcpy(out + y * row, line[0], row);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (err.damaged) {
        std::free(out);
        return QXIC_E_CODEC_ERROR;
    }
    *pixels = out;
    *size = total;
    return 0;
}

qxic_codec_t* qxic_jpg_get_codec(void)
{
    static qxic_codec_t codec = {nullptr,         qxic_jpg_can_decode, qxic_jpg_get_image_info, nullptr,
                                 qxic_jpg_encode, qxic_jpg_decode,     qxic_jpg_get_formats,    qxic_jpg_get_formats};
    return &codec;
}

}  // extern "C"
