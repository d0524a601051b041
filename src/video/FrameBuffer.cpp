/*
 * Implements the one-slot frame hand-over: writers fill or replace the slot under the lock, the
 * reader blocks until a frame or a wake-up arrives, and the calls that empty the slot return what
 * they dropped.
 */
#include "video/FrameBuffer.h"

namespace Quelix {
namespace VideoApi {

std::shared_ptr<Frame> FrameBuffer::Write(std::shared_ptr<Frame>& frame)
{
    std::shared_ptr<Frame> dropped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // An unread capture frame stays put; the null return, with frame left untouched, tells the
        // caller its frame was refused.
        if (slot_ && !slot_->preview) return dropped;
        dropped = std::move(slot_);
        slot_ = std::move(frame);
        frame.reset();
        condition_.notify_one();
    }
    return dropped;
}

void FrameBuffer::Read(std::shared_ptr<Frame>& frame)
{
    std::unique_lock<std::mutex> hold(lock_);
    condition_.wait(hold, [this] { return slot_ || wake_; });
    // Clearing the flag here means one Wakeup lets only one Read return early.
    wake_ = false;
    frame = std::move(slot_);
    slot_.reset();
}

std::shared_ptr<Frame> FrameBuffer::Wakeup()
{
    std::shared_ptr<Frame> dropped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        wake_ = true;
        dropped = std::move(slot_);
        slot_.reset();
        condition_.notify_all();
    }
    return dropped;
}

std::shared_ptr<Frame> FrameBuffer::Clear()
{
    std::lock_guard<std::mutex> hold(lock_);
    std::shared_ptr<Frame> dropped = std::move(slot_);
    slot_.reset();
    return dropped;
}

}  // namespace VideoApi
}  // namespace Quelix
