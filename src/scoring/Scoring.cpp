/*
 * Fuses FMR, percent and rank scores, combines the D600 and D900 fingerprint scores, rates ranked
 * quality scores, decides liveness and normalises candidate lists. The fusions share
 * ProductFusion, WeightedFusion and MultiSampleFusion. Percent fusions convert each score to an
 * FMR or FPIR score, fuse, and convert back. Every pointer overload forwards through Deref, so a
 * null list acts as an empty one. FuseLiveness parses with ParseLiveness, deserialises the
 * algorithm records and hands them to DetermineLiveness, while normalisation wraps
 * ScoreNormalizationOTM.
 */
#include "scoring/Scoring.h"

#include "core/Exceptions.h"
#include "core/JsonUtil.h"
#include "scoring/AlgorithmData.h"
#include "scoring/DrevantRestCommon.h"
#include "scoring/LivenessDecision.h"
#include "scoring/LogRates.h"
#include "scoring/ScoreNormalizationOTM.h"
#include "scoring/ScoringException.h"

#include <json/reader.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <sstream>

namespace Quelix {
namespace ScoringApi {
namespace {

// Substituted for a missing (negative) FMR score in the product and weighted sums.
constexpr double kMissingFmrScore = 0.4343;

template <class T> const std::vector<T>& Deref(const std::shared_ptr<std::vector<T>>& list)
{
    // A function-local static, so the returned reference stays valid after the call; there is one
    // instance per element type.
    static const std::vector<T> kEmpty;
    return list ? *list : kEmpty;
}

// NaN also becomes 0, since the comparison fails for it.
float NonNegative(double v) { return v > 0 ? static_cast<float>(v) : 0.0f; }

// ln of sum_{i=0}^{n-1} x^i / i!, summed in the log domain: the terms peak near
// i = x, where e^x overflows a double long before the sum matters.
double LogTruncatedExp(double x, std::size_t n)
{
    if (!(x > 0)) return 0;  // only the i = 0 term, 1
    const double logX = std::log(x);
    // The largest term is at i = min(floor(x), n - 1).
    const double peakIndex = std::min(std::floor(x), static_cast<double>(n - 1));
    // Subtracting the peak log term keeps every exp argument at or below 0, so the largest term is
    // 1 and the sum cannot overflow.
    const double peak = peakIndex * logX - std::lgamma(peakIndex + 1);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(i * logX - std::lgamma(i + 1.0) - peak);
    // Example: x = 2, n = 3 gives peak ln 2, relative terms 0.5, 1, 1, and ln 2 + ln 2.5 = ln 5,
    // matching 1 + 2 + 2.
    return peak + std::log(sum);
}

// The product fusion of the scores, in double.
double ProductFusion(const FloatList& scores)
{
    const std::size_t n = scores.size();
    if (n == 0) return 0;
    // A single score is returned as it is (at least 0), without the missing-score substitution.
    if (n == 1) return scores[0] > 0 ? scores[0] : 0.0;
    double sum = 0;
    for (float s : scores) sum += s < 0 ? kMissingFmrScore : s;
    // For n = 2 and sum = 1, x = ln 10 ≈ 2.303 and the truncated sum is 1 + 2.303 = 3.303, so the
    // result is 1 - log10 3.303 ≈ 0.481.
    return sum - LogTruncatedExp(sum * kLn10, n) / kLn10;
}

double MultiSampleFusion(const FloatList& scores)
{
    const std::size_t n = scores.size();
    if (n == 0) return 0;
    if (n == 1) return scores[0] > 0 ? scores[0] : 0.0;
    // Missing scores are negative, so they are the best only when every score is missing.
    const double best = *std::max_element(scores.begin(), scores.end());
    double r;
    // At such small rates 1 - (1 - r)^n is close to n r, which gives best - log10 n directly.
    if (best > 10) {
        r = best - std::log10(static_cast<double>(n));
    } else {
        // -log10(1 - (1 - 10^-best)^n) without losing a small rate; a best score
        // below 0 (no score at all) gives no rate: 0.
        if (!(best >= 0)) return 0;
        r = MinusLog10OneMinusExp(LogCompoundStay(best, static_cast<double>(n)));
    }
    return r > 0 ? r : 0;
}

double WeightedFusion(const FloatList& scores, const FloatList& weights)
{
    const std::size_t n = scores.size();
    if (n == 0) return 0;
    if (n == 1) return scores[0] > 0 ? scores[0] : 0.0;
    // Checked after the single-score case, so one score returns itself whatever the weights list
    // holds.
    if (weights.size() != n) return -1;
    std::vector<double> clamped(n);
    double weightedSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Negative weights count as 0 and their terms are skipped below; missing scores enter the
        // weighted sum as in the product fusion.
        clamped[i] = weights[i] > 0 ? weights[i] : 0.0;
        weightedSum += (scores[i] < 0 ? kMissingFmrScore : scores[i]) * clamped[i];
    }
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = clamped[i];
        if (w == 0) continue;
        // Each term is 10^(-S / w_i) times w_i^(n-1), divided by the product over j ≠ i of (w_i -
        // w_j). Example: scores 1, 1 with weights 1, 2 give S = 3 and a total of -0.001 + 0.0632 =
        // 0.0622, a fused score of about 1.21.
        double term = std::pow(10.0, -weightedSum / w) * std::pow(w, static_cast<double>(n - 1));
        bool equalWeights = false;
        for (std::size_t j = 0; j < n && !equalWeights; ++j) {
            if (j == i) continue;
            const double difference = w - weights[j];
            if (difference == 0)
                equalWeights = true;
            else
                term /= difference;
        }
        if (equalWeights) {
            // Any pair of equal weights replaces the whole sum with the unweighted product fusion
            // of the same scores.
            total = std::pow(10.0, -ProductFusion(scores));
            break;
        }
        total += term;
    }
    // A total of 0 or below, as when every weight is 0, gives 0.
    return total > 0 ? -std::log10(total) : 0;
}

// Turns -0 into +0, because -0 compares equal to 0.
float Plus0(float v) { return v == 0 ? 0.0f : v; }

// Fusion of percent scores through FMR scores, for the product or the weighted
// fusion; -1 when scores and gallery sizes differ in length.
template <class Fuse>
float PercentFusion(const FloatList& scores, const IntList& gallerySizes, int resultGallerySize, Fuse fuse)
{
    if (scores.size() != gallerySizes.size()) return -1;
    FloatList fmr(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        fmr[i] = scores[i] < 0 ? scores[i]
                               : static_cast<float>(Scoring::ConvertPercentScoreToFmrScore(scores[i], gallerySizes[i]));
    // Negative or NaN fused values become 0 before conversion.
    float fused = NonNegative(fuse(fmr));
    // With a result gallery below 2, the fused FMR score is taken directly as the FPIR score.
    if (resultGallerySize >= 2) fused = Scoring::ConvertFmrScoreToFpirScore(fused, resultGallerySize);
    return Plus0(static_cast<float>(Scoring::ConvertFpirScoreToPercentScore(fused)));
}

// Parses a liveness text with the limits of FuseLiveness; false when it is no
// JSON (also when it nests too deep or is too long).
bool ParseLiveness(const std::string& text, Json::Value& root)
{
    // The size is checked first, so oversized text never reaches the reader.
    if (text.size() > Scoring::kMaxLivenessBytes) return false;
    Json::CharReaderBuilder builder;  // comments allowed, any root value
    // Nesting deeper than this limit makes the reader fail or throw.
    builder["stackLimit"] = Scoring::kMaxLivenessDepth;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::bad_alloc&) {
        // Out-of-memory is passed on rather than reported as unparsable text.
        throw;
    } catch (...) {
        return false;  // the reader throws when the nesting exceeds its stack limit
    }
}

}  // namespace

