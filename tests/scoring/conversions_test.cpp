// Conversions between score scales, rank-wise identification rates, Q values and
// confidence.
#include "scoring/Binomial.h"
#include "scoring/Scoring.h"

#include "scoring_test_util.h"

#include <cmath>
#include <limits>

using Quelix::ScoringApi::Scoring;

// Large FMR scores shift by about log10 of the gallery size: 12 at 100 gives 10, and 10.5 at 1000
// gives 7.5 one way and 13.5 the other. At 5 with a gallery of 10 the result departs slightly from
// the plain shift (4.00002).
TEST(GalleryConversion, Examples)
{
    EXPECT_SHOWN(10, Scoring::ConvertFmrScoreToFpirScore(12, 100));
    EXPECT_SHOWN(4.00002, Scoring::ConvertFmrScoreToFpirScore(5, 10));
    EXPECT_SHOWN(4.99998, Scoring::ConvertFpirScoreToFmrScore(4, 10));
    EXPECT_SHOWN(7.5, Scoring::ConvertFmrScoreToFpirScore(10.5f, 1000));
    EXPECT_SHOWN(13.5, Scoring::ConvertFpirScoreToFmrScore(10.5f, 1000));
    // Gallery sizes 1, 0 and -5 leave every score unchanged in both directions.
    for (float s : {0.0f, 0.5f, 3.0f, 9.5f, 10.0f, 12.0f, 20.0f})
        for (int n : {1, 0, -5}) {
            EXPECT_FLOAT_EQ(s, Scoring::ConvertFmrScoreToFpirScore(s, n)) << s << " " << n;
            EXPECT_FLOAT_EQ(s, Scoring::ConvertFpirScoreToFmrScore(s, n)) << s << " " << n;
        }
    // Negative and NaN scores convert like 0; zeros are +0.
    for (float s : {-3.0f, -0.0f, std::nanf("")}) {
        const float fpir = Scoring::ConvertFmrScoreToFpirScore(s, 100);
        // For -3, -0 and NaN the FMR direction must give exactly what converting 0 gives.
        const float fmr = Scoring::ConvertFpirScoreToFmrScore(s, 100);
        EXPECT_EQ(0, fpir);
        EXPECT_FALSE(std::signbit(fpir));
        EXPECT_EQ(Scoring::ConvertFpirScoreToFmrScore(0, 100), fmr);
    }
    // Small rates survive: FMR 10 in a gallery of a million is FPIR 4 (not 0).
    EXPECT_NEAR(4.0, Scoring::ConvertFmrScoreToFpirScore(10, 1000000), 1e-4);
    // In the other direction the same million-sized gallery adds about 6: 10 becomes 16.
    EXPECT_NEAR(16.0, Scoring::ConvertFpirScoreToFmrScore(10, 1000000), 1e-4);
}

