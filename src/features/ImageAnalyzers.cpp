/*
 * Turns images into feature vectors: pixel-value histograms over a rectangle, gradient orientation
 * histograms, several analyzers whose outputs are laid end to end, and a chain of an optional
 * image transformer, a required analyzer and an optional data transformer. countValues checks the
 * region and bin interval and gathers raw 32-bit counts, which Histogram and NormalizedHistogram
 * convert into the caller's element type; IA_Histogram picks the instance from its output format.
 * IA_Parallel and IA_Sequence own their parts, clone them one by one and destroy them with
 * themselves. Each applyTransform returns a new vector owned by the caller, or none.
 */
#include "features/ImageAnalyzers.h"

#include "features/Require.h"
#include "image/Histograms.h"
#include "image/ImageGetData.h"
#include "image/ImageGradient.h"

#include <cstring>
#include <vector>

namespace {
// The region lies inside the image and the image is 8-bit.
void checkHistogramArguments(Image const& image, int x, int y, int width, int height, int lower, int upper)
{
    // Every later read assumes one byte per channel value, so any other format is refused before
    // pixels are touched.
    FEATURE_REQUIRE(image.isValid() && image.getFormat() == Image::FORMAT_8U, "Histogram - 8-bit image required");
    FEATURE_REQUIRE(lower >= 0 && upper <= 255 && lower <= upper, "Histogram - invalid bin interval");
    // The sums are widened to 64 bits so that x + width cannot wrap past INT_MAX and slip through
    // the bound test.
    FEATURE_REQUIRE(x >= 0 && y >= 0 && width >= 0 && height >= 0 && int64_t(x) + width <= int64_t(image.getWidth()) &&
                        int64_t(y) + height <= int64_t(image.getHeight()),
                    "Histogram - region outside the image");
}

// 32-bit counts of every channel, channel 0 first.
std::vector<unsigned int> countValues(Image const& image, int x, int y, int width, int height, int lower, int upper)
{
    checkHistogramArguments(image, x, y, width, height, lower, upper);
    // One bin per value in the closed interval, for example lower 10 and upper 20 give n = 11.
    const int n = upper - lower + 1;
    const int channels = int(image.getChannelCount());
    // Zero-filled up front, so bins for values that never occur stay 0 and an empty region still
    // yields a full-length vector.
    std::vector<unsigned int> counts(size_t(n) * channels, 0u);
    // A zero-width or zero-height region returns all zeros without fetching the pixel buffer.
    if (width < 1 || height < 1) return counts;
    const unsigned char* pixels = ImageGetData::getData8U(image.getFormat(), image.getIplImage());
    if (channels == 1) {
        const int stride = int(image.getStride());
        for (int row = y; row < y + height; ++row) {
            // Rows are addressed through the stride, not the width, because rows may carry padding
            // bytes.
            const unsigned char* p = pixels + size_t(row) * stride;
            for (int col = x; col < x + width; ++col) {
                const int v = p[col];
                // Values outside lower..upper are ignored; value 15 with lower 10 lands in
                // counts[5].
                if (v >= lower && v <= upper) ++counts[v - lower];
            }
        }
    } else {
        ::Histogram(counts.data(), pixels, int(image.getWidth()), int(image.getHeight()), channels,
                    int(image.getStride()), x, y, width, height, lower, upper);
    }
    return counts;
}
}  // namespace

template <class T> void Histogram(T* out, Image const& image, int x, int y, int width, int height, int lower, int upper)
{
    std::vector<unsigned int> counts = countValues(image, x, y, width, height, lower, upper);
    // Narrowing follows unsigned conversion rules, so 300 hits stored as unsigned char become 44.
    for (size_t i = 0; i < counts.size(); ++i) out[i] = T(counts[i]);
}

