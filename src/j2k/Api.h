// The engine behind qx_j2k_*: input set-up, decoding, output production and the
// option setters, each working on a live handle inside an entry (failures leave
// through ErrorExit; the boundary returns the status).
#pragma once

#include <cstdint>

#include "j2k/Handle.h"

namespace qxj2k {

// ---- Input set-up ----
int api_set_input_image(j2k_handle* h, const uint8_t* data, uint64_t length);
int api_set_input_image_type(j2k_handle* h, int32_t type, const uint8_t* data, uint64_t length);
int api_set_input_image_raw_ex(j2k_handle* h, const uint8_t* data, uint64_t height, uint64_t width, uint64_t channels,
                               int32_t stored_bpp, int32_t bpp, int32_t interleaved);
int api_set_input_image_raw_extended(j2k_handle* h, const uint8_t* data, uint64_t height, uint64_t width,
                                     uint64_t channels, int32_t stored_bpp, int32_t bpp, int32_t top_bit,
                                     uint8_t interleaved, uint8_t channel_flag);
// Stored bits per pixel of qx_j2k_set_input_image_raw: each channel's share rounded
// up to whole bytes.
int32_t raw_stored_bits(int32_t bpp, uint64_t channels);
int internal_set_input_raw_information_ex(j2k_handle* h, uint64_t height, uint64_t width, uint64_t channels,
                                          int32_t stored_bpp, int32_t bpp, uint8_t packing, int32_t interleaved,
                                          uint8_t channel_flag);
int api_set_input_raw_channel(j2k_handle* h, int32_t channel, const uint8_t* data, uint64_t length);
int api_set_input_raw_channel_bpp(j2k_handle* h, int32_t channel, int32_t bits);
int api_set_input_raw_channel_subsampling(j2k_handle* h, int32_t channel, uint32_t vertical, uint32_t horizontal);
int api_set_input_raw_region(j2k_handle* h, uint64_t row, uint64_t column, uint64_t height, uint64_t width,
                             uint64_t channels, const uint8_t* data, int32_t interleaved);
int api_set_input_image_file(j2k_handle* h, const char* path, int32_t type);
// variant 0 plain (stored bits = bits), 1 explicit stored bits, 2 with the top bit
// position and channel flag.
int api_set_input_image_file_raw(j2k_handle* h, const char* path, uint64_t height, uint64_t width, uint64_t channels,
                                 int32_t stored_bpp, int32_t bpp, int32_t interleaved, int variant, int32_t top_bit = 0,
                                 uint8_t channel_flag = 0);
int api_get_input_image_resolution(j2k_handle* h, int32_t* unit, uint64_t* x_numerator, uint64_t* x_denominator,
                                   uint64_t* y_numerator, uint64_t* y_denominator);

// Tile-parts of a JPEG 2000 input (index below the TLM count) and the TIFF
// directory's strip and resolution values.
int api_get_tilepart_info(j2k_handle* h, int32_t index, uint64_t* position, uint64_t* length, int32_t* tile);
int api_get_tif_info(j2k_handle* h, uint32_t* strip_count, uint64_t* strip_position, int32_t* big_endian);
int api_get_tif_resolution_info(j2k_handle* h, uint32_t* unit, uint64_t* x_numerator, uint64_t* x_denominator,
                                uint64_t* y_numerator, uint64_t* y_denominator);

// Reads a whole file (or its first probe bytes when probe is non-zero) into a
// tracked block. 100 when it cannot be opened or is empty, 102 for a short read.
uint8_t* internal_load_file(j2k_env* env, const char* path, uint64_t probe, uint64_t* length, uint64_t* file_size);

// ---- Decoding ----
// Decodes the input record into the decoded record. Returns non-zero when the
// decoder produced the output itself.
int internal_decode_image(j2k_handle* h, j2k_image* output, uint8_t* raw_buffer, uint64_t raw_length);
// Decodes the record's JPEG input (its header read) into the decoded record.
void internal_decode_jpg(j2k_env* env, j2k_image* input, j2k_image* decoded);

// ---- Output ----
int internal_j2k_output_param_validate(j2k_handle* h, int32_t type);
int api_get_output_image(j2k_handle* h, uint8_t** buffer, uint64_t* length);
int api_get_output_image_raw_ex(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* height, uint64_t* width,
                                uint64_t* channels, uint64_t* bpp, int32_t stored_bpp, uint8_t interleaved);
int api_get_output_image_file(j2k_handle* h, const char* path, int32_t type, bool typed);
int api_get_output_image_file_raw(j2k_handle* h, const char* path, uint64_t* height, uint64_t* width,
                                  uint64_t* channels, uint64_t* bpp, uint8_t interleaved);
int api_get_downsampled_image_raw(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* height, uint64_t* width,
                                  uint64_t* channels, uint64_t* bpp, uint8_t interleaved, int32_t levels);
bool output_type_accepted(int32_t type);
// The next piece of a layer-by-layer codestream output; state 1 while layers remain, 2 after the last.
int api_get_output_tile_part(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* state);
// The input's reconstructed components (decoded type 145 to 148), handed over or copied.
int api_get_output_internal_raw(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* height, uint64_t* width,
                                uint64_t* channels, uint8_t* depth, uint64_t* type);

// ---- Options ----
int api_set_rate_target(j2k_handle* h, int32_t tile, int32_t layer, int32_t kind, float value, uint64_t bytes);
int api_get_layer_psnr_estimate(j2k_handle* h, int32_t layer, float* out);
int api_push_override(j2k_handle* h, int list, int32_t tile, int32_t channel, const int32_t* values, int count,
                      const uint8_t* bytes, float real);
int api_add_precinct(j2k_handle* h, int32_t tile, int32_t channel, int32_t level, int32_t height_exp,
                     int32_t width_exp);
int api_roi_from_raw(j2k_handle* h, const uint8_t* bytes, uint64_t height, uint64_t width, int32_t bpp);
// The mask from an encoded image (type 0: detected) or a file read whole (a raw
// file holds height x width bytes).
int api_roi_from_image(j2k_handle* h, const uint8_t* bytes, uint64_t length, int32_t type, const char* path);
int api_roi_from_file_raw(j2k_handle* h, const char* path, uint64_t height, uint64_t width, int32_t bpp);
int api_roi_add_shape(j2k_handle* h, int32_t shape, int32_t x, int32_t y, int32_t width, int32_t height);
int api_add_comment(j2k_handle* h, const uint8_t* bytes, int32_t type, uint32_t length, int32_t place);
int api_add_metadata_box(j2k_handle* h, int32_t kind, const uint8_t* bytes, uint64_t length, const uint8_t* uuid,
                         uint64_t uuid_length);
int api_set_icc_profile(j2k_handle* h, const uint8_t* profile, uint64_t length);
int api_set_component_registration(j2k_handle* h, uint32_t channel, uint16_t x, uint16_t y);

// 1 when the record's options leave a JPEG 2000 image unchanged.
int NoJ2KChangeParameter(const j2k_image* image);

}  // namespace qxj2k
