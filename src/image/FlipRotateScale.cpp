/*
 * Mirrors images, turns them by quarter turns, rescales them and finds per-channel extremes. Each
 * public function checks the source and prepares the destination's shape. DispatchFormat then
 * picks the sample type and calls a typed loop that walks rows through Row, using each image's own
 * byte stride. Flipping swaps pixel pairs through a temporary, so source and destination may be
 * one image. Rotation writes each source pixel to its turned place, so RotateImage reads from an
 * unaliased source. Scaling is handed to OpenCV, and the extremes search to ImageTemplates.
 */
#include "image/FlipRotateScale.h"

#include "core/RuntimeAssert.h"
#include "image/ImageCopy.h"
#include "image/detail/Pixels.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <vector>

using namespace ImageDetail;

namespace {

template <class T>
void Flip(T* out, std::ptrdiff_t outStride, const T* in, std::ptrdiff_t inStride, int width, int height, int channels,
          bool horizontal)
{
    if (horizontal) {
        std::vector<T> left(channels);
        for (int y = 0; y < height; ++y) {
            const T* s = Row(in, inStride, y);
            T* d = Row(out, outStride, y);
            // Only the left half plus the middle column is visited; each pass writes both ends of
            // a pair, and saving the left pixel first lets out and in be the same buffer. Width 5
            // visits x = 0, 1, 2: pairs (0,4) and (1,3), then column 2 onto itself.
            for (int x = 0; x <= (width - 1) / 2; ++x) {
                const std::ptrdiff_t a = static_cast<std::ptrdiff_t>(x) * channels;
                const std::ptrdiff_t b = static_cast<std::ptrdiff_t>(width - 1 - x) * channels;
                std::copy(s + a, s + a + channels, left.begin());
                std::copy(s + b, s + b + channels, d + a);
                std::copy(left.begin(), left.end(), d + b);
            }
        }
        return;
    }
    const std::ptrdiff_t rowElements = static_cast<std::ptrdiff_t>(width) * channels;
    // Rows are paired the same way: height 4 swaps rows 0 and 3, then 1 and 2, and for an odd
    // height the middle row is copied onto itself. Holding `top` keeps the swap correct in place.
    for (int y = 0; y <= (height - 1) / 2; ++y) {
        const T* sTop = Row(in, inStride, y);
        const T* sBottom = Row(in, inStride, height - 1 - y);
        T* dTop = Row(out, outStride, y);
        T* dBottom = Row(out, outStride, height - 1 - y);
        for (std::ptrdiff_t i = 0; i < rowElements; ++i) {
            const T top = sTop[i];
            dTop[i] = sBottom[i];
            dBottom[i] = top;
        }
    }
}

template <class T>
void Rotate(T* out, std::ptrdiff_t outStride, const T* in, std::ptrdiff_t inStride, int width, int height, int channels,
            int rotation)
{
    for (int r = 0; r < height; ++r) {
        const T* s = Row(in, inStride, r);
        for (int c = 0; c < width; ++c, s += channels) {
            int row = 0, column = 0;
            // Destination row and column for source pixel (r, c). With width 3 and height 2,
            // rotation 1 sends the top-left pixel (0,0) to row 2, column 0, the bottom-left corner
            // of the 3-row result, which is a counter-clockwise turn. Rotation 2 mirrors both
            // axes, and any other value is handled as three quarter turns.
            switch (rotation) {
            case 1:
                row = width - 1 - c;
                column = r;
                break;
            case 2:
                row = height - 1 - r;
                column = width - 1 - c;
                break;
            default:
                row = c;
                column = height - 1 - r;
                break;
            }
            // Each source pixel is written exactly once and never read back, so out must not
            // overlap in.
            std::copy(s, s + channels, Row(out, outStride, row) + static_cast<std::ptrdiff_t>(column) * channels);
        }
    }
}

}  // namespace

