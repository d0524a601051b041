/*
 * Runs each stream's face-analysis thread. DreVantCreation blocks on the one-slot frame buffer and
 * passes every frame to AnalyzeOne. AnalyzeOne drops stale or out-of-order frames, loads the image
 * into a new face-quality engine and applies the detection settings and tracking data. It then
 * hands the engine to the lazily made autocapture algorithm and an engine copy to the results
 * creator. Every frame that is dropped or not handed on is reported through FrameDone. analysing_
 * and idle_ let WaitForAnalysisIdle wait out the frame under way, and StopStream must end this
 * thread before the results creator and algorithm go.
 */
#include "video/BaseStream.h"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "core/LoggingUtil.h"
#include "qx_video.h"
#include "video/EngineThreads.h"
#include "video/VideoException.h"

namespace Quelix {
namespace VideoApi {

// The process-wide frame-rate count of the log line "Drevant Processing : n per
// second", shared by the face-analysis threads of every stream.
std::atomic<bool> start_timer{false};
// start marks the beginning of the current one-second counting window, in steady-clock
// nanoseconds.
std::atomic<int64_t> start{0};
std::atomic<int64_t> end{0};
std::atomic<int> fps{0};

namespace {

const char kTag[] = "qx_video";

// A steady clock, so wall-clock changes cannot stretch or shrink the counting window.
int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void logError(const std::string& text) { LoggingUtil::Write(LOG_ERROR, kTag, text); }

// Not in (0, 1]: at most 0, above 1, or not a number.
bool outOfRange(double v) { return !(v > 0 && v <= 1); }

// The engine's detection mode as the face-quality engine takes it, and whether
// the previous frame's faces are tracked.
int drevantMode(int mode, bool* locked)
{
    *locked = mode == QX_VIDEO_FACE_DETECTION_MODE_LOCKED_FACE_BY_SIZE ||
              mode == QX_VIDEO_FACE_DETECTION_MODE_LOCKED_FACE_BY_SCORE;
    // The two locked modes map to the engine's values 2 and 3; every other mode is passed on
    // unchanged.
    if (mode == QX_VIDEO_FACE_DETECTION_MODE_LOCKED_FACE_BY_SIZE) return 2;
    if (mode == QX_VIDEO_FACE_DETECTION_MODE_LOCKED_FACE_BY_SCORE) return 3;
    return mode;
}

// Destroys the engine on every early return from AnalyzeOne; release() gives ownership to a
// wrapper so the guard then destroys nothing.
struct HandleGuard {
    qx_drevant_t* handle;
    ~HandleGuard()
    {
        if (handle) qx_drevant_destroy(handle);
    }
    qx_drevant_t* release()
    {
        qx_drevant_t* h = handle;
        handle = nullptr;
        return h;
    }
};

}  // namespace

BaseStream::BaseStream() : frame_buffer_(new FrameBuffer), results_(new ResultsCreator)
{
    // The thread starts only after frame_buffer_ and results_ exist, so its first Read and Write
    // find them.
    thread_ = ReusedThread([this] { DreVantCreation(); });
}

// A second call after the derived destructor's finds the thread already joined and results_
// already empty.
BaseStream::~BaseStream() { StopStream(); }

void BaseStream::StopStream()
{
    stop_ = true;
    // Wakeup makes a Read blocked in DreVantCreation return so that the thread sees stop_.
    frame_buffer_->Wakeup();
    if (thread_.joinable()) thread_.join();
    // Resetting only after the join means the analysis thread can never write into a destroyed
    // results creator.
    results_.reset();
    std::shared_ptr<AutocaptureAlgorithm> algorithm;
    {
        std::lock_guard<std::mutex> hold(algorithm_lock_);
        algorithm.swap(algorithm_);
    }
    // The algorithm is destroyed outside algorithm_lock_, so its teardown never runs while that
    // lock is held.
    algorithm.reset();
}

void BaseStream::FrameDone(uint64_t) {}

void BaseStream::WriteFrame(std::shared_ptr<Frame>& frame)
{
    // Write returns the frame it pushed out of the one-slot buffer, if any; that frame will never
    // be analysed.
    std::shared_ptr<Frame> dropped = frame_buffer_->Write(frame);
    if (dropped) FrameDone(dropped->sequence);
}

void BaseStream::ClearFrames()
{
    std::shared_ptr<Frame> dropped = frame_buffer_->Clear();
    if (dropped) FrameDone(dropped->sequence);
}

void BaseStream::SetCreateResultsCallback(ResultsCreator::CreateFunction create)
{
    // After StopStream results_ is empty and the callback is ignored.
    if (results_) results_->SetCreateResultsFunction(std::move(create));
}

std::shared_ptr<AutocaptureAlgorithm> BaseStream::AlgorithmOnFirstUse()
{
    std::lock_guard<std::mutex> hold(algorithm_lock_);
    if (!algorithm_) {
        algorithm_ = std::make_shared<AutocaptureAlgorithm>();
        // The shared epoch counter lets the algorithm skip frames from an earlier preview epoch.
        algorithm_->SetEpochSource(epoch_);
    }
    return algorithm_;
}

std::shared_ptr<AutocaptureAlgorithm> BaseStream::Algorithm()
{
    std::lock_guard<std::mutex> hold(algorithm_lock_);
    return algorithm_;
}

void BaseStream::SetAutocaptureMode(int mode)
{
    std::shared_ptr<AutocaptureAlgorithm> algorithm = AlgorithmOnFirstUse();
    // A mode the algorithm refuses (no profile) leaves the writers as they were,
    // so that a synchronous results thread never waits for an algorithm that
    // analyses nothing.
    algorithm->SetMode(mode);
    // Mode values other than these three are stored by SetMode but leave the writer list
    // unchanged.
    if (mode == QX_VIDEO_AUTOCAPTURE_MODE_ON || mode == QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER)
        results_->AddResultsWriter(algorithm);
    else if (mode == QX_VIDEO_AUTOCAPTURE_MODE_OFF)
        results_->RemoveResultsWriter(algorithm);
}

void BaseStream::SetAutocaptureProfile(const ByteVectorPtr& profileXml)
{
    AlgorithmOnFirstUse()->SetProfile(profileXml);
}

void BaseStream::SetAutocaptureFrameCount(unsigned count)
{
    // A count of 0 reaches SetGoodFrames as 0 and is refused with 115.
    AlgorithmOnFirstUse()->SetGoodFrames(static_cast<int>(count));
}

void BaseStream::SetAutocaptureLenientFrameCount(unsigned count)
{
    AlgorithmOnFirstUse()->SetLenientFrames(static_cast<int>(count));
}

void BaseStream::SetAutocaptureMinimumEvaluationTime(double seconds)
{
    AlgorithmOnFirstUse()->SetMinimumEvaluationTime(seconds);
}

void BaseStream::SetAutocaptureMinimumComplianceTime(double seconds)
{
    AlgorithmOnFirstUse()->SetMinimumComplianceTime(seconds);
}

void BaseStream::SetSearchSize(double minimum, double maximum)
{
    // A NaN fails both comparisons in outOfRange and is refused here too. Example: minimum 0.5 and
    // maximum 0.3 pass these first two checks and fail the third with 120.
    if (outOfRange(minimum)) throw VideoException(QX_VIDEO_E_INVALID_MINIMUM_SIZE);
    if (outOfRange(maximum)) throw VideoException(QX_VIDEO_E_INVALID_MAXIMUM_SIZE);
    if (maximum < minimum) throw VideoException(QX_VIDEO_E_INVALID_RELATIVE_SIZE);
    // Both values are stored only after all three checks pass, so a refused pair changes nothing.
    minimum_size_ = minimum;
    maximum_size_ = maximum;
}

void BaseStream::SetSearchGranularity(double granularity)
{
    if (outOfRange(granularity)) throw VideoException(QX_VIDEO_E_INVALID_GRANULARITY);
    granularity_ = granularity;
}

void BaseStream::SetSearchSensitivity(double sensitivity)
{
    if (outOfRange(sensitivity)) throw VideoException(QX_VIDEO_E_INVALID_SENSITIVITY);
    sensitivity_ = sensitivity;
}

void BaseStream::SetFaceDetectionMode(int mode)
{
    // Guarded because AnalyzeOne reads the mode together with detection_data_ under the same lock.
    std::lock_guard<std::mutex> hold(stream_lock_);
    detection_mode_ = mode;
}

int BaseStream::FaceDetectionMode()
{
    std::lock_guard<std::mutex> hold(stream_lock_);
    return detection_mode_;
}

void BaseStream::ResetAlgorithms()
{
    std::shared_ptr<AutocaptureAlgorithm> algorithm = Algorithm();
    if (algorithm) algorithm->Reset();
}

// AnalyzeOne drops every frame stamped with an earlier value than this counter.
void BaseStream::BeginEpoch() { epoch_->fetch_add(1); }

void BaseStream::WaitForAnalysisIdle()
{
    // On the analysis thread itself the wait would never end, because only that thread clears
    // analysing_.
    if (thread_.get_id() != std::this_thread::get_id()) {
        std::unique_lock<std::mutex> hold(idle_lock_);
        idle_.wait(hold, [this] { return !analysing_; });
    }
    // The frame just finished may have been handed to the algorithm.
    if (std::shared_ptr<AutocaptureAlgorithm> algorithm = Algorithm()) algorithm->WaitForIdle();
}

void BaseStream::ResetDetectionData()
{
    std::lock_guard<std::mutex> hold(stream_lock_);
    detection_data_.clear();
}

void BaseStream::ResetTimer()
{
    stopwatch_.Start();
    // With -1 stored, a first preview frame at timestamp 0 passes the order check, since 0 > -1.
    last_timestamp_ = -1;
    frame_counter_ = 0;
}

void BaseStream::DreVantCreation()
{
    EngineThreadScope scope;
    while (!stop_) {
        std::shared_ptr<Frame> frame;
        // Read blocks until a frame arrives or Wakeup is called; it may return no frame.
        frame_buffer_->Read(frame);
        if (stop_) {
            // A frame read just as the stream stops is still reported done, so no intake waits on
            // it.
            if (frame) FrameDone(frame->sequence);
            break;
        }
        if (!frame) continue;
        {
            std::lock_guard<std::mutex> hold(idle_lock_);
            // Setting the flag under idle_lock_ keeps WaitForAnalysisIdle from reading it halfway
            // through a change.
            analysing_ = true;
        }
        bool handedOn = false;
        try {
            handedOn = AnalyzeOne(frame);
        } catch (...) {
            try {
                LoggingUtil::WriteCurrentException(kTag, "DreVantCreation");
            } catch (...) {}
        }
        {
            std::lock_guard<std::mutex> hold(idle_lock_);
            analysing_ = false;
        }
        idle_.notify_all();
        // A frame that was handed on is reported later, by whoever drops it.
        if (!handedOn) FrameDone(frame->sequence);
    }
}

bool BaseStream::AnalyzeOne(const std::shared_ptr<Frame>& frame)
{
    // 0. A frame taken in before the last preview start or end goes nowhere.
    if (frame->epoch != Epoch()) return false;
    // 1. Preview frames must come in time order (a time that is not a number passes).
    if (frame->preview && frame->timestamp <= last_timestamp_.load()) {
        logError(std::string("Timestamp Error with ") + "Preview" + " Frame");
        return false;
    }
    // 2. Frame rate, counted over all streams.
    const int64_t now = monotonicNs();
    // Only the first frame since the process started sets start here; later windows restart at the
    // reset below.
    if (!start_timer.exchange(true)) start = now;
    end = now;
    const int counted = ++fps;
    // 1000000000 ns is one second. Example: 31 frames counted when more than a second has passed
    // since start gives the log line "31 per second".
    if (now - start.load() > 1000000000) {
        if (LoggingUtil::Enabled(kTag, LOG_INFO))
            LoggingUtil::Write(LOG_INFO, kTag, "Drevant Processing : " + std::to_string(counted) + " per second");
        fps = 0;
        start = monotonicNs();
    }
    // Capture frames store their timestamp too, so they also raise the bar for the next preview
    // frame.
    last_timestamp_ = frame->timestamp;

    // 3. The frame into a new face-quality engine.
    HandleGuard handle{qx_drevant_create()};
    const ByteVectorPtr& image = frame->preview ? frame->preview_image : frame->capture_image;
    int width = frame->preview ? preview_width_ : capture_width_;
    int height = frame->preview ? preview_height_ : capture_height_;
    const int rotation = rotation_;
    // At 90 or 270 degrees the dimensions swap. For example, a 640x480 preview becomes width 480
    // and height 640.
    if (rotation == 90 || rotation == 270) std::swap(width, height);
    // This check also keeps the stride division below from dividing by zero.
    if (width <= 0 || height <= 0) {
        logError("Drevant Creation Error - Height/width was not set to a non-zero integer");
        return false;
    }
    const size_t size = image ? image->size() : 0;
    // Bytes per row come from the buffer size. Example: 480x640 RGB24 is 921600 bytes, and 921600
    // / 640 = 1440 = 480 * 3. A missing image gives size 0 and stride 0.
    const unsigned stride = unsigned(size / size_t(height));
    if (qx_drevant_set_image_raw(handle.handle, image ? image->data() : nullptr, size, QX_DREVANT_COLOR_FORMAT_RGB24,
                                 unsigned(width), unsigned(height), stride, 0.0) < 0) {
        // The error is read before the guard destroys the engine on return.
        logError("Drevant Creation Error - Set Image : " + std::to_string(qx_drevant_get_last_error(handle.handle)));
        return false;
    }

    // 4. Detection settings; a setting never set keeps the engine's default.
    const double minimum = minimum_size_, maximum = maximum_size_;
    // -255 is the never-set default. SetSearchSize stores both bounds together, so the minimum
    // alone decides whether both are applied.
    if (minimum != -255) qx_drevant_set_face_detection_size(handle.handle, minimum, maximum);
    const double sensitivity = sensitivity_;
    if (sensitivity != -255) qx_drevant_set_face_detection_sensitivity(handle.handle, sensitivity);
    const double granularity = granularity_;
    if (granularity != -255) qx_drevant_set_face_detection_granularity(handle.handle, granularity);

    // 5. Faces; in a locked mode the previous frame's faces are tracked.
    {
        std::lock_guard<std::mutex> hold(stream_lock_);
        bool locked = false;
        const int mode = drevantMode(detection_mode_, &locked);
        qx_drevant_set_face_detection_mode(handle.handle, static_cast<qx_drevant_face_detection_mode_t>(mode));
        // Tracking data is fed in only in locked modes, and only when an earlier frame left some.
        if (locked && !detection_data_.empty())
            qx_drevant_set_face_detection_data(handle.handle, detection_data_.data(), detection_data_.size());
        // On failure the lock and the guard are released as the function returns.
        if (qx_drevant_get_face_count(handle.handle) < 0) return false;
        if (locked) {
            size_t count = 0;
            const unsigned char* data = qx_drevant_get_face_detection_data(handle.handle, &count);
            // Stored for the next frame; an empty result clears the data, so stale faces are never
            // fed in again.
            if (data && count > 0)
                detection_data_.assign(data, data + count);
            else
                detection_data_.clear();
        }
    }

    // 6. An independent copy for the results; the first engine for the algorithms.
    HandleGuard copy{qx_drevant_copy(handle.handle)};
    if (!copy.handle) {
        logError("Drevant Creation Error - Copy : " + std::to_string(qx_drevant_get_last_error(handle.handle)));
        return false;
    }
    const int previewWidth = preview_width_, captureWidth = capture_width_;
    // Example: capture width 1920 and preview width 640 give 3.0. A preview width of 0 gives 1.0
    // instead of dividing by zero.
    const double scale = previewWidth > 0 ? double(captureWidth) / double(previewWidth) : 1.0;
    // The counter is read once so both wrappers carry the same number. It advances only for frames
    // that get this far.
    const int counter = frame_counter_;
    auto first = std::make_shared<DreVantWrapper>(handle.release(), frame->timestamp, counter, scale, frame->preview,
                                                  width, height, frame->frame_number);
    auto second = std::make_shared<DreVantWrapper>(copy.release(), frame->timestamp, counter, scale, frame->preview,
                                                   width, height, frame->frame_number);
    // Only the algorithm's wrapper gets the capture image.
    first->set_capture_image(frame->capture_image);
    // Both wrappers carry the same frame sequence and analysis id.
    const uint64_t id = next_analysis_id_++;
    first->set_ids(frame->sequence, id);
    second->set_ids(frame->sequence, id);
    first->set_epoch(frame->epoch);
    second->set_epoch(frame->epoch);
    frame_counter_ = counter + 1;

    std::shared_ptr<AutocaptureAlgorithm> algorithm = Algorithm();
    if (algorithm) algorithm->Offer(first);
    // A wrapper pushed out by this write will never reach ResultsDoneCallback, so it is reported
    // done. This frame's own done report is left to the later stages, hence the true.
    std::shared_ptr<DreVantWrapper> dropped = results_->Write(second);
    if (dropped) FrameDone(dropped->sequence());
    return true;
}

}  // namespace VideoApi
}  // namespace Quelix
