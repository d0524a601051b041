// Growable tables of the field boxes (tracked memory of the box library).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "j2k/jpx/JpxBox.h"
#include "j2k/jpx/JpxEnv.h"

namespace qxj2k {

template <class T> struct jpx_table {
    T* items;
    uint64_t count;
};

// Resizes to n entries; new entries are cleared. A table grows into the spare
// entries of its block and, when they run out, to twice its count at least, so
// that appending one entry at a time (a box read entry by entry) stays linear.
template <class T> void jpx_table_resize(jpx_env* env, jpx_table<T>& t, uint64_t n)
{
    if (n == t.count) return;
    if (n > SIZE_MAX / sizeof(T)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    if (n > t.count && t.items && n * sizeof(T) <= tracked_header(t.items)->size) {
        std::memset(static_cast<void*>(t.items + t.count), 0, static_cast<size_t>((n - t.count) * sizeof(T)));
        t.count = n;
        return;
    }
    uint64_t entries = n;
    if (n > t.count && t.count > 0 && t.count <= SIZE_MAX / sizeof(T) / 2) entries = std::max(n, 2 * t.count);
    T* items = static_cast<T*>(JPX_SafeReallocInternal(env, t.items, static_cast<size_t>(entries * sizeof(T))));
    if (n > t.count)
        std::memset(static_cast<void*>(items + t.count), 0, static_cast<size_t>((n - t.count) * sizeof(T)));
    t.items = items;
    t.count = n;
}

template <class T> void jpx_table_free(jpx_env* env, jpx_table<T>& t)
{
    if (t.items) JPX_SafeFreeInternal(env, t.items);
    t.items = nullptr;
    t.count = 0;
}

// The entry a setter writes: index below the count replaces, any other appends one
// cleared entry at the end.
template <class T> T* jpx_table_entry_for_set(jpx_env* env, jpx_table<T>& t, uint64_t index)
{
    if (index < t.count) return &t.items[index];
    jpx_table_resize(env, t, t.count + 1);
    return &t.items[t.count - 1];
}

// A table field's buffer setter: the whole table replaced by count entries of its
// own width (at most max_count), the old one kept on a refused call.
template <class T>
int jpx_table_set_buffer(jpx_env* env, jpx_table<T>& t, uint64_t count, uint64_t width, const uint8_t* src,
                         uint64_t max_count)
{
    if (width != sizeof(T) || count > max_count || (count && !src)) return JPX_E_INVALID_ARGUMENT;
    jpx_table<T> fresh{nullptr, 0};
    jpx_table_resize(env, fresh, count);
    if (count) std::memcpy(static_cast<void*>(fresh.items), src, static_cast<size_t>(count * sizeof(T)));
    jpx_table_free(env, t);
    t = fresh;
    return 0;
}

// A table field's buffer getter (the rule of jpx_buffer_get).
template <class T>
int jpx_table_get_buffer(jpx_env* env, const jpx_table<T>& t, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    return jpx_buffer_get(env, reinterpret_cast<const uint8_t*>(t.items), t.count, sizeof(T), count, width, buffer);
}

// Byte buffers held by field boxes (ICC profile, vendor data).
struct jpx_bytes {
    uint8_t* data;
    uint64_t length;
};

inline void jpx_bytes_set(jpx_env* env, jpx_bytes& b, const uint8_t* source, uint64_t length)
{
    uint8_t* copy = nullptr;
    if (length) {
        if (length > SIZE_MAX) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
        copy = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(length)));
        std::memcpy(copy, source, static_cast<size_t>(length));
    }
    if (b.data) JPX_SafeFreeInternal(env, b.data);
    b.data = copy;
    b.length = length;
}

inline void jpx_bytes_free(jpx_env* env, jpx_bytes& b)
{
    if (b.data) JPX_SafeFreeInternal(env, b.data);
    b.data = nullptr;
    b.length = 0;
}

}  // namespace qxj2k
