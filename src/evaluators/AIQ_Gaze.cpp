/*
 * Estimates gaze from how far each eye's detected iris column lies from its annotated eye point.
 * evaluate hands the image, its points and GetEyeScore to WorseEyeMeasure, which yields one
 * measure m and an eye layout; the layout's first indices are kept in members, and m becomes "Gaze
 * Score" through EyeToleranceScore against the threshold. GetEyeScore finds the iris in one 8-bit
 * eye patch from a profile of column brightness sums.
 */
#include "evaluators/AIQ_Gaze.h"

#include "core/XMLIterator.h"
#include "evaluators/EyePatches.h"
#include "image/ImageGetData.h"

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <vector>

using namespace Quelix::Evaluators;

AIQ_Gaze::AIQ_Gaze()
{
    properties().setString("Name", "AIQ_Gaze");
    properties().setFloating("Gaze Score", 0.0);
    getThresholds().setFloating("Gaze Score", 4.0);
}

AIQ_Gaze* AIQ_Gaze::create() { return new AIQ_Gaze(); }
void AIQ_Gaze::destroy() { delete this; }
AIQ_Gaze* AIQ_Gaze::clone() const { return new AIQ_Gaze(*this); }

// Passes when the score is below the tolerance.
bool AIQ_Gaze::getResult() const { return property("Gaze Score") < threshold("Gaze Score"); }

double AIQ_Gaze::GetEyeScore(Image const& patch, Point2D eye, int offset)
{
    Require(patch.isValid() && patch.getFormat() == Image::FORMAT_8U && patch.getChannelCount() == 1,
            "AIQ_Gaze::evaluate - the eye patch must be 8-bit with one channel");
    const int w = int(patch.getWidth()), h = int(patch.getHeight());
    // The ratio loop reads columns c - 8 to c + 8 for c from 8 to w - 10, which needs at least 10
    // columns.
    Require(w >= 10, "AIQ_Gaze::evaluate - eye patch narrower than 10 columns");
    // Wraps the patch pixels in a cv::Mat header with the patch stride as row step, without
    // copying them.
    const cv::Mat source(h, w, CV_8UC1,
                         const_cast<void*>(ImageGetData::getData<void>(patch.getFormat(), patch.getIplImage())),
                         patch.getStride());
    cv::Mat filtered;
    // A 3 x 3 median suppresses isolated bright or dark pixels before the columns are summed.
    cv::medianBlur(source, filtered, 3);

    std::vector<float> S(size_t(w), 0.0f);
    for (int y = 0; y < h; ++y) {
        const unsigned char* row = filtered.ptr<unsigned char>(y);
        for (int x = 0; x < w; ++x) S[size_t(x)] += float(row[x]);
    }
    // Flanks over centre: a dark iris between brighter sclera makes it peak.
    cv::Mat P(1, w, CV_32FC1, cv::Scalar(0));
    float* p = P.ptr<float>(0);
    // The centre sums the nine columns c-4 to c+4 and the flanks columns 5 to 8 away on each side;
    // columns outside 8 to w-10 keep 0.
    for (int c = 8; c <= w - 10; ++c) {
        const float flanks = S[c - 8] + S[c - 7] + S[c - 6] + S[c - 5] + S[c + 5] + S[c + 6] + S[c + 7] + S[c + 8];
        float centre = 0.0f;
        for (int k = -4; k <= 4; ++k) centre += S[size_t(c + k)];
        p[c] = flanks / centre;
    }
    // Smooths along the row only, replicating the edge values.
    cv::GaussianBlur(P, P, cv::Size(5, 1), 1.0, 0.0, cv::BORDER_REPLICATE);
    p = P.ptr<float>(0);

    std::vector<int> minima, maxima;
    // Extrema are searched in columns 9 to w-11; non-strict comparisons let a flat stretch count
    // as both minimum and maximum.
    if (w >= 20)
        for (int i = 9; i <= w - 11; ++i) {
            if (p[i - 1] >= p[i] && p[i] <= p[i + 1]) minima.push_back(i);
            if (p[i - 1] <= p[i] && p[i] >= p[i + 1]) maxima.push_back(i);
        }
    int iris = 0;
    // Exactly two minima and three maxima: the middle maximum is taken as the iris column.
    if (minima.size() == 2 && maxima.size() == 3) {
        iris = maxima[1];
    } else {
        // Otherwise the highest value in a central band: w = 36 gives b = floor(36 / 1.8 x 0.6 +
        // 0.5) = 12 and searches columns 11 to 24; iris stays 0 when no value exceeds FLT_MIN.
        const int b = int(std::floor(w / 1.8 * 0.6 + 0.5));
        float best = FLT_MIN;
        for (int i = b - 1; i <= w - b; ++i)
            if (i >= 0 && i < w && p[i] > best) {
                best = p[i];
                iris = i;
            }
    }
    // offset shifts the patch column into image coordinates; the result is the horizontal pixel
    // distance from the eye point.
    return std::fabs(eye.x - double(offset + iris));
}

void AIQ_Gaze::evaluate(AnnotatedImage const& image)
{
    const Array<Point2D>& points = AnnotationOf(image, "AIQ_Gaze::evaluate - null annotation attached to the image",
                                                "AIQ_Gaze::evaluate - invalid annotation attached to the image");
    EyeLayout layout;
    double m = 0.0;
    // When the measure fails, the score is -1 and the stored eye indices keep their earlier
    // values.
    if (!WorseEyeMeasure(image, points, 0.4, 1.8, &GetEyeScore, layout, m)) {
        properties().setFloating("Gaze Score", -1.0);
        return;
    }
    leftEyeFirstIndex_ = layout.leftEyeFirstIndex;
    rightEyeFirstIndex_ = layout.rightEyeFirstIndex;
    properties().setFloating("Gaze Score", EyeToleranceScore(m, threshold("Gaze Score")));
}

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Gaze(IXMLIterator& it, void*)
{
    RequireElement(it, "AIQ_Gaze", "parseAIQ_Gaze - AIQ_Gaze tag expected!");
    AutoIObjectPtr<AIQ_Gaze> e(AIQ_Gaze::create());
    e->getThresholds().setFloating("Gaze Score",
                                   it.getOptionalDoubleAttribute("gaze_tolerance", 4.0, -DBL_MAX, DBL_MAX));
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}
