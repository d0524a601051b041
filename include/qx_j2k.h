/*
 * qx_j2k: the JPEG 2000 library interface.
 *
 * A handle holds one input image (an encoded image in memory or in a file, or raw
 * samples), the image decoded from it, the output options with the output last
 * produced, and a region-of-interest mask for JPEG 2000 encoding. Inputs are set
 * with qx_j2k_set_input_*, decoding selectors with qx_j2k_set_input_j2k_*, output
 * options with qx_j2k_set_output_*, and qx_j2k_get_output_* produce the output
 * (ISO/IEC 15444-1 codestreams and JP2 files, raw samples and the other formats).
 *
 * Every function returns 0 or a status (QX_J2K_E_...). Sizes are given height
 * (rows) first, then width. Every load of a whole input resets the output options
 * and the region of interest: set output options after the input.
 *
 * Ownership: a buffer handed out through a buffer pointer that held null is a
 * block of the handle, released with qx_j2k_free or by qx_j2k_destroy, unless an
 * output allocation pair is registered (qx_j2k_set_output_memory_callback): such
 * buffers come from that pair and the caller releases them. A caller's buffer given
 * with a length is written only when it is large enough (else status 32 and the
 * needed length). The handle never keeps a pointer to caller memory after a call.
 *
 * Thread safety: a handle is used by one thread at a time; separate handles are
 * independent. With internal option 4 above 1 code-blocks are coded on worker
 * threads inside a call; callbacks run on the calling thread.
 */
#ifndef QX_J2K_H
#define QX_J2K_H

#include <stddef.h>
#include <stdint.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_j2k_s qx_j2k_t;

typedef void* (*qx_j2k_alloc_fn)(void* user_data, size_t size);
typedef void (*qx_j2k_free_fn)(void* user_data, void* block);
/* Non-zero stops the call in progress with QX_J2K_E_ABORTED. */
typedef int (*qx_j2k_abort_fn)(void* user_data);
typedef void (*qx_j2k_progress_fn)(void* user_data, int percent);
/* Output piece: answer 1 keeps the bytes (the callback owns them), 0 lets the
 * library release them, anything else stops the output with QX_J2K_E_ABORTED. */
typedef int32_t (*qx_j2k_output_fn)(void* user_data, uint8_t* bytes, uint64_t length);

typedef enum {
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
    QX_J2K_TYPE_PNG = 130
} qx_j2k_image_type_t;

enum {
    QX_J2K_E_MEMORY = 1,                   /* out of memory, or a block the handle did not hand out */
    QX_J2K_E_UNSUPPORTED_CODESTREAM = 2,   /* codestream value the decoder does not support */
    QX_J2K_E_NO_CODING_STYLE = 3,          /* a channel of the codestream has no coding style */
    QX_J2K_E_NO_QUANTIZATION = 4,          /* a channel of the codestream has no quantisation */
    QX_J2K_E_NULL_ARGUMENT = 9,            /* missing argument or empty input */
    QX_J2K_E_MARKER_NOT_ALLOWED = 13,      /* marker where the header scan does not allow it */
    QX_J2K_E_ABORTED = 16,                 /* the abort poll or an output callback asked to stop */
    QX_J2K_E_READ_PAST_END = 18,           /* data ended before the structure did */
    QX_J2K_E_EMPTY_LEVEL = 19,             /* the requested progression level holds no bytes */
    QX_J2K_E_BAD_CODESTREAM = 24,          /* malformed marker segment */
    QX_J2K_E_BAD_PRECINCT_REQUEST = 26,    /* precinct request outside the image */
    QX_J2K_E_INVALID_HANDLE = 30,          /* null handle or one that is not alive */
    QX_J2K_E_MISSING_NAME = 31,            /* required file name or address missing */
    QX_J2K_E_BUFFER_TOO_SMALL = 32,        /* caller buffer too small; the needed size is reported */
    QX_J2K_E_FILE_OPEN = 100,              /* file cannot be opened */
    QX_J2K_E_FILE_READ = 102,              /* file shorter than its reported size */
    QX_J2K_E_FILE_WRITE = 103,             /* file cannot be written completely */
    QX_J2K_E_NOT_J2K_INPUT = 110,          /* the call needs a JPEG 2000 input */
    QX_J2K_E_NO_INPUT = 111,               /* no input loaded */
    QX_J2K_E_UNKNOWN_FORMAT = 200,         /* unknown or unaccepted image format */
    QX_J2K_E_UNSUPPORTED_IMAGE = 201,      /* image variant a reader or writer does not support */
    QX_J2K_E_BAD_FILE = 202,               /* damaged or truncated image file */
    QX_J2K_E_INVALID_PARAMETER = 203,      /* invalid parameter value */
    QX_J2K_E_BAD_ICC_PROFILE = 204,        /* ICC profile that cannot be used, or a damaged JP2 box structure
                                              (a box that does not fit, no ihdr or codestream box, a palette
                                              or component mapping that cannot be applied) */
    QX_J2K_E_NO_ICC_PROFILE = 205,         /* the JP2 input carries no restricted ICC profile */
    QX_J2K_E_ICC_PROFILE_PRESENT = 206,    /* the JP2 input carries an ICC profile */
    QX_J2K_E_DICOM = 207,                  /* failure of the DICOM library */
    QX_J2K_E_NO_ESTIMATE = 208,            /* no PSNR estimate for that layer */
    QX_J2K_E_OUTPUT_MAPPING = 210,         /* output file cannot be created, mapped or grown */
    QX_J2K_E_INPUT_MAPPING = 211,          /* input file cannot be mapped */
    QX_J2K_E_INPUT_RELEASED = 212,         /* the TIFF input's bytes are no longer held */
    QX_J2K_E_BAD_CHANNEL_DEFINITION = 220, /* JP2 channel definitions repeat an association, name a channel
                                              that does not exist or leave one undefined */
    QX_J2K_E_JPEG_LIBRARY = 300,           /* error reported by the JPEG library */
    QX_J2K_E_JPEG_MAX_SIZE = 301,          /* JPEG maximum size not positive or not reachable */
    QX_J2K_E_JPEG_MIN_RATIO = 302,         /* JPEG minimum ratio not positive or not reachable */
    QX_J2K_E_JPEG_OPTION = 303,            /* JPEG option outside -1 to 100 */
    QX_J2K_E_JPEG_QUALITY_SEARCH = 304,    /* no JPEG quality found for a size or ratio target */
    QX_J2K_E_DICOM_TWO_CHANNELS = 401,     /* uncompressed DICOM output of a two-channel image */
    QX_J2K_E_NO_RESOLUTION = 501,          /* the input carries no resolution */
    QX_J2K_E_JPEG_HEADER = 802,            /* JPEG data without a supported header */
    QX_J2K_E_INTERNAL = 999                /* internal inconsistency */
};

