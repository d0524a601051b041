/*
 * Holds eigen-subspace models in two precisions. SubSpaceDescriptor owns 16-byte aligned buffers
 * of k eigenvalues and k eigenvectors of n doubles, and SubSpaceDescriptorFast keeps floats and an
 * optional mean in Data objects reached through shared pointers. Both store eigenvector i as the n
 * values starting at offset i*n, and every projection walks that layout: project gives k
 * coefficients, projectOnTransposedSubSpace sums coefficient-weighted eigenvectors back into n
 * values, and projectAndReconstruct chains the two. Models are filled either by Allocate followed
 * by writes through the private_ accessors, or by setEigenValuesAndVectors from a NEWMAT or OpenCV
 * decomposition whose eigenvectors are columns. Bad model data raises std::invalid_argument,
 * allocation failure std::bad_alloc, and index misuse RUNTIME_ASSERT_DESC.
 */
#include "features/SubSpaceDescriptor.h"

#include "core/VectorMath.h"
#include "features/Require.h"

#include <newmat.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <new>

namespace {
// Added to each eigenvalue before the square root in whitening, so an eigenvalue of 0 gives a
// large finite scale rather than a division by zero.
const float kWhiteningEpsilon = 1.1920929e-7f;      // 2^-23
// This is the smallest normal float. Eigenvalues must be strictly greater than it wherever they
// may become divisors: in the float32 normalize and the mean-taking setter.
const float kSmallestEigenvalue = 1.17549435e-38f;  // 2^-126

// Returns null for a zero count, so empty dimensions hold no buffer. Counts above 2^40 are refused
// up front, which keeps the byte count below 2^43. A failed aligned allocation also becomes
// bad_alloc, so callers never get null for a nonzero count.
double* allocDoubles(uint64_t count)
{
    if (count == 0) return nullptr;
    if (count > (uint64_t(1) << 40)) throw std::bad_alloc();
    void* p = aligned_malloc(size_t(count * sizeof(double)), 16);
    if (!p) throw std::bad_alloc();
    return static_cast<double*>(p);
}
}  // namespace

// ---------------------------------------------------------------- float64 model

SubSpaceDescriptor* SubSpaceDescriptor::create() { return new SubSpaceDescriptor(); }
// delete this means the object must have come from create or another heap allocation, never from
// the stack.
void SubSpaceDescriptor::destroy() { delete this; }
SubSpaceDescriptor::~SubSpaceDescriptor() { Deallocate(); }

// Pointers and sizes are reset after freeing, so the destructor, Allocate and a repeated call
// never free the same block twice, and the model then reads as empty (k = n = 0).
void SubSpaceDescriptor::Deallocate()
{
    aligned_free(vectors_);
    aligned_free(values_);
    vectors_ = nullptr;
    values_ = nullptr;
    n_ = 0;
    k_ = 0;
}

// The old buffers are dropped first, so a failure leaves an empty model rather than a half-updated
// one. If vectors succeed but values fail, the vectors are freed before rethrowing, and members
// are set only after both succeed. Contents are uninitialised. Example: k=3, n=4 gives 12 doubles
// of vectors and 3 of values; k=0 gives two null pointers.
void SubSpaceDescriptor::Allocate(uint32_t k, uint32_t n)
{
    Deallocate();
    double* vectors = allocDoubles(uint64_t(k) * n);
    double* values = nullptr;
    try {
        values = allocDoubles(k);
    } catch (...) {
        aligned_free(vectors);
        throw;
    }
    vectors_ = vectors;
    values_ = values;
    n_ = n;
    k_ = k;
}

// The self-check is required because Allocate frees this object's buffers first, which would
// destroy the source before copying. The memcpy calls are guarded because zero-sized parts are
// null pointers.
SubSpaceDescriptor& SubSpaceDescriptor::operator=(const SubSpaceDescriptor& other)
{
    if (this == &other) return *this;
    Allocate(other.k_, other.n_);
    if (k_) {
        std::memcpy(values_, other.values_, sizeof(double) * k_);
        if (n_) std::memcpy(vectors_, other.vectors_, sizeof(double) * size_t(k_) * n_);
    }
    return *this;
}

