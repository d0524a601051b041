// Value types of the scoring engine.
#pragma once

#include "qx_scoring.h"

namespace Quelix {
namespace ScoringApi {

// Result of the list normalisation: a score s becomes scale * (s - shift).
struct NormalizationParameters {
    float shift;
    float scale;
};

// One measured algorithm speed: comparisons per unit of time.
struct AlgorithmSpeed {
    qx_scoring_algorithm_t algorithm;
    float speed;
};

// One stage of a search plan: the algorithm compares biometricCount biometrics
// on candidateCount gallery entries.
struct WorkflowParameter {
    qx_scoring_algorithm_t algorithm;
    int biometricCount;
    float candidateCount;
};

// Scoring methods.
constexpr int kNoChange = 1;
constexpr int kNormalize = 2;
constexpr int kFuseD600D900 = 3;

// Liveness answers.
constexpr int kLivenessLive = 1;
constexpr int kLivenessSpoof = 2;
constexpr int kLivenessNoDecision = -1;

// Reads the FMR score of a list element (the score itself for a list of floats).
struct GetFmrScore {
    float operator()(float score) const { return score; }
};

}  // namespace ScoringApi
}  // namespace Quelix
