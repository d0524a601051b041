// Quelix::VideoApi::VideoInterface: the operations of the video engine behind
// qx_video_*, one per interface function, in the order of the interface.
// Every operation reports a failure as VideoException (or another engine's
// QuelixException that passes through).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ByteBuffer.h"
#include "qx_video.h"

namespace Quelix {
namespace VideoApi {

// Lists come back as shared pointers so the C layer can keep them in the calling thread's slot
// while the host reads the raw array; the C layer treats a null pointer as an empty list.
typedef std::shared_ptr<std::vector<int32_t>> IntListPtr;
typedef std::shared_ptr<std::vector<qx_video_autocapture_feedback_t>> FeedbackValuesPtr;
typedef std::shared_ptr<std::vector<qx_video_camera_t*>> CameraListPtr;

// Video implements every operation. The C layer in qx_video.cpp reaches the engine only through
// these, wrapping each call so that any exception thrown becomes the calling thread's stored error
// code.
class VideoInterface {
public:
    // Virtual so that an engine deleted through this type runs its own destructor.
    virtual ~VideoInterface() = default;
    virtual int CameraGetType(qx_video_camera_t* camera) = 0;
    virtual std::string CameraGetName(qx_video_camera_t* camera) = 0;
    virtual void CameraOpen(qx_video_camera_t* camera) = 0;
    virtual void CameraClose(qx_video_camera_t* camera) = 0;
    // Property, format and mode values arrive as a plain int holding whatever bits the C caller
    // passed, which may lie outside the enumeration. An implementation must therefore check the
    // range itself.
    virtual int CameraGetPropertyIndex(qx_video_camera_t* camera, int property) = 0;
    virtual void CameraSetPropertyIndex(qx_video_camera_t* camera, int property, int index) = 0;
    virtual IntListPtr CameraGetPropertyValues(qx_video_camera_t* camera, int property) = 0;
    virtual void CameraStartPreview(qx_video_camera_t* camera) = 0;
    virtual void CameraEndPreview(qx_video_camera_t* camera) = 0;
    virtual qx_video_results_t* CameraGetPreviewFrame(qx_video_camera_t* camera) = 0;
    virtual void CameraStartCapture(qx_video_camera_t* camera) = 0;
    virtual qx_video_results_t* CameraGetCaptureFrame(qx_video_camera_t* camera) = 0;
    virtual qx_video_device_status_t CameraGetStatus(qx_video_camera_t* camera) = 0;
    // The byte pointer is null both when the host gave no bytes and when it gave a size of zero;
    // an implementation sees no difference between the two.
    virtual void CameraAnalyzeFrame(qx_video_camera_t* camera, const ByteVectorPtr& bytes) = 0;
    virtual void CameraAnalyzeFrameRaw(qx_video_camera_t* camera, const ByteVectorPtr& bytes, int format, int width,
                                       int height) = 0;
    virtual void CameraSetAutocaptureMode(qx_video_camera_t* camera, int mode) = 0;
    virtual void CameraReadAutocaptureProfile(qx_video_camera_t* camera, const ByteVectorPtr& profile) = 0;
    virtual void CameraSetAutocaptureMinimumFrameCount(qx_video_camera_t* camera, uint32_t count) = 0;
    virtual void CameraSetAutocaptureLenientFrameCount(qx_video_camera_t* camera, uint32_t count) = 0;
    virtual void CameraSetAutocaptureMinimumEvaluationTime(qx_video_camera_t* camera, double seconds) = 0;
    virtual void CameraSetAutocaptureMinimumComplianceTime(qx_video_camera_t* camera, double seconds) = 0;
    virtual void CameraSetTimestamp(qx_video_camera_t* camera, double seconds) = 0;
    virtual void CameraDestroy(qx_video_camera_t* camera) = 0;
    // From the C layer these receive its own forwarding functions, with the handle's record as
    // user data, or null to clear. The host's function and data stay in that record.
    virtual void SetPreviewCallback(qx_video_preview_callback_t callback, void* userData) = 0;
    virtual void SetCaptureCallback(qx_video_preview_callback_t callback, void* userData) = 0;
    virtual void SetDeviceStatusCallback(qx_video_device_status_callback_t callback, void* userData) = 0;
    virtual qx_video_external_camera_config_t* CreateExternalCameraConfig() = 0;
    virtual void ExternalCameraConfigAddResolution(qx_video_external_camera_config_t* config, uint32_t width,
                                                   uint32_t height) = 0;
    // on has already been reduced from the C int: any non-zero value arrives as true.
    virtual void ExternalCameraConfigEnableSynchronousAnalysis(qx_video_external_camera_config_t* config, bool on) = 0;
    virtual void ExternalCameraConfigDestroy(qx_video_external_camera_config_t* config) = 0;
    virtual qx_video_camera_t* CreateExternalCameraFromConfig(qx_video_external_camera_config_t* config) = 0;
    virtual qx_drevant_t* ResultsGetDrevant(qx_video_results_t* results) = 0;
    virtual int ResultsGetAutocaptureStatus(qx_video_results_t* results) = 0;
    virtual FeedbackValuesPtr ResultsGetAutocaptureFeedback(qx_video_results_t* results) = 0;
    virtual void ResultsDestroy(qx_video_results_t* results) = 0;
    virtual FeedbackValuesPtr GetAutocaptureFeedbackFromProfile(const ByteVectorPtr& profile) = 0;
    virtual CameraListPtr GetCameraList() = 0;
    virtual void RefreshCameraList() = 0;
    virtual double GetFaceDetectionMinSize() = 0;
    virtual double GetFaceDetectionMaxSize() = 0;
    // The error table has codes for a size outside [0, 1] (118, 119) and for a minimum above the
    // maximum (120).
    virtual void SetFaceDetectionSize(double minimum, double maximum) = 0;
    virtual double GetFaceDetectionSensitivity() = 0;
    virtual void SetFaceDetectionSensitivity(double sensitivity) = 0;
    virtual double GetFaceDetectionGranularity() = 0;
    virtual void SetFaceDetectionGranularity(double granularity) = 0;
    virtual int GetFaceDetectionMode() = 0;
    virtual void SetFaceDetectionMode(int mode) = 0;
};

}  // namespace VideoApi
}  // namespace Quelix
