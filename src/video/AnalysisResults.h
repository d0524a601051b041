// Quelix::VideoApi::AnalysisResults: the results of one analysed frame, the
// object behind a results handle (its address is the handle). It owns the
// frame's face-quality handle and destroys it when it goes.
//
// Thread safety: written by the results thread before delivery (the writers'
// findings), read afterwards by whoever holds the handle; the object itself
// has no lock. A feedback list handed out is never changed again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ByteBuffer.h"
#include "qx_drevant.h"
#include "qx_video_types.h"

namespace Quelix {
namespace VideoApi {

class CallbackInfo;

typedef std::vector<qx_video_autocapture_feedback_t> FeedbackList;
typedef std::shared_ptr<FeedbackList> FeedbackListPtr;

class AnalysisResults {
public:
    AnalysisResults(qx_drevant_t* handle, bool preview, int frameCounter, int frameNumber, double timestamp);
    ~AnalysisResults();
    AnalysisResults(const AnalysisResults&) = delete;
    AnalysisResults& operator=(const AnalysisResults&) = delete;

    qx_drevant_t* drevant() const { return handle_; }
    bool preview() const { return preview_; }
    int frame_counter() const { return frame_counter_; }
    int frame_number() const { return frame_number_; }
    double timestamp() const { return timestamp_; }

    // 1: capture now.
    int autocapture_status() const { return autocapture_status_; }
    ByteVectorPtr best_image() const { return best_image_; }
    FeedbackListPtr feedback() const { return feedback_; }
    // Frame counter of the frame whose analysis the findings come from; -1 when
    // no writer wrote.
    int findings_counter() const { return findings_counter_; }
    // Written by the writers.
    void SetFindings(int status, const FeedbackListPtr& feedback, const ByteVectorPtr& bestImage, int findingsCounter);

    // The synchronous intake waiting for this frame (0: none) and the stream's
    // running number of the frame.
    uint64_t sequence() const { return sequence_; }
    uint64_t analysis_id() const { return analysis_id_; }
    void set_ids(uint64_t sequence, uint64_t analysisId)
    {
        sequence_ = sequence;
        analysis_id_ = analysisId;
    }
    // The stream's preview epoch of the frame (DreVantWrapper::epoch).
    uint64_t epoch() const { return epoch_; }
    void set_epoch(uint64_t epoch) { epoch_ = epoch; }
    // Set when the preview ended or began anew while these results were being
    // delivered: they are of a preview that is over.
    bool stale() const { return stale_.load(); }
    void MarkStale() { stale_.store(true); }
    // The link to the engine that keeps the results handle; results are ended
    // through it.
    std::shared_ptr<CallbackInfo> origin() const { return origin_; }
    void set_origin(const std::shared_ptr<CallbackInfo>& origin) { origin_ = origin; }

private:
    qx_drevant_t* handle_;
    bool preview_;
    int frame_counter_;
    int frame_number_;
    double timestamp_;
    int autocapture_status_ = 0;
    ByteVectorPtr best_image_;
    FeedbackListPtr feedback_;
    int findings_counter_ = -1;
    uint64_t sequence_ = 0;
    uint64_t analysis_id_ = 0;
    uint64_t epoch_ = 0;
    std::atomic<bool> stale_{false};
    std::shared_ptr<CallbackInfo> origin_;
};

typedef std::shared_ptr<AnalysisResults> AnalysisResultsPtr;

}  // namespace VideoApi
}  // namespace Quelix
