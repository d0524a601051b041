/* JPEG coding through the IJG library builds with the lossless process and 8-, 12-
 * and 16-bit samples (GDCM's renamed builds of libjpeg 6b), behind C functions so
 * that the library's error jump stays inside C code. */
#ifndef QXJ2K_JPEG_SHIM_H
#define QXJ2K_JPEG_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the coder functions. */
enum {
    QXJ2K_JPEG_OK = 0,
    QXJ2K_JPEG_WARNED = 2,          /* done, but the library issued at least one warning */
    QXJ2K_JPEG_LIBRARY_ERROR = 300, /* the library stopped with an error (message filled) */
    QXJ2K_JPEG_SIZE_MISMATCH = 802  /* the JPEG's frame is not the size of the given planes */
};

#define QXJ2K_JPEG_MESSAGE_LENGTH 200

/* Scans a JPEG may hold (libjpeg-turbo's djpeg -maxscans has the same use): every
 * progressive scan passes over the whole frame at a cost of a few bytes, so a JPEG
 * with more scans is refused as a library error once scan QXJ2K_JPEG_MAX_SCANS + 1
 * begins. Real progressive files hold a dozen or so. Every JPEG reader of the library
 * applies it. */
#define QXJ2K_JPEG_MAX_SCANS 500

/* Sample planes: one plane per component, rows x columns samples row by row, each
 * sample one byte or two (native 16-bit). With interleaved set (encoding only),
 * planes[0] holds the pixels' samples one after another. */
typedef struct qxj2k_jpeg_planes {
    uint8_t* planes[3];
    uint32_t rows, columns;
    int components;       /* encoding: 1 (grey) or 3 (RGB); decoding: filled with the JPEG's count */
    int bytes_per_sample; /* 1 or 2 */
    int interleaved;
} qxj2k_jpeg_planes;

/* The library build for a precision: 8 up to 8 bits, 12 up to 12 bits, else 16. */
int qxj2k_jpeg_library_for(int precision);

/* Encodes the planes at the precision (2..16) with quality 0..100 (baseline tables;
 * 8 and 12 bits) or, for a negative quality, lossless with predictor 1 and point
 * transform 0 (three components stay RGB, without colour transform). The stream
 * goes to out, never past capacity bytes; *length receives the stream's whole length
 * (larger than capacity when it did not fit). */
int qxj2k_jpeg_encode(const qxj2k_jpeg_planes* in, int precision, int quality, uint8_t* out, size_t capacity,
                      size_t* length, char* message);

/* Decodes a JPEG of the given precision (from its frame header) into out, whose
 * rows and columns must be the frame's and whose planes (null ones are skipped) hold
 * rows x columns samples of bytes_per_sample bytes; up to three components are
 * written. With keep_colour a YCbCr JPEG comes out as stored, without colour
 * conversion. A JPEG that ends early decodes with QXJ2K_JPEG_WARNED; one of more
 * than QXJ2K_JPEG_MAX_SCANS scans is a QXJ2K_JPEG_LIBRARY_ERROR. */
int qxj2k_jpeg_decode(const uint8_t* data, size_t length, int precision, int keep_colour, qxj2k_jpeg_planes* out,
                      char* message);

/* The same functions of one library build (8, 12 or 16 bits). */
int qxj2k_jpeg8_encode(const qxj2k_jpeg_planes*, int, int, uint8_t*, size_t, size_t*, char*);
int qxj2k_jpeg12_encode(const qxj2k_jpeg_planes*, int, int, uint8_t*, size_t, size_t*, char*);
int qxj2k_jpeg16_encode(const qxj2k_jpeg_planes*, int, int, uint8_t*, size_t, size_t*, char*);
int qxj2k_jpeg8_decode(const uint8_t*, size_t, int, qxj2k_jpeg_planes*, char*);
int qxj2k_jpeg12_decode(const uint8_t*, size_t, int, qxj2k_jpeg_planes*, char*);
int qxj2k_jpeg16_decode(const uint8_t*, size_t, int, qxj2k_jpeg_planes*, char*);

#ifdef __cplusplus
}
#endif

#endif
