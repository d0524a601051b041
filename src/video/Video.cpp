/*
 * Implements the engine behind the video C API. All engines share one registry of cameras keyed by
 * handle, guarded by the static camera_mutex_, and a count of live engines. Camera calls look up
 * the handle and, where needed, check that this engine owns the camera. Starting preview or
 * capture claims a camera and wires it to this engine's CallbackInfo link, which carries results
 * creation, delivery and status jobs. Results objects become handles in results_ until the host or
 * DiscardResults destroys them. Shutdown invalidates the link, clears the host callbacks, releases
 * every camera when the last engine goes, and waits within a bound for released cameras to finish.
 */
#include "video/Video.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/LoggingUtil.h"
#include "core/StackTracer.h"
#include "qx_drevant.h"
#include "video/EngineThreads.h"
#include "video/ExternalCamera.h"

namespace Quelix {
namespace VideoApi {

// Static so that every engine guards the shared registry and reference_counter_ with the same
// lock.
std::mutex Video::camera_mutex_;
// Counts engines whose construction completed; read and changed only under camera_mutex_.
int Video::reference_counter_ = 0;

namespace {

const char kTag[] = "qx_video";
// Puts a StackTracer named trace into the calling scope, at info level under kTag.
#define QX_VIDEO_TRACE(name) StackTracer trace(LOG_INFO, kTag, name)

// Starts at 1, so an engine id never equals the owner 0 that CameraEndPreview sets.
std::atomic<uint64_t> g_next_engine_id{1};

// Not in (0, 1]: at most 0, above 1, or not a number.
bool outOfRange(double v) { return !(v > 0 && v <= 1); }

// Owns a drevant handle made for a single query. Creation may yield null, so the destructor and
// the callers check the handle before using it.
class TemporaryDrevant {
public:
    TemporaryDrevant() : handle_(qx_drevant_create()) {}
    ~TemporaryDrevant()
    {
        if (handle_) qx_drevant_destroy(handle_);
    }
    TemporaryDrevant(const TemporaryDrevant&) = delete;
    TemporaryDrevant& operator=(const TemporaryDrevant&) = delete;
    qx_drevant_t* get() const { return handle_; }

private:
    qx_drevant_t* handle_;
};

}  // namespace

// Callers hold camera_mutex_ around every use of the returned map.
Video::Registry& Video::Cameras()
{
    // Never destroyed: cameras may outlive the last static destructor.
    static Registry* registry = new Registry;
    return *registry;
}

// Holds the released flags of unregistered cameras that may not be destroyed yet, so that Shutdown
// can wait for them; never destroyed, like the registry.
std::vector<std::shared_ptr<const std::atomic<bool>>>& Video::Leaving()
{
    static auto* leaving = new std::vector<std::shared_ptr<const std::atomic<bool>>>;
    return *leaving;
}

// Caller holds camera_mutex_ and passes a valid iterator. Flags that are already set are pruned
// first, so the list does not grow without end. For example, [set, unset] becomes [unset], and
// then this camera's flag is added. The flag is taken before the erase, since the erase may drop
// the camera's last reference.
void Video::Unregister(Registry::iterator at)
{
    auto& leaving = Leaving();
    leaving.erase(std::remove_if(leaving.begin(), leaving.end(),
                                 [](const std::shared_ptr<const std::atomic<bool>>& c) { return c->load(); }),
                  leaving.end());
    leaving.push_back(at->second->Released());
    Cameras().erase(at);
}

// Caller must hold camera_mutex_; an unknown handle throws INVALID_CAMERA instead of returning
// null.
std::shared_ptr<Camera> Video::Lookup(qx_video_camera_t* camera)
{
    Registry& cameras = Cameras();
    auto at = cameras.find(camera);
    if (at == cameras.end()) throw VideoException(QX_VIDEO_E_INVALID_CAMERA);
    return at->second;
}

// Unlike Lookup, takes the lock itself and gives null for an unknown handle.
std::shared_ptr<Camera> Video::FindCamera(qx_video_camera_t* camera)
{
    std::lock_guard<std::mutex> hold(camera_mutex_);
    auto at = Cameras().find(camera);
    return at == Cameras().end() ? nullptr : at->second;
}

std::size_t Video::RegisteredCameras()
{
    std::lock_guard<std::mutex> hold(camera_mutex_);
    return Cameras().size();
}

int Video::LiveEngines()
{
    std::lock_guard<std::mutex> hold(camera_mutex_);
    return reference_counter_;
}

// The version check throws before the count is raised, so a failed construction is never counted.
Video::Video() : id_(g_next_engine_id++), worker_(new BackgroundWorker)
{
    LoggingUtil::Initialize("QX_VIDEO_LOG_FILE", "QX_VIDEO_LOG_LEVEL", kTag);
    if (LoggingUtil::Enabled(kTag, LOG_INFO)) LoggingUtil::Write(LOG_INFO, kTag, qx_video_get_version_string());
    link_ = std::make_shared<CallbackInfo>(this);
    if (qx_video_get_version() != qx_drevant_get_version()) {
        std::cerr << "Cannot create Video library. Drevant library version does not match Video library version"
                  << std::endl;
        throw VideoException(QX_VIDEO_E_DREVANT_VERSION_MISMATCH);
    }
    std::lock_guard<std::mutex> hold(camera_mutex_);
    ++reference_counter_;
}

// Shutdown runs first (it returns at once if it already ran), then the worker ends.
Video::~Video()
{
    QX_VIDEO_TRACE("~Video");
    Shutdown();
    // The status jobs use the engine: the worker ends before anything else goes.
    worker_.reset();
}

void Video::Shutdown()
{
    bool expected = false;
    // Only the first call goes on, whether it comes from the host or from the destructor.
    if (!shut_down_.compare_exchange_strong(expected, true)) return;
    std::vector<std::shared_ptr<const std::atomic<bool>>> gone;  // set when a camera is destroyed
    {
        // Held so that no delivery or status job is inside the engine while the link is
        // invalidated.
        std::lock_guard<std::mutex> engine(engine_lock_);
        // No delivery or status job reaches the engine from here on.
        link_->Invalidate();
        Registry released;
        {
            std::lock_guard<std::mutex> hold(camera_mutex_);
            {
                std::lock_guard<std::mutex> callbacks(callbacks_lock_);
                preview_callback_ = nullptr;
                capture_callback_ = nullptr;
                device_status_callback_ = nullptr;
            }
            // Only counted engines are uncounted (a construction that failed never was).
            if (reference_counter_ > 0 && --reference_counter_ == 0) released.swap(Cameras());
            // Cameras destroyed earlier (perhaps from a callback) may still be
            // on their way out.
            for (const auto& camera : Leaving())
                if (!camera->load()) gone.push_back(camera);
        }
        // These flags are gathered after camera_mutex_ is released. The cameras themselves go when
        // `released` leaves this scope.
        for (const auto& entry : released) gone.push_back(entry.second->Released());
        // The cameras go outside the registry lock (their threads are joined, or
        // handed off when this is one of the engine's threads).
    }
    // Returns at once when nothing is left to wait for, or when the caller is itself an engine or
    // release thread.
    if (gone.empty() || OnEngineThread() || OnReleaseThread()) return;
    // A camera's thread may still hold it for a moment after its last delivery
    // (its release then runs on a thread of its own): wait, within a bound, until
    // every camera and its threads are gone, so that the caller finds nothing of
    // the engine running once it returns.
    const auto until = std::chrono::steady_clock::now() + kAnalysisWaitBound;
    // Waits until every gathered flag is set or the deadline passes.
    WaitForReleases(
        [&] {
            return std::all_of(gone.begin(), gone.end(),
                               [](const std::shared_ptr<const std::atomic<bool>>& c) { return c->load(); });
        },
        until);
    // The remaining time is clamped at zero. If the first wait overran the deadline by 3 ms, this
    // wait gets 0 ms.
    WaitForDeferredReleases(
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())));
}

