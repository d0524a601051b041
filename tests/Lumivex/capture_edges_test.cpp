// A capture at the host's edges: what a selection made once a capture has ended
// leaves of that capture's package, and what a stop, a restart or a destroy
// promises about a report that another thread is about to make. The captures
// run over the real engines on a clock of the test's own (one step, one camera
// frame), so nothing here depends on how fast the machine is: the bounds on
// real time only end a capture that would never end.
#include "ClockedHost.h"
#include "Lumivex/LumivexView.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Lumivex;

namespace {

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr double kRealTimeBound = 300;  // seconds; only a capture that never ends meets it

void setFrontCamera(uint32_t seed)
{
    Platform::CaptureDevice::Description front;
    front.uniqueID = "front";
    std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
    Platform::CaptureDevice::registry() = {std::make_shared<Platform::CaptureDevice>(
        front, std::make_shared<Platform::SyntheticSource>(kPhoto, seed, 2.0))};
}

bool isEnd(WorkflowState s)
{
    return s == WorkflowState::workflowComplete || s == WorkflowState::workflowTimedOut ||
           s == WorkflowState::workflowAborted;
}

using Host = test::ClockedHost;

// Waits, without moving the clock, until `done` (true) or the real-time bound (false).
bool waitFor(const std::function<bool()>& done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(kRealTimeBound)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Json::Value workflowData(const Json::Value& package) { return package["video"]["workflow_data"]; }

}  // namespace

// A capture's package is made of that capture's own workflow, settings, sensor
// readings and frames: a selection made once it has ended (from another thread
// while its end state's callback runs, then from the main loop) changes none of
// it, whichever workflows come and go ("standard" and "brightness" send sensor
// readings, "smile" sends none and has a face event).
TEST(CaptureAfterItsEnd, SelectionsLeaveThePackageAsCaptured)
{
    Platform::MainQueue::shared().bindToCurrentThread();
    LumivexView::setStaticPropertyString(StaticPropertyTag::faceModel, "Lightweight");
    struct Case {
        const char* captured;
        const char* selectedDuringEndState;  // from another thread inside the end state's callback
        const char* selectedAfter;           // from the main loop once the capture has ended
        bool sensorReadings;
        bool faceEvent;
    };
    const Case cases[] = {
        {"standard", "smile", "brightness", true, false},
        {"brightness", "smile", "standard", true, false},
        {"smile", "standard", "brightness", false, true},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.captured) + ", then " + c.selectedDuringEndState + " and " + c.selectedAfter);
        setFrontCamera(seed++);
        Host host;
        std::shared_ptr<LumivexView> view = LumivexView::create(Rect4(), host.environment());
        std::weak_ptr<LumivexView> weakView = view;
        std::mutex mutex;
        std::optional<WorkflowState> end;
        Json::Value atEnd;
        std::optional<LumivexError> duringEnd;
        view->setWorkflowStateCallback([&, weakView](WorkflowState state, const std::string&) {
            if (!isEnd(state)) return;
            std::shared_ptr<LumivexView> v = weakView.lock();
            Json::Value package;
            std::optional<LumivexError> answer;
            try {
                package = v->getServerPackage();
            } catch (const LumivexException& e) {
                answer = e.error();
            }
            // Another thread selects while this callback still runs.
            std::thread([&] {
                try {
                    v->selectWorkflow(c.selectedDuringEndState);
                    if (!answer) answer = LumivexError::noError;
                } catch (const LumivexException& e) {
                    answer = e.error();
                }
            }).join();
            std::lock_guard<std::mutex> lock(mutex);
            atEnd = package;
            duringEnd = answer;
            end = state;
        });
        view->setPropertyBool(PropertyTag::checkPhonePosition, false);
        view->layoutSubviews();
        view->selectWorkflow(c.captured);
        const VideoSettings settings = *view->viewModel()->videoConfigSettings();
        view->start();
        ASSERT_TRUE(host.runUntil(
            view,
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return end.has_value();
            },
            0.1, kRealTimeBound));
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(end, WorkflowState::workflowComplete);
        EXPECT_EQ(duringEnd, LumivexError::noError);
        EXPECT_EQ(view->viewModel()->selectedWorkflow(), c.selectedDuringEndState);

        // What the package says of the capture.
        const Json::Value data = workflowData(atEnd);
        EXPECT_EQ(data["workflow"], c.captured);
        EXPECT_EQ(data.isMember("sensor_readings"), c.sensorReadings);
        EXPECT_EQ(data["face_events"].size(), c.faceEvent ? 1u : 0u);
        EXPECT_EQ(data["autocapture_minimum_frame_count"].asInt64(), settings.serverAutocaptureMinFrameCount);
        EXPECT_EQ(data["security_level"].asDouble(), settings.securityLevel.value_or(0));
        EXPECT_GT(data["frames"].size(), 0u);
        if (c.sensorReadings) { EXPECT_NE(data["sensor_readings"]["accel_list"]["accel_list"].asString(), ""); }

        // The same package after the selection made during the end state, and
        // after another one from the main loop (the clock has not moved: the time
        // stamp and the watermarks are the same).
        EXPECT_EQ(view->getServerPackage(), atEnd);
        ASSERT_NO_THROW(view->selectWorkflow(c.selectedAfter));
        EXPECT_EQ(view->viewModel()->selectedWorkflow(), c.selectedAfter);
        EXPECT_EQ(view->getServerPackage(), atEnd);
        view->setWorkflowStateCallback(nullptr);
        LumivexView::destroy(view);
    }
}

