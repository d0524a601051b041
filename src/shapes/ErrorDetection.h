// Judges whether a shape fit went wrong from the texture under the fitted shape:
// the texture's lighting is normalised, the texture is reconstructed from a
// texture eigen-subspace and correlated with its reconstruction; a texture the
// subspace explains badly (correlation below the decision boundary) marks an error.
#pragma once

#include "core/IObject.h"
#include "image/Rect.h"

#include <cstdint>
#include <vector>

class AIT_SimilarityNormalizer;
class IAnnotatedImageAnalyzer;
class Image;
class Shape2D;
class SubSpaceDescriptor;

class ErrorDetection : public ICloneable {
public:
    static ErrorDetection* create();
    void destroy() override;
    ~ErrorDetection() override;
    // The boundary, lighting, mean texture and clones of the texture space (which
    // must be held), the limits and the reference shape (when held); region,
    // option, score and the configuration parts start afresh.
    ErrorDetection* clone() const override;

    // Stores mu, sigma and the boundary and reads the texture space from a float64
    // subspace model file; false when no texture space is held afterwards.
    bool create(double mu, double sigma, const char* path, double boundary);

    const Shape2D& getRefShape() const;
    void setRefShape(AutoIObjectPtr<Shape2D> shape);
    const Rect<int>& getRect() const { return rect_; }
    void setRect(const Rect<int>& rect) { rect_ = rect; }
    const SubSpaceDescriptor& getTextureSpace() const;
    void setTextureSpace(AutoIObjectPtr<SubSpaceDescriptor> space);
    uint32_t getTextureSpaceLimitCount() const { return uint32_t(limits_.size()); }
    void getTextureSpaceLimits(double* out) const;
    void setTextureSpaceLimits(const double* values, uint32_t count);
    double getDecisionBoundary() const { return boundary_; }
    void setDecisionBoundary(double boundary) { boundary_ = boundary; }
    int getOption() const { return option_; }
    // Any non-zero option switches the decision off.
    void setOption(int option) { option_ = option; }
    double getMu() const { return mu_; }
    double getSigma() const { return sigma_; }
    void setLighting(double mu, double sigma)
    {
        mu_ = mu;
        sigma_ = sigma;
    }
    // The correlation of the last decision.
    double getScore() const { return score_; }
    const std::vector<double>& getMeanTexture() const { return meanTexture_; }
    void setMeanTexture(const std::vector<double>& texture) { meanTexture_ = texture; }

    // Parts of the configuration the decision itself does not use (owned).
    void setNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer);
    // The shape-to-face-points converter of the face finder.
    void setShapeToFacePoints(AutoIObjectPtr<ICloneable> converter);
    void setFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer> validator);
    bool hasNormalizer() const { return normalizer_ != nullptr; }
    bool hasShapeToFacePoints() const { return toFacePoints_ != nullptr; }
    bool hasFaceValidator() const { return validator_ != nullptr; }

    // True when the fit is judged an error. The texture is de-lighted and has the
    // mean texture removed in place. A texture whose length is not the texture
    // space's vector size is not projected: the score is 0 and the result is
    // (boundary > 0). The image and shape are not read.
    bool makeDecision(const Image* image, Shape2D& shape, std::vector<double>& texture);
    bool makeDecision(const Image* image, Shape2D& shape, std::vector<unsigned char>& texture);

    // Each value t becomes mu + sigma (t - m) / s with the texture's mean m and
    // population deviation s (unchanged when empty or s is 0); m and s are returned.
    void delighting(std::vector<double>& texture, double& m, double& s) const;
    static double mean(const std::vector<double>& v);
    // Population standard deviation; 1 for an empty vector.
    static double sigma(const std::vector<double>& v);
    // Subtracts the mean texture when both are non-empty and of equal length.
    void deMean(std::vector<double>& texture) const;
    // Pearson correlation (2^-52 added to the denominator); 0 when a is empty or
    // the lengths differ.
    static double correlation(const std::vector<double>& a, const std::vector<double>& b);

private:
    ErrorDetection() = default;
    ErrorDetection(const ErrorDetection&) = delete;
    ErrorDetection& operator=(const ErrorDetection&) = delete;

    Rect<int> rect_;
    Shape2D* refShape_ = nullptr;
    std::vector<double> meanTexture_;
    SubSpaceDescriptor* space_ = nullptr;
    std::vector<double> limits_;
    double boundary_ = 0;
    double score_ = 0;
    int option_ = 0;
    double mu_ = 0;
    double sigma_ = 1;
    AIT_SimilarityNormalizer* normalizer_ = nullptr;
    ICloneable* toFacePoints_ = nullptr;
    IAnnotatedImageAnalyzer* validator_ = nullptr;
};