// Probes a throwaway handle. Error 802 maps to the classifier error; a null handle or any other
// error lets the call go on.
void Video::ThrowIfClassifierNotSet()
{
    TemporaryDrevant temporary;
    qx_drevant_get_face_detection_mode(temporary.get());
    if (temporary.get() && qx_drevant_get_last_error(temporary.get()) == 802)
        throw VideoException(QX_VIDEO_E_DREVANT_CLASSIFIER_DATA_FILE_NOT_SET);
}

// The lookup, owner check and fn all run under camera_mutex_. Because the lock is not recursive,
// fn must not take it again. An unknown or foreign camera throws before fn runs.
template <class Fn> auto Video::WithOwnedCamera(qx_video_camera_t* camera, Fn fn)
{
    std::lock_guard<std::mutex> hold(camera_mutex_);
    std::shared_ptr<Camera> c = Lookup(camera);
    c->CheckOwner(id_);
    return fn(*c);
}

// The lock covers only the lookup. The owner check and the caller's use run without it, and the
// returned share keeps the camera alive meanwhile.
std::shared_ptr<Camera> Video::OwnedCamera(qx_video_camera_t* camera)
{
    std::shared_ptr<Camera> c;
    {
        std::lock_guard<std::mutex> hold(camera_mutex_);
        c = Lookup(camera);
    }
    c->CheckOwner(id_);
    return c;
}

