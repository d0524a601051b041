// The two measures behind the mask-cropping spoof evaluator: abrupt grey-level
// steps in vertical profiles just below an eye (the cut edge of a printed mask),
// and rectangular frames of straight lines around a facial feature in a line
// image (8-bit, one channel, 0 background). Coordinates are image pixels, x to
// the right and y down. Reads never leave the image: strips that would are
// skipped, and pixels outside count as background.
#pragma once

#include "core/Point2D.h"
#include "image/Image.h"
#include "image/Rect.h"

#include <vector>

namespace MaskCroppingDetection {

// The high-frequency share (3 high / 2 low of the one-sided amplitude spectrum
// of the profile's gradient) of vertical profiles of `length` rows, in strips of
// `stripWidth` columns from `from` to `to`, robustly the largest but two; at most
// 1. Strip widths below 1, lengths outside 2 .. 256 and lists without a usable
// strip give 0; flat strips (0 / 0) are skipped.
double SmoothDetection(Image const& grey, Point2D from, Point2D to, double stripWidth, double length);

// The top-left corner of the window of windowWidth x windowHeight (truncated)
// between p and q (moving vertically from p's column, or horizontally along p's
// row) that holds the densest line pixels; (-1, -1) when no window holds one.
Point2D SearchBoundaryLocation(Image const& lines, Point2D p, Point2D q, double windowWidth, double windowHeight,
                               bool vertical);

// The top, right, bottom and left sides of the frame around a feature centred
// at `reference` of the expected `width`.
std::vector<Rect<int>> GetBoundaryLocations(Image const& lines, Point2D reference, Point2D bottom, Point2D left,
                                            Point2D right, double width, double topLimit);

// A quarter of the summed line-pixel densities of the boxes; 0 for none.
double GetBoundaryStrongness(Image const& lines, std::vector<Rect<int>> boxes);

}  // namespace MaskCroppingDetection
