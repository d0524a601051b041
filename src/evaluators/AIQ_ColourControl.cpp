/*
 * Scores how many pixels of a masked region have a hue, saturation and lightness combination
 * counted as unnatural. The parser stores six required integer limits and a tolerance in the
 * thresholds and, when the element has a child, parses an image transformer from it and hands it
 * to setMask. evaluate converts the image to HSL, passes it through that transformer, classifies
 * each pixel and stores a score clamped at 0 that getResult compares with the tolerance. clone and
 * evaluate both require the transformer to have been set.
 */
#include "evaluators/AIQ_ColourControl.h"

#include "core/XMLIterator.h"
#include "features/XML_IA_Parser.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"

#include <cfloat>
#include <climits>
#include <cstdint>

using namespace Quelix::Evaluators;

AIQ_ColourControl::AIQ_ColourControl()
{
    properties().setString("Name", "AIQ_ColourControl");
    properties().setFloating("Unnatural Score", 0.0);
}

AIQ_ColourControl* AIQ_ColourControl::create() { return new AIQ_ColourControl(); }
void AIQ_ColourControl::destroy() { delete this; }

AIQ_ColourControl* AIQ_ColourControl::clone() const
{
    Require(mask_.get() != nullptr, kNullPointer);
    return new AIQ_ColourControl(*this);
}

void AIQ_ColourControl::setMask(AutoIObjectPtr<IImageTransformer> mask)
{
    mask_.reset(mask, "AIQ_ColourControl::setMask - Invalid IImageTransformer");
}

// Passes when the score is below the tolerance; both live under "Unnatural Score", one as a
// property and one as a threshold.
bool AIQ_ColourControl::getResult() const { return property("Unnatural Score") < threshold("Unnatural Score"); }

void AIQ_ColourControl::evaluate(AnnotatedImage const& image)
{
    Require(image.isValid() && image.getChannelCount() == 3, "AIQ_ColourControl - Invalid image format");
    // Integer limits are mapped onto the [0, 1] channel scale by dividing by 256; a limit of 64
    // becomes 0.25.
    const double lumLow = thresholdInt("luminance_lower_limit") / 256.0;
    const double hueLow = thresholdInt("hue_lower_limit") / 256.0;
    const double hueUp = thresholdInt("hue_upper_limit") / 256.0;
    const double hueYellow = thresholdInt("hue_yellow_limit") / 256.0;
    const double hueRed = thresholdInt("hue_red_limit") / 256.0;
    const double satUp = thresholdInt("saturation_upper_limit") / 256.0;
    const double tolerance = threshold("Unnatural Score");

    AutoIObjectPtr<Image> hsl(Image::create());
    RGB2HSL(*hsl, image, 0.0);
    Require(mask_.get() != nullptr, kNullPointer);
    AutoIObjectPtr<Image> masked = mask_->applyTransform(*hsl);
    Require(masked.get() != nullptr && masked->isValid(), kNullPointer);
    Require(masked->getFormat() == Image::FORMAT_64F && masked->getChannelCount() == 3,
            "AIQ_ColourControl - Invalid image format");

    const char* base = static_cast<const char*>(
        ImageGetData::getData<void>(masked->getFormat(), static_cast<const IplImage*>(masked->getIplImage())));
    uint64_t total = 0, unnatural = 0;
    for (unsigned y = 0; y < masked->getHeight(); ++y) {
        const double* row = reinterpret_cast<const double*>(base + size_t(y) * masked->getStride());
        for (unsigned x = 0; x < masked->getWidth(); ++x) {
            const double H = row[3 * x], S = row[3 * x + 1], L = row[3 * x + 2];
            // Pixels whose three channels sum to zero or less, or to NaN, are left out of total
            // altogether.
            if (!(H + S + L > 0.0)) continue;
            ++total;
            // Pixels no lighter than the lower luminance limit count in total but never as
            // unnatural.
            if (!(L > lumLow)) continue;
            bool bad;
            // A hue strictly between the lower and upper limits is always unnatural; above the
            // yellow limit, saturation is compared with a quadratic in lightness (at L = 0.5 the
            // curve is 0.5); otherwise only a hue below the red limit with saturation above its
            // limit counts.
            if (hueLow < H && H < hueUp)
                bad = true;
            else if (H > hueYellow)
                bad = S > (L * L) * 5.12 - L * 5.12 + 1.78;
            else
                bad = H < hueRed && S > satUp;
            if (bad) ++unnatural;
        }
    }
    // A share of 0.1 with tolerance 0.25 gives 1 - 0.1 x 0.5 / 0.25 = 0.8; a share of twice the
    // tolerance reaches 0, and anything lower is clamped to 0.
    const double score = (double(unnatural) / double(total)) * (-0.5 / tolerance) + 1.0;
    properties().setFloating("Unnatural Score", score > 0.0 ? score : 0.0);
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_ColourControl(IXMLIterator& it, void* context)
{
    RequireElement(it, "AIQ_ColourControl", "parseAIQ_ColourControl - AIQ_ColourControl tag expected!");
    AutoIObjectPtr<AIQ_ColourControl> e(AIQ_ColourControl::create());
    static const char* const names[] = {"luminance_lower_limit", "hue_lower_limit", "hue_upper_limit",
                                        "hue_yellow_limit",      "hue_red_limit",   "saturation_upper_limit"};
    int values[6];
    for (int i = 0; i < 6; ++i) values[i] = it.getRequiredIntAttribute(names[i], INT_MIN, INT_MAX);
    const double tolerance = it.getRequiredDoubleAttribute("unnatural_tolerance", -DBL_MAX, DBL_MAX);
    for (int i = 0; i < 6; ++i) e->getThresholds().setIntegral(names[i], values[i]);
    e->getThresholds().setFloating("Unnatural Score", tolerance);
    // The transformer is parsed inside the child element; leave runs on both the normal and the
    // throwing path so the iterator returns to the evaluator's level either way.
    if (it.enter()) {
        AutoIObjectPtr<IImageTransformer> mask;
        try {
            mask = parseIT(it, context);
        } catch (...) {
            it.leave();
            throw;
        }
        it.leave();
        Require(mask.get() != nullptr, "parseAIQ_ColourControl - invalid IImageTranformer provided");
        e->setMask(mask);
    }
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
