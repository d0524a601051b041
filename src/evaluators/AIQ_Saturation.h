// AIQ_Saturation: blobs of clipped (near-white) pixels inside a face mask.
// "Num Saturated" is the size of the largest 8-connected blob at or above
// "saturation_threshold", "Num Highlights" the number of blobs larger than
// "min_dim_highlights", and "Saturation Score" falls from 1 to 0 as either
// passes its limit ("max_saturated" / 2 pixels per half score,
// "max_num_highlights" / 2 blobs per half score).
#pragma once

#include "evaluators/OwnedMask.h"
#include "features/ImageTransformers.h"

class AIQ_Saturation : public EvaluatorBase {
public:
    static AIQ_Saturation* create();
    void destroy() override;
    AIQ_Saturation* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;
    void setMask(AutoIObjectPtr<IImageTransformer> mask);

private:
    AIQ_Saturation();
    AIQ_Saturation(const AIQ_Saturation& other) = default;
    ~AIQ_Saturation() override = default;
    OwnedMask mask_;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Saturation(IXMLIterator& it, void* context);