// Caller holds camera_mutex_. Cameras of other engines, and cameras with owner 0, are left
// unchanged.
template <class Fn> void Video::PushToOwnedCameras(Fn fn)
{
    for (auto& entry : Cameras())
        if (entry.second->Owner() == id_) fn(*entry.second);
}

void Video::Wire(Camera& camera, bool capture)
{
    // Callbacks capture the link, not the engine, so after Shutdown invalidates the link no
    // results are made and the callback returns null.
    std::shared_ptr<CallbackInfo> link = link_;
    camera.SetCreateResultsCallback([link](const std::shared_ptr<DreVantWrapper>& wrapper) {
        AnalysisResultsPtr results;
        link->Run([&](Video& engine) { results = engine.CreateResultsObject(wrapper); });
        return results;
    });
    bool hasPreview, hasCapture;
    {
        std::lock_guard<std::mutex> hold(callbacks_lock_);
        hasPreview = preview_callback_ != nullptr;
        hasCapture = capture_callback_ != nullptr;
    }
    // In capture mode the preview callback is left as it was, while the capture callback is set to
    // the link without regard to the host's capture callback.
    if (!capture) camera.SetPreviewCallback(hasPreview ? link : nullptr);
    camera.SetCaptureCallback(hasCapture ? link : nullptr);
    // Copies the engine's current search settings, so a newly claimed camera picks up values set
    // before it was wired.
    camera.SetSearchSize(minimum_size_, maximum_size_);
    camera.SetSearchGranularity(granularity_);
    camera.SetSearchSensitivity(sensitivity_);
    camera.SetFaceDetectionMode(mode_);
    if (capture) camera.SetCaptureCallback(link);
}

int Video::CameraGetType(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraGetType");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    return Lookup(camera)->GetType();
}

std::string Video::CameraGetName(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraGetName");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    return Lookup(camera)->GetName();
}

void Video::CameraOpen(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraOpen");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    // Opening and closing check no owner, unlike the setters below.
    Lookup(camera)->Open();
}

void Video::CameraClose(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraClose");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    Lookup(camera)->Close();
}

int Video::CameraGetPropertyIndex(qx_video_camera_t* camera, int property)
{
    QX_VIDEO_TRACE("CameraGetPropertyIndex");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    return Lookup(camera)->GetPropertyIndex(property);
}

void Video::CameraSetPropertyIndex(qx_video_camera_t* camera, int property, int index)
{
    QX_VIDEO_TRACE("CameraSetPropertyIndex");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetPropertyIndex(property, index); });
}

IntListPtr Video::CameraGetPropertyValues(qx_video_camera_t* camera, int property)
{
    QX_VIDEO_TRACE("CameraGetPropertyValues");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    std::shared_ptr<Camera> c = Lookup(camera);
    auto values = std::make_shared<std::vector<int32_t>>();
    // The count is asked again on each pass; values come back in index order.
    for (int i = 0; i < c->GetPropertyCount(property); ++i) values->push_back(c->GetPropertyValue(property, i));
    return values;
}

void Video::CameraStartPreview(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraStartPreview");
    ThrowIfClassifierNotSet();
    std::lock_guard<std::mutex> hold(camera_mutex_);
    std::shared_ptr<Camera> c = Lookup(camera);
    // Wired only when ClaimOwner reports true; preview starts either way, and a claim that fails
    // by throwing stops the call before anything starts.
    if (c->ClaimOwner(id_)) Wire(*c, false);
    c->StartPreview();
}

void Video::CameraEndPreview(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraEndPreview");
    std::shared_ptr<Camera> c;
    {
        std::lock_guard<std::mutex> hold(camera_mutex_);
        c = Lookup(camera);
        c->CheckOwner(id_);
        c->EndPreview();
        // Owner 0 lets any engine claim the camera next.
        c->SetOwner(0);
    }
    // No frame of the camera is analysed any more once this returns (the
    // analysis threads never wait for a host callback, so this may be called
    // from one).
    c->WaitForAnalysisIdle();
}

qx_video_results_t* Video::CameraGetPreviewFrame(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraGetPreviewFrame");
    {
        std::lock_guard<std::mutex> callbacks(callbacks_lock_);
        // Polling is refused while a preview callback is set. The handle returned is the results
        // object's address, the same form that callbacks receive.
        if (preview_callback_) throw VideoException(QX_VIDEO_E_PREVIEW_IS_USING_CALLBACK);
    }
    return WithOwnedCamera(camera,
                           [&](Camera& c) { return reinterpret_cast<qx_video_results_t*>(c.GetPreviewFrame().get()); });
}

