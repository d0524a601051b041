// The JPEG 2000 library handle behind qx_j2k_*: four image records (the encoded
// input, the decoded image with its selectors, the output options with the output
// last produced, the region-of-interest mask), the error and memory context, and
// the handle-wide options.
//
// The handle block comes from the caller's allocator (or malloc); its C++ members
// (the context's mutex and live-block set) are constructed in place at creation
// and destroyed by handle_destroy. Every block the handle allocates afterwards is a
// tracked block of the context.
#pragma once

#include <cstdint>

#include "j2k/Image.h"
#include "j2k/core/J2kEnv.h"

namespace qxj2k {

constexpr uint64_t J2K_HANDLE_MAGIC = 0x452a22eb;
constexpr uint32_t J2K_VERSION_NUMBER = 3210800;
extern const char kJ2kVersionText[];

// Statuses of the interface that the lower layers do not raise themselves.
enum : int {
    QX_J2K_E_NULL_ARGUMENT = 9,
    QX_J2K_E_INVALID_HANDLE = 30,
    QX_J2K_E_FILE_OPEN = 100,
    QX_J2K_E_FILE_READ = 102,
    QX_J2K_E_FILE_WRITE = 103,
    QX_J2K_E_NOT_J2K_INPUT = 110,
    QX_J2K_E_NO_INPUT = 111,
    QX_J2K_E_NO_ICC_PROFILE = 205,
    QX_J2K_E_ICC_PROFILE_PRESENT = 206,
    QX_J2K_E_NO_ESTIMATE = 208,
    QX_J2K_E_INPUT_RELEASED = 212,
    QX_J2K_E_JPEG_LIBRARY = 300,
    QX_J2K_E_JPEG_OPTION = 303,
    QX_J2K_E_NO_RESOLUTION = 501,
};

struct j2k_handle {
    uint64_t magic;
    j2k_image input;
    j2k_image decoded;
    j2k_image output;
    j2k_image roi_mask;
    j2k_env env;
    int32_t codestream_mode;  // internal option 1: -1/0 float, 1 fixed point
    uint64_t flags;           // bit 0: tiles read from a mapped input; bit 1: mapped output file
    int64_t worker_threads;   // internal option 4
    uint8_t keep_input;       // internal option 5
};

// Creates a handle whose blocks come from the pair (both given) or from malloc.
// 0 and the handle, or 1.
int handle_create(j2k_handle** out, void* user_data, j2k_alloc_callback allocate, j2k_free_callback release);
// Releases everything of the handle and the handle; 1 when a guard word was found
// damaged (the handle then stays).
int handle_destroy(j2k_handle* h);

// Releases everything the record owns and restores its defaults. Members that a
// reset keeps (rotation, resolution, image origin, capability, header option word,
// raw layout, DICOM output options, output callback) keep their values.
void internal_reset_image(j2k_env* env, j2k_image* image);
// Releases only the image the record holds (path, data, channel planes and records,
// progression byte counts, TIFF tags); options stay.
void internal_free_image(j2k_env* env, j2k_image* image);
// Releases a tracked block; blocks the handle does not track are left alone.
void free_if_tracked(j2k_env* env, void* block);

void reset_all_options(j2k_handle* h);
void input_reset_options(j2k_handle* h);
void output_reset_options(j2k_handle* h);

// Layer count and slope thresholds of the output record (the encoder's options).
void set_output_layer_count(j2k_env* env, j2k_image* output, int32_t count);
// Grows the slope array to n + 1 entries (new entries -1).
void grow_layer_slopes(j2k_env* env, j2k_image* output, int32_t n);

}  // namespace qxj2k
