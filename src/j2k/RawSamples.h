// Raw sample output of the JPEG 2000 library: replication of subsampled channels
// to the common subsampling (upsample), repacking of one channel between
// container widths and byte orders (copy_bit_data_1channel), and the two raw
// output types: planar (all samples of channel 0, then channel 1, ...) and
// interleaved (pixel by pixel).
//
// Byte orders: 0 and 1 store multi-byte samples least significant byte first, 2
// most significant byte first.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Channels subsampled more than the common factors (the greatest common divisors
// of all channels' factors) are replicated to them; channels deeper than 16 bits
// are refused with status 201 (their samples are not replicated).
void upsample(j2k_env* env, j2k_image* image);

// Repacks count samples of one channel; both cursors advance; the result is the
// advanced source cursor. Nothing happens unless the depth bytes are equal and
// both containers hold the depth.
const uint8_t* copy_bit_data_1channel(const uint8_t* source, uint64_t count, uint8_t source_depth, uint8_t source_bits,
                                      uint8_t source_shift, int source_order, uint8_t** destination,
                                      uint8_t destination_depth, uint8_t destination_bits, int destination_order,
                                      int read_mode);

// Raw outputs of the decoded image into the output record (its data and length,
// size, channel count and channel records). requested_bpp 0 keeps each channel's
// own depth in whole bytes; otherwise the bits per pixel are split over the
// channels (the first ones one bit more). Statuses: 999 without channel records,
// 32 for a caller buffer that is too short (its needed length is stored first),
// 203 for a request that leaves a channel a container below its depth.
void internal_encode_raw_noninterleaved(j2k_env* env, j2k_image* decoded, j2k_image* output, int requested_bpp);
void internal_encode_raw_interleaved(j2k_env* env, j2k_image* decoded, j2k_image* output, int requested_bpp);

}  // namespace qxj2k
