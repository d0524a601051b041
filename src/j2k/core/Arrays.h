// Multi-dimensional arrays in the handle's tracked memory.
//
// An N-dimensional array (N = 2..7) is one pointer block per dimension except the
// last and one contiguous data block; indexing through every level reaches the
// element and rows of the last dimension lie back to back. The caller keeps the
// top pointer block. Allocation failures raise status 1.
#pragma once

#include <cstddef>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

// Null when any count is 0. A non-zero clear fills the data block with zeros.
void** Alloc2DInternal(j2k_env* env, size_t rows, size_t columns, size_t element, int clear);
void* Alloc3DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t element, int clear);
void* Alloc4DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t element, int clear);
void* Alloc5DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t d5, size_t element, int clear);
void* Alloc6DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t d5, size_t d6, size_t element,
                      int clear);
void* Alloc7DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t d5, size_t d6, size_t d7,
                      size_t element, int clear);
// Rows -border_rows .. rows + border_rows - 1 and columns likewise are valid.
void** Alloc2DOffsetInternal(j2k_env* env, size_t rows, size_t columns, size_t border_rows, size_t border_columns,
                             size_t element, int clear);

// Null arrays are ignored.
void Free2D(j2k_env* env, void* array);
void Free3D(j2k_env* env, void* array);
void Free4D(j2k_env* env, void* array);
void Free5D(j2k_env* env, void* array);
void Free6D(j2k_env* env, void* array);
void Free7D(j2k_env* env, void* array);
void Free2DOffset(j2k_env* env, void* array, size_t border_rows, size_t border_columns, size_t element);

}  // namespace qxj2k
