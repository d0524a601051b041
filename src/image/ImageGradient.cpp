/*
 * Front ends of the typed gradient kernels. Gradient checks both images, resolves destination and
 * source element types through nested DispatchFormat calls and passes typed pointers to
 * RunSelector, which picks the kernel family by destination type. GradientHistogram checks the bin
 * offset and region against the Image, then calls the typed ImageTemplates::GradientHistogram once
 * per element type; only the image's own type gets a non-null pointer.
 * CreateGradientPhaseQuantizedImage shapes a two-channel 8-bit destination and reuses Gradient
 * with the quantised polar result.
 */
#include "image/ImageGradient.h"

#include "core/RuntimeAssert.h"
#include "image/detail/Pixels.h"
#include "image/gradient/GradientKernels.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

using namespace ImageDetail;

namespace {

// Distance that a histogram region keeps from every image edge, by gradient type.
const int kRegionBorder[8] = {1, 1, 1, 2, 2, 4, 2, 4};

int RegionBorder(GradientType type)
{
    const unsigned int t = static_cast<unsigned int>(type);
    // A type value outside the table gets a border of 0, so the region check then only keeps the
    // region inside the image.
    return t < 8 ? kRegionBorder[t] : 0;
}

// Runs the selector of the (source, destination, operator) triple; the 8-bit
// destination has a selector family of its own.
template <class Mode, class S, class D>
void RunSelector(D* dst, const S* src, int width, int height, int channels, int srcStride, int dstStride,
                 double const* scale, double const* offset, GradientResultType result, unsigned int levels)
{
    using namespace ImageTemplates::Gradient_Details;
    // The choice is made at compile time: an unsigned char destination calls the Gradient overload
    // with one fewer type argument, and the other branch is not instantiated for it.
    if constexpr (std::is_same<D, unsigned char>::value)
        Gradient<S, Mode>(dst, src, width, height, channels, srcStride, dstStride, scale, offset, Mode(), result,
                          levels);
    else
        Gradient<S, D, Mode>(dst, src, width, height, channels, srcStride, dstStride, scale, offset, Mode(), result,
                             levels);
}

}  // namespace

void Gradient(Image& destination, Image const& source, GradientType type, GradientResultType result,
              double const* scale, double const* offset, unsigned int levels)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "Gradient - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "Gradient - Invalid destination image provided");
    RUNTIME_ASSERT_DESC(destination.getWidth() == source.getWidth() && destination.getHeight() == source.getHeight(),
                        "Gradient - Invalid size");
    RUNTIME_ASSERT_DESC(source.getChannelCount() == 1, "Gradient - Single channel image required");

    const int width = static_cast<int>(source.getWidth());
    const int height = static_cast<int>(source.getHeight());
    // The channel count comes from the destination, because the source must have one channel while
    // result 4 writes two.
    const int channels = static_cast<int>(destination.getChannelCount());
    const int srcStride = static_cast<int>(source.getStride());
    const int dstStride = static_cast<int>(destination.getStride());

    DispatchFormat(destination.getFormat(), [&](auto dstTag) {
        typedef typename decltype(dstTag)::type D;
        DispatchFormat(source.getFormat(), [&](auto srcTag) {
            typedef typename decltype(srcTag)::type S;
            D* dst = Pixels<D>(destination);
            const S* src = Pixels<S>(source);
            if (!dst || !src) return;
            // The type test sits inside the dispatch, so it is reached, and may throw, only for a
            // pair of the six formats.
            if (type == sobel)
                RunSelector<ImageTemplates::GradientMode_Sobel>(dst, src, width, height, channels, srcStride, dstStride,
                                                                scale, offset, result, levels);
            else if (type == simple)
                RunSelector<ImageTemplates::GradientMode_Simple>(dst, src, width, height, channels, srcStride,
                                                                 dstStride, scale, offset, result, levels);
            else
                throw std::invalid_argument("Invalid Gradient Type");
        });
    });
}

