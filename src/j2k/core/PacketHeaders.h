// Packet headers of ISO/IEC 15444-1 B.10 in both directions.
//
// A packet carries the contributions of the code-blocks of one precinct of one
// resolution of one channel to one quality layer. Resolution 0 holds the LL band
// (slot 0); resolution r >= 1 the HL, LH and HH bands of level L - r + 1 (slots 1,
// 2, 3, the packet order of the standard). Code-block j of a precinct's band lies
// at row j / blocks_wide and column j % blocks_wide of the precinct.
//
// Encoding: after rate control has filled each code-block's per-layer records
// (cb_layer_t bytes and passes), the header of every packet is coded and the body
// is listed as pieces pointing into the code-blocks' coded data. Two flows: the
// whole-tile flow codes all layers of every precinct in one call; the layer flow
// codes one layer per call with a persistent encoder.
//
// Decoding: the tile decoder calls packet_header_decoder_decode_header for each
// packet it meets, after selecting the precinct's tag trees and passes-so-far
// array in the decoder (the layer information of the decoder does that, with
// packet_header_decoder_create_trees), then packet_header_decoder_decode_data to
// assign (or skip) the body. Damaged headers are detected: a code-block whose new
// passes exceed what its bit-planes allow, a zero bit-plane count above its
// bit-planes, a length indicator beyond 32 bits, or a contribution that does not
// fit the code-block's records. Strict decoding (coding_params::error_handling 1)
// raises status 24; lenient decoding sets decoder_status 2 and the decoder's
// `damaged` flag, includes nothing more from the packet and lets the caller decide
// how to go on (the rest of the packets of that tile cannot be trusted without SOP
// markers).
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/BitIO.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/TagTree.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

// One packet as the codestream writer receives it. SOP and EPH are not part of
// it (the writer adds them).
struct packet_record_t {
    uint8_t* header;  // header bytes (tracked; the writer frees them)
    int32_t header_length;
    uint8_t** pieces;  // body: one piece per included code-block, header order
    int32_t* piece_lengths;
    int32_t piece_count;
};

// Packet tables. Whole-tile: table[c][r][p] is an array of one record per layer.
// Layer flow: table[c][r] is an array of one record per precinct.
typedef packet_record_t**** packet_table_t;
typedef packet_record_t*** layer_packet_table_t;

// Bands of one resolution of a channel's subband list: slot 0 the LL band for
// r = 0, slots 1-3 HL, LH, HH of level L - r + 1 otherwise (others null).
void resolution_bands(const channel_params* c, int32_t r, subband_t* bands[4]);
// Precincts of resolution r (0 when the resolution is empty).
int32_t resolution_precincts(const channel_params* c, int32_t r);
// Body length of a packet (header not counted).
int64_t packet_body_length(const packet_record_t* r);

// ---- Encoding --------------------------------------------------------------

// Whole-tile flow: the packet table of all layers of the current tile.
packet_table_t encode_packet_headers(j2k_env* env, coding_params* p, int32_t max_segments);
// Frees a whole-tile table (headers and piece arrays that remain included).
void free_packet_table(j2k_env* env, coding_params* p, packet_table_t table);

struct packet_header_encoder_t;
// Layer flow: persistent encoder of the tile (all arrays and trees of every precinct).
packet_header_encoder_t* packet_header_encoder_init(j2k_env* env, coding_params* p, int32_t max_segments);
// The packet table of one layer.
layer_packet_table_t packet_header_encoder_encode_headers_for_layer(j2k_env* env, coding_params* p,
                                                                    packet_header_encoder_t* e, int32_t layer,
                                                                    int32_t max_segments);
void free_layer_packet_table(j2k_env* env, coding_params* p, layer_packet_table_t table);
void packet_header_encoder_destroy(j2k_env* env, coding_params* p, packet_header_encoder_t* e);

// Number of coding passes, Table B.4 (n = 1..164).
void write_pass_count(j2k_env* env, bit_writer* w, int32_t n);

// ---- Decoding --------------------------------------------------------------

// Persistent state of one precinct (first layer and Lblock of each code-block).
struct packet_precinct_state;

