#include "Lumivex/LumivexViewModel.h"

#include "Lumivex/Drevant.h"
#include "Lumivex/ImageConversion.h"
#include "Lumivex/Workflow.h"
#include "core/Base64.h"
#include "core/JsonUtil.h"
#include "package/PackageEncryption.h"
#include "package/Watermark.h"
#include "qx_drevant.h"

#include <json/reader.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

namespace Lumivex {

namespace {

std::mutex& faceModelMutex()
{
    static std::mutex m;
    return m;
}
std::string& faceModelText()
{
    static std::string text = "mobile";
    return text;
}
// The data file the classifier pool was loaded from by this layer ("" none yet).
std::string& loadedDataFile()
{
    static std::string file;
    return file;
}

// Loads the classifier pool from `file`; a different data file loaded before is
// cleared first (the engine takes one data file per process). False on failure.
bool loadClassifier(const std::string& file)
{
    std::string& loaded = loadedDataFile();
    if (loaded != file) {
        qx_drevant_clear_classifier_pool();
        qx_drevant_clear_classifier_data_file();
        loaded.clear();
    }
    try {
        AutocapModel::initClassifier(file);
    } catch (...) {
        return false;
    }
    loaded = file;
    return true;
}

// The shortest decimal text that reads back to the same double, ".0" for whole numbers.
std::string shortestDecimal(double value)
{
    char buffer[64];
    std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, r.ptr);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string trimBlanks(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::string trimCommasAndBlanks(const std::string& s)
{
    size_t b = s.find_first_not_of(", ");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(", ");
    return s.substr(b, e - b + 1);
}

std::string errorLine(const std::string& text) { return "Error: " + text; }

// The controllers whose host callback runs on this thread, as a chain of the
// scopes on its stack (innermost first): an operation called from such a
// callback is refused or carried out later. A plain pointer, so that it still
// reads right when a callback ends the process (exit destroys the calling
// thread's thread-local objects before the process's exit hooks run).
struct HostCallbackScope;
thread_local const HostCallbackScope* innermostHostCallback = nullptr;

struct HostCallbackScope {
    explicit HostCallbackScope(const LumivexViewModel* m) : model(m), outer(innermostHostCallback)
    {
        innermostHostCallback = this;
    }
    ~HostCallbackScope() { innermostHostCallback = outer; }
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

    const LumivexViewModel* model;
    const HostCallbackScope* outer;
};

// The controllers of the process, for its end. Never destroyed: the exit hook
// reads it while static objects end.
struct LiveControllers {
    std::mutex mutex;
    std::vector<std::weak_ptr<LumivexViewModel>> models;
};

LiveControllers& liveControllers()
{
    static auto* controllers = new LiveControllers();
    return *controllers;
}

// The process that registered the exit hook. A child made by fork() runs a
// copy of the hook when it ends, with copies of the views but none of the
// threads that the hook would stop and wait for.
std::atomic<pid_t> exitHookProcess{0};

// Where a thread that comes back from a host callback stays once the end of the
// process has stopped waiting for that callback: what the library would go on
// with may already be ending (static objects, OpenCV's among them), and the
// process ends without it.
[[noreturn]] void stayUntilTheProcessEnds()
{
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool isFinalState(WorkflowState state)
{
    return state == WorkflowState::workflowComplete || state == WorkflowState::workflowTimedOut ||
           state == WorkflowState::workflowAborted;
}

}  // namespace

// Construction -------------------------------------------------------------------------

std::shared_ptr<LumivexViewModel> LumivexViewModel::create(Rect4 viewFrame, std::shared_ptr<Platform::View> imageView,
                                                           CaptureEnvironment environment)
{
    std::shared_ptr<LumivexViewModel> model(
        new LumivexViewModel(viewFrame, std::move(imageView), std::move(environment)));
    // The position indicator (its delegate is held weakly).
    model->positionIndicatorViewModel_ = model->environment_.position
                                             ? PositionIndicatorViewModel::create(*model->environment_.position)
                                             : PositionIndicatorViewModel::create();
    model->positionIndicatorViewModel_->delegate = model;
    LiveControllers& controllers = liveControllers();
    std::lock_guard<std::mutex> lock(controllers.mutex);
    std::vector<std::weak_ptr<LumivexViewModel>>& models = controllers.models;
    models.erase(std::remove_if(models.begin(), models.end(), [](const auto& weak) { return weak.expired(); }),
                 models.end());
    models.push_back(model);
    return model;
}

LumivexViewModel::LumivexViewModel(Rect4, std::shared_ptr<Platform::View> imageView, CaptureEnvironment environment)
    : environment_(std::move(environment))
{
    mainQueue_ = environment_.mainQueue ? environment_.mainQueue : &Platform::MainQueue::shared();
    serialQueue_ = std::make_shared<Platform::SerialQueue>("SerialQueue");
    sensorCollection_ = std::make_shared<SensorCollection>(environment_.sensors);
    camImageView_ = imageView ? std::move(imageView) : std::make_shared<Platform::View>();
    imageViewFrameOrig_ = camImageView_->frame;
}

LumivexViewModel::~LumivexViewModel() { shutdown(); }

LumivexViewModel::Halted LumivexViewModel::halt()
{
    Halted halted;
    std::optional<Platform::TimerService::TimerId> timer, deadline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        halted.camera = camera_;
        halted.model = autocap_;
        if (shutDown_) return halted;  // halted before: nothing runs any more
        shutDown_ = true;
        timer = captureTimeoutTimer_;
        captureTimeoutTimer_.reset();
        deadline = captureDeadlineTimer_;
        captureDeadlineTimer_.reset();
        liveRun_ = 0;
        positionRun_ = 0;
        // None of the host's callbacks is called any more.
        feedbackCallback_ = nullptr;
        workflowStateCallback_ = nullptr;
        devicePositionCallback_ = nullptr;
    }
    isPlaying_.set(false);
    captureActive_.set(false);
    if (halted.model) halted.model->setIsCaptureLive(false);
    if (positionIndicatorViewModel_) positionIndicatorViewModel_->stopPositionIndicator();
    if (timer) environment_.timers->cancel(*timer);
    if (deadline) environment_.timers->cancel(*deadline);
    sensorCollection_->stopSensor();
    // No frame is delivered once this returns (one under way has ended).
    if (halted.camera) halted.camera->stop();
    return halted;
}

void LumivexViewModel::shutdown()
{
    // From one of the view's callbacks the thread that reports is in the middle
    // of the capture: what needs it (the camera queue, the engine's end) goes on
    // another thread once the callback has returned.
    const bool fromCallback = isInsideHostCallback();
    Halted halted = halt();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_) return;
        released_ = true;
        // A destroy after the end of the process left callbacks under way (from
        // a static object of the host): their threads (the camera queue, the
        // engine's results thread) never come back, and a release would wait for
        // them. The process is ending: nothing is let go.
        if (leftAtExit_) return;
    }
    std::shared_ptr<AutocapModelLiveness> model = halted.model;
    std::shared_ptr<Platform::Queue> queue = halted.camera ? halted.camera->displayQueue() : nullptr;
    // The frame in flight ends before the engine goes, and no start or stop of
    // another thread is in the engine meanwhile.
    auto release = [this, queue, model] {
        // The end of the process may have left callbacks under way meanwhile.
        if (callbacksLeftAtExit()) return;
        if (queue && !queue->isCurrent()) queue->sync([] {});
        std::lock_guard<std::mutex> op(opMutex_);
        if (model) model->destroy();
    };
    if (!fromCallback) {
        // A callback under way on another thread returns before destroy does.
        waitForDeliveries();
        release();
        return;
    }
    // A report of another thread that passed its check has reached the host
    // (none begins after destroy returns). The engine's analysis of this view
    // ends before destroy returns (its end of preview waits for the frame in
    // analysis); the rest goes on a thread of its own, which keeps the
    // controller until then.
    waitForAdmittedDeliveries();
    if (model) model->endPreview();
    std::shared_ptr<LumivexViewModel> self = weak_from_this().lock();
    runDetached([self, release] { release(); });
}

void LumivexViewModel::endForProcessExit(std::chrono::steady_clock::time_point deadline)
{
    // As a destroy would, without letting anything go: the host may still use
    // the view from its own static objects' ends (a destroy there frees it).
    const bool fromCallback = isInsideHostCallback();
    Halted halted = halt();
    if (fromCallback) {
        waitForAdmittedDeliveries();
        if (halted.model) halted.model->endPreview();
    } else {
        // The host's callbacks on other threads, for a short while: one may wait
        // for something that the thread calling exit holds (a lock of the host's).
        waitForDeliveries(deadline);
        // The frame on the camera queue ends (its conversion, its way into the
        // engine, an encoding of post-processing), then the engine's analysis;
        // a camera queue held in a callback that was left is not waited for.
        std::shared_ptr<Platform::Queue> queue = halted.camera ? halted.camera->displayQueue() : nullptr;
        if (queue && !queue->isCurrent() && !leftCallbackRunsOn(*queue)) queue->sync([] {});
        std::lock_guard<std::mutex> op(opMutex_);
        if (halted.model) halted.model->endPreview();
    }
    // Whatever callback is still under way on another thread (from a callback,
    // none was waited for) is left: its thread never comes back into the library.
    std::lock_guard<std::mutex> lock(mutex_);
    leaveDeliveriesLocked();
}

void LumivexViewModel::endCapturesAtProcessExit()
{
    if (::getpid() != exitHookProcess.load()) return;
    std::vector<std::shared_ptr<LumivexViewModel>> alive;
    {
        LiveControllers& controllers = liveControllers();
        std::lock_guard<std::mutex> lock(controllers.mutex);
        for (const std::weak_ptr<LumivexViewModel>& weak : controllers.models)
            if (std::shared_ptr<LumivexViewModel> model = weak.lock()) alive.push_back(std::move(model));
    }
    // Every capture stops first: none reports while another view's callbacks
    // are waited for.
    for (const std::shared_ptr<LumivexViewModel>& model : alive) {
        try {
            model->halt();
        } catch (...) {
            // The process ends all the same; the other views still stop.
        }
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(processExitCallbackWait));
    for (const std::shared_ptr<LumivexViewModel>& model : alive) {
        try {
            model->endForProcessExit(deadline);
        } catch (...) {}
    }
}

