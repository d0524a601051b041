// Video: the object form of the video and autocapture interface qx_video_*.
// One object drives one engine; Video::Camera, Video::ExternalCameraConfig and
// Video::Results stand for the handles the engine hands out. Methods follow the
// binding rules of Drevant (status kind / last-error kind, VideoError with the
// engine's code kept).
//
// Callbacks: the engine calls three trampolines with the object's id as user
// data (never a pointer); a trampoline looks the id up in Video::instances and
// calls the std::function installed on that object, on the engine's thread, with
// a non-owning Camera and an owning Results (released when the callback lets it
// go). After dispose() no callback arrives. Never call dispose() from inside a
// preview or capture callback: the engine's destruction waits for it.
//
// Ownership: Video::create() owns its engine and is registered until dispose().
// Cameras from createExternalCameraFromConfig and getCameraList, configurations
// and results own their handles; the Drevant of Results::getDrevant() owns
// nothing and is valid while its Results lives.
//
// Thread safety: methods run on the caller's thread; one object is used by one
// thread at a time, except that the trampolines run on the engine's threads and
// callbacks may be replaced while frames flow (the callback fields are guarded).
#pragma once

#include "Lumivex/Drevant.h"
#include "Lumivex/Registry.h"
#include "Lumivex/VideoErrorInfo.h"
#include "Lumivex/VideoVocabulary.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct qx_video_s;
struct qx_video_camera_s;
struct qx_video_results_s;
struct qx_video_external_camera_config_s;

namespace Lumivex {

class Video : public VideoVocabulary, public std::enable_shared_from_this<Video> {
public:
    class Camera;
    class ExternalCameraConfig;
    class Results;

    using PreviewCallback =
        std::function<void(std::shared_ptr<Camera> camera, std::shared_ptr<Results> results, int32_t errorCode)>;
    using CaptureCallback = PreviewCallback;
    using DeviceStatusCallback = std::function<void(std::shared_ptr<Camera> camera, DeviceStatus status)>;

    // A new engine, owned and registered; throws QX_VIDEO_E_NO_ERRORS when none
    // could be made.
    static std::shared_ptr<Video> create();
    static Registry<Video>& instances();
    static int32_t getVersion();
    static std::string getVersionString();

    ~Video();
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;

    void dispose();
    qx_video_s* GetObject() const { return mVideo.load(); }
    bool isOwner() const { return mOwner; }
    int64_t objectId() const { return mObjectId; }

    void setPreviewCallback(PreviewCallback previewCallback);
    void setCaptureCallback(CaptureCallback captureCallback);
    void setDeviceStatusCallback(DeviceStatusCallback deviceStatusCallback);
    std::shared_ptr<ExternalCameraConfig> createExternalCameraConfig();
    std::shared_ptr<Camera> createExternalCameraFromConfig(const ExternalCameraConfig& configHandle);
    std::vector<AutocaptureFeedback> getAutocaptureFeedbackFromProfile(const Bytes& profile);
    std::vector<std::shared_ptr<Camera>> getCameraList();
    void refreshCameraList();
    double getFaceDetectionMinSize();
    double getFaceDetectionMaxSize();
    void setFaceDetectionSize(double minimum, double maximum);
    double getFaceDetectionSensitivity();
    void setFaceDetectionSensitivity(double sensitivity);
    double getFaceDetectionGranularity();
    void setFaceDetectionGranularity(double granularity);
    FaceDetectionMode getFaceDetectionMode();
    void setFaceDetectionMode(FaceDetectionMode faceDetectionMode);

    int32_t lastErrorCode() const;
    void throwLastError() const;

private:
    Video() = default;
    static void previewTrampoline(qx_video_camera_s* camera, qx_video_results_s* results, int32_t code, void* user);
    static void captureTrampoline(qx_video_camera_s* camera, qx_video_results_s* results, int32_t code, void* user);
    static void deviceStatusTrampoline(qx_video_camera_s* camera, int status, void* user);
    static std::shared_ptr<Video> lookUp(void* user);
    void deliverFrame(bool capture, qx_video_camera_s* camera, qx_video_results_s* results, int32_t code);
    void* userData() const;

