/*
 * Copies camera frame pixels out of a pixel buffer into tightly packed rows, and builds, encodes,
 * rotates and resizes platform images. Both sample-buffer conversions go through packedRows, which
 * keeps the buffer locked through LockedPixels for the whole copy and checks every size against
 * the buffer's data before reading. Two of the resizers share finitePositive and give none for a
 * target side that is not finite or lies outside 1 to 1e6. resizeWithImageIO instead falls back to
 * the unchanged source image.
 */
#include "Lumivex/ImageConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Lumivex {

namespace {

// A pixel buffer locked for the scope of a copy.
class LockedPixels {
public:
    // locked_ is true only when lockBaseAddress returned 0, and the destructor unlocks only then,
    // so a failed lock is never answered by an unlock.
    explicit LockedPixels(Platform::PixelBuffer& b) : buffer_(b), locked_(b.lockBaseAddress(0) == 0) {}
    ~LockedPixels()
    {
        if (locked_) buffer_.unlockBaseAddress(0);
    }
    bool locked() const { return locked_; }

private:
    Platform::PixelBuffer& buffer_;
    bool locked_;
};

// The bytes of width x 4 per row, or none when the buffer's bytes do not cover them.
std::optional<std::vector<uint8_t>> packedRows(Platform::PixelBuffer& buffer)
{
    // The lock lives until the function returns, so the base address stays valid through both the
    // size checks and the copy.
    LockedPixels lock(buffer);
    if (!lock.locked()) return std::nullopt;
    const uint8_t* base = buffer.baseAddress();
    int width = buffer.width(), height = buffer.height();
    uint64_t stride = buffer.bytesPerRow();
    if (base == nullptr || width <= 0 || height <= 0 || stride == 0) return std::nullopt;
    // row is the packed length of one row. Width 640 gives 2560 bytes: with a stride of 2560 the
    // single memcpy runs, while a stride of 2688 copies row by row and skips 128 padding bytes per
    // row.
    uint64_t row = static_cast<uint64_t>(width) * 4;
    if (stride < row) return std::nullopt;
    // The last row needs only row bytes, not a whole stride. Height 480, stride 2688 and row 2560
    // need 2688 * 479 + 2560 bytes of buffer data.
    uint64_t needed = stride * static_cast<uint64_t>(height - 1) + row;
    // The second test keeps the packed total far below size_t's maximum, so the size cast for the
    // vector cannot wrap.
    if (needed > buffer.dataSize() || row * static_cast<uint64_t>(height) > std::numeric_limits<size_t>::max() / 2)
        return std::nullopt;
    std::vector<uint8_t> out(static_cast<size_t>(row * static_cast<uint64_t>(height)));
    if (stride == row) {
        std::memcpy(out.data(), base, out.size());
    } else {
        for (int y = 0; y < height; ++y)
            std::memcpy(out.data() + row * static_cast<uint64_t>(y), base + stride * static_cast<uint64_t>(y), row);
    }
    return out;
}

// Accepts sides from 1 to 1e6 inclusive. NaN and infinities fail isfinite, and the upper bound
// keeps the later int casts in range.
bool finitePositive(double v) { return std::isfinite(v) && v >= 1.0 && v <= 1e6; }

}  // namespace

std::optional<std::vector<uint8_t>> ImageConversion::convertSampleBufferTo32BitBuffer(
    const Platform::SampleBuffer& sampleBuffer, int64_t& owidth, int64_t& oheight)
{
    if (!sampleBuffer.imageBuffer) return std::nullopt;
    std::optional<std::vector<uint8_t>> bytes = packedRows(*sampleBuffer.imageBuffer);
    if (!bytes) return std::nullopt;
    // The outs are written only after the copy has succeeded, so any failure leaves them as the
    // caller set them.
    owidth = sampleBuffer.imageBuffer->width();
    oheight = sampleBuffer.imageBuffer->height();
    return bytes;
}

std::optional<Platform::Image> ImageConversion::convertSampleBufferToUIImage(const Platform::SampleBuffer& sampleBuffer)
{
    if (!sampleBuffer.imageBuffer) return std::nullopt;
    std::optional<std::vector<uint8_t>> bytes = packedRows(*sampleBuffer.imageBuffer);
    if (!bytes) return std::nullopt;
    return Platform::Image(sampleBuffer.imageBuffer->width(), sampleBuffer.imageBuffer->height(), std::move(*bytes));
}

std::vector<uint8_t> ImageConversion::convertUIImageToJpegBytes(const Platform::Image& img, double quality)
{
    // Rebuilding the image from its raw BGRA bytes encodes the pixels as stored, so the encoding
    // carries no orientation.
    return Platform::Image(img.width(), img.height(), img.bgra()).jpegRepresentation(quality);
}

std::vector<uint8_t> ImageConversion::convertUIImageToPNGBytes(const Platform::Image& img)
{
    return Platform::Image(img.width(), img.height(), img.bgra()).pngRepresentation();
}

Platform::Image rotateImage(const Platform::Image& image, double radians) { return image.rotated(radians); }

std::optional<Platform::Image> reorientImage(const Platform::Image& image)
{
    if (image.empty()) return std::nullopt;
    return image.reoriented();
}

std::optional<Platform::Image> resizeWithUIKit(const Platform::Image& image, Size to)
{
    if (!finitePositive(to.width) || !finitePositive(to.height)) return std::nullopt;
    // Fractional sides are truncated: a target width of 100.9 gives 100.
    return image.resized(static_cast<int>(to.width), static_cast<int>(to.height), true);
}

std::optional<Platform::Image> resizeWithCoreGraphics(const Platform::Image& image, Size to)
{
    if (image.empty() || !finitePositive(to.width) || !finitePositive(to.height)) return std::nullopt;
    int w = static_cast<int>(to.width), h = static_cast<int>(to.height);
    // Equal or narrower targets pass. A target width of 800 on a 640-wide source gives none.
    if (w > image.width()) return std::nullopt;  // rows as long as the source's cannot hold it
    return image.resized(w, h, false);
}

std::optional<Platform::Image> resizeWithImageIO(const Platform::Image& image, Size to)
{
    std::vector<uint8_t> jpeg = image.jpegRepresentation(1.0);
    // A failed encode, a failed decode or a non-finite target returns the source unchanged rather
    // than none.
    if (jpeg.empty()) return image;
    std::optional<Platform::Image> decoded = Platform::Image::decode(jpeg);
    if (!decoded || !std::isfinite(to.width) || !std::isfinite(to.height)) return image;
    // The limit is the larger target side, capped at the source's larger side. A 300x200 target on
    // a 1200x800 image gives limit 300, scale 0.25 and a 300x200 result. A target side of 2000
    // keeps scale 1.
    double limit = std::min<double>(std::max(to.width, to.height), std::max(image.width(), image.height()));
    if (limit < 1.0) return image;
    double scale = limit / std::max(image.width(), image.height());
    // Each side is rounded and held at 1 or more, so a 1000x2 image at scale 0.1 becomes 100x1,
    // not 100x0.
    int w = std::max(1, static_cast<int>(std::lround(image.width() * scale)));
    int h = std::max(1, static_cast<int>(std::lround(image.height() * scale)));
    return decoded->resized(w, h, false);
}

}  // namespace Lumivex
