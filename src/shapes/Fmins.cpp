/*
 * Minimises an objective of n variables by the Nelder-Mead downhill simplex, with thin adapters
 * that let plain functions, member functions and float objectives share one double-precision core.
 * The core builds n + 1 vertices around the start and keeps them sorted best first after every
 * step. Each step replaces the worst vertex by a reflected, expanded or contracted point, or
 * shrinks the whole simplex toward the best one.
 */
#include "shapes/Fmins.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace {
// Iterations are counted from 0 and the loop stops on the pass whose index equals this count, so
// at most 50001 passes run.
const int kMaxIterations = 50000;

// The simplex and the trial points of one minimisation, on the heap (about
// 188 KB for 150 variables is too much for every thread's stack).
struct Simplex {
    int n;
    std::vector<double> vertices;  // (n + 1) rows of n values
    std::vector<double> values;    // n + 1
    std::vector<double> centroid, reflection, expansion, contraction;
    explicit Simplex(int dimension)
        : n(dimension),
          vertices(size_t(dimension + 1) * dimension),
          values(size_t(dimension + 1)),
          centroid(size_t(dimension)),
          reflection(size_t(dimension)),
          expansion(size_t(dimension)),
          contraction(size_t(dimension))
    {}
    double* row(int j) { return vertices.data() + size_t(j) * n; }

    void swapRows(int a, int b)
    {
        if (a == b) return;
        for (int k = 0; k < n; ++k) std::swap(row(a)[k], row(b)[k]);
        std::swap(values[size_t(a)], values[size_t(b)]);
    }
    // Selection sort by value, the first of equal values winning.
    void sort()
    {
        for (int p = 0; p <= n; ++p) {
            int best = p;
            for (int j = p + 1; j <= n; ++j)
                if (values[size_t(j)] < values[size_t(best)]) best = j;
            swapRows(p, best);
        }
    }
    void replaceWorst(const std::vector<double>& point, double value)
    {
        for (int k = 0; k < n; ++k) row(n)[k] = point[size_t(k)];
        values[size_t(n)] = value;
    }
    // The largest L1 distance from the best vertex to any other; for vertices (0,0), (1,2) and
    // (3,-1) it is max(3, 4) = 4.
    double size()
    {
        double largest = 0;
        for (int j = 1; j <= n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += std::fabs(row(j)[k] - row(0)[k]);
            if (s > largest) largest = s;
        }
        return largest;
    }
};
}  // namespace

