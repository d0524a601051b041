/*
 * Copies rectangular blocks between images and pads where a requested block leaves the source. The
 * public functions check bounds and shape the destination where they own it. CopyRows then moves
 * whole rows with memmove. For a block partly outside the source, ImageTemplates::CopyAndPad
 * writes top fill rows, then left fill, copied span and right fill on each row, then bottom fill
 * rows. Horizontal sizes given to CopyAndPad are in elements, so callers multiply pixel counts by
 * the channel count.
 */
#include "image/ImageRegion.h"

#include "core/RuntimeAssert.h"
#include "image/detail/Pixels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace ImageDetail;

namespace ImageTemplates {

template <class S, class D>
void CopyAndPad(D* destination, const S* source, int copyWidth, int copyHeight, int top, int left, int right,
                int bottom, D fill, int sourceStride, int destinationStride)
{
    static_assert(std::is_same<S, D>::value, "CopyAndPad copies between equal element types");
    if (!destination || !source) return;
    // rowLength is a full destination row in elements; e.g. left 2, copyWidth 3 and right 1 give
    // 6, with the copy at offset 2 and the right fill at offset 5.
    const long long rowLength = static_cast<long long>(left) + copyWidth + right;
    // One row pointer moves top to bottom: after the top fill it points at the first copied row,
    // and after the copied rows at the first bottom row.
    D* row = destination;
    if (top > 0) {
        if (rowLength > 0)
            for (int r = 0; r < top; ++r) std::fill_n(Row(row, destinationStride, r), rowLength, fill);
        row = Row(row, destinationStride, top);
    }
    if (copyHeight > 0) {
        const S* in = source;
        for (int r = 0; r < copyHeight; ++r) {
            if (left > 0) std::fill_n(row, left, fill);
            // A negative left or copy width counts as 0 in the offsets, so it shifts nothing.
            if (copyWidth > 0) std::copy(in, in + copyWidth, row + std::max(left, 0));
            if (right > 0) std::fill_n(row + std::max(left, 0) + std::max(copyWidth, 0), right, fill);
            in = Row(in, sourceStride, 1);
            row = Row(row, destinationStride, 1);
        }
    }
    if (bottom > 0 && rowLength > 0)
        for (int r = 0; r < bottom; ++r) std::fill_n(Row(row, destinationStride, r), rowLength, fill);
}

#define QX_COPY_AND_PAD(T) template void CopyAndPad<T, T>(T*, const T*, int, int, int, int, int, int, T, int, int);
QX_COPY_AND_PAD(unsigned char)
QX_COPY_AND_PAD(short)
QX_COPY_AND_PAD(unsigned short)
QX_COPY_AND_PAD(int)
QX_COPY_AND_PAD(float)
QX_COPY_AND_PAD(double)
#undef QX_COPY_AND_PAD

}  // namespace ImageTemplates

namespace {

// Copies width pixels of `channels` elements per row, for height rows.
void CopyRows(Image& destination, int destinationX, int destinationY, Image const& source, int sourceX, int sourceY,
              int width, int height)
{
    const int channels = static_cast<int>(source.getChannelCount());
    // An empty row or no rows returns before any format dispatch.
    if (height < 1 || static_cast<long long>(width) * channels < 1) return;
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        const T* in = Pixels<T>(source);
        T* out = Pixels<T>(destination);
        if (!in || !out) return;
        const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(width) * channels;
        // Within one image a block moved down is copied from its last row up, so
        // that no row is overwritten before it is read.
        const bool upward = out == in && destinationY > sourceY;
        for (int i = 0; i < height; ++i) {
            const int r = upward ? height - 1 - i : i;
            const T* s = Row(in, source.getStride(), sourceY + r) + static_cast<std::ptrdiff_t>(sourceX) * channels;
            T* d = Row(out, destination.getStride(), destinationY + r) +
                   static_cast<std::ptrdiff_t>(destinationX) * channels;
            // memmove lets the two spans overlap within a row, as when a block is shifted sideways
            // in the same image.
            std::memmove(d, s, count * sizeof(T));
        }
    });
}

}  // namespace

