// Tier-1 decoding of one code-block (ISO/IEC 15444-1 Annex D): the block's coded
// bytes are gathered from its quality-layer contributions into codeword segments,
// its coding passes are decoded with the MQ decoder of Annex C (or as raw bits in
// the bypass style) and the reconstructed coefficients are written into the
// channel's coefficient matrix at the block's place in its band: integers for 5/3
// channels (16-bit when the channel's 16-bit flag is set), 16-bit fixed point or
// floats for 9/7 channels.
//
// Damaged data: a wrong segmentation symbol (decoder status 2) or a truncated
// contribution whose decoder has run into the end of its data (status 1) takes back
// the bit-plane being decoded and ends the block; in strict mode either is status
// 24. Running out of data is otherwise silent: missing bytes read as 1 bits.
#pragma once

#include <cstdint>
#include <vector>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

// A piece of a block's coded data (one layer's bytes of one codeword segment) and
// a codeword segment (bytes in the working buffer, passes [first, end)).
struct cb_piece {
    int32_t layer;
    const uint8_t* src;
    int32_t bytes;
    int32_t first_pass;
    int32_t passes;
};
struct cb_segment {
    int32_t start, end;
    int32_t first_pass, end_pass;
};

// Reusable working memory of a decoding thread (tracked blocks, grown on demand).
struct cb_decode_work {
    void* state = nullptr;  // neighbourhood and flag words of the stripe columns
    size_t state_size = 0;
    void* magnitudes = nullptr;  // stored magnitudes, stripe column by stripe column
    size_t magnitude_size = 0;
    void* data = nullptr;  // the block's codeword segments, back to back
    size_t data_size = 0;
    // Pieces of the layer contributions, codeword segments, layer of every pass.
    std::vector<struct cb_piece> pieces;
    std::vector<struct cb_segment> segments;
    std::vector<int32_t> layer_of_pass;
};
void release_decode_work(j2k_env* env, cb_decode_work* work);

// One decoding task (one per code-block). status, when set, receives a status the
// decoder raises instead of the jump (worker threads); work, when set, is reused.
struct decode_job_t {
    j2k_env* env;
    coding_params* params;
    channel_params* channel;
    subband_t* band;
    code_block_t* block;
    int32_t channel_index;
    int32_t magnitude_bytes;  // size of the largest block of the channel, for sizing
    int32_t state_bytes;
    const float* table;     // dequantisation table of the band, or null
    int32_t table_entries;  // its length
    int32_t* status;
    cb_decode_work* work;
};

// Decodes the block of a tracked task record, writes its area of the coefficient
// matrix and frees the record and every buffer it allocated. On the calling thread
// (no status slot) statuses 1, 16 and 24 leave through ErrorExit.
void decode_one_codeblock(decode_job_t* job);

// The same for a task the caller owns; working memory from job->work when set.
// Raises its status (1, 16, 24) through ErrorExit.
void decode_codeblock(const decode_job_t& job);

// Iterator over the code-blocks of a band list (see the implementation).
void setup_next_decode_block(subband_t** cursor, int32_t* band_index, int32_t* block_index, float** tables,
                             subband_t** band_out, code_block_t** block_out, float** table_out);

// Dequantisation table of an irreversible float band: 2^a entries, a = the largest
// (bitplanes - zero_bitplanes + 1) over the band's blocks, built when 1 <= a <= 9;
// null otherwise. Entry v = w * v with w = step / (2 * weight); with a ROI shift s,
// 0 < s < a, entries v >= 2^(s+1) hold w * (v >> s).
float* build_dequantisation_table(j2k_env* env, const subband_t* band, int roi_shift, int32_t* entries);

// Significance contexts (ISO/IEC 15444-1 Table D.1) by the nine neighbourhood bits
// of a sample (bits 0-2 the row above left to right, 3 left, 5 right, 6-8 the row
// below; bit 4 ignored), per band orientation; shared with the block encoder.
extern const uint8_t LL_context_table[512];
extern const uint8_t HL_context_table[512];
extern const uint8_t HH_context_table[512];
// Sign context (Table D.3) by the eight-bit index: from bit 0 up a sign bit and a
// significance bit for the neighbour above, left, right and below. Context number
// in the low four bits, the sign-prediction bit in bit 4.
extern const uint8_t SIGN_CONTEXT_TABLE[256];

}  // namespace qxj2k