template <class T>
void NormalizedHistogram(T* out, Image const& image, int x, int y, int width, int height, int lower, int upper)
{
    std::vector<unsigned int> counts = countValues(image, x, y, width, height, lower, upper);
    // The factor is the reciprocal of the region's pixel count, so each channel's bins sum to at
    // most 1; for a 4 x 5 region, 7 hits become 0.35.
    const T factor = T(1) / (T(width) * T(height));
    for (size_t i = 0; i < counts.size(); ++i) out[i] = T(counts[i]) * factor;
}

// Explicit instances: only these element types link for callers outside this file.
template void Histogram<unsigned char>(unsigned char*, Image const&, int, int, int, int, int, int);
template void Histogram<unsigned short>(unsigned short*, Image const&, int, int, int, int, int, int);
template void Histogram<int>(int*, Image const&, int, int, int, int, int, int);
template void NormalizedHistogram<float>(float*, Image const&, int, int, int, int, int, int);
template void NormalizedHistogram<double>(double*, Image const&, int, int, int, int, int, int);

// ---------------------------------------------------------------- IA_Histogram
IA_Histogram* IA_Histogram::create() { return new IA_Histogram(); }
void IA_Histogram::destroy() { delete this; }
IA_Histogram* IA_Histogram::clone() const { return new IA_Histogram(*this); }

void IA_Histogram::setBinInterval(unsigned char lower, unsigned char upper)
{
    // Equal bounds are allowed and give a single bin.
    FEATURE_REQUIRE(upper >= lower, "IA_Histogram::setBinInterval - Upper bin must be greater or equal to lower bin");
    lower_ = lower;
    upper_ = upper;
    // Widened before subtracting so 0..255 gives 256, which would not fit the unsigned char
    // operands.
    resultSize_ = uint32_t(upper) - lower + 1;
}

void IA_Histogram::setROI(unsigned x, unsigned y, unsigned width, unsigned height)
{
    FEATURE_REQUIRE(width > 0 && height > 0, "IA_Histogram::setROI - width and height must be > 0");
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
}

AutoIObjectPtr<Data> IA_Histogram::applyTransform(Image const& source) const
{
    // The vector holds one block of bins, so only one-channel images fit it.
    FEATURE_REQUIRE(source.getChannelCount() == 1, "IA_Histogram::applyTransform - single channel image required");
    // The ROI is stored unsigned but passed on as int, so any coordinate above INT_MAX is refused
    // instead of turning negative.
    FEATURE_REQUIRE(x_ <= 0x7FFFFFFFu && y_ <= 0x7FFFFFFFu && width_ <= 0x7FFFFFFFu && height_ <= 0x7FFFFFFFu,
                    "Histogram - region outside the image");
    AutoIObjectPtr<Data> out(Data::create());
    // The vector's length and type come from the settings, not from the image; the switch below
    // must write exactly resultSize_ elements of that type.
    out->recreate(resultSize_, outputFormat_);
    void* buffer = out->getBuffer();
    const int x = int(x_), y = int(y_), w = int(width_), h = int(height_), lo = lower_, hi = upper_;
    switch (outputFormat_) {
    case Data::FORMAT_8U:
    // Signed formats share the unsigned buffers of the same width; the counts are written as
    // unsigned bit patterns.
    case Data::FORMAT_8S: Histogram(static_cast<unsigned char*>(buffer), source, x, y, w, h, lo, hi); break;
    case Data::FORMAT_16U:
    case Data::FORMAT_16S: Histogram(static_cast<unsigned short*>(buffer), source, x, y, w, h, lo, hi); break;
    case Data::FORMAT_32U:
    case Data::FORMAT_32S: Histogram(static_cast<int*>(buffer), source, x, y, w, h, lo, hi); break;
    case Data::FORMAT_32F:
        // The normalize flag matters only for the floating formats; integer formats always receive
        // raw counts.
        if (normalize_) {
            NormalizedHistogram(static_cast<float*>(buffer), source, x, y, w, h, lo, hi);
        } else {
            // Counts go through an int buffer first because no Histogram instance exists for float
            // or double.
            std::vector<int> counts(resultSize_);
            Histogram(counts.data(), source, x, y, w, h, lo, hi);
            for (uint32_t i = 0; i < resultSize_; ++i) static_cast<float*>(buffer)[i] = float(counts[i]);
        }
        break;
    case Data::FORMAT_64F:
        if (normalize_) {
            NormalizedHistogram(static_cast<double*>(buffer), source, x, y, w, h, lo, hi);
        } else {
            std::vector<int> counts(resultSize_);
            Histogram(counts.data(), source, x, y, w, h, lo, hi);
            for (uint32_t i = 0; i < resultSize_; ++i) static_cast<double*>(buffer)[i] = double(counts[i]);
        }
        break;
    default: break;  // FORMAT_INVALID: a vector that holds no values
    }
    return out;
}

