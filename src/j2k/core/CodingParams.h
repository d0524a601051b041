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
struct bytestream;
struct reformat_options;
class WorkerPool;

// One precinct data bin of a JPIP client image (ISO/IEC 15444-9): the packets of
// one precinct, layer after layer, as far as the server has sent them. The bins
// belong to the caller (the library's input record).
struct jpip_precinct_bin {
    uint64_t length;
    uint8_t* bytes;
    int32_t completeness;  // 1: the bin holds every layer
};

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

// Decoder: one entry per tile of the codestream.
struct tile_entry {
    int64_t first_tile_part;  // index in the tile-part table of the tile-part with TPsot 0
    uint8_t has_tile_parts;   // the first tile-part is registered
    uint8_t decoded;          // a packet of the tile has been read
    uint8_t in_region;        // the tile meets the decode region
    int64_t last_tile_part;   // 1 + index of the tile's latest registered tile-part, 0 = none
};

// Decoder: one entry per tile-part met, indexed by its sequence number in the
// codestream (0 for the first SOT).
struct tile_part_entry {
    int64_t length;        // Psot (0 replaced by the length to the end of the data)
    int64_t start;         // position of the SOT marker
    int64_t sod_position;  // position of the SOD marker (merging utility only)
    int64_t next;          // the same tile's next tile-part, -1 when none is known
    uint16_t tile;
    uint8_t part;
    uint8_t parts;
    uint8_t present;   // the entry holds a registered tile-part
    uint8_t consumed;  // its data have been read for decoding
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
    uint64_t tile_width;    // columns of the channel's tile
    uint64_t tile_height;   // rows of the channel's tile
    void** matrix;          // coefficient row table: int32 (5/3), float (9/7), int16 (fixed)
    int32_t unpadded;       // 5/3 rows are not rounded up to an even length
    int32_t not_wanted;     // decoder: channel skipped
    int32_t matrix_zeroed;  // decoder: the matrix was allocated cleared (empty blocks write nothing)
    subband_t* subbands;    // head of the subband list
    float mct_weight;       // multi-component weight
    uint8_t roi_shift;
    // Rate control (encoder).
    int32_t sample_range;         // largest minus smallest sample in the tile (PSNR targets)
    double available_distortion;  // distortion decrease of every coded pass
    double included_distortion;   // distortion decrease of the passes included so far
    float distortion_norm;        // (2^depth)^2 of the channel
    float mse_offset;             // error left when every pass is included
    int32_t fixed_exponent;       // decoder: extra exponent k of fixed-point coefficients
    // Decoder output of the channel (kept from tile to tile until the caller takes it).
    void** output;  // rows of output samples (8-bit, or 16-bit when output_16)
    uint8_t output_16;
    uint8_t output_in_caller;  // the rows lie in the caller's buffer
    uint64_t output_bytes;
    uint64_t output_width;  // output area in the channel's samples
    uint64_t output_height;
    int64_t output_x0;  // its first column and row on the channel's grid
    int64_t output_y0;
    uint64_t write_width;  // part of the tile inside the region
    uint64_t write_height;
    subband_t* saved_first_band;  // first band before a resolution reduction
    int32_t shape;                // decoder: index of the channel's shape in the tile (coding_params)
};

