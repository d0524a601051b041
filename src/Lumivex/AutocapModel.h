// The autocapture model: between the capture controller and the engine
// bindings. One object owns one video engine and the one external camera made
// from it, configures both from the workflow's settings, feeds camera frames
// (32-bit BGRA) to the engine while a capture is live, turns each frame's
// feedback into a status text and hands the captured face image on as BMP bytes.
// It also encodes frames as JPEG through a short-lived Drevant, reads single
// values of a quality profile and loads and clears the face-quality engine's
// classifier pool.
//
// Failures travel as thrown CaptureError<...> of the three enumerations below,
// the preview start as a text ("SUCCESS" or "FAIL: ..."), and frame-path
// failures through the error callback.
//
// Life: made with AutocapModelLiveness::create (the engine callbacks hold the
// model weakly); destroy() (also run by the destructor) empties the process-wide
// classifier pool, disposes of the camera and the engine.
//
// Thread safety: set-up, start, end and destroy run on the controller's threads
// while no frames are fed; feedFrame runs on the camera's queue, the engine
// callbacks on the engine's results thread. The live and forced flags are
// guarded values; the other fields are guarded by a lock.
#pragma once

#include "Lumivex/Drevant.h"
#include "Lumivex/QxAtomic.h"
#include "Lumivex/Video.h"
#include "Lumivex/VideoSettings.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Lumivex {

enum class AutocapModelError {
    noError,
    drevantException,
    generalException,
    setupFailed,
    setOrInitClassifierPoolFailed,
    clearClassifierPoolFailed,
    faceDetectionSettingsFailed,
    noProfile,
    couldNotReadProfile,
    couldNotRetrieveMetric,
    setCameraPreviewConfigFailed,
    setExternalCameraFailed,
    getDrevantMetricFailed
};
enum class SetExternalCameraError {
    liveCaptureActive,
    setExternalCameraFailed,
    setPropertyFailed,
    enableFaceEventFailed,
    autocaptureSettingFailed,
    enableAlgorithmFailed
};
enum class ExternalCameraConfigError { configAlreadySet, couldNotCreateConfig, videoObjectNil, noResolutionsAdded };

const char* errorName(AutocapModelError e);
const char* errorName(SetExternalCameraError e);
const char* errorName(ExternalCameraConfigError e);

// A thrown enumeration case; what() is the case name.
template <class E> class CaptureError : public std::exception {
public:
    explicit CaptureError(E error) : error_(error) {}
    E error() const noexcept { return error_; }
    const char* what() const noexcept override { return errorName(error_); }

private:
    E error_;
};

class AutocapModel : public std::enable_shared_from_this<AutocapModel> {
public:
    using StatusCallback = std::function<void(const std::string&)>;
    using FaceCallback = std::function<void(bool, const Rect&)>;
    using CaptureCallback = std::function<void(const std::string&, const Bytes&)>;

    virtual ~AutocapModel();
    AutocapModel(const AutocapModel&) = delete;
    AutocapModel& operator=(const AutocapModel&) = delete;

    void setUp(StatusCallback autoCapStatusCallbackCompletion, StatusCallback deviceStatusCallbackCompletion,
               CaptureCallback captureCallbackCompletion, StatusCallback errorCallbackCompletion,
               FaceCallback faceCallbackCompletion, const VideoSettings& videoSettings);
    void setCameraPreviewConfig(uint32_t width, uint32_t height);
    void setExternalCamera(const Bytes& profileData, Video::AutocaptureMode autocaptureMode);
    void setExternalCameraAutocaptureSettings(Video::AutocaptureMode autocaptureMode);
    virtual void setExternalCameraAlgorithms();
    void updateProfile(const Bytes& profileData, Video::AutocaptureMode autocaptureMode);
    // Takes a later selection's settings: the engine's face detection and the
    // camera's frame count and times (errors as setUp and setExternalCamera).
    void applySettings(const VideoSettings& settings);
    // The liveness results of on-device analysis (none in this system).
    std::optional<std::vector<Algorithm>> lastOnDeviceAlgorithmsResult() const;
    void setLastOnDeviceAlgorithmsResult(std::optional<std::vector<Algorithm>> result);
    void setAutocapIsForced(bool forced) { isAutocapForced.set(forced); }
    std::string startPreview(const Bytes& profileData, Video::AutocaptureMode autocaptureMode);
    bool feedFrame(const Bytes& buffer, int64_t width, int64_t height, int64_t bpp);
    bool endPreview();
    Bytes getQuelixJPEGasData(const Bytes& buffer, int64_t width, int64_t height, int64_t bpp);
    double getDrevantMetricFromProfile(const Bytes& profileData, Drevant::Metric metric,
                                       Drevant::MetricConstraint metricConstraint);
    static void initClassifier(const std::string& classifierDataFile);
    void deinitClassifierPool();
    bool destroy();
    Video::PreviewCallback makePreviewCallback();
    Video::CaptureCallback makeCaptureCallback();

