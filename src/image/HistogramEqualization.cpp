/*
 * Builds 8-bit contrast enhancements as 256-entry lookup tables: statistics come from an optional
 * region and the table is then applied to the whole image. HistogramEqualization maps grey levels
 * by their cumulative count. GCE and FGLG both run through remapLuminance, which checks sizes and
 * depths, takes luminance from colour sources through YCrCb, asks a lambda to build the table from
 * the region and rebuilds the image from the remapped luminance. Unsupported channel counts,
 * colour orders or empty statistics return -1, while size mismatches raise OpenCV assertions.
 */
#include "image/HistogramEqualization.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/IplImageUtil.h"

using Quelix::TruncToInt;
using Quelix::WholeImage;

namespace {

using Lut = std::array<unsigned char, 256>;

// The statistics region: the whole image for null; OpenCV's error for one
// that does not lie inside the image.
cv::Rect statisticsRegion(const cv::Mat& image, const CvRect* region)
{
    if (region == nullptr) return cv::Rect(0, 0, image.cols, image.rows);
    cv::Rect r(region->x, region->y, region->width, region->height);
    // Comparing against cols - width instead of computing x + width avoids integer overflow; with
    // 100 columns, x 90 and width 20, 90 > 80 and the region is refused.
    if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0 || r.x > image.cols - r.width || r.y > image.rows - r.height)
        CV_Error(cv::Error::StsBadSize, "the region does not lie inside the image");
    return r;
}

// A value of the table: its low 8 bits.
unsigned char lowByte(double v) { return static_cast<unsigned char>(TruncToInt(v) & 0xFF); }

void applyLut(const cv::Mat& src, cv::Mat& dst, const Lut& lut)
{
    // The Mat wraps the table's storage without copying; the const_cast only satisfies the
    // constructor, as cv::LUT reads the table.
    cv::Mat table(1, 256, CV_8U, const_cast<unsigned char*>(lut.data()));
    cv::LUT(src, table, dst);
}

// Luminance frame shared by GCE and FGLG: splits a colour source into Y, Cr,
// Cb (or takes the grey source itself), lets makeLut build the table from the
// luminance region, and writes the remapped image.
template <typename MakeLut>
int remapLuminance(IplImage* source, IplImage* destination, IplImage* luminance, CvRect* region, int colorOrder,
                   bool scaleChroma, MakeLut makeLut)
{
    const int channels = source->nChannels;
    if (channels != 1 && channels != 3) return -1;
    if (channels == 3 && colorOrder != CONTRAST_COLOR_RGB && colorOrder != CONTRAST_COLOR_BGR &&
        colorOrder != CONTRAST_COLOR_GREY3)
        return -1;

    cv::Mat src = WholeImage(source);
    CV_Assert(src.depth() == CV_8U && destination != nullptr);
    CV_Assert(destination->width == source->width && destination->height == source->height &&
              destination->nChannels == channels && destination->depth == IPL_DEPTH_8U);
    CV_Assert(luminance == nullptr || (luminance->width == source->width && luminance->height == source->height &&
                                       luminance->nChannels == 1 && luminance->depth == IPL_DEPTH_8U));
    std::vector<cv::Mat> planes;
    cv::Mat Y;
    if (channels == 3) {
        cv::Mat ycc;
        if (colorOrder == CONTRAST_COLOR_RGB)
            cv::cvtColor(src, ycc, cv::COLOR_RGB2YCrCb);
        else if (colorOrder == CONTRAST_COLOR_BGR)
            cv::cvtColor(src, ycc, cv::COLOR_BGR2YCrCb);
        else
            ycc = src.clone();
        // cv::split yields Y, Cr and Cb in that order, so planes[0] is luminance; for GREY3 the
        // source is cloned as is and its first channel stands for luminance.
        cv::split(ycc, planes);
        Y = planes[0];
    } else {
        Y = src;
    }

    Lut lut;
    // Only the region feeds the table; a lambda that returns false, as for an empty region, ends
    // the call before the destination is touched.
    if (!makeLut(Y(statisticsRegion(Y, region)), lut)) return -1;

    cv::Mat dst = WholeImage(destination);
    if (channels == 1) {
        // A grey source is remapped directly, and a supplied luminance image receives a copy of
        // the result.
        applyLut(src, dst, lut);
        if (luminance != nullptr) {
            cv::Mat lum = WholeImage(luminance);
            dst.copyTo(lum);
        }
        return 0;
    }

    // When the caller passes a luminance image the remapped Y is written straight into it;
    // otherwise a temporary holds it.
    cv::Mat Yp = luminance != nullptr ? WholeImage(luminance) : cv::Mat(Y.size(), CV_8U);
    applyLut(Y, Yp, lut);
    if (colorOrder == CONTRAST_COLOR_GREY3) {
        // GREY3 output repeats the remapped channel in all three channels without any colour
        // conversion.
        cv::merge(std::vector<cv::Mat>{Yp, Yp, Yp}, dst);
        return 0;
    }
    if (scaleChroma) {
        // Cr and Cb times Y / Y' in single precision; where Y' is 0 the ratio
        // has no value and the chroma stays as it is.
        for (int r = 0; r < Y.rows; r++) {
            const unsigned char* y = Y.ptr<unsigned char>(r);
            const unsigned char* yp = Yp.ptr<unsigned char>(r);
            unsigned char* cr = planes[1].ptr<unsigned char>(r);
            unsigned char* cb = planes[2].ptr<unsigned char>(r);
            for (int c = 0; c < Y.cols; c++) {
                if (yp[c] == 0) continue;
                // Y 100 remapped to 200 gives ratio 0.5, so Cr 140 becomes 70; saturate_cast
                // clamps results to 0..255.
                float ratio = float(y[c]) / float(yp[c]);
                cr[c] = cv::saturate_cast<unsigned char>(float(cr[c]) * ratio);
                cb[c] = cv::saturate_cast<unsigned char>(float(cb[c]) * ratio);
            }
        }
    }
    cv::Mat merged;
    cv::merge(std::vector<cv::Mat>{Yp, planes[1], planes[2]}, merged);
    cv::cvtColor(merged, dst, colorOrder == CONTRAST_COLOR_RGB ? cv::COLOR_YCrCb2RGB : cv::COLOR_YCrCb2BGR);
    return 0;
}

