// The liveness decision: turns the results of several liveness algorithms and a
// security level into one verdict.
//
// Scores and thresholds are on a 0 to 100 scale; a negative score means the
// algorithm produced none. A security level L gives the spoof threshold
//   S(L) = (100 - L) / 100 * 94 + 6      (L = 100: 6, 75: 29.5, 50: 53, 0: 100)
// Verdicts: kLive (100), kSpoof (0), kUndecided (-1).
//
// Every list is taken by value: thresholds set on records never reach the
// caller's records. No shared state: any number of threads may call these.
#pragma once

#include "scoring/AlgorithmData.h"
#include "scoring/EventData.h"

#include <map>
#include <vector>

namespace Quelix {
namespace VideoApi {

constexpr double kLive = 100.0;
constexpr double kSpoof = 0.0;
constexpr double kUndecided = -1.0;

using ThresholdMap = std::map<qx_video_algorithm_t, double>;

double ConvertSecurityLevelToSpoofScore(double level);
double ConvertSpoofScoreToSecurityLevel(double spoofScore);

// The fused spoof score of every scored record whose comparison kind is not 1:
// -1 without one, the score itself for one, else -20 log10(1 - (1 - 10^(-best/20))^n)
// within [0, 100] (only the best score and the count enter).
double FuseSpoofScores(std::vector<AlgorithmData> algorithms);

// kLive when the fused spoof score is below S(level), kSpoof when not, kUndecided
// when no record has a usable spoof score. Liveness-score records are ignored.
double DetermineLiveness(std::vector<AlgorithmData> algorithms, double securityLevel);

// Combines per-algorithm spoof checks (thresholds from the map, else S(level)),
// liveness-score records judged at 100 - livenessLevel, and face events.
double DetermineLiveness(std::vector<AlgorithmData> algorithms, std::vector<EventData> events, double securityLevel,
                         double livenessLevel, const ThresholdMap& thresholds);

// True when a scored spoof-score record is not live. noFusable: records of kind
// other than 1 exist but none of them fusable and scored; noScore: noFusable and
// no scored record at all.
bool UnilateralPAD(std::vector<AlgorithmData> algorithms, double spoofThreshold, bool& noFusable, bool& noScore,
                   const ThresholdMap& thresholds);

// True when the liveness evidence overrides a spoof finding.
bool CheckLivenessOverride(std::vector<AlgorithmData> algorithms, double spoofThreshold, double livenessThreshold,
                           const ThresholdMap& thresholds);

// True when there is a scored liveness-score record and all of them are live.
bool MultilateralLiveness(std::vector<AlgorithmData> algorithms, double livenessThreshold, bool& noLivenessScore);

// True when an event was evaluated and every evaluated event scored above 50.
// noneEvaluated is written only when every event is unscored (-1) or passes.
bool MultilateralEventDetection(std::vector<EventData> events, bool& noneEvaluated);

}  // namespace VideoApi
}  // namespace Quelix
