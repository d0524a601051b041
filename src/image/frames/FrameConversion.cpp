/*
 * Converts frames between raw pixel layouts and encoded image formats, turning them clockwise by
 * quarter turns and shrinking them with nearest-neighbour sampling. ConvertImage takes one of two
 * routes. When source and target match, it turns a raw frame in place. Otherwise it loads the
 * frame into a codec object, forces 3-byte pixels for raw targets, turns the pixels by a round
 * trip through raw bytes, and encodes the target. ScaleImage and ScaleRGBImage shrink through
 * packed RGB with OpenCV before that conversion. Several paths change the caller's buffer in place
 * and return the same pointer, so a caller that keeps the input sees the turned or reordered
 * bytes.
 */
#include "image/frames/FrameConversion.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "codec/Qxic.h"
#include "image/detail/FramePixels.h"

namespace Quelix {

namespace {

using FrameDetail::CopyBytes;
using FrameDetail::TurnPass;

// Thrown for every parameter value the conversions refuse, including sizes whose byte count would
// overflow.
[[noreturn]] void notSupported() { throw std::runtime_error("Conversion Parameter Not Supported"); }

// A width or height as int, refused below 1 or beyond int.
int dimension(unsigned long v)
{
    // Zero and values above INT_MAX are refused, so the later int arithmetic and the casts to
    // size_t stay positive.
    if (v < 1 || v > (unsigned long)INT_MAX) notSupported();
    return int(v);
}

// The frame must hold W x H pixels of bytesPerPixel bytes; returns that size.
size_t requireBytes(const ByteVectorPtr& frame, int W, int H, size_t bytesPerPixel)
{
    // A longer frame is accepted and only its first needed bytes are used; a null frame counts as
    // too short.
    size_t needed;
    if (!FrameDetail::FrameBytes(size_t(W), size_t(H), bytesPerPixel, &needed)) notSupported();
    if (!frame || frame->size() < needed)
        throw std::out_of_range("frame shorter than its layout needs for its width and height");
    return needed;
}

// Turns the buffer in place clockwise by 90, 180 or 270 degrees (any other
// value leaves it), pixels of bytesPerPixel bytes, through a temporary copy.
void turnInPlace(unsigned char* pixels, int width, int height, size_t bytesPerPixel, int rotation)
{
    // Invalid input and unknown rotations return silently with the buffer unchanged.
    if (pixels == nullptr || width < 1 || height < 1 || bytesPerPixel == 0) return;
    if (rotation != 90 && rotation != 180 && rotation != 270) return;
    size_t n;
    if (!FrameDetail::FrameBytes(size_t(width), size_t(height), bytesPerPixel, &n)) return;
    // The copy is needed because for 90 and 270 the turned picture is H wide and W tall, so
    // writing result pixels in place would overwrite source pixels not yet read. For example, W =
    // 3 and H = 2 give a 2 x 3 result in the same 6 pixels.
    std::vector<unsigned char> copy(pixels, pixels + n);
    TurnPass(copy.data(), bytesPerPixel, pixels, bytesPerPixel, size_t(width), size_t(height), rotation,
             CopyBytes{bytesPerPixel});
}

// Bottom-up frames show their picture upside down in memory: turning the
// stored rows counter-clockwise turns the picture clockwise, and back.
int storedTurnForBottomUp(int rotation) { return rotation == 90 ? 270 : rotation == 270 ? 90 : rotation; }

// Writes the low `bytes` bytes of value at `at`, least significant first, which is how BMP headers
// store integers.
void putLE(ByteVector& v, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++) v[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// Layout 22 (bottom row first, B, G, R) wrapped in a BMP file, rows padded to
// four bytes as the format requires.
ByteVectorPtr wrapBmp(const ByteVectorPtr& frame, int W, int H, unsigned long bitsPerPixel, int rotation)
{
    if (bitsPerPixel != 24) notSupported();
    requireBytes(frame, W, H, 3);
    // The caller's frame itself is turned before wrapping.
    turnInPlace(frame->data(), W, H, 3, storedTurnForBottomUp(rotation));
    // The header and the row copy describe the turned picture, so width and height change places
    // for a quarter turn.
    if (rotation == 90 || rotation == 270) std::swap(W, H);

    const size_t row = size_t(W) * 3;
    // Rounds each row up to a multiple of four bytes; for example, W = 5 gives 15 bytes of pixels
    // and a stride of 16, with the last byte left at zero.
    const size_t stride = (row + 3) & ~size_t(3);
    const size_t imageSize = stride * size_t(H);
    // The file size field holds 32 bits and includes the 54-byte header.
    if (imageSize > 0xFFFFFFFFu - 54) notSupported();
    ByteVectorPtr out = boost::make_shared<ByteVector>(54 + imageSize, uint8_t(0));
    ByteVector& b = *out;
    // A 14-byte file header is followed by a 40-byte info header, and compression and the
    // remaining fields stay zero. The positive height means bottom row first, which matches the
    // stored order, so rows copy straight across.
    b[0] = 'B';
    b[1] = 'M';
    putLE(b, 2, uint32_t(54 + imageSize), 4);
    putLE(b, 10, 54, 4);
    putLE(b, 14, 40, 4);
    putLE(b, 18, uint32_t(W), 4);
    putLE(b, 22, uint32_t(H), 4);
    putLE(b, 26, 1, 2);
    putLE(b, 28, 24, 2);
    putLE(b, 34, uint32_t(imageSize), 4);
    for (size_t r = 0; r < size_t(H); r++) std::memcpy(b.data() + 54 + r * stride, frame->data() + r * row, row);
    return out;
}

// Packed RGB of W x H resized to tW x tH with nearest-neighbour sampling.
ByteVectorPtr shrinkRgb(const ByteVectorPtr& rgb, int W, int H, int tW, int tH)
{
    requireBytes(rgb, W, H, 3);
    ByteVectorPtr out = boost::make_shared<ByteVector>(size_t(tW) * size_t(tH) * 3, uint8_t(0));
    // The Mats wrap the existing buffers without copying, and rows are taken as exactly W * 3
    // bytes apart. Because dst already has the requested size and type, cv::resize writes into out
    // instead of allocating.
    cv::Mat src(H, W, CV_8UC3, rgb->data());
    cv::Mat dst(tH, tW, CV_8UC3, out->data());
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_NEAREST);
    return out;
}

}  // namespace

ByteVectorPtr ConvertImage(const ByteVectorPtr& frame, ConversionFormat source, ConversionFormat target,
                           unsigned long height, unsigned long width, unsigned long /*unused*/,
                           unsigned long bitsPerPixel, int /*unusedFlag*/, int rotation)
{
    int W = dimension(width), H = dimension(height);
    // Keeps the int conversion of bitsPerPixel in range.
    if (bitsPerPixel > 64) notSupported();
    const int B = int(bitsPerPixel);

    if (source == target) {
        // Returns the caller's own pointer, so the result shares its buffer.
        if (rotation == 0) return frame;
        if (source == RAW_RGB || source == RAW_BGR) {
            // Pixels are B / 8 bytes, so a 32-bit raw frame turns as 4-byte pixels.
            requireBytes(frame, W, H, size_t(B / 8));
            turnInPlace(frame->data(), W, H, size_t(B / 8), rotation);
            return frame;
        }
        if (source == RAW_RGB_INVERTED || source == RAW_BGR_INVERTED) {
            requireBytes(frame, W, H, size_t(B / 8));
            turnInPlace(frame->data(), W, H, size_t(B / 8), storedTurnForBottomUp(rotation));
            return frame;
        }
    }

    QxicApi::Qxic codec;
    switch (source) {
    case RAW_RGB:
    case RAW_ARGB: codec.ReadRawImage(W, H, B, "raw", frame); break;
    case RAW_BGR:
        requireBytes(frame, W, H, 3);
        // Red and blue are swapped in the caller's buffer, as three-byte pixels whatever B is,
        // before the codec reads the frame.
        swap_red_blue(frame->data(), W, H);
        codec.ReadRawImage(W, H, B, "raw", frame);
        break;
    case RAW_RGB_INVERTED:
    case RAW_BGR_INVERTED:
        // Bottom-up BGR already matches a BMP file's pixel order, so it is wrapped directly
        // without the codec.
        if (source == RAW_BGR_INVERTED && target == BMP) return wrapBmp(frame, W, H, bitsPerPixel, rotation);
        // Brought to top row first (and R, G, B) before the codec sees them.
        if (B != 24) notSupported();
        codec.ReadRawImage(W, H, 24, "raw",
                           ImageManipulation::FlipVertical_24Bit(frame, W, H, source == RAW_BGR_INVERTED));
        break;
    default:
        codec.ReadImage(frame);
        // A decoded size that disagrees with the caller's width and height throws rather than
        // going on with the wrong dimensions.
        if (codec.GetWidth() != W || codec.GetHeight() != H)
            throw std::runtime_error("Decoded frame size differs from the given width and height");
        break;
    }

    const bool rawTarget =
        target == RAW_RGB || target == RAW_BGR || target == RAW_RGB_INVERTED || target == RAW_BGR_INVERTED;
    // A raw target is a 3-byte layout, also for a grey picture.
    if (rawTarget) codec.ChangeBpp(24);

    // Every positive rotation round-trips through raw bytes, but only 90, 180 and 270 change the
    // pixels. Zero and negative values skip this step.
    if (rotation >= 1) {
        ByteVectorPtr pixels = codec.WriteImage("raw");
        int depth = codec.GetBpp();
        if (rotation == 90 || rotation == 180 || rotation == 270) {
            // The turn expects packed 3-byte pixels, so a codec image at another depth throws
            // here. A raw target was already brought to 24 bits above.
            if (depth != 24 || pixels->size() != size_t(W) * size_t(H) * 3)
                throw std::runtime_error("Frame to turn is not W x H pixels of 24 bits");
            turnInPlace(pixels->data(), W, H, 3, rotation);
            // From here on W and H describe the turned picture, as the requireBytes and flip calls
            // below rely on.
            if (rotation != 180) std::swap(W, H);
        }
        codec.ReadRawImage(W, H, depth, "raw", pixels);
    }

    switch (target) {
    case BMP: return codec.WriteImage("bmp");
    case JPG: codec.SetEncodeCompression(80); return codec.WriteImage("jpg");
    case RAW_RGB: return codec.WriteImage("raw");
    case RAW_BGR: {
        ByteVectorPtr out = codec.WriteImage("raw");
        // The codec writes R, G, B, and the swap reorders that output to B, G, R in place.
        requireBytes(out, W, H, 3);
        swap_red_blue(out->data(), W, H);
        return out;
    }
    case RAW_RGB_INVERTED:
    case RAW_BGR_INVERTED:
        return ImageManipulation::FlipVertical_24Bit(codec.WriteImage("raw"), W, H, target == RAW_BGR_INVERTED);
    // Formats without a case of their own are handed to the codec with an empty type string.
    default: return codec.WriteImage("");
    }
}

ByteVectorPtr ScaleImage(const ByteVectorPtr& frame, ConversionFormat source, ConversionFormat target,
                         unsigned long height, unsigned long width, unsigned long unused, unsigned long bitsPerPixel,
                         int unusedFlag, unsigned long targetHeight, unsigned long targetWidth, int rotation)
{
    // When either target dimension is smaller, the frame is resized to the full target size, so
    // the other axis may be enlarged. When both target dimensions are at least as large, nothing
    // is resized and the target size is ignored.
    if (targetHeight < height || targetWidth < width) {
        int W = dimension(width), H = dimension(height);
        int tW = dimension(targetWidth), tH = dimension(targetHeight);
        // Rotation 0 here lets the shrink see the unturned W x H picture. The turn is applied in
        // the second conversion on the target size, with 24 bits for packed RGB.
        ByteVectorPtr rgb = ConvertImage(frame, source, RAW_RGB, height, width, unused, bitsPerPixel, unusedFlag, 0);
        return ConvertImage(shrinkRgb(rgb, W, H, tW, tH), RAW_RGB, target, targetHeight, targetWidth, unused, 24,
                            unusedFlag, rotation);
    }
    return ConvertImage(frame, source, target, height, width, unused, bitsPerPixel, unusedFlag, rotation);
}

ByteVectorPtr ConvertToRGB(const ByteVectorPtr& frame, ConversionFormat format, unsigned int width, unsigned int height,
                           int /*unused*/, int rotation)
{
    // Only the four raw layouts are accepted, and all are read as 3 bytes per pixel.
    if (format != RAW_RGB && format != RAW_BGR && format != RAW_RGB_INVERTED && format != RAW_BGR_INVERTED)
        notSupported();
    int W = dimension(width), H = dimension(height);
    requireBytes(frame, W, H, 3);
    unsigned char* p = frame->data();
    if (format == RAW_BGR) swap_red_blue(p, W, H);
    // One pass both flips and reorders. For RAW_BGR_INVERTED keepOrder is false, so bytes 0 and 2
    // swap and the rows come out as R, G, B. RAW_RGB_INVERTED keeps its byte order.
    if (format == RAW_RGB_INVERTED || format == RAW_BGR_INVERTED)
        flip_vertical_inplace(p, W, H, 24, format == RAW_RGB_INVERTED);
    // An unknown rotation leaves the pixels as they are; the buffer returned is always the
    // caller's.
    turnInPlace(p, W, H, 3, rotation);
    return frame;
}

std::string GetQxicType(ConversionFormat format)
{
    // Every raw layout maps to the same "raw" type, since the byte order is handled outside the
    // codec.
    switch (format) {
    case BMP: return "bmp";
    case JPG: return "jpg";
    case RAW_RGB:
    case RAW_BGR:
    case RAW_RGB_INVERTED:
    case RAW_BGR_INVERTED: return "raw";
    default: return "";
    }
}

ByteVectorPtr ScaleRGBImage(const ByteVectorPtr& frame, unsigned long height, unsigned long width,
                            unsigned long targetHeight, unsigned long targetWidth)
{
    // Uses the same shrink rule as ScaleImage; otherwise the input pointer is returned unchanged.
    if (targetHeight < height || targetWidth < width)
        return shrinkRgb(frame, dimension(width), dimension(height), dimension(targetWidth), dimension(targetHeight));
    return frame;
}

void ScaleImageToSize(const unsigned char* source, unsigned char* destination, int destinationHeight,
                      int destinationWidth, int sourceHeight, int sourceWidth, int /*unused*/)
{
    // Both buffers hold packed 3-byte pixels with no row padding, and the destination must hold
    // destinationWidth * destinationHeight * 3 bytes. Unlike the other scalers, this one resizes
    // in either direction.
    if (source == nullptr || destination == nullptr || destinationHeight < 1 || destinationWidth < 1 ||
        sourceHeight < 1 || sourceWidth < 1)
        notSupported();
    cv::Mat src(sourceHeight, sourceWidth, CV_8UC3, const_cast<unsigned char*>(source));
    cv::Mat dst(destinationHeight, destinationWidth, CV_8UC3, destination);
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_NEAREST);
}

