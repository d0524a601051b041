/*
 * Wraps the qx_video C engine in shared, reference-counted objects: Video::create makes and
 * registers an engine, and Camera, ExternalCameraConfig and Results children keep their parent
 * alive and check before each call that both handles still exist. Engine calls report failure
 * either through a nonzero return (status) or through the engine's last error read right after the
 * call (throwLastError), and both turn the code into a VideoError. Callbacks go through static
 * trampolines that carry only the object's registry id, look the Video up again on each call, and
 * copy the installed std::function under a mutex before calling it. dispose() clears the handle
 * first, so later trampolines and children find nothing to use.
 */
#include "Lumivex/Video.h"

#include "qx_video.h"

#include <cstdint>

namespace Lumivex {

namespace {

using Code = VideoErrorInfo::ErrorCode;

// VideoError::fromRaw keeps the engine's raw code; [[noreturn]] lets callers such as copyEnums end
// a branch with this call and no return value.
[[noreturn]] void throwCode(int code) { throw VideoError::fromRaw(code); }

void status(int code)
{
    // Status kind: zero means success and any other return is the engine's error code.
    if (code != 0) throwCode(code);
}

template <class E, class Raw> std::vector<E> copyEnums(const Raw* values, uint64_t count)
{
    std::vector<E> out;
    // The count is checked first, so an engine that returns a null list with a count of zero gives
    // an empty vector instead of an error.
    if (count == 0) return out;
    // A missing list with a count is an engine fault.
    if (values == nullptr) throwCode(static_cast<int>(Code::QX_VIDEO_E_OUT_OF_MEMORY));
    out.reserve(count);
    // The value goes through int32_t before reaching E, so a number with no enumerator keeps that
    // number instead of failing.
    for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<E>(static_cast<int32_t>(values[i])));
    return out;
}

}  // namespace

// Class level --------------------------------------------------------------------

Registry<Video>& Video::instances()
{
    // Never destroyed: wrappers still registered at exit keep their engines (a
    // registry ending with the process would end them in an unknown order).
    static Registry<Video>* registry = new Registry<Video>();
    // The registry is built once on first use, and C++ makes that first initialisation
    // thread-safe.
    return *registry;
}

std::shared_ptr<Video> Video::create()
{
    // Built with new because the constructor is private, which std::make_shared cannot reach.
    std::shared_ptr<Video> object(new Video());
    qx_video_t* handle = qx_video_create();
    if (handle == nullptr) throw VideoError(Code::QX_VIDEO_E_NO_ERRORS);
    object->mVideo.store(handle);
    object->mOwner = true;
    // The id must exist before any callback is installed, since userData() hands the engine this
    // id and lookUp resolves it through the registry.
    object->mObjectId = instances().nextId();
    instances().insert(object->mObjectId, object);
    return object;
}

int32_t Video::getVersion() { return qx_video_get_version(); }

std::string Video::getVersionString()
{
    const char* text = qx_video_get_version_string();
    // A null string from the engine becomes an empty string.
    return text ? std::string(text) : std::string();
}

Video::~Video()
{
    // A wrapper that does not own its engine leaves both the engine and the registry alone.
    if (mOwner) dispose();
}

void Video::dispose()
{
    // Forgotten first: trampolines and children that run while the engine is being
    // destroyed find no handle and touch nothing (the engine releases its handles).
    qx_video_t* handle = mVideo.exchange(nullptr);
    if (handle == nullptr) return;
    // Only the owner destroys the engine; a non-owner just drops its copy of the handle.
    if (mOwner) qx_video_destroy(handle);
    if (mObjectId != 0) instances().remove(mObjectId);  // last statement: may end this object
}

int32_t Video::lastErrorCode() const { return qx_video_get_last_error(mVideo.load()); }

// Last-error kind: used after calls whose return value cannot signal failure.
void Video::throwLastError() const
{
    int code = lastErrorCode();
    if (code != 0) throwCode(code);
}

// Callbacks ----------------------------------------------------------------------

void* Video::userData() const { return reinterpret_cast<void*>(static_cast<intptr_t>(mObjectId)); }

