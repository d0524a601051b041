/*
 * Fills and tears down the coding parameters of one image and tile. params_init takes the image
 * size, tiling and options, applies per-tile and per-channel overrides from the option stacks, and
 * enforces the colour-transform channel conditions and the 12-bit cap of the fixed-point path. It
 * ends with assign_precincts, which completes each channel's precinct exponents. A tile arena
 * hands out zero-filled memory from chunks reused across tiles. tile_free and tile_free_matrix
 * free only blocks the arena does not hold, so callers use them whether the arena is on or off.
 */
#include "j2k/core/CodingParams.h"

#include <algorithm>
#include <cstring>

#include "j2k/core/Arrays.h"
#include "j2k/core/Bits.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/Markers.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

namespace {

// Unsigned ceiling division; 1000 and 256 give 4.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Index of the highest set bit; -1 for zero.
int floor_log2_64(uint64_t x) { return x ? 63 - __builtin_clzll(x) : -1; }

// 255 marks an option left unset, which reads as 0.
uint8_t unset_to_zero(uint8_t v) { return v == 255 ? 0 : v; }

// Levels of a group of channels along the channel axis.
uint8_t group_levels_for(int32_t size)
{
    // Example: 64 channels give e = 6 and 2 levels; 1 to 63 channels give 1; the count is capped
    // at 32.
    int e = floor_log2_64(static_cast<uint64_t>(size));
    return static_cast<uint8_t>(e > 35 ? 32 : e > 5 ? e - 4 : 1);
}

void free_precinct_arrays(j2k_env* env, channel_params* c)
{
    if (c->precinct_x_exp) SafeFreeInternal(env, c->precinct_x_exp);
    if (c->precinct_y_exp) SafeFreeInternal(env, c->precinct_y_exp);
    c->precinct_x_exp = c->precinct_y_exp = nullptr;
}

// Fills unset (255) entries of one exponent array.
void complete_exponents(uint8_t* e, int n)
{
    // Entries below the first set one shrink by 1 per resolution, to no less than 1 except at
    // resolution 0. Unset entries above it grow by 1 up to 15, and an array with no set entry
    // becomes all 15s. Example: {255, 255, 7, 255} becomes {5, 6, 7, 8}.
    int lowest = -1;
    for (int r = 0; r < n; ++r)
        if (e[r] != 255) {
            lowest = r;
            break;
        }
    if (lowest < 0) {
        std::memset(e, 15, static_cast<size_t>(n));
        return;
    }
    for (int r = lowest - 1; r >= 0; --r) {
        int v = e[r + 1] - 1;
        e[r] = static_cast<uint8_t>(std::max(v, r > 0 ? 1 : 0));
    }
    for (int r = lowest + 1; r < n; ++r)
        if (e[r] == 255) e[r] = static_cast<uint8_t>(std::min(e[r - 1] + 1, 15));
}

}  // namespace

int32_t automatic_levels(uint64_t tile_height, uint64_t tile_width)
{
    // Example: a shorter side of 1000 gives e = 9 and 5 levels. Sides 8 to 255 give 3, side 4
    // gives 2, side 1 gives 0.
    int e = floor_log2_64(std::min(tile_height, tile_width));
    // Below 8 samples on the shorter side three levels would leave a resolution
    // without samples: as many levels as the side can carry.
    return e > 35 ? 32 : e > 7 ? e - 4 : std::min(3, std::max(e, 0));
}

