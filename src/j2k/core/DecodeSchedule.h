// Tier-1 decoding of every code-block of the current tile: dequantisation tables
// for the irreversible float bands, then the blocks, on the calling thread or on a
// bounded pool of worker threads.
#pragma once

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

// Decodes every code-block of every channel that has a coefficient matrix. With a
// worker-thread count of 2 or more, that many threads (the calling one included)
// share the blocks; a status a worker meets (1, 16, 24) stops the others from
// taking further blocks and is raised on the calling thread after the join, the
// first in block order. With fewer than 2 workers the blocks run in order on the
// calling thread.
void decode_codeblocks(j2k_env* env, coding_params* p);

}  // namespace qxj2k
