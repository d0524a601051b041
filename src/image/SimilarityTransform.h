// Similarity warp: resamples an 8-bit image into a destination of preset size
// through a matrix that maps every destination pixel position (x, y) to the
// source position (a x + b y + tx, c x + d y + ty). When the warp shrinks the
// image, an anti-aliasing filter low-passes the source. Positions step in fixed
// point with 10 fractional bits; sampling runs over a bank of 16 sub-pixel phases.
#pragma once

#include "core/Matrix2D.h"
#include "core/Point2D.h"
#include "image/Image.h"

#include <cstdint>
#include <vector>

enum AntiAliasingFilterType : int {
    ANTI_ALIASING_NONE = 0,      // bilinear interpolation only
    ANTI_ALIASING_GAUSSIAN = 1,  // Gaussian low-pass
    ANTI_ALIASING_LANCZOS2 = 2,  // Lanczos-2
};

// Warps with the similarity (rotation, uniform scale, translation) that carries
// F1 onto P1 and F2 onto P2, i.e. the source points P1 and P2 appear at the
// destination positions F1 and F2. Points that come from data and coincide
// (F1 = F2, or P1 = P2) throw std::invalid_argument with the check's message.
void SimilarityTransform(Image& destination, const Image& source, Point2D P1, Point2D F1, Point2D P2, Point2D F2,
                         AntiAliasingFilterType filter, double extraCutRatio);

// Fills the existing destination from the source through `matrix` (values
// clamped to 0..255). Only FORMAT_8U images take part; others are left alone. A
// matrix that is not finite or too large for the fixed-point positions, and a
// filter width that is not a positive finite number, throw std::invalid_argument.
void SimilarityTransform(Image& destination, const Image& source, const Matrix2D& matrix, AntiAliasingFilterType filter,
                         double extraCutRatio);

namespace ImageTemplates {

template <class T>
void SimilarityTransform(T* destination, const T* source, const Matrix2D& matrix, int destinationWidth,
                         int destinationHeight, int destinationStride, int sourceWidth, int sourceHeight,
                         int sourceStride, unsigned int channels, double minValue, double maxValue,
                         AntiAliasingFilterType filter, double extraCutRatio);

namespace SimilarityTransformDetails {

// Fixed-point numbers held in one signed 32-bit integer.
struct FIXEDS8_24tag {
    std::int32_t raw;  // value raw / 2^24
};
struct FIXEDS18_14tag {
    std::int32_t raw;  // value raw / 2^14
};

// Resamples with a bank of 2^phaseBits phase rows of lastTap - firstTap + 1
// weights; scratch holds at least that many doubles.
template <class T>
void applyFilterBank(T* destination, const T* source, const Matrix2D& matrix, int destinationWidth,
                     int destinationHeight, int destinationStride, int sourceWidth, int sourceHeight, int sourceStride,
                     unsigned int channels, int phaseBits, int firstTap, int lastTap, double minValue, double maxValue,
                     const double* const* bank, double* scratch);

// The bank of sub-pixel filter phases for one call: 2^phaseBits rows of weights
// for the tap offsets first..last from the pixel at the sample's floor; every row
// sums to 1. Filter 0 (and any unknown filter) is bilinear; the Gaussian and
// Lanczos-2 filters take the filter width (scale x extra cut ratio), which must be
// a positive finite number (std::invalid_argument otherwise).
struct FilterBank {
    static constexpr int phaseBits = 4;
    int first;
    int last;
    std::vector<double> weights;
    int taps() const { return last - first + 1; }
    const double* row(int phase) const { return weights.data() + static_cast<size_t>(phase) * taps(); }
};
FilterBank makeFilterBank(AntiAliasingFilterType filter, double width);

// Sum of weight_i * sample_i + (1 - sum of weight_i) over `count` samples `step`
// elements apart: as 18.14 fixed point for byte samples, and as a 64-bit integer
// with 32 fractional bits for 18.14 samples. A count of 0 or less yields 1.
FIXEDS18_14tag FX_applyFilter(const unsigned char* samples, const FIXEDS8_24tag* weights, int count, int step);
std::int64_t FX_applyFilter(const FIXEDS18_14tag* samples, const FIXEDS8_24tag* weights, int count, int step);

}  // namespace SimilarityTransformDetails
}  // namespace ImageTemplates
