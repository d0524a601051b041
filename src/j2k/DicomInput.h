// DICOM input (DICOM PS3.5 and PS3.10): the image information of a DICOM object
// and the decoding of its frames (uncompressed, run-length, JPEG or JPEG 2000 pixel
// data, palette colour) into the decoded record. The data set is read through the
// DICOM library (include/qx_dcm.h) with the handle's tracked memory.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Reads Rows, Columns, bit depths, samples and the transfer syntax of the record's
// DICOM data into the record: type 77 (JPEG 2000 pixel data), 89 (JPEG) or 68
// (anything else), keeping the sign of the record's type. For compressed pixel data
// the first frame's header is read as well (mode is handed to the codestream
// reader: QX_J2K_PARSE_INFO or QX_J2K_PARSE_PROGRESSION). Statuses: 207 when the
// DICOM library cannot load the data, 202 for an object without Rows or Columns, or
// compressed pixel data without fragments (or one empty fragment), and those of the
// codestream and JPEG header readers.
int image_info_from_dcm(j2k_env* env, j2k_image* record, int mode, uint64_t flags);

// Decodes the input's DICOM object into the decoded record: the frame that the
// decoded record's frame index names (-1: the first), or every frame, chained as
// next_frame, when the output is a DICOM type. Keeps the data set without its
// pixel data in the decoded record's dicom_header for a DICOM output. A JPEG 2000
// frame whose output is a bare codestream is copied (or reformatted) into the output
// without decoding; the output's pass_through is set then.
void internal_decode_dicom(j2k_env* env, int32_t codestream_mode, uint64_t flags, int64_t worker_threads,
                           j2k_image* input, j2k_image* decoded, j2k_image* output);

// Default compression ratio of a modality (first two characters, any case).
float dicom_modality_ratio(const char* modality);

}  // namespace qxj2k
