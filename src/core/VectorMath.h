// Small numeric kernels: dot products, a matrix-vector projection and aligned
// allocation. Floating sums are added strictly in index order.
#pragma once

#include <cstddef>

double ScalarProduct(const double* x, const double* y, int count);
float ScalarProduct(const float* x, const float* y, int count);
double ScalarProduct(const int* x, const double* y, int count);
float ScalarProduct(const int* x, const float* y, int count);
// The same sums as the int form above, bit for bit, over other layouts of the
// same integer values: bytes, or a grid of runs of eight ints (rows x columns
// runs, row by row; the run of row r, column c starts at base + r x rowStep +
// c x columnStep and holds values 8 (r x columns + c) .. + 7 of the vector that
// y weighs). Processors with AVX2 take eight lanes at a time.
float ScalarProduct(const unsigned char* x, const float* y, int count);
float ScalarProductOfGrid8(const int* base, int columns, int rows, ptrdiff_t columnStep, ptrdiff_t rowStep,
                           const float* y);
// The grid of runs of eight with byte values (steps in bytes).
float ScalarProductOfGrid8(const unsigned char* base, int columns, int rows, ptrdiff_t columnStep, ptrdiff_t rowStep,
                           const float* y);
// Lets the forms above use AVX2 where the processor has it (the default) or
// not, so that tests reach both; returns the previous setting. Not thread-safe.
bool AllowVectorMathAvx2(bool allowed);
// Products and sum in 32-bit integers with wrap-around.
int ScalarProduct(const short* x, const short* y, int count);

// out[i] = sum_j matrix[i*length + j] * vector[j] for i < rows.
void FastProject(const double* matrix, const double* vector, double* out, int length, int rows);

// A block of `size` bytes at a multiple of `alignment` (a power of two); release it
// with aligned_free (which ignores a null pointer).
void* aligned_malloc(size_t size, size_t alignment);
void aligned_free(void* pointer);
