// Conversions between the score scales, rank-wise identification rates, Q values
// and confidence.
#include "scoring/Binomial.h"
#include "scoring/LivenessDecision.h"
#include "scoring/LogRates.h"
#include "scoring/ScoreProbabilityMap.h"
#include "scoring/Scoring.h"

#include <algorithm>
#include <cmath>

namespace Quelix {
namespace ScoringApi {
namespace {

// Shape of the percent mapping, and its raw value at 0, by which the mapping is
// lowered so that it starts at 0.
const float kPercentShape = 0.0104952f;
const double kInversePercentShape = 1.0106065173407954;  // 1 / (1 - shape)
const double kPercentCap = 0.99999993;                   // percent scores from here on are FPIR 85
const double kFpirCap = 85;

double PercentLift()
{
    static const double lift = ScoreProbabilityMap::map(0, 1, kPercentShape, 0.5f);
    return lift;
}

// Turns -0 into +0 (-0 == 0 holds), so no result carries a negative zero.
float Plus0(double v) { return v == 0 ? 0.0f : static_cast<float>(v); }
double Plus0d(double v) { return v == 0 ? 0.0 : v; }

// max(x, 0), NaN as 0.
double AtLeastZero(double x) { return x > 0 ? x : 0.0; }

}  // namespace

float Scoring::ConvertFmrScoreToFpirScore(float fmrScore, int gallerySize)
{
    // A negative or NaN score counts as 0, and a gallery below 2 as a single entry.
    const double x = AtLeastZero(fmrScore);
    const double n = gallerySize < 2 ? 1 : gallerySize;
    double r;
    // Above 10 the rate 10^-x is so small that 1 - (1 - p)^N is close to N p: x = 12 with N = 1000
    // gives 9.
    if (x > 10) {
        r = x - std::log10(n);
    } else {
        // -log10(1 - (1 - 10^-x)^N), small rates and rates near 1 alike.
        r = MinusLog10OneMinusExp(LogCompoundStay(x, n));
    }
    return Plus0(AtLeastZero(r));
}

float Scoring::ConvertFpirScoreToFmrScore(float fpirScore, int gallerySize)
{
    const double y = AtLeastZero(fpirScore);
    const double n = gallerySize < 2 ? 1 : gallerySize;
    double r;
    if (y > 10) {
        r = y + std::log10(n);
    } else {
        // The root (1 - p)^(1/N) inverts the compounding: y = 1 with N = 2 gives 1 - sqrt(0.9) =
        // 0.0513, an FMR score of 1.29.
        r = MinusLog10OneMinusExp(LogCompoundStay(y, 1 / n));
    }
    return Plus0(AtLeastZero(r));
}

double Scoring::ConvertFpirScoreToPercentScore(float fpirScore)
{
    const float y = fpirScore > 0 ? fpirScore : 0.0f;
    double p = ScoreProbabilityMap::map(std::sqrt(y), 1, kPercentShape, 0.5f);
    // Below an FPIR score of 4 the lift is taken off linearly, all of it at 0, so the scale starts
    // at 0 and joins the raw mapping at 4.
    if (y < 4) p = p + (4 - y) * PercentLift() * -0.25;
    return Plus0d(AtLeastZero(p));
}

double Scoring::ConvertPercentScoreToFpirScore(float percentScore)
{
    if (!(percentScore < kPercentCap)) return kFpirCap;
    float h = percentScore > 0 ? percentScore : 0.0f;
    if (h < 0.5f) h = h + static_cast<float>(2 * PercentLift() * (0.5 - h));
    const double t = std::log10((1.0 / h - 1) * static_cast<double>(kPercentShape)) * -kInversePercentShape;
    // The result is t squared, as the forward mapping works on the square root of the FPIR score.
    return Plus0d(t * t);
}

double Scoring::ConvertFmrScoreToPercentScore(float fmrScore, int gallerySize)
{
    float y = fmrScore > 0 ? fmrScore : 0.0f;
    if (gallerySize >= 2) y = ConvertFmrScoreToFpirScore(y, gallerySize);
    return ConvertFpirScoreToPercentScore(y);
}

double Scoring::ConvertPercentScoreToFmrScore(float percentScore, int gallerySize)
{
    double y = ConvertPercentScoreToFpirScore(percentScore);
    if (gallerySize >= 2) y = ConvertFpirScoreToFmrScore(static_cast<float>(y), gallerySize);
    return y;
}

float Scoring::ConvertMissingScoreDataToFmrScore(int gallerySize, int resultListSize, float lowestFmrScore)
{
    const double g = gallerySize < 2 ? 1 : gallerySize;
    const double l = resultListSize < 2 ? 1 : resultListSize;
    // e is log10 of the share of the gallery that the list covers, at most 0: 10 of 1000 entries
    // give -2, and x is then capped at 2 - e = 4.
    const double e = std::log10(std::min(l, g) / g);
    double x = lowestFmrScore;
    if (e + x > 2) x = 2 - e;
    const double a = e < 0 ? x / -e : 1;
    // a = 0 (a lowest score of 0 in a partial list) is the limit of a vanishing
    // scale: the substitute is 0.
    if (a == 0) return 0;
    const double y = x / a * kLn10;
    // With e < 0, x / a equals -e, so y = ln(g / l): g = 1000, l = 10 and x = 3 give a = 1.5, y =
    // 4.61 and 0.651 * (1 - 5.61 * 0.01) = 0.615.
    return Plus0((a / kLn10) * (1 - (1 + y) * std::exp(-y)));
}

float Scoring::CalculateExpectedFmrScoreAtRank(int rank, int gallerySize)
{
    const double r = rank < 2 ? 1 : rank;
    // log10 of gallery size over rank, never below 0: rank 1 of 1000 gives 3, rank 10 gives 2.
    return Plus0(-std::log10(r / std::max(r, static_cast<double>(gallerySize))));
}

double Scoring::CalculateFpirForFmrScoreAtRank(double fmrScore, int rank, int gallerySize)
{
    // -1 for a negative or NaN score or a rank outside 1 to gallerySize; score 3, rank 1 and N =
    // 1000 give 1 - 0.999^1000 = 0.632.
    if (!(fmrScore >= 0) || rank < 1 || rank > gallerySize || gallerySize < 1) return -1;
    return Plus0d(BinomialTailAtLeast(fmrScore, rank, gallerySize));
}

float Scoring::ConvertEqualErrorRateToQ(float e)
{
    if (!(e > 0 && e < 1)) return -1;
    // e = 0.01 gives -log10(ln 0.99 / ln 0.01) = 2.66; e = 0.5 gives 0, and an EER above one half
    // gives a negative Q.
    return Plus0(-std::log10(std::log1p(-e) / std::log(e)));
}

float Scoring::ConvertErrorRatesToQ(float fmr, float frr)
{
    if (!(frr > 0 && frr < 1)) return -1;
    if (!(fmr > 0 && fmr < 1)) return -1;
    return Plus0(-std::log10(std::log1p(-frr) / std::log(fmr)));
}

float Scoring::ConvertIdentificationErrorRatesToQ(float fpir, float fnir, int gallerySize)
{
    if (!(fpir > 0 && fpir < 1) || !(fnir > 0 && fnir < 1)) return -1;
    // 1 - (1 - fpir)^(1/N) in double: in single precision a large gallery rounds
    // the power to 1 and the rate to 0.
    const float fmr = static_cast<float>(-std::expm1(std::log1p(-static_cast<double>(fpir)) / gallerySize));
    if (!(fmr > 0 && fmr < 1)) return -1;
    return Plus0(-std::log10(std::log1p(-fnir) / std::log(fmr)));
}

float Scoring::ConvertRecognitionRateToQ(float recognitionRate, int gallerySize)
{
    if (!(recognitionRate > 0 && recognitionRate < 1) || gallerySize < 1) return -1;
    const float miss = 1 - recognitionRate;
    if (!(miss > 0 && miss < 1)) return -1;
    const float fmr = 1.0f / static_cast<float>(gallerySize);
    // A gallery of 1 gives an FMR of 1 and returns -1; R = 0.99 with N = 100 gives 2.66.
    if (!(fmr > 0 && fmr < 1)) return -1;
    return Plus0(-std::log10(std::log1p(-miss) / std::log(fmr)));
}

float Scoring::ConvertPowerLawExponentToQ(float exponent)
{
    if (!(exponent > 0 && exponent <= 1)) return -1;
    // Exponent 1 gives 0 and 0.01 gives 2; the inverse below maps 2 back to 0.01.
    return Plus0(-std::log10(exponent));
}

float Scoring::ConvertQToPowerLawExponent(float q)
{
    if (!(q >= 0)) return -1;
    return std::min(std::pow(10.0f, -q), 1.0f);
}

float Scoring::ConvertQToFusionWeight(float q)
{
    if (!(q >= 0)) return -1;
    const float a = std::min(std::pow(10.0f, -q), 1.0f);
    // A q large enough to underflow the float power to 0 returns -1; otherwise the weight is 10^q
    // / ln 10, which is 0.434 at q = 0.
    if (!(a > 0)) return -1;
    return 1.0f / (a * static_cast<float>(kLn10));
}

double Scoring::CalculateConfidence(float fmrScore, int gallerySize, float q, float genuinePrior)
{
    if (gallerySize < 1 || !(q >= 0)) return -1;
    // The power-law exponent from q goes to ScoreProbabilityMap::map with the gallery size and
    // prior; the complement below passes the same to mapC.
    const float a = std::min(std::pow(10.0f, -q), 1.0f);
    return ScoreProbabilityMap::map(fmrScore, gallerySize, a, genuinePrior);
}

double Scoring::CalculateConfidenceComplement(float fmrScore, int gallerySize, float q, float genuinePrior)
{
    if (gallerySize < 1 || !(q >= 0)) return -1;
    const float a = std::min(std::pow(10.0f, -q), 1.0f);
    return ScoreProbabilityMap::mapC(fmrScore, gallerySize, a, genuinePrior);
}

double Scoring::MapIdrdScore(double score)
{
    // A scaled logistic: a score of 0 gives 1.2 / (1 + e^0.7) - 0.15 = 0.248, so 24.8; scores
    // below about -9.6 clamp to 0, and scores above about 29.5 clamp to 100.
    const double v = 1.2f / (1 + std::exp(-(0.13f * score - 0.7f))) - 0.15f;
    const float clamped = std::min(std::max(static_cast<float>(v), 0.0f), 1.0f);
    return 100.0 * clamped;
}

double Scoring::ConvertSpoofScoreToSecurityLevel(double spoofScore)
{
    return VideoApi::ConvertSpoofScoreToSecurityLevel(spoofScore);
}

double Scoring::ConvertSecurityLevelToSpoofScore(double level)
{
    return VideoApi::ConvertSecurityLevelToSpoofScore(level);
}

}  // namespace ScoringApi
}  // namespace Quelix
