// Score fusion, normalisation of candidate lists and the probability map.
#include "scoring/ScoreNormalizationOTM.h"
#include "scoring/ScoreProbabilityMap.h"
#include "scoring/Scoring.h"

#include "scoring_test_util.h"

#include <cmath>
#include <memory>
#include <vector>

using Quelix::ScoringApi::Scoring;
using FloatList = std::vector<float>;

TEST(FmrFusion, ProductFusion)
{
    // Two scores fuse below their sum: {3, 4} gives 5.7665, not 7. A negative entry still changes
    // the result, since {3, -1} gives 2.4845.
    EXPECT_SHOWN(5.7665, Scoring::FuseFmrScores(FloatList{3, 4}));
    EXPECT_SHOWN(2.4845, Scoring::FuseFmrScores(FloatList{3, -1}));
    EXPECT_SHOWN(3.9576, Scoring::FuseFmrScores(FloatList{2, 2, 2}));
    // One score comes back as it is, except that a negative or NaN one gives 0. An empty list and
    // a null pointer give 0, and {0, 0} gives +0.
    EXPECT_EQ(5, Scoring::FuseFmrScores(FloatList{5}));
    EXPECT_EQ(0, Scoring::FuseFmrScores(FloatList{-2}));
    EXPECT_EQ(0, Scoring::FuseFmrScores(FloatList{std::nanf("")}));
    EXPECT_EQ(0, Scoring::FuseFmrScores(FloatList{}));
    EXPECT_EQ(0, Scoring::FuseFmrScores(std::shared_ptr<FloatList>()));
    const float zero = Scoring::FuseFmrScores(FloatList{0, 0});
    EXPECT_EQ(0, zero);
    EXPECT_FALSE(std::signbit(zero));
    EXPECT_LT(Scoring::FuseFmrScores(FloatList{3, 4}), 7);
    // The vector and shared-pointer overloads must agree.
    EXPECT_EQ(Scoring::FuseFmrScores(FloatList{3, 4}),
              Scoring::FuseFmrScores(std::make_shared<FloatList>(FloatList{3, 4})));
}

TEST(FmrFusion, ManyLargeScoresStayFinite)
{
    // 300 scores of 20 sum to 6000: the terms of the series reach e^13800, far
    // beyond a double, but the fused score is finite and below the sum.
    const float fused = Scoring::FuseFmrScores(FloatList(300, 20));
    // Each term is far past a double, so a finite result needs the sum handled without forming
    // them.
    EXPECT_TRUE(std::isfinite(fused));
    EXPECT_GT(fused, 5000);
    EXPECT_LT(fused, 6000);
    // It grows with every added score.
    EXPECT_LT(Scoring::FuseFmrScores(FloatList(299, 20)), fused);
}

TEST(FmrFusion, WithMinimum)
{
    // Raising the minimum raises the result: 2 gives 6.1019 and 3 gives 6.4811. In every case
    // shown, a score below the minimum makes the result 0: {3, 4} at 3.5, and {3, -1} at 0.
    EXPECT_SHOWN(6.1019, Scoring::FuseFmrScoresWithMinimum(FloatList{3, 4}, 2));
    EXPECT_SHOWN(6.4811, Scoring::FuseFmrScoresWithMinimum(FloatList{3, 4}, 3));
    EXPECT_EQ(0, Scoring::FuseFmrScoresWithMinimum(FloatList{3, 4}, 3.5));
    EXPECT_SHOWN(5.7665, Scoring::FuseFmrScoresWithMinimum(FloatList{3, 4}, 0));
    EXPECT_EQ(0, Scoring::FuseFmrScoresWithMinimum(FloatList{3, -1}, 0));
    // A minimum below every score gives the plain fusion: 2.4845, as for {3, -1}.
    EXPECT_SHOWN(2.4845, Scoring::FuseFmrScoresWithMinimum(FloatList{3, -1}, -2));
    EXPECT_EQ(4, Scoring::FuseFmrScoresWithMinimum(FloatList{4}, 1));
    EXPECT_EQ(0, Scoring::FuseFmrScoresWithMinimum(FloatList{}, 1));
}

