#include "Dispatch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>

namespace Platform {

namespace {

// Runs `block` through `post` and waits for it; exceptions reach the caller.
void postAndWait(Queue& queue, const Block& block)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue.async([done, &block] {
        try {
            block();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

// What the calling thread runs: a serial queue's state or a global queue.
thread_local const void* currentQueue = nullptr;

}  // namespace

// SerialQueue ------------------------------------------------------------------

SerialQueue::SerialQueue(std::string label) : Queue(std::move(label)), state_(std::make_shared<State>())
{
    worker_ = std::thread(&SerialQueue::run, state_);
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) {
        // Destroyed from one of its own blocks: the worker finishes the queued
        // blocks on the shared state and ends by itself.
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::async(Block block)
{
    // Woken under the lock: the destructor, which takes it, comes after the wake.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
    state_->wake.notify_one();
}

void SerialQueue::sync(const Block& block)
{
    if (isCurrent()) {
        block();
        return;
    }
    postAndWait(*this, block);
}

bool SerialQueue::isCurrent() const { return currentQueue == state_.get(); }

bool SerialQueue::isRunBy(std::thread::id thread) const
{
    return thread != std::thread::id() && worker_.get_id() == thread;
}

size_t SerialQueue::pending() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->blocks.size();
}

void SerialQueue::run(std::shared_ptr<State> state)
{
    currentQueue = state.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        if (state->blocks.empty()) break;  // stopping, nothing left
        Block block = std::move(state->blocks.front());
        state->blocks.pop_front();
        lock.unlock();
        try {
            block();
        } catch (...) {
            // A block's exception has nobody to go to; the queue goes on.
        }
        block = nullptr;  // the block's captures are released on the queue
        lock.lock();
    }
    currentQueue = nullptr;
}

// MainQueue --------------------------------------------------------------------

MainQueue& MainQueue::shared()
{
    static MainQueue* queue = new MainQueue();  // lives until the process ends
    return *queue;
}

MainQueue::MainQueue() : Queue("com.apple.main-thread") {}

void MainQueue::async(Block block)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake_.notify_all();
}

void MainQueue::sync(const Block& block)
{
    if (isCurrent()) {
        block();
        return;
    }
    postAndWait(*this, block);
}

bool MainQueue::isCurrent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mainThread_ == std::this_thread::get_id();
}

bool MainQueue::isRunBy(std::thread::id thread) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thread != std::thread::id() && mainThread_ == thread;
}

void MainQueue::bindToCurrentThread()
{
    std::lock_guard<std::mutex> lock(mutex_);
    mainThread_ = std::this_thread::get_id();
}

bool MainQueue::runOne(std::unique_lock<std::mutex>& lock)
{
    if (blocks_.empty()) return false;
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    try {
        block();
    } catch (...) {}
    block = nullptr;
    lock.lock();
    return true;
}

size_t MainQueue::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    size_t ran = 0;
    while (runOne(lock)) ++ran;
    return ran;
}

bool MainQueue::runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    // NaN and negative times are 0; a longer time than the clock can add (or an
    // infinite one) is the longest it can, about thirty years.
    constexpr double kLongest = 1e9;
    if (!(timeoutSeconds > 0)) timeoutSeconds = 0;
    timeoutSeconds = std::min(timeoutSeconds, kLongest);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(timeoutSeconds));
    std::unique_lock<std::mutex> lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    for (;;) {
        while (runOne(lock)) {}
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        // Wakes for a new block; `done` may also turn true through another thread,
        // so the wait is short.
        wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !blocks_.empty(); });
    }
}

size_t MainQueue::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
}

// GlobalQueue ------------------------------------------------------------------

GlobalQueue& GlobalQueue::shared(QualityOfService qos)
{
    // One queue per quality of service, made on first use and never destroyed, so
    // that blocks may run while static objects end.
    // The table itself is never destroyed either, so the queues stay reachable.
    static std::mutex mutex;
    static auto* queues = new std::map<int, GlobalQueue*>();
    std::lock_guard<std::mutex> lock(mutex);
    GlobalQueue*& queue = (*queues)[static_cast<int>(qos)];
    if (!queue) queue = new GlobalQueue("com.apple.root.qos." + std::to_string(static_cast<int>(qos)));
    return *queue;
}

