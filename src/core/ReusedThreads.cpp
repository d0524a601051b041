#include "core/ReusedThreads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace Quelix {

// One body and whether it has returned (guarded by the set's lock).
struct ReusedThread::Job {
    std::function<void()> body;
    std::thread::id thread;
    bool finished = false;
    std::condition_variable done;
};

namespace {

// One thread of the set; it lives on that thread's stack.
struct Worker {
    std::thread::id id;
    std::condition_variable wake;
    std::shared_ptr<ReusedThread::Job> job;  // the body to run; null while parked
};

struct ThreadSet {
    std::mutex lock;  // everything below and every job's finished flag
    std::vector<Worker*> parked;
    int alive = 0;
};

ThreadSet& threadSet()
{
    // Never destroyed: parked threads wait on it while the process ends.
    static ThreadSet* set = new ThreadSet;
    return *set;
}

thread_local bool t_reused = false;
thread_local std::vector<void (*)()> t_body_end;

void runBodyEnd()
{
    // A release may register another one; run until none is left.
    while (!t_body_end.empty()) {
        std::vector<void (*)()> releases;
        releases.swap(t_body_end);
        for (void (*release)() : releases) {
            try {
                release();
            } catch (...) {}
        }
    }
}

void workerLoop(std::shared_ptr<ReusedThread::Job> first)
{
    t_reused = true;
    ThreadSet& set = threadSet();
    Worker self;
    self.id = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(set.lock);
    self.job = std::move(first);
    for (;;) {
        self.wake.wait(hold, [&] { return self.job != nullptr; });
        std::shared_ptr<ReusedThread::Job> job = std::move(self.job);
        hold.unlock();
        job->body();
        // What the body holds goes on its own thread, before a join returns.
        job->body = nullptr;
        runBodyEnd();
        hold.lock();
        job->finished = true;
        job->done.notify_all();
        if (set.parked.size() >= size_t(ReusedThread::kMostParked)) {
            --set.alive;
            return;
        }
        set.parked.push_back(&self);
    }
}

}  // namespace

ReusedThread::ReusedThread(std::function<void()> body)
{
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    ThreadSet& set = threadSet();
    std::lock_guard<std::mutex> hold(set.lock);
    if (!set.parked.empty()) {
        Worker* worker = set.parked.back();
        set.parked.pop_back();
        job->thread = worker->id;
        worker->job = job;
        worker->wake.notify_one();
    } else {
        std::thread thread(workerLoop, job);  // std::system_error when it cannot start
        ++set.alive;
        job->thread = thread.get_id();
        thread.detach();
    }
    job_ = std::move(job);
}

ReusedThread::~ReusedThread()
{
    if (!job_) return;
    try {
        join();
    } catch (...) {
        job_.reset();  // on the body's own thread: it ends by itself
    }
}

ReusedThread& ReusedThread::operator=(ReusedThread&& other) noexcept
{
    if (this != &other) {
        if (job_) {
            try {
                join();
            } catch (...) {
                job_.reset();
            }
        }
        job_ = std::move(other.job_);
    }
    return *this;
}

std::thread::id ReusedThread::get_id() const noexcept { return job_ ? job_->thread : std::thread::id(); }

void ReusedThread::join()
{
    if (!job_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "ReusedThread::join");
    ThreadSet& set = threadSet();
    std::unique_lock<std::mutex> hold(set.lock);
    if (!job_->finished && job_->thread == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "ReusedThread::join");
    job_->done.wait(hold, [&] { return job_->finished; });
    hold.unlock();
    job_.reset();
}

int ReusedThreadCount()
{
    ThreadSet& set = threadSet();
    std::lock_guard<std::mutex> hold(set.lock);
    return set.alive;
}

int ParkedThreadCount()
{
    ThreadSet& set = threadSet();
    std::lock_guard<std::mutex> hold(set.lock);
    return int(set.parked.size());
}

bool AtBodyEnd(void (*release)())
{
    if (!t_reused || release == nullptr) return false;
    if (std::find(t_body_end.begin(), t_body_end.end(), release) == t_body_end.end()) t_body_end.push_back(release);
    return true;
}

}  // namespace Quelix
