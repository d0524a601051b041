/*
 * Holds the texture subspace, lighting targets, mean texture and decision boundary of an error
 * check, and owns every object it is given, destroying each in the destructor. A decision runs in
 * a fixed order: lighting normalisation, mean removal, projection and reconstruction through the
 * subspace, then correlation of the texture with its reconstruction, compared against the
 * boundary. create(mu, sigma, path, boundary) or the setters must leave a texture space held
 * before makeDecision or clone is called.
 */
#include "shapes/ErrorDetection.h"

#include "features/AnnotatedImageStages.h"
#include "features/SubSpaceDescriptor.h"
#include "shapes/HeldObject.h"
#include "shapes/Shape2D.h"

#include <cmath>
#include <stdexcept>

using shapes_detail::held;
using shapes_detail::replace;

ErrorDetection* ErrorDetection::create() { return new ErrorDetection(); }
void ErrorDetection::destroy() { delete this; }

ErrorDetection::~ErrorDetection()
{
    if (refShape_) refShape_->destroy();
    if (space_) space_->destroy();
    if (normalizer_) normalizer_->destroy();
    if (toFacePoints_) toFacePoints_->destroy();
    if (validator_) validator_->destroy();
}

ErrorDetection* ErrorDetection::clone() const
{
    AutoIObjectPtr<ErrorDetection> copy(ErrorDetection::create());
    copy->boundary_ = boundary_;
    copy->mu_ = mu_;
    copy->sigma_ = sigma_;
    copy->meanTexture_ = meanTexture_;
    if (refShape_) copy->refShape_ = refShape_->clone();
    copy->space_ = held(space_).clone();
    copy->limits_ = limits_;
    return copy.release();
}

// The new file is read before the old space is released, and the old one is released even when
// reading fails, so a failed load leaves no space held and returns false.
bool ErrorDetection::create(double mu, double sigma, const char* path, double boundary)
{
    mu_ = mu;
    sigma_ = sigma;
    boundary_ = boundary;
    SubSpaceDescriptor* space = loadSubSpace(path);
    if (space_) space_->destroy();
    space_ = space;
    return space_ != nullptr;
}

const Shape2D& ErrorDetection::getRefShape() const { return held(refShape_); }
void ErrorDetection::setRefShape(AutoIObjectPtr<Shape2D> shape) { replace(refShape_, shape); }
const SubSpaceDescriptor& ErrorDetection::getTextureSpace() const { return held(space_); }
void ErrorDetection::setTextureSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(space_, space); }

// out must have room for getTextureSpaceLimitCount() values.
void ErrorDetection::getTextureSpaceLimits(double* out) const
{
    for (size_t i = 0; i < limits_.size(); ++i) out[i] = limits_[i];
}

void ErrorDetection::setTextureSpaceLimits(const double* values, uint32_t count)
{
    limits_.assign(values, values + count);
}

void ErrorDetection::setNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer)
{
    replace(normalizer_, normalizer);
}
void ErrorDetection::setShapeToFacePoints(AutoIObjectPtr<ICloneable> converter) { replace(toFacePoints_, converter); }
void ErrorDetection::setFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer> validator)
{
    replace(validator_, validator);
}

double ErrorDetection::mean(const std::vector<double>& v)
{
    if (v.empty()) return 0;
    double sum = 0;
    for (double x : v) sum += x;
    return sum / double(v.size());
}

double ErrorDetection::sigma(const std::vector<double>& v)
{
    if (v.empty()) return 1;
    const double m = mean(v);
    double sum = 0;
    for (double x : v) sum += (x - m) * (x - m);
    return std::sqrt(sum / double(v.size()));
}

// Example: texture {2, 4} with mu 128 and sigma 10 has m 3 and s 1 and becomes {118, 138}; a
// constant texture has s 0 and is left as it is.
void ErrorDetection::delighting(std::vector<double>& texture, double& m, double& s) const
{
    m = mean(texture);
    s = sigma(texture);
    if (texture.empty() || s == 0) return;
    for (double& t : texture) t = mu_ + sigma_ * (t - m) / s;
}

void ErrorDetection::deMean(std::vector<double>& texture) const
{
    if (texture.empty() || texture.size() != meanTexture_.size()) return;
    for (size_t i = 0; i < texture.size(); ++i) texture[i] -= meanTexture_[i];
}

// Example: a {1, 2, 3} and b {2, 4, 6} give ab 4, aa 2, bb 8 and a result just under 1; when
// either vector is constant the product under the root is 0, and the small addend makes the result
// 0 instead of dividing by zero.
double ErrorDetection::correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.empty() || a.size() != b.size()) return 0;
    const double ma = mean(a), mb = mean(b);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / (std::sqrt(aa * bb) + 2.220446049250313e-16);
}

bool ErrorDetection::makeDecision(const Image*, Shape2D&, std::vector<double>& texture)
{
    // A non-zero option returns at once, leaving the texture and the last score untouched.
    if (option_ != 0) return false;
    const SubSpaceDescriptor& space = held(space_);
    double m, s;
    // Mean removal follows delighting, so the mean texture must be in the mu/sigma scale.
    delighting(texture, m, s);
    deMean(texture);
    // Only a texture of the space's own length can be projected.
    if (texture.empty() || texture.size() != space.getEigenVectorSize()) {
        score_ = 0;
        return boundary_ > 0;
    }
    std::vector<double> recon(space.getEigenVectorSize());
    space.projectAndReconstruct(texture.data(), recon.data());
    score_ = correlation(texture, recon);
    // Example: with boundary 0.8 a score of 0.75 marks an error and 0.85 does not.
    return score_ < boundary_;
}

// Works on a double copy, so the caller's byte texture is neither de-lighted nor de-meaned, unlike
// the double overload.
bool ErrorDetection::makeDecision(const Image* image, Shape2D& shape, std::vector<unsigned char>& texture)
{
    std::vector<double> values(texture.begin(), texture.end());
    return makeDecision(image, shape, values);
}
