// Netpbm images PBM, PGM and PPM (magic numbers P1 to P6): reader and writer.
//
// Header: "P" and a digit, width, height and (except P1 and P4) the maximum value,
// decimal, separated by whitespace; "#" starts a comment that runs to the end of its
// line (LF or CR) and may stand wherever whitespace may, right after a number too
// (as netpbm reads it); exactly one whitespace character, or one comment with the
// line end that closes it, separates the last header number from the raster. The depth of a channel is the
// bit count of the maximum value (255 -> 8, 256 -> 9); samples take two bytes, most
// significant first, when the maximum value is above 255. In a bitmap (P1, P4) a 1
// bit is black: it reads as sample 0 and a sample 0 is written as 1.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Character classes of the header and raster scanners: 0 LF; 1 space, tab, CR;
// 2 digit; 3 "P"; 4 "#"; 5 anything else.
int pnm_class_of_char(uint8_t c);

// Reads the header: channel count, size, magic number (0-6), depth byte and sample
// limit (2^depth - 1) per channel. Creates the input record's channel records (one
// for P1, P2, P4, P5, three for P3, P6) and sets its size. Returns the first raster
// byte. Status 200 for a malformed or truncated header (a magic above 6 or without
// "P", a zero size, a maximum value of 0 or above 65535).
const uint8_t* pnm_image_info(j2k_env* env, j2k_image* input, const uint8_t* data, uint64_t length, uint64_t* channels,
                              uint64_t* height, uint64_t* width, int* magic, uint8_t depths[3], uint32_t limits[3]);

// Decodes the raster into new channel records of the decoded image. Status 202 for
// magic P0 or a sample above the maximum value (raw or ASCII, as netpbm refuses
// them); 3 for a raster shorter than the header promises or an ASCII raster with a
// foreign character; the header statuses of pnm_image_info.
void pnm_load_image_mem(j2k_env* env, const uint8_t* data, uint64_t length, j2k_image* input, j2k_image* decoded,
                        const uint32_t limits[3], uint64_t* height, uint64_t* width);

// Writes up to three channel planes. A channel "has a limit" when its limit is not
// 0. Kind 1: P1 for a limit below 2, else as kind 2; 2 ASCII (P3 when channels 1 and
// 2 have limits, else P2); 3 the same; 4: P4 for a limit below 2, else as kind 5;
// 5: as kind 6 when channels 1 and 2 have limits, P2 for a limit above 255, else P5;
// 6: as kind 5 when channel 1 or 2 has no limit, P3 when a limit is above 255, else
// P6. With the interleaved flag the first plane holds the red, green, blue samples of
// each pixel. Buffer convention of writer_output_buffer.
void pnm_write_image_mem(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                         uint64_t width, int kind, uint8_t** out, uint64_t* out_length, int interleaved);
void pnm_write_ascii_grey(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                          uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved);
void pnm_write_ascii_color(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                           uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved);
void pnm_write_raw_grey(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                        uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved);
void pnm_write_raw_color(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                         uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved);

}  // namespace qxj2k
