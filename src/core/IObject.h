// Object model of every model class: objects are made on the heap by a static
// create(), released by their own destroy(), copied (where they can be) by clone(),
// and owned by exactly one owner at a time through the pointers below.
#pragma once

#include "core/RuntimeAssert.h"

#include <type_traits>
#include <utility>

class IObject {
public:
    // Releases the object: runs its destructor and frees its memory. Every
    // concrete class implements it as `delete this`.
    virtual void destroy() = 0;
    virtual ~IObject() {}
};

class ICloneable : public IObject {
public:
    // A new, independent (deep) copy; the caller owns it.
    virtual ICloneable* clone() const = 0;
};

// Owns zero or one object. Copying or assigning transfers the object (the source
// becomes empty). This is the form in which objects are handed into setters and
// containers: the callee takes the object over.
template <class T> class AutoIObjectPtr {
public:
    explicit AutoIObjectPtr(T* object = nullptr) noexcept : object_(object) {}
    AutoIObjectPtr(AutoIObjectPtr& other) noexcept : object_(other.release()) {}
    AutoIObjectPtr(AutoIObjectPtr&& other) noexcept : object_(other.release()) {}
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    AutoIObjectPtr(AutoIObjectPtr<U>& other) noexcept : object_(other.release())
    {}
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    AutoIObjectPtr(AutoIObjectPtr<U>&& other) noexcept : object_(other.release())
    {}
    ~AutoIObjectPtr() { reset(); }

    AutoIObjectPtr& operator=(AutoIObjectPtr& other)
    {
        reset(other.release());
        return *this;
    }
    AutoIObjectPtr& operator=(AutoIObjectPtr&& other)
    {
        reset(other.release());
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    AutoIObjectPtr& operator=(AutoIObjectPtr<U>& other)
    {
        reset(other.release());
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    AutoIObjectPtr& operator=(AutoIObjectPtr<U>&& other)
    {
        reset(other.release());
        return *this;
    }

    T& operator*() const
    {
        RUNTIME_ASSERT_DESC(object_ != nullptr, "Invalid null pointer dereferentiation");
        return *object_;
    }
    T* operator->() const
    {
        RUNTIME_ASSERT_DESC(object_ != nullptr, "Invalid null pointer dereferentiation");
        return object_;
    }
    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the object up without destroying it; the caller owns it.
    T* release() noexcept
    {
        T* object = object_;
        object_ = nullptr;
        return object;
    }
    // Takes `object` over; destroys the one held before unless it is the same.
    void reset(T* object = nullptr)
    {
        if (object == object_) return;
        T* old = object_;
        object_ = object;
        if (old) old->destroy();
    }

private:
    T* object_;
};

// Owns exactly one object, given at construction, and destroys it at the end of
// its life. Not copyable.
template <class T> class ScopedIObjectPtr {
public:
    explicit ScopedIObjectPtr(T* object) noexcept : object_(object) {}
    explicit ScopedIObjectPtr(AutoIObjectPtr<T> object) noexcept : object_(object.release()) {}
    ScopedIObjectPtr(const ScopedIObjectPtr&) = delete;
    ScopedIObjectPtr& operator=(const ScopedIObjectPtr&) = delete;
    ~ScopedIObjectPtr()
    {
        if (object_) object_->destroy();
    }

    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }
    T* get() const noexcept { return object_; }

private:
    T* object_;
};
