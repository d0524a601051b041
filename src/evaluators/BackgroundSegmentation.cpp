/*
 * Implements the segmentation declared in BackgroundSegmentation.h. run checks the grey image and
 * sizes the grid. It fills the per-square LBP class histograms, grey means and deviations, then
 * calls buildMask, picks two seed squares, grows regions from them and may merge the two. similar,
 * chiSquare, Label_BackgroundSegmentation and mergeRegions all read the per-square arrays and
 * label image that run fills, so they give meaningful results only after run has reached them.
 */
#include "evaluators/BackgroundSegmentation.h"

#include "evaluators/EvaluatorBase.h"
#include "image/FlipRotateScale.h"
#include "image/Histograms.h"
#include "image/ImageGetData.h"
#include "image/LBP.h"

#include <cmath>
#include <cstring>
#include <utility>

using namespace Quelix::Evaluators;

namespace {
const double kEpsilon = 1.1920928955078125e-07;  // 2^-23

// Both overloads give the first byte of the image buffer; callers index it as row * stride +
// column.
unsigned char* Pixels(Image& image)
{
    return static_cast<unsigned char*>(ImageGetData::getData<void>(image.getFormat(), image.getIplImage()));
}
const unsigned char* Pixels(Image const& image)
{
    return static_cast<const unsigned char*>(ImageGetData::getData<void>(image.getFormat(), image.getIplImage()));
}

// floor(v + 0.5) as an integer held to [lo, hi] (v a finite number).
long RoundClamped(double v, long lo, long hi)
{
    // Rounds half up, then clamps. For example, 2.5 gives 3, -2.5 gives -2, and 999.0 with hi = 40
    // gives 40.
    const double f = std::floor(v + 0.5);
    if (f < double(lo)) return lo;
    if (f > double(hi)) return hi;
    return long(f);
}
}  // namespace

uint8_t BackgroundSegmentation::label(int x, int y) const { return Pixels(*labels)[size_t(y) * labelStride + x]; }
void BackgroundSegmentation::setLabel(int x, int y, uint8_t value)
{
    Pixels(*labels)[size_t(y) * labelStride + x] = value;
}
uint8_t BackgroundSegmentation::maskValue(int x, int y) const { return Pixels(*mask)[size_t(y) * maskStride + x]; }

