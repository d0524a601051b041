/*
 * Rates how much of the lower face is covered. Score builds an HSV skin map from the RGB image. It
 * compares the skin share of a lower band with that of an eye band, weighted by how well the two
 * middle halves mirror each other. When that first score is low and the lower band has little
 * skin, Score also takes colour measures and keeps the larger result. evaluate wraps the image
 * without copying it and turns any OpenCV exception into -1. The parser reads no attributes.
 */
#include "evaluators/AIQ_MaskLowerFaceCover.h"

#include "core/XMLIterator.h"
#include "image/ImageGetData.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

using namespace Quelix::Evaluators;

AIQ_MaskLowerFaceCover::AIQ_MaskLowerFaceCover()
{
    properties().setString("Name", "AIQ_MaskLowerFaceCover");
    properties().setFloating("Mask Lower Face Covering", 0.0);
}

AIQ_MaskLowerFaceCover::AIQ_MaskLowerFaceCover(const AIQ_MaskLowerFaceCover& other) : EvaluatorBase(other)
{
    resetThresholds();
}

AIQ_MaskLowerFaceCover* AIQ_MaskLowerFaceCover::create() { return new AIQ_MaskLowerFaceCover(); }
void AIQ_MaskLowerFaceCover::destroy() { delete this; }
AIQ_MaskLowerFaceCover* AIQ_MaskLowerFaceCover::clone() const { return new AIQ_MaskLowerFaceCover(*this); }

std::vector<double> getMinColorDistances(cv::Mat const& image, cv::Rect_<int> const& reference,
                                         cv::Rect_<int> const& test)
{
    // All ten bins stay -1 when either region does not have three channels or has no rows or
    // columns.
    std::vector<double> bins(10, -1.0);
    std::vector<cv::Mat> X, Y;
    cv::split(image(reference), X);
    if (X.size() != 3) return bins;
    cv::split(image(test), Y);
    if (Y.size() != 3) return bins;
    cv::Mat rows[3], columns[3];
    for (int k = 0; k < 3; ++k) {
        // rows[k] holds one mean per row of the reference (n values), and columns[k] holds one
        // mean per column of the test (m values).
        cv::reduce(X[size_t(k)], rows[k], 1, cv::REDUCE_AVG, CV_64F);
        cv::reduce(Y[size_t(k)], columns[k], 0, cv::REDUCE_AVG, CV_64F);
    }
    const int n = rows[0].rows, m = columns[0].cols;
    if (n == 0 || m == 0) return bins;
    int w = 0;
    for (int i = 0; i < n; ++i) {
        // w advances at most once per row and stops at 9. Example: n = 25 puts rows 0–1 in bin 0,
        // rows 2–3 in bin 1, and rows 18–24 in bin 9. When n < 10, n/10 is 0, so row i goes to bin
        // min(i + 1, 9) and bin 0 stays -1.
        if (w < 9 && i - (n / 10) * w >= n / 10) ++w;
        const double B = rows[0].at<double>(i), G = rows[1].at<double>(i), R = rows[2].at<double>(i);
        for (int j = 0; j < m; ++j) {
            const double B2 = columns[0].at<double>(j), G2 = columns[1].at<double>(j), R2 = columns[2].at<double>(j);
            // The means are truncated to integers, and >> 8 divides by 256. For 8-bit means the
            // distance stays below about 765, so the < 1000 test always passes. Each write
            // replaces the bin's previous value.
            const int64_t rmean = int64_t(std::trunc(R + R2)) / 2;
            const int64_t dR = int64_t(std::trunc(R2 - R)), dG = int64_t(std::trunc(G2 - G));
            const int64_t dB = int64_t(std::trunc(B2 - B));
            const double dist =
                std::sqrt(double(((dR * dR * (rmean + 512)) >> 8) + 4 * dG * dG + ((dB * dB * (767 - rmean)) >> 8)));
            if (dist < 1000.0) bins[size_t(w)] = dist;
        }
    }
    return bins;
}

