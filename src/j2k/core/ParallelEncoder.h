// Coding of every code-block of the current tile, on the calling thread or on a
// bounded set of workers, with the rate-distortion slope histogram from which the
// slope threshold is derived that lets the code-block coder stop passes the rate
// target will not keep.
//
// Workers: with a worker-thread count T >= 2 the call starts T - 1 threads that
// live for the whole call and, together with the calling thread, take the
// code-blocks of one channel after another from a shared counter (no thread per
// code-block). A failure inside a worker (an allocation, say) is captured there;
// the calling thread raises the first such status once every worker of the batch
// has stopped, so no worker still runs on records the error path releases.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

// Codes the code-blocks of every band of every channel of the current tile for the
// given layer (the target layer is the last layer unless the tile is written layer
// by layer). Adds each channel's distortion decrease to its available_distortion
// and sets each channel's ROI shift when the tile carries a ROI mask.
void encode_codeblocks(j2k_env* env, coding_params* p, int32_t layer);

// Slope threshold of a histogram: the lower edge of the first bin (from the top)
// at which the bytes so far exceed target bits per pixel x samples / 8; the
// current threshold when the budget holds everything.
double slope_threshold(const uint64_t* histogram, uint64_t samples, float target, double current);

}  // namespace qxj2k
