#pragma once

// Typed gradient kernels over the six pixel element types
// (unsigned char, short, unsigned short, int, float, double).
//
// Conventions shared by every kernel:
// - row 0 is the top row; gx is right minus left, gy is the row above minus the
//   row below; angles are atan2(gy, gx) in radians, counter-clockwise on screen;
// - integer sources compute in 32-bit two's complement (32-bit signed sources
//   wrap), float sources in single precision, double sources in double; Sobel
//   sums are divided by 4 (truncating toward zero for integers) before any use;
// - values reach integer destinations truncated toward zero to a 32-bit signed
//   integer (saturating, NaN gives 0), of which the low 8, 16 or 32 bits are
//   stored; a 16-bit signed destination receives the bits of the 16-bit
//   unsigned workers.
//
// Gradient kernels take row strides in bytes, the histogram workers in elements.
// The kernels check nothing but the result type; sizes, strides, channel counts
// and regions are the caller's to guarantee.

#include "image/gradient/GradientTypes.h"

namespace ImageTemplates {

// Operator tags.
struct GradientMode_Simple {};
struct GradientMode_Sobel {};

namespace Gradient_Details {

// Result policies.
struct Result_H {};
struct Result_V {};
struct Result_Phase {};
struct Result_Magnitude {
    double factor;  // multiplies gx^2 + gy^2 under the square root
};
struct Result_Polar_Quantized {
    unsigned int levels;   // number of orientation levels
    double halfBinWidth;   // pi / levels
    double binsPerRadian;  // levels / (2 pi)
};

// Selectors: run the worker for resultType (0..4) on the source and destination
// buffers. A resultType outside 0..4 ends the process ("Invalid Gradient Type").
// dstChannels is the step in elements between destination pixels; srcStride and
// dstStride are in bytes; scale and offset are per destination channel, null for
// none. levels is read by result 4 only.
//
// 8-bit unsigned destination (magnitude factor 0.05):
template <typename Src, typename Mode>
void Gradient(unsigned char* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
              double const* scale, double const* offset, Mode, GradientResultType resultType, unsigned int levels);

// Destinations short, unsigned short, int, float and double (magnitude factor 1.0):
template <typename Src, typename Dst, typename Mode>
void Gradient(Dst* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
              double const* scale, double const* offset, Mode, GradientResultType resultType, unsigned int levels);

// Workers: one per source type, worker destination type (unsigned char,
// unsigned short, int, float, double), operator and result policy. The border
// rows are cleared over their whole row length, the first and last pixel of every
// inner row are zero in the written channels, every inner pixel gets its result.
template <typename Src, typename Dst, typename Mode, typename Result>
void Gradient(Dst* dst, Src const* src, int width, int height, int dstChannels, int srcStride, int dstStride,
              double const* scale, double const* offset, Mode, Result const& result);

}  // namespace Gradient_Details

namespace GradientHistogram_Details {

// Vote policies: a pixel votes its gradient magnitude, or one when
// gx^2 + gy^2 exceeds 2^-23.
struct Acc_Magnitude {};
struct Acc_One {};

// Orientation histogram of the width x height region whose top-left pixel is
// src; srcStride is in elements. Reads a ring one pixel wide around the region.
// The caller guarantees bins >= 1 and |binOffset| < bins.
template <typename T, typename Acc, typename Mode>
void GH(double* histogram, unsigned int bins, T const* src, int width, int height, int srcStride, Acc, Mode,
        HistogramNormalizationType normalization, double binOffset);

}  // namespace GradientHistogram_Details

}  // namespace ImageTemplates
