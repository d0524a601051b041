/*
 * Whole-image filters. Each validates its input, reshapes the destination with recreate and fills
 * it, either through an OpenCV C call (smoothing, DFT, colour to grey) or through typed loops
 * chosen by DispatchFormat. Functions that still read the source after reshaping take it through
 * UnaliasedSource, so that passing the same Image as destination and source does not change what
 * is read. GaussianSelfQuotient builds on Gaussian, and the image form of RGB2HSL applies the
 * per-pixel form to each pixel.
 */
#include "image/ImageFilters.h"

#include "core/RuntimeAssert.h"
#include "image/ImageCopy.h"
#include "image/detail/Pixels.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <cstring>

using namespace ImageDetail;

void Gaussian(Image& destination, const Image& source, double sigma)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "Gaussian - Invalid source image provided");
    RUNTIME_ASSERT_DESC(source.getChannelCount() == 1, "Gaussian - Single channel image required");
    RUNTIME_ASSERT_DESC(source.getFormat() == Image::FORMAT_8U || source.getFormat() == Image::FORMAT_32F,
                        "Gaussian - image format must be 8U or 32F");
    // A destination of another shape than the source gets a new buffer; when it
    // is the source object itself its buffer stays and OpenCV works in place.
    destination.recreate(source.getWidth(), source.getHeight(), source.getFormat(), 1);
    // Kernel width and height of 0 let OpenCV derive the aperture from sigma; the trailing 0 makes
    // the vertical sigma equal to the horizontal one.
    cvSmooth(source.getIplImage(), destination.getIplImage(), CV_GAUSSIAN, 0, 0, sigma, 0);
}

void GaussianSelfQuotient(Image& destination, const Image& sourceImage, double sigma)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "GaussianSelfQuotient - Invalid source image provided");
    RUNTIME_ASSERT_DESC(sourceImage.getChannelCount() == 1, "GaussianSelfQuotient - Single channel image required");
    RUNTIME_ASSERT_DESC(sourceImage.getFormat() == Image::FORMAT_8U || sourceImage.getFormat() == Image::FORMAT_32F,
                        "GaussianSelfQuotient - image format must be 8U or 32F");
    // The source is still read after destination.recreate switches to 64F, so an aliased source
    // has to come through get().
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    Image smoothed;
    // smoothed has the source's format, so one element type T reads both the source and its blur.
    Gaussian(smoothed, source, sigma);
    destination.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_64F, 1);
    const int width = static_cast<int>(source.getWidth());
    const int height = static_cast<int>(source.getHeight());
    double* out = Pixels<double>(destination);
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        const T* in = Pixels<T>(source);
        const T* low = Pixels<T>(smoothed);
        if (!in || !low) return;
        for (int y = 0; y < height; ++y) {
            const T* s = Row(in, source.getStride(), y);
            const T* g = Row(low, smoothed.getStride(), y);
            double* d = Row(out, destination.getStride(), y);
            // The tiny constant added to the denominator keeps a zero blur from dividing by zero;
            // e.g. 0 over a blur of 0 gives 0, and 8 over a blur of 4 gives 2.
            for (int x = 0; x < width; ++x)
                d[x] = static_cast<double>(s[x]) / (static_cast<double>(g[x]) + 1.1754943508222875e-38);
        }
    });
}

void FFT(Image& destination, const Image& source)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "FFT - Invalid source image provided");
    RUNTIME_ASSERT_DESC(source.getFormat() == Image::FORMAT_32F || source.getFormat() == Image::FORMAT_64F,
                        "FFT - Image format must be 32F or 64F");
    destination.recreate(source.getWidth(), source.getHeight(), source.getFormat(), source.getChannelCount());
    // Flags 0 ask for a forward, unscaled transform, and the last 0 processes every row.
    cvDFT(source.getIplImage(), destination.getIplImage(), 0, 0);
}

namespace {

template <class T> T MultiplyElement(T value, unsigned char mask)
{
    if constexpr (std::is_same<T, unsigned char>::value || std::is_same<T, unsigned short>::value) {
        // Unsigned 8- and 16-bit values multiply in unsigned int, where 65535 x 255 still fits;
        // e.g. 200 x 128 / 255 = 25600 / 255 = 100 after truncation. A mask of 255 keeps the value
        // and 0 clears it.
        return static_cast<T>(static_cast<unsigned int>(value) * mask / 255u);
    } else if constexpr (std::is_integral<T>::value) {
        // Signed products wrap in 32 bits; the quotient truncates toward zero.
        const std::int32_t product =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) * mask);
        return static_cast<T>(product / 255);
    } else {
        // Floating-point values keep the fractional quotient; e.g. 1.0 with mask 128 gives about
        // 0.502.
        return static_cast<T>(value * static_cast<T>(mask)) / static_cast<T>(255);
    }
}

}  // namespace

