// Quelix::VideoApi::Video: the engine object behind one qx_video_t handle. It
// holds the engine-wide settings (face-detection values, the host's preview,
// capture and device-status callbacks), its results and external-camera
// configuration handles, and one background worker that delivers device
// statuses; it acts on the cameras of the process-wide camera registry that
// every engine shares, each operation looking the camera up and checking that
// this engine may act on it.
//
// Cameras reach the engine only through its CallbackInfo link. Shutdown ends
// the link (waiting for deliveries running on other threads), forgets the
// callbacks and, for the last engine of the process, empties the registry;
// the destructor calls it and then stops the worker.
//
// Failures: VideoException with the codes named in qx_video.h; a failing check
// changes nothing. Thread safety: every operation from any thread, also from
// the engine's own callbacks; camera operations are serialised by the
// process-wide registry lock, frame intake is not.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "video/AnalysisResults.h"
#include "video/BackgroundWorker.h"
#include "video/CallbackInfo.h"
#include "video/Camera.h"
#include "video/ExternalCameraConfiguration.h"
#include "video/HandleMap.h"
#include "video/VideoException.h"
#include "video/VideoInterface.h"

namespace Quelix {
namespace VideoApi {

class Video : public VideoInterface {
public:
    // Throws VideoException 998 when the face-quality library has another
    // version. A bad QX_VIDEO_LOG_LEVEL is reported on standard error and leaves
    // the level as it was.
    Video();
    ~Video() override;
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;

    // See above; idempotent.
    void Shutdown();

    int CameraGetType(qx_video_camera_t* camera) override;
    std::string CameraGetName(qx_video_camera_t* camera) override;
    void CameraOpen(qx_video_camera_t* camera) override;
    void CameraClose(qx_video_camera_t* camera) override;
    int CameraGetPropertyIndex(qx_video_camera_t* camera, int property) override;
    void CameraSetPropertyIndex(qx_video_camera_t* camera, int property, int index) override;
    IntListPtr CameraGetPropertyValues(qx_video_camera_t* camera, int property) override;
    void CameraStartPreview(qx_video_camera_t* camera) override;
    void CameraEndPreview(qx_video_camera_t* camera) override;
    qx_video_results_t* CameraGetPreviewFrame(qx_video_camera_t* camera) override;
    void CameraStartCapture(qx_video_camera_t* camera) override;
    qx_video_results_t* CameraGetCaptureFrame(qx_video_camera_t* camera) override;
    qx_video_device_status_t CameraGetStatus(qx_video_camera_t* camera) override;
    void CameraAnalyzeFrame(qx_video_camera_t* camera, const ByteVectorPtr& bytes) override;
    void CameraAnalyzeFrameRaw(qx_video_camera_t* camera, const ByteVectorPtr& bytes, int format, int width,
                               int height) override;
    void CameraSetAutocaptureMode(qx_video_camera_t* camera, int mode) override;
    void CameraReadAutocaptureProfile(qx_video_camera_t* camera, const ByteVectorPtr& profile) override;
    void CameraSetAutocaptureMinimumFrameCount(qx_video_camera_t* camera, uint32_t count) override;
    void CameraSetAutocaptureLenientFrameCount(qx_video_camera_t* camera, uint32_t count) override;
    void CameraSetAutocaptureMinimumEvaluationTime(qx_video_camera_t* camera, double seconds) override;
    void CameraSetAutocaptureMinimumComplianceTime(qx_video_camera_t* camera, double seconds) override;
    void CameraSetTimestamp(qx_video_camera_t* camera, double seconds) override;
    void CameraDestroy(qx_video_camera_t* camera) override;
    void SetPreviewCallback(qx_video_preview_callback_t callback, void* userData) override;
    void SetCaptureCallback(qx_video_preview_callback_t callback, void* userData) override;
    void SetDeviceStatusCallback(qx_video_device_status_callback_t callback, void* userData) override;
    qx_video_external_camera_config_t* CreateExternalCameraConfig() override;
    void ExternalCameraConfigAddResolution(qx_video_external_camera_config_t* config, uint32_t width,
                                           uint32_t height) override;
    void ExternalCameraConfigEnableSynchronousAnalysis(qx_video_external_camera_config_t* config, bool on) override;
    void ExternalCameraConfigDestroy(qx_video_external_camera_config_t* config) override;
    qx_video_camera_t* CreateExternalCameraFromConfig(qx_video_external_camera_config_t* config) override;
    qx_drevant_t* ResultsGetDrevant(qx_video_results_t* results) override;
    int ResultsGetAutocaptureStatus(qx_video_results_t* results) override;
    FeedbackValuesPtr ResultsGetAutocaptureFeedback(qx_video_results_t* results) override;
    void ResultsDestroy(qx_video_results_t* results) override;
    FeedbackValuesPtr GetAutocaptureFeedbackFromProfile(const ByteVectorPtr& profile) override;
    CameraListPtr GetCameraList() override;
    void RefreshCameraList() override;
    double GetFaceDetectionMinSize() override { return minimum_size_; }
    double GetFaceDetectionMaxSize() override { return maximum_size_; }
    void SetFaceDetectionSize(double minimum, double maximum) override;
    double GetFaceDetectionSensitivity() override { return sensitivity_; }
    void SetFaceDetectionSensitivity(double sensitivity) override;
    double GetFaceDetectionGranularity() override { return granularity_; }
    void SetFaceDetectionGranularity(double granularity) override;
    int GetFaceDetectionMode() override { return mode_; }
    void SetFaceDetectionMode(int mode) override;