void LumivexViewModel::registerProcessExitHook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Handlers of the process's end run in the reverse order of their
        // registration, static objects' destructors among them. The capture's
        // threads use OpenCV's parallel loops (a camera's frames are scaled with
        // them), whose bookkeeping (thread-local storage of its trace manager, a
        // static object) OpenCV makes on first use and destroys at the end: made
        // here by such a loop, before the hook is registered, it ends after the
        // hook has stopped those threads.
        try {
            cv::Mat frame(240, 320, CV_8UC4, cv::Scalar::all(0)), scaled;
            cv::resize(frame, scaled, cv::Size(640, 480));
        } catch (...) {
            // The hook is registered all the same; should the bookkeeping end
            // first, the library's threads catch what OpenCV then throws.
        }
        exitHookProcess.store(::getpid());
        std::atexit(&LumivexViewModel::endCapturesAtProcessExit);
    });
}

void LumivexViewModel::runDetached(Platform::Block block)
{
    Platform::GlobalQueue::shared(Platform::GlobalQueue::QualityOfService::userInitiated).async(std::move(block));
}

std::string LumivexViewModel::getVersion() { return "Quelix Lumivex Library, version 2.14.1 r164989"; }

std::string LumivexViewModel::faceModel()
{
    std::lock_guard<std::mutex> lock(faceModelMutex());
    return faceModelText();
}

double LumivexViewModel::now() const
{
    const Platform::Clock& clock = environment_.clock ? *environment_.clock : environment_.timers->clock();
    return clock.wallTime();
}

// Properties -----------------------------------------------------------------------------

void LumivexViewModel::setStaticPropertyString(StaticPropertyTag name, const std::string& value)
{
    if (name != StaticPropertyTag::faceModel) throw LumivexException(LumivexError::invalidPropertySetting);
    std::lock_guard<std::mutex> lock(faceModelMutex());
    std::string model = value == "High Accuracy" ? "FaceModelStandardv2.dat"
                        : value == "Lightweight" ? "mobile"
                                                 : value;
    faceModelText() = model;  // stored before any check
    if (model == "FaceModelStandardv2.dat") {
        if (std::optional<std::string> path = Platform::Bundle::main().path("FaceModelStandardv2", "dat")) {
            if (!loadClassifier(*path)) throw LumivexException(LumivexError::faceModelFileNotValid);
            return;
        }
    }
    if (model == "mobile") {
        if (!loadClassifier("mobile")) throw LumivexException(LumivexError::invalidPropertySetting);
        return;
    }
    throw LumivexException(LumivexError::invalidPropertySetting);
}

void LumivexViewModel::setPropertyString(PropertyTag name, const std::string& value)
{
    if (name != PropertyTag::username) throw LumivexException(LumivexError::invalidPropertySetting);
    std::lock_guard<std::mutex> lock(mutex_);
    username_ = value;
}

void LumivexViewModel::setPropertyBool(PropertyTag name, bool value)
{
    switch (name) {
    case PropertyTag::constructImage: performConstruction_.set(value); return;
    case PropertyTag::captureOnDevice: captureOnDevice_.set(value); return;
    case PropertyTag::checkPhonePosition:
        if (positionIndicatorViewModel_) positionIndicatorViewModel_->setCheckDevicePosition(value);
        return;
    default: throw LumivexException(LumivexError::invalidPropertySetting);
    }
}

void LumivexViewModel::setPropertyDouble(PropertyTag name, double value)
{
    if (name == PropertyTag::captureTimeout) {
        // Decided: the timeout must be a finite number (0 or less: no timer).
        if (!std::isfinite(value)) throw LumivexException(LumivexError::invalidPropertySetting);
        std::lock_guard<std::mutex> lock(mutex_);
        captureTimeout_ = value;
        return;
    }
    if (name == PropertyTag::eyeSeparation) {
        if (value < 0) {
            customEyeSeparation_.set(false);
            return;
        }
        if (value >= 60 && value <= 150) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                eyeSeparation_ = value;
            }
            customEyeSeparation_.set(true);
            return;
        }
    }
    throw LumivexException(LumivexError::invalidPropertySetting);
}

void LumivexViewModel::setFeedbackCallback(FeedbackCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    feedbackCallback_ = std::move(callback);
}

void LumivexViewModel::setWorkflowStateCallback(WorkflowStateCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    workflowStateCallback_ = std::move(callback);
}

void LumivexViewModel::setDevicePositionCallback(DevicePositionCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devicePositionCallback_ = std::move(callback);
}

void LumivexViewModel::setBrightnessDelegate(std::weak_ptr<BrightnessDelegate> delegate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    brightnessDelegate_ = std::move(delegate);
}

// Inspection -----------------------------------------------------------------------------

Platform::CaptureDevicePosition LumivexViewModel::cameraPosition() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cameraPosition_;
}
std::shared_ptr<IOSCamera> LumivexViewModel::camera() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return camera_;
}
std::shared_ptr<AutocapModelLiveness> LumivexViewModel::autocap() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return autocap_;
}
std::optional<VideoSettings> LumivexViewModel::videoConfigSettings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return videoConfigSettings_;
}
std::string LumivexViewModel::selectedWorkflow() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return selectedWorkflow_;
}
WorkflowState LumivexViewModel::currentWorkflowState() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return currentWorkflowState_;
}
std::vector<ByteFrame> LumivexViewModel::commonFrameStore() const
{
    return byteBufferCapturedCommonFrames_.get().value_or(std::vector<ByteFrame>());
}

std::optional<AnalyzeVideoRequest> LumivexViewModel::storedRequest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return analyzeVideoRequest_;
}

LumivexViewModel::PreviewState LumivexViewModel::previewState() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return PreviewState{lastPreviewFrame_, regionOfInterest_, lastFeedback_, currentWorkflowState_};
}

// Public operations ------------------------------------------------------------------------

bool LumivexViewModel::isInsideHostCallback() const
{
    for (const HostCallbackScope* scope = innermostHostCallback; scope; scope = scope->outer)
        if (scope->model == this) return true;
    return false;
}

uint64_t LumivexViewModel::currentRun() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return captureRun_;
}

uint64_t LumivexViewModel::liveRun() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return liveRun_;
}

bool LumivexViewModel::isCurrentRunLocked(uint64_t run) const
{
    return run != 0 && run == captureRun_ && stoppedRun_ != run && !shutDown_;
}

bool LumivexViewModel::isCurrentRun(uint64_t run) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return isCurrentRunLocked(run);
}

bool LumivexViewModel::whileCurrent(uint64_t run, const std::function<void()>& step)
{
    std::lock_guard<std::mutex> op(opMutex_);
    if (!isCurrentRun(run)) return false;
    step();
    return true;
}

bool LumivexViewModel::runStep(uint64_t run, const std::function<void()>& step)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCurrentRunLocked(run)) return false;
    step();
    return true;
}

template <class Callback, class Before, class Call>
bool LumivexViewModel::deliver(uint64_t run, Callback LumivexViewModel::*member, Before&& before, Call&& call)
{
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isCurrentRunLocked(run) || !before()) return false;
        callback = this->*member;
        if (!callback) return true;
        ++deliveriesAdmitted_;
        ++deliveriesUnderWay_;
        deliveryThreads_.push_back(std::this_thread::get_id());
    }
    // The host may let the view go from its callback: the controller stays
    // until the delivery has ended.
    std::shared_ptr<LumivexViewModel> keep = weak_from_this().lock();
    struct Delivered {
        LumivexViewModel* model;
        ~Delivered()
        {
            {
                std::unique_lock<std::mutex> lock(model->mutex_);
                if (model->leftAtExit_) {
                    // The process ends without this thread (the controller stays).
                    lock.unlock();
                    stayUntilTheProcessEnds();
                }
                --model->deliveriesUnderWay_;
                std::vector<std::thread::id>& threads = model->deliveryThreads_;
                threads.erase(std::find(threads.begin(), threads.end(), std::this_thread::get_id()));
            }
            model->deliveriesDone_.notify_all();
        }
    } delivered{this};
    HostCallbackScope scope(this);
    if (auto hook = testHook.load()) hook(*this, TestPoint::reportChecked);
    // The report begins here, or not at all: a stop, start or destroy that came
    // since its check (and waits for it now) drops it, so that none begins after
    // such a call has returned. What can come after this step is only the jump
    // into the host's code.
    bool begins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --deliveriesAdmitted_;
        begins = isCurrentRunLocked(run);
        deliveriesDone_.notify_all();
    }
    if (!begins) return false;
    call(callback);
    return true;
}

std::atomic<void (*)(const LumivexViewModel&, LumivexViewModel::TestPoint)> LumivexViewModel::testHook{nullptr};

void LumivexViewModel::waitForAdmittedDeliveries()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (deliveriesAdmitted_ != 0) {
        if (auto hook = testHook.load()) {
            lock.unlock();
            hook(*this, TestPoint::waitingForReports);
            lock.lock();
        }
    }
    deliveriesDone_.wait(lock, [this] { return deliveriesAdmitted_ == 0; });
}

void LumivexViewModel::waitForDeliveries(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (isInsideHostCallback()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (deliveriesUnderWay_ != 0 && !leftAtExit_) {
        if (auto hook = testHook.load()) {
            lock.unlock();
            hook(*this, TestPoint::waitingForReports);
            lock.lock();
        }
    }
    auto returned = [this] { return deliveriesUnderWay_ == 0 || leftAtExit_; };
    if (!deadline) {
        deliveriesDone_.wait(lock, returned);
        return;
    }
    if (!deliveriesDone_.wait_until(lock, *deadline, returned)) leaveDeliveriesLocked();
}

void LumivexViewModel::leaveDeliveriesLocked()
{
    if (deliveriesUnderWay_ == 0) return;
    leftAtExit_ = true;
    leftThreads_ = deliveryThreads_;
    // A destroy waiting on another thread waits no longer.
    deliveriesDone_.notify_all();
}

bool LumivexViewModel::callbacksLeftAtExit() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return leftAtExit_;
}

