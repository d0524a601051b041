/*
 * Implements a family of evaluators that each own one IAnnotatedImageAnalyzer and differ only by a
 * constant ClassifierKind record. The record sets the name, the optional threshold, the expected
 * class count, the result keys, how confidences are read and how getResult decides. Parsing goes
 * through Finish: it sets the threshold from the element's attribute, parses the single child
 * analyzer and hands its ownership to setClassifier. evaluate must run before getResult reads the
 * score key, and copies keep the same kind while cloning the analyzer.
 */
#include "evaluators/ClassifierEvaluators.h"

#include "core/XMLIterator.h"
#include "features/XML_IA_Parser.h"

#include <cfloat>
#include <string>

using namespace Quelix::Evaluators;

// What tells the classifier kinds apart.
struct ClassifierKind {
    // Keys stores each confidence under its own key, clamped to 0..100. WeightedMean folds all
    // confidences into the single first key.
    enum Reading { Keys, WeightedMean };
    // Greater and GreaterOrEqual compare scoreKey with thresholdKey; Always and Never ignore the
    // scores.
    enum Verdict { Greater, GreaterOrEqual, Always, Never };
    const char* element;
    const char* name;
    // thresholdRequired decides whether Finish fails or falls back to thresholdDefault when the
    // attribute is absent.
    const char* thresholdAttribute;  // null: the kind has no threshold
    bool thresholdRequired;
    // thresholdKey names the entry in getThresholds; it need not match scoreKey.
    const char* thresholdKey;
    double thresholdDefault;
    // exactClasses is checked against the analyzer's result size in evaluate. Each table below
    // keeps no more keys than that size, or than 1 when it is 0, so evaluate never reads past the
    // confidences it checked.
    unsigned exactClasses;  // 0: at least one
    const char* keys[4];    // the result keys in class order; the unused ones null
    Reading reading;
    Verdict verdict;
    const char* scoreKey;  // the result compared by getResult
    // The last four strings are error messages. noChild and noAnalyzer are used while parsing,
    // nullAnalyzer in setClassifier and classCount in evaluate.
    const char* noChild;
    const char* noAnalyzer;
    const char* nullAnalyzer;
    const char* classCount;
};

