/*
 * Builds arrays of 2 to 7 dimensions as one data block reached through n - 1 tables of pointers,
 * so callers index them as a[i][j][k]. Sizes are multiplied with overflow checks that end in
 * ErrorExit with the memory status, and any zero dimension or element size gives null. Freeing
 * follows the first pointer of each level back to each block, so an array goes to the Free
 * function of its own rank; offset arrays go to Free2DOffset with the same borders and element
 * size.
 */
#include "j2k/core/Arrays.h"

#include <cstring>

namespace qxj2k {

namespace {

// Returns a * b, or calls ErrorExit when the product would exceed SIZE_MAX.
size_t checked_mul(j2k_env* env, size_t a, size_t b)
{
    if (a != 0 && b > SIZE_MAX / a) ErrorExit(env, QX_J2K_E_MEMORY);
    return a * b;
}

// dims[0..n-1]; n - 1 pointer levels, then the data block.
void* alloc_nd(j2k_env* env, const size_t* dims, int n, size_t element, int clear)
{
    for (int i = 0; i < n; ++i)
        if (dims[i] == 0) return nullptr;
    if (element == 0) return nullptr;
    size_t total = 1;
    for (int i = 0; i < n; ++i) total = checked_mul(env, total, dims[i]);
    size_t bytes = checked_mul(env, total, element);

    void** levels[7] = {};
    unsigned char* data = nullptr;
    size_t count = 1;
    try {
        // Level l holds dims[0] x ... x dims[l] pointers: dims {2, 3, 4} give 2 pointers, then 6.
        for (int l = 0; l < n - 1; ++l) {
            count *= dims[l];
            levels[l] = static_cast<void**>(SafeMallocInternal(env, checked_mul(env, count, sizeof(void*))));
        }
        data = static_cast<unsigned char*>(clear ? SafeCallocInternal(env, bytes) : SafeMallocInternal(env, bytes));
    } catch (...) {
        // The pointer tables made before a refused size stay on the handle
        // otherwise, until it is destroyed.
        for (int l = n - 2; l >= 0; --l)
            if (levels[l]) SafeFreeInternal(env, levels[l]);
        throw;
    }
    // With dims {2, 3, 4}, levels[0][1] = &levels[1][3] and levels[1][5] = data + 20 x element.
    count = 1;
    for (int l = 0; l < n - 1; ++l) {
        count *= dims[l];
        size_t fan = dims[l + 1];
        for (size_t k = 0; k < count; ++k) {
            if (l + 1 < n - 1)
                levels[l][k] = &levels[l + 1][k * fan];
            else
                levels[l][k] = data + k * fan * element;
        }
    }
    return levels[0];
}

void free_nd(j2k_env* env, void* array, int n)
{
    if (!array) return;
    void* blocks[8] = {};
    void* p = array;
    int found = 0;
    for (int l = 0; l < n && p; ++l) {
        blocks[found++] = p;
        // Entry 0 of each level points to the start of the next block, so this chain finds every
        // allocation; the last one found is the data block.
        p = (l < n - 1) ? static_cast<void**>(p)[0] : nullptr;
    }
    for (int i = found - 1; i >= 0; --i) SafeFreeInternal(env, blocks[i]);
}

}  // namespace

void** Alloc2DInternal(j2k_env* env, size_t rows, size_t columns, size_t element, int clear)
{
    size_t d[] = {rows, columns};
    return static_cast<void**>(alloc_nd(env, d, 2, element, clear));
}
void* Alloc3DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t element, int clear)
{
    size_t d[] = {d1, d2, d3};
    return alloc_nd(env, d, 3, element, clear);
}
void* Alloc4DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t element, int clear)
{
    size_t d[] = {d1, d2, d3, d4};
    return alloc_nd(env, d, 4, element, clear);
}
void* Alloc5DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t d5, size_t element, int clear)
{
    size_t d[] = {d1, d2, d3, d4, d5};
    return alloc_nd(env, d, 5, element, clear);
}
void* Alloc6DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t d5, size_t d6, size_t element,
                      int clear)
{
    size_t d[] = {d1, d2, d3, d4, d5, d6};
    return alloc_nd(env, d, 6, element, clear);
}
void* Alloc7DInternal(j2k_env* env, size_t d1, size_t d2, size_t d3, size_t d4, size_t d5, size_t d6, size_t d7,
                      size_t element, int clear)
{
    size_t d[] = {d1, d2, d3, d4, d5, d6, d7};
    return alloc_nd(env, d, 7, element, clear);
}

void Free2D(j2k_env* env, void* array) { free_nd(env, array, 2); }
void Free3D(j2k_env* env, void* array) { free_nd(env, array, 3); }
void Free4D(j2k_env* env, void* array) { free_nd(env, array, 4); }
void Free5D(j2k_env* env, void* array) { free_nd(env, array, 5); }
void Free6D(j2k_env* env, void* array) { free_nd(env, array, 6); }
void Free7D(j2k_env* env, void* array) { free_nd(env, array, 7); }

void** Alloc2DOffsetInternal(j2k_env* env, size_t rows, size_t columns, size_t border_rows, size_t border_columns,
                             size_t element, int clear)
{
    size_t total_rows = rows + 2 * border_rows;
    size_t total_columns = columns + 2 * border_columns;
    void** table = Alloc2DInternal(env, total_rows, total_columns, element, clear);
    if (!table) return nullptr;
    // Moves each row pointer past the left border, so column -border_columns is the first byte of
    // the row.
    for (size_t r = 0; r < total_rows; ++r) table[r] = static_cast<unsigned char*>(table[r]) + border_columns * element;
    // Row -border_rows of the returned table is the first row allocated.
    return table + border_rows;
}

void Free2DOffset(j2k_env* env, void* array, size_t border_rows, size_t border_columns, size_t element)
{
    if (!array) return;
    void** table = static_cast<void**>(array) - border_rows;
    // Undoes the row shift to reach the data block's start; border_columns and element must match
    // the allocation.
    SafeFreeInternal(env, static_cast<unsigned char*>(table[0]) - border_columns * element);
    SafeFreeInternal(env, table);
}

}  // namespace qxj2k