struct tile_arena_chunk;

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
    // The POC segments of the tile's later tile-parts were read before its packet
    // walk; their headers pass over them.
    int32_t tile_pocs_read_ahead;
    // The header whose POC segments were read last (-1 the main header, else its
    // SOT position), the changes they held and the last segment's position.
    int64_t poc_header;
    int64_t poc_header_entries;
    int64_t poc_header_last;
    // The chain of tile-parts that the first such search walked (TileDecoder.cpp),
    // so that later tiles search it instead of the codestream; one tracked block.
    void* later_headers;
    qxj2k::packed_header_segment* packed_headers;
    qxj2k::packet_length_segment* packet_lengths;
    // The last segment of that list while it is not empty (segments are appended at
    // the end and taken from the front): a header of many PLT segments is read in
    // linear time.
    qxj2k::packet_length_segment* packet_lengths_last;
    uint16_t rsiz;  // capability option 0-2 (writer), Rsiz (parser)
    int32_t comment_count;
    j2k_comment* comments;
    uint16_t fixed_point;
    int32_t worker_threads;
    rate_target* rate_targets;
    uint32_t predictor_offset;
    double* slope_thresholds;
    uint16_t psnr_target;
    // Encoder: code every pass of every block (the rate decision is made over
    // several tiles, so one tile's share cannot cut the coding short).
    uint8_t code_all_passes;
    uint8_t residual_wanted;      // encoder: blocks measure what every pass leaves (residual_distortion)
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
    // Tile-parts of the codestream being decoded.
    tile_entry* tiles;            // tile_count entries
    tile_part_entry* tile_parts;  // tile_part_capacity entries
    int64_t tile_part_capacity;
    int64_t tile_parts_present;  // leading entries of the table that hold a tile-part
    int32_t max_tile_parts;      // most tile-parts of one tile seen (TNsot, TPsot + 1)
    uint8_t tile_part_overrun;   // a tile-part's Psot reached past the end of the data
    int64_t tile_part_seq;       // sequence number of the current tile-part
    int32_t decoding_tile;       // tile being decoded
    int32_t current_tile_part;   // its current tile-part number
    // Decoder selections, preset by the caller (levels count from 1; 1 drops nothing).
    int32_t service_mode;       // 0, 4 locate one precinct's packets, 5 JPIP client image
    int32_t selected_tile;      // -1: every tile
    int32_t progression_level;  // limit on the outermost progression loop
    int32_t quality_level;      // q: layers 0 .. L - q are decoded
    int32_t color_level;        // k: components 0 .. Csiz - k are decoded
    int32_t color_option;       // 0 or 1 replaces the colour transform flag
    int32_t resolution_option;  // non-zero: no resolution reduction applied
    int32_t decode_flags;       // bit 2: tiles are not handed to the output
    uint32_t precinct_id;       // service mode 4: the precinct sought
    // Service mode 5: per tile its data bins (entry component + components x
    // precinct number within the tile-component, jpip_bin_counts[tile] entries;
    // a tile without bins has a null array) and its new-data flags. The caller's.
    jpip_precinct_bin** jpip_bins;
    int32_t* jpip_bin_counts;
    uint8_t* jpip_new_data;
    int32_t palette_columns;  // columns of the input's JP2 palette, 0 without
    uint8_t* output_buffer;   // optional caller memory for the output samples
    uint64_t output_buffer_size;
    uint64_t memory_limit;    // bytes one tile may allocate; 0: derived from the data
    WorkerPool* worker_pool;  // decoding threads of the parse (worker_threads >= 2)
    // Hands a decoded tile to the output (the library's tile writer): each wanted
    // channel's coefficient matrix, or, in a zero tile, no matrix and zero
    // coefficients.
    void (*write_tile)(j2k_env* env, coding_params* p);
    void* write_tile_user;
    // Reformat parse mode: the writer's record, its stream and the output options.
    coding_params* reformat_output;
    bytestream* reformat_stream;
    const reformat_options* reformat_settings;
    // Decoder state and results.
    const uint8_t* codestream;  // the data being parsed
    uint64_t codestream_length;
    int32_t tiles_left;  // tiles meeting the region not yet decoded
    uint8_t tlm_seen;
    uint8_t plt_seen;          // the tile being decoded has PLT segments
    uint16_t tile_layers;      // layers of the tile's COD
    int32_t levels_dropped;    // resolution levels the current tile dropped
    int64_t bytes_read;        // stream position after the last tile read
    int64_t* level_positions;  // one per unit of the outermost progression loop
    int32_t level_position_count;
    int32_t reached_level;  // 1: the walk ended normally
    uint8_t blank_tile;     // the tile holds no packet: its walk and its samples are left out
    // Decoder: channels of the tile that a packet holding something has set up (their
    // bands and code-blocks made), and the code-block contributions that the tile's
    // wanted packets included; with none of those the tile is a zero tile: every
    // channel's coefficients are zero, no coefficient matrix is made and the tile
    // writer gives each channel's samples of zero (write_tile).
    int32_t channels_set_up;
    int32_t set_up_first, set_up_last;  // the channels set up lie between them
    int64_t contributions;
    uint8_t zero_tile;
    uint8_t output_planes_made;  // decoding: a tile has made the output planes
    uint32_t* located_pieces;    // service mode 4: (offset, length) pairs, one per layer
    int32_t located_count;
    uint8_t* needed_components;  // multi-component transform: 0 needed, 1 not
    int32_t* needed_list;
    int32_t needed_count;
    int32_t max_bitplanes;  // largest bit-plane count of any block of the tile
    // Decoder: the shapes of the tile's channels. Channels of one shape (the same
    // subsampling, levels, code-block and precinct exponents, termination and
    // bypass) have the same tile size, bands, code-block partition and precinct
    // grids, so what only depends on those is worked out once per shape. One tracked
    // block, kept from tile to tile and released when the parse ends.
    int32_t* shape_first;    // per shape: its first channel
    int32_t* shape_members;  // per shape: how many channels have it
    int32_t shape_count;
    int32_t shape_capacity;
    // Decoder: what the last tile set-up gave the channels (their coding styles,
    // sizes, shapes and quantization) holds for the next tile when nothing it came
    // from changed: no tile-part header of either tile held coding-style,
    // quantization or ROI segments, the tiles have one size, no channel is
    // subsampled and no resolution is dropped (setup_decoder).
    uint8_t channel_setup_kept;
    uint64_t kept_tile_width, kept_tile_height;
    uint32_t* precinct_list;  // precinct listing: identifiers met so far
    int32_t precinct_list_count;
    uint8_t* quant_flags;   // per component: bit 0 own or first QCx, bit 1 derived
    uint8_t* packed_bytes;  // packet headers of the current tile (PPM, PPT)
    uint64_t packed_length;
    uint64_t packed_position;
    uint8_t* ppm_bytes;    // all PPM segment bytes, and the block of each tile-part
    uint64_t* ppm_blocks;  // offset, length per tile-part sequence number
    int64_t ppm_block_count;
    // Decoder: blocks that live for one tile (packet states, tag trees, the blocks'
    // layer and segment records, precinct lists) are carved from chunks that are
    // kept from tile to tile (tile_arena_*); off (the encoder) they are tracked
    // blocks of their own.
    uint8_t tile_arena_on;
    tile_arena_chunk* tile_arena;     // first chunk
    tile_arena_chunk* tile_arena_at;  // chunk being carved
};

