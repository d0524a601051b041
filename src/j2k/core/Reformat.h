// Codestream reformatting in the codestream domain: a codestream is read in the
// reformat parse mode with the decoder's selections (resolution reduction, fewer
// layers, fewer components or a channel range, a region, one tile) and what they
// keep is written again as a new codestream by the codestream writer, without an
// inverse wavelet transform: the kept packets are re-formed from the code-block
// contributions that the parse attached.
#pragma once

#include <cstdint>

#include "j2k/core/ByteStream.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/J2kEnv.h"

namespace qxj2k {

// Options of the written codestream; -1 (255 for the markers) keeps the input's.
struct reformat_options {
    int32_t progression_order = -1;  // 0 LRCP .. 4 CPRL
    uint8_t sop = 255;
    uint8_t eph = 255;
    int32_t plt = -1;           // packet-length segments
    int32_t tlm = -1;           // tile-part lengths in the main header
    int32_t color_option = -1;  // three output components: 0 or 1 replaces the colour transform flag
};

// Reads data[0 .. length) with the selections preset in `in` (a zeroed record after
// decode_selection_defaults) and appends the reformatted codestream, EOC included,
// to `out`. Statuses of the parser and of the writer; 203 when a resolution
// reduction would need a component subsampling above 255.
void reformat_codestream(j2k_env* env, const uint8_t* data, uint64_t length, coding_params* in,
                         const reformat_options& options, bytestream* out);

// Reformat parse mode, after the tile's packets have been read: writes the tile into
// the output codestream (in->reformat_output, in->reformat_stream).
void reformat_data(j2k_env* env, coding_params* p);

}  // namespace qxj2k
