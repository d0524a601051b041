/*
 * Manages what image records own and the life of the library handle. Release helpers each clear
 * one area of a record, resetting pointers and counts once their blocks are freed.
 * internal_free_image drops only the held image, while internal_reset_image drops everything and
 * restores defaults, carrying a fixed set of options across. The reset_* functions apply this to
 * the handle's four records. handle_create builds the handle from the caller's allocator,
 * constructs its context in place and starts the compression system; handle_destroy undoes those
 * steps in reverse.
 */
#include "j2k/Handle.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "j2k/EncodeJ2k.h"
#include "j2k/Tiff.h"
#include "j2k/core/Arrays.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/Markers.h"
#include "j2k/core/RateControl.h"

namespace qxj2k {

const char kJ2kVersionText[] = "Quelix Quelix J2K Library, version 3.21.8 r164470";

// Only the lookup holds the mutex; the free runs after it is released. Null and untracked pointers
// are ignored, so the release helpers can pass any member pointer.
void free_if_tracked(j2k_env* env, void* block)
{
    if (!block) return;
    bool live;
    {
        std::lock_guard<std::mutex> lock(env->mutex);
        live = tracked_live(env->blocks, block, J2K_GUARD_LIVE);
    }
    if (live) SafeFreeInternal(env, block);
}

namespace {

void release_data(j2k_env* env, j2k_image* image)
{
    // A mapped file is unmapped. Owned data goes back to the context if tracked, or otherwise to
    // the caller's output release when both output callbacks are set. Borrowed data is left alone,
    // but every field is still cleared.
    if (image->mapping.fd || image->mapping.address) {
        internal_release_memory_mapped_file_UNIX(env, &image->mapping, image->mapping.mapped_size, 0);
    } else if (image->data && !image->data_borrowed) {
        // Outputs made through the caller's output allocator go back to it.
        bool tracked;
        {
            std::lock_guard<std::mutex> lock(env->mutex);
            tracked = tracked_live(env->blocks, image->data, J2K_GUARD_LIVE);
        }
        if (tracked)
            SafeFreeInternal(env, image->data);
        else if (env->output_allocate && env->output_release)
            env->output_release(env->output_user_data, image->data);
    }
    image->data = nullptr;
    image->data_length = 0;
    image->data_borrowed = 0;
    image->codestream_offset = 0;
}

void release_channels(j2k_env* env, j2k_image* image)
{
    if (image->channels) {
        // Borrowed planes stay with their owner, yet the channel record array is always freed.
        if (!image->samples_borrowed)
            for (uint64_t c = 0; c < image->channel_count; ++c) free_if_tracked(env, image->channels[c].samples);
        free_if_tracked(env, image->channels);
    }
    image->channels = nullptr;
    image->channel_count = 0;
    image->samples_borrowed = 0;
    image->loaded_flag = 0;
}

void release_colour(j2k_env* env, j2k_colour* c)
{
    free_if_tracked(env, c->palette);
    c->palette = nullptr;
    c->palette_wide = 0;
    free_if_tracked(env, c->palette_depths);
    c->palette_depths = nullptr;
    free_if_tracked(env, c->icc_curves);
    c->icc_curves = nullptr;
    c->icc_curve_entries = 0;
    if (c->colorant_matrix) Free2D(env, c->colorant_matrix);
    c->colorant_matrix = nullptr;
    free_if_tracked(env, c->channel_definitions);
    c->channel_definitions = nullptr;
    c->channel_definition_count = 0;
    // Each box's contents are freed before the box array that points to them.
    for (int32_t i = 0; i < c->box_count; ++i) free_if_tracked(env, c->boxes[i].contents);
    free_if_tracked(env, c->boxes);
    c->boxes = nullptr;
    c->box_count = 0;
    free_if_tracked(env, c->icc_profile);
    c->icc_profile = nullptr;
    c->icc_length = 0;
    c->icc_unusable = 0;
    // -1 marks that no enumerated colour space is set.
    c->enum_colour_space = -1;
    c->codestream_box_count = 0;
    c->palette_entries = c->palette_columns = 0;
    c->component_mapping_length = 0;
    c->ipr_flag = 0;
}

void release_coding(j2k_env* env, j2k_image* image)
{
    j2k_coding_options& co = image->coding;
    release_incremental_encoding(env, image);
    // next is read before the node is freed; the rate target list below is walked the same way.
    for (precinct_request* r = co.precinct_requests; r;) {
        precinct_request* next = r->next;
        free_if_tracked(env, r);
        r = next;
    }
    co.precinct_requests = nullptr;
    free_if_tracked(env, co.layer_psnr_estimates);
    free_if_tracked(env, co.layer_distortions);
    free_if_tracked(env, co.layer_targets);
    free_if_tracked(env, co.layer_slopes);
    co.layer_psnr_estimates = nullptr;
    co.layer_distortions = nullptr;
    co.layer_targets = nullptr;
    co.layer_slopes = nullptr;
    co.result_layers = 0;
    co.result_binwidth_scale = 0;
    free_coding_style_list(env, &co.saved_coding_styles);
    free_quantization_list(env, &co.saved_quantizations);
    params_options& o = co.options;
    for (rate_target* t = o.rate_targets; t;) {
        rate_target* next = t->next;
        free_if_tracked(env, t);
        t = next;
    }
    o.rate_targets = nullptr;
    free_if_tracked(env, o.slope_thresholds);
    o.slope_thresholds = nullptr;
    free_if_tracked(env, o.registration);
    o.registration = nullptr;
}

void release_jpip(j2k_env* env, j2k_image* image)
{
    if (image->jpip_entries) {
        for (int32_t t = 0; t < image->jpip_tiles; ++t) {
            jpip_precinct_bin* bins = image->jpip_entries[t];
            if (!bins) continue;
            // Each tile's bin array holds jpip_precinct_counts[t] entries. Without the counts
            // array, the bins' byte blocks are skipped and only the arrays are freed.
            const int32_t n = image->jpip_precinct_counts ? image->jpip_precinct_counts[t] : 0;
            for (int32_t i = 0; i < n; ++i) free_if_tracked(env, bins[i].bytes);
            free_if_tracked(env, bins);
        }
        free_if_tracked(env, image->jpip_entries);
    }
    free_if_tracked(env, image->jpip_precinct_counts);
    free_if_tracked(env, image->jpip_new_data);
    free_if_tracked(env, image->located_ranges);
    image->jpip_entries = nullptr;
    image->jpip_precinct_counts = nullptr;
    image->jpip_new_data = nullptr;
    image->located_ranges = nullptr;
    image->located_count = 0;
    image->jpip_tiles = 0;
    image->jpip_mode = 0;
}

}  // namespace

// Options and coding state stay, so a record can take a new image with the same settings.
void internal_free_image(j2k_env* env, j2k_image* image)
{
    free_if_tracked(env, image->path);
    image->path = nullptr;
    release_data(env, image);
    release_channels(env, image);
    free_if_tracked(env, image->progression_bytes);
    image->progression_bytes = nullptr;
    image->progression_byte_count = 0;
    if (image->tiff_tags) free_tiff_tag_stack(env, image->tiff_tags);
    image->tiff_tags = nullptr;
    free_if_tracked(env, image->tiff);
    image->tiff = nullptr;
    free_if_tracked(env, image->colour_map);
    image->colour_map = nullptr;
    image->colour_map_length = 0;
}

// Saves the options a reset keeps, frees every owned block, reinitialises the record and puts the
// saved values back.
void internal_reset_image(j2k_env* env, j2k_image* image)
{
    // Members a reset keeps.
    const uint32_t rotation = image->rotation;
    uint64_t resolution[5];
    std::memcpy(resolution, image->resolution, sizeof(resolution));
    const j2k_output_callback callback = image->output_callback;
    void* callback_data = image->callback_data;
    const uint32_t capability = static_cast<uint32_t>(image->coding.options.capability);
    const uint64_t ox = image->coding.options.image_x_offset, oy = image->coding.options.image_y_offset;
    const int32_t group = image->coding.options.mct_group_size;
    const uint32_t header_option = image->coding.header_option;
    const int32_t raw_layout = image->raw_layout;
    const uint32_t raw_flags = image->coding.raw_output_flags;
    const j2k_dicom_options dicom = image->dicom;
    const uint64_t end_channel = image->end_channel;
    const uint64_t rh = image->requested_height, rw = image->requested_width;
    const uint32_t size_mode = image->size_mode;
    const uint8_t piecewise = image->piecewise_output;

    internal_free_image(env, image);
    if (image->regions) internal_free_region_buffers(env, image->regions);
    image->regions = nullptr;
    for (int32_t i = 0; i < image->comment_count; ++i) free_if_tracked(env, image->comments[i].data);
    free_if_tracked(env, image->comments);
    image->comments = nullptr;
    release_coding(env, image);
    // Each override stack is emptied through reset_generic_stack.
    for (auto& stack : image->override_stacks) reset_generic_stack(env, &stack);
    release_colour(env, &image->colour);
    free_if_tracked(env, image->row_starts);
    free_if_tracked(env, image->component_registration);
    free_if_tracked(env, image->tile_parts);
    free_if_tracked(env, image->dicom_header);
    release_jpip(env, image);
    // Each chained frame is reset before its record is freed, so the whole chain is released
    // recursively, one level per frame.
    if (image->next_frame) {
        internal_reset_image(env, image->next_frame);
        free_if_tracked(env, image->next_frame);
    }

    j2k_image_init(image);
    image->rotation = rotation;
    std::memcpy(image->resolution, resolution, sizeof(resolution));
    image->output_callback = callback;
    image->callback_data = callback_data;
    image->coding.options.capability = static_cast<int32_t>(capability);
    image->coding.options.image_x_offset = ox;
    image->coding.options.image_y_offset = oy;
    image->coding.options.mct_group_size = group;
    image->coding.header_option = header_option;
    image->raw_layout = raw_layout;
    image->coding.raw_output_flags = raw_flags;
    image->dicom = dicom;
    image->end_channel = end_channel;
    image->requested_height = rh;
    image->requested_width = rw;
    image->size_mode = size_mode;
    image->piecewise_output = piecewise;
    // Every reset record ends with one layer whose slope threshold is -1.
    set_output_layer_count(env, image, 1);
}

namespace {

// The size request lives in the decoded record; output_reset_options clears it too.
void clear_size_request(j2k_handle* h)
{
    h->decoded.requested_height = h->decoded.requested_width = 0;
    h->decoded.size_mode = 0;
}

}  // namespace

void reset_all_options(j2k_handle* h)
{
    internal_reset_image(&h->env, &h->input);
    internal_reset_image(&h->env, &h->decoded);
    internal_reset_image(&h->env, &h->output);
    internal_reset_image(&h->env, &h->roi_mask);
    clear_size_request(h);
}

void input_reset_options(j2k_handle* h)
{
    internal_reset_image(&h->env, &h->input);
    internal_reset_image(&h->env, &h->decoded);
}

void output_reset_options(j2k_handle* h)
{
    internal_reset_image(&h->env, &h->output);
    internal_reset_image(&h->env, &h->roi_mask);
    clear_size_request(h);
}

// A new array is filled before the old one is freed, keeping existing thresholds and padding with
// -1. With layers 2 holding [0.5, 0.7] and count 4, the result is [0.5, 0.7, -1, -1].
void set_output_layer_count(j2k_env* env, j2k_image* output, int32_t count)
{
    params_options& o = output->coding.options;
    auto* slopes = static_cast<double*>(SafeMallocInternal(env, static_cast<size_t>(count) * sizeof(double)));
    for (int32_t i = 0; i < count; ++i) slopes[i] = o.slope_thresholds && i < o.layers ? o.slope_thresholds[i] : -1.0;
    free_if_tracked(env, o.slope_thresholds);
    o.slope_thresholds = slopes;
    o.layers = count;
    output->layer_count = count;
}

void grow_layer_slopes(j2k_env* env, j2k_image* output, int32_t n)
{
    // Nothing changes when index n already exists. Otherwise the count becomes the larger of n + 1
    // and the current layers: layers 3 and n = 5 give 6.
    if (n < output->coding.options.layers && output->coding.options.slope_thresholds) return;
    set_output_layer_count(env, output, std::max(n + 1, output->coding.options.layers));
}

int handle_create(j2k_handle** out, void* user_data, j2k_alloc_callback allocate, j2k_free_callback release)
{
    if (!out) return QX_J2K_E_MEMORY;
    *out = nullptr;
    // Until the handle exists, allocation goes through this stack copy. The copy is then stored in
    // a block of its own that the context keeps as its allocator.
    j2k_allocator local{};
    local.user_data = user_data;
    local.allocate = allocate;
    local.release = release;
    void* block = QuelixMalloc(&local, sizeof(j2k_handle));
    if (!block) return QX_J2K_E_MEMORY;
    // Zeroing comes before the in-place construction so every plain member starts at 0 or null.
    std::memset(block, 0, sizeof(j2k_handle));
    auto* h = static_cast<j2k_handle*>(block);
    auto* record = static_cast<j2k_allocator*>(QuelixMalloc(&local, sizeof(j2k_allocator)));
    if (!record) {
        QuelixFree(&local, block);
        return QX_J2K_E_MEMORY;
    }
    *record = local;
    j2k_env* env = nullptr;
    try {
        // Construction may throw; the allocator record and handle block are then freed in reverse
        // order.
        env = new (&h->env) j2k_env();
    } catch (...) {
        QuelixFree(&local, record);
        QuelixFree(&local, block);
        return QX_J2K_E_MEMORY;
    }
    env->allocator = record;
    // Startup and record defaults run under j2k_call_entry, which returns a nonzero status on
    // failure. internal_reset_image gives each record its one-layer default.
    int status = j2k_call_entry(env, [&] {
        Qx_StartupCompressionSystem(env);
        for (j2k_image* slot : {&h->input, &h->decoded, &h->output, &h->roi_mask}) {
            j2k_image_init(slot);
            internal_reset_image(env, slot);
        }
    });
    if (status) {
        // On failure the system is shut down, the context destroyed and both blocks freed before
        // the status is returned.
        j2k_call_entry(env, [&] { Qx_ShutdownCompressionSystem(env); });
        env->~j2k_env();
        QuelixFree(&local, record);
        QuelixFree(&local, block);
        return status;
    }
    // These defaults are set only after startup succeeded; the magic value last of all.
    h->codestream_mode = -1;
    h->keep_input = 1;
    h->magic = J2K_HANDLE_MAGIC;
    *out = h;
    return 0;
}

int handle_destroy(j2k_handle* h)
{
    j2k_env* env = &h->env;
    // A nonzero status returns at once, leaving the handle and its context in place.
    int status = j2k_call_entry(env, [&] {
        reset_all_options(h);
        Qx_ShutdownCompressionSystem(env);
    });
    if (status) return status;
    // The allocator is copied first because the record holding it is freed with that same
    // allocator.
    j2k_allocator local = *env->allocator;
    j2k_allocator* record = env->allocator;
    // Clearing the magic value makes the handle fail its magic check before its memory is
    // released.
    h->magic = 0;
    env->~j2k_env();
    QuelixFree(&local, record);
    QuelixFree(&local, h);
    return 0;
}

}  // namespace qxj2k
