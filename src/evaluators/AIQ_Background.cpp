/*
 * Measures a portrait's background from a reduced copy of the image and the eye points at
 * annotation indices 2 and 3. The constructor seeds the result properties and default thresholds,
 * and parseAIQ_Background overwrites the thresholds from XML attributes that fall back to the same
 * defaults. evaluate reads the thresholds, scales the image, runs BackgroundSegmentation on a grey
 * copy and then walks the segmentation's square grid, summing grey and colour statistics over the
 * squares its mask keeps. Results go to the property bag, and getResult compares only "Background
 * Score" with "Background Threshold".
 */
#include "evaluators/AIQ_Background.h"

#include "core/XMLIterator.h"
#include "evaluators/BackgroundSegmentation.h"
#include "image/FlipRotateScale.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"

#include <cfloat>
#include <climits>
#include <cmath>

using namespace Quelix::Evaluators;

// The defaults here equal the fallbacks parseAIQ_Background passes for missing attributes, so an
// evaluator from create() alone behaves like one parsed from an element with no attributes.
AIQ_Background::AIQ_Background()
{
    IBag& p = properties();
    p.setString("Name", "AIQ_Background");
    p.setFloating("Background Score", 0.0);
    p.setIntegral("Background Valid", 0);
    p.setFloating("Background Uniformity", 0.0);
    p.setFloating("Background Gray", 0.0);
    p.setFloating("Background Red", 0.0);
    p.setFloating("Background Green", 0.0);
    p.setFloating("Background Blue", 0.0);
    p.setFloating("Background Color Balance", 0.0);
    IBag& t = getThresholds();
    t.setFloating("Background Threshold", 0.5);
    t.setFloating("Luminance Threshold", 3.0);
    t.setFloating("Texture Threshold", 0.001);
    t.setFloating("Std Threshold", 5.0);
    t.setFloating("Desired Intrapupil", 90.0);
    t.setIntegral("Find Seed", 5);
    t.setIntegral("Square Size", 15);
    t.setIntegral("Min Square Valid", 5);
    t.setFloating("Std Norm", 20.0);
}

AIQ_Background* AIQ_Background::create() { return new AIQ_Background(); }
void AIQ_Background::destroy() { delete this; }
AIQ_Background* AIQ_Background::clone() const { return new AIQ_Background(*this); }

// Passes only when the larger-region share strictly exceeds the threshold; "Background Valid" is
// not consulted here.
bool AIQ_Background::getResult() const { return property("Background Score") > threshold("Background Threshold"); }

namespace {
// Returns the first byte of an image's pixel buffer; callers add row offsets using that image's
// own stride.
const unsigned char* Pixels(Image const& image)
{
    return static_cast<const unsigned char*>(ImageGetData::getData<void>(image.getFormat(), image.getIplImage()));
}
}  // namespace

