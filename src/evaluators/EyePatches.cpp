/*
 * Cuts one patch per eye from the landmark contours and reduces the two per-eye measures to one
 * score. WorseEyeMeasure picks the layout by point count, cuts both patches with
 * ExtractEyePortion, measures each against its eye centre point and keeps the larger value.
 * EyeToleranceScore then maps that value onto [0, 1].
 */
#include "evaluators/EyePatches.h"

#include "evaluators/EvaluatorBase.h"
#include "image/ImageRegion.h"

#include <algorithm>
#include <cmath>

namespace Quelix {
namespace Evaluators {

bool FindEyeLayout(uint32_t count, EyeLayout& layout)
{
    switch (count) {
    case 100: layout = {33, 25, 8}; return true;
    case 77: layout = {51, 45, 6}; return true;
    case 48: layout = {33, 27, 6}; return true;
    default: return false;
    }
}

namespace {
// floor(v + 0.5) held to a range that keeps the integer arithmetic below exact.
long Rounded(double v)
{
    const double f = std::floor(v + 0.5);
    // NaN fails the first test and becomes the low bound.
    if (!(f > -1e9)) return -1000000000L;
    if (f > 1e9) return 1000000000L;
    return long(f);
}
}  // namespace

AutoIObjectPtr<Image> ExtractEyePortion(Image const& image, const Array<Point2D>& points, uint32_t first, uint32_t n,
                                        double margin, double size, int& offset)
{
    Require(first + n <= points.getCount(), "ExtractEyePortion - eye points outside the annotation");
    double minX = points[first].x, maxX = minX, minY = points[first].y, maxY = minY;
    for (uint32_t i = first + 1; i < first + n; ++i) {
        minX = std::fmin(minX, points[i].x);
        maxX = std::fmax(maxX, points[i].x);
        minY = std::fmin(minY, points[i].y);
        maxY = std::fmax(maxY, points[i].y);
    }
    const long W = long(image.getWidth()), H = long(image.getHeight());
    // The box ends are rounded and held inside the image; contour x from 100.4 to 140.6 gives x0 =
    // 100, x1 = 141, ew = 41.
    const long x1 = std::min(Rounded(maxX), W), y1 = std::min(Rounded(maxY), H);
    const long x0 = std::max(Rounded(minX), 0L), y0 = std::max(Rounded(minY), 0L);
    const long ew = x1 - x0, eh = y1 - y0;
    // With margin 0.5 that box starts Rounded(20.5) = 21 columns earlier, at 79; size 2 makes it
    // 82 wide unless the image ends first.
    const long left = std::max(x0 - Rounded(double(ew) * margin), 0L);
    const long top = std::max(y0 - Rounded(double(eh) * margin), 0L);
    const long width = std::min(W - left, Rounded(double(ew) * size));
    const long height = std::min(H - top, Rounded(double(eh) * size));
    Require(width > 0 && height > 0 && left < W && top < H, "ExtractEyePortion - empty eye region");
    AutoIObjectPtr<Image> patch(Image::create());
    CopyImageRegion(*patch, image, int(left), int(top), int(width), int(height));
    // Only the column offset is reported; the patch's row is not passed on.
    offset = int(left);
    return patch;
}

bool WorseEyeMeasure(Image const& image, const Array<Point2D>& points, double margin, double size,
                     double (*measure)(Image const& patch, Point2D eye, int offset), EyeLayout& layout, double& m)
{
    if (!FindEyeLayout(points.getCount(), layout)) return false;
    int rightOffset = 0, leftOffset = 0;
    AutoIObjectPtr<Image> right =
        ExtractEyePortion(image, points, layout.rightEyeFirstIndex, layout.pointsPerEye, margin, size, rightOffset);
    AutoIObjectPtr<Image> left =
        ExtractEyePortion(image, points, layout.leftEyeFirstIndex, layout.pointsPerEye, margin, size, leftOffset);
    const double mRight = measure(*right, points[3], rightOffset);
    const double mLeft = measure(*left, points[2], leftOffset);
    // A NaN left measure yields the right one, while a NaN right measure is returned as it is.
    m = mRight < mLeft ? mLeft : mRight;
    return true;
}

double EyeToleranceScore(double m, double tolerance)
{
    // m = 0 scores 1, m = tolerance scores 0.5, and m of twice the tolerance or more scores 0; 0 /
    // 0 gives NaN, which scores 0.
    const double score = 1.0 - 0.5 * m / tolerance;
    return score != score ? 0.0 : (score > 0.0 ? score : 0.0);
}

}  // namespace Evaluators
}  // namespace Quelix