std::array<double, 256> levelHistogram(const cv::Mat& region)
{
    std::array<double, 256> h{};
    for (int r = 0; r < region.rows; r++) {
        const unsigned char* p = region.ptr<unsigned char>(r);
        for (int c = 0; c < region.cols; c++) h[p[c]] += 1.0;
    }
    return h;
}

struct Group {
    double count;
    int left;
    int right;
};

// One merge: the group of smallest count (lowest on ties) joins a neighbour.
void mergeSmallest(std::vector<Group>& groups)
{
    size_t i = 0;
    for (size_t k = 1; k < groups.size(); k++)
        if (groups[k].count < groups[i].count) i = k;
    size_t lower;
    if (i == 0)
        lower = 0;
    else if (i == groups.size() - 1)
        lower = i - 1;
    else
        lower = groups[i - 1].count < groups[i + 1].count ? i - 1 : i;
    Group& a = groups[lower];
    const Group& b = groups[lower + 1];
    a.count += b.count;
    a.right = b.right;
    // The merged group keeps its left end and takes the right end of the absorbed one, so groups
    // stay contiguous and ordered.
    groups.erase(groups.begin() + long(lower) + 1);
}

}  // namespace

int HistogramEqualization(IplImage* source, IplImage* destination, CvRect* region)
{
    if (source->depth != IPL_DEPTH_8U || source->nChannels != 1) return -1;
    CV_Assert(destination != nullptr && destination->width == source->width && destination->height == source->height &&
              destination->nChannels == 1 && destination->depth == IPL_DEPTH_8U);
    cv::Mat src = WholeImage(source);
    cv::Mat part = src(statisticsRegion(src, region));
    // An empty region returns -1 before N is used as a divisor.
    const double N = double(part.rows) * part.cols;
    if (N == 0) return -1;

    std::array<double, 256> h = levelHistogram(part);
    const float f = 255.0f / float(N);
    Lut lut;
    double C = 0;
    // lut[i] is rint(255 * C / N), with C the count of pixels at levels up to i. A 4-pixel region
    // of levels 10, 10, 20, 30 gives 128 at 10 (127.5 rounds to even), 191 at 20 and 255 at 30,
    // while levels below 10 map to 0.
    for (int i = 0; i < 256; i++) {
        C += std::rint(h[size_t(i)]);
        lut[size_t(i)] = lowByte(std::rint(double(f * float(C))));
    }
    // Level 0 always maps to 0, whatever its count.
    lut[0] = 0;
    cv::Mat dst = WholeImage(destination);
    applyLut(src, dst, lut);
    return 0;
}

