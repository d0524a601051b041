/*
 * Measures line pixels and smoothness in 8-bit images. SmoothDetection cuts a row band into strips
 * and rates each by a 256-point DFT high-to-low peak ratio, then picks a robust upper value. On a
 * line image, GetBoundaryLocations places four thin boxes around a point with
 * SearchBoundaryLocation, and GetBoundaryStrongness averages their densities. Pixels outside the
 * image count as background.
 */
#include "evaluators/MaskCroppingDetection.h"

#include "image/ImageGetData.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace MaskCroppingDetection {

namespace {
const unsigned char* Pixels(Image const& image)
{
    return static_cast<const unsigned char*>(ImageGetData::getData<void>(image.getFormat(), image.getIplImage()));
}

// Truncation toward zero of a coordinate, held far outside any image.
long Trunc(double v)
{
    // NaN falls to the low bound, so a NaN coordinate lands far outside every image.
    if (!(v > -1e9)) return -1000000000L;
    if (v > 1e9) return 1000000000L;
    return long(std::trunc(v));
}

// Line pixels in the rectangle; pixels outside the image are background.
long CountLinePixels(Image const& lines, long x, long y, long width, long height)
{
    if (!lines.isValid() || width <= 0 || height <= 0) return 0;
    const long W = long(lines.getWidth()), H = long(lines.getHeight());
    const long x0 = std::max(x, 0L), y0 = std::max(y, 0L);
    const long x1 = std::min(x + width, W), y1 = std::min(y + height, H);
    const unsigned char* base = Pixels(lines);
    const size_t stride = lines.getStride();
    const unsigned channels = lines.getChannelCount();
    long count = 0;
    for (long r = y0; r < y1; ++r) {
        const unsigned char* row = base + size_t(r) * stride;
        for (long c = x0; c < x1; ++c)
            if (row[size_t(c) * channels] != 0) ++count;
    }
    return count;
}

// The ratio of one strip, or a negative value when the strip is unusable.
double StripRatio(const unsigned char* pixels, size_t stride, long x, long row0, unsigned w, unsigned L)
{
    std::vector<double> p(L), g(L);
    for (unsigned k = 0; k < L; ++k) {
        const unsigned char* row = pixels + size_t(row0 + long(k)) * stride;
        double sum = 0.0;
        for (unsigned i = 0; i < w; ++i) sum += row[size_t(x) + i];
        p[k] = sum / w;
    }
    // One-sided differences at the ends and central differences inside; L is at least 2, so both
    // ends exist.
    g[0] = p[1] - p[0];
    for (unsigned k = 1; k + 1 < L; ++k) g[k] = (p[k + 1] - p[k - 1]) * 0.5;
    g[L - 1] = p[L - 1] - p[L - 2];

    // L is below 257, so the gradient fits in the 256 zero-padded samples of the DFT.
    cv::Mat real(256, 1, CV_32FC1, cv::Scalar(0)), imaginary(256, 1, CV_32FC1, cv::Scalar(0));
    for (unsigned k = 0; k < L; ++k) real.at<float>(int(k)) = float(g[k]);
    cv::Mat planes[] = {real, imaginary}, complex, spectrum;
    cv::merge(planes, 2, complex);
    cv::dft(complex, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::Mat parts[2];
    cv::split(spectrum, parts);
    double low = 0.0, high = 0.0;
    for (int k = 0; k <= 128; ++k) {
        const float re = parts[0].at<float>(k), im = parts[1].at<float>(k);
        const float re2 = re * re, im2 = im * im;
        const double a = std::sqrt(double(re2) + double(im2));
        // Single-sided amplitude: bin 0 is divided by 256 and the other bins are doubled. Bins 0
        // to 65 feed the low peak and bins 66 to 128 the high peak.
        const double A = k == 0 ? a / 256.0 : 2.0 * a / 256.0;
        if (k <= 65)
            low = std::max(low, A);
        else
            high = std::max(high, A);
    }
    // 1.5 times the high peak over the low peak. A flat strip gives 0 / 0, a NaN that marks it
    // unusable; low = 0 with high > 0 gives infinity, which is kept.
    const double ratio = 3.0 * high / (2.0 * low);
    return ratio == ratio ? ratio : -1.0;
}
}  // namespace

double SmoothDetection(Image const& grey, Point2D from, Point2D to, double stripWidth, double length)
{
    if (!grey.isValid() || grey.getFormat() != Image::FORMAT_8U || !(stripWidth >= 1.0) || !(length >= 2.0) ||
        !(length < 257.0))
        return 0.0;
    // stripWidth 3.7 makes 3-pixel strips stepped 3 columns apart. Only the x of `to` bounds the
    // scan, and every strip starts at row from.y; strips leaving the image are skipped.
    const unsigned w = unsigned(stripWidth), L = unsigned(length);
    const long step = long(stripWidth);
    const long row0 = Trunc(from.y);
    const long W = long(grey.getWidth()), H = long(grey.getHeight());
    const unsigned char* pixels = Pixels(grey);
    const size_t stride = grey.getStride();
    std::vector<double> R;
    if (row0 < 0 || row0 + long(L) > H) return 0.0;
    for (long x = Trunc(from.x), end = Trunc(to.x); x <= end; x += step) {
        if (x < 0 || x + long(w) > W) continue;
        const double ratio = StripRatio(pixels, stride, x, row0, w, L);
        if (ratio >= 0.0) R.push_back(ratio);
    }
    if (R.empty()) return 0.0;
    std::sort(R.begin(), R.end());
    const size_t n = R.size();
    double s;
    // The ratios are sorted ascending. Up to three ratios give the largest. Otherwise the first
    // jump above 0.15 between R[j-1] and R[j], for j from 3 to n-3, selects the lower value, else
    // R[n-3] is used. For {0.1, 0.2, 0.3, 0.6, 0.7, 0.8, 0.9}, the jump from 0.3 to 0.6 selects
    // 0.3.
    if (n < 4) {
        s = R[n - 1];
    } else {
        s = R[n - 3];
        for (size_t j = 3; j + 3 <= n; ++j)
            if (R[j] - R[j - 1] > 0.15) {
                s = R[j - 1];
                break;
            }
    }
    // The result is capped at 1, including infinite ratios.
    return std::min(s, 1.0);
}

Point2D SearchBoundaryLocation(Image const& lines, Point2D p, Point2D q, double windowWidth, double windowHeight,
                               bool vertical)
{
    const long ww = Trunc(windowWidth), wh = Trunc(windowHeight);
    const double area = windowWidth * windowHeight;
    // (-1, -1) means no window held any line pixel.
    Point2D bestAt{-1.0, -1.0};
    if (ww <= 0 || wh <= 0) return bestAt;
    const long px = Trunc(p.x), py = Trunc(p.y), qx = Trunc(q.x), qy = Trunc(q.y);
    double best = 0.0;
    if (vertical) {
        // Windows slide one pixel at a time, staying fully between the two ends. Strict > keeps
        // the first of equal scores. Density divides by the untruncated window area.
        for (long top = std::min(py, qy), end = std::max(py, qy) - wh; top <= end; ++top) {
            const double score = double(CountLinePixels(lines, px, top, ww, wh)) / area;
            if (score > 0.0 && score > best) {
                best = score;
                bestAt = Point2D{double(px), double(top)};
            }
        }
    } else {
        for (long left = std::min(px, qx), end = std::max(px, qx) - ww; left <= end; ++left) {
            const double score = double(CountLinePixels(lines, left, py, ww, wh)) / area;
            if (score > 0.0 && score > best) {
                best = score;
                bestAt = Point2D{double(left), double(py)};
            }
        }
    }
    return bestAt;
}

std::vector<Rect<int>> GetBoundaryLocations(Image const& lines, Point2D R, Point2D bottom, Point2D left, Point2D right,
                                            double width, double topLimit)
{
    const double H = double(lines.getHeight()), Wimg = double(lines.getWidth());
    const double half = width / 2.0;
    auto found = [](Point2D a) { return !(a.x == -1.0 && a.y == -1.0); };

    // The top edge uses windows 4 rows high and `width` wide, searched between 8 rows above R and
    // topLimit; without a hit, the start position is used.
    Point2D top = SearchBoundaryLocation(lines, {R.x - half, R.y - 8.0}, {R.x - half, topLimit}, width, 4.0, true);
    if (!found(top)) top = {double(Trunc(R.x - half)), double(Trunc(R.y - 8.0))};
    const long ty = Trunc(top.y);

    double y0 = R.y + 4.0, y1 = bottom.y;
    // Both ends are held 5 rows above the image bottom, so a 4-row window still fits.
    if (y0 > H - 5.0) y0 = H - 5.0;
    if (y1 > H - 5.0) y1 = H - 5.0;
    Point2D low = SearchBoundaryLocation(lines, {R.x - half, y0}, {R.x - half, y1}, width, 4.0, true);
    if (!found(low)) low = {double(Trunc(R.x - half)), double(Trunc(y0))};
    const long by = Trunc(low.y);

    const long Hl = long(H);
    // The side boxes are at least 16 rows high, cut so they end above the last image row; ty = 10
    // and by = 20 give h = 16.
    long h = std::max(16L, by - ty);
    if (ty + h > Hl - 1) h = Hl - ty - 1;
    const long tc = std::min(ty, Hl - 1);
    if (tc + h > Hl - 1) h = Hl - tc - 1;

    double x0 = std::max(R.x - half - 4.0, 0.0), x1 = std::max(left.x, 0.0);
    // The side searches scan columns only, and their rows stay at ty. The left one runs from 4
    // columns left of the top box to left.x.
    Point2D leftSide = SearchBoundaryLocation(lines, {x0, double(ty)}, {x1, double(tc)}, 4.0, double(h), false);
    if (!found(leftSide)) leftSide = {double(Trunc(x0)), double(ty)};

    x0 = std::max(R.x + half, 0.0);
    x1 = std::min(right.x, Wimg - 5.0);
    Point2D rightSide = SearchBoundaryLocation(lines, {x0, double(ty)}, {x1, double(tc)}, 4.0, double(h), false);
    if (!found(rightSide)) rightSide = {double(Trunc(x0)), double(ty)};

    const double span = rightSide.x - leftSide.x;
    // The top and bottom boxes span from the left side to the right side when that is at least
    // `width`, else they are `width` wide.
    const long fw = (span >= width && span != 0.0) ? Trunc(span) : Trunc(width);
    auto box = [](long x, long y, long w, long hh) {
        Rect<int> r;
        r.x = int(x);
        r.y = int(y);
        r.width = int(w);
        r.height = int(hh);
        return r;
    };
    const long lx = Trunc(leftSide.x), ly = Trunc(leftSide.y), rx = Trunc(rightSide.x), ry = Trunc(rightSide.y);
    // The order is top, right, bottom, left, and each box is 4 pixels thick.
    return {box(lx, ty, fw, 4), box(rx, ry, 4, h), box(lx, by, fw, 4), box(lx, ly, 4, h)};
}

double GetBoundaryStrongness(Image const& lines, std::vector<Rect<int>> boxes)
{
    if (boxes.empty()) return 0.0;
    double sum = 0.0;
    for (const Rect<int>& b : boxes) {
        const double area = double(b.width) * double(b.height);
        if (area > 0.0) sum += double(CountLinePixels(lines, b.x, b.y, b.width, b.height)) / area;
    }
    // Multiplying by 0.25 gives the mean density of the four boxes GetBoundaryLocations returns;
    // boxes with no area add 0.
    return sum * 0.25;
}

}  // namespace MaskCroppingDetection
