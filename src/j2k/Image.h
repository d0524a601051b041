// Image and channel records of a JPEG 2000 library handle.
//
// The handle holds four records of one type: the encoded input, the decoded image
// (with the decoding selectors), the output (options and the output last produced)
// and the region-of-interest mask. Every member is present in every record; each
// record uses those that concern it.
//
// Samples of a channel are stored row by row, width samples per row: one byte for
// containers up to 8 bits, two bytes up to 16 bits (host order unless the record's
// byte order is 2), four bytes above.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/MappedFile.h"
#include "j2k/core/CodingParams.h"
#include "j2k/core/Overrides.h"

namespace qxj2k {
struct coding_style_entry;
struct quantization_entry;
}  // namespace qxj2k

namespace qxj2k {

// Format codes of the library (qx_j2k_image_type_t).
enum : int32_t {
    QX_J2K_TYPE_RAW = 64,
    QX_J2K_TYPE_TIFF = 66,
    QX_J2K_TYPE_PNM = 67,
    QX_J2K_TYPE_DICOM = 68,
    QX_J2K_TYPE_BMP = 69,
    QX_J2K_TYPE_TGA = 70,
    QX_J2K_TYPE_JPEG = 71,
    QX_J2K_TYPE_J2K = 72,
    QX_J2K_TYPE_JP2 = 74,
    QX_J2K_TYPE_RAW_INTERLEAVED = 75,
    QX_J2K_TYPE_RAW_CHANNELS = 76,
    QX_J2K_TYPE_DICOM_J2K = 77,
    QX_J2K_TYPE_PGX = 79,
    QX_J2K_TYPE_RAW_REGIONS = 81,
    QX_J2K_TYPE_DICOM_JPEG = 89,
    QX_J2K_TYPE_PDF = 90,
    QX_J2K_TYPE_DICOM_JPIP = 91,
    QX_J2K_TYPE_DIB = 128,
    QX_J2K_TYPE_TGA_COLORMAPPED = 129,
    QX_J2K_TYPE_PNG = 130,
    QX_J2K_TYPE_COEFFICIENTS = 144,
};

// Statuses of the file formats and writers.
enum : int {
    QX_J2K_E_MISSING_DATA = 3,
    QX_J2K_E_MISSING_NAME = 31,
    QX_J2K_E_BUFFER_TOO_SMALL = 32,
    QX_J2K_E_UNKNOWN_FORMAT = 200,
    QX_J2K_E_UNSUPPORTED_IMAGE = 201,
    QX_J2K_E_BAD_FILE = 202,
    QX_J2K_E_BAD_ICC_PROFILE = 204,
    QX_J2K_E_DICOM = 207,
    QX_J2K_E_JPEG_MAX_SIZE = 301,
    QX_J2K_E_JPEG_MIN_RATIO = 302,
    QX_J2K_E_JPEG_QUALITY_SEARCH = 304,
    QX_J2K_E_DICOM_CHANNELS = 401,
    QX_J2K_E_JPEG_ENCODE = 802,
};

// Depth byte: bits 0-6 the bits per sample, bit 7 set for signed samples.
inline int depth_bits(uint8_t depth) { return depth & 0x7F; }
inline bool depth_signed(uint8_t depth) { return (depth & 0x80) != 0; }
// Bytes one stored sample of that depth takes: 1, 2 or 4.
inline int sample_bytes(uint8_t depth)
{
    int bits = depth_bits(depth);
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

struct j2k_channel {
    uint8_t* samples;        // the sample plane, owned by the record
    uint64_t h_subsampling;  // 1 = full resolution
    uint64_t v_subsampling;
    uint8_t depth;        // depth byte
    uint8_t stored_bits;  // bits each stored sample occupies; 0 = depth raised to a multiple of 8
    uint8_t packing;      // low bits of a raw container that lie below the sample
    // Where a subsampled channel's samples lie on the image grid, when the decoder
    // knows it (grid_known 1): image column x (row y) falls in sample
    // floor((x - h_phase) / h_subsampling) (rows alike), clamped to the plane. Without
    // it, upsample takes the phase from the parity of the image size.
    uint8_t grid_known;
    int32_t h_phase;
    int32_t v_phase;
    // Output reformatting requests, kept with the input's channels.
    int32_t fill_value;  // padding value
    int32_t v_align;     // padding position
    int32_t h_align;
    uint8_t target_depth;  // requested depth, 0 = none
    float window_width;    // scaling pair of a depth change
    float window_centre;
    uint8_t channel_flag;
    int32_t sample_range;
};

// One box kept from a JP2 input or added for a JP2 output.
struct jp2_box_entry {
    uint32_t type;
    uint32_t length;    // content bytes
    uint8_t* contents;  // tracked copy
    int32_t in_header;  // 1 when the box stands inside the JP2 header box
};

// The JP2 part of a record: colour, palette, channel definitions, kept boxes.
struct j2k_colour {
    int32_t enum_colour_space;  // -1 unset, 16 sRGB, 17 greyscale, 18 sYCC
    int32_t codestream_box_count;
    uint32_t palette_entries;  // palette entries, or the grey-table length
    uint16_t palette_columns;  // palette columns, or 1 for a grey table
    // Palette entries (entry-major, one value per column), or the grey table of a
    // grey ICC profile: bytes, or 16-bit values when palette_wide is set.
    void* palette;
    uint8_t palette_wide;
    uint8_t* palette_depths;  // depth byte of each palette column (none for a grey table)
    // Restricted RGB ICC profile: per sample value the linear value (0..65535) of
    // channels 0, 1 and 2 (icc_curve_entries x 3 floats), and the 3 x 3 matrix
    // from the colorants to linear sRGB (row: colorant, column: output channel).
    float* icc_curves;
    uint32_t icc_curve_entries;
    float** colorant_matrix;
    int32_t channel_definition_count;
    uint16_t* channel_definitions;  // (channel, type, association) per definition
    uint32_t component_mapping_length;
    int32_t box_count;
    jp2_box_entry* boxes;
    uint8_t ipr_flag;
    uint8_t* icc_profile;  // tracked copy
    uint64_t icc_length;
    // 1 when the ICC profile builds no complete conversion (a profile too short for
    // its tag table, curves other than 'curv', a missing tone curve or colorant,
    // profiles of other classes): the samples are decoded as coded and the decoder
    // status says that the profile was not applied.
    uint8_t icc_unusable;
};

struct j2k_jpeg_options {
    int32_t mode;              // 0 quality, 1 maximum size, 2 minimum ratio
    int32_t quality;           // -1 lossless, 0..100
    uint64_t max_size;         // bytes
    int32_t min_ratio;         // raw size / ratio
    int32_t achieved_quality;  // chosen by the searches
};

struct j2k_dicom_options {
    int32_t style;  // 0 explicit little, 1 implicit little, 2 explicit big
    int32_t copy_private_groups;
    const char* jpip_url;
};

struct tiff_tag;            // kept TIFF tag (TiffFormat.h)
struct tiff_info;           // TIFF information record (TiffFormat.h)
struct tiff_region_buffer;  // raw region (Tiff.h)

typedef int32_t (*j2k_output_callback)(void* user_data, uint8_t* buffer, uint64_t count);

// The option-override lists of an output record (override_stacks), in the order
// of the coding-core option table: each list holds per-tile and per-channel
// entries pushed with push_generic_stack.
enum : int32_t {
    J2K_OVERRIDE_QUANTIZATION = 0,  // value[0]: style
    J2K_OVERRIDE_BINWIDTH = 1,      // real: bin-width scale
    J2K_OVERRIDE_WAVELET = 2,       // value[0]: filter, value[1]: levels
    J2K_OVERRIDE_COLOUR = 3,        // value[0]: on/off (channel -1 only)
    J2K_OVERRIDE_RESILIENCE = 4,    // bytes: SOP, EPH, segmentation symbols
    J2K_OVERRIDE_GUARD_BITS = 5,    // value[0]
    J2K_OVERRIDE_CODEBLOCK = 6,     // value[0]: height exponent, value[1]: width exponent
    J2K_OVERRIDE_STYLE = 7,         // 7..10: switches 1 to 4, value[0]
    J2K_OVERRIDE_BYPASS = 11,       // value[0]
    J2K_OVERRIDE_TILE_DATA = 12,    // value[0]: PLT on/off (channel -1 only)
    J2K_OVERRIDE_PREDICTOR = 13,    // value[0]: offset + 1 (channel -1 only)
    J2K_OVERRIDE_WEIGHT = 14,       // value[0] level, value[1] orientation, real weight
};

// JPEG 2000 coding options and results of an output record.
struct j2k_coding_options {
    params_options options;                   // scalar options (defaults of a reset record)
    precinct_request* precinct_requests;      // appended in order
    uint32_t header_option;                   // bit 0: main header left out; bit 1: codestream left open
    int32_t incremental_layer;                // -1: ordinary encoding
    void* incremental;                        // state kept between the calls of one codestream
    uint32_t raw_output_flags;                // bit 3: planar LL output; bit 4: interleaved LL output
    int32_t result_layers;                    // layers of the arrays below
    float* layer_psnr_estimates;              // of the last encoding
    double* layer_distortions;                // channel x layer, when no target was a PSNR
    float* layer_targets;                     // of the last tile
    double* layer_slopes;                     // slope thresholds used per layer
    float result_binwidth_scale;              // steps of the last encoding, when finer than asked (else 0)
    coding_style_entry* saved_coding_styles;  // header state kept for a later call
    quantization_entry* saved_quantizations;
};

// A tile-part of a JPEG 2000 input, in codestream order.
struct j2k_tile_part {
    uint64_t position;  // of its SOT marker, from the start of the codestream
    uint64_t length;    // Psot (0 replaced by the length to the end of the codestream)
    uint16_t tile;
    uint8_t part;   // TPsot
    uint8_t parts;  // TNsot
};

struct j2k_image {
    int32_t type;  // format code; negative when the library determined it
    char* path;
    uint8_t* data;  // input: the encoded input; output: the output last produced
    uint64_t codestream_offset;
    uint64_t data_length;
    uint8_t loaded_flag;
    uint64_t channel_count;
    uint64_t height;
    uint64_t width;
    uint64_t requested_height;  // decoded: size request, 0 = none
    uint64_t requested_width;
    uint32_t size_mode;
    int64_t first_channel;  // decoded: -1 = every channel
    uint64_t end_channel;
    j2k_channel* channels;
    uint8_t** row_starts;
    uint32_t rotation;
    // unit (2 per inch, 3 per centimetre, other none), x numerator, x denominator,
    // y numerator, y denominator; a non-zero x denominator marks a resolution.
    uint64_t resolution[5];
    j2k_mapping mapping;
    j2k_output_callback output_callback;
    void* callback_data;
    uint8_t pass_through;
    uint8_t invert_flag;  // input: 1 = inverted when written to a non-DICOM format
    uint8_t palette_flag;
    int32_t comment_count;
    j2k_comment* comments;
    uint8_t comments_cleared;
    uint64_t tile_height;
    uint64_t tile_width;
    int32_t progression_order;
    int32_t max_levels;
    int32_t layer_count;
    generic_stack override_stacks[15];
    uint32_t error_handling;
    uint32_t decoder_status;
    int32_t selected_tile;
    int32_t tile_part_index;  // output: tile-part by tile-part output, -1 = off
    int32_t raw_layout;
    uint8_t piecewise_output;  // output: incremental tile-part output in progress
    j2k_colour colour;
    j2k_jpeg_options jpeg;
    uint64_t byte_order;        // raw sample byte order 0-2
    uint32_t raw_colour_space;  // decoded: raw layout code 19-22
    uint8_t raw_layout_flag;    // decoded: raw_colour_space applies
    uint8_t raw_interleaved;    // decoded: samples of every channel interleaved in channel 0
    j2k_image* next_frame;      // decoded: the following frame
    uint8_t* dicom_header;      // decoded: the input's DICOM data set
    uint64_t dicom_header_length;
    j2k_dicom_options dicom;
    // Palette input: red, green, blue maps of 16-bit entries, and their bytes.
    uint16_t* colour_map;
    uint64_t colour_map_length;
    tiff_tag* tiff_tags;        // input: tags kept from a TIFF input
    tiff_info* tiff;            // input: copy of the TIFF information
    j2k_coding_options coding;  // output: JPEG 2000 coding options and results
    // Members of the library interface (qx_j2k_*).
    int32_t progression_units;    // input: units of the outermost dimension; decoded: level to decode (1)
    uint64_t* progression_bytes;  // input: byte counts found by the header scan
    uint64_t progression_byte_count;
    uint32_t resolution_value;                                  // decoded: second value of the resolution selector
    uint16_t colour_level;                                      // decoded: colours to decode (1)
    int32_t colour_value;                                       // decoded: second value of the colour selector (-1)
    int32_t mct_values[2];                                      // decoded: MCT resolution level (-1) and its value
    uint64_t decode_region[4];                                  // decoded: first column, end column, first row, end row
    uint64_t bytes_read;                                        // decoded: codestream bytes the last decode consumed
    int32_t dicom_frame_index;                                  // decoded: -1 = the first frame
    uint32_t capabilities;                                      // input: Rsiz read
    uint64_t origin_x, origin_y, tile_origin_x, tile_origin_y;  // input: reference grid read
    uint16_t component_count;                                   // input: Csiz
    int32_t tile_count;
    int32_t mct_collection_count;
    int32_t tlm_count;          // input: tile-parts the TLM segments list
    j2k_tile_part* tile_parts;  // input: the codestream's tile-parts (made on the first request)
    int32_t tile_part_count;
    uint32_t* component_registration;  // input: CRG offsets read (x low half, y high half)
    tiff_region_buffer* regions;       // input: raw regions in the order given
    uint64_t region_flags;             // input: bit 0 = the regions were used by an encoding
    int32_t encoder_progress;          // output: next layer of a layer-by-layer output, -1 = none
    uint8_t samples_borrowed;          // the channel planes lie in memory the record does not own
    uint8_t data_borrowed;             // data is the caller's buffer during one call
    uint8_t colour_profile_option;     // decoded: colour-profile option of a JP2 input
    uint8_t jpeg_lossless;             // input: the JPEG input is lossless
    uint8_t jpeg_rgb;                  // input: the JPEG input is decoded without YCbCr conversion
    int32_t dcm_reduce_extra_bit_depth;
    // JPIP access (input): mode 0 none, 5 client image. A client image keeps per tile
    // (jpip_tiles of them) its precinct count, its precinct data bins and its
    // new-data mark; the server side keeps the ranges of the last located precinct.
    int32_t jpip_mode;
    int32_t jpip_tiles;
    int32_t* jpip_precinct_counts;
    jpip_precinct_bin** jpip_entries;
    uint8_t* jpip_new_data;
    uint32_t* located_ranges;  // (offset from the codestream start, length) pairs
    int32_t located_count;
};

// Clears a record and sets the defaults of a fresh record (no memory is released).
void j2k_image_init(j2k_image* image);
// Number of rows and columns of channel 0 (ceil of the size over its subsampling).
uint64_t j2k_image_rows(const j2k_image* image);
uint64_t j2k_image_columns(const j2k_image* image);
// Allocates channel_count cleared channel records with subsampling 1 x 1.
j2k_channel* j2k_new_channels(j2k_env* env, uint64_t channel_count);

// Buffer convention of the file writers. With *out null a buffer of needed bytes is
// allocated through the output allocator (bs_malloc) and returned. With a caller
// buffer of at least needed bytes that buffer is returned. In both cases *out_length
// becomes needed. With a caller buffer that is too short only *out_length is set to
// needed and null is returned: nothing may be written (the output step reports 32).
uint8_t* writer_output_buffer(j2k_env* env, uint8_t** out, uint64_t* out_length, uint64_t needed);

// Number of decimal digits of x (1 for 0).
int decimal_digits(uint64_t x);

}  // namespace qxj2k
