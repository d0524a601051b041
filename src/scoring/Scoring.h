// The score-fusion engine: fuses match scores of several comparisons, samples or
// algorithms, converts between score scales, rates algorithms by Q values, plans
// multi-stage gallery searches and turns a liveness request into a verdict.
//
// Score scales:
//   FMR score      s = -log10(FMR) of one comparison; 0 and above, higher is a
//                  stronger match; a negative value in a list marks a missing score
//   FPIR score     -log10 of the false-positive identification rate of one search
//                  in a gallery of N entries: 10^-FPIR = 1 - (1 - 10^-FMR)^N
//   percent score  calibrated confidence from 0 to 1 (FPIR 4 is 0.5, FPIR 85 is 1)
//   rank score     any value that is only summed
//   quality score  0 to 1, 1 best
//
// The class holds no state and every operation is static; only FuseLiveness and
// CalculateWorkflow throw (ScoringException), the others report invalid input by
// their result (-1, or 0 for empty lists). Any number of threads may call them.
#pragma once

#include "scoring/ScoringTypes.h"

#include <memory>
#include <string>
#include <vector>

namespace Quelix {
namespace ScoringApi {

using FloatList = std::vector<float>;
using IntList = std::vector<int>;
using DoubleList = std::vector<double>;
using FloatListPtr = std::shared_ptr<FloatList>;
using IntListPtr = std::shared_ptr<IntList>;
using DoubleListPtr = std::shared_ptr<DoubleList>;
using AlgorithmList = std::vector<qx_scoring_algorithm_t>;
using AlgorithmListPtr = std::shared_ptr<AlgorithmList>;
using AlgorithmSpeedList = std::vector<AlgorithmSpeed>;
using AlgorithmSpeedListPtr = std::shared_ptr<AlgorithmSpeedList>;
using WorkflowPlan = std::vector<WorkflowParameter>;
using WorkflowPlanPtr = std::shared_ptr<WorkflowPlan>;

class Scoring {
public:
    // --- Fusion (a null list pointer counts as an empty list) -------------------

    // -log10 of the probability that the product of n uniform false-match rates is
    // at most the observed product; a missing score counts as 0.4343. One score:
    // itself (at least 0); none: 0.
    static float FuseFmrScores(const FloatList& scores);
    static float FuseFmrScores(const FloatListPtr& scores);
    // 0 when a score is below the minimum; else the product fusion conditioned on
    // every rate lying below the minimum's rate.
    static float FuseFmrScoresWithMinimum(const FloatList& scores, float minimum);
    static float FuseFmrScoresWithMinimum(const FloatListPtr& scores, float minimum);
    // Each rate raised to its weight; -1 when the lists differ in length; two
    // equal weights fall back to the unweighted fusion.
    static float FuseFmrScoresWithWeights(const FloatList& scores, const FloatList& weights);
    static float FuseFmrScoresWithWeights(const FloatListPtr& scores, const FloatListPtr& weights);
    // Several samples of one biometric: the best score, penalised for the tries.
    static float FuseMultiSampleFmrScores(const FloatList& scores);
    static float FuseMultiSampleFmrScores(const FloatListPtr& scores);
    static float FuseRankScores(const FloatList& scores);
    static float FuseRankScores(const FloatListPtr& scores);
    // Percent scores, one gallery size each, fused and expressed for a gallery of
    // resultGallerySize; -1 when scores and gallery sizes differ in length.
    static float FusePercentScores(const FloatList& scores, const IntList& gallerySizes, int resultGallerySize);
    static float FusePercentScores(const FloatListPtr& scores, const IntListPtr& gallerySizes, int resultGallerySize);
    static float FusePercentScoresWithWeights(const FloatList& scores, const IntList& gallerySizes,
                                              const FloatList& weights, int resultGallerySize);
    static float FusePercentScoresWithWeights(const FloatListPtr& scores, const IntListPtr& gallerySizes,
                                              const FloatListPtr& weights, int resultGallerySize);
    static float FuseMultiSamplePercentScores(const FloatList& scores);
    static float FuseMultiSamplePercentScores(const FloatListPtr& scores);
    // Quality scores of the ranked candidates of a search (best first) in a gallery
    // of gallerySize: 0 to 1, or -1 for an empty list, gallerySize < 1 or a first
    // score below 0. identificationRate (when given) receives the rate behind it.
    static double FuseRankedQualityFteScores(const DoubleList& scores, int gallerySize,
                                             double* identificationRate = nullptr);
    static double FuseRankedQualityFteScores(const DoubleListPtr& scores, int gallerySize,
                                             double* identificationRate = nullptr);
    // Rank scores of the two fingerprint matchers over fingerCount fingers as one
    // FMR score; a negative d600 means no D600 score. -1 for fingerCount <= 0 or a
    // score that is not finite.
    static float FuseD600D900(float d600, float d900, int fingerCount);
    // kNormalize when the last algorithm is F200, else kNoChange.
    static int GetScoringMethod(const AlgorithmListPtr& algorithms);

