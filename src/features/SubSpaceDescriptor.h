// Eigen-subspace models: k eigenvalue/eigenvector pairs over vectors of n values.
//
// Binary model format (little-endian, no padding): n (u32), k (u32), k eigenvalues,
// k eigenvectors of n values each, and for float32 models optionally n mean values.
// Values are 64-bit floats for SubSpaceDescriptor and 32-bit floats for
// SubSpaceDescriptorFast.
#pragma once

#include "core/IObject.h"
#include "core/SharedIObjectPtr.h"
#include "features/Data.h"

#include <cstddef>
#include <cstdint>

namespace NEWMAT {
class Matrix;
class DiagonalMatrix;
}
namespace cv {
class Mat;
}
class IXMLIterator;
class XMLElement;

class SubSpaceDescriptor : public ICloneable {
public:
    static SubSpaceDescriptor* create();
    void destroy() override;
    SubSpaceDescriptor* clone() const override;
    ~SubSpaceDescriptor() override;
    SubSpaceDescriptor() = default;
    SubSpaceDescriptor(const SubSpaceDescriptor&) = delete;
    SubSpaceDescriptor& operator=(const SubSpaceDescriptor& other);

    // Uninitialised storage for k pairs of n values.
    void Allocate(uint32_t k, uint32_t n);
    void Deallocate();

    // Eigenvectors are the columns of V (n rows); count < 0 takes all of them.
    void setEigenValuesAndVectors(const NEWMAT::DiagonalMatrix& D, const NEWMAT::Matrix& V, int count);

    const double* getEigenVectors() const { return vectors_; }
    double* private_getEigenVectors() { return vectors_; }
    const double* getEigenValues() const { return values_; }
    double* private_getEigenValues() { return values_; }
    const double* getEigenVector(uint32_t i) const;
    double getEigenValue(uint32_t i) const;
    uint32_t getEigenVectorSize() const { return n_; }
    uint32_t getEigenPairsCount() const { return k_; }

    // out[i] = sum_j v_ij x_j (no mean removal).
    void project(const double* input, double* output) const;
    // out = sum_i c_i v_i (out is overwritten).
    void projectOnTransposedSubSpace(const double* coefficients, double* output) const;
    void projectAndReconstruct(const double* input, double* output) const;
    // Divides every eigenvector by its eigenvalue, which becomes 1.
    void normalize();

    // The first `count` pairs (all for a negative count).
    SubSpaceDescriptor* cloneReducedSubSpace(int count) const;

private:
    double* vectors_ = nullptr;
    double* values_ = nullptr;
    uint32_t n_ = 0;
    uint32_t k_ = 0;
};

class SubSpaceDescriptorFast : public ICloneable {
public:
    static SubSpaceDescriptorFast* create();
    void destroy() override;
    // Shares eigenvectors, eigenvalues and mean with this model; same flags.
    SubSpaceDescriptorFast* clone() const override;
    ~SubSpaceDescriptorFast() override;
    SubSpaceDescriptorFast();
    SubSpaceDescriptorFast(const SubSpaceDescriptorFast&) = delete;
    // Shares other's eigenvectors, eigenvalues and mean and takes its flags, so
    // that a copy projects exactly as its source does.
    virtual SubSpaceDescriptorFast& operator=(const SubSpaceDescriptorFast& other);

    virtual void setSubSpaceDimensions(uint32_t k, uint32_t n);
    virtual const float* getEigenVectors() const;
    virtual const float* getEigenVector(uint32_t i) const;
    virtual void setEigenVector(uint32_t i, const float* values);
    virtual const float* getEigenValues() const;
    virtual const float* getMean() const;
    virtual float getEigenValue(uint32_t i) const;
    virtual void setEigenValue(uint32_t i, float value);
    virtual void setMean(const float* mean);
    virtual uint32_t getEigenVectorSize() const { return n_; }
    virtual uint32_t getEigenPairsCount() const { return k_; }
    // out[i] = d_i * sum_j (x_j - m_j) v_ij; d_i = 1/sqrt(l_i + 2^-23) when whitening.
    virtual void project(const float* input, float* output, bool unused = false) const;
    // Adds sum_i c_i v_i to out.
    virtual void projectOnTransposedSubSpace(const float* coefficients, float* output) const;
    virtual void projectAndReconstruct(const float* input, float* output) const;
    virtual void setWhite(bool white) { white_ = white; }
    virtual void setUseMean(bool useMean) { useMean_ = useMean; }
    virtual void normalize();
    virtual void Allocate(uint32_t k, uint32_t n);

    bool getWhite() const { return white_; }
    bool getUseMean() const { return useMean_; }
    float* private_getEigenVectors();
    float* private_getEigenValues();
    float* private_getMean();

    void setEigenValuesAndVectors(const cv::Mat& eigenvalues, const cv::Mat& eigenvectors, int count);
    void setEigenValuesAndVectors(const cv::Mat& eigenvalues, const cv::Mat& eigenvectors, const cv::Mat& mean,
                                  int count);

private:
    SharedIObjectPtr<Data> vectors_;
    SharedIObjectPtr<Data> values_;
    SharedIObjectPtr<Data> mean_;
    uint32_t n_ = 0;
    uint32_t k_ = 0;
    bool white_ = false;
    bool useMean_ = false;
};

// float64 models. Readers return null when the file cannot be opened or when its
// content is shorter than (or, for files, not exactly) what its header announces.
SubSpaceDescriptor* loadSubSpace(const char* path);
// A model in memory whose block is as long as its header says (built-in models).
SubSpaceDescriptor* subSpaceFromMemoryBuffer(const void* buffer);
// A model in a block of `size` bytes: null when the block is shorter than its
// header announces.
SubSpaceDescriptor* subSpaceFromMemoryBuffer(const void* buffer, size_t size);
bool saveSubSpace(const char* path, const SubSpaceDescriptor& model);
bool saveSubSpaceFloat(const char* path, const SubSpaceDescriptor& model);

// float32 models (empty pointer where the float64 readers give null).
SharedIObjectPtr<SubSpaceDescriptorFast> loadSubSpaceFast(const char* path, bool readMean);
SharedIObjectPtr<SubSpaceDescriptorFast> subSpaceFastFromMemoryBuffer(const void* buffer, bool readMean);
SharedIObjectPtr<SubSpaceDescriptorFast> subSpaceFastFromMemoryBuffer(const void* buffer, size_t size, bool readMean);
bool saveSubSpaceFast(const char* path, const SubSpaceDescriptorFast& model, bool writeMean);
bool saveCVMatFast(const char* path, const cv::Mat& matrix);
bool saveMeanFast(const char* path, const cv::Mat& mean);

// Configuration elements (SubSpace_File, SubSpace_XML, SubSpace_Include,
// SubSpace_Resource; SubSpaceFast_File, SubSpaceFast_Resource). An element name
// outside the tables gives null without error.
AutoIObjectPtr<SubSpaceDescriptor> parseSubSpaceDescriptor(IXMLIterator& it, void* moduleHandle);
SharedIObjectPtr<SubSpaceDescriptorFast> parseSubSpaceDescriptorFast(IXMLIterator& it, void* moduleHandle);
AutoIObjectPtr<XMLElement> SubSpaceDescriptorToXmlElement(const SubSpaceDescriptor& model);
