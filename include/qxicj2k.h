/*
 * qxicj2k: a small image codec interface over one JPEG 2000 library handle.
 *
 * A qxicj2k_t holds one qx_j2k handle for its whole life: give it raw samples or
 * an encoded image (JPEG 2000, JP2, JPEG, PNG, PNM, BMP, TIFF ...), ask for the
 * input's size, or write the image in another format. Results are the JPEG 2000
 * library's statuses (0 for success).
 *
 * Ownership: buffers returned by qxicj2k_write_image and qxicj2k_get_parameter
 * belong to the caller and are released with qxicj2k_free. Data given to
 * qxicj2k_read_raw_image and qxicj2k_read_image stay owned by the caller and must
 * outlive the handle's use of them (until the next input or qxicj2k_destroy).
 *
 * Thread safety: a handle is used by one thread at a time; different handles are
 * independent.
 */
#ifndef QXICJ2K_H
#define QXICJ2K_H

#include <stddef.h>
#include <stdint.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qxicj2k_s qxicj2k_t;

/* Value types of qxicj2k_set_parameter (the codes of the codec interface). */
typedef enum qxicj2k_param_type_t {
    QXICJ2K_PARAM_INT = 0,
    QXICJ2K_PARAM_DOUBLE = 1,
    QXICJ2K_PARAM_STRING = 2,
    QXICJ2K_PARAM_HEX_STRING = 3
} qxicj2k_param_type_t;

/* 1: the JPEG 2000 library is part of this build. */
LUMIVEX_API int32_t qxicj2k_is_j2k_available(void);

/* A new handle, or NULL when the JPEG 2000 library handle cannot be made. */
LUMIVEX_API qxicj2k_t* qxicj2k_create(void);
/* Releases the handle and everything it holds; NULL is ignored. */
LUMIVEX_API void qxicj2k_destroy(qxicj2k_t* handle);

/* Interleaved raw samples: channels = size / (width x height). The format name is
 * not used. */
LUMIVEX_API int32_t qxicj2k_read_raw_image(qxicj2k_t* handle, int32_t width, int32_t height, int32_t bits_per_pixel,
                                           const char* format, const uint8_t* data, uint64_t size);
/* "jpg"/"jpeg" (either case): JPEG quality; "j2k"/"jp2" (either case): JPEG 2000
 * compression ratio. Any other name sets nothing and gives a non-zero status. */
LUMIVEX_API int32_t qxicj2k_set_encode_compression(qxicj2k_t* handle, double value, const char* format);
/* Writes the image as "raw", "tiff"/"tif", "ppm", "pgm", "bmp", "jpg"/"jpeg",
 * "j2k", "jp2" or "png" (all lower or all upper case). A buffer still held by
 * *output is released first (it must come from qxicj2k_free's allocator); the new
 * one is the caller's (NULL for an empty result). */
LUMIVEX_API int32_t qxicj2k_write_image(qxicj2k_t* handle, const char* format, uint8_t** output, uint64_t* size);
/* An encoded image as the input. */
LUMIVEX_API int32_t qxicj2k_read_image(qxicj2k_t* handle, const uint8_t* data, uint64_t size);
/* Takes the data as the input and names its format: "RAW", "TIF", "PPM", "BMP",
 * "JPG", "J2K", "JP2", "PGM", "PNG", or "bmp" for anything else. Static text. */
LUMIVEX_API const char* qxicj2k_get_decode_format(qxicj2k_t* handle, const uint8_t* data, uint64_t size);
/* The input's height, width and total bits per pixel; 0 without input. */
LUMIVEX_API int32_t qxicj2k_get_height(qxicj2k_t* handle);
LUMIVEX_API int32_t qxicj2k_get_width(qxicj2k_t* handle);
LUMIVEX_API int32_t qxicj2k_get_bpp(qxicj2k_t* handle);
/* Releases a buffer this interface returned; NULL is ignored. */
LUMIVEX_API void qxicj2k_free(void* buffer);
/* "JP2.UUIDBOX.<uuid>": the data of the input's first UUID box with that UUID as
 * upper-case hexadecimal text (release with qxicj2k_free); NULL otherwise. */
LUMIVEX_API char* qxicj2k_get_parameter(qxicj2k_t* handle, const char* name);
/* "JP2.UUIDBOX.<uuid>": adds a UUID box to the JP2 output whose data are the text
 * value read as hexadecimal pairs. Other names are accepted and ignored (0). The
 * integer and double values are not used. */
LUMIVEX_API int32_t qxicj2k_set_parameter(qxicj2k_t* handle, const char* name, qxicj2k_param_type_t type,
                                          const char* text_value, int32_t int_value, double double_value);

#ifdef __cplusplus
}
#endif

#endif /* QXICJ2K_H */
