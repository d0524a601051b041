/*
 * Resamples an 8-bit image through a 2 x 3 matrix that maps each destination pixel to a source
 * position. The public overloads check the images and build the matrix, directly or from two point
 * pairs. The template estimates the matrix's scale, gets a bilinear, Gaussian or Lanczos-type
 * weight table from makeFilterBank, and hands one weight row per phase to applyFilterBank.
 * applyFilterBank walks the destination in 1/1024-pixel fixed point, splits each position into a
 * whole pixel and a phase, and sums a separable window of source pixels. The FX_applyFilter
 * functions are standalone fixed-point weighted sums.
 */
#include "image/SimilarityTransform.h"

#include "core/RuntimeAssert.h"
#include "image/detail/Pixels.h"
#include "core/MathConstants.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace ImageDetail;

namespace ImageTemplates {
namespace SimilarityTransformDetails {

namespace {

// value * 1024 + 0.5 truncated toward zero; refused when it does not fit.
std::int64_t ToFixed(double value)
{
    // Example: 1.5 becomes 1536.5 and is stored as 1536; -0.25 becomes -255.5 and is stored as
    // -255. NaN, infinity and scaled values of magnitude 2^31 or more are refused.
    const double scaled = value * 1024.0 + 0.5;
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 2147483648.0)
        throw std::invalid_argument("SimilarityTransform - Invalid transformation matrix");
    return static_cast<std::int64_t>(scaled);
}

bool FitsInt32(std::int64_t v)
{
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

template <class T>
void applyFilterBank(T* destination, const T* source, const Matrix2D& matrix, int destinationWidth,
                     int destinationHeight, int destinationStride, int sourceWidth, int sourceHeight, int sourceStride,
                     unsigned int channels, int phaseBits, int firstTap, int lastTap, double minValue, double maxValue,
                     const double* const* bank, double* scratch)
{
    // A zero-height destination returns before the matrix is checked.
    if (!destination || !source || destinationHeight < 1) return;
    const std::int64_t A = ToFixed(matrix.a), B = ToFixed(matrix.b), C = ToFixed(matrix.c), D = ToFixed(matrix.d);
    const std::int64_t TX = ToFixed(matrix.tx), TY = ToFixed(matrix.ty);
    // Positions are affine in (x, y): they stay in 32 bits when the corners do.
    const std::int64_t lastX = std::max(destinationWidth - 1, 0), lastY = destinationHeight - 1;
    // lastX is clamped to 0, so a zero-width destination tests only column 0.
    for (std::int64_t x : {std::int64_t(0), lastX})
        for (std::int64_t y : {std::int64_t(0), lastY})
            if (!FitsInt32(TX + x * A + y * B) || !FitsInt32(TY + x * C + y * D))
                throw std::invalid_argument("SimilarityTransform - Invalid transformation matrix");

    // The low 10 bits of a position are its fraction, and shifting them by 10 - phaseBits keeps
    // the top phaseBits bits as the phase index. A fraction of 512/1024 therefore picks the middle
    // phase.
    const int shift = 10 - phaseBits;
    const int c = static_cast<int>(channels);
    // The positions of pixels inside the destination fit in 32 bits (checked
    // above); 64-bit accumulators also survive the step past the last one.
    std::int64_t rowX = TX;
    std::int64_t rowY = TY;
    // Row starts advance by (B, D) and pixels by (A, C), so no per-pixel multiplication is needed.
    for (int y = 0; y < destinationHeight; ++y, rowX += B, rowY += D) {
        T* out = Row(destination, destinationStride, y);
        std::int64_t X = rowX;
        std::int64_t Y = rowY;
        for (int x = 0; x < destinationWidth; ++x, X += A, Y += C, out += c) {
            const int bx = static_cast<int>(X >> 10);
            const int by = static_cast<int>(Y >> 10);
            // The window spans columns and rows bx+firstTap .. bx+lastTap, clipped to the image.
            // Taps outside the image are dropped, and the remaining weights are not renormalised.
            const int columnStart = std::max(bx + firstTap, 0);
            const int columnEnd = std::min(bx + lastTap + 1, sourceWidth);
            const int rowStart = std::max(by + firstTap, 0);
            const int rowEnd = std::min(by + lastTap + 1, sourceHeight);
            if (columnStart >= columnEnd || rowStart >= rowEnd) {
                for (int k = 0; k < c; ++k) out[k] = 0;
                continue;
            }
            // If the window starts 2 columns left of the image, the weight row pointer moves 2
            // entries on, so tap i still pairs with column columnStart + i.
            const double* horizontal = bank[(X & 1023) >> shift] + (columnStart - (bx + firstTap));
            const double* vertical = bank[(Y & 1023) >> shift] + (rowStart - (by + firstTap));
            for (int k = 0; k < c; ++k) {
                // Row sums go to scratch; the vertical sum takes each as it is made,
                // in the same order, rather than reading scratch back.
                double value = 0.0;
                for (int r = rowStart; r < rowEnd; ++r) {
                    const T* s = Row(source, sourceStride, r) + static_cast<std::ptrdiff_t>(columnStart) * c + k;
                    double sum = 0.0;
                    for (int i = 0; i < columnEnd - columnStart; ++i, s += c)
                        sum += horizontal[i] * static_cast<double>(*s);
                    scratch[r - rowStart] = sum;
                    value += vertical[r - rowStart] * sum;
                }
                // NaN (from a caller's bank) is stored as the lower bound.
                value = value >= minValue ? std::min(value, maxValue) : minValue;
                out[k] = static_cast<T>(value);
            }
        }
    }
}

template void applyFilterBank<unsigned char>(unsigned char*, const unsigned char*, const Matrix2D&, int, int, int, int,
                                             int, int, unsigned int, int, int, int, double, double,
                                             const double* const*, double*);

FIXEDS18_14tag FX_applyFilter(const unsigned char* samples, const FIXEDS8_24tag* weights, int count, int step)
{
    std::int64_t S = 0;
    std::int64_t W = 0;
    for (int i = 0; i < count; ++i) {
        // The weight is multiplied by 256 and later shifted by 18, a net shift of 10. Example: one
        // weight of raw 2^24 with sample 100 gives S = 100*2^32 and W = 2^32. S - W + 2^32 is then
        // 100*2^32, and the shift by 18 gives raw 100*2^14.
        const std::int64_t w = static_cast<std::int64_t>(weights[i].raw) * 256;
        S += w * samples[static_cast<std::ptrdiff_t>(i) * step];
        // W collects the same scaled weights, so -W + 2^32 cancels when the raw weights sum to
        // 2^24 and otherwise offsets the result by the difference.
        W += w;
    }
    // An arithmetic shift: a floor division by 2^18.
    return FIXEDS18_14tag{static_cast<std::int32_t>((S - W + (std::int64_t(1) << 32)) >> 18)};
}

std::int64_t FX_applyFilter(const FIXEDS18_14tag* samples, const FIXEDS8_24tag* weights, int count, int step)
{
    std::int64_t S = 0;
    std::int64_t W = 0;
    for (int i = 0; i < count; ++i) {
        const std::int64_t w = weights[i].raw;
        // Each product is shifted by 6 before it is summed. Example: weight raw 2^24 and sample
        // raw 100*2^14 give 100*2^32, on W's scale, so the result is 100*2^32 with no final shift.
        S += (w * samples[static_cast<std::ptrdiff_t>(i) * step].raw) >> 6;
        W += w * 256;
    }
    return S - W + (std::int64_t(1) << 32);
}

FilterBank makeFilterBank(AntiAliasingFilterType filter, double width)
{
    const int phases = 1 << FilterBank::phaseBits;
    FilterBank bank;
    // first = 0, last = 1 is the two-tap bilinear layout, kept for ANTI_ALIASING_NONE and for any
    // unknown filter value.
    bank.first = 0;
    bank.last = 1;
    double sigma = 0.0;
    if (filter == ANTI_ALIASING_GAUSSIAN || filter == ANTI_ALIASING_LANCZOS2) {
        // The tap run grows with the width: refuse what no real warp asks for.
        if (!std::isfinite(width) || !(width > 0.0) || width > 65536.0)
            throw std::invalid_argument("SimilarityTransform - Invalid filter width");
        if (filter == ANTI_ALIASING_GAUSSIAN) {
            sigma = width * 1.1774100225154747 / Quelix::kPi;
            // Example: width 2 gives sigma of about 0.75, first = floor(-2.25) = -3 and last =
            // ceil(3.19) = 4.
            bank.first = static_cast<int>(std::floor(-3 * sigma));
            bank.last = static_cast<int>(std::ceil(3 * sigma + 1 - 0.0625));
        } else {
            // Example: width 2 gives first = ceil(-4) = -4 and last = floor(4.94) = 4.
            bank.first = static_cast<int>(std::ceil(-2 * width));
            bank.last = static_cast<int>(std::floor(2 * width + 1 - 0.0625));
        }
    } else {
        filter = ANTI_ALIASING_NONE;
    }
    const int taps = bank.taps();
    bank.weights.assign(static_cast<size_t>(phases) * taps, 0.0);
    for (int p = 0; p < phases; ++p) {
        double* row = bank.weights.data() + static_cast<size_t>(p) * taps;
        // offset is the pixel fraction this phase stands for; tap k weighs the source pixel k -
        // offset away from the position.
        const double offset = static_cast<double>(p) / phases;
        if (filter == ANTI_ALIASING_NONE) {
            // Example: offset 0.25 gives 0.75 to the pixel at the position and 0.25 to the next
            // one.
            row[0] = 1.0 - offset;
            row[1] = offset;
            continue;
        }
        double sum = 0.0;
        for (int k = bank.first; k <= bank.last; ++k) {
            double w;
            if (filter == ANTI_ALIASING_GAUSSIAN) {
                const double t = (k - offset) / sigma;
                // The constant factor cancels in the division by sum below.
                w = std::exp(-t * t / 2) / (sigma * 2.5066282746310002);
            } else {
                const double t = (k - offset) / width;
                // The guard near t = 0 avoids 0/0 and gives the limit value 1. t is divided by
                // width, so the kernel widens as the scale grows.
                w = std::fabs(t) <= 1.1920928955078125e-07 ? 1.0
                                                           : std::sin(Quelix::kPi * t) * std::sin(Quelix::kPi * t / 2) /
                                                                 (Quelix::kPi * Quelix::kPi * t * t / 2);
            }
            row[k - bank.first] = w;
            sum += w;
        }
        // A width so narrow that a phase keeps no weight cannot filter.
        if (!std::isfinite(sum) || !(std::fabs(sum) > 1e-300))
            throw std::invalid_argument("SimilarityTransform - Invalid filter width");
        // Each phase row now sums to 1, so a flat image stays flat where no taps are clipped.
        for (int i = 0; i < taps; ++i) row[i] /= sum;
    }
    return bank;
}

}  // namespace SimilarityTransformDetails

template <class T>
void SimilarityTransform(T* destination, const T* source, const Matrix2D& matrix, int destinationWidth,
                         int destinationHeight, int destinationStride, int sourceWidth, int sourceHeight,
                         int sourceStride, unsigned int channels, double minValue, double maxValue,
                         AntiAliasingFilterType filter, double extraCutRatio)
{
    using namespace SimilarityTransformDetails;
    if (!destination || !source) return;
    // For a similarity matrix (a = d = alpha, b = -beta, c = beta) this is sqrt(alpha^2 + beta^2),
    // the scale: a = d = 2 with b = c = 0 gives 2. Above 1, the source is read at a step coarser
    // than its pixels.
    const double s =
        std::sqrt(((matrix.a + matrix.b) * (matrix.a + matrix.b) + (matrix.c + matrix.d) * (matrix.c + matrix.d)) / 2);
    // Enlargement or equal size samples bilinearly, whatever was asked.
    if (!(s > 1.0)) filter = ANTI_ALIASING_NONE;
    const FilterBank bank = makeFilterBank(filter, s * extraCutRatio);
    const int phases = 1 << FilterBank::phaseBits;
    std::vector<const double*> rows(phases);
    // The row pointers point into bank, which lives until applyFilterBank returns.
    for (int p = 0; p < phases; ++p) rows[p] = bank.row(p);
    std::vector<double> scratch(bank.taps());
    applyFilterBank(destination, source, matrix, destinationWidth, destinationHeight, destinationStride, sourceWidth,
                    sourceHeight, sourceStride, channels, FilterBank::phaseBits, bank.first, bank.last, minValue,
                    maxValue, rows.data(), scratch.data());
}

template void SimilarityTransform<unsigned char>(unsigned char*, const unsigned char*, const Matrix2D&, int, int, int,
                                                 int, int, int, unsigned int, double, double, AntiAliasingFilterType,
                                                 double);

}  // namespace ImageTemplates

void SimilarityTransform(Image& destination, const Image& sourceImage, const Matrix2D& matrix,
                         AntiAliasingFilterType filter, double extraCutRatio)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "SimilarityTransform - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "SimilarityTransform - Invalid destination image provided");
    RUNTIME_ASSERT_DESC(sourceImage.getChannelCount() == destination.getChannelCount(),
                        "SimilarityTransform - Number of channels must be equal");
    // Formats other than 8-bit return after the asserts, without writing the destination.
    if (sourceImage.getFormat() != Image::FORMAT_8U || destination.getFormat() != Image::FORMAT_8U) return;
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    ImageTemplates::SimilarityTransform(Pixels<unsigned char>(destination), Pixels<unsigned char>(source), matrix,
                                        static_cast<int>(destination.getWidth()),
                                        static_cast<int>(destination.getHeight()),
                                        static_cast<int>(destination.getStride()), static_cast<int>(source.getWidth()),
                                        static_cast<int>(source.getHeight()), static_cast<int>(source.getStride()),
                                        source.getChannelCount(), 0.0, 255.0, filter, extraCutRatio);
}

