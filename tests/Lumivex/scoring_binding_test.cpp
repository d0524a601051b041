// The scoring binding: every method reaches its engine function, engine
// failures arrive as ScoringError with the code kept, and the wrapper's
// registry and disposal follow the binding rules.
#include "Lumivex/Scoring.h"

#include "qx_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Lumivex;
using Code = ScoringErrorInfo::ErrorCode;

// Version queries are static and need no Scoring instance.
TEST(LumivexScoringBinding, VersionNeedsNoObject)
{
    EXPECT_EQ(Scoring::getVersion(), 1030109);
    EXPECT_EQ(Scoring::getVersionString(), "Quelix Scoring Library, version 1.3.1.9 r164442");
}

TEST(LumivexScoringBinding, ResultsMatchTheEngine)
{
    // A wrapper and a raw engine handle are made side by side, so each wrapper result can be
    // compared exactly with the C function called on the same inputs.
    auto s = Scoring::create();
    qx_scoring_t* h = qx_scoring_create();
    std::vector<float> fmr{2.5f, 3.0f, -1.0f};
    std::vector<float> pct{0.9f, 0.7f};
    std::vector<int32_t> gal{100, 1000};
    std::vector<float> w{1.0f, 0.5f};
    // The wrapper passes each vector's data and size; the percent-score call receives the counts
    // of scores and gallery sizes as separate arguments.
    EXPECT_EQ(s->fuseFmrScores(fmr), qx_scoring_fuse_fmr_scores(h, fmr.data(), fmr.size()));
    EXPECT_EQ(s->fusePercentScores(pct, gal, 500),
              qx_scoring_fuse_percent_scores(h, pct.data(), 2, gal.data(), 2, 500));
    EXPECT_EQ(s->fuseFmrScoresWithMinimum(fmr, 1.0f), qx_scoring_fuse_fmr_scores_with_minimum(h, fmr.data(), 3, 1.0f));
    // The wrapper gets a two-element list, which matches passing the first two entries of fmr to
    // the engine with a count of 2.
    EXPECT_EQ(s->fuseFmrScoresWithWeights({2.5f, 3.0f}, w),
              qx_scoring_fuse_fmr_scores_with_weights(h, fmr.data(), 2, w.data(), 2));
    EXPECT_EQ(s->fusePercentScoresWithWeights(pct, gal, w, 500),
              qx_scoring_fuse_percent_scores_with_weights(h, pct.data(), 2, gal.data(), 2, w.data(), 2, 500));
    EXPECT_EQ(s->fuseMultiSampleFmrScores(fmr), qx_scoring_fuse_multi_sample_fmr_scores(h, fmr.data(), 3));
    EXPECT_EQ(s->fuseMultiSamplePercentScores(pct), qx_scoring_fuse_multi_sample_percent_scores(h, pct.data(), 2));
    EXPECT_EQ(s->fuseRankScores(fmr), qx_scoring_fuse_rank_scores(h, fmr.data(), 3));
    std::vector<double> fte{0.9, 0.4};
    EXPECT_EQ(s->fuseRankedQualityFteScores(fte, 10), qx_scoring_fuse_ranked_quality_fte_scores(h, fte.data(), 2, 10));
    EXPECT_EQ(s->fuseD600D900(1.5f, 2.0f, 2), qx_scoring_fuse_d600_d900(h, 1.5f, 2.0f, 2));
    EXPECT_EQ(s->convertMissingScoreDataToFmrScore(1000, 10, 2.0f),
              qx_scoring_convert_missing_score_data_to_fmr_score(h, 1000, 10, 2.0f));
    EXPECT_EQ(s->convertFmrScoreToFpirScore(4, 100), qx_scoring_convert_fmr_score_to_fpir_score(h, 4, 100));
    EXPECT_EQ(s->convertFpirScoreToFmrScore(2, 100), qx_scoring_convert_fpir_score_to_fmr_score(h, 2, 100));
    EXPECT_EQ(s->convertFmrScoreToPercentScore(4, 100), qx_scoring_convert_fmr_score_to_percent_score(h, 4, 100));
    EXPECT_EQ(s->convertFpirScoreToPercentScore(2), qx_scoring_convert_fpir_score_to_percent_score(h, 2));
    EXPECT_EQ(s->convertPercentScoreToFmrScore(0.9f, 100), qx_scoring_convert_percent_score_to_fmr_score(h, 0.9f, 100));
    EXPECT_EQ(s->convertPercentScoreToFpirScore(0.9f), qx_scoring_convert_percent_score_to_fpir_score(h, 0.9f));
    EXPECT_EQ(s->convertEqualErrorRateToQ(0.01f), qx_scoring_convert_equal_error_rate_to_q(h, 0.01f));
    EXPECT_EQ(s->convertErrorRatesToQ(0.001f, 0.02f), qx_scoring_convert_error_rates_to_q(h, 0.001f, 0.02f));
    EXPECT_EQ(s->convertIdentificationErrorRatesToQ(0.01f, 0.05f, 1000),
              qx_scoring_convert_identification_error_rates_to_q(h, 0.01f, 0.05f, 1000));
    EXPECT_EQ(s->convertRecognitionRateToQ(0.95f, 100), qx_scoring_convert_recognition_rate_to_q(h, 0.95f, 100));
    EXPECT_EQ(s->convertPowerLawExponentToQ(0.1f), qx_scoring_convert_power_law_exponent_to_q(h, 0.1f));
    EXPECT_EQ(s->convertQToPowerLawExponent(2), qx_scoring_convert_q_to_power_law_exponent(h, 2));
    EXPECT_EQ(s->convertQToFusionWeight(2), qx_scoring_convert_q_to_fusion_weight(h, 2));
    EXPECT_EQ(s->calculateConfidence(4, 100, 2), qx_scoring_calculate_confidence(h, 4, 100, 2));
    EXPECT_EQ(s->calculateExpectedFmrScoreAtRank(3, 1000), qx_scoring_calculate_expected_fmr_score_at_rank(h, 3, 1000));
    EXPECT_EQ(s->calculateFpirForFmrScoreAtRank(3.0, 2, 1000),
              qx_scoring_calculate_fpir_for_fmr_score_at_rank(h, 3.0, 2, 1000));
    // The scoring method depends on the order of the algorithms: D600 then F200 gives NORMALIZE,
    // the reverse gives NO_CHANGE, and an empty list gives NO_CHANGE.
    EXPECT_EQ(s->getScoringMethod({Scoring::Algorithm::D600, Scoring::Algorithm::F200}),
              Scoring::ScoringMethod::NORMALIZE);
    EXPECT_EQ(s->getScoringMethod({Scoring::Algorithm::F200, Scoring::Algorithm::D600}),
              Scoring::ScoringMethod::NO_CHANGE);
    EXPECT_EQ(s->getScoringMethod({}), Scoring::ScoringMethod::NO_CHANGE);
    // The raw handle is destroyed by hand, and the wrapper through dispose(), because a registered
    // wrapper outlives its last shared_ptr until disposed.
    qx_scoring_destroy(h);
    s->dispose();
}