// A negative count keeps all pairs. Because vectors are stored one after another, the first k
// eigenvectors are simply the first k*n values. Example: k_=10, n_=6, count 4 gives 4 eigenvalues
// and 24 values. If Allocate throws, the new copy is destroyed before rethrowing, so nothing
// leaks.
SubSpaceDescriptor* SubSpaceDescriptor::cloneReducedSubSpace(int count) const
{
    uint32_t k = count < 0 ? k_ : uint32_t(count);
    RUNTIME_ASSERT_DESC(k <= k_, "SubSpaceDescriptor::copy - requested to copy more eigenobjects than available");
    SubSpaceDescriptor* copy = SubSpaceDescriptor::create();
    try {
        copy->Allocate(k, n_);
    } catch (...) {
        copy->destroy();
        throw;
    }
    if (k) {
        std::memcpy(copy->values_, values_, sizeof(double) * k);
        if (n_) std::memcpy(copy->vectors_, vectors_, sizeof(double) * size_t(k) * n_);
    }
    return copy;
}

SubSpaceDescriptor* SubSpaceDescriptor::clone() const { return cloneReducedSubSpace(-1); }

// NEWMAT indexes from 1, so D(i+1) is the i-th diagonal eigenvalue and column i+1 of V becomes row
// i of vectors_. Example: D 5x5, V 8x5, count 3 gives k=3, n=8 and vectors_[i*8+j] = V(j+1, i+1).
// All checks run before Allocate, so a rejected input leaves the model unchanged.
void SubSpaceDescriptor::setEigenValuesAndVectors(const NEWMAT::DiagonalMatrix& D, const NEWMAT::Matrix& V, int count)
{
    const int d = D.Nrows();
    FEATURE_REQUIRE(
        V.Ncols() == d,
        "SubSpaceDescriptor::setEigenValuesAndVectors - Eigenvalues number differs from eigenvector number");
    const int k = count < 0 ? V.Ncols() : count;
    FEATURE_REQUIRE(k <= d,
                    "SubSpaceDescriptor::setEigenValuesAndVectors - tried to copy more eigenobjects than availables");
    const int n = V.Nrows();
    FEATURE_REQUIRE(n % 2 == 0, "SubSpaceDescriptor - Sample size must be even");
    Allocate(uint32_t(k), uint32_t(n));
    for (int i = 0; i < k; ++i) {
        values_[i] = D(i + 1);
        for (int j = 0; j < n; ++j) vectors_[size_t(i) * n + j] = V(j + 1, i + 1);
    }
}

// The pointer aims into vectors_ and holds n_ values. It goes stale after the next Allocate,
// Deallocate or assignment.
const double* SubSpaceDescriptor::getEigenVector(uint32_t i) const
{
    RUNTIME_ASSERT_DESC(i < k_, "SubSpaceDescriptor - requested eigenvector out of valid range");
    return vectors_ + size_t(i) * n_;
}

double SubSpaceDescriptor::getEigenValue(uint32_t i) const
{
    RUNTIME_ASSERT_DESC(i < k_, "SubSpaceDescriptor - requested an eigenvalue out of bounds");
    return values_[i];
}

// The even-size rule is rechecked on every call, then the work is handed to FastProject with the
// row-per-eigenvector layout. output must hold k_ values.
void SubSpaceDescriptor::project(const double* input, double* output) const
{
    FEATURE_REQUIRE(n_ % 2 == 0, "SubSpaceDescriptor - Sample size must be even");
    FastProject(vectors_, input, output, int(n_), int(k_));
}

// With n_ of 0 it returns at once and leaves output untouched. Otherwise output is zeroed first,
// unlike the float32 version, which adds into it. Example: k=2, n=3, c=(2,-1), v0=(1,0,1),
// v1=(0,1,1) gives out=(2,-1,1).
void SubSpaceDescriptor::projectOnTransposedSubSpace(const double* coefficients, double* output) const
{
    if (n_ == 0) return;
    for (uint32_t j = 0; j < n_; ++j) output[j] = 0.0;
    for (uint32_t i = 0; i < k_; ++i) {
        const double* v = vectors_ + size_t(i) * n_;
        const double c = coefficients[i];
        for (uint32_t j = 0; j < n_; ++j) output[j] += c * v[j];
    }
}

