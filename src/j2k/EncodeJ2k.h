// JPEG 2000 encoding driver: turns the decoded image of a library handle into a
// codestream under the output record's options, tile by tile (tile loading,
// multi-component and wavelet transforms, code-block set-up, quantisation,
// code-block coding, layer formation, packet headers, codestream writing), into
// memory, a memory-mapped file or the caller's output callback; or, for the
// downsampled output, reduces the image to the lowest band of its transform.
#pragma once

#include "j2k/Image.h"
#include "j2k/OutputDispatch.h"

namespace qxj2k {

// No result; failures leave through the error exit. The codestream lands in the
// output record's data and data_length (or in the caller's buffer installed there:
// a buffer that is too short is left untouched and data_length receives the needed
// length). Status 203 for options the codestream cannot carry (see
// CodestreamWriter.h) and for impossible encoder parameters: no channel, an empty
// image, code-block exponents outside 2..10 or summing above 12, more than 32
// levels, tiles that do not meet the image.
void internal_encode_j2k(j2k_env* env, const j2k_encode_args* args, j2k_image* input, j2k_image* decoded,
                         j2k_image* output, j2k_image* roi);

// Releases what a codestream written one layer per call keeps in the output
// record between its calls (when it is abandoned before its last layer).
void release_incremental_encoding(j2k_env* env, j2k_image* output);

// Checks the encoder parameters of an output record against an image (the table
// of impossible parameters above); status 203 (999 for an empty image).
void check_encoder_parameters(j2k_env* env, const j2k_image* decoded, const j2k_image* output);

}  // namespace qxj2k
