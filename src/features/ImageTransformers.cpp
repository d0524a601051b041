/*
 * Image-to-image steps that run before an analyzer: cutting out a rectangle, flipping, gradient
 * images, multiplying by a stored 8-bit mask, local binary pattern codes, padding the canvas,
 * remapping through a 256-entry byte table, and a chain of such steps. Each applyTransform reads
 * the source and returns a new image filled by an image-library helper; settings live in plain
 * fields, so most clones are member-wise copies. The masker owns its mask image and copies it when
 * cloned; the sequence owns its members, clones each one and feeds every stage's output into the
 * next.
 */
#include "features/ImageTransformers.h"

#include "features/Require.h"
#include "image/FlipRotateScale.h"
#include "image/Histograms.h"
#include "image/ImageCanvas.h"
#include "image/ImageCopy.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"
#include "image/ImageGradient.h"
#include "image/ImageRegion.h"

#include <cstring>

namespace {
AutoIObjectPtr<Image> newImage() { return AutoIObjectPtr<Image>(Image::create()); }
}

// ---------------------------------------------------------------- IT_Extractor
IT_Extractor* IT_Extractor::create() { return new IT_Extractor(); }
void IT_Extractor::destroy() { delete this; }
IT_Extractor* IT_Extractor::clone() const { return new IT_Extractor(*this); }
// No checks here; the region is tested only when applied.
void IT_Extractor::setROI(unsigned x, unsigned y, unsigned width, unsigned height)
{
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
}
AutoIObjectPtr<Image> IT_Extractor::applyTransform(Image const& source) const
{
    // A region that cannot be expressed in signed pixels lies outside any image.
    FEATURE_REQUIRE(uint64_t(x_) + width_ <= 0x7FFFFFFFu && uint64_t(y_) + height_ <= 0x7FFFFFFFu,
                    "CopyImageRegion - Region is outside of source image - 1");
    AutoIObjectPtr<Image> result = newImage();
    // The target is always one 8-bit channel of the region's size, whatever the source's format.
    result->recreate(width_, height_, Image::FORMAT_8U, 1);
    CopyImageRegion(*result, source, int(x_), int(y_), int(width_), int(height_));
    return result;
}

// ---------------------------------------------------------------- IT_Flip
IT_Flip* IT_Flip::create() { return new IT_Flip(); }
void IT_Flip::destroy() { delete this; }
IT_Flip* IT_Flip::clone() const { return new IT_Flip(*this); }
AutoIObjectPtr<Image> IT_Flip::applyTransform(Image const& source) const
{
    AutoIObjectPtr<Image> result = newImage();
    FlipImage(*result, source, orientation_ == horizontal);
    return result;
}

// ---------------------------------------------------------------- IT_Gradient
IT_Gradient* IT_Gradient::create() { return new IT_Gradient(); }
void IT_Gradient::destroy() { delete this; }
IT_Gradient* IT_Gradient::clone() const { return new IT_Gradient(*this); }
void IT_Gradient::setOutputFormat(Image::Format format)
{
    outputFormat_ = format;
    outputFormatSet_ = true;
}
void IT_Gradient::setScale(double scale0, double scale1)
{
    scale_[0] = scale0;
    scale_[1] = scale1;
}
void IT_Gradient::setOffset(double offset0, double offset1)
{
    offset_[0] = offset0;
    offset_[1] = offset1;
}
AutoIObjectPtr<Image> IT_Gradient::applyTransform(Image const& source) const
{
    FEATURE_REQUIRE(mode_ >= GRADIENT_HORIZONTAL && mode_ <= GRADIENT_PHASE,
                    "IT_Gradient::applyTransform - the result must be horizontal, vertical, magnitude or phase");
    Image::Format format = outputFormat_;
    // Without an explicit format, magnitude keeps the source format and the other modes produce
    // 64-bit floats.
    if (!outputFormatSet_) format = mode_ == GRADIENT_MAGNITUDE ? source.getFormat() : Image::FORMAT_64F;
    AutoIObjectPtr<Image> result = newImage();
    result->recreate(source.getWidth(), source.getHeight(), format, 1);
    // Scales and offsets are passed only when hasScales_ and hasOffsets_ are set; otherwise the
    // helper gets null pointers.
    Gradient(*result, source, type_, mode_, hasScales_ ? scale_ : nullptr, hasOffsets_ ? offset_ : nullptr, levels_);
    return result;
}

