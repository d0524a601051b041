// The exported video interface: checks the handle, clears the calling thread's
// last error, copies the host's bytes, calls the engine, keeps returned lists
// alive, and turns every exception into a stored code.
#include "qx_video.h"

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "video/EngineThreads.h"
#include "video/Video.h"

using Quelix::ByteVector;
using Quelix::ByteVectorPtr;
using Quelix::VideoApi::Video;
namespace api = Quelix::VideoApi;

namespace {

// Returned as is by qx_video_get_version_string. It is a static array, so the pointer stays valid
// for as long as the library is loaded.
const char kVersionString[] = "Quelix Video Library, version 6.10.3.1 r164470";
// Details text for allocation failures; qx_video_get_last_error_details also returns it directly
// when its own lookup of the thread state fails.
const char kNoMemory[] = "Could not allocate memory.";

// What one thread last got from a handle: its last error and the lists and
// name returned to it (valid until that thread's next such call).
struct ThreadState {
    // 0 after every successful call on this thread; otherwise the code of its last failure.
    int error_code = 0;
    std::string error_details;
    // Each slot keeps alive the last list or name handed to this thread. The raw pointer returned
    // to the host therefore stays valid until this thread calls the same kind of function again
    // with this handle.
    api::IntListPtr property_values;
    std::string camera_name;
    // Shared by qx_video_results_get_autocapture_feedback and
    // qx_video_get_autocapture_feedback_from_profile, so calling either one on this thread
    // invalidates the array the other returned earlier.
    api::FeedbackValuesPtr autocapture_feedback;
    api::CameraListPtr camera_list;
};

// The state behind a handle. A call keeps a share of it until it returns, so
// that a handle destroyed meanwhile (by a callback on another thread) does not
// pull it away; the last share never goes on one of the engine's threads.
struct Record {
    // Shared by qx_video_s and by each call in flight; the engine goes when the Record's last
    // share does.
    std::shared_ptr<Video> video;
    std::mutex states_lock;
    // One state per calling thread, found by thread id. State adds the entries, and they stay
    // until the Record is deleted. The unique_ptr keeps each state at a fixed address, so a
    // reference returned by State stays valid after the lock is released and after other threads
    // add entries.
    std::map<std::thread::id, std::unique_ptr<ThreadState>> states;
    std::mutex callbacks_lock;
    // The host's own callbacks and user data. The engine is given the forwarding functions below
    // instead, with this Record as user data, and those functions read these fields under
    // callbacks_lock.
    qx_video_preview_callback_t preview_callback = nullptr;
    void* preview_user_data = nullptr;
    qx_video_preview_callback_t capture_callback = nullptr;
    void* capture_user_data = nullptr;
    qx_video_device_status_callback_t device_status_callback = nullptr;
    void* device_status_user_data = nullptr;
};

std::shared_ptr<Record> MakeRecord()
{
    // The custom deleter hands the deletion to ReleaseOffEngineThreads instead of deleting in
    // place. This is how the last share, and the Video with it, is kept off the engine's threads.
    return std::shared_ptr<Record>(new Record, [](Record* r) { api::ReleaseOffEngineThreads([r] { delete r; }); });
}

}  // namespace

// The opaque handle the host holds. It owns only a share of the Record, so destroying it while a
// call runs elsewhere leaves that call's own share intact.
struct qx_video_s {
    std::shared_ptr<Record> record;
};

