// Copy and pixel-format conversion between images.
//
// Element conversion (all 36 pairs of the six formats): no scaling and no
// saturation. Integer narrowing keeps the low-order bits, floating point goes to
// an integer by truncation toward zero (through a signed 32-bit integer, whose low
// bits narrower types keep), 32-bit integers and doubles go to float by rounding
// to nearest, everything else converts exactly.
#pragma once

#include "image/Image.h"

// The destination becomes an exact copy of the source (shape and pixels).
void CopyImage(Image& destination, Image const& source);

// Reshapes the destination; each flag takes width and height, format, channel
// count from the source (true) or keeps the destination's own (false).
void AdaptImage(Image& destination, Image const& source, bool size, bool format, bool channels);

// Copies the width x height block at (x, y) of the source into the top-left block
// of the existing destination, for the channel run sourceChannel.. ->
// destinationChannel.. (as many channels as both images still have), converting
// every element. The destination must be at least width x height.
void CopyConvertImageRegion(Image& destination, Image const& source, int x, int y, unsigned int width,
                            unsigned int height, unsigned int sourceChannel, unsigned int destinationChannel);

// CopyConvertImageRegion over the whole source, after checking both channels exist.
void CopyConvertImage(Image& destination, Image const& source, unsigned int sourceChannel,
                      unsigned int destinationChannel);
