/*
 * Turns per-algorithm liveness records, and optionally face-event results, into one verdict. The
 * two-argument DetermineLiveness fuses only the best spoof score and the count. The full one runs
 * UnilateralPAD and CheckLivenessOverride first and returns early on missing scores or an
 * unoverridden spoof. It then judges liveness records and events, and picks the verdict by which
 * of them exist. Each helper gets its own copy of the list, so thresholds set in one never reach
 * the next.
 */
#include "scoring/LivenessDecision.h"

#include <algorithm>
#include <cmath>

namespace Quelix {
namespace VideoApi {
namespace {

double ThresholdFor(const AlgorithmData& record, const ThresholdMap& thresholds, double fallback)
{
    auto found = thresholds.find(record.algorithm());
    return found != thresholds.end() ? found->second : fallback;
}

}  // namespace

double ConvertSecurityLevelToSpoofScore(double level) { return (100 - level) / 100 * 94 + 6; }

double ConvertSpoofScoreToSecurityLevel(double spoofScore) { return (spoofScore - 6) / -94 * 100 + 100; }

double FuseSpoofScores(std::vector<AlgorithmData> algorithms)
{
    int n = 0;
    double best = 0;
    for (const AlgorithmData& record : algorithms) {
        // Kinds other than 1 take part; the negated test also drops a NaN score.
        if (record.comparison() == AlgorithmData::kLivenessScore || !(record.score() >= 0)) continue;
        best = n == 0 ? record.score() : std::max(best, record.score());
        ++n;
    }
    if (n == 0) return -1;
    if (n == 1) return best;
    // 1 - (1 - p)^n through log1p/expm1, so that a small p is not lost.
    const double p = std::pow(10.0, -best / 20);
    const double rate = -std::expm1(n * std::log1p(-p));
    if (!(rate > 0)) return 0;
    // Best 20 with n = 2 gives p = 0.1, a rate of 1 - 0.81 = 0.19 and 14.4, so more scored records
    // lower the fused score.
    return std::min(std::max(-20 * std::log10(rate), 0.0), 100.0);
}

double DetermineLiveness(std::vector<AlgorithmData> algorithms, double securityLevel)
{
    const double fused = FuseSpoofScores(std::move(algorithms));
    if (fused < 0 || fused > 100) return kUndecided;
    return fused < ConvertSecurityLevelToSpoofScore(securityLevel) ? kLive : kSpoof;
}

bool UnilateralPAD(std::vector<AlgorithmData> algorithms, double spoofThreshold, bool& noFusable, bool& noScore,
                   const ThresholdMap& thresholds)
{
    noFusable = false;
    noScore = false;
    int counted = 0, fusableScored = 0, otherScored = 0;
    bool spoof = false;
    for (AlgorithmData& record : algorithms) {
        if (record.comparison() == AlgorithmData::kLivenessScore) continue;
        const double threshold = ThresholdFor(record, thresholds, spoofThreshold);
        ++counted;
        // An unscored record still counts, so a list of only unscored spoof records sets both
        // noFusable and noScore.
        if (record.score() < 0) continue;
        if (record.fusable())
            ++fusableScored;
        else
            ++otherScored;
        // set_threshold raises any threshold below the record's minimum to that minimum.
        record.set_threshold(threshold);
        if (!record.IsLive()) spoof = true;
    }
    noFusable = counted > 0 && fusableScored == 0;
    noScore = noFusable && otherScored == 0;
    return spoof;
}

bool CheckLivenessOverride(std::vector<AlgorithmData> algorithms, double spoofThreshold, double livenessThreshold,
                           const ThresholdMap& thresholds)
{
    if (algorithms.empty()) return false;
    for (AlgorithmData& record : algorithms) {
        // A scored, fusable spoof-score record that fails its threshold rules out the override at
        // once.
        if (record.score() < 0 || record.comparison() != AlgorithmData::kSpoofScore || !record.fusable()) continue;
        record.set_threshold(ThresholdFor(record, thresholds, spoofThreshold));
        if (!record.IsLive()) return false;
    }
    bool override = false;
    for (AlgorithmData& record : algorithms) {
        if (record.comparison() == AlgorithmData::kSpoofScore || record.score() < 0) continue;
        record.set_threshold(std::max(livenessThreshold, 75.0));
        // At the threshold raised to at least 75, any scored algorithm but B3 sets the override
        // whatever its result; B3 sets it only when live.
        if (record.IsLive() || record.algorithm() != QX_VIDEO_ALGORITHM_B3) override = true;
    }
    return override;
}

bool MultilateralLiveness(std::vector<AlgorithmData> algorithms, double livenessThreshold, bool& noLivenessScore)
{
    int counted = 0, unscored = 0;
    bool all = true;
    for (AlgorithmData& record : algorithms) {
        if (record.comparison() == AlgorithmData::kSpoofScore) continue;
        ++counted;
        if (record.score() < 0) {
            ++unscored;
        } else {
            record.set_threshold(livenessThreshold);
            all = all && record.IsLive();
        }
    }
    noLivenessScore = unscored == counted;
    return unscored != counted && all;
}

bool MultilateralEventDetection(std::vector<EventData> events, bool& noneEvaluated)
{
    std::size_t unscored = 0;
    for (const EventData& event : events) {
        // Only exactly -1 means unevaluated; any other score, other negatives included, must
        // exceed 50.
        if (event.score_ == -1)
            ++unscored;
        else if (!(event.score_ > 50))
            return false;
    }
    noneEvaluated = unscored == events.size();
    // An empty list sets noneEvaluated and returns false.
    return !events.empty() && unscored < events.size();
}

double DetermineLiveness(std::vector<AlgorithmData> algorithms, std::vector<EventData> events, double securityLevel,
                         double livenessLevel, const ThresholdMap& thresholds)
{
    // Security level 75 gives a spoof threshold of 29.5; liveness level 60 gives a liveness
    // threshold of 40.
    const double spoofThreshold = ConvertSecurityLevelToSpoofScore(securityLevel);
    const double livenessThreshold = 100 - livenessLevel;

    bool noFusable = false, noScore = false;
    const bool spoof = UnilateralPAD(algorithms, spoofThreshold, noFusable, noScore, thresholds);
    // Computed before the early returns, since the spoof branch needs it.
    const bool override = CheckLivenessOverride(algorithms, spoofThreshold, livenessThreshold, thresholds);
    if (noScore) return kUndecided;
    if (spoof && !override) return kSpoof;
    // When only unfusable records carry scores, the verdict is spoof even with the override.
    if (noFusable) return kSpoof;

    // Kinds 1 and 2 exactly; records of any other kind fall in neither count.
    int count2 = 0, count1 = 0;
    for (const AlgorithmData& record : algorithms) {
        if (record.comparison() == AlgorithmData::kSpoofScore) ++count2;
        if (record.comparison() == AlgorithmData::kLivenessScore) ++count1;
    }
    bool noLivenessScore = false;
    const bool live = MultilateralLiveness(algorithms, livenessThreshold, noLivenessScore);
    bool noneEvaluated = false;
    const bool eventsPass = MultilateralEventDetection(events, noneEvaluated);

    if (count1 > 0 && !events.empty()) {
        if (noLivenessScore && noneEvaluated && count2 == 0) return kUndecided;
        return live && eventsPass ? kLive : kSpoof;
    }
    // With no liveness records and no events, spoof records that passed the checks above give
    // live.
    if (count1 == 0 && events.empty()) return count2 == 0 ? kUndecided : kLive;
    if (count1 == 0) {
        if (noneEvaluated && count2 == 0) return kUndecided;
        return eventsPass ? kLive : kSpoof;
    }
    // count1 > 0, no events.
    if (!noLivenessScore) return live ? kLive : kSpoof;
    if (count2 == 0) return kUndecided;
    // spoof can hold here only together with the override, and it still gives spoof.
    return spoof ? kSpoof : kLive;
}

}  // namespace VideoApi
}  // namespace Quelix