TEST(FmrFusion, WithWeights)
{
    // Weight 2 on 4 gives 5.1990, less than the 5.7665 of equal weights. Weight 0 on 3 leaves only
    // the 4.
    EXPECT_SHOWN(5.1990, Scoring::FuseFmrScoresWithWeights(FloatList{3, 4}, FloatList{1, 2}));
    EXPECT_SHOWN(5.7665, Scoring::FuseFmrScoresWithWeights(FloatList{3, 4}, FloatList{1, 1}));
    EXPECT_SHOWN(4, Scoring::FuseFmrScoresWithWeights(FloatList{3, 4}, FloatList{0, 2}));
    // Lists of different length give -1, except that one score with no weights gives the score
    // back and no scores give 0.
    EXPECT_EQ(-1, Scoring::FuseFmrScoresWithWeights(FloatList{3, 4}, FloatList{1}));
    EXPECT_EQ(3, Scoring::FuseFmrScoresWithWeights(FloatList{3}, FloatList{}));
    EXPECT_EQ(0, Scoring::FuseFmrScoresWithWeights(FloatList{}, FloatList{1, 2}));
    // Two equal weights anywhere fall back to the unweighted fusion of all scores.
    EXPECT_FLOAT_EQ(Scoring::FuseFmrScores(FloatList{3, 4, 5}),
                    Scoring::FuseFmrScoresWithWeights(FloatList{3, 4, 5}, FloatList{1, 2, 2}));
    EXPECT_FLOAT_EQ(Scoring::FuseFmrScores(FloatList{3, 4, 5}),
                    Scoring::FuseFmrScoresWithWeights(FloatList{3, 4, 5}, FloatList{2, 1, 2}));
}

TEST(FmrFusion, MultiSampleAndRank)
{
    // The result lies near the best sample: {12, 3} gives 11.6990 = 12 - log10 2, and {3, 5, 4}
    // gives 4.5229. Negative samples give 0, and one sample gives itself.
    EXPECT_SHOWN(4.5229, Scoring::FuseMultiSampleFmrScores(FloatList{3, 5, 4}));
    EXPECT_SHOWN(11.6990, Scoring::FuseMultiSampleFmrScores(FloatList{12, 3}));
    EXPECT_EQ(0, Scoring::FuseMultiSampleFmrScores(FloatList{-1, -2}));
    EXPECT_EQ(7, Scoring::FuseMultiSampleFmrScores(FloatList{7}));
    // Just below the shortcut the rate still survives: 10 - log10(2) in full.
    EXPECT_NEAR(10 - std::log10(2.0), Scoring::FuseMultiSampleFmrScores(FloatList{10, 1}), 1e-5);

    // Rank scores are summed: 1 + 2.5 + 3 = 6.5.
    EXPECT_EQ(6.5f, Scoring::FuseRankScores(FloatList{1, 2.5f, 3}));
    EXPECT_EQ(0, Scoring::FuseRankScores(FloatList{}));
}

TEST(PercentFusion, Examples)
{
    using IntList = std::vector<int>;
    // A larger gallery lowers the fused percent: 0.98158 at 1 becomes 0.96590 at 100. A percent of
    // -1 still lowers the result from 0.9 to 0.86258, and lists of different length give -1.
    EXPECT_SHOWN(0.98158, Scoring::FusePercentScores(FloatList{0.9f, 0.8f}, IntList{1, 1}, 1));
    EXPECT_SHOWN(0.96590, Scoring::FusePercentScores(FloatList{0.9f, 0.8f}, IntList{1, 1}, 100));
    EXPECT_SHOWN(0.86258, Scoring::FusePercentScores(FloatList{0.9f, -1}, IntList{1, 1}, 1));
    EXPECT_EQ(-1, Scoring::FusePercentScores(FloatList{0.9f}, IntList{1, 1}, 1));
    // A percent score at the cap is taken as FPIR 85.
    EXPECT_FLOAT_EQ(Scoring::FusePercentScores(FloatList{1.0f}, IntList{1}, 1),
                    Scoring::FusePercentScores(FloatList{0.99999994f}, IntList{1}, 1));
    EXPECT_FLOAT_EQ(static_cast<float>(Scoring::ConvertFpirScoreToPercentScore(85)),
                    Scoring::FusePercentScores(FloatList{1.0f}, IntList{1}, 1));

    // A weight list of the wrong length gives 0, while a count list of the wrong length gives -1.
    // Equal weights reproduce the unweighted fusion.
    EXPECT_EQ(0, Scoring::FusePercentScoresWithWeights(FloatList{0.9f, 0.8f}, IntList{1, 1}, FloatList{1}, 1));
    EXPECT_EQ(-1, Scoring::FusePercentScoresWithWeights(FloatList{0.9f, 0.8f}, IntList{1}, FloatList{1, 2}, 1));
    EXPECT_FLOAT_EQ(Scoring::FusePercentScores(FloatList{0.9f, 0.8f}, IntList{1, 1}, 1),
                    Scoring::FusePercentScoresWithWeights(FloatList{0.9f, 0.8f}, IntList{1, 1}, FloatList{1, 1}, 1));

    // One sample gives its own percent score back (through FPIR and back).
    EXPECT_NEAR(0.9, Scoring::FuseMultiSamplePercentScores(FloatList{0.9f}), 1e-6);
    // Two samples fuse to a percent strictly between them, and an empty list gives 0.
    const float two = Scoring::FuseMultiSamplePercentScores(FloatList{0.9f, 0.8f});
    EXPECT_LT(two, 0.9f);
    EXPECT_GT(two, 0.8f);
    EXPECT_EQ(0, Scoring::FuseMultiSamplePercentScores(FloatList{}));
}