TEST(PercentConversion, MappingAndInverse)
{
    // FPIR 4 maps to 0.5 and 0 to +0, and -2 maps like 0. Other mappings: 2 to 0.20320, 8 to
    // 0.86847, 16 to 0.98961.
    EXPECT_EQ(0, Scoring::ConvertFpirScoreToPercentScore(0));
    EXPECT_FALSE(std::signbit(Scoring::ConvertFpirScoreToPercentScore(0)));
    EXPECT_SHOWN(0.20320, Scoring::ConvertFpirScoreToPercentScore(2));
    EXPECT_SHOWN(0.50000, Scoring::ConvertFpirScoreToPercentScore(4));
    EXPECT_SHOWN(0.86847, Scoring::ConvertFpirScoreToPercentScore(8));
    EXPECT_SHOWN(0.98961, Scoring::ConvertFpirScoreToPercentScore(16));
    EXPECT_EQ(Scoring::ConvertFpirScoreToPercentScore(0), Scoring::ConvertFpirScoreToPercentScore(-2));

    EXPECT_NEAR(0, Scoring::ConvertPercentScoreToFpirScore(0), 1e-6);
    EXPECT_SHOWN(4, Scoring::ConvertPercentScoreToFpirScore(0.5f));
    // 8.78745 lies on the rounding boundary of the figure 8.7875 (0.9f is
    // 0.89999998); the same value gives the FMR score 10.7874 below.
    EXPECT_NEAR(8.7875, Scoring::ConvertPercentScoreToFpirScore(0.9f), 5.1e-5);
    EXPECT_SHOWN(16.135, Scoring::ConvertPercentScoreToFpirScore(0.99f));
    EXPECT_SHOWN(2.3406, Scoring::ConvertPercentScoreToFpirScore(0.25f));
    EXPECT_SHOWN(0.25088, Scoring::ConvertFpirScoreToPercentScore(
                              static_cast<float>(Scoring::ConvertPercentScoreToFpirScore(0.25f))));
    // 1, the float just below it (0.99999994) and NaN all give the cap 85. 0.9999999f lies a few
    // floats lower, so it must already fall below the cap while staying finite.
    EXPECT_EQ(85, Scoring::ConvertPercentScoreToFpirScore(1));
    EXPECT_EQ(85, Scoring::ConvertPercentScoreToFpirScore(0.99999994f));
    EXPECT_EQ(85, Scoring::ConvertPercentScoreToFpirScore(std::nanf("")));
    const double below = Scoring::ConvertPercentScoreToFpirScore(0.9999999f);
    EXPECT_TRUE(std::isfinite(below));
    EXPECT_LT(below, 85);
    // Above 0.5 the mapping and its inverse agree.
    for (float p = 0.5f; p < 0.9999f; p += 0.0123f)
        EXPECT_NEAR(
            p, Scoring::ConvertFpirScoreToPercentScore(static_cast<float>(Scoring::ConvertPercentScoreToFpirScore(p))),
            2e-6)
            << p;

    // With a gallery of 100 the FMR scale sits about 2 above the FPIR scale: the cap 85 becomes
    // 87, and 0.9 pairs with 10.7874 where FPIR gave about 8.7875. A gallery of 1 makes the two
    // conversions equal.
    EXPECT_SHOWN(0.9, Scoring::ConvertFmrScoreToPercentScore(10.7874f, 100));
    EXPECT_SHOWN(10.7874, Scoring::ConvertPercentScoreToFmrScore(0.9f, 100));
    EXPECT_SHOWN(87, Scoring::ConvertPercentScoreToFmrScore(1, 100));
    EXPECT_EQ(Scoring::ConvertPercentScoreToFpirScore(0.9f), Scoring::ConvertPercentScoreToFmrScore(0.9f, 1));
}

TEST(MissingScore, Substitute)
{
    EXPECT_SHOWN(0.29087, Scoring::ConvertMissingScoreDataToFmrScore(1000, 100, 1));
    // 0.87260 is about three times 0.29087, the result for a lowest score of 1, as the cap at 3
    // would give.
    EXPECT_SHOWN(0.87260, Scoring::ConvertMissingScoreDataToFmrScore(1000, 100, 5));  // capped at 3
    // A list that covers the gallery caps the lowest score at 2.
    EXPECT_FLOAT_EQ(Scoring::ConvertMissingScoreDataToFmrScore(100, 100, 2),
                    Scoring::ConvertMissingScoreDataToFmrScore(100, 1000, 7));
    // A lowest score of 0 in a partial list: the limit 0, not 0/0.
    const float zero = Scoring::ConvertMissingScoreDataToFmrScore(1000, 100, 0);
    EXPECT_EQ(0, zero);
    EXPECT_FALSE(std::signbit(zero));
    EXPECT_TRUE(std::isfinite(Scoring::ConvertMissingScoreDataToFmrScore(0, 0, 0)));
}