namespace {

// Returns this thread's state for the record, creating it on first use. If that allocation fails
// it throws, and Call turns this into code 100 with no state to write it to.
ThreadState& State(Record& r)
{
    std::lock_guard<std::mutex> hold(r.states_lock);
    std::unique_ptr<ThreadState>& state = r.states[std::this_thread::get_id()];
    if (!state) state.reset(new ThreadState);
    return *state;
}

// Records the failure in the thread's state, where qx_video_get_last_error and
// qx_video_get_last_error_details read it.
void Fail(ThreadState& s, int code, const std::string& details)
{
    s.error_code = code;
    s.error_details = details;
}

// The call frame of every function that calls the engine: null handle,
// clearing, the engine call, clearing again on success, the stored code
// otherwise (also written to *code when given).
template <class Result, class Body> Result Call(qx_video_t* h, Result failure, Body body, int* code = nullptr)
{
    // A null handle returns failure at once and stores nothing, since there is no record to hold
    // an error; CallCode reports 101 for it instead.
    if (!h) return failure;
    // Copied before any work so the Record, and the engine with it, outlive this call even if
    // another thread destroys the handle meanwhile.
    std::shared_ptr<Record> record = h->record;
    ThreadState* s = nullptr;
    // Stays 100 unless the engine throws a QuelixException. Every other failure, including a
    // failed allocation of the thread state, is therefore reported as out of memory.
    int stored = QX_VIDEO_E_OUT_OF_MEMORY;
    try {
        s = &State(*record);
        // Cleared before the body so that a failure inside the body is the only error left, and a
        // success leaves none.
        s->error_code = 0;
        s->error_details.clear();
        Result result = body(*record, *s);
        // Cleared again because the body may run host callbacks on this thread that call back in
        // with the same handle. Without this, a failure in such a nested call would show as the
        // error of this successful call.
        s->error_code = 0;
        s->error_details.clear();
        if (code) *code = 0;
        return result;
    } catch (const Quelix::QuelixException& e) {
        // The engine's own code and message pass through unchanged; for example, a
        // VideoException(113) stores 113 with the table's message.
        stored = e.code;
        if (s) Fail(*s, e.code, e.message);
    } catch (const std::bad_alloc&) {
        if (s) Fail(*s, QX_VIDEO_E_OUT_OF_MEMORY, kNoMemory);
    } catch (const std::length_error&) {
        // length_error comes from a container asked to grow past its maximum size, and is reported
        // the same way as a failed allocation.
        if (s) Fail(*s, QX_VIDEO_E_OUT_OF_MEMORY, kNoMemory);
    } catch (const std::exception& e) {
        // Lock and thread failures of the platform library.
        if (s) Fail(*s, QX_VIDEO_E_OUT_OF_MEMORY, e.what());
    } catch (...) {
        if (s) Fail(*s, QX_VIDEO_E_OUT_OF_MEMORY, "Unknown failure.");
    }
    // Reached only on failure. code then receives the stored code, or 100 when the thread state
    // itself could not be made.
    if (code) *code = stored;
    return failure;
}

// Functions that return a code: 0, the stored code, or 101 for a null handle.
template <class Body> int CallCode(qx_video_t* h, Body body)
{
    // Checked here as well as in Call, because Call would only return its failure value 0 here,
    // which reads as success.
    if (!h) return QX_VIDEO_E_NULL_VIDEO_OBJ;
    // Call writes the outcome into code on both paths: 0 on success, the stored code otherwise.
    int code = 0;
    Call(
        h, 0,
        [&](Record& r, ThreadState& s) {
            body(r, s);
            return 0;
        },
        &code);
    return code;
}

template <class Body> void CallVoid(qx_video_t* h, Body body)
{
    // Used where the C function returns nothing; the host sees a failure only through
    // qx_video_get_last_error.
    Call(h, 0, [&](Record& r, ThreadState& s) {
        body(r, s);
        return 0;
    });
}

// The value a C caller passed for an enumeration, whatever it is (read as
// bytes: a value outside the enumeration is no valid C++ enumerator).
template <class E> int Raw(const E* value)
{
    // The copy assumes the enumeration occupies exactly an int; the static_assert stops the build
    // when it does not.
    static_assert(sizeof(E) == sizeof(int), "32-bit enumeration");
    int raw;
    // memcpy reads the bits without going through the enumeration type, so a value such as 12345
    // written by C code arrives as 12345, for the engine to refuse.
    std::memcpy(&raw, value, sizeof raw);
    return raw;
}

// A new buffer of the host's bytes (empty for a null pointer or no bytes).
ByteVectorPtr Copy(const unsigned char* bytes, uint64_t size)
{
    // A null pointer and a zero size both yield an empty pointer, so the engine gets no buffer at
    // all rather than a zero-length one.
    if (!bytes || size == 0) return ByteVectorPtr();
    // Sizes of 2^63 or more, or beyond what a vector can hold, throw bad_alloc before any copying
    // starts, so Call stores code 100.
    if (size >= (uint64_t(1) << 63) || size > ByteVector().max_size()) throw std::bad_alloc();
    return boost::make_shared<ByteVector>(bytes, bytes + size);
}

// The first element of a kept list (null for an empty one); its count.
template <class List, class T> T* Keep(List list, List& slot, uint64_t* count)
{
    // A null list from the engine becomes an empty one, so the slot and the count are always set;
    // the host then gets null with a count of 0.
    if (!list) list = List(new typename List::element_type());
    // Storing the list in the thread's slot releases the one returned before, and that is what
    // ends the earlier pointer's validity.
    slot = list;
    if (count) *count = list->size();
    // An empty list yields null rather than a pointer to no elements, so the host can test the
    // pointer alone.
    return list->empty() ? nullptr : reinterpret_cast<T*>(list->data());
}

void PreviewCallbackTarget(qx_video_camera_t* camera, qx_video_results_t* results, int32_t frame, void* user)
{
    // user is the Record pointer that qx_video_set_preview_callback gave to the engine.
    Record* h = static_cast<Record*>(user);
    qx_video_preview_callback_t callback;
    void* data;
    {
        std::lock_guard<std::mutex> hold(h->callbacks_lock);
        callback = h->preview_callback;
        data = h->preview_user_data;
    }
    // Null when the host cleared its callback after the delivery began; the delivery is then
    // dropped here.
    if (callback) callback(camera, results, frame, data);
}

// Same pattern as PreviewCallbackTarget, for capture deliveries.
void CaptureCallbackTarget(qx_video_camera_t* camera, qx_video_results_t* results, int32_t frame, void* user)
{
    Record* h = static_cast<Record*>(user);
    qx_video_preview_callback_t callback;
    void* data;
    {
        std::lock_guard<std::mutex> hold(h->callbacks_lock);
        callback = h->capture_callback;
        data = h->capture_user_data;
    }
    if (callback) callback(camera, results, frame, data);
}

// Same pattern again, for device statuses, reading the device-status pair under callbacks_lock.
void DeviceStatusCallbackTarget(qx_video_camera_t* camera, qx_video_device_status_t status, void* user)
{
    Record* h = static_cast<Record*>(user);
    qx_video_device_status_callback_t callback;
    void* data;
    {
        std::lock_guard<std::mutex> hold(h->callbacks_lock);
        callback = h->device_status_callback;
        data = h->device_status_user_data;
    }
    if (callback) callback(camera, status, data);
}

}  // namespace

