/* JPEG encoding of 8-bit samples through libjpeg, behind a C function so that the
 * library's error jump stays inside C code. */
#ifndef QXJ2K_JPEG_SHIM_H
#define QXJ2K_JPEG_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes rows x columns pixels of interleaved 8-bit samples (components 1 = grey,
 * 3 = RGB) at quality 0..100 with baseline tables. On success returns 0 and a
 * buffer from malloc in *out (release it with free) holding *out_length bytes;
 * returns 2 when the coder reports an error. */
int qxj2k_jpeg_encode8(const uint8_t* samples, uint32_t rows, uint32_t columns, int components, int quality,
                       uint8_t** out, size_t* out_length);

#ifdef __cplusplus
}
#endif

#endif
