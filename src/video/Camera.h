// Quelix::VideoApi::Camera: a frame stream with a device status, a camera
// description (CameraModel) and its listeners: the engines that receive its
// preview and capture results and its status changes (through their
// CallbackInfo links). Finished results go to the preview or capture listener
// or are kept for polling (the newest of each kind); when autocapture asks for
// a capture during the preview, the camera ends the preview and re-submits the
// best recent frame as its capture frame.
//
// A camera lives in a shared pointer made by MakeShared; Start must be called
// once its first status listener is registered. Failures are VideoException.
//
// Thread safety: every operation from any thread (the engine calls most of
// them under its registry lock). Host callbacks run on the stream's results
// thread without any lock of the camera held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/ByteBuffer.h"
#include "image/frames/ImageManipulation.h"
#include "qx_video.h"
#include "video/BaseStream.h"
#include "video/CallbackInfo.h"
#include "video/CameraModel.h"
#include "video/JobQueue.h"

namespace Quelix {
namespace VideoApi {

class Camera : public BaseStream, public std::enable_shared_from_this<Camera> {
public:
    explicit Camera(std::shared_ptr<CameraModel> model);
    virtual ~Camera();

    // A shared pointer that never releases the camera on one of the engine's
    // own threads (the camera's destructor joins its threads).
    static std::shared_ptr<Camera> MakeShared(Camera* camera);
    // Set once the camera made by MakeShared is destroyed (its threads joined).
    std::shared_ptr<const std::atomic<bool>> Released() const { return released_; }
    // Connects the results thread to this camera and reports the status OPEN.
    void Start();

    qx_video_camera_t* Handle() { return reinterpret_cast<qx_video_camera_t*>(this); }
    // The engine that claimed the camera (its id), 0 when free.
    uint64_t Owner() const { return owner_.load(); }
    void SetOwner(uint64_t owner) { owner_.store(owner); }
    // Claims the camera for the engine id: true for a new claim (it was free),
    // false when id had it already; 137 when another engine has it.
    bool ClaimOwner(uint64_t id);
    // 137 when another engine than id has the camera.
    void CheckOwner(uint64_t id) const;

    int GetType() const;
    std::string GetName() const;  // 410 for an empty name
    int GetStatus() const;
    bool IsPreviewing() const { return GetStatus() == QX_VIDEO_DEVICE_STATUS_PREVIEWING; }
    bool IsCapturing() const { return GetStatus() == QX_VIDEO_DEVICE_STATUS_CAPTURING; }
    bool IsOpen() const;
    std::shared_ptr<CameraModel> GetCameraModel() const { return model_; }
    // 2, 4, 11 and 20 to 25; else 152.
    static ConversionFormat ToConversionFormat(int format);

    void SetPreviewCallback(const std::shared_ptr<CallbackInfo>& link);
    void SetCaptureCallback(const std::shared_ptr<CallbackInfo>& link);
    bool HasPreviewLink();
    bool HasCaptureLink();
    void RegisterStatusCallback(const std::shared_ptr<CallbackInfo>& link);
    // The newest results of that kind nobody took (the caller owns them):
    // 107/108 while a link of that kind is set, 112 when there are none (or the
    // capture is still running).
    AnalysisResultsPtr GetPreviewFrame();
    AnalysisResultsPtr GetCaptureFrame();

    void ChangeStatus(int status);
    void ResultsDoneCallback(const AnalysisResultsPtr& results) override;
    // Tells a waiting synchronous intake that its frame is done.
    virtual void NotifyResultsDone(uint64_t sequence);
    // Returns once no frame of the camera is being analysed (see BaseStream).
    void WaitForAnalysisIdle() { BaseStream::WaitForAnalysisIdle(); }
    void FrameDone(uint64_t sequence) override { NotifyResultsDone(sequence); }

    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual void StartPreview() = 0;
    virtual void EndPreview() = 0;
    virtual void StartCapture() = 0;
    virtual void SetTimestamp(double seconds);  // 140
    virtual void FeedFrame();                   // 102
    // Frame intake of cameras that take pushed frames; 102 for the others.
    virtual void AnalyzeFrame(const ByteVectorPtr& bytes, int format, int width, int height);
    virtual void AnalyzeFrame(const ByteVectorPtr& bytes);
    // Packed RGB frames from a driver (changed in place when turned).
    void ProcessNewImage(const ByteVectorPtr& bytes, int frameNumber);

    // Properties (qx_video_camera_property_t): 110 for a property outside 0 to
    // 21, 111 for a negative or outside index, 410 where the camera has none.
    int GetPropertyIndex(int property);
    int GetPropertyCount(int property);
    int GetPropertyValue(int property, int index);
    void SetPropertyIndex(int property, int index);

    virtual void SetPreviewResolution(int index);
    virtual void SetCaptureResolution(int index);
    virtual void SetExposure(int index);
    virtual void SetFocus(int index);
    virtual void SetZoom(int index);
    virtual void SetAutoExposure(bool on);
    virtual void SetAutoFocus(bool on);
    virtual void SetLight(bool on);
    virtual void SetFlash(bool on);
    virtual void SetRotationAngle(int index);
    virtual void SetWhiteBalance(int index);
    virtual void SetISOSpeed(int index);
    virtual void SetShutterSpeed(int index);
    virtual void SetMeteringMode(int index);
    virtual void SetGenerateCaptureCandidates(bool on);
    virtual void SetAutoWhiteBalance(bool on);
    virtual void SetColorTemperature(int index);
    virtual void SetAutoColorTemperature(bool on);

protected:
    // Stops the status worker (pending notifications are dropped) and forgets
    // the listeners; the most derived destructor calls it after StopStream.
    void StopCamera();
    // The switch to capture: preview ended, status CAPTURING, best image
    // written as the capture frame. Nothing when the preview already ended.
    void SwitchToCapture(const ByteVectorPtr& bestImage);
    void CallPreviewCallback(const AnalysisResultsPtr& results);
    void CallCaptureCallback(const AnalysisResultsPtr& results);
    // A new preview epoch (BaseStream::BeginEpoch) at a preview start or end;
    // preview results being delivered now are marked stale.
    void BeginPreviewEpoch();

    std::recursive_mutex intake_lock_;

private:
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    // How a delivery through a link ended.
    enum class Delivery { kDelivered, kNoCallback, kLinkGone };
    Delivery Deliver(const std::shared_ptr<CallbackInfo>& link, const AnalysisResultsPtr& results, bool preview);
    void StoreForPolling(AnalysisResultsPtr& slot, const AnalysisResultsPtr& results);
    void StatusJob(int status);

    std::atomic<uint64_t> owner_{0};
    std::mutex links_lock_;
    std::shared_ptr<CallbackInfo> preview_link_;
    std::shared_ptr<CallbackInfo> capture_link_;
    std::mutex status_lock_;
    std::set<std::shared_ptr<CallbackInfo>, std::owner_less<std::shared_ptr<CallbackInfo>>> status_links_;
    std::shared_ptr<CameraModel> model_;
    std::mutex polled_lock_;
    AnalysisResultsPtr stored_preview_;
    AnalysisResultsPtr stored_capture_;
    std::unique_ptr<JobQueue> status_queue_;
    // The preview results under delivery (from their epoch's check to the end of
    // their callback).
    std::mutex delivering_lock_;
    AnalysisResultsPtr delivering_;
    struct Delivering {
        Delivering(Camera& camera, const AnalysisResultsPtr& results);
        ~Delivering();
        Camera& camera_;
    };
};

}  // namespace VideoApi
}  // namespace Quelix
