// Reformatting steps between decoding and encoding: quarter-turn rotation, bilinear
// resizing with optional padding, inversion of a MONOCHROME1 plane, bit-depth
// increase and windowed reduction, the sample range of the planes and the
// resolution in pixels per metre.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Turns every channel clockwise by degrees (a multiple of 90, any sign); for 90 and
// 270 the record's size and each channel's subsampling factors are exchanged.
void rotate_imgdata_matrix_geometry(j2k_env* env, j2k_image* record, uint32_t degrees);
// The rotated copy of a plane of width x height samples (one byte, or 16-bit words);
// the old plane is freed and width and height take the new size.
uint8_t* rotate_byte_matrix2(j2k_env* env, uint8_t* plane, uint64_t* width, uint64_t* height, int32_t degrees);
uint8_t* rotate_word_matrix2(j2k_env* env, uint8_t* plane, uint64_t* width, uint64_t* height, int32_t degrees);

// Resizes every channel to the record's requested size (size mode -1: keep the
// aspect ratio and pad, -2: keep it without padding, other: stretch).
void resize_image_matrix(j2k_env* env, j2k_image* record);

// Inverts the first channel (M - v for unsigned samples, -v for signed ones above
// 8 bits).
void invert_pixel_data(j2k_env* env, j2k_image* record);

// Raises a channel of at most 8 unsigned bits towards its target depth (only the
// largest value survives, as the full-scale value).
void increase_image_bitdepth(j2k_env* env, j2k_channel* channel, j2k_image* record);

// Maps a channel through its window (computed from the central part's histogram when
// the width is 0, or width and centre are both -1) to its target depth.
void reduce_image_bitdepth(j2k_env* env, j2k_channel* channel, j2k_image* record);

// Sample range of every channel of the record (largest minus smallest).
void GetMatrixRange_object(j2k_image* record);

// Resolution in pixels per metre: unit 3 per centimetre, 2 per inch, other per metre.
int64_t convert_to_ppmeter(uint64_t unit, uint64_t numerator, uint64_t denominator);

}  // namespace qxj2k
