// Quelix::JobQueue: worker threads that take queued jobs one at a time, first in
// first out, each job with a future that is ready when it has run.
//
// Queueing: take Lock(), apply a bound if wanted (Bounded(), Bound(),
// Pending()), call QueueJob, release the lock. The destructor stops the
// workers: a job being run is finished, and each worker may take one more job
// after the stop; what is left pending then never runs. A job that throws
// ends its own future with the exception, is logged, and the worker goes on.
// Destroying the queue on one of its own workers does not wait for that worker
// (it ends by itself once the job returns). The workers are reused threads
// (core/ReusedThreads.h): they park when the queue lets them go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ReusedThreads.h"

namespace Quelix {

class JobQueue {
public:
    struct SharedInfo {
        std::atomic<bool> stop{false};
        std::deque<std::function<void()>> pending;
        std::condition_variable wake;
        std::mutex lock;
    };

    // threads 0: one per hardware thread (at least one). Throws std::system_error
    // when a thread cannot be started (the workers started are stopped).
    JobQueue(unsigned threads, bool bounded, uint32_t bound);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    std::mutex& Lock() { return info_->lock; }
    bool Bounded() const { return bounded_.load(); }
    uint32_t Bound() const { return bound_.load(); }
    // Requires Lock() held.
    std::size_t Pending() const { return info_->pending.size(); }
    // Requires Lock() held.
    std::future<void> QueueJob(std::function<void()> job);

    static std::function<void()> CreateInnerJob(std::shared_ptr<std::promise<void>> promise, std::function<void()> job);
    static void BackgroundThread(std::shared_ptr<SharedInfo> info);

private:
    void Stop();

    std::shared_ptr<SharedInfo> info_;
    std::vector<ReusedThread> workers_;
    std::atomic<bool> bounded_;
    std::atomic<uint32_t> bound_;
};

}  // namespace Quelix