namespace ImageTemplates {

template <class T>
void GradientHistogram(double* histogram, unsigned int bins, T const* pixels, int x, int y, int width, int height,
                       int stride, bool sumMagnitude, GradientType type, HistogramNormalizationType normalization,
                       double binOffset)
{
    using namespace GradientHistogram_Details;
    if (!pixels) return;
    // The byte stride becomes a stride in elements; e.g. float rows of 4096 bytes give 1024, and
    // region then points at element (x, y).
    const int step = stride / static_cast<int>(sizeof(T));
    const T* region = pixels + static_cast<std::ptrdiff_t>(y) * step + x;
    if (type != simple && type != sobel) throw std::invalid_argument("Invalid Gradient Mode");
    // run fixes the gradient operator and vote fixes whether a pixel adds its magnitude or one, so
    // each of the four combinations is its own GH instance.
    auto run = [&](auto vote) {
        if (type == sobel)
            GH<T>(histogram, bins, region, width, height, step, vote, GradientMode_Sobel(), normalization, binOffset);
        else
            GH<T>(histogram, bins, region, width, height, step, vote, GradientMode_Simple(), normalization, binOffset);
    };
    if (sumMagnitude)
        run(Acc_Magnitude());
    else
        run(Acc_One());
}

// The typed template is defined only here, so each element type the wrapper passes needs an
// explicit instance.
#define QX_GRADIENT_HISTOGRAM(T)                                                                                     \
    template void GradientHistogram<T>(double*, unsigned int, T const*, int, int, int, int, int, bool, GradientType, \
                                       HistogramNormalizationType, double);
QX_GRADIENT_HISTOGRAM(unsigned char)
QX_GRADIENT_HISTOGRAM(short)
QX_GRADIENT_HISTOGRAM(unsigned short)
QX_GRADIENT_HISTOGRAM(int)
QX_GRADIENT_HISTOGRAM(float)
QX_GRADIENT_HISTOGRAM(double)
#undef QX_GRADIENT_HISTOGRAM

}  // namespace ImageTemplates

void GradientHistogram(double* histogram, unsigned int bins, Image const& source, int x, int y, int width, int height,
                       bool sumMagnitude, GradientType type, HistogramNormalizationType normalization, double binOffset)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "GradientHistogram - Invalid source image provided");
    RUNTIME_ASSERT_DESC(histogram != nullptr, "GradientHistogram - Invalid output buffer provided");
    RUNTIME_ASSERT_DESC(source.getChannelCount() == 1, "GradientHistogram - Single channel image required");
    // The bin offset and the region come from configuration: reported, not asserted.
    if (!(std::fabs(binOffset) < static_cast<double>(bins)))
        throw std::invalid_argument("GradientHistogram -  (-resultsize) < bin_offset < resultsize");
    const long long b = RegionBorder(type);
    const long long imageWidth = source.getWidth(), imageHeight = source.getHeight();
    // Sums are formed in long long so that x + width cannot overflow int; with a 100-pixel-wide
    // image and border 1, x must be at least 1 and x + width at most 99.
    if (x < b || y < b || static_cast<long long>(x) + width > imageWidth - b ||
        static_cast<long long>(y) + height > imageHeight - b)
        throw std::out_of_range("GradientHistogram - Invalid ROI provided");

    // Each element type in turn; only the image's own gets a pixel pointer.
    const int stride = static_cast<int>(source.getStride());
    const Image::Format format = source.getFormat();
    const IplImage* image = source.getIplImage();
    auto each = [&](auto tag) {
        typedef typename decltype(tag)::type T;
        ImageTemplates::GradientHistogram(histogram, bins, ImageGetData::getData<T>(format, image), x, y, width, height,
                                          stride, sumMagnitude, type, normalization, binOffset);
    };
    // ImageGetData::getData returns null unless T matches the format, and the typed step returns
    // at once on null, so only one of these six calls computes the histogram.
    each(Tag<unsigned char>());
    each(Tag<short>());
    each(Tag<unsigned short>());
    each(Tag<int>());
    each(Tag<float>());
    each(Tag<double>());
}

void CreateGradientPhaseQuantizedImage(Image& destination, Image const& source, unsigned char levels, GradientType type,
                                       bool)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "CreateGradientPhaseQuantizedImage - Invalid source image provided");
    // A level count that did not fit its 8-bit setting arrives as 0: no level exists.
    if (levels == 0)
        throw std::invalid_argument("CreateGradientPhaseQuantizedImage - At least one orientation level is required");
    if (type != simple && type != sobel) throw std::invalid_argument("Invalid Gradient Type");
    // The destination is recreated next and may be the source itself, so the source is read
    // through input.
    const UnaliasedSource input(destination, source);
    // Gradient asserts a valid destination of the source's size, so the shape is set here first.
    destination.recreate(input.get().getWidth(), input.get().getHeight(), Image::FORMAT_8U, 2);
    Gradient(destination, input.get(), type, GRADIENT_POLAR_QUANTIZED, nullptr, nullptr, levels);
}
