/*
 * Passes analysed-frame wrappers between threads through one locked slot: Write replaces, Read
 * waits and empties, and Wakeup lets a waiting Read return without a wrapper.
 */
#include "video/DreVantHandler.h"

namespace Quelix {
namespace VideoApi {

std::shared_ptr<DreVantWrapper> DreVantHandler::Write(std::shared_ptr<DreVantWrapper> wrapper)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::shared_ptr<DreVantWrapper> dropped = std::move(slot_);
    slot_ = std::move(wrapper);
    condition_.notify_one();
    return dropped;
}

std::shared_ptr<DreVantWrapper> DreVantHandler::Read()
{
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate covers spurious wake-ups and a Write or Wakeup that came before the wait.
    condition_.wait(hold, [this] { return slot_ || wake_; });
    wake_ = false;
    std::shared_ptr<DreVantWrapper> wrapper = std::move(slot_);
    slot_.reset();
    return wrapper;
}

void DreVantHandler::Wakeup()
{
    std::lock_guard<std::mutex> hold(lock_);
    wake_ = true;
    condition_.notify_one();
}

}  // namespace VideoApi
}  // namespace Quelix
