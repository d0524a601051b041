// Baseline TIFF (TIFF 6.0) images: a reader of one image file directory with
// strips or tiles (uncompressed, PackBits, LZW; grey, bilevel, palette or RGB), and
// a writer of big-endian, uncompressed, single-strip files. GeoTIFF tags and the ICC
// profile of an input are kept so that a TIFF output carries them again.
//
// Every offset, count and length read from a file is checked against the data
// before use; a file that points outside itself is status 202.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// A tag kept from a TIFF input (GeoTIFF tags, the ICC profile), in reading order.
struct tiff_tag {
    tiff_tag* next;
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // value-or-offset field as read
    uint8_t* data;   // tracked copy of the tag's count x type-size bytes, numbers big-endian
};

// Bytes of one value of a TIFF field type: 2 SHORT, 4 LONG, 8 RATIONAL and DOUBLE,
// 1 for every other type.
uint32_t tiff_type_size(uint16_t type);

// Largest number of bytes that `length` bytes of strip or tile data compressed with
// the given TIFF compression can decode to (a bound of the coding, not of the file):
// uncompressed, LZW, PackBits and JPEG 2000 as this reader takes them, Deflate and
// JPEG, and a generous bound for the other codings. Shared by the TIFF readers of
// the library, which refuse larger images before making their buffers.
uint64_t tiff_expansion_limit(uint32_t compression, uint64_t length);

struct tiff_info {
    uint32_t compression;           // 1, 5 (LZW), 32773 (PackBits) or 33003 (JPEG 2000)
    uint32_t channels;              // samples per pixel
    uint32_t planar_configuration;  // 1 chunky, 2 planar
    uint64_t ifd_offset;
    uint32_t strip_count;
    uint32_t rows_per_strip;
    uint32_t depth;       // bits of the first sample
    uint32_t big_endian;  // 1 for an "MM" file
    uint32_t photometric;
    uint32_t tile_width, tile_length;
    uint32_t tiles_across, tiles_down;
    uint64_t tile_offsets_at;      // file position of the TileOffsets values (0 = none)
    uint64_t tile_byte_counts_at;  // file position of the TileByteCounts values (0 = none)
    uint32_t tile_offset_count, tile_byte_count_count;
    uint16_t tile_offsets_type, tile_byte_counts_type;
    uint32_t x_resolution[2], y_resolution[2];  // numerator, denominator (default 1/1)
    uint32_t resolution_unit;                   // default 2
    uint32_t predictor;                         // 1 when Predictor is 2 under LZW
    uint32_t fill_order;                        // 1, or 2: bits of each byte stored lowest first
    // Strip table: StripOffsets and StripByteCounts (type, count, file position of
    // the values or the single value itself).
    uint16_t strip_offsets_type, strip_byte_counts_type;
    uint32_t strip_byte_count_count;
    uint64_t strip_offsets_at, strip_byte_counts_at;  // positions of the value fields' contents
    uint32_t width, height;
    uint16_t* colour_map;  // the input record's copy (reds, greens, blues), or null
    uint32_t colour_map_entries;
};

// One decoded tile of a region: its position, size and channels.
struct tiff_region_buffer {
    uint64_t row, column;
    uint64_t tile_length, tile_width;
    uint64_t channel_count;
    j2k_channel* channels;
    tiff_region_buffer* next;
};

// Reads the first IFD of the input record's file (data, data_length). window_offset
// 0 is a whole file in memory; with w > 0 the data hold the file from byte w - 8 on.
// Fills the input record (size, channels, resolution, colour map, ICC profile, kept
// tags, a copy of the information) and info when given. Returns the start of the
// first strip's data, or null when the IFD does not lie inside the data.
// Statuses: 202 for a first byte other than "I" or "M" or a damaged directory, 201
// for a variant that is not read, 204 for an unusable ICC profile.
const uint8_t* tiff_image_info(j2k_env* env, j2k_image* input, uint64_t window_offset, tiff_info* info,
                               int* big_endian);

// Decodes the whole image of the input record into new channels of the decoded
// image. Status 202 when no directory could be read or the data are damaged, 32 for
// uncompressed single-strip data running past the end of the input.
void tiff_load_image_mem(j2k_env* env, j2k_image* input, j2k_image* decoded, j2k_image* output);

// Decodes the rectangle of rows [row, row + rows) and columns [column, column +
// columns) of the input record's TIFF into new channels of window (one plane per
// channel): only the strips or tiles that hold it are decoded.
void tiff_load_window(j2k_env* env, j2k_image* input, uint64_t row, uint64_t column, uint64_t rows, uint64_t columns,
                      j2k_image* window);

