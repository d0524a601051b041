/* The JPEG coder over the 16-bit build of the IJG library. */
#define QXJ2K_JPEG_BITS 16
#include "j2k/JpegShimCodec.h"
