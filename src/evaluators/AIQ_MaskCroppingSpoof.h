// AIQ_MaskCroppingSpoof: how strongly a grey face (8-bit, one channel, annotated
// with its face points) looks like a printed mask with cut-out openings held
// before a real face: abrupt steps below the eyes (SmoothDetection) and straight
// frames around mouth and eyes (the line-segment detector and the frame search
// of MaskCroppingDetection). "Mask Cropping Spoof" in [0, 1], higher for a more
// likely spoof. The mask the configuration gives is kept but not applied.
#pragma once

#include "evaluators/OwnedMask.h"
#include "features/ImageTransformers.h"

class AIQ_MaskCroppingSpoof : public EvaluatorBase {
public:
    static AIQ_MaskCroppingSpoof* create();
    void destroy() override;
    // The copy keeps the properties only: no thresholds, no mask.
    AIQ_MaskCroppingSpoof* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override { return true; }
    void setMask(AutoIObjectPtr<IImageTransformer> mask);

private:
    AIQ_MaskCroppingSpoof();
    AIQ_MaskCroppingSpoof(const AIQ_MaskCroppingSpoof& other);
    ~AIQ_MaskCroppingSpoof() override = default;
    OwnedMask mask_;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_MaskCroppingSpoof(IXMLIterator& it, void* context);
