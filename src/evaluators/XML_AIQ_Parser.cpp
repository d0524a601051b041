// The evaluator factory: element name -> parser of that kind.
#include "core/XMLIterator.h"
#include "evaluators/AIQ_Background.h"
#include "evaluators/AIQ_ColourControl.h"
#include "evaluators/AIQ_Dynamics.h"
#include "evaluators/AIQ_Focus.h"
#include "evaluators/AIQ_Gaze.h"
#include "evaluators/AIQ_IlluminationAsymmetry.h"
#include "evaluators/AIQ_MaskCroppingSpoof.h"
#include "evaluators/AIQ_MaskLowerFaceCover.h"
#include "evaluators/AIQ_RedEye.h"
#include "evaluators/AIQ_Saturation.h"
#include "evaluators/ClassifierEvaluators.h"

#include <string>

namespace {
// Every parser takes the iterator at the element being read and the caller's context, and returns
// an evaluator or an empty pointer.
typedef AutoIObjectPtr<IAnnotatedImageQualityEvaluator> (*EvaluatorParser)(IXMLIterator&, void*);
struct EvaluatorRow {
    const char* name;
    EvaluatorParser parse;
};
// Looked up by a linear scan in parseAIQ below. Names are compared exactly, including case, and if
// a name appeared twice the first row would win, so the order of rows has no other effect.
const EvaluatorRow parseAIQ_Table[] = {
    {"AIQ_AgeGroupClassifier", parseAIQ_AgeGroupClassifier},
    {"AIQ_Background", parseAIQ_Background},
    {"AIQ_ColourControl", parseAIQ_ColourControl},
    {"AIQ_DarkLenses", parseAIQ_DarkLenses},
    {"AIQ_Dynamics", parseAIQ_Dynamics},
    {"AIQ_EyeClassifier", parseAIQ_EyeClassifier},
    {"AIQ_Focus", parseAIQ_Focus},
    {"AIQ_FramesTooHeavy", parseAIQ_FramesTooHeavy},
    {"AIQ_Gaze", parseAIQ_Gaze},
    {"AIQ_GenderClassifier", parseAIQ_GenderClassifier},
    {"AIQ_Glare", parseAIQ_Glare},
    {"AIQ_GlassesClassifier", parseAIQ_GlassesClassifier},
    {"AIQ_HeadCoverings", parseAIQ_HeadCoverings},
    {"AIQ_InvalidEyeClassifier", parseAIQ_InvalidEyeClassifier},
    {"AIQ_MouthExpression", parseAIQ_MouthExpression},
    {"AIQ_MaskCroppingSpoof", parseAIQ_MaskCroppingSpoof},
    {"AIQ_MaskLowerFaceCover", parseAIQ_MaskLowerFaceCover},
    {"AIQ_RaceClassifier", parseAIQ_RaceClassifier},
    {"AIQ_RedEye", parseAIQ_RedEye},
    {"AIQ_Saturation", parseAIQ_Saturation},
    {"AIQ_Shadows", parseAIQ_Shadows},
    {"AIQ_Sharpness", parseAIQ_Sharpness},
    {"AIQ_IlluminationAsymmetry", parseAIQ_IlluminationAsymmetry},
};
}  // namespace

// Picks the parser by the current element's name and hands it the same iterator and context.
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ(IXMLIterator& it, void* context)
{
    const char* current = it.getName();
    // A nameless element becomes the empty string, which matches no row and so falls through to
    // the empty result.
    const std::string name = current ? current : "";
    for (const EvaluatorRow& row : parseAIQ_Table)
        if (name == row.name) return row.parse(it, context);
    // An unknown element gives an empty pointer, not an exception. The caller decides whether that
    // is an error; the SDK library's parser refuses it with its row's message.
    return AutoIObjectPtr<IAnnotatedImageQualityEvaluator>();
}