double GCEHistogramEqualization(IplImage* source, IplImage* destination, IplImage* luminance, CvRect* region,
                                int colorOrder, double tailFraction, double strength, int edgeThreshold,
                                double tailAttenuation, double strengthScale, bool scaleChroma, double* meanDifference)
{
    double applied = strength;
    double mean = 0.0;
    auto makeLut = [&](const cv::Mat& Y, Lut& lut) {
        const int W = Y.cols, H = Y.rows;
        const double area = double(W) * H;
        if (area == 0) return false;

        std::array<double, 256> h{}, e{};
        double edges = 0, S = 0;
        for (int r = 0; r < H; r++) {
            const unsigned char* p = Y.ptr<unsigned char>(r);
            // Differences span two columns: each row gives W - 2 samples, each counted at the
            // level of its right-hand pixel, and an edge is a difference of at least
            // edgeThreshold.
            for (int x = 0; x + 2 < W; x++) {
                int v = p[x + 2];
                int d = std::abs(int(p[x + 2]) - int(p[x]));
                h[size_t(v)] += 1;
                if (d >= edgeThreshold) {
                    e[size_t(v)] += 1;
                    edges += 1;
                }
                S += d;
            }
        }
        // The mean divides by the full area, not by the H * (W - 2) samples.
        mean = S / area;
        // t is a uniform floor per level of at least 50, and A = 256 t is the total the table is
        // normalised to.
        const double t = std::max(edges / 256.0, 50.0);
        const double A = std::trunc(256.0 * t + 0.5);

        double B;
        double r = S == 0 ? 0.0 : S * strength / (area * strengthScale);
        // An r above 1 clips the blend B to 1, and the returned strength is lowered to the value
        // that makes r exactly 1.
        if (r > 1) {
            B = 1;
            applied = area * strengthScale / S;
        } else {
            B = r;
            applied = strength;
        }

        // c is tailFraction of the sampled count; lo and hi are the first levels from each end
        // where the running count reaches c. When no level does, lo stays 256 and hi stays -1, so
        // every level counts as tail.
        const double c = tailFraction * H * (W - 2);
        int lo = 256, hi = -1;
        double run = 0;
        for (int i = 0; i < 256; i++) {
            run += h[size_t(i)];
            if (run >= c) {
                lo = i;
                break;
            }
        }
        run = 0;
        for (int j = 255; j >= 0; j--) {
            run += h[size_t(j)];
            if (run >= c) {
                hi = j;
                break;
            }
        }

        double sum = 0;
        for (int k = 0; k < 256; k++) {
            // Each level weighs a blend of the flat floor and its edge count, with tails divided
            // by tailAttenuation + 1. With B = 0, t = 50 and no tails each level adds 50 to sum,
            // so lut[127] = rint(255 * 6400 / 12800) = 128, a near-identity ramp.
            double q = t * (1 - B) + B * e[size_t(k)];
            if (k < lo || k > hi) q *= 1 / (tailAttenuation + 1);
            sum += double(TruncToInt(q));
            lut[size_t(k)] = lowByte(std::rint(255 / A * sum));
        }
        lut[0] = 0;
        return true;
    };
    // On failure -1 is returned and meanDifference is left untouched.
    if (remapLuminance(source, destination, luminance, region, colorOrder, scaleChroma, makeLut) != 0) return -1.0;
    if (meanDifference != nullptr) *meanDifference = mean;
    return applied;
}

int FGLGHistogramEqualization(IplImage* source, IplImage* destination, IplImage* luminance, CvRect* region,
                              int colorOrder, double /*unused*/, int groupCount, bool scaleChroma)
{
    // At least two groups are needed to spread the levels between 0 and 255.
    if (groupCount < 2) return -1;
    auto makeLut = [&](const cv::Mat& Y, Lut& lut) {
        std::array<double, 256> h = levelHistogram(Y);
        std::vector<Group> groups;
        // Each occupied level starts as its own one-level group, in ascending order.
        for (int v = 0; v < 256; v++)
            if (h[size_t(v)] != 0) groups.push_back(Group{h[size_t(v)], v, v});
        // With groupCount or more levels, merging stops at groupCount - 1 groups, and fewer levels
        // stay unmerged. Levels 10, 20, 30, 40 with groupCount 3 merge down to 2 groups.
        if (groups.size() >= size_t(groupCount))
            while (groups.size() > size_t(groupCount) - 1) mergeSmallest(groups);
        // A single group leaves no spread to divide.
        const int G = int(groups.size());
        if (G < 2) return false;

        // s spaces the G groups evenly: G = 3 gives anchors at 0, 127.5 and 255.
        const double s = 255.0 / (G - 1);
        for (int v = 0; v < 256; v++) {
            int value;
            // Levels up to the first group's start map to 0, and those from the last group's end
            // on map to 255.
            if (v <= groups[0].left) {
                value = 0;
            } else if (v >= groups[size_t(G - 1)].right) {
                value = 255;
            } else {
                value = 0;
                for (int k = 0; k < G; k++) {
                    const Group& g = groups[size_t(k)];
                    if (v >= g.left && v <= g.right) {
                        if (g.left == g.right)
                            value = TruncToInt(s * k);
                        else
                            value = TruncToInt(s * (k - (g.right - v) / (g.right - g.left)));
                        break;
                    }
                    // A level in the gap between groups k and k + 1 takes group k's anchor.
                    if (k + 1 < G && v > g.right && v < groups[size_t(k + 1)].left) {
                        value = TruncToInt(s * k);
                        break;
                    }
                }
            }
            lut[size_t(v)] = lowByte(value);
        }
        return true;
    };
    return remapLuminance(source, destination, luminance, region, colorOrder, scaleChroma, makeLut);
}
