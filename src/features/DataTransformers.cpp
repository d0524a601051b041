/*
 * Feature-vector transformers and the XML parsers that build them. The two class-confidence
 * transformers validate input through prepare, which also allocates the output. They then dispatch
 * on the input format to a templated kernel that is instantiated for each input type and for a
 * float or double output. DT_Sequence owns a chain of stages, checks when each stage is added that
 * its input format follows the previous output format, and feeds each result to the next stage.
 * The subspace projectors wrap a descriptor read from a file or a child element. parseDT chooses a
 * parser by element name and recurses through sequences.
 */
#include "features/DataTransformers.h"

#include "core/XMLIterator.h"
#include "features/ConfigPath.h"
#include "features/Require.h"

#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

namespace {
// π/2 is the largest value asin reaches for the clamped non-negative inputs, so dividing by it
// maps every confidence into [0, 1].
const double kHalfPi = 1.5707963267948966;

// Negative scores count as 0, so their classes get confidence 0.
template <class T> inline double clampedPositive(T x) { return x > T(0) ? double(x) : 0.0; }
// Float inputs are clamped in single precision before widening.
template <> inline double clampedPositive<float>(float x) { return double(x > 0.0f ? x : 0.0f); }

// Negative entries still enter the norm. For x = (3, 4, -1) the norm is √26 ≈ 5.099, and the
// outputs are asin(0.588)/(π/2) ≈ 0.401, asin(0.784)/(π/2) ≈ 0.574, and 0.
template <class TIn, class TOut> void acosConfidence(const TIn* x, TOut* out, uint32_t n)
{
    double sum = 0.0;
    for (uint32_t j = 0; j < n; ++j) {
        const double v = double(x[j]);
        sum += v * v;
    }
    const double norm = std::sqrt(sum);
    for (uint32_t i = 0; i < n; ++i) out[i] = TOut(std::asin(clampedPositive(x[i]) / norm) / kHalfPi);
}

// Caps a confidence at 1 in the output type. The float version rounds first, so a double just
// above 1 that rounds to 1.0f is kept as exactly 1.
template <class TOut> inline TOut capAtOne(double v);
template <> inline double capAtOne<double>(double v) { return v > 1.0 ? 1.0 : v; }
template <> inline float capAtOne<float>(double v)
{
    const float f = float(v);
    return f > 1.0f ? 1.0f : f;
}

// Turns scores into non-negative confidences that aim at a total of 1. For example, (0.6, 0.5,
// -0.2) becomes about (0.5, 0.4, 0.1), and (0.7, 0.6) becomes (0.7, 0.3).
template <class TIn, class TOut> void NonNegtiveClassConfidence(const TIn* x, TOut* y, uint32_t n)
{
    // Step 1: the non-positive entries, their sum and number.
    std::vector<char> nonPositive(n);
    double sumNonPositive = 0.0;
    uint32_t c = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The test is made in the input type, so unsigned inputs only count exact zeros.
        nonPositive[i] = x[i] <= TIn(0);
        if (nonPositive[i]) {
            sumNonPositive += double(x[i]);
            ++c;
        }
    }
    // Step 2: zero them and spread their total over the positive entries.
    if (c > 0) {
        // The shift is zero or negative: the non-positive total is spread evenly over the other
        // entries. For (0.6, 0.5, -0.2), shift = -0.2 / 2 = -0.1. When every entry is
        // non-positive, there is nothing to spread it over and the shift is 0.
        const double shift = c < n ? sumNonPositive / double(n - c) : 0.0;
        // Each shifted value passes through float before it is converted to TOut, so even double
        // outputs carry single precision here.
        for (uint32_t i = 0; i < n; ++i) y[i] = nonPositive[i] ? TOut(0) : TOut(float(double(x[i]) + shift));
    } else {
        for (uint32_t i = 0; i < n; ++i) y[i] = TOut(x[i]);
    }
    // Steps 3 and 4.
    double sumNP = 0.0, total = 0.0;
    std::vector<double> positives;
    uint32_t minIndex = 0, maxIndex = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double v = double(y[i]);
        // A shifted entry can drop to zero or below: (0.05, -0.5) gives y = (-0.45, 0). So sumNP
        // is not always 0, and positives may end up empty.
        if (v <= 0.0) sumNP += v;
        if (v > 0.0) positives.push_back(v);
        total += v;
        // Strict comparisons keep the first index among ties.
        if (v < double(y[minIndex])) minIndex = i;
        if (v > double(y[maxIndex])) maxIndex = i;
    }
    // Without a positive entry there is no smallest positive value and no class
    // is supported: every score is 0 (never a negative confidence).
    if (positives.empty()) {
        for (uint32_t i = 0; i < n; ++i) y[i] = TOut(0);
        return;
    }
    double minPos = positives[0];
    for (double v : positives)
        if (v < minPos) minPos = v;
    const double minAll = double(y[minIndex]);
    const double maxAll = double(y[maxIndex]);
    // total minus sumNP is the sum of the positive entries, so f is 1 minus that sum, the mass
    // still needed for a total of 1. For (0.5, 0.4, 0), f = 0.1 and g = 0.6.
    const double f = (1.0 + sumNP) - total;
    const double g = f + maxAll;
    // Step 5.
    double t, v;
    // Chooses the value t to overwrite and its replacement v. For (0.5, 0.4, 0), the minimum 0
    // plus f is positive, so t = 0 and v = 0.1. For (0.7, 0.6), f = -0.3, so t = 0.6 and v = 0.3.
    // When the largest value is also the smallest positive one, or g exceeds 1, v is 1.
    if (minPos == maxAll || !(g <= 1.0)) {
        t = 1.0 - f;
        v = 1.0;
    } else if (f + minAll > 0.0) {
        t = minAll;
        v = f + minAll;
    } else if (f + minPos > 0.0) {
        t = minPos;
        v = f + minPos;
    } else {
        t = maxAll;
        v = g;
    }
    // Step 6.
    const TOut capped = capAtOne<TOut>(v);
    // Every entry equal to t is overwritten, so ties all receive the same capped value; the
    // comparison is exact on the stored output values.
    for (uint32_t i = 0; i < n; ++i)
        if (double(y[i]) == t) y[i] = capped;
}

