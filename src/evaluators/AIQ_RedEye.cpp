/*
 * Counts strongly red pixels near each eye centre. GetRedEyeScore converts one patch to HSL
 * doubles and tests each pixel of a small window against a hue-dependent saturation threshold.
 * evaluate leaves patch cutting and the choice of the worse eye to WorseEyeMeasure, records the
 * eye index layout it reports, and maps the count through EyeToleranceScore. The parser replaces
 * the constructor's tolerance of 10 with redeye_tolerance, which defaults to 4.
 */
#include "evaluators/AIQ_RedEye.h"

#include "core/XMLIterator.h"
#include "evaluators/EyePatches.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace Quelix::Evaluators;

AIQ_RedEye::AIQ_RedEye()
{
    properties().setString("Name", "AIQ_RedEye");
    properties().setFloating("RedEye Score", 0.0);
    getThresholds().setFloating("RedEye Score", 10.0);
}

AIQ_RedEye* AIQ_RedEye::create() { return new AIQ_RedEye(); }
void AIQ_RedEye::destroy() { delete this; }
AIQ_RedEye* AIQ_RedEye::clone() const { return new AIQ_RedEye(*this); }

bool AIQ_RedEye::getResult() const { return property("RedEye Score") < threshold("RedEye Score"); }

double AIQ_RedEye::GetRedEyeScore(Image const& patch, Point2D eye, int offset)
{
    AutoIObjectPtr<Image> hsl(Image::create());
    RGB2HSL(*hsl, patch, 0.0);
    const int w = int(hsl->getWidth()), h = int(hsl->getHeight());
    const double column = std::floor(eye.x - double(offset));
    // Clamping to ±1e6 keeps the int conversion in range for far-off eye positions.
    const int cx = column < -1e6 ? -1000000 : (column > 1e6 ? 1000000 : int(column));
    const int cy = h / 2;
    const char* base = static_cast<const char*>(
        ImageGetData::getData<void>(hsl->getFormat(), static_cast<const IplImage*>(hsl->getIplImage())));
    int count = 0;
    // The window runs from 5 below to 3 above the centre on both axes, giving up to 9 × 9 pixels
    // clipped to the patch. Example: h = 20 gives rows 5 to 13.
    for (int y = std::max(cy - 5, 0); y <= std::min(cy + 3, h - 1); ++y) {
        const double* row = reinterpret_cast<const double*>(base + size_t(y) * hsl->getStride());
        for (int x = std::max(cx - 5, 0); x <= std::min(cx + 3, w - 1); ++x) {
            const double Hu = row[3 * x], S = row[3 * x + 1], L = row[3 * x + 2];
            double t;
            // Each parabola is lowest near L = 0.5, so mid-lightness pixels need the least
            // saturation. Example for the first: L = 0.5 needs S > 0.098, while L = 0.2 needs S >
            // 0.630. Hues from 0.0234375 up to 0.046875 are never counted.
            if (Hu > 0.796875)
                t = 5.9136 * L * L - 5.9136 * L + 1.5761;
            else if (Hu < 0.0234375)
                t = 28.4178 * L * L - 28.7775 * L + 7.5343;
            else if (Hu < 0.046875)
                continue;
            else
                t = 44.3733 * L * L - 44.3733 * L + 11.484;
            if (S > t) ++count;
        }
    }
    return double(count);
}

void AIQ_RedEye::evaluate(AnnotatedImage const& image)
{
    const Array<Point2D>& points = AnnotationOf(image, "AIQ_RedEye::evaluate - null annotation attached to the image",
                                                "AIQ_RedEye::evaluate - invalid annotation attached to the image");
    EyeLayout layout;
    double m = 0.0;
    // An unknown layout reports -1 and leaves the recorded eye indices unchanged.
    if (!WorseEyeMeasure(image, points, 0.2, 1.4, &GetRedEyeScore, layout, m)) {
        properties().setFloating("RedEye Score", -1.0);
        return;
    }
    leftEyeFirstIndex_ = layout.leftEyeFirstIndex;
    rightEyeFirstIndex_ = layout.rightEyeFirstIndex;
    properties().setFloating("RedEye Score", EyeToleranceScore(m, threshold("RedEye Score")));
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_RedEye(IXMLIterator& it, void*)
{
    RequireElement(it, "AIQ_RedEye", "parseAIQ_RedEye - AIQ_RedEye tag expected!");
    AutoIObjectPtr<AIQ_RedEye> e(AIQ_RedEye::create());
    e->getThresholds().setFloating("RedEye Score",
                                   it.getOptionalDoubleAttribute("redeye_tolerance", 4.0, -DBL_MAX, DBL_MAX));
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
