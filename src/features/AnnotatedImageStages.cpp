/*
 * Implements stages that work on an AnnotatedImage whose annotation is an Array<Point2D> of
 * landmarks. Transformers return a new annotated image, and the extractor and the similarity
 * normaliser move every landmark with the pixels, so a following stage still finds them.
 * AIT_Sequence feeds each member's output into the next member. AIA_Sequence runs an optional
 * transformer, then a required analyzer, then an optional data transformer over one image. Inner
 * stages are owned through raw pointers, destroyed when replaced or with their owner, and each
 * clone() deep-clones them.
 */
#include "features/AnnotatedImageStages.h"

#include "core/Array.h"
#include "core/Matrix2D.h"
#include "features/Require.h"
#include "image/ImageCopy.h"
#include "image/ImageRegion.h"

#include <cmath>
#include <stdexcept>

namespace {
// The annotation type that the extractor and the normaliser expect; if the dynamic_cast to it
// fails because the annotation has another ICloneable type, they throw the invalid-annotation
// error.
typedef Array<Point2D> Landmarks;

AutoIObjectPtr<AnnotatedImage> newAnnotatedImage() { return AutoIObjectPtr<AnnotatedImage>(AnnotatedImage::create()); }

// Attaches the landmark array to the image as its annotation; the extractor and the normaliser
// attach their moved landmarks this way.
void setLandmarks(AnnotatedImage& image, AutoIObjectPtr<Landmarks> landmarks)
{
    image.setAnnotation(AutoIObjectPtr<ICloneable>(landmarks));
}
}  // namespace

// ---------------------------------------------------------------- AIA_AnnotationRemover
AIA_AnnotationRemover* AIA_AnnotationRemover::create() { return new AIA_AnnotationRemover(); }
void AIA_AnnotationRemover::destroy() { delete this; }
AIA_AnnotationRemover::~AIA_AnnotationRemover()
{
    if (analyzer_) analyzer_->destroy();
}
// The clone gets its own clone of the analyzer, so destroying either object leaves the other
// working; with no analyzer set, the clone has none either.
AIA_AnnotationRemover* AIA_AnnotationRemover::clone() const
{
    AutoIObjectPtr<AIA_AnnotationRemover> copy(AIA_AnnotationRemover::create());
    if (analyzer_) copy->analyzer_ = analyzer_->clone();
    return copy.release();
}
// Takes ownership and destroys the previous analyzer. After a null argument the size queries
// report kAnySize and applyTransform throws.
void AIA_AnnotationRemover::setImageAnalyzer(AutoIObjectPtr<IImageAnalyzer> analyzer)
{
    if (analyzer_) analyzer_->destroy();
    analyzer_ = analyzer.release();
}
uint32_t AIA_AnnotationRemover::getResultSize() const { return analyzer_ ? analyzer_->getResultSize() : kAnySize; }
uint32_t AIA_AnnotationRemover::getInputWidth() const { return analyzer_ ? analyzer_->getInputWidth() : kAnySize; }
uint32_t AIA_AnnotationRemover::getInputHeight() const { return analyzer_ ? analyzer_->getInputHeight() : kAnySize; }
Data::Format AIA_AnnotationRemover::getOutputFormat() const
{
    FEATURE_REQUIRE(analyzer_ != nullptr, "AIA_AnnotationRemover - no image analyzer");
    return analyzer_->getOutputFormat();
}
// The whole annotated image goes to the plain image analyzer; the landmarks are not read here.
AutoIObjectPtr<Data> AIA_AnnotationRemover::applyTransform(AnnotatedImage const& source) const
{
    FEATURE_REQUIRE(analyzer_ != nullptr, "AIA_AnnotationRemover - no image analyzer");
    return analyzer_->applyTransform(source);
}

