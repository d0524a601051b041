#pragma once

#include <opencv2/core/types_c.h>

// Pad modes of PadImageBuffer and RotateImage.
enum {
    PAD_MODE_FILL = 1,       // the fill colour
    PAD_MODE_REPLICATE = 2,  // edges replicated, corners from enlarged 2 x 2 blocks
    PAD_MODE_MIRROR = 5      // mirror image, edge pixel repeated (centred placement only)
};                           // any other value: black

// Places the source on a new canvas of the given size, at the offset or
// centred when offset is null, and pads the rest by the pad mode. The placed
// rectangle goes to placed. Null when the source does not fit at the offset.
// The caller releases the canvas with cvReleaseImage.
IplImage* PadImageBuffer(const IplImage* source, CvSize canvas, const CvPoint* offset, CvRect* placed, int padMode,
                         CvScalar fill);