void CopyImageRegion(Image& destination, Image const& sourceImage, int x, int y, int width, int height)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "CopyImageRegion - Invalid source image provided");
    // Sums in long long keep x + width from overflowing int before the comparison.
    if (static_cast<long long>(x) + width > sourceImage.getWidth() ||
        static_cast<long long>(y) + height > sourceImage.getHeight())
        throw std::out_of_range("CopyImageRegion - Region is outside of source image - 1");
    if (x < 0 || y < 0) throw std::out_of_range("CopyImageRegion - Region is outside of source image - 2");
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    // The destination becomes exactly width x height in the source's format and channels, and the
    // block lands at its origin.
    destination.recreate(static_cast<unsigned int>(width), static_cast<unsigned int>(height), source.getFormat(),
                         source.getChannelCount());
    CopyRows(destination, 0, 0, source, x, y, width, height);
}

void CopyImageRegionToRegion(Image& destination, Image const& source, int sourceX, int sourceY, int destinationX,
                             int destinationY, int width, int height)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "CopyImageRegionToRegion - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "CopyImageRegionToRegion - Invalid destination image provided");
    RUNTIME_ASSERT_DESC(source.getChannelCount() == destination.getChannelCount(),
                        "CopyImageRegionToRegion - Source and destination image must have the same number of channel");
    if (static_cast<long long>(destinationX) + width > destination.getWidth() ||
        static_cast<long long>(destinationY) + height > destination.getHeight())
        throw std::out_of_range("CopyImageRegionToRegion - Destination region is outside of destination image");
    if (static_cast<long long>(sourceX) + width > source.getWidth() ||
        static_cast<long long>(sourceY) + height > source.getHeight() || sourceX < 0 || sourceY < 0)
        throw std::out_of_range("CopyImageRegionToRegion - Source region is outside of source image");
    if (destinationX < 0 || destinationY < 0)
        throw std::out_of_range("CopyImageRegionToRegion - Destination region is outside of destination image");
    // Images of different formats leave the destination untouched, and no exception is thrown.
    if (source.getFormat() != destination.getFormat()) return;
    CopyRows(destination, destinationX, destinationY, source, sourceX, sourceY, width, height);
}

void CopyAndPadImageRegion(Image& destination, Image const& sourceImage, int x, int y, int width, int height,
                           double value)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "CopyAndPadImageRegion - Invalid source image provided");
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    destination.recreate(static_cast<unsigned int>(width), static_cast<unsigned int>(height), source.getFormat(),
                         source.getChannelCount());
    const long long W = source.getWidth();
    const long long H = source.getHeight();
    // A region fully inside the source is a plain copy with no fill.
    if (x >= 0 && y >= 0 && x + static_cast<long long>(width) <= W && y + static_cast<long long>(height) <= H) {
        CopyRows(destination, 0, 0, source, x, y, width, height);
        return;
    }
    // Split each axis into the margin before the source, the part inside it and
    // the margin after it.
    struct Split {
        long long before, first, inside, after;
    };
    // Origin -2, length 10, extent 5 give before 2, first 0, rest 8, after 0 + 8 - 5 = 3 and
    // inside 5, so 2 + 5 + 3 = 10.
    auto split = [](long long origin, long long length, long long extent) {
        Split s;
        s.before = std::max(0LL, -origin);
        s.first = std::max(0LL, origin);
        const long long rest = length - s.before;
        s.after = std::max(0LL, s.first + rest - extent);
        s.inside = rest - s.after;
        return s;
    };
    Split columns = split(x, width, W);
    Split rows = split(y, height, H);
    // An origin past the extent makes inside negative; e.g. origin 7, length 4, extent 5 give
    // after 6 and inside -2.
    if (columns.inside <= 0 || rows.inside <= 0 || columns.before > width || rows.before > height) {
        // No pixel of the region lies in the source: fill it whole.
        columns = {width, 0, 0, 0};
        rows = {height, 0, 0, 0};
    }
    const int channels = static_cast<int>(source.getChannelCount());
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        const T* in = Pixels<T>(source);
        T* out = Pixels<T>(destination);
        if (!in || !out) return;
        // start is the source pixel at (columns.first, rows.first), the first one inside both the
        // source and the region; every horizontal count below is scaled to elements by the channel
        // count.
        const T* start = Row(in, source.getStride(), rows.first) + columns.first * channels;
        // The fill value goes through ConvertElement, the same element conversion
        // CopyConvertImageRegion uses, so e.g. 3.7 becomes 3 in an integer format.
        ImageTemplates::CopyAndPad<T, T>(
            out, start, static_cast<int>(columns.inside * channels), static_cast<int>(rows.inside),
            static_cast<int>(rows.before), static_cast<int>(columns.before * channels),
            static_cast<int>(columns.after * channels), static_cast<int>(rows.after), ConvertElement<T>(value),
            static_cast<int>(source.getStride()), static_cast<int>(destination.getStride()));
    });
}
