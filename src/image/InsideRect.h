// Rectangle tests and arithmetic over OpenCV rectangles.
#pragma once

#include <opencv2/core/types_c.h>

// The point relative to the rectangle always goes to relative. The integer
// form tests x <= px < x + width; the float form x <= px <= x + width - 1.
bool InsideRect(const CvRect* rectangle, const CvPoint* point, CvPoint* relative);
bool InsideRect(const CvRect* rectangle, const CvPoint2D32f* point, CvPoint2D32f* relative);

// True when the rectangles overlap. The code tells where the second reaches
// beyond the first: 0 inside, 2 above, 6 below, 8 left, 4 right, 1 upper left,
// 7 lower left, 3 upper right, 5 lower right; -1 without overlap.
bool IntersectCvRect(const CvRect* first, const CvRect* second, CvRect* intersection, int* code);

// Smallest rectangle holding both.
CvRect MergeRect(const CvRect* first, const CvRect* second);

// Rectangle around the points; (0, 0, 0, 0) for a count below 1.
CvRect CircumscribeRect(const CvPoint2D32f* points, int count);

// Grown about its centre by the four factors and clipped to the image.
CvRect DilateRectangle(const CvRect* rectangle, CvSize image, double left, double right, double top, double bottom);
// Grown (or shrunk) by the margin on every side, clipped to the image when one
// is given.
CvRect DilateRectangle(const CvRect* rectangle, const CvSize* image, int margin);
