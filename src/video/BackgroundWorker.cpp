/*
 * Runs queued functions in order on one background thread. Append queues under the shared lock and
 * wakes the thread, which takes the whole pending queue at once and runs it outside the lock. The
 * destructor sets stop and wakes the thread, which ends after its current batch.
 */
#include "video/BackgroundWorker.h"

#include <vector>

#include "core/LoggingUtil.h"
#include "video/EngineThreads.h"

namespace Quelix {

BackgroundWorker::BackgroundWorker() : info_(std::make_shared<SharedInfo>())
{
    std::shared_ptr<SharedInfo> info = info_;
    // The lambda keeps its own reference to the shared info, so the queue, lock and flag outlive
    // this object when the destructor detaches on the worker's own thread.
    worker_ = ReusedThread([info] { BackgroundThread(info); });
    worker_id_ = worker_.get_id();
}

BackgroundWorker::~BackgroundWorker()
{
    info_->stop = true;
    {
        // Notifying under the lock means the notify cannot fall between the thread's check of stop
        // and the start of its wait.
        std::lock_guard<std::mutex> hold(info_->lock);
        info_->wake.notify_one();
    }
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
}

void BackgroundWorker::Append(std::function<void()> fn)
{
    std::lock_guard<std::mutex> hold(info_->lock);
    info_->pending.push_back(std::move(fn));
    info_->wake.notify_one();
}

void BackgroundWorker::BackgroundThread(std::shared_ptr<SharedInfo> info)
{
    VideoApi::EngineThreadScope scope;
    while (!info->stop) {
        std::deque<std::function<void()>> batch;
        {
            std::unique_lock<std::mutex> hold(info->lock);
            // Without a predicate a spurious wake just swaps out an empty queue and loops back.
            if (!info->stop && info->pending.empty()) info->wake.wait(hold);
            batch.swap(info->pending);
        }
        for (auto& fn : batch) {
            try {
                if (fn) fn();
            } catch (...) {
                try {
                    LoggingUtil::WriteCurrentException("qx_video", "BackgroundWorker job");
                } catch (...) {}
            }
        }
    }
}

}  // namespace Quelix