/* ---- Handle (no handle needed for the version) ---- */

/* Writes 3210800 to *number (may be null) and the version text with its
 * terminator into text (may be null): 32 unless size exceeds the text's length + 1. */
LUMIVEX_API int qx_j2k_get_library_version(uint64_t* number, char* text, uint32_t size);
LUMIVEX_API int qx_j2k_create(qx_j2k_t** handle);
/* The pair serves every block of the handle when both are given. */
LUMIVEX_API int qx_j2k_create_with_memory_manager(qx_j2k_t** handle, void* user_data, qx_j2k_alloc_fn allocate,
                                                  qx_j2k_free_fn release);
/* Releases the handle and every block it still holds, buffers handed out included. */
LUMIVEX_API int qx_j2k_destroy(qx_j2k_t* handle);
/* Releases one block the handle handed out; null is accepted. */
LUMIVEX_API int qx_j2k_free(qx_j2k_t* handle, void* block);
/* The second, third and fifth values are stored and not used. */
LUMIVEX_API int qx_j2k_register_callbacks(qx_j2k_t* handle, qx_j2k_abort_fn abort_poll, void* value2, void* value3,
                                          qx_j2k_progress_fn progress, void* value5);
/* Both functions or neither (then context 0 or 1). */
LUMIVEX_API int qx_j2k_set_output_memory_callback(qx_j2k_t* handle, void* context, qx_j2k_alloc_fn allocate,
                                                  qx_j2k_free_fn release);
LUMIVEX_API int qx_j2k_reset_all_options(qx_j2k_t* handle);
LUMIVEX_API int qx_j2k_input_reset_options(qx_j2k_t* handle);
LUMIVEX_API int qx_j2k_output_reset_options(qx_j2k_t* handle);
/* Kind 1 irreversible number format (-1, 0 float, 1 fixed point), 4 worker threads,
 * 5 keep the input after decoding (0, 1), 6 never invert MONOCHROME1 (0, 2). */
LUMIVEX_API int qx_j2k_set_internal_option(qx_j2k_t* handle, int32_t kind, int32_t value);

/* ---- Input ---- */

LUMIVEX_API int qx_j2k_set_input_image(qx_j2k_t* handle, const uint8_t* data, uint64_t length);
LUMIVEX_API int qx_j2k_set_input_image64(qx_j2k_t* handle, const uint8_t* data, uint64_t length);
LUMIVEX_API int qx_j2k_set_input_image_type(qx_j2k_t* handle, int32_t type, const uint8_t* data, uint64_t length);
LUMIVEX_API int qx_j2k_set_input_image_type64(qx_j2k_t* handle, int32_t type, const uint8_t* data, uint64_t length);
/* Raw samples; bits per pixel over all channels, negative for signed samples. */
LUMIVEX_API int qx_j2k_set_input_image_raw(qx_j2k_t* handle, const uint8_t* data, uint64_t height, uint64_t width,
                                           uint64_t channels, int32_t bits_per_pixel, int32_t interleaved);
LUMIVEX_API int qx_j2k_set_input_image_raw_ex(qx_j2k_t* handle, const uint8_t* data, uint64_t height, uint64_t width,
                                              uint64_t channels, int32_t stored_bits_per_pixel, int32_t bits_per_pixel,
                                              int32_t interleaved);
/* Colour space 19..22 (20 and 22: first and third channels exchanged). */
LUMIVEX_API int qx_j2k_set_input_image_raw_cs(qx_j2k_t* handle, const uint8_t* data, uint64_t height, uint64_t width,
                                              uint64_t channels, int32_t bits_per_pixel, int32_t colour_space,
                                              int32_t interleaved);
LUMIVEX_API int qx_j2k_set_input_image_raw_extended(qx_j2k_t* handle, const uint8_t* data, uint64_t height,
                                                    uint64_t width, uint64_t channels, int32_t stored_bits_per_pixel,
                                                    int32_t bits_per_pixel, int32_t top_bit, uint8_t interleaved,
                                                    uint8_t channel_flag);
LUMIVEX_API int qx_j2k_set_input_raw_information(qx_j2k_t* handle, uint64_t height, uint64_t width, uint64_t channels,
                                                 int32_t bits_per_pixel, int32_t interleaved);
LUMIVEX_API int qx_j2k_set_input_raw_information_ex(qx_j2k_t* handle, uint64_t height, uint64_t width,
                                                    uint64_t channels, int32_t stored_bits_per_pixel,
                                                    int32_t bits_per_pixel, int32_t interleaved);
/* 0, 1 or 2 (most significant byte first). */
LUMIVEX_API int qx_j2k_set_input_raw_endianness(qx_j2k_t* handle, uint32_t order);
LUMIVEX_API int qx_j2k_set_input_image_raw_channel(qx_j2k_t* handle, int32_t channel, const uint8_t* data,
                                                   uint64_t length);