float Scoring::FuseFmrScores(const FloatList& scores) { return Plus0(static_cast<float>(ProductFusion(scores))); }
float Scoring::FuseFmrScores(const FloatListPtr& scores) { return FuseFmrScores(Deref(scores)); }

float Scoring::FuseFmrScoresWithMinimum(const FloatList& scores, float minimum)
{
    // Checked before anything else; a missing (negative) score fails whenever the minimum is above
    // it.
    for (float s : scores)
        if (s < minimum) return 0;
    const std::size_t n = scores.size();
    if (n < 2) return FuseFmrScores(scores);
    double sum = 0;
    for (float s : scores) sum += s < 0 ? kMissingFmrScore : s;
    // The floor is n times the minimum (at least 0). Example: scores 2, 2 with minimum 1 give sum
    // 4, floor 2 and x = 2 ln 10 ≈ 4.605, so the result is 4 - log10(5.605) ≈ 3.251.
    const float floor = (minimum > 0 ? minimum : 0.0f) * static_cast<float>(n);
    const double x = (sum - floor) * kLn10;
    return Plus0(static_cast<float>(sum - LogTruncatedExp(x, n) / kLn10));
}
float Scoring::FuseFmrScoresWithMinimum(const FloatListPtr& scores, float minimum)
{
    return FuseFmrScoresWithMinimum(Deref(scores), minimum);
}

