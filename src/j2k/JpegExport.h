// JPEG encoding of channel samples for the library's outputs: one encoding at a
// quality, and the two searches for the best quality under a size or ratio limit.
//
// This coder handles 8-bit lossy JPEG (precision 8, one byte per sample, quality
// 0-100 with baseline tables); every other request (12-bit precision, lossless
// quality -1) answers 2, the result of a coder failure.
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

}  // namespace qxj2k
