/*
 * Copies and converts pixel data between Image objects. CopyImage reshapes the destination through
 * AdaptImage, then copies the source buffer byte for byte. AdaptImage picks, per property, which
 * image supplies width and height, format and channel count, and passes them to recreate.
 * CopyConvertImageRegion checks the region and the channel run, resolves both element types
 * through two nested DispatchFormat calls and hands typed pointers to ConvertRegion.
 * CopyConvertImage is the whole-image form with extra checks on the start channels.
 */
#include "image/ImageCopy.h"

#include "core/RuntimeAssert.h"
#include "image/detail/Pixels.h"

#include <opencv2/core/types_c.h>

#include <algorithm>
#include <cstring>

using namespace ImageDetail;

void CopyImage(Image& destination, Image const& source)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "CopyImage - Invalid source image provided");
    // An image copied onto itself already holds the result, so nothing is reshaped or copied.
    if (&destination == &source) return;
    AdaptImage(destination, source, true, true, true);
    // The stride is in bytes per row, so the product covers the whole buffer including row
    // padding; e.g. a stride of 640 and 480 rows give 307200 bytes.
    const size_t bytes = static_cast<size_t>(source.getStride()) * source.getHeight();
    if (bytes == 0) return;
    std::memcpy(destination.getIplImage()->imageData, source.getIplImage()->imageData, bytes);
}

void AdaptImage(Image& destination, Image const& source, bool size, bool format, bool channels)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "AdaptImage - Invalid source image provided");
    // All three properties are read as call arguments before recreate runs, so taking one from the
    // destination keeps its old value.
    const Image& sizeFrom = size ? source : destination;
    const Image& formatFrom = format ? source : destination;
    const Image& channelsFrom = channels ? source : destination;
    destination.recreate(sizeFrom.getWidth(), sizeFrom.getHeight(), formatFrom.getFormat(),
                         channelsFrom.getChannelCount());
}

namespace {

template <class D, class S>
void ConvertRegion(D* out, std::ptrdiff_t outStride, int outChannels, const S* in, std::ptrdiff_t inStride,
                   int inChannels, int x, int y, int width, int height, int sourceChannel, int destinationChannel,
                   int count)
{
    for (int r = 0; r < height; ++r) {
        // s starts at column x of source row y + r, at sourceChannel, and each column step moves
        // one whole pixel (inChannels elements); d starts at column 0 of destination row r, which
        // puts the block at the top-left corner.
        const S* s = Row(in, inStride, y + r) + static_cast<std::ptrdiff_t>(x) * inChannels + sourceChannel;
        D* d = Row(out, outStride, r) + destinationChannel;
        for (int c = 0; c < width; ++c, s += inChannels, d += outChannels)
            for (int k = 0; k < count; ++k) d[k] = ConvertElement<D>(s[k]);
    }
}

}  // namespace

void CopyConvertImageRegion(Image& destination, Image const& source, int x, int y, unsigned int width,
                            unsigned int height, unsigned int sourceChannel, unsigned int destinationChannel)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "CopyConvertImageRegion - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "CopyConvertImageRegion - Invalid destination image provided");
    RUNTIME_ASSERT_DESC(destination.getWidth() >= width && destination.getHeight() >= height,
                        "CopyConvertImageRegion - Destination image is too small");
    RUNTIME_ASSERT_DESC(x >= 0 && y >= 0 && static_cast<long long>(x) + width <= source.getWidth() &&
                            static_cast<long long>(y) + height <= source.getHeight(),
                        "CopyConvertImageRegion - Region is outside of source image");
    // The run is as long as both images still have channels from their start channel; e.g. a
    // 3-channel destination from channel 1 and a 1-channel source from channel 0 give min(2, 1) =
    // 1. A start past the count makes this negative, and the next assertion fails.
    const long long count = std::min(static_cast<long long>(destination.getChannelCount()) - destinationChannel,
                                     static_cast<long long>(source.getChannelCount()) - sourceChannel);
    RUNTIME_ASSERT_DESC(count >= 0, "CopyConvertImageRegion - Invalid channels provided");
    if (width == 0 || height == 0 || count == 0) return;

    const int outChannels = static_cast<int>(destination.getChannelCount());
    const int inChannels = static_cast<int>(source.getChannelCount());
    const std::ptrdiff_t outStride = destination.getStride();
    const std::ptrdiff_t inStride = source.getStride();
    // The outer dispatch fixes the destination element type and the inner one the source type, so
    // each format pair gets its own ConvertRegion instance.
    DispatchFormat(destination.getFormat(), [&](auto dtag) {
        typedef typename decltype(dtag)::type D;
        DispatchFormat(source.getFormat(), [&](auto stag) {
            typedef typename decltype(stag)::type S;
            ConvertRegion(Pixels<D>(destination), outStride, outChannels, Pixels<S>(source), inStride, inChannels, x, y,
                          static_cast<int>(width), static_cast<int>(height), static_cast<int>(sourceChannel),
                          static_cast<int>(destinationChannel), static_cast<int>(count));
        });
    });
}

void CopyConvertImage(Image& destination, Image const& source, unsigned int sourceChannel,
                      unsigned int destinationChannel)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "CopyConvertImage - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "CopyConvertImage - Invalid destination image provided");
    RUNTIME_ASSERT_DESC(sourceChannel < source.getChannelCount(), "CopyConvertImage - Source channel is invalid");
    RUNTIME_ASSERT_DESC(destinationChannel < destination.getChannelCount(),
                        "CopyConvertImage - Destination channel is invalid");
    CopyConvertImageRegion(destination, source, 0, 0, source.getWidth(), source.getHeight(), sourceChannel,
                           destinationChannel);
}