void AIQ_Background::evaluate(AnnotatedImage const& image)
{
    Require(image.isValid(), "AIQ_Background - input image not valid");
    const char* invalid = "AIQ_Background::evaluate - invalid annotation attached to the image";
    const Array<Point2D>& points =
        AnnotationOf(image, "AIQ_Background::evaluate - null annotation attached to the image", invalid);
    // Indices 2 and 3 are read as the eyes, so an annotation with fewer than four points is
    // refused before they are read.
    Require(points.getCount() >= 4, invalid);
    const Point2D E2 = points[2], E3 = points[3];

    BackgroundSegmentation seg;
    seg.luminanceThreshold = threshold("Luminance Threshold");
    seg.textureThreshold = threshold("Texture Threshold");
    seg.stdThreshold = threshold("Std Threshold");
    const double intrapupil = threshold("Desired Intrapupil");
    const int findSeed = thresholdInt("Find Seed");
    const int squareSize = thresholdInt("Square Size");
    const double stdNorm = threshold("Std Norm");

    // Reduce until the eyes are at most the desired distance apart; never enlarge.
    const double eyes = std::hypot(E3.x - E2.x, E3.y - E2.y);
    // With the default 90, eyes 180 pixels apart give s = 0.5, so a 640 x 480 image becomes 320 x
    // 240; eyes 60 apart give 1.5, clamped to 1, leaving the size unchanged.
    const double s = MinNum(intrapupil / eyes, 1.0);
    const double scaledW = std::floor(s * image.getWidth() + 0.5), scaledH = std::floor(s * image.getHeight() + 0.5);
    // Rounding a very small image down can give zero width or height, which is refused before the
    // buffer is allocated.
    Require(scaledW >= 1.0 && scaledH >= 1.0, "AIQ_Background - input image not valid");
    AutoIObjectPtr<Image> C(Image::create());
    C->recreate(unsigned(scaledW), unsigned(scaledH), image.getFormat(), image.getChannelCount());
    ScaleImage(*C, image);
    // The eye points are scaled by the same factor so they stay in the reduced image's coordinates
    // for the segmentation.
    const Point2D e2{s * E2.x, s * E2.y}, e3{s * E3.x, s * E3.y};

    AutoIObjectPtr<Image> G(Image::create());
    if (C->getChannelCount() == 3 && C->getFormat() == Image::FORMAT_8U) Colour2Grey(*G, *C);
    // After run, the loop below reads the segmentation's grid size gw x gh, its mask, its
    // per-square labels and the values sq and r that place each square in the pixel grid.
    seg.run(*G, e2, e3, findSeed, squareSize);

    // Share of the candidate squares in the larger region.
    long N = 0, N1 = 0, N2 = 0;
    double sumMean = 0.0, sumDeviation = 0.0, sumColour[3] = {0.0, 0.0, 0.0};
    const int sq = seg.sq, r = seg.r;
    const unsigned char* g = Pixels(*G);
    const unsigned char* c = Pixels(*C);
    const size_t gStride = G->getStride(), cStride = C->getStride();
    const double area = double(sq) * double(sq);
    for (int gy = 0; gy < seg.gh; ++gy) {
        for (int gx = 0; gx < seg.gw; ++gx) {
            // Squares the mask leaves at zero are skipped entirely; N counts the rest, N1 and N2
            // those labelled 1 and 2.
            if (seg.maskValue(gx, gy) == 0) continue;
            ++N;
            const uint8_t k = seg.label(gx, gy);
            if (k == 1) ++N1;
            if (k == 2) ++N2;
            double sum = 0.0, squares = 0.0, colour[3] = {0.0, 0.0, 0.0};
            // Square (gx, gy) spans columns r + sq*gx up to, but not including, r + sq*(gx+1), and
            // likewise for rows; with sq = 15 and r = 4, square (2, 0) covers x = 34 to 48.
            for (int y = r + sq * gy; y < r + sq * (gy + 1); ++y) {
                const unsigned char* grow = g + size_t(y) * gStride;
                const unsigned char* crow = c + size_t(y) * cStride;
                for (int x = r + sq * gx; x < r + sq * (gx + 1); ++x) {
                    sum += grow[x];
                    squares += double(grow[x]) * grow[x];
                    for (int ch = 0; ch < 3; ++ch) colour[ch] += crow[3 * x + ch];
                }
            }
            // Mean and population standard deviation per square from the sum and the sum of
            // squares; the deviations are averaged over squares later rather than pooled.
            const double m = sum / area;
            sumMean += m;
            sumDeviation += std::sqrt(squares / area - m * m);
            for (int ch = 0; ch < 3; ++ch) sumColour[ch] += colour[ch] / area;
        }
    }
    // Share of kept squares in the more populous label: 12 of 20 in label 1 and 5 in label 2 give
    // 0.6.
    const double score = N > 0 ? double(N1 > N2 ? N1 : N2) / double(N) : 0.0;
    // Grey = 1 - mean / 256, so a darker background scores nearer 1; a mean of 128 gives 0.5.
    const double grey = (sumMean / double(N)) * -0.00390625 + 1.0;
    // A mean deviation of 8 with the default Std Norm of 20 gives 0.6; deviations above the norm
    // go negative and are clamped to 0 next.
    const double spread = 1.0 - (sumDeviation / double(N)) / stdNorm;
    // spread != spread holds only for NaN, which is mapped to 0 before clamping to [0, 1].
    const double uniformity = spread != spread ? 0.0 : Clamp01(spread);
    const double red = sumColour[0] / double(N), green = sumColour[1] / double(N), blue = sumColour[2] / double(N);
    const double top = MaxNum(red, MaxNum(green, blue));
    // Distance of the mean colour from the grey at its largest channel; equal means such as (200,
    // 200, 200) give 1.
    double balance =
        1.0 - std::sqrt((top - red) * (top - red) + (top - green) * (top - green) + (top - blue) * (top - blue)) /
                  360.62445840513925;
    // The negated test catches NaN as well as negative values.
    if (!(balance >= 0.0)) balance = 0.0;

    IBag& p = properties();
    p.setFloating("Background Score", score);
    // Valid when at least "Min Square Valid" squares (default 5) survived the mask.
    p.setIntegral("Background Valid", N >= thresholdInt("Min Square Valid") ? 1 : 0);
    p.setFloating("Background Gray", grey);
    p.setFloating("Background Uniformity", uniformity);
    p.setFloating("Background Red", red);
    p.setFloating("Background Green", green);
    p.setFloating("Background Blue", blue);
    p.setFloating("Background Color Balance", balance);
}

// Every attribute is optional with the constructor's default, and the bounds passed are the full
// type ranges, so any parsed number is accepted.
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Background(IXMLIterator& it, void*)
{
    RequireElement(it, "AIQ_Background", "parseAIQ_Background - AIQ_Background tag Expected!");
    AutoIObjectPtr<AIQ_Background> e(AIQ_Background::create());
    const double background = it.getOptionalDoubleAttribute("background_threshold", 0.5, -DBL_MAX, DBL_MAX);
    const double luminance = it.getOptionalDoubleAttribute("luminance_threshold", 3.0, -DBL_MAX, DBL_MAX);
    const double texture = it.getOptionalDoubleAttribute("texture_threshold", 0.001, -DBL_MAX, DBL_MAX);
    const double deviation = it.getOptionalDoubleAttribute("std_threshold", 5.0, -DBL_MAX, DBL_MAX);
    const double intrapupil = it.getOptionalDoubleAttribute("desired_intrapupil", 90.0, -DBL_MAX, DBL_MAX);
    const int seed = it.getOptionalIntAttribute("find_seed", 5, INT_MIN, INT_MAX);
    const int square = it.getOptionalIntAttribute("square_size", 15, INT_MIN, INT_MAX);
    const int valid = it.getOptionalIntAttribute("min_square_valid", 5, INT_MIN, INT_MAX);
    const double norm = it.getOptionalDoubleAttribute("std_norm", 20.0, -DBL_MAX, DBL_MAX);
    IBag& t = e->getThresholds();
    t.setFloating("Background Threshold", background);
    t.setFloating("Luminance Threshold", luminance);
    t.setFloating("Texture Threshold", texture);
    t.setFloating("Std Threshold", deviation);
    t.setFloating("Desired Intrapupil", intrapupil);
    t.setIntegral("Find Seed", seed);
    t.setIntegral("Square Size", square);
    t.setIntegral("Min Square Valid", valid);
    t.setFloating("Std Norm", norm);
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
