/*
 * Converts camera frames of each ConversionFormat into new packed 24-bit RGB vectors, turned
 * clockwise by 0, 90, 180 or 270 degrees. ConvertToRGB picks a path per layout. Raw layouts go
 * through one or two passes (flip, NV21 decode, alpha strip) and end in TurnPass, which turns the
 * picture and reorders each pixel's bytes in the same copy, using the PickThree functor it is
 * given. Each raw pass first calls requireFrame, so width, height and length are checked before a
 * byte is read. Encoded frames are decoded by the codec, then treated as layout 11.
 */
#include "image/frames/ImageManipulation.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "codec/Qxic.h"
#include "core/PixelRows.h"
#include "image/detail/FramePixels.h"
#include "image/frames/FrameRows.h"

namespace Quelix {

namespace {

using FrameDetail::PickThree;
using FrameDetail::TurnPass;
using FrameRows::Nv21Row;

// Marked noreturn, so the switches that end in it need no return after their default case.
[[noreturn]] void notSupported() { throw std::runtime_error("Conversion Parameter Not Supported"); }

// Checks W and H and that the frame holds W x H pixels of the given size
// before anything is read; returns W x H x bytesPerPixel.
size_t requireFrame(const ByteVectorPtr& frame, int width, int height, size_t bytesPerPixel)
{
    // A size whose byte count FrameBytes cannot give is refused as unsupported, not as too short.
    if (width < 1 || height < 1) notSupported();
    size_t needed;
    if (!FrameDetail::FrameBytes(size_t(width), size_t(height), bytesPerPixel, &needed)) notSupported();
    // A longer frame is accepted and only its first needed bytes are used; for example, W=2, H=2
    // at 3 bytes needs 12.
    if (!frame || frame->size() < needed)
        throw std::out_of_range("frame shorter than its layout needs for its width and height");
    return needed;
}

// A zero-filled vector of n bytes.
ByteVectorPtr newFrame(size_t n) { return boost::make_shared<ByteVector>(n, uint8_t(0)); }

// One pass over a 3-byte frame; the result has the input's length, the
// picture in its first W x H x 3 bytes.
template <typename Copy> ByteVectorPtr pass24(const ByteVectorPtr& frame, int W, int H, int rotation, Copy copy)
{
    requireFrame(frame, W, H, 3);
    // The output keeps the input's length, so any bytes past W x H x 3 stay zero instead of being
    // copied from the input.
    ByteVectorPtr out = newFrame(frame->size());
    TurnPass(frame->data(), 3, out->data(), 3, size_t(W), size_t(H), rotation, copy);
    return out;
}

ByteVectorPtr pass24(const ByteVectorPtr& frame, int W, int H, int rotation, bool reverse)
{
    // With reverse, B, G, R becomes R, G, B in the same pass as the turn, because each pixel's
    // bytes are taken as 2, 1, 0.
    return reverse ? pass24(frame, W, H, rotation, PickThree<2, 1, 0>())
                   : pass24(frame, W, H, rotation, PickThree<0, 1, 2>());
}

// One pass over a 4-byte frame into exactly W x H x 3 bytes.
template <typename Copy> ByteVectorPtr pass32(const ByteVectorPtr& frame, int W, int H, int rotation, Copy copy)
{
    // Four-byte pixels shrink to three, so a 2 x 2 frame of 16 bytes gives 12.
    size_t pixels = requireFrame(frame, W, H, 4) / 4;
    ByteVectorPtr out = newFrame(pixels * 3);
    TurnPass(frame->data(), 4, out->data(), 3, size_t(W), size_t(H), rotation, copy);
    return out;
}

ByteVectorPtr passStripFirst(const ByteVectorPtr& frame, int W, int H, int rotation, bool reverse)
{
    // ARGB keeps bytes 1 to 3 (R, G, B) and drops byte 0; reverse takes them as 3, 2, 1.
    return reverse ? pass32(frame, W, H, rotation, PickThree<3, 2, 1>())
                   : pass32(frame, W, H, rotation, PickThree<1, 2, 3>());
}

ByteVectorPtr passStripLast(const ByteVectorPtr& frame, int W, int H, int rotation, bool reverse)
{
    // BGRA is passed with reverse by ConvertToRGB, so bytes 2, 1, 0 give R, G, B; byte 3, the
    // alpha, is dropped.
    return reverse ? pass32(frame, W, H, rotation, PickThree<2, 1, 0>())
                   : pass32(frame, W, H, rotation, PickThree<0, 1, 2>());
}

// JPEG and BMP frames: decoded by the codec, brought to 24 bits, then turned.
ByteVectorPtr decodeFrame(const ByteVectorPtr& frame, int W, int H, int rotation)
{
    if (W < 1 || H < 1) notSupported();
    ByteVectorPtr raw;
    {
        // The codec goes out of scope at the end of this block, before the rotation pass makes its
        // copy.
        QxicApi::Qxic codec;
        codec.ReadImage(frame);
        // The size is known from the header: a frame of another size is
        // refused before its pixels are decoded.
        if (codec.GetWidth() != W || codec.GetHeight() != H)
            throw std::runtime_error("Decoded frame size differs from the given width and height");
        codec.ChangeBpp(24);
        raw = codec.WriteImage("raw");
        // Checked again after the change to 24 bits, because RotateImage_24Bit relies on exactly W
        // x H x 3 bytes.
        if (raw->size() != size_t(W) * size_t(H) * 3)
            throw std::runtime_error("Decoded frame size differs from the given width and height");
    }
    // With rotation 0, the decoded raw vector itself is returned.
    return ImageManipulation::RotateImage_24Bit(raw, W, H, rotation, false);
}

}  // namespace

ByteVectorPtr ImageManipulation::ConvertImage(const ByteVectorPtr& frame, ConversionFormat source,
                                              ConversionFormat target, int width, int height, int rotation)
{
    if (target != RAW_RGB) notSupported();
    return ConvertToRGB(frame, source, width, height, rotation);
}

ByteVectorPtr ImageManipulation::ConvertToRGB(const ByteVectorPtr& frame, ConversionFormat source, int width,
                                              int height, int rotation)
{
    switch (source) {
    case BMP:
    case JPG: return decodeFrame(frame, width, height, rotation);
    // With rotation 0, this returns the caller's frame, not a copy.
    case RAW_RGB: return RotateImage_24Bit(frame, width, height, rotation, false);
    case RAW_BGR:
        // Without rotation, a plain byte swap is enough; with one, the swap happens inside the
        // turn, in a single pass.
        if (rotation == 0) return ReversePixelByteOrder(frame, width, height, 24);
        return RotateImage_24Bit(frame, width, height, rotation, true);
    case RAW_RGB_INVERTED:
        // This takes two passes: the flip puts the top row first, then the frame is turned. For
        // layout 22 the flip also swaps bytes 0 and 2, so the turn runs without reverse.
        return RotateImage_24Bit(FlipVertical(frame, width, height, 24, false), width, height, rotation, false);
    case RAW_BGR_INVERTED:
        return RotateImage_24Bit(FlipVertical(frame, width, height, 24, true), width, height, rotation, false);
    case RAW_ARGB:
        // Rotation 0 goes to the strip steps, because RotateImage_32Bit refuses it.
        if (rotation == 0) return StripAlphaByteFirst(frame, width, height, false);
        return RotateImage_32Bit(frame, width, height, RAW_ARGB, rotation, false, true);
    case RAW_BGRA:
        if (rotation == 0) return StripAlphaByteLast(frame, width, height, true);
        return RotateImage_32Bit(frame, width, height, RAW_BGRA, rotation, true, true);
    // NV21 is decoded into a new RGB frame first; with rotation 0, that frame is returned.
    case RAW_NV21: return RotateImage_24Bit(NV21ToRGB24(frame, width, height), width, height, rotation, false);
    default: notSupported();
    }
}

ByteVectorPtr ImageManipulation::RotateImage_24Bit(const ByteVectorPtr& frame, int width, int height, int rotation,
                                                   bool reverse)
{
    switch (rotation) {
    // The frame is only checked, not copied: the same pointer comes back.
    case 0: requireFrame(frame, width, height, 3); return frame;
    case 90: return RotateClockwise90_24Bit(frame, width, height, reverse);
    case 180: return Rotate180_24Bit(frame, width, height, reverse);
    case 270: return RotateCounterClockwise90_24Bit(frame, width, height, reverse);
    default: notSupported();
    }
}

ByteVectorPtr ImageManipulation::RotateImage_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                   ConversionFormat source, int rotation, bool reverse, bool strip)
{
    // Only stripping together with a turn of 90, 180 or 270 is handled here; rotation 0 is
    // refused.
    if (!strip || (rotation != 90 && rotation != 180 && rotation != 270)) notSupported();
    if (source == RAW_ARGB) return passStripFirst(frame, width, height, rotation, reverse);
    if (source == RAW_BGRA) return passStripLast(frame, width, height, rotation, reverse);
    return frame;
}

