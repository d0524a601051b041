// Quelix::HandleMap: an engine's map from opaque handle (the address of the
// object) to the shared pointer that keeps the object alive.
//
// Failures: Exception(AllocationCode) when asked to register nothing,
// Exception(InvalidCode) for a handle that is not in the map.
// Thread safety: every operation takes the map's lock; an object released by
// DestroyHandle or Clear goes after the lock is released.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>

namespace Quelix {

template <class Handle, class Pointer, class Exception, int InvalidCode, int AllocationCode> class HandleMap {
public:
    Handle AddSmartPointer(const Pointer& pointer)
    {
        if (!pointer) throw Exception(AllocationCode);
        Handle handle = reinterpret_cast<Handle>(pointer.get());
        std::lock_guard<std::mutex> hold(lock_);
        map_[handle] = pointer;
        return handle;
    }

    Pointer GetSmartPointer(Handle handle)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto at = map_.find(handle);
        if (at == map_.end()) throw Exception(InvalidCode);
        return at->second;
    }

    void DestroyHandle(Handle handle)
    {
        Pointer released;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto at = map_.find(handle);
            if (at == map_.end()) throw Exception(InvalidCode);
            released = std::move(at->second);
            map_.erase(at);
        }
    }

    bool Contains(Handle handle)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return map_.count(handle) != 0;
    }

    std::size_t Size()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return map_.size();
    }

    void Clear()
    {
        std::map<Handle, Pointer> released;
        std::lock_guard<std::mutex> hold(lock_);
        released.swap(map_);
    }

private:
    std::mutex lock_;
    std::map<Handle, Pointer> map_;
};

}  // namespace Quelix
