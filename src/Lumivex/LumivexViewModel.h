// The capture-session controller behind the public view: the host's settings and
// callbacks, workflow selection, the camera and autocapture set-up, the frame
// path with its collection phases, feedback and workflow states, the brightness
// challenge, post-processing and the server package.
//
// Threads: the host's thread runs the public operations; the camera queue
// "ManCamQueue" runs the frame callback (and what ends a capture there); the video
// engine's results thread runs the status handling and the capture callback; the
// main queue (pumped by the host) runs the switches into common collection and
// the brightness challenge. The host's callbacks are called on the thread that
// reports, never under a lock of the controller.
//
// Ownership: make with LumivexViewModel::create; the camera and engine callbacks
// hold the controller weakly. shutdown() (the view's destruction, or the
// controller's own) stops the camera, waits for its queue and destroys the
// autocapture model.
#pragma once

#include "Lumivex/AutocapModel.h"
#include "Lumivex/CameraModel.h"
#include "Lumivex/DevicePosition.h"
#include "Lumivex/PublicVocabulary.h"
#include "Lumivex/QxAtomic.h"
#include "Lumivex/Sensors.h"
#include "Lumivex/ServerRecords.h"
#include "Lumivex/VideoSettings.h"

#include "Capture.h"
#include "Dispatch.h"
#include "Image.h"

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Lumivex {

class BrightnessDelegate {
public:
    virtual ~BrightnessDelegate() = default;
    virtual void setScreenBrightness(double brightness, bool wantsSoftwareDimming,
                                     std::optional<double> originalBrightness) = 0;
};

enum class BrightnessState { dark = 0, bright = 1 };

struct ByteFrame {
    std::optional<std::vector<uint8_t>> byteBuffer;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    double timestamp = 0;
    std::vector<std::string> tags;
};

struct Rect4 {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect4& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

// Where the controller's threads and devices come from (tests give their own).
struct CaptureEnvironment {
    Platform::TimerService* timers = &Platform::TimerService::shared();
    Platform::Queue* mainQueue = nullptr;  // none: Platform::MainQueue::shared()
    SensorEnvironment sensors = SensorEnvironment::standard();
    std::optional<DeviceMotion::Environment> position;  // none: the shared motion manager
    const Platform::Clock* clock = nullptr;             // none: the timer service's clock
};

class LumivexViewModel : public PositionIndicatorViewModelDelegate,
                         public std::enable_shared_from_this<LumivexViewModel> {
public:
    using FeedbackCallback = std::function<void(const std::shared_ptr<FeedbackResult>&)>;
    using WorkflowStateCallback = std::function<void(WorkflowState, const std::string&)>;
    using DevicePositionCallback = std::function<void(double, bool)>;

    static std::shared_ptr<LumivexViewModel> create(Rect4 viewFrame, std::shared_ptr<Platform::View> imageView,
                                                    CaptureEnvironment environment = CaptureEnvironment());
    ~LumivexViewModel() override;
    // The host lets the view go: the capture stops for good (no callback of the
    // view follows) and the camera and engine are released.
    void shutdown();

    // Process-wide face model ("mobile" at first).
    static void setStaticPropertyString(StaticPropertyTag name, const std::string& value);
    static std::string faceModel();
    static std::string getVersion();

    void setPropertyString(PropertyTag name, const std::string& value);
    void setPropertyBool(PropertyTag name, bool value);
    void setPropertyDouble(PropertyTag name, double value);
    void setFeedbackCallback(FeedbackCallback callback);
    void setWorkflowStateCallback(WorkflowStateCallback callback);
    void setDevicePositionCallback(DevicePositionCallback callback);
    void selectWorkflow(const std::string& workflow, const std::optional<std::string>& overrideParametersJson);
    void start();
    void stop();
    Rect4 getRegionOfInterest() const;
    Platform::Image getCapturedImage() const;
    Json::Value getServerPackage();
    Json::Value getEncryptedServerPackage(EncryptionType type, const std::string& key);
    // Error-out form of the same request with an integer type (2 only).
    Json::Value getEncryptedServerPackage(int64_t type, const std::string& key);

    void setBrightnessDelegate(std::weak_ptr<BrightnessDelegate> delegate);
    void updateCameraView(Rect4 viewFrame, bool withZoom);

    // What the view shows: the latest camera frame (upright), the region of
    // interest and the feedback last reported; none before the first frame.
    struct PreviewState {
        std::optional<Platform::Image> frame;
        std::optional<Rect4> regionOfInterest;
        std::optional<AutocaptureFeedback> feedback;
        WorkflowState state = WorkflowState::workflowPreparing;
    };
    PreviewState previewState() const;

    // Inspection (tests, the view).
    Platform::CaptureDevicePosition cameraPosition() const;
    std::shared_ptr<IOSCamera> camera() const;
    std::shared_ptr<AutocapModelLiveness> autocap() const;
    std::optional<VideoSettings> videoConfigSettings() const;
    std::string selectedWorkflow() const;
    WorkflowState currentWorkflowState() const;
    int64_t frameCount() const { return frameCount_.get(); }
    int64_t framesSeen() const { return framesSeen_.get(); }
    bool isPlaying() const { return isPlaying_.get(); }
    bool isCameraInitialized() const { return isCameraInitialized_.get(); }
    bool isWorkflowComplete() const { return isWorkflowComplete_.get(); }
    // From start until the capture's last state (or a stop): a selection is refused.
    bool isCaptureActive() const { return captureActive_.get(); }
    // True while one of this controller's host callbacks runs on the calling thread.
    bool isInsideHostCallback() const;
    std::optional<std::string> getClientProfileContents(const std::optional<VideoSettings>& settings) const;
    std::vector<ByteFrame> commonFrameStore() const;
    std::optional<AnalyzeVideoRequest> storedRequest() const;

    // The frame path and the engine's callbacks (public for the tests that drive them).
    void frameCallback(const Platform::SampleBuffer& sampleBuffer);
    void autoCapStatusCallback(const std::string& status);
    void captureCallback(const std::string& status, const std::vector<uint8_t>& image);

    // PositionIndicatorViewModelDelegate
    void updatePositionIndicator(double y, bool isInPosition) override;
    void onPositionIndicatorError(DeviceMotionError error) override;

    // How long the end of the process waits for the host's callbacks under way on
    // other threads (seconds of real time; include/lumivex.h states it).
    static constexpr double processExitCallbackWait = 2.0;

    // Tests only: when set, called with `reportChecked` on the thread that makes a
    // report of any view, between the report's check and the host's callback (a
    // test holds the thread there, as the scheduler may), and with
    // `waitingForReports` on a thread that is about to wait for such reports (a
    // stop, a start, a destroy).
    enum class TestPoint { reportChecked, waitingForReports };
    static std::atomic<void (*)(const LumivexViewModel&, TestPoint)> testHook;

    const int64_t framesToSkip = 8;
    const int64_t brightScreenFramesToSkipLimit = 6;
    // Seconds after the capture timeout by which a capture has ended: with the
    // frames collected so far (workflowTimedOut), or aborted when it has none.
    static constexpr double timedOutCaptureGrace = 3.0;
    // The status the autocapture model reports while a capture is forced.
    static constexpr const char* kForcedStatus = "COMPLIANT_IMAGE, CAPTURE_IMAGE, ";

private:
    LumivexViewModel(Rect4 viewFrame, std::shared_ptr<Platform::View> imageView, CaptureEnvironment environment);

    // Set-up (the host's thread).
    bool initCam();
    void initAutoCapDreVantMobile();
    void updateVideoConfigSettings(const VideoSettings& settings);
    bool isBrightnessEnabled() const;
    void initWhichFramesToCollect();
    void selectCamera(Platform::CaptureDevicePosition position);
    // `replaced` receives the autocapture model that a first set-up replaced, for
    // the caller to destroy once it no longer holds the operation lock.
    void applySelection(const VideoSettings& settings, std::shared_ptr<AutocapModelLiveness>& replaced);
    void selectWorkflowLocked(const std::string& workflow, const std::optional<std::string>& overrideJson,
                              std::shared_ptr<AutocapModelLiveness>& replaced);

    // Capture runs. Every start begins a new run; what a run's threads do later
    // (frames, statuses, the end of collection, post-processing, its reports and
    // package) takes effect only while that run is current: not stopped, not
    // followed by another start, the view not let go. Every report to the host
    // goes through one gate (deliver): the run is checked under mutex_, which
    // stop, start and destroy take to end a run, at the moment of the report. A
    // stop or start waits until the reports that passed their check have been
    // handed to the host (never for host code: a callback may be waiting for the
    // thread that stops); a destroy from outside the callbacks also waits until
    // they have returned.
    uint64_t currentRun() const;
    bool isCurrentRun(uint64_t run) const;
    bool isCurrentRunLocked(uint64_t run) const;  // mutex_ held
    // Runs `step` under the operation lock when `run` is current; false otherwise.
    bool whileCurrent(uint64_t run, const std::function<void()>& step);
    // Runs `step` under mutex_ when `run` is current; false otherwise. The step
    // changes the run's flags and stores only (it calls out to nothing).
    bool runStep(uint64_t run, const std::function<void()>& step);
    // The run the engine's statuses belong to now (0: none).
    uint64_t liveRun() const;
    // Calls `call` with the host's callback (copied under mutex_) when `run` is
    // current and `before` (run under mutex_ too) agrees; false when nothing was
    // delivered. `call` runs without any lock of the view.
    template <class Callback, class Before, class Call>
    bool deliver(uint64_t run, Callback LumivexViewModel::*callback, Before&& before, Call&& call);
    // Waits until no host callback of this view is under way (never from one),
    // or, with a deadline, until then: the callbacks still under way at that
    // moment are left (leaveDeliveriesLocked). Callbacks left at the end of the
    // process are never waited for again.
    void waitForDeliveries(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Waits until every report that passed its check has reached the host's
    // callback (it never waits for host code).
    void waitForAdmittedDeliveries();
    // Reports the end state (8, 9 or 10) of `run` unless it is no longer current;
    // `publish` runs in the same step under mutex_ (it stores the package).
    bool reportEndState(uint64_t run, WorkflowState state, const std::string& data,
                        const std::function<void()>& publish = nullptr);
    // Ends the camera and engine preview of `run` when it is still the latest run.
    void stopRun(uint64_t run);
    // Runs `block` on a thread of its own, outside every callback of the view.
    void runDetached(Platform::Block block);

    // The end of a view's capture for good (shutdown, the end of the process):
    // no report follows, the timers, sensors, position check and camera stop (a
    // frame being delivered ends first). Later calls find it done.
    struct Halted {
        std::shared_ptr<IOSCamera> camera;
        std::shared_ptr<AutocapModelLiveness> model;
    };
    Halted halt();
    // The process ends with the view alive (the host returned from main or called
    // exit; halt() has run): its capture ends as in a destroy, and the library's
    // threads have left its frames (camera queue, engine analysis) when this
    // returns, before static objects of the process (OpenCV's among them) end.
    // The host's callbacks under way on other threads are waited for until
    // `deadline`; those still running then are left: their threads never come
    // back into the library (they stop for good when the callback returns), and
    // nothing that waits for them (the camera queue they hold) is waited for.
    // Nothing is freed: the host may still destroy the view from a static object
    // of its own.
    void endForProcessExit(std::chrono::steady_clock::time_point deadline);
    // The hook that the process runs at its end: every controller alive ends as
    // above. Registered once, at the first start of any controller; it does
    // nothing in another process (a child made by fork(), which has none of the
    // threads it would stop).
    static void endCapturesAtProcessExit();
    static void registerProcessExitHook();
    // Marks the callbacks of this view under way now, if any, as left at the end
    // of the process (mutex_ held).
    void leaveDeliveriesLocked();
    bool callbacksLeftAtExit() const;
    // Whether a callback left at the end of the process runs on `queue`'s thread.
    bool leftCallbackRunsOn(const Platform::Queue& queue) const;

    // Frame path.
    void startPreview(uint64_t run);
    void stopPreview();
    void startCaptureTimeoutTimer(uint64_t run);
    void timedOutCapture(uint64_t run);
    void endTimedOutCapture(uint64_t run);
    void setForcedCapture(bool forced);
    void setCapturingCommonFrames(bool on);
    void setCapturingBrightnessFrames(bool on);
    void notifyFeedbackMessage(uint64_t run, const std::shared_ptr<FeedbackResult>& feedback);
    void notifyWorkflowState(uint64_t run, WorkflowState state, const std::string& data);
    std::vector<uint8_t> byteBufferToQuelixJpeg(const std::vector<uint8_t>& bytes, int64_t width, int64_t height);
    void clearCommonStoreOnSerialQueue(uint64_t run);
    // The capture-timeout timer's steps run on the camera queue (or here when
    // there is none): a host that never pumps the main queue still sees its
    // capture end.
    void onCameraQueue(Platform::Block block);
    // Handles a status of `run` (the engine's or the forced one of the timeout).
    void handleStatus(uint64_t run, const std::string& status);

    // Feedback, brightness, end of the capture.
    void setStateForCommonFrameCapture(uint64_t run);
    void setStateForBrightnessFrameCapture(uint64_t run);
    void brightnessFrameCallback(uint64_t run, const std::vector<uint8_t>& bytes, int64_t width, int64_t height);
    void processFrameState(uint64_t run, const std::vector<uint8_t>& bytes, int64_t width, int64_t height);
    void updateForNextImageLocked(BrightnessState state);  // mutex_ held
    void endBrightnessCapture(uint64_t run);
    void resetScreenBrightness();
    void resetScreenBrightnessLocked();  // mutex_ held
    // Ends collection of `run` (with `stopCamera`, the camera and the engine's
    // preview first) and post-processes when every phase is complete.
    void endFrameCapture(uint64_t run, bool stopCamera);
    bool areAllCollectionPhasesComplete() const;
    std::string localizedString(const std::string& key) const;

    // Post-processing and the package.
    void workflowPostProcessing(bool captureWasTimedOut, uint64_t run);
    std::vector<Algorithm> getAlgorithmsModelList() const;
    Json::Value getServerPackageInternal();
    Json::Value getSensorPackage() const;

    double now() const;

    CaptureEnvironment environment_;
    Platform::Queue* mainQueue_;
    std::shared_ptr<Platform::SerialQueue> serialQueue_;
    std::weak_ptr<BrightnessDelegate> brightnessDelegate_;
    std::shared_ptr<SensorCollection> sensorCollection_;
    std::shared_ptr<PositionIndicatorViewModel> positionIndicatorViewModel_;
    std::shared_ptr<Platform::View> camImageView_;
    Platform::ViewRect imageViewFrameOrig_;

    // Start, stop, selection and the steps that end a run's collection, one at a
    // time (also when the host calls from several threads). Never held while a host
    // callback runs or while waiting for the camera queue.
    std::mutex opMutex_;
    // Plain state, guarded by mutex_ (never held while calling out).
    mutable std::mutex mutex_;
    uint64_t captureRun_ = 0;       // one more at every start
    uint64_t stoppedRun_ = 0;       // the run a stop applied to
    uint64_t endingRun_ = 0;        // the run whose end state is being reported now
    std::thread::id endingThread_;  // the thread that reports it
    uint64_t liveRun_ = 0;          // the run whose engine preview is live (its statuses)
    uint64_t positionRun_ = 0;      // the run whose position check runs
    bool previewActive_ = false;    // from startPreview to stopPreview
    int deliveriesAdmitted_ = 0;    // reports checked and not yet handed to the host
    int deliveriesUnderWay_ = 0;    // host callbacks running now
    // The threads of those callbacks, one entry per callback.
    std::vector<std::thread::id> deliveryThreads_;
    // The process ends without waiting any longer for the callbacks under way: a
    // thread that comes back from one of them into the library stops there for
    // good, and nothing waits for them any more (a destroy from a static object
    // lets nothing go).
    bool leftAtExit_ = false;
    std::vector<std::thread::id> leftThreads_;
    std::condition_variable deliveriesDone_;
    Platform::CaptureDevicePosition cameraPosition_ = Platform::CaptureDevicePosition::front;
    FeedbackCallback feedbackCallback_ = [](const std::shared_ptr<FeedbackResult>&) {};
    WorkflowStateCallback workflowStateCallback_ = [](WorkflowState, const std::string&) {};
    DevicePositionCallback devicePositionCallback_ = [](double, bool) {};
    std::optional<Rect4> regionOfInterest_;
    std::optional<Rect4> lcViewFrame_;
    double eyeSeparation_ = 0;
    double captureTimeout_ = 0;
    std::optional<Platform::TimerService::TimerId> captureTimeoutTimer_;
    std::optional<Platform::TimerService::TimerId> captureDeadlineTimer_;
    std::string username_;
    std::optional<AnalyzeVideoRequest> analyzeVideoRequest_;
    // The "sensor_readings" of the stored request's package (none when its
    // workflow collects no sensor data); stored with the request.
    std::optional<Json::Value> requestSensorReadings_;
    std::optional<std::vector<uint8_t>> autocaptureImageAsData_;
    std::optional<Platform::Image> autocaptureImageAsCMSample_;
    WorkflowState currentWorkflowState_ = WorkflowState::workflowPreparing;
    std::optional<AutocaptureFeedback> lastFeedback_;
    std::optional<Platform::Image> lastPreviewFrame_;
    std::string selectedWorkflow_;
    std::shared_ptr<IOSCamera> camera_;
    std::shared_ptr<AutocapModelLiveness> autocap_;
    std::vector<uint8_t> profileBuffer_;
    double eyeAxisLocationRatio_ = 0.6;
    double imageWidthToHeadWidthRatio_ = 1.7;
    std::vector<FrameData> capturedCommonFrames_;
    std::optional<std::vector<FrameData>> capturedBrightnessFrames_ = std::vector<FrameData>();
    std::optional<double> originalBrightness_;
    std::optional<double> currentBrightness_;
    std::optional<VideoSettings> videoConfigSettings_;
    bool shutDown_ = false;  // halted: no report, no start
    bool released_ = false;  // the camera and the engine let go (shutdown)
    uint64_t brightnessObserver_ = 0;

    QxAtomicArray<ByteFrame> byteBufferCapturedCommonFrames_{std::vector<ByteFrame>()};
    QxAtomicArray<ByteFrame> byteBufferCapturedBrightnessFrames_{std::vector<ByteFrame>()};
    QxAtomic<int64_t> frameCount_{0};
    QxAtomic<int64_t> framesSeen_{0};
    QxAtomic<int64_t> numCompliant_{0};
    QxAtomic<int64_t> currentBrightnessFrameIdx_{0};
    QxAtomic<int64_t> brightScreenFramesSkipCount_{0};
    QxAtomic<bool> captureActive_{false};
    QxAtomic<bool> isCameraInitialized_{false};
    QxAtomic<bool> isCaptureTimedOut_{false};
    QxAtomic<bool> isWorkflowComplete_{false};
    QxAtomic<bool> isPlaying_{false};
    QxAtomic<bool> isCapturingFrames_{false};
    QxAtomic<bool> isCapturingConsecutiveCompliantFrames_{false};
    QxAtomic<bool> isCapturingCommonFrames_{false};
    QxAtomic<bool> isCapturingBrightnessFrames_{false};
    QxAtomic<bool> isCapturingEventFrames_{false};
    QxAtomic<bool> commonSwitchPending_{false};
    QxAtomic<bool> enableCommonCapture_{true};
    QxAtomic<bool> enableBrightnessCapture_{false};
    QxAtomic<bool> enableEventCapture_{false};
    QxAtomic<bool> savedWantsSoftwareDimming_{false};
    QxAtomic<bool> performConstruction_{false};
    QxAtomic<bool> captureOnDevice_{false};
    QxAtomic<bool> customEyeSeparation_{false};
    const std::vector<BrightnessState> brightnessFrameState_{BrightnessState::dark, BrightnessState::bright};
};

}  // namespace Lumivex
