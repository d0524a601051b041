// Growable array of plain values (numbers and plain records), copied bitwise.
// Storage grows in fixed steps of 250 elements and never shrinks; new elements are
// all-zero.
#pragma once

#include "core/IObject.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

template <class T> class Array : public ICloneable {
    static_assert(std::is_trivially_copyable<T>::value, "Array holds plain values only");

public:
    static Array* create() { return new Array(); }
    void destroy() override { delete this; }

    // The growth step is fixed at 250 here and is kept through copies.
    Array() : data(nullptr), capacity(0), count(0), growth(250) {}
    Array(const Array& other) : data(nullptr), capacity(0), count(0), growth(other.growth) { copyFrom(other); }
    Array& operator=(const Array& other)
    {
        // The new storage is allocated before the old storage is released. If allocation throws,
        // this array is left unchanged.
        if (this != &other) {
            T* fresh = allocate(other.capacity);
            // Only the first count elements are copied; the rest of the fresh storage stays zero.
            if (other.count) std::memcpy(static_cast<void*>(fresh), other.data, other.count * sizeof(T));
            delete[] data;
            data = fresh;
            capacity = other.capacity;
            count = other.count;
            growth = other.growth;
        }
        return *this;
    }
    ~Array() override { delete[] data; }

    Array* clone() const override { return new Array(*this); }

    // Frees the old storage and makes exactly n all-zero elements.
    void recreate(uint32_t n)
    {
        // With n == 0, data becomes null while capacity and count are 0.
        T* fresh = allocate(n);
        delete[] data;
        data = fresh;
        capacity = n;
        count = n;
    }

    void add(const T& value)
    {
        // Growth happens only when the storage is full. For example, at count 250 and capacity 250
        // the capacity becomes 500.
        if (count == capacity) grow();
        std::memcpy(static_cast<void*>(&data[count]), &value, sizeof(T));
        ++count;
    }

    uint32_t getCount() const { return count; }
    uint32_t getCapacity() const { return capacity; }
    // There is no bounds check; i must be below getCount().
    T& operator[](uint32_t i) { return data[i]; }
    const T& operator[](uint32_t i) const { return data[i]; }

    // Sets the count to 0; storage kept.
    void clear() { count = 0; }

private:
    static T* allocate(uint32_t n)
    {
        if (n == 0) return nullptr;
        // The memset zeroes the bytes even for types whose new T[n] leaves them undefined.
        T* p = new T[n];
        std::memset(static_cast<void*>(p), 0, n * sizeof(T));
        return p;
    }
    void copyFrom(const Array& other)
    {
        data = allocate(other.capacity);
        capacity = other.capacity;
        count = other.count;
        if (count) std::memcpy(static_cast<void*>(data), other.data, count * sizeof(T));
    }
    void grow()
    {
        uint32_t newCapacity = capacity + growth;
        T* fresh = allocate(newCapacity);
        if (count) std::memcpy(static_cast<void*>(fresh), data, count * sizeof(T));
        delete[] data;
        data = fresh;
        capacity = newCapacity;
    }

    T* data;
    uint32_t capacity;
    uint32_t count;
    uint32_t growth;
};
