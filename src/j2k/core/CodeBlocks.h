// Code-block records of a tile's subbands and their per-precinct lists, shared by
// the encoder and the decoder; the partition of each band into code-blocks and of
// its resolution into precincts (ISO/IEC 15444-1 B.6, B.7).
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/MQCoder.h"

namespace qxj2k {

struct pass_record_t {
    double distortion;       // encoder: distortion decrease of this pass alone
    double slope;            // encoder: distortion decrease per byte
    int32_t bytes;           // decoder: codeword segment length; encoder: bytes this pass adds
    int32_t segment_passes;  // decoder: coding passes in the segment (bypass style)
    uint8_t terminated;      // encoder: the pass ends a codeword segment
    uint8_t valid;           // encoder: a candidate truncation point
};

struct cb_layer_t {
    int32_t bytes;      // bytes the layer adds to the block
    int32_t passes;     // new coding passes
    uint8_t* data;      // those bytes inside the tile's packet data
    uint8_t truncated;  // the packet data ended inside this contribution
};

struct code_block_t {
    int32_t height;
    int32_t width;
    int32_t row_offset;     // first row inside the band
    int32_t column_offset;  // first column inside the band
    int32_t zero_bitplanes;
    int32_t bitplanes;
    int32_t precinct_index;  // in the band's precinct grid
    uint8_t* data;           // encoder: codeword bytes
    int32_t num_passes;
    pass_record_t* passes;
    cb_layer_t* layers;
    // Encoder resume state and working storage.
    uint32_t saved_registers[4];
    int32_t saved_length;
    uint8_t saved_valid;
    uint32_t saved_contexts[MQ_CONTEXTS];
    void* work;
    uint64_t* state_words;
    uint32_t* flag_words;
    int32_t resume_pass;
    uint8_t complete;
    double residual_distortion;  // encoder: what every pass still leaves (the steps' own error)
    int32_t data_length;
    int32_t ff_carry;
    int32_t last_pass;
    int32_t last_terminated;
    int32_t first_pass_of_call;
    mq_pass_state_t* pass_states;
};

struct precinct_blocks_t {
    int32_t blocks_wide;
    int32_t blocks_high;
    int32_t block_count;
    code_block_t** blocks;  // in the order added: block rows from the top, left to right
};

// Partition of one band of the current tile into code-blocks and of its resolution
// into precincts, as setup_code_blocks makes it (and check_tile_memory counts it).
struct band_geometry {
    bool ll;                       // the LL band
    int ppx, ppy;                  // precinct exponents of the band's resolution
    int xob, yob;                  // band offsets (B-15)
    int64_t trx0, try0;            // resolution rectangle's origin
    int64_t E, K;                  // first precinct column and row
    int64_t tbx0, tby0;            // band origin
    int64_t O, U;                  // block width and height (the nominal size, shrunk to small precincts)
    int64_t first_col, first_row;  // width of the first block column, height of the first row
    int64_t cb_across, cb_down;    // code-blocks (both 0 when either is)
    int64_t prec_across, prec_down;
    int64_t cap_across, cap_down;  // most code-blocks across and down one precinct
    int64_t list_capacity;         // entries of each precinct's block list (their product)
};
band_geometry code_block_geometry(const coding_params* p, const channel_params* c, const subband_t* b);

// Partition of every band of every channel of the current tile. With keep_blocks
// 1 the existing code-block arrays are reused; precinct arrays are always new, so
// callers release the old ones first.
void setup_code_blocks(j2k_env* env, coding_params* p, int keep_blocks);
// The same for one channel (the decoder sets a channel up when its first packet
// needs it); a channel without a band list has nothing to partition.
void setup_channel_code_blocks(j2k_env* env, coding_params* p, channel_params* c, int keep_blocks);
// Releases every block's buffers and every precinct list and array.
void cleanup_code_blocks(j2k_env* env, coding_params* p);
// Releases every band's code-block array (before the band lists are released; the
// decoder's arrays lie in the tile memory of coding_params).
void release_code_block_arrays(j2k_env* env, coding_params* p);
// The same two for one channel.
void cleanup_channel_code_blocks(j2k_env* env, coding_params* p, channel_params* c);
void release_channel_code_block_arrays(j2k_env* env, coding_params* p, channel_params* c);
// Releases every precinct list and array (blocks untouched).
void cleanup_precincts(j2k_env* env, coding_params* p);

// The code-block coder and decoder are compiled twice: for any x86-64, and for
// processors with BMI1, BMI2 and LZCNT, whose form runs where the processor has
// them (both give the same bytes and samples). True when that form runs.
bool block_coding_uses_bmi2();
// With true the portable form runs on every processor (tests compare the forms).
void set_portable_block_coding(bool portable);

}  // namespace qxj2k
