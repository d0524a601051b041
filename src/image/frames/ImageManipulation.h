// Camera frames to packed 24-bit RGB, turned clockwise by a quarter-turn
// multiple on the way. Every step takes the frame as a shared byte vector and
// returns a new one (layout 11 without rotation hands the frame itself back);
// no step changes the bytes it is given.
//
// Failures: std::runtime_error "Conversion Parameter Not Supported" for a
// target other than 11, a source outside the table, a rotation other than 0,
// 90, 180 or 270, a width or height below 1; std::out_of_range for a frame
// shorter than its layout needs (checked before any byte is read);
// Quelix::QxicApi::QxicException for encoded frames the codec cannot decode;
// std::runtime_error when a decoded frame's size is not the one given.
#pragma once

#include "core/ByteBuffer.h"

namespace Quelix {

// Frame layouts; the numbers are part of the video interface.
enum ConversionFormat {
    BMP = 2,                // a complete BMP file
    JPG = 4,                // a complete JPEG file
    RAW_RGB = 11,           // R, G, B; top row first
    RAW_BGR = 20,           // B, G, R; top row first
    RAW_RGB_INVERTED = 21,  // R, G, B; bottom row first
    RAW_BGR_INVERTED = 22,  // B, G, R; bottom row first
    RAW_ARGB = 23,          // A, R, G, B (A dropped); top row first
    RAW_BGRA = 24,          // B, G, R, A (A dropped); top row first
    RAW_NV21 = 25           // W x H luma bytes, then interleaved V, U pairs
};

class ImageManipulation {
public:
    // The frame in layout 11, turned clockwise by rotation degrees; only
    // target 11 is supported.
    static ByteVectorPtr ConvertImage(const ByteVectorPtr& frame, ConversionFormat source, ConversionFormat target,
                                      int width, int height, int rotation);
    static ByteVectorPtr ConvertToRGB(const ByteVectorPtr& frame, ConversionFormat source, int width, int height,
                                      int rotation);

    // Steps. reverse picks the reversed byte order of each pixel.
    static ByteVectorPtr RotateImage_24Bit(const ByteVectorPtr& frame, int width, int height, int rotation,
                                           bool reverse);
    static ByteVectorPtr RotateImage_32Bit(const ByteVectorPtr& frame, int width, int height, ConversionFormat source,
                                           int rotation, bool reverse, bool strip);
    static ByteVectorPtr FlipVertical(const ByteVectorPtr& frame, int width, int height, int bitsPerPixel,
                                      bool reverse);
    static ByteVectorPtr ReversePixelByteOrder(const ByteVectorPtr& frame, int width, int height, int bitsPerPixel);
    static ByteVectorPtr StripAlphaByteFirst(const ByteVectorPtr& frame, int width, int height, bool reverse);
    static ByteVectorPtr StripAlphaByteLast(const ByteVectorPtr& frame, int width, int height, bool reverse);
    static ByteVectorPtr NV21ToRGB24(const ByteVectorPtr& frame, int width, int height);

    // Fixed-direction forms.
    static ByteVectorPtr RotateClockwise90_24Bit(const ByteVectorPtr& frame, int width, int height, bool reverse);
    static ByteVectorPtr Rotate180_24Bit(const ByteVectorPtr& frame, int width, int height, bool reverse);
    static ByteVectorPtr RotateCounterClockwise90_24Bit(const ByteVectorPtr& frame, int width, int height,
                                                        bool reverse);
    static ByteVectorPtr RotateClockwise90StripFirstByte_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                               bool reverse);
    static ByteVectorPtr RotateClockwise90StripLastByte_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                              bool reverse);
    static ByteVectorPtr Rotate180StripFirstByte_32Bit(const ByteVectorPtr& frame, int width, int height, bool reverse);
    static ByteVectorPtr Rotate180StripLastByte_32Bit(const ByteVectorPtr& frame, int width, int height, bool reverse);
    static ByteVectorPtr RotateCounterClockwise90StripFirstByte_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                                      bool reverse);
    static ByteVectorPtr RotateCounterClockwise90StripLastByte_32Bit(const ByteVectorPtr& frame, int width, int height,
                                                                     bool reverse);
    static ByteVectorPtr FlipVertical_24Bit(const ByteVectorPtr& frame, int width, int height, bool reverse);
    static ByteVectorPtr ReversePixelByteOrder_24Bit(const ByteVectorPtr& frame, int width, int height);
};

}  // namespace Quelix