namespace Quelix {
namespace VideoApi {

// Null for a null handle, and for one whose record has already been moved out.
Video* EngineOf(qx_video_t* handle) { return handle && handle->record ? handle->record->video.get() : nullptr; }

}  // namespace VideoApi
}  // namespace Quelix

extern "C" {

qx_video_t* qx_video_create(void)
{
    try {
        // The unique_ptr frees the handle if making the record or the engine throws, for example
        // when Video's constructor throws 998.
        std::unique_ptr<qx_video_t> h(new qx_video_t());
        h->record = MakeRecord();
        h->record->video = std::make_shared<Video>();
        return h.release();
    } catch (...) {
        // Any failure gives null with no error stored, as there is no handle to store it in.
        return nullptr;
    }
}

void qx_video_destroy(qx_video_t* h)
{
    if (!h) return;
    // Shutdown runs before the handle is freed, and any exception from it is swallowed so
    // destruction always goes on.
    try {
        // Afterwards no delivery reaches the host's callbacks any more. The
        // handle stays whole until then: a callback running on another thread
        // may still call with it.
        if (h->record && h->record->video) h->record->video->Shutdown();
    } catch (...) {}
    // Moving the share out first lets the handle be freed at once, while this local share decides
    // where the record may be released.
    std::shared_ptr<Record> record = std::move(h->record);
    delete h;
    // The engine goes with the record's last share: here, or when a call still
    // running on another thread returns (never on an engine thread).
}

// A fixed integer; it needs no handle and cannot fail.
int qx_video_get_version(void) { return 6100301; }

const char* qx_video_get_version_string(void) { return kVersionString; }

int qx_video_get_last_error(qx_video_t* h)
{
    // A null handle gives 101 here, as there is no thread state to read.
    if (!h) return QX_VIDEO_E_NULL_VIDEO_OBJ;
    try {
        // Reading creates this thread's state if it is absent, so a thread that has never called
        // before sees 0.
        return State(*h->record).error_code;
    } catch (...) {
        return QX_VIDEO_E_OUT_OF_MEMORY;
    }
}

const char* qx_video_get_last_error_details(qx_video_t* h)
{
    if (!h) return nullptr;
    try {
        // Points into this thread's stored string, which stays valid until this thread's next call
        // with the handle clears or replaces it.
        return State(*h->record).error_details.c_str();
    } catch (...) {
        return kNoMemory;
    }
}

int qx_video_camera_get_type(qx_video_t* h, qx_video_camera_t* camera)
{
    // On failure returns -1 and stores the code for qx_video_get_last_error.
    return Call(h, -1, [&](Record& r, ThreadState&) { return r.video->CameraGetType(camera); });
}

const char* qx_video_camera_get_name(qx_video_t* h, qx_video_camera_t* camera)
{
    return Call(h, static_cast<const char*>(nullptr), [&](Record& r, ThreadState& s) {
        std::string name = r.video->CameraGetName(camera);
        // swap moves the new name into the thread's slot, so the returned c_str stays valid until
        // this thread's next name query with the handle. An exception from the engine leaves the
        // previous name in place.
        s.camera_name.swap(name);
        return s.camera_name.c_str();
    });
}

int qx_video_camera_open(qx_video_t* h, qx_video_camera_t* camera)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraOpen(camera); });
}

