// Eye patches of an annotated face for the gaze and red-eye evaluators. The
// annotation is a face-point array (2 the subject's left eye, 3 the right eye,
// fitted shape points from index 9 on); its layout is told by its point count.
#pragma once

#include "core/Array.h"
#include "core/IObject.h"
#include "core/Point2D.h"
#include "image/Image.h"

#include <cstdint>

namespace Quelix {
namespace Evaluators {

struct EyeLayout {
    uint32_t leftEyeFirstIndex;
    uint32_t rightEyeFirstIndex;
    uint32_t pointsPerEye;
};

// The layout of an annotation of `count` points: 100 (91-point shape), 77
// (68 points) or 48 (39 points); false for any other count.
bool FindEyeLayout(uint32_t count, EyeLayout& layout);

// Copies the region around the eye whose contour is the `n` points from `first`:
// the contour's box grown by `margin` box sizes on the left and top and `size`
// box sizes wide and high, cut at the image border. `offset` receives the image
// column of the patch's column 0. Fails when the region leaves the image or is
// empty.
AutoIObjectPtr<Image> ExtractEyePortion(Image const& image, const Array<Point2D>& points, uint32_t first, uint32_t n,
                                        double margin, double size, int& offset);

// The larger of the two eyes' measures: each eye's patch is cut as
// ExtractEyePortion does with `margin` and `size` and measured by
// `measure(patch, eye centre, patch offset)`. False, with nothing measured, when
// the annotation's layout is unknown.
bool WorseEyeMeasure(Image const& image, const Array<Point2D>& points, double margin, double size,
                     double (*measure)(Image const& patch, Point2D eye, int offset), EyeLayout& layout, double& m);

// max(0, 1 - 0.5 m / tolerance); 0 when that is not a number.
double EyeToleranceScore(double m, double tolerance);

}  // namespace Evaluators
}  // namespace Quelix