void rotate_Clockwise_90(unsigned char* pixels, int width, int height, int bitsPerPixel)
{
    // Bit depths below 8 leave the buffer alone. Bytes per pixel is bitsPerPixel / 8 truncated, so
    // 12 gives 1. After a quarter turn the buffer is height wide and width tall.
    if (bitsPerPixel >= 8) turnInPlace(pixels, width, height, size_t(bitsPerPixel / 8), 90);
}

void rotate_180(unsigned char* pixels, int width, int height, int bitsPerPixel)
{
    if (bitsPerPixel >= 8) turnInPlace(pixels, width, height, size_t(bitsPerPixel / 8), 180);
}

void rotate_CounterClockwise_90(unsigned char* pixels, int width, int height, int bitsPerPixel)
{
    if (bitsPerPixel >= 8) turnInPlace(pixels, width, height, size_t(bitsPerPixel / 8), 270);
}

void mirror_image(unsigned char* pixels, int width, int height, int bytesPerPixel)
{
    if (pixels == nullptr || width < 1 || height < 1 || bytesPerPixel < 1) return;
    const size_t bpp = size_t(bytesPerPixel), row = size_t(width) * bpp;
    // Takes bytes per pixel, unlike the rotate functions. The whole image is copied so that each
    // row can be rebuilt reversed, pixel by pixel, from the copy.
    std::vector<unsigned char> copy(pixels, pixels + row * size_t(height));
    for (size_t r = 0; r < size_t(height); r++)
        for (size_t k = 0; k < size_t(width); k++)
            std::memcpy(pixels + r * row + k * bpp, copy.data() + r * row + (size_t(width) - 1 - k) * bpp, bpp);
}