LUMIVEX_API int qx_j2k_set_input_raw_channel_bpp(qx_j2k_t* handle, int32_t channel, int32_t bits);
LUMIVEX_API int qx_j2k_set_input_raw_channel_subsampling(qx_j2k_t* handle, int32_t channel, uint32_t vertical,
                                                         uint32_t horizontal);
LUMIVEX_API int qx_j2k_set_input_image_raw_region(qx_j2k_t* handle, uint64_t row, uint64_t column, uint64_t height,
                                                  uint64_t width, uint64_t channels, const uint8_t* data,
                                                  int32_t interleaved);
LUMIVEX_API int qx_j2k_set_input_image_file(qx_j2k_t* handle, const char* path);
/* Channels and regions taken from encoded images (in memory or files) into a raw
 * description set before: one channel (the image must have exactly one), the
 * channels of an image into channels first, first + 1, ... (it must have at least
 * last - first + 1), or the whole image as a region at a row and column. */
LUMIVEX_API int qx_j2k_set_input_image_channel(qx_j2k_t* handle, int32_t channel, const uint8_t* data, uint64_t length);
LUMIVEX_API int qx_j2k_set_input_image_channel_file(qx_j2k_t* handle, int32_t channel, const char* path);
LUMIVEX_API int qx_j2k_set_input_image_channel_range(qx_j2k_t* handle, int32_t first, int32_t last, const uint8_t* data,
                                                     uint64_t length);
LUMIVEX_API int qx_j2k_set_input_image_channel_range_file(qx_j2k_t* handle, int32_t first, int32_t last,
                                                          const char* path);
LUMIVEX_API int qx_j2k_set_input_image_region(qx_j2k_t* handle, uint64_t row, uint64_t column, const uint8_t* data,
                                              uint64_t length);
LUMIVEX_API int qx_j2k_set_input_image_region_file(qx_j2k_t* handle, uint64_t row, uint64_t column, const char* path);
LUMIVEX_API int qx_j2k_set_input_image_file_w(qx_j2k_t* handle, const char* path);
LUMIVEX_API int qx_j2k_set_input_image_file_type(qx_j2k_t* handle, const char* path, int32_t type);
LUMIVEX_API int qx_j2k_set_input_image_file_raw(qx_j2k_t* handle, const char* path, uint64_t height, uint64_t width,
                                                uint64_t channels, int32_t bits_per_pixel, int32_t interleaved);
LUMIVEX_API int qx_j2k_set_input_image_file_raw_ex(qx_j2k_t* handle, const char* path, uint64_t height, uint64_t width,
                                                   uint64_t channels, int32_t stored_bits_per_pixel,
                                                   int32_t bits_per_pixel, int32_t interleaved);
/* As _ex, each stored sample's most significant bit at top_bit of its container
 * (negative bits per pixel: signed samples); channel_flag as for the memory form. */
LUMIVEX_API int qx_j2k_set_input_image_file_raw_extended(qx_j2k_t* handle, const char* path, uint64_t height,
                                                         uint64_t width, uint64_t channels,
                                                         int32_t stored_bits_per_pixel, int32_t bits_per_pixel,
                                                         int32_t top_bit, uint8_t interleaved, uint8_t channel_flag);

/* ---- Decoding selectors and input information ---- */

LUMIVEX_API int qx_j2k_set_input_j2k_rvalue(qx_j2k_t* handle, int32_t value);
LUMIVEX_API int qx_j2k_set_input_j2k_progression_level(qx_j2k_t* handle, int32_t level);
/* Level 1 is the full resolution; each further level halves it. A level beyond the
 * decomposition levels of the main header is lowered to the smallest resolution; a
 * JPEG 2000 input with a tile whose own coding style has fewer levels than the
 * reduction in force is refused with QX_J2K_E_UNSUPPORTED_CODESTREAM when decoded
 * (strict or lenient), never decoded at another size. */
LUMIVEX_API int qx_j2k_set_input_j2k_resolution_level(qx_j2k_t* handle, int32_t level, uint32_t value);
LUMIVEX_API int qx_j2k_set_input_j2k_quality_level(qx_j2k_t* handle, int32_t layers);
LUMIVEX_API int qx_j2k_set_input_j2k_color_level(qx_j2k_t* handle, int32_t colours, int32_t value);
/* [x0, x1) by [y0, y1) in image columns and rows; four zeros accepted. */
LUMIVEX_API int qx_j2k_set_input_j2k_region_level(qx_j2k_t* handle, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1);
LUMIVEX_API int qx_j2k_set_input_j2k_selected_tile(qx_j2k_t* handle, int32_t tile);
LUMIVEX_API int qx_j2k_set_input_j2k_mct_resolution_level(qx_j2k_t* handle, int32_t level, int32_t value);
LUMIVEX_API int qx_j2k_set_input_j2k_selected_channel(qx_j2k_t* handle, int32_t channel);
LUMIVEX_API int qx_j2k_set_input_j2k_selected_channel_range(qx_j2k_t* handle, int32_t first, int32_t end);
LUMIVEX_API int qx_j2k_set_input_j2k_error_handling(qx_j2k_t* handle, uint32_t mode);
LUMIVEX_API int qx_j2k_set_input_jp2_color_profile_option(qx_j2k_t* handle, int32_t option);
LUMIVEX_API int qx_j2k_set_input_dcm_frame_index(qx_j2k_t* handle, int32_t index);

LUMIVEX_API int qx_j2k_get_input_type(qx_j2k_t* handle, int32_t* type);
/* Outputs may be null. Bits per pixel is the sum of the channel depths. */
LUMIVEX_API int qx_j2k_get_input_image_info(qx_j2k_t* handle, uint64_t* width, uint64_t* height,
                                            uint64_t* bits_per_pixel, uint64_t* channels);