// A temporary of k_ coefficients links the two steps. input and output must each hold n_ values.
void SubSpaceDescriptor::projectAndReconstruct(const double* input, double* output) const
{
    FEATURE_REQUIRE(n_ % 2 == 0, "SubSpaceDescriptor - Sample size must be even");
    std::vector<double> coefficients(k_);
    project(input, coefficients.data());
    projectOnTransposedSubSpace(coefficients.data(), output);
}

// Example: eigenvalue 4 and vector (2,8) become 1 and (0.5,2). Since every eigenvalue is then 1, a
// second call changes nothing.
void SubSpaceDescriptor::normalize()
{
    for (uint32_t i = 0; i < k_; ++i) {
        double* v = vectors_ + size_t(i) * n_;
        for (uint32_t j = 0; j < n_; ++j) v[j] /= values_[i];
        values_[i] = 1.0;
    }
}

// ---------------------------------------------------------------- float32 model

SubSpaceDescriptorFast* SubSpaceDescriptorFast::create() { return new SubSpaceDescriptorFast(); }
void SubSpaceDescriptorFast::destroy() { delete this; }
// The three shared Data pointers release their objects themselves, so nothing is freed here.
SubSpaceDescriptorFast::~SubSpaceDescriptorFast() {}

// All three Data objects are created up front, so the accessors always have an object to read
// through even before Allocate.
SubSpaceDescriptorFast::SubSpaceDescriptorFast()
    : vectors_(Data::create()), values_(Data::create()), mean_(Data::create())
{}

// The copy shares the Data objects with this model. Writes through the copy's private_ accessors,
// or an Allocate that recreates the shared Data, change what the source sees, while the source's
// own n_ and k_ stay as they were.
SubSpaceDescriptorFast* SubSpaceDescriptorFast::clone() const
{
    SubSpaceDescriptorFast* copy = SubSpaceDescriptorFast::create();
    *copy = *this;
    return copy;
}

// Only pointers, flags and sizes are copied, so no numeric data moves and both models end up on
// the same storage.
SubSpaceDescriptorFast& SubSpaceDescriptorFast::operator=(const SubSpaceDescriptorFast& other)
{
    if (this == &other) return *this;
    vectors_ = other.vectors_;
    values_ = other.values_;
    mean_ = other.mean_;
    white_ = other.white_;
    useMean_ = other.useMean_;
    n_ = other.n_;
    k_ = other.k_;
    return *this;
}

// The total is capped at 2^32-1 because recreate takes a uint32 count; for example k=64 and n=2^26
// gives exactly 2^32 and is refused. Mean storage is resized only when useMean_ is already set, so
// setUseMean must precede this call for a mean to be held.
void SubSpaceDescriptorFast::Allocate(uint32_t k, uint32_t n)
{
    const uint64_t total = uint64_t(k) * n;
    if (total > 0xFFFFFFFFull) throw std::bad_alloc();
    values_->recreate(k, Data::FORMAT_32F);
    vectors_->recreate(uint32_t(total), Data::FORMAT_32F);
    if (useMean_) mean_->recreate(n, Data::FORMAT_32F);
    n_ = n;
    k_ = k;
}

// This is only a public name for Allocate with the same argument order (k first).
void SubSpaceDescriptorFast::setSubSpaceDimensions(uint32_t k, uint32_t n) { Allocate(k, n); }

// Each accessor looks the buffer up anew in the current Data object. Each const and private_ pair
// reaches the same storage.
const float* SubSpaceDescriptorFast::getEigenVectors() const { return DataTemplates::getData<float>(*vectors_); }
const float* SubSpaceDescriptorFast::getEigenValues() const { return DataTemplates::getData<float>(*values_); }
const float* SubSpaceDescriptorFast::getMean() const { return DataTemplates::getData<float>(*mean_); }
float* SubSpaceDescriptorFast::private_getEigenVectors() { return DataTemplates::getData<float>(*vectors_); }
float* SubSpaceDescriptorFast::private_getEigenValues() { return DataTemplates::getData<float>(*values_); }
float* SubSpaceDescriptorFast::private_getMean() { return DataTemplates::getData<float>(*mean_); }

