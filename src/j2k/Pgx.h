// PGX images: the one-component test format of the JPEG 2000 conformance suite
// (ISO/IEC 15444-4).
//
// Header: "PG", whitespace, byte order "ML" (most significant byte first) or "LM",
// an optional sign ("-" = signed samples), the depth, the width and the height, the
// line ended by LF or CR LF; then width x height samples row by row, one byte each
// up to 8 bits, two bytes up to 16 bits, four bytes above.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Reads a PGX file from memory. Returns a new tracked buffer of width x height
// samples in host order; stores the depth byte (bit 7 = signed), height and width.
// Status 1 for a header that is not in PGX form (depth 0 or above 32, a zero size
// included) and 3 for a raster shorter than the header announces.
uint8_t* pgx_load_image_mem(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* depth, uint64_t* height,
                            uint64_t* width);

// Length of the PGX file pgx_write_image_mem writes for that size and depth byte.
uint64_t pgx_get_output_filesize(j2k_env* env, uint64_t height, uint64_t width, uint8_t depth);

// Writes channel 0 as "PG LM +|-depth width height\n" followed by the samples, least
// significant byte first, ceil(depth / 8) bytes each. Buffer convention of
// writer_output_buffer (a short caller buffer only receives the needed length).
void pgx_write_image_mem(j2k_env* env, const uint8_t* samples, uint8_t depth, uint64_t height, uint64_t width,
                         uint8_t** out, uint64_t* out_length);

}  // namespace qxj2k
