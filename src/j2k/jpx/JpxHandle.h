// The box-library handle behind qx_jpx_*: the tree read from an input, navigation,
// fields, added and deleted boxes, and the outputs (the rendered tree, or a picture
// composed from the file's codestreams through the JPEG 2000 library).
#pragma once

#include <cstdint>

#include "j2k/jpx/JpxBox.h"

namespace qxj2k {

constexpr uint64_t JPX_MAGIC = 0x6de7fb61;
constexpr uint32_t JPX_VERSION_NUMBER = 1000200;
extern const char kJpxBanner[];

// The JPEG 2000 library as the picture output uses it (the qx_j2k_* entries of the
// same names). Registered by the library's interface; without it picture outputs
// answer 999.
struct jpx_j2k_api {
    int (*create)(void** handle);
    int (*destroy)(void* handle);
    int (*set_input_image)(void* handle, const uint8_t* data, uint64_t length);
    int (*get_input_image_info)(void* handle, uint64_t* width, uint64_t* height, uint64_t* bits_per_pixel,
                                uint64_t* channels);
    int (*get_input_j2k_tile_info)(void* handle, uint64_t* tile_width, uint64_t* tile_height, uint64_t* tile_x,
                                   uint64_t* tile_y, uint64_t* image_x, uint64_t* image_y);
    int (*set_input_j2k_region_level)(void* handle, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1);
    int (*set_input_j2k_resolution_level)(void* handle, int32_t level, uint32_t mode);
    int (*set_input_j2k_quality_level)(void* handle, int32_t level);
    int (*set_output_type)(void* handle, int32_t type);
    int (*get_output_image)(void* handle, uint8_t** buffer, uint64_t* length);
    int (*get_output_image_file)(void* handle, const char* path);
    int (*set_input_image_raw)(void* handle, const uint8_t* samples, uint64_t height, uint64_t width, uint64_t channels,
                               uint64_t bits_per_pixel, int interleaved);
    int (*free)(void* handle, void* buffer);
};
void jpx_set_j2k_api(const jpx_j2k_api* api);
const jpx_j2k_api* jpx_get_j2k_api();

struct jpx_handle {
    uint64_t magic;
    jpx_env env;
    jpx_box* root;
    int32_t last_id;
    jpx_bs* input;
    uint64_t region_x0, region_x1, region_y0, region_y1;
    int32_t resolution_level;
    uint32_t resolution_mode;
    int32_t quality_level;
    uint32_t output_type;
    jpx_allocator allocator;  // the caller's record (untracked)
    // The tree's boxes by id (ids 0 .. by_id_count - 1; null for a deleted one), so
    // that a lookup costs no walk of the tree. From the caller's allocator, not
    // tracked: a failing call leaves it as it was.
    jpx_box** by_id;
    uint64_t by_id_count, by_id_capacity;
};

// Engine operations; each runs inside an entry (jpx_call_entry) and returns 0 or a
// status, or leaves through JPX_ErrorExit.
void jpx_delete_tree(jpx_handle* h);
int jpx_read_input(jpx_handle* h, const uint8_t* data, uint64_t length, const char* path);
jpx_box* jpx_find(jpx_handle* h, uint32_t id);
// The box of the type with the smallest id greater than after_id; null when none.
jpx_box* jpx_find_next_of_type(jpx_handle* h, uint32_t type, uint32_t after_id);
// Releases the id index (the handle's end).
void jpx_drop_index(jpx_handle* h);
int jpx_add_box(jpx_handle* h, uint32_t type, uint32_t reference, uint32_t position, uint32_t* new_id);
int jpx_delete_box(jpx_handle* h, uint32_t id);
int jpx_get_box_buffer(jpx_handle* h, uint32_t id, uint64_t* length, uint8_t** buffer);
int jpx_output_image(jpx_handle* h, uint8_t** buffer, uint64_t* length, const char* path);
bool jpx_output_type_accepted(uint32_t type);

}  // namespace qxj2k