// ---------------------------------------------------------------- IA_GradientHistogram
IA_GradientHistogram* IA_GradientHistogram::create() { return new IA_GradientHistogram(); }
void IA_GradientHistogram::destroy() { delete this; }
IA_GradientHistogram* IA_GradientHistogram::clone() const { return new IA_GradientHistogram(*this); }

void IA_GradientHistogram::setResultSize(unsigned bins)
{
    FEATURE_REQUIRE(bins > 0, "IA_Histogram::setBinInterval - At least one bin is required");
    bins_ = bins;
}

void IA_GradientHistogram::setROI(unsigned x, unsigned y, unsigned width, unsigned height)
{
    FEATURE_REQUIRE(width > 0 && height > 0, "IA_GradientHistogram::setROI - width and height must be > 0");
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
}

AutoIObjectPtr<Data> IA_GradientHistogram::applyTransform(Image const& source) const
{
    FEATURE_REQUIRE(x_ <= 0x7FFFFFFFu && y_ <= 0x7FFFFFFFu && width_ <= 0x7FFFFFFFu && height_ <= 0x7FFFFFFFu,
                    "GradientHistogram - Invalid ROI provided");
    AutoIObjectPtr<Data> out(Data::create());
    // Always one 64-bit float per bin, whatever the source format.
    out->recreate(bins_, Data::FORMAT_64F);
    GradientHistogram(DataTemplates::getData<double>(*out), bins_, source, int(x_), int(y_), int(width_), int(height_),
                      sumMagnitude_, type_, normalization_, binOffset_);
    return out;
}

// ---------------------------------------------------------------- IA_Parallel
namespace {
template <class T> void ParallelTransform(T* out, const Data& member, uint32_t count)
{
    // Copies count elements of sizeof(T) bytes as raw bytes; T only fixes the element width, so
    // formats of equal width share one instance.
    std::memcpy(out, DataTemplates::getData<void>(member.getBuffer(), member.getFormat()), sizeof(T) * count);
}
}  // namespace

IA_Parallel::IA_Parallel() : members_(CloneableObjectArray<IImageAnalyzer>::create()) {}
IA_Parallel::~IA_Parallel() { members_->destroy(); }
IA_Parallel* IA_Parallel::create() { return new IA_Parallel(); }
void IA_Parallel::destroy() { delete this; }

// The member array is rebuilt by cloning each analyzer, so copy and original share no members.
IA_Parallel* IA_Parallel::clone() const
{
    AutoIObjectPtr<IA_Parallel> copy(IA_Parallel::create());
    for (uint32_t i = 0; i < members_->getCount(); ++i)
        copy->members_->add(AutoIObjectPtr<IImageAnalyzer>((*members_)[i]->clone()));
    copy->inputWidth_ = inputWidth_;
    copy->inputHeight_ = inputHeight_;
    copy->totalSize_ = totalSize_;
    return copy.release();
}

Data::Format IA_Parallel::getOutputFormat() const
{
    // The first member's format stands for all members, because addImageAnalyzer admits only
    // members whose format matches.
    return members_->getCount() ? members_->front()->getOutputFormat() : Data::FORMAT_INVALID;
}

