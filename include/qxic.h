/*
 * qxic: format-neutral image codec interface.
 *
 * A context loads an encoded image (BMP, JPEG, JPEG 2000/JP2, TIFF, PNG, PNM;
 * recognised by content) or raw pixels, reports its size, depth and
 * resolution, converts the pixels and writes them in a format chosen by name.
 *
 * Decoded pixel layouts (rows top to bottom, no row padding):
 *   8 bits:  one grey byte per pixel, 0 is black.
 *   24 bits: three bytes per pixel, red, green, blue.
 *   1 bit:   one continuous bit string over the whole image; pixel (x, y) is
 *            bit x + width * y counted from the most significant bit of
 *            byte 0; a set bit is black.
 *
 * Every function returns a code of qxic_error_info (0 for success) unless
 * stated otherwise, with one exception: what the JPEG 2000 codec does (JPEG 2000
 * codestreams, JP2 files and the JPEG data the JPEG codec refuses, whose decode
 * format is "jp2"; qxic_write_image to "jp2", "j2k", "jp2l" and "jpgl") may fail
 * with a status of the JPEG 2000 library (QX_J2K_E_... in qx_j2k.h), handed out
 * unchanged by qxic_decode, qxic_write_image, qxic_get_last_error and the
 * operations that decode on demand: 18 (data ended early), 24 (malformed marker
 * segment), 32, 201, 204, 220, 802 and the others of that list. The error
 * lookups name those that are no code of qxic_error_info after the library
 * ("QX_J2K_E_BAD_CODESTREAM"). Codes 1, 2, 30, 200, 300 and 301 keep the names
 * of qxic_error_info, though from the JPEG 2000 codec 2 may also be the
 * library's "codestream value the decoder does not support", 200 its "unknown
 * image format" and 300 an error of its JPEG library (lossless JPEG data).
 *
 * Input bytes given to qxic_read_image and qxic_read_raw_image are used in
 * place and must outlive their use. Buffers handed out (encoded output) are
 * released with qxic_free.
 */
#ifndef QXIC_H
#define QXIC_H

#include <stdint.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qxic_s qxic_t;

/* Error codes (see qxic_error_info for names and descriptions). */
enum {
    QXIC_NO_ERRORS = 0,
    QXIC_E_MEM_ALLOC = 1,
    QXIC_E_NULL_POINTER = 2,
    QXIC_E_OPENING_READ_FILE = 30,
    QXIC_E_READING_FILE = 33,
    QXIC_E_NO_IMAGE_LOADED = 34,
    QXIC_E_NO_CODEC_FOUND_FOR_DECODING = 40,
    QXIC_E_NO_CODEC_FOUND_FOR_ENCODING = 41,
    QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE = 42,
    QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE = 43,
    QXIC_E_INVALID_PARAMETER_VALUE = 44,
    QXIC_E_IMAGE_PARSE_ERROR = 45,
    QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE = 48,
    QXIC_E_UNABLE_TO_LOAD_CODEC_LIBRARY = 49,
    QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_SIZE = 51,
    QXIC_E_INVALID_COMPRESSION_VALUE = 52,
    QXIC_E_INVALID_CROP_REGION = 53,
    QXIC_E_NOT_IMPLEMENTED = 54,
    QXIC_E_PELNOR_LIBRARY_UNAVAILABLE = 200,
    QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE = 300,
    QXIC_E_JPX_LIBRARY_UNAVAILABLE = 301,
    QXIC_E_PELNOR_IMAGE_NOT_500PPI = 500,
    QXIC_E_CODEC_ERROR = -1
};

/* One row of the error table; the table ends with the row {-1, "", ""}. */
typedef struct qxic_error_info_t {
    int32_t code;
    const char* name;
    const char* description;
} qxic_error_info_t;

LUMIVEX_API extern const qxic_error_info_t qxic_error_info[];

/* Value types of a named parameter. */
typedef enum qxic_param_type_t {
    QXIC_PARAM_INT = 0,
    QXIC_PARAM_DOUBLE = 1,
    QXIC_PARAM_STRING = 2,
    QXIC_PARAM_HEX_STRING = 3 /* bytes as pairs of upper-case hexadecimal digits */
} qxic_param_type_t;

