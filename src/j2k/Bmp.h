// Uncompressed Windows bitmaps with the 40-byte information header, 8 or 24 bits
// per pixel: header reader, loader into sample planes, writer (with or without the
// 14-byte file header), and the conversions between pixels per metre and dots per
// inch.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Reads the header into the record (size, channels, resolution). The palette of an
// 8-bit bitmap (its colours-used entries, 256 when that field is 0) decides: all
// grey gives one channel, any coloured entry three. A palette that is not the
// identity grey ramp is handed out through palette (256 bytes for a grey map, 768
// for a coloured one: blue, green, red thirds) when palette is given; null
// otherwise. Returns the start of the pixel data. Status 201 for a compressed or
// top-down bitmap or another depth, 202 for a palette or pixel data outside the
// bytes.
const uint8_t* bmp_image_info(j2k_env* env, j2k_image* record, uint8_t** palette);
// Decodes the input's bitmap into new planes of the decoded record.
void bmp_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded);
uint64_t bmp_get_output_filesize(j2k_env* env, uint64_t height, uint64_t width, uint64_t channels);
// Flags: low byte non-zero = no file header (DIB); second byte non-zero = the
// three-channel source is one interleaved plane of red, green, blue. Buffer
// convention of writer_output_buffer. Status 201 for 4 GiB or more.
void bmp_write_image_mem(j2k_env* env, j2k_image* record, const uint8_t* const* planes, uint64_t height, uint64_t width,
                         uint64_t channels, uint8_t depth, uint8_t** out, uint64_t* out_length, uint32_t flags);
uint32_t convert_ppmeter_to_ppinch(uint32_t ppm);
uint32_t convert_ppinch_to_ppmeter(uint32_t dpi);

}  // namespace qxj2k
