// Probability that an FMR score s (s = -log10 FMR) is a genuine match, for an
// algorithm whose ROC follows the power law 1 - FRR = FMR^a, a prior probability
// of a genuine match, and n impostor candidates:
//   x = ((1 - prior) / prior) * (n / a) * 10^(-(1 - a) * max(s, 0))
//   P = 1 / (x + 1), lifted a little where it is below 0.05 and capped at 1
//   C = x / (x + 1)  (the complement, without lift or cap)
//
// An object is used by one thread at a time; the static and free functions may
// run on any number of threads.
#pragma once

class ScoreProbabilityMap {
public:
    ScoreProbabilityMap() = default;

    // a = ln(1 - e) / ln(e) when 0 < e < 1; returns the exponent in force.
    float setEER(float equalErrorRate);
    // a = ln(1 - frr) / ln(fmr) when both are in (0, 1); returns the exponent in force.
    float setFRRatFMR(float frr, float fmr);
    void setPowerLawExponent(float exponent) { exponent_ = exponent; }
    float getPowerLawExponent() const { return exponent_; }
    // Clamped to [0.001, 0.99].
    void setGenuinePrior(float prior);
    float getGenuinePrior() const { return prior_; }
    // Values below 2 are stored as 1.
    void setGallerySize(int size) { gallery_size_ = size > 1 ? size : 1; }
    int getGallerySize() const { return gallery_size_; }

    // P with the stored exponent, prior and gallery size.
    float map(float score) const;

    // P and C with the exponent lowered to 1 when above 1, the prior clamped to
    // [0.001, 0.99] and n taken as 1 when below 2.
    static double map(float score, int n, float exponent, float prior);
    static double mapC(float score, int n, float exponent, float prior);

private:
    float exponent_ = 0.01f;
    float prior_ = 0.01f;
    int gallery_size_ = 1;
};

// P and C without any clamping of the arguments.
double calc(float score, int n, float exponent, float prior);
double calcC(float score, int n, float exponent, float prior);
