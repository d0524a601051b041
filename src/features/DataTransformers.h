// Data transformers: the last stage of a classifier chain, turning one feature
// vector into another (subspace projections, class confidences).
#pragma once

#include "core/IObject.h"
#include "core/ObjectArray.h"
#include "core/SharedIObjectPtr.h"
#include "features/Data.h"
#include "features/SubSpaceDescriptor.h"

class IXMLIterator;

class ITransformer : public ICloneable {
public:
    ITransformer* clone() const override = 0;
    // A new vector owned by the caller; the input is only read.
    virtual AutoIObjectPtr<Data> applyTransform(const Data& input) const = 0;
    virtual uint32_t getResultSize() const = 0;
    virtual uint32_t getInputSize() const = 0;
    virtual Data::Format getInputFormat() const = 0;
    virtual Data::Format getOutputFormat() const = 0;
};

// What both class-confidence transformers share: an input size and format and
// an output format (64F or 32F), each checked by its setter with the class's
// own messages, and the check of an input before it is transformed.
class ClassConfidenceTransformer : public ITransformer {
public:
    uint32_t getResultSize() const override { return inputSize_; }
    uint32_t getInputSize() const override { return inputSize_; }
    Data::Format getInputFormat() const override { return inputFormat_; }
    Data::Format getOutputFormat() const override { return outputFormat_; }
    void setInputSize(uint32_t size);
    void setInputFormat(Data::Format format);
    void setOutputFormat(Data::Format format);

protected:
    // The class name that starts every message ("DT_ACosClassConfidence").
    explicit ClassConfidenceTransformer(const char* name) : name_(name) {}
    // A new output vector for a checked input.
    AutoIObjectPtr<Data> prepare(const Data& input) const;

private:
    const char* name_;
    uint32_t inputSize_ = 0;
    Data::Format inputFormat_ = Data::FORMAT_INVALID;
    Data::Format outputFormat_ = Data::FORMAT_INVALID;
};

// out_i = asin(max(x_i, 0) / |x|) / (pi/2).
class DT_ACosClassConfidence : public ClassConfidenceTransformer {
public:
    static DT_ACosClassConfidence* create();
    void destroy() override;
    DT_ACosClassConfidence* clone() const override;
    AutoIObjectPtr<Data> applyTransform(const Data& input) const override;

private:
    DT_ACosClassConfidence() : ClassConfidenceTransformer("DT_ACosClassConfidence") {}
};

// Zeroes the non-positive class scores, spreads their total over the positive
// ones and gives the shortfall of the sum from 1 to the smallest entries.
class DT_NonNegtiveClassConfidence : public ClassConfidenceTransformer {
public:
    static DT_NonNegtiveClassConfidence* create();
    void destroy() override;
    DT_NonNegtiveClassConfidence* clone() const override;
    AutoIObjectPtr<Data> applyTransform(const Data& input) const override;

private:
    DT_NonNegtiveClassConfidence() : ClassConfidenceTransformer("DT_NonNegtiveClassConfidence") {}
};

class DT_Sequence : public ITransformer {
public:
    static DT_Sequence* create();
    void destroy() override;
    DT_Sequence* clone() const override;
    ~DT_Sequence() override;
    AutoIObjectPtr<Data> applyTransform(const Data& input) const override;
    uint32_t getResultSize() const override;
    uint32_t getInputSize() const override { return 0; }
    Data::Format getInputFormat() const override;
    Data::Format getOutputFormat() const override;
    // Takes the stage over; its input format must be the chain's output format.
    void addTransformer(AutoIObjectPtr<ITransformer> stage);
    uint32_t getStageCount() const { return stages_->getCount(); }

private:
    DT_Sequence();
    CloneableObjectArray<ITransformer>* stages_;
};

class DT_SubSpaceProjector : public ITransformer {
public:
    static DT_SubSpaceProjector* create();
    void destroy() override;
    DT_SubSpaceProjector* clone() const override;
    ~DT_SubSpaceProjector() override;
    AutoIObjectPtr<Data> applyTransform(const Data& input) const override;
    uint32_t getResultSize() const override;
    uint32_t getInputSize() const override;
    Data::Format getInputFormat() const override { return Data::FORMAT_64F; }
    Data::Format getOutputFormat() const override { return Data::FORMAT_64F; }
    bool loadSubSpace(const char* path);
    void setSubSpace(AutoIObjectPtr<SubSpaceDescriptor> subspace);
    const SubSpaceDescriptor& getSubSpace() const;

private:
    SubSpaceDescriptor* subspace_ = nullptr;
};

class DT_SubSpaceProjectorFast : public ITransformer {
public:
    static DT_SubSpaceProjectorFast* create();
    void destroy() override;
    DT_SubSpaceProjectorFast* clone() const override;
    AutoIObjectPtr<Data> applyTransform(const Data& input) const override;
    uint32_t getResultSize() const override;
    uint32_t getInputSize() const override;
    Data::Format getInputFormat() const override { return Data::FORMAT_32F; }
    Data::Format getOutputFormat() const override { return Data::FORMAT_32F; }
    bool loadSubSpace(const char* path, bool readMean);
    void setSubSpace(SharedIObjectPtr<SubSpaceDescriptorFast> subspace);
    SubSpaceDescriptorFast* getSubSpace() const { return subspace_.get(); }

private:
    SharedIObjectPtr<SubSpaceDescriptorFast> subspace_;
};

// Builds the data transformer named by the current element (DT_Sequence,
// DT_SubSpaceProjector, DT_SubSpaceProjectorFast, DT_ACosClassConfidence,
// DT_NonNegtiveClassConfidence); null, without error, for any other name.
AutoIObjectPtr<ITransformer> parseDT(IXMLIterator& it, void* moduleHandle);