    // The liveness request {"video": {"workflow_data": {"algorithms": [...],
    // "security_level": L}}} as kLivenessLive, kLivenessSpoof or
    // kLivenessNoDecision. Throws ScoringException 300 (not JSON, nested deeper
    // than kMaxLivenessDepth or longer than kMaxLivenessBytes), 301 (a required
    // member missing), 302 (a member of the wrong type), 303 (anything else).
    static int FuseLiveness(std::string text);
    static constexpr unsigned kMaxLivenessDepth = 64;
    static constexpr std::size_t kMaxLivenessBytes = 32u << 20;

    // --- Normalisation of one candidate list ------------------------------------
    static NormalizationParameters CalculateNormalizationParameters(const FloatListPtr& scores);
    static float Normalize(NormalizationParameters parameters, float score);

    // --- Conversions (ScoreConversions.cpp) --------------------------------------
    static float ConvertFmrScoreToFpirScore(float fmrScore, int gallerySize);
    static float ConvertFpirScoreToFmrScore(float fpirScore, int gallerySize);
    static double ConvertFpirScoreToPercentScore(float fpirScore);
    static double ConvertPercentScoreToFpirScore(float percentScore);
    static double ConvertFmrScoreToPercentScore(float fmrScore, int gallerySize);
    static double ConvertPercentScoreToFmrScore(float percentScore, int gallerySize);
    static float ConvertMissingScoreDataToFmrScore(int gallerySize, int resultListSize, float lowestFmrScore);
    static float CalculateExpectedFmrScoreAtRank(int rank, int gallerySize);
    // Probability that at least `rank` of gallerySize impostor comparisons reach
    // the FMR score; -1 for a negative or NaN score, rank < 1, rank > gallerySize.
    static double CalculateFpirForFmrScoreAtRank(double fmrScore, int rank, int gallerySize);

    // Q = -log10(a) of the power law 1 - FRR = FMR^a; -1 for invalid input.
    static float ConvertEqualErrorRateToQ(float equalErrorRate);
    static float ConvertErrorRatesToQ(float fmr, float frr);
    static float ConvertIdentificationErrorRatesToQ(float fpir, float fnir, int gallerySize);
    static float ConvertRecognitionRateToQ(float recognitionRate, int gallerySize);
    static float ConvertPowerLawExponentToQ(float exponent);
    static float ConvertQToPowerLawExponent(float q);
    static float ConvertQToFusionWeight(float q);
    // Probability that the match is genuine, and its complement; -1 for
    // gallerySize < 1 or q < 0.
    static double CalculateConfidence(float fmrScore, int gallerySize, float q, float genuinePrior);
    static double CalculateConfidenceComplement(float fmrScore, int gallerySize, float q, float genuinePrior);
    // An outside liveness engine's score mapped to 0 to 100.
    static double MapIdrdScore(double score);
    static double ConvertSpoofScoreToSecurityLevel(double spoofScore);
    static double ConvertSecurityLevelToSpoofScore(double level);

    // --- Search planning (WorkflowPlanning.cpp) ----------------------------------
    // The first one-, two- or three-stage plan that searches a gallery of
    // gallerySize entries with biometricCount biometrics per comparison within
    // searchTime. Throws ScoringException 200 to 205 and 207.
    static WorkflowPlanPtr CalculateWorkflow(int biometricCount, float searchTime, const AlgorithmSpeedListPtr& speeds,
                                             int gallerySize);
};

}  // namespace ScoringApi
}  // namespace Quelix
