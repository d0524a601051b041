// Quelix::VideoApi::FrameBuffer: the one-slot hand-over of frames from a camera
// to its face-analysis thread. A newer frame replaces an unread preview frame;
// an unread capture frame is never replaced (the writer keeps its frame).
//
// Thread safety: every operation takes the buffer's lock; any number of
// writers, one reader. Operations that drop an unread frame return it, so that
// the caller can tell whoever waits for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "video/Frame.h"

namespace Quelix {
namespace VideoApi {

class FrameBuffer {
public:
    // Slot empty or holding a preview frame: frame moves into the slot (frame
    // becomes null) and one reader is woken; the replaced frame is returned.
    // Slot holding a capture frame: nothing happens, frame keeps its frame.
    std::shared_ptr<Frame> Write(std::shared_ptr<Frame>& frame);
    // Waits while the slot is empty and no wake-up is pending; then clears the
    // wake-up and moves the slot (possibly null) into frame.
    void Read(std::shared_ptr<Frame>& frame);
    // Sets the wake-up, empties the slot and wakes every reader.
    std::shared_ptr<Frame> Wakeup();
    // Empties the slot; wakes nobody.
    std::shared_ptr<Frame> Clear();

private:
    bool wake_ = false;
    std::mutex lock_;
    std::shared_ptr<Frame> slot_;
    std::condition_variable condition_;
};

}  // namespace VideoApi
}  // namespace Quelix