void IA_Parallel::setInputSize(int width, int height)
{
    inputWidth_ = uint32_t(width);
    inputHeight_ = uint32_t(height);
}

void IA_Parallel::addImageAnalyzer(AutoIObjectPtr<IImageAnalyzer> analyzer)
{
    FEATURE_REQUIRE(analyzer.get() != nullptr, "IA_Parallel::addImageAnalyzer - invalid analyzer passed");
    // Comparing with the last member is enough: each earlier member passed the same test, so all
    // members share one format.
    FEATURE_REQUIRE(members_->getCount() == 0 || analyzer->getOutputFormat() == members_->last()->getOutputFormat(),
                    "IA_Parallel::addImageAnalyzer - analyzer output format mismatch");
    // Summed in 64 bits so that a total above 4294967295 is refused instead of wrapping.
    const uint64_t total = uint64_t(totalSize_) + analyzer->getResultSize();
    FEATURE_REQUIRE(total <= 0xFFFFFFFFu, "IA_Parallel::addImageAnalyzer - result too large");
    // The total is fixed when the member is added; applyTransform reads each member's size again
    // when copying, so both must agree.
    totalSize_ = uint32_t(total);
    members_->add(analyzer);
}

AutoIObjectPtr<Data> IA_Parallel::applyTransform(Image const& source) const
{
    const Data::Format format = getOutputFormat();
    AutoIObjectPtr<Data> empty(Data::create());
    // With no members the result is a fresh vector that was never sized, not a null pointer.
    if (format == Data::FORMAT_INVALID) return empty;
    std::vector<AutoIObjectPtr<Data>> parts;
    parts.reserve(members_->getCount());
    for (uint32_t i = 0; i < members_->getCount(); ++i) {
        AutoIObjectPtr<Data> part = (*members_)[i]->applyTransform(source);
        // One failing member discards the parts already computed and yields the same empty vector.
        if (!part) return empty;
        // Each member contributes exactly its declared size: a shorter vector is
        // a faulty member, never read past.
        FEATURE_REQUIRE(
            part->isValid() && part->getFormat() == format && part->getSize() >= (*members_)[i]->getResultSize(),
            "IA_Parallel::applyTransform - analyzer produced fewer values than it declares");
        parts.push_back(std::move(part));
    }
    AutoIObjectPtr<Data> out(Data::create());
    out->recreate(totalSize_, format);
    // Bytes per element, used to pick the copy width and to advance the write position.
    const uint32_t width = Data::sizeOfFormat(format);
    unsigned char* dst = static_cast<unsigned char*>(out->getBuffer());
    for (uint32_t i = 0; i < parts.size(); ++i) {
        const uint32_t count = (*members_)[i]->getResultSize();
        switch (width) {
        case 1: ParallelTransform(reinterpret_cast<unsigned char*>(dst), *parts[i], count); break;
        case 2: ParallelTransform(reinterpret_cast<unsigned short*>(dst), *parts[i], count); break;
        case 4: ParallelTransform(reinterpret_cast<unsigned int*>(dst), *parts[i], count); break;
        // Every width other than 1, 2 or 4 is copied as 8-byte elements.
        default: ParallelTransform(reinterpret_cast<double*>(dst), *parts[i], count); break;
        }
        // Parts are laid out in member order: members of size 3 and 5 in 64-bit floats put the
        // second part at byte offset 24 of an 8-element vector.
        dst += size_t(count) * width;
    }
    return out;
}

// ---------------------------------------------------------------- IA_Sequence
IA_Sequence* IA_Sequence::create() { return new IA_Sequence(); }
void IA_Sequence::destroy() { delete this; }
IA_Sequence::~IA_Sequence()
{
    if (imageTransformer_) imageTransformer_->destroy();
    if (analyzer_) analyzer_->destroy();
    if (transformer_) transformer_->destroy();
}

