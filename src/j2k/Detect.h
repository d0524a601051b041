// Input detection and image information: the format of encoded bytes by their
// magic, and the header readers that fill an image record before decoding.
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// Format code of the bytes (0 when unknown); reads at most the first 132 bytes.
int32_t image_info_get_type(const uint8_t* data, uint64_t length);

// Reads the header of the record's data by the magnitude of its type (flags bit 0:
// the data are a mapped file). Returns the status of a reader that answers
// without leaving the call (PNG); other failures leave through ErrorExit.
int image_info_from_type(j2k_env* env, uint64_t flags, j2k_image* record);

// PNG header through LodePNG: 1 channel of 8 bits or 3 channels of 8 bits (alpha
// dropped, palettes expanded); LodePNG's error code, or status 201 for other depths.
int png_image_info(j2k_env* env, j2k_image* record);

// JPEG header through the JPEG adapter: size, components and precision; the
// adapter's status (802 for data it cannot read), 201 for other than 1 or 3 components.
int jpg_image_info(j2k_env* env, j2k_image* record);

}  // namespace qxj2k