// Reverses userData(): for example, id 7 travels as the pointer value 7 and is looked up as key 7,
// so a stale id finds nothing instead of a freed object.
std::shared_ptr<Video> Video::lookUp(void* user)
{
    if (user == nullptr) return nullptr;
    std::shared_ptr<Video> video = instances().find(static_cast<int64_t>(reinterpret_cast<intptr_t>(user)));
    // A registered object whose handle is already null is mid-dispose, so the callback is dropped.
    if (!video || video->GetObject() == nullptr) return nullptr;  // gone, or disposal under way
    return video;
}

void Video::setPreviewCallback(PreviewCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        // The function is stored before the engine registration, so a frame that arrives at once
        // already finds it; if the engine refuses, the new function stays stored and status
        // throws.
        mPreviewCallback = std::move(callback);
    }
    status(qx_video_set_preview_callback(GetObject(), &Video::previewTrampoline, userData()));
}

void Video::setCaptureCallback(CaptureCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        mCaptureCallback = std::move(callback);
    }
    status(qx_video_set_capture_callback(GetObject(), &Video::captureTrampoline, userData()));
}

void Video::setDeviceStatusCallback(DeviceStatusCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        mDeviceStatusCallback = std::move(callback);
    }
    status(qx_video_set_device_status_callback(
        GetObject(),
        [](qx_video_camera_t* camera, qx_video_device_status_t s, void* user) {
            // A lambda with no captures converts to a plain C function pointer; it casts the
            // engine's status enum to int for the trampoline.
            Video::deviceStatusTrampoline(camera, static_cast<int>(s), user);
        },
        userData()));
}

void Video::previewTrampoline(qx_video_camera_s* camera, qx_video_results_s* results, int32_t code, void* user)
{
    try {
        // When lookUp finds nothing, the frame is silently ignored.
        if (std::shared_ptr<Video> video = lookUp(user)) video->deliverFrame(false, camera, results, code);
    } catch (...) {
        // Nothing may cross into the engine's thread.
    }
}

void Video::captureTrampoline(qx_video_camera_s* camera, qx_video_results_s* results, int32_t code, void* user)
{
    try {
        if (std::shared_ptr<Video> video = lookUp(user)) video->deliverFrame(true, camera, results, code);
    } catch (...) {}
}

void Video::deliverFrame(bool capture, qx_video_camera_s* camera, qx_video_results_s* results, int32_t code)
{
    // Each child holds a shared_ptr to this Video, so the engine wrapper outlives any Camera or
    // Results the callback keeps.
    std::shared_ptr<Video> self = shared_from_this();
    // The camera handle belongs to the engine here, so the wrapper does not own it; the Results
    // wrapper does own its handle.
    std::shared_ptr<Camera> cameraObject(new Camera(self, camera, false));
    std::shared_ptr<Results> resultsObject(new Results(self, results));
    PreviewCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        // The function is copied under the lock and then called after the lock is released, so a
        // callback that installs a new callback does not deadlock on the same non-recursive mutex.
        callback = capture ? mCaptureCallback : mPreviewCallback;
    }
    // The fields start as no-op lambdas, so this test only skips an empty function that the caller
    // installed.
    if (callback) callback(std::move(cameraObject), std::move(resultsObject), code);
    // Results the callback did not keep end here and release their handle.
}

void Video::deviceStatusTrampoline(qx_video_camera_s* camera, int statusValue, void* user)
{
    try {
        std::shared_ptr<Video> video = lookUp(user);
        if (!video) return;
        // As with frames, this camera wrapper does not own the engine's handle.
        std::shared_ptr<Camera> cameraObject(new Camera(video, camera, false));
        DeviceStatusCallback callback;
        {
            std::lock_guard<std::mutex> lock(video->callbackMutex_);
            callback = video->mDeviceStatusCallback;
        }
        // A value without a case keeps its number.
        if (callback) callback(std::move(cameraObject), static_cast<DeviceStatus>(statusValue));
    } catch (...) {}
}

// Video methods --------------------------------------------------------------------

std::shared_ptr<Video::ExternalCameraConfig> Video::createExternalCameraConfig()
{
    return ExternalCameraConfig::create(shared_from_this());
}