namespace {
// Four class scores with no threshold; getResult is always true, so the evaluator only reports
// values.
constexpr ClassifierKind kAgeGroup{"AIQ_AgeGroupClassifier",
                                   "Age Group Classifier",
                                   nullptr,
                                   false,
                                   nullptr,
                                   0.0,
                                   4,
                                   {"0-Child Score", "1-Youth Score", "2-Adult Score", "3-Senior Score"},
                                   ClassifierKind::Keys,
                                   ClassifierKind::Always,
                                   nullptr,
                                   "parseAIQ_AgeGroupClassifier - child IAnnotatedImageAnalizer element expected",
                                   "parseAIQ_AgeGroupClassifier - invalid IAnnotatedImageAnalyzer provided",
                                   "AIQ_AgeGroupClassifier::setClassifier - Invalid IAnnotatedImageAnalyzer",
                                   "AIQ_AgeGroupClassifier::evaluate - Invalid number of Classes"};
// A threshold attribute is required here; the single score must be strictly above it.
constexpr ClassifierKind kDarkLenses{"AIQ_DarkLenses",
                                     "IQ_DarkLenses",
                                     "darklenses_threshold",
                                     true,
                                     "DarkLenses Score",
                                     0.5,
                                     0,
                                     {"DarkLenses Score"},
                                     ClassifierKind::Keys,
                                     ClassifierKind::Greater,
                                     "DarkLenses Score",
                                     "parseAIQ_DarkLenses - IAnnotatedImageAnalyzer child tag expected",
                                     "parseAIQ_DarkLenses - invalid IAnnotatedImageAnalyzer provided",
                                     "AIQ_DarkLenses::setClassifier - Invalid IAnnotatedImageAnalyzer",
                                     "AIQ_DarkLenses::evaluate - Invalid number of Classes"};
constexpr ClassifierKind kEye{"AIQ_EyeClassifier",
                              "IQ_EyeClassifier",
                              "eye_threshold",
                              false,
                              "Eye Score",
                              0.5,
                              0,
                              {"Eye Score"},
                              ClassifierKind::Keys,
                              ClassifierKind::Greater,
                              "Eye Score",
                              "parseAIQ_EyeClassifier - IAnnotatedImageAnalyzer child tag expected",
                              "parseAIQ_EyeClassifier - invalid IAnnotatedImageAnalyzer provided",
                              "AIQ_EyeClassifier::setClassifier - Invalid IAnnotatedImageAnalyzer",
                              "AIQ_EyeClassifier::evaluate - Invalid number of Classes"};
// Exactly two classes are required, but only the first confidence is stored, as "Frames Score".
constexpr ClassifierKind kFramesTooHeavy{"AIQ_FramesTooHeavy",
                                         "AIQ_FramesTooHeavy",
                                         "frames_threshold",
                                         true,
                                         "Frames Score",
                                         0.5,
                                         2,
                                         {"Frames Score"},
                                         ClassifierKind::Keys,
                                         ClassifierKind::Greater,
                                         "Frames Score",
                                         "parseIQ_FramesTooHeavy - IAnnotatedImageAnalyzer child tag expected",
                                         "parseAIQ_FramesTooHeavy - invalid IAnnotatedImageAnalyzer provided",
                                         "AIQ_FramesTooHeavy::setClassifier - Invalid IImageClassifier",
                                         "AIQ_FramesTooHeavy::evaluate - Invalid number of Classes"};
// Two class scores with no threshold, reported only; getResult is always true.
constexpr ClassifierKind kGender{"AIQ_GenderClassifier",
                                 "Gender Classifier",
                                 nullptr,
                                 false,
                                 nullptr,
                                 0.0,
                                 2,
                                 {"0-Female Score", "1-Male Score"},
                                 ClassifierKind::Keys,
                                 ClassifierKind::Always,
                                 nullptr,
                                 "parseAIQ_GenderClassifier - IAnnotatedImageAnalyzer child tag expected",
                                 "parseAIQ_GenderClassifier - invalid IAnnotatedImageAnalyzer provided",
                                 "Invalid IImageClassifier",
                                 "AIQ_GenderClassifier - Invalid number of Classes"};
constexpr ClassifierKind kGlare{"AIQ_Glare",
                                "AIQ_Glare",
                                "glare_threshold",
                                false,
                                "Glare Score",
                                0.5,
                                0,
                                {"Glare Score"},
                                ClassifierKind::Keys,
                                ClassifierKind::Greater,
                                "Glare Score",
                                "parseAIQ_Glare - IAnnotatedImageAnalyzer child tag expected",
                                "parseAIQ_Glare - invalid IAnnotatedImageAnalyzer provided",
                                "AIQ_Glare::setClassifier - Invalid IImageClassifier",
                                "AIQ_Glare::evaluate - Invalid number of Classes"};
constexpr ClassifierKind kGlasses{"AIQ_GlassesClassifier",
                                  "AIQ_GlassesClassifier",
                                  "glass_threshold",
                                  false,
                                  "Glass Score",
                                  0.5,
                                  0,
                                  {"Glass Score"},
                                  ClassifierKind::Keys,
                                  ClassifierKind::Greater,
                                  "Glass Score",
                                  "parseAIQ_GlassesClassifier - IAnnotatedImageAnalyzer child tag expected",
                                  "parseAIQ_GlassesClassifier - invalid IAnnotatedImageAnalyzer provided",
                                  "AIQ_GlassesClassifier::setClassifier - Invalid IImageClassifier",
                                  "AIQ_GlassesClassifier::evaluate - Invalid number of Classes"};
// The threshold is kept under "Head Coverings Threshold" while the score is "Head Coverings
// Score"; getResult compares the two.
constexpr ClassifierKind kHeadCoverings{"AIQ_HeadCoverings",
                                        "AIQ_HeadCoverings",
                                        "head_coverings_threshold",
                                        false,
                                        "Head Coverings Threshold",
                                        0.5,
                                        0,
                                        {"Head Coverings Score"},
                                        ClassifierKind::Keys,
                                        ClassifierKind::Greater,
                                        "Head Coverings Score",
                                        "parseAIQ_HeadCoverings - IAnnotatedImageAnalyzer child tag expected",
                                        "parseAIQ_HeadCoverings - invalid IAnnotatedImageAnalyzer provided",
                                        "AIQ_HeadCoverings::setClassifier - Invalid IAnnotatedImageAnalyzer",
                                        "AIQ_HeadCoverings::evaluate - Invalid number of Classes"};
// Three class scores and no threshold; getResult is always false.
constexpr ClassifierKind kInvalidEye{"AIQ_InvalidEyeClassifier",
                                     "AIQ_InvalidEyeClassifier",
                                     nullptr,
                                     false,
                                     nullptr,
                                     0.0,
                                     3,
                                     {"ClosedEye Score", "FramesCoveringEye Score", "HairCoveringEye Score"},
                                     ClassifierKind::Keys,
                                     ClassifierKind::Never,
                                     nullptr,
                                     "parseAIQ_InvalidEyeClassifier - IAnnotatedImageAnalyzer child tag expected",
                                     "parseAIQ_InvalidEyeClassifier - invalid IAnnotatedImageAnalyzer provided",
                                     "AIQ_InvalidEyeClassifier::setClassifier - Invalid IImageClassifier",
                                     "AIQ_InvalidEyeClassifier::evaluate - Invalid number of Classes"};
constexpr ClassifierKind kMouthExpression{"AIQ_MouthExpression",
                                          "AIQ_MouthExpression",
                                          "neutral_threshold",
                                          false,
                                          "Neutral Score",
                                          0.6,
                                          0,
                                          {"Neutral Score"},
                                          ClassifierKind::Keys,
                                          ClassifierKind::Greater,
                                          "Neutral Score",
                                          "parseAIQ_MouthExpression - IAnnotatedImageAnalyzer child tag expected",
                                          "parseAIQ_MouthExpression - invalid IAnnotatedImageAnalyzer provided",
                                          "AIQ_MouthExpression::setClassifier - Invalid IAnnotatedImageAnalyzer",
                                          "AIQ_MouthExpression::evaluate - Invalid number of Classes"};
// Three class scores with no threshold, reported only; getResult is always true.
constexpr ClassifierKind kRace{"AIQ_RaceClassifier",
                               "Race Classifier",
                               nullptr,
                               false,
                               nullptr,
                               0.0,
                               3,
                               {"0-Caucasian Score", "1-African American Score", "2-Asian Score"},
                               ClassifierKind::Keys,
                               ClassifierKind::Always,
                               nullptr,
                               "parseAIQ_RaceClassifier - IAnnotatedImageAnalyzer child tag expected",
                               "parseAIQ_RaceClassifier - invalid IAnnotatedImageAnalyzer provided",
                               "Invalid IImageClassifier",
                               "AIQ_RaceClassifier - Invalid number of Classes"};
constexpr ClassifierKind kShadows{"AIQ_Shadows",
                                  "AIQ_Shadows",
                                  "shadows_threshold",
                                  false,
                                  "Shadows Score",
                                  0.6,
                                  0,
                                  {"Shadows Score"},
                                  ClassifierKind::Keys,
                                  ClassifierKind::Greater,
                                  "Shadows Score",
                                  "parseAIQ_Shadows - IAnnotatedImageAnalyzer child tag expected",
                                  "parseAIQ_Shadows - invalid IAnnotatedImageAnalyzer provided",
                                  "AIQ_Shadows::setClassifier - Invalid IImageClassifier",
                                  "AIQ_Shadows::evaluate - Invalid number of Classes"};
// The one kind read as a weighted mean and passed with >= rather than >.
constexpr ClassifierKind kSharpness{"AIQ_Sharpness",
                                    "AIQ_Sharpness",
                                    "sharpness_threshold",
                                    false,
                                    "Sharpness Score",
                                    0.7,
                                    0,
                                    {"Sharpness Score"},
                                    ClassifierKind::WeightedMean,
                                    ClassifierKind::GreaterOrEqual,
                                    "Sharpness Score",
                                    "parseAIQ_Sharpness - IAnnotatedImageAnalyzer child tag expected",
                                    "parseAIQ_Sharpness - invalid IAnnotatedImageAnalyzer provided",
                                    "AIQ_Sharpness::setClassifier - Invalid IImageClassifier",
                                    "AIQ_Sharpness::evaluate - Invalid number of Classes"};

// Clamps a confidence to 0..100; a NaN passes through unchanged, since both comparisons fail.
double Limited(double v) { return v < 0.0 ? 0.0 : (v > 100.0 ? 100.0 : v); }
}  // namespace

