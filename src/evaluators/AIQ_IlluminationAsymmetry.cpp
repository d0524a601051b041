/*
 * Measures how differently the two halves of a grey image are lit, by comparing the grey-level
 * histograms of blocks that sit at the same place in each half. The constructor seeds default
 * thresholds, and the parser overwrites all six because each attribute is required. evaluate reads
 * them back, visits every block of the first half, pairs it with the block shifted by half the
 * width (or half the height), and averages the histogram distances. getResult then compares that
 * average with the threshold of the same name.
 */
#include "evaluators/AIQ_IlluminationAsymmetry.h"

#include "core/XMLIterator.h"
#include "image/ImageGetData.h"

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <climits>
#include <cmath>

using namespace Quelix::Evaluators;

AIQ_IlluminationAsymmetry::AIQ_IlluminationAsymmetry()
{
    properties().setString("Name", "AIQ_IlluminationAsymmetry");
    properties().setFloating("Illumination Asymmetry", 0.0);
    IBag& t = getThresholds();
    // These defaults only matter for an evaluator made by create(). parseAIQ_IlluminationAsymmetry
    // sets every one of them from attributes.
    t.setIntegral("block_size", 16);
    t.setIntegral("symmetry_flag", 0);
    t.setIntegral("dist_type", 0);
    t.setFloating("norm_min", 0.0);
    t.setFloating("norm_max", 0.0);
    t.setIntegral("norm_flag", 0);
}

AIQ_IlluminationAsymmetry* AIQ_IlluminationAsymmetry::create() { return new AIQ_IlluminationAsymmetry(); }
void AIQ_IlluminationAsymmetry::destroy() { delete this; }
AIQ_IlluminationAsymmetry* AIQ_IlluminationAsymmetry::clone() const { return new AIQ_IlluminationAsymmetry(*this); }

bool AIQ_IlluminationAsymmetry::getResult() const
{
    return property("Illumination Asymmetry") > threshold("Illumination Asymmetry");
}

namespace {
// The normalised 256-bin histogram (range 0 .. 255, upper bound exclusive) of a block.
cv::Mat BlockHistogram(const cv::Mat& grey, int x, int y, int size)
{
    const cv::Mat block = grey(cv::Rect(x, y, size, size));
    const int channels[] = {0};
    const int bins[] = {256};
    // With the upper bound 255 excluded, pixels of value 255 fall outside every bin and are not
    // counted.
    const float range[] = {0.0f, 255.0f};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&block, 1, channels, cv::Mat(), hist, 1, bins, ranges, true, false);
    const double sum = cv::sum(hist)[0];
    // A block made only of 255 pixels has an all-zero histogram, so it is left unscaled rather
    // than divided by zero.
    if (std::fabs(sum) >= DBL_EPSILON) hist *= 1.0 / sum;
    return hist;
}
}  // namespace

void AIQ_IlluminationAsymmetry::evaluate(AnnotatedImage const& image)
{
    Require(image.isValid() && image.getFormat() == Image::FORMAT_8U && image.getChannelCount() == 1,
            "AIQ_IlluminationAsymmetry::evaluate - the image must be 8-bit with one channel");
    const double normMin = threshold("norm_min"), normMax = threshold("norm_max");
    const int bs = thresholdInt("block_size"), symmetry = thresholdInt("symmetry_flag");
    const int distance = thresholdInt("dist_type"), normalise = thresholdInt("norm_flag");
    const int W = int(image.getWidth()), H = int(image.getHeight());
    int limitX, limitY, dx, dy;
    // Flag 0 pairs the left half with the right half; any other value pairs the top half with the
    // bottom half. Example: W = 101 gives limitX = 50 and dx = 50, so partner blocks start at x +
    // 50 and column 100 is never read.
    if (symmetry == 0) {
        limitX = int(W * 0.5);
        limitY = H;
        dx = int(W * 0.5);
        dy = 0;
    } else {
        limitX = W;
        limitY = int(H * 0.5);
        dx = 0;
        dy = int(H * 0.5);
    }
    // The Mat wraps the image's own pixels without copying them, using the image stride as the row
    // step.
    const cv::Mat grey(H, W, CV_8UC1,
                       const_cast<void*>(ImageGetData::getData<void>(image.getFormat(), image.getIplImage())),
                       image.getStride());
    double sum = 0.0;
    long count = 0;
    // A block size below 1 would never advance: no pair fits.
    if (bs >= 1) {
        // The strict < keeps the partner block inside the image, but it also drops a block that
        // would end exactly at the limit. Example: W = 64, bs = 16 gives limitX = 32, so only x =
        // 0 runs, because 16 + 16 < 32 fails.
        for (int x = 0; x + bs < limitX; x += bs) {
            for (int y = 0; y + bs < limitY; y += bs) {
                const cv::Mat a = BlockHistogram(grey, x, y, bs);
                const cv::Mat b = BlockHistogram(grey, x + dx, y + dy, bs);
                // An unknown dist_type leaves -1. That value is not summed but is still counted,
                // so the mean becomes 0.
                double value = -1.0;
                if (distance == 0)
                    value = cv::compareHist(a, b, cv::HISTCMP_BHATTACHARYYA);
                else if (distance == 2)
                    value = cv::compareHist(a, b, cv::HISTCMP_INTERSECT);
                else if (distance == 1)
                    value = cv::compareHist(a, b, cv::HISTCMP_CHISQR);
                if (value > 0.0) sum += value;
                ++count;
            }
        }
    }
    // The mean is -1 when no pair of blocks fit, for example when bs is at least half the width.
    const double mean = count > 0 ? sum / double(count) : -1.0;
    double result;
    if (normalise != 0) {
        const double d = normMax - normMin;
        if (d == 0.0) {
            result = -1.0;
        } else {
            // Example: norm_min 0.1, norm_max 0.5 and a mean of 0.3 give 0.2 / 0.4 = 0.5.
            result = MaxNum(mean - normMin, 0.0) / d;
            // This catches a negative or NaN quotient, for example when norm_max lies below
            // norm_min.
            if (!(result >= 0.0)) result = -1.0;
        }
    } else {
        result = mean >= 0.0 ? mean : -1.0;
    }
    properties().setFloating("Illumination Asymmetry", result);
}

// All six attributes are required. A block_size of 0 passes the range check but makes evaluate
// skip every block and report -1.
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_IlluminationAsymmetry(IXMLIterator& it, void*)
{
    RequireElement(it, "AIQ_IlluminationAsymmetry",
                   "AIQ_IlluminationAsymmetry - AIQ_IlluminationAsymmetry tag expected!");
    AutoIObjectPtr<AIQ_IlluminationAsymmetry> e(AIQ_IlluminationAsymmetry::create());
    const int bs = it.getRequiredIntAttribute("block_size", 0, INT_MAX);
    const int symmetry = it.getRequiredIntAttribute("symmetry_flag", 0, INT_MAX);
    const int distance = it.getRequiredIntAttribute("dist_type", 0, INT_MAX);
    const double normMin = it.getRequiredDoubleAttribute("norm_min", 0.0, DBL_MAX);
    const double normMax = it.getRequiredDoubleAttribute("norm_max", 0.0, DBL_MAX);
    const int normalise = it.getRequiredIntAttribute("norm_flag", 0, INT_MAX);
    IBag& t = e->getThresholds();
    t.setIntegral("block_size", bs);
    t.setIntegral("symmetry_flag", symmetry);
    t.setIntegral("dist_type", distance);
    t.setFloating("norm_min", normMin);
    t.setFloating("norm_max", normMax);
    t.setIntegral("norm_flag", normalise);
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
