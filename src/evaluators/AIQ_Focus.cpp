/*
 * Estimates sharpness from the Fourier spectrum of the image's first channel. evaluate fills a
 * zeroed two-channel float image with that channel, transforms it and sums spectrum magnitudes
 * over one quadrant, also summing separately those inside a disc whose radius is "Freq Cut" times
 * half the width. "Focus" is 1 minus the inside share, and getResult passes when it exceeds the
 * threshold.
 */
#include "evaluators/AIQ_Focus.h"

#include "core/XMLIterator.h"
#include "image/ImageCopy.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"

#include <cfloat>
#include <cmath>
#include <cstring>

using namespace Quelix::Evaluators;

AIQ_Focus::AIQ_Focus()
{
    properties().setString("Name", "AIQ_Focus");
    properties().setFloating("Focus", 0.0);
    getThresholds().setFloating("Focus", 0.55);
    getThresholds().setFloating("Freq Cut", 0.125);
}

AIQ_Focus* AIQ_Focus::create() { return new AIQ_Focus(); }
void AIQ_Focus::destroy() { delete this; }
AIQ_Focus* AIQ_Focus::clone() const { return new AIQ_Focus(*this); }

bool AIQ_Focus::getResult() const { return property("Focus") > threshold("Focus"); }

void AIQ_Focus::evaluate(AnnotatedImage const& image)
{
    Require(image.isValid(), "AIQ_Focus::evaluate - input image not valid");
    const int W = int(image.getWidth()), H = int(image.getHeight());
    const double cut = threshold("Freq Cut");
    double total = 0.0, low = 0.0;
    // Images smaller than 4 x 4 skip the transform, leaving both sums at zero.
    if (W >= 4 && H >= 4) {
        // The first channel as the real part of a complex image.
        AutoIObjectPtr<Image> complex(Image::create());
        complex->recreate(unsigned(W), unsigned(H), Image::FORMAT_32F, 2);
        // Zeroing W x 2 floats per row sets the imaginary channel to 0 before the copy fills the
        // real one; row padding is not touched.
        for (int y = 0; y < H; ++y)
            std::memset(static_cast<char*>(ImageGetData::getData<void>(complex->getFormat(), complex->getIplImage())) +
                            size_t(y) * complex->getStride(),
                        0, size_t(W) * 2 * sizeof(float));
        CopyConvertImage(*complex, image, 0, 0);
        AutoIObjectPtr<Image> spectrum(Image::create());
        FFT(*spectrum, *complex);
        const char* base = static_cast<const char*>(
            ImageGetData::getData<void>(spectrum->getFormat(), static_cast<const IplImage*>(spectrum->getIplImage())));
        const size_t stride = spectrum->getStride();
        // W / 2 is integer division: W = 256 with the default cut 0.125 gives radius 16, measured
        // in bin indices and applied to u and v alike.
        const double radius = cut * double(W / 2);
        // u and v start at 1, so row 0 and column 0, which hold the zero frequency, are left out;
        // both loops stop below half the size.
        for (int v = 1; v < H / 2; ++v) {
            const float* row = reinterpret_cast<const float*>(base + size_t(v) * stride);
            for (int u = 1; u < W / 2; ++u) {
                const float re = row[2 * u], im = row[2 * u + 1];
                const float m = std::sqrt(re * re + im * im);
                total += m;
                if (std::sqrt(double(u) * u + double(v) * v) < radius) low += m;
            }
        }
    }
    // Low 30 out of a total of 100 gives Focus 0.7.
    properties().setFloating("Focus", 1.0 - low / total);
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Focus(IXMLIterator& it, void*)
{
    RequireElement(it, "AIQ_Focus", "AIQ_Focus - AIQ_Focus tag expected!");
    AutoIObjectPtr<AIQ_Focus> e(AIQ_Focus::create());
    const double focus = it.getOptionalDoubleAttribute("focus_threshold", 0.55, -DBL_MAX, DBL_MAX);
    const double cut = it.getOptionalDoubleAttribute("frequency_cut", 0.125, -DBL_MAX, DBL_MAX);
    e->getThresholds().setFloating("Focus", focus);
    e->getThresholds().setFloating("Freq Cut", cut);
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