const float* SubSpaceDescriptorFast::getEigenVector(uint32_t i) const
{
    RUNTIME_ASSERT_DESC(i < k_, "SubSpaceDescriptorFast - requested eigenvector out of valid range");
    return getEigenVectors() + size_t(i) * n_;
}

// Copies n_ floats, so values must hold at least that many.
void SubSpaceDescriptorFast::setEigenVector(uint32_t i, const float* values)
{
    RUNTIME_ASSERT_DESC(i < k_, "SubSpaceDescriptorFast - setEigenVector out of bounds");
    std::memcpy(private_getEigenVectors() + size_t(i) * n_, values, sizeof(float) * n_);
}

float SubSpaceDescriptorFast::getEigenValue(uint32_t i) const
{
    RUNTIME_ASSERT_DESC(i < k_, "SubSpaceDescriptorFast - requested an eigenvalue out of bounds");
    return getEigenValues()[i];
}

void SubSpaceDescriptorFast::setEigenValue(uint32_t i, float value)
{
    RUNTIME_ASSERT_DESC(i < k_, "SubSpaceDescriptorFast - setEigenValue out of bounds");
    private_getEigenValues()[i] = value;
}

// A null mean is ignored and leaves the stored mean as it was. The size check guards the copy,
// because mean storage is sized to n only by an Allocate made while useMean_ was set.
void SubSpaceDescriptorFast::setMean(const float* mean)
{
    if (!mean) return;
    float* m = private_getMean();
    FEATURE_REQUIRE(m != nullptr && mean_->getSize() >= n_, "SubSpaceDescriptorFast::setMean - no mean storage");
    std::memcpy(m, mean, sizeof(float) * n_);
}

// The third argument is ignored. Example with whitening: l=3 gives d≈0.577; input (1,2), mean
// (1,0) and v=(0.6,0.8) give s = 0*0.6 + 2*0.8 = 1.6, so out ≈ 0.924. output must hold k_ values.
void SubSpaceDescriptorFast::project(const float* input, float* output, bool) const
{
    const float* vectors = getEigenVectors();
    const float* values = getEigenValues();
    const float* mean = useMean_ ? getMean() : nullptr;
    FEATURE_REQUIRE(!useMean_ || mean != nullptr, "SubSpaceDescriptorFast::project - the model has no mean");
    for (uint32_t i = 0; i < k_; ++i) {
        float d = 1.0f;
        if (white_) d = 1.0f / std::sqrt(values[i] + kWhiteningEpsilon);
        const float* v = vectors + size_t(i) * n_;
        float s = 0.0f;
        if (mean) {
            for (uint32_t j = 0; j < n_; ++j) s += (input[j] - mean[j]) * v[j];
        } else {
            for (uint32_t j = 0; j < n_; ++j) s += input[j] * v[j];
        }
        output[i] = d * s;
    }
}

// This adds into output instead of overwriting it, so a caller wanting just the reconstruction
// must zero output first.
void SubSpaceDescriptorFast::projectOnTransposedSubSpace(const float* coefficients, float* output) const
{
    const float* vectors = getEigenVectors();
    for (uint32_t i = 0; i < k_; ++i) {
        const float* v = vectors + size_t(i) * n_;
        const float c = coefficients[i];
        for (uint32_t j = 0; j < n_; ++j) output[j] += c * v[j];
    }
}

// output is passed on without clearing, so whatever it held beforehand stays in the sum.
void SubSpaceDescriptorFast::projectAndReconstruct(const float* input, float* output) const
{
    std::vector<float> coefficients(k_);
    project(input, coefficients.data());
    projectOnTransposedSubSpace(coefficients.data(), output);
}

// Every eigenvalue is checked before any division, so a rejection leaves all vectors unchanged.
// Eigenvalues are not reset to 1 as in the float64 version, so a second call divides again.
void SubSpaceDescriptorFast::normalize()
{
    if (n_ == 0) return;
    float* vectors = private_getEigenVectors();
    const float* values = getEigenValues();
    for (uint32_t i = 0; i < k_; ++i)
        FEATURE_REQUIRE(values[i] > kSmallestEigenvalue, "SubSpaceDescriptorFast::Normalize - Eigenvalues==0 found!!!");
    for (uint32_t i = 0; i < k_; ++i) {
        float* v = vectors + size_t(i) * n_;
        for (uint32_t j = 0; j < n_; ++j) v[j] /= values[i];
    }
}