bool LumivexViewModel::leftCallbackRunsOn(const Platform::Queue& queue) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(leftThreads_.begin(), leftThreads_.end(),
                       [&queue](std::thread::id thread) { return queue.isRunBy(thread); });
}

bool LumivexViewModel::reportEndState(uint64_t run, WorkflowState state, const std::string& data,
                                      const std::function<void()>& publish)
{
    // Checked and marked in one step with stop and start: a capture stopped or
    // restarted before this point reports nothing and stores no package; one
    // that gets here reports its end state, and a stop or start from another
    // thread meanwhile is refused until the host's callback has returned.
    const bool reported = deliver(
        run, &LumivexViewModel::workflowStateCallback_,
        [&] {
            if (publish) publish();
            endingRun_ = run;
            endingThread_ = std::this_thread::get_id();
            currentWorkflowState_ = state;
            captureActive_.set(false);
            return true;
        },
        [&](const WorkflowStateCallback& callback) { callback(state, data); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (endingRun_ == run) endingRun_ = 0;
    return reported;
}

void LumivexViewModel::start()
{
    // From one of this view's callbacks a start would report "workflowPreparing"
    // to the same callback again, without end.
    if (isInsideHostCallback()) throw LumivexException(LumivexError::workflowInProgress);
    // A host may return from main (or call exit) while the capture runs: its
    // threads then stop before the process's static objects end.
    registerProcessExitHook();
    // The host may let the view go from the "workflowPreparing" callback below:
    // this start ends before the controller does.
    std::shared_ptr<LumivexViewModel> keep = weak_from_this().lock();
    uint64_t run = 0;
    {
        std::lock_guard<std::mutex> op(opMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shutDown_) return;
            // Refusals come before anything changes: the view stays as it was.
            // Checked in the same step that begins the new run, so that an end
            // state cannot slip in between.
            if (endingRun_ != 0 && endingRun_ == captureRun_) throw LumivexException(LumivexError::workflowInProgress);
            // Without it the host could never learn how the capture ends.
            if (!workflowStateCallback_) throw LumivexException(LumivexError::workflowStateCallbackNotSet);
            if (videoConfigSettings_ && !isCameraInitialized_.get()) {
                // A workflow was selected, but the platform had no camera it could
                // open at the workflow's side.
                std::fprintf(stderr,
                             "lumivex_start: no camera at the %s position could be opened when the workflow was "
                             "selected; set one with lumivex_platform_set_camera and select the workflow again\n",
                             cameraPosition_ == Platform::CaptureDevicePosition::back ? "back (1)" : "front (2)");
                throw LumivexException(LumivexError::invalidCamera);
            }
            // A capture under way ends here: whatever it still does on its
            // threads goes nowhere from now on.
            run = ++captureRun_;
            analyzeVideoRequest_.reset();
            isWorkflowComplete_.set(false);
        }
        // Its camera and engine preview stop (the engine's analysis of its frames
        // ends first).
        stopPreview();
    }
    // A report of the earlier capture that passed its check before has reached
    // the host: nothing of it begins after this point. (A callback of it still
    // running on another thread goes on: it may be waiting for this very start.)
    waitForAdmittedDeliveries();
    notifyWorkflowState(run, WorkflowState::workflowPreparing, "");
    std::lock_guard<std::mutex> op(opMutex_);
    // Stopped from the "workflowPreparing" callback, the view let go there, or
    // another start came meanwhile: this one starts nothing.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isCurrentRunLocked(run)) return;
        // Every per-capture state starts afresh (a stop during the challenge or
        // collection leaves flags and counters behind).
        isCapturingConsecutiveCompliantFrames_.set(false);
        enableCommonCapture_.set(true);
        setCapturingCommonFrames(false);
        setCapturingBrightnessFrames(false);
        isCapturingEventFrames_.set(false);
        commonSwitchPending_.set(false);
        byteBufferCapturedCommonFrames_.set(std::vector<ByteFrame>());
        byteBufferCapturedBrightnessFrames_.set(std::vector<ByteFrame>());
        capturedCommonFrames_.clear();
        capturedBrightnessFrames_ = std::vector<FrameData>();
        analyzeVideoRequest_.reset();
        autocaptureImageAsData_.reset();
        if (autocap_) autocap_->setLastOnDeviceAlgorithmsResult(std::nullopt);
        numCompliant_.set(0);
        currentBrightnessFrameIdx_.set(0);
        brightScreenFramesSkipCount_.set(0);
        frameCount_.set(0);
        framesSeen_.set(0);
        originalBrightness_ = Platform::Screen::main().brightness();
    }
    initWhichFramesToCollect();
    if (!isCameraInitialized_.get()) throw LumivexException(LumivexError::invalidWorkflow);
    captureActive_.set(true);
    try {
        startPreview(run);
    } catch (...) {
        captureActive_.set(false);
        throw;
    }
    if (!isPlaying_.get()) captureActive_.set(false);  // no engine: nothing runs
}

void LumivexViewModel::stop()
{
    const bool fromCallback = isInsideHostCallback();
    uint64_t run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The capture's end state is on its way to the host on another thread: the
        // capture has ended and cannot be stopped any more (from that state's own
        // callback it can: its package is dropped).
        if (endingRun_ != 0 && endingRun_ == captureRun_ && endingThread_ != std::this_thread::get_id())
            throw LumivexException(LumivexError::workflowInProgress);
        run = captureRun_;
        stoppedRun_ = run;
        analyzeVideoRequest_.reset();
    }
    // Nothing more of the capture is reported from here on; it takes no frame
    // and the engine reports no status of it.
    captureActive_.set(false);
    isWorkflowComplete_.set(false);
    isPlaying_.set(false);
    if (std::shared_ptr<AutocapModelLiveness> model = autocap()) model->setIsCaptureLive(false);
    // A report that passed its check before has reached the host: none begins
    // after stop returns. (A callback still running on another thread goes on:
    // it may be waiting for this very stop.) Safe from a callback too: a report
    // between its check and its callback waits for nothing.
    waitForAdmittedDeliveries();
    if (fromCallback) {
        // The camera and the engine stop on a thread of their own once the
        // callback has returned (they may wait for the thread it runs on),
        // unless the host started another capture meanwhile.
        std::weak_ptr<LumivexViewModel> weak = weak_from_this();
        runDetached([weak, run] {
            if (auto self = weak.lock()) self->stopRun(run);
        });
        return;
    }
    stopRun(run);
}

void LumivexViewModel::stopRun(uint64_t run)
{
    std::lock_guard<std::mutex> op(opMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A start since then ended this run's preview itself and began its own.
        if (run != captureRun_ || shutDown_) return;
    }
    stopPreview();
}

Rect4 LumivexViewModel::getRegionOfInterest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!regionOfInterest_) throw LumivexException(LumivexError::regionOfInterestNotAvailable);
    return *regionOfInterest_;
}

Platform::Image LumivexViewModel::getCapturedImage() const
{
    if (!captureOnDevice_.get()) throw LumivexException(LumivexError::methodNotAvailable);
    std::optional<Platform::Image> sample;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sample = autocaptureImageAsCMSample_;
    }
    if (!sample) throw LumivexException(LumivexError::imageNotAvailable);
    return rotateImage(*sample, 1.5707963267948966);
}

// Workflow selection -------------------------------------------------------------------------

std::optional<std::string> LumivexViewModel::getClientProfileContents(
    const std::optional<VideoSettings>& settings) const
{
    if (!settings || !settings->clientProfileContents) return std::nullopt;
    if (!customEyeSeparation_.get()) return settings->clientProfileContents;
    double eyes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        eyes = eyeSeparation_;
    }
    pugi::xml_document document;
    const std::string& text = *settings->clientProfileContents;
    pugi::xml_parse_result parsed = document.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration);
    if (!parsed) return std::nullopt;
    // Declarations of the source are replaced by ours.
    for (pugi::xml_node node = document.first_child(); node;) {
        pugi::xml_node next = node.next_sibling();
        if (node.type() == pugi::node_declaration) document.remove_child(node);
        node = next;
    }
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node profile : document.children("profile"))
        for (pugi::xml_node geometry : profile.children("image_geometry"))
            for (pugi::xml_node eye : geometry.children("eye_separation")) found.push_back(eye);
    if (found.size() == 1) {
        pugi::xml_attribute min = found[0].attribute("min");
        if (!min) min = found[0].append_attribute("min");
        min.set_value(shortestDecimal(eyes).c_str());
    }
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

void LumivexViewModel::selectWorkflow(const std::string& workflow, const std::optional<std::string>& overrideJson)
{
    // A running capture keeps the workflow it started with to its end; a selection
    // made meanwhile (or from a callback, which runs inside a capture or its start)
    // is refused and changes nothing.
    if (isInsideHostCallback()) throw LumivexException(LumivexError::workflowInProgress);
    // The autocapture model a first set-up replaces goes after the lock is released
    // (its engine threads may be waiting for it).
    std::shared_ptr<AutocapModelLiveness> replaced;
    {
        std::lock_guard<std::mutex> op(opMutex_);
        try {
            selectWorkflowLocked(workflow, overrideJson, replaced);
        } catch (...) {
            if (replaced) replaced->destroy();
            throw;
        }
    }
    if (replaced) replaced->destroy();
}