ByteVectorPtr ImageManipulation::FlipVertical(const ByteVectorPtr& frame, int width, int height, int bitsPerPixel,
                                              bool reverse)
{
    if (bitsPerPixel != 24) notSupported();
    return FlipVertical_24Bit(frame, width, height, reverse);
}

ByteVectorPtr ImageManipulation::ReversePixelByteOrder(const ByteVectorPtr& frame, int width, int height,
                                                       int bitsPerPixel)
{
    if (bitsPerPixel != 24) notSupported();
    return ReversePixelByteOrder_24Bit(frame, width, height);
}

ByteVectorPtr ImageManipulation::StripAlphaByteFirst(const ByteVectorPtr& frame, int width, int height, bool reverse)
{
    return passStripFirst(frame, width, height, 0, reverse);
}

ByteVectorPtr ImageManipulation::StripAlphaByteLast(const ByteVectorPtr& frame, int width, int height, bool reverse)
{
    return passStripLast(frame, width, height, 0, reverse);
}

ByteVectorPtr ImageManipulation::NV21ToRGB24(const ByteVectorPtr& frame, int width, int height)
{
    if (width < 1 || height < 1) notSupported();
    const size_t W = size_t(width), H = size_t(height);
    // W x H luma bytes and ceil(H / 2) rows of W chroma bytes, one more for an
    // odd width (the last pair of a row starts at its last column).
    size_t luma, chroma, out;
    // Example: W=5, H=3 gives 15 luma bytes, two chroma rows of 5 bytes and one byte for the odd
    // width, 26 in all; the output is 45 bytes.
    if (!FrameDetail::FrameBytes(W, H, 1, &luma) || !FrameDetail::FrameBytes(W, (H + 1) / 2, 1, &chroma) ||
        !FrameDetail::FrameBytes(W, H, 3, &out))
        notSupported();
    const size_t needed = luma + chroma + (W % 2);
    if (!frame || frame->size() < needed) throw std::out_of_range("NV21 frame shorter than its width and height need");

    ByteVectorPtr result = newFrame(out);
    const uint8_t* in = frame->data();
    uint8_t* d = result->data();
    for (size_t i = 0; i < H; i++) {
        // Rows 2i and 2i+1 share chroma row i. For an odd width, the U of a row's last pair is the
        // byte after that chroma row, which for the final chroma row is the extra byte counted
        // above.
        Nv21Row(in + i * W, in + luma + (i / 2) * W, W, d);
        d += 3 * W;
    }
    return result;
}

