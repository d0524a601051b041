/*
 * Finds saturated highlights in the masked image. The mask transformer is applied first, then the
 * result is thresholded at saturation_threshold and its 8-connected regions are labelled. The size
 * of the largest region and the number of regions larger than min_dim_highlights each give a
 * linearly falling term, and the score is the smaller one. The parser attaches a mask only when a
 * child element is present, but clone and evaluate both require one.
 */
#include "evaluators/AIQ_Saturation.h"

#include "core/XMLIterator.h"
#include "features/XML_IA_Parser.h"
#include "image/ImageGetData.h"
#include "image/ThresholdLabeling.h"

#include <cfloat>
#include <cstdint>
#include <vector>

using namespace Quelix::Evaluators;

AIQ_Saturation::AIQ_Saturation()
{
    IBag& p = properties();
    p.setString("Name", "AIQ_Saturation");
    p.setIntegral("Num Saturated", 0);
    p.setIntegral("Num Highlights", 0);
    p.setIntegral("Saturation Score", 0);
    IBag& t = getThresholds();
    t.setFloating("saturation_threshold", 245.0);
    t.setIntegral("max_saturated", 300);
    t.setIntegral("min_dim_highlights", 50);
    t.setIntegral("max_num_highlights", 3);
}

AIQ_Saturation* AIQ_Saturation::create() { return new AIQ_Saturation(); }
void AIQ_Saturation::destroy() { delete this; }

AIQ_Saturation* AIQ_Saturation::clone() const
{
    Require(mask_.get() != nullptr, kNullPointer);
    return new AIQ_Saturation(*this);
}

void AIQ_Saturation::setMask(AutoIObjectPtr<IImageTransformer> mask)
{
    mask_.reset(mask, "AIQ_Saturation::setMask - Invalid IImageTransformer");
}

bool AIQ_Saturation::getResult() const
{
    // True only when both the largest region and the number of highlights exceed their limits.
    return getProperties().getIntegral("Num Saturated") > thresholdInt("max_saturated") &&
           getProperties().getIntegral("Num Highlights") > thresholdInt("max_num_highlights");
}

void AIQ_Saturation::evaluate(AnnotatedImage const& image)
{
    Require(mask_.get() != nullptr, kNullPointer);
    AutoIObjectPtr<Image> masked = mask_->applyTransform(image);
    Require(masked.get() != nullptr && masked->isValid(), kNullPointer);
    const unsigned W = masked->getWidth(), H = masked->getHeight();
    Require(W == image.getWidth() && H == image.getHeight(),
            "AIQ_Saturation::evaluate - the mask must keep the image's size");
    AutoIObjectPtr<Image> clipped(Image::create());
    clipped->recreate(W, H, Image::FORMAT_8U, 1);
    // ThresholdImage fills clipped from masked at saturation_threshold. BW_Labeling then numbers
    // the 8-connected regions and returns their count n.
    ThresholdImage(*clipped, *masked, threshold("saturation_threshold"), 1, 255, 0, 0, 0, 0, 0, 0, false);
    AutoIObjectPtr<Image> labels(Image::create());
    const unsigned n = BW_Labeling(*labels, *clipped, LABELING_8_CONNECTED, nullptr);
    int largest = 0, highlights = 0;
    if (n >= 1) {
        // sizes is indexed by label, and slot 0 is unused. Pixels with labels outside 1..n are
        // skipped.
        std::vector<int64_t> sizes(size_t(n) + 1, 0);
        const char* base = static_cast<const char*>(
            ImageGetData::getData<void>(labels->getFormat(), static_cast<const IplImage*>(labels->getIplImage())));
        for (unsigned y = 0; y < H; ++y) {
            const int* row = reinterpret_cast<const int*>(base + size_t(y) * labels->getStride());
            for (unsigned x = 0; x < W; ++x)
                if (row[x] > 0 && unsigned(row[x]) <= n) ++sizes[size_t(row[x])];
        }
        const int minimum = thresholdInt("min_dim_highlights");
        // Example: region sizes 40, 60 and 120 with a minimum of 50 give largest = 120 and
        // highlights = 2. A region of exactly 50 pixels would not count.
        for (unsigned k = 1; k <= n; ++k) {
            if (sizes[k] > largest) largest = int(sizes[k]);
            if (sizes[k] > minimum) ++highlights;
        }
    }
    // Example: max_saturated 300 and max_num_highlights 3 give a = 1 − 120/600 = 0.8 and k = 1 −
    // 2/6 ≈ 0.667, so the score is 0.667.
    const double perPixel = 0.5 / double(thresholdInt("max_saturated"));
    const double perBlob = 0.5 / double(thresholdInt("max_num_highlights"));
    double a = 1.0 - largest * perPixel, k = 1.0 - highlights * perBlob;
    a = a > 0.0 ? a : 0.0;  // a term that is not a number counts as 0
    k = k > 0.0 ? k : 0.0;
    IBag& p = properties();
    p.setIntegral("Num Saturated", largest);
    p.setIntegral("Num Highlights", highlights);
    p.setFloating("Saturation Score", a < k ? a : k);
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Saturation(IXMLIterator& it, void* context)
{
    RequireElement(it, "AIQ_Saturation", "parseAIQ_Saturation - AIQ_Saturation tag expected!");
    AutoIObjectPtr<AIQ_Saturation> e(AIQ_Saturation::create());
    const double level = it.getOptionalDoubleAttribute("saturation_threshold", 245.0, -DBL_MAX, DBL_MAX);
    // The unsigned values are stored as int thresholds.
    const unsigned maxSaturated = it.getOptionalUIntAttribute("max_saturated", 300, 0, 4294967295u);
    const unsigned minDim = it.getOptionalUIntAttribute("min_dim_highlights", 50, 0, 4294967295u);
    const unsigned maxCount = it.getOptionalUIntAttribute("max_num_highlights", 3, 0, 4294967295u);
    IBag& t = e->getThresholds();
    t.setFloating("saturation_threshold", level);
    t.setIntegral("max_saturated", int(maxSaturated));
    t.setIntegral("min_dim_highlights", int(minDim));
    t.setIntegral("max_num_highlights", int(maxCount));
    // Without a child element no mask is set, and a later evaluate or clone then fails its
    // Require.
    if (it.enter()) {
        AutoIObjectPtr<IImageTransformer> mask;
        try {
            mask = parseIT(it, context);
        } catch (...) {
            it.leave();
            throw;
        }
        it.leave();
        Require(mask.get() != nullptr, "parseAIQ_Saturation - invalid IImageTranformer provided");
        e->setMask(mask);
    }
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