void LumivexViewModel::selectWorkflowLocked(const std::string& workflow, const std::optional<std::string>& overrideJson,
                                            std::shared_ptr<AutocapModelLiveness>& replaced)
{
    if (captureActive_.get()) throw LumivexException(LumivexError::workflowInProgress);
    std::string lower = workflow;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = lower;
    if (!key.empty()) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(workflow[0])));

    // The new settings are made aside: a selection that fails leaves the previous
    // one as it was, in force.
    Workflow catalogue;
    catalogue.readJson();
    catalogue.readProfile();
    if (catalogue.workflowDict.empty()) throw LumivexException(LumivexError::noWorkflowsAvailable);

    VideoSettings settings;
    std::string selected;
    auto found = catalogue.workflowDict.find(key);
    if (found != catalogue.workflowDict.end()) {
        settings = videoSettingsSelectionCopy(found->second);
        selected = lower;
    } else {
        // Nested deeper than JsonUtil's bound, or followed by more text (a second
        // object), it too is a malformed settings object.
        Json::Value root;
        if (!parseSelectionJson(workflow, root) || !root.isObject())
            throw LumivexException(LumivexError::invalidWorkflow);
        try {
            settings = videoSettingsFromJson(root);
        } catch (const SerializationError&) {
            throw LumivexException(LumivexError::invalidWorkflow);
        }
    }
    std::string model = faceModel();
    if (std::find(settings.supportedModels.begin(), settings.supportedModels.end(), model) ==
        settings.supportedModels.end())
        throw LumivexException(LumivexError::faceModelNotSupported);
    settings.faceDetectionMode = model == "FaceModelStandardv2.dat" ? "LOCKED_FACE_BY_SIZE" : "DOMINANT_FACE_BY_SIZE";
    if (overrideJson && !overrideJson->empty()) {
        ConfigurationOverride decoded;
        try {
            decoded = ConfigurationOverride::decode(*overrideJson);
        } catch (...) {
            throw LumivexException(LumivexError::invalidWorkflow);
        }
        const WorkflowOverride& o = decoded.workflow;
        if (o.complianceTimeBeforeCollection)
            settings.complianceTimeBeforeCollection = o.complianceTimeBeforeCollection;
        if (o.evaluationTimeBeforeCollection)
            settings.evaluationTimeBeforeCollection = o.evaluationTimeBeforeCollection;
        if (o.securityLevel) settings.securityLevel = o.securityLevel;
        if (o.detectionSensitivity) settings.detectionSensitivity = o.detectionSensitivity;
    }
    // The engine judges faces by the client profile: settings without a readable
    // one could never capture.
    std::optional<std::string> profile = getClientProfileContents(settings);
    if (!profile || profile->empty()) throw LumivexException(LumivexError::unableToInitializeWorkflow);

    std::optional<VideoSettings> previous;
    std::string previousSelected;
    Platform::CaptureDevicePosition previousPosition;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = videoConfigSettings_;
        previousSelected = selectedWorkflow_;
        previousPosition = cameraPosition_;
        videoConfigSettings_ = settings;
        selectedWorkflow_ = selected;
        cameraPosition_ =
            settings.useBackCamera ? Platform::CaptureDevicePosition::back : Platform::CaptureDevicePosition::front;
    }
    try {
        applySelection(settings, replaced);
    } catch (...) {
        // The camera and the engine go back to the previous selection.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            videoConfigSettings_ = previous;
            selectedWorkflow_ = previousSelected;
            cameraPosition_ = previousPosition;
        }
        if (isCameraInitialized_.get()) {
            try {
                selectCamera(previousPosition);
                if (previous) updateVideoConfigSettings(*previous);
            } catch (...) {
                // What could be restored was; the selection's own error is the answer.
            }
        }
        initWhichFramesToCollect();
        throw;
    }
}

void LumivexViewModel::applySelection(const VideoSettings& settings, std::shared_ptr<AutocapModelLiveness>& replaced)
{
    bool freshSetUp = false;
    if (!isCameraInitialized_.get()) {
        std::shared_ptr<IOSCamera> cam = IOSCamera::create(*environment_.timers, mainQueue_);
        std::shared_ptr<AutocapModelLiveness> oldModel;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            oldModel = autocap_;
            camera_ = cam;
        }
        isCameraInitialized_.set(initCam());
        if (isCameraInitialized_.get()) {
            std::shared_ptr<AutocapModelLiveness> fresh = AutocapModelLiveness::create(settings);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                autocap_ = fresh;
            }
            replaced = oldModel;
            try {
                initAutoCapDreVantMobile();
            } catch (...) {
                isCameraInitialized_.set(false);
                throw LumivexException(LumivexError::unableToInitializeWorkflow);
            }
            freshSetUp = true;
        }
    }
    if (isCameraInitialized_.get()) selectCamera(cameraPosition());
    if (!freshSetUp) {
        // Decided: errors of the engine's settings reach the host as the public set-up error.
        try {
            updateVideoConfigSettings(settings);
        } catch (const LumivexException&) {
            throw;
        } catch (...) {
            throw LumivexException(LumivexError::unableToInitializeWorkflow);
        }
    }
    initWhichFramesToCollect();
    std::optional<Rect4> frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame = lcViewFrame_;
    }
    if (frame) updateCameraView(*frame, true);
}

void LumivexViewModel::selectCamera(Platform::CaptureDevicePosition position)
{
    if (position != Platform::CaptureDevicePosition::back && position != Platform::CaptureDevicePosition::front)
        throw LumivexException(LumivexError::invalidCamera);
    std::shared_ptr<IOSCamera> cam;
    std::shared_ptr<AutocapModelLiveness> model;
    double zoom;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cameraPosition_ = position;
        zoom = videoConfigSettings_ ? videoConfigSettings_->cameraZoom : 1.0;
        cam = camera_;
        model = autocap_;
    }
    if (isPlaying_.get()) {
        frameCount_.set(0);
        if (cam) cam->stop();
        if (model) model->endPreview();
    }
    if (!cam) return;
    try {
        cam->switchCamera(position, enableBrightnessCapture_.get(), zoom);
    } catch (const CameraModelException&) {
        // A camera error reaches the host as the public camera error.
        throw LumivexException(LumivexError::invalidCamera);
    }
}

// Engine and camera set-up ---------------------------------------------------------------------

bool LumivexViewModel::initCam()
{
    std::shared_ptr<IOSCamera> cam = camera();
    if (!cam) return true;
    std::weak_ptr<LumivexViewModel> weak = weak_from_this();
    try {
        cam->initCam(
            camImageView_,
            [weak](const Platform::SampleBuffer& sample) {
                if (std::shared_ptr<LumivexViewModel> self = weak.lock()) self->frameCallback(sample);
            },
            cameraPosition());
    } catch (...) {
        return false;
    }
    return true;
}

void LumivexViewModel::initAutoCapDreVantMobile()
{
    std::shared_ptr<AutocapModelLiveness> model = autocap();
    std::optional<VideoSettings> settings = videoConfigSettings();
    if (!model || !settings) throw CaptureError<AutocapModelError>(AutocapModelError::setupFailed);
    std::weak_ptr<LumivexViewModel> weak = weak_from_this();
    try {
        model->setUp(
            [weak](const std::string& status) {
                if (auto self = weak.lock()) self->autoCapStatusCallback(status);
            },
            [](const std::string&) {},
            [weak](const std::string& status, const Bytes& image) {
                if (auto self = weak.lock()) self->captureCallback(status, image);
            },
            [](const std::string&) {}, [](bool, const Rect&) {}, *settings);
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::setupFailed);
    }
    try {
        model->setCameraPreviewConfig(640, 480);
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::setCameraPreviewConfigFailed);
    }
    std::optional<std::string> profile = getClientProfileContents(settings);
    if (!profile || profile->empty()) throw CaptureError<AutocapModelError>(AutocapModelError::noProfile);
    std::vector<uint8_t> bytes(profile->begin(), profile->end());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        profileBuffer_ = bytes;
    }
    try {
        model->setExternalCamera(bytes, Video::AutocaptureMode::OBSERVER);
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::setExternalCameraFailed);
    }
    try {
        double eyeAxis = model->getDrevantMetricFromProfile(bytes, Drevant::Metric::EYE_AXIS_LOCATION_RATIO,
                                                            Drevant::MetricConstraint::PREFERRED);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            eyeAxisLocationRatio_ = eyeAxis;
        }
        double headWidth = model->getDrevantMetricFromProfile(bytes, Drevant::Metric::IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO,
                                                              Drevant::MetricConstraint::PREFERRED);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            imageWidthToHeadWidthRatio_ = headWidth;
        }
        model->getDrevantMetricFromProfile(bytes, Drevant::Metric::IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO,
                                           Drevant::MetricConstraint::MAX);
        model->getDrevantMetricFromProfile(bytes, Drevant::Metric::HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO,
                                           Drevant::MetricConstraint::PREFERRED);
        model->getDrevantMetricFromProfile(bytes, Drevant::Metric::HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO,
                                           Drevant::MetricConstraint::MAX);
    } catch (...) {
        throw CaptureError<AutocapModelError>(AutocapModelError::getDrevantMetricFailed);
    }
}

void LumivexViewModel::updateVideoConfigSettings(const VideoSettings& settings)
{
    std::shared_ptr<AutocapModelLiveness> model = autocap();
    if (!model || !model->video()) return;
    std::optional<std::string> profile = getClientProfileContents(settings);
    if (!profile || profile->empty()) throw CaptureError<AutocapModelError>(AutocapModelError::noProfile);
    std::vector<uint8_t> bytes(profile->begin(), profile->end());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        profileBuffer_ = bytes;
    }
    // A later selection applies its own engine settings (detection, frame counts, times).
    model->applySettings(settings);
    model->updateProfile(bytes, Video::AutocaptureMode::OBSERVER);
    if (model->videoSettings().realtimeAlgorithms != settings.realtimeAlgorithms) model->setExternalCameraAlgorithms();
}

bool LumivexViewModel::isBrightnessEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!videoConfigSettings_) return false;
    for (const Algorithm& a : videoConfigSettings_->videoAlgorithms)
        if (a.name == "B2") return true;
    return false;
}