// Calls fn.template operator()<TIn>() for the element type of `format`.
template <class Fn> void dispatchInput(Data::Format format, Fn&& fn)
{
    // The null pointer only carries the element type for the generic lambda. typed() ignores its
    // value and reads the input buffer as that type. A code that is not an element format calls
    // nothing.
    switch (format) {
    case Data::FORMAT_8U: fn((const unsigned char*)nullptr); break;
    case Data::FORMAT_16U: fn((const unsigned short*)nullptr); break;
    case Data::FORMAT_32U: fn((const unsigned int*)nullptr); break;
    case Data::FORMAT_8S: fn((const signed char*)nullptr); break;
    case Data::FORMAT_16S: fn((const short*)nullptr); break;
    case Data::FORMAT_32S: fn((const int*)nullptr); break;
    case Data::FORMAT_32F: fn((const float*)nullptr); break;
    case Data::FORMAT_64F: fn((const double*)nullptr); break;
    default: break;
    }
}

// Performs no format check of its own; it relies on prepare having matched the input format to the
// configured one.
template <class TIn> const TIn* typed(const Data& d, const TIn*) { return static_cast<const TIn*>(d.getBuffer()); }

}  // namespace

// ---------------------------------------------------------------- class confidences

void ClassConfidenceTransformer::setInputSize(uint32_t size)
{
    // Zero is refused; the size fixes both the expected input length and the output length.
    FEATURE_REQUIRE(size != 0, (std::string(name_) + "::setInputSize - null size provided").c_str());
    inputSize_ = size;
}
void ClassConfidenceTransformer::setInputFormat(Data::Format format)
{
    FEATURE_REQUIRE(format != Data::FORMAT_INVALID, (std::string(name_) + " - invalid input format").c_str());
    inputFormat_ = format;
}
void ClassConfidenceTransformer::setOutputFormat(Data::Format format)
{
    // Only floating-point outputs are accepted, because the kernels produce fractions in [0, 1].
    FEATURE_REQUIRE(format == Data::FORMAT_64F || format == Data::FORMAT_32F,
                    (std::string(name_) + " - outut format must be 64F or 32F").c_str());
    outputFormat_ = format;
}

