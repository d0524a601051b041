// Samples of an input read tile by tile from its memory-mapped file: a raw file of
// whole-byte samples (planar or interleaved) or an uncompressed bitmap. The encoder
// reads each tile's rectangle when it codes the tile, so the whole image is never
// held in memory.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// True when the input's samples can be read from its mapped file rectangle by
// rectangle: raw samples whose stored bits are their depth rounded up to whole
// bytes (no packing bits, no channel flag), one sample per pixel in every channel,
// or a bitmap of 8 or 24 bits per pixel.
bool file_tiles_supported(const j2k_image* input);

// Fills window (a cleared record) with the rectangle of rows [row, row + rows) and
// columns [column, column + columns) of every channel of the input: one plane per
// channel, host-order samples (16-bit samples of a big-endian raw file swapped;
// channels 0 and 2 exchanged for the raw colour spaces 20 and 22). The planes are
// tracked blocks of the window.
void load_file_window(j2k_env* env, const j2k_image* input, uint32_t raw_colour_space, uint64_t row, uint64_t column,
                      uint64_t rows, uint64_t columns, j2k_image* window);

}  // namespace qxj2k
