// AIQ_Dynamics: how much of the grey scale a face region uses and how bright it
// is. The region comes from the evaluator's image transformer (a face mask or an
// eye-region extractor); the transformed image must be 8-bit with one channel.
//
// Results: "High Exposure" and "Low Exposure" (shares of the non-zero pixels
// above the high and below the low threshold), "Bins Count" (occupied grey
// levels, masked pixels taken out), "Average Brightness" (occupied levels / 256),
// "Dynamic Range" (log2 of the occupied levels / 100), "Brightness High Enough"
// (piecewise-linear in the mean grey level) and "Brightness Score" (weighted sum
// of dynamic range and trimmed mean, held to [0, 1]).
#pragma once

#include "evaluators/OwnedMask.h"
#include "features/ImageTransformers.h"

class AIQ_Dynamics : public EvaluatorBase {
public:
    static AIQ_Dynamics* create();
    void destroy() override;
    // Fails without a transformer.
    AIQ_Dynamics* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;
    // Takes the transformer over; an empty pointer is refused.
    void setMask(AutoIObjectPtr<IImageTransformer> mask);

private:
    AIQ_Dynamics();
    AIQ_Dynamics(const AIQ_Dynamics& other) = default;
    ~AIQ_Dynamics() override = default;
    OwnedMask mask_;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Dynamics(IXMLIterator& it, void* context);
