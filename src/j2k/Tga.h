// Truevision TGA images: uncompressed true-colour, grey and colour-mapped files on
// input, true-colour and grey files on output. Run-length encoded files (image
// types 9, 10, 11) and 32-bit pixels are not read.
//
// Accepted inputs (image type, pixel depth -> channels):
//   2 or 3, 24 -> red, green, blue (file order blue, green, red)
//   2 or 3, 8  -> one 8-bit channel
//   2, 16      -> four channels of 5, 5, 5 and 1 bits (blue in the low bits)
//   3, 9..16   -> one channel of that depth, 16-bit little-endian samples
//   1 (colour map type 1, 24-bit entries), 8 -> red, green, blue through the map
// The decoded image is always stored top row first, left to right.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Reads the header of the input record's file (its data and data_length). Sets the
// record's height, width and channel records; returns the start of the pixel data.
// Status 202 for a file of 18 bytes or fewer or pixel data shorter than announced,
// 201 for a variant that is not read.
const uint8_t* tga_image_info(j2k_env* env, j2k_image* input, uint8_t* descriptor, uint8_t* pixel_depth);
// The same for colour-mapped files; also returns the start of the colour map.
const uint8_t* tga_colormapped_image_info(j2k_env* env, j2k_image* input, uint8_t* descriptor, uint8_t* pixel_depth,
                                          const uint8_t** colour_map);
// Decode the input record's file into new channels of the decoded image. A
// colour-mapped pixel whose index lies beyond the map is status 202.
void tga_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded);
void tga_colormapped_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded);

// Writes one grey channel (type 3) or three colour channels (type 2, 24 bits, blue,
// green, red) with a top-left origin. Channels of 9 to 16 bits are written as their
// top 8 bits in colour images and as 16-bit little-endian samples in grey images;
// grey channels of up to 8 bits are written as 8-bit samples; colour channels of
// fewer than 8 bits are scaled to 8 bits. Signed samples are offset by half their
// range. A side above 65535 is status 201. Buffer convention of writer_output_buffer.
void tga_write_image_mem(j2k_env* env, const uint8_t* const samples[3], uint64_t height, uint64_t width,
                         uint64_t channels, uint8_t depth, const j2k_image* decoded, uint8_t** out,
                         uint64_t* out_length);

}  // namespace qxj2k