GlobalQueue::GlobalQueue(std::string label) : Queue(std::move(label)) {}

GlobalQueue::~GlobalQueue()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

void GlobalQueue::async(Block block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(std::move(block));
    // Every block queued and not yet taken needs an idle worker of its own: a
    // worker that was woken but has not taken its block yet still counts as idle,
    // and must not be counted twice (the second block would wait for the end of
    // whatever the first one runs).
    if (blocks_.size() > idle_) {
        workers_.emplace_back([this] { run(); });
    } else {
        wake_.notify_one();
    }
}

void GlobalQueue::sync(const Block& block) { block(); }

bool GlobalQueue::isCurrent() const { return currentQueue == this; }

bool GlobalQueue::isRunBy(std::thread::id thread) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thread != std::thread::id() &&
           std::any_of(workers_.begin(), workers_.end(),
                       [thread](const std::thread& worker) { return worker.get_id() == thread; });
}

size_t GlobalQueue::idleWorkers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
}

void GlobalQueue::run()
{
    currentQueue = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
        --idle_;
        if (blocks_.empty()) break;
        Block block = std::move(blocks_.front());
        blocks_.pop_front();
        lock.unlock();
        try {
            block();
        } catch (...) {}
        block = nullptr;
        lock.lock();
    }
    currentQueue = nullptr;
}

// TimerService -----------------------------------------------------------------

TimerService& TimerService::shared()
{
    static TimerService* service = new TimerService(SystemClock::shared());
    return *service;
}

TimerService::TimerService(Clock& clock) : clock_(clock)
{
    observer_ = clock_.addObserver([this] { fireDue(); });
    worker_ = std::thread([this] { run(); });
}

TimerService::~TimerService()
{
    clock_.removeObserver(observer_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        timers_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

TimerService::TimerId TimerService::schedule(double delay, double interval, Queue* queue, Block block)
{
    if (!std::isfinite(delay) || delay < 0.0) delay = 0.0;
    if (!std::isfinite(interval) || interval < 0.0) interval = 0.0;
    TimerId id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        timers_.emplace(id, Timer{clock_.uptime() + delay, interval, queue, std::make_shared<Block>(std::move(block))});
    }
    wake_.notify_all();
    return id;
}

void TimerService::cancel(TimerId id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);
}

size_t TimerService::activeTimers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.size();
}

void TimerService::fireDue()
{
    std::vector<std::shared_ptr<Block>> runHere;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        double now = clock_.uptime();
        for (auto it = timers_.begin(); it != timers_.end();) {
            Timer& timer = it->second;
            if (timer.deadline > now) {
                ++it;
                continue;
            }
            if (timer.queue) {
                std::shared_ptr<Block> block = timer.block;
                timer.queue->async([block] { (*block)(); });
            } else {
                runHere.push_back(timer.block);
            }
            if (timer.interval > 0.0) {
                double periods = std::floor((now - timer.deadline) / timer.interval) + 1.0;
                timer.deadline += periods * timer.interval;
                ++it;
            } else {
                it = timers_.erase(it);
            }
        }
    }
    // A block that throws must not end the service's thread (and with it the
    // process): what it was doing is lost, the other timers go on.
    for (auto& block : runHere) {
        try {
            (*block)();
        } catch (...) {}
    }
}

void TimerService::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        double next = -1.0;
        for (auto& entry : timers_)
            if (next < 0.0 || entry.second.deadline < next) next = entry.second.deadline;
        auto instant = next < 0.0 ? std::nullopt : clock_.realInstant(next);
        if (!instant) {
            // No timer, or a clock that moves only by hand (it fires through the observer).
            wake_.wait(lock);
            continue;
        }
        if (wake_.wait_until(lock, *instant) == std::cv_status::timeout) {
            lock.unlock();
            fireDue();
            lock.lock();
        }
    }
}

}  // namespace Platform
