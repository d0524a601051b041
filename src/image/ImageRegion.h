// Copies of rectangular regions between images.
//
// Region checks that image data can reach (a configured window, a detected face)
// do not end the process: they throw std::out_of_range with the check's message.
// Broken caller contracts (an empty image, unequal channel counts) are precondition
// failures.
#pragma once

#include "image/Image.h"

// The destination becomes width x height with the source's format and channels,
// holding the region at (x, y), which must lie inside the source.
void CopyImageRegion(Image& destination, Image const& source, int x, int y, int width, int height);

// Copies width x height pixels from (sourceX, sourceY) of the source to
// (destinationX, destinationY) of the existing destination; both blocks must lie
// inside their images. Images of different formats are left alone.
void CopyImageRegionToRegion(Image& destination, Image const& source, int sourceX, int sourceY, int destinationX,
                             int destinationY, int width, int height);

// Like CopyImageRegion, but the region may reach past the source: pixels outside
// it take `value` converted to the element type (truncated to a signed 32-bit
// integer whose low bits the narrower types keep; nearest float; unchanged double).
// A region that shares no pixel with the source is filled whole.
void CopyAndPadImageRegion(Image& destination, Image const& source, int x, int y, int width, int height, double value);

namespace ImageTemplates {

// Writes one padded block of rows: `top` rows of fill, then `copyHeight` rows of
// `left` fill elements, `copyWidth` source elements and `right` fill elements, then
// `bottom` rows of fill. Counts of elements, strides in bytes.
template <class S, class D>
void CopyAndPad(D* destination, const S* source, int copyWidth, int copyHeight, int top, int left, int right,
                int bottom, D fill, int sourceStride, int destinationStride);

}  // namespace ImageTemplates