int qx_video_camera_close(qx_video_t* h, qx_video_camera_t* camera)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraClose(camera); });
}

int qx_video_camera_get_property_index(qx_video_t* h, qx_video_camera_t* camera, qx_video_camera_property_t property)
{
    // Raw passes the property's bits unchanged, whatever value the C caller wrote into the
    // enumeration.
    return Call(h, -1,
                [&](Record& r, ThreadState&) { return r.video->CameraGetPropertyIndex(camera, Raw(&property)); });
}

int qx_video_camera_set_property_index(qx_video_t* h, qx_video_camera_t* camera, qx_video_camera_property_t property,
                                       int index)
{
    return CallCode(h,
                    [&](Record& r, ThreadState&) { r.video->CameraSetPropertyIndex(camera, Raw(&property), index); });
}

int32_t* qx_video_camera_get_property_values(qx_video_t* h, qx_video_camera_t* camera,
                                             qx_video_camera_property_t property, uint64_t* count)
{
    return Call(h, static_cast<int32_t*>(nullptr), [&](Record& r, ThreadState& s) {
        api::IntListPtr list = r.video->CameraGetPropertyValues(camera, Raw(&property));
        return Keep<api::IntListPtr, int32_t>(list, s.property_values, count);
    });
}

int qx_video_camera_start_preview(qx_video_t* h, qx_video_camera_t* camera)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraStartPreview(camera); });
}

int qx_video_camera_end_preview(qx_video_t* h, qx_video_camera_t* camera)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraEndPreview(camera); });
}