// ---------------------------------------------------------------- AIA_Sequence
AIA_Sequence* AIA_Sequence::create() { return new AIA_Sequence(); }
void AIA_Sequence::destroy() { delete this; }
AIA_Sequence::~AIA_Sequence()
{
    if (transformer_) transformer_->destroy();
    if (analyzer_) analyzer_->destroy();
    if (dataTransformer_) dataTransformer_->destroy();
}
// Each stage that is set is deep-cloned, so the copy owns separate transformer, analyzer and data
// transformer objects.
AIA_Sequence* AIA_Sequence::clone() const
{
    AutoIObjectPtr<AIA_Sequence> copy(AIA_Sequence::create());
    if (transformer_) copy->transformer_ = transformer_->clone();
    if (analyzer_) copy->analyzer_ = analyzer_->clone();
    if (dataTransformer_) copy->dataTransformer_ = dataTransformer_->clone();
    return copy.release();
}
void AIA_Sequence::setAnnotatedImageTransformer(AutoIObjectPtr<IAnnotatedImageTransformer> transformer)
{
    if (transformer_) transformer_->destroy();
    transformer_ = transformer.release();
}
// The old analyzer is destroyed before the check, so passing null leaves the sequence without an
// analyzer and then throws.
void AIA_Sequence::setAnnotatedImageAnalyzer(AutoIObjectPtr<IAnnotatedImageAnalyzer> analyzer)
{
    if (analyzer_) analyzer_->destroy();
    analyzer_ = analyzer.release();
    FEATURE_REQUIRE(analyzer_ != nullptr, "AIA_Sequence::setImageAnalyzer - Analyzer is invalid");
}
void AIA_Sequence::setTransformer(AutoIObjectPtr<ITransformer> transformer)
{
    if (dataTransformer_) dataTransformer_->destroy();
    dataTransformer_ = transformer.release();
}
IAnnotatedImageTransformer& AIA_Sequence::getAnnotatedImageTransformer() const
{
    RUNTIME_ASSERT_DESC(transformer_ != nullptr, "AIA_Sequence::getAnnotatedImageTransformer - no transformer");
    return *transformer_;
}
IAnnotatedImageAnalyzer& AIA_Sequence::getAnnotatedImageAnalyzer() const
{
    RUNTIME_ASSERT_DESC(analyzer_ != nullptr, "AIA_Sequence::getAnnotatedImageAnalyzer - Analyzer is invalid");
    return *analyzer_;
}
ITransformer& AIA_Sequence::getTransformer() const
{
    RUNTIME_ASSERT_DESC(dataTransformer_ != nullptr, "AIA_Sequence::getTransformer - no transformer");
    return *dataTransformer_;
}
// The input size comes from the first stage to see the image: the transformer if set, else the
// analyzer, else 0.
uint32_t AIA_Sequence::getInputWidth() const
{
    if (transformer_) return transformer_->getInputWidth();
    return analyzer_ ? analyzer_->getInputWidth() : 0;
}
uint32_t AIA_Sequence::getInputHeight() const
{
    if (transformer_) return transformer_->getInputHeight();
    return analyzer_ ? analyzer_->getInputHeight() : 0;
}
// The output format comes from the last stage: the data transformer if set, else the analyzer. It
// is FORMAT_INVALID when neither exists.
Data::Format AIA_Sequence::getOutputFormat() const
{
    if (dataTransformer_) return dataTransformer_->getOutputFormat();
    return analyzer_ ? analyzer_->getOutputFormat() : Data::FORMAT_INVALID;
}
// Without a data transformer the analyzer is required here, and its absence throws instead of
// returning 0.
uint32_t AIA_Sequence::getResultSize() const
{
    if (dataTransformer_) return dataTransformer_->getResultSize();
    FEATURE_REQUIRE(analyzer_ != nullptr, "AIA_Sequence::getResultSize - Analyzer is invalid");
    return analyzer_->getResultSize();
}
// A null image from the transformer or null data from the analyzer stops the run and comes back as
// a null result, not an exception, so callers must check it.
AutoIObjectPtr<Data> AIA_Sequence::applyTransform(AnnotatedImage const& source) const
{
    AutoIObjectPtr<AnnotatedImage> transformed;
    if (transformer_) {
        transformed = transformer_->applyTransform(source);
        if (!transformed) return AutoIObjectPtr<Data>();
    }
    FEATURE_REQUIRE(analyzer_ != nullptr, "AIA_Sequence::applyTransform - Analyzer is invalid");
    // Without a transformer the analyzer sees the source itself.
    AutoIObjectPtr<Data> features = analyzer_->applyTransform(transformed ? *transformed : source);
    if (!features || !dataTransformer_) return features;
    return dataTransformer_->applyTransform(*features);
}

