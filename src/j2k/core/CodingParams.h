// The coding-parameter record through which the coding core sees one image and one
// tile, and its set-up from the output options (params_init) with the per-tile and
// per-channel overrides, precinct assignment and clean-up.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/Overrides.h"

namespace qxj2k {

struct subband_t;
struct rate_target;  // rate-target list of the output options

struct coding_style_entry;
struct quantization_entry;
struct roi_shift_entry;
struct progression_change_list;
struct packed_header_segment;
struct packet_length_segment;

// One tile-part of the tile TOC (TLM): its tile and its length from SOT to its end.
struct tlm_entry {
    int32_t tile;
    int64_t length;
};

// Parse modes of the decoder (the first field of the record).
enum : int32_t {
    QX_J2K_PARSE_DECODE = 0,
    QX_J2K_PARSE_REFORMAT = 1,
    QX_J2K_PARSE_INFO = 2,
    QX_J2K_PARSE_PROGRESSION = 3,
    QX_J2K_PARSE_PRECINCTS = 6,
};

// Subband types (orientation code x 256).
enum : int32_t {
    BAND_HEAD = -1,
    BAND_LL = 0,
    BAND_LH = 256,
    BAND_HL = 512,
    BAND_HH = 768,
};

// One precinct request: exponents for one resolution of one channel (-1 = all) of
// one tile (-1 = every tile). Requests are appended in order.
struct precinct_request {
    precinct_request* next;
    int32_t tile;
    int32_t channel;
    int32_t resolution;
    int32_t x_exponent;
    int32_t y_exponent;
};

struct channel_params {
    // Filled by params_init.
    int32_t quant_style;  // 0 none, 1 scalar derived, 2 scalar expounded
    float binwidth_scale;
    uint8_t filter;  // 1 = 5/3 reversible, 0 = 9/7 irreversible
    uint8_t levels;  // decomposition levels 0..32
    uint8_t cb_width_exp;
    uint8_t cb_height_exp;
    uint8_t* precinct_x_exp;  // levels + 1 entries, resolution 0 first
    uint8_t* precinct_y_exp;
    uint8_t terminate_each_pass;
    uint8_t vertically_causal;
    uint8_t segmentation_symbols;
    uint64_t x_subsampling;
    uint64_t y_subsampling;
    uint8_t bypass;
    uint8_t first_depth;  // low 7 bits depth, bit 7 signed
    uint8_t second_depth;
    uint8_t predictable_termination;
    uint8_t guard_bits;
    uint8_t reset_contexts;
    int32_t coeff16;  // reversible matrix holds 16-bit values (decoder)
    int16_t registration_x;
    int16_t registration_y;
    double working_value;
    // Tile fields (tile loading, decoder, transform drivers).
    uint64_t tile_width;   // columns of the channel's tile
    uint64_t tile_height;  // rows of the channel's tile
    void** matrix;         // coefficient row table: int32 (5/3), float (9/7), int16 (fixed)
    int32_t unpadded;      // 5/3 rows are not rounded up to an even length
    int32_t not_wanted;    // decoder: channel skipped
    subband_t* subbands;   // head of the subband list
    float mct_weight;      // multi-component weight
    uint8_t roi_shift;
    // Rate control (encoder).
    int32_t sample_range;         // largest minus smallest sample in the tile (PSNR targets)
    double available_distortion;  // distortion decrease of every coded pass
    double included_distortion;   // distortion decrease of the passes included so far
    float distortion_norm;        // (2^depth)^2 of the channel
    float mse_offset;             // error left when every pass is included
};

struct coding_params {
    int32_t decode_mode;  // decoder: QX_J2K_PARSE_*
    uint64_t image_height;
    uint64_t image_width;
    uint64_t cur_tile_height;  // working copies: size of the current tile
    uint64_t cur_tile_width;
    uint64_t tile_height;  // nominal tile size
    uint64_t tile_width;
    uint64_t image_y_offset;
    uint64_t image_x_offset;
    uint64_t tile_y_offset;
    uint64_t tile_x_offset;
    uint64_t tile_y_origin;  // current tile, set by tile loading
    uint64_t tile_x_origin;
    int32_t tile_count;
    int32_t tiles_across;
    int32_t tiles_down;
    uint16_t channel_count;
    channel_params* channels;
    uint8_t colour_transform;
    uint16_t layer_count;
    uint32_t default_quant_style;
    uint8_t** roi_mask;
    uint8_t progression_order;  // 0 LRCP, 1 RLCP, 2 RPCL, 3 PCRL, 4 CPRL
    uint8_t sop;
    uint8_t eph;
    // Marker lists: the writer's header state (coding styles, quantization) and
    // the parser's lists of main-header and tile-part segments.
    qxj2k::coding_style_entry* coding_styles;
    qxj2k::quantization_entry* quantizations;
    qxj2k::roi_shift_entry* roi_shifts;
    qxj2k::progression_change_list* main_progression_changes;
    qxj2k::progression_change_list* tile_progression_changes;
    qxj2k::packed_header_segment* packed_headers;
    qxj2k::packet_length_segment* packet_lengths;
    uint16_t rsiz;  // capability option 0-2 (writer), Rsiz (parser)
    int32_t comment_count;
    j2k_comment* comments;
    uint16_t fixed_point;
    int32_t worker_threads;
    rate_target* rate_targets;
    uint32_t predictor_offset;
    double* slope_thresholds;
    uint16_t psnr_target;
    float* layer_psnr_estimates;  // layer count entries
    double* layer_distortions;    // channel count x layer count
    int32_t plt;
    int32_t tlm;
    int32_t tile_partition_depth;
    uint8_t mct_kind;  // 0 none, 4 wavelet along the channels
    uint8_t* group_levels;
    int32_t group_size;
    int32_t group_count;
    generic_stack* transform_weights;
    // Tile TOC (TLM): one entry per tile-part, in codestream order.
    tlm_entry* tlm_entries;    // null when the tile TOC is off
    int32_t tlm_capacity;      // entries reserved in the main header
    int32_t tlm_written;       // entries recorded so far
    int32_t tlm_tile_numbers;  // 1: the entries carry tile indices (Stlm 0x60)
    uint64_t tlm_position;     // position of the first TLM marker in the output
    int32_t tiles_written;     // tiles written so far
    int32_t tlm_count;         // parser: entries of the last TLM segment read
    // Rate control (encoder).
    float* layer_targets;  // per layer: bits per pixel or dB; -2 = everything
    float target_distortion;
    int32_t current_layer;
    int32_t current_channel;
    // Decoder status.
    int32_t error_handling;  // 1 strict, 0 lenient
    int32_t decoder_status;  // 0 complete, 1 data ended early, 2 damaged
    // Decoder selection (read by the region and multi-component operations).
    int32_t tile_index;        // current tile
    int32_t resolution_level;  // 1 = full resolution; r drops r - 1 levels
    int32_t first_channel;     // -1 = every channel
    int32_t end_channel;
    uint64_t region_x0, region_x1, region_y0, region_y1;
    int32_t mct_resolution;  // -1 = full
    int32_t mct_full_resolution;
};

// Per channel of the decoded image.
struct params_channel_info {
    uint64_t x_subsampling;
    uint64_t y_subsampling;
    uint8_t depth;  // low 7 bits depth, bit 7 signed
};

// The output options params_init reads (defaults as the output record resets them).
struct params_options {
    uint64_t tile_width = 0, tile_height = 0;  // 0 = the image size
    uint64_t image_x_offset = 0, image_y_offset = 0;
    uint64_t tile_x_offset = 0, tile_y_offset = 0;
    int32_t colour_transform = -1;
    int32_t tile_partition_depth = 0;
    int32_t capability = 0;       // Rsiz capability option 0-2
    float binwidth_scale = 1.0f;  // whole-image bin-width scale
    uint8_t mct_kind = 0;
    int32_t mct_levels = -1;
    int32_t mct_group_size = -1;
    int32_t progression_order = -1;
    uint8_t tlm = 255, plt = 255, sop = 255, eph = 255, segmentation = 255;  // 255 = unset
    uint32_t predictor_offset = 1;                                           // option value + 1
    int32_t layers = 1;
    int32_t levels = -1;  // -1 automatic
    int32_t filter = 0;   // 0 = 9/7
    uint32_t quant_style = 2;
    uint8_t guard_bits = 2;
    uint8_t cb_width_exp = 6, cb_height_exp = 6;
    uint8_t style[4] = {0, 0, 0, 0};  // reset contexts, terminate each pass,
                                      // predictable termination, vertically causal
    uint8_t bypass = 0;
    int16_t* registration = nullptr;  // two values per channel, or null
    int32_t fixed_point_request = 0;
    int32_t worker_threads = 0;
    generic_stack* transform_weights = nullptr;
    int32_t comment_count = 0;
    j2k_comment* comments = nullptr;
    rate_target* rate_targets = nullptr;
    double* slope_thresholds = nullptr;
    // Override lists (first entries, null when empty).
    generic_stack* quant_list = nullptr;
    generic_stack* binwidth_list = nullptr;
    generic_stack* wavelet_list = nullptr;  // value[0] filter, value[1] levels
    generic_stack* colour_list = nullptr;
    generic_stack* resilience_list = nullptr;  // bytes: SOP, EPH, segmentation symbols
    generic_stack* guard_list = nullptr;
    generic_stack* cbsize_list = nullptr;  // value[0] height exp, value[1] width exp
    generic_stack* style_lists[4] = {};    // kinds 1..4
    generic_stack* bypass_list = nullptr;
    generic_stack* tile_data_list = nullptr;
    generic_stack* predictor_list = nullptr;
};

// Fills the record for tile (-1 = the whole image). Status 999 for an empty image,
// 26 for a bad precinct request.
void params_init(j2k_env* env, coding_params* p, int32_t tile, uint16_t channel_count, uint64_t image_height,
                 uint64_t image_width, const params_channel_info* channels, float binwidth_scale,
                 const params_options* options, const precinct_request* precincts);
void assign_precincts(j2k_env* env, int32_t tile, coding_params* p, const precinct_request* precincts);
// After each tile: the coefficient matrices, subband lists (with their code-block
// data) and the ROI working buffer.
void params_cleanup(j2k_env* env, coding_params* p);
void delete_xform_matrix(j2k_env* env, coding_params* p);
void delete_precinct_size_arrays(j2k_env* env, coding_params* p);
void params_destroy(j2k_env* env, coding_params* p);

// Automatic decomposition levels of a tile: 3 below 256 samples on the shorter
// side, log2 - 4 from 256, 32 above 2^35.
int32_t automatic_levels(uint64_t tile_height, uint64_t tile_width);

}  // namespace qxj2k
