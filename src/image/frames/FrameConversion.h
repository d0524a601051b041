// General frame conversion between the layouts of Quelix::ConversionFormat,
// raw or encoded (through the image codec), shrinking, and in-place pixel
// functions on raw buffers the caller owns.
//
// Several functions change the caller's bytes in place; each says so. The
// pointer forms cannot see the buffer's length: the caller guarantees width x
// height pixels of the stated size. The functions taking a shared byte vector
// check the length before they touch a byte (std::out_of_range) and refuse a
// width or height below 1 (std::runtime_error "Conversion Parameter Not
// Supported"); codec failures are Quelix::QxicApi::QxicException.
//
// The in-place turns here take BITS per pixel; they are not the byte-count
// buffer turns of the face-quality engine.
#pragma once

#include <string>

#include "core/ByteBuffer.h"
#include "image/frames/ImageManipulation.h"

namespace Quelix {

// The frame converted from source to target layout and turned clockwise by
// rotation (0, 90, 180, 270). Height comes before width. With equal layouts
// the frame is turned in place and returned itself; source 20 is byte-swapped
// in place; 22 to 2 wraps the (turned) frame in a BMP file.
ByteVectorPtr ConvertImage(const ByteVectorPtr& frame, ConversionFormat source, ConversionFormat target,
                           unsigned long height, unsigned long width, unsigned long unused, unsigned long bitsPerPixel,
                           int unusedFlag, int rotation);

// ConvertImage that first shrinks the frame (nearest neighbour) to the target
// size when the target is smaller in either direction; never enlarges.
ByteVectorPtr ScaleImage(const ByteVectorPtr& frame, ConversionFormat source, ConversionFormat target,
                         unsigned long height, unsigned long width, unsigned long unused, unsigned long bitsPerPixel,
                         int unusedFlag, unsigned long targetHeight, unsigned long targetWidth, int rotation);

// Converts a 3-byte layout (11, 20, 21, 22) to packed RGB, top row first, and
// turns it, in place; returns the frame itself.
ByteVectorPtr ConvertToRGB(const ByteVectorPtr& frame, ConversionFormat format, unsigned int width, unsigned int height,
                           int unused, int rotation);

// Codec format name of a layout: "bmp", "jpg", "raw" or empty.
std::string GetQxicType(ConversionFormat format);

// A new packed RGB frame shrunk (nearest neighbour) to the target size when
// it is smaller in either direction, else the frame itself.
ByteVectorPtr ScaleRGBImage(const ByteVectorPtr& frame, unsigned long height, unsigned long width,
                            unsigned long targetHeight, unsigned long targetWidth);

// Resizes packed RGB pixels into the caller's destination (nearest neighbour).
void ScaleImageToSize(const unsigned char* source, unsigned char* destination, int destinationHeight,
                      int destinationWidth, int sourceHeight, int sourceWidth, int unused);

// In place: the W x H picture turned clockwise by 90, by 180, or
// counter-clockwise by 90 (pixels of bitsPerPixel / 8 bytes; below 8 bits
// nothing changes). After a quarter turn the buffer holds an H-wide picture.
void rotate_Clockwise_90(unsigned char* pixels, int width, int height, int bitsPerPixel);
void rotate_180(unsigned char* pixels, int width, int height, int bitsPerPixel);
void rotate_CounterClockwise_90(unsigned char* pixels, int width, int height, int bitsPerPixel);

// In place: every row mirrored (pixels of bytesPerPixel bytes).
void mirror_image(unsigned char* pixels, int width, int height, int bytesPerPixel);

// Rows in the opposite order into destination; without keepOrder bytes 0 and
// 2 of every pixel change places.
void flip_vertical(const unsigned char* source, int width, int height, int bitsPerPixel, unsigned char* destination,
                   bool keepOrder);
void flip_vertical_inplace(unsigned char* pixels, int width, int height, int bitsPerPixel, bool keepOrder);

// In place: bytes 0 and 2 of every 3-byte pixel change places.
void swap_red_blue(unsigned char* pixels, int width, int height);

}  // namespace Quelix
