// Frame extraction of native pixel data into byte or word matrices, and the
// file helpers of the DICOM interface. Matrices: an array of row pointers whose
// first entry owns one block of rows x columns samples (system heap).
#pragma once

#include <cstdint>

#include "codec/dcm/DcmTypes.h"

namespace qxdcm {

// Largest matrix the extraction makes: 2^28 samples per plane.
constexpr uint64_t kMaxMatrixSamples = uint64_t(1) << 28;

// DCMHeaderGetBufferArrays with what its buffers hold: each plane made holds
// rows x columns samples of 2 bytes when bits is 16, else 1 byte (blocks of the
// handle's manager). outs[i] may be null; so may every out-parameter.
int32_t dcm_frame_buffers(qx_dcm_t* handle, int32_t frame, unsigned char** outs[3], int32_t* kind_out,
                          int32_t* bits_out, int32_t* rows_out, int32_t* columns_out);

// Reads a whole file (an empty path: standard input) into a system-heap block.
// 0, 201 (cannot open, or empty when empty_is_error), 206, 203.
int32_t readWholeFile(const char* path, bool empty_is_error, unsigned char** data, uint64_t* length);
// Writes bytes to a file (an empty path: standard output). 0, 202, 204.
int32_t writeWholeFile(const char* path, const unsigned char* data, uint64_t length);

}  // namespace qxdcm
