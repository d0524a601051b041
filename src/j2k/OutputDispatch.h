// Output encoding: the common output adjustments of the decoded image (inversion,
// bit depth, size, rotation) and the hand-over to the writer of the output format.
// Every writer leaves its result in the output record's data and data_length.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Settings of the handle that the writers receive.
struct j2k_encode_args {
    int32_t fixed_point = -1;    // internal option 1
    uint64_t flags = 0;          // bit 0: tiles from the input file; bit 1: mapped output file
    int64_t worker_threads = 0;  // internal option 4
    uint8_t keep_input = 1;      // internal option 5
    int raw_option = 0;          // requested bits per pixel of the raw writers
};

typedef void (*j2k_record_step)(j2k_env* env, j2k_image* image);
typedef void (*j2k_channel_step)(j2k_env* env, j2k_channel* channel, j2k_image* image);
typedef void (*j2k_rotation_step)(j2k_env* env, j2k_image* image, uint32_t degrees);
typedef void (*j2k_codestream_writer)(j2k_env* env, const j2k_encode_args* args, j2k_image* input, j2k_image* decoded,
                                      j2k_image* output, j2k_image* roi);
typedef void (*j2k_raw_writer)(j2k_env* env, j2k_image* decoded, j2k_image* output, int raw_option);
typedef void (*j2k_bmp_writer)(j2k_env* env, j2k_image* input, const uint8_t* const* planes, uint64_t rows,
                               uint64_t columns, uint64_t channels, uint8_t depth, uint8_t** out, uint64_t* out_length,
                               uint32_t options);

// The steps and writers of the library that live with its interface: the
// reformatting steps (inversion, depth change, resize, rotation), the JP2 encoder
// and the BMP writer. A step that is not given is skipped; an output whose writer is
// not given is status 201. (The codestream and raw writers are called directly.)
struct j2k_output_services {
    j2k_record_step invert_pixel_data = nullptr;
    j2k_channel_step increase_image_bitdepth = nullptr;
    j2k_channel_step reduce_image_bitdepth = nullptr;
    j2k_record_step resize_image_matrix = nullptr;
    j2k_rotation_step rotate_imgdata_matrix_geometry = nullptr;
    j2k_codestream_writer internal_encode_jp2 = nullptr;
    j2k_bmp_writer bmp_write_image_mem = nullptr;
};

// Applies the output adjustments to the decoded record and the frames chained
// behind it and writes the output format of the output record. Statuses: 999 when
// there is nothing to encode, 201 for PNG output of signed or deeper than 8-bit
// samples, for PNM output of samples deeper than 16 bits (a maximum value above
// 65535) and for an output whose writer is missing, the statuses of the writers.
// A format code without a writer produces nothing and no status.
void internal_encode_image(j2k_env* env, const j2k_encode_args* args, const j2k_output_services* services,
                           j2k_image* input, j2k_image* decoded, j2k_image* output, j2k_image* roi);

// PNG through LodePNG: grey from channel 0 for one or two channels, RGB from channels
// 0 to 2 for three or more; the depth of channel 0 (unsigned, 1 to 8 bits); pixels
// per metre from the input's resolution. LodePNG's errors become status 1 (memory)
// or 201.
void png_write_image_mem(j2k_env* env, const j2k_image* input, const j2k_image* decoded, uint8_t** out,
                         uint64_t* out_length);

}  // namespace qxj2k