void flip_vertical(const unsigned char* source, int width, int height, int bitsPerPixel, unsigned char* destination,
                   bool keepOrder)
{
    if (source == nullptr || destination == nullptr || width < 1 || height < 1 || bitsPerPixel < 8) return;
    const size_t bpp = size_t(bitsPerPixel / 8), row = size_t(width) * bpp;
    for (size_t k = 0; k < size_t(height); k++) {
        const unsigned char* s = source + (size_t(height) - 1 - k) * row;
        unsigned char* d = destination + k * row;
        std::memmove(d, s, row);
        // Bytes 0 and 2 change places; pixels of fewer than 3 bytes have none.
        if (!keepOrder && bpp >= 3)
            for (size_t x = 0; x < row; x += bpp) std::swap(d[x], d[x + 2]);
    }
}

void flip_vertical_inplace(unsigned char* pixels, int width, int height, int bitsPerPixel, bool keepOrder)
{
    if (pixels == nullptr || width < 1 || height < 1 || bitsPerPixel < 8) return;
    const size_t n = size_t(width) * size_t(bitsPerPixel / 8) * size_t(height);
    // The copy is needed because flip_vertical writes row k while it reads row height - 1 - k, so
    // one shared buffer would lose the rows already overwritten.
    std::vector<unsigned char> copy(pixels, pixels + n);
    flip_vertical(copy.data(), width, height, bitsPerPixel, pixels, keepOrder);
}

void swap_red_blue(unsigned char* pixels, int width, int height)
{
    if (pixels == nullptr || width < 1 || height < 1) return;
    const size_t n = size_t(width) * size_t(height) * 3;
    // Each pixel is three bytes, with no row padding. Exchanging its first and third byte turns R,
    // G, B into B, G, R and back.
    for (size_t i = 0; i < n; i += 3) std::swap(pixels[i], pixels[i + 2]);
}

}  // namespace Quelix