// ---------------------------------------------------------------- AIT_Extractor
AIT_Extractor* AIT_Extractor::create() { return new AIT_Extractor(); }
void AIT_Extractor::destroy() { delete this; }
AIT_Extractor* AIT_Extractor::clone() const { return new AIT_Extractor(*this); }
void AIT_Extractor::setResultSize(unsigned width, unsigned height)
{
    width_ = width;
    height_ = height;
}
void AIT_Extractor::setOffset(int x, int y)
{
    offsetX_ = x;
    offsetY_ = y;
}
AutoIObjectPtr<AnnotatedImage> AIT_Extractor::applyTransform(AnnotatedImage const& source) const
{
    FEATURE_REQUIRE(source.getAnnotation() != nullptr,
                    "AIT_Extractor::applyTransform - null annotation attached to the image");
    const Landmarks* points = dynamic_cast<const Landmarks*>(source.getAnnotation());
    FEATURE_REQUIRE(points != nullptr && anchor_ < points->getCount(),
                    "AIT_Extractor::applyTransform - invalid annotation attached to the image");
    const Point2D anchor = (*points)[anchor_];
    // The anchor is rounded half up before the offset is added. Anchor (50.4, 30.6) with offset
    // (-16, -8) gives floor(50.9) - 16 = 34 and floor(31.1) - 8 = 23, so the corner is (34, 23).
    const double cornerX = double(offsetX_) + std::floor(anchor.x + 0.5);
    const double cornerY = double(offsetY_) + std::floor(anchor.y + 0.5);
    // The corner and the size must fit an int before the casts below; otherwise the same
    // invalid-annotation error is thrown.
    FEATURE_REQUIRE(std::fabs(cornerX) < 2147483647.0 && std::fabs(cornerY) < 2147483647.0 && width_ <= 0x7FFFFFFFu &&
                        height_ <= 0x7FFFFFFFu,
                    "AIT_Extractor::applyTransform - invalid annotation attached to the image");
    const int cx = int(cornerX), cy = int(cornerY);
    AutoIObjectPtr<AnnotatedImage> result = newAnnotatedImage();
    // Window pixels that fall outside the source are filled with 0.
    CopyAndPadImageRegion(*result, source, cx, cy, int(width_), int(height_), 0.0);
    // Every landmark is shifted by the corner, not only the anchor. With corner (34, 23) the
    // anchor becomes (16.4, 7.6), its position inside the window.
    AutoIObjectPtr<Landmarks> moved(Landmarks::create());
    for (uint32_t i = 0; i < points->getCount(); ++i) {
        Point2D p = (*points)[i];
        moved->add(Point2D{p.x - cx, p.y - cy});
    }
    setLandmarks(*result, moved);
    return result;
}

// ---------------------------------------------------------------- AIT_Sequence
AIT_Sequence::AIT_Sequence() : members_(CloneableObjectArray<IAnnotatedImageTransformer>::create()) {}
AIT_Sequence::~AIT_Sequence() { members_->destroy(); }
AIT_Sequence* AIT_Sequence::create() { return new AIT_Sequence(); }
void AIT_Sequence::destroy() { delete this; }
// Each member is cloned in order, so the copy applies the same chain without sharing any member.
AIT_Sequence* AIT_Sequence::clone() const
{
    AutoIObjectPtr<AIT_Sequence> copy(AIT_Sequence::create());
    for (uint32_t i = 0; i < members_->getCount(); ++i)
        copy->members_->add(AutoIObjectPtr<IAnnotatedImageTransformer>((*members_)[i]->clone()));
    return copy.release();
}
// Members run in the order they are added; a null transformer is rejected.
void AIT_Sequence::addAnnotatedImageTransformer(AutoIObjectPtr<IAnnotatedImageTransformer> transformer)
{
    RUNTIME_ASSERT_DESC(transformer.get() != nullptr,
                        "AIT_Sequence::addAnnotatedImageTransformer - invalid transformer");
    members_->add(transformer);
}
// The input size is that of the first member and the result size that of the last; an empty
// sequence reports 0.
uint32_t AIT_Sequence::getInputWidth() const { return members_->getCount() ? members_->front()->getInputWidth() : 0; }
uint32_t AIT_Sequence::getInputHeight() const { return members_->getCount() ? members_->front()->getInputHeight() : 0; }
uint32_t AIT_Sequence::getResultWidth() const { return members_->getCount() ? members_->last()->getResultWidth() : 0; }
uint32_t AIT_Sequence::getResultHeight() const
{
    return members_->getCount() ? members_->last()->getResultHeight() : 0;
}
// Each member receives the previous member's output, and the first receives the source. A null
// output from any member returns null at once. An empty sequence also returns null, because
// current is never set.
AutoIObjectPtr<AnnotatedImage> AIT_Sequence::applyTransform(AnnotatedImage const& source) const
{
    AutoIObjectPtr<AnnotatedImage> current;
    for (uint32_t i = 0; i < members_->getCount(); ++i) {
        AutoIObjectPtr<AnnotatedImage> next = (*members_)[i]->applyTransform(current ? *current : source);
        if (!next) return AutoIObjectPtr<AnnotatedImage>();
        current = next;
    }
    return current;
}

