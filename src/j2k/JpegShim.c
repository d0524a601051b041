/*
 * Sends each encode and decode to the 8-, 12- or 16-bit library build chosen by precision, so
 * callers name a precision rather than a build.
 */
#include "j2k/JpegShim.h"

/* Example: precision 10 picks the 12-bit build, 13 to 16 the 16-bit build, and anything up to 8,
   including 0 or negative values, the 8-bit build. */
int qxj2k_jpeg_library_for(int precision) { return precision <= 8 ? 8 : (precision <= 12 ? 12 : 16); }

int qxj2k_jpeg_encode(const qxj2k_jpeg_planes* in, int precision, int quality, uint8_t* out, size_t capacity,
                      size_t* length, char* message)
{
    switch (qxj2k_jpeg_library_for(precision)) {
    case 8: return qxj2k_jpeg8_encode(in, precision, quality, out, capacity, length, message);
    case 12: return qxj2k_jpeg12_encode(in, precision, quality, out, capacity, length, message);
    default: return qxj2k_jpeg16_encode(in, precision, quality, out, capacity, length, message);
    }
}

int qxj2k_jpeg_decode(const uint8_t* data, size_t length, int precision, int keep_colour, qxj2k_jpeg_planes* out,
                      char* message)
{
    /* The precision only selects the build and is not passed on; the chosen build reads the
       frame's own precision from the header. */
    switch (qxj2k_jpeg_library_for(precision)) {
    case 8: return qxj2k_jpeg8_decode(data, length, keep_colour, out, message);
    case 12: return qxj2k_jpeg12_decode(data, length, keep_colour, out, message);
    default: return qxj2k_jpeg16_decode(data, length, keep_colour, out, message);
    }
}
