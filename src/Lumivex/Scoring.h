// Scoring: the object form of the score-fusion interface qx_scoring_*. One
// object drives one engine handle; every method calls one engine function on the
// caller's thread, reads the handle's last error and throws a non-zero code as
// ScoringError (the result is then dropped).
//
// Ownership: Scoring::create() makes an engine, owns it and enters the object in
// Scoring::instances under a fresh id, which keeps it alive until dispose().
// dispose() destroys the engine, leaves the registry and forgets the handle;
// afterwards every method throws QX_SCORING_E_NULL_SCORING_OBJ.
//
// Thread safety: one object is used by one thread at a time (the engine keeps
// one last error per handle); create and dispose may run on any thread.
#pragma once

#include "Lumivex/Mirror.h"
#include "Lumivex/Registry.h"
#include "Lumivex/ScoringErrorInfo.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct qx_scoring_s;

namespace Lumivex {

class Scoring : public std::enable_shared_from_this<Scoring> {
public:
#define LUMIVEX_SCORING_ALGORITHMS(X) \
    X(D100, 1000100)                  \
    X(D150, 1000150)                  \
    X(D300, 1000300)                  \
    X(D350, 1000350)                  \
    X(D600, 1000600)                  \
    X(D900, 1000900)                  \
    X(F200, 1020200)                  \
    X(I500, 1050500)
    LUMIVEX_NESTED_MIRROR(Algorithm, LUMIVEX_SCORING_ALGORITHMS)
#undef LUMIVEX_SCORING_ALGORITHMS

#define LUMIVEX_SCORING_METHODS(X) X(NO_CHANGE, 1) X(NORMALIZE, 2) X(FUSE_D600_D900, 3)
    LUMIVEX_NESTED_MIRROR(ScoringMethod, LUMIVEX_SCORING_METHODS)
#undef LUMIVEX_SCORING_METHODS

#define LUMIVEX_LIVENESS_DECISIONS(X) X(ERROR, -1) X(LIVE, 1) X(SPOOF, 2)
    LUMIVEX_NESTED_MIRROR(LivenessDecision, LUMIVEX_LIVENESS_DECISIONS)
#undef LUMIVEX_LIVENESS_DECISIONS

    // A new engine, owned and registered; throws QX_SCORING_E_NO_ERRORS when no
    // engine could be made.
    static std::shared_ptr<Scoring> create();
    static Registry<Scoring>& instances();
    static int32_t getVersion();
    static std::string getVersionString();

    ~Scoring();
    Scoring(const Scoring&) = delete;
    Scoring& operator=(const Scoring&) = delete;

    void dispose();
    qx_scoring_s* GetObject() const { return mScoring.load(); }
    bool isOwner() const { return mOwner; }
    int64_t objectId() const { return mObjectId; }

    float fuseFmrScores(const std::vector<float>& fmrScores);
    float fusePercentScores(const std::vector<float>& percentScores, const std::vector<int32_t>& gallerySizes,
                            int32_t gallerySizeOut);
    float fuseFmrScoresWithMinimum(const std::vector<float>& fmrScores, float minimumThreshold);
    float fuseFmrScoresWithWeights(const std::vector<float>& fmrScores, const std::vector<float>& weights);
    float fusePercentScoresWithWeights(const std::vector<float>& percentScores,
                                       const std::vector<int32_t>& gallerySizes, const std::vector<float>& weights,
                                       int32_t gallerySizeOut);
    float fuseMultiSampleFmrScores(const std::vector<float>& fmrScores);
    float fuseMultiSamplePercentScores(const std::vector<float>& percentScores);
    float fuseRankScores(const std::vector<float>& rankScores);
    double fuseRankedQualityFteScores(const std::vector<double>& fteScores, int32_t total);
    LivenessDecision fuseLiveness(const std::string& livenessJson);
    ScoringMethod getScoringMethod(const std::vector<Algorithm>& workflow);
    float fuseD600D900(float d600RankScore, float d900RankScore, int32_t fingerCount);
    float convertMissingScoreDataToFmrScore(int32_t gallerySize, int32_t resultListSize, float lowestFmrScore);
    float convertFmrScoreToFpirScore(float fmrScore, int32_t gallerySize);
    float convertFpirScoreToFmrScore(float fpirScore, int32_t gallerySize);
    float convertFmrScoreToPercentScore(float fmrScore, int32_t gallerySize);
    float convertFpirScoreToPercentScore(float fpirScore);
    float convertPercentScoreToFmrScore(float percentScore, int32_t gallerySize);
    float convertPercentScoreToFpirScore(float percentScore);
    float convertEqualErrorRateToQ(float eer);
    float convertErrorRatesToQ(float fmr, float frr);
    float convertIdentificationErrorRatesToQ(float fpir, float fnir, int32_t gallerySize);
    float convertRecognitionRateToQ(float recognitionRate, int32_t gallerySize);
    float convertPowerLawExponentToQ(float powerLawExponent);
    float convertQToPowerLawExponent(float accuracyQ);
    float convertQToFusionWeight(float accuracyQ);
    float calculateConfidence(float fmrScore, int32_t gallerySize, float accuracyQ);
    float calculateExpectedFmrScoreAtRank(int32_t rank, int32_t gallerySize);
    double calculateFpirForFmrScoreAtRank(double fmrScore, int32_t rank, int32_t gallerySize);

private:
    Scoring() = default;
    template <class R> R checked(R result);

    std::atomic<qx_scoring_s*> mScoring{nullptr};
    bool mOwner = false;
    int64_t mObjectId = 0;
};

}  // namespace Lumivex