// x0 is read only while the first simplex is built and x is written only at the end, which is why
// both may be one array; returns the best value found.
double fminsbase(void* data, double (*f)(double* x, void* data), int n, double* x0, double* x, double tol)
{
    if (n > kFminsMaxDimension) {
        std::printf("\n\nERROR: fmins: System dimension too high !\n");
        std::printf("\nPlease change MAXSYSDIM definition and re-compile function.");
        std::fflush(stdout);
        return std::numeric_limits<double>::quiet_NaN();
    }
    // With no variables there is nothing to move: the objective is evaluated once at x0 and x is
    // left untouched.
    if (n < 1) return f(x0, data);
    Simplex s(n);
    std::vector<double> trial(static_cast<size_t>(n));
    // The objective gets a copy of each point, so whatever it writes into its argument never
    // reaches the simplex rows.
    auto eval = [&](const double* point) {
        for (int k = 0; k < n; ++k) trial[size_t(k)] = point[k];
        return f(trial.data(), data);
    };
    for (int k = 0; k < n; ++k) s.row(0)[k] = x0[k];
    // Vertex j + 1 differs from the start in coordinate j only: a nonzero value is scaled by 1.075
    // (2.0 becomes 2.15) and a zero one becomes 0.0025.
    for (int j = 0; j < n; ++j) {
        double* v = s.row(j + 1);
        for (int k = 0; k < n; ++k) v[k] = x0[k];
        v[j] = x0[j] != 0.0 ? 1.075 * x0[j] : 0.0025;
    }
    for (int j = 0; j <= n; ++j) s.values[size_t(j)] = eval(s.row(j));
    s.sort();

    for (int iteration = 0;; ++iteration) {
        for (int k = 0; k < n; ++k) {
            double sum = 0;
            for (int j = 0; j < n; ++j) sum += s.row(j)[k];
            s.centroid[size_t(k)] = sum / n;
        }
        const double* worst = s.row(n);
        for (int k = 0; k < n; ++k) s.reflection[size_t(k)] = 2.0 * s.centroid[size_t(k)] - worst[k];
        const double fr = eval(s.reflection.data());
        // A reflection better than the second-worst vertex is kept; if it also beats the best, the
        // point twice as far past the centroid is tried and kept only when it too beats the best.
        if (fr < s.values[size_t(n - 1)]) {
            if (fr < s.values[0]) {
                for (int k = 0; k < n; ++k)
                    s.expansion[size_t(k)] = 2.0 * s.reflection[size_t(k)] - s.centroid[size_t(k)];
                const double fe = eval(s.expansion.data());
                if (fe < s.values[0])
                    s.replaceWorst(s.expansion, fe);
                else
                    s.replaceWorst(s.reflection, fr);
            } else {
                s.replaceWorst(s.reflection, fr);
            }
        } else {
            // Outside contraction, halfway from the centroid to the reflection, when the
            // reflection at least beats the worst vertex; otherwise inside contraction, halfway to
            // the worst vertex itself.
            const double* base = fr < s.values[size_t(n)] ? s.reflection.data() : s.row(n);
            for (int k = 0; k < n; ++k) s.contraction[size_t(k)] = (base[k] + s.centroid[size_t(k)]) / 2.0;
            const double fk = eval(s.contraction.data());
            if (fk < s.values[size_t(n - 1)]) {
                s.replaceWorst(s.contraction, fk);
            } else {
                // Shrink: every vertex but the best moves halfway toward it and is evaluated
                // again, costing n evaluations.
                for (int j = 1; j <= n; ++j) {
                    for (int k = 0; k < n; ++k) s.row(j)[k] = (s.row(0)[k] + s.row(j)[k]) / 2.0;
                    s.values[size_t(j)] = eval(s.row(j));
                }
            }
        }
        s.sort();
        const bool small = s.size() <= tol;
        // The warning is printed whenever the limit is reached, even if the simplex became small
        // on that same pass.
        if (small || iteration == kMaxIterations) {
            if (iteration >= kMaxIterations)
                std::fprintf(stderr, "\nfmins: WARNING: Maximum number of iterations (%d) exceeded !\n",
                             kMaxIterations);
            break;
        }
    }
    for (int k = 0; k < n; ++k) x[k] = s.row(0)[k];
    return s.values[0];
}

double fmins(void* data, double (*f)(double*, void*), int n, double* x0, double* x, double tol)
{
    return fminsbase(data, f, n, x0, x, tol);
}

double DummyFuncDouble(double* x, void* f) { return reinterpret_cast<double (*)(double*)>(f)(x); }
float DummyFuncFloat(float* x, void* f) { return reinterpret_cast<float (*)(float*)>(f)(x); }

double fmins(double (*f)(double*), int n, double* x0, double* x, double tol)
{
    return fminsbase(reinterpret_cast<void*>(f), DummyFuncDouble, n, x0, x, tol);
}

// The stack buffer is enough because the float fmins refuses n above kFminsMaxDimension before any
// adapter runs.
double FloatAdapter::Func(double* x)
{
    float values[kFminsMaxDimension];
    for (int k = 0; k < n; ++k) values[k] = float(x[k]);
    return double(f(values, data));
}

float fmins(void* data, float (*f)(float*, void*), int n, float* x0, float* x, float tol)
{
    // The refusal goes through fminsbase so the message and the NaN are the same; fminsbase
    // returns before using the null arguments.
    if (n > kFminsMaxDimension) return float(fminsbase(data, nullptr, n, nullptr, nullptr, 0));
    // Negative counts become 0 so the vectors below are valid; fminsbase then evaluates the
    // objective once at the empty start.
    if (n < 0) n = 0;
    FloatAdapter adapter{n, data, f};
    FminsStub<FloatAdapter, double> stub{&adapter, &FloatAdapter::Func};
    std::vector<double> start(x0, x0 + n), best(static_cast<size_t>(n));
    const double value =
        fminsbase(&stub, FminsStub<FloatAdapter, double>::ErrorFunc, n, start.data(), best.data(), double(tol));
    for (int k = 0; k < n; ++k) x[k] = float(best[size_t(k)]);
    return float(value);
}

float fmins(float (*f)(float*), int n, float* x0, float* x, float tol)
{
    return fmins(reinterpret_cast<void*>(f), DummyFuncFloat, n, x0, x, tol);
}