void params_init(j2k_env* env, coding_params* p, int32_t tile, uint16_t channel_count, uint64_t image_height,
                 uint64_t image_width, const params_channel_info* info, float binwidth_scale, const params_options* o,
                 const precinct_request* precincts)
{
    // 1. Sizes and tiling.
    if (image_height == 0 || image_width == 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    p->image_height = image_height;
    p->image_width = image_width;
    // Later overrides replace earlier values field by field. The channel array and the layer
    // arrays are made on the first call and kept; a later call with another channel count stops
    // with an internal error.
    p->tile_height = o->tile_height ? o->tile_height : image_height;
    p->tile_width = o->tile_width ? o->tile_width : image_width;
    p->cur_tile_height = p->tile_height;
    p->cur_tile_width = p->tile_width;
    p->image_x_offset = o->image_x_offset;
    p->image_y_offset = o->image_y_offset;
    p->tile_x_offset = o->tile_x_offset;
    p->tile_y_offset = o->tile_y_offset;
    // A tile offset at or beyond the image leaves nothing to encode.
    if (p->tile_x_offset >= image_width || p->tile_y_offset >= image_height) ErrorExit(env, QX_J2K_E_INTERNAL);
    // Example: width 1000, tile offset 0 and tile width 256 give 4 tiles across, the last 232
    // wide.
    p->tiles_across = static_cast<int32_t>(ceil_div(image_width - p->tile_x_offset, p->tile_width));
    p->tiles_down = static_cast<int32_t>(ceil_div(image_height - p->tile_y_offset, p->tile_height));
    p->tile_count = p->tiles_across * p->tiles_down;
    p->tile_index = tile;

    // 2. Colour transform.
    p->colour_transform = static_cast<uint8_t>(o->colour_transform != -1 ? o->colour_transform != 0
                                               : o->mct_kind == 0        ? 1
                                                                         : 0);
    if (generic_stack* e = select_stack_frame(o->colour_list, tile, -1))
        p->colour_transform = static_cast<uint8_t>(e->value[0] != 0);
    // The component transform is applied, and signalled, only to three or more
    // channels whose first three share one size and depth (ISO/IEC 15444-1 G.2).
    if (channel_count < 3) {
        p->colour_transform = 0;
    } else {
        for (int ci = 1; ci < 3; ++ci)
            if (info[ci].x_subsampling != info[0].x_subsampling || info[ci].y_subsampling != info[0].y_subsampling ||
                info[ci].depth != info[0].depth)
                p->colour_transform = 0;
    }

    // 3. Tile-partition depth and the transform along the channels.
    p->tile_partition_depth = o->tile_partition_depth;
    p->rsiz = static_cast<uint16_t>(o->capability);
    p->mct_kind = o->mct_kind;
    // Kind 4 splits the channels into groups of group_size, or one group of all channels when no
    // size is given; 10 channels in groups of 4 make 3 groups, the last of 2. group_levels is
    // allocated on the first call only.
    if (p->mct_kind == 4 && channel_count > 0) {
        p->group_size = o->mct_group_size > 0 ? o->mct_group_size : channel_count;
        p->group_count = (channel_count + p->group_size - 1) / p->group_size;
        if (!p->group_levels) p->group_levels = static_cast<uint8_t*>(SafeCallocInternal(env, p->group_count));
        for (int g = 0; g < p->group_count; ++g) {
            int32_t size = std::min(p->group_size, channel_count - g * p->group_size);
            p->group_levels[g] = o->mct_levels == -1 ? group_levels_for(size) : static_cast<uint8_t>(o->mct_levels);
        }
    }

    // 4-6. Progression, markers, predictor offset.
    p->progression_order = static_cast<uint8_t>(o->progression_order);
    p->tlm = unset_to_zero(o->tlm);
    p->plt = unset_to_zero(o->plt);
    if (generic_stack* e = select_stack_frame(o->tile_data_list, tile, -1)) p->plt = e->value[0];
    p->sop = unset_to_zero(o->sop);
    p->eph = unset_to_zero(o->eph);
    if (generic_stack* e = select_stack_frame(o->resilience_list, tile, -1)) {
        // A resilience entry for the tile sets SOP and EPH together from its first two bytes.
        p->sop = e->bytes[0];
        p->eph = e->bytes[1];
    }
    p->predictor_offset = o->predictor_offset;
    if (generic_stack* e = select_stack_frame(o->predictor_list, tile, -1))
        p->predictor_offset = static_cast<uint32_t>(e->value[0]);

    // 7. Lists and counts. The layer count is kept whole in 16 bits.
    p->transform_weights = o->transform_weights;
    p->comment_count = o->comment_count;
    p->comments = o->comments;
    p->rate_targets = o->rate_targets;
    p->slope_thresholds = o->slope_thresholds;
    p->worker_threads = o->worker_threads;
    p->layer_count = static_cast<uint16_t>(std::min(std::max(o->layers, 1), 65535));
    p->default_quant_style = o->quant_style;
    p->roi_mask = nullptr;

    // 8. Arrays allocated once per image.
    if (!p->channels) {
        p->channels = static_cast<channel_params*>(
            SafeCallocInternal(env, std::max<size_t>(1, channel_count) * sizeof(channel_params)));
        p->channel_count = channel_count;
    } else if (p->channel_count != channel_count) {
        ErrorExit(env, QX_J2K_E_INTERNAL);
    }
    if (!p->layer_psnr_estimates)
        p->layer_psnr_estimates = static_cast<float*>(SafeCallocInternal(env, p->layer_count * sizeof(float)));
    if (!p->layer_distortions && channel_count)
        p->layer_distortions =
            static_cast<double*>(SafeCallocInternal(env, size_t(channel_count) * p->layer_count * sizeof(double)));

    // 9. The fixed-point transform holds samples of at most 12 bits.
    p->fixed_point = static_cast<uint16_t>(o->fixed_point_request == 1);
    // Only the low seven bits of each depth are compared with 12.
    for (int c = 0; c < channel_count; ++c)
        if ((info[c].depth & 0x7F) > 12) p->fixed_point = 0;

    // 10. Levels.
    int32_t levels = automatic_levels(p->tile_height, p->tile_width);
    int32_t auto_levels = levels;
    // An explicit count replaces the automatic one for every channel; auto_levels stays for
    // wavelet entries that ask for -1.
    if (o->levels != -1) levels = o->levels;

    // 11. Channels.
    for (int ci = 0; ci < channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        uint8_t* switches[4] = {&c->reset_contexts, &c->terminate_each_pass, &c->predictable_termination,
                                &c->vertically_causal};
        // Each of the four coding-style switches takes a per-channel stack entry first, otherwise
        // the shared option.
        for (int k = 0; k < 4; ++k) {
            generic_stack* e = select_stack_frame(o->style_lists[k], tile, ci);
            *switches[k] = e ? static_cast<uint8_t>(e->value[0]) : o->style[k];
        }
        generic_stack* e = select_stack_frame(o->bypass_list, tile, ci);
        c->bypass = e ? static_cast<uint8_t>(e->value[0]) : o->bypass;
        e = select_stack_frame(o->resilience_list, tile, ci);
        c->segmentation_symbols = e ? e->bytes[2] : unset_to_zero(o->segmentation);

        c->x_subsampling = info[ci].x_subsampling ? info[ci].x_subsampling : 1;
        c->y_subsampling = info[ci].y_subsampling ? info[ci].y_subsampling : 1;
        c->first_depth = c->second_depth = info[ci].depth;
        c->coeff16 = 0;
        c->working_value = 0;

        c->filter = static_cast<uint8_t>(o->filter);
        c->levels = static_cast<uint8_t>(levels);
        c->quant_style = static_cast<int32_t>(o->quant_style);
        // A quantization entry also picks the filter, with style 0 paired with filter 1. The
        // wavelet entry read next wins: filter 1 forces style 0, and any other filter turns style
        // 0 into 2.
        if ((e = select_stack_frame(o->quant_list, tile, ci))) {
            c->quant_style = e->value[0];
            c->filter = c->quant_style == 0 ? 1 : 0;
        }
        if ((e = select_stack_frame(o->wavelet_list, tile, ci))) {
            c->filter = static_cast<uint8_t>(e->value[0]);
            if (c->filter == 1)
                c->quant_style = 0;
            else if (c->quant_style == 0)
                c->quant_style = 2;
            c->levels = static_cast<uint8_t>(e->value[1] == -1 ? auto_levels : e->value[1]);
        }
        c->binwidth_scale = binwidth_scale;
        if ((e = select_stack_frame(o->binwidth_list, tile, ci))) c->binwidth_scale = e->real;
        c->guard_bits = o->guard_bits;
        if ((e = select_stack_frame(o->guard_list, tile, ci))) c->guard_bits = static_cast<uint8_t>(e->value[0]);
        c->cb_width_exp = o->cb_width_exp;
        c->cb_height_exp = o->cb_height_exp;
        // The code-block size entry holds the height exponent first, then the width.
        if ((e = select_stack_frame(o->cbsize_list, tile, ci))) {
            c->cb_height_exp = static_cast<uint8_t>(e->value[0]);
            c->cb_width_exp = static_cast<uint8_t>(e->value[1]);
        }
        // 12. Component registration.
        c->registration_x = o->registration ? o->registration[2 * ci] : 0;
        c->registration_y = o->registration ? o->registration[2 * ci + 1] : 0;
    }

    // 13. The writer's lists start empty for each image.
    if (tile == -1) qxj2k::free_marker_lists(env, p);

    // 14.
    assign_precincts(env, tile, p, precincts);
}

void assign_precincts(j2k_env* env, int32_t tile, coding_params* p, const precinct_request* precincts)
{
    // Starts every entry at 255 (unset), then applies the requests for this tile or for all tiles
    // in list order, so a later request overwrites an earlier one. Last it completes the unset
    // entries.
    int m = 255;
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        free_precinct_arrays(env, c);
        c->precinct_x_exp = static_cast<uint8_t*>(SafeMallocInternal(env, c->levels + 1u));
        c->precinct_y_exp = static_cast<uint8_t*>(SafeMallocInternal(env, c->levels + 1u));
        std::memset(c->precinct_x_exp, 255, c->levels + 1u);
        std::memset(c->precinct_y_exp, 255, c->levels + 1u);
        m = std::min<int>(m, c->levels);
    }
    for (const precinct_request* q = precincts; q; q = q->next) {
        if (q->tile != -1 && q->tile != tile) continue;
        // A request for all channels may not go above the smallest level count m, which stays 255
        // with no channels. Exponents must be 0 to 15 and non-zero above resolution 0; a bad
        // request stops with status 26.
        bool bad = (q->channel != -1 && (q->channel < 0 || q->channel >= p->channel_count)) || q->resolution < 0 ||
                   (q->channel == -1 ? q->resolution > m : q->resolution > p->channels[q->channel].levels) ||
                   q->x_exponent < 0 || q->y_exponent < 0 || q->x_exponent > 15 || q->y_exponent > 15 ||
                   (q->resolution > 0 && (q->x_exponent == 0 || q->y_exponent == 0));
        if (bad) ErrorExit(env, 26);
        for (int ci = 0; ci < p->channel_count; ++ci) {
            if (q->channel != -1 && q->channel != ci) continue;
            p->channels[ci].precinct_x_exp[q->resolution] = static_cast<uint8_t>(q->x_exponent);
            p->channels[ci].precinct_y_exp[q->resolution] = static_cast<uint8_t>(q->y_exponent);
        }
    }
    for (int ci = 0; ci < p->channel_count; ++ci) {
        complete_exponents(p->channels[ci].precinct_x_exp, p->channels[ci].levels + 1);
        complete_exponents(p->channels[ci].precinct_y_exp, p->channels[ci].levels + 1);
    }
}