/* Negative for signed samples. */
LUMIVEX_API int qx_j2k_get_input_channel_bpp(qx_j2k_t* handle, int32_t channel, int32_t* bits);
LUMIVEX_API int qx_j2k_get_input_j2k_channel_bpp(qx_j2k_t* handle, int32_t channel, int32_t* bits);
LUMIVEX_API int qx_j2k_get_input_j2k_channel_subsampling(qx_j2k_t* handle, int32_t channel, uint32_t* vertical,
                                                         uint32_t* horizontal);
LUMIVEX_API int qx_j2k_get_input_j2k_component_registration(qx_j2k_t* handle, int32_t channel, uint16_t* horizontal,
                                                            uint16_t* vertical);
LUMIVEX_API int qx_j2k_get_input_j2k_capabilities_info(qx_j2k_t* handle, uint32_t* value);
LUMIVEX_API int qx_j2k_get_input_j2k_mct_num_collections(qx_j2k_t* handle, int32_t* count);
/* Tile origin x and y, tile width and height, image origin x and y on the reference grid. */
LUMIVEX_API int qx_j2k_get_input_j2k_tile_info(qx_j2k_t* handle, uint64_t* tile_origin_x, uint64_t* tile_origin_y,
                                               uint64_t* tile_width, uint64_t* tile_height, uint64_t* origin_x,
                                               uint64_t* origin_y);
LUMIVEX_API int qx_j2k_get_input_j2k_tilepart_count(qx_j2k_t* handle, int32_t* count);
/* Tile-parts of a JPEG 2000 input, indexed in codestream order below the count its
 * TLM segments give (203 otherwise; a codestream without TLM has none): position of
 * the tile-part's SOT marker from the start of the codestream, its length (Psot) and
 * its tile. 18 when the codestream holds fewer tile-parts than its TLM segments list;
 * 212 when the input's bytes were released before the tile-parts were first asked. */
LUMIVEX_API int qx_j2k_get_input_j2k_tilepart_info(qx_j2k_t* handle, int32_t index, uint64_t* position,
                                                   uint64_t* length, int32_t* tile);
LUMIVEX_API int qx_j2k_get_input_image_tilepart_number(qx_j2k_t* handle, int32_t* count);
LUMIVEX_API int qx_j2k_get_input_image_tilepart_info(qx_j2k_t* handle, int32_t index, uint64_t* position,
                                                     uint64_t* length, int32_t* tile);
/* TIFF input: strip count, position of the first strip (0 when the input's bytes were
 * released) and 1 for a big-endian ("MM") file. 111 for any other input. */
LUMIVEX_API int qx_j2k_get_input_tif_info(qx_j2k_t* handle, uint32_t* strip_count, uint64_t* strip_position,
                                          int32_t* big_endian);
/* TIFF input: resolution unit and the horizontal and vertical rationals (all
 * required, 9 otherwise); 111 for any other input. */
LUMIVEX_API int qx_j2k_get_input_tif_resolution_info(qx_j2k_t* handle, uint32_t* unit, uint64_t* x_numerator,
                                                     uint64_t* x_denominator, uint64_t* y_numerator,
                                                     uint64_t* y_denominator);
/* Comments of the codestream (COM segments). With *bytes null a buffer of the
 * output allocator is handed out (length + 1 bytes); with a caller buffer shorter
 * than the comment (*length) the needed length is stored and 32 returned. place is
 * -1 for a main-header comment, else the tile. */
LUMIVEX_API int qx_j2k_get_input_j2k_num_comments(qx_j2k_t* handle, int32_t* count);
LUMIVEX_API int qx_j2k_get_input_j2k_comments(qx_j2k_t* handle, int32_t index, uint8_t** bytes, uint64_t* length,
                                              int32_t* registration, int32_t* place);
/* JP2 metadata boxes of a kind (1 'jp2i', 2 'uuid', 3 'uinf', 4 'url ', 5 'xml '); a
 * 'uuid' box gives its UUID apart. Buffers as for the comments. */
LUMIVEX_API int qx_j2k_get_input_jp2_num_metadata_boxes(qx_j2k_t* handle, int32_t kind, int32_t* count);
LUMIVEX_API int qx_j2k_get_input_jp2_metadata_box(qx_j2k_t* handle, int32_t kind, int32_t index, uint8_t** contents,
                                                  uint64_t* length, uint8_t** uuid, uint64_t* uuid_length);
LUMIVEX_API int qx_j2k_get_input_jp2_enum_colorspace(qx_j2k_t* handle, int32_t* colour_space);
/* The ICC profile of the JP2 input; a profile buffer the call makes is a block of the
 * handle (qx_j2k_free). */
LUMIVEX_API int qx_j2k_get_input_jp2_restricted_ICCProfile(qx_j2k_t* handle, uint8_t** profile, uint64_t* length);
/* The index-th UUID-info box: its UUID list (16 bytes each; *count in and out, in
 * UUIDs) and its address (with the terminating zero; *address_length in and out).
 * Buffers as for the comments: a given one too small answers 32 with the need. */
LUMIVEX_API int qx_j2k_get_input_jp2_UUIDInfo_box(qx_j2k_t* handle, int32_t index, uint8_t** uuids, uint32_t* count,
                                                  char** address, uint64_t* address_length);
/* Resolution of a TIFF, BMP or JP2 input: unit (2 per inch, 3 per centimetre) and the
 * horizontal and vertical numerator and denominator. 501 when it has none. */
LUMIVEX_API int qx_j2k_get_input_image_resolution(qx_j2k_t* handle, int32_t* unit, uint64_t* x_numerator,
                                                  uint64_t* x_denominator, uint64_t* y_numerator,
                                                  uint64_t* y_denominator);
/* Progression: order (0 LRCP .. 4 CPRL), units of the outermost loop, resolution
 * levels, layers, channels, 1, and the number of byte counts (the codestream is
 * measured on the first request). */
LUMIVEX_API int qx_j2k_get_input_j2k_progression_info(qx_j2k_t* handle, int32_t* order, int32_t* units, int32_t* levels,
                                                      int32_t* layers, int32_t* channels, int32_t* one, int32_t* count);