void Video::CameraStartCapture(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraStartCapture");
    ThrowIfClassifierNotSet();
    std::lock_guard<std::mutex> hold(camera_mutex_);
    std::shared_ptr<Camera> c = Lookup(camera);
    if (c->ClaimOwner(id_)) Wire(*c, true);
    c->StartCapture();
}

qx_video_results_t* Video::CameraGetCaptureFrame(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraGetCaptureFrame");
    {
        std::lock_guard<std::mutex> callbacks(callbacks_lock_);
        if (capture_callback_) throw VideoException(QX_VIDEO_E_CAPTURE_IS_USING_CALLBACK);
    }
    return WithOwnedCamera(camera,
                           [&](Camera& c) { return reinterpret_cast<qx_video_results_t*>(c.GetCaptureFrame().get()); });
}

qx_video_device_status_t Video::CameraGetStatus(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraGetStatus");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    return static_cast<qx_video_device_status_t>(Lookup(camera)->GetStatus());
}

void Video::CameraAnalyzeFrame(qx_video_camera_t* camera, const ByteVectorPtr& bytes)
{
    QX_VIDEO_TRACE("CameraAnalyzeFrame");
    // The share keeps the camera while the frame is handed over, without the
    // registry lock (a synchronous hand-over waits for the frame's results).
    std::shared_ptr<Camera> c = OwnedCamera(camera);
    c->AnalyzeFrame(bytes);
}

void Video::CameraAnalyzeFrameRaw(qx_video_camera_t* camera, const ByteVectorPtr& bytes, int format, int width,
                                  int height)
{
    QX_VIDEO_TRACE("CameraAnalyzeFrameRaw");
    std::shared_ptr<Camera> c = OwnedCamera(camera);
    c->AnalyzeFrame(bytes, format, width, height);
}

void Video::CameraSetAutocaptureMode(qx_video_camera_t* camera, int mode)
{
    QX_VIDEO_TRACE("CameraSetAutocaptureMode");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetAutocaptureMode(mode); });
}

void Video::CameraReadAutocaptureProfile(qx_video_camera_t* camera, const ByteVectorPtr& profile)
{
    QX_VIDEO_TRACE("CameraReadAutocaptureProfile");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetAutocaptureProfile(profile); });
}

void Video::CameraSetAutocaptureMinimumFrameCount(qx_video_camera_t* camera, uint32_t count)
{
    QX_VIDEO_TRACE("CameraSetAutocaptureMinimumFrameCount");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetAutocaptureFrameCount(count); });
}

void Video::CameraSetAutocaptureLenientFrameCount(qx_video_camera_t* camera, uint32_t count)
{
    QX_VIDEO_TRACE("CameraSetAutocaptureLenientFrameCount");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetAutocaptureLenientFrameCount(count); });
}

void Video::CameraSetAutocaptureMinimumEvaluationTime(qx_video_camera_t* camera, double seconds)
{
    QX_VIDEO_TRACE("CameraSetAutocaptureMinimumEvaluationTime");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetAutocaptureMinimumEvaluationTime(seconds); });
}

void Video::CameraSetAutocaptureMinimumComplianceTime(qx_video_camera_t* camera, double seconds)
{
    QX_VIDEO_TRACE("CameraSetAutocaptureMinimumComplianceTime");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetAutocaptureMinimumComplianceTime(seconds); });
}

void Video::CameraSetTimestamp(qx_video_camera_t* camera, double seconds)
{
    QX_VIDEO_TRACE("CameraSetTimestamp");
    WithOwnedCamera(camera, [&](Camera& c) { c.SetTimestamp(seconds); });
}

void Video::CameraDestroy(qx_video_camera_t* camera)
{
    QX_VIDEO_TRACE("CameraDestroy");
    std::shared_ptr<Camera> released;
    // `released` is declared before the lock, so the camera is destroyed only after camera_mutex_
    // is unlocked.
    std::lock_guard<std::mutex> hold(camera_mutex_);
    std::shared_ptr<Camera> c = Lookup(camera);
    c->CheckOwner(id_);
    // Cameras that are not external stay registered, and the call returns without error.
    if (c->GetType() != QX_VIDEO_CAMERA_TYPE_EXTERNAL) return;
    auto at = Cameras().find(camera);
    released = at->second;
    Unregister(at);
    // Leaves `released` as this function's only share of the camera.
    c.reset();
    // `released` goes after the registry lock (declared before it).
}