TEST(QualityFusion, RankedQualityScores)
{
    using DoubleList = std::vector<double>;
    double rate = 0;
    // The third argument receives a rate alongside the fused score: 0.0009996 for {0.2} in a
    // gallery of 10.
    EXPECT_SHOWN(0.39996, Scoring::FuseRankedQualityFteScores(DoubleList{0.2}, 10, &rate));
    EXPECT_SHOWN(0.0009996, rate);
    EXPECT_SHOWN(0.32918, Scoring::FuseRankedQualityFteScores(DoubleList{0.2, 0.5}, 10, &rate));
    EXPECT_SHOWN(0.00044247, rate);
    EXPECT_SHOWN(0.69877, Scoring::FuseRankedQualityFteScores(DoubleList{0.5, 1.5, 0.2}, 10, &rate));
    EXPECT_SHOWN(0.031177, rate);
    // On a gallery of 0 the rate is left untouched (still 7). A negative score and an empty list
    // also give -1.
    rate = 7;
    EXPECT_EQ(-1, Scoring::FuseRankedQualityFteScores(DoubleList{0.2}, 0, &rate));
    EXPECT_EQ(7, rate);
    EXPECT_EQ(-1, Scoring::FuseRankedQualityFteScores(DoubleList{-0.1, 0.5}, 10, &rate));
    EXPECT_EQ(-1, Scoring::FuseRankedQualityFteScores(DoubleList{}, 10));
    // A first score above 1 gives no rate at all: 0.
    EXPECT_EQ(0, Scoring::FuseRankedQualityFteScores(DoubleList{1.5}, 10, &rate));
    // A first score above 1 returns 0 and sets the rate to -1.
    EXPECT_EQ(-1, rate);
    // Ranks beyond the gallery end the list.
    EXPECT_EQ(Scoring::FuseRankedQualityFteScores(DoubleList{0.2, 0.5}, 1),
              Scoring::FuseRankedQualityFteScores(DoubleList{0.2}, 1));
}

TEST(FingerFusion, D600AndD900)
{
    // A first argument of -1 still yields a positive result (2.4804), and (2, 0) yields 0. Finger
    // counts of 0 or -1, NaN and either infinity give -1.
    EXPECT_SHOWN(5.9240, Scoring::FuseD600D900(100, 80, 2));
    EXPECT_SHOWN(2.4804, Scoring::FuseD600D900(-1, 80, 2));
    EXPECT_SHOWN(3.6152, Scoring::FuseD600D900(100, 0, 2));
    EXPECT_EQ(0, Scoring::FuseD600D900(2, 0, 2));
    for (int fingers : {0, -1}) EXPECT_EQ(-1, Scoring::FuseD600D900(100, 80, fingers));
    EXPECT_EQ(-1, Scoring::FuseD600D900(std::nanf(""), 80, 2));
    EXPECT_EQ(-1, Scoring::FuseD600D900(100, INFINITY, 2));
    EXPECT_EQ(-1, Scoring::FuseD600D900(-INFINITY, 80, 2));
}

