// Quelix::VideoApi::AutocaptureAlgorithm: judges the single face of each
// analysed preview frame against an autocapture profile, names what is wrong
// with it (autocapture feedback), counts compliant and tolerated frames, times
// how long the face has been evaluated and compliant, decides when to capture
// and keeps the image of the best recent frame for the capture.
//
// Defaults: mode OFF, N = 3 compliant frames, L = 0 tolerated frames, both
// minimum times 0, no profile. The setters take the algorithm lock, so a
// setting changes between frames, never during one frame's analysis.
// Failures are VideoException with the codes named at each setter.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/ByteBuffer.h"
#include "qx_drevant.h"
#include "qx_video_types.h"
#include "video/AlgorithmBase.h"
#include "video/Stopwatch.h"

namespace Quelix {
namespace VideoApi {

class AutocaptureAlgorithm : public AlgorithmBase {
public:
    AutocaptureAlgorithm();
    ~AutocaptureAlgorithm() override;

    // No profile: 133. Otherwise stores the mode (any value) and enables the
    // algorithm for ON and OBSERVER, disables it otherwise.
    void SetMode(int mode);
    // Quality-profile XML; 132 when the face-quality engine has no classifier
    // data, 114 when the text is not a valid profile (the old profile stays).
    void SetProfile(const ByteVectorPtr& profileXml);
    // value <= 0: 115.
    void SetGoodFrames(int value);
    // value < 1 or value >= N: 157.
    void SetLenientFrames(int value);
    // Not finite: 116; negative: 116.
    void SetMinimumEvaluationTime(double seconds);
    void SetMinimumComplianceTime(double seconds);

    void Reset() override;
    void AnalyzeFrame(const std::shared_ptr<DreVantWrapper>& wrapper) override;
    void WriteResults(AnalysisResults& results) override;

    // The feedback rules: appends the reasons why the face does not meet the
    // profile.
    void GenerateFeedback(DreVantWrapper& wrapper, qx_drevant_face_t* face, FeedbackList& feedback);
    void SetResultsData(int captureFlag, const FeedbackListPtr& feedback, double score, const ByteVectorPtr& image,
                        int frameCounter);

    // Readers for the engine's tests and diagnostics.
    int mode();
    int good_frames();
    int lenient_frames();
    int good_count();
    int lenient_counter();
    bool has_profile();
    qx_drevant_profile_t* profile();

private:
    std::recursive_mutex algorithm_lock_;
    int mode_ = QX_VIDEO_AUTOCAPTURE_MODE_OFF;
    qx_drevant_profile_t* profile_ = nullptr;
    int frame_count_ = 3;
    int good_count_ = 0;
    int lenient_count_ = 0;
    int lenient_counter_ = 0;
    double minimum_evaluation_time_ = 0;
    Stopwatch evaluation_stopwatch_;
    double minimum_compliance_time_ = 0;
    Stopwatch compliance_stopwatch_;
    // Guarded by the results lock.
    FeedbackListPtr feedback_;
    int autocapture_status_ = 0;
    double best_score_ = 0;
    ByteVectorPtr best_image_;
    int findings_counter_ = -1;
};

}  // namespace VideoApi
}  // namespace Quelix
