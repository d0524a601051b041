// The host's side of a capture on a clock of its own, shared by the whole-capture
// tests, so that nothing depends on how fast the machine is: each step moves the
// clock by one camera frame, waits until the camera queue has handled that frame
// and the engine has answered it, and runs the host's main loop. The engine sees
// every frame the capture hands it, the position check receives its
// accelerometer updates as often as the clock moves, and the capture timeout
// counts clock time: a capture takes as many steps on a loaded machine as on an
// idle one. Make the view after the host and let it go first.
#pragma once

#include "Lumivex/LumivexView.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

namespace Lumivex {
namespace test {

// Waits until the engine has answered every frame the camera queue handed it
// (a frame it drops when its preview ends or begins counts as answered). The
// bound is for an engine that would never answer, not a speed requirement.
inline void awaitEngine(const std::weak_ptr<AutocapModelLiveness>& weak)
{
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(120)) {
        {
            std::shared_ptr<AutocapModelLiveness> model = weak.lock();
            if (!model || !model->isCaptureLive() || model->framesAwaitingAnswer() == 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "the engine answered no frame for 120 s\n");
}

struct ClockedHost {
    static constexpr double kFrame = 1.0 / 30;
    Platform::ManualClock clock{0.0, 1.7e9 + 0.6};
    Platform::TimerService timers{clock};
    Platform::MainQueue main;
    std::shared_ptr<Platform::MotionFeed> device = std::make_shared<Platform::SimulatedMotion>();
    // The position check's watchdog; waits for it before the timers go.
    Platform::GlobalQueue watchdogs{"watchdogs"};
    // Off for a test that holds one of the engine's reports on its way to the
    // host: the frame it answers stays unanswered until the test lets it go.
    bool awaitAnswers = true;

    ClockedHost() { main.bindToCurrentThread(); }
    CaptureEnvironment environment()
    {
        CaptureEnvironment e;
        e.timers = &timers;
        e.mainQueue = &main;
        e.clock = &clock;
        e.sensors.timers = &timers;
        e.sensors.makeManager = [this] { return std::make_shared<Platform::MotionManager>(device, timers); };
        DeviceMotion::Environment position;
        position.manager = std::make_shared<Platform::MotionManager>(device, timers);
        position.mainQueue = &main;
        position.watchdogQueue = &watchdogs;
        e.position = position;
        return e;
    }
    // Waits until the camera queue has handled the frames handed to it and the
    // engine has answered those the camera queue gave it.
    void settle(const std::shared_ptr<LumivexView>& view) const
    {
        std::shared_ptr<LumivexViewModel> model = view->viewModel();
        if (std::shared_ptr<IOSCamera> camera = model->camera())
            if (std::shared_ptr<Platform::Queue> queue = camera->displayQueue()) queue->sync([] {});
        if (awaitAnswers) awaitEngine(model->autocap());
    }
    // One step: the clock moves, the camera queue and the engine settle, and with
    // `pump` the main queue runs.
    void step(const std::shared_ptr<LumivexView>& view, bool pump = true, double seconds = kFrame)
    {
        clock.advance(seconds);
        settle(view);
        if (pump) main.drain();
    }
    // Steps until `done`; false when `limit` seconds of real time pass first (a
    // bound for a capture that would never end, not a speed requirement).
    bool runUntil(const std::shared_ptr<LumivexView>& view, const std::function<bool()>& done, double seconds = kFrame,
                  double limit = 900)
    {
        auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit)) return false;
            step(view, true, seconds);
        }
        return true;
    }
    // Moves the clock (pumping) until the wall time's fraction of a second is `fraction`.
    void alignWallTime(const std::shared_ptr<LumivexView>& view, double fraction)
    {
        double wall = clock.wallTime();
        double wait = fraction - (wall - std::floor(wall));
        if (wait < 0) wait += 1;
        step(view, true, wait);
    }
};

}  // namespace test
}  // namespace Lumivex