void LumivexViewModel::initWhichFramesToCollect()
{
    enableCommonCapture_.set(true);
    enableBrightnessCapture_.set(isBrightnessEnabled());
    std::optional<VideoSettings> settings = videoConfigSettings();
    if (settings) enableEventCapture_.set(!settings->clientFaceEvents.empty());
}

void LumivexViewModel::updateCameraView(Rect4 viewFrame, bool withZoom)
{
    std::optional<VideoSettings> settings;
    std::shared_ptr<IOSCamera> cam;
    double zoom;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lcViewFrame_ = viewFrame;
        settings = videoConfigSettings_;
        cam = camera_;
        zoom = !withZoom ? 1.0 : settings ? settings->clientZoom : imageWidthToHeadWidthRatio_;
    }
    camImageView_->frame = imageViewFrameOrig_;
    std::optional<std::string> profileText = getClientProfileContents(settings);
    std::vector<uint8_t> bytes;
    if (profileText) bytes.assign(profileText->begin(), profileText->end());
    camImageView_->frame = {0, 0, viewFrame.width, viewFrame.height};
    if (cam) cam->previewLayer()->transformScale = zoom;

    Resolution resolution = cam ? cam->getCaptureResolution() : Resolution{0, 0};
    double rw = resolution.width, rh = resolution.height;
    Rect region{0, 0, viewFrame.width, viewFrame.height};
    std::shared_ptr<Drevant> drevant;
    try {
        drevant = Drevant::create();
        std::shared_ptr<Drevant::Profile> profile = drevant->readProfile(bytes, 0);
        try {
            region = profile->getRoi(static_cast<int32_t>(rw), static_cast<int32_t>(rh));
        } catch (...) {
            region = Rect{0, 0, 0, 0};
        }
    } catch (...) {
        // No profile: the whole view.
    }
    if (drevant) drevant->dispose();
    Rect4 roi;
    if (rw > 0 && rh > 0) {
        double sx = viewFrame.width / rw, sy = viewFrame.height / rh;
        roi = {region.x * sx + viewFrame.x, region.y * sy + viewFrame.y, region.width * sx, region.height * sy};
    } else {
        // Before a camera exists there is no capture size: the whole view.
        roi = {viewFrame.x, viewFrame.y, viewFrame.width, viewFrame.height};
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        regionOfInterest_ = roi;
    }
    if (cam) cam->resizePreview();
}

// Frame path -------------------------------------------------------------------------------------

void LumivexViewModel::setCapturingCommonFrames(bool on)
{
    isCapturingCommonFrames_.set(on);
    isCapturingFrames_.set(on || isCapturingBrightnessFrames_.get());
}

void LumivexViewModel::setCapturingBrightnessFrames(bool on)
{
    isCapturingBrightnessFrames_.set(on);
    isCapturingFrames_.set(on || isCapturingCommonFrames_.get());
}

void LumivexViewModel::frameCallback(const Platform::SampleBuffer& sampleBuffer)
{
    // The run this frame belongs to: read before the playing flag, so that a frame
    // of a new run sees what its start reset.
    const uint64_t run = currentRun();
    if (!isPlaying_.get()) return;
    double t = now();
    int64_t width = 0, height = 0;
    std::optional<std::vector<uint8_t>> bytes =
        ImageConversion::convertSampleBufferTo32BitBuffer(sampleBuffer, width, height);
    if (!bytes) return;  // unreadable pixels: the frame is dropped
    int64_t count = 0;
    const bool brightness = isCapturingBrightnessFrames_.get();
    // Counted only while the run is current: a frame of an ended run counts in
    // none (the new run's count was reset by its start).
    if (!runStep(run, [&] {
            framesSeen_.mutate([](int64_t& n) { ++n; });
            lastPreviewFrame_ = Platform::Image(static_cast<int>(width), static_cast<int>(height), *bytes);
            if (!brightness) frameCount_.mutate([&](int64_t& n) { count = ++n; });
        }))
        return;
    if (brightness) {
        brightnessFrameCallback(run, *bytes, width, height);
        return;
    }
    if (count < framesToSkip) return;
    std::shared_ptr<AutocapModelLiveness> model = autocap();
    // Only frames of the run whose engine preview is live reach the engine.
    if (!isCapturingEventFrames_.get() && model && liveRun() == run) model->feedFrame(*bytes, width, height, 32);
    std::optional<VideoSettings> settings = videoConfigSettings();
    if (!settings) return;
    const int64_t maxFrames = settings->maxTransmittedFrames;
    const int64_t window = std::min(maxFrames, settings->compliantFramesBeforeCollection);
    ByteFrame frame{bytes, width, height, t, {}};

    // A frame the window took is not collected again when collection begins while
    // this callback runs (the flags change on other threads).
    const bool windowed = isCapturingConsecutiveCompliantFrames_.get();
    if (windowed) {
        serialQueue_->sync([&] {
            // Stopped or restarted meanwhile: not this run's frame.
            runStep(run, [&] {
                std::optional<std::vector<ByteFrame>> store = byteBufferCapturedCommonFrames_.get();
                if (store && static_cast<int64_t>(store->size()) == window && window != 0)
                    byteBufferCapturedCommonFrames_.removeFirst();
                byteBufferCapturedCommonFrames_.append(frame);
            });
        });
    }
    bool event = isCapturingEventFrames_.get();
    bool common = isCapturingCommonFrames_.get();
    if (event || common || isCapturingBrightnessFrames_.get()) {
        whileCurrent(run, [&] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                autocaptureImageAsData_ = bytes;
                autocaptureImageAsCMSample_ = lastPreviewFrame_;
            }
            if (model) model->endPreview();
        });
    }
    std::optional<ByteFrame> front = byteBufferCapturedCommonFrames_.last();
    double t0 = front ? front->timestamp : 0;
    if (!windowed && ((common && t != t0) || event)) {
        serialQueue_->sync([&] {
            runStep(run, [&] {
                std::optional<std::vector<ByteFrame>> store = byteBufferCapturedCommonFrames_.get();
                int64_t c = store ? static_cast<int64_t>(store->size()) : 0;
                if (c < maxFrames) {
                    if (isCapturingEventFrames_.get()) {
                        if (frameCount_.get() % 5 == 0) {
                            byteBufferCapturedCommonFrames_.append(frame);
                            std::optional<std::vector<ByteFrame>> after = byteBufferCapturedCommonFrames_.get();
                            if (after && static_cast<int64_t>(after->size()) >= maxFrames)
                                isCapturingEventFrames_.set(false);
                        }
                    } else {
                        byteBufferCapturedCommonFrames_.append(frame);
                    }
                } else if (c > 0) {
                    byteBufferCapturedCommonFrames_.removeFirst();
                }
            });
        });
    }
    std::optional<std::vector<ByteFrame>> store = byteBufferCapturedCommonFrames_.get();
    if (store && !store->empty() && static_cast<int64_t>(store->size()) == maxFrames &&
        isCapturingCommonFrames_.get() && !isCapturingBrightnessFrames_.get()) {
        bool end = false;
        whileCurrent(run, [&] {
            setCapturingCommonFrames(false);
            if (enableBrightnessCapture_.get()) {
                if (model) model->endPreview();
                setCapturingBrightnessFrames(false);
                setStateForBrightnessFrameCapture(run);
            } else {
                end = true;
            }
        });
        if (end) endFrameCapture(run, true);
    }
}

void LumivexViewModel::startPreview(uint64_t run)
{
    double timeout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (previewActive_) return;
        previewActive_ = true;
        timeout = captureTimeout_;
    }
    isPlaying_.set(true);
    setForcedCapture(false);
    isCaptureTimedOut_.set(false);
    if (timeout > 0) startCaptureTimeoutTimer(run);
    sensorCollection_->clearSensorData();
    sensorCollection_->startSensor();
    std::shared_ptr<AutocapModelLiveness> model = autocap();
    if (model) {
        std::vector<uint8_t> profile;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            profile = profileBuffer_;
        }
        // The engine's preview starts afresh: nothing of an earlier one (a frame in
        // analysis, its counts, results on their way) counts in it.
        std::string answer = model->startPreview(profile, Video::AutocaptureMode::OBSERVER);
        if (answer != "SUCCESS") {
            // Decided: a preview that cannot start fails the start and undoes what it began.
            isPlaying_.set(false);
            std::optional<Platform::TimerService::TimerId> timer, deadline;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                previewActive_ = false;
                timer = captureTimeoutTimer_;
                captureTimeoutTimer_.reset();
                deadline = captureDeadlineTimer_;
                captureDeadlineTimer_.reset();
            }
            if (timer) environment_.timers->cancel(*timer);
            if (deadline) environment_.timers->cancel(*deadline);
            sensorCollection_->stopSensor();
            throw LumivexException(LumivexError::unableToInitializeWorkflow);
        }
        // The engine's statuses from here on are this run's.
        model->setLiveTag(run);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            liveRun_ = run;
            positionRun_ = run;
        }
        if (std::shared_ptr<IOSCamera> cam = camera()) cam->start();
    } else {
        isPlaying_.set(false);
        std::lock_guard<std::mutex> lock(mutex_);
        previewActive_ = false;
    }
    if (isPlaying_.get() && positionIndicatorViewModel_) positionIndicatorViewModel_->startPositionIndicator();
}

