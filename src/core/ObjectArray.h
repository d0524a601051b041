// Owning, growable arrays of object pointers. Storage grows in fixed steps of 250
// slots and never shrinks; clear() keeps it.
#pragma once

#include "core/IObject.h"

#include <cstdint>
#include <new>

template <class T> class ObjectArray : public IObject {
public:
    static ObjectArray* create() { return new ObjectArray(); }
    void destroy() override { delete this; }

    ObjectArray() : items(nullptr), capacity(0), count(0), growth(250) {}
    ObjectArray(const ObjectArray&) = delete;
    ObjectArray& operator=(const ObjectArray&) = delete;
    ~ObjectArray() override { release(); }

    // Takes the object over and appends it. If growing fails the object is
    // destroyed, the array keeps its contents and std::bad_alloc propagates.
    void add(T* object)
    {
        if (count == capacity) {
            try {
                grow();
            } catch (...) {
                if (object) object->destroy();
                throw;
            }
        }
        items[count++] = object;
    }
    void add(AutoIObjectPtr<T> object) { add(object.release()); }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value && !std::is_same<U, T>::value>>
    void add(AutoIObjectPtr<U> object)
    {
        add(static_cast<T*>(object.release()));
    }

    uint32_t getCount() const { return count; }
    uint32_t getCapacity() const { return capacity; }

    T* operator[](uint32_t i) const { return items[i]; }

    T* front() const
    {
        RUNTIME_ASSERT_DESC(count > 0, "ObjectArray::front - the array is empty");
        return items[0];
    }
    T* last() const
    {
        RUNTIME_ASSERT_DESC(count > 0, "ObjectArray::last - the array is empty");
        return items[count - 1];
    }

    // Destroys every held object in order; storage is kept.
    void clear()
    {
        for (uint32_t i = 0; i < count; ++i) {
            T* object = items[i];
            items[i] = nullptr;
            if (object) object->destroy();
        }
        count = 0;
    }

protected:
    void release()
    {
        clear();
        delete[] items;
        items = nullptr;
        capacity = 0;
    }

    void grow()
    {
        uint32_t newCapacity = capacity + growth;
        T** fresh = new T*[newCapacity]();
        for (uint32_t i = 0; i < count; ++i) fresh[i] = items[i];
        delete[] items;
        items = fresh;
        capacity = newCapacity;
    }

    T** items;
    uint32_t capacity;
    uint32_t count;
    uint32_t growth;
};

// The same array, whose clone() clones every item (items must be ICloneable and
// their clone() must return an object of T's family).
template <class T> class CloneableObjectArray : public ObjectArray<T>, public ICloneable {
public:
    static CloneableObjectArray* create() { return new CloneableObjectArray(); }
    void destroy() override { delete this; }

    CloneableObjectArray() {}
    CloneableObjectArray(const CloneableObjectArray& other) : ObjectArray<T>(), ICloneable() { copyFrom(other); }
    CloneableObjectArray& operator=(const CloneableObjectArray& other)
    {
        if (this != &other) {
            this->release();
            copyFrom(other);
        }
        return *this;
    }

    CloneableObjectArray* clone() const override { return new CloneableObjectArray(*this); }

private:
    static T* cloneItem(const T* item) { return item ? static_cast<T*>(item->clone()) : nullptr; }

    // Gives this (empty) array the source's capacity and a clone of every item.
    void copyFrom(const CloneableObjectArray& other)
    {
        this->growth = 250;
        if (other.capacity > 0) {
            this->items = new T*[other.capacity]();
            this->capacity = other.capacity;
        }
        try {
            for (uint32_t i = 0; i < other.count; ++i) this->add(cloneItem(other.items[i]));
        } catch (...) {
            this->release();
            throw;
        }
    }
};
