// The dispatch queues, timers and cameras of the platform stand-in where a
// host's threads meet the library's: a block queued on a global queue beside
// long-running ones starts without waiting for them, and nothing a block or a
// camera's frame source throws ends the thread that runs it.
#include "Capture.h"
#include "Clock.h"
#include "Dispatch.h"
#include "FrameSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A generous bound for what must happen eventually; never a speed requirement.
constexpr std::chrono::seconds kBound(60);

// Blocks that wait until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool open = false;

    Platform::Block block()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        };
    }
    bool waitStarted(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return started >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

bool waitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// Long blocks (a position check's watchdog runs one for a whole capture) are
// queued back to back with a short one while some workers are idle: a worker
// woken for one block and not yet running it still counts as idle, and must not
// be counted for the next block too. The short block runs while every long one
// still holds its worker.
TEST(GlobalQueues, ABlockQueuedBesideLongBlocksStartsAtOnce)
{
    struct Case {
        int idleBefore;  // workers idle when the blocks are queued
        int longBlocks;  // queued back to back, then the short one
    };
    const Case cases[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {1, 4}};
    for (const Case& c : cases) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("idle " + std::to_string(c.idleBefore) + ", long blocks " + std::to_string(c.longBlocks) +
                         ", round " + std::to_string(round));
            Platform::GlobalQueue queue("test");
            // Make the idle workers: blocks that run at once and end.
            {
                Gate warmUp;
                for (int i = 0; i < c.idleBefore; ++i) queue.async(warmUp.block());
                ASSERT_TRUE(warmUp.waitStarted(c.idleBefore));
                warmUp.release();
                ASSERT_TRUE(waitUntil([&] { return queue.idleWorkers() == size_t(c.idleBefore); }));
            }
            Gate longRunning;
            std::promise<void> shortRan;
            std::future<void> ran = shortRan.get_future();
            for (int i = 0; i < c.longBlocks; ++i) queue.async(longRunning.block());
            queue.async([&] { shortRan.set_value(); });
            // The short block ends while the long ones are still held.
            const bool shortEnded = ran.wait_for(kBound) == std::future_status::ready;
            EXPECT_TRUE(shortEnded);
            EXPECT_TRUE(longRunning.waitStarted(c.longBlocks));
            longRunning.release();
            if (!shortEnded) ran.wait();
        }
    }
}

namespace {

// A frame source whose reader fails on some frames, as a reader whose library
// has ended (OpenCV's thread storage at the end of the process) or ran out of
// memory does.
struct FailingSource : Platform::FrameSource {
    std::atomic<int> calls{0};
    int failEvery;
    explicit FailingSource(int every) : failEvery(every) {}
    bool next(int width, int height, std::vector<uint8_t>& bgra) override
    {
        if (++calls % failEvery == 0) throw std::runtime_error("the reader failed");
        bgra.assign(static_cast<size_t>(width) * height * 4, 128);
        return true;
    }
};

struct CountingDelegate : Platform::SampleBufferDelegate {
    std::atomic<int> frames{0};
    void captureOutputDidOutput(const Platform::SampleBuffer&) override { ++frames; }
};

}  // namespace

// Nothing thrown leaves the threads of the stand-in: a timer's block that
// throws on the timer service's own thread, a serial or global queue's block, a
// camera whose source fails to make a frame (that frame is dropped, as a late
// one is, and the camera films on). After each, the thread goes on with the
// next timer, block or frame.
TEST(PlatformThreads, NothingThrownEndsTheThreadThatRunsIt)
{
    Platform::ManualClock clock(0.0, 1.7e9);
    Platform::TimerService timers(clock);
    std::atomic<int> fired{0};
    // Run by the service itself (no queue; with this clock, on the thread that
    // moves it): a throwing block, then one that counts.
    timers.schedule(0.5, 0, nullptr, [] { throw std::runtime_error("a timer's block failed"); });
    timers.schedule(1.0, 0, nullptr, [&] { ++fired; });
    clock.advance(2.0);
    EXPECT_TRUE(waitUntil([&] { return fired.load() == 1; }));

    Platform::SerialQueue serial("serial");
    Platform::GlobalQueue global("global");
    for (Platform::Queue* queue : std::vector<Platform::Queue*>{&serial, &global}) {
        SCOPED_TRACE(queue->label());
        std::promise<void> next;
        std::future<void> ran = next.get_future();
        queue->async([] { throw std::runtime_error("a block failed"); });
        queue->async([&] { next.set_value(); });
        EXPECT_EQ(ran.wait_for(kBound), std::future_status::ready);
    }

    // A camera whose source fails on every third frame: the others arrive.
    auto source = std::make_shared<FailingSource>(3);
    Platform::CaptureDevice::Description description;
    description.uniqueID = "failing";
    auto device = std::make_shared<Platform::CaptureDevice>(description, source);
    auto session = std::make_shared<Platform::CaptureSession>(timers);
    session->addInput(std::make_shared<Platform::CaptureDeviceInput>(device));
    auto output = std::make_shared<Platform::VideoDataOutput>();
    auto delegate = std::make_shared<CountingDelegate>();
    auto queue = std::make_shared<Platform::SerialQueue>("camera");
    output->setSampleBufferDelegate(delegate, queue);
    session->addOutput(output);
    session->startRunning();
    for (int i = 0; i < 9; ++i) {
        clock.advance(0.04);  // one frame each (every 1/30 s)
        queue->sync([] {});
    }
    EXPECT_TRUE(waitUntil([&] { return source->calls.load() >= 9; }));
    session->stopRunning();
    queue->sync([] {});
    EXPECT_EQ(source->calls.load(), 9);
    EXPECT_EQ(delegate->frames.load(), 6);
    EXPECT_EQ(session->framesDelivered(), 6u);
}

// Each queue tells the threads that run its blocks from the others (the end of
// the process asks whether a camera queue is held by a callback on its thread):
// the thread of a block run on it, for the main queue the thread that pumped it.
TEST(PlatformThreads, AQueueKnowsTheThreadsThatRunIt)
{
    Platform::SerialQueue serial("serial");
    Platform::GlobalQueue global("global");
    Platform::MainQueue main;
    for (Platform::Queue* queue : std::vector<Platform::Queue*>{&serial, &global, &main}) {
        SCOPED_TRACE(queue->label());
        std::promise<std::thread::id> ranOn;
        std::future<std::thread::id> thread = ranOn.get_future();
        queue->async([&] { ranOn.set_value(std::this_thread::get_id()); });
        std::thread pump;
        if (queue == &main) pump = std::thread([&] { main.runUntil([&] { return main.pending() == 0; }, 60); });
        ASSERT_EQ(thread.wait_for(kBound), std::future_status::ready);
        const std::thread::id runner = thread.get();
        if (pump.joinable()) pump.join();
        EXPECT_TRUE(queue->isRunBy(runner));
        EXPECT_FALSE(queue->isRunBy(std::this_thread::get_id()));
        EXPECT_FALSE(queue->isRunBy(std::thread::id()));
    }
}
