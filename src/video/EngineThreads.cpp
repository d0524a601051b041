#include "video/EngineThreads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Quelix {
namespace VideoApi {

namespace {

thread_local int t_engine_depth = 0;
thread_local bool t_releasing = false;  // a thread started by ReleaseOffEngineThreads

// Releases handed off the engine threads, and their threads.
struct Deferred {
    std::mutex lock;
    std::condition_variable idle;
    int running = 0;
    std::deque<std::function<void()>> waiting;  // could not start a thread
    std::vector<std::thread> threads;
    std::vector<std::thread::id> finished;  // threads past their last use of the lock
};

Deferred& deferred()
{
    // Never destroyed: a release may still be running while the process ends.
    static Deferred* d = new Deferred;
    return *d;
}

// Signalled after each release handed to ReleaseOffEngineThreads.
struct Released {
    std::mutex lock;
    std::condition_variable signal;
};

Released& released()
{
    static Released* r = new Released;
    return *r;
}

void notifyReleased()
{
    Released& r = released();
    std::lock_guard<std::mutex> hold(r.lock);
    r.signal.notify_all();
}

void runAll(std::function<void()> first)
{
    Deferred& d = deferred();
    for (;;) {
        if (first) {
            first();
            first = nullptr;
            notifyReleased();
        }
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.waiting.empty()) {
            --d.running;
            d.finished.push_back(std::this_thread::get_id());
            d.idle.notify_all();
            return;
        }
        first = std::move(d.waiting.front());
        d.waiting.pop_front();
    }
}

// Takes the threads that have ended their work out of the list (lock held).
std::vector<std::thread> takeFinished(Deferred& d, bool all)
{
    std::vector<std::thread> done;
    for (auto it = d.threads.begin(); it != d.threads.end();) {
        auto at = std::find(d.finished.begin(), d.finished.end(), it->get_id());
        if (all || at != d.finished.end()) {
            if (at != d.finished.end()) d.finished.erase(at);
            done.push_back(std::move(*it));
            it = d.threads.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

void joinAll(std::vector<std::thread>& threads)
{
    for (std::thread& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace

EngineThreadScope::EngineThreadScope() { ++t_engine_depth; }

EngineThreadScope::~EngineThreadScope() { --t_engine_depth; }

bool OnEngineThread() { return t_engine_depth > 0; }

bool OnReleaseThread() { return t_releasing; }

void ReleaseOffEngineThreads(std::function<void()> release)
{
    if (!release) return;
    if (!OnEngineThread()) {
        release();
        notifyReleased();
        return;
    }
    Deferred& d = deferred();
    // The release moves into the new thread; this thread keeps no share of what
    // it releases (it could be the last one).
    auto task = std::make_shared<std::function<void()>>(std::move(release));
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        done = takeFinished(d, false);
        ++d.running;
        try {
            d.threads.emplace_back([task] {
                t_releasing = true;
                runAll(std::move(*task));
            });
        } catch (...) {
            // No thread now: the next one that starts runs it.
            d.waiting.push_back(std::move(*task));
            --d.running;
        }
    }
    joinAll(done);
}

bool WaitForReleases(const std::function<bool()>& done, std::chrono::steady_clock::time_point until)
{
    Released& r = released();
    std::unique_lock<std::mutex> hold(r.lock);
    return r.signal.wait_until(hold, until, done);
}

bool WaitForDeferredReleases(std::chrono::milliseconds bound)
{
    Deferred& d = deferred();
    const auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> hold(d.lock);
    for (;;) {
        if (!d.waiting.empty() && !OnEngineThread()) {
            auto release = std::move(d.waiting.front());
            d.waiting.pop_front();
            hold.unlock();
            release();
            hold.lock();
            continue;
        }
        if (d.running == 0) break;
        if (d.idle.wait_until(hold, until) == std::cv_status::timeout) return false;
    }
    // Every release has run: their threads are ending; wait for them to be gone.
    std::vector<std::thread> done = takeFinished(d, true);
    const bool clean = d.waiting.empty();
    hold.unlock();
    joinAll(done);
    return clean;
}

}  // namespace VideoApi
}  // namespace Quelix
