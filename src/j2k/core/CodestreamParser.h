// The codestream parser (ISO/IEC 15444-1 Annex A, with the MCC and CBD segments
// of ISO/IEC 15444-2): reads a codestream that lies whole in memory, fills the
// coding parameters from the main header and the tile-part headers, keeps the
// segments that apply per tile in ordered lists and hands each tile to the tile
// decoder at its SOD marker. The parse mode of the record chooses what a parse
// does: decode, reformat, information only, progression measurement or precinct
// listing.
//
// Every field is checked before it is used and every segment length against the
// segment's fixed part and the data left before anything is copied. Defects are
// statuses (24 malformed, 2 unsupported, 3 and 4 missing coding style or
// quantization, 19 selected tile absent, 203 selected tile outside the grid, 16
// aborted, 1 memory); a codestream that ends early decodes what is there with the
// decoder status 1 unless the caller asked for strict decoding.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

enum : int32_t {
    QX_J2K_SERVICE_LOCATE_PRECINCT = 4,
    QX_J2K_SERVICE_JPIP_CLIENT = 5,
};

// Neutral decode selections: every tile, component and layer, full resolution,
// no region, no channel range. Callers that zero a record set these first.
void decode_selection_defaults(coding_params* p);

// Parses data[0 .. length) into the record (zeroed by the caller, with its parse
// mode and selections set). layers_out receives the layer count of the tile's
// COD. On return the marker lists are freed; the channel records, the tile and
// tile-part tables, the comments and the measurement lists stay in the record.
void parse_j2k_file(j2k_env* env, const uint8_t* data, uint64_t length, coding_params* p, uint16_t* layers_out);

// Tile set-up from the coding-style and quantization entries that apply to the
// tile (before its packets are read), and the clean-up after the tile.
void setup_decoder(j2k_env* env, coding_params* p, uint16_t* layers_out);
// The rest of channel i's set-up, which the packet walk asks for when a packet of
// the channel first holds something: its band list with the step sizes, its
// code-blocks and precincts, and the blocks' bit-planes. Nothing when it is made.
void setup_channel_bands(j2k_env* env, coding_params* p, int32_t i);
void cleanup_decoder(j2k_env* env, coding_params* p, bytestream* s, int decoded);

// Frees what a parse leaves in the record for the caller (tile tables, level
// positions, located pieces, precinct list, comments, output buffers of the
// channels).
void free_decoder_results(j2k_env* env, coding_params* p);

}  // namespace qxj2k
