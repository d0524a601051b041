/*
 * Builds packed 8-bit IplImages and rearranges packed pixel buffers in place. The pixel block is
 * allocated with new[] and attached to a header from cvCreateImageHeader, so the shared pointer's
 * deleter frees both together. The copying creators first make an image with the plain creator and
 * then fill its rows. The four buffer operations share one remap: it copies the buffer to scratch,
 * then writes each pixel to the position its mapping gives.
 */
#include "drevant/PackedImage.h"

#include <cstring>
#include <new>
#include <vector>

namespace Quelix {
namespace DrevantApi {

namespace {

// The pixel block is freed with delete[] because it came from new[] in CreatePackedImage, and
// cvSetData left imageData pointing at it. The header is released after that.
void ReleasePacked(IplImage* image)
{
    if (image == nullptr) return;
    delete[] reinterpret_cast<unsigned char*>(image->imageData);
    cvReleaseImageHeader(&image);
}

// Every pixel is read from the scratch copy, so a write never clobbers a pixel that has yet to be
// read. outWidth is the row length of the result. For a clockwise turn of a 3x2 image, pixel (2,
// 0) goes to ox = 2 - 1 - 0 = 1 and oy = 2, which is pixel index 2 * 2 + 1 = 5.
template <class Map>
void Remap(unsigned char* buffer, size_t width, size_t height, size_t bpp, size_t outWidth, Map map)
{
    const size_t size = width * height * bpp;
    std::vector<unsigned char> scratch(buffer, buffer + size);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            size_t ox, oy;
            map(x, y, ox, oy);
            std::memcpy(buffer + (oy * outWidth + ox) * bpp, scratch.data() + (y * width + x) * bpp, bpp);
        }
}

}  // namespace

SharedIplImage CreatePackedImage(int width, int height, int channels)
{
    // The size is multiplied in size_t. The unique_ptr frees the pixels if the header cannot be
    // made.
    std::unique_ptr<unsigned char[]> pixels(new unsigned char[size_t(width) * size_t(height) * size_t(channels)]);
    IplImage* header = cvCreateImageHeader(cvSize(width, height), IPL_DEPTH_8U, channels);
    if (header == nullptr) throw std::bad_alloc();
    cvSetData(header, pixels.get(), width * channels);
    // Copies four bytes so that the terminating zero of "RGB" is copied too.
    if (channels == 3) std::memcpy(header->channelSeq, "RGB", 4);
    // Ownership moves to ReleasePacked through the shared pointer made below.
    pixels.release();
    return SharedIplImage(header, ReleasePacked);
}

SharedIplImage CreatePackedImage(int width, int height, int channels, const unsigned char* pixels)
{
    SharedIplImage image = CreatePackedImage(width, height, channels);
    // The caller must supply exactly width x height x channels bytes.
    std::memcpy(image->imageData, pixels, PackedSize(*image));
    return image;
}

SharedIplImage ClonePackedImage(const IplImage& source)
{
    SharedIplImage image = CreatePackedImage(source.width, source.height, source.nChannels);
    // Copies only width x channels bytes of each source row, so any row padding in the source
    // (widthStep) is dropped.
    const size_t row = size_t(source.width) * size_t(source.nChannels);
    for (int y = 0; y < source.height; ++y)
        std::memcpy(image->imageData + row * size_t(y), source.imageData + size_t(source.widthStep) * size_t(y), row);
    std::memcpy(image->channelSeq, source.channelSeq, 4);
    return image;
}

void RotatePackedClockwise90(unsigned char* buffer, size_t width, size_t height, size_t bpp)
{
    Remap(buffer, width, height, bpp, height, [&](size_t x, size_t y, size_t& ox, size_t& oy) {
        ox = height - 1 - y;
        oy = x;
    });
}

void RotatePacked180(unsigned char* buffer, size_t width, size_t height, size_t bpp)
{
    Remap(buffer, width, height, bpp, width, [&](size_t x, size_t y, size_t& ox, size_t& oy) {
        ox = width - 1 - x;
        oy = height - 1 - y;
    });
}

void RotatePackedCounterClockwise90(unsigned char* buffer, size_t width, size_t height, size_t bpp)
{
    Remap(buffer, width, height, bpp, height, [&](size_t x, size_t y, size_t& ox, size_t& oy) {
        ox = y;
        oy = width - 1 - x;
    });
}

void MirrorPacked(unsigned char* buffer, size_t width, size_t height, size_t bpp)
{
    Remap(buffer, width, height, bpp, width, [&](size_t x, size_t y, size_t& ox, size_t& oy) {
        ox = width - 1 - x;
        oy = y;
    });
}

}  // namespace DrevantApi
}  // namespace Quelix
