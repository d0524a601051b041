// AIQ_Focus: sharpness as the share of the image's spectrum magnitude that lies
// outside a low-frequency disc ("Focus" = 1 - low / total over the first
// quadrant of the two-dimensional Fourier transform, frequency zero left out).
// Works on the first channel of the image.
#pragma once

#include "evaluators/EvaluatorBase.h"

class AIQ_Focus : public EvaluatorBase {
public:
    static AIQ_Focus* create();
    void destroy() override;
    AIQ_Focus* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;

private:
    AIQ_Focus();
    AIQ_Focus(const AIQ_Focus& other) : EvaluatorBase(other) {}
    ~AIQ_Focus() override = default;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Focus(IXMLIterator& it, void* context);
