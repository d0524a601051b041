// DICOM output of the decoded image (DICOM PS3.5 and PS3.10): uncompressed pixel
// data, JPEG or JPEG 2000 pixel data (one fragment per frame), or a JPIP reference.
// The data set is built and written through the DICOM library (include/qx_dcm.h),
// whose memory is the handle's tracked memory.
#pragma once

#include <cstdint>

#include "j2k/OutputDispatch.h"

namespace qxj2k {

// The library text written as Derivation Description.
extern const char kDerivationText[];

// Writes the decoded image (the decoded record and the frames chained behind it)
// as a DICOM object into the output record, for the output types 68 (uncompressed),
// 89 (JPEG), 91 (JPIP reference) and 77 (JPEG 2000; j2k_flag set). When the decoded
// record holds the input's DICOM data set, that data set is taken over and only the
// image elements change; otherwise a minimal one is made. Statuses: 207 when the
// DICOM library cannot make its handle or load the data set, 31 for a JPIP
// reference without URL, 401 for uncompressed output of two channels, 32 for a
// caller buffer shorter than the object (the length is stored), and the statuses of
// the encoders.
void internal_encode_dicom(j2k_env* env, const j2k_encode_args* args, j2k_image* input, j2k_image* decoded,
                           j2k_image* output, j2k_image* roi, int j2k_flag);

}  // namespace qxj2k
