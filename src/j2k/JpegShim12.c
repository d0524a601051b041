/* The JPEG coder over the 12-bit build of the IJG library. */
#define QXJ2K_JPEG_BITS 12
#include "j2k/JpegShimCodec.h"