TEST(ScoringMethod, LastAlgorithmCounts)
{
    using List = std::vector<qx_scoring_algorithm_t>;
    // Only the last algorithm decides: F200 last gives 2, and D600 or D900 last gives 1. An empty
    // list and a null pointer give 1.
    auto method = [](List l) { return Scoring::GetScoringMethod(std::make_shared<List>(l)); };
    EXPECT_EQ(1, method({}));
    EXPECT_EQ(1, Scoring::GetScoringMethod(nullptr));
    EXPECT_EQ(1, method({QX_SCORING_ALGORITHM_F200, QX_SCORING_ALGORITHM_D600}));
    EXPECT_EQ(2, method({QX_SCORING_ALGORITHM_D600, QX_SCORING_ALGORITHM_F200}));
    EXPECT_EQ(1, method({QX_SCORING_ALGORITHM_D900}));
}

// ---------------------------------------------------------------------------
// Normalisation

namespace {

// Scores log10(n / i) + offset for i = first .. last, scaled by `slope`.
FloatList Ranked(int n, int first, int last, double offset, double slope = 1)
{
    FloatList scores;
    // Ranked(100, 1, 100, 0.5) runs from 2.5 at rank 1 down to 0.5 at rank 100. A slope other than
    // 1 stretches the log term only, not the offset.
    for (int i = first; i <= last; ++i)
        scores.push_back(static_cast<float>(slope * std::log10(double(n) / i) + offset));
    return scores;
}

}  // namespace

TEST(Normalization, ShiftAndScale)
{
    struct {
        const char* what;
        FloatList scores;
        int n;  // 0: the list length
        int status;
        double shift, scale;
        double tolerance;
    } cases[] = {
        {"impostors only", Ranked(100, 1, 100, 0.5), 0, 0, 0.5, 1, 1e-5},
        {"one genuine",
         [] {
             FloatList l{8};
             FloatList r = Ranked(100, 1, 99, 0.5);
             l.insert(l.end(), r.begin(), r.end());
             return l;
         }(),
         0, 0, 0.5, 1, 1e-5},
        {"two genuine",
         [] {
             FloatList l{8, 7.5f};
             FloatList r = Ranked(100, 1, 98, 0.5);
             l.insert(l.end(), r.begin(), r.end());
             return l;
         }(),
         0, -1, 0, 1, 0},
        {"ratio above 1", Ranked(100, 1, 100, 0.2, 0.5), 0, 0, -0.382, 1, 5e-4},
        {"empty shift window", Ranked(100, 1, 20, 0.5), 100, 0, 0, 0.69866, 5e-6},
        {"no rank in the windows", FloatList{3, 2, 1}, 0, -1, 0, 1, 0},
        {"empty", FloatList{}, 0, -1, 0, 1, 0},
    };
    for (const auto& c : cases) {
        ScoreNormalizationOTM otm;
        // An n of 0 in a case stands for the list length. "empty shift window" passes 100 for a
        // list of 20.
        const int n = c.n ? c.n : static_cast<int>(c.scores.size());
        EXPECT_EQ(c.status, (otm.calcShiftScale<Quelix::ScoringApi::GetFmrScore>(c.scores, n))) << c.what;
        EXPECT_NEAR(c.shift, otm.shift, c.tolerance) << c.what;
        EXPECT_NEAR(c.scale, otm.scale, c.tolerance) << c.what;
    }
    // The engine's entry point takes the list length as n and hands back the
    // object's results whatever the status.
    auto p = Scoring::CalculateNormalizationParameters(std::make_shared<FloatList>(Ranked(100, 1, 100, 0.5)));
    EXPECT_NEAR(0.5, p.shift, 1e-5);
    EXPECT_NEAR(1, p.scale, 1e-5);
    // A null list leaves the object's defaults: shift 0, scale 1.
    p = Scoring::CalculateNormalizationParameters(nullptr);
    EXPECT_EQ(0, p.shift);
    EXPECT_EQ(1, p.scale);
    EXPECT_EQ(5, Scoring::Normalize({0.5f, 2}, 3));
}

