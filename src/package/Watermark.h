// Timestamp watermark of the server package's JPEG frames.
//
// A frame is stamped without requantising it: its quantised coefficients are
// decoded and coded again with its own quantisation tables and sampling (4:2:0
// or 4:4:4), the only change being a luma DC raised by one where a block's
// parity must carry a bit (layout in WatermarkLayout.h). The stamped copy is
// read back and its payload compared with the one embedded.
//
// A parity watermark is not authentication: anyone can read, remove or forge it.
#pragma once

#include "core/ByteBuffer.h"

#include <cstdint>
#include <string>

namespace Quelix {

// Outcome of a stamping: code 0 with the stamped Base64 image, or the failure's
// code (see Watermark::EncodeJpg) and message with `image` empty.
struct WatermarkStampResult {
    int code = 0;
    std::string message;
    std::string image;
    bool stamped() const { return code == 0; }
};

// Stamps a Base64 JPEG with the current time (8-byte big-endian seconds since
// the Unix epoch) and reports whether it could.
WatermarkStampResult StampWatermarkedImage(const std::string& base64Jpeg);
// The same with the time given.
WatermarkStampResult StampWatermarkedImage(const std::string& base64Jpeg, int64_t unixSeconds);

// Stamps a Base64 JPEG with the current time; when that fails, writes the reason
// to standard error and returns the input text unchanged.
std::string GenerateWatermarkedImage(const std::string& base64Jpeg);

// The stamped time of a Base64 JPEG: its first 8 payload bytes, big-endian; 0
// (and a line on standard error) when the image carries none.
int64_t GetWatermarkTimestamp(const std::string& base64Jpeg);

namespace Watermark {

// Failures throw Quelix::QuelixException:
//   1  any other failure (undecodable input, grey or 4:2:2 input, version other
//      than 0, recovered length not valid, image not watermarked, ...)
//   3  "Image cannot be null or 0 bytes"
//   4  "Message does not match recovered message"
//   8  "Progressively encoded images are not supported."
//   9  "Recovered watermark has a different length than embedded watermark."
ByteVectorPtr EncodeJpg(const ByteVectorPtr& image, int32_t version, const ByteVectorPtr& payload);
// Encodes packed RGB pixels (height x width x 3 bytes, rows top to bottom) as a
// new 4:2:0 JPEG of quality 90 carrying the watermark.
ByteVectorPtr EncodeJpgFromPixels(const uint8_t* pixels, int32_t height, int32_t width, int32_t version,
                                  const ByteVectorPtr& payload);
// The payload of a watermarked JPEG (empty when the image is too small to carry one).
ByteVectorPtr DecodeJpg(const ByteVectorPtr& image);

}  // namespace Watermark

}  // namespace Quelix
