// Quelix::BackgroundWorker: one thread that runs queued functions in order,
// taking everything pending at once. Queue with Append (or under Lock() on
// Info() yourself). The destructor stops the thread: a batch being run is
// finished, and everything pending when the worker next looks is still run;
// what is appended after that never runs. A function that throws is logged and
// the worker goes on. Destroying the worker on its own thread does not wait
// for itself (the worker ends once its batch returns). The worker runs on a
// reused thread (core/ReusedThreads.h), which parks when the worker ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ReusedThreads.h"

namespace Quelix {

class BackgroundWorker {
public:
    struct SharedInfo {
        std::atomic<bool> stop{false};
        std::deque<std::function<void()>> pending;
        std::condition_variable wake;
        std::mutex lock;
    };

    // Throws std::system_error when the thread cannot be started.
    BackgroundWorker();
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    SharedInfo& Info() { return *info_; }
    // Appends fn and wakes the worker.
    void Append(std::function<void()> fn);
    // True on the worker's own thread.
    bool OnWorker() const { return std::this_thread::get_id() == worker_id_; }

    static void BackgroundThread(std::shared_ptr<SharedInfo> info);

private:
    std::shared_ptr<SharedInfo> info_;
    ReusedThread worker_;
    std::thread::id worker_id_;
};

}  // namespace Quelix