// ---------------------------------------------------------------- AIT_SimilarityNormalizer
AIT_SimilarityNormalizer* AIT_SimilarityNormalizer::create() { return new AIT_SimilarityNormalizer(); }
void AIT_SimilarityNormalizer::destroy() { delete this; }
AIT_SimilarityNormalizer* AIT_SimilarityNormalizer::clone() const { return new AIT_SimilarityNormalizer(*this); }
// Negative sizes wrap to values above 0x7FFFFFFF on the cast and are rejected only when
// applyTransform runs.
void AIT_SimilarityNormalizer::setResultSize(int width, int height)
{
    width_ = uint32_t(width);
    height_ = uint32_t(height);
}
void AIT_SimilarityNormalizer::setExtraCutRatio(double ratio)
{
    FEATURE_REQUIRE(ratio > 0, "FN_Similarity - extra_cut_ratio must be > 0");
    extraCutRatio_ = ratio;
}
// With s = a² + b² and (u, v) = p - (c, d), this solves u = b x - a y, v = a x + b y for x and y.
// Because s is the divisor, a and b must not both be 0.
Point2D AIT_SimilarityNormalizer::transformPoint(Point2D const& p, double a, double b, double c, double d) const
{
    const double s = a * a + b * b;
    return Point2D{(b * (p.x - c) + a * (p.y - d)) / s, (b * (p.y - d) - a * (p.x - c)) / s};
}

