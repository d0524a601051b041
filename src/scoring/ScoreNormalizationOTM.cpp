/*
 * Computes the genuine-match probability that calcShiftScale uses to skip leading genuine
 * candidates.
 */
#include "scoring/ScoreNormalizationOTM.h"

float ScoreNormalizationOTM::calcProbability(float s, int n, float c)
{
    const float exponent = c < 1 ? c : 0.01f;
    const float candidates = static_cast<float>(n > 2 ? n : 2);
    return 1.0f / ((1.0f / exponent) * std::pow(10.0f, -(1.0f - exponent) * s) * candidates + 1.0f);
}
