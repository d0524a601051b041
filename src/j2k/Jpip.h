// JPIP access of the library handle (ISO/IEC 15444-9): the server side cuts the
// input codestream into the pieces JPIP transports, the client side assembles a
// codestream from them. Statuses as the interface's; failures inside the coding
// core leave by the status exception.
#pragma once

#include <cstdint>

#include "j2k/Handle.h"

namespace qxj2k {

// Server side. Copy-out: a null destination takes nothing, a null target receives
// a new tracked block, a caller buffer must be *length bytes long at least (else
// 32 and the needed size in *length); *length receives the size.
int api_jpip_get_main_header(j2k_handle* h, uint8_t** destination, uint64_t* length);
int api_jpip_get_tile_header(j2k_handle* h, int32_t tile, uint8_t** destination, uint64_t* length);
int api_jpip_get_tile_data(j2k_handle* h, int32_t tile, uint8_t** destination, uint64_t* length);
// The precinct data-bin's packets up to the decoded slot's quality level; the
// completeness is 1 when the bin holds every layer of the precinct.
int api_jpip_get_precinct_data(j2k_handle* h, int32_t precinct, uint8_t** destination, uint64_t* length,
                               int32_t* completeness);
int api_jpip_tiles_in_region(j2k_handle* h, uint64_t** list, int32_t* count);
int api_jpip_precincts_in_tile_region(j2k_handle* h, int32_t tile, int32_t** list, int32_t* count);

// Client side.
int api_jpip_set_main_header(j2k_handle* h, const uint8_t* bytes, uint64_t length);
int api_jpip_set_tile_header(j2k_handle* h, int32_t tile, const uint8_t* bytes, uint64_t length);
int api_jpip_set_tile_data(j2k_handle* h, int32_t tile, const uint8_t* bytes, uint64_t length);
int api_jpip_set_precinct_data(j2k_handle* h, int32_t precinct, const uint8_t* bytes, uint64_t length,
                               int32_t completeness);
int api_jpip_reset_new_data(j2k_handle* h);
int api_jpip_new_data_in_image(j2k_handle* h, uint8_t* flag);

}  // namespace qxj2k