// Shared by both confidence transformers. It checks the input's size, format and storage against
// the configured values, then returns an output of the same length in the output format. The
// output is allocated but not filled; the kernels write every entry.
AutoIObjectPtr<Data> ClassConfidenceTransformer::prepare(const Data& input) const
{
    FEATURE_REQUIRE(input.getSize() == inputSize_,
                    (std::string(name_) + "::applyTransform - invalid input size").c_str());
    FEATURE_REQUIRE(input.getFormat() == inputFormat_ && input.isValid(),
                    (std::string(name_) + "::applyTransform - invalid input format").c_str());
    AutoIObjectPtr<Data> out(Data::create());
    out->recreate(inputSize_, outputFormat_);
    return out;
}

DT_ACosClassConfidence* DT_ACosClassConfidence::create() { return new DT_ACosClassConfidence(); }
void DT_ACosClassConfidence::destroy() { delete this; }
DT_ACosClassConfidence* DT_ACosClassConfidence::clone() const { return new DT_ACosClassConfidence(*this); }

AutoIObjectPtr<Data> DT_ACosClassConfidence::applyTransform(const Data& input) const
{
    AutoIObjectPtr<Data> out = prepare(input);
    const uint32_t n = getInputSize();
    // The generic lambda is instantiated once for each of the eight input types, and each
    // instantiation chooses the double or float kernel at run time.
    dispatchInput(getInputFormat(), [&](auto tag) {
        auto x = typed(input, tag);
        if (getOutputFormat() == Data::FORMAT_64F)
            acosConfidence(x, DataTemplates::getData<double>(*out), n);
        else
            acosConfidence(x, DataTemplates::getData<float>(*out), n);
    });
    return out;
}

DT_NonNegtiveClassConfidence* DT_NonNegtiveClassConfidence::create() { return new DT_NonNegtiveClassConfidence(); }
void DT_NonNegtiveClassConfidence::destroy() { delete this; }
DT_NonNegtiveClassConfidence* DT_NonNegtiveClassConfidence::clone() const
{
    return new DT_NonNegtiveClassConfidence(*this);
}

AutoIObjectPtr<Data> DT_NonNegtiveClassConfidence::applyTransform(const Data& input) const
{
    AutoIObjectPtr<Data> out = prepare(input);
    const uint32_t n = getInputSize();
    dispatchInput(getInputFormat(), [&](auto tag) {
        auto x = typed(input, tag);
        if (getOutputFormat() == Data::FORMAT_64F)
            NonNegtiveClassConfidence(x, DataTemplates::getData<double>(*out), n);
        else
            NonNegtiveClassConfidence(x, DataTemplates::getData<float>(*out), n);
    });
    return out;
}

// ---------------------------------------------------------------- DT_Sequence

DT_Sequence::DT_Sequence() : stages_(CloneableObjectArray<ITransformer>::create()) {}
DT_Sequence::~DT_Sequence() { stages_->destroy(); }
DT_Sequence* DT_Sequence::create() { return new DT_Sequence(); }
void DT_Sequence::destroy() { delete this; }

// A deep copy: each stage is cloned, so the copy shares no stage with the original.
DT_Sequence* DT_Sequence::clone() const
{
    AutoIObjectPtr<DT_Sequence> copy(DT_Sequence::create());
    for (uint32_t i = 0; i < stages_->getCount(); ++i)
        copy->stages_->add(AutoIObjectPtr<ITransformer>((*stages_)[i]->clone()));
    return copy.release();
}

// An empty sequence reports size 0 and FORMAT_INVALID. A vector in that format never has storage,
// so applyTransform's requirement fails for any input.
uint32_t DT_Sequence::getResultSize() const { return stages_->getCount() ? stages_->last()->getResultSize() : 0; }
Data::Format DT_Sequence::getInputFormat() const
{
    return stages_->getCount() ? stages_->front()->getInputFormat() : Data::FORMAT_INVALID;
}
Data::Format DT_Sequence::getOutputFormat() const
{
    return stages_->getCount() ? stages_->last()->getOutputFormat() : Data::FORMAT_INVALID;
}

void DT_Sequence::addTransformer(AutoIObjectPtr<ITransformer> stage)
{
    FEATURE_REQUIRE(stage.get() != nullptr, "DT_Sequence::addTransformer - invalid input transformer");
    // Only formats are chained; the sizes of adjacent stages are not compared here.
    FEATURE_REQUIRE(stages_->getCount() == 0 || stage->getInputFormat() == getOutputFormat(),
                    "DT_Sequence::addTransformer - invalid input transformer format");
    stages_->add(stage);
}