TEST(Normalization, PassesEndAtNonPositiveScores)
{
    // A score of 0 at rank 26 ends the shift pass after rank 25; one at rank 7
    // ends the scale pass after ranks 5 and 6.
    FloatList scores = Ranked(100, 1, 100, 0.5);
    // Index 25 is rank 26, so only ranks up to 25 feed the shift.
    scores[25] = 0;
    ScoreNormalizationOTM otm;
    EXPECT_EQ(0, otm.calcShiftScale<Quelix::ScoringApi::GetFmrScore>(scores, 100));
    EXPECT_NEAR(0.5, otm.shift, 1e-5);
    // Scale window, ranks 5 to 9: ratios 1 and 0.5 at ranks 5 and 6, then a
    // missing score at rank 7 ends the pass before ranks 8 and 9 count.
    scores = Ranked(100, 1, 100, 0.5);
    scores[5] = static_cast<float>(2 * std::log10(100.0 / 6) + 0.5);
    scores[6] = -1;
    // Ranks 8 and 9 get 50, which would pull the scale far off if they counted. 0.75 is the mean
    // of the ratios 1 and 0.5.
    scores[7] = scores[8] = 50;
    EXPECT_EQ(0, otm.calcShiftScale<Quelix::ScoringApi::GetFmrScore>(scores, 100));
    EXPECT_NEAR(0.5, otm.shift, 1e-5);
    EXPECT_NEAR(0.75, otm.scale, 1e-5);

    // Windows are settable; the three numbered windows are stored only.
    ScoreNormalizationOTM custom;
    // The third scale window defaults to ranks 45 to 50.
    EXPECT_EQ(45u, custom.getRankStartScale3());
    EXPECT_EQ(50u, custom.getRankEndScale3());
    // With the shift taken from ranks 10-12 and the scale from ranks 1-3 of the list with offset
    // 0.25, shift 0.25 and scale 1 come back.
    custom.setRankStartShift(10);
    custom.setRankEndShift(12);
    custom.setRankStartScale(1);
    custom.setRankEndScale(3);
    EXPECT_EQ(0, custom.calcShiftScale<Quelix::ScoringApi::GetFmrScore>(Ranked(100, 1, 100, 0.25), 100));
    EXPECT_NEAR(0.25, custom.shift, 1e-5);
    EXPECT_NEAR(1, custom.scale, 1e-5);
}

TEST(Normalization, ScoreEqualToShiftKeepsScaleFinite)
{
    // Ten candidates; the shift comes from rank 1 alone (log10(1/10) + 1.5 =
    // 0.5), the scale from rank 10 alone, whose expected score log10(10/10) is 0:
    // a score equal to the shift there makes the ratio 0 / 0.
    ASSERT_EQ(-1.0f, std::log10(1.0f / 10.0f));
    ScoreNormalizationOTM otm;
    otm.setRankStartShift(1);
    otm.setRankEndShift(2);
    otm.setRankStartScale(10);
    otm.setRankEndScale(11);
    FloatList scores(10, 1.0f);
    scores[0] = 1.5f;
    scores[9] = 0.5f;
    EXPECT_EQ(0, otm.calcShiftScale<Quelix::ScoringApi::GetFmrScore>(scores, 10));
    EXPECT_EQ(0.5f, otm.shift);
    // The 0 / 0 ratio at rank 10 leaves the scale at 1 instead of NaN.
    EXPECT_EQ(1, otm.scale);
}