void MultiplyImageWith8U(Image& destination, const Image& sourceImage, const Image& maskImage)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "MultiplyImageWith8U - Invalid source image provided");
    RUNTIME_ASSERT_DESC(maskImage.isValid(), "MultiplyImageWith8U - Invalid source image provided");
    RUNTIME_ASSERT_DESC(maskImage.getFormat() == Image::FORMAT_8U,
                        "MultiplyImageWith8U - src2 must have the FORMAT_8U format");
    RUNTIME_ASSERT_DESC(sourceImage.getChannelCount() == maskImage.getChannelCount(),
                        "MultiplyImageWith8U - src1 and src2 must have the same number of channels");
    RUNTIME_ASSERT_DESC(
        sourceImage.getWidth() == maskImage.getWidth() && sourceImage.getHeight() == maskImage.getHeight(),
        "MultiplyImageWith8U - src1 and src2 must have the same size");
    // The destination may be the first source (its shape stays); a destination
    // that is the mask is reshaped only after the mask was copied.
    UnaliasedSource unaliasedMask(destination, maskImage);
    const Image& mask = unaliasedMask.get();
    const Image& source = sourceImage;
    // When the destination is the first source, its shape already matches, and the loop multiplies
    // in place, reading each element before writing it.
    AdaptImage(destination, source, true, true, true);
    const int width = static_cast<int>(source.getWidth());
    const int height = static_cast<int>(source.getHeight());
    // The mask has the source's width and channel count, so element i of a source row pairs with
    // element i of the mask row. Each image's rows are reached through its own stride.
    const std::ptrdiff_t elements = static_cast<std::ptrdiff_t>(width) * source.getChannelCount();
    const unsigned char* m = Pixels<unsigned char>(mask);
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        const T* in = Pixels<T>(source);
        T* out = Pixels<T>(destination);
        if (!in || !out) return;
        for (int y = 0; y < height; ++y) {
            const T* s = Row(in, source.getStride(), y);
            const unsigned char* k = Row(m, mask.getStride(), y);
            T* d = Row(out, destination.getStride(), y);
            for (std::ptrdiff_t i = 0; i < elements; ++i) d[i] = MultiplyElement(s[i], k[i]);
        }
    });
}

void RGB2HSL(unsigned char red, unsigned char green, unsigned char blue, double* hue, double* saturation,
             double* lightness, double hue_offset)
{
    const double r = red / 255.0;
    const double g = green / 255.0;
    const double b = blue / 255.0;
    const double max = std::max(r, std::max(g, b));
    const double min = std::min(r, std::min(g, b));
    const double d = max - min;
    const double l = (max + min) / 2;
    *lightness = l;
    // Equal maximum and minimum mean a grey pixel: saturation 0, and the hue is hue_offset itself,
    // without the wrap below.
    if (d == 0) {
        *saturation = 0;
        *hue = hue_offset;
        return;
    }
    *saturation = l < 0.5 ? d / (max + min) : d / (2 - max - min);
    // Pure red (255, 0, 0): max 1, min 0, d 1, l 0.5, saturation 1 / (2 - 1) = 1; dr = 0.5 and dg
    // = db = 1/6 + 0.5, so the red branch gives h = db - dg = 0.
    const double dr = ((max - r) / 6 + d / 2) / d;
    const double dg = ((max - g) / 6 + d / 2) / d;
    const double db = ((max - b) / 6 + d / 2) / d;
    double h;
    if (r == max)
        h = db - dg;
    else if (g == max)
        h = 1.0 / 3 + dr - db;
    else
        h = 2.0 / 3 + dg - dr;
    h += hue_offset;
    // A single addition or subtraction of 1; e.g. 0.9 + 0.3 = 1.2 becomes 0.2.
    if (h < 0)
        h += 1;
    else if (h > 1)
        h -= 1;
    *hue = h;
}

void RGB2HSL(Image& destination, const Image& sourceImage, double hue_offset)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "RGB2HSL - Invalid source image provided");
    RUNTIME_ASSERT_DESC(sourceImage.getFormat() == Image::FORMAT_8U && sourceImage.getChannelCount() == 3,
                        "RGB2HSL - invalid source image");
    RUNTIME_ASSERT_DESC(hue_offset >= -1.0 && hue_offset <= 1.0, "RGB2HSL - invalid hue_offset parameter");
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    destination.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_64F, 3);
    const unsigned char* in = Pixels<unsigned char>(source);
    double* out = Pixels<double>(destination);
    const int width = static_cast<int>(source.getWidth());
    for (int y = 0; y < static_cast<int>(source.getHeight()); ++y) {
        const unsigned char* s = Row(in, source.getStride(), y);
        double* d = Row(out, destination.getStride(), y);
        // The three bytes of each pixel are passed as red, green and blue in memory order, and its
        // three doubles receive hue, saturation and lightness.
        for (int x = 0; x < width; ++x, s += 3, d += 3) RGB2HSL(s[0], s[1], s[2], d, d + 1, d + 2, hue_offset);
    }
}

void Colour2Grey(Image& destination, const Image& sourceImage)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "Colour2Grey - Invalid source image provided");
    RUNTIME_ASSERT_DESC(sourceImage.getFormat() == Image::FORMAT_8U && sourceImage.getChannelCount() == 3,
                        "Colour2Grey - invalid source image");
    // channelSeq is the IplImage channel-order tag. Only its first three characters are compared,
    // and they choose which OpenCV conversion treats the first byte as red.
    const char* order = sourceImage.getIplImage()->channelSeq;
    const bool rgb = std::strncmp(order, "RGB", 3) == 0;
    const bool bgr = std::strncmp(order, "BGR", 3) == 0;
    RUNTIME_ASSERT_DESC(rgb || bgr, "Colour2Grey - invalid source image");
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    destination.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_8U, 1);
    cvCvtColor(source.getIplImage(), destination.getIplImage(), rgb ? CV_RGB2GRAY : CV_BGR2GRAY);
}
