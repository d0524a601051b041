// Dispatch queues and timers of the platform layer.
//
// SerialQueue: one worker thread per queue; blocks run one at a time in the
// order they were queued. MainQueue: the blocks wait until the host pumps them
// on its main thread (drain, runUntil). GlobalQueue: concurrent, a block per
// free worker. TimerService: one-shot and repeating timers that queue their
// block on a chosen queue when due, timed by a Clock (a ManualClock fires the
// due timers while it advances).
//
// Thread safety: every operation may be called from any thread. A block may
// queue further blocks; sync() from a queue's own thread runs the block at once
// (a serial queue cannot wait for itself).
#pragma once

#include "Clock.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform {

using Block = std::function<void()>;

class Queue {
public:
    virtual ~Queue() = default;
    virtual void async(Block block) = 0;
    // Runs the block on the queue and returns when it has run. An exception of
    // the block is passed to the caller.
    virtual void sync(const Block& block) = 0;
    // True on a thread that runs this queue's blocks.
    virtual bool isCurrent() const = 0;
    // True when `thread` is one that runs this queue's blocks (for the main
    // queue: the thread that pumped it last).
    virtual bool isRunBy(std::thread::id thread) const = 0;
    const std::string& label() const { return label_; }

protected:
    explicit Queue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

class SerialQueue : public Queue {
public:
    explicit SerialQueue(std::string label);
    // Runs the blocks already queued, then ends the worker.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Block block) override;
    void sync(const Block& block) override;
    bool isCurrent() const override;
    bool isRunBy(std::thread::id thread) const override;
    // Blocks queued and not started yet.
    size_t pending() const;

private:
    // Shared with the worker, so that a block may drop the last owner of its queue.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Block> blocks;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

// The main queue: blocks wait for the host. The thread that calls drain() or
// runUntil() is the main thread while it does so.
class MainQueue : public Queue {
public:
    static MainQueue& shared();
    MainQueue();

    void async(Block block) override;
    // From the main thread: runs the block at once. From another thread: queues it
    // and waits until the host has pumped it.
    void sync(const Block& block) override;
    bool isCurrent() const override;
    bool isRunBy(std::thread::id thread) const override;

    // Makes the calling thread the main thread (for sync and isCurrent) without pumping.
    void bindToCurrentThread();
    // Runs every block queued, also those queued while it runs; returns their number.
    size_t drain();
    // Pumps blocks until `done` is true or `timeoutSeconds` of real time pass;
    // returns the last value of `done`. A time that is not a number or negative
    // pumps once; the longest wait is about thirty years.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    size_t pending() const;

private:
    bool runOne(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> blocks_;
    std::thread::id mainThread_;
};

// A concurrent queue of worker threads that grow as blocks need them; a worker
// stays for later blocks once its block has ended.
class GlobalQueue : public Queue {
public:
    enum class QualityOfService { userInteractive, userInitiated, defaultQoS, utility, background };
    // The process-wide queue of a quality of service (it lives until the process ends).
    static GlobalQueue& shared(QualityOfService qos = QualityOfService::defaultQoS);
    explicit GlobalQueue(std::string label);
    // Waits for the blocks under way and queued.
    ~GlobalQueue() override;

    // Runs the block on a worker that takes it at once: an idle one, or a new one
    // when every idle worker already has a block on its way to it. A block never
    // waits for another block to end.
    void async(Block block) override;
    void sync(const Block& block) override;
    bool isCurrent() const override;
    bool isRunBy(std::thread::id thread) const override;
    // Workers waiting for a block.
    size_t idleWorkers() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> blocks_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Timers timed by a clock. A due timer queues its block on its queue (or runs it
// on the service's thread when no queue was given). A repeating timer fires once
// per due time and then waits for the next multiple of its interval after the
// current time (missed periods are skipped, as a run-loop timer does).
class TimerService {
public:
    using TimerId = uint64_t;
    static TimerService& shared();
    explicit TimerService(Clock& clock = SystemClock::shared());
    // Cancels every timer; blocks already queued stay queued.
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    Clock& clock() const { return clock_; }
    // First firing `delay` seconds from now; `interval` > 0 repeats. `queue` must
    // outlive the timer.
    TimerId schedule(double delay, double interval, Queue* queue, Block block);
    // After cancel() returns the timer queues no further block.
    void cancel(TimerId id);
    size_t activeTimers() const;

private:
    struct Timer {
        double deadline;
        double interval;
        Queue* queue;
        std::shared_ptr<Block> block;
    };
    void run();
    void fireDue();

    Clock& clock_;
    uint64_t observer_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<TimerId, Timer> timers_;
    TimerId nextId_ = 1;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace Platform
