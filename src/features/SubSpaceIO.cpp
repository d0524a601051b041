// Reading and writing the binary subspace model format, from files and memory.
#include "features/SubSpaceDescriptor.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {
// An all-ones size marks an in-memory block of unknown length; readHeader then skips the length
// comparison.
const uint64_t kUnknownSize = ~uint64_t(0);

// Bytes a model of n values and k pairs takes, or 0 when it cannot be held.
uint64_t modelBytes(uint32_t n, uint32_t k, unsigned width, bool mean)
{
    // Capping k*n at 2^36 keeps the byte total well inside uint64. The mean is always counted at 4
    // bytes per value. A real model never yields 0, since the header alone is 8 bytes. Example:
    // n=4, k=2, width 4 with mean gives 8+8+32+16=64.
    const uint64_t values = uint64_t(k) * n;
    if (values > (uint64_t(1) << 36)) return 0;
    return 8 + uint64_t(k) * width + values * width + (mean ? uint64_t(n) * 4 : 0);
}

uint32_t readU32(const unsigned char* p)
{
    // The bytes are assembled least significant first, whatever the host's byte order: bytes 01 02
    // 00 00 give 513.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The header of a block; false when the block cannot hold it or the model it
// announces (size kUnknownSize: the block is trusted to be as long as it says).
bool readHeader(const unsigned char* block, uint64_t size, unsigned width, bool mean, uint32_t& n, uint32_t& k)
{
    // A known size must match exactly, so trailing bytes are rejected too: a float32 file holding
    // a mean, read with readMean false, is 4n bytes too long and fails.
    if (size != kUnknownSize && size < 8) return false;
    n = readU32(block);
    k = readU32(block + 4);
    const uint64_t needed = modelBytes(n, k, width, mean);
    if (needed == 0) return false;
    return size == kUnknownSize || size == needed;
}

// memcpy copies from a byte block that may not be aligned for T. A zero count is skipped because
// the target may then be null, as with float64 storage of zero size.
template <class T> void copyValues(T* out, const unsigned char* in, uint64_t count)
{
    if (count) std::memcpy(out, in, size_t(count * sizeof(T)));
}

// Eigenvalues start at offset 8 and eigenvectors at 8+8k. Example: n=3, k=2 puts values at bytes
// 8..23 and vectors at 24..71, 72 bytes in all. The AutoIObjectPtr frees the model if Allocate
// throws, and release hands it to the caller.
SubSpaceDescriptor* readDouble(const unsigned char* block, uint64_t size)
{
    uint32_t n, k;
    if (!readHeader(block, size, 8, false, n, k)) return nullptr;
    AutoIObjectPtr<SubSpaceDescriptor> model(SubSpaceDescriptor::create());
    model->Allocate(k, n);
    copyValues(model->private_getEigenValues(), block + 8, k);
    copyValues(model->private_getEigenVectors(), block + 8 + uint64_t(k) * 8, uint64_t(k) * n);
    return model.release();
}

// setUseMean must come before setSubSpaceDimensions so that Allocate sizes the mean storage. The
// mean starts at offset 8+4k+4kn.
SharedIObjectPtr<SubSpaceDescriptorFast> readFloat(const unsigned char* block, uint64_t size, bool readMean)
{
    uint32_t n, k;
    if (!readHeader(block, size, 4, readMean, n, k)) return SharedIObjectPtr<SubSpaceDescriptorFast>();
    SharedIObjectPtr<SubSpaceDescriptorFast> model(SubSpaceDescriptorFast::create());
    if (readMean) model->setUseMean(true);
    model->setSubSpaceDimensions(k, n);
    copyValues(model->private_getEigenValues(), block + 8, k);
    copyValues(model->private_getEigenVectors(), block + 8 + uint64_t(k) * 4, uint64_t(k) * n);
    if (readMean) copyValues(model->private_getMean(), block + 8 + uint64_t(k) * 4 + uint64_t(k) * n * 4, n);
    return model;
}

// The File alias closes the stream at scope exit, so every early return in the readers and writers
// releases it.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};
typedef std::unique_ptr<FILE, FileCloser> File;

// The whole file, or false when it cannot be opened or read.
bool readFile(const char* path, std::vector<unsigned char>& content)
{
    if (!path) return false;
    File f(std::fopen(path, "rb"));
    if (!f) return false;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    long length = std::ftell(f.get());
    if (length < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    content.resize(size_t(length));
    // An empty file gives empty content, which readHeader rejects as shorter than 8 before any
    // byte is read.
    return length == 0 || std::fread(content.data(), 1, content.size(), f.get()) == content.size();
}

// A zero-byte request succeeds without calling fwrite, so the null buffers of empty models are
// never passed on.
bool writeAll(FILE* f, const void* data, size_t bytes) { return bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes; }

// The header is written least significant byte first, matching readU32.
bool writeHeader(FILE* f, uint32_t n, uint32_t k)
{
    unsigned char header[8];
    for (int i = 0; i < 4; ++i) {
        header[i] = (unsigned char)(n >> (8 * i));
        header[4 + i] = (unsigned char)(k >> (8 * i));
    }
    return writeAll(f, header, 8);
}

// Releasing the File makes fclose run exactly once, here, where its result can be checked. The
// error flag is read before closing, and a failing close also counts as failure.
bool finish(File& f)
{
    FILE* raw = f.release();
    bool ok = std::ferror(raw) == 0;
    return std::fclose(raw) == 0 && ok;
}
}  // namespace

SubSpaceDescriptor* loadSubSpace(const char* path)
{
    std::vector<unsigned char> content;
    if (!readFile(path, content)) return nullptr;
    return readDouble(content.data(), content.size());
}

SubSpaceDescriptor* subSpaceFromMemoryBuffer(const void* buffer)
{
    RUNTIME_ASSERT_DESC(buffer != nullptr, "subSpaceFromMemoryBuffer - Null buffer");
    return readDouble(static_cast<const unsigned char*>(buffer), kUnknownSize);
}

SubSpaceDescriptor* subSpaceFromMemoryBuffer(const void* buffer, size_t size)
{
    RUNTIME_ASSERT_DESC(buffer != nullptr, "subSpaceFromMemoryBuffer - Null buffer");
    return readDouble(static_cast<const unsigned char*>(buffer), size);
}

SharedIObjectPtr<SubSpaceDescriptorFast> loadSubSpaceFast(const char* path, bool readMean)
{
    std::vector<unsigned char> content;
    if (!readFile(path, content)) return SharedIObjectPtr<SubSpaceDescriptorFast>();
    return readFloat(content.data(), content.size(), readMean);
}

SharedIObjectPtr<SubSpaceDescriptorFast> subSpaceFastFromMemoryBuffer(const void* buffer, bool readMean)
{
    RUNTIME_ASSERT_DESC(buffer != nullptr, "subSpaceFromMemoryBuffer - Null buffer");
    return readFloat(static_cast<const unsigned char*>(buffer), kUnknownSize, readMean);
}

SharedIObjectPtr<SubSpaceDescriptorFast> subSpaceFastFromMemoryBuffer(const void* buffer, size_t size, bool readMean)
{
    RUNTIME_ASSERT_DESC(buffer != nullptr, "subSpaceFromMemoryBuffer - Null buffer");
    return readFloat(static_cast<const unsigned char*>(buffer), size, readMean);
}

bool saveSubSpace(const char* path, const SubSpaceDescriptor& model)
{
    File f(std::fopen(path, "wb"));
    if (!f) return false;
    const uint32_t n = model.getEigenVectorSize(), k = model.getEigenPairsCount();
    bool ok = writeHeader(f.get(), n, k) && writeAll(f.get(), model.getEigenValues(), sizeof(double) * k) &&
              writeAll(f.get(), model.getEigenVectors(), sizeof(double) * size_t(k) * n);
    // finish runs even when a write failed, so the file is always closed before the combined
    // result is returned.
    return finish(f) && ok;
}

// Each double is narrowed to float, so the file has the float32 layout without a mean.
bool saveSubSpaceFloat(const char* path, const SubSpaceDescriptor& model)
{
    File f(std::fopen(path, "wb"));
    if (!f) return false;
    const uint32_t n = model.getEigenVectorSize(), k = model.getEigenPairsCount();
    std::vector<float> values(model.getEigenValues(), model.getEigenValues() + k);
    std::vector<float> vectors(model.getEigenVectors(), model.getEigenVectors() + size_t(k) * n);
    bool ok = writeHeader(f.get(), n, k) && writeAll(f.get(), values.data(), sizeof(float) * values.size()) &&
              writeAll(f.get(), vectors.data(), sizeof(float) * vectors.size());
    return finish(f) && ok;
}

bool saveSubSpaceFast(const char* path, const SubSpaceDescriptorFast& model, bool writeMean)
{
    File f(std::fopen(path, "wb"));
    if (!f) return false;
    const uint32_t n = model.getEigenVectorSize(), k = model.getEigenPairsCount();
    bool ok = writeHeader(f.get(), n, k) && writeAll(f.get(), model.getEigenValues(), sizeof(float) * k) &&
              writeAll(f.get(), model.getEigenVectors(), sizeof(float) * size_t(k) * n);
    if (ok && writeMean) {
        const float* mean = model.getMean();
        if (mean) {
            ok = writeAll(f.get(), mean, sizeof(float) * n);
        } else {
            // Writing zeros keeps the file at the length a reader with readMean expects.
            std::vector<float> zeros(n, 0.0f);  // a model without mean has a zero mean
            ok = writeAll(f.get(), zeros.data(), sizeof(float) * n);
        }
    }
    return finish(f) && ok;
}

// Unlike writeHeader, rows and cols are written in host byte order. The clone makes the
// one-channel data continuous, so a single write from ptr covers all total() values; a
// multi-channel matrix counts channels in cols.
bool saveCVMatFast(const char* path, const cv::Mat& matrix)
{
    File f(std::fopen(path, "wb"));
    if (!f) return false;
    cv::Mat values;
    matrix.convertTo(values, CV_32F);
    values = values.reshape(1, matrix.rows).clone();
    const uint32_t rows = uint32_t(values.rows), cols = uint32_t(values.cols);
    bool ok = writeAll(f.get(), &rows, 4) && writeAll(f.get(), &cols, 4) &&
              writeAll(f.get(), values.ptr<float>(), sizeof(float) * values.total());
    return finish(f) && ok;
}

bool saveMeanFast(const char* path, const cv::Mat& mean)
{
    File f(std::fopen(path, "wb"));
    if (!f) return false;
    cv::Mat values;
    mean.convertTo(values, CV_32F);
    // The clone gives continuous storage. The count is written in host byte order.
    values = values.clone();
    const uint32_t rows = uint32_t(values.rows);
    // The row count, then that many values (the first of each row).
    bool ok = writeAll(f.get(), &rows, 4);
    for (int r = 0; ok && r < values.rows; ++r) ok = writeAll(f.get(), values.ptr<float>(r), sizeof(float));
    return finish(f) && ok;
}
