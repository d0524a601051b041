// Codec records of the qxic interface and the helpers the codecs share.
#ifndef CODEC_QXIC_CODEC_H
#define CODEC_QXIC_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "qxic.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a codec operation works on: the input bytes (information, decoding) or
// the decoded pixels (encoding), and the context's parameter list.
typedef struct qxic_codec_io_t {
    unsigned char* data;
    uint64_t size;
    qxic_parameter_t** params;
} qxic_codec_io_t;

typedef int32_t (*qxic_get_image_count_fn)(qxic_codec_io_t* io);
typedef int32_t (*qxic_can_decode_fn)(qxic_codec_io_t* io);
typedef int32_t (*qxic_get_image_info_fn)(qxic_codec_io_t* io, int32_t page, int32_t* width, int32_t* height,
                                          int32_t* bits_per_pixel, int32_t* resolution, int32_t* scale_units,
                                          int32_t* horizontal_scale, int32_t* vertical_scale);
typedef int32_t (*qxic_get_image_param_fn)(qxic_codec_io_t* io, int32_t page, const char* name,
                                           qxic_parameter_t** node);
typedef int32_t (*qxic_encode_fn)(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel,
                                  int32_t resolution, const char* format_name, unsigned char** out, uint64_t* out_size,
                                  double compression);
typedef int32_t (*qxic_decode_fn)(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size);
typedef const char* const* (*qxic_formats_fn)(void);

typedef struct qxic_codec_t {
    qxic_get_image_count_fn get_image_count;
    qxic_can_decode_fn can_decode;
    qxic_get_image_info_fn get_image_info;
    qxic_get_image_param_fn get_image_param;
    qxic_encode_fn encode;
    qxic_decode_fn decode;
    qxic_formats_fn get_encode_formats;
    qxic_formats_fn get_decode_formats;
} qxic_codec_t;

// Codec records, in the order of the context's codec table.
qxic_codec_t* qxic_tiff_get_codec(void);
qxic_codec_t* qxic_bmp_get_codec(void);
qxic_codec_t* qxic_jpg_get_codec(void);
qxic_codec_t* qxic_j2k_get_codec(void);
// Set-up of the JPEG 2000 codec: it needs none (every library handle lives for one call).
void qxic_j2k_init(void);
qxic_codec_t* qxic_fx4_get_codec(void);
qxic_codec_t* qxic_vec_get_codec(void);
qxic_codec_t* qxic_pnm_get_codec(void);
qxic_codec_t* qxic_png_get_codec(void);

// BMP codec.
const char* const* qxic_bmp_get_formats(void);
int32_t qxic_bmp_can_decode(qxic_codec_io_t* io);
int32_t qxic_bmp_get_image_info(qxic_codec_io_t* io, int32_t page, int32_t* width, int32_t* height,
                                int32_t* bits_per_pixel, int32_t* resolution, int32_t* scale_units,
                                int32_t* horizontal_scale, int32_t* vertical_scale);
int32_t qxic_bmp_decode(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size);
int32_t qxic_bmp_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char* format_name, unsigned char** out, uint64_t* out_size, double compression);

// PNM codec.
const char* const* qxic_pnm_get_formats(void);
int32_t qxic_pnm_can_decode(qxic_codec_io_t* io);
int32_t qxic_pnm_get_image_info(qxic_codec_io_t* io, int32_t page, int32_t* width, int32_t* height,
                                int32_t* bits_per_pixel, int32_t* resolution, int32_t* scale_units,
                                int32_t* horizontal_scale, int32_t* vertical_scale);
int32_t qxic_pnm_decode(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size);
int32_t qxic_pnm_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char* format_name, unsigned char** out, uint64_t* out_size, double compression);

// JPEG codec and header scan (802 when no baseline or progressive frame is found).
int32_t qxic_no_qxjpeg_get_jpeg_info(const unsigned char* data, uint64_t size, int32_t* height, int32_t* width,
                                     int32_t* density_unit, int32_t* x_density, int32_t* y_density,
                                     int32_t* components);
const char* const* qxic_jpg_get_formats(void);
int32_t qxic_jpg_can_decode(qxic_codec_io_t* io);
int32_t qxic_jpg_get_image_info(qxic_codec_io_t* io, int32_t page, int32_t* width, int32_t* height,
                                int32_t* bits_per_pixel, int32_t* resolution, int32_t* scale_units,
                                int32_t* horizontal_scale, int32_t* vertical_scale);
int32_t qxic_jpg_decode(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size);
int32_t qxic_jpg_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char* format_name, unsigned char** out, uint64_t* out_size, double compression);

// TIFF codec.
const char* const* qxic_tiff_get_formats(void);
int32_t qxic_tiff_can_decode(qxic_codec_io_t* io);
int32_t qxic_tiff_get_image_count(qxic_codec_io_t* io);
int32_t qxic_tiff_get_image_info(qxic_codec_io_t* io, int32_t page, int32_t* width, int32_t* height,
                                 int32_t* bits_per_pixel, int32_t* resolution, int32_t* scale_units,
                                 int32_t* horizontal_scale, int32_t* vertical_scale);