/* Codestream bytes up to the end of a progression level: level 1 is everything,
 * level units the first unit only (for two layers in LRCP, level 2 is the first
 * layer). */
LUMIVEX_API int qx_j2k_get_input_j2k_progression_byte_count(qx_j2k_t* handle, int32_t level, uint64_t* bytes);
/* Codestream bytes the last decoding read, and its status word (0 complete, 1 data
 * ended early, 2 damaged; plus 4 when the file's ICC profile could not be used and
 * the samples are given as coded). */
LUMIVEX_API int qx_j2k_get_input_j2k_bytes_read(qx_j2k_t* handle, uint64_t* count);
LUMIVEX_API int qx_j2k_get_input_j2k_decoder_status(qx_j2k_t* handle, uint32_t* status);
LUMIVEX_API int qx_j2k_get_input_j2k_selected_tile_geometry(qx_j2k_t* handle, int32_t tile, int32_t* width,
                                                            int32_t* height, int32_t* column, int32_t* row);

/* ---- Output ---- */

LUMIVEX_API int qx_j2k_set_output_type(qx_j2k_t* handle, int32_t type);
/* *buffer null: receives the output. *buffer set: the output is written there when
 * *length suffices (else 32 and the needed length). buffer null: the output stays
 * in the handle and only its length is reported. */
LUMIVEX_API int qx_j2k_get_output_image(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length);
LUMIVEX_API int qx_j2k_get_output_image64(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length);
LUMIVEX_API int qx_j2k_get_output_image_type(qx_j2k_t* handle, int32_t type, uint8_t** buffer, uint64_t* length);
LUMIVEX_API int qx_j2k_get_output_image_type64(qx_j2k_t* handle, int32_t type, uint8_t** buffer, uint64_t* length);
LUMIVEX_API int qx_j2k_get_output_image_raw(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                            uint64_t* width, uint64_t* channels, uint64_t* bits_per_pixel,
                                            uint8_t interleaved);
LUMIVEX_API int qx_j2k_get_output_image_raw_ex(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                               uint64_t* width, uint64_t* channels, uint64_t* bits_per_pixel,
                                               int32_t stored_bits_per_pixel, uint8_t interleaved);
LUMIVEX_API int qx_j2k_get_output_image_raw_ex64(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                                 uint64_t* width, uint64_t* channels, uint64_t* bits_per_pixel,
                                                 int32_t stored_bits_per_pixel, uint8_t interleaved);
/* Raw samples of the image reduced by `levels` irreversible 9/7 wavelet steps (the
 * lowest band): planar, or interleaved when the flag is set. */
LUMIVEX_API int qx_j2k_get_downsampled_image_raw(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                                 uint64_t* width, uint64_t* channels, uint64_t* bits_per_pixel,
                                                 uint8_t interleaved, int32_t levels);
LUMIVEX_API int qx_j2k_get_output_image_file(qx_j2k_t* handle, const char* path);
/* Raw samples written to the file; the sizes are reported as by the raw output. */
LUMIVEX_API int qx_j2k_get_output_image_file_raw(qx_j2k_t* handle, const char* path, uint64_t* height, uint64_t* width,
                                                 uint64_t* channels, uint64_t* bits_per_pixel, uint8_t interleaved);
LUMIVEX_API int qx_j2k_get_output_image_file_type(qx_j2k_t* handle, const char* path, int32_t type);
/* Filter 0 irreversible 9/7, 1 reversible 5/3; levels -1 automatic. */
LUMIVEX_API int qx_j2k_set_output_j2k_xform(qx_j2k_t* handle, int32_t filter, int32_t levels);
/* Hands the output to the callback piece by piece. */
LUMIVEX_API int qx_j2k_get_output_image_by_callback(qx_j2k_t* handle, qx_j2k_output_fn callback, void* user_data);
/* The JPEG 2000 input decoded to its reconstructed components before the colour
 * transform, level shift and clamping: one plane per kept component after the other,
 * format 145 (16-bit fixed point, sample x 2^(13 - depth)), 146 (32-bit float), 147
 * (32-bit integers) or 148 (16-bit integers). *buffer null: receives a block of the
 * handle (qx_j2k_free); *buffer set: filled when *length suffices, else 32 with the
 * needed length. Depth is the first component's depth byte. 110 for an input that is
 * not JPEG 2000. The output type stays 144 afterwards. */
LUMIVEX_API int qx_j2k_get_output_image_internal_raw(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length,
                                                     uint64_t* height, uint64_t* width, uint64_t* channels,
                                                     uint8_t* depth, uint64_t* type);
/* Layer-by-layer output of a JPEG 2000 codestream (LRCP, a tile-part partition depth
 * from 1 and one tile): each call produces the next piece (*buffer and *length as for
 * qx_j2k_get_output_image) and sets *state to 1 while layers remain, 2 after the last;
 * later calls produce nothing and answer state 2 until the output options are reset.
 * Other codestreams come whole from the first call. */
LUMIVEX_API int qx_j2k_get_output_image_j2k_tile_part(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length,
                                                      uint64_t* state);

/* ---- Encoder options (tile -1 = every tile, channel -1 = every channel) ---- */

/* Whole-image targets; a value of 0 keeps every coding pass. */
LUMIVEX_API int qx_j2k_set_output_j2k_ratio(qx_j2k_t* handle, float ratio);
LUMIVEX_API int qx_j2k_set_output_j2k_bitrate(qx_j2k_t* handle, float bits_per_pixel);
LUMIVEX_API int qx_j2k_set_output_j2k_filesize(qx_j2k_t* handle, uint32_t bytes);
LUMIVEX_API int qx_j2k_set_output_j2k_psnr(qx_j2k_t* handle, float db);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_ratio_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, float ratio);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_bitrate_ex(qx_j2k_t* handle, int32_t tile, int32_t layer,
                                                       float bits_per_pixel);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_size_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, uint32_t bytes);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_psnr_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, float db);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_ratio(qx_j2k_t* handle, int32_t layer, float ratio);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_bitrate(qx_j2k_t* handle, int32_t layer, float bits_per_pixel);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_size(qx_j2k_t* handle, int32_t layer, uint32_t bytes);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_psnr(qx_j2k_t* handle, int32_t layer, float db);
