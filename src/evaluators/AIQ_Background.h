// AIQ_Background: the background of a portrait, on the whole colour image
// (8-bit, three channels) annotated with the face points (2 and 3 the eyes).
// The image is reduced until the eyes are at most "Desired Intrapupil" pixels
// apart, segmented into a grid of background squares (BackgroundSegmentation),
// and measured over the squares that lie outside face, neck and shoulders:
// "Background Score" (share in the larger region), "Background Valid" (enough
// squares), "Background Gray", "Background Uniformity", the mean "Background
// Red", "Background Green", "Background Blue" and "Background Color Balance".
#pragma once

#include "evaluators/EvaluatorBase.h"

class AIQ_Background : public EvaluatorBase {
public:
    static AIQ_Background* create();
    void destroy() override;
    AIQ_Background* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;

private:
    AIQ_Background();
    AIQ_Background(const AIQ_Background& other) : EvaluatorBase(other) {}
    ~AIQ_Background() override = default;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Background(IXMLIterator& it, void* context);