void Video::SetPreviewCallback(qx_video_preview_callback_t callback, void* userData)
{
    QX_VIDEO_TRACE("SetPreviewCallback");
    std::lock_guard<std::mutex> hold(callbacks_lock_);
    // The function and user data are set together under one lock, so delivery never pairs a
    // callback with the wrong user data.
    preview_callback_ = callback;
    preview_user_data_ = userData;
}

void Video::SetCaptureCallback(qx_video_preview_callback_t callback, void* userData)
{
    QX_VIDEO_TRACE("SetCaptureCallback");
    std::lock_guard<std::mutex> hold(callbacks_lock_);
    capture_callback_ = callback;
    capture_user_data_ = userData;
}

void Video::SetDeviceStatusCallback(qx_video_device_status_callback_t callback, void* userData)
{
    QX_VIDEO_TRACE("SetDeviceStatusCallback");
    std::lock_guard<std::mutex> hold(callbacks_lock_);
    device_status_callback_ = callback;
    device_status_user_data_ = userData;
}

qx_video_external_camera_config_t* Video::CreateExternalCameraConfig()
{
    QX_VIDEO_TRACE("CreateExternalCameraConfig");
    std::lock_guard<std::mutex> hold(configuration_lock_);
    return configurations_.AddSmartPointer(std::make_shared<ExternalCameraConfiguration>());
}

void Video::ExternalCameraConfigAddResolution(qx_video_external_camera_config_t* config, uint32_t width,
                                              uint32_t height)
{
    QX_VIDEO_TRACE("ExternalCameraConfigAddResolution");
    std::lock_guard<std::mutex> hold(configuration_lock_);
    configurations_.GetSmartPointer(config)->AddResolution(width, height);
}

void Video::ExternalCameraConfigEnableSynchronousAnalysis(qx_video_external_camera_config_t* config, bool on)
{
    QX_VIDEO_TRACE("ExternalCameraConfigEnableSynchronousAnalysis");
    std::lock_guard<std::mutex> hold(configuration_lock_);
    configurations_.GetSmartPointer(config)->SetSynchronous(on);
}

void Video::ExternalCameraConfigDestroy(qx_video_external_camera_config_t* config)
{
    QX_VIDEO_TRACE("ExternalCameraConfigDestroy");
    std::lock_guard<std::mutex> hold(configuration_lock_);
    configurations_.DestroyHandle(config);
}

qx_video_camera_t* Video::CreateExternalCameraFromConfig(qx_video_external_camera_config_t* config)
{
    QX_VIDEO_TRACE("CreateExternalCameraFromConfig");
    std::lock_guard<std::mutex> hold(configuration_lock_);
    // configuration_lock_ stays held while camera_mutex_ is taken inside it; other code that needs
    // both must take them in this order.
    std::shared_ptr<ExternalCameraModel> model = configurations_.GetSmartPointer(config)->CreateExternalCameraModel();
    std::shared_ptr<Camera> camera = Camera::MakeShared(new ExternalCamera(model));
    camera->RegisterStatusCallback(link_);
    qx_video_camera_t* handle = camera->Handle();
    {
        std::lock_guard<std::mutex> registry(camera_mutex_);
        Cameras()[handle] = camera;
    }
    // Reported once this engine listens, so that it hears OPEN.
    camera->Start();
    return handle;
}

AnalysisResultsPtr Video::CurrentResults(qx_video_results_t* results)
{
    // The stale check below means results of a preview that ended cannot be read through this
    // handle any more.
    AnalysisResultsPtr found = results_.GetSmartPointer(results);
    // Results of a preview that ended while they were being delivered.
    if (found->stale()) throw VideoException(QX_VIDEO_E_INVALID_RESULTS_POINTER);
    return found;
}

qx_drevant_t* Video::ResultsGetDrevant(qx_video_results_t* results)
{
    QX_VIDEO_TRACE("ResultsGetDrevant");
    return CurrentResults(results)->drevant();
}

int Video::ResultsGetAutocaptureStatus(qx_video_results_t* results)
{
    QX_VIDEO_TRACE("ResultsGetAutocaptureStatus");
    return CurrentResults(results)->autocapture_status();
}

FeedbackValuesPtr Video::ResultsGetAutocaptureFeedback(qx_video_results_t* results)
{
    QX_VIDEO_TRACE("ResultsGetAutocaptureFeedback");
    return CurrentResults(results)->feedback();
}

void Video::ResultsDestroy(qx_video_results_t* results)
{
    QX_VIDEO_TRACE("ResultsDestroy");
    std::lock_guard<std::mutex> hold(results_handle_lock_);
    results_.DestroyHandle(results);
}