// Decodes one strip or tile of length bytes into the channel records at sample
// offset dest_offset (rows x columns samples per channel); channel_index -1 fills
// every channel, another index that plane only.
void decode_tiff(j2k_env* env, const uint8_t* data, uint64_t length, j2k_channel* channels, const tiff_info* info,
                 uint64_t rows, uint64_t columns, uint64_t dest_offset, int channel_index);

// Decodes the tiles touching the region (origin column in the high 32 bits, row in
// the low 32 bits) into a list of region buffers; when out_channels is given its
// records get the region's samples. The caller frees the list.
tiff_region_buffer* load_region_buffers_from_tif_tiles(j2k_env* env, const uint8_t* file, uint64_t file_length,
                                                       const tiff_info* info, j2k_channel* out_channels, uint8_t depth,
                                                       uint64_t region_height, uint64_t region_width, uint64_t origin);
void internal_free_region_buffers(j2k_env* env, tiff_region_buffer* first);

// LZW (TIFF 6.0) into exactly out_length bytes. The code table holds 4,096
// entries. Status 202 for a code that is not in the table or data that end first.
void tiff_lzw_decode(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* out, uint64_t out_length,
                     int fill_order);
void load_lzw_strip_singlechannel(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* dest, uint64_t rows,
                                  uint64_t columns, int predictor, int fill_order);
void load_lzw_strip_RGB(j2k_env* env, const uint8_t* data, uint64_t length, j2k_channel* channels, uint64_t dest_offset,
                        uint64_t rows, uint64_t columns, uint64_t samples_per_pixel, int predictor, int fill_order);
// PackBits into exactly out_length bytes; status 202 for data that end first.
void tiff_packbits_decode(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* out, uint64_t out_length);
// One 8-bit channel, uncompressed or PackBits, written every dest_stride bytes.
void load_rle_strip_singlechannel(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* dest,
                                  uint64_t dest_offset, uint64_t dest_stride, uint8_t depth, uint64_t rows,
                                  uint64_t columns, int packbits);
// 8-bit palette indices (PackBits or not) looked up in the colour map (reds,
// greens, blues of 2^8 entries each): one grey channel or three.
void load_rle_palettized_strip(j2k_env* env, const uint8_t* data, uint64_t length, j2k_channel* channels,
                               const uint16_t* colour_map, uint64_t dest_offset, uint64_t rows, uint64_t columns,
                               uint64_t skip, uint64_t channel_count, int packbits);
// 1-bit rows (padded to whole bytes, starting at bit first_bit of the first byte)
// to bytes 0 and 1; inverted unless black_is_zero.
void load_1bpp_strip(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* dest, uint64_t rows, uint64_t columns,
                     int black_is_zero, int first_bit);

void free_tiff_tag_stack(j2k_env* env, tiff_tag* first);
// Appends the input's ICC profile to its kept-tag list (tag 34675, UNDEFINED).
void insert_ICC_tiffstack(j2k_env* env, j2k_image* input);

// Length of the file tiff_write_image_mem writes.
uint64_t tiff_get_output_filesize(j2k_env* env, uint64_t height, uint64_t width, uint64_t channels, uint8_t depth,
                                  const tiff_tag* tags);
// Writes a big-endian single-strip TIFF: one grey channel (two channels are written
// as the first) or RGB from the first three. Resolution from the input record (0
// numerators become 300, 0 denominators 1). Status 202 for pixel data of 0 or more
// than 4294967294 bytes. Buffer convention of writer_output_buffer.
void tiff_write_image_mem(j2k_env* env, const j2k_image* input, const uint8_t* const samples[3], uint64_t height,
                          uint64_t width, uint64_t channels, uint8_t depth, uint8_t** out, uint64_t* out_length,
                          const tiff_tag* tags, int interleaved);
// The same directory followed by ready pixel data.
void J2k_geotiff_write_image_mem(j2k_env* env, const uint8_t* pixels, uint64_t height, uint64_t width,
                                 uint64_t channels, uint8_t depth, uint8_t** out, uint64_t* out_length,
                                 uint64_t pixel_length, const tiff_tag* tags);

// True when an ICC profile is at least 132 bytes, its size field does not exceed the
// bytes given, and its tag table and every tag lie inside it.
bool icc_profile_is_sound(const uint8_t* profile, uint64_t length);

}  // namespace qxj2k
