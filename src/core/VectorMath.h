// Small numeric kernels: dot products, a matrix-vector projection and aligned
// allocation. Floating sums are added strictly in index order.
#pragma once

#include <cstddef>

double ScalarProduct(const double* x, const double* y, int count);
float ScalarProduct(const float* x, const float* y, int count);
double ScalarProduct(const int* x, const double* y, int count);
float ScalarProduct(const int* x, const float* y, int count);
// The same sums as the int form above, bit for bit, over other layouts of the
// same integer values: bytes, or `runs` runs of eight ints (run r holds values
// 8r .. 8r + 7; y holds 8 x runs values).
float ScalarProduct(const unsigned char* x, const float* y, int count);
float ScalarProductOfRuns8(const int* const* runs, int count, const float* y);
// Products and sum in 32-bit integers with wrap-around.
int ScalarProduct(const short* x, const short* y, int count);

// out[i] = sum_j matrix[i*length + j] * vector[j] for i < rows.
void FastProject(const double* matrix, const double* vector, double* out, int length, int rows);

// A block of `size` bytes at a multiple of `alignment` (a power of two); release it
// with aligned_free (which ignores a null pointer).
void* aligned_malloc(size_t size, size_t alignment);
void aligned_free(void* pointer);
