// Values that several threads share, each guarded by a lock of its own.
//
// QxAtomic<T>: one value; get() copies it, set() replaces it, mutate() changes it
// in place, each as one step under the value's lock.
// QxAtomicArray<T>: an optional array kept in a QxAtomic (absent is not empty);
// append and removeFirst are one step each; last() is the front (oldest) element.
//
// Thread safety: every operation may run on any thread; operations of one object
// run one at a time; a mutate() transformation must not call the same object.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Lumivex {

template <class T> class QxAtomic {
public:
    explicit QxAtomic(T initial = T()) : value_(std::move(initial)) {}
    QxAtomic(const QxAtomic&) = delete;
    QxAtomic& operator=(const QxAtomic&) = delete;

    T get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void set(T value)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(value_, value);
        }
        // `value` now holds the previous value, which ends outside the lock.
    }
    template <class F> void mutate(F&& transform)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transform(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

template <class T> class QxAtomicArray {
public:
    explicit QxAtomicArray(std::optional<std::vector<T>> initial = std::nullopt) { array_.set(std::move(initial)); }

    void append(T element)
    {
        array_.mutate([&](std::optional<std::vector<T>>& array) {
            if (array) array->push_back(std::move(element));
        });
    }
    void removeFirst()
    {
        array_.mutate([](std::optional<std::vector<T>>& array) {
            if (array && !array->empty()) array->erase(array->begin());
        });
    }
    // The element at index 0 (the oldest), or none.
    std::optional<T> last() const
    {
        std::optional<std::vector<T>> array = array_.get();
        if (!array || array->empty()) return std::nullopt;
        return array->front();
    }
    std::optional<std::vector<T>> get() const { return array_.get(); }
    void set(std::optional<std::vector<T>> array) { array_.set(std::move(array)); }

private:
    QxAtomic<std::optional<std::vector<T>>> array_;
};

}  // namespace Lumivex
