// The tile decoding driver: for the tile whose SOD the parser has just passed it
// reads the packets in the codestream's progression order (or the progression
// changes of POC segments), following the tile into its later tile-parts, decides
// per packet whether its data are wanted under the decode selections (layers,
// resolution, components, region, channel range), and in decode mode then decodes
// the code-blocks, runs the inverse wavelet and multi-component transforms and
// hands the tile to the output (coding_params::write_tile). The same walk serves
// progression measurement, precinct location (service mode 4) and reformatting.
//
// Allocation follows the data: a channel's bands, code-blocks and precincts are
// made when the first packet of it that holds something is read, a block's layer
// and pass records when a packet includes it, and a channel that no packet reaches
// decodes as zero coefficients without them. A tile whose declared size would need
// more memory than its codestream can justify (coding_params::memory_limit, by
// default the larger of 256 MiB and 1024 bytes per codestream byte), counted for
// every channel before any is set up, is refused with status 1.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

// Decodes (or walks) the current tile; layers is the layer count of its COD.
// Returns 1 when the tile was processed, 0 when it was skipped as lying outside
// the region.
int decompress_data(j2k_env* env, coding_params* p, bytestream* s, uint16_t layers);

// 1 when the tile has no further tile-part, 0 when the stream is (now) inside one
// of the tile's tile-parts (moving into the next one, reading its header).
int check_for_end_of_tile(j2k_env* env, bytestream* s, coding_params* p);

// Whether the PPM segments of the codestream hold packet headers for the tile-part
// of that sequence number (the segments are cut into the tile-parts' blocks once
// per parse).
bool tile_part_has_packed_headers(j2k_env* env, coding_params* p, int64_t seq);

// Bytes a tile of the record may allocate.
uint64_t tile_memory_limit(const coding_params* p);

// Gives every channel of the current tile its shape (channel_params::shape and the
// shape table of coding_params), from its coding style, subsampling and tile size.
void assign_channel_shapes(j2k_env* env, coding_params* p);

// Checks the memory the current tile needs at its set-up (band lists, code-blocks,
// layer records, coefficients and output samples of every channel, whether the
// walk sets it up or not) against the limit: status 1 when over. Counted once per
// shape (assign_channel_shapes first), before anything of the tile is made.
void check_tile_memory(j2k_env* env, coding_params* p);

}  // namespace qxj2k
