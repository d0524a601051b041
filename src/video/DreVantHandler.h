// Quelix::VideoApi::DreVantHandler: the one-slot hand-over of analysed frames to
// an algorithm or to the results thread. The newest wrapper wins: a wrapper
// that arrives before the previous one was read replaces it.
//
// Thread safety: every operation takes the hand-over's lock; one writer (the
// face-analysis thread), one reader (the owner's thread).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "video/DreVantWrapper.h"

namespace Quelix {
namespace VideoApi {

class DreVantHandler {
public:
    // Puts the wrapper in the slot and wakes one reader; returns the unread
    // wrapper it replaced (null when none).
    std::shared_ptr<DreVantWrapper> Write(std::shared_ptr<DreVantWrapper> wrapper);
    // Waits while the slot is empty and no wake-up is pending; clears the
    // wake-up and returns the slot's wrapper (null after a bare wake-up).
    std::shared_ptr<DreVantWrapper> Read();
    // Sets the wake-up and wakes one reader.
    void Wakeup();

private:
    std::shared_ptr<DreVantWrapper> slot_;
    std::mutex lock_;
    std::condition_variable condition_;
    bool wake_ = false;
};

}  // namespace VideoApi
}  // namespace Quelix