// ---------------------------------------------------------------- IT_ImageMasker
IT_ImageMasker::IT_ImageMasker() : mask_(Image::create()) {}
IT_ImageMasker::~IT_ImageMasker() { mask_->destroy(); }
IT_ImageMasker* IT_ImageMasker::create() { return new IT_ImageMasker(); }
void IT_ImageMasker::destroy() { delete this; }
IT_ImageMasker* IT_ImageMasker::clone() const
{
    AutoIObjectPtr<IT_ImageMasker> copy(IT_ImageMasker::create());
    // An unset mask is not copied, so the clone also starts without one.
    if (mask_->isValid()) CopyImage(*copy->mask_, *mask_);
    return copy.release();
}

void IT_ImageMasker::setMask(Image const& mask)
{
    FEATURE_REQUIRE(mask.isValid() && mask.getFormat() == Image::FORMAT_8U, "IT_ImageMasker::setMask - invalid mask");
    // The mask is copied, so the caller's image may be changed or freed afterwards.
    CopyImage(*mask_, mask);
}

void IT_ImageMasker::loadMask(char const* fileName)
{
    AutoIObjectPtr<Image> loaded = newImage();
    // The load must both succeed and yield a valid image; setMask then also demands 8-bit format.
    FEATURE_REQUIRE(loaded->load(fileName, false) && loaded->isValid(), "IT_ImageMasker::loadMask - invalid mask");
    setMask(*loaded);
}

uint32_t IT_ImageMasker::maskedPixels() const
{
    FEATURE_REQUIRE(mask_->isValid(), "IT_ImageMasker::maskedPixels - invalid mask");
    const unsigned char* pixels = ImageGetData::getData8U(mask_->getFormat(), mask_->getIplImage());
    const uint32_t w = mask_->getWidth(), h = mask_->getHeight(), stride = mask_->getStride();
    uint32_t zeros = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) zeros += pixels[size_t(y) * stride + x] == 0;
    return zeros;
}

AutoIObjectPtr<Image> IT_ImageMasker::applyTransform(Image const& source) const
{
    FEATURE_REQUIRE(mask_->isValid(), "IT_ImageMasker::applyTransform - no mask set");
    FEATURE_REQUIRE(source.getChannelCount() == mask_->getChannelCount(),
                    "IT_ImageMasker::applyTransform - input and mask must have the same number of channels");
    const unsigned W = source.getWidth(), H = source.getHeight();
    const unsigned w = mask_->getWidth(), h = mask_->getHeight();
    AutoIObjectPtr<Image> result = newImage();
    // Equal sizes multiply directly and the result has the source's size.
    if (W == w && H == h) {
        MultiplyImageWith8U(*result, source, *mask_);
        return result;
    }
    // A zero mask dimension gives factor 0, which the next check refuses.
    const unsigned fx = w ? W / w : 0, fy = h ? H / h : 0;
    // The source must be a whole multiple larger than the mask, equal in both axes: a 64 x 64
    // source with a 16 x 16 mask gives 4 and 4 and is accepted; 64 x 48 is refused.
    FEATURE_REQUIRE(fx > 1 && fx == fy, "IT_ImageMasker::applyTransform - input and mask must have the same size");
    AutoIObjectPtr<Image> scaled = newImage();
    scaled->recreate(w, h, source.getFormat(), source.getChannelCount());
    ScaleImage(*scaled, source);
    // With scaling, the source is shrunk to the mask's size first, so the result has the mask's
    // size rather than the source's.
    MultiplyImageWith8U(*result, *scaled, *mask_);
    return result;
}