// Finds the rotation, uniform scale and shift that take the two fixed points onto landmarks
// index1_ and index2_. It samples the source through that map into a width_ x height_ image of the
// source's format and channel count, then moves all landmarks by the inverse map.
AutoIObjectPtr<AnnotatedImage> AIT_SimilarityNormalizer::applyTransform(AnnotatedImage const& source) const
{
    const char* invalid = "AIT_SimilarityNormalizer::applyTransform - invalid annotation attached to the image";
    FEATURE_REQUIRE(source.getAnnotation() != nullptr,
                    "AIT_SimilarityNormalizer::applyTransform - null annotation attached to the image");
    const Landmarks* points = dynamic_cast<const Landmarks*>(source.getAnnotation());
    FEATURE_REQUIRE(points != nullptr && index1_ < points->getCount() && index2_ < points->getCount(), invalid);
    FEATURE_REQUIRE(width_ <= 0x7FFFFFFFu && height_ <= 0x7FFFFFFFu,
                    "AIT_SimilarityNormalizer::applyTransform - invalid result size");

    const Point2D P1 = (*points)[index1_], P2 = (*points)[index2_];
    // d is the offset between the fixed points in the result and e the offset between the
    // landmarks in the source. (a, b) is the complex ratio e / d, the rotation and scale from
    // result to source.
    const double dx = fixed1_.x - fixed2_.x, dy = fixed1_.y - fixed2_.y;
    const double ex = P1.x - P2.x, ey = P1.y - P2.y;
    const double h = dx * dx + dy * dy;
    FEATURE_REQUIRE(h > 0, "AIT_SimilarityNormalizer::applyTransform - the fixed points coincide");
    // With fixed points (80, 46) and (40, 46) and landmarks (300, 200) and (220, 200): d = (40,
    // 0), h = 1600 and e = (80, 0), so a = 2, b = 0 and s = 4.
    const double a = (ex * dx + ey * dy) / h;
    const double b = (ey * dx - ex * dy) / h;
    const double s = a * a + b * b;
    // s is 0 when the two landmarks coincide (e = 0), since a = b = 0 then.
    FEATURE_REQUIRE(s > 0 && std::isfinite(s), "AIT_SimilarityNormalizer::applyTransform - the landmarks coincide");
    // The shift sends fixed point 1 onto landmark 1. In the example tx = 300 - 2 × 80 = 140 and ty
    // = 200 - 2 × 46 = 108. The map (x, y) -> (a x - b y + tx, b x + a y + ty) then takes result
    // (x, y) to source (2x + 140, 2y + 108).
    const double tx = P1.x - a * fixed1_.x + b * fixed1_.y;
    const double ty = P1.y - b * fixed1_.x - a * fixed1_.y;

    AutoIObjectPtr<AnnotatedImage> result = newAnnotatedImage();
    result->recreate(width_, height_, source.getFormat(), source.getChannelCount());
    // m holds the coefficients a, -b, b, a and the shift of that result-to-source map.
    Matrix2D m;
    m.a = a;
    m.b = -b;
    m.c = b;
    m.d = a;
    m.tx = tx;
    m.ty = ty;
    SimilarityTransform(*result, source, m, antiAlias_, extraCutRatio_);

    // Landmarks go through the inverse map. In the example (300, 200) becomes ((300 - 140) × 2 /
    // 4, (200 - 108) × 2 / 4) = (80, 46), the first fixed point.
    AutoIObjectPtr<Landmarks> moved(Landmarks::create());
    for (uint32_t i = 0; i < points->getCount(); ++i) {
        const Point2D p = (*points)[i];
        moved->add(Point2D{(a * (p.x - tx) + b * (p.y - ty)) / s, (a * (p.y - ty) - b * (p.x - tx)) / s});
    }
    setLandmarks(*result, moved);
    return result;
}

// ---------------------------------------------------------------- AIT_ChannelReplicatorDummy
AIT_ChannelReplicatorDummy* AIT_ChannelReplicatorDummy::create() { return new AIT_ChannelReplicatorDummy(); }
void AIT_ChannelReplicatorDummy::destroy() { delete this; }
// There is no state to copy, so a fresh instance is an exact clone.
AIT_ChannelReplicatorDummy* AIT_ChannelReplicatorDummy::clone() const { return new AIT_ChannelReplicatorDummy(); }
// Copies the pixels and gives the copy its own clone of the annotation. A missing annotation
// throws, though its contents are never read.
AutoIObjectPtr<AnnotatedImage> AIT_ChannelReplicatorDummy::applyTransform(AnnotatedImage const& source) const
{
    FEATURE_REQUIRE(source.getAnnotation() != nullptr,
                    "AIT_ChannelReplicatorDummy::applyTransform - null annotation attached to the image");
    AutoIObjectPtr<AnnotatedImage> result = newAnnotatedImage();
    CopyImage(*result, source);
    result->setAnnotation(AutoIObjectPtr<ICloneable>(source.getAnnotation()->clone()));
    return result;
}
namespace {
// Shared by the four size queries, which always throw. As the first or last member of an
// AIT_Sequence, this stage therefore makes that sequence's size queries throw too.
[[noreturn]] void unsupportedSize()
{
    throw std::logic_error("AIT_ChannelReplicatorDummy - size queries are not supported");
}
}  // namespace
uint32_t AIT_ChannelReplicatorDummy::getInputWidth() const { unsupportedSize(); }
uint32_t AIT_ChannelReplicatorDummy::getInputHeight() const { unsupportedSize(); }
uint32_t AIT_ChannelReplicatorDummy::getResultWidth() const { unsupportedSize(); }
uint32_t AIT_ChannelReplicatorDummy::getResultHeight() const { unsupportedSize(); }