// Converting to CV_32F accepts any numeric input type. Reshaping the eigenvalues to one row lets a
// row or column vector both be read with at(0,i). All checks precede Allocate, so a rejected input
// leaves the model unchanged. The mean contents are not set here.
void SubSpaceDescriptorFast::setEigenValuesAndVectors(const cv::Mat& eigenvalues, const cv::Mat& eigenvectors,
                                                      int count)
{
    FEATURE_REQUIRE(
        size_t(eigenvectors.cols) == eigenvalues.total(),
        "SubSpaceDescriptorFast::setEigenValuesAndVectors - Eigenvalues number differs from eigenvector number");
    const int k = count < 0 ? eigenvectors.cols : count;
    FEATURE_REQUIRE(
        k <= eigenvectors.cols,
        "SubSpaceDescriptorFast::setEigenValuesAndVectors - tried to copy more eigenobjects than availables");
    const int n = eigenvectors.rows;
    FEATURE_REQUIRE(n % 2 == 0, "SubSpaceDescriptorFast - Sample size must be even");
    cv::Mat values, vectors;
    eigenvalues.reshape(1, 1).convertTo(values, CV_32F);
    eigenvectors.convertTo(vectors, CV_32F);
    Allocate(uint32_t(k), uint32_t(n));
    float* l = private_getEigenValues();
    float* v = private_getEigenVectors();
    for (int i = 0; i < k; ++i) {
        l[i] = values.at<float>(0, i);
        for (int j = 0; j < n; ++j) v[size_t(i) * n + j] = vectors.at<float>(j, i);
    }
}

// Unlike the other overload, the eigenvalue check and the mean-storage check both apply. The
// mean-storage check runs after Allocate, so it needs useMean_ set beforehand, and a failure there
// leaves the model resized. With white_ each eigenvector is divided by its eigenvalue, not its
// square root: l=4 and column (2,6) are stored as (0.5,1.5).
void SubSpaceDescriptorFast::setEigenValuesAndVectors(const cv::Mat& eigenvalues, const cv::Mat& eigenvectors,
                                                      const cv::Mat& mean, int count)
{
    FEATURE_REQUIRE(
        size_t(eigenvectors.cols) == eigenvalues.total(),
        "SubSpaceDescriptorFast::setEigenValuesAndVectors - Eigenvalues number differs from eigenvector number");
    FEATURE_REQUIRE(mean.total() == size_t(eigenvectors.rows),
                    "SubSpaceDescriptorFast::setEigenValuesAndVectors - (feature dimension) mean size differs from "
                    "eigenvector size");
    const int k = count < 0 ? eigenvectors.cols : count;
    FEATURE_REQUIRE(
        k <= eigenvectors.cols,
        "SubSpaceDescriptorFast::setEigenValuesAndVectors - tried to copy more eigenobjects than availables");
    const int n = eigenvectors.rows;
    FEATURE_REQUIRE(n % 2 == 0, "SubSpaceDescriptorFast - Sample size must be even");
    cv::Mat values, vectors, m;
    eigenvalues.reshape(1, 1).convertTo(values, CV_32F);
    eigenvectors.convertTo(vectors, CV_32F);
    mean.reshape(1, 1).convertTo(m, CV_32F);
    for (int i = 0; i < k; ++i)
        FEATURE_REQUIRE(values.at<float>(0, i) > kSmallestEigenvalue,
                        "SubSpaceDescriptorFast:: Eigenvalues==0 found!!!");
    Allocate(uint32_t(k), uint32_t(n));
    float* meanStorage = private_getMean();
    FEATURE_REQUIRE(meanStorage != nullptr, "SubSpaceDescriptorFast::setEigenValuesAndVectors - use-mean flag not set");
    float* l = private_getEigenValues();
    float* v = private_getEigenVectors();
    for (int i = 0; i < k; ++i) {
        l[i] = values.at<float>(0, i);
        const float scale = white_ ? l[i] : 1.0f;
        for (int j = 0; j < n; ++j) v[size_t(i) * n + j] = vectors.at<float>(j, i) / scale;
    }
    for (int j = 0; j < n; ++j) meanStorage[j] = m.at<float>(0, j);
}