std::shared_ptr<Video::Camera> Video::createExternalCameraFromConfig(const ExternalCameraConfig& config)
{
    qx_video_camera_t* camera = qx_video_create_external_camera_from_config(GetObject(), config.handle());
    // The error is checked before wrapping, so no owning Camera is ever built around a handle that
    // failed.
    throwLastError();
    return std::shared_ptr<Camera>(new Camera(shared_from_this(), camera, true));
}

std::vector<Video::AutocaptureFeedback> Video::getAutocaptureFeedbackFromProfile(const Bytes& profile)
{
    uint64_t count = 0;
    const qx_video_autocapture_feedback_t* list =
        qx_video_get_autocapture_feedback_from_profile(GetObject(), profile.data(), profile.size(), &count);
    throwLastError();
    return copyEnums<AutocaptureFeedback>(list, count);
}

std::vector<std::shared_ptr<Video::Camera>> Video::getCameraList()
{
    uint64_t count = 0;
    qx_video_camera_t** list = qx_video_get_camera_list(GetObject(), &count);
    throwLastError();
    std::vector<std::shared_ptr<Camera>> cameras;
    if (count == 0) return cameras;
    // A count without a list is reported as out of memory, like copyEnums.
    if (list == nullptr) throwCode(static_cast<int>(Code::QX_VIDEO_E_OUT_OF_MEMORY));
    std::shared_ptr<Video> self = shared_from_this();
    // Every listed camera gets an owning wrapper, so dropping the vector's last references
    // destroys those handles.
    for (uint64_t i = 0; i < count; ++i) cameras.emplace_back(new Camera(self, list[i], true));
    return cameras;
}

void Video::refreshCameraList() { status(qx_video_refresh_camera_list(GetObject())); }

double Video::getFaceDetectionMinSize()
{
    // The getters return a plain double, so success is checked through the last error and not
    // through the value.
    double v = qx_video_get_face_detection_min_size(GetObject());
    throwLastError();
    return v;
}

double Video::getFaceDetectionMaxSize()
{
    double v = qx_video_get_face_detection_max_size(GetObject());
    throwLastError();
    return v;
}

void Video::setFaceDetectionSize(double minimum, double maximum)
{
    status(qx_video_set_face_detection_size(GetObject(), minimum, maximum));
}

double Video::getFaceDetectionSensitivity()
{
    double v = qx_video_get_face_detection_sensitivity(GetObject());
    throwLastError();
    return v;
}

void Video::setFaceDetectionSensitivity(double s) { status(qx_video_set_face_detection_sensitivity(GetObject(), s)); }

double Video::getFaceDetectionGranularity()
{
    double v = qx_video_get_face_detection_granularity(GetObject());
    throwLastError();
    return v;
}

void Video::setFaceDetectionGranularity(double g) { status(qx_video_set_face_detection_granularity(GetObject(), g)); }

Video::FaceDetectionMode Video::getFaceDetectionMode()
{
    int mode = qx_video_get_face_detection_mode(GetObject());
    throwLastError();
    // Any engine number with no enumerator stays as that number.
    return static_cast<FaceDetectionMode>(mode);
}

void Video::setFaceDetectionMode(FaceDetectionMode mode)
{
    status(qx_video_set_face_detection_mode(GetObject(), static_cast<qx_video_face_detection_mode_t>(rawValue(mode))));
}

// Children -----------------------------------------------------------------------

template <class Handle> void VideoChild<Handle>::checkUsable() const
{
    // After the parent's dispose(), its handle is null, so every child method throws without
    // calling into a destroyed engine.
    if (mHandle == nullptr || mVideo == nullptr || mParent->GetObject() == nullptr)
        throw VideoError(Code::QX_VIDEO_E_NULL_VIDEO_OBJ);
}

// Explicit instantiations give the three child types the checkUsable defined in this file.
template class VideoChild<qx_video_camera_s>;
template class VideoChild<qx_video_external_camera_config_s>;
template class VideoChild<qx_video_results_s>;