// Any failed Require stops the run before the grid is rebuilt. The early return for an empty grid
// leaves labels and mask as freshly created, unsized images.
void BackgroundSegmentation::run(Image const& grey, Point2D e2, Point2D e3, int findSeed, int squareSize)
{
    Require(grey.isValid(), "BackgroundSegmentation - src image not valid");
    Require(grey.getFormat() == Image::FORMAT_8U, "BackgroundSegmentation - src image must be 8U");
    Require(grey.getChannelCount() == 1, "BackgroundSegmentation - src image must have one channel");
    const int W = int(grey.getWidth()), H = int(grey.getHeight());
    sq = squareSize;
    if (squareSize >= 1) {
        // Squares start r pixels in from each edge so every LBP code they cover is fully defined.
        // For example, W = 200, r = 3 and sq = 8 give floor(194 / 8) = 24 columns.
        gw = int(std::floor(double(W - 2 * r) / double(sq)));
        gh = int(std::floor(double(H - 2 * r) / double(sq)));
    }
    if (squareSize < 1 || gw < 1 || gh < 1) gw = gh = 0;

    labels.reset(Image::create());
    mask.reset(Image::create());
    if (gw == 0) return;
    labels->recreate(unsigned(gw), unsigned(gh), Image::FORMAT_8U, 1);
    labelStride = int(labels->getStride());
    // Only gw bytes per row are cleared because the stride may include padding; 0 marks every
    // square as unlabelled.
    for (int y = 0; y < gh; ++y) std::memset(Pixels(*labels) + size_t(y) * labelStride, 0, size_t(gw));

    // Texture classes: LBP over an octagon of radius 3, folded into 59 classes.
    AutoIObjectPtr<Image> codes(Image::create());
    ComputeLBP(*codes, grey, LBP_83_OCTAGON, LBP_COMPARISON_LESS, 0.0);
    AutoIObjectPtr<Image> classes(Image::create());
    ScrambleImage(*classes, *codes, ImageTemplates::LBPTable);
    double lowest = 0.0, highest = 0.0;
    unsigned ix, iy, ax, ay;
    // Histograms span only the range of classes actually present, so nbins is the highest class
    // minus the lowest plus one.
    CalcMinAndMax(*classes, &lowest, &highest, &ix, &iy, &ax, &ay, false);
    const int lo = int(lowest), hi = int(highest);
    nbins = hi - lo + 1;
    rowPitch = gw * nbins;
    histograms.assign(size_t(gw) * gh * nbins, 0u);
    means.assign(size_t(gw) * gh, 0.0);
    deviations.assign(size_t(gw) * gh, 0.0);

    const unsigned char* g = Pixels(grey);
    const unsigned char* c = Pixels(*classes);
    const size_t gStride = grey.getStride();
    const double area = double(sq) * double(sq);
    for (int gy = 0; gy < gh; ++gy) {
        for (int gx = 0; gx < gw; ++gx) {
            const int index = gy * gw + gx;
            const int x0 = r + sq * gx, y0 = r + sq * gy;
            Histogram(&histograms[size_t(index) * nbins], c, int(classes->getWidth()), int(classes->getHeight()), 1,
                      int(classes->getStride()), x0, y0, sq, sq, lo, hi);
            double sum = 0.0, squares = 0.0;
            for (int y = y0; y < y0 + sq; ++y) {
                const unsigned char* row = g + size_t(y) * gStride;
                for (int x = x0; x < x0 + sq; ++x) {
                    sum += row[x];
                    squares += double(row[x]) * row[x];
                }
            }
            const double m = sum / area;
            means[size_t(index)] = m;
            // Standard deviation as sqrt(E[v^2] - mean^2) over the sq x sq pixels of the square.
            deviations[size_t(index)] = std::sqrt(squares / area - m * m);
        }
    }

    // The mask has to exist before seed search, which accepts only squares with mask value 1.
    buildMask(e2, e3);

    // Seeds: the smoothest candidate squares near the top, left and right of the eyes.
    const int rows = findSeed < gh ? findSeed : gh;
    // Grid column of the point between the eyes. For example, eyes at x = 100 and 140 with r = 3
    // and sq = 8 give (120 - 3) / 8 = 14.625, truncated to column 14. Squares left of it feed the
    // left seed, the rest the right one.
    const double centre = ((e2.x + e3.x) / 2.0 - r) / sq;
    int cC = std::isfinite(centre) ? int(centre < 0.0 ? 0.0 : (centre > gw ? gw : std::trunc(centre))) : 0;
    int leftX = 0, leftY = 0, rightX = gw - 1, rightY = 0;
    // Each seed starts at its top corner square and moves only to a strictly smoother square that
    // the mask keeps, within the first `rows` grid rows.
    double leftBest = deviations[0], rightBest = deviations[size_t(gw - 1)];
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cC; ++x) {
            const double d = deviations[size_t(y) * gw + x];
            if (d < leftBest && maskValue(x, y) == 1) {
                leftBest = d;
                leftX = x;
                leftY = y;
            }
        }
        for (int x = cC; x < gw; ++x) {
            const double d = deviations[size_t(y) * gw + x];
            if (d < rightBest && maskValue(x, y) == 1) {
                rightBest = d;
                rightX = x;
                rightY = y;
            }
        }
    }
    int firstX = rightX, firstY = rightY, otherX = leftX, otherY = leftY;
    // The smoother of the two seeds is grown first with label 1, so ties go to the right-hand
    // seed.
    if (leftBest < rightBest) {
        std::swap(firstX, otherX);
        std::swap(firstY, otherY);
    }
    Label_BackgroundSegmentation(firstX, firstY, 1);
    // The second seed is grown, and a merge tried, only if the first region did not already reach
    // it.
    if (label(otherX, otherY) == 0) {
        Label_BackgroundSegmentation(otherX, otherY, 2);
        mergeRegions();
    }
}

