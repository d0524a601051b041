/*
 * Places a source image on a larger canvas, filling the margins with a constant or with copies of
 * the nearest edge pixel. The Image-level function checks the offsets, computes the canvas size in
 * 64 bits, shapes the destination and dispatches to the typed template for the source format. The
 * template writes every canvas row. In replicate mode each row is rebuilt from one source row:
 * left copies of its first pixel, the row itself, then copies of its last pixel. The top and
 * bottom rows reuse the first and last source rows. In constant mode the top block, the side
 * margins and the bottom block are filled around the copied rows.
 */
#include "image/ImageCanvas.h"

#include "core/RuntimeAssert.h"
#include "image/detail/Pixels.h"

#include <algorithm>
#include <stdexcept>

using namespace ImageDetail;

namespace ImageTemplates {

template <class T>
void EnlargeImageCanvas(T* destination, const T* source, int width, int height, int sourceStride, int destinationStride,
                        int channels, int addedWidth, int addedHeight, int left, int top, bool replicate, T fill)
{
    if (!destination || !source) return;
    const std::ptrdiff_t c = channels;
    const std::ptrdiff_t leftElements = static_cast<std::ptrdiff_t>(left) * c;
    const std::ptrdiff_t rowElements = static_cast<std::ptrdiff_t>(width) * c;
    // Right margin in elements; for example addedWidth 5 and left 2 leave 3 pixels on the right.
    const std::ptrdiff_t rightElements = static_cast<std::ptrdiff_t>(addedWidth - left) * c;
    const int bottom = addedHeight - top;
    // Replication reads the first and last source pixels, so a source without pixels takes the
    // constant path.
    if (replicate && width > 0 && height > 0) {
        auto build = [&](T* row, const T* in) {
            for (int i = 0; i < left; ++i) std::copy(in, in + c, row + i * c);
            std::copy(in, in + rowElements, row + leftElements);
            const T* last = in + rowElements - c;
            T* right = row + leftElements + rowElements;
            for (int i = 0; i < addedWidth - left; ++i) std::copy(last, last + c, right + i * c);
        };
        for (int r = 0; r < top; ++r) build(Row(destination, destinationStride, r), source);
        for (int r = 0; r < height; ++r)
            build(Row(destination, destinationStride, top + r), Row(source, sourceStride, r));
        const T* lastRow = Row(source, sourceStride, height - 1);
        for (int r = 0; r < bottom; ++r) build(Row(destination, destinationStride, top + height + r), lastRow);
        return;
    }
    const std::ptrdiff_t strideElements = destinationStride / static_cast<int>(sizeof(T));
    // The top and bottom blocks are filled as whole rows, padding included, through the stride in
    // elements. A zero top or bottom writes nothing.
    std::fill_n(destination, static_cast<std::ptrdiff_t>(top) * strideElements, fill);
    for (int r = 0; r < height; ++r) {
        T* row = Row(destination, destinationStride, top + r);
        const T* in = Row(source, sourceStride, r);
        if (leftElements > 0) std::fill_n(row, leftElements, fill);
        if (rowElements > 0) std::copy(in, in + rowElements, row + leftElements);
        if (rightElements > 0) std::fill_n(row + leftElements + rowElements, rightElements, fill);
    }
    std::fill_n(Row(destination, destinationStride, top + height), static_cast<std::ptrdiff_t>(bottom) * strideElements,
                fill);
}

#define QX_ENLARGE(T) \
    template void EnlargeImageCanvas<T>(T*, const T*, int, int, int, int, int, int, int, int, int, bool, T);
QX_ENLARGE(unsigned char)
QX_ENLARGE(short)
QX_ENLARGE(unsigned short)
QX_ENLARGE(int)
QX_ENLARGE(float)
QX_ENLARGE(double)
#undef QX_ENLARGE

}  // namespace ImageTemplates

void EnlargeImageCanvas(Image& destination, Image const& sourceImage, unsigned int addedWidth, unsigned int addedHeight,
                        unsigned int left, unsigned int top, bool replicate, double value)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "EnlargeImageCanvas - Invalid source image provided");
    RUNTIME_ASSERT_DESC(left <= addedWidth && top <= addedHeight, "EnlargeImageCanvas - Invalid offsets provided");
    // Summed in 64 bits so that sizes beyond the int range are caught before anything is
    // allocated.
    const unsigned long long canvasWidth = static_cast<unsigned long long>(sourceImage.getWidth()) + addedWidth;
    const unsigned long long canvasHeight = static_cast<unsigned long long>(sourceImage.getHeight()) + addedHeight;
    if (canvasWidth > 0x7fffffffULL || canvasHeight > 0x7fffffffULL)
        throw std::length_error("EnlargeImageCanvas - Canvas is too large");
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    // The destination is reshaped only after the source has been secured, since recreate() may
    // free its old buffer.
    destination.recreate(static_cast<unsigned int>(canvasWidth), static_cast<unsigned int>(canvasHeight),
                         source.getFormat(), source.getChannelCount());
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        ImageTemplates::EnlargeImageCanvas(
            Pixels<T>(destination), Pixels<T>(source), static_cast<int>(source.getWidth()),
            static_cast<int>(source.getHeight()), static_cast<int>(source.getStride()),
            static_cast<int>(destination.getStride()), static_cast<int>(source.getChannelCount()),
            static_cast<int>(addedWidth), static_cast<int>(addedHeight), static_cast<int>(left), static_cast<int>(top),
            replicate, ConvertElement<T>(value));
    });
}
