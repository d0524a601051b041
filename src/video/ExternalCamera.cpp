#include "video/ExternalCamera.h"

#include <string>

#include "codec/Qxic.h"
#include "core/LoggingUtil.h"
#include "core/StackTracer.h"
#include "video/EngineThreads.h"
#include "video/VideoException.h"

namespace Quelix {
namespace VideoApi {

namespace {

const char kTag[] = "qx_video";

}  // namespace

ExternalCamera::ExternalCamera(std::shared_ptr<ExternalCameraModel> model)
    : Camera(model), external_model_(model), synchronous_(model->Synchronous())
{
    if (synchronous_) Results().SetSynchronous(true);
    try {
        SetCaptureResolution(0);
        SetPreviewResolution(0);
    } catch (const VideoException&) {
        // No resolutions: the first frame sets the sizes.
        preview_width_ = preview_height_ = capture_width_ = capture_height_ = 0;
    }
}

ExternalCamera::~ExternalCamera()
{
    StopStream();
    StopCamera();
}

void ExternalCamera::StartPreview()
{
    std::lock_guard<std::recursive_mutex> intake(intake_lock_);
    if (IsPreviewing()) return;
    // The best frame waits in the buffer for its capture results: restarting the
    // preview now would drop it and the capture callback would never come.
    if (IsCapturing()) throw VideoException(QX_VIDEO_E_CAPTURING);
    ClearFrames();
    // Nothing of an earlier preview (a frame in analysis, results on their way,
    // the algorithm's counts, the faces tracked) reaches this one.
    BeginPreviewEpoch();
    ResetAlgorithms();
    ResetDetectionData();
    ResetTimer();
    if (synchronous_) external_model_->ResetTimestamp();
    ChangeStatus(QX_VIDEO_DEVICE_STATUS_PREVIEWING);
}

void ExternalCamera::EndPreview()
{
    std::lock_guard<std::recursive_mutex> intake(intake_lock_);
    if (!IsPreviewing()) throw VideoException(QX_VIDEO_E_PREVIEW_NOT_STARTED);
    ChangeStatus(QX_VIDEO_DEVICE_STATUS_OPEN);
    ClearFrames();
    BeginPreviewEpoch();
}

void ExternalCamera::SetTimestamp(double seconds)
{
    if (!synchronous_) throw VideoException(QX_VIDEO_E_TIMESTAMP_ONLY_APPLICABLE_TO_SYNCHRONOUS_EXTERNAL_CAMERAS);
    external_model_->SetTimestamp(seconds);
}

void ExternalCamera::AnalyzeFrame(const ByteVectorPtr& bytes, int format, int width, int height)
{
    StackTracer trace(LOG_TRACE, kTag, "AnalyzeFrame");
    if (!IsPreviewing()) throw VideoException(QX_VIDEO_E_PREVIEW_NOT_STARTED);
    std::unique_lock<std::recursive_mutex> intake(intake_lock_, std::try_to_lock);
    if (!intake.owns_lock()) return;  // busy: this frame is dropped
    // A preview start or end may have come between the test and the lock.
    if (!IsPreviewing()) throw VideoException(QX_VIDEO_E_PREVIEW_NOT_STARTED);
    if (synchronous_) {
        std::lock_guard<std::mutex> hold(done_lock_);
        if (in_flight_ != 0) return;  // the previous frame is still in analysis
    }
    const ConversionFormat source = ToConversionFormat(format);
    const bool setSizes = preview_width_ == 0 || preview_height_ == 0 || capture_width_ == 0 || capture_height_ == 0;
    if (!setSizes && (width != preview_width_ || height != preview_height_))
        throw VideoException(QX_VIDEO_E_RESOLUTION_MISMATCH);
    if (!bytes || bytes->empty()) throw VideoException(QX_VIDEO_E_PARSING_IMAGE);

    ByteVectorPtr rgb;
    try {
        rgb = ImageManipulation::ConvertImage(bytes, source, RAW_RGB, width, height, rotation_);
    } catch (const QuelixException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Too few bytes for the size, a size below 1, or an encoded frame of
        // another size.
        LoggingUtil::Write(LOG_ERROR, kTag, std::string("Frame refused: ") + e.what());
        throw VideoException(QX_VIDEO_E_PARSING_IMAGE);
    }
    const size_t pixels = size_t(width) * size_t(height) * 3;
    if (!rgb || rgb->size() < pixels) throw VideoException(QX_VIDEO_E_PARSING_IMAGE);
    if (rgb->size() > pixels) rgb = boost::make_shared<ByteVector>(rgb->begin(), rgb->begin() + pixels);

    if (setSizes) {
        preview_width_ = capture_width_ = width;
        preview_height_ = capture_height_ = height;
    }
    if (!pending_frame_) pending_frame_ = std::make_shared<Frame>();
    Frame& frame = *pending_frame_;
    frame.preview_image = rgb;
    const bool sameSize = preview_width_ == capture_width_ && preview_height_ == capture_height_;
    frame.capture_image = sameSize ? rgb : ByteVectorPtr();
    frame.preview = true;
    frame.timestamp = synchronous_ ? external_model_->Timestamp() : StreamTime();
    frame.epoch = Epoch();
    uint64_t sequence = 0;
    if (synchronous_) {
        sequence = ++next_sequence_;
        std::lock_guard<std::mutex> hold(done_lock_);
        in_flight_ = sequence;
    }
    frame.sequence = sequence;
    WriteFrame(pending_frame_);
    if (pending_frame_) {
        // Refused (a capture frame waits in the buffer): kept for the next intake.
        pending_frame_->sequence = 0;
        NotifyResultsDone(sequence);
    }
    intake.unlock();
    if (sequence != 0) {
        std::unique_lock<std::mutex> hold(done_lock_);
        done_signal_.wait_for(hold, kAnalysisWaitBound, [&] { return in_flight_ != sequence; });
    }
}

void ExternalCamera::AnalyzeFrame(const ByteVectorPtr& bytes)
{
    ByteVectorPtr raw;
    int width = 0, height = 0;
    {
        // A decoder of its own for each frame (its creation error passes).
        QxicApi::Qxic decoder;
        try {
            if (!bytes || bytes->empty()) throw VideoException(QX_VIDEO_E_PARSING_IMAGE);
            decoder.ReadImage(bytes);
            width = decoder.GetWidth();
            height = decoder.GetHeight();
        } catch (const QuelixException&) {
            throw VideoException(QX_VIDEO_E_PARSING_IMAGE);
        }
        if (width < 48 || height < 48) throw VideoException(QX_VIDEO_E_INVALID_WIDTH_OR_HEIGHT);
        try {
            decoder.ChangeBpp(24);
            raw = decoder.WriteImage("raw");
        } catch (const QuelixException&) {
            throw VideoException(QX_VIDEO_E_PARSING_IMAGE);
        }
    }
    AnalyzeFrame(raw, RAW_RGB, width, height);
}

void ExternalCamera::NotifyResultsDone(uint64_t sequence)
{
    if (sequence == 0) return;
    std::lock_guard<std::mutex> hold(done_lock_);
    if (in_flight_ != sequence) return;
    in_flight_ = 0;
    done_signal_.notify_all();
}

void ExternalCamera::SetPreviewResolution(int index)
{
    std::lock_guard<std::recursive_mutex> intake(intake_lock_);
    const Resolution size = GetCameraModel()->GetPreviewResolution(index);
    GetCameraModel()->SetPreviewResolutionIndex(index);
    preview_width_ = size.first;
    preview_height_ = size.second;
}

void ExternalCamera::SetCaptureResolution(int index)
{
    std::lock_guard<std::recursive_mutex> intake(intake_lock_);
    std::shared_ptr<CameraModel> model = GetCameraModel();
    const Resolution size = model->GetCaptureResolution(index);
    model->SetCaptureResolutionIndex(index);
    capture_width_ = size.first;
    capture_height_ = size.second;
    // The preview follows the model when the new capture size moved it.
    const int32_t previewIndex = model->PreviewIndex();
    if (previewIndex >= 0 && size_t(previewIndex) < model->CurrentPreviewResolutions().size()) {
        const Resolution preview = model->GetPreviewResolution(previewIndex);
        preview_width_ = preview.first;
        preview_height_ = preview.second;
    }
}

void ExternalCamera::SetRotationAngle(int index)
{
    std::lock_guard<std::recursive_mutex> intake(intake_lock_);
    const int angle = GetCameraModel()->GetRotationAngle(index);
    GetCameraModel()->SetRotationAngleIndex(index);
    rotation_ = angle;
}

}  // namespace VideoApi
}  // namespace Quelix
