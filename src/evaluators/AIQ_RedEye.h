// AIQ_RedEye: counts strongly red pixels (saturated mid-lightness reds) in a
// small window at each eye centre of the colour face (8-bit, three channels, red
// first). "RedEye Score" = max(0, 1 - 0.5 m / T) for the worse eye's count m and
// the tolerance T (thresholds "RedEye Score"); -1 when the annotation's layout is
// unknown.
#pragma once

#include "evaluators/EvaluatorBase.h"

class AIQ_RedEye : public EvaluatorBase {
public:
    static AIQ_RedEye* create();
    void destroy() override;
    AIQ_RedEye* clone() const override;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;
    void setLeftEyeFirstIndex(unsigned index) { leftEyeFirstIndex_ = index; }
    void setRightEyeFirstIndex(unsigned index) { rightEyeFirstIndex_ = index; }
    unsigned getLeftEyeFirstIndex() const { return leftEyeFirstIndex_; }
    unsigned getRightEyeFirstIndex() const { return rightEyeFirstIndex_; }

    // The number of red pixels in the window of one patch.
    static double GetRedEyeScore(Image const& patch, Point2D eye, int offset);

private:
    AIQ_RedEye();
    AIQ_RedEye(const AIQ_RedEye& other) = default;
    ~AIQ_RedEye() override = default;
    unsigned leftEyeFirstIndex_ = 0;
    unsigned rightEyeFirstIndex_ = 0;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_RedEye(IXMLIterator& it, void* context);