TEST(RankRates, ExpectedScoreAndIdentificationRate)
{
    // Rank 1 in 1000 gives log10(1000/1) = 3, and rank 10 gives log10(1000/10) = 2. A rank past
    // the gallery gives +0, and rank 0 is taken like rank 1.
    EXPECT_SHOWN(3, Scoring::CalculateExpectedFmrScoreAtRank(1, 1000));
    EXPECT_SHOWN(2, Scoring::CalculateExpectedFmrScoreAtRank(10, 1000));
    const float beyond = Scoring::CalculateExpectedFmrScoreAtRank(2000, 1000);
    EXPECT_EQ(0, beyond);
    EXPECT_FALSE(std::signbit(beyond));
    EXPECT_FLOAT_EQ(3, Scoring::CalculateExpectedFmrScoreAtRank(0, 1000));

    EXPECT_SHOWN(0.095208, Scoring::CalculateFpirForFmrScoreAtRank(3, 1, 100));
    EXPECT_SHOWN(0.0046381, Scoring::CalculateFpirForFmrScoreAtRank(3, 2, 100));
    // A rank outside 1..gallery, a negative or NaN score, or an empty gallery each return -1.
    for (auto bad : {std::make_tuple(3.0, 0, 100), std::make_tuple(3.0, 101, 100), std::make_tuple(-0.5, 1, 100),
                     std::make_tuple(3.0, 1, 0), std::make_tuple(std::nan(""), 1, 100)})
        EXPECT_EQ(-1, Scoring::CalculateFpirForFmrScoreAtRank(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad)));
    // At score 0 and the last rank the rate is 1; an infinite score gives 0.
    EXPECT_EQ(1, Scoring::CalculateFpirForFmrScoreAtRank(0, 100, 100));  // every comparison matches
    EXPECT_EQ(0, Scoring::CalculateFpirForFmrScoreAtRank(INFINITY, 1, 100));
    // A tiny rate is not lost to 1 - (1 - p)^N.
    EXPECT_NEAR(1e-20, Scoring::CalculateFpirForFmrScoreAtRank(20, 1, 1), 1e-30);
    // At gallery 1 the rate for score 20 is 10^-20; a million comparisons scale it to 10^-20 ×
    // 10^6 = 1e-14.
    EXPECT_NEAR(1e-14, Scoring::CalculateFpirForFmrScoreAtRank(20, 1, 1000000), 1e-22);
}

TEST(RankRates, BinomialCoefficient)
{
    using Quelix::ScoringApi::calculateBinomialCoefficient;
    // Small cases match Pascal's triangle. k above n, negative k and negative n give 0, not -1.
    EXPECT_EQ(120, calculateBinomialCoefficient(10, 3));
    EXPECT_EQ(20, calculateBinomialCoefficient(6, 3));
    EXPECT_EQ(1, calculateBinomialCoefficient(5, 0));
    EXPECT_EQ(1, calculateBinomialCoefficient(5, 5));
    EXPECT_EQ(0, calculateBinomialCoefficient(5, 7));
    EXPECT_EQ(0, calculateBinomialCoefficient(5, -1));
    EXPECT_EQ(0, calculateBinomialCoefficient(-5, 2));
    // Exact up to the top of the 64-bit range, refused beyond it.
    EXPECT_EQ(INT64_C(12176310231149295), calculateBinomialCoefficient(61, 21));
    // C(66,33) is the largest central value shown to fit in int64, and C(67,33) already returns
    // -1. C(999999,1) is still exact, so the refusal depends on the size of the result, not of n.
    EXPECT_EQ(INT64_C(7219428434016265740), calculateBinomialCoefficient(66, 33));
    EXPECT_EQ(-1, calculateBinomialCoefficient(67, 33));
    EXPECT_EQ(-1, calculateBinomialCoefficient(68, 34));
    EXPECT_EQ(-1, calculateBinomialCoefficient(1000000, 500000));
    EXPECT_EQ(INT64_C(999999), calculateBinomialCoefficient(999999, 1));
    // The logarithm joins the exact range and lgamma smoothly.
    EXPECT_NEAR(std::log(7219428434016265740.0), Quelix::ScoringApi::LogBinomialCoefficient(66, 33), 1e-12);
    // At 68 choose 34 the logarithm equals lgamma(69) - 2·lgamma(35), the log of 68!/(34!·34!).
    EXPECT_NEAR(std::lgamma(69.0) - 2 * std::lgamma(35.0), Quelix::ScoringApi::LogBinomialCoefficient(68, 34), 1e-9);
}

