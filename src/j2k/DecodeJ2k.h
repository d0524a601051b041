// JPEG 2000 inputs: the header reader that fills an image record from a codestream
// (alone or inside a JP2 file), the decoding of a codestream into the decoded record
// through the coding core's decoder, the tile writer that decoder calls, and the
// decoded size and channels taken from the decoder's parameters.
#pragma once

#include <cstdint>

#include "j2k/Image.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

// Reads the main header of the codestream at the record's codestream_offset into
// the record: size, channels (depth, subsampling), grid and tiles, layers,
// progression, levels, comments, registration offsets. Mode 2 reads the header,
// mode 3 also walks the packets and keeps the byte count at the end of every unit
// of the outermost progression loop (progression_bytes). Flags bit 0: the data are
// the record's mapped file.
void image_info_from_j2k(j2k_env* env, j2k_image* record, int mode, uint64_t flags);

// Decodes the input's codestream (or JP2) into the decoded record with the decoded
// record's selectors. codestream_mode 1 asks for 16-bit fixed-point irreversible
// decoding. A raw buffer, when given, receives the samples of a one-channel image
// (or channels of equal subsampling) directly. Returns 0 (the output is never
// produced by the decoder itself).
int internal_decode_j2k(j2k_env* env, int32_t codestream_mode, uint64_t flags, int64_t worker_threads, j2k_image* input,
                        j2k_image* decoded, j2k_image* output, uint8_t* raw_buffer, uint64_t raw_length);

// Tile writer of the decoder: inverse colour transform, level shift, rounding and
// clamping of the current tile's coefficients into the channels' output planes.
void write_image_tile(j2k_env* env, coding_params* p);

// JPIP server side: the byte ranges (offset from the codestream start, length) of
// the packets of precinct data-bin `precinct` (ISO/IEC 15444-9 in-class
// identifier), layer after layer as far as quality_level allows, into the input's
// located_ranges (replacing earlier ones). Status 203 when the precinct has no
// packet.
int locate_j2k_precinct_data(j2k_env* env, j2k_image* input, int32_t quality_level, uint32_t precinct, uint64_t flags);

// The identifiers of the precinct data-bins of one tile that meet the region
// (image columns and rows: first column, end column, first row, end row) at the
// resolution level (1 = full) over the channel range (first -1: every channel):
// a new tracked array in *ids (null when there is none) and its length.
void list_j2k_precincts_in_region(j2k_env* env, j2k_image* input, int32_t tile, int32_t resolution_level,
                                  int64_t first_channel, uint64_t end_channel, const uint64_t region[4], uint64_t flags,
                                  uint32_t** ids, int32_t* count);

// Greatest common divisor by Euclid's algorithm; GCD(a, 0) = a.
uint64_t GCD(uint64_t a, uint64_t b);

// Size of the decoded image after a decode (selected tile or region, the resolution
// levels the decoder left out, divided by the common subsampling).
void get_size_from_param(const coding_params* p, int32_t levels_dropped, uint64_t* height, uint64_t* width);

// Columns of a JP2 palette the decoder must expand (0 without a palette).
int32_t jp2_palette_columns(const j2k_colour* colour);

}  // namespace qxj2k