AutoIObjectPtr<Data> DT_Sequence::applyTransform(const Data& input) const
{
    FEATURE_REQUIRE(input.isValid() && input.getFormat() == getInputFormat(), "DT_Sequence - Invalid input data");
    AutoIObjectPtr<Data> current;
    for (uint32_t i = 0; i < stages_->getCount(); ++i) {
        // The first stage reads the caller's input, and each later stage reads the previous
        // stage's result.
        AutoIObjectPtr<Data> next = (*stages_)[i]->applyTransform(current ? *current : input);
        // A null result from any stage ends the chain with a null result.
        if (!next) return AutoIObjectPtr<Data>();
        current = next;
    }
    return current;
}

// ---------------------------------------------------------------- DT_SubSpaceProjector

DT_SubSpaceProjector* DT_SubSpaceProjector::create() { return new DT_SubSpaceProjector(); }
void DT_SubSpaceProjector::destroy() { delete this; }
DT_SubSpaceProjector::~DT_SubSpaceProjector()
{
    // The descriptor is owned through a raw pointer and destroyed together with the projector.
    if (subspace_) subspace_->destroy();
}

DT_SubSpaceProjector* DT_SubSpaceProjector::clone() const
{
    RUNTIME_ASSERT_DESC(subspace_ != nullptr, "DT_SubSpaceProjector - Subspace not loaded");
    AutoIObjectPtr<DT_SubSpaceProjector> copy(DT_SubSpaceProjector::create());
    copy->subspace_ = subspace_->clone();
    return copy.release();
}

uint32_t DT_SubSpaceProjector::getResultSize() const
{
    FEATURE_REQUIRE(subspace_ != nullptr, "DT_SubSpaceProjector - Subspace not loaded");
    return subspace_->getEigenPairsCount();
}
uint32_t DT_SubSpaceProjector::getInputSize() const
{
    FEATURE_REQUIRE(subspace_ != nullptr, "DT_SubSpaceProjector - Subspace not loaded");
    return subspace_->getEigenVectorSize();
}

bool DT_SubSpaceProjector::loadSubSpace(const char* path)
{
    // Loads first, then replaces the old descriptor. A failed load still drops the old one and
    // leaves the projector without a subspace, so the method returns false.
    SubSpaceDescriptor* loaded = ::loadSubSpace(path);
    if (subspace_) subspace_->destroy();
    subspace_ = loaded;
    return subspace_ != nullptr;
}

void DT_SubSpaceProjector::setSubSpace(AutoIObjectPtr<SubSpaceDescriptor> subspace)
{
    FEATURE_REQUIRE(subspace.get() != nullptr, "DT_SubSpaceProjector - setSubSpace called with a null subspace");
    if (subspace_) subspace_->destroy();
    subspace_ = subspace.release();
}

const SubSpaceDescriptor& DT_SubSpaceProjector::getSubSpace() const
{
    RUNTIME_ASSERT_DESC(subspace_ != nullptr, "DT_SubSpaceProjector - Subspace not loaded");
    return *subspace_;
}

AutoIObjectPtr<Data> DT_SubSpaceProjector::applyTransform(const Data& input) const
{
    FEATURE_REQUIRE(subspace_ != nullptr, "DT_SubSpaceProjector - Subspace not loaded");
    FEATURE_REQUIRE(input.isValid() && input.getFormat() == Data::FORMAT_64F,
                    "DT_SubSpaceProjector - Invalid input Data");
    FEATURE_REQUIRE(input.getSize() == subspace_->getEigenVectorSize(), "DT_SubSpaceProjector - Invalid input size");
    AutoIObjectPtr<Data> out(Data::create());
    out->recreate(subspace_->getEigenPairsCount(), Data::FORMAT_64F);
    // The output has one double per eigenpair; the requirement above ensures the input has the
    // eigenvector length.
    subspace_->project(DataTemplates::getData<double>(input), DataTemplates::getData<double>(*out));
    return out;
}

// ---------------------------------------------------------------- DT_SubSpaceProjectorFast

DT_SubSpaceProjectorFast* DT_SubSpaceProjectorFast::create() { return new DT_SubSpaceProjectorFast(); }
void DT_SubSpaceProjectorFast::destroy() { delete this; }

