/*
 * Sets up and queries image records: j2k_image_init clears a record and then gives it its non-zero
 * defaults, and the row and column counts follow channel 0's subsampling. j2k_new_channels makes
 * channel arrays, and two small helpers serve the file writers: choosing the output buffer and
 * counting digits.
 */
#include "j2k/Image.h"

#include <cstring>

#include "j2k/core/ByteStream.h"

namespace qxj2k {

void j2k_image_init(j2k_image* image)
{
    // Every member is zero first; the lines below set only the members whose default is not zero,
    // so the memset must come before them.
    std::memset(static_cast<void*>(image), 0, sizeof(*image));
    image->first_channel = -1;
    image->progression_order = -1;
    image->max_levels = -1;
    image->layer_count = 1;
    image->error_handling = 1;
    image->selected_tile = -1;
    image->tile_part_index = -1;
    image->colour.enum_colour_space = -1;
    image->jpeg.quality = 75;
    image->jpeg.min_ratio = 1;
    for (auto& stack : image->override_stacks) init_generic_stack(&stack);
    image->coding.options = params_options();
    image->coding.incremental_layer = -1;
    image->progression_units = 1;
    image->colour_level = 1;
    image->colour_value = -1;
    image->mct_values[0] = -1;
    // End column and end row are unbounded, so the decode region covers the whole image until a
    // region is set.
    image->decode_region[1] = image->decode_region[3] = INT32_MAX;
    image->dicom_frame_index = -1;
    image->encoder_progress = -1;
    image->raw_colour_space = 21;
}

namespace {

// Rounds up: 7 over 2 gives 3 + 1 = 4. A divisor of 0 returns a unchanged.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? a / b + (a % b != 0) : a; }

}  // namespace

uint64_t j2k_image_rows(const j2k_image* image)
{
    // Without channel records, or with a subsampling of 0, the divisor is 1. A height of 5 with
    // subsampling 2 gives 3 rows.
    uint64_t sub = image->channel_count && image->channels ? image->channels[0].v_subsampling : 1;
    return ceil_div(image->height, sub ? sub : 1);
}

uint64_t j2k_image_columns(const j2k_image* image)
{
    uint64_t sub = image->channel_count && image->channels ? image->channels[0].h_subsampling : 1;
    return ceil_div(image->width, sub ? sub : 1);
}

j2k_channel* j2k_new_channels(j2k_env* env, uint64_t channel_count)
{
    if (channel_count == 0) return nullptr;
    // Checked before the multiplication so the byte count cannot wrap.
    if (channel_count > SIZE_MAX / sizeof(j2k_channel)) ErrorExit(env, QX_J2K_E_MEMORY);
    auto* channels = static_cast<j2k_channel*>(SafeCallocInternal(env, channel_count * sizeof(j2k_channel)));
    for (uint64_t i = 0; i < channel_count; ++i) channels[i].h_subsampling = channels[i].v_subsampling = 1;
    return channels;
}

uint8_t* writer_output_buffer(j2k_env* env, uint8_t** out, uint64_t* out_length, uint64_t needed)
{
    if (!*out) {
        if (needed > SIZE_MAX) ErrorExit(env, QX_J2K_E_MEMORY);
        *out = static_cast<uint8_t*>(bs_malloc(env, static_cast<size_t>(needed)));
        *out_length = needed;
        return *out;
    }
    // Tested before *out_length is overwritten with needed.
    bool fits = *out_length >= needed;
    *out_length = needed;
    return fits ? *out : nullptr;
}

int decimal_digits(uint64_t x)
{
    int n = 1;
    while (x >= 10) x /= 10, ++n;
    return n;
}

}  // namespace qxj2k