void Video::DiscardResults(AnalysisResults* results)
{
    qx_video_results_t* handle = reinterpret_cast<qx_video_results_t*>(results);
    std::lock_guard<std::mutex> hold(results_handle_lock_);
    // Unlike ResultsDestroy, accepts a handle the host has already destroyed.
    if (results_.Contains(handle)) results_.DestroyHandle(handle);
}

FeedbackValuesPtr Video::GetAutocaptureFeedbackFromProfile(const ByteVectorPtr& profile)
{
    QX_VIDEO_TRACE("GetAutocaptureFeedbackFromProfile");
    // Feedback values that each profile metric can bring.
    static const struct {
        int metric;
        qx_video_autocapture_feedback_t feedback[2];
    } kTable[] = {
        {1, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_IMAGE_RESOLUTION_TOO_LOW}},
        {2, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_IMAGE_RESOLUTION_TOO_LOW}},
        {4, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_FAR}},
        {5, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_LOW, QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_HIGH}},
        {6, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_LEFT, QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_RIGHT}},
        {8, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_CLOSE}},
        {9, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_CLOSE}},
        {10, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_INVALID_POSE}},
        {11, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_INVALID_POSE}},
        {12, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACIAL_SHADOWING}},
        {18, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACIAL_SHADOWING}},
        {13, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_INSUFFICIENT_LIGHTING}},
        {15, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_INSUFFICIENT_LIGHTING}},
        {23, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_INSUFFICIENT_LIGHTING}},
        {14, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_INSUFFICIENT_LIGHTING, QX_VIDEO_AUTOCAPTURE_FEEDBACK_LIGHT_TOO_BRIGHT}},
        {16, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_LIGHT_TOO_BRIGHT}},
        {17, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_SMILE_ABSENT, QX_VIDEO_AUTOCAPTURE_FEEDBACK_SMILE_PRESENT}},
        {19, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_MUCH_BLUR}},
        {20, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_MUCH_BLUR}},
        {21, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_UNNATURAL_LIGHTING_COLOR}},
        {53, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_UNNATURAL_LIGHTING_COLOR}},
        {24, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_GLASSES_ABSENT, QX_VIDEO_AUTOCAPTURE_FEEDBACK_GLASSES_PRESENT}},
        {25, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_DARK_GLASSES}},
        {26, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_GLARE}},
        {27, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_HEAVY_FRAMES}},
        {28, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RIGHT_EYE_OBSTRUCTED}},
        {29, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RIGHT_EYE_OBSTRUCTED}},
        {31, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RIGHT_EYE_OBSTRUCTED}},
        {30, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RIGHT_EYE_CLOSED}},
        {32, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_LEFT_EYE_OBSTRUCTED}},
        {33, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_LEFT_EYE_OBSTRUCTED}},
        {35, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_LEFT_EYE_OBSTRUCTED}},
        {34, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_LEFT_EYE_CLOSED}},
        {36, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_OFF_ANGLE_GAZE}},
        {37, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RED_EYE}},
        {38, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_FOREHEAD_COVERING}},
        {39, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_YOUNG, QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_OLD}},
        {40, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_YOUNG, QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_OLD}},
        {41, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_YOUNG, QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_OLD}},
        {42, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_YOUNG, QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_OLD}},
        {43, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_YOUNG, QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_OLD}},
        {44, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_GENDER_NOT_FEMALE}},
        {45, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_GENDER_NOT_MALE}},
        {46, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RACE_NOT_WHITE}},
        {47, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RACE_NOT_BLACK}},
        {48, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_RACE_NOT_ASIAN}},
        {49, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_BRIGHT, QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_DARK}},
        {50, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_CLUTTERED}},
        {51, {QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_CLUTTERED}},
    };
    // Maps each metric of the profile to the feedback values in kTable, on top of five values
    // every profile gets. For example, metrics 5 and 14 add FACE_TOO_LOW, FACE_TOO_HIGH,
    // INSUFFICIENT_LIGHTING and LIGHT_TOO_BRIGHT.
    TemporaryDrevant temporary;
    // A null or empty profile is passed as null text with size 0.
    const char* text = profile && !profile->empty() ? reinterpret_cast<const char*>(profile->data()) : nullptr;
    qx_drevant_profile_t* read = qx_drevant_read_profile(temporary.get(), text, text ? profile->size() : 0, 0);
    if (!read) {
        // A profile that cannot be read has no metric list to go by.
        if (temporary.get() && qx_drevant_get_last_error(temporary.get()) == 802)
            throw VideoException(QX_VIDEO_E_DREVANT_CLASSIFIER_DATA_FILE_NOT_SET);
        throw VideoException(QX_VIDEO_E_INVALID_PROFILE);
    }
    std::vector<qx_drevant_metric_t> metrics;
    {
        size_t count = 0;
        const qx_drevant_metric_t* list = qx_drevant_profile_get_metrics_list(temporary.get(), read, &count);
        // Copied out so the profile can be destroyed right after.
        if (list) metrics.assign(list, list + count);
    }
    qx_drevant_profile_destroy(temporary.get(), read);
    auto values = std::make_shared<std::vector<qx_video_autocapture_feedback_t>>(
        std::initializer_list<qx_video_autocapture_feedback_t>{
            QX_VIDEO_AUTOCAPTURE_FEEDBACK_OFF, QX_VIDEO_AUTOCAPTURE_FEEDBACK_NO_FACE_DETECTED,
            QX_VIDEO_AUTOCAPTURE_FEEDBACK_MULTIPLE_FACES_DETECTED, QX_VIDEO_AUTOCAPTURE_FEEDBACK_COMPLIANT_IMAGE,
            QX_VIDEO_AUTOCAPTURE_FEEDBACK_CAPTURE_IMAGE});
    // OFF entries from the table are skipped; OFF is already in the base list.
    for (qx_drevant_metric_t metric : metrics)
        for (const auto& row : kTable)
            if (row.metric == int(metric))
                for (qx_video_autocapture_feedback_t f : row.feedback)
                    if (f != QX_VIDEO_AUTOCAPTURE_FEEDBACK_OFF) values->push_back(f);
    // Sorted and deduplicated: metrics 39 and 40 both add TOO_YOUNG and TOO_OLD, but each appears
    // only once.
    std::sort(values->begin(), values->end());
    values->erase(std::unique(values->begin(), values->end()), values->end());
    return values;
}

