// Quantised-coefficient images and watermark reading over the JPEG decoder.
//
// A coefficient image holds three signed 16-bit values per position of the
// padded MCU grid (width and height rounded up to whole MCUs: 16 for 4:2:0,
// 8 for 4:4:4), rows top to bottom. At every position stands the quantised
// coefficient that the block of each component holds there, in natural order:
// luma coefficient (v, u) of the block at (bx, by) stands at (8bx + u, 8by + v);
// 4:2:0 chroma coefficient (v, u) covers the 2x2 group at (16bx + 2u, 16by + 2v).
// DC values are absolute, not differences; nothing is dequantised.
#pragma once

#include "package/JpegDecoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jpgd3 {

typedef std::shared_ptr<std::vector<int16_t>> coefficient_image_ptr;

// The coefficient image of a 4:4:4 or 4:2:0 colour JPEG; null on any failure and
// for grey, 4:2:2 and 4:4:0 frames. `req_comps` must be 1, 3 or 4 (positions
// always hold three values). The padded grid size comes out through the
// optional pointers.
coefficient_image_ptr decompress_jpeg_image_from_stream2(jpeg_decoder_stream* stream, int* width, int* height,
                                                         int* actual_comps, int req_comps, uint32_t flags,
                                                         int* padded_width = nullptr, int* padded_height = nullptr);
// The coefficient image of a decoder set to coefficient rows (mode 2 or 0) after
// begin_decoding(); null when its frame has no rows or decoding fails.
coefficient_image_ptr read_coefficient_image(jpeg_decoder& decoder);
coefficient_image_ptr get_dct_cooeffs_from_memory(const uint8_t* data, int size, int* width, int* height,
                                                  int* actual_comps, int req_comps, uint32_t flags,
                                                  int* padded_width = nullptr, int* padded_height = nullptr);
coefficient_image_ptr decompress_jpeg_image_from_file2(const char* path, int* width, int* height, int* actual_comps,
                                                       int req_comps, uint32_t flags);

// Reads the watermark and appends its payload bytes to `payload` (nothing when
// the image carries none). Throws std::runtime_error when the signature differs
// ("The input image was not watermarked by Quelix."), the length is 0 or does
// not fit ("The recovered watermark length is not valid.") or the version is
// not 0 ("The embedded version number is not valid."). Returns false when the
// image could not be decoded.
bool decompress_jpeg_image_from_stream(jpeg_decoder_stream* stream, int* width, int* height, int* actual_comps,
                                       int req_comps, std::string& payload);
std::string get_watermark_from_memory(const std::vector<uint8_t>& image, int req_comps);
// The payload of an image just written with a watermark, as get_watermark_from_memory
// reads it, decoding the entropy-coded data only as far as the last MCU that
// carries a bit (see jpeg_decoder::set_stop_after_watermark).
std::string read_back_watermark(const std::vector<uint8_t>& image);
bool get_watermark_from_memory(const std::vector<uint8_t>& image, int* width, int* height, int* actual_comps,
                               int req_comps, std::string& payload);
void decompress_jpeg_image_from_file(const char* path, int* width, int* height, int* actual_comps, int req_comps,
                                     std::string& payload);

}  // namespace jpgd3