// The fixed-direction forms are thin names over the shared passes; each one still checks its frame
// through requireFrame.
ByteVectorPtr ImageManipulation::RotateClockwise90_24Bit(const ByteVectorPtr& frame, int width, int height,
                                                         bool reverse)
{
    return pass24(frame, width, height, 90, reverse);
}

ByteVectorPtr ImageManipulation::Rotate180_24Bit(const ByteVectorPtr& frame, int width, int height, bool reverse)
{
    return pass24(frame, width, height, 180, reverse);
}

ByteVectorPtr ImageManipulation::RotateCounterClockwise90_24Bit(const ByteVectorPtr& frame, int width, int height,
                                                                bool reverse)
{
    return pass24(frame, width, height, 270, reverse);
}

// Each 32-bit fixed form drops the alpha byte and writes exactly W x H x 3 bytes.
ByteVectorPtr ImageManipulation::RotateClockwise90StripFirstByte_32Bit(const ByteVectorPtr& frame, int width,
                                                                       int height, bool reverse)
{
    return passStripFirst(frame, width, height, 90, reverse);
}

ByteVectorPtr ImageManipulation::RotateClockwise90StripLastByte_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                                      bool reverse)
{
    return passStripLast(frame, width, height, 90, reverse);
}

ByteVectorPtr ImageManipulation::Rotate180StripFirstByte_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                               bool reverse)
{
    return passStripFirst(frame, width, height, 180, reverse);
}

ByteVectorPtr ImageManipulation::Rotate180StripLastByte_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                              bool reverse)
{
    return passStripLast(frame, width, height, 180, reverse);
}

ByteVectorPtr ImageManipulation::RotateCounterClockwise90StripFirstByte_32Bit(const ByteVectorPtr& frame, int width,
                                                                              int height, bool reverse)
{
    return passStripFirst(frame, width, height, 270, reverse);
}

ByteVectorPtr ImageManipulation::RotateCounterClockwise90StripLastByte_32Bit(const ByteVectorPtr& frame, int width,
                                                                             int height, bool reverse)
{
    return passStripLast(frame, width, height, 270, reverse);
}

ByteVectorPtr ImageManipulation::FlipVertical_24Bit(const ByteVectorPtr& frame, int width, int height, bool reverse)
{
    requireFrame(frame, width, height, 3);
    // The output has the input's length; bytes past the picture stay zero.
    ByteVectorPtr out = newFrame(frame->size());
    const size_t row = size_t(width) * 3;
    // Output row k is input row H-1-k: with H=3, row 0 comes from row 2, and row 2 comes from row
    // 0.
    for (size_t k = 0; k < size_t(height); k++) {
        const uint8_t* s = frame->data() + (size_t(height) - 1 - k) * row;
        uint8_t* d = out->data() + k * row;
        if (!reverse) {
            std::memcpy(d, s, row);
        } else {
            for (size_t x = 0; x < row; x += 3) PickThree<2, 1, 0>()(d + x, s + x);
        }
    }
    return out;
}

ByteVectorPtr ImageManipulation::ReversePixelByteOrder_24Bit(const ByteVectorPtr& frame, int width, int height)
{
    const size_t n = requireFrame(frame, width, height, 3);
    ByteVectorPtr out = newFrame(frame->size());
    // Only the picture's n bytes are swapped; the trailing bytes of a longer input stay zero in
    // the output.
    SwapFirstAndThird(frame->data(), out->data(), n);
    return out;
}

}  // namespace Quelix