// Builds the gw x gh exclusion mask. Every square starts at 1, then squares inside a face ellipse
// and below a neck and shoulder line are cleared to 0.
void BackgroundSegmentation::buildMask(Point2D e2, Point2D e3)
{
    mask->recreate(unsigned(gw), unsigned(gh), Image::FORMAT_8U, 1);
    maskStride = int(mask->getStride());
    for (int y = 0; y < gh; ++y) std::memset(Pixels(*mask) + size_t(y) * maskStride, 1, size_t(gw));

    // Eye positions are converted to grid units with the same r offset and sq scale that placed
    // the squares.
    const double ax = (e3.x - r) / sq, ay = (e3.y - r) / sq;
    const double bx = (e2.x - r) / sq, by = (e2.y - r) / sq;
    const double d = std::sqrt((bx - ax) * (bx - ax) + (by - ay) * (by - ay));
    const double ux = (bx - ax) / d, uy = (by - ay) / d;
    const double nx = -uy, ny = ux;
    // For eye distance d, a = 2.4d and b = 2d, so the focal offset h = sqrt(5.76 - 4) d, about
    // 1.33d.
    const double a = 2.0 * d * 1.2, b = 2.0 * d;
    const double h = std::sqrt(a * a - b * b);
    // tilted is false only when the eye-to-eye direction has essentially no horizontal component;
    // that case drops the focus shift t.
    const bool tilted = !(std::fabs(ux) <= kEpsilon);
    const double t = tilted ? 0.1 * a : 0.0, t2 = tilted ? 0.2 * a : 0.0;
    const double cx = (ax + bx) / 2.0, cy = (ay + by) / 2.0;
    // The foci sit on the normal through the eye midpoint. Shifting both by +t moves the ellipse
    // along that normal.
    const double f1x = cx + (h + t) * nx, f1y = cy + (h + t) * ny;
    const double f2x = cx - (h - t) * nx, f2y = cy - (h - t) * ny;

    // The face: an ellipse with its foci on the normal through the eye centre.
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) {
            const double s = std::hypot(x - f1x, y - f1y) + std::hypot(x - f2x, y - f2y);
            // A square is inside when its summed distance to the foci is at most 2a.
            if (s <= 2.0 * a) Pixels(*mask)[size_t(y) * maskStride + x] = 0;
        }

    // Neck and shoulders: below a line that falls away from the neck point.
    double px = f1x - t2 * nx, py = f1y - t2 * ny;
    // Without tilt, the neck line starts at the eye midpoint instead of near the first focus.
    if (!tilted) {
        px = cx;
        py = cy;
    }
    // Non-finite coordinates, for example from coincident eyes, leave the mask with only the
    // ellipse applied.
    if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(d)) return;
    // A profile value of gh excludes nothing in that column, since rows only reach gh - 1.
    std::vector<double> profile(static_cast<size_t>(gw), static_cast<double>(gh));
    const long limit = 4L * gw + 8;  // every column of interest lies within this reach
    // k, the half-width of the neck line, is four eye distances, rounded and clamped.
    const long k = RoundClamped(4.0 * d, 0, limit);
    const long cp = RoundClamped(px, -limit, limit);
    long L = RoundClamped(px - double(k), -limit, limit);
    // L becomes -1 at most, so the leftward loop can stop at column 0.
    if (L < 0) L = -1;
    long R = RoundClamped(px + double(k), -limit, limit);
    if (R > gw) R = gw;
    if (cp >= 0 && cp < gw) {
        if (L < cp) {
            double v = py;
            // The line starts at row py in column cp and drops 0.35 rows per column outward. For
            // example, with py = 10 and cp = 5, column 7 gets 10.7 and is cleared from row 11
            // down.
            for (long x = cp; x >= (L + 1 > 0 ? L + 1 : 0); --x, v += 0.35) profile[size_t(x)] = v;
        }
        if (cp < R) {
            double v = py;
            for (long x = cp; x < R; ++x, v += 0.35) profile[size_t(x)] = v;
        }
    }
    // A square is excluded when it lies on or below its column's profile row, since y grows
    // downward.
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x)
            if (profile[size_t(x)] <= double(y)) Pixels(*mask)[size_t(y) * maskStride + x] = 0;
}