void FlipImage(Image& destination, Image const& source, bool horizontal)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "FlipImage - Invalid source image provided");
    AdaptImage(destination, source, true, true, true);
    const int width = static_cast<int>(source.getWidth());
    const int height = static_cast<int>(source.getHeight());
    const int channels = static_cast<int>(source.getChannelCount());
    // Flip receives typed pointers for both images together with each image's own stride, since
    // the two strides may differ.
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        Flip(Pixels<T>(destination), destination.getStride(), Pixels<T>(source), source.getStride(), width, height,
             channels, horizontal);
    });
}

void RotateImage(Image& destination, Image const& sourceImage, ImageRotation rotation)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "RotateImage - Invalid source image provided");
    // Zero turns and any value outside 0..3 both fall back to a plain copy.
    if (rotation == ROTATION_NONE || rotation < 0 || rotation > 3) {
        CopyImage(destination, sourceImage);
        return;
    }
    // The source is settled before destination.recreate, which reshapes the buffer the loop would
    // otherwise read when both arguments are the same image.
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    const unsigned int width = source.getWidth();
    const unsigned int height = source.getHeight();
    // A quarter or three-quarter turn swaps the sides: a 640 by 480 source gives a 480 by 640
    // destination.
    const bool odd = rotation == ROTATION_QUARTER || rotation == ROTATION_THREE_QUARTERS;
    destination.recreate(odd ? height : width, odd ? width : height, source.getFormat(), source.getChannelCount());
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        Rotate(Pixels<T>(destination), destination.getStride(), Pixels<T>(source), source.getStride(),
               static_cast<int>(width), static_cast<int>(height), static_cast<int>(source.getChannelCount()),
               static_cast<int>(rotation));
    });
}

void ScaleImage(Image& destination, Image const& source)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "ScaleImage - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "ScaleImage - Invalid destination image provided");
    // Scaling an image onto itself changes nothing, so it returns at once; otherwise the output
    // size is whatever the destination already has.
    if (&destination == &source) return;

    Image sourceFloat;
    Image destinationFloat;
    const Image* from = &source;
    Image* to = &destination;
    // Double-precision images are bridged through 32-bit float copies on either side, so the
    // resize never sees a 64-bit buffer; the result is converted back into the destination
    // afterwards.
    if (source.getFormat() == Image::FORMAT_64F) {
        sourceFloat.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_32F, source.getChannelCount());
        CopyConvertImageRegion(sourceFloat, source, 0, 0, source.getWidth(), source.getHeight(), 0, 0);
        from = &sourceFloat;
    }
    if (destination.getFormat() == Image::FORMAT_64F) {
        destinationFloat.recreate(destination.getWidth(), destination.getHeight(), Image::FORMAT_32F,
                                  destination.getChannelCount());
        to = &destinationFloat;
    }
    cvResize(from->getIplImage(), to->getIplImage(), CV_INTER_LINEAR);
    if (to != &destination)
        CopyConvertImageRegion(destination, destinationFloat, 0, 0, destination.getWidth(), destination.getHeight(), 0,
                               0);
}

void CalcMinAndMax(Image const& image, double* minimum, double* maximum, unsigned int* minimumX, unsigned int* minimumY,
                   unsigned int* maximumX, unsigned int* maximumY, bool ignoreZeroPixels)
{
    RUNTIME_ASSERT_DESC(image.isValid(), "CalcMinAndMax - Invalid source image provided");
    const int width = static_cast<int>(image.getWidth());
    const int height = static_cast<int>(image.getHeight());
    const int channels = static_cast<int>(image.getChannelCount());
    const int stride = static_cast<int>(image.getStride());
    DispatchFormat(image.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        // The filter is chosen once, outside the pixel loop; NotNull skips pixels whose samples
        // are all zero.
        if (ignoreZeroPixels)
            ImageTemplates::CalcMinAndMax(Pixels<T>(image), width, height, channels, stride, minimum, maximum, minimumX,
                                          minimumY, maximumX, maximumY, ImageTemplates::NotNull());
        else
            ImageTemplates::CalcMinAndMax(Pixels<T>(image), width, height, channels, stride, minimum, maximum, minimumX,
                                          minimumY, maximumX, maximumY, ImageTemplates::AnyPixel());
    });
}
