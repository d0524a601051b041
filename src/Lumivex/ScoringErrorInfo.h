// The score-fusion engine's error codes as a mirrored enumeration, and the
// error that the scoring binding throws.
#pragma once

#include "Lumivex/EngineError.h"
#include "Lumivex/Mirror.h"

namespace Lumivex {

// Holds only the nested ErrorCode enumeration. Each entry pairs a name with the engine's numeric
// code, so both can be mirrored and compared.
class ScoringErrorInfo {
public:
// X-macro list. Each X(name, value) entry is expanded by LUMIVEX_NESTED_MIRROR below. The macro is
// undefined right after, so the list's name does not leak to includers.
#define LUMIVEX_SCORING_ERROR_CODES(X)                    \
    X(QX_SCORING_E_NO_ERRORS, 0)                          \
    X(QX_SCORING_E_OUT_OF_MEMORY, 100)                    \
    X(QX_SCORING_E_NULL_SCORING_OBJ, 101)                 \
    X(QX_SCORING_E_NO_ALGORITHM_SPEEDS_SPECIFIED, 200)    \
    X(QX_SCORING_E_D100_D150_MUTUALLY_EXCLUSIVE, 201)     \
    X(QX_SCORING_E_INVALID_BIOMETRIC_COUNT, 202)          \
    X(QX_SCORING_E_D100_OR_D150_SPEED_NOT_SPECIFIED, 203) \
    X(QX_SCORING_E_D350_SPEED_NOT_SPECIFIED, 204)         \
    X(QX_SCORING_E_D600_SPEED_NOT_SPECIFIED, 205)         \
    X(QX_SCORING_E_D900_SPEED_NOT_SPECIFIED, 206)         \
    X(QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET, 207)        \
    X(QX_SCORING_E_JSON_FAILED_TO_PARSE, 300)             \
    X(QX_SCORING_E_MISSING_LIVENESS_PARAMETER, 301)       \
    X(QX_SCORING_E_INVALID_LIVENESS_PARAMETER, 302)       \
    X(QX_SCORING_E_FAILED_TO_CALCULATE_LIVENESS, 303)     \
    X(QX_SCORING_E_LIVENESS_UNSUPPORTED, 304)
    // ScoringError is EngineError parameterised by this ErrorCode, so the code it carries is one
    // of the values above.
    LUMIVEX_NESTED_MIRROR(ErrorCode, LUMIVEX_SCORING_ERROR_CODES)
#undef LUMIVEX_SCORING_ERROR_CODES
};

using ScoringError = EngineError<ScoringErrorInfo::ErrorCode>;

}  // namespace Lumivex
