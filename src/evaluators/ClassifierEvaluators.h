// The thirteen evaluator kinds that judge a face through a trained classifier:
// an annotated-image analyzer (a classifier chain of the feature pipeline) turns
// the face into a short vector of class confidences (64-bit floats); the kind
// reads one or more of them, limits each to [0, 100] and stores them under its
// result keys. AIQ_Sharpness stores the weighted mean of all classes instead
// (class i of n weighing 1 - i / n). The kinds differ only in labels, keys,
// thresholds and the number of classes they require (ClassifierKind).
#pragma once

#include "evaluators/EvaluatorBase.h"
#include "features/AnnotatedImageStages.h"

#include <vector>

struct ClassifierKind;

class ClassifierEvaluator : public EvaluatorBase {
public:
    void destroy() override;
    ClassifierEvaluator* clone() const override = 0;
    void evaluate(AnnotatedImage const& image) override;
    bool getResult() const override;
    // Takes the analyzer over (the caller's pointer is left empty); a null
    // analyzer is refused and the previous one kept.
    void setClassifier(AutoIObjectPtr<IAnnotatedImageAnalyzer>& analyzer);
    IAnnotatedImageAnalyzer* getClassifier() const { return analyzer_; }
    const ClassifierKind& kind() const { return kind_; }

protected:
    explicit ClassifierEvaluator(const ClassifierKind& kind);
    ClassifierEvaluator(const ClassifierEvaluator& other);
    ~ClassifierEvaluator() override;

private:
    const ClassifierKind& kind_;
    IAnnotatedImageAnalyzer* analyzer_ = nullptr;
};

#define QX_CLASSIFIER_KIND(Kind)              \
    class Kind : public ClassifierEvaluator { \
    public:                                   \
        static Kind* create();                \
        Kind* clone() const override;         \
                                              \
    private:                                  \
        Kind();                               \
        Kind(const Kind&) = default;          \
    };

QX_CLASSIFIER_KIND(AIQ_AgeGroupClassifier)
QX_CLASSIFIER_KIND(AIQ_DarkLenses)
QX_CLASSIFIER_KIND(AIQ_FramesTooHeavy)
QX_CLASSIFIER_KIND(AIQ_GenderClassifier)
QX_CLASSIFIER_KIND(AIQ_Glare)
QX_CLASSIFIER_KIND(AIQ_GlassesClassifier)
QX_CLASSIFIER_KIND(AIQ_HeadCoverings)
QX_CLASSIFIER_KIND(AIQ_MouthExpression)
QX_CLASSIFIER_KIND(AIQ_RaceClassifier)
QX_CLASSIFIER_KIND(AIQ_Shadows)
QX_CLASSIFIER_KIND(AIQ_Sharpness)
#undef QX_CLASSIFIER_KIND

// The two eye kinds also choose their label by the eye they are configured for.
class AIQ_EyeClassifier : public ClassifierEvaluator {
public:
    static AIQ_EyeClassifier* create();
    AIQ_EyeClassifier* clone() const override;
    void setLeftEyePropName();
    void setRightEyePropName();

private:
    AIQ_EyeClassifier();
    AIQ_EyeClassifier(const AIQ_EyeClassifier&) = default;
};

class AIQ_InvalidEyeClassifier : public ClassifierEvaluator {
public:
    static AIQ_InvalidEyeClassifier* create();
    AIQ_InvalidEyeClassifier* clone() const override;
    void setLeftEyePropName();
    void setRightEyePropName();

private:
    AIQ_InvalidEyeClassifier();
    AIQ_InvalidEyeClassifier(const AIQ_InvalidEyeClassifier&) = default;
};

AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_AgeGroupClassifier(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_DarkLenses(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_EyeClassifier(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_FramesTooHeavy(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_GenderClassifier(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Glare(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_GlassesClassifier(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_HeadCoverings(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_InvalidEyeClassifier(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_MouthExpression(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_RaceClassifier(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Shadows(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Sharpness(IXMLIterator& it, void* context);
