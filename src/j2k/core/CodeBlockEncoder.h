// Tier-1 coder of ISO/IEC 15444-1 Annex D for one code-block: quantises the block's
// wavelet coefficients into sign and magnitude, codes the bit-planes in the three
// passes (significance propagation, magnitude refinement, cleanup) with the MQ
// coder (or raw bits in bypass segments), and records for every pass the
// estimated distortion decrease, the bytes it adds to the shortest safe
// truncation point and the rate-distortion slope. Rate control chooses
// truncation points from these records.
//
// A block may stop early when enough of its passes fall below the slope threshold
// of its task; in the layer-by-layer mode it is then resumed by a later call.
// Runs on the calling thread or on a worker of the code-block pool; everything it
// touches is the block's own except the shared accounting (under the task's lock).
#pragma once

#include <cstdint>
#include <mutex>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

// Slope histogram of the code-block coding of one call: bytes of coded passes by
// slope bin, bin 0 at slope 2^-40 and bin 8191 near 2^40 on a logarithmic scale.
constexpr int SLOPE_BINS = 8192;
constexpr double SLOPE_BIN_SCALE = 55.45177459716797;  // 80 ln 2 in single precision

// Shared accounting of the blocks coded in one call (Part of the task).
struct encode_accounting {
    uint64_t histogram[SLOPE_BINS];  // kept only where 'slopes' is set
    bool slopes;
    uint64_t samples;   // width x height of the blocks coded so far
    double distortion;  // distortion decrease of the current channel's blocks
    std::mutex lock;    // held for the updates when workers run
};

struct encode_job_t {
    j2k_env* env;
    coding_params* params;
    channel_params* channel;
    subband_t* band;
    code_block_t* block;
    int32_t index;                 // in the band
    const uint8_t* context_table;  // significance contexts of the band's orientation
    int32_t layer;
    double threshold;  // slope threshold when the task was made (0 = none)
    encode_accounting* accounting;
    int32_t threads;  // 1: no locking
    int32_t need_rd;  // 0: every pass is kept, distortions are not estimated
};

// Significance context tables (ISO/IEC 15444-1 Table D.1), indexed by the nine
// bits of a sample's 3 x 3 neighbourhood (row above in bits 0-2, own row 3-5,
// row below 6-8; left, self, right), the sample's own bit ignored.
extern const uint8_t LL_context_table[512];
extern const uint8_t LH_context_table[512];
extern const uint8_t HL_context_table[512];
extern const uint8_t HH_context_table[512];
// The table of a band type (BAND_LL, BAND_LH: LL table; BAND_HL; BAND_HH).
const uint8_t* context_table_for(int32_t band_type);

// Codes (or resumes, or only accounts for) the task's block. Returns 0. Allocation
// failures leave through the error exit: on a worker thread the caller runs it
// inside j2k_capture_status.
int encode_one_codeblock(encode_job_t* job);

// Makes the valid slopes of a block strictly decreasing (convex hull of its
// truncation points), merging records that add no bytes.
void smooth_cb_slope(code_block_t* cb);

// Left shift of a channel's samples before the 16-bit fixed-point 9/7 transform:
// samples of fewer than 12 bits are raised to 12 bits, the range the transform's
// per-level shifts keep inside 16 bits.
inline int fixed_point_prescale(const channel_params* c)
{
    const int depth = c->second_depth & 0x7F;
    return depth < 12 ? 12 - depth : 0;
}

// Histogram bin of a slope.
int slope_bin(double slope);
// Lower edge of a bin.
double bin_slope(int bin);

// Distortion tables (8192 = 1.0 in units of the current bit-plane's step).
extern const int32_t fs_lossy_table[64];
extern const int32_t fs_lossless_table[64];
extern const int32_t fm_lossy_table[256];
extern const int32_t fm_lossless_table[256];

}  // namespace qxj2k