void LumivexViewModel::stopPreview()
{
    std::optional<Platform::TimerService::TimerId> timer, deadline;
    std::shared_ptr<IOSCamera> cam;
    std::shared_ptr<AutocapModelLiveness> model;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!previewActive_) return;
        previewActive_ = false;
        liveRun_ = 0;
        positionRun_ = 0;
        timer = captureTimeoutTimer_;
        captureTimeoutTimer_.reset();
        deadline = captureDeadlineTimer_;
        captureDeadlineTimer_.reset();
        cam = camera_;
        model = autocap_;
    }
    isPlaying_.set(false);
    setForcedCapture(false);
    isCaptureTimedOut_.set(false);
    if (timer) environment_.timers->cancel(*timer);
    if (deadline) environment_.timers->cancel(*deadline);
    sensorCollection_->stopSensor();
    if (positionIndicatorViewModel_) positionIndicatorViewModel_->stopPositionIndicator();
    if (cam) {
        cam->flashOff();
        cam->stop();
    }
    // The engine ends its preview once the frame it analyses is done.
    if (model) model->endPreview();
    if (cam) {
        std::weak_ptr<IOSCamera> weakCam = cam;
        mainQueue_->async([weakCam] {
            if (auto c = weakCam.lock()) c->hide();
        });
    }
}

void LumivexViewModel::onCameraQueue(Platform::Block block)
{
    std::shared_ptr<IOSCamera> cam = camera();
    std::shared_ptr<Platform::Queue> queue = cam ? cam->displayQueue() : nullptr;
    if (queue && !queue->isCurrent())
        queue->async(std::move(block));
    else
        block();
}

void LumivexViewModel::startCaptureTimeoutTimer(uint64_t run)
{
    double timeout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (captureTimeoutTimer_) return;
        timeout = captureTimeout_;
    }
    // On the timer's own thread, which hands it to the camera queue: the
    // timeout needs no main loop.
    std::weak_ptr<LumivexViewModel> weak = weak_from_this();
    Platform::TimerService::TimerId id = environment_.timers->schedule(timeout, 0, nullptr, [weak, run] {
        if (auto self = weak.lock())
            self->onCameraQueue([weak, run] {
                if (auto self = weak.lock()) self->timedOutCapture(run);
            });
    });
    std::lock_guard<std::mutex> lock(mutex_);
    captureTimeoutTimer_ = id;
}

void LumivexViewModel::timedOutCapture(uint64_t run)
{
    // A timer of a preview already stopped, or of an earlier run, does nothing.
    bool playing = false;  // stays false when the run is not current
    runStep(run, [&] { playing = isPlaying_.get(); });
    if (!playing) return;
    setForcedCapture(true);
    isCaptureTimedOut_.set(true);
    // The forced capture must not wait for the engine: it may report nothing more
    // (its preview ended, or it is slow), so the forced status is handled here at
    // once, as if the engine had sent it. Without any camera frame there is
    // nothing to collect; the deadline below ends such a capture.
    if (framesSeen_.get() > 0) handleStatus(run, kForcedStatus);
    // Whatever the camera, the engine or the sensors do, the capture ends a few
    // seconds after its timeout.
    std::weak_ptr<LumivexViewModel> weak = weak_from_this();
    Platform::TimerService::TimerId id = environment_.timers->schedule(timedOutCaptureGrace, 0, nullptr, [weak, run] {
        if (auto self = weak.lock()) self->endTimedOutCapture(run);
    });
    std::optional<Platform::TimerService::TimerId> previous;
    bool current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current = isCurrentRunLocked(run) && previewActive_;
        previous = captureDeadlineTimer_;
        captureDeadlineTimer_ = id;
    }
    if (previous) environment_.timers->cancel(*previous);
    // Stopped while the status was handled: its preview stop has run already.
    if (!current) environment_.timers->cancel(id);
}

void LumivexViewModel::endTimedOutCapture(uint64_t run)
{
    // On the camera queue, one step with the frame path: a collection that ends
    // there at the same moment ends the capture once.
    std::weak_ptr<LumivexViewModel> weak = weak_from_this();
    onCameraQueue([weak, run] {
        auto self = weak.lock();
        if (!self) return;
        bool playing = false, aborted = false;
        bool current = self->whileCurrent(run, [&] {
            playing = self->isPlaying_.get();
            if (!playing) return;
            const bool challenge = self->isCapturingBrightnessFrames_.get();
            self->isCapturingConsecutiveCompliantFrames_.set(false);
            self->isCapturingEventFrames_.set(false);
            self->commonSwitchPending_.set(false);
            self->setCapturingCommonFrames(false);
            self->setCapturingBrightnessFrames(false);
            if (challenge) self->resetScreenBrightness();
            size_t frames = self->byteBufferCapturedCommonFrames_.get().value_or(std::vector<ByteFrame>()).size();
            if (self->isBrightnessEnabled())
                frames += self->byteBufferCapturedBrightnessFrames_.get().value_or(std::vector<ByteFrame>()).size();
            if (frames == 0) {
                // Nothing to send: the workflow is aborted.
                self->stopPreview();
                aborted = true;
                return;
            }
            // What was collected goes out as a timed-out package.
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->analyzeVideoRequest_.reset();
            }
            if (self->isBrightnessEnabled()) {
                std::vector<ByteFrame> bright =
                    self->byteBufferCapturedBrightnessFrames_.get().value_or(std::vector<ByteFrame>());
                for (const ByteFrame& f : bright)
                    self->serialQueue_->sync([&] { self->byteBufferCapturedCommonFrames_.append(f); });
            }
            self->stopPreview();
        });
        if (!current || !playing) return;
        if (aborted)
            self->reportEndState(run, WorkflowState::workflowAborted, "noFrames");
        else
            self->workflowPostProcessing(true, run);
    });
}

void LumivexViewModel::setForcedCapture(bool forced)
{
    if (positionIndicatorViewModel_) positionIndicatorViewModel_->setDevicePositionIsForced(forced);
    if (std::shared_ptr<AutocapModelLiveness> model = autocap()) model->setAutocapIsForced(forced);
}

void LumivexViewModel::updatePositionIndicator(double y, bool isInPosition)
{
    // A reading of the position check that the current run started.
    uint64_t run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = positionRun_;
    }
    deliver(
        run, &LumivexViewModel::devicePositionCallback_, [&] { return positionRun_ == run; },
        [&](const DevicePositionCallback& callback) { callback(y, isInPosition); });
}

void LumivexViewModel::onPositionIndicatorError(DeviceMotionError error)
{
    uint64_t run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = positionRun_;
    }
    const WorkflowState state = WorkflowState::workflowSensorError;
    const std::string data = deviceMotionErrorName(error);
    deliver(
        run, &LumivexViewModel::workflowStateCallback_,
        [&] {
            if (positionRun_ != run) return false;
            currentWorkflowState_ = state;
            return true;
        },
        [&](const WorkflowStateCallback& callback) { callback(state, data); });
}

void LumivexViewModel::notifyFeedbackMessage(uint64_t run, const std::shared_ptr<FeedbackResult>& feedback)
{
    const AutocaptureFeedback value = feedback->autocaptureFeedback;
    deliver(
        run, &LumivexViewModel::feedbackCallback_,
        [&] {
            // Feedback 27 never reaches the host.
            if (value == AutocaptureFeedback::UNKNOWN) return false;
            lastFeedback_ = value;
            return true;
        },
        [&](const FeedbackCallback& callback) { callback(feedback); });
}

void LumivexViewModel::notifyWorkflowState(uint64_t run, WorkflowState state, const std::string& data)
{
    deliver(
        run, &LumivexViewModel::workflowStateCallback_,
        [&] {
            currentWorkflowState_ = state;
            // The capture has ended: a new selection may follow (also from the
            // host's main loop while this callback still runs on another thread).
            if (isFinalState(state)) captureActive_.set(false);
            return true;
        },
        [&](const WorkflowStateCallback& callback) { callback(state, data); });
}

std::vector<uint8_t> LumivexViewModel::byteBufferToQuelixJpeg(const std::vector<uint8_t>& bytes, int64_t width,
                                                              int64_t height)
{
    std::shared_ptr<AutocapModelLiveness> model = autocap();
    if (!model) return {};
    return model->getQuelixJPEGasData(bytes, width, height, 32);
}

void LumivexViewModel::clearCommonStoreOnSerialQueue(uint64_t run)
{
    serialQueue_->sync([&] {
        runStep(run, [&] {
            if (byteBufferCapturedCommonFrames_.get()) byteBufferCapturedCommonFrames_.set(std::vector<ByteFrame>());
        });
    });
}

// Feedback and workflow states ----------------------------------------------------------------

void LumivexViewModel::autoCapStatusCallback(const std::string& status)
{
    // A status belongs to the run whose engine preview was live when the
    // autocapture model took the frame's results (results of a preview that has
    // ended cannot be read any more).
    handleStatus(AutocapModel::reportingTag(), status);
}

