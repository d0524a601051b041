#include "core/VectorMath.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

double ScalarProduct(const double* x, const double* y, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += x[i] * y[i];
    return sum;
}

float ScalarProduct(const float* x, const float* y, int count)
{
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) sum += x[i] * y[i];
    return sum;
}

double ScalarProduct(const int* x, const double* y, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += static_cast<double>(x[i]) * y[i];
    return sum;
}

float ScalarProduct(const int* x, const float* y, int count)
{
    // Eight running sums, so that the compiler can keep them in one vector
    // register (a single sum is a chain of dependent additions it may not reorder).
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k) lane[k] += static_cast<float>(x[i + k]) * y[i + k];
    float sum = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    for (; i < count; ++i) sum += static_cast<float>(x[i]) * y[i];
    return sum;
}

int ScalarProduct(const short* x, const short* y, int count)
{
    // Unsigned arithmetic wraps exactly like the two's-complement sum; the loop is
    // simple enough for the compiler to vectorise.
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(x[i]) * static_cast<int32_t>(y[i]));
    return static_cast<int>(sum);
}

void FastProject(const double* matrix, const double* vector, double* out, int length, int rows)
{
    for (int i = 0; i < rows; ++i) {
        const double* row = matrix + static_cast<ptrdiff_t>(i) * length;
        double sum = 0.0;
        for (int j = 0; j < length; ++j) sum += row[j] * vector[j];
        out[i] = sum;
    }
}

void* aligned_malloc(size_t size, size_t alignment)
{
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(size + alignment + 8));
    if (!raw) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw) + 8;
    // The first multiple of `alignment` strictly beyond raw + 8 (a full alignment
    // further when raw + 8 is one); the 8 bytes before it keep the distance.
    uintptr_t aligned = (start + alignment) & ~(static_cast<uintptr_t>(alignment) - 1);
    uint64_t distance = aligned - reinterpret_cast<uintptr_t>(raw);
    std::memcpy(reinterpret_cast<unsigned char*>(aligned) - 8, &distance, sizeof distance);
    return reinterpret_cast<void*>(aligned);
}

void aligned_free(void* pointer)
{
    if (!pointer) return;
    uint64_t distance;
    std::memcpy(&distance, static_cast<unsigned char*>(pointer) - 8, sizeof distance);
    std::free(static_cast<unsigned char*>(pointer) - distance);
}
