/*
 * Implements the header's mapping through one shared odds function. calc adds the
 * small-probability lift and the cap, and calcC returns the complement. The member and static map
 * functions clamp their inputs before calling them.
 */
#include "scoring/ScoreProbabilityMap.h"

#include <algorithm>
#include <cmath>

namespace {

// The impostor-to-genuine odds x of a score.
double Odds(float score, int n, float exponent, float prior)
{
    // Negative scores count as 0, so every score at or below 0 gives the same odds.
    const double s = score > 0 ? score : 0.0;
    const double a = exponent;
    const double g = prior;
    return ((1 - g) / g) * (n / a) * std::pow(10.0, -(1 - a) * s);
}

float ClampPrior(float prior) { return std::min(std::max(prior, 0.001f), 0.99f); }

}  // namespace

double calc(float score, int n, float exponent, float prior)
{
    double p = 1 / (Odds(score, n, exponent, prior) + 1);
    if (p < 0.05) {
        // A small lift that grows with the score, so that probabilities below 5 %
        // still order by score.
        const double s = score > 0 ? score : 0.0;
        // The lift never exceeds 0.0001; for example s = 3, n = 9 gives 3 / 1 / 10000 = 0.0003,
        // capped to 0.0001.
        const double lift = std::min(s / std::log10(n + 1.0) / 10000, 0.0001);
        // Between 0.01 and 0.05 the lift shrinks linearly to 0 at 0.05, so the probability stays
        // continuous there.
        p = p <= 0.01 ? p + lift : p + lift * (0.05 - p) / 0.04;
    }
    return std::min(p, 1.0);
}

double calcC(float score, int n, float exponent, float prior)
{
    const double x = Odds(score, n, exponent, prior);
    // No lift or cap is applied here, so map and mapC need not sum to exactly 1.
    return x / (x + 1);
}

float ScoreProbabilityMap::setEER(float e)
{
    // For e = 0.5 the exponent is ln 0.5 / ln 0.5 = 1; input outside (0, 1) leaves the exponent
    // unchanged.
    if (e > 0 && e < 1) exponent_ = std::log1p(-e) / std::log(e);
    return exponent_;
}

float ScoreProbabilityMap::setFRRatFMR(float frr, float fmr)
{
    if (frr > 0 && frr < 1 && fmr > 0 && fmr < 1) exponent_ = std::log1p(-frr) / std::log(fmr);
    return exponent_;
}

void ScoreProbabilityMap::setGenuinePrior(float prior) { prior_ = ClampPrior(prior); }

float ScoreProbabilityMap::map(float score) const
{
    return static_cast<float>(calc(score, gallery_size_, exponent_, prior_));
}

double ScoreProbabilityMap::map(float score, int n, float exponent, float prior)
{
    return calc(score, n < 2 ? 1 : n, exponent > 1 ? 1.0f : exponent, ClampPrior(prior));
}

double ScoreProbabilityMap::mapC(float score, int n, float exponent, float prior)
{
    return calcC(score, n < 2 ? 1 : n, exponent > 1 ? 1.0f : exponent, ClampPrior(prior));
}