qx_video_results_t* qx_video_camera_get_preview_frame(qx_video_t* h, qx_video_camera_t* camera)
{
    return Call(h, static_cast<qx_video_results_t*>(nullptr),
                [&](Record& r, ThreadState&) { return r.video->CameraGetPreviewFrame(camera); });
}

void qx_video_camera_start_capture(qx_video_t* h, qx_video_camera_t* camera)
{
    // Returns nothing, so a failure is visible only through qx_video_get_last_error on this
    // thread.
    CallVoid(h, [&](Record& r, ThreadState&) { r.video->CameraStartCapture(camera); });
}

qx_video_results_t* qx_video_camera_get_capture_frame(qx_video_t* h, qx_video_camera_t* camera)
{
    return Call(h, static_cast<qx_video_results_t*>(nullptr),
                [&](Record& r, ThreadState&) { return r.video->CameraGetCaptureFrame(camera); });
}

int qx_video_camera_get_status(qx_video_t* h, qx_video_camera_t* camera)
{
    // The status enumeration is widened to int so that -1 can signal failure.
    return Call(h, -1, [&](Record& r, ThreadState&) { return int(r.video->CameraGetStatus(camera)); });
}

int qx_video_camera_analyze_frame(qx_video_t* h, qx_video_camera_t* camera, const unsigned char* bytes, uint64_t size)
{
    // Copy runs inside the call frame, so a size too large to copy is stored as code 100 like any
    // other failure.
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraAnalyzeFrame(camera, Copy(bytes, size)); });
}

int qx_video_camera_analyze_frame_raw(qx_video_t* h, qx_video_camera_t* camera, const unsigned char* bytes,
                                      uint64_t size, qx_video_image_format_t format, int width, int height)
{
    return CallCode(h, [&](Record& r, ThreadState&) {
        r.video->CameraAnalyzeFrameRaw(camera, Copy(bytes, size), Raw(&format), width, height);
    });
}

int qx_video_camera_set_autocapture_mode(qx_video_t* h, qx_video_camera_t* camera, qx_video_autocapture_mode_t mode)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraSetAutocaptureMode(camera, Raw(&mode)); });
}

int qx_video_camera_read_autocapture_profile(qx_video_t* h, qx_video_camera_t* camera, const unsigned char* bytes,
                                             uint64_t size)
{
    return CallCode(h,
                    [&](Record& r, ThreadState&) { r.video->CameraReadAutocaptureProfile(camera, Copy(bytes, size)); });
}

int qx_video_camera_set_autocapture_minimum_frame_count(qx_video_t* h, qx_video_camera_t* camera, uint32_t count)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraSetAutocaptureMinimumFrameCount(camera, count); });
}

int qx_video_camera_set_autocapture_lenient_frame_count(qx_video_t* h, qx_video_camera_t* camera, uint32_t count)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraSetAutocaptureLenientFrameCount(camera, count); });
}

int qx_video_camera_set_autocapture_minimum_evaluation_time(qx_video_t* h, qx_video_camera_t* camera, double seconds)
{
    return CallCode(
        h, [&](Record& r, ThreadState&) { r.video->CameraSetAutocaptureMinimumEvaluationTime(camera, seconds); });
}

int qx_video_camera_set_autocapture_minimum_compliance_time(qx_video_t* h, qx_video_camera_t* camera, double seconds)
{
    return CallCode(
        h, [&](Record& r, ThreadState&) { r.video->CameraSetAutocaptureMinimumComplianceTime(camera, seconds); });
}

int qx_video_camera_set_timestamp(qx_video_t* h, qx_video_camera_t* camera, double seconds)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->CameraSetTimestamp(camera, seconds); });
}

void qx_video_camera_destroy(qx_video_t* h, qx_video_camera_t* camera)
{
    // As with start_capture, the outcome can be read back only from the last error.
    CallVoid(h, [&](Record& r, ThreadState&) { r.video->CameraDestroy(camera); });
}

