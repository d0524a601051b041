#!/usr/bin/python3
"""Reference values for the gallery conversions of the scoring library, computed
with mpmath at 50 significant digits. Binomial tails are summed term by term
with exact binomial coefficients over whichever tail is small (the other as one
minus its complement); where scipy is installed each tail is also checked
against scipy.stats.binom.sf, a second method.

Reads one case per line from standard input and prints one value per line:
  fpir N x      -log10(1 - (1 - 10^-x)^N)        FPIR score of the FMR score x
  fmr N y       -log10(1 - (1 - 10^-y)^(1/N))    FMR score of the FPIR score y
  rank N x r    P(at least r of N comparisons reach FMR score x), binomial tail
  expected N r  log10(N / r) for r <= N, else 0
Values below 1e-300 print as 0 (beyond a double).
"""
import sys

import mpmath
from mpmath import mp, mpf

mp.dps = 50

try:
    from scipy.stats import binom
except ImportError:
    binom = None


def term(n, p, j):
    return mpmath.binomial(n, j) * p ** j * (1 - p) ** (n - j)


def tail(n, x, r):
    """P(X >= r) for X ~ Binomial(n, 10^-x), 1 <= r <= n."""
    if x == 0:
        return mpf(1)
    p = mpf(10) ** (-x)
    mean = n * p
    small = mpf(10) ** -45
    if r > mean:
        total = mpf(0)
        for j in range(r, n + 1):
            t = term(n, p, j)
            total += t
            if j > mean and t < total * small:
                break
        return total
    total = mpf(0)
    for j in range(r - 1, -1, -1):
        t = term(n, p, j)
        total += t
        if t < total * small:
            break
    return 1 - total


def checked_tail(n, x, r):
    v = tail(n, x, r)
    if binom is not None and v > mpf(10) ** -290:
        second = binom.sf(r - 1, n, float(mpf(10) ** (-x)))
        if abs(second - v) > 1e-8 * v:
            raise SystemExit("scipy disagrees on rank %d %s %d: %s vs %s" % (n, x, r, second, v))
    return v


def main():
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        kind, n = f[0], int(f[1])
        if kind == "fpir":
            x = mpf(f[2])
            v = -mpmath.log10(1 - (1 - mpf(10) ** (-x)) ** n)
        elif kind == "fmr":
            y = mpf(f[2])
            v = -mpmath.log10(1 - (1 - mpf(10) ** (-y)) ** (mpf(1) / n))
        elif kind == "rank":
            v = checked_tail(n, mpf(f[2]), int(f[3]))
        elif kind == "expected":
            r = int(f[2])
            v = mpmath.log10(mpf(n) / r) if r <= n else mpf(0)
        else:
            raise SystemExit("unknown case " + kind)
        if abs(v) < mpf(10) ** -300:
            print("0")
        else:
            print(mpmath.nstr(v, 20, min_fixed=-1, max_fixed=1))


if __name__ == "__main__":
    main()
