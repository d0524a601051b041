// Contrast enhancement of 8-bit OpenCV images through a 256-entry lookup table
// built from the image's own histogram. The statistics can be gathered in a
// region (null: the whole image); the table is applied to the whole image.
// Colour images are remapped in their luminance only.
#pragma once

#include <opencv2/core/types_c.h>

// Colour orders of 3-channel sources.
enum {
    CONTRAST_COLOR_RGB = 0,   // R, G, B through YCrCb
    CONTRAST_COLOR_BGR = 1,   // B, G, R through YCrCb
    CONTRAST_COLOR_GREY3 = 2  // grey in three channels
};

// Plain histogram equalisation of a grey image. 0, or -1 (nothing written)
// when the source is not one 8-bit channel or the region is empty.
int HistogramEqualization(IplImage* source, IplImage* destination, CvRect* region);

// Global contrast enhancement from the grey levels at strong horizontal
// differences, blended with a flat distribution by a strength that adapts to
// the mean difference (written through meanDifference when not null).
// Returns the strength applied, or -1.0 (nothing written) for an unsupported
// source or an empty region.
double GCEHistogramEqualization(IplImage* source, IplImage* destination, IplImage* luminance, CvRect* region,
                                int colorOrder, double tailFraction, double strength, int edgeThreshold,
                                double tailAttenuation, double strengthScale, bool scaleChroma, double* meanDifference);

// Groups the occupied grey levels into at most groupCount - 1 groups, spread
// evenly over 0 to 255. 0, or -1 (nothing written) for an unsupported source,
// a group count below 2 or fewer than 2 groups in the region.
int FGLGHistogramEqualization(IplImage* source, IplImage* destination, IplImage* luminance, CvRect* region,
                              int colorOrder, double unused, int groupCount, bool scaleChroma);
