/*
 * Carries a camera's finished results and status changes to the engines listening through
 * CallbackInfo links. The results thread enters at ResultsDoneCallback: current preview results go
 * to the preview link and capture results to the capture link. Results nobody takes are kept, the
 * newest of each kind, for GetPreviewFrame and GetCaptureFrame, and stale ones are discarded
 * through their engine. ChangeStatus updates the model at once and queues StatusJob on
 * status_queue_ to tell listeners. Driver frames enter at ProcessNewImage, which turns them when a
 * rotation is set and writes them under intake_lock_, the lock SwitchToCapture holds while turning
 * a preview into a capture.
 */
#include "video/Camera.h"

#include "core/LoggingUtil.h"
#include "core/StackTracer.h"
#include "image/frames/ImageManipulation.h"
#include "video/EngineThreads.h"
#include "video/Video.h"
#include "video/VideoException.h"

namespace Quelix {
namespace VideoApi {

namespace {

const char kTag[] = "qx_video";

// Tells the waiting intake of a frame on every way out of the results route.
struct DoneOnExit {
    Camera* camera;
    uint64_t sequence;
    // Exceptions from NotifyResultsDone are swallowed because this destructor also runs while an
    // exception unwinds ResultsDoneCallback, and a throw from it then would end the program.
    ~DoneOnExit()
    {
        try {
            camera->NotifyResultsDone(sequence);
        } catch (...) {}
    }
};

}  // namespace

// The status queue exists from construction, so ChangeStatus can queue notifications until
// StopCamera takes it away.
Camera::Camera(std::shared_ptr<CameraModel> model)
    : model_(std::move(model)), status_queue_(new JobQueue(1, false, 0xFFFFFFFFu))
{}

// A second StopCamera finds the queue null and the set empty, so it does nothing more.
Camera::~Camera() { StopCamera(); }

std::shared_ptr<Camera> Camera::MakeShared(Camera* camera)
{
    // The deleter hands destruction to ReleaseOffEngineThreads instead of deleting in place. The
    // released flag is copied out before delete because the member dies with the camera, and it is
    // set only after the destructor has returned, so a reader of Released sees true only once
    // destruction is complete.
    return std::shared_ptr<Camera>(camera, [](Camera* c) {
        ReleaseOffEngineThreads([c] {
            std::shared_ptr<std::atomic<bool>> released = c->released_;
            delete c;
            released->store(true);
        });
    });
}

void Camera::Start()
{
    // shared_from_this needs the camera to be owned by a shared pointer already (as MakeShared
    // provides), so Start cannot run from the constructor. The functions keep only a weak pointer:
    // they do not keep the camera alive, and results that arrive after it is gone are still ended
    // in their engine by DiscardResults.
    std::weak_ptr<Camera> self = shared_from_this();
    Results().SetResultsDoneFunction([self](const AnalysisResultsPtr& results) {
        if (std::shared_ptr<Camera> camera = self.lock())
            camera->ResultsDoneCallback(results);
        else
            DiscardResults(results);
    });
    // Dropped frames still tell the waiting intake that they are done; with the camera gone there
    // is nobody to tell.
    Results().SetDroppedFunction([self](uint64_t sequence) {
        if (std::shared_ptr<Camera> camera = self.lock()) camera->NotifyResultsDone(sequence);
    });
    ChangeStatus(QX_VIDEO_DEVICE_STATUS_OPEN);
}

void Camera::StopCamera()
{
    // The queue is taken out under status_lock_ but destroyed after that lock is released, since
    // its pending StatusJob takes status_lock_ itself. Once the queue is null, ChangeStatus stops
    // queuing; the listener set is cleared last.
    std::unique_ptr<JobQueue> queue;
    {
        std::lock_guard<std::mutex> hold(status_lock_);
        queue.swap(status_queue_);
    }
    queue.reset();
    std::lock_guard<std::mutex> hold(status_lock_);
    status_links_.clear();
}

bool Camera::ClaimOwner(uint64_t id)
{
    // On failure compare_exchange_strong writes the current owner into expected. Example: with
    // owner 0, ClaimOwner(7) stores 7 and returns true; with owner 7, ClaimOwner(7) returns false;
    // with owner 7, ClaimOwner(9) throws.
    uint64_t expected = 0;
    if (owner_.compare_exchange_strong(expected, id)) return true;
    if (expected == id) return false;
    throw VideoException(QX_VIDEO_E_CAMERA_BUSY);
}

void Camera::CheckOwner(uint64_t id) const
{
    // A free camera (owner 0) passes for any id.
    const uint64_t owner = owner_.load();
    if (owner != 0 && owner != id) throw VideoException(QX_VIDEO_E_CAMERA_BUSY);
}

int Camera::GetType() const { return model_ ? model_->GetCameraType() : QX_VIDEO_CAMERA_TYPE_UNSUPPORTED; }

std::string Camera::GetName() const
{
    if (!model_) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    return model_->GetDisplayName();
}

int Camera::GetStatus() const { return model_ ? model_->GetStatus() : QX_VIDEO_DEVICE_STATUS_DISCONNECTED; }

bool Camera::IsOpen() const
{
    const int s = GetStatus();
    return model_ && (s == QX_VIDEO_DEVICE_STATUS_OPEN || s == QX_VIDEO_DEVICE_STATUS_PREVIEWING ||
                      s == QX_VIDEO_DEVICE_STATUS_CAPTURING);
}

ConversionFormat Camera::ToConversionFormat(int format)
{
    // Only the listed codes pass, cast unchanged to ConversionFormat; any other value throws.
    switch (format) {
    case 2:
    case 4:
    case 11:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25: return static_cast<ConversionFormat>(format);
    default: throw VideoException(QX_VIDEO_E_INVALID_IMAGE_FORMAT);
    }
}

void Camera::SetPreviewCallback(const std::shared_ptr<CallbackInfo>& link)
{
    std::lock_guard<std::mutex> hold(links_lock_);
    preview_link_ = link;
}

void Camera::SetCaptureCallback(const std::shared_ptr<CallbackInfo>& link)
{
    std::lock_guard<std::mutex> hold(links_lock_);
    capture_link_ = link;
}

bool Camera::HasPreviewLink()
{
    std::lock_guard<std::mutex> hold(links_lock_);
    return preview_link_ != nullptr;
}

bool Camera::HasCaptureLink()
{
    std::lock_guard<std::mutex> hold(links_lock_);
    return capture_link_ != nullptr;
}

void Camera::RegisterStatusCallback(const std::shared_ptr<CallbackInfo>& link)
{
    std::lock_guard<std::mutex> hold(status_lock_);
    status_links_.insert(link);
}

AnalysisResultsPtr Camera::GetPreviewFrame()
{
    // Polling is refused while a preview link is set, since results then go to that link. The swap
    // hands the results to the caller and empties the slot, so each stored result is returned at
    // most once.
    if (HasPreviewLink()) throw VideoException(QX_VIDEO_E_PREVIEW_IS_USING_CALLBACK);
    std::lock_guard<std::mutex> hold(polled_lock_);
    if (!stored_preview_) throw VideoException(QX_VIDEO_E_FRAME_NOT_READY);
    AnalysisResultsPtr results;
    results.swap(stored_preview_);
    return results;
}

AnalysisResultsPtr Camera::GetCaptureFrame()
{
    if (HasCaptureLink()) throw VideoException(QX_VIDEO_E_CAPTURE_IS_USING_CALLBACK);
    std::lock_guard<std::mutex> hold(polled_lock_);
    // Also refused while the status is CAPTURING, even when an earlier capture is stored.
    if (!stored_capture_ || IsCapturing()) throw VideoException(QX_VIDEO_E_FRAME_NOT_READY);
    AnalysisResultsPtr results;
    results.swap(stored_capture_);
    return results;
}

void Camera::ChangeStatus(int status)
{
    // The model gets the new status before listeners are told; StatusJob uses only the value it
    // was queued with.
    if (!model_) return;
    model_->SetStatus(status);
    std::lock_guard<std::mutex> links(status_lock_);
    // The lock order is status_lock_, then the queue's lock. After StopCamera the queue is null
    // and nothing is queued. When the queue is bounded and full, the notification is dropped while
    // the model keeps the new status.
    if (!status_queue_) return;
    std::lock_guard<std::mutex> hold(status_queue_->Lock());
    if (status_queue_->Bounded() && status_queue_->Pending() >= status_queue_->Bound()) return;
    status_queue_->QueueJob([this, status] { StatusJob(status); });
}

void Camera::StatusJob(int status)
{
    // Held for the whole pass, so registrations and StopCamera's clear wait until every listener
    // has been told.
    std::lock_guard<std::mutex> hold(status_lock_);
    std::vector<std::shared_ptr<CallbackInfo>> gone;
    for (const auto& link : status_links_) {
        // Run returns false when the engine has invalidated the link. Such links are collected and
        // erased after the loop, since erasing inside the range-for would invalidate its iterator.
        const bool valid = link->Run([&](Video& engine) {
            engine.CallDeviceStatusCallback(Handle(), static_cast<qx_video_device_status_t>(status));
        });
        if (!valid) gone.push_back(link);
    }
    for (const auto& link : gone) status_links_.erase(link);
}

void Camera::ResultsDoneCallback(const AnalysisResultsPtr& results)
{
    // Built first so that every return, and any exception out of this method, still tells the
    // intake the frame is done.
    DoneOnExit done{this, results->sequence()};
    if (results->preview()) {
        // Known as under delivery before its epoch is checked: a preview start
        // or end from here on marks it stale (see BeginPreviewEpoch).
        Delivering delivering(*this, results);
        // Results of a frame taken in before the last preview start or end go
        // nowhere, also when the camera is previewing again.
        if (!IsPreviewing() || results->epoch() != Epoch()) {
            DiscardResults(results);
            return;
        }
        // An autocapture status of 1 turns the preview into a capture: with a best image, that
        // image is re-submitted as the capture frame; otherwise a new capture is started. The
        // preview results that asked for it are still delivered below.
        if (results->autocapture_status() == 1) {
            ByteVectorPtr best = results->best_image();
            if (best)
                SwitchToCapture(best);
            else
                StartCapture();
        }
        CallPreviewCallback(results);
    } else if (IsCapturing()) {
        CallCaptureCallback(results);
    } else {
        DiscardResults(results);
    }
}

// The base camera has no waiting intake, so it does nothing; derived cameras may override.
void Camera::NotifyResultsDone(uint64_t) {}

void Camera::BeginPreviewEpoch()
{
    // The epoch is advanced before delivering_ is checked. Since ResultsDoneCallback registers
    // delivering_ before its own epoch check, one side always catches a preview result: either its
    // check sees the new epoch and it is discarded, or it is already past the check and is marked
    // stale here.
    BeginEpoch();
    // Results already on their way to the host (past their epoch's check) are
    // of the ended preview: their getters answer 113 from now on, so that a host
    // reading them now learns they are stale.
    std::lock_guard<std::mutex> hold(delivering_lock_);
    if (delivering_ && delivering_->epoch() != Epoch()) delivering_->MarkStale();
}

Camera::Delivering::Delivering(Camera& camera, const AnalysisResultsPtr& results) : camera_(camera)
{
    // Set and reset under delivering_lock_, the lock BeginPreviewEpoch checks under, so the
    // marking cannot miss results entering or leaving delivery.
    std::lock_guard<std::mutex> hold(camera_.delivering_lock_);
    camera_.delivering_ = results;
}

Camera::Delivering::~Delivering()
{
    std::lock_guard<std::mutex> hold(camera_.delivering_lock_);
    camera_.delivering_.reset();
}

void Camera::SwitchToCapture(const ByteVectorPtr& bestImage)
{
    // Holding intake_lock_ makes ProcessNewImage drop driver frames meanwhile (it only tries the
    // lock), so no preview frame slips in between the switch steps. The preview check is repeated
    // under the lock: if the preview ended after the results arrived, nothing is done.
    std::lock_guard<std::recursive_mutex> intake(intake_lock_);
    if (!IsPreviewing()) return;
    ChangeStatus(QX_VIDEO_DEVICE_STATUS_OPEN);
    ClearFrames();
    ChangeStatus(QX_VIDEO_DEVICE_STATUS_CAPTURING);
    // The frame is marked non-preview and given the current epoch, so its results take the capture
    // branch of ResultsDoneCallback, which delivers them because the status is now CAPTURING.
    auto frame = std::make_shared<Frame>();
    frame->capture_image = bestImage;
    frame->preview = false;
    frame->timestamp = StreamTime();
    frame->epoch = Epoch();
    WriteFrame(frame);
}

Camera::Delivery Camera::Deliver(const std::shared_ptr<CallbackInfo>& link, const AnalysisResultsPtr& results,
                                 bool preview)
{
    // Run returning false means the engine invalidated the link; otherwise the engine call's
    // result picks kDelivered or kNoCallback.
    bool called = false;
    const bool valid = link->Run([&](Video& engine) {
        called = preview ? engine.CallPreviewCallback(Handle(), results.get())
                         : engine.CallCaptureCallback(Handle(), results.get());
    });
    if (!valid) return Delivery::kLinkGone;
    return called ? Delivery::kDelivered : Delivery::kNoCallback;
}

void Camera::StoreForPolling(AnalysisResultsPtr& slot, const AnalysisResultsPtr& results)
{
    // The old results are swapped out under polled_lock_ but discarded after the lock is released,
    // because DiscardResults calls into the engine through its link. Example: with A stored and B
    // arriving, the slot holds B and A is discarded.
    AnalysisResultsPtr replaced;
    {
        std::lock_guard<std::mutex> hold(polled_lock_);
        replaced.swap(slot);
        slot = results;
    }
    DiscardResults(replaced);
}

void Camera::CallPreviewCallback(const AnalysisResultsPtr& results)
{
    // The link is copied under links_lock_ and used without it, so host callbacks run with no
    // camera lock held, and a callback that sets a link does not block on links_lock_.
    std::shared_ptr<CallbackInfo> link;
    {
        std::lock_guard<std::mutex> hold(links_lock_);
        link = preview_link_;
    }
    if (link) {
        switch (Deliver(link, results, true)) {
        case Delivery::kDelivered: return;
        case Delivery::kLinkGone: {
            {
                std::lock_guard<std::mutex> hold(links_lock_);
                // Cleared only if it is still the same link, so a link set while this delivery ran
                // is kept. Results of a gone link are discarded, not stored.
                if (preview_link_ == link) preview_link_.reset();
            }
            DiscardResults(results);
            return;
        }
        case Delivery::kNoCallback: break;
        }
    }
    // Nobody takes it now: kept for polling, the newest only.
    StoreForPolling(stored_preview_, results);
}

void Camera::CallCaptureCallback(const AnalysisResultsPtr& results)
{
    std::shared_ptr<CallbackInfo> link;
    {
        std::lock_guard<std::mutex> hold(links_lock_);
        link = capture_link_;
    }
    // handled stays false only when no link is set or the engine had no capture callback; the
    // results are then kept for polling.
    bool handled = false;
    if (link) {
        switch (Deliver(link, results, false)) {
        case Delivery::kDelivered: handled = true; break;
        case Delivery::kLinkGone: {
            {
                std::lock_guard<std::mutex> hold(links_lock_);
                if (capture_link_ == link) capture_link_.reset();
            }
            DiscardResults(results);
            handled = true;
            break;
        }
        case Delivery::kNoCallback: break;
        }
    }
    // Whatever the outcome, the capture then ends: the owner is freed and the status goes back to
    // OPEN.
    if (!handled) StoreForPolling(stored_capture_, results);
    // Free before OPEN is heard.
    SetOwner(0);
    ChangeStatus(QX_VIDEO_DEVICE_STATUS_OPEN);
}

// The base camera rejects timestamps and the pushed-frame calls; cameras that take them override
// these methods.
void Camera::SetTimestamp(double)
{
    throw VideoException(QX_VIDEO_E_TIMESTAMP_ONLY_APPLICABLE_TO_SYNCHRONOUS_EXTERNAL_CAMERAS);
}

void Camera::FeedFrame() { throw VideoException(QX_VIDEO_E_INVALID_CAMERA); }

void Camera::AnalyzeFrame(const ByteVectorPtr&, int, int, int) { throw VideoException(QX_VIDEO_E_INVALID_CAMERA); }

void Camera::AnalyzeFrame(const ByteVectorPtr&) { throw VideoException(QX_VIDEO_E_INVALID_CAMERA); }

void Camera::ProcessNewImage(const ByteVectorPtr& bytes, int frameNumber)
{
    StackTracer trace(LOG_TRACE, kTag, "ProcessNewImage");
    // Frames are taken only while previewing or capturing; a missing model or buffer is ignored.
    if (!model_ || !bytes) return;
    const int status = GetStatus();
    if (status != QX_VIDEO_DEVICE_STATUS_PREVIEWING && status != QX_VIDEO_DEVICE_STATUS_CAPTURING) return;
    // The lock is only tried: while SwitchToCapture or another holder has intake_lock_, the
    // driver's frame is dropped instead of blocking the caller.
    std::unique_lock<std::recursive_mutex> intake(intake_lock_, std::try_to_lock);
    if (!intake.owns_lock()) return;
    // pending_frame_ is created once and refilled for each frame; the fields below are rewritten
    // every time.
    if (!pending_frame_) pending_frame_ = std::make_shared<Frame>();
    const bool previewing = status == QX_VIDEO_DEVICE_STATUS_PREVIEWING;
    const int angle = model_->GetRotationAngle();
    ByteVectorPtr image = bytes;
    // The turn uses the size of the current mode, preview or capture. Example: previewing at
    // 640x480 with angle 90, RotateImage_24Bit gets 640 and 480; its output is copied into the
    // driver's buffer, which is then used as the image.
    if (angle != 0) {
        const int width = previewing ? preview_width_ : capture_width_;
        const int height = previewing ? preview_height_ : capture_height_;
        image = ImageManipulation::RotateImage_24Bit(bytes, width, height, angle, false);
        // The driver's buffer holds the turned frame afterwards.
        if (image != bytes) bytes->assign(image->begin(), image->end());
        image = bytes;
    }
    // Only the slot of the current mode is filled; the other one is emptied.
    pending_frame_->preview_image = previewing ? image : ByteVectorPtr();
    pending_frame_->capture_image = previewing ? ByteVectorPtr() : image;
    pending_frame_->preview = previewing;
    pending_frame_->timestamp = StreamTime();
    pending_frame_->frame_number = frameNumber;
    pending_frame_->sequence = 0;
    pending_frame_->epoch = Epoch();
    WriteFrame(pending_frame_);
}

int Camera::GetPropertyIndex(int property)
{
    // Width and height share the index of one resolution; on/off properties report 1 or 0.
    CameraModel& m = *model_;
    switch (property) {
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_HEIGHT: return m.PreviewIndex();
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_HEIGHT: return m.CaptureIndex();
    case QX_VIDEO_CAMERA_PROPERTY_EXPOSURE: return m.GetExposureIndex();
    case QX_VIDEO_CAMERA_PROPERTY_FOCUS: return m.GetFocusIndex();
    case QX_VIDEO_CAMERA_PROPERTY_ZOOM: return m.GetZoomIndex();
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_EXPOSURE: return m.GetAutoExposure() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_FOCUS: return m.GetAutoFocus() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_LIGHT: return m.GetLight() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_FLASH: return m.GetFlash() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE: return m.GetRotationAngleIndex();
    case QX_VIDEO_CAMERA_PROPERTY_WHITE_BALANCE: return m.GetWhiteBalanceIndex();
    case QX_VIDEO_CAMERA_PROPERTY_ISO_SPEED: return m.GetISOSpeedIndex();
    case QX_VIDEO_CAMERA_PROPERTY_SHUTTER_SPEED: return m.GetShutterSpeedIndex();
    case QX_VIDEO_CAMERA_PROPERTY_METERING_MODE: return m.GetMeteringModeIndex();
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_HEIGHT: return m.AllPreviewIndex();
    case QX_VIDEO_CAMERA_PROPERTY_GENERATE_CAPTURE_CANDIDATES: return m.GetGenerateCaptureCandidate() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_WHITE_BALANCE: return m.GetAutoWhiteBalance() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_COLOR_TEMPERATURE: return m.GetColorTemperatureIndex();
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_COLOR_TEMPERATURE: return m.GetAutoColorTemperature() ? 1 : 0;
    default: throw VideoException(QX_VIDEO_E_INVALID_PROPERTY);
    }
}

int Camera::GetPropertyCount(int property)
{
    // On/off properties count 2: the comma operator evaluates the getter and discards its value.
    CameraModel& m = *model_;
    switch (property) {
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_HEIGHT: return int(m.CurrentPreviewResolutions().size());
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_HEIGHT: return int(m.CaptureResolutions().size());
    case QX_VIDEO_CAMERA_PROPERTY_EXPOSURE: return int(m.GetExposureList().size());
    case QX_VIDEO_CAMERA_PROPERTY_FOCUS: return int(m.GetFocusList().size());
    case QX_VIDEO_CAMERA_PROPERTY_ZOOM: return int(m.GetZoomList().size());
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_EXPOSURE: return m.GetAutoExposure(), 2;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_FOCUS: return m.GetAutoFocus(), 2;
    case QX_VIDEO_CAMERA_PROPERTY_LIGHT: return m.GetLight(), 2;
    case QX_VIDEO_CAMERA_PROPERTY_FLASH: return m.GetFlash(), 2;
    case QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE: return int(m.GetRotationAngleList().size());
    case QX_VIDEO_CAMERA_PROPERTY_WHITE_BALANCE: return int(m.GetWhiteBalanceList().size());
    case QX_VIDEO_CAMERA_PROPERTY_ISO_SPEED: return int(m.GetISOSpeedList().size());
    case QX_VIDEO_CAMERA_PROPERTY_SHUTTER_SPEED: return int(m.GetShutterSpeedList().size());
    case QX_VIDEO_CAMERA_PROPERTY_METERING_MODE: return int(m.GetMeteringModeList().size());
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_HEIGHT: return int(m.AllPreviewResolutions().size());
    case QX_VIDEO_CAMERA_PROPERTY_GENERATE_CAPTURE_CANDIDATES: return m.GetGenerateCaptureCandidate(), 2;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_WHITE_BALANCE: return m.GetAutoWhiteBalance(), 2;
    case QX_VIDEO_CAMERA_PROPERTY_COLOR_TEMPERATURE: return int(m.GetColorTemperatureList().size());
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_COLOR_TEMPERATURE: return m.GetAutoColorTemperature(), 2;
    default: throw VideoException(QX_VIDEO_E_INVALID_PROPERTY);
    }
}

int Camera::GetPropertyValue(int property, int i)
{
    // Negative indexes are refused here; the upper bound is left to the model's getters. On/off
    // properties ignore the index.
    if (i < 0) throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    CameraModel& m = *model_;
    switch (property) {
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH: return m.GetPreviewResolution(i).first;
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_HEIGHT: return m.GetPreviewResolution(i).second;
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_WIDTH: return m.GetCaptureResolution(i).first;
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_HEIGHT: return m.GetCaptureResolution(i).second;
    case QX_VIDEO_CAMERA_PROPERTY_EXPOSURE: return m.GetExposureValue(i);
    case QX_VIDEO_CAMERA_PROPERTY_FOCUS: return m.GetFocusValue(i);
    case QX_VIDEO_CAMERA_PROPERTY_ZOOM: return m.GetZoomValue(i);
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_EXPOSURE: return m.GetAutoExposure() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_FOCUS: return m.GetAutoFocus() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_LIGHT: return m.GetLight() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_FLASH: return m.GetFlash() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE: return m.GetRotationAngle(i);
    case QX_VIDEO_CAMERA_PROPERTY_WHITE_BALANCE: return m.GetWhiteBalance(i);
    case QX_VIDEO_CAMERA_PROPERTY_ISO_SPEED: return m.GetISOSpeed(i);
    case QX_VIDEO_CAMERA_PROPERTY_SHUTTER_SPEED: return m.GetShutterSpeed(i);
    case QX_VIDEO_CAMERA_PROPERTY_METERING_MODE: return m.GetMeteringMode(i);
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_WIDTH: return m.GetAllPreviewResolution(i).first;
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_HEIGHT: return m.GetAllPreviewResolution(i).second;
    case QX_VIDEO_CAMERA_PROPERTY_GENERATE_CAPTURE_CANDIDATES: return m.GetGenerateCaptureCandidate() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_WHITE_BALANCE: return m.GetAutoWhiteBalance() ? 1 : 0;
    case QX_VIDEO_CAMERA_PROPERTY_COLOR_TEMPERATURE: return m.GetColorTemperature(i);
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_COLOR_TEMPERATURE: return m.GetAutoColorTemperature() ? 1 : 0;
    default: throw VideoException(QX_VIDEO_E_INVALID_PROPERTY);
    }
}

void Camera::SetPropertyIndex(int property, int i)
{
    // On/off properties are on for any index above 0, and the all-preview sizes are read-only. The
    // setters below throw unless a derived camera overrides them.
    if (i < 0) throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    switch (property) {
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_PREVIEW_HEIGHT: SetPreviewResolution(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_CAPTURE_HEIGHT: SetCaptureResolution(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_EXPOSURE: SetExposure(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_FOCUS: SetFocus(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_ZOOM: SetZoom(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_EXPOSURE: SetAutoExposure(i > 0); return;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_FOCUS: SetAutoFocus(i > 0); return;
    case QX_VIDEO_CAMERA_PROPERTY_LIGHT: SetLight(i > 0); return;
    case QX_VIDEO_CAMERA_PROPERTY_FLASH: SetFlash(i > 0); return;
    case QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE: SetRotationAngle(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_WHITE_BALANCE: SetWhiteBalance(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_ISO_SPEED: SetISOSpeed(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_SHUTTER_SPEED: SetShutterSpeed(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_METERING_MODE: SetMeteringMode(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_WIDTH:
    case QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_HEIGHT:
        throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    case QX_VIDEO_CAMERA_PROPERTY_GENERATE_CAPTURE_CANDIDATES: SetGenerateCaptureCandidates(i > 0); return;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_WHITE_BALANCE: SetAutoWhiteBalance(i > 0); return;
    case QX_VIDEO_CAMERA_PROPERTY_COLOR_TEMPERATURE: SetColorTemperature(i); return;
    case QX_VIDEO_CAMERA_PROPERTY_AUTO_COLOR_TEMPERATURE: SetAutoColorTemperature(i > 0); return;
    default: throw VideoException(QX_VIDEO_E_INVALID_PROPERTY);
    }
}

// Base setters: the property does not apply unless a derived camera overrides its setter.
void Camera::SetPreviewResolution(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetCaptureResolution(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetExposure(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetFocus(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetZoom(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetAutoExposure(bool) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetAutoFocus(bool) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetLight(bool) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetFlash(bool) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetRotationAngle(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetWhiteBalance(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetISOSpeed(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetShutterSpeed(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetMeteringMode(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetGenerateCaptureCandidates(bool) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetAutoWhiteBalance(bool) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetColorTemperature(int) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }
void Camera::SetAutoColorTemperature(bool) { throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE); }

}  // namespace VideoApi
}  // namespace Quelix
