// Mirroring, quarter turns, bilinear scaling and per-channel extremes of images.
#pragma once

#include "image/Image.h"

#include <memory>

// Turns counter-clockwise in quarter turns, as the image is viewed with row 0 at
// the top.
enum ImageRotation : int {
    ROTATION_NONE = 0,
    ROTATION_QUARTER = 1,
    ROTATION_HALF = 2,
    ROTATION_THREE_QUARTERS = 3,
};

// horizontal true mirrors left to right, false top to bottom. The destination may
// be the source itself.
void FlipImage(Image& destination, Image const& source, bool horizontal);

// Turns the image by `rotation` quarter turns counter-clockwise (0 copies); the
// destination takes the turned shape. Any other value copies the source.
void RotateImage(Image& destination, Image const& source, ImageRotation rotation);

// Bilinear resize of the source to the destination's current size, format and
// channel count (OpenCV's resize; double images pass through single precision).
void ScaleImage(Image& destination, Image const& source);

// Per channel k: the smallest and largest sample and the column and row where each
// occurs first (rows from the top, pixels from the left). With ignoreZeroPixels a
// pixel whose samples are all zero is skipped. When no pixel takes part nothing is
// written.
void CalcMinAndMax(Image const& image, double* minimum, double* maximum, unsigned int* minimumX, unsigned int* minimumY,
                   unsigned int* maximumX, unsigned int* maximumY, bool ignoreZeroPixels);

namespace ImageTemplates {

// Filter that passes a pixel unless every sample of it equals zero.
struct NotNull {
    template <class T> bool operator()(const T* pixel, int channels) const
    {
        for (int k = 0; k < channels; ++k)
            if (!(pixel[k] == T(0))) return true;
        return false;
    }
};

// Filter that passes every pixel.
struct AnyPixel {
    template <class T> bool operator()(const T*, int) const { return true; }
};

// The typed search of CalcMinAndMax over a buffer of `stride` bytes per row.
template <class T, class Filter>
void CalcMinAndMax(const T* data, int width, int height, int channels, int stride, double* minimum, double* maximum,
                   unsigned int* minimumX, unsigned int* minimumY, unsigned int* maximumX, unsigned int* maximumY,
                   const Filter& filter)
{
    if (!data || channels < 1) return;
    std::unique_ptr<unsigned char[]> unseen(new unsigned char[channels]);
    for (int k = 0; k < channels; ++k) unseen[k] = 1;
    for (int y = 0; y < height; ++y) {
        const T* row =
            reinterpret_cast<const T*>(reinterpret_cast<const char*>(data) + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const T* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
            if (!filter(pixel, channels)) continue;
            for (int k = 0; k < channels; ++k) {
                const double v = static_cast<double>(pixel[k]);
                if (unseen[k]) {
                    minimum[k] = maximum[k] = v;
                    minimumX[k] = maximumX[k] = static_cast<unsigned int>(x);
                    minimumY[k] = maximumY[k] = static_cast<unsigned int>(y);
                    unseen[k] = 0;
                } else if (v < minimum[k]) {
                    minimum[k] = v;
                    minimumX[k] = static_cast<unsigned int>(x);
                    minimumY[k] = static_cast<unsigned int>(y);
                } else if (v > maximum[k]) {
                    maximum[k] = v;
                    maximumX[k] = static_cast<unsigned int>(x);
                    maximumY[k] = static_cast<unsigned int>(y);
                }
            }
        }
    }
}

}  // namespace ImageTemplates