struct packet_header_decoder_t {
    int32_t max_codeblocks;   // most code-blocks in any precinct band of the tile
    int32_t max_precincts;    // most precincts in any resolution
    int32_t max_resolutions;  // most resolutions of any channel
    int32_t layer_count;
    int32_t channel_count;
    coding_params* params;             // the record whose tile memory holds the states and trees
    packet_precinct_state**** states;  // [channel][resolution][precinct], made on first use
    int32_t first_state, last_state;   // channels with states lie in [first_state, last_state]
    // The precinct selection of the layer information: its trees (null for slots the
    // resolution lacks) and passes-so-far array (one entry for each code-block of the
    // precinct, slot after slot: slot sl's begin at passes_at[sl]).
    tag_tree_t* inclusion[4];
    tag_tree_t* zero_planes[4];
    int32_t* passes_so_far;
    int32_t passes_at[4];
    // The reader every tree of this decoder reads from.
    bit_reader reader;
    // Caches of the layer information, released by packet_header_decoder_destroy
    // through the hook when one is set.
    void* layer_info;
    void (*release_layer_info)(j2k_env* env, packet_header_decoder_t* d);
    // Results of the last header, per slot and code-block.
    int32_t scratch_capacity;  // code-blocks per slot the arrays hold
    uint8_t* included[4];
    int32_t* new_passes[4];     // -1 when not included
    int32_t* segment_first[4];  // index into the segment arrays
    int32_t* segment_count[4];  // -1 when not included
    int32_t* segment_lengths;
    int32_t* segment_passes;
    int32_t segment_used;
    int32_t segment_capacity;
    int32_t* old_passes[4];  // passes of the code-block before the last header
    uint8_t empty;           // the last packet was empty
    uint8_t damaged;         // the last header was damaged (lenient decoding)
    uint8_t met_end;         // the last body met the end of the data
};

packet_header_decoder_t* packet_header_decoder_init(j2k_env* env, coding_params* p, int32_t layer_count);
// The tile decoder's form, before the channels' bands are made: the caller gives the
// most resolutions of any channel and the most precincts of any resolution (from
// the channels' precinct grids); max_codeblocks stays 0.
packet_header_decoder_t* packet_header_decoder_init(j2k_env* env, coding_params* p, int32_t layer_count,
                                                    int32_t max_resolutions, int32_t max_precincts);
// Builds the inclusion and zero-bit-plane trees of a precinct's slots (null for the
// slots the resolution lacks), reading from the decoder's reader, in one zero-filled
// block that it returns; extra_bytes more at its end (pointer-aligned) go to *extra.
void* packet_header_decoder_create_trees(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel,
                                         int32_t resolution, int32_t precinct, tag_tree_t* inclusion[4],
                                         tag_tree_t* zero_planes[4], size_t extra_bytes = 0, void** extra = nullptr);
// Frees the block of packet_header_decoder_create_trees (null is ignored).
void packet_header_decoder_free_trees(j2k_env* env, void* trees);
// Decodes the header at data + *position (data .. end is the packet data); on
// return *position is the first byte after the header and its EPH.
void packet_header_decoder_decode_header(j2k_env* env, packet_header_decoder_t* d, coding_params* p,
                                         const uint8_t* data, const uint8_t* end, uint64_t* position, int32_t layer,
                                         int32_t resolution, int32_t channel, int32_t precinct, int eph_expected);
// Assigns the body of the packet just decoded to the code-blocks' layer records
// (cb_layer_t of the layer, and pass records with termination or bypass), or skips
// it; *position moves past the body.
void packet_header_decoder_decode_data(j2k_env* env, packet_header_decoder_t* d, coding_params* p, const uint8_t* data,
                                       const uint8_t* end, uint64_t* position, int32_t layer, int32_t resolution,
                                       int32_t channel, int32_t precinct, int skip);
void packet_header_decoder_destroy(j2k_env* env, coding_params* p, packet_header_decoder_t* d);

// Segment mode of a channel: 1 termination on each pass, 3 bypass, 2 otherwise.
int32_t segment_mode(const channel_params* c);
// Segments of n new passes after o passes in bypass mode (ISO/IEC 15444-1 D.6):
// writes the pass count of each segment to out (at most n entries) and returns
// the number of segments.
int32_t bypass_segments(int32_t o, int32_t n, int32_t* out);

}  // namespace qxj2k