IA_Sequence* IA_Sequence::clone() const
{
    AutoIObjectPtr<IA_Sequence> copy(IA_Sequence::create());
    // Each owned part is cloned only if present, so unset stages stay null in the copy.
    if (imageTransformer_) copy->imageTransformer_ = imageTransformer_->clone();
    if (analyzer_) copy->analyzer_ = analyzer_->clone();
    if (transformer_) copy->transformer_ = transformer_->clone();
    return copy.release();
}

void IA_Sequence::setImageTransformer(AutoIObjectPtr<IImageTransformer> transformer)
{
    // The previous stage is destroyed before the new one is taken over; passing null clears the
    // stage.
    if (imageTransformer_) imageTransformer_->destroy();
    imageTransformer_ = transformer.release();
}

void IA_Sequence::setImageAnalyzer(AutoIObjectPtr<IImageAnalyzer> analyzer)
{
    if (analyzer_) analyzer_->destroy();
    // The old analyzer is destroyed and the new pointer stored before the check, so a null
    // argument raises the error and leaves the sequence with no analyzer.
    analyzer_ = analyzer.release();
    FEATURE_REQUIRE(analyzer_ != nullptr, "IA_Sequence::setImageAnalyzer - Analyzer is invalid");
}

void IA_Sequence::setTransformer(AutoIObjectPtr<ITransformer> transformer)
{
    if (transformer_) transformer_->destroy();
    transformer_ = transformer.release();
}

IImageTransformer& IA_Sequence::getImageTransformer() const
{
    RUNTIME_ASSERT_DESC(imageTransformer_ != nullptr, "IA_Sequence::getImageTransformer - no transformer");
    return *imageTransformer_;
}
IImageAnalyzer& IA_Sequence::getImageAnalyzer() const
{
    RUNTIME_ASSERT_DESC(analyzer_ != nullptr, "IA_Sequence::getImageAnalyzer - Analyzer is invalid");
    return *analyzer_;
}
ITransformer& IA_Sequence::getTransformer() const
{
    RUNTIME_ASSERT_DESC(transformer_ != nullptr, "IA_Sequence::getTransformer - no transformer");
    return *transformer_;
}

// The input size is the analyzer's; an image transformer in front of it is not consulted.
uint32_t IA_Sequence::getInputWidth() const { return analyzer_ ? analyzer_->getInputWidth() : 0; }
uint32_t IA_Sequence::getInputHeight() const { return analyzer_ ? analyzer_->getInputHeight() : 0; }

Data::Format IA_Sequence::getOutputFormat() const
{
    // A data transformer, when present, decides the final format and size, since it produces the
    // last vector.
    if (transformer_) return transformer_->getOutputFormat();
    return analyzer_ ? analyzer_->getOutputFormat() : Data::FORMAT_INVALID;
}

uint32_t IA_Sequence::getResultSize() const
{
    if (transformer_) return transformer_->getResultSize();
    FEATURE_REQUIRE(analyzer_ != nullptr, "IA_Sequence::getResultSize - Analyzer is invalid");
    return analyzer_->getResultSize();
}

AutoIObjectPtr<Data> IA_Sequence::applyTransform(Image const& source) const
{
    AutoIObjectPtr<Image> transformed;
    if (imageTransformer_) {
        transformed = imageTransformer_->applyTransform(source);
        // A failing image transformer ends the chain with no vector at all.
        if (!transformed) return AutoIObjectPtr<Data>();
    }
    FEATURE_REQUIRE(analyzer_ != nullptr, "IA_Sequence::applyTransform - Analyzer is invalid");
    // The transformed image lives until the end of this call, long enough for the analyzer to read
    // it.
    AutoIObjectPtr<Data> features = analyzer_->applyTransform(transformed ? *transformed : source);
    // A missing vector is passed on unchanged; without a data transformer the analyzer's vector is
    // the result.
    if (!features || !transformer_) return features;
    return transformer_->applyTransform(*features);
}
