/*
 * Wraps one scoring engine handle per object and forwards each fusion, conversion and calculation
 * to the matching engine call. create() obtains the handle, marks the object as owner and
 * registers it under a fresh id, so it lives until dispose(). dispose() clears the handle
 * atomically, destroys it and removes the registry entry. Every engine call passes its result
 * through checked(), which reads the engine's last error for the same handle and turns a nonzero
 * code into a ScoringError.
 */
#include "Lumivex/Scoring.h"

#include "qx_scoring.h"

namespace Lumivex {

Registry<Scoring>& Scoring::instances()
{
    // Never destroyed: wrappers still registered at exit keep their engines (a
    // registry ending with the process would end them in an unknown order).
    static Registry<Scoring>* registry = new Registry<Scoring>();
    return *registry;
}

std::shared_ptr<Scoring> Scoring::create()
{
    // When the engine returns a null handle, a ScoringError is thrown before the object is marked
    // as owner or registered, so nothing is left in the registry.
    std::shared_ptr<Scoring> object(new Scoring());
    qx_scoring_t* handle = qx_scoring_create();
    if (handle == nullptr) throw ScoringError(ScoringErrorInfo::ErrorCode::QX_SCORING_E_NO_ERRORS);
    object->mScoring.store(handle);
    object->mOwner = true;
    // Ids come from the registry's own sequence, 1 for the first wrapper and 2 for the next. The
    // registry's strong reference keeps the object alive after the caller drops its own.
    object->mObjectId = instances().nextId();
    instances().insert(object->mObjectId, object);
    return object;
}

Scoring::~Scoring()
{
    // If dispose already ran, the handle is null and the call returns at once.
    if (mOwner) dispose();
}

void Scoring::dispose()
{
    // exchange takes the handle and leaves null in one atomic step, so of two repeated or
    // concurrent calls only one sees the handle and destroys it.
    qx_scoring_t* handle = mScoring.exchange(nullptr);
    if (handle == nullptr) return;
    if (mOwner) qx_scoring_destroy(handle);
    // Last statement: the registry may have held the last reference.
    instances().remove(mObjectId);
}

int32_t Scoring::getVersion() { return qx_scoring_get_version(); }

std::string Scoring::getVersionString()
{
    const char* text = qx_scoring_get_version_string();
    // A null text from the engine gives an empty string.
    return text ? std::string(text) : std::string();
}

template <class R> R Scoring::checked(R result)
{
    // The engine call in the argument has already run when this body starts, so the error read
    // here belongs to that call. Code 0 returns the result; any other code throws
    // ScoringError::fromRaw(code) and discards the result.
    int code = qx_scoring_get_last_error(mScoring.load());
    if (code != 0) throw ScoringError::fromRaw(code);
    return result;
}

float Scoring::fuseFmrScores(const std::vector<float>& s)
{
    // Passes the vector's pointer and element count, so an empty vector passes a count of 0.
    return checked(qx_scoring_fuse_fmr_scores(mScoring.load(), s.data(), s.size()));
}
float Scoring::fusePercentScores(const std::vector<float>& s, const std::vector<int32_t>& g, int32_t out)
{
    return checked(qx_scoring_fuse_percent_scores(mScoring.load(), s.data(), s.size(), g.data(), g.size(), out));
}
float Scoring::fuseFmrScoresWithMinimum(const std::vector<float>& s, float minimum)
{
    return checked(qx_scoring_fuse_fmr_scores_with_minimum(mScoring.load(), s.data(), s.size(), minimum));
}
float Scoring::fuseFmrScoresWithWeights(const std::vector<float>& s, const std::vector<float>& w)
{
    return checked(qx_scoring_fuse_fmr_scores_with_weights(mScoring.load(), s.data(), s.size(), w.data(), w.size()));
}
float Scoring::fusePercentScoresWithWeights(const std::vector<float>& s, const std::vector<int32_t>& g,
                                            const std::vector<float>& w, int32_t out)
{
    return checked(qx_scoring_fuse_percent_scores_with_weights(mScoring.load(), s.data(), s.size(), g.data(), g.size(),
                                                               w.data(), w.size(), out));
}
float Scoring::fuseMultiSampleFmrScores(const std::vector<float>& s)
{
    return checked(qx_scoring_fuse_multi_sample_fmr_scores(mScoring.load(), s.data(), s.size()));
}
float Scoring::fuseMultiSamplePercentScores(const std::vector<float>& s)
{
    return checked(qx_scoring_fuse_multi_sample_percent_scores(mScoring.load(), s.data(), s.size()));
}
float Scoring::fuseRankScores(const std::vector<float>& s)
{
    return checked(qx_scoring_fuse_rank_scores(mScoring.load(), s.data(), s.size()));
}
double Scoring::fuseRankedQualityFteScores(const std::vector<double>& s, int32_t total)
{
    return checked(qx_scoring_fuse_ranked_quality_fte_scores(mScoring.load(), s.data(), s.size(), total));
}
Scoring::LivenessDecision Scoring::fuseLiveness(const std::string& json)
{
    // The engine's integer becomes a LivenessDecision by static_cast, with no check against known
    // cases, so an unknown number is kept as it is.
    int answer = checked(qx_scoring_fuse_liveness(mScoring.load(), json.c_str()));
    return static_cast<LivenessDecision>(answer);
}
Scoring::ScoringMethod Scoring::getScoringMethod(const std::vector<Algorithm>& workflow)
{
    std::vector<qx_scoring_algorithm_t> codes;
    codes.reserve(workflow.size());
    // Each Algorithm goes through its raw int32 value to the engine's algorithm type, in the
    // workflow's order.
    for (Algorithm a : workflow) codes.push_back(static_cast<qx_scoring_algorithm_t>(rawValue(a)));
    // As with fuseLiveness, the returned integer is cast without checking that it names a method.
    int method = checked(qx_scoring_get_scoring_method(mScoring.load(), codes.data(), codes.size()));
    return static_cast<ScoringMethod>(method);
}
float Scoring::fuseD600D900(float d600, float d900, int32_t fingers)
{
    return checked(qx_scoring_fuse_d600_d900(mScoring.load(), d600, d900, fingers));
}
float Scoring::convertMissingScoreDataToFmrScore(int32_t g, int32_t n, float lowest)
{
    return checked(qx_scoring_convert_missing_score_data_to_fmr_score(mScoring.load(), g, n, lowest));
}
float Scoring::convertFmrScoreToFpirScore(float s, int32_t g)
{
    return checked(qx_scoring_convert_fmr_score_to_fpir_score(mScoring.load(), s, g));
}
float Scoring::convertFpirScoreToFmrScore(float s, int32_t g)
{
    return checked(qx_scoring_convert_fpir_score_to_fmr_score(mScoring.load(), s, g));
}
float Scoring::convertFmrScoreToPercentScore(float s, int32_t g)
{
    return checked(qx_scoring_convert_fmr_score_to_percent_score(mScoring.load(), s, g));
}
float Scoring::convertFpirScoreToPercentScore(float s)
{
    return checked(qx_scoring_convert_fpir_score_to_percent_score(mScoring.load(), s));
}
float Scoring::convertPercentScoreToFmrScore(float s, int32_t g)
{
    return checked(qx_scoring_convert_percent_score_to_fmr_score(mScoring.load(), s, g));
}
float Scoring::convertPercentScoreToFpirScore(float s)
{
    return checked(qx_scoring_convert_percent_score_to_fpir_score(mScoring.load(), s));
}
float Scoring::convertEqualErrorRateToQ(float eer)
{
    return checked(qx_scoring_convert_equal_error_rate_to_q(mScoring.load(), eer));
}
float Scoring::convertErrorRatesToQ(float fmr, float frr)
{
    return checked(qx_scoring_convert_error_rates_to_q(mScoring.load(), fmr, frr));
}
float Scoring::convertIdentificationErrorRatesToQ(float fpir, float fnir, int32_t g)
{
    return checked(qx_scoring_convert_identification_error_rates_to_q(mScoring.load(), fpir, fnir, g));
}
float Scoring::convertRecognitionRateToQ(float rate, int32_t g)
{
    return checked(qx_scoring_convert_recognition_rate_to_q(mScoring.load(), rate, g));
}
float Scoring::convertPowerLawExponentToQ(float e)
{
    return checked(qx_scoring_convert_power_law_exponent_to_q(mScoring.load(), e));
}
float Scoring::convertQToPowerLawExponent(float q)
{
    return checked(qx_scoring_convert_q_to_power_law_exponent(mScoring.load(), q));
}
float Scoring::convertQToFusionWeight(float q)
{
    return checked(qx_scoring_convert_q_to_fusion_weight(mScoring.load(), q));
}
float Scoring::calculateConfidence(float s, int32_t g, float q)
{
    return checked(qx_scoring_calculate_confidence(mScoring.load(), s, g, q));
}
float Scoring::calculateExpectedFmrScoreAtRank(int32_t rank, int32_t g)
{
    return checked(qx_scoring_calculate_expected_fmr_score_at_rank(mScoring.load(), rank, g));
}
double Scoring::calculateFpirForFmrScoreAtRank(double s, int32_t rank, int32_t g)
{
    // Double precision in and out, like fuseRankedQualityFteScores; the other score calls use
    // float.
    return checked(qx_scoring_calculate_fpir_for_fmr_score_at_rank(mScoring.load(), s, rank, g));
}

}  // namespace Lumivex
