/* The JPEG coder over the 8-bit build of the IJG library. */
#define QXJ2K_JPEG_BITS 8
#include "j2k/JpegShimCodec.h"
