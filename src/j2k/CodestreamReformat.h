// Output straight from a JPEG 2000 input, in the codestream domain: the input
// codestream is parsed with the decoded record's selections and what they keep is
// written again as a codestream, then wrapped as JP2 or a PDF page when the output
// type asks for it. No sample is decoded.
#pragma once

#include "j2k/Image.h"

namespace qxj2k {

// input: the JPEG 2000 input (codestream or JP2; data from codestream_offset to
// data_length); decoded: the selections (max_levels resolution level, -1 becomes 1;
// resolution_value; progression_units; layer_count quality level; colour_level and
// colour_value; decode_region; selected_tile; channel range; error_handling), and
// afterwards decoder_status and bytes_read; output: type QX_J2K_TYPE_J2K, _JP2 or
// _PDF with its writer options (progression order, SOP, EPH, PLT, TLM). On return
// the output holds the encoded data, its height, width and channels, and no
// comments. Without any selection or writer option the input's codestream is
// taken byte for byte (only wrapped when the output type asks for it). Failures
// leave by the status exception.
void internal_reformat_image(j2k_env* env, j2k_image* input, j2k_image* decoded, j2k_image* output);

// Length of the input's codestream: from codestream_offset to the end of the data,
// or of the 'jp2c' box that holds it in a JP2 file.
uint64_t input_codestream_length(const j2k_image* in);

}  // namespace qxj2k
