/*
 * Runs a batch of indexed tasks on the calling thread and on helper threads, which take indices
 * one at a time under a single mutex. run() publishes the task and bumps generation_, waking
 * helpers blocked in helper_loop. Each thread then calls work() until no index is left or a task
 * has failed. Statuses are kept per index, and done_ signals the caller once every task that was
 * taken has ended. The destructor sets stop_ and joins every helper.
 */
#include "j2k/core/WorkerPool.h"

#include <system_error>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

WorkerPool::WorkerPool(int count)
{
    for (int t = 1; t < count; ++t) {
        try {
            // A thread that cannot be started ends the loop, so size() counts only the helpers
            // that started; thread indices stay dense from 1.
            helpers_.emplace_back(&WorkerPool::helper_loop, this, t);
        } catch (const std::system_error&) {
            break;
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
}

void WorkerPool::work(int thread)
{
    for (;;) {
        size_t i;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (next_ >= count_ || failed_) return;
            i = next_++;
        }
        // The task runs outside the lock, so other threads can take indices meanwhile.
        int status = j2k_capture_status([&] { (*task_)(i, thread); });
        std::lock_guard<std::mutex> lock(mutex_);
        if (status) {
            statuses_[i] = status;
            failed_ = true;
        }
        ++finished_;
        // Either condition matches run()'s wait predicate; notifying on any other count would only
        // wake the caller for nothing.
        if (finished_ == count_ || (failed_ && finished_ == next_)) done_.notify_all();
    }
}

void WorkerPool::helper_loop(int thread)
{
    unsigned seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing with the last generation seen makes a helper join each run once; a helper
            // whose work() returned waits here until the next run() bumps generation_.
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
        }
        work(thread);
    }
}

int WorkerPool::run(size_t n, const std::function<void(size_t, int)>& task)
{
    if (n == 0) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        count_ = n;
        next_ = 0;
        finished_ = 0;
        failed_ = false;
        statuses_.assign(n, 0);
        ++generation_;
    }
    if (!helpers_.empty()) wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // Tasks passed over after a failure never finish: wait only for started ones.
    done_.wait(lock, [&] { return finished_ == count_ || (failed_ && finished_ == next_); });
    // Once failed_ is set next_ stops growing, so finished_ == next_ means every
    // task that was taken has ended.
    count_ = 0;
    for (int s : statuses_)
        if (s) return s;
    return 0;
}

}  // namespace qxj2k