void SimilarityTransform(Image& destination, const Image& source, Point2D P1, Point2D F1, Point2D P2, Point2D F2,
                         AntiAliasingFilterType filter, double extraCutRatio)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "SimilarityTransform - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "SimilarityTransform - Invalid destination image provided");
    // alpha + i*beta is the complex quotient (P1 - P2) / (F1 - F2). Because applyFilterBank reads
    // the source at the matrix image of each destination pixel, the destination pixel at F1 takes
    // the source at P1, and the one at F2 takes P2.
    const double ux = F1.x - F2.x, uy = F1.y - F2.y;
    const double vx = P1.x - P2.x, vy = P1.y - P2.y;
    const double n = ux * ux + uy * uy;
    if (n == 0) throw std::invalid_argument("SimilarityTransform - Source points must be distinct");
    // Equal P points would give alpha = beta = 0, a matrix that reads one source point for every
    // pixel.
    if (P1.x == P2.x && P1.y == P2.y)
        throw std::invalid_argument("SimilarityTransform - Destination points must be distinct");
    const double alpha = (ux * vx + uy * vy) / n;
    const double beta = (ux * vy - uy * vx) / n;
    Matrix2D m;
    m.a = alpha;
    m.b = -beta;
    m.c = beta;
    m.d = alpha;
    // tx and ty send F1 exactly onto P1. Example: F1 = (0, 0), F2 = (1, 0), P1 = (0, 0) and P2 =
    // (2, 0) give alpha = 2 and beta = 0. Destination pixel x then reads source 2x, and since the
    // scale is 2 the filter is applied.
    m.tx = P1.x - alpha * F1.x + beta * F1.y;
    m.ty = P1.y - alpha * F1.y - beta * F1.x;
    SimilarityTransform(destination, source, m, filter, extraCutRatio);
}
