// Quelix::ReusedThread: a thread body run on a thread of a process-wide set of
// reused threads. A body takes a parked thread, or starts a new one when none is
// parked; when the body returns, its thread parks again for the next body.
//
// Why: libraries beneath the engines keep a little memory for every thread that
// ever used them, for the life of the process (OpenCV's trace bookkeeping keeps
// about 860 bytes for each thread that ran one of its parallel loops, also
// after the thread ended). Threads made anew for every camera would make that
// memory grow with every camera; reused threads bound it by the most threads
// that were ever busy at once.
//
// What a body sees: it runs on a thread of its own as with std::thread, but
// that thread may have run earlier bodies and may run later ones, so its thread
// id is not unique to the body, and what the thread keeps in thread-local
// storage outlives the body. State that a facility binds to the calling thread
// and gives back when the thread ends is registered with AtBodyEnd, which runs
// it on the thread when the body returns.
//
// At most kMostParked threads are kept parked; a thread that finishes its body
// while that many are parked ends. Parked threads stay for the life of the
// process (they wait, use no processor time and hold no lock).
//
// Threads: every operation may be called from any thread; one ReusedThread
// object is used by one thread at a time, as std::thread is.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace Quelix {

class ReusedThread {
public:
    static constexpr int kMostParked = 64;

    // No body (not joinable).
    ReusedThread() noexcept = default;
    // Runs body on a parked thread, or on a new one; std::system_error when no
    // thread can be started (nothing runs then). An exception that leaves the
    // body ends the process, as it does on a std::thread.
    explicit ReusedThread(std::function<void()> body);
    // Joins the body when it is still joinable (detaches it when called on the
    // body's own thread, which cannot wait for itself).
    ~ReusedThread();
    ReusedThread(ReusedThread&& other) noexcept = default;
    // Joins (or detaches) a joinable body first, as the destructor does.
    ReusedThread& operator=(ReusedThread&& other) noexcept;
    ReusedThread(const ReusedThread&) = delete;
    ReusedThread& operator=(const ReusedThread&) = delete;

    // A body was given and is neither joined nor detached.
    bool joinable() const noexcept { return job_ != nullptr; }
    // The thread that runs (or ran) the body; a default id when not joinable.
    std::thread::id get_id() const noexcept;
    // Waits until the body has returned and its thread has run what AtBodyEnd
    // registered (the body's captures are released by then). std::system_error
    // with invalid_argument when not joinable, with resource_deadlock_would_occur
    // on the body's own thread while the body runs.
    void join();
    // The body runs on; its thread parks when it returns.
    void detach() noexcept { job_.reset(); }

    struct Job;

private:
    std::shared_ptr<Job> job_;
};

// Threads of the set that are alive: busy with a body, or parked.
int ReusedThreadCount();
// Threads of the set that are parked.
int ParkedThreadCount();

// Registers release to run on the calling thread when its current body returns
// (once, however often it is registered during the body). True on a reused
// thread; false elsewhere, where nothing is registered (such a thread's own end
// is what gives its state back). release must not throw.
bool AtBodyEnd(void (*release)());

}  // namespace Quelix