LUMIVEX_API int qx_j2k_set_output_j2k_layers(qx_j2k_t* handle, uint32_t count);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_rd_slope_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, float slope);
LUMIVEX_API int qx_j2k_set_output_j2k_layer_rd_slope(qx_j2k_t* handle, int32_t layer, float slope);
/* Applies to every layer. */
LUMIVEX_API int qx_j2k_set_output_j2k_rd_slope(qx_j2k_t* handle, float slope);
LUMIVEX_API int qx_j2k_get_output_j2k_layer_rd_slope(qx_j2k_t* handle, int32_t layer, float* slope);
LUMIVEX_API int qx_j2k_get_output_j2k_layer_psnr_estimate(qx_j2k_t* handle, int32_t layer, float* db);
LUMIVEX_API int qx_j2k_set_output_j2k_tolerance(qx_j2k_t* handle, float value);
LUMIVEX_API int qx_j2k_set_output_j2k_lambda(qx_j2k_t* handle, float value);

LUMIVEX_API int qx_j2k_set_output_j2k_xform_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t filter,
                                               int32_t levels);
LUMIVEX_API int qx_j2k_set_output_j2k_wavelet_mct(qx_j2k_t* handle, int32_t filter, int32_t levels, int32_t group_size);
LUMIVEX_API int qx_j2k_set_output_j2k_color_xform_ex(qx_j2k_t* handle, int32_t tile, int32_t value);
LUMIVEX_API int qx_j2k_set_output_j2k_color_xform(qx_j2k_t* handle, int32_t value);
/* Style 0 none, 1 scalar derived, 2 scalar expounded. */
LUMIVEX_API int qx_j2k_set_output_j2k_quantization_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t style);
LUMIVEX_API int qx_j2k_set_output_j2k_channel_quantization(qx_j2k_t* handle, int32_t channel, int32_t style);
LUMIVEX_API int qx_j2k_set_output_j2k_quant_options(qx_j2k_t* handle, int32_t options);
LUMIVEX_API int qx_j2k_set_output_j2k_quantization_binwidth_scale_ex(qx_j2k_t* handle, int32_t tile, int32_t channel,
                                                                     float factor);
LUMIVEX_API int qx_j2k_set_output_j2k_quantization_binwidth_scale(qx_j2k_t* handle, float factor);
LUMIVEX_API int qx_j2k_set_output_j2k_coding_predictor_offset_ex(qx_j2k_t* handle, int32_t tile, int32_t offset);
LUMIVEX_API int qx_j2k_set_output_j2k_coding_predictor_offset(qx_j2k_t* handle, int32_t offset);
LUMIVEX_API int qx_j2k_set_output_j2k_guard_bits_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t count);
LUMIVEX_API int qx_j2k_set_output_j2k_guard_bits(qx_j2k_t* handle, int32_t count);
/* -1 default (RLCP), 0 LRCP, 1 RLCP, 2 RPCL, 3 PCRL, 4 CPRL. */
LUMIVEX_API int qx_j2k_set_output_j2k_progression_order(qx_j2k_t* handle, int32_t order);
/* Exponents 2..10 whose sum is at most 12. */
LUMIVEX_API int qx_j2k_set_output_j2k_codeblock_size_ex(qx_j2k_t* handle, int32_t tile, int32_t channel,
                                                        int32_t height_exponent, int32_t width_exponent);
LUMIVEX_API int qx_j2k_set_output_j2k_codeblock_size(qx_j2k_t* handle, int32_t height_exponent, int32_t width_exponent);
LUMIVEX_API int qx_j2k_set_output_j2k_precinct_size_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t level,
                                                       int32_t height_exponent, int32_t width_exponent);
LUMIVEX_API int qx_j2k_set_output_j2k_channel_precinct_size(qx_j2k_t* handle, int32_t channel, int32_t level,
                                                            int32_t height_exponent, int32_t width_exponent);
LUMIVEX_API int qx_j2k_set_output_j2k_error_resilience_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t sop,
                                                          int32_t eph, int32_t segmentation);
LUMIVEX_API int qx_j2k_set_output_j2k_error_resilience(qx_j2k_t* handle, int32_t sop, int32_t eph,
                                                       int32_t segmentation);
/* Kind 1 context reset, 2 termination on each pass, 3 predictable termination,
 * 4 vertically causal context; value 0 or 1. */
LUMIVEX_API int qx_j2k_set_output_j2k_arithmetic_coding_option_ex(qx_j2k_t* handle, int32_t tile, int32_t channel,
                                                                  int32_t kind, int32_t value);
LUMIVEX_API int qx_j2k_set_output_j2k_arithmetic_coding_option(qx_j2k_t* handle, int32_t kind, int32_t value);
LUMIVEX_API int qx_j2k_set_output_j2k_coding_style(qx_j2k_t* handle, int32_t value);
LUMIVEX_API int qx_j2k_set_output_j2k_rsiz(qx_j2k_t* handle, uint32_t value);
/* Zero leaves the main header (first) or the end-of-codestream marker (second) out. */
LUMIVEX_API int qx_j2k_set_output_j2k_header_option(qx_j2k_t* handle, int32_t write_main_header,
                                                    int32_t write_end_marker);
