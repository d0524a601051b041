// Transform drivers of a tile: the wavelet levels of every channel (forward for the
// encoder, inverse for the decoder), the subband list that says where each band's
// coefficients lie in the in-place matrix and what it weighs, precinct counts, the
// precincts that meet a decoding region, and the wavelet along the channel axis.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

struct code_block_t;
struct precinct_blocks_t;

struct subband_t {
    subband_t* prev;
    subband_t* next;
    int32_t type;  // BAND_HEAD, BAND_LL, BAND_LH, BAND_HL, BAND_HH
    int32_t height;
    int32_t width;
    int32_t level;  // 1 = finest; LL carries the level count; head 0
    int32_t row_step;
    int32_t col_step;
    int32_t first_row;  // index in the coefficient matrix
    int32_t first_col;
    float step;  // quantiser step size
    float distortion_weight;
    int32_t exponent;
    int32_t mantissa;
    float weight;  // gain of the band
    int32_t cb_across;
    int32_t cb_down;
    int32_t cb_count;
    code_block_t* code_blocks;
    int32_t prec_across;
    int32_t prec_down;
    int32_t prec_count;
    precinct_blocks_t* precincts;
};

// Weights of the fixed-point 9/7 bands, rows 0..32 of {LL, HL, LH, HH}.
extern const float scaling_factors_97[33][4];

void transform_analysis(j2k_env* env, coding_params* p);
void transform_synthesis(j2k_env* env, coding_params* p);
class WorkerPool;
// The same with every level's rows, then its columns, shared among the threads of
// the pool.
void transform_synthesis_parallel(j2k_env* env, coding_params* p, WorkerPool* pool);
subband_t* make_subband_list(j2k_env* env, coding_params* p, int32_t channel, bool decoding = false);
// kind 2 = encoder, 3 = decoder.
subband_t* make_subband_list_ZS_FXPT(j2k_env* env, coding_params* p, int32_t channel, int kind);
// Releases a channel's subband list with the code-block arrays of its bands.
void free_subband_list(j2k_env* env, channel_params* c);
// counts: one row per channel, one column per resolution (0 = lowest).
void set_num_precincts(coding_params* p, int32_t** counts);
// Precincts of the current tile that meet the decoding region; with ids, a new
// tracked array of their precinct data-bin identifiers (ISO/IEC 15444-9).
void get_precincts_in_region(j2k_env* env, coding_params* p, int32_t* count, uint32_t** ids);
void** map_2d_buffer(j2k_env* env, void* buffer, size_t rows, size_t columns, size_t element);
void forward_multi_comp_xform(j2k_env* env, coding_params* p);
void inverse_multi_comp_xform(j2k_env* env, coding_params* p);

// Channel tile rectangle on the channel's own grid.
struct channel_rect {
    int64_t x0, y0, x1, y1;
};
channel_rect channel_tile_rect(const coding_params* p, const channel_params* c);
// One band of the channel's tile as its subband list holds it (type, level, steps,
// size, first position), without the list: level 1 is the finest, the LL band has
// the channel's level count.
subband_t band_shape(const coding_params* p, const channel_params* c, int level, int32_t type);

}  // namespace qxj2k