namespace {
// Values are truncated toward zero and clamped to ±1e9, so x + width fits in an int. A NaN ends up
// as 1e9, which Inside then rejects.
cv::Rect_<int> Region(double x, double y, double width, double height)
{
    auto t = [](double v) { return int(std::max(-1e9, std::min(1e9, std::trunc(v)))); };
    return cv::Rect_<int>(t(x), t(y), t(width), t(height));
}

bool Inside(const cv::Rect_<int>& r, const cv::Mat& image)
{
    return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 && r.x + r.width <= image.cols &&
           r.y + r.height <= image.rows;
}

double MeanShare(const cv::Mat& map, const cv::Rect_<int>& r) { return cv::mean(map(r))[0] / 255.0; }

double Score(const cv::Mat& rgb, Point2D p2, Point2D p3)
{
    const double d = std::hypot(p2.x - p3.x, p2.y - p3.y);
    cv::Mat hsv, skin;
    cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
    // The skin test uses OpenCV's 8-bit hue scale (0–180): hue 0–20, saturation at least 48, value
    // at least 80. Two closings with the default 3×3 kernel then fill small gaps.
    cv::inRange(hsv, cv::Scalar(0, 48, 80), cv::Scalar(20, 255, 255), skin);
    cv::morphologyEx(skin, skin, cv::MORPH_CLOSE, cv::Mat(), cv::Point(-1, -1), 2);

    // Example: p3 = (100, 200) and d = 80 give E = (50, 176, 180, 32), L = (50, 256, 180, 40), M1
    // = (50, 212, 90, 56) and M2 = (140, 212, 90, 56).
    const cv::Rect_<int> E = Region(0.5 * p3.x, p3.y - 0.3 * d, d + p3.x, 0.4 * d);
    const cv::Rect_<int> L = Region(0.5 * p3.x, p3.y + 0.7 * d, d + p3.x, 0.5 * d);
    const cv::Rect_<int> M1 = Region(0.5 * p3.x, p3.y + 0.15 * d, 0.5 * (d + p3.x), 0.7 * d);
    const cv::Rect_<int> M2(M1.x + M1.width, M1.y, M1.width, M1.height);
    for (const cv::Rect_<int>* r : {&E, &L, &M1, &M2})
        if (!Inside(*r, rgb) || r->area() == 0) return -1.0;

    // a is the skin share of the lower band, b that of the eye band, and c the share of pixels
    // where the mirrored right half disagrees with the left half. Example: b = 0.8, a = 0.09 and c
    // = 0.2 give 0.5 × 0.64 = 0.32.
    const double a = MeanShare(skin, L), b = MeanShare(skin, E);
    cv::Mat mirrored, disagreement;
    cv::flip(skin(M2), mirrored, 1);
    cv::bitwise_xor(skin(M1), mirrored, disagreement);
    const double c = cv::mean(disagreement)[0] / 255.0;
    const double s0 = Clamp01(b - std::sqrt(a)) * std::min(1.0, (1.0 - c) * (1.0 - c));
    double s1 = 0.0;
    if (s0 < 0.6 && a < 0.5) {
        cv::Mat C;
        // getMinColorDistances reads channel 0 as blue, so the image is reordered to BGR first.
        cv::cvtColor(rgb, C, cv::COLOR_RGB2BGR);
        const double mx = (p2.x + p3.x) / 2.0, my = (p2.y + p3.y) / 2.0;
        const cv::Rect_<int> F = Region(mx - 0.08 * d, my - 0.6 * d, 0.16 * d, 0.6 * d);
        const cv::Rect_<int> K1 = Region(mx - 0.75 * d, my + 0.55 * d, 0.65 * d, 0.16 * d);
        const cv::Rect_<int> K2 = Region(mx + 0.1 * d, my + 0.55 * d, 0.65 * d, 0.16 * d);
        for (const cv::Rect_<int>* r : {&F, &K1, &K2})
            if (!Inside(*r, C)) return -1.0;
        std::vector<double> D1 = getMinColorDistances(C, F, K1), D2 = getMinColorDistances(C, F, K2);
        std::sort(D1.begin(), D1.end());
        std::sort(D2.begin(), D2.end());
        // Unfilled -1 bins sort first. Index 6 is the seventh smallest distance, and the smaller
        // of the two cheeks is kept. Example: 256 gives 0.35.
        const double cd = 0.7 * std::min(D1[6], D2[6]) / 512.0;
        cv::Scalar ME, SE, ML, SL;
        cv::meanStdDev(C(E), ME, SE);
        cv::meanStdDev(C(L), ML, SL);
        double spread = 0.0;
        for (int k = 0; k < 3; ++k) {
            // The factor max(0, 1 − SL) is nonzero only when the lower band's deviation is below
            // 1. A zero deviation uses SE directly in place of the ratio.
            const double ratio = SL[k] > 0.0 ? SE[k] / SL[k] : SE[k];
            spread = std::max(spread, std::max(0.0, 1.0 - SL[k]) * ratio);
        }
        const double sd = Clamp01(spread / 100.0);
        // Example: mean colours that differ by 51 in one channel only give 0.8 × 0.2 = 0.16.
        const double md =
            std::min(1.0, 0.8 *
                              std::sqrt((ME[0] - ML[0]) * (ME[0] - ML[0]) + (ME[1] - ML[1]) * (ME[1] - ML[1]) +
                                        (ME[2] - ML[2]) * (ME[2] - ML[2])) /
                              255.0);
        s1 = std::max(Clamp01(cd), std::max(sd, md));
    }
    return std::max(s0, s1);
}
}  // namespace

void AIQ_MaskLowerFaceCover::evaluate(AnnotatedImage const& image)
{
    const Array<Point2D>& points =
        AnnotationOf(image, "AIQ_MaskLowerFaceCover::evaluate - null annotation attached to the image",
                     "AIQ_MaskLowerFaceCover::evaluate - invalid annotation attached to the image");
    Require(points.getCount() >= 4, "AIQ_MaskLowerFaceCover::evaluate - invalid annotation attached to the image");
    double result = -1.0;
    // An image that is not 8-bit colour is reported as -1 instead of raising an error, unlike a
    // bad annotation.
    if (image.isValid() && image.getFormat() == Image::FORMAT_8U && image.getChannelCount() == 3) {
        const cv::Mat rgb(int(image.getHeight()), int(image.getWidth()), CV_8UC3,
                          const_cast<void*>(ImageGetData::getData<void>(image.getFormat(), image.getIplImage())),
                          image.getStride());
        try {
            result = Score(rgb, points[2], points[3]);
        } catch (const cv::Exception&) {
            result = -1.0;
        }
    }
    properties().setFloating("Mask Lower Face Covering", result);
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_MaskLowerFaceCover(IXMLIterator& it, void*)
{
    RequireElement(it, "AIQ_MaskLowerFaceCover", "parseAIQ_MaskLowerFaceCover - AIQ_MaskLowerFaceCover tag expected!");
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(AIQ_MaskLowerFaceCover::create());
}
