// AIQ_IlluminationAsymmetry: how differently the two halves of a face are lit.
// One half of an 8-bit one-channel image is cut into square blocks; each block's
// grey-level histogram (256 bins over 0 .. 255, the value 255 left out) is
// compared with that of the block at the same place in the other half
// (Bhattacharyya, chi-square or intersection), and the distances are averaged:
// "Illumination Asymmetry" (-1 when no pair of blocks fits, optionally mapped
// through [norm_min, norm_max]).
#pragma once

#include "evaluators/EvaluatorBase.h"

class AIQ_IlluminationAsymmetry : public EvaluatorBase {
public:
    static AIQ_IlluminationAsymmetry* create();
    void destroy() override;
    AIQ_IlluminationAsymmetry* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;

private:
    AIQ_IlluminationAsymmetry();
    AIQ_IlluminationAsymmetry(const AIQ_IlluminationAsymmetry& other) : EvaluatorBase(other) {}
    ~AIQ_IlluminationAsymmetry() override = default;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_IlluminationAsymmetry(IXMLIterator& it, void* context);