// Seeds every result key with 0, and the threshold with its default, so properties and thresholds
// exist before evaluate or parsing sets them.
ClassifierEvaluator::ClassifierEvaluator(const ClassifierKind& kind) : kind_(kind)
{
    properties().setString("Name", kind.name);
    for (const char* key : kind.keys)
        if (key) properties().setFloating(key, 0.0);
    if (kind.thresholdKey) getThresholds().setFloating(kind.thresholdKey, kind.thresholdDefault);
}

// Copying needs an analyzer. A copy made before setClassifier fails the Require, and each copy
// owns its own clone.
ClassifierEvaluator::ClassifierEvaluator(const ClassifierEvaluator& other) : EvaluatorBase(other), kind_(other.kind_)
{
    Require(other.analyzer_ != nullptr, kNullPointer);
    analyzer_ = other.analyzer_->clone();
}

ClassifierEvaluator::~ClassifierEvaluator()
{
    if (analyzer_) analyzer_->destroy();
}

void ClassifierEvaluator::destroy() { delete this; }

// Takes ownership from the holder. Passing the analyzer already held only releases the holder's
// claim, so it is neither destroyed nor destroyed twice.
void ClassifierEvaluator::setClassifier(AutoIObjectPtr<IAnnotatedImageAnalyzer>& analyzer)
{
    Require(analyzer.get() != nullptr, kind_.nullAnalyzer);
    if (analyzer.get() == analyzer_) {
        analyzer.release();
        return;
    }
    if (analyzer_) analyzer_->destroy();
    analyzer_ = analyzer.release();
}