// Chi-square distance between the two squares' class histograms, each bin taken as a fraction of
// the sq * sq pixels. Bins empty in both squares are skipped to avoid dividing by zero.
double BackgroundSegmentation::chiSquare(int c, int n) const
{
    const double area = double(sq) * double(sq);
    const uint32_t* hc = &histograms[size_t(c) * nbins];
    const uint32_t* hn = &histograms[size_t(n) * nbins];
    double sum = 0.0;
    for (int i = 0; i < nbins; ++i) {
        const double e = hc[i] / area, f = hn[i] / area;
        if (e + f > kEpsilon) sum += (e - f) * (e - f) / (e + f);
    }
    return sum;
}

// Means must differ by less than luminanceThreshold. When either square is textured, meaning its
// deviation is above stdThreshold, the texture histograms must also be close.
bool BackgroundSegmentation::similar(int c, int n) const
{
    const bool close = std::fabs(means[size_t(c)] - means[size_t(n)]) < luminanceThreshold;
    if (deviations[size_t(c)] > stdThreshold || deviations[size_t(n)] > stdThreshold)
        return close && chiSquare(c, n) < textureThreshold;
    return close;
}

// Stack-based 8-connected flood fill over unlabelled squares. Each neighbour is compared with the
// square it was reached from, not with the seed, so a region can follow a slow gradient.
// Out-of-grid seeds are ignored.
void BackgroundSegmentation::Label_BackgroundSegmentation(int x, int y, uint8_t value)
{
    if (x < 0 || y < 0 || x >= gw || y >= gh) return;
    setLabel(x, y, value);
    std::vector<std::pair<int, int>> stack;
    stack.emplace_back(x, y);
    while (!stack.empty()) {
        const std::pair<int, int> c = stack.back();
        stack.pop_back();
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = c.first + dx, ny = c.second + dy;
                // Squares that already carry any label are skipped, so region 2 never grows into
                // region 1.
                if (nx < 0 || ny < 0 || nx >= gw || ny >= gh || label(nx, ny) != 0) continue;
                if (similar(c.second * gw + c.first, ny * gw + nx)) {
                    setLabel(nx, ny, value);
                    stack.emplace_back(nx, ny);
                }
            }
        }
    }
}

// Merges label 2 into label 1 when their mean luminance difference is small relative to the
// distance between their centroids. Nothing happens if either region is empty.
void BackgroundSegmentation::mergeRegions()
{
    long count[3] = {0, 0, 0};
    double luminance[3] = {0.0, 0.0, 0.0};
    long sumX[3] = {0, 0, 0}, sumY[3] = {0, 0, 0};
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) {
            const int k = label(x, y);
            if (k != 1 && k != 2) continue;
            ++count[k];
            luminance[k] += means[size_t(y) * gw + x];
            sumX[k] += x;
            sumY[k] += y;
        }
    if (count[1] == 0 || count[2] == 0) return;
    const double m1 = luminance[1] / count[1], m2 = luminance[2] / count[2];
    // Centroids use integer division, so they are truncated to whole grid squares.
    const long x1 = sumX[1] / count[1], y1 = sumY[1] / count[1];
    const long x2 = sumX[2] / count[2], y2 = sumY[2] / count[2];
    const double distance = std::sqrt(double((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2)));
    // The threshold scales with centroid distance. For example, threshold 5 and centroids (2, 1)
    // and (20, 1) give distance 18, so means differing by less than 90 merge.
    if (std::fabs(m1 - m2) < std::fabs(luminanceThreshold * distance))
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x)
                if (label(x, y) == 2) setLabel(x, y, 1);
}
