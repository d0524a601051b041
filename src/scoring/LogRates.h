// Rates near 0 and near 1 in the log domain, for the compound rates of galleries
// and repeated tries: 1 - (1 - p)^n = 1 - e^(n ln(1 - p)).
#pragma once

#include <cmath>

namespace Quelix {
namespace ScoringApi {

constexpr double kLn10 = 2.302585092994046;

// ln((1 - 10^-score)^exponent); -inf for a score of 0 (a rate of 1).
inline double LogCompoundStay(double score, double exponent) { return exponent * std::log1p(-std::pow(10.0, -score)); }

// -log10(1 - e^l) for l < 0, accurate both where e^l is tiny and where it is
// close to 1; 0 when l is not below 0 (nothing left to fail).
inline double MinusLog10OneMinusExp(double l)
{
    if (!(l < 0)) return 0;
    if (l < -0.6931471805599453) return -std::log1p(-std::exp(l)) / kLn10;
    return -std::log10(-std::expm1(l));
}

}  // namespace ScoringApi
}  // namespace Quelix