// Dispatches on the kind's verdict; only the Greater case falls through to the strict comparison.
bool ClassifierEvaluator::getResult() const
{
    switch (kind_.verdict) {
    case ClassifierKind::Always: return true;
    case ClassifierKind::Never: return false;
    case ClassifierKind::GreaterOrEqual: return property(kind_.scoreKey) >= threshold(kind_.thresholdKey);
    case ClassifierKind::Greater: break;
    }
    return property(kind_.scoreKey) > threshold(kind_.thresholdKey);
}

// Requires an analyzer, a non-null 64-bit result and the expected class count before reading any
// confidence.
void ClassifierEvaluator::evaluate(AnnotatedImage const& image)
{
    Require(analyzer_ != nullptr, kNullPointer);
    AutoIObjectPtr<Data> result = analyzer_->applyTransform(image);
    Require(result.get() != nullptr, kNullPointer);
    const uint32_t n = analyzer_->getResultSize();
    // With exactClasses set the count must match exactly; otherwise any count of at least 1
    // passes.
    Require(kind_.exactClasses ? n == kind_.exactClasses : n >= 1, kind_.classCount);
    Require(result->isValid() && result->getFormat() == Data::FORMAT_64F && result->getSize() >= n,
            (std::string(kind_.element) + "::evaluate - the classifier must give 64-bit confidences").c_str());
    const double* c = DataTemplates::getData<double>(*result);
    // Weight 1 - i/n favours earlier classes. For example, n = 4 with confidences 0.1, 0.2, 0.3,
    // 0.4 gives weights 1, 0.75, 0.5, 0.25, a weighted sum of 0.5 and a total of 1, so the stored
    // score is 0.5.
    if (kind_.reading == ClassifierKind::WeightedMean) {
        double weighted = 0.0, sum = 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            weighted += (1.0 - double(i) / double(n)) * c[i];
            sum += c[i];
        }
        properties().setFloating(kind_.keys[0], weighted / sum);
        return;
    }
    // count is the number of non-null keys; the tables keep it at or below the checked class
    // count.
    double values[4];
    size_t count = 0;
    while (count < 4 && kind_.keys[count]) ++count;
    for (size_t i = 0; i < count; ++i) values[i] = Limited(c[i]);
    for (size_t i = 0; i < count; ++i) properties().setFloating(kind_.keys[i], values[i]);
}

// Defines each kind's private default constructor with its descriptor, plus create and clone, both
// allocated with new.
#define QX_CLASSIFIER_KIND_DEFINE(Kind, descriptor)   \
    Kind::Kind() : ClassifierEvaluator(descriptor) {} \
    Kind* Kind::create() { return new Kind(); }       \
    Kind* Kind::clone() const { return new Kind(*this); }
// destroy, inherited from ClassifierEvaluator, deletes the object, matching create and clone.
QX_CLASSIFIER_KIND_DEFINE(AIQ_AgeGroupClassifier, kAgeGroup)
QX_CLASSIFIER_KIND_DEFINE(AIQ_DarkLenses, kDarkLenses)
QX_CLASSIFIER_KIND_DEFINE(AIQ_FramesTooHeavy, kFramesTooHeavy)
QX_CLASSIFIER_KIND_DEFINE(AIQ_GenderClassifier, kGender)
QX_CLASSIFIER_KIND_DEFINE(AIQ_Glare, kGlare)
QX_CLASSIFIER_KIND_DEFINE(AIQ_GlassesClassifier, kGlasses)
QX_CLASSIFIER_KIND_DEFINE(AIQ_HeadCoverings, kHeadCoverings)
QX_CLASSIFIER_KIND_DEFINE(AIQ_MouthExpression, kMouthExpression)
QX_CLASSIFIER_KIND_DEFINE(AIQ_RaceClassifier, kRace)
QX_CLASSIFIER_KIND_DEFINE(AIQ_Shadows, kShadows)
QX_CLASSIFIER_KIND_DEFINE(AIQ_Sharpness, kSharpness)
QX_CLASSIFIER_KIND_DEFINE(AIQ_EyeClassifier, kEye)
QX_CLASSIFIER_KIND_DEFINE(AIQ_InvalidEyeClassifier, kInvalidEye)
#undef QX_CLASSIFIER_KIND_DEFINE

