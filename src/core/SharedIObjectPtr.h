// Shared ownership of an IObject: a Boost shared pointer whose deleter calls
// destroy(). The reference count changes atomically.
#pragma once

#include "core/IObject.h"

#include <boost/shared_ptr.hpp>

template <class T> class SharedIObjectPtr : public boost::shared_ptr<T> {
public:
    struct IObjectDeleter {
        void operator()(T* object) const
        {
            if (object) object->destroy();
        }
    };

    SharedIObjectPtr() noexcept {}
    explicit SharedIObjectPtr(T* object) : boost::shared_ptr<T>(object, IObjectDeleter()) {}
    explicit SharedIObjectPtr(AutoIObjectPtr<T> object)
        : boost::shared_ptr<T>(object.release(), IObjectDeleter())  // on bad_alloc the deleter runs
    {}
};
