// Stages over annotated images (an Image carrying its landmarks as an
// Array<Point2D>): geometric normalisers that move the landmarks with the pixels,
// and analyzers that reduce an annotated image to a feature vector.
#pragma once

#include "core/Point2D.h"
#include "features/ImageAnalyzers.h"
#include "image/SimilarityTransform.h"

// Reduces an annotated image to Data. AIA_Sequence returns a null pointer instead of throwing when
// one of its stages yields nothing, so callers check the result.
class IAnnotatedImageAnalyzer : public ICloneable {
public:
    IAnnotatedImageAnalyzer* clone() const override = 0;
    virtual AutoIObjectPtr<Data> applyTransform(AnnotatedImage const& source) const = 0;
    virtual uint32_t getResultSize() const = 0;
    virtual uint32_t getInputWidth() const = 0;
    virtual uint32_t getInputHeight() const = 0;
    virtual Data::Format getOutputFormat() const = 0;
};

// Maps an annotated image to a new one. The shown implementations attach a landmark annotation to
// the result, so AIT_Sequence can pass it to its next member.
class IAnnotatedImageTransformer : public ICloneable {
public:
    IAnnotatedImageTransformer* clone() const override = 0;
    virtual AutoIObjectPtr<AnnotatedImage> applyTransform(AnnotatedImage const& source) const = 0;
    virtual uint32_t getInputWidth() const = 0;
    virtual uint32_t getInputHeight() const = 0;
    virtual uint32_t getResultWidth() const = 0;
    virtual uint32_t getResultHeight() const = 0;
};

// Adapts a plain IImageAnalyzer to annotated input: the annotated image goes to the analyzer as it
// is, and this class does not read the landmarks.
class AIA_AnnotationRemover : public IAnnotatedImageAnalyzer {
public:
    static AIA_AnnotationRemover* create();
    void destroy() override;
    AIA_AnnotationRemover* clone() const override;
    ~AIA_AnnotationRemover() override;
    AutoIObjectPtr<Data> applyTransform(AnnotatedImage const& source) const override;
    uint32_t getResultSize() const override;
    uint32_t getInputWidth() const override;
    uint32_t getInputHeight() const override;
    Data::Format getOutputFormat() const override;
    void setImageAnalyzer(AutoIObjectPtr<IImageAnalyzer> analyzer);
    IImageAnalyzer* getImageAnalyzer() const { return analyzer_; }

private:
    // Owned. While null, the size queries report kAnySize and applyTransform and getOutputFormat
    // throw.
    IImageAnalyzer* analyzer_ = nullptr;
};

// Runs an optional annotated-image transformer, a required annotated-image analyzer and an
// optional data transformer over one image, in that order.
class AIA_Sequence : public IAnnotatedImageAnalyzer {
public:
    static AIA_Sequence* create();
    void destroy() override;
    AIA_Sequence* clone() const override;
    ~AIA_Sequence() override;
    AutoIObjectPtr<Data> applyTransform(AnnotatedImage const& source) const override;
    uint32_t getResultSize() const override;
    uint32_t getInputWidth() const override;
    uint32_t getInputHeight() const override;
    Data::Format getOutputFormat() const override;
    void setAnnotatedImageTransformer(AutoIObjectPtr<IAnnotatedImageTransformer> transformer);
    void setAnnotatedImageAnalyzer(AutoIObjectPtr<IAnnotatedImageAnalyzer> analyzer);
    void setTransformer(AutoIObjectPtr<ITransformer> transformer);
    // These three getters assert that their stage is set; hasAnnotatedImageTransformer and
    // hasTransformer let callers check first.
    IAnnotatedImageTransformer& getAnnotatedImageTransformer() const;
    IAnnotatedImageAnalyzer& getAnnotatedImageAnalyzer() const;
    ITransformer& getTransformer() const;
    bool hasAnnotatedImageTransformer() const { return transformer_ != nullptr; }
    bool hasTransformer() const { return dataTransformer_ != nullptr; }

private:
    // All three stages are owned, destroyed on replacement and in the destructor, and deep-cloned
    // by clone().
    IAnnotatedImageTransformer* transformer_ = nullptr;
    IAnnotatedImageAnalyzer* analyzer_ = nullptr;
    ITransformer* dataTransformer_ = nullptr;
};

