// A bounded pool of decoding threads: the calling thread and up to count - 1
// helpers share the indices of each run. A status raised by a task (ErrorExit) is
// caught on the thread that ran it and handed back: run() returns the first
// non-zero status in index order, after every task of the run has finished.
// Threads that cannot be started are done without: the others share the work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qxj2k {

class WorkerPool {
public:
    explicit WorkerPool(int count);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads that take part in a run, the calling one included.
    int size() const { return static_cast<int>(helpers_.size()) + 1; }

    // Runs task(i) for every i in [0, n); once a task has failed, the others that
    // have not started are passed over. The task receives its index and the index
    // of the thread that runs it (0 .. size() - 1).
    int run(size_t n, const std::function<void(size_t index, int thread)>& task);

private:
    void helper_loop(int thread);
    void work(int thread);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(size_t, int)>* task_ = nullptr;
    size_t count_ = 0, next_ = 0, finished_ = 0;
    std::vector<int> statuses_;
    bool failed_ = false;
    unsigned generation_ = 0;
    bool stop_ = false;
};

}  // namespace qxj2k
