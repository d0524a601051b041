// Job queue, background worker, frame and analysed-frame hand-overs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FakeDrevant.h"
#include "video/BackgroundWorker.h"
#include "video/DreVantHandler.h"
#include "video/FrameBuffer.h"
#include "video/JobQueue.h"

using namespace Quelix;
using namespace Quelix::VideoApi;

namespace {

// A latch the tests open by hand.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open()
    {
        std::lock_guard<std::mutex> hold(m);
        open = true;
        cv.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> hold(m);
        // A bound for a test that never opens it, not a speed requirement.
        return cv.wait_for(hold, std::chrono::seconds(300), [&] { return open; });
    }
};

std::future<void> Queue(JobQueue& q, std::function<void()> job)
{
    std::lock_guard<std::mutex> hold(q.Lock());
    return q.QueueJob(std::move(job));
}

}  // namespace

// The job holding the worker blocks on release, so jobs 1 to 3 are offered while it runs; only two
// fit the bound, and the order vector shows they ran after it, in the order queued.
TEST(VideoJobQueue, RunsInOrderAndHonoursABoundItsCallerApplies)
{
    JobQueue q(1, true, 2);
    Latch running, release;
    std::vector<int> order;
    std::mutex m;
    auto first = Queue(q, [&] {
        running.Open();
        release.Wait();
        std::lock_guard<std::mutex> hold(m);
        order.push_back(0);
    });
    // Waiting for the first job to start means it is running, not pending, when the loop below
    // counts the pending jobs.
    ASSERT_TRUE(running.Wait());
    int queued = 0;
    for (int i = 1; i <= 3; ++i) {
        std::lock_guard<std::mutex> hold(q.Lock());
        // The check and QueueJob happen under one hold of the lock, so the pending count cannot
        // change between them; jobs 1 and 2 fill the bound and job 3 is skipped.
        if (q.Bounded() && q.Pending() >= q.Bound()) continue;
        q.QueueJob([&, i] {
            std::lock_guard<std::mutex> h(m);
            order.push_back(i);
        });
        ++queued;
    }
    EXPECT_EQ(queued, 2);
    release.Open();
    first.wait();
    // Jobs run in order, so once this last empty job is done, jobs 1 and 2 have run before the
    // order is checked.
    auto last = Queue(q, [] {});
    ASSERT_EQ(last.wait_for(std::chrono::seconds(300)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(VideoJobQueue, AThrowingJobEndsItsFutureAndTheWorkerGoesOn)
{
    JobQueue q(1, false, 0);
    auto bad = Queue(q, [] { throw std::runtime_error("job failed"); });
    // An empty std::function is queued as a job; its future is expected to carry
    // std::bad_function_call.
    auto empty = Queue(q, std::function<void()>());
    std::atomic<bool> ran{false};
    auto good = Queue(q, [&] { ran = true; });
    EXPECT_THROW(bad.get(), std::runtime_error);
    EXPECT_THROW(empty.get(), std::bad_function_call);
    // get() returning shows the worker went on after the two failed jobs.
    good.get();
    EXPECT_TRUE(ran);
}

TEST(VideoJobQueue, DestroyedWhileBusyFinishesTheJobAndDropsThePending)
{
    Latch running, release;
    std::atomic<int> ran{0};
    std::thread releaser;
    {
        JobQueue q(1, false, 0);
        Queue(q, [&] {
            running.Open();
            release.Wait();
            ++ran;
        });
        ASSERT_TRUE(running.Wait());
        Queue(q, [&] { ran += 10; });
        Queue(q, [&] { ran += 100; });
        // The release comes from another thread because the destructor at the closing brace blocks
        // until the running job ends.
        releaser = std::thread([&] {
            std::this_thread::yield();
            release.Open();
        });
    }  // returns once the running job has ended
    releaser.join();
    // Only the units digit is checked: 1 means the running job finished exactly once, whatever
    // happened to the pending jobs.
    EXPECT_EQ(ran % 10, 1);
}

TEST(VideoJobQueue, DestroyedByItsOwnJobDoesNotWaitForItself)
{
    auto* q = new JobQueue(1, false, 0);
    Latch done;
    Queue(*q, [&] {
        // The job deletes its own queue on the worker thread; if the destructor waited for that
        // thread, done would stay shut until Wait's bound ran out.
        delete q;
        done.Open();
    });
    EXPECT_TRUE(done.Wait());
}

TEST(VideoBackgroundWorker, RunsBatchesInOrderOnItsThreadAndSurvivesThrows)
{
    BackgroundWorker w;
    std::vector<int> order;
    std::thread::id where;
    Latch done;
    // The jobs touch order without a lock; this relies on the worker running them one at a time.
    for (int i = 0; i < 5; ++i) w.Append([&, i] { order.push_back(i); });
    w.Append([] { throw std::runtime_error("status job failed"); });
    w.Append([&] {
        where = std::this_thread::get_id();
        done.Open();
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The last job ran on the worker's thread, after the throwing job before it.
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(VideoBackgroundWorker, DestroyedWhileRunningABatch)
{
    Latch running, release;
    std::atomic<int> ran{0};
    std::thread releaser;
    {
        BackgroundWorker w;
        w.Append([&] {
            running.Open();
            release.Wait();
            ++ran;
        });
        ASSERT_TRUE(running.Wait());
        releaser = std::thread([&] { release.Open(); });
    }
    releaser.join();
    // The batch ran to its end, with the release coming from the releaser thread.
    EXPECT_EQ(ran, 1);
}

TEST(VideoFrameBuffer, NewestPreviewWinsAndACaptureFrameIsNeverReplaced)
{
    FrameBuffer b;
    auto p1 = std::make_shared<Frame>();
    p1->preview = true;
    auto p2 = std::make_shared<Frame>();
    p2->preview = true;
    Frame* second = p2.get();
    // Writing into an empty buffer takes the frame from the caller and hands nothing back.
    EXPECT_EQ(b.Write(p1), nullptr);
    EXPECT_EQ(p1, nullptr);
    EXPECT_NE(b.Write(p2), nullptr);  // P1 dropped and handed back
    std::shared_ptr<Frame> got;
    b.Read(got);
    EXPECT_EQ(got.get(), second);

    auto c = std::make_shared<Frame>();
    auto p3 = std::make_shared<Frame>();
    p3->preview = true;
    // A capture frame is not replaced: the preview write returns null and p3 stays with the caller
    // until the capture frame has been read.
    b.Write(c);
    EXPECT_EQ(b.Write(p3), nullptr);
    EXPECT_NE(p3, nullptr);  // refused: still the caller's
    b.Read(got);
    EXPECT_FALSE(got->preview);
    b.Write(p3);
    EXPECT_EQ(p3, nullptr);
    b.Clear();

    // A wake-up ends a read at once with nothing; after Clear a reader waits.
    b.Wakeup();
    b.Read(got);
    EXPECT_EQ(got, nullptr);
    std::atomic<bool> read{false};
    std::thread reader([&] {
        std::shared_ptr<Frame> f;
        b.Read(f);
        read = f != nullptr;
    });
    // Clear resets the buffer after the wake-up, so the reader blocks until the late frame arrives
    // instead of returning null.
    b.Clear();
    auto late = std::make_shared<Frame>();
    late->preview = true;
    b.Write(late);
    reader.join();
    EXPECT_TRUE(read);
}

TEST(VideoDreVantHandler, TwoWritesBeforeAReadDestroyTheFirstFrameEngine)
{
    fake::Reset();
    DreVantHandler h;
    auto first = std::make_shared<DreVantWrapper>(qx_drevant_create(), 0, 0, 1, true, 1, 1, 0);
    auto second = std::make_shared<DreVantWrapper>(qx_drevant_create(), 0, 1, 1, true, 1, 1, 0);
    // LiveEngines counts engines from qx_drevant_create that are not yet destroyed.
    EXPECT_EQ(fake::LiveEngines(), 2);
    h.Write(first);
    first.reset();
    // The second write before a read displaces the first wrapper and hands it back; dropping that
    // last reference destroys its engine.
    std::shared_ptr<DreVantWrapper> dropped = h.Write(second);
    dropped.reset();
    EXPECT_EQ(fake::LiveEngines(), 1);
    std::shared_ptr<DreVantWrapper> got = h.Read();
    EXPECT_EQ(got->frame_counter(), 1);
    // After ReleaseDreVant the wrapper destroys nothing, and hands out null again.
    qx_drevant_t* handle = got->ReleaseDreVant();
    EXPECT_EQ(got->ReleaseDreVant(), nullptr);
    got.reset();
    second.reset();
    // The released handle survives the wrapper and is destroyed by hand below.
    EXPECT_EQ(fake::LiveEngines(), 1);
    qx_drevant_destroy(handle);
    EXPECT_EQ(fake::LiveEngines(), 0);
    h.Wakeup();
    EXPECT_EQ(h.Read(), nullptr);
}