void AIQ_EyeClassifier::setLeftEyePropName() { properties().setString("Name", "IQ_LeftEyeClassifier"); }
// Only the reported Name changes; the kind, keys and threshold stay those of the eye kind.
void AIQ_EyeClassifier::setRightEyePropName() { properties().setString("Name", "IQ_RightEyeClassifier"); }
void AIQ_InvalidEyeClassifier::setLeftEyePropName() { properties().setString("Name", "IQ_InvalidLeftEyeClassifier"); }
void AIQ_InvalidEyeClassifier::setRightEyePropName() { properties().setString("Name", "IQ_InvalidRightEyeClassifier"); }

namespace {
// The common parse of a classifier element after the kind's own attributes.
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> Finish(AutoIObjectPtr<ClassifierEvaluator> e, IXMLIterator& it,
                                                       void* context)
{
    // e must come from a kind's create; its kind supplies the attribute names, defaults and error
    // messages.
    const ClassifierKind& kind = e->kind();
    if (kind.thresholdAttribute) {
        // Any finite double is accepted. A required attribute that is missing fails in the
        // iterator; an optional one falls back to the kind's default.
        const double value =
            kind.thresholdRequired
                ? it.getRequiredDoubleAttribute(kind.thresholdAttribute, -DBL_MAX, DBL_MAX)
                : it.getOptionalDoubleAttribute(kind.thresholdAttribute, kind.thresholdDefault, -DBL_MAX, DBL_MAX);
        e->getThresholds().setFloating(kind.thresholdKey, value);
    }
    // The analyzer must be the element's first child.
    Require(it.enter(), kind.noChild);
    AutoIObjectPtr<IAnnotatedImageAnalyzer> analyzer;
    // leave runs on both the success and the exception path, so the iterator is always back at the
    // evaluator element.
    try {
        analyzer = parseAIA(it, context);
    } catch (...) {
        it.leave();
        throw;
    }
    it.leave();
    Require(analyzer.get() != nullptr, kind.noAnalyzer);
    // setClassifier takes the analyzer out of the local holder; e then owns it.
    e->setClassifier(analyzer);
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>(e);
}

template <class Kind> AutoIObjectPtr<IAnnotatedImageQualityEvaluator> ParsePlain(IXMLIterator& it, void* context)
{
    return Finish(AutoIObjectPtr<ClassifierEvaluator>(Kind::create()), it, context);
}

template <class Kind> AutoIObjectPtr<IAnnotatedImageQualityEvaluator> ParseEye(IXMLIterator& it, void* context)
{
    // The lefteye attribute is read before Finish, so the chosen Name is in place ahead of the
    // threshold and the child analyzer.
    AutoIObjectPtr<Kind> e(Kind::create());
    if (it.getRequiredBooleanAttribute("lefteye"))
        e->setLeftEyePropName();
    else
        e->setRightEyePropName();
    return Finish(AutoIObjectPtr<ClassifierEvaluator>(e), it, context);
}
}  // namespace

// Each parse function pairs an element with its kind. The two eye kinds also read lefteye; the
// rest share ParsePlain.
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_AgeGroupClassifier(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_AgeGroupClassifier>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_DarkLenses(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_DarkLenses>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_EyeClassifier(IXMLIterator& it, void* context)
{
    return ParseEye<AIQ_EyeClassifier>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_FramesTooHeavy(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_FramesTooHeavy>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_GenderClassifier(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_GenderClassifier>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Glare(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_Glare>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_GlassesClassifier(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_GlassesClassifier>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_HeadCoverings(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_HeadCoverings>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_InvalidEyeClassifier(IXMLIterator& it, void* context)
{
    return ParseEye<AIQ_InvalidEyeClassifier>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_MouthExpression(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_MouthExpression>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_RaceClassifier(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_RaceClassifier>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Shadows(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_Shadows>(it, context);
}
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ_Sharpness(IXMLIterator& it, void* context)
{
    return ParsePlain<AIQ_Sharpness>(it, context);
}