TEST(ProbabilityMap, Probabilities)
{
    const double p[][2] = {{0, 0.000101}, {2, 0.0096542}, {3, 0.086147}, {4, 0.47950}, {5, 0.90003}};
    // The object's defaults (exponent 0.01, prior 0.01, gallery 1) must give the same values as
    // these static calls. mapC(3) is the complement: 0.086147 + 0.91385 = 1.
    EXPECT_SHOWN(0.000101, ScoreProbabilityMap::map(0, 1, 0.01f, 0.01f));
    EXPECT_SHOWN(0.0096542, ScoreProbabilityMap::map(2, 1, 0.01f, 0.01f));
    EXPECT_SHOWN(0.086147, ScoreProbabilityMap::map(3, 1, 0.01f, 0.01f));
    EXPECT_SHOWN(0.47950, ScoreProbabilityMap::map(4, 1, 0.01f, 0.01f));
    EXPECT_SHOWN(0.90003, ScoreProbabilityMap::map(5, 1, 0.01f, 0.01f));
    EXPECT_SHOWN(0.91385, ScoreProbabilityMap::mapC(3, 1, 0.01f, 0.01f));
    EXPECT_SHOWN(0.080862, ScoreProbabilityMap::map(6, 1000, 0.01f, 0.01f));
    ScoreProbabilityMap object;
    for (const auto& row : p) EXPECT_NEAR(row[1], object.map(static_cast<float>(row[0])), 1e-6 + row[1] * 1e-4);
    // Clamps of the static form; none in calc.
    EXPECT_EQ(ScoreProbabilityMap::map(3, 1, 1, 0.99f), ScoreProbabilityMap::map(3, 0, 5, 1));
    EXPECT_EQ(ScoreProbabilityMap::map(3, 1, 0.01f, 0.001f), ScoreProbabilityMap::map(3, -4, 0.01f, 0));
    // The free functions calc and calcC apply no clamp: prior 0.5 matches the static form, and
    // 0.99 with no clamp differs from the static result.
    EXPECT_NE(calc(3, 1, 0.01f, 0.5f), ScoreProbabilityMap::map(3, 1, 0.01f, 0.99f));
    EXPECT_EQ(calc(3, 1, 0.01f, 0.5f), ScoreProbabilityMap::map(3, 1, 0.01f, 0.5f));
    EXPECT_EQ(calcC(3, 1, 0.01f, 0.5f), ScoreProbabilityMap::mapC(3, 1, 0.01f, 0.5f));
    // A negative score maps like 0.
    EXPECT_EQ(ScoreProbabilityMap::map(-2, 1, 0.01f, 0.01f), ScoreProbabilityMap::map(0, 1, 0.01f, 0.01f));

    EXPECT_SHOWN(0.89912, ScoreNormalizationOTM::calcProbability(5, 100, 0.01f));
    EXPECT_SHOWN(0.47699, ScoreNormalizationOTM::calcProbability(4, 100, 0.01f));
    // An exponent of 3 gives the same probability as 0.01, and a gallery of 2 the same as a
    // gallery of 1.
    EXPECT_EQ(ScoreNormalizationOTM::calcProbability(4, 100, 0.01f), ScoreNormalizationOTM::calcProbability(4, 100, 3));
    EXPECT_EQ(ScoreNormalizationOTM::calcProbability(4, 2, 0.01f), ScoreNormalizationOTM::calcProbability(4, 1, 0.01f));
}

TEST(ProbabilityMap, Setters)
{
    ScoreProbabilityMap m;
    EXPECT_EQ(0.01f, m.getPowerLawExponent());
    EXPECT_EQ(0.01f, m.getGenuinePrior());
    EXPECT_EQ(1, m.getGallerySize());
    // Each setter returns the resulting exponent. EER 0 and 1 leave it at the 0.0021824 set from
    // 0.01, and an FRR of 0 keeps 0.0074255.
    EXPECT_SHOWN(0.0021824, m.setEER(0.01f));
    EXPECT_SHOWN(0.0021824, m.setEER(0));
    EXPECT_SHOWN(0.0021824, m.setEER(1));
    EXPECT_SHOWN(0.0074255, m.setFRRatFMR(0.05f, 0.001f));
    EXPECT_SHOWN(0.0074255, m.setFRRatFMR(0, 0.001f));
    m.setGenuinePrior(1);
    EXPECT_EQ(0.99f, m.getGenuinePrior());
    m.setGenuinePrior(0);
    EXPECT_EQ(0.001f, m.getGenuinePrior());
    // The same clamps as the static map hold for the prior (0.99 and 0.001) and the gallery (0
    // becomes 1).
    m.setGallerySize(0);
    EXPECT_EQ(1, m.getGallerySize());
    m.setGallerySize(1000);
    EXPECT_EQ(1000, m.getGallerySize());
    m.setPowerLawExponent(0.01f);
    m.setGenuinePrior(0.01f);
    // Back to exponent and prior 0.01, the object with a gallery of 1000 must match the static
    // map(6, 1000, ...).
    EXPECT_NEAR(0.080862, m.map(6), 1e-6);
}
