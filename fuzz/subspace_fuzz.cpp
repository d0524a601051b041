// Feeds arbitrary bytes to the subspace model readers (float64 and float32, with
// and without the mean block) and projects with whatever model they accept.
#include "features/SubSpaceDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool readMean = data[0] & 1;
    const uint8_t* block = data + 1;
    const size_t length = size - 1;
    std::vector<uint8_t> copy(block, block + length);  // a block of exactly this length
    const void* p = copy.empty() ? static_cast<const void*>(data) : copy.data();

    AutoIObjectPtr<SubSpaceDescriptor> model(subSpaceFromMemoryBuffer(p, length));
    // A model of no pairs may announce any vector size; project only inputs a
    // caller could hold.
    if (model && model->getEigenVectorSize() % 2 == 0 && model->getEigenVectorSize() <= (1u << 20)) {
        std::vector<double> x(model->getEigenVectorSize(), 1.0), out(model->getEigenPairsCount());
        model->project(x.data(), out.data());
    }
    SharedIObjectPtr<SubSpaceDescriptorFast> fast = subSpaceFastFromMemoryBuffer(p, length, readMean);
    if (fast.get() && fast->getEigenVectorSize() <= (1u << 20)) {
        std::vector<float> x(fast->getEigenVectorSize(), 1.0f), out(fast->getEigenPairsCount());
        fast->setUseMean(readMean);
        fast->setWhite(true);
        fast->project(x.data(), out.data());
    }
    return 0;
}
