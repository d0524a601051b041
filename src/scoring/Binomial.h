// Binomial coefficients and binomial tail probabilities for galleries of up to
// millions of entries.
#pragma once

#include <cstdint>

namespace Quelix {
namespace ScoringApi {

// C(n, k) as a 64-bit integer, exact wherever the value fits: C(10, 3) = 120,
// C(n, 0) = 1. 0 when k < 0, k > n or n < 0; -1 when the value exceeds the 64-bit
// range (use LogBinomialCoefficient there).
int64_t calculateBinomialCoefficient(int n, int k);

// ln C(n, k) for 0 <= k <= n: the logarithm of the exact integer while it fits in
// 64 bits, else through lgamma.
double LogBinomialCoefficient(int n, int k);

// Probability that at least r of n independent comparisons, each a false match
// with probability 10^(-fmrScore), are false matches (1 <= r <= n, fmrScore >= 0).
// Summed in the log domain over whichever tail is small, so that neither a large
// gallery nor a tiny rate overflows or cancels (1e-20 at n = 1 stays 1e-20).
double BinomialTailAtLeast(double fmrScore, int r, int n);

}  // namespace ScoringApi
}  // namespace Quelix