// Converts a CameraProperty to the engine's property type through its raw number.
#define LUMIVEX_PROPERTY(p) static_cast<qx_video_camera_property_t>(rawValue(p))

Video::Camera::~Camera() { dispose(); }

void Video::Camera::dispose()
{
    // release() calls the destroy function only when the handle is owned and the parent engine
    // still exists, and then clears both stored handles.
    release([](qx_video_t* v, qx_video_camera_t* c) { qx_video_camera_destroy(v, c); });
}

Video::CameraType Video::Camera::getType()
{
    checkUsable();
    int type = qx_video_camera_get_type(mVideo, mHandle);
    mParent->throwLastError();
    return static_cast<CameraType>(type);
}

std::string Video::Camera::getName()
{
    checkUsable();
    const char* name = qx_video_camera_get_name(mVideo, mHandle);
    mParent->throwLastError();
    return name ? std::string(name) : std::string();
}

void Video::Camera::open()
{
    checkUsable();
    status(qx_video_camera_open(mVideo, mHandle));
}

void Video::Camera::close()
{
    checkUsable();
    status(qx_video_camera_close(mVideo, mHandle));
}

int32_t Video::Camera::getPropertyIndex(CameraProperty prop)
{
    checkUsable();
    int index = qx_video_camera_get_property_index(mVideo, mHandle, LUMIVEX_PROPERTY(prop));
    mParent->throwLastError();
    return index;
}

void Video::Camera::setPropertyIndex(CameraProperty prop, int32_t index)
{
    checkUsable();
    status(qx_video_camera_set_property_index(mVideo, mHandle, LUMIVEX_PROPERTY(prop), index));
}

std::vector<int32_t> Video::Camera::getPropertyValues(CameraProperty prop)
{
    checkUsable();
    uint64_t count = 0;
    const int32_t* values = qx_video_camera_get_property_values(mVideo, mHandle, LUMIVEX_PROPERTY(prop), &count);
    mParent->throwLastError();
    if (count == 0) return {};
    if (values == nullptr) throwCode(static_cast<int>(Code::QX_VIDEO_E_OUT_OF_MEMORY));
    // The values are copied into a new vector instead of keeping the engine's memory.
    return std::vector<int32_t>(values, values + count);
}

void Video::Camera::startPreview()
{
    checkUsable();
    status(qx_video_camera_start_preview(mVideo, mHandle));
}

void Video::Camera::endPreview()
{
    checkUsable();
    status(qx_video_camera_end_preview(mVideo, mHandle));
}

std::shared_ptr<Video::Results> Video::Camera::getPreviewFrame()
{
    checkUsable();
    qx_video_results_t* results = qx_video_camera_get_preview_frame(mVideo, mHandle);
    mParent->throwLastError();
    return std::shared_ptr<Results>(new Results(mParent, results));
}

void Video::Camera::startCapture()
{
    checkUsable();
    // The return value is not used; failure is read from the parent's last error instead.
    qx_video_camera_start_capture(mVideo, mHandle);
    mParent->throwLastError();
}

std::shared_ptr<Video::Results> Video::Camera::getCaptureFrame()
{
    checkUsable();
    qx_video_results_t* results = qx_video_camera_get_capture_frame(mVideo, mHandle);
    mParent->throwLastError();
    return std::shared_ptr<Results>(new Results(mParent, results));
}

Video::DeviceStatus Video::Camera::getStatus()
{
    checkUsable();
    int s = qx_video_camera_get_status(mVideo, mHandle);
    mParent->throwLastError();
    return static_cast<DeviceStatus>(s);
}

void Video::Camera::analyzeFrame(const Bytes& image)
{
    checkUsable();
    status(qx_video_camera_analyze_frame(mVideo, mHandle, image.data(), image.size()));
}

void Video::Camera::analyzeFrameRaw(const uint8_t* image, size_t size, ImageFormat format, int32_t width,
                                    int32_t height)
{
    checkUsable();
    status(qx_video_camera_analyze_frame_raw(mVideo, mHandle, image, size,
                                             static_cast<qx_video_image_format_t>(rawValue(format)), width, height));
}