    std::atomic<qx_video_s*> mVideo{nullptr};
    bool mOwner = false;
    int64_t mObjectId = 0;
    mutable std::mutex callbackMutex_;
    PreviewCallback mPreviewCallback = [](std::shared_ptr<Camera>, std::shared_ptr<Results>, int32_t) {};
    CaptureCallback mCaptureCallback = [](std::shared_ptr<Camera>, std::shared_ptr<Results>, int32_t) {};
    DeviceStatusCallback mDeviceStatusCallback = [](std::shared_ptr<Camera>, DeviceStatus) {};
};

// Fields and life of every child: the parent kept alive, the parent's handle
// copied at birth, the child's handle, and whether the child destroys it.
template <class Handle> class VideoChild : public VideoVocabulary {
public:
    VideoChild(const VideoChild&) = delete;
    VideoChild& operator=(const VideoChild&) = delete;
    const std::shared_ptr<Video>& parent() const { return mParent; }
    Handle* handle() const { return mHandle; }
    bool isOwner() const { return mOwner; }

protected:
    VideoChild(std::shared_ptr<Video> parent, Handle* handle, bool owner)
        : mParent(std::move(parent)), mVideo(mParent->GetObject()), mHandle(handle), mOwner(owner)
    {}
    // Throws QX_VIDEO_E_NULL_VIDEO_OBJ when the child or its parent lost its handle.
    void checkUsable() const;
    // Releases the handle with `destroy` when owned and the engine still exists.
    template <class Destroy> void release(Destroy destroy)
    {
        if (mHandle != nullptr && mParent->GetObject() != nullptr && mOwner) destroy(mVideo, mHandle);
        mVideo = nullptr;
        mHandle = nullptr;
    }

    std::shared_ptr<Video> mParent;
    qx_video_s* mVideo;
    Handle* mHandle;
    bool mOwner;
};

class Video::Camera : public VideoChild<qx_video_camera_s> {
public:
    ~Camera();
    CameraType getType();
    std::string getName();
    void open();
    void close();
    int32_t getPropertyIndex(CameraProperty prop);
    void setPropertyIndex(CameraProperty prop, int32_t index);
    std::vector<int32_t> getPropertyValues(CameraProperty prop);
    void startPreview();
    void endPreview();
    std::shared_ptr<Results> getPreviewFrame();
    void startCapture();
    std::shared_ptr<Results> getCaptureFrame();
    DeviceStatus getStatus();
    void analyzeFrame(const Bytes& image);
    void analyzeFrameRaw(const uint8_t* image, size_t size, ImageFormat format, int32_t width, int32_t height);
    void analyzeFrameRaw(const Bytes& image, ImageFormat format, int32_t width, int32_t height)
    {
        analyzeFrameRaw(image.data(), image.size(), format, width, height);
    }
    void setAutocaptureMode(AutocaptureMode autocaptureMode);
    void readAutocaptureProfile(const Bytes& profileBuffer);
    void setAutocaptureMinimumFrameCount(uint32_t minFrameCount);
    void setAutocaptureLenientFrameCount(uint32_t frameCount);
    void setAutocaptureMinimumEvaluationTime(double minEvaluationTime);
    void setAutocaptureMinimumComplianceTime(double minComplianceTime);
    void setTimestamp(double timestamp);
    void dispose();

private:
    friend class Video;
    Camera(std::shared_ptr<Video> parent, qx_video_camera_s* handle, bool owner)
        : VideoChild(std::move(parent), handle, owner)
    {}
};

class Video::ExternalCameraConfig : public VideoChild<qx_video_external_camera_config_s> {
public:
    // Video::ExternalCameraConfig(parent:): throws the parent's last error when the
    // engine makes no configuration.
    static std::shared_ptr<ExternalCameraConfig> create(const std::shared_ptr<Video>& parent);
    ~ExternalCameraConfig();
    void addResolution(uint32_t width, uint32_t height);
    void enableSynchronousAnalysis(bool enable);
    void dispose();

private:
    ExternalCameraConfig(std::shared_ptr<Video> parent, qx_video_external_camera_config_s* handle, bool owner)
        : VideoChild(std::move(parent), handle, owner)
    {}
};

class Video::Results : public VideoChild<qx_video_results_s> {
public:
    ~Results();
    // The frame's face-quality engine: non-owning, unregistered, valid while these
    // results live.
    std::shared_ptr<Drevant> getDrevant();
    int32_t getAutocaptureStatus();
    std::vector<AutocaptureFeedback> getAutocaptureFeedback();
    void dispose();

private:
    friend class Video;
    Results(std::shared_ptr<Video> parent, qx_video_results_s* handle) : VideoChild(std::move(parent), handle, true) {}
};

}  // namespace Lumivex