TEST(LumivexScoringBinding, LivenessAnswersAndFailures)
{
    auto s = Scoring::create();
    // Only a known decision is required for well-formed input, not a particular one.
    std::string live = R"({"video":{"workflow_data":{"algorithms":[{"name":"B2","score":99}],"security_level":50}}})";
    Scoring::LivenessDecision answer = s->fuseLiveness(live);
    EXPECT_TRUE(isKnownCase(answer));
    struct Case {
        const char* json;
        int code;
    } cases[] = {
        {"not json", 300},
        {R"({"video":{}})", 301},
        {R"({"video":{"workflow_data":{"algorithms":"x","security_level":50}}})", 302},
    };
    // Each malformed input has its own code: 300 for text that is not JSON, 301 for an empty video
    // object, 302 for algorithms given as a string.
    for (const Case& c : cases) {
        try {
            s->fuseLiveness(c.json);
            // Reached only if fuseLiveness returned instead of throwing.
            ADD_FAILURE() << c.json;
        } catch (const ScoringError& e) {
            EXPECT_EQ(e.rawValue(), c.code) << c.json;
            EXPECT_TRUE(e.isKnown());
        }
    }
    s->dispose();
}

TEST(LumivexScoringBinding, RegistryAndDisposal)
{
    // The registry is shared by the process, so counts are taken relative to what earlier tests
    // left in it.
    size_t before = Scoring::instances().size();
    auto a = Scoring::create();
    auto b = Scoring::create();
    EXPECT_NE(a->objectId(), b->objectId());
    // Object ids are positive and distinct for each wrapper created.
    EXPECT_GT(a->objectId(), 0);
    EXPECT_EQ(Scoring::instances().size(), before + 2);
    std::weak_ptr<Scoring> weakA = a;
    a->dispose();
    a->dispose();  // a second dispose does nothing
    // After dispose() the engine object is gone and only a's id leaves the registry; b stays
    // registered.
    EXPECT_EQ(a->GetObject(), nullptr);
    EXPECT_TRUE(Scoring::instances().contains(b->objectId()));
    EXPECT_FALSE(Scoring::instances().contains(a->objectId()));
    // A call on a disposed wrapper throws QX_SCORING_E_NULL_SCORING_OBJ instead of reaching the
    // engine.
    try {
        a->fuseRankScores({1.0f});
        ADD_FAILURE();
    } catch (const ScoringError& e) {
        EXPECT_EQ(e.code(), Code::QX_SCORING_E_NULL_SCORING_OBJ);
    }
    // Once disposed, a is no longer held by the registry, so dropping the last shared_ptr destroys
    // it.
    a.reset();
    EXPECT_TRUE(weakA.expired());
    // b keeps working: rank fusion of {1, 2} gives 3.0.
    EXPECT_EQ(b->fuseRankScores({1.0f, 2.0f}), 3.0f);
    // A registered wrapper lives until dispose(), even without other references.
    std::weak_ptr<Scoring> weakB = b;
    int64_t idB = b->objectId();
    b.reset();
    // The registry holds a strong reference, so b survives its own reset; dispose() through a
    // temporary lock releases it, and the wrapper is destroyed when that temporary ends.
    ASSERT_FALSE(weakB.expired());
    weakB.lock()->dispose();
    EXPECT_TRUE(weakB.expired());
    EXPECT_FALSE(Scoring::instances().contains(idB));
}