namespace {

// Holds, once armed, the first report of `model` made on a thread other than the
// test's own, between the report's check and the host's callback, until released.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    const LumivexViewModel* model = nullptr;
    std::thread::id exempt;
    bool armed = false;
    bool holding = false;
    bool released = false;
    bool waited = false;  // a call waited for reports of the model
};
Hold hold;

void holdReport(const LumivexViewModel& model, LumivexViewModel::TestPoint point)
{
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (&model != hold.model) return;
    if (point == LumivexViewModel::TestPoint::waitingForReports) {
        hold.waited = true;
        hold.changed.notify_all();
        return;
    }
    if (!hold.armed || std::this_thread::get_id() == hold.exempt) return;
    hold.armed = false;
    hold.holding = true;
    hold.changed.notify_all();
    hold.changed.wait(lock, [] { return hold.released; });
    hold.holding = false;
}

enum class Action { stopFromMainLoop, restartFromMainLoop, destroyFromMainLoop, stopFromCallback, destroyFromCallback };

const char* nameOf(Action a)
{
    switch (a) {
    case Action::stopFromMainLoop: return "stop from another thread";
    case Action::restartFromMainLoop: return "restart from another thread";
    case Action::destroyFromMainLoop: return "destroy from another thread";
    case Action::stopFromCallback: return "stop from a position callback";
    case Action::destroyFromCallback: return "destroy from a position callback";
    }
    return "";
}

}  // namespace