DT_SubSpaceProjectorFast* DT_SubSpaceProjectorFast::clone() const
{
    RUNTIME_ASSERT_DESC(subspace_.get() != nullptr, "DT_SubSpaceProjectorFast - Subspace not loaded");
    AutoIObjectPtr<DT_SubSpaceProjectorFast> copy(DT_SubSpaceProjectorFast::create());
    // A clone gets its own copy of the descriptor instead of sharing the one that setSubSpace may
    // have installed.
    copy->subspace_ = SharedIObjectPtr<SubSpaceDescriptorFast>(subspace_->clone());
    return copy.release();
}

uint32_t DT_SubSpaceProjectorFast::getResultSize() const
{
    FEATURE_REQUIRE(subspace_.get() != nullptr, "DT_SubSpaceProjectorFast - Subspace not loaded");
    return subspace_->getEigenPairsCount();
}
uint32_t DT_SubSpaceProjectorFast::getInputSize() const
{
    FEATURE_REQUIRE(subspace_.get() != nullptr, "DT_SubSpaceProjectorFast - Subspace not loaded");
    return subspace_->getEigenVectorSize();
}

bool DT_SubSpaceProjectorFast::loadSubSpace(const char* path, bool readMean)
{
    // Replaces the shared handle; a failed load leaves it empty and returns false.
    subspace_ = loadSubSpaceFast(path, readMean);
    return subspace_.get() != nullptr;
}

void DT_SubSpaceProjectorFast::setSubSpace(SharedIObjectPtr<SubSpaceDescriptorFast> subspace)
{
    FEATURE_REQUIRE(subspace.get() != nullptr, "DT_SubSpaceProjectorFast - setSubSpace called with a null subspace");
    subspace_ = subspace;
}

AutoIObjectPtr<Data> DT_SubSpaceProjectorFast::applyTransform(const Data& input) const
{
    FEATURE_REQUIRE(subspace_.get() != nullptr, "DT_SubSpaceProjectorFast - Subspace not loaded");
    FEATURE_REQUIRE(input.isValid() && input.getFormat() == Data::FORMAT_32F,
                    "DT_SubSpaceProjectorFast - input Data must be FORMAT_32F");
    FEATURE_REQUIRE(input.getSize() == subspace_->getEigenVectorSize(),
                    "DT_SubSpaceProjectorFast - Invalid input size");
    AutoIObjectPtr<Data> out(Data::create());
    out->recreate(subspace_->getEigenPairsCount(), Data::FORMAT_32F);
    subspace_->project(DataTemplates::getData<float>(input), DataTemplates::getData<float>(*out));
    return out;
}

// ---------------------------------------------------------------- configuration

