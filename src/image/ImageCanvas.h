// Placing an image on a larger canvas.
#pragma once

#include "image/Image.h"

// The destination becomes (source width + addedWidth) x (source height +
// addedHeight) with the source's format and channels, the source placed with its
// top-left pixel at (left, top). The margins hold `value` converted to the element
// type (as CopyAndPadImageRegion converts it), or with `replicate` the nearest
// edge pixel of the source (clamp to edge). left <= addedWidth and top <=
// addedHeight are the caller's duty; a canvas side beyond 2^31 - 1 pixels throws
// std::length_error. A source without pixels is placed on a constant canvas in
// both modes.
void EnlargeImageCanvas(Image& destination, Image const& source, unsigned int addedWidth, unsigned int addedHeight,
                        unsigned int left, unsigned int top, bool replicate, double value);

namespace ImageTemplates {

// Writes the whole canvas (strides in bytes, everything else in pixels).
template <class T>
void EnlargeImageCanvas(T* destination, const T* source, int width, int height, int sourceStride, int destinationStride,
                        int channels, int addedWidth, int addedHeight, int left, int top, bool replicate, T fill);

}  // namespace ImageTemplates
