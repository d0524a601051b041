// AIQ_Gaze: finds, in the column profile of each eye patch (grey, 8-bit), the
// column of the dark iris between brighter sclera and measures how far it lies
// from the landmark eye centre. "Gaze Score" = max(0, 1 - 0.5 m / T) for the
// worse eye's distance m in pixels and the tolerance T (thresholds "Gaze
// Score"); -1 when the annotation's layout is unknown.
#pragma once

#include "evaluators/EvaluatorBase.h"

class AIQ_Gaze : public EvaluatorBase {
public:
    static AIQ_Gaze* create();
    void destroy() override;
    AIQ_Gaze* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;
    void setLeftEyeFirstIndex(unsigned index) { leftEyeFirstIndex_ = index; }
    void setRightEyeFirstIndex(unsigned index) { rightEyeFirstIndex_ = index; }
    unsigned getLeftEyeFirstIndex() const { return leftEyeFirstIndex_; }
    unsigned getRightEyeFirstIndex() const { return rightEyeFirstIndex_; }

    // The iris distance of one patch (8-bit, one channel, at least 10 columns)
    // whose column 0 is image column `offset`, for the eye centre `eye`.
    static double GetEyeScore(Image const& patch, Point2D eye, int offset);

private:
    AIQ_Gaze();
    AIQ_Gaze(const AIQ_Gaze& other) = default;
    ~AIQ_Gaze() override = default;
    unsigned leftEyeFirstIndex_ = 0;
    unsigned rightEyeFirstIndex_ = 0;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Gaze(IXMLIterator& it, void* context);
