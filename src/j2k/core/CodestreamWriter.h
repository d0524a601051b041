// Codestream writer: the main header (with the first tile written), tile-part
// headers, the packets of a tile in progression order (ISO/IEC 15444-1 B.12), the
// division of a tile into tile-parts, the packet-length (PLT) and tile-part
// length (TLM) segments, and the hand-over of finished pieces to the caller's
// output callback.
//
// Limits of the codestream that are refused with status 203 instead of writing a
// broken codestream: more than 255 tile-parts in one tile, more than 65,535 tiles,
// more TLM entries than 256 segments carry, a comment longer than 65,531 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/PacketHeaders.h"

namespace qxj2k {

// The caller's output callback: (user data, buffer, byte count); 1 = the caller
// keeps the buffer, 0 = the library frees it, anything else stops with status 16.
typedef int32_t (*j2k_output_callback)(void* user, uint8_t* buffer, uint64_t count);

// One packet of a tile in progression order.
struct packet_position {
    int32_t layer, resolution, component, precinct;
};

// Packets of the current tile in its progression order (every layer), from the
// tile geometry and the channels' levels and precinct exponents.
std::vector<packet_position> packet_order(const coding_params* p);
// Tile-part of each packet (0-based) for a tile-partition depth: LRCP and RLCP
// are divided by layer, resolution, component or packet (depths 1 to 4); the
// other orders and depth 0 give one tile-part. Returns the tile-part count.
int32_t tile_part_division(const coding_params* p, const std::vector<packet_position>& order, int32_t depth,
                           std::vector<int32_t>* part_of);

// Whole tile (all layers) in any progression; releases the packet table.
void make_codestream(j2k_env* env, coding_params* p, packet_table_t table, int32_t layers, bytestream* s, int32_t tile,
                     int write_main_header, j2k_output_callback callback, void* user, int32_t depth);
// One layer of a tile in LRCP order (tile-partition depth 1 to 4); the counters
// live in the caller between the calls of one tile. Releases the packet table.
void make_codestream_LRCP(j2k_env* env, coding_params* p, layer_packet_table_t table, int32_t layers, bytestream* s,
                          int32_t tile, int write_main_header, int last_piece, j2k_output_callback callback, void* user,
                          int32_t layer, int32_t depth, uint16_t* sop_counter, int32_t* closed_parts);
// EOC, and the TLM segments rewritten with the recorded lengths when asked (only
// while the stream still holds the main header).
void write_last_marker(j2k_env* env, coding_params* p, bytestream* s, int rewrite_tlm);
// Hands the stream's bytes to the callback and restarts the stream empty.
void call_output_callback(j2k_env* env, bytestream* s, uint64_t count, j2k_output_callback callback, void* user);
// One packet: SOP, header, EPH, body. Frees the header and the piece arrays.
void write_packet(j2k_env* env, bytestream* s, packet_record_t* packet, int sop, uint16_t* sop_counter, int eph);
// Bytes of one packet as written.
int64_t packet_size(const packet_record_t* packet, int sop, int eph);

// Bytes the codestream spends on the current tile besides its packets: the main
// header when it is written with the tile, the tile-part headers (with PLT when
// asked) and, for the last tile, the end marker. Makes the smallest marker sets.
int64_t codestream_overhead(j2k_env* env, coding_params* p, packet_table_t table, int32_t tile, int with_main_header,
                            int32_t depth, int last_tile);

// Tile-parts the tile TOC needs for the current tile (geometry of the tile set).
int32_t tile_parts_of_tile(const coding_params* p);

}  // namespace qxj2k
