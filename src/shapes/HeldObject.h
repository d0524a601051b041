// Owned-object slots of the shape-model classes: reading an empty slot is an
// error the caller can catch, and a setter releases the old object unless it is
// the one handed in again.
#pragma once

#include "core/IObject.h"

#include <stdexcept>

namespace shapes_detail {
template <class T> T& held(T* object)
{
    if (!object) throw std::invalid_argument("Invalid null pointer dereferentiation");
    return *object;
}

// Takes `fresh` over in place of `slot`'s object.
template <class T, class U> void replace(T*& slot, AutoIObjectPtr<U>& fresh)
{
    U* object = fresh.release();
    if (slot != object && slot) slot->destroy();
    slot = object;
}
}  // namespace shapes_detail
