// Packed 8-bit images of the face-quality engine: OpenCV IplImage headers over
// rows of exactly width x channels bytes (no row padding), held by shared
// pointers whose deleter releases header and pixels together; and the
// in-place buffer operations on packed pixels (quarter-turn rotations and the
// left-right mirror), which count BYTES per pixel.
#pragma once

#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"

#include <opencv2/core/core_c.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Quelix {
namespace DrevantApi {

typedef std::shared_ptr<IplImage> SharedIplImage;

// The largest width or height the engine takes: the face finder's own bound,
// so that every image the engine holds can be searched.
constexpr uint32_t kMaxImageSide = kVuzaDozuruMaxImageSide;

// Images of more pixels than this are large: the face finder's copies of such
// an image are given back once it is searched.
constexpr uint64_t kLargeImagePixels = uint64_t(1) << 24;

// A new packed image of the size with 1 or 3 channels (pixels not cleared).
SharedIplImage CreatePackedImage(int width, int height, int channels);
// A new packed image holding a copy of `pixels` (height rows of width x
// channels bytes).
SharedIplImage CreatePackedImage(int width, int height, int channels, const unsigned char* pixels);
// A deep copy of an 8-bit image (any row stride) as a packed image.
SharedIplImage ClonePackedImage(const IplImage& source);
// Byte size of a packed image's pixels.
inline size_t PackedSize(const IplImage& image)
{
    return size_t(image.width) * size_t(image.height) * size_t(image.nChannels);
}

// In-place operations on a packed buffer of width x height pixels of
// bytesPerPixel bytes, each through one scratch copy of the buffer. After the
// quarter turns the buffer holds a height-wide, width-high image.
//   clockwise 90: (x, y) -> (H - 1 - y, x); 180: (x, y) -> (W - 1 - x, H - 1 - y);
//   counter-clockwise 90: (x, y) -> (y, W - 1 - x); mirror: (x, y) -> (W - 1 - x, y).
void RotatePackedClockwise90(unsigned char* buffer, size_t width, size_t height, size_t bytesPerPixel);
void RotatePacked180(unsigned char* buffer, size_t width, size_t height, size_t bytesPerPixel);
void RotatePackedCounterClockwise90(unsigned char* buffer, size_t width, size_t height, size_t bytesPerPixel);
void MirrorPacked(unsigned char* buffer, size_t width, size_t height, size_t bytesPerPixel);

}  // namespace DrevantApi
}  // namespace Quelix
