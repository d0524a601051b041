#include "scoring/Binomial.h"

#include "scoring/LogRates.h"

#include <cmath>
#include <limits>

namespace Quelix {
namespace ScoringApi {

int64_t calculateBinomialCoefficient(int n, int k)
{
    if (n < 0 || k < 0 || k > n) return 0;
    if (n - k < k) k = n - k;
    if (k < 1) return 1;
    // r holds C(n, i) after step i; each step multiplies by d = n - i + 1 and
    // divides by i, dividing first where that is exact. The product is formed in
    // 128 bits, so it is exact whenever C(n, i) itself fits; C(n, i) grows with i
    // up to k <= n / 2, so the first value beyond the 64-bit range ends the loop.
    __int128 r = 1;
    int64_t d = n;
    for (int64_t i = 1; i <= k; ++i, --d) {
        if (d % i == 0)
            r *= d / i;
        else if (r % i == 0)
            r = (r / i) * d;
        else
            r = r * d / i;
        if (r > std::numeric_limits<int64_t>::max()) return -1;
    }
    return static_cast<int64_t>(r);
}

double LogBinomialCoefficient(int n, int k)
{
    const int64_t exact = calculateBinomialCoefficient(n, k);
    if (exact > 0) return std::log(static_cast<double>(exact));
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
}

double BinomialTailAtLeast(double fmrScore, int r, int n)
{
    if (fmrScore <= 0) return 1;  // every comparison is a false match
    const double logP = -fmrScore * kLn10;
    if (logP < -745.2) return 0;         // 10^-x below the smallest double
    const double q = -std::expm1(logP);  // 1 - p without cancellation
    const double logQ = std::log(q);
    const double p = std::exp(logP);
    const double ratio = std::exp(logP - logQ);  // p / q
    const double mean = static_cast<double>(n) * p;
    // Stop adding once a term falls below this share of the sum (the remaining
    // terms fall geometrically beyond the mode).
    const double negligible = 1e-18;

    auto term = [&](int j) { return std::exp(LogBinomialCoefficient(n, j) + j * logP + (n - j) * logQ); };

    if (r > mean) {
        // Upper tail, summed from r up: terms at j >= r beyond the mean shrink.
        const double mode = std::floor((n + 1.0) * p);
        double t = term(r);
        double sum = t;
        for (int j = r; j < n; ++j) {
            t *= static_cast<double>(n - j) / (j + 1.0) * ratio;
            sum += t;
            if (j + 1 > mode && (t == 0 || t < sum * negligible)) break;
        }
        return sum;
    }
    // Lower tail P(X <= r - 1) lies below the mean and is at most about one half:
    // summed from r - 1 down, then subtracted from 1.
    double t = term(r - 1);
    double sum = t;
    for (int j = r - 1; j > 0; --j) {
        t *= j / ((n - j + 1.0) * ratio);
        sum += t;
        if (t == 0 || t < sum * negligible) break;
    }
    const double b = 1 - sum;
    return b > 0 ? b : 0;
}

}  // namespace ScoringApi
}  // namespace Quelix