void LumivexViewModel::handleStatus(uint64_t run, const std::string& status)
{
    if (run == 0 || isCapturingEventFrames_.get()) return;
    std::string s = trimBlanks(status);
    std::string term = s;
    {
        std::vector<std::string> pieces;
        std::string piece;
        for (char c : s) {
            if (c == ',' || c == ' ') {
                pieces.push_back(piece);
                piece.clear();
            } else {
                piece += c;
            }
        }
        pieces.push_back(piece);
        for (const std::string& p : pieces) {
            std::string trimmed = trimCommasAndBlanks(p);
            if (trimmed.find("NO_FACE_DETECTED") == std::string::npos) {
                term = trimmed;
                break;
            }
        }
    }
    AutocaptureFeedback feedback = autocaptureFeedbackFromString(term);
    notifyFeedbackMessage(run, std::make_shared<FeedbackResult>(feedback));
    // A switch into collection already queued counts as collection begun: the
    // window must not start again (its frames would be collected twice).
    if (isCapturingCommonFrames_.get() || isCapturingBrightnessFrames_.get() || commonSwitchPending_.get()) return;
    bool inPosition = positionIndicatorViewModel_ ? positionIndicatorViewModel_->isDeviceInPosition() : true;
    // Each step below changes the run's flags only while the run is current (in
    // one step with its check); each report is checked again when it is made.
    if (inPosition && !isCapturingCommonFrames_.get() && !isCapturingBrightnessFrames_.get()) {
        notifyWorkflowState(run, WorkflowState::workflowDeviceInPosition, "");
        if (s.find("COMPLIANT_IMAGE") != std::string::npos && !isCapturingCommonFrames_.get()) {
            if (!runStep(run, [&] { numCompliant_.mutate([](int64_t& n) { ++n; }); })) return;
            notifyWorkflowState(run, WorkflowState::workflowHoldSteady, "");
            if (!runStep(run, [&] {
                    if (!isCapturingConsecutiveCompliantFrames_.get()) {
                        byteBufferCapturedCommonFrames_.set(std::vector<ByteFrame>());
                        isCapturingConsecutiveCompliantFrames_.set(true);
                    }
                }))
                return;
            if (s.find("CAPTURE_IMAGE") != std::string::npos) {
                notifyWorkflowState(run, WorkflowState::workflowHoldSteady, "");
                std::string desiredEvent;
                if (std::optional<VideoSettings> settings = videoConfigSettings())
                    desiredEvent = settings->desiredEvent;
                if (!desiredEvent.empty()) {
                    notifyWorkflowState(run, WorkflowState::workflowEvent, localizedString(desiredEvent));
                    if (!runStep(run, [&] {
                            isCapturingEventFrames_.set(true);
                            setCapturingCommonFrames(true);
                            isCapturingConsecutiveCompliantFrames_.set(false);
                            if (byteBufferCapturedCommonFrames_.get())
                                byteBufferCapturedCommonFrames_.set(std::vector<ByteFrame>());
                        }))
                        return;
                } else {
                    notifyWorkflowState(run, WorkflowState::workflowHoldSteady, "");
                }
                bool switchNow = false;
                runStep(run, [&] {
                    if (!isCapturingCommonFrames_.get() && !isCapturingBrightnessFrames_.get() &&
                        !isCapturingEventFrames_.get()) {
                        isCapturingConsecutiveCompliantFrames_.set(false);
                        commonSwitchPending_.set(true);
                        switchNow = true;
                    }
                });
                if (switchNow) setStateForCommonFrameCapture(run);
            }
        } else {
            runStep(run, [&] { numCompliant_.set(0); });
            clearCommonStoreOnSerialQueue(run);
        }
    } else {
        runStep(run, [&] { numCompliant_.set(0); });
        clearCommonStoreOnSerialQueue(run);
        if (!isCapturingCommonFrames_.get() && !isCapturingBrightnessFrames_.get()) {
            notifyFeedbackMessage(run, std::make_shared<FeedbackResult>(feedback));
            WorkflowState current = currentWorkflowState();
            if (current != WorkflowState::workflowPostProcessing && current != WorkflowState::workflowComplete &&
                current != WorkflowState::workflowAborted)
                notifyWorkflowState(run, WorkflowState::workflowPreparing, "");
        }
    }
}

std::string LumivexViewModel::localizedString(const std::string& key) const
{
    // The host's "Localizable.strings": lines of "key" = "value";
    std::optional<std::vector<uint8_t>> bytes = Platform::Bundle::main().contents("Localizable", "strings");
    if (!bytes) return key;
    std::string text(bytes->begin(), bytes->end());
    std::istringstream lines(text);
    std::string line;
    auto quoted = [](const std::string& l, size_t& at, std::string& out) {
        size_t open = l.find('"', at);
        if (open == std::string::npos) return false;
        out.clear();
        size_t i = open + 1;
        for (; i < l.size() && l[i] != '"'; ++i) {
            if (l[i] == '\\' && i + 1 < l.size()) ++i;
            out += l[i];
        }
        if (i >= l.size()) return false;
        at = i + 1;
        return true;
    };
    while (std::getline(lines, line)) {
        size_t at = 0;
        std::string k, v;
        if (!quoted(line, at, k)) continue;
        size_t eq = line.find('=', at);
        if (eq == std::string::npos) continue;
        at = eq + 1;
        if (!quoted(line, at, v)) continue;
        if (k == key) return v;
    }
    return key;
}

void LumivexViewModel::setStateForCommonFrameCapture(uint64_t run)
{
    std::weak_ptr<LumivexViewModel> weak = weak_from_this();
    mainQueue_->async([weak, run] {
        auto self = weak.lock();
        if (!self) return;
        self->runStep(run, [&] {
            self->isCapturingConsecutiveCompliantFrames_.set(false);
            self->isCapturingEventFrames_.set(false);
            self->setCapturingCommonFrames(true);
            self->setCapturingBrightnessFrames(false);
            self->capturedCommonFrames_.clear();
            self->capturedBrightnessFrames_.reset();
            self->byteBufferCapturedBrightnessFrames_.set(std::nullopt);
            self->commonSwitchPending_.set(false);
        });
    });
}

void LumivexViewModel::setStateForBrightnessFrameCapture(uint64_t run)
{
    std::weak_ptr<LumivexViewModel> weak = weak_from_this();
    mainQueue_->async([weak, run] {
        auto self = weak.lock();
        if (!self) return;
        bool playing = false;  // stays false when the run is not current
        self->runStep(run, [&] {
            playing = self->isPlaying_.get();
            if (!playing) return;
            self->isCapturingEventFrames_.set(false);
            self->currentBrightnessFrameIdx_.set(0);
            self->brightScreenFramesSkipCount_.set(0);
            self->byteBufferCapturedBrightnessFrames_.set(std::vector<ByteFrame>());
            Platform::Screen& screen = Platform::Screen::main();
            self->capturedBrightnessFrames_ = std::vector<FrameData>();
            self->originalBrightness_ = screen.brightness();
            self->currentBrightness_ = screen.brightness();
            self->savedWantsSoftwareDimming_.set(screen.wantsSoftwareDimming());
        });
        if (!playing) return;
        self->notifyWorkflowState(run, WorkflowState::workflowHideUI, "");
        // The challenge takes frames only from here on: its counters were reset
        // and the first request made, so however long the host's HideUI handler
        // took, the frames counted are those after the screen was asked to dim.
        // A capture stopped or restarted from that handler takes none.
        self->runStep(run, [&] {
            self->updateForNextImageLocked(self->brightnessFrameState_[0]);
            self->setCapturingBrightnessFrames(true);
        });
    });
}

void LumivexViewModel::updateForNextImageLocked(BrightnessState state)
{
    brightScreenFramesSkipCount_.set(0);
    double brightness = state == BrightnessState::bright ? 1.0 : 0.0;
    currentBrightness_ = brightness;
    // The view only queues the change on the main queue.
    if (std::shared_ptr<BrightnessDelegate> delegate = brightnessDelegate_.lock())
        delegate->setScreenBrightness(brightness, savedWantsSoftwareDimming_.get(), originalBrightness_);
}

void LumivexViewModel::brightnessFrameCallback(uint64_t run, const std::vector<uint8_t>& bytes, int64_t width,
                                               int64_t height)
{
    int64_t skipped = 0;
    brightScreenFramesSkipCount_.mutate([&](int64_t& n) { skipped = ++n; });
    if (skipped > brightScreenFramesToSkipLimit) processFrameState(run, bytes, width, height);
}

void LumivexViewModel::processFrameState(uint64_t run, const std::vector<uint8_t>& bytes, int64_t width, int64_t height)
{
    bool last = false;
    runStep(run, [&] {
        int64_t index = currentBrightnessFrameIdx_.get();
        if (index >= static_cast<int64_t>(brightnessFrameState_.size())) return;
        std::string tag = currentBrightness_ && *currentBrightness_ == 1.0 ? "BRIGHTENED" : "DARKENED";
        byteBufferCapturedBrightnessFrames_.append(ByteFrame{bytes, width, height, now(), {tag}});
        currentBrightnessFrameIdx_.set(++index);
        if (index < static_cast<int64_t>(brightnessFrameState_.size()))
            updateForNextImageLocked(brightnessFrameState_[static_cast<size_t>(index)]);
        else
            last = true;
    });
    if (last) endBrightnessCapture(run);
}

void LumivexViewModel::endBrightnessCapture(uint64_t run)
{
    if (!runStep(run, [&] {
            setCapturingCommonFrames(false);
            setCapturingBrightnessFrames(false);
            resetScreenBrightnessLocked();
        }))
        return;
    endFrameCapture(run, false);
}

void LumivexViewModel::resetScreenBrightness()
{
    std::lock_guard<std::mutex> lock(mutex_);
    resetScreenBrightnessLocked();
}

void LumivexViewModel::resetScreenBrightnessLocked()
{
    currentBrightness_ = originalBrightness_;
    std::shared_ptr<BrightnessDelegate> delegate = brightnessDelegate_.lock();
    if (delegate && originalBrightness_)
        delegate->setScreenBrightness(*originalBrightness_, savedWantsSoftwareDimming_.get(), originalBrightness_);
}

bool LumivexViewModel::areAllCollectionPhasesComplete() const
{
    return !isCapturingConsecutiveCompliantFrames_.get() && !isCapturingCommonFrames_.get() &&
           !isCapturingBrightnessFrames_.get() && !isCapturingEventFrames_.get();
}

void LumivexViewModel::endFrameCapture(uint64_t run, bool stopCamera)
{
    bool allComplete = false, timedOut = false;
    if (!whileCurrent(run, [&] {
            std::shared_ptr<AutocapModelLiveness> model = autocap();
            if (stopCamera) {
                if (std::shared_ptr<IOSCamera> cam = camera()) cam->stop();
                if (model) model->endPreview();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                analyzeVideoRequest_.reset();
            }
            setCapturingCommonFrames(false);
            setCapturingBrightnessFrames(false);
            if (isBrightnessEnabled()) {
                std::vector<ByteFrame> frames =
                    byteBufferCapturedBrightnessFrames_.get().value_or(std::vector<ByteFrame>());
                for (const ByteFrame& f : frames)
                    serialQueue_->sync([&] { byteBufferCapturedCommonFrames_.append(f); });
            }
            timedOut = isCaptureTimedOut_.get();
            stopPreview();
            allComplete = areAllCollectionPhasesComplete();
            if (!allComplete) captureActive_.set(false);
        }))
        return;
    if (allComplete) workflowPostProcessing(timedOut, run);
}