float Scoring::FuseFmrScoresWithWeights(const FloatList& scores, const FloatList& weights)
{
    return Plus0(static_cast<float>(WeightedFusion(scores, weights)));
}
float Scoring::FuseFmrScoresWithWeights(const FloatListPtr& scores, const FloatListPtr& weights)
{
    return FuseFmrScoresWithWeights(Deref(scores), Deref(weights));
}

float Scoring::FuseMultiSampleFmrScores(const FloatList& scores)
{
    return Plus0(static_cast<float>(MultiSampleFusion(scores)));
}
float Scoring::FuseMultiSampleFmrScores(const FloatListPtr& scores) { return FuseMultiSampleFmrScores(Deref(scores)); }

float Scoring::FuseRankScores(const FloatList& scores)
{
    float sum = 0;
    // A plain sum with no missing-score handling; an empty list gives 0.
    for (float s : scores) sum += s;
    return sum;
}
float Scoring::FuseRankScores(const FloatListPtr& scores) { return FuseRankScores(Deref(scores)); }

float Scoring::FusePercentScores(const FloatList& scores, const IntList& gallerySizes, int resultGallerySize)
{
    return PercentFusion(scores, gallerySizes, resultGallerySize,
                         [](const FloatList& fmr) { return ProductFusion(fmr); });
}
float Scoring::FusePercentScores(const FloatListPtr& scores, const IntListPtr& gallerySizes, int resultGallerySize)
{
    return FusePercentScores(Deref(scores), Deref(gallerySizes), resultGallerySize);
}

float Scoring::FusePercentScoresWithWeights(const FloatList& scores, const IntList& gallerySizes,
                                            const FloatList& weights, int resultGallerySize)
{
    return PercentFusion(scores, gallerySizes, resultGallerySize, [&](const FloatList& fmr) {
        // The weighted result is rounded to float. A weights-length mismatch returns -1, which
        // NonNegative turns into 0, not into -1.
        return static_cast<double>(static_cast<float>(WeightedFusion(fmr, weights)));
    });
}
float Scoring::FusePercentScoresWithWeights(const FloatListPtr& scores, const IntListPtr& gallerySizes,
                                            const FloatListPtr& weights, int resultGallerySize)
{
    return FusePercentScoresWithWeights(Deref(scores), Deref(gallerySizes), Deref(weights), resultGallerySize);
}

float Scoring::FuseMultiSamplePercentScores(const FloatList& scores)
{
    FloatList fpir(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        fpir[i] = scores[i] < 0 ? scores[i] : static_cast<float>(ConvertPercentScoreToFpirScore(scores[i]));
    const float fused = NonNegative(MultiSampleFusion(fpir));
    return Plus0(static_cast<float>(ConvertFpirScoreToPercentScore(fused)));
}
float Scoring::FuseMultiSamplePercentScores(const FloatListPtr& scores)
{
    return FuseMultiSamplePercentScores(Deref(scores));
}

double Scoring::FuseRankedQualityFteScores(const DoubleList& scores, int gallerySize, double* identificationRate)
{
    if (scores.empty() || gallerySize < 1 || scores[0] < 0) return -1;
    // The rate of each leading candidate at its rank, up to the first invalid one
    // (a quality outside [0, 1], or a rank beyond the gallery); the lowest counts.
    double best = -1;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const double q = scores[i];
        // Quality 1 maps to FMR score 0 and quality 0 to 5. An out-of-range quality gives -1,
        // which the rate function rejects, ending the loop.
        const double fmr = q >= 0 && q <= 1 ? 5 * (1 - q) : -1;
        // Ranks that would not fit an int end the loop instead of being converted.
        const double rate = i < static_cast<std::size_t>(std::numeric_limits<int>::max())
                                ? CalculateFpirForFmrScoreAtRank(fmr, static_cast<int>(i + 1), gallerySize)
                                : -1;
        if (rate == -1) break;
        // The lowest rate so far is kept.
        best = i == 0 ? rate : std::min(best, rate);
    }
    if (identificationRate) *identificationRate = best;
    // The rate maps back on a log scale: rate 1 gives 1, 0.01 gives 0.6, and 10^-5 or less gives
    // 0. A first rate that is invalid leaves best at -1, giving 0 here while identificationRate
    // receives -1.
    double c = best >= 0 && best <= 1 ? std::log10(best) / 5 + 1 : -1;
    if (c < 0) c = 0;
    if (c > 1) c = 1;
    return c == 0 ? 0.0 : c;
}
double Scoring::FuseRankedQualityFteScores(const DoubleListPtr& scores, int gallerySize, double* identificationRate)
{
    return FuseRankedQualityFteScores(Deref(scores), gallerySize, identificationRate);
}

