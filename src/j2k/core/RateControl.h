// Rate control of the encoder: the quantiser step of every subband (ISO/IEC
// 15444-1 Annex E), the per-layer targets of a tile from the caller's rate
// targets, and the formation of quality layers by a rate-distortion slope
// threshold per layer (ISO/IEC 15444-1 J.14.3, post-compression rate-distortion
// optimisation).
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/Overrides.h"

namespace qxj2k {

// One rate target of the output options; the newest entry comes first.
struct rate_target {
    int32_t layer;   // -1 = the last layer
    int32_t tile;    // -1 = every tile
    int32_t kind;    // 0 compression ratio, 1 bits per pixel, 2 bytes, 3 PSNR in dB
    float value;     // kinds 0, 1, 3
    uint64_t bytes;  // kind 2
    rate_target* next;
};

enum : int32_t {
    RATE_RATIO = 0,
    RATE_BITRATE = 1,
    RATE_SIZE = 2,
    RATE_PSNR = 3,
};

// log2 of the subband gain of ISO/IEC 15444-1 Table E.1: 1 for HL and LH, 2 for
// HH, 0 otherwise.
int32_t get_subband_Rb_adjustment(int32_t band_type);
// L2 norm of a subband's synthesis basis (filter 1 = 5/3, else 9/7) at level 1..32.
double energy_gain(int filter, int32_t band_type, int32_t level);
// Exponent and mantissa (Annex E) of a float step d for the dynamic range R; the
// step they stand for is stored in *step.
void step_to_exponent_mantissa(float d, int32_t R, int32_t* exponent, int32_t* mantissa, float* step);

// Steps, exponents, mantissas and distortion weights of every band of the tile,
// and the magnitude bit-planes of every code-block. Status 999 for a channel
// whose quantisation style is -1.
void choose_binwidths(j2k_env* env, coding_params* p);
// A target as bits per pixel (dB for PSNR); -2 for no target.
float target_to_bitrate(coding_params* p, rate_target* t);
// Expected output size: -1 without a size target or for a PSNR target, 0 for a
// target of 0, else twice the bytes of the largest bit rate.
int32_t GetTargetSize(coding_params* p, rate_target* first);
// One target per layer of the tile (tracked array of layer-count floats).
float* compute_layer_target_array(j2k_env* env, coding_params* p, int32_t tile);
// Truncation of every code-block for the current layer at slope threshold lambda;
// (estimated rate - target) / target.
double select_layer_from_lambda(coding_params* p, double lambda);
double select_layer_from_lambda_psnr(coding_params* p, double lambda);
// Forms all layers; returns the most passes a code-block of a channel with
// termination on each pass or bypass adds to one layer (at least 1).
int32_t layerize_codeblocks(j2k_env* env, coding_params* p);
void layerize_codeblocks_LRCP(j2k_env* env, coding_params* p, int32_t layer);

// Bytes of the tile's code-block data included in layers 0 .. layer.
int64_t included_data_bytes(const coding_params* p, int32_t layer);

}  // namespace qxj2k