LUMIVEX_API int qx_j2k_set_output_j2k_tile_size(qx_j2k_t* handle, uint64_t width, uint64_t height);
LUMIVEX_API int qx_j2k_set_output_j2k_tile_offset(qx_j2k_t* handle, uint64_t x, uint64_t y);
LUMIVEX_API int qx_j2k_set_output_j2k_image_offset(qx_j2k_t* handle, uint64_t x, uint64_t y);
LUMIVEX_API int qx_j2k_set_output_j2k_tile_toc(qx_j2k_t* handle);
LUMIVEX_API int qx_j2k_set_output_j2k_tile_data_toc_ex(qx_j2k_t* handle, int32_t tile, int32_t flag);
LUMIVEX_API int qx_j2k_set_output_j2k_tile_data_toc(qx_j2k_t* handle);
LUMIVEX_API int qx_j2k_set_output_j2k_tile_partition_depth(qx_j2k_t* handle, uint32_t depth);
LUMIVEX_API int qx_j2k_set_output_j2k_transform_weight(qx_j2k_t* handle, int32_t tile, int32_t unused, int32_t level,
                                                       int32_t subband, float weight);

/* Region of interest: one byte per pixel of the input, 1 inside. */
LUMIVEX_API int qx_j2k_set_output_j2k_clear_roi(qx_j2k_t* handle);
LUMIVEX_API int qx_j2k_set_output_j2k_roi_from_image_raw(qx_j2k_t* handle, const uint8_t* bytes, uint64_t height,
                                                         uint64_t width, int32_t bits_per_pixel);
/* The mask from an encoded image (format detected or given, or a file): its first
 * channel, 1 where a sample is not 0. 200 for an unknown format, 203 when its size
 * differs from the input's. The raw file must hold height x width bytes (8 bits per
 * pixel), else 203. */
LUMIVEX_API int qx_j2k_set_output_j2k_roi_from_image(qx_j2k_t* handle, const uint8_t* bytes, uint64_t length);
LUMIVEX_API int qx_j2k_set_output_j2k_roi_from_image_type(qx_j2k_t* handle, const uint8_t* bytes, uint64_t length,
                                                          int32_t type);
LUMIVEX_API int qx_j2k_set_output_j2k_roi_from_file(qx_j2k_t* handle, const char* path);
LUMIVEX_API int qx_j2k_set_output_j2k_roi_from_file_raw(qx_j2k_t* handle, const char* path, uint64_t height,
                                                        uint64_t width, int32_t bits_per_pixel);
/* Shape 0 rectangle, 1 inscribed ellipse; a negative width or height reaches the edge. */
LUMIVEX_API int qx_j2k_set_output_j2k_roi_add_shape(qx_j2k_t* handle, int32_t shape, int32_t x, int32_t y,
                                                    int32_t width, int32_t height);

/* ---- Metadata, JPEG and reformatting options ---- */

/* Type 0 binary, 1 text; place -1 the main header, n the tile-parts of tile n. */
LUMIVEX_API int qx_j2k_set_output_j2k_add_comment(qx_j2k_t* handle, const uint8_t* bytes, int32_t type, uint32_t length,
                                                  int32_t place);
LUMIVEX_API int qx_j2k_set_output_j2k_clear_comments(qx_j2k_t* handle);
/* Kind 1 'jp2i', 2 'uuid' (UUID of 16 bytes), 3 'uinf', 4 'url ', 5 'xml '. */
LUMIVEX_API int qx_j2k_set_output_jp2_add_metadata_box(qx_j2k_t* handle, int32_t kind, const uint8_t* bytes,
                                                       uint64_t length, const uint8_t* uuid, uint64_t uuid_length);
/* -1 default, 16 sRGB, 17 greyscale, 18 sYCC. */
LUMIVEX_API int qx_j2k_set_output_enum_colorspace(qx_j2k_t* handle, int32_t value);
LUMIVEX_API int qx_j2k_set_output_jp2_restricted_ICCProfile(qx_j2k_t* handle, const uint8_t* profile, uint64_t length);
/* A 'uinf' box: count UUIDs of 16 bytes and an address of address_length characters. */
LUMIVEX_API int qx_j2k_set_output_jp2_add_UUIDInfo_box(qx_j2k_t* handle, const uint8_t* uuids, uint32_t count,
                                                       const char* address, uint64_t address_length);
/* DICOM outputs: style 0 explicit VR little endian, 1 implicit VR little endian, 2
 * explicit VR big endian; the input's private groups kept (flag non-zero); the
 * address a JPIP-referencing output names (copied); palette images of 16-bit
 * indexes whose entries fit 8 bits reduced to 8-bit channels (flag non-zero). */
LUMIVEX_API int qx_j2k_set_output_dcm_style(qx_j2k_t* handle, uint32_t style);
LUMIVEX_API int qx_j2k_set_output_dcm_copy_private_groups(qx_j2k_t* handle, int32_t flag);
LUMIVEX_API int qx_j2k_set_output_dcm_jpip_url(qx_j2k_t* handle, const char* address);
LUMIVEX_API int qx_j2k_set_output_dcm_reduce_extra_bit_depth(qx_j2k_t* handle, int32_t flag);
LUMIVEX_API int qx_j2k_set_output_j2k_component_registration(qx_j2k_t* handle, uint32_t channel, uint16_t x,
                                                             uint16_t y);
/* Quality -1 (lossless JPEG) to 100. */
LUMIVEX_API int qx_j2k_set_output_jpg_options(qx_j2k_t* handle, int32_t quality);
LUMIVEX_API int qx_j2k_set_output_jpg_max_size(qx_j2k_t* handle, int64_t bytes);
LUMIVEX_API int qx_j2k_set_output_jpg_min_ratio(qx_j2k_t* handle, int32_t ratio);
LUMIVEX_API int qx_j2k_set_output_raw_endianness(qx_j2k_t* handle, uint32_t order);
/* Clockwise, a multiple of 90. */
/* Reformatting before the output is written. Size: height and width (-1 or -2 for
 * "from the other one"), mode -1 keep the aspect and pad (padding value and location
 * below), -2 keep the aspect, other stretch; a JPEG 2000 input is decoded at the
 * reduced resolution nearest above the request. Padding location: horizontal 2 left,
 * 0 centre, 1 right; vertical 4 top, 0 centre, other bottom. Bit depth: the target
 * depth of a channel (-1 all); a lower depth maps the samples through the window
 * (width, centre; 0 or -1 and -1: from the image's histogram), method 0. */