/* One node of a context's parameter list; only the member of its type is set. */
typedef struct qxic_parameter_t {
    char* name;
    int32_t type;
    char* text_value;
    double double_value;
    int32_t int_value;
    struct qxic_parameter_t* next;
} qxic_parameter_t;

/* Life cycle and buffers. */
LUMIVEX_API qxic_t* qxic_create(void);
LUMIVEX_API int32_t qxic_destroy(qxic_t* ctx);
LUMIVEX_API void qxic_free(void* buffer);
LUMIVEX_API int32_t qxic_clear_parameters(qxic_t* ctx);

/* Loading. */
LUMIVEX_API int32_t qxic_read_image(qxic_t* ctx, const unsigned char* data, uint64_t size);
LUMIVEX_API int32_t qxic_read_image_file(qxic_t* ctx, const char* path);
LUMIVEX_API int32_t qxic_read_raw_image(qxic_t* ctx, int32_t width, int32_t height, int32_t bits_per_pixel,
                                        const char* format_name, const unsigned char* data, uint64_t size);
LUMIVEX_API int32_t qxic_read_raw_image_file(qxic_t* ctx, const char* path, int32_t width, int32_t height,
                                             int32_t bits_per_pixel, const char* format_name);
LUMIVEX_API int32_t qxic_read_raw_image_vec(qxic_t* ctx, int32_t width, int32_t height, int32_t x_offset,
                                            int32_t y_offset, int32_t scale, int32_t bits_per_pixel, uint32_t pen_width,
                                            const unsigned char* data, uint64_t size);

/* Decoding and image information. The getters return the value, not a code;
 * a failed information query shows through qxic_get_last_error. */
LUMIVEX_API int32_t qxic_decode(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_width(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_height(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_bpp(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_resolution(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_scale_units(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_horizontal_pixel_scale(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_vertical_pixel_scale(qxic_t* ctx);
LUMIVEX_API const char* qxic_get_decode_format(qxic_t* ctx);
LUMIVEX_API int32_t qxic_get_last_error(qxic_t* ctx);
LUMIVEX_API int32_t qxic_set_resolution(qxic_t* ctx, int32_t dots_per_inch);
LUMIVEX_API int32_t qxic_set_encode_compression(qxic_t* ctx, double value);

/* Writing. */
LUMIVEX_API int32_t qxic_write_image(qxic_t* ctx, const char* format_name, unsigned char** out, uint64_t* out_size);
LUMIVEX_API int32_t qxic_write_image_file(qxic_t* ctx, const char* format_name, const char* path);

/* Pixel operations. */
LUMIVEX_API int32_t qxic_crop(qxic_t* ctx, int32_t x, int32_t y, int32_t width, int32_t height);
LUMIVEX_API int32_t qxic_add_border(qxic_t* ctx, int32_t top, int32_t bottom, int32_t left, int32_t right);
LUMIVEX_API int32_t qxic_set_grayscale_weights(qxic_t* ctx, int32_t red, int32_t green, int32_t blue);
LUMIVEX_API int32_t qxic_change_bpp(qxic_t* ctx, int32_t bits_per_pixel);
LUMIVEX_API int32_t qxic_flip_vertical(qxic_t* ctx, int32_t keep_byte_order);

/* Named parameters. The returned node stays owned by the context (or list). */
LUMIVEX_API int32_t qxic_set_parameter(qxic_t* ctx, const char* name, int32_t type, const char* text_value,
                                       int32_t int_value, double double_value);
LUMIVEX_API qxic_parameter_t* qxic_get_parameter(qxic_t* ctx, const char* name);
LUMIVEX_API qxic_parameter_t* qxic_codec_get_parameter(qxic_parameter_t** list_head, const char* name);
LUMIVEX_API int32_t qxic_codec_set_parameter(qxic_parameter_t** list_head, const char* name, int32_t type,
                                             const char* text_value, int32_t int_value, double double_value);

/* Error lookups: static text. A code of qxic_error_info (but -1) gives its row; a JPEG 2000
 * library status that is no such code (see above) its QX_J2K_E_ name and meaning;
 * any other code, -1 included, "Unknown error code". */
LUMIVEX_API const char* qxic_get_error_name(int32_t code);
LUMIVEX_API const char* qxic_get_error_desc(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* QXIC_H */
