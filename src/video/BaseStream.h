// Quelix::VideoApi::BaseStream: the frame-processing half of every camera. The
// camera puts frames into the stream's one-slot frame buffer; the stream's
// face-analysis thread loads each into a new face-quality engine, applies the
// detection settings, finds the faces and hands the analysed frame to its
// autocapture algorithm and, as an independent copy, to its results thread,
// which makes the frame's results and gives them to ResultsDoneCallback.
//
// Failures are VideoException with the codes named at each setter; a refused
// value changes nothing. The setters may be called from any thread; a new
// value takes effect with some next frame. The stream's threads are reused
// threads (core/ReusedThreads.h): stopping the stream parks them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ByteBuffer.h"
#include "core/ReusedThreads.h"
#include "qx_drevant.h"
#include "qx_video_types.h"
#include "video/AutocaptureAlgorithm.h"
#include "video/Frame.h"
#include "video/FrameBuffer.h"
#include "video/ResultsCreator.h"
#include "video/Stopwatch.h"

namespace Quelix {
namespace VideoApi {

class BaseStream {
public:
    // Starts the results thread and the face-analysis thread (the thread
    // library's error when it cannot).
    BaseStream();
    ~BaseStream();
    BaseStream(const BaseStream&) = delete;
    BaseStream& operator=(const BaseStream&) = delete;

    void SetCreateResultsCallback(ResultsCreator::CreateFunction create);
    // The algorithm is made on first use by each of the six autocapture setters.
    // Registers the algorithm as a results writer for ON and OBSERVER (after the
    // algorithm accepted the mode), removes it for OFF.
    void SetAutocaptureMode(int mode);
    void SetAutocaptureProfile(const ByteVectorPtr& profileXml);
    void SetAutocaptureFrameCount(unsigned count);
    void SetAutocaptureLenientFrameCount(unsigned count);
    void SetAutocaptureMinimumEvaluationTime(double seconds);
    void SetAutocaptureMinimumComplianceTime(double seconds);
    // Each value in (0, 1]: 118 minimum, 119 maximum, 120 maximum < minimum;
    // not finite: 116.
    void SetSearchSize(double minimum, double maximum);
    void SetSearchGranularity(double granularity);  // 122 (116 not finite)
    void SetSearchSensitivity(double sensitivity);  // 121 (116 not finite)
    void SetFaceDetectionMode(int mode);            // not checked here
    void ResetAlgorithms();
    // Stream time back to zero, last timestamp -1, frame counter 0.
    void ResetTimer();
    // The current preview epoch (see BeginEpoch).
    uint64_t Epoch() const { return epoch_->load(); }

    // Called on the results thread with every frame's finished results.
    virtual void ResultsDoneCallback(const AnalysisResultsPtr& results) = 0;
    // Told the sequence of every frame with a waiting synchronous intake that
    // ends without finished results (dropped on the way).
    virtual void FrameDone(uint64_t sequence);

    // For the engine's tests and diagnostics.
    std::shared_ptr<AutocaptureAlgorithm> Algorithm();
    int FaceDetectionMode();
    double SearchMinimum() const { return minimum_size_; }
    double SearchMaximum() const { return maximum_size_; }
    double SearchGranularity() const { return granularity_; }
    double SearchSensitivity() const { return sensitivity_; }
    int PreviewWidth() const { return preview_width_; }
    int PreviewHeight() const { return preview_height_; }
    int CaptureWidth() const { return capture_width_; }
    int CaptureHeight() const { return capture_height_; }
    int RotationAngle() const { return rotation_; }

protected:
    // Stops the face-analysis thread, the results thread and the algorithm's
    // thread, in this order. The most derived destructor calls it first, so
    // that no thread reaches a part of the camera that is already gone.
    void StopStream();
    // Writes a frame into the buffer (a dropped frame is reported done).
    void WriteFrame(std::shared_ptr<Frame>& frame);
    void ClearFrames();
    // Begins a new preview epoch (at every preview start and end): frames
    // taken in before are neither analysed nor counted by the algorithm, and
    // their results are not delivered.
    void BeginEpoch();
    // Returns once the frame the face-analysis thread works on, and the
    // algorithm's analysis under way, have ended (frames of an earlier epoch
    // handed over afterwards are dropped unanalysed).
    void WaitForAnalysisIdle();
    // Forgets the faces tracked from earlier frames (locked detection modes).
    void ResetDetectionData();
    double StreamTime() const { return stopwatch_.Elapsed(); }
    ResultsCreator& Results() { return *results_; }

    std::shared_ptr<Frame> pending_frame_;  // guarded by the camera's intake lock
    std::atomic<int> preview_width_{0};
    std::atomic<int> preview_height_{0};
    std::atomic<int> capture_width_{0};
    std::atomic<int> capture_height_{0};
    std::atomic<int> rotation_{0};

private:
    void DreVantCreation();
    // True when the frame was handed on.
    bool AnalyzeOne(const std::shared_ptr<Frame>& frame);
    std::shared_ptr<AutocaptureAlgorithm> AlgorithmOnFirstUse();

    std::atomic<bool> stop_{false};
    std::unique_ptr<FrameBuffer> frame_buffer_;
    std::atomic<double> minimum_size_{-255};
    std::atomic<double> maximum_size_{-255};
    std::atomic<double> granularity_{-255};
    std::atomic<double> sensitivity_{-255};
    std::mutex stream_lock_;
    int detection_mode_ = QX_VIDEO_FACE_DETECTION_MODE_DOMINANT_FACE_BY_SIZE;
    std::vector<uint8_t> detection_data_;
    std::mutex algorithm_lock_;
    std::shared_ptr<AutocaptureAlgorithm> algorithm_;
    Stopwatch stopwatch_;
    std::atomic<double> last_timestamp_{-1};
    std::atomic<int> frame_counter_{0};
    std::atomic<uint64_t> next_analysis_id_{1};
    // Shared with the algorithm, which skips frames of another epoch.
    std::shared_ptr<std::atomic<uint64_t>> epoch_ = std::make_shared<std::atomic<uint64_t>>(1);
    std::mutex idle_lock_;
    std::condition_variable idle_;
    bool analysing_ = false;  // guarded by idle_lock_
    std::unique_ptr<ResultsCreator> results_;
    ReusedThread thread_;
};

}  // namespace VideoApi
}  // namespace Quelix