    // A tag of the caller's for the preview now live (0: none), dropped by
    // endPreview. The engine's callbacks read it before they read the frame's
    // results: results that a preview start or end made stale cannot be read
    // any more, so a status reported under a tag is of that tag's preview.
    void setLiveTag(uint64_t tag) { liveTag_.store(tag); }
    // On the thread of a status or capture callback: the tag it reports under
    // (0 anywhere else).
    static uint64_t reportingTag();
    bool isCaptureLive() const { return _isCaptureLive.get(); }
    // Every change of the live flag forgets the frames awaiting an answer (a
    // preview that begins or ends drops them unanswered).
    void setIsCaptureLive(bool live);
    // Frames handed to the engine while the capture is live that it has not yet
    // answered with a preview callback (the callback has returned when a frame
    // counts as answered). A host that moves its camera by hand, as the tests on a
    // manual clock do, waits for 0 before the next frame, so that the engine sees
    // every frame whatever the machine's speed.
    int64_t framesAwaitingAnswer() const { return awaitingAnswer_.load(); }
    int64_t previewCallbackCounter() const { return _previewCallbackCounter.get(); }
    void setPreviewCallbackCounter(int64_t v) { _previewCallbackCounter.set(v); }
    std::shared_ptr<Video> video() const;
    std::shared_ptr<Video::Camera> camera() const;
    Bytes profileData() const;
    VideoSettings videoSettings() const;

    // Hooks run on each analysed frame (the liveness model leaves them empty).
    virtual void previewCallbackImageCompressionTest(const std::shared_ptr<Drevant>& drevant);
    virtual void previewCallbackFace(const std::shared_ptr<Drevant>& drevant,
                                     const std::optional<std::vector<Video::AutocaptureFeedback>>& autocaptureFeedback);
    virtual void previewCallbackLogging(std::optional<double> timeInterval,
                                        const std::shared_ptr<Video::Results>& results) = 0;

protected:
    explicit AutocapModel(const VideoSettings& videoConfigSettings);

    mutable std::mutex mutex_;
    StatusCallback autoCapStatusCallback = [](const std::string&) {};
    FaceCallback faceCallback = [](bool, const Rect&) {};
    StatusCallback deviceStatusCallback = [](const std::string&) {};
    CaptureCallback captureCallback = [](const std::string&, const Bytes&) {};
    StatusCallback errorCallback = [](const std::string&) {};
    VideoSettings videoSettings_;
    std::shared_ptr<Video::Camera> iCamera;
    std::shared_ptr<Video> video_;
    Video::ImageFormat imageFormat = Video::ImageFormat::RAW_BGRA;
    std::shared_ptr<Video::ExternalCameraConfig> externalCameraConfig;
    Bytes profileData_;
    QxAtomic<bool> isAutocapForced{false};
    QxAtomic<bool> _isCaptureLive{false};
    QxAtomic<int64_t> _previewCallbackCounter{0};
    std::atomic<uint64_t> liveTag_{0};
    std::atomic<int64_t> awaitingAnswer_{0};
    int64_t previousFrameId = -1;
    std::optional<std::vector<Algorithm>> lastOnDeviceAlgorithmsResult_;

private:
    // One frame fewer awaiting an answer (none when none awaits).
    void frameAnswered();
    void onPreview(const std::shared_ptr<Video::Results>& results);
    void onCapture(const std::shared_ptr<Video::Results>& results);
    void dropCamera();
};

class AutocapModelLiveness : public AutocapModel {
public:
    static std::shared_ptr<AutocapModelLiveness> create(const VideoSettings& videoConfigSettings);
    ~AutocapModelLiveness() override;
    void setExternalCameraAlgorithms() override;
    void previewCallbackImageCompressionTest(const std::shared_ptr<Drevant>&) override {}
    void previewCallbackFace(const std::shared_ptr<Drevant>&,
                             const std::optional<std::vector<Video::AutocaptureFeedback>>&) override
    {}
    void previewCallbackLogging(std::optional<double>, const std::shared_ptr<Video::Results>&) override {}

private:
    explicit AutocapModelLiveness(const VideoSettings& s) : AutocapModel(s) {}
};

}  // namespace Lumivex
