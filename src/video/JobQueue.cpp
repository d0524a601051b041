/*
 * Runs queued jobs on a pool of workers that share one SharedInfo. QueueJob wraps each job so its
 * promise gets either a value or the exception, and workers pop jobs in order under the shared
 * lock. Stop raises the flag, wakes every worker and joins them. Each worker holds its own share
 * of SharedInfo, so a detached worker keeps the state alive after the queue is gone.
 */
#include "video/JobQueue.h"

#include <exception>
#include <string>

#include "core/LoggingUtil.h"
#include "video/EngineThreads.h"

namespace Quelix {

namespace {

void logFailedJob(const char* where)
{
    try {
        LoggingUtil::WriteCurrentException("qx_video", where);
    } catch (...) {}
}

}  // namespace

JobQueue::JobQueue(unsigned threads, bool bounded, uint32_t bound)
    : info_(std::make_shared<SharedInfo>()), bounded_(bounded), bound_(bound)
{
    // hardware_concurrency may return 0 when the count is unknown, hence the fallback to a single
    // worker.
    if (threads == 0) threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    try {
        for (unsigned i = 0; i < threads; ++i) {
            std::shared_ptr<SharedInfo> info = info_;
            workers_.emplace_back([info] { BackgroundThread(info); });
        }
    } catch (...) {
        // Stops and joins the workers already started before the exception passes on, since no
        // destructor runs for an object whose constructor threw.
        Stop();
        throw;
    }
}

JobQueue::~JobQueue() { Stop(); }

void JobQueue::Stop()
{
    info_->stop = true;
    {
        std::lock_guard<std::mutex> hold(info_->lock);
        info_->wake.notify_all();
    }
    for (ReusedThread& worker : workers_) {
        if (!worker.joinable()) continue;
        // A worker cannot wait for itself: it ends on its own after its job.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
    workers_.clear();
}

std::future<void> JobQueue::QueueJob(std::function<void()> job)
{
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> future = promise->get_future();
    info_->pending.push_back(CreateInnerJob(promise, std::move(job)));
    info_->wake.notify_one();
    return future;
}

std::function<void()> JobQueue::CreateInnerJob(std::shared_ptr<std::promise<void>> promise, std::function<void()> job)
{
    return [promise, job]() {
        try {
            job();  // an empty job throws std::bad_function_call
            promise->set_value();
        } catch (...) {
            logFailedJob("JobQueue job");
            try {
                promise->set_exception(std::current_exception());
            } catch (...) {}
        }
    };
}

void JobQueue::BackgroundThread(std::shared_ptr<SharedInfo> info)
{
    // Marks the worker as an engine thread, so a release handed to ReleaseOffEngineThreads from a
    // job goes to a thread of its own.
    VideoApi::EngineThreadScope scope;
    while (!info->stop) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> hold(info->lock);
            // A single wait rather than a loop: a spurious wake-up finds nothing pending and goes
            // round the outer loop, which checks stop again.
            if (!info->stop && info->pending.empty()) info->wake.wait(hold);
            if (!info->pending.empty()) {
                job = std::move(info->pending.front());
                info->pending.pop_front();
            }
        }
        if (job) {
            try {
                job();
            } catch (...) {
                logFailedJob("JobQueue worker");
            }
        }
    }
}

}  // namespace Quelix
