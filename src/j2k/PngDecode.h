// PNG decoding through LodePNG whose image data are inflated only as far as the
// image's rows. Shared by every PNG reader of the library (qx_j2k_* and qxic_*).
#pragma once

#include <cstddef>

#include <lodepng.h>

namespace qxj2k {

// lodepng_decode (same arguments, same results and colour conversions), except that
// the image data (the IDAT stream) are inflated with zlib only up to the size of the
// image's filtered rows (all seven passes of an interlaced image): deflate data that
// run on past the last row are never inflated, so a few bytes cannot make the decoder
// inflate more than the image holds. Such a file reads like one whose stream ends
// with the last row; when the stream does end there, its Adler-32 check is verified
// as before. The output buffer grows with what the data fill, never to a size the
// header alone declares. The state's decompression settings are restored before the
// call returns.
unsigned png_decode(unsigned char** out, unsigned* width, unsigned* height, LodePNGState* state,
                    const unsigned char* in, size_t insize);

}  // namespace qxj2k
