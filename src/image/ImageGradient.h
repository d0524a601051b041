// Gradient images and orientation histograms of one-channel images, computed by
// the typed kernels of image/gradient for every pair of the six pixel formats.
#pragma once

#include "image/Image.h"
#include "image/gradient/GradientTypes.h"

// Fills `destination` (already of the source's width and height, of the format
// the caller chose; one channel for results 0 to 3, two for result 4) with the
// chosen gradient result of a one-channel `source`. The outermost rows and
// columns are 0; each inner pixel's value is multiplied by scale[c] and
// increased by offset[c] of its channel when those arrays are given (null means
// none). Integer destinations receive the low bits of the value truncated
// toward zero; the magnitude is sqrt(f * (gx^2 + gy^2)) with f = 0.05 for a
// FORMAT_8U destination and 1 otherwise. `levels` is read by result 4 only.
// A format outside the six leaves the destination untouched.
// Throws std::invalid_argument("Invalid Gradient Type") for a gradient type
// other than simple and sobel, which configuration can name.
void Gradient(Image& destination, Image const& source, GradientType type, GradientResultType result,
              double const* scale, double const* offset, unsigned int levels);

// Histogram of gradient orientations over the region (x, y, width, height) of a
// one-channel image into `bins` entries of `histogram`. Each pixel votes its
// gradient magnitude (sumMagnitude) or one when its gradient is not negligible,
// into the sector of atan2(gy, gx) moved by `binOffset` bins; the bins are then
// divided by the vote total or the region's area, as `normalization` says.
// The region must keep a border from every image edge (1 pixel for the two
// computed gradient types). Throws std::invalid_argument for a bin offset whose
// absolute value is not below `bins` (so also for 0 bins) and for a gradient
// type other than simple and sobel, std::out_of_range for a region too close to
// an edge; nothing is written then.
void GradientHistogram(double* histogram, unsigned int bins, Image const& source, int x, int y, int width, int height,
                       bool sumMagnitude, GradientType type, HistogramNormalizationType normalization,
                       double binOffset);

// The two-channel FORMAT_8U image of quantised orientation levels (channel 0,
// 0 to levels - 1) and non-zero-gradient flags (channel 1) of a one-channel
// source; `destination` is reshaped to the source's size. The last argument has
// no effect. Throws std::invalid_argument for 0 levels, for which no level
// exists, and for a gradient type other than simple and sobel.
void CreateGradientPhaseQuantizedImage(Image& destination, Image const& source, unsigned char levels, GradientType type,
                                       bool flag);

namespace ImageTemplates {

// The typed step of GradientHistogram: `pixels` is the image's buffer (null
// returns at once, leaving the histogram untouched), `stride` its row stride in
// bytes. Instances for unsigned char, short, unsigned short, int, float, double.
template <class T>
void GradientHistogram(double* histogram, unsigned int bins, T const* pixels, int x, int y, int width, int height,
                       int stride, bool sumMagnitude, GradientType type, HistogramNormalizationType normalization,
                       double binOffset);

}  // namespace ImageTemplates
