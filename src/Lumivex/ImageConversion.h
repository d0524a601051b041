// Conversions between camera frames, platform images and the byte arrays that
// the engines and the server package take.
//
// convertSampleBufferTo32BitBuffer copies each row's width x 4 pixel bytes, never
// the row padding of the pixel buffer, so the result is packed BGRA that the
// engines read with width and height alone; it never reads past the buffer
// (a buffer whose bytes do not cover its rows gives none) and sizes are 64-bit.
//
// Thread safety: stateless; any thread.
#pragma once

#include "Image.h"
#include "PixelBuffer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Lumivex {

struct Size {
    double width = 0, height = 0;
};

class ImageConversion {
public:
    // Packed BGRA of the sample buffer's pixels, with its width and height in the
    // outs; none (outs untouched) without an image buffer or with an unusable one.
    static std::optional<std::vector<uint8_t>> convertSampleBufferTo32BitBuffer(
        const Platform::SampleBuffer& sampleBuffer, int64_t& owidth, int64_t& oheight);
    // The frame as an image (orientation up); none without an image buffer.
    static std::optional<Platform::Image> convertSampleBufferToUIImage(const Platform::SampleBuffer& sampleBuffer);
    // The pixels as stored, encoded (the orientation tag is not carried over).
    static std::vector<uint8_t> convertUIImageToJpegBytes(const Platform::Image& img, double quality);
    static std::vector<uint8_t> convertUIImageToPNGBytes(const Platform::Image& img);
    static std::optional<Platform::Image> decodeImage(const std::vector<uint8_t>& file)
    {
        return Platform::Image::decode(file);
    }
};

// The public image operations.
Platform::Image rotateImage(const Platform::Image& image, double radians);
std::optional<Platform::Image> reorientImage(const Platform::Image& image);
std::optional<Platform::Image> resizeWithUIKit(const Platform::Image& image, Size to);
// None for a target wider than the source (the rows keep the source's length) or
// a size that is not a finite positive integer range.
std::optional<Platform::Image> resizeWithCoreGraphics(const Platform::Image& image, Size to);
// A thumbnail whose longer side is the larger target side (never above the
// source's); the source itself when encoding fails.
std::optional<Platform::Image> resizeWithImageIO(const Platform::Image& image, Size to);

}  // namespace Lumivex