// A report that another thread has checked but not yet handed to the host's
// callback (the engine's results thread, held there by the test as the
// scheduler may hold it) when a stop, a restart or a destroy is made: it never
// reaches the host once that call has returned, whether the call comes from the
// host's main loop on another thread or from one of the view's own callbacks
// (the host then frees what its callbacks use, as it may after a destroy). The
// call waits for that report to be dropped, never for host code.
TEST(ReportsAtTheEdgeOfAStop, AReportCheckedBeforeTheCallNeverFollowsIt)
{
    Platform::MainQueue::shared().bindToCurrentThread();
    LumivexView::setStaticPropertyString(StaticPropertyTag::faceModel, "Lightweight");
    LumivexViewModel::testHook.store(&holdReport);
    const Action actions[] = {Action::stopFromMainLoop, Action::restartFromMainLoop, Action::destroyFromMainLoop,
                              Action::stopFromCallback, Action::destroyFromCallback};
    uint32_t seed = 60;
    for (Action action : actions) {
        SCOPED_TRACE(nameOf(action));
        setFrontCamera(seed++);
        Host host;
        host.awaitAnswers = false;  // a held report leaves its frame unanswered
        std::shared_ptr<LumivexView> view = LumivexView::create(Rect4(), host.environment());
        std::shared_ptr<LumivexViewModel> model = view->viewModel();
        // What the host's callbacks see: a report that begins after the call returned.
        std::atomic<bool> callReturned{false};
        std::atomic<int> reportsAfterCall{0};
        std::atomic<bool> actInPositionCallback{false};
        std::weak_ptr<LumivexView> weakView = view;
        auto act = [&, weakView] {
            std::shared_ptr<LumivexView> v = weakView.lock();
            if (!v) return;
            switch (action) {
            case Action::stopFromMainLoop:
            case Action::stopFromCallback: v->stop(); break;
            case Action::restartFromMainLoop: v->start(); break;
            case Action::destroyFromMainLoop:
            case Action::destroyFromCallback: LumivexView::destroy(v); break;
            }
            // The host may free what its callbacks use from here on.
            std::lock_guard<std::mutex> lock(hold.mutex);
            callReturned = true;
            hold.changed.notify_all();
        };
        view->setFeedbackCallback([&](const std::shared_ptr<FeedbackResult>&) {
            if (callReturned) ++reportsAfterCall;
        });
        view->setWorkflowStateCallback([&](WorkflowState, const std::string&) {
            if (callReturned) ++reportsAfterCall;
        });
        view->setDevicePositionCallback([&, act](double, bool) {
            if (callReturned) ++reportsAfterCall;
            if (actInPositionCallback.exchange(false)) act();
        });
        view->layoutSubviews();
        view->selectWorkflow("standard");
        {
            std::lock_guard<std::mutex> lock(hold.mutex);
            hold.model = model.get();
            hold.exempt = std::this_thread::get_id();  // its main loop's position reports pass
            hold.armed = true;
            hold.holding = false;
            hold.released = false;
            hold.waited = false;
        }
        view->start();
        // Frames until a report of the engine's results thread is held.
        ASSERT_TRUE(host.runUntil(
            view,
            [] {
                std::lock_guard<std::mutex> lock(hold.mutex);
                return hold.holding;
            },
            Host::kFrame, kRealTimeBound));
        // The call, and a helper that lets the held report go once the call
        // waits for reports already checked, or has returned.
        std::thread helper([&] {
            std::unique_lock<std::mutex> lock(hold.mutex);
            EXPECT_TRUE(hold.changed.wait_for(lock, std::chrono::duration<double>(kRealTimeBound),
                                              [&] { return hold.waited || callReturned; }));
            hold.released = true;
            hold.changed.notify_all();
        });
        if (action == Action::stopFromCallback || action == Action::destroyFromCallback) {
            // The next accelerometer reading reaches the position callback on
            // this thread (its main loop), which makes the call.
            actInPositionCallback = true;
            ASSERT_TRUE(host.runUntil(
                view, [&] { return !actInPositionCallback || callReturned; }, 0.1, kRealTimeBound));
        } else {
            std::thread(act).join();
        }
        helper.join();
        ASSERT_TRUE(callReturned);
        // The held thread has left the report when the view has gone (a delivery
        // keeps its controller).
        std::weak_ptr<LumivexViewModel> weakModel = model;
        model.reset();
        LumivexView::destroy(view);
        view.reset();
        EXPECT_TRUE(waitFor([&] { return weakModel.expired(); }));
        EXPECT_EQ(reportsAfterCall, 0);
        {
            std::lock_guard<std::mutex> lock(hold.mutex);
            hold.model = nullptr;
        }
    }
    LumivexViewModel::testHook.store(nullptr);
}
