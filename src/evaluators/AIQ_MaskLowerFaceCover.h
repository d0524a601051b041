// AIQ_MaskLowerFaceCover: how likely the lower half of a colour face (8-bit,
// three channels, red first, annotated with its face points; 2 and 3 the eyes)
// is covered. The share of skin-coloured pixels in a band across the mouth and
// chin is compared with that in a band across the eyes, weighted by the
// left-right symmetry of the skin map; when that is not decisive, colours are
// compared (forehead against cheeks, eye band against lower band). "Mask Lower
// Face Covering" in [0, 1] (1 covered), -1 when a region leaves the image or the
// image is not colour.
#pragma once

#include "evaluators/EvaluatorBase.h"

#include <opencv2/core.hpp>

#include <vector>

class AIQ_MaskLowerFaceCover : public EvaluatorBase {
public:
    static AIQ_MaskLowerFaceCover* create();
    void destroy() override;
    // The copy keeps the properties; its thresholds bag is new and empty.
    AIQ_MaskLowerFaceCover* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override { return true; }

private:
    AIQ_MaskLowerFaceCover();
    AIQ_MaskLowerFaceCover(const AIQ_MaskLowerFaceCover& other);
    ~AIQ_MaskLowerFaceCover() override = default;
};

// Ten bins of colour distances (a redmean-weighted RGB distance) between the row
// means of `reference` and the column means of `test` in a BGR image; bins that
// receive no row keep -1.
std::vector<double> getMinColorDistances(cv::Mat const& image, cv::Rect_<int> const& reference,
                                         cv::Rect_<int> const& test);

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_MaskLowerFaceCover(IXMLIterator& it, void* context);