int32_t qxic_tiff_decode(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size);
int32_t qxic_tiff_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                         const char* format_name, unsigned char** out, uint64_t* out_size, double compression);

// PNG codec.
const char* const* qxic_png_get_formats(void);
int32_t qxic_png_can_decode(qxic_codec_io_t* io);
int32_t qxic_png_get_image_info(qxic_codec_io_t* io, int32_t page, int32_t* width, int32_t* height,
                                int32_t* bits_per_pixel, int32_t* resolution, int32_t* scale_units,
                                int32_t* horizontal_scale, int32_t* vertical_scale);
int32_t qxic_png_decode(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size);
int32_t qxic_png_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char* format_name, unsigned char** out, uint64_t* out_size, double compression);

// JPEG 2000 codec.
const char* const* qxic_j2k_get_formats(void);
int32_t qxic_j2k_can_decode(qxic_codec_io_t* io);
// The name ("QX_J2K_E_...") or the description of a JPEG 2000 library status, which
// the codec hands out unchanged; null for a code that is no such status.
const char* qxic_j2k_status_name(int32_t code);
const char* qxic_j2k_status_desc(int32_t code);

// Group 4 fax and pen-stroke vector codecs (raw data given with its size).
int32_t qxic_fx4_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char* format_name, unsigned char** out, uint64_t* out_size, double compression);
// Draws point records into a 1-bit raster; mode must be 1, pen_width at most 4.
int32_t qxic_vector_to_raster(const unsigned char* points, uint64_t size, int32_t height, int32_t width,
                              int32_t y_offset, int32_t x_offset, int32_t scale, int32_t mode, float pen_width,
                              int32_t use_given_buffer, uint64_t* raster_size, unsigned char** raster);
int32_t qxic_fx4_decode_raw(int32_t width, int32_t height, int32_t bits_per_pixel, qxic_codec_io_t* io,
                            unsigned char** pixels, uint64_t* size);
int32_t qxic_vec_decode_raw(int32_t width, int32_t height, int32_t bits_per_pixel, qxic_codec_io_t* io,
                            unsigned char** pixels, uint64_t* size);
int32_t qxic_vec_decode_raw_offset(int32_t width, int32_t height, int32_t x_offset, int32_t y_offset, int32_t scale,
                                   uint32_t pen_width, qxic_codec_io_t* io, unsigned char** pixels, uint64_t* size);

// Raw-pixel utilities.
int32_t qxic_raw_verify_size(int32_t width, int32_t height, int32_t bits_per_pixel, uint64_t size);
int32_t qxic_raw_decode(int32_t width, int32_t height, int32_t bits_per_pixel, qxic_codec_io_t* io,
                        unsigned char** pixels, uint64_t* size);
int32_t qxic_crop_image(const unsigned char* pixels, uint64_t size, int32_t bits_per_pixel, int32_t image_width,
                        int32_t image_height, int32_t x, int32_t y, int32_t width, int32_t height, unsigned char** out,
                        uint64_t* out_size);
int32_t qxic_get_pixel(int32_t x, int32_t y, int32_t height, int32_t width, const unsigned char* bits);
void qxic_put_pixel(int32_t x, int32_t y, int32_t height, int32_t width, unsigned char* bits);
unsigned char* qxic_append_one_bit_image(unsigned char* bits, int32_t width, int32_t rows_before,
                                         const unsigned char* source, int32_t row_count);
int32_t qxic_raw_1_bit_unaligned_to_row_byte_aligned(int32_t width, int32_t height, const unsigned char* bits,
                                                     uint64_t size, unsigned char** out, uint64_t* out_size);
void qxic_invert_1bit_buffer(unsigned char* bits, uint64_t size);
unsigned char* qxic_8bit_to_1bit(const unsigned char* pixels, int32_t width, int32_t height, uint64_t* size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace qxic_detail {
// Largest image the codecs decode or allocate for: 2^28 pixels. Header values
// beyond it are treated as damaged data.
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

// Bytes that width x height pixels of the given depth take in the decoded
// layouts (1-bit images as one continuous bit string); 0 for other depths or
// non-positive sizes.
uint64_t decodedSize(int32_t width, int32_t height, int32_t bits_per_pixel);

// Number of decoded bytes width x height x depth, refusing sizes beyond kMaxPixels.
bool sizeWithinLimit(int64_t width, int64_t height);

// Whether a colour is black in a 1-bit picture: its luma (ITU-R BT.601 weights,
// rounded) below 128, the rule by which grey pixels become 1 bit.
bool darkColour(uint8_t red, uint8_t green, uint8_t blue);

// Turns a bit string of palette indexes (a set bit is index 1) of `pixels` pixels
// into black and white: each index is black or white by its colour. Black index 0
// and white index 1 invert the bits, the other way round keeps them, and two
// indexes of one kind give a plain picture. Bits past the last pixel stay clear.
void twoColourIndexesToBlack(unsigned char* bits, uint64_t size, uint64_t pixels, bool black0, bool black1);
}  // namespace qxic_detail
#endif

#endif
