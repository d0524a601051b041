// JPEG encoding of channel samples for the library's outputs: one encoding at a
// quality, and the two searches for the best quality under a size or ratio limit.
//
// Encoding and decoding go through the IJG library with the lossless process and
// 8-, 12- and 16-bit samples: lossy JPEG (quality 0-100 with baseline tables) at
// precision 8 or 12, lossless JPEG (quality -1: predictor 1, point transform 0, no
// colour transform) at precision 2 to 16. An error the library reports leaves the
// running library call through ErrorExit with status 300; a request the coder
// cannot take (no planes, 2 or 4 components, bad sample bytes) answers 2, as does
// an encoding after which the library warned.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Encodes rows x columns pixels of components 1 (grey) or 3 (RGB) channel planes
// (or, with interleaved set, the pixels' samples one after another in planes[0]).
// buffer_flag 1: the stream goes into *out, whose capacity is *out_length, and never
// past it; *out_length becomes the stream length (a longer stream is cut). 0: a new
// tracked buffer of the stream's length is stored in *out. Result 0, or 2 when the
// coder cannot encode the request.
int export_to_jpeg_image(j2k_env* env, const uint8_t* const* planes, uint64_t rows, uint64_t columns, int components,
                         int bytes_per_sample, int precision, int quality, uint8_t** out, uint64_t* out_length,
                         int buffer_flag, int interleaved = 0);

// The best quality whose stream is at most max_size bytes: quality 75 first, then 37
// or 90 and 100, then halving the bracket; a size under the limit by less than 100
// bytes is taken at once. Stores the chosen quality. Result 304 when an encoding of
// the search failed, 301 when even quality 1 is larger than max_size, else the
// result of the final encoding.
int export_to_jpeg_image_with_max_size_channeldata(j2k_env* env, const uint8_t* const* planes, uint64_t rows,
                                                   uint64_t columns, int components, int bytes_per_sample,
                                                   int precision, uint64_t max_size, int* chosen_quality, uint8_t** out,
                                                   uint64_t* out_length, int buffer_flag, int interleaved = 0);

// The same with a minimum compression ratio: the target size is rows x columns x
// components x bytes per sample / ratio. Result 302 for a ratio of 0 or less or
// when quality 1 still misses the target.
int export_to_jpeg_image_with_min_ratio_channeldata(j2k_env* env, const uint8_t* const* planes, uint64_t rows,
                                                    uint64_t columns, int components, int bytes_per_sample,
                                                    int precision, double min_ratio, int* chosen_quality, uint8_t** out,
                                                    uint64_t* out_length, int buffer_flag, int interleaved = 0);

// Writes the decoded image as a JPEG stream into the output record (JPEG options of
// the output record). Statuses: 802 for an image JPEG cannot carry (depth above 16;
// lossy and signed or deeper than 12 bits) or a coder failure; 301, 302, 304 from the
// searches.
void internal_encode_jpg(j2k_env* env, j2k_image* decoded, j2k_image* output);

// The header information of a JPEG without decoding it: frame size, JFIF density
// (as if an APP0 segment started at byte 2), components, precision and whether the
// frame is lossless (SOF3). Result 0, or 802 for data without a start of image, with
// a truncated segment or without a baseline, extended, progressive or lossless
// Huffman frame header before the end. Never reads past length bytes.
int get_jpeg_info(const uint8_t* data, uint64_t length, uint64_t* height, uint64_t* width, int* density_unit,
                  int* horizontal_density, int* vertical_density, int* components, int* precision, int* lossless);

// True for the sample precisions a frame of that kind can have: 8 or 12 bits for a
// lossy (baseline, extended or progressive) frame, 2 to 16 for a lossless one. A
// JPEG header that claims another is refused with 802 by every JPEG reader of the
// library, as djpeg refuses it.
bool jpeg_precision_supported(int precision, int lossless);

// True when Huffman-coded JPEG data of `length` bytes cannot hold a frame of
// rows x columns samples of bytes_per_sample bytes: every 8 x 8 block of such a frame
// costs at least one bit of data, so data more than 4096 times smaller than three
// planes of that size cannot fill them. Frames of up to 64 MiB of planes are always
// tried. Every JPEG reader of the library refuses such a frame before it makes any
// plane or coefficient array.
bool jpeg_data_cannot_fill(uint64_t rows, uint64_t columns, int bytes_per_sample, uint64_t length);

// Decodes a JPEG into three planes of height x width samples, one byte per sample up
// to 8 bits of precision, else two (native 16-bit); up to three components are
// written (a grey JPEG fills planes[0] only). buffer_flag 0: three zeroed tracked
// planes are made and stored in planes[0..2], and the size and sample bytes are
// reported. 1: the caller's planes are used; *height, *width and *bytes_per_sample
// must name the JPEG's size and sample bytes (else 802). keep_colour: a YCbCr JPEG
// comes out as stored. Result 0, 2 after a library warning (e.g. a JPEG that ends
// early), 802 from the header check; library errors leave with status 300.
int import_jpeg_image(j2k_env* env, const uint8_t* data, uint64_t length, int buffer_flag, uint64_t* height,
                      uint64_t* width, int channel_count, int* bytes_per_sample, uint8_t** planes, uint64_t* plane_size,
                      int keep_colour);

}  // namespace qxj2k
