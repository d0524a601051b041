/*
 * Measures exposure and grey-level spread of a region produced by the evaluator's image
 * transformer. The parser stores required limits, optional brightness weights c1 to c3 and, from a
 * child element, the transformer passed to setMask. evaluate applies the transformer, builds a
 * 256-bin histogram, and from it derives exposure shares, the number of occupied levels, a mean
 * trimmed at both ends and a brightness score, all written to properties. getResult combines the
 * two exposure shares with the occupied-level count.
 */
#include "evaluators/AIQ_Dynamics.h"

#include "core/XMLIterator.h"
#include "features/XML_IA_Parser.h"
#include "image/ImageGetData.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

using namespace Quelix::Evaluators;

AIQ_Dynamics::AIQ_Dynamics()
{
    IBag& p = properties();
    p.setString("Name", "IQ_Dynamics");
    p.setFloating("High Exposure", 0.0);
    p.setFloating("Low Exposure", 0.0);
    p.setIntegral("Bins Count", 0);
    p.setFloating("Dynamic Range", 0.0);
    p.setFloating("Brightness Score", 0.0);
    p.setFloating("Average Brightness", 0.0);
    p.setFloating("Brightness High Enough", 0.0);
    IBag& t = getThresholds();
    t.setIntegral("High Threshold Value", 235);
    t.setIntegral("Low Threshold Value", 20);
    t.setFloating("Percentage", 0.1);
    t.setIntegral("Bins Count", 128);
}

AIQ_Dynamics* AIQ_Dynamics::create() { return new AIQ_Dynamics(); }
void AIQ_Dynamics::destroy() { delete this; }

AIQ_Dynamics* AIQ_Dynamics::clone() const
{
    Require(mask_.get() != nullptr, kNullPointer);
    return new AIQ_Dynamics(*this);
}

void AIQ_Dynamics::setMask(AutoIObjectPtr<IImageTransformer> mask)
{
    mask_.reset(mask, "AIQ_Dynamics::setMask - Invalid IImageTransformer");
}

// Passes only when both exposure shares are below Percentage and the occupied levels strictly
// exceed the configured minimum; 128 occupied levels against a minimum of 128 fail.
bool AIQ_Dynamics::getResult() const
{
    const double percentage = threshold("Percentage");
    return property("High Exposure") < percentage && property("Low Exposure") < percentage &&
           getProperties().getIntegral("Bins Count") > getThresholds().getIntegral("Bins Count");
}

