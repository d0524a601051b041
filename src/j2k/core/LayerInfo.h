// Layer information of the packet decoder: the inclusion and zero-bit-plane tag
// trees and the passes-so-far counts of a precinct carry over from one layer's
// packet to the next. Before every packet header that is not empty the tile
// decoder selects the precinct's state here (creating it when needed) and keeps it
// for as long as the progression order can return to the precinct (an empty packet
// reads and changes nothing of it):
//   - RPCL, PCRL, CPRL (a precinct's layers are consecutive): one set, rebuilt at
//     every layer-0 packet and at the first packet of another precinct;
//   - LRCP and POC-governed tiles: one set per precinct of the tile;
//   - RLCP: one set per precinct of the current resolution.
// The packet-header decoder reads the selected trees and counts. Everything lives
// for one tile and is released with the packet-header decoder.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/PacketHeaders.h"

namespace qxj2k {

// Selects the state of (channel, resolution, precinct) for a packet of `layer`
// under the progression order (0 LRCP .. 4 CPRL). first_channel: the channel is 0
// or the first of the caller's channel range.
void LayerInfoController(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t order, int32_t layer,
                         int32_t channel, int32_t channel_count, int32_t resolution, int32_t most_levels,
                         int32_t precinct, int32_t first_channel);
// The same for tiles governed by progression changes: one set per precinct.
void LayerInfoControllerPOC(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t order, int32_t layer,
                            int32_t channel, int32_t channel_count, int32_t resolution, int32_t most_levels,
                            int32_t precinct);

// Rebuilds the single set for the precinct (fresh trees, zero counts).
void SetLayerInfo(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
                  int32_t precinct);
// Finds (or creates) the precinct's set in the per-precinct cache and selects it.
void SetLayerInfoLRCP(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
                      int32_t precinct);
// The same, keeping only the sets of the current resolution.
void SetLayerInfoRLCP(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
                      int32_t precinct);
// Frees the single set's trees.
void DeleteNominalLayerInfo(j2k_env* env, packet_header_decoder_t* d);
// Frees every set of the cache.
void DeleteLayerInfoLRCP(j2k_env* env, packet_header_decoder_t* d);

}  // namespace qxj2k