LUMIVEX_API int qx_j2k_set_output_com_image_size(qx_j2k_t* handle, uint64_t height, uint64_t width, int32_t mode);
LUMIVEX_API int qx_j2k_set_output_com_padding_value(qx_j2k_t* handle, int32_t channel, int32_t value);
LUMIVEX_API int qx_j2k_set_output_com_padding_location(qx_j2k_t* handle, int32_t horizontal, int32_t vertical);
LUMIVEX_API int qx_j2k_set_output_com_bit_depth(qx_j2k_t* handle, int32_t channel, int32_t depth);
LUMIVEX_API int qx_j2k_set_output_com_bit_depth_scaling_parameters(qx_j2k_t* handle, int32_t channel, int32_t method,
                                                                   float width, float centre);
LUMIVEX_API int qx_j2k_set_output_com_geometry_rotation(qx_j2k_t* handle, int32_t degrees);
LUMIVEX_API int qx_j2k_set_output_com_capture_dpi(qx_j2k_t* handle, uint32_t horizontal, uint32_t vertical);
LUMIVEX_API int qx_j2k_get_output_j2k_encoder_status(qx_j2k_t* handle, uint64_t* status);

/* ---- JPIP access (ISO/IEC 15444-9) ----
 * Server side: pieces of the input codestream. Copy-out: a null destination takes
 * nothing; *destination null receives a new block of the handle (qx_j2k_free); a
 * caller buffer needs *length bytes at least, else QX_J2K_E_BUFFER_TOO_SMALL with
 * the needed size in *length; *length receives the size. A precinct is named by its
 * data-bin identifier: tile = id mod tiles, index in the tile = id div tiles. */
LUMIVEX_API int qx_j2k_get_input_j2k_jpip_main_header(qx_j2k_t* handle, uint8_t** destination, uint64_t* length);
/* Header of the tile's first tile-part: after its SOT segment up to its SOD marker. */
LUMIVEX_API int qx_j2k_get_input_j2k_jpip_tile_header(qx_j2k_t* handle, int32_t tile, uint8_t** destination,
                                                      uint64_t* length);
/* The tile's first tile-part, SOT segment included. */
LUMIVEX_API int qx_j2k_get_input_j2k_jpip_tile_data(qx_j2k_t* handle, int32_t tile, uint8_t** destination,
                                                    uint64_t* length);
/* The precinct's packets up to the quality level selected for decoding; complete is
 * 1 when they are all of the precinct's layers. */
LUMIVEX_API int qx_j2k_get_input_j2k_jpip_precinct_data(qx_j2k_t* handle, int32_t precinct, uint8_t** destination,
                                                        uint64_t* length, int32_t* complete);
/* No metadata bins are served: 0 and 0. */
LUMIVEX_API int qx_j2k_get_input_j2k_jpip_meta_data(qx_j2k_t* handle, uint64_t* position, uint64_t* length);
/* Tiles that meet the decoding region, row by row. *list null receives a new block;
 * a caller list holds *count entries (else QX_J2K_E_BUFFER_TOO_SMALL and the needed
 * count). */
LUMIVEX_API int qx_j2k_get_input_j2k_tiles_in_region(qx_j2k_t* handle, uint64_t** list, int32_t* count);
/* Identifiers of the tile's precincts that meet the decoding region at the selected
 * resolution level; the list (may be null) is a new block of the handle. */
LUMIVEX_API int qx_j2k_get_input_j2k_jpip_precinct_in_tile_region(qx_j2k_t* handle, int32_t tile, int32_t** list,
                                                                  int32_t* count);
/* Client side: a main header starts a client image (the input); tile headers,
 * whole tile-parts and precinct data-bins follow as they arrive (a tile's header
 * before its precincts); the image then decodes like any codestream input. The
 * bytes are copied. */
LUMIVEX_API int qx_j2k_set_input_j2k_jpip_main_header(qx_j2k_t* handle, const uint8_t* bytes, uint64_t length);
/* Null or empty bytes: a header of the SOD marker alone. */
LUMIVEX_API int qx_j2k_set_input_j2k_jpip_tile_header(qx_j2k_t* handle, int32_t tile, const uint8_t* bytes,
                                                      uint64_t length);
/* A complete tile-part of the tile (its SOT segment first); a longer one replaces
 * the tile's first tile-part, a shorter one is ignored. */
LUMIVEX_API int qx_j2k_set_input_j2k_jpip_tile_data(qx_j2k_t* handle, int32_t tile, const uint8_t* bytes,
                                                    uint64_t length);
/* A precinct data-bin; a shorter copy than the one held is ignored. */
LUMIVEX_API int qx_j2k_set_input_j2k_jpip_precinct_data(qx_j2k_t* handle, int32_t precinct, const uint8_t* bytes,
                                                        uint64_t length, int32_t complete);
/* Accepted and ignored (no metadata bins are kept). */
LUMIVEX_API int qx_j2k_set_input_j2k_jpip_meta_data(qx_j2k_t* handle, const uint8_t* bytes, uint64_t length);
/* Marks every tile as holding new data. */
LUMIVEX_API int qx_j2k_jpip_reset_new_data_in_tile(qx_j2k_t* handle);
/* *flag 1 when some tile is marked as holding new data, else 0. */
LUMIVEX_API int qx_j2k_jpip_image_data_in_image(qx_j2k_t* handle, uint8_t* flag);

#ifdef __cplusplus
}
#endif

#endif /* QX_J2K_H */