void AIQ_Dynamics::evaluate(AnnotatedImage const& image)
{
    const unsigned char hi = static_cast<unsigned char>(thresholdInt("High Threshold Value"));
    const unsigned char lo = static_cast<unsigned char>(thresholdInt("Low Threshold Value"));
    Require(mask_.get() != nullptr, kNullPointer);
    AutoIObjectPtr<Image> region = mask_->applyTransform(image);
    Require(region.get() != nullptr && region->isValid(), kNullPointer);
    Require(region->getFormat() == Image::FORMAT_8U && region->getChannelCount() == 1,
            "AIQ_Dynamics::evaluate - the transformed image must be 8-bit with one channel");
    const int W = int(region->getWidth()), H = int(region->getHeight());
    const unsigned char* pixels = ImageGetData::getData<unsigned char>(region->getFormat(), region->getIplImage());
    const size_t stride = region->getStride();

    // Exposure counts over the non-zero pixels, and the 256-bin histogram.
    uint64_t n = 0, nHigh = 0, nLow = 0;
    uint32_t bins[256] = {};
    for (int y = 0; y < H; ++y) {
        const unsigned char* row = pixels + size_t(y) * stride;
        for (int x = 0; x < W; ++x) {
            const unsigned char p = row[x];
            // Every pixel, zero included, enters the histogram, but only non-zero pixels enter n
            // and the exposure counts.
            ++bins[p];
            if (p == 0) continue;
            ++n;
            // Comparisons are strict: with the defaults 235 and 20, levels 236 to 255 count as
            // high and 1 to 19 as low.
            if (p > hi) ++nHigh;
            if (p < lo) ++nLow;
        }
    }
    const double highExposure = double(nHigh) / double(n);
    const double lowExposure = double(nLow) / double(n);

    // Pixels the mask zeroed do not count as black pixels.
    if (const IT_ImageMasker* masker = dynamic_cast<const IT_ImageMasker*>(mask_.get()))
        bins[0] = uint32_t(bins[0] - masker->maskedPixels());

    // occupied counts the non-empty levels; weighted, accumulated in float, gives the histogram's
    // mean grey level.
    int occupied = 0;
    uint64_t total = 0;
    float weighted = 0.0f;
    for (int j = 0; j < 256; ++j) {
        if (bins[j] == 0) continue;
        ++occupied;
        total += bins[j];
        weighted += float(j) * float(bins[j]);
    }
    const float mean = weighted / float(total);

    // Range bounds: the first level from each end (2 .. 253) past 0.002 % of the pixels.
    const double P = double(int64_t(W) * int64_t(H));
    int L = 0, U = 0;
    uint64_t sum = 0;
    // Levels 0, 1, 254 and 255 are never bounds. For 100 x 100 pixels the cut 0.00002 x 10000 =
    // 0.2 takes the first level holding any pixel; at 1000 x 1000 the running sum must pass 20. L
    // and U stay 0 if no level qualifies.
    for (int k = 2; k <= 253; ++k) {
        sum += bins[k];
        if (double(sum) / P > 0.00002) {
            L = k;
            break;
        }
    }
    sum = 0;
    for (int k = 253; k >= 2; --k) {
        sum += bins[k];
        if (double(sum) / P > 0.00002) {
            U = k;
            break;
        }
    }
    int64_t A = 0, C = 0;
    // The trimmed sums cover levels L to U - 1; when no L < U pair exists, A and C stay zero.
    if (L < U) {
        for (int k = L; k < U; ++k) {
            A += bins[k];
            C += int64_t(k) * bins[k];
        }
    }

    // occupied / 256, not a mean grey level: 128 occupied levels give 0.5.
    const double averageBrightness = occupied * 0.00390625;
    // log2 of the occupied levels: 128 levels give 7 bits, stored below as Dynamic Range 0.07.
    const double bits = std::log(double(occupied)) / 0.6931471805599453;
    double highEnough;
    // Piecewise-linear and continuous: mean 50 gives 0.58 from both pieces, mean 100 gives 0.58 +
    // 50 x 0.42 / 75 = 0.86, and 125 reaches 1.
    if (mean > 125.0f)
        highEnough = 1.0;
    else if (mean > 50.0f)
        highEnough = (double(mean) - 50.0) * ((1.0 - 0.58) / 75.0) + 0.58;
    else
        highEnough = double(mean) * 0.0116;
    // These weights are set only by the parser's optional attributes, each defaulting to 0.
    const double c1 = threshold("Brightness c1"), c2 = threshold("Brightness c2"), c3 = threshold("Brightness c3");
    const double m = double(C) / double(A);
    // The c2 term grows with each bit beyond 6; the c3 term peaks at a trimmed mean of 128 and
    // falls to 0 at 0 or 256. Bits 7 and m = 100 give c1 + 0.5 c2 + 0.78 c3, then held to [0, 1]
    // below.
    const double score = c1 + (bits - 6.0) * c2 * 0.5 + (128.0 - std::fabs(128.0 - m)) * c3 * 0.0078125;

    IBag& p = properties();
    p.setFloating("High Exposure", highExposure);
    p.setFloating("Low Exposure", lowExposure);
    p.setIntegral("Bins Count", occupied);
    p.setFloating("Average Brightness", averageBrightness);
    p.setFloating("Dynamic Range", bits / 100.0);
    p.setFloating("Brightness High Enough", highEnough);
    p.setFloating("Brightness Score", MaxNum(0.0, MinNum(score, 1.0)));
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Dynamics(IXMLIterator& it, void* context)
{
    RequireElement(it, "AIQ_Dynamics", "parseAIQ_Dynamics - AIQ_Dynamics tag expected!");
    AutoIObjectPtr<AIQ_Dynamics> e(AIQ_Dynamics::create());
    const int hi = it.getRequiredIntAttribute("high_value_threshold", INT_MIN, INT_MAX);
    const int lo = it.getRequiredIntAttribute("low_value_threshold", INT_MIN, INT_MAX);
    const int bins = it.getRequiredIntAttribute("min_bins_count", INT_MIN, INT_MAX);
    const double percentage = it.getRequiredDoubleAttribute("percentage_threshold", -DBL_MAX, DBL_MAX);
    const double c1 = it.getOptionalDoubleAttribute("brightness_c1", 0.0, -DBL_MAX, DBL_MAX);
    const double c2 = it.getOptionalDoubleAttribute("brightness_c2", 0.0, -DBL_MAX, DBL_MAX);
    const double c3 = it.getOptionalDoubleAttribute("brightness_c3", 0.0, -DBL_MAX, DBL_MAX);
    IBag& t = e->getThresholds();
    t.setIntegral("High Threshold Value", hi);
    t.setIntegral("Low Threshold Value", lo);
    t.setFloating("Percentage", percentage);
    t.setIntegral("Bins Count", bins);
    t.setFloating("Brightness c1", c1);
    t.setFloating("Brightness c2", c2);
    t.setFloating("Brightness c3", c3);
    if (it.enter()) {
        AutoIObjectPtr<IImageTransformer> mask;
        try {
            mask = parseIT(it, context);
        } catch (...) {
            it.leave();
            throw;
        }
        it.leave();
        Require(mask.get() != nullptr, "parseAIQ_Dynamics - invalid IImageTranformer provided");
        e->setMask(mask);
    }
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
