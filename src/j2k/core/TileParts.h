// Tile-parts of a codestream that is read (ISO/IEC 15444-1 A.4.2): reading SOT
// segments, registering tile-parts in the tile and tile-part tables of the
// coding parameters, finding a tile's tile-parts wherever they lie, and the
// codestream location utilities (main header length, a tile's header and data,
// tile-part counts, the tile at a point, merging each tile's tile-parts).
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

// Reading helpers over a stream opened with bytestream_open_for_read. Reads at the
// end yield 0 and leave the position.
inline uint64_t cs_position(const bytestream* s) { return s->room; }
inline uint64_t cs_length(const bytestream* s) { return s->size; }
inline uint64_t cs_remaining(const bytestream* s) { return s->size - s->room; }
inline void cs_seek(bytestream* s, uint64_t position) { s->room = position < s->size ? position : s->size; }
inline uint32_t cs_read16(bytestream* s)
{
    uint32_t a = bytestream_read(s);
    return (a << 8) | bytestream_read(s);
}
inline uint32_t cs_read32(bytestream* s)
{
    uint32_t a = cs_read16(s);
    return (a << 16) | cs_read16(s);
}

// Reads the SOT segment after an SOT marker (the stream stands after the marker).
// A Psot of 0 becomes the length from the SOT marker to the end of the data.
// Returns TNsot.
uint8_t read_SOT_marker_values(bytestream* s, uint16_t* Lsot, uint16_t* Isot, int64_t* Psot, uint8_t* TPsot,
                               uint8_t* TNsot, int64_t* sot_position);

// A defect of the codestream's tile-part structure: status 24 under strict
// decoding; otherwise the decoder status becomes `status` (1 the data ended
// early, 2 a tile-part missing or out of place; 1 never replaces 2). A JPIP
// client image, whose tile-parts the client assembles, is never refused.
void tile_part_defect(j2k_env* env, coding_params* p, int32_t status);

// Registers a tile-part at the current sequence number (Isot must be below the
// tile count). The table grows with the tile-parts met.
void maybe_add_tilepart_to_list(j2k_env* env, coding_params* p, uint16_t Isot, int64_t Psot, uint8_t TPsot,
                                uint8_t TNsot, int64_t sot_position);

// Finds tile-part `part` of `tile`: along the tile's chain of registered
// tile-parts, else by reading on after the last registered one (registering what
// it passes). Returns the table index with the stream at the tile-part's SOT
// marker and the record's tile, tile-part number and sequence number set to it, or
// -1 (a word that is neither SOT nor EOC where a tile-part was expected is a
// tile-part defect with decoder status 2).
int64_t find_tile(j2k_env* env, coding_params* p, bytestream* s, int32_t tile, int32_t part);

// Bytes before the first SOT (the data length without one). Status 13 for a word
// that is not a marker or a marker that cannot stand in a main header.
uint64_t calculate_j2k_main_header_length(j2k_env* env, const uint8_t* data, uint64_t length);
// The header of the tile's first tile-part without its SOT segment, with its SOD
// marker: 0, or 203 when the tile is not found.
int calculate_j2k_tile_header_location(j2k_env* env, const uint8_t* data, uint64_t length, int32_t tile,
                                       uint64_t* offset, uint64_t* size);
// The tile's first tile-part (from its SOT marker, Psot bytes): 0, or 203.
int calculate_j2k_tile_data_location(j2k_env* env, const uint8_t* data, uint64_t length, int32_t tile, uint64_t* offset,
                                     uint64_t* size);
// Tile index of the point (clamped to the image); 0 for a zero divisor.
uint32_t index_of_tile_containing_point(uint64_t x, uint64_t y, uint64_t tile_width, uint64_t tile_height,
                                        uint64_t tile_x_offset, uint64_t tile_y_offset, uint64_t image_width,
                                        uint64_t image_height);
// Number of tile-parts (from TLM segments when there are any, else from the SOTs)
// and, in most, the most tile-parts of one tile.
int64_t count_j2k_tileparts(j2k_env* env, const uint8_t* data, uint64_t length, int32_t* most);
// Rewrites buffer so that every tile has one tile-part (the caller's table lists the
// tile-parts in codestream order with their SOD positions; it is rewritten to one
// entry per tile). 203 when the table does not describe the buffer.
void coagulate_tileparts_to_single_tilepart(j2k_env* env, tile_part_entry* entries, int64_t* count, uint8_t* buffer,
                                            uint64_t size);

}  // namespace qxj2k
