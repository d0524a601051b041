// The class registry of live owning wrappers (Drevant::instances,
// Video::instances, Scoring::instances): object id -> strong reference, so that a
// registered wrapper lives until its dispose(). Ids come from one sequence per
// registry: 1 for the first wrapper, one more for each later one.
//
// Thread safety: every operation takes the registry's lock; the video engine's
// threads look wrappers up while other threads create and dispose them.
#pragma once

#include "Lumivex/QxCounter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Lumivex {

template <class T> class Registry {
public:
    int64_t nextId() { return sequence_.incrementAndGet(); }
    void insert(int64_t id, std::shared_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        objects_[id] = std::move(object);
    }
    // Returns the removed reference, so that the object may end outside the lock.
    std::shared_ptr<T> remove(int64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(id);
        if (it == objects_.end()) return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }
    std::shared_ptr<T> find(int64_t id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr : it->second;
    }
    bool contains(int64_t id) const { return find(id) != nullptr; }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return objects_.size();
    }

private:
    QxCounter sequence_;
    mutable std::mutex mutex_;
    std::map<int64_t, std::shared_ptr<T>> objects_;
};

}  // namespace Lumivex