int qx_video_set_preview_callback(qx_video_t* h, qx_video_preview_callback_t callback, void* user_data)
{
    return CallCode(h, [&](Record& r, ThreadState&) {
        {
            // The host's pair is stored before the engine is told, so a delivery that follows
            // registration at once already finds it.
            std::lock_guard<std::mutex> hold(r.callbacks_lock);
            r.preview_callback = callback;
            r.preview_user_data = user_data;
        }
        // The engine gets the forwarding function with this Record as user data, never the host's
        // own pointer. A null callback clears the engine's registration instead.
        if (callback)
            r.video->SetPreviewCallback(PreviewCallbackTarget, &r);
        else
            r.video->SetPreviewCallback(nullptr, nullptr);
    });
}

int qx_video_set_capture_callback(qx_video_t* h, qx_video_preview_callback_t callback, void* user_data)
{
    return CallCode(h, [&](Record& r, ThreadState&) {
        {
            std::lock_guard<std::mutex> hold(r.callbacks_lock);
            r.capture_callback = callback;
            r.capture_user_data = user_data;
        }
        if (callback)
            r.video->SetCaptureCallback(CaptureCallbackTarget, &r);
        else
            r.video->SetCaptureCallback(nullptr, nullptr);
    });
}

int qx_video_set_device_status_callback(qx_video_t* h, qx_video_device_status_callback_t callback, void* user_data)
{
    return CallCode(h, [&](Record& r, ThreadState&) {
        {
            std::lock_guard<std::mutex> hold(r.callbacks_lock);
            r.device_status_callback = callback;
            r.device_status_user_data = user_data;
        }
        if (callback)
            r.video->SetDeviceStatusCallback(DeviceStatusCallbackTarget, &r);
        else
            r.video->SetDeviceStatusCallback(nullptr, nullptr);
    });
}

qx_video_external_camera_config_t* qx_video_create_external_camera_config(qx_video_t* h)
{
    return Call(h, static_cast<qx_video_external_camera_config_t*>(nullptr),
                [&](Record& r, ThreadState&) { return r.video->CreateExternalCameraConfig(); });
}

int qx_video_external_camera_config_add_resolution(qx_video_t* h, qx_video_external_camera_config_t* config,
                                                   uint32_t width, uint32_t height)
{
    return CallCode(
        h, [&](Record& r, ThreadState&) { r.video->ExternalCameraConfigAddResolution(config, width, height); });
}

int qx_video_external_camera_config_enable_synchronous_analysis(qx_video_t* h,
                                                                qx_video_external_camera_config_t* config, int enable)
{
    return CallCode(h, [&](Record& r, ThreadState&) {
        // Any non-zero int enables synchronous analysis; only 0 disables it.
        r.video->ExternalCameraConfigEnableSynchronousAnalysis(config, enable != 0);
    });
}

void qx_video_external_camera_config_destroy(qx_video_t* h, qx_video_external_camera_config_t* config)
{
    CallVoid(h, [&](Record& r, ThreadState&) { r.video->ExternalCameraConfigDestroy(config); });
}

qx_video_camera_t* qx_video_create_external_camera_from_config(qx_video_t* h, qx_video_external_camera_config_t* config)
{
    return Call(h, static_cast<qx_video_camera_t*>(nullptr),
                [&](Record& r, ThreadState&) { return r.video->CreateExternalCameraFromConfig(config); });
}

qx_drevant_t* qx_video_results_get_drevant(qx_video_t* h, qx_video_results_t* results)
{
    return Call(h, static_cast<qx_drevant_t*>(nullptr),
                [&](Record& r, ThreadState&) { return r.video->ResultsGetDrevant(results); });
}

int qx_video_results_get_autocapture_status(qx_video_t* h, qx_video_results_t* results)
{
    return Call(h, -1, [&](Record& r, ThreadState&) { return r.video->ResultsGetAutocaptureStatus(results); });
}