float Scoring::FuseD600D900(float d600, float d900, int fingerCount)
{
    if (fingerCount <= 0 || !std::isfinite(d600) || !std::isfinite(d900)) return -1;
    const float fingers = static_cast<float>(fingerCount);
    const float t = d900 / fingers;
    // Example: 4 fingers with d900 = 64 give t = 16, 16^0.25 = 2 and e = (2 - 0.26) · 1.1 = 1.914.
    float e = t > 0 ? (std::pow(t, 0.25f) - 0.26f) * 1.1f : 0.0f;
    if (e < 0) e = 0;
    // Without a D600 score the D900 part is returned alone, without fusion.
    if (d600 < 0) return e;
    const float u = d600 / fingers;
    float f = 0;
    // D600 contributes only above 2 per finger; for example u = 10 gives 10^1.2 · 0.02 + 2.5 ≈
    // 2.817.
    if (u > 2) {
        f = std::pow(u, 1.2f) * 0.02f + 2.5f;
        if (f < 0) f = 0;
    }
    // The two parts are fused as two FMR scores with the product fusion.
    return FuseFmrScores(FloatList{e, f});
}

int Scoring::GetScoringMethod(const AlgorithmListPtr& algorithms)
{
    if (!algorithms || algorithms->empty()) return kNoChange;
    // Only the last algorithm decides the method.
    return algorithms->back() == QX_SCORING_ALGORITHM_F200 ? kNormalize : kNoChange;
}

int Scoring::FuseLiveness(std::string text)
{
    Json::Value root;
    if (!ParseLiveness(text, root)) throw ScoringException(QX_SCORING_E_JSON_FAILED_TO_PARSE);
    try {
        using namespace VideoApi;
        const Json::Value video = JsonUtil::GetField(root, kVideoField);
        const Json::Value workflowData = JsonUtil::GetField(video, kWorkflowDataField);
        const std::vector<Json::Value> elements = JsonUtil::GetObjectArray(workflowData, kAlgorithmsField);
        std::vector<AlgorithmData> records;
        records.reserve(elements.size());
        for (const Json::Value& element : elements) records.push_back(AlgorithmData::Deserialize(element));
        const double level = JsonUtil::GetDouble(workflowData, kSecurityLevelField);
        // Every verdict other than kLive and kSpoof gives no decision.
        const double verdict = DetermineLiveness(std::move(records), level);
        if (verdict == kLive) return kLivenessLive;
        if (verdict == kSpoof) return kLivenessSpoof;
        return kLivenessNoDecision;
    } catch (const QuelixException& e) {
        int code = QX_SCORING_E_FAILED_TO_CALCULATE_LIVENESS;
        // QuelixException codes -3, -4 and -6 become the missing- and invalid-parameter errors;
        // every other code becomes the general liveness failure. The message is kept in each case.
        if (e.code == -3)
            code = QX_SCORING_E_MISSING_LIVENESS_PARAMETER;
        else if (e.code == -4 || e.code == -6)
            code = QX_SCORING_E_INVALID_LIVENESS_PARAMETER;
        throw ScoringException(code, e.message);
    } catch (const std::bad_alloc&) {
        // Out-of-memory is passed on unchanged, not wrapped.
        throw;
    } catch (const std::exception& e) {
        throw ScoringException(QX_SCORING_E_FAILED_TO_CALCULATE_LIVENESS, e.what());
    }
}

NormalizationParameters Scoring::CalculateNormalizationParameters(const FloatListPtr& scores)
{
    const FloatList& list = Deref(scores);
    ScoreNormalizationOTM otm;
    // n is the list length, capped at INT32_MAX for the int parameter. The return code is ignored,
    // so a failed calculation still yields whatever shift and scale it left: 0 and 1 for an empty
    // list.
    otm.calcShiftScale<GetFmrScore>(list, static_cast<int>(std::min<std::size_t>(list.size(), INT32_MAX)));
    return NormalizationParameters{otm.shift, otm.scale};
}

float Scoring::Normalize(NormalizationParameters parameters, float score)
{
    // The shift is removed first, then the scale applied; for example shift 0.5 and scale 0.8 map
    // 3 to 2.
    return parameters.scale * (score - parameters.shift);
}

}  // namespace ScoringApi
}  // namespace Quelix