CameraListPtr Video::GetCameraList()
{
    QX_VIDEO_TRACE("GetCameraList");
    std::lock_guard<std::mutex> hold(camera_mutex_);
    auto list = std::make_shared<std::vector<qx_video_camera_t*>>();
    for (auto& entry : Cameras()) {
        // External cameras are left out of the list and get no status link from this call.
        if (entry.second->GetType() == QX_VIDEO_CAMERA_TYPE_EXTERNAL) continue;
        // Each listed camera reports its status to this engine from now on.
        entry.second->RegisterStatusCallback(link_);
        list->push_back(entry.first);
    }
    return list;
}

void Video::RefreshCameraList()
{
    QX_VIDEO_TRACE("RefreshCameraList");
    // Always throws.
    throw VideoException(QX_VIDEO_E_FUNCTION_NOT_SUPPORTED_FOR_OS);
}

void Video::SetFaceDetectionSize(double minimum, double maximum)
{
    QX_VIDEO_TRACE("SetFaceDetectionSize");
    // Each bound must lie in (0, 1], and NaN fails too. For example, 0 throws the minimum error,
    // and (0.5, 0.2) passes both range checks but throws the relative error.
    if (outOfRange(minimum)) throw VideoException(QX_VIDEO_E_INVALID_MINIMUM_SIZE);
    if (outOfRange(maximum)) throw VideoException(QX_VIDEO_E_INVALID_MAXIMUM_SIZE);
    if (maximum < minimum) throw VideoException(QX_VIDEO_E_INVALID_RELATIVE_SIZE);
    // Stored before the push, so cameras wired later through Wire pick the values up.
    minimum_size_ = minimum;
    maximum_size_ = maximum;
    std::lock_guard<std::mutex> hold(camera_mutex_);
    PushToOwnedCameras([&](Camera& c) { c.SetSearchSize(minimum, maximum); });
}

void Video::SetFaceDetectionSensitivity(double sensitivity)
{
    QX_VIDEO_TRACE("SetFaceDetectionSensitivity");
    if (outOfRange(sensitivity)) throw VideoException(QX_VIDEO_E_INVALID_SENSITIVITY);
    sensitivity_ = sensitivity;
    std::lock_guard<std::mutex> hold(camera_mutex_);
    PushToOwnedCameras([&](Camera& c) { c.SetSearchSensitivity(sensitivity); });
}

void Video::SetFaceDetectionGranularity(double granularity)
{
    QX_VIDEO_TRACE("SetFaceDetectionGranularity");
    if (outOfRange(granularity)) throw VideoException(QX_VIDEO_E_INVALID_GRANULARITY);
    granularity_ = granularity;
    std::lock_guard<std::mutex> hold(camera_mutex_);
    PushToOwnedCameras([&](Camera& c) { c.SetSearchGranularity(granularity); });
}

