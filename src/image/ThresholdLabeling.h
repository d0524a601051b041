// Thresholding an image into a mask, and numbering the mask's connected components.
#pragma once

#include "core/Array.h"
#include "core/Pair.h"
#include "image/Image.h"

enum LabelingType : int {
    LABELING_8_CONNECTED = 0,  // a pixel touches the 8 pixels around it
    LABELING_4_CONNECTED = 1,  // left, right, above, below
};

// Writes `value` or 0 into channel destinationChannel of the existing FORMAT_8U
// destination, by comparing channel sourceChannel of the source (any of the six
// formats, as double) with the threshold: mode < 0 sample <= threshold, mode 0
// sample == threshold, mode > 0 sample >= threshold. With useRegion only the
// rectangle (x, y, width, height) is visited, else the whole source. A rectangle
// that does not lie inside both images throws std::out_of_range. Pixels outside it
// and other channels keep their contents; the destination may be the source.
void ThresholdImage(Image& destination, const Image& source, double threshold, int mode, unsigned char value,
                    unsigned int sourceChannel, unsigned int destinationChannel, int x, int y, int width, int height,
                    bool useRegion);

// Numbers the connected components of the non-zero pixels of a FORMAT_8U
// one-channel mask 1..K in the raster order of their first pixel; the destination
// becomes a FORMAT_32S label image (0 background). With seeds (column, row) only
// the components holding a seed are kept and numbered; a seed outside the image
// throws std::out_of_range. Returns K.
unsigned int BW_Labeling(Image& destination, const Image& source, LabelingType type, Array<Pair<int>>* seeds);
