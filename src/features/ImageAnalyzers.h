// Image analyzers: reduce an Image to a feature vector (grey-level or pattern-code
// histograms per cell, gradient orientation histograms, several side by side, and
// chains of a transformer, an analyzer and a data transformer).
#pragma once

#include "features/Data.h"
#include "features/DataTransformers.h"
#include "features/ImageTransformers.h"

// Interface of every image analyzer: the result size and output format let containers size and
// check the vector before any image is analysed.
class IImageAnalyzer : public ICloneable {
public:
    IImageAnalyzer* clone() const override = 0;
    // A new vector owned by the caller, or none.
    virtual AutoIObjectPtr<Data> applyTransform(Image const& source) const = 0;
    virtual uint32_t getResultSize() const = 0;
    virtual uint32_t getInputWidth() const = 0;
    virtual uint32_t getInputHeight() const = 0;
    virtual Data::Format getOutputFormat() const = 0;
};

// Counts of the 8-bit values lower..upper over a rectangle of an 8-bit image:
// n = upper - lower + 1 values per channel, channel 0 first. Counts wrap in T.
// Instances for unsigned char, unsigned short and int.
template <class T>
void Histogram(T* out, Image const& image, int x, int y, int width, int height, int lower, int upper);
// The same counts times 1 / (width x height), the factor computed in T (float, double).
template <class T>
void NormalizedHistogram(T* out, Image const& image, int x, int y, int width, int height, int lower, int upper);

// Grey-level histogram of one rectangle of a one-channel 8-bit image, stored in a chosen numeric
// format.
class IA_Histogram : public IImageAnalyzer {
public:
    static IA_Histogram* create();
    void destroy() override;
    IA_Histogram* clone() const override;
    AutoIObjectPtr<Data> applyTransform(Image const& source) const override;
    uint32_t getResultSize() const override { return resultSize_; }
    uint32_t getInputWidth() const override { return kAnySize; }
    uint32_t getInputHeight() const override { return kAnySize; }
    Data::Format getOutputFormat() const override { return outputFormat_; }
    void setBinInterval(unsigned char lower, unsigned char upper);
    void setROI(unsigned x, unsigned y, unsigned width, unsigned height);
    // Not checked here; FORMAT_INVALID or an unlisted format makes applyTransform return a vector
    // with no values written.
    void setOutputFormat(Data::Format format) { outputFormat_ = format; }
    // Affects only 32F and 64F output; integer formats always hold raw counts.
    void setNormalizationFlag(bool normalize) { normalize_ = normalize; }
    unsigned char getLowerBin() const { return lower_; }
    unsigned char getUpperBin() const { return upper_; }
    bool getNormalizationFlag() const { return normalize_; }

private:
    // The ROI starts empty; setROI accepts only positive width and height.
    uint32_t x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    // Bin interval, inclusive at both ends; the defaults cover every 8-bit value.
    unsigned char lower_ = 0, upper_ = 255;
    Data::Format outputFormat_ = Data::FORMAT_64F;
    bool normalize_ = true;
    // Kept equal to upper_ - lower_ + 1 by setBinInterval, so it matches the defaults 0..255.
    uint32_t resultSize_ = 256;
};

// Gradient orientation histogram of one rectangle, always in 64-bit floats.
class IA_GradientHistogram : public IImageAnalyzer {
public:
    static IA_GradientHistogram* create();
    void destroy() override;
    IA_GradientHistogram* clone() const override;
    AutoIObjectPtr<Data> applyTransform(Image const& source) const override;
    uint32_t getResultSize() const override { return bins_; }
    uint32_t getInputWidth() const override { return kAnySize; }
    uint32_t getInputHeight() const override { return kAnySize; }
    Data::Format getOutputFormat() const override { return Data::FORMAT_64F; }
    void setResultSize(unsigned bins);
    void setROI(unsigned x, unsigned y, unsigned width, unsigned height);
    void setGradientType(GradientType type) { type_ = type; }
    GradientType getGradientType() const { return type_; }
    void setSumMagnitude(bool sum) { sumMagnitude_ = sum; }
    bool getSumMagnitude() const { return sumMagnitude_; }
    void setNormalizationFlag(HistogramNormalizationType normalization) { normalization_ = normalization; }
    HistogramNormalizationType getNormalizationFlag() const { return normalization_; }
    void setBinOffset(double offset) { binOffset_ = offset; }
    double getBinOffset() const { return binOffset_; }

private:
    // Starts at 0; setResultSize accepts only a positive count.
    uint32_t bins_ = 0;
    uint32_t x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    GradientType type_ = sobel;
    bool sumMagnitude_ = true;
    HistogramNormalizationType normalization_ = NORMALIZATION_HISTOGRAM;
    double binOffset_ = 0.0;
};

// Runs several analyzers on the same image and joins their vectors in the order they were added;
// all members must share one output format.
class IA_Parallel : public IImageAnalyzer {
public:
    static IA_Parallel* create();
    void destroy() override;
    IA_Parallel* clone() const override;
    ~IA_Parallel() override;
    AutoIObjectPtr<Data> applyTransform(Image const& source) const override;
    uint32_t getResultSize() const override { return totalSize_; }
    uint32_t getInputWidth() const override { return inputWidth_; }
    uint32_t getInputHeight() const override { return inputHeight_; }
    Data::Format getOutputFormat() const override;
    void setInputSize(int width, int height);
    void addImageAnalyzer(AutoIObjectPtr<IImageAnalyzer> analyzer);
    uint32_t getCount() const { return members_->getCount(); }

private:
    IA_Parallel();
    // Created by the constructor and destroyed by the destructor; each member is owned through it.
    CloneableObjectArray<IImageAnalyzer>* members_;
    // Only stored by setInputSize and reported back; nothing checks it against the members.
    uint32_t inputWidth_ = 0, inputHeight_ = 0;
    // Sum of the members' result sizes, taken as each member was added.
    uint32_t totalSize_ = 0;
};

// Chain of an optional image transformer, a required analyzer and an optional data transformer,
// applied in that order.
class IA_Sequence : public IImageAnalyzer {
public:
    static IA_Sequence* create();
    void destroy() override;
    IA_Sequence* clone() const override;
    ~IA_Sequence() override;
    AutoIObjectPtr<Data> applyTransform(Image const& source) const override;
    uint32_t getResultSize() const override;
    uint32_t getInputWidth() const override;
    uint32_t getInputHeight() const override;
    Data::Format getOutputFormat() const override;
    void setImageTransformer(AutoIObjectPtr<IImageTransformer> transformer);
    void setImageAnalyzer(AutoIObjectPtr<IImageAnalyzer> analyzer);
    void setTransformer(AutoIObjectPtr<ITransformer> transformer);
    IImageTransformer& getImageTransformer() const;
    IImageAnalyzer& getImageAnalyzer() const;
    ITransformer& getTransformer() const;
    bool hasImageTransformer() const { return imageTransformer_ != nullptr; }
    bool hasTransformer() const { return transformer_ != nullptr; }

private:
    // The three stages are owned: setters destroy the previous stage and the destructor destroys
    // all three.
    IImageTransformer* imageTransformer_ = nullptr;
    IImageAnalyzer* analyzer_ = nullptr;
    ITransformer* transformer_ = nullptr;
};