    // Called by the cameras, through the link.
    AnalysisResultsPtr CreateResultsObject(const std::shared_ptr<DreVantWrapper>& wrapper);
    // ResultsDestroy that ignores a handle no longer registered.
    void DiscardResults(AnalysisResults* results);
    // True when a host callback of that kind took the results.
    bool CallPreviewCallback(qx_video_camera_t* camera, AnalysisResults* results);
    bool CallCaptureCallback(qx_video_camera_t* camera, AnalysisResults* results);
    // Queues the status for the host's device-status callback.
    void CallDeviceStatusCallback(qx_video_camera_t* camera, qx_video_device_status_t status);

    // For the engine's tests and diagnostics.
    uint64_t Id() const { return id_; }
    AnalysisResultsPtr FindResults(qx_video_results_t* results) { return results_.GetSmartPointer(results); }
    std::size_t ResultsCount() { return results_.Size(); }
    static std::shared_ptr<Camera> FindCamera(qx_video_camera_t* camera);
    static std::size_t RegisteredCameras();
    static int LiveEngines();

    // The camera registry and its lock, shared by every engine of the process.
    static std::mutex camera_mutex_;
    static int reference_counter_;

private:
    typedef std::map<qx_video_camera_t*, std::shared_ptr<Camera>> Registry;
    static Registry& Cameras();
    // Cameras taken out of the registry, which a thread of theirs may still
    // hold for a moment (registry lock held).
    static std::vector<std::shared_ptr<const std::atomic<bool>>>& Leaving();
    static void Unregister(Registry::iterator at);
    static std::shared_ptr<Camera> Lookup(qx_video_camera_t* camera);  // registry lock held; 102
    // Runs fn on a camera this engine owns, under the registry lock (102 unknown, 12 owned elsewhere).
    template <class Fn> auto WithOwnedCamera(qx_video_camera_t* camera, Fn fn);
    // The same check, without holding the lock while the caller uses the camera.
    std::shared_ptr<Camera> OwnedCamera(qx_video_camera_t* camera);

    void ThrowIfClassifierNotSet();
    // The registered results (113), refused with 113 as well when they are stale.
    AnalysisResultsPtr CurrentResults(qx_video_results_t* results);
    void Wire(Camera& camera, bool capture);
    void StatusJob(const std::shared_ptr<CallbackInfo>& link, qx_video_camera_t* camera,
                   qx_video_device_status_t status);
    // The cameras this engine owns, in handle order (registry lock held).
    template <class Fn> void PushToOwnedCameras(Fn fn);

    const uint64_t id_;
    std::mutex engine_lock_;
    std::shared_ptr<CallbackInfo> link_;
    std::mutex results_handle_lock_;
    HandleMap<qx_video_results_t*, AnalysisResultsPtr, VideoException, 113, 100> results_;
    std::mutex callbacks_lock_;
    qx_video_preview_callback_t preview_callback_ = nullptr;
    void* preview_user_data_ = nullptr;
    qx_video_device_status_callback_t device_status_callback_ = nullptr;
    void* device_status_user_data_ = nullptr;
    qx_video_preview_callback_t capture_callback_ = nullptr;
    void* capture_user_data_ = nullptr;
    std::mutex configuration_lock_;
    HandleMap<qx_video_external_camera_config_t*, std::shared_ptr<ExternalCameraConfiguration>, VideoException, 130,
              100>
        configurations_;
    std::atomic<double> minimum_size_{0.1};
    std::atomic<double> maximum_size_{1.0};
    std::atomic<double> granularity_{0.2};
    std::atomic<double> sensitivity_{0.7};
    std::atomic<int> mode_{QX_VIDEO_FACE_DETECTION_MODE_FACE_ORDERING_BY_SIZE};
    std::atomic<bool> shut_down_{false};
    std::unique_ptr<BackgroundWorker> worker_;
};

// The engine behind an interface handle, for the engine's tests and
// diagnostics; null for null.
Video* EngineOf(qx_video_t* handle);

}  // namespace VideoApi
}  // namespace Quelix