void Video::SetFaceDetectionMode(int mode)
{
    QX_VIDEO_TRACE("SetFaceDetectionMode");
    // As unsigned, a negative mode such as -1 becomes a huge value and fails the greater-than-7
    // check.
    const unsigned value = static_cast<unsigned>(mode);
    if (value == QX_VIDEO_FACE_DETECTION_MODE_OBSCURED_FACE) {
        // The obscured-face mode needs classifier type 1; the other modes from 0 to 7 pass, except
        // 4.
        if (qx_drevant_get_classifier_type() != 1) throw VideoException(QX_VIDEO_E_UNSUPPORTED_IN_MOBILE_MODE);
    } else if (value == 4 || value > 7) {
        throw VideoException(QX_VIDEO_E_INVALID_FACE_DETECTION_MODE);
    }
    mode_ = int(value);
    std::lock_guard<std::mutex> hold(camera_mutex_);
    PushToOwnedCameras([&](Camera& c) { c.SetFaceDetectionMode(int(value)); });
}

AnalysisResultsPtr Video::CreateResultsObject(const std::shared_ptr<DreVantWrapper>& wrapper)
{
    std::lock_guard<std::mutex> hold(results_handle_lock_);
    // The results object takes over the drevant handle. If its construction throws, the handle is
    // destroyed here so that it is not lost.
    qx_drevant_t* handle = wrapper->ReleaseDreVant();
    AnalysisResultsPtr results;
    try {
        results = std::make_shared<AnalysisResults>(handle, wrapper->preview(), wrapper->frame_counter(),
                                                    wrapper->frame_number(), wrapper->timestamp());
    } catch (...) {
        if (handle) qx_drevant_destroy(handle);
        throw;
    }
    results->set_ids(wrapper->sequence(), wrapper->analysis_id());
    results->set_epoch(wrapper->epoch());
    results->set_origin(link_);
    // Registered under results_handle_lock_, so that DiscardResults and ResultsDestroy see the
    // handle at once.
    results_.AddSmartPointer(results);
    return results;
}

bool Video::CallPreviewCallback(qx_video_camera_t* camera, AnalysisResults* results)
{
    qx_video_preview_callback_t callback;
    void* userData;
    {
        std::lock_guard<std::mutex> hold(callbacks_lock_);
        callback = preview_callback_;
        userData = preview_user_data_;
    }
    // Read under the lock and called without it, so the host callback may replace callbacks.
    // Without a callback the result is false.
    if (!callback) return false;
    callback(camera, reinterpret_cast<qx_video_results_t*>(results), results->frame_number(), userData);
    return true;
}

bool Video::CallCaptureCallback(qx_video_camera_t* camera, AnalysisResults* results)
{
    qx_video_preview_callback_t callback;
    void* userData;
    {
        std::lock_guard<std::mutex> hold(callbacks_lock_);
        callback = capture_callback_;
        userData = capture_user_data_;
    }
    if (!callback) return false;
    callback(camera, reinterpret_cast<qx_video_results_t*>(results), results->frame_number(), userData);
    return true;
}

void Video::CallDeviceStatusCallback(qx_video_camera_t* camera, qx_video_device_status_t status)
{
    std::shared_ptr<CallbackInfo> link = link_;
    // Status reaches the host on the worker thread, not on the caller's thread. The job carries
    // the link, so it does nothing once Shutdown has invalidated the link.
    worker_->Append([this, link, camera, status] { StatusJob(link, camera, status); });
}

void Video::StatusJob(const std::shared_ptr<CallbackInfo>& link, qx_video_camera_t* camera,
                      qx_video_device_status_t status)
{
    link->Run([&](Video&) {
        qx_video_device_status_callback_t callback;
        void* userData;
        {
            std::lock_guard<std::mutex> hold(callbacks_lock_);
            callback = device_status_callback_;
            userData = device_status_user_data_;
        }
        if (callback) callback(camera, status, userData);
        // After the host has heard a disconnected or unsupported-mode status, the camera is
        // unregistered.
        if (status == QX_VIDEO_DEVICE_STATUS_DISCONNECTED || status == QX_VIDEO_DEVICE_STATUS_UNSUPPORTED_MODE) {
            // Declared before the lock, so the camera is destroyed only after camera_mutex_ is
            // unlocked.
            std::shared_ptr<Camera> gone;
            std::lock_guard<std::mutex> hold(camera_mutex_);
            auto at = Cameras().find(camera);
            if (at != Cameras().end()) {
                gone = at->second;
                Unregister(at);
            }
        }
    });
}

}  // namespace VideoApi
}  // namespace Quelix