// A fixed-size window around one landmark (pixels outside the image are 0).
class AIT_Extractor : public IAnnotatedImageTransformer {
public:
    static AIT_Extractor* create();
    void destroy() override;
    AIT_Extractor* clone() const override;
    AutoIObjectPtr<AnnotatedImage> applyTransform(AnnotatedImage const& source) const override;
    uint32_t getInputWidth() const override { return kAnySize; }
    uint32_t getInputHeight() const override { return kAnySize; }
    uint32_t getResultWidth() const override { return kAnySize; }
    uint32_t getResultHeight() const override { return kAnySize; }
    // Window size in pixels; both values stay 0 until set.
    void setResultSize(unsigned width, unsigned height);
    // Added to the rounded anchor position to give the window's top-left corner, so negative
    // offsets place the anchor inside the window.
    void setOffset(int x, int y);
    // Index into the landmark array; it is checked against the landmark count on each
    // applyTransform, not here.
    void setAnchorPointIndex(unsigned index) { anchor_ = index; }

private:
    int offsetX_ = 0, offsetY_ = 0;
    uint32_t width_ = 0, height_ = 0;
    uint32_t anchor_ = 0;
};

// Chains transformers so that each member's output is the next member's input; the sequence owns
// its members.
class AIT_Sequence : public IAnnotatedImageTransformer {
public:
    static AIT_Sequence* create();
    void destroy() override;
    AIT_Sequence* clone() const override;
    ~AIT_Sequence() override;
    AutoIObjectPtr<AnnotatedImage> applyTransform(AnnotatedImage const& source) const override;
    uint32_t getInputWidth() const override;
    uint32_t getInputHeight() const override;
    uint32_t getResultWidth() const override;
    uint32_t getResultHeight() const override;
    void addAnnotatedImageTransformer(AutoIObjectPtr<IAnnotatedImageTransformer> transformer);

private:
    // Private: instances come only from create() and are released with destroy().
    AIT_Sequence();
    // Created in the constructor and destroyed in the destructor; it keeps members in the order
    // they were added.
    CloneableObjectArray<IAnnotatedImageTransformer>* members_;
};

// Warps the face so that two landmarks (the eyes) land on two fixed points of a
// result of fixed size.
class AIT_SimilarityNormalizer : public IAnnotatedImageTransformer {
public:
    static AIT_SimilarityNormalizer* create();
    void destroy() override;
    AIT_SimilarityNormalizer* clone() const override;
    AutoIObjectPtr<AnnotatedImage> applyTransform(AnnotatedImage const& source) const override;
    uint32_t getInputWidth() const override { return kAnySize; }
    uint32_t getInputHeight() const override { return kAnySize; }
    uint32_t getResultWidth() const override { return width_; }
    uint32_t getResultHeight() const override { return height_; }
    // Takes int but stores unsigned, so a negative size wraps and makes applyTransform throw its
    // invalid-result-size error.
    virtual void setResultSize(int width, int height);
    // The fixed points are in result coordinates and must differ, or applyTransform throws.
    void setFixedPoint1(Point2D const& p) { fixed1_ = p; }
    Point2D const& getFixedPoint1() const { return fixed1_; }
    void setFixedPoint2(Point2D const& p) { fixed2_ = p; }
    Point2D const& getFixedPoint2() const { return fixed2_; }
    // Landmark indices of the points sent to fixed points 1 and 2; they are checked against the
    // landmark count only in applyTransform.
    void setPointIndex1(unsigned i) { index1_ = i; }
    unsigned getPointIndex1() const { return index1_; }
    void setPointIndex2(unsigned i) { index2_ = i; }
    unsigned getPointIndex2() const { return index2_; }
    void setAntiAliasType(AntiAliasingFilterType type) { antiAlias_ = type; }
    AntiAliasingFilterType getAntiAliasType() const { return antiAlias_; }
    // Throws unless ratio > 0; the value, 1.05 by default, is passed to SimilarityTransform.
    void setExtraCutRatio(double ratio);
    double getExtraCutRatio() const { return extraCutRatio_; }
    // The inverse of (x, y) -> (b x - a y + c, a x + b y + d).
    Point2D transformPoint(Point2D const& p, double a, double b, double c, double d) const;

private:
    uint32_t width_ = 0, height_ = 0;
    Point2D fixed1_, fixed2_;
    uint32_t index1_ = 0, index2_ = 0;
    AntiAliasingFilterType antiAlias_ = ANTI_ALIASING_LANCZOS2;
    double extraCutRatio_ = 1.05;
};

// Returns a copy of the source (pixels and landmarks).
class AIT_ChannelReplicatorDummy : public IAnnotatedImageTransformer {
public:
    static AIT_ChannelReplicatorDummy* create();
    void destroy() override;
    AIT_ChannelReplicatorDummy* clone() const override;
    AutoIObjectPtr<AnnotatedImage> applyTransform(AnnotatedImage const& source) const override;
    // Not supported: they throw std::logic_error.
    uint32_t getInputWidth() const override;
    uint32_t getInputHeight() const override;
    uint32_t getResultWidth() const override;
    uint32_t getResultHeight() const override;
};
