// Normalisation of the ranked candidate list of one search. The impostor scores
// of a list of n candidates are expected to lie near the FMR score log10(n / rank)
// of their rank; calcShiftScale measures how far they lie from it as a shift (the
// mean excess over ranks [rankStartShift, rankEndShift)) and a scale (the mean
// ratio of expected to shifted observed score over [rankStartScale,
// rankEndScale)). Leading scores that are probably genuine are not ranked.
//
// An object is used by one thread at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>

class ScoreNormalizationOTM {
public:
    ScoreNormalizationOTM() = default;

    uint32_t getRankStartScale1() const { return rank_start_scale1_; }
    void setRankStartScale1(uint32_t v) { rank_start_scale1_ = v; }
    uint32_t getRankStartScale2() const { return rank_start_scale2_; }
    void setRankStartScale2(uint32_t v) { rank_start_scale2_ = v; }
    uint32_t getRankStartScale3() const { return rank_start_scale3_; }
    void setRankStartScale3(uint32_t v) { rank_start_scale3_ = v; }
    uint32_t getRankEndScale1() const { return rank_end_scale1_; }
    void setRankEndScale1(uint32_t v) { rank_end_scale1_ = v; }
    uint32_t getRankEndScale2() const { return rank_end_scale2_; }
    void setRankEndScale2(uint32_t v) { rank_end_scale2_ = v; }
    uint32_t getRankEndScale3() const { return rank_end_scale3_; }
    void setRankEndScale3(uint32_t v) { rank_end_scale3_ = v; }
    uint32_t getRankStartScale() const { return rank_start_scale_; }
    void setRankStartScale(uint32_t v) { rank_start_scale_ = v; }
    uint32_t getRankEndScale() const { return rank_end_scale_; }
    void setRankEndScale(uint32_t v) { rank_end_scale_ = v; }
    uint32_t getRankStartShift() const { return rank_start_shift_; }
    void setRankStartShift(uint32_t v) { rank_start_shift_ = v; }
    uint32_t getRankEndShift() const { return rank_end_shift_; }
    void setRankEndShift(uint32_t v) { rank_end_shift_ = v; }

    // Probability (prior 0.5, no lift) that the FMR score s is genuine among n
    // candidates (at least 2) for the power-law exponent c (0.01 unless c < 1).
    static float calcProbability(float s, int n, float c);

    // Writes shift and scale for a list of scores, best first, of n candidates;
    // GetScore reads the FMR score of an element. 0 on success, -1 when the list
    // is empty or no score falls in the scale window (scale then stays 1).
    template <class GetScore, class List> int calcShiftScale(const List& scores, int n);

    float shift = 0;
    float scale = 1;

private:
    uint32_t rank_start_scale1_ = 5;
    uint32_t rank_start_scale2_ = 25;
    uint32_t rank_start_scale3_ = 45;
    uint32_t rank_end_scale1_ = 10;
    uint32_t rank_end_scale2_ = 30;
    uint32_t rank_end_scale3_ = 50;
    uint32_t rank_start_scale_ = 5;
    uint32_t rank_end_scale_ = 10;
    uint32_t rank_start_shift_ = 25;
    uint32_t rank_end_shift_ = 30;
};

template <class GetScore, class List> int ScoreNormalizationOTM::calcShiftScale(const List& scores, int n)
{
    shift = 0;
    scale = 1;
    if (std::begin(scores) == std::end(scores)) return -1;

    // Leading scores that are probably genuine matches.
    uint32_t genuine = 0;
    for (const auto& element : scores) {
        if (!(calcProbability(GetScore()(element), n, 0.01f) > 0.5f)) break;
        ++genuine;
    }
    // The first score has rank 1 - genuine (modulo 2^32: with two or more genuine
    // scores the first rank lies beyond every window, and both passes end at once).
    const uint32_t firstRank = 1u - genuine;
    const float candidates = static_cast<float>(n);

    // One pass over the window [start, end): calls use(rank, score) for each score
    // in it, ending at the window's end or at the first score not above 0.
    auto pass = [&](uint32_t start, uint32_t end, auto use) {
        uint32_t rank = firstRank;
        for (const auto& element : scores) {
            const uint32_t current = rank++;
            if (current == 0 || current < start) continue;
            if (current >= end) break;
            const float score = GetScore()(element);
            if (!(score > 0)) break;
            use(current, score);
        }
    };

    float sum = 0;
    int count = 0;
    pass(rank_start_shift_, rank_end_shift_, [&](uint32_t rank, float score) {
        sum += std::log10(static_cast<float>(rank) / candidates) + score;
        ++count;
    });
    if (count > 0) shift = sum / static_cast<float>(count);
    if (shift < -0.3f) shift = -0.3f;

    float total = 0, sum2 = 0;
    count = 0;
    pass(rank_start_scale_, rank_end_scale_, [&](uint32_t rank, float score) {
        const float expected = std::log10(static_cast<float>(rank) / candidates);
        total = total - expected / (score - shift);
        sum2 = sum2 + expected + score;
        ++count;
    });
    if (count == 0) return -1;

    scale = total / static_cast<float>(count);
    // A ratio outside [0, 1] (or none at all, when a score equals the shift) keeps
    // the scale at 1 and the shift at most the mean excess of the scale window.
    if (!(scale <= 1 && scale >= 0)) {
        scale = 1;
        const float mean = sum2 / static_cast<float>(count);
        if (mean < shift) shift = mean;
    }
    return 0;
}
