// Image transformers: the first stages of a classifier chain, each turning one
// Image into a new one with one operation of the image library.
#pragma once

#include "core/IObject.h"
#include "core/ObjectArray.h"
#include "image/Image.h"
#include "image/LBP.h"
#include "image/gradient/GradientTypes.h"

#include <cstdint>

// Base of every transformer: a cloneable object whose applyTransform reads a source image it may
// not change and returns a new one. The subclasses below narrow clone to their own type and are
// made through a static create.
class IImageTransformer : public ICloneable {
public:
    // Pure override of ICloneable::clone with a covariant return, so each subclass must supply a
    // clone that returns its own class.
    IImageTransformer* clone() const override = 0;
    // A new image owned by the caller, or none (only sequences return none).
    virtual AutoIObjectPtr<Image> applyTransform(Image const& source) const = 0;
};

// 4294967295: any size.
const uint32_t kAnySize = 0xFFFFFFFFu;

// Unlike its siblings, its result size is not free: getResultWidth and getResultHeight report
// width_ and height_ as stored, which are 0 until changed, while any input size is accepted.
class IT_Extractor : public IImageTransformer {
public:
    static IT_Extractor* create();
    void destroy() override;
    IT_Extractor* clone() const override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    void setROI(unsigned x, unsigned y, unsigned width, unsigned height);
    uint32_t getResultWidth() const { return width_; }
    uint32_t getResultHeight() const { return height_; }
    // kAnySize here and in the sibling classes marks a dimension on which the transformer places
    // no fixed value.
    uint32_t getInputWidth() const { return kAnySize; }
    uint32_t getInputHeight() const { return kAnySize; }

private:
    uint32_t x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

class IT_Flip : public IImageTransformer {
public:
    // The two enumerators have fixed values 0 and 1, and orientation_ starts at horizontal.
    enum Orientation { vertical = 0, horizontal = 1 };
    static IT_Flip* create();
    void destroy() override;
    IT_Flip* clone() const override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    void setOrientation(Orientation orientation) { orientation_ = orientation; }
    Orientation getOrientation() const { return orientation_; }
    uint32_t getResultWidth() const { return kAnySize; }
    uint32_t getResultHeight() const { return kAnySize; }
    uint32_t getInputWidth() const { return kAnySize; }
    uint32_t getInputHeight() const { return kAnySize; }

private:
    Orientation orientation_ = horizontal;
};

class IT_Gradient : public IImageTransformer {
public:
    static IT_Gradient* create();
    void destroy() override;
    IT_Gradient* clone() const override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    void setOutputFormat(Image::Format format);
    void setMode(GradientResultType mode) { mode_ = mode; }
    GradientResultType getMode() const { return mode_; }
    void setType(GradientType type) { type_ = type; }
    GradientType getType() const { return type_; }
    void setHasScales(bool has) { hasScales_ = has; }
    bool getHasScales() const { return hasScales_; }
    void setHasOffsets(bool has) { hasOffsets_ = has; }
    bool getHasOffsets() const { return hasOffsets_; }
    void setScale(double scale0, double scale1);
    double getScale0() const { return scale_[0]; }
    double getScale1() const { return scale_[1]; }
    void setOffset(double offset0, double offset1);
    double getOffset0() const { return offset_[0]; }
    double getOffset1() const { return offset_[1]; }
    void setNumQuantizationLevels(unsigned levels) { levels_ = levels; }
    uint32_t getResultWidth() const { return kAnySize; }
    uint32_t getResultHeight() const { return kAnySize; }
    uint32_t getInputWidth() const { return kAnySize; }
    uint32_t getInputHeight() const { return kAnySize; }

private:
    // Default settings are a GRADIENT_MAGNITUDE result of the simple type, scale factors 1.0 and
    // offsets 0.0 for both entries with hasScales_ and hasOffsets_ off, outputFormat_ at Format(0)
    // with outputFormatSet_ false, and levels_ at 0. levels_ has a setter but no getter.
    Image::Format outputFormat_ = Image::Format(0);
    bool outputFormatSet_ = false;
    GradientResultType mode_ = GRADIENT_MAGNITUDE;
    GradientType type_ = simple;
    bool hasScales_ = false;
    bool hasOffsets_ = false;
    // Entries 0 and 1 of scale_ and offset_ are what getScale0/getScale1 and getOffset0/getOffset1
    // return. setScale and setOffset take both entries in one call.
    double scale_[2] = {1.0, 1.0};
    double offset_[2] = {0.0, 0.0};
    uint32_t levels_ = 0;
};

// The constructor is private, so outside code gets instances only through create and clone. mask_
// is a raw pointer, unlike the plain values held by the other transformers.
class IT_ImageMasker : public IImageTransformer {
public:
    static IT_ImageMasker* create();
    void destroy() override;
    IT_ImageMasker* clone() const override;
    ~IT_ImageMasker() override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    // Keeps a copy of an 8-bit mask.
    void setMask(Image const& mask);
    // The image library reads no image files, so this always fails.
    void loadMask(char const* fileName);
    // The number of zero samples of a one-channel mask (w bytes of each row).
    uint32_t maskedPixels() const;

private:
    IT_ImageMasker();
    Image* mask_;
};

// Defaults are the operator whose enumerator value is 0, LBP_COMPARISON_LESS and a wrap of 0.0.
// Unlike its siblings, this class declares no input or result size getters.
class IT_LocalBinaryPattern : public IImageTransformer {
public:
    static IT_LocalBinaryPattern* create();
    void destroy() override;
    IT_LocalBinaryPattern* clone() const override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    void setKind(LBPOperator kind) { kind_ = kind; }
    LBPOperator getKind() const { return kind_; }
    void setComparison(LBPComparison comparison) { comparison_ = comparison; }
    LBPComparison getComparison() const { return comparison_; }
    void setWrap(double wrap) { wrap_ = wrap; }
    double getWrap() const { return wrap_; }

private:
    LBPOperator kind_ = LBPOperator(0);
    LBPComparison comparison_ = LBP_COMPARISON_LESS;
    double wrap_ = 0.0;
};

// The margins are four independent unsigned values plus one fill value, all starting at 0. Each
// setter replaces one field and nothing else.
class IT_Padding : public IImageTransformer {
public:
    static IT_Padding* create();
    void destroy() override;
    IT_Padding* clone() const override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    void setLeftPadding(unsigned v) { left_ = v; }
    void setRightPadding(unsigned v) { right_ = v; }
    void setTopPadding(unsigned v) { top_ = v; }
    void setBottomPadding(unsigned v) { bottom_ = v; }
    void setPaddingValue(double v) { value_ = v; }
    unsigned getLeftPadding() const { return left_; }
    unsigned getRightPadding() const { return right_; }
    unsigned getTopPadding() const { return top_; }
    unsigned getBottomPadding() const { return bottom_; }
    double getPaddingValue() const { return value_; }
    uint32_t getResultWidth() const { return kAnySize; }
    uint32_t getResultHeight() const { return kAnySize; }
    uint32_t getInputWidth() const { return kAnySize; }
    uint32_t getInputHeight() const { return kAnySize; }

private:
    uint32_t left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
    double value_ = 0.0;
};

class IT_Scrambler : public IImageTransformer {
public:
    static IT_Scrambler* create();
    void destroy() override;
    IT_Scrambler* clone() const override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    // Copies 256 entries.
    void setTable(unsigned char const* table);
    // The pointer points into this object's own table_, so it stays valid only while the
    // transformer lives and sees new contents after setTable. table_ starts all zero.
    const unsigned char* getTable() const { return table_; }

private:
    unsigned char table_[256] = {};
};

// The constructor is private, so instances come from create and clone. getCount reads through
// members_, so the count is that of the CloneableObjectArray it points to.
class IT_Sequence : public IImageTransformer {
public:
    static IT_Sequence* create();
    void destroy() override;
    IT_Sequence* clone() const override;
    ~IT_Sequence() override;
    AutoIObjectPtr<Image> applyTransform(Image const& source) const override;
    void addImageTransformer(AutoIObjectPtr<IImageTransformer> transformer);
    uint32_t getCount() const { return members_->getCount(); }

private:
    IT_Sequence();
    CloneableObjectArray<IImageTransformer>* members_;
};