void params_cleanup(j2k_env* env, coding_params* p)
{
    // The tile's ROI working buffer (the mask grown by the transform).
    Free2D(env, p->roi_mask);
    p->roi_mask = nullptr;
    if (!p->channels) return;
    cleanup_code_blocks(env, p);
    release_code_block_arrays(env, p);
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        tile_free_matrix(env, p, c->matrix);
        free_subband_list(env, c);
    }
}

void delete_xform_matrix(j2k_env* env, coding_params* p)
{
    for (int ci = 0; p->channels && ci < p->channel_count; ++ci) { tile_free_matrix(env, p, p->channels[ci].matrix); }
}

void delete_precinct_size_arrays(j2k_env* env, coding_params* p)
{
    for (int ci = 0; p->channels && ci < p->channel_count; ++ci) free_precinct_arrays(env, &p->channels[ci]);
}

// Header of one arena chunk. Its data follows at kArenaHeader, and the chunks form a list in the
// order they were made.
struct tile_arena_chunk {
    tile_arena_chunk* next;
    size_t size;   // bytes after the header
    size_t used;   // bytes handed out since the last reset
    size_t dirty;  // bytes ever handed out: the rest is still as zero-filled when made
};

namespace {

constexpr size_t kArenaAlign = 16;
// The header is rounded up to 16 so the data and every block stay 16-byte aligned; new chunks are
// at least 256 KiB.
constexpr size_t kArenaHeader = (sizeof(tile_arena_chunk) + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
constexpr size_t kArenaChunk = size_t(256) << 10;

unsigned char* chunk_data(tile_arena_chunk* c) { return reinterpret_cast<unsigned char*>(c) + kArenaHeader; }

bool arena_owns(const coding_params* p, const void* block)
{
    // Walks every chunk and reports whether the address falls inside a chunk's data.
    const auto* b = static_cast<const unsigned char*>(block);
    for (tile_arena_chunk* c = p->tile_arena; c; c = c->next) {
        const unsigned char* d = chunk_data(c);
        if (b >= d && b < d + c->size) return true;
    }
    return false;
}

}  // namespace

void* tile_calloc(j2k_env* env, coding_params* p, size_t bytes)
{
    // With the arena off this is a plain zero-filled allocation. Otherwise zero bytes give null,
    // and requests are rounded up to 16 (20 becomes 32) and carved from the current chunk.
    if (!p->tile_arena_on) return SafeCallocInternal(env, bytes);
    if (bytes == 0) return nullptr;
    if (bytes > SIZE_MAX / 2 - kArenaHeader - kArenaAlign) ErrorExit(env, QX_J2K_E_MEMORY);
    const size_t need = (bytes + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
    tile_arena_chunk* c = p->tile_arena_at;
    // The chunks kept from earlier tiles are used in turn before a new one is made.
    while (c && c->size - c->used < need) {
        c = c->next;
        // A chunk reached again starts empty: its blocks from before the last reset are given up.
        if (c) c->used = 0;
    }
    if (!c) {
        size_t size = kArenaChunk;
        // A new chunk is at least 256 KiB, twice the current chunk and the request, and goes on
        // the end of the list.
        if (p->tile_arena_at) size = std::max(size, 2 * p->tile_arena_at->size);
        size = std::max(size, need);
        // Zero-filled: large chunks come as fresh pages that nothing has touched.
        c = static_cast<tile_arena_chunk*>(SafeCallocInternal(env, kArenaHeader + size));
        c->size = size;
        tile_arena_chunk** link = &p->tile_arena;
        while (*link) link = &(*link)->next;
        *link = c;
    }
    p->tile_arena_at = c;
    unsigned char* block = chunk_data(c) + c->used;
    // Only the part of the block handed out before needs zeroing; past dirty the chunk is still as
    // the zero-filled allocation left it. Example: used 64, dirty 100 and a 50-byte request clear
    // 36 bytes.
    if (c->used < c->dirty) std::memset(block, 0, std::min(bytes, c->dirty - c->used));
    c->used += need;
    c->dirty = std::max(c->dirty, c->used);
    return block;
}

bool tile_owned(const coding_params* p, const void* block) { return p->tile_arena_on && arena_owns(p, block); }

void tile_free(j2k_env* env, coding_params* p, void* block)
{
    // Arena blocks are not freed one by one; they come back through tile_arena_reset or
    // tile_arena_release.
    if (block && !(p->tile_arena_on && arena_owns(p, block))) SafeFreeInternal(env, block);
}

void** tile_matrix(j2k_env* env, coding_params* p, uint64_t rows, uint64_t columns, size_t element)
{
    // One block holds the rows, then the row-pointer table after the data rounded to 16. The table
    // is returned, so tile_owned recognises it. Example: 3 rows of 5 four-byte elements take 60
    // bytes, rounded to 64, plus 3 pointers.
    if (!p->tile_arena_on) return Alloc2DInternal(env, rows, columns, element, 1);
    if (rows == 0 || columns == 0 || element == 0) return nullptr;
    const uint64_t limit = (SIZE_MAX / 2) / element;
    // Checks the byte products against half the address range before they are formed.
    if (columns > limit / rows || rows > limit / sizeof(void*)) ErrorExit(env, QX_J2K_E_MEMORY);
    const size_t row = static_cast<size_t>(columns) * element;
    const size_t data = (static_cast<size_t>(rows) * row + 15) / 16 * 16;
    auto* block = static_cast<unsigned char*>(tile_calloc(env, p, data + static_cast<size_t>(rows) * sizeof(void*)));
    auto** table = reinterpret_cast<void**>(block + data);
    for (uint64_t r = 0; r < rows; ++r) table[r] = block + r * row;
    return table;
}

void tile_free_matrix(j2k_env* env, coding_params* p, void**& matrix)
{
    // Takes the pointer by reference and nulls it, so a second call does nothing.
    if (matrix && !tile_owned(p, matrix)) Free2D(env, matrix);
    matrix = nullptr;
}

void tile_arena_reset(coding_params* p)
{
    // Rewinds to the first chunk for the next tile. Later chunks are emptied only when tile_calloc
    // reaches them.
    p->tile_arena_at = p->tile_arena;
    if (p->tile_arena) p->tile_arena->used = 0;
}

void tile_arena_release(j2k_env* env, coding_params* p)
{
    // Frees every chunk; any block from the arena is invalid afterwards.
    for (tile_arena_chunk* c = p->tile_arena; c;) {
        tile_arena_chunk* next = c->next;
        SafeFreeInternal(env, c);
        c = next;
    }
    p->tile_arena = p->tile_arena_at = nullptr;
}

void params_destroy(j2k_env* env, coding_params* p)
{
    // Frees what the record owns: tile memory, precinct arrays and channels first, then the marker
    // lists and the TLM, layer-target, group-level and later-header arrays.
    if (p->channels) {
        params_cleanup(env, p);
        delete_precinct_size_arrays(env, p);
        SafeFreeInternal(env, p->channels);
        p->channels = nullptr;
    }
    qxj2k::free_marker_lists(env, p);
    if (p->tlm_entries) SafeFreeInternal(env, p->tlm_entries);
    p->tlm_entries = nullptr;
    if (p->layer_targets) SafeFreeInternal(env, p->layer_targets);
    p->layer_targets = nullptr;
    if (p->group_levels) SafeFreeInternal(env, p->group_levels);
    p->group_levels = nullptr;
    if (p->later_headers) SafeFreeInternal(env, p->later_headers);
    p->later_headers = nullptr;
    // Last: the tile's blocks that the clean-up above gave back may lie in it.
    tile_arena_release(env, p);
}

}  // namespace qxj2k