// ---------------------------------------------------------------- IT_LocalBinaryPattern
IT_LocalBinaryPattern* IT_LocalBinaryPattern::create() { return new IT_LocalBinaryPattern(); }
void IT_LocalBinaryPattern::destroy() { delete this; }
IT_LocalBinaryPattern* IT_LocalBinaryPattern::clone() const { return new IT_LocalBinaryPattern(*this); }
AutoIObjectPtr<Image> IT_LocalBinaryPattern::applyTransform(Image const& source) const
{
    AutoIObjectPtr<Image> result = newImage();
    ComputeLBP(*result, source, kind_, comparison_, wrap_);
    return result;
}

// ---------------------------------------------------------------- IT_Padding
IT_Padding* IT_Padding::create() { return new IT_Padding(); }
void IT_Padding::destroy() { delete this; }
IT_Padding* IT_Padding::clone() const { return new IT_Padding(*this); }
AutoIObjectPtr<Image> IT_Padding::applyTransform(Image const& source) const
{
    // Padding on opposite sides is summed in 64 bits and must fit in a signed int before being
    // passed as unsigned.
    const uint64_t addedWidth = uint64_t(left_) + right_, addedHeight = uint64_t(top_) + bottom_;
    FEATURE_REQUIRE(addedWidth <= 0x7FFFFFFFu && addedHeight <= 0x7FFFFFFFu, "IT_Padding - padding too large");
    AutoIObjectPtr<Image> result = newImage();
    EnlargeImageCanvas(*result, source, unsigned(addedWidth), unsigned(addedHeight), left_, top_, false, value_);
    return result;
}

// ---------------------------------------------------------------- IT_Scrambler
IT_Scrambler* IT_Scrambler::create() { return new IT_Scrambler(); }
void IT_Scrambler::destroy() { delete this; }
IT_Scrambler* IT_Scrambler::clone() const { return new IT_Scrambler(*this); }
// Copies exactly 256 bytes, so the caller's table must hold at least that many.
void IT_Scrambler::setTable(unsigned char const* table) { std::memcpy(table_, table, 256); }
AutoIObjectPtr<Image> IT_Scrambler::applyTransform(Image const& source) const
{
    FEATURE_REQUIRE(source.getFormat() == Image::FORMAT_8U, "ScrambleImage - image format must be 8U");
    AutoIObjectPtr<Image> result = newImage();
    ScrambleImage(*result, source, table_);
    return result;
}

// ---------------------------------------------------------------- IT_Sequence
IT_Sequence::IT_Sequence() : members_(CloneableObjectArray<IImageTransformer>::create()) {}
IT_Sequence::~IT_Sequence() { members_->destroy(); }
IT_Sequence* IT_Sequence::create() { return new IT_Sequence(); }
void IT_Sequence::destroy() { delete this; }
IT_Sequence* IT_Sequence::clone() const
{
    AutoIObjectPtr<IT_Sequence> copy(IT_Sequence::create());
    for (uint32_t i = 0; i < members_->getCount(); ++i)
        copy->members_->add(AutoIObjectPtr<IImageTransformer>((*members_)[i]->clone()));
    return copy.release();
}
void IT_Sequence::addImageTransformer(AutoIObjectPtr<IImageTransformer> transformer)
{
    RUNTIME_ASSERT_DESC(transformer.get() != nullptr, "IT_Sequence::addImageTransformer - invalid transformer");
    members_->add(transformer);
}
AutoIObjectPtr<Image> IT_Sequence::applyTransform(Image const& source) const
{
    // With no members, current stays empty and the sequence returns no image.
    AutoIObjectPtr<Image> current;
    for (uint32_t i = 0; i < members_->getCount(); ++i) {
        AutoIObjectPtr<Image> next = (*members_)[i]->applyTransform(current ? *current : source);
        // A failing stage ends the chain; images from earlier stages are released with their
        // pointers.
        if (!next) return AutoIObjectPtr<Image>();
        current = next;
    }
    return current;
}