// Stores a decoder status word (0, 1 or 2) from any thread.
inline void set_decoder_status(coding_params* p, int32_t status)
{
    __atomic_store_n(&p->decoder_status, status, __ATOMIC_RELAXED);
}
inline int32_t get_decoder_status(const coding_params* p)
{
    return __atomic_load_n(&p->decoder_status, __ATOMIC_RELAXED);
}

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

// Zero-filled memory for the current tile: from the tile arena when it is on
// (released all at once by tile_arena_reset at the end of the tile, the chunks kept
// for the next one), else a tracked block. tile_free releases such memory: a tracked
// block is freed, arena memory waits for the reset; null is ignored.
void* tile_calloc(j2k_env* env, coding_params* p, size_t bytes);
void tile_free(j2k_env* env, coding_params* p, void* block);
bool tile_owned(const coding_params* p, const void* block);
// A zero-filled rows x columns matrix of the tile (row table and samples in one
// block when the arena is on, an Alloc2DInternal matrix otherwise), and its release.
void** tile_matrix(j2k_env* env, coding_params* p, uint64_t rows, uint64_t columns, size_t element);
void tile_free_matrix(j2k_env* env, coding_params* p, void**& matrix);
void tile_arena_reset(coding_params* p);
// Frees every chunk (params_destroy does).
void tile_arena_release(j2k_env* env, coding_params* p);

// Automatic decomposition levels of a tile: 3 below 256 samples on the shorter
// side (fewer below 8: floor(log2)), log2 - 4 from 256, 32 above 2^35.
int32_t automatic_levels(uint64_t tile_height, uint64_t tile_width);

}  // namespace qxj2k
