// Grey-level histograms, equalisation and 256-entry lookup remapping of images.
#pragma once

#include "image/Image.h"

// Counts, channel by channel, the values lo..hi of the width x height region at
// (x, y) of an interleaved 8-bit buffer (`stride` bytes per row). Block c of
// hi - lo + 1 counts starts at counts + c * (hi - lo + 1). The caller keeps the
// region inside the image (imageWidth and imageHeight are not consulted).
void Histogram(unsigned int* counts, unsigned char const* pixels, int imageWidth, int imageHeight, int channels,
               int stride, int x, int y, int width, int height, int lo, int hi);

// Counts the values lo..hi of one channel of a whole image (`step` elements
// between pixels, `stride` bytes per row); returns the number counted.
int BuildHistogram(unsigned int* counts, unsigned char const* pixels, int width, int height, int step, int stride,
                   unsigned char lo, unsigned char hi);

// Fills the n-entry table that equalises the histogram: the first occupied bin
// maps to `low`, the last to `high`, the others along the cumulative count at the
// middle of each bin. A bin count below 1 writes nothing.
void MapHistogram(unsigned char* table, unsigned int const* counts, int n, unsigned char low, unsigned char high,
                  unsigned int total);

// Limits every bin to `limit` and spreads the excess over the bins below it.
void ClipHistogram(unsigned int* counts, unsigned int bins, unsigned int limit);

// destination sample = table[source sample] for `width` samples `step` elements
// apart in each of `height` rows. Works in place.
void Scramble(unsigned char* destination, unsigned char const* source, unsigned char const* table, int width,
              int height, int step, int sourceStride, int destinationStride);

// Remaps every sample of an 8-bit image through the 256-entry table.
void ScrambleImage(Image& destination, Image const& source, unsigned char const* table);

// Equalises an image of any of the six formats into FORMAT_8U of the same shape:
// 8-bit sources through their histogram (with ignoreZero, zeros stay 0 and are not
// counted), the others by rank (every level holds N / 256 pixels, to within one).
void EqualizeImage(Image& destination, Image const& source, bool ignoreZero);

namespace ImageTemplates {

// Equalises one buffer; `source` may be null (then nothing happens).
template <class T>
void Equalize(unsigned char* destination, const T* source, int width, int height, int channels, int sourceStride,
              int destinationStride, bool ignoreZero);

}  // namespace ImageTemplates
