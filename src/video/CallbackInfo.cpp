/*
 * Run records the calling thread's id in active_ under lock_ before calling the engine, and Leave
 * removes it and wakes idle_. Invalidate clears valid_, then waits until only ids of its own
 * thread remain, so a callback that invalidates its own link does not wait on itself.
 */
#include "video/CallbackInfo.h"

#include <algorithm>

#include "video/Video.h"

namespace Quelix {
namespace VideoApi {

bool CallbackInfo::Run(const std::function<void(Video&)>& fn)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!valid_) return false;
        active_.push_back(std::this_thread::get_id());
    }
    try {
        fn(*engine_);
    } catch (...) {
        // Leave runs before the rethrow so that a throwing fn cannot leave its id behind and block
        // Invalidate forever.
        Leave();
        throw;
    }
    Leave();
    return true;
}

void CallbackInfo::Leave()
{
    std::lock_guard<std::mutex> hold(lock_);
    auto at = std::find(active_.begin(), active_.end(), std::this_thread::get_id());
    if (at != active_.end()) active_.erase(at);
    idle_.notify_all();
}

void CallbackInfo::Invalidate()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(lock_);
    valid_ = false;
    idle_.wait(hold, [&] {
        return std::all_of(active_.begin(), active_.end(), [&](const std::thread::id& id) { return id == self; });
    });
}

bool CallbackInfo::IsValid()
{
    std::lock_guard<std::mutex> hold(lock_);
    return valid_;
}

void DiscardResults(const AnalysisResultsPtr& results)
{
    if (!results) return;
    std::shared_ptr<CallbackInfo> origin = results->origin();
    if (!origin) return;
    origin->Run([&](Video& engine) { engine.DiscardResults(results.get()); });
}

}  // namespace VideoApi
}  // namespace Quelix