qx_video_autocapture_feedback_t* qx_video_results_get_autocapture_feedback(qx_video_t* h, qx_video_results_t* results,
                                                                           uint64_t* count)
{
    return Call(h, static_cast<qx_video_autocapture_feedback_t*>(nullptr), [&](Record& r, ThreadState& s) {
        api::FeedbackValuesPtr list = r.video->ResultsGetAutocaptureFeedback(results);
        return Keep<api::FeedbackValuesPtr, qx_video_autocapture_feedback_t>(list, s.autocapture_feedback, count);
    });
}

void qx_video_results_destroy(qx_video_t* h, qx_video_results_t* results)
{
    CallVoid(h, [&](Record& r, ThreadState&) { r.video->ResultsDestroy(results); });
}

qx_video_autocapture_feedback_t* qx_video_get_autocapture_feedback_from_profile(qx_video_t* h,
                                                                                const unsigned char* bytes,
                                                                                uint64_t size, uint64_t* count)
{
    return Call(h, static_cast<qx_video_autocapture_feedback_t*>(nullptr), [&](Record& r, ThreadState& s) {
        api::FeedbackValuesPtr list = r.video->GetAutocaptureFeedbackFromProfile(Copy(bytes, size));
        return Keep<api::FeedbackValuesPtr, qx_video_autocapture_feedback_t>(list, s.autocapture_feedback, count);
    });
}

qx_video_camera_t** qx_video_get_camera_list(qx_video_t* h, uint64_t* count)
{
    return Call(h, static_cast<qx_video_camera_t**>(nullptr), [&](Record& r, ThreadState& s) {
        api::CameraListPtr list = r.video->GetCameraList();
        // The array holds camera handles and stays valid until this thread's next camera-list call
        // with this handle.
        return Keep<api::CameraListPtr, qx_video_camera_t*>(list, s.camera_list, count);
    });
}

int qx_video_refresh_camera_list(qx_video_t* h)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->RefreshCameraList(); });
}

double qx_video_get_face_detection_min_size(qx_video_t* h)
{
    // The engine's getters read atomics and do not throw, so -1.0 comes back only for a null
    // handle or when the call frame itself fails, for example in allocating this thread's state.
    return Call(h, -1.0, [&](Record& r, ThreadState&) { return r.video->GetFaceDetectionMinSize(); });
}

double qx_video_get_face_detection_max_size(qx_video_t* h)
{
    return Call(h, -1.0, [&](Record& r, ThreadState&) { return r.video->GetFaceDetectionMaxSize(); });
}

int qx_video_set_face_detection_size(qx_video_t* h, double minimum, double maximum)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->SetFaceDetectionSize(minimum, maximum); });
}

double qx_video_get_face_detection_sensitivity(qx_video_t* h)
{
    return Call(h, -1.0, [&](Record& r, ThreadState&) { return r.video->GetFaceDetectionSensitivity(); });
}

int qx_video_set_face_detection_sensitivity(qx_video_t* h, double sensitivity)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->SetFaceDetectionSensitivity(sensitivity); });
}

double qx_video_get_face_detection_granularity(qx_video_t* h)
{
    return Call(h, -1.0, [&](Record& r, ThreadState&) { return r.video->GetFaceDetectionGranularity(); });
}

int qx_video_set_face_detection_granularity(qx_video_t* h, double granularity)
{
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->SetFaceDetectionGranularity(granularity); });
}

int qx_video_get_face_detection_mode(qx_video_t* h)
{
    return Call(h, -1, [&](Record& r, ThreadState&) { return r.video->GetFaceDetectionMode(); });
}

int qx_video_set_face_detection_mode(qx_video_t* h, qx_video_face_detection_mode_t mode)
{
    // The mode is passed on as raw bits, and range checks are left to the engine; the error table
    // has 155 and 156 for an invalid or unsupported mode.
    return CallCode(h, [&](Record& r, ThreadState&) { r.video->SetFaceDetectionMode(Raw(&mode)); });
}

}  // extern "C"
