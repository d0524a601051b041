// AIQ_ColourControl: the share of face pixels whose hue, saturation and
// lightness are implausible for skin. The image (8-bit, three channels, red
// first) is converted to hue, saturation and lightness in [0, 1], masked by the
// evaluator's transformer, and every pixel that is not black is judged against
// the integer limits of the thresholds (each divided by 256). "Unnatural Score" =
// max(1 - share x 0.5 / tolerance, 0), the tolerance being the threshold
// "Unnatural Score".
#pragma once

#include "evaluators/OwnedMask.h"
#include "features/ImageTransformers.h"

class AIQ_ColourControl : public EvaluatorBase {
public:
    static AIQ_ColourControl* create();
    void destroy() override;
    AIQ_ColourControl* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;
    void setMask(AutoIObjectPtr<IImageTransformer> mask);

private:
    AIQ_ColourControl();
    AIQ_ColourControl(const AIQ_ColourControl& other) = default;
    ~AIQ_ColourControl() override = default;
    OwnedMask mask_;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_ColourControl(IXMLIterator& it, void* context);
