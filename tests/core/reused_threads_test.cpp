// Reused threads: bodies take parked threads, a join waits for the body and
// what it registered for its end, a body cannot join itself, detached bodies
// park when they return, the parked set is bounded, and OpenCV's per-thread
// bookkeeping does not grow with the bodies.
#include "core/ReusedThreads.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define CORE_TEST_ALLOCATED() __sanitizer_get_current_allocated_bytes()
#else
#include <malloc.h>
#define CORE_TEST_ALLOCATED() size_t(mallinfo2().uordblks)
#endif

using Quelix::ReusedThread;

namespace {

thread_local int t_bodies = 0;  // bodies this thread ran
std::atomic<int> g_body_ends{0};
thread_local bool t_in_body = false;

void countBodyEnd()
{
    // Runs on the body's thread, after the body.
    EXPECT_FALSE(t_in_body);
    ++g_body_ends;
}

// Waits until the set has parked every thread it has (bodies that were
// detached park by themselves), at most 300 s (a bound for threads that would
// never park, not a speed requirement).
bool allParked()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (Quelix::ParkedThreadCount() != Quelix::ReusedThreadCount()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(ReusedThreads, BodiesRunOneAfterAnotherOnAParkedThread)
{
    ASSERT_TRUE(allParked());
    std::thread::id first, second;
    int bodies = 0;
    ReusedThread a([&] {
        first = std::this_thread::get_id();
        bodies = ++t_bodies;
    });
    EXPECT_TRUE(a.joinable());
    const std::thread::id announced = a.get_id();
    a.join();
    EXPECT_FALSE(a.joinable());
    EXPECT_EQ(a.get_id(), std::thread::id());
    EXPECT_EQ(announced, first);
    EXPECT_NE(first, std::this_thread::get_id());
    const int alive = Quelix::ReusedThreadCount();
    EXPECT_GE(Quelix::ParkedThreadCount(), 1);

    // The next body takes the thread the last one left: no new thread, and
    // what the thread keeps in thread-local storage is still there.
    ReusedThread b([&] {
        second = std::this_thread::get_id();
        bodies = ++t_bodies;
    });
    b.join();
    EXPECT_EQ(second, first);
    EXPECT_GE(bodies, 2);
    EXPECT_EQ(Quelix::ReusedThreadCount(), alive);
    EXPECT_EQ(Quelix::ParkedThreadCount(), alive);
}

TEST(ReusedThreads, JoinWaitsForTheBodyItsCapturesAndItsEnd)
{
    g_body_ends = 0;
    EXPECT_FALSE(Quelix::AtBodyEnd(&countBodyEnd));  // not a reused thread: nothing registered
    auto held = std::make_shared<int>(7);
    std::atomic<bool> returned{false};
    bool registered = false;
    ReusedThread t([held, &returned, &registered] {
        t_in_body = true;
        registered = Quelix::AtBodyEnd(&countBodyEnd);
        Quelix::AtBodyEnd(&countBodyEnd);  // once per body however often
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        returned = true;
        t_in_body = false;
    });
    t.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(registered);
    EXPECT_EQ(g_body_ends, 1);
    EXPECT_EQ(held.use_count(), 1);  // the body's copy went before join returned

    // Registrations belong to the body that made them.
    ReusedThread next([] {});
    next.join();
    EXPECT_EQ(g_body_ends, 1);
}

TEST(ReusedThreads, ABodyCannotJoinItselfAndMayLetItselfGo)
{
    // A join on the body's own thread is refused as std::thread refuses it.
    std::promise<std::errc> refused;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    auto self = std::make_shared<ReusedThread>();
    *self = ReusedThread([&refused, started, self] {
        started.wait();
        try {
            self->join();
            refused.set_value(std::errc());
        } catch (const std::system_error& e) {
            refused.set_value(std::errc(e.code().value()));
        }
    });
    go.set_value();
    EXPECT_EQ(refused.get_future().get(), std::errc::resource_deadlock_would_occur);
    self->join();

    // Destroying the handle on its own thread lets the body go on; the thread
    // parks when it returns.
    std::promise<void> finished;
    auto own = std::make_shared<std::unique_ptr<ReusedThread>>();
    std::mutex lock;
    std::unique_lock<std::mutex> hold(lock);
    own->reset(new ReusedThread([own, &lock, &finished] {
        {
            std::lock_guard<std::mutex> wait(lock);
        }
        own->reset();  // no wait for itself
        finished.set_value();
    }));
    hold.unlock();
    finished.get_future().get();
    EXPECT_TRUE(allParked());

    ReusedThread none;
    EXPECT_THROW(none.join(), std::system_error);
    ReusedThread detached([] {});
    detached.detach();
    EXPECT_FALSE(detached.joinable());
    EXPECT_TRUE(allParked());
}

TEST(ReusedThreads, AsManyThreadsAsBusyAtOnceAndABoundedParkedSet)
{
    ASSERT_TRUE(allParked());
    const int before = Quelix::ReusedThreadCount();
    const int kBusy = ReusedThread::kMostParked + 16;
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    bool release = false;
    std::set<std::thread::id> ids;
    std::vector<ReusedThread> threads;
    for (int i = 0; i < kBusy; ++i)
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> hold(lock);
            ids.insert(std::this_thread::get_id());
            ++running;
            changed.notify_all();
            changed.wait(hold, [&] { return release; });
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return running == kBusy; });
        EXPECT_EQ(ids.size(), size_t(kBusy));  // one thread each while all are busy
        EXPECT_GE(Quelix::ReusedThreadCount(), kBusy);
        release = true;
        changed.notify_all();
    }
    for (ReusedThread& t : threads) t.join();
    // The threads past the bound ended; the others wait for the next bodies.
    EXPECT_EQ(Quelix::ParkedThreadCount(), ReusedThread::kMostParked);
    EXPECT_EQ(Quelix::ReusedThreadCount(), ReusedThread::kMostParked);
    EXPECT_LE(before, ReusedThread::kMostParked);
}

TEST(ReusedThreads, OpenCvParallelWorkOnManyBodiesKeepsMemoryFlat)
{
    // OpenCV keeps bookkeeping for every thread that ran one of its parallel
    // loops, after the thread ended too (about 860 bytes each on a machine with
    // more than one core): new threads would add that for every body.
    if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs its loops on one thread here";
    const cv::Mat source(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
    auto work = [&source] {
        cv::Mat grey, small;
        cv::cvtColor(source, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey, small, cv::Size(320, 240));
    };
    for (int i = 0; i < 20; ++i) ReusedThread(work).join();  // warm-up
    const size_t at20 = CORE_TEST_ALLOCATED();
    for (int i = 0; i < 200; ++i) ReusedThread(work).join();
    const size_t at220 = CORE_TEST_ALLOCATED();
    const long growth = long(at220) - long(at20);
    std::printf("heap in use after 20 bodies: %zu, after 220: %zu (growth %ld bytes)\n", at20, at220, growth);
    EXPECT_LT(growth, 200 * 64);
}