void LumivexViewModel::captureCallback(const std::string&, const std::vector<uint8_t>& image)
{
    // A capture of the run whose engine preview was live.
    const uint64_t run = AutocapModel::reportingTag();
    if (!runStep(run, [&] { autocaptureImageAsData_ = image; })) return;
    notifyWorkflowState(run, WorkflowState::workflowHideUI, "");
    bool timedOut = false;
    if (!whileCurrent(run, [&] {
            timedOut = isCaptureTimedOut_.get();
            stopPreview();
        }))
        return;
    workflowPostProcessing(timedOut, run);
}

// Post-processing ----------------------------------------------------------------------------------

std::vector<Algorithm> LumivexViewModel::getAlgorithmsModelList() const
{
    std::optional<VideoSettings> settings = videoConfigSettings();
    if (!settings) return {};
    std::map<std::string, Algorithm> byName;
    std::optional<std::vector<Algorithm>> onDevice;
    if (std::shared_ptr<AutocapModelLiveness> model = autocap()) onDevice = model->lastOnDeviceAlgorithmsResult();
    for (const Algorithm& r : settings->realtimeAlgorithms) {
        Algorithm a;
        a.name = r.name;
        a.threshold = r.threshold;
        a.continueAnalysis = false;
        if (onDevice) {
            for (const Algorithm& d : *onDevice) {
                if (d.name == r.name) {
                    a.score = d.score;
                    break;
                }
            }
        }
        byName[r.name] = a;
    }
    for (const Algorithm& v : settings->videoAlgorithms) {
        if (byName.count(v.name)) continue;
        Algorithm a;
        a.name = v.name;
        a.threshold = v.threshold;
        byName[v.name] = a;
    }
    for (const std::string& name : settings->algorithmsDoNotFuse) {
        if (auto found = byName.find(name); found != byName.end()) found->second.doNotFuse = true;
        if (name == "C1") {
            if (auto found = byName.find("C1I"); found != byName.end()) found->second.doNotFuse = true;
        }
    }
    std::vector<Algorithm> list;
    for (auto& [name, a] : byName) list.push_back(a);
    return list;
}

void LumivexViewModel::workflowPostProcessing(bool captureWasTimedOut, uint64_t run)
{
    if (!isCurrentRun(run)) return;
    notifyWorkflowState(run, WorkflowState::workflowPostProcessing, "");
    std::vector<ByteFrame> store = byteBufferCapturedCommonFrames_.get().value_or(std::vector<ByteFrame>());
    std::vector<FrameData> converted;
    bool failed = false;
    for (const ByteFrame& f : store) {
        // A stop or a new start meanwhile: nothing of this capture goes on.
        if (!isCurrentRun(run)) return;
        std::vector<uint8_t> jpeg =
            f.byteBuffer ? byteBufferToQuelixJpeg(*f.byteBuffer, f.width.value_or(0), f.height.value_or(0))
                         : std::vector<uint8_t>();
        if (jpeg.empty()) failed = true;
        converted.push_back(FrameData{Quelix::Base64Encode(jpeg.data(), jpeg.size()), f.timestamp, f.tags});
    }
    // The raw frames go (only this run's: a new start has emptied the stores itself).
    auto releaseFrames = [this] {
        byteBufferCapturedCommonFrames_.set(std::vector<ByteFrame>());
        byteBufferCapturedBrightnessFrames_.set(std::vector<ByteFrame>());
    };
    // The package is made of this capture's own settings and readings: a selection
    // may come as soon as its end state is out (from the main loop, or another
    // thread while the end state's callback runs) and changes none of it.
    const std::optional<VideoSettings> captured = videoConfigSettings();
    const bool brightness = isBrightnessEnabled();
    if (failed) {
        // Decided: a frame that cannot be encoded is never sent; the workflow ends aborted.
        if (!reportEndState(run, WorkflowState::workflowAborted, "", [&] {
                releaseFrames();
                std::cout << errorLine("a collected frame could not be encoded as JPEG; the workflow is aborted")
                          << std::endl;
            }))
            return;
        if (brightness) resetScreenBrightness();
        return;
    }
    std::vector<Algorithm> algorithms = getAlgorithmsModelList();
    const bool construction = performConstruction_.get();
    // The sensors stopped with the preview: these are all the capture's readings.
    std::optional<Json::Value> readings;
    if (captured && captured->sensorDataCollection.value_or(false)) readings = getSensorPackage();
    // The package is stored, and the end state reported, only while this capture
    // is still the current one.
    if (!reportEndState(run, captureWasTimedOut ? WorkflowState::workflowTimedOut : WorkflowState::workflowComplete, "",
                        [&] {
                            releaseFrames();
                            for (FrameData& f : converted) capturedCommonFrames_.push_back(std::move(f));
                            const VideoSettings settings = captured.value_or(VideoSettings());
                            WorkflowData data;
                            data.workflow = selectedWorkflow_;
                            data.frames = capturedCommonFrames_;
                            if (settings.serverProfileContents)
                                data.profile = ProfileInfo{settings.serverProfileName, *settings.serverProfileContents};
                            data.faceEvents = settings.clientFaceEvents;
                            data.algorithms = algorithms;
                            data.autocaptureMinFrameCount = settings.serverAutocaptureMinFrameCount;
                            data.faceDetectionMinSize = settings.faceDetectionMinSize;
                            data.faceDetectionMaxSize = settings.faceDetectionMaxSize;
                            data.faceDetectionGranularity = settings.faceDetectionGranularity;
                            data.faceDetectionSensitivity = settings.faceDetectionSensitivity;
                            data.faceDetectionMode = settings.faceDetectionMode;
                            data.rotation = 0;
                            data.securityLevel = settings.securityLevel.value_or(0);
                            data.detectionSensitivity = settings.detectionSensitivity.value_or(0);
                            data.performConstruction = construction;
                            data.timedOut = captureWasTimedOut;
                            data.enableLumivexFusionScore = settings.enableLumivexFusionScore.value_or(false);
                            analyzeVideoRequest_ = AnalyzeVideoRequest{username_, std::move(data), std::nullopt};
                            requestSensorReadings_ = std::move(readings);
                            isWorkflowComplete_.set(true);
                        }))
        return;
    if (brightness) resetScreenBrightness();
}

// The server package ----------------------------------------------------------------------------------

Json::Value LumivexViewModel::getSensorPackage() const
{
    Json::Value readings(Json::objectValue);
    auto put = [&](const char* key, const std::string& text) {
        Json::Value inner(Json::objectValue);
        inner[key] = text;
        readings[key] = inner;
    };
    put("accel_list", sensorCollection_->getAccelerometerDataBase64());
    put("calc_rot_list", "");
    put("device_rot_list", sensorCollection_->getDeviceRotationDataBase64());
    put("gyroscope_list", sensorCollection_->getGyroscopeDataBase64());
    put("magnetic_field_list", sensorCollection_->getMagnetometerDataBase64());
    put("light_meter_list", "");
    return readings;
}

Json::Value LumivexViewModel::getServerPackageInternal()
{
    std::optional<AnalyzeVideoRequest> request;
    std::optional<Json::Value> readings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request = analyzeVideoRequest_;
        readings = requestSensorReadings_;
    }
    if (!request) throw LumivexException(LumivexError::serverPackageNotAvailable);
    Json::Value package(Json::objectValue);
    package["video"] = request->asJSON();
    Json::Value& workflowData = package["video"]["workflow_data"];
    // Present when the capture's own workflow collects sensor data, whatever was
    // selected since.
    if (readings) workflowData["sensor_readings"] = *readings;
    int64_t seconds = static_cast<int64_t>(std::trunc(now()));
    workflowData["timestamp"] = Json::Int64(seconds);
    for (Json::Value& frame : workflowData["frames"]) {
        if (!frame["data"].isString()) continue;
        // Every frame carries the fetch's time stamp; a frame that cannot be
        // stamped is not sent without it (decided): the package is not available.
        Quelix::WatermarkStampResult stamped = Quelix::StampWatermarkedImage(frame["data"].asString(), seconds);
        if (!stamped.stamped()) {
            std::cout << errorLine("a frame could not be watermarked: " + stamped.message) << std::endl;
            throw LumivexException(LumivexError::serverPackageNotAvailable);
        }
        frame["data"] = stamped.image;
    }
    return package;
}

Json::Value LumivexViewModel::getServerPackage() { return getServerPackageInternal(); }

Json::Value LumivexViewModel::getEncryptedServerPackage(EncryptionType type, const std::string& key)
{
    return getEncryptedServerPackage(static_cast<int64_t>(type), key);
}

Json::Value LumivexViewModel::getEncryptedServerPackage(int64_t type, const std::string& key)
{
    if (type != static_cast<int64_t>(EncryptionType::RSA_AES_256_CBC) ||
        !Quelix::IsValidEncryption(Quelix::RSA_AES_256_CBC, key))
        throw LumivexException(LumivexError::encryptionInfoNotValid);
    Json::Value package = getServerPackageInternal();
    std::string text;
    try {
        text = Quelix::JsonUtil::ToString(package);
    } catch (const std::exception& e) {
        std::cout << errorLine(e.what()) << std::endl;
        throw LumivexException(LumivexError::couldNotEncryptServerPackage);
    }
    Json::Value answer(Json::objectValue);
    try {
        Quelix::ByteVectorPtr sealedKey, iv;
        Quelix::ByteVectorPtr cipher = Quelix::EncryptText_RSA_AES_256_CBC(text, sealedKey, iv, key);
        answer["iv"] = Quelix::Base64Encode(iv);
        answer["key"] = Quelix::Base64Encode(sealedKey);
        answer["p"] = Quelix::Base64Encode(cipher);
    } catch (const std::exception& e) {
        std::cout << errorLine(e.what()) << std::endl;
        throw LumivexException(LumivexError::couldNotEncryptServerPackage);
    }
    return answer;
}

}  // namespace Lumivex