namespace {
const int kIntMin = std::numeric_limits<int>::min();
const int kIntMax = std::numeric_limits<int>::max();

AutoIObjectPtr<ITransformer> parseDT_Sequence(IXMLIterator& it, void* moduleHandle)
{
    FEATURE_REQUIRE(it.hasChild(), "parseDT_Sequence - Expected childs in DT_Sequence");
    AutoIObjectPtr<DT_Sequence> sequence(DT_Sequence::create());
    // enter() moves the iterator onto the children, so every path out, including a throw, must
    // call leave() to restore the caller's position.
    it.enter();
    try {
        do {
            AutoIObjectPtr<ITransformer> stage = parseDT(it, moduleHandle);
            // parseDT returns null for an unknown element name, so every child must be a known
            // transformer.
            FEATURE_REQUIRE(stage.get() != nullptr, "parseDT_Sequence - Expected DataTransformer in XML");
            sequence->addTransformer(stage);
        } while (it.next());
    } catch (...) {
        it.leave();
        throw;
    }
    it.leave();
    return AutoIObjectPtr<ITransformer>(sequence);
}

AutoIObjectPtr<ITransformer> parseDT_SubSpaceProjector(IXMLIterator& it, void* moduleHandle)
{
    const char* message = "parseDT_SubSpaceProjector - missing or invalid subspace descriptor";
    AutoIObjectPtr<DT_SubSpaceProjector> projector(DT_SubSpaceProjector::create());
    // A subspacefile attribute takes precedence; a child descriptor is only read when the
    // attribute is absent.
    if (it.hasAttribute("subspacefile")) {
        FEATURE_REQUIRE(
            projector->loadSubSpace(Quelix::ResolveConfigPath(it.getRequiredStringAttribute("subspacefile")).c_str()),
            message);
    } else {
        FEATURE_REQUIRE(it.hasChild(), message);
        it.enter();
        AutoIObjectPtr<SubSpaceDescriptor> subspace;
        try {
            subspace = parseSubSpaceDescriptor(it, moduleHandle);
        } catch (...) {
            it.leave();
            throw;
        }
        it.leave();
        projector->setSubSpace(subspace);
    }
    return AutoIObjectPtr<ITransformer>(projector);
}

AutoIObjectPtr<ITransformer> parseDT_SubSpaceProjectorFast(IXMLIterator& it, void* moduleHandle)
{
    const char* message = "parseDT_SubSpaceProjectorFast - missing or invalid subspace descriptor";
    const bool demean = it.getOptionalBooleanAttribute("demean", false);
    const bool white = it.getOptionalBooleanAttribute("white", false);
    AutoIObjectPtr<DT_SubSpaceProjectorFast> projector(DT_SubSpaceProjectorFast::create());
    if (it.hasAttribute("subspacefile")) {
        FEATURE_REQUIRE(projector->loadSubSpace(
                            Quelix::ResolveConfigPath(it.getRequiredStringAttribute("subspacefile")).c_str(), demean),
                        message);
    } else {
        // Built-in and file models named by a child carry no mean, so mean
        // removal cannot be asked for them.
        FEATURE_REQUIRE(!demean, "parseDT_SubSpaceProjectorFast - demean needs a subspacefile model with a mean");
        FEATURE_REQUIRE(it.hasChild(), message);
        it.enter();
        SharedIObjectPtr<SubSpaceDescriptorFast> subspace;
        try {
            subspace = parseSubSpaceDescriptorFast(it, moduleHandle);
        } catch (...) {
            it.leave();
            throw;
        }
        it.leave();
        projector->setSubSpace(subspace);
    }
    // white and demean are applied to whichever descriptor was installed, after either path.
    projector->getSubSpace()->setWhite(white);
    projector->getSubSpace()->setUseMean(demean);
    return AutoIObjectPtr<ITransformer>(projector);
}

template <class T> AutoIObjectPtr<ITransformer> parseConfidence(IXMLIterator& it, void*)
{
    // Both formats default to FORMAT_64F. The setters below then refuse FORMAT_INVALID as input
    // and any non-float output.
    const int in = it.internal_getOptionalEnumerationAttribute("input_format", DataFormatAttributeValues, 9,
                                                               int(Data::FORMAT_64F));
    const int out = it.internal_getOptionalEnumerationAttribute("output_format", DataFormatAttributeValues, 9,
                                                                int(Data::FORMAT_64F));
    // Any int is accepted and then converted to uint32_t, so -1 reaches setInputSize as
    // 4294967295; only 0 is refused there.
    const int size = it.getRequiredIntAttribute("input_size", kIntMin, kIntMax);
    AutoIObjectPtr<T> stage(T::create());
    stage->setInputFormat(Data::Format(uint32_t(in)));
    stage->setOutputFormat(Data::Format(uint32_t(out)));
    stage->setInputSize(uint32_t(size));
    return AutoIObjectPtr<ITransformer>(stage);
}
}  // namespace

// Builds one transformer from the element under the iterator. A name that is not in the table
// gives null, and the caller decides whether that is an error.
AutoIObjectPtr<ITransformer> parseDT(IXMLIterator& it, void* moduleHandle)
{
    typedef AutoIObjectPtr<ITransformer> (*Parser)(IXMLIterator&, void*);
    static const struct {
        const char* name;
        Parser parse;
    } parseDT_Table[] = {
        {"DT_Sequence", parseDT_Sequence},
        {"DT_SubSpaceProjector", parseDT_SubSpaceProjector},
        {"DT_SubSpaceProjectorFast", parseDT_SubSpaceProjectorFast},
        {"DT_ACosClassConfidence", parseConfidence<DT_ACosClassConfidence>},
        {"DT_NonNegtiveClassConfidence", parseConfidence<DT_NonNegtiveClassConfidence>},
    };
    const char* name = it.getName();
    for (const auto& row : parseDT_Table)
        if (std::strcmp(name, row.name) == 0) return row.parse(it, moduleHandle);
    return AutoIObjectPtr<ITransformer>();
}