TEST(QValues, Examples)
{
    EXPECT_SHOWN(2.6611, Scoring::ConvertEqualErrorRateToQ(0.01f));
    EXPECT_SHOWN(2.8372, Scoring::ConvertErrorRatesToQ(0.001f, 0.01f));
    EXPECT_SHOWN(2.2540, Scoring::ConvertIdentificationErrorRatesToQ(0.01f, 0.05f, 100));
    EXPECT_SHOWN(1.3395, Scoring::ConvertRecognitionRateToQ(0.9f, 10));
    // Exponent 0.01 gives Q 2 and Q 2 gives back 0.01; exponent 1 gives +0 and Q 0 gives back 1.
    EXPECT_SHOWN(2, Scoring::ConvertPowerLawExponentToQ(0.01f));
    const float q0 = Scoring::ConvertPowerLawExponentToQ(1);
    EXPECT_EQ(0, q0);
    EXPECT_FALSE(std::signbit(q0));
    EXPECT_SHOWN(43.429, Scoring::ConvertQToFusionWeight(2));
    EXPECT_FLOAT_EQ(0.01f, Scoring::ConvertQToPowerLawExponent(2));
    EXPECT_EQ(1, Scoring::ConvertQToPowerLawExponent(0));

    struct {
        float value;
        const char* what;
    } invalid[] = {
        {Scoring::ConvertEqualErrorRateToQ(0), "eer 0"},
        {Scoring::ConvertEqualErrorRateToQ(1), "eer 1"},
        {Scoring::ConvertErrorRatesToQ(0.001f, 1), "frr 1"},
        {Scoring::ConvertErrorRatesToQ(0, 0.01f), "fmr 0"},
        {Scoring::ConvertIdentificationErrorRatesToQ(0, 0.05f, 100), "fpir 0"},
        {Scoring::ConvertIdentificationErrorRatesToQ(0.01f, 1, 100), "fnir 1"},
        {Scoring::ConvertIdentificationErrorRatesToQ(0.01f, 0.05f, 0), "gallery 0"},
        {Scoring::ConvertIdentificationErrorRatesToQ(0.01f, 0.05f, -3), "gallery -3"},
        {Scoring::ConvertRecognitionRateToQ(0.9f, 1), "gallery 1"},
        {Scoring::ConvertRecognitionRateToQ(1, 10), "rate 1"},
        {Scoring::ConvertPowerLawExponentToQ(1.5f), "exponent 1.5"},
        {Scoring::ConvertPowerLawExponentToQ(0), "exponent 0"},
        {Scoring::ConvertQToPowerLawExponent(-0.1f), "q < 0"},
        {Scoring::ConvertQToFusionWeight(-0.1f), "q < 0"},
        {Scoring::ConvertQToFusionWeight(60), "exponent underflows"},
        {Scoring::ConvertQToPowerLawExponent(std::nanf("")), "q NaN"},
    };
    for (const auto& c : invalid) EXPECT_EQ(-1, c.value) << c.what;

    // A large gallery keeps its small per-comparison rate (in single precision
    // the power would round to 1 and the rate to 0).
    const float large = Scoring::ConvertIdentificationErrorRatesToQ(0.01f, 0.05f, 1000000);
    EXPECT_TRUE(std::isfinite(large));
    // The expected value is computed in double with log1p and expm1, so it keeps the rate of about
    // 1e-8 per comparison.
    EXPECT_NEAR(-std::log10(std::log(0.95) / std::log(-std::expm1(std::log1p(-0.01) / 1e6))), large, 1e-4);
    // A tiny equal error rate keeps a finite Q.
    EXPECT_TRUE(std::isfinite(Scoring::ConvertEqualErrorRateToQ(1e-9f)));
}

TEST(Confidence, Examples)
{
    // A confidence and its complement for the same inputs sum to 1: 0.086147 + 0.91385.
    EXPECT_SHOWN(0.086147, Scoring::CalculateConfidence(3, 1, 2, 0.01f));
    EXPECT_SHOWN(0.00019424, Scoring::CalculateConfidence(3, 1000, 2, 0.01f));
    EXPECT_SHOWN(0.89364, Scoring::CalculateConfidence(8, 1000, 2, 0.01f));
    EXPECT_SHOWN(0.91385, Scoring::CalculateConfidenceComplement(3, 1, 2, 0.01f));
    EXPECT_EQ(-1, Scoring::CalculateConfidence(3, 0, 2, 0.01f));
    // A gallery of 0 or a negative third argument returns -1 from either form.
    EXPECT_EQ(-1, Scoring::CalculateConfidence(3, 10, -1, 0.01f));
    EXPECT_EQ(-1, Scoring::CalculateConfidenceComplement(3, 0, 2, 0.01f));

    EXPECT_SHOWN(24.817, Scoring::MapIdrdScore(0));
    EXPECT_SHOWN(62.479, Scoring::MapIdrdScore(10));
    // The IDRD mapping is clamped: 50 gives 100 and -10 gives 0.
    EXPECT_EQ(100, Scoring::MapIdrdScore(50));
    EXPECT_EQ(0, Scoring::MapIdrdScore(-10));
    EXPECT_NEAR(50, Scoring::ConvertSpoofScoreToSecurityLevel(53), 1e-12);
}