void Video::Camera::setAutocaptureMode(AutocaptureMode mode)
{
    checkUsable();
    status(qx_video_camera_set_autocapture_mode(mVideo, mHandle,
                                                static_cast<qx_video_autocapture_mode_t>(rawValue(mode))));
}

void Video::Camera::readAutocaptureProfile(const Bytes& profile)
{
    checkUsable();
    status(qx_video_camera_read_autocapture_profile(mVideo, mHandle, profile.data(), profile.size()));
}

void Video::Camera::setAutocaptureMinimumFrameCount(uint32_t n)
{
    checkUsable();
    status(qx_video_camera_set_autocapture_minimum_frame_count(mVideo, mHandle, n));
}

void Video::Camera::setAutocaptureLenientFrameCount(uint32_t n)
{
    checkUsable();
    status(qx_video_camera_set_autocapture_lenient_frame_count(mVideo, mHandle, n));
}

void Video::Camera::setAutocaptureMinimumEvaluationTime(double t)
{
    checkUsable();
    status(qx_video_camera_set_autocapture_minimum_evaluation_time(mVideo, mHandle, t));
}

void Video::Camera::setAutocaptureMinimumComplianceTime(double t)
{
    checkUsable();
    status(qx_video_camera_set_autocapture_minimum_compliance_time(mVideo, mHandle, t));
}

void Video::Camera::setTimestamp(double t)
{
    checkUsable();
    status(qx_video_camera_set_timestamp(mVideo, mHandle, t));
}

std::shared_ptr<Video::ExternalCameraConfig> Video::ExternalCameraConfig::create(const std::shared_ptr<Video>& parent)
{
    qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(parent->GetObject());
    parent->throwLastError();
    // When the engine reports no error but still returns no configuration,
    // QX_VIDEO_E_NULL_VIDEO_OBJ is thrown.
    if (config == nullptr) throwCode(static_cast<int>(Code::QX_VIDEO_E_NULL_VIDEO_OBJ));
    // The configuration owns its handle only when the parent owns its engine.
    return std::shared_ptr<ExternalCameraConfig>(new ExternalCameraConfig(parent, config, parent->isOwner()));
}

Video::ExternalCameraConfig::~ExternalCameraConfig() { dispose(); }

void Video::ExternalCameraConfig::dispose()
{
    release([](qx_video_t* v, qx_video_external_camera_config_t* c) { qx_video_external_camera_config_destroy(v, c); });
}

void Video::ExternalCameraConfig::addResolution(uint32_t width, uint32_t height)
{
    checkUsable();
    status(qx_video_external_camera_config_add_resolution(mVideo, mHandle, width, height));
}

void Video::ExternalCameraConfig::enableSynchronousAnalysis(bool enable)
{
    checkUsable();
    // The engine takes the flag as 1 or 0.
    status(qx_video_external_camera_config_enable_synchronous_analysis(mVideo, mHandle, enable ? 1 : 0));
}

Video::Results::~Results() { dispose(); }

void Video::Results::dispose()
{
    release([](qx_video_t* v, qx_video_results_t* r) { qx_video_results_destroy(v, r); });
}

std::shared_ptr<Drevant> Video::Results::getDrevant()
{
    checkUsable();
    qx_drevant_t* drevant = qx_video_results_get_drevant(mVideo, mHandle);
    mParent->throwLastError();
    // The Drevant is built as non-owning (false), so its handle stays with these results.
    return Drevant::InternalUtil::createDrevantFromInternalPointer(drevant, false);
}

int32_t Video::Results::getAutocaptureStatus()
{
    checkUsable();
    int s = qx_video_results_get_autocapture_status(mVideo, mHandle);
    mParent->throwLastError();
    return s;
}

std::vector<Video::AutocaptureFeedback> Video::Results::getAutocaptureFeedback()
{
    checkUsable();
    uint64_t count = 0;
    const qx_video_autocapture_feedback_t* list = qx_video_results_get_autocapture_feedback(mVideo, mHandle, &count);
    mParent->throwLastError();
    return copyEnums<AutocaptureFeedback>(list, count);
}

}  // namespace Lumivex
