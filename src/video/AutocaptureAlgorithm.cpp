/*
 * Turns each analysed preview frame into autocapture feedback and a capture decision.
 * AnalyzeFrame, on the analysis thread under the algorithm lock, requires exactly one face, lets
 * GenerateFeedback map the profile's metric states to feedback values, and counts compliant frames
 * while tolerating a limited run of failing ones; two stopwatches time the evaluation and the
 * compliance stretch. SetResultsData stores the findings under the results lock, and WriteResults
 * copies them into an AnalysisResults.
 */
#include "video/AutocaptureAlgorithm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "video/VideoException.h"

namespace Quelix {
namespace VideoApi {

namespace {

// States as FaceGetMetricState returns them; only the three fail states produce feedback.
enum Status { kUndetermined = 0, kOk = 1, kFailLow = 2, kFailHigh = 3, kFailValue = 4 };
// Constraint selectors for GetProfileMetricValue; their difference gives the range tested against
// 0.011 in GenerateFeedback.
constexpr int kConstraintMin = 2;
constexpr int kConstraintMax = 3;

qx_drevant_metric_t M(int metric) { return static_cast<qx_drevant_metric_t>(metric); }

// A double taken to a 64-bit integer the way a cast truncates, kept in range
// (not a number counts as 0).
int64_t truncated(double v)
{
    // Clamping to plus or minus 9.0e15 keeps the value inside the int64 range before the cast:
    // 1e20 gives 9000000000000000, 3.7 gives 3, -3.7 gives -3.
    if (std::isnan(v)) return 0;
    const double limit = 9.0e15;
    if (v > limit) return int64_t(limit);
    if (v < -limit) return -int64_t(limit);
    return static_cast<int64_t>(v);
}

// Rounds up before truncating: 2.1 gives 3, -2.9 gives -2.
int64_t ceiled(double v) { return truncated(std::isnan(v) ? 0 : std::ceil(v)); }

// A temporary face-quality handle for profile calls that need one.
class TemporaryHandle {
public:
    // Profile calls take a handle although the algorithm keeps none of its own; this one lives for
    // the enclosing scope and is destroyed even when a call throws.
    TemporaryHandle() : handle_(qx_drevant_create()) {}
    ~TemporaryHandle()
    {
        if (handle_) qx_drevant_destroy(handle_);
    }
    TemporaryHandle(const TemporaryHandle&) = delete;
    TemporaryHandle& operator=(const TemporaryHandle&) = delete;
    qx_drevant_t* get() const { return handle_; }

private:
    qx_drevant_t* handle_;
};

}  // namespace

// Leaves both stopwatches stopped, the state AnalyzeFrame tests with IsStopped before starting
// them.
AutocaptureAlgorithm::AutocaptureAlgorithm()
{
    evaluation_stopwatch_.Start();
    evaluation_stopwatch_.Stop();
    compliance_stopwatch_.Start();
    compliance_stopwatch_.Stop();
}

AutocaptureAlgorithm::~AutocaptureAlgorithm()
{
    // The analysis thread uses the profile and the counts: it ends first.
    StopThread();
    // The profile is destroyed only after the thread is joined, through a temporary handle.
    if (profile_) {
        TemporaryHandle temporary;
        qx_drevant_profile_destroy(temporary.get(), profile_);
    }
}

void AutocaptureAlgorithm::SetMode(int mode)
{
    {
        std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
        // Without a profile, code 133 is thrown and the mode stays. Enable is called after this
        // lock is released because the analysis thread holds the enable lock while taking this
        // one.
        if (!profile_) throw VideoException(133);
        mode_ = mode;
    }
    // Only ON and OBSERVER enable analysis; any other mode disables it.
    Enable(mode == QX_VIDEO_AUTOCAPTURE_MODE_ON || mode == QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
}

void AutocaptureAlgorithm::SetProfile(const ByteVectorPtr& profileXml)
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    TemporaryHandle temporary;
    // A null or empty buffer is read as no text with size 0.
    const char* text = profileXml && !profileXml->empty() ? reinterpret_cast<const char*>(profileXml->data()) : nullptr;
    const size_t size = text ? profileXml->size() : 0;
    qx_drevant_profile_t* fresh = qx_drevant_read_persisting_profile(temporary.get(), text, size);
    // On library error 802 any returned profile is destroyed and code 132 thrown; otherwise a null
    // profile gives 114. Either way the current profile stays, and it is destroyed only once its
    // replacement exists.
    if (qx_drevant_get_last_error(temporary.get()) == 802) {
        if (fresh) qx_drevant_profile_destroy(temporary.get(), fresh);
        throw VideoException(132);
    }
    if (!fresh) throw VideoException(114);
    if (profile_) qx_drevant_profile_destroy(temporary.get(), profile_);
    profile_ = fresh;
}

void AutocaptureAlgorithm::SetGoodFrames(int value)
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    if (value <= 0) throw VideoException(115);
    frame_count_ = value;
}

void AutocaptureAlgorithm::SetLenientFrames(int value)
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    // Checked against the good-frame count at call time: with 5 good frames, 1 to 4 are accepted.
    if (value < 1 || value >= frame_count_) throw VideoException(157);
    lenient_count_ = value;
}

void AutocaptureAlgorithm::SetMinimumEvaluationTime(double seconds)
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    // Rejects NaN, infinities and negatives; zero is accepted.
    if (!std::isfinite(seconds) || seconds < 0) throw VideoException(116);
    minimum_evaluation_time_ = seconds;
}

void AutocaptureAlgorithm::SetMinimumComplianceTime(double seconds)
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    if (!std::isfinite(seconds) || seconds < 0) throw VideoException(116);
    minimum_compliance_time_ = seconds;
}

void AutocaptureAlgorithm::Reset()
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    // Algorithm lock first, then results lock, the order AnalyzeFrame follows through
    // SetResultsData. The empty feedback list set here is reported as OFF by WriteResults.
    std::lock_guard<std::mutex> results(results_lock_);
    evaluation_stopwatch_.Stop();
    compliance_stopwatch_.Stop();
    good_count_ = 0;
    lenient_counter_ = 0;
    feedback_ = std::make_shared<FeedbackList>();
    autocapture_status_ = 0;
    best_score_ = 0;
    best_image_.reset();
    findings_counter_ = -1;
}

void AutocaptureAlgorithm::AnalyzeFrame(const std::shared_ptr<DreVantWrapper>& wrapper)
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    FeedbackListPtr feedback = std::make_shared<FeedbackList>();
    {
        TemporaryHandle temporary;
        // The profile's scale follows each frame before any metric of it is read.
        qx_drevant_profile_set_scale(temporary.get(), profile_, wrapper->scale());
    }
    const int faces = wrapper->GetFaceCount();
    // Zero or several faces, or a null from GetFace, make the frame count as failing below.
    qx_drevant_face_t* face = faces == 1 ? wrapper->GetFace(0) : nullptr;
    double score = 0;
    int capture = 0;
    if (face) {
        if (evaluation_stopwatch_.IsStopped()) evaluation_stopwatch_.Start();
        GenerateFeedback(*wrapper, face, *feedback);
        // An empty list means no check failed: the frame is compliant, scores against the profile
        // and keeps or starts the compliance timer.
        if (feedback->empty()) {
            ++good_count_;
            feedback->push_back(QX_VIDEO_AUTOCAPTURE_FEEDBACK_COMPLIANT_IMAGE);
            score = wrapper->FaceGetComplianceScore(face, profile_);
            if (compliance_stopwatch_.IsStopped()) compliance_stopwatch_.Start();
        } else if (lenient_counter_ > lenient_count_) {
            compliance_stopwatch_.Stop();
            good_count_ = 0;
            lenient_counter_ = 0;
        } else {
            ++lenient_counter_;
            if (compliance_stopwatch_.IsStopped()) compliance_stopwatch_.Start();
        }
        // Both times must be strictly exceeded: with 3 good frames and minimums of 1 s, the third
        // counted frame signals capture only when each stopwatch shows more than 1 s. A tolerated
        // failing frame can signal it too, next to its failure feedback.
        if (good_count_ >= frame_count_ && evaluation_stopwatch_.Elapsed() > minimum_evaluation_time_ &&
            compliance_stopwatch_.Elapsed() > minimum_compliance_time_) {
            feedback->push_back(QX_VIDEO_AUTOCAPTURE_FEEDBACK_CAPTURE_IMAGE);
            // OBSERVER mode gets the capture feedback but status 0.
            capture = mode_ == QX_VIDEO_AUTOCAPTURE_MODE_ON ? 1 : 0;
        }
        wrapper->DestroyFace(face);
    } else {
        // No face, several faces, or a face the engine could not hand out.
        const int before = lenient_counter_++;
        if (before >= lenient_count_) {
            good_count_ = 0;
            lenient_counter_ = 0;
            evaluation_stopwatch_.Stop();
            compliance_stopwatch_.Stop();
        }
        feedback->push_back(faces > 1 ? QX_VIDEO_AUTOCAPTURE_FEEDBACK_MULTIPLE_FACES_DETECTED
                                      : QX_VIDEO_AUTOCAPTURE_FEEDBACK_NO_FACE_DETECTED);
    }
    // score stays 0 unless the frame was compliant.
    SetResultsData(capture, feedback, score, wrapper->capture_image(), wrapper->frame_counter());
}

void AutocaptureAlgorithm::SetResultsData(int captureFlag, const FeedbackListPtr& feedback, double score,
                                          const ByteVectorPtr& image, int frameCounter)
{
    std::lock_guard<std::mutex> hold(results_lock_);
    autocapture_status_ = captureFlag;
    feedback_ = feedback;
    findings_counter_ = frameCounter;
    // An equal or higher score replaces the best image, so ties keep the newer frame; a lower
    // score of 0 clears it. With best 0.8, a compliant 0.6 leaves it and a failing frame drops it;
    // with best 0, even a failing frame's image is stored.
    if (best_score_ <= score) {
        best_score_ = score;
        best_image_ = image;
    } else if (score == 0) {
        best_score_ = 0;
        best_image_.reset();
    }
}

void AutocaptureAlgorithm::WriteResults(AnalysisResults& results)
{
    std::lock_guard<std::mutex> hold(results_lock_);
    // A list left empty by Reset is filled with OFF, so results carry at least one feedback entry.
    if (!feedback_) feedback_ = std::make_shared<FeedbackList>();
    if (feedback_->empty()) feedback_->push_back(QX_VIDEO_AUTOCAPTURE_FEEDBACK_OFF);
    results.SetFindings(autocapture_status_, feedback_, best_image_, findings_counter_);
}

void AutocaptureAlgorithm::GenerateFeedback(DreVantWrapper& wrapper, qx_drevant_face_t* face, FeedbackList& feedback)
{
    // The metric list is read once; listed gates checks for metrics a profile may leave out, while
    // the other checks query their state unconditionally. Entries follow the order of the checks.
    const std::vector<qx_drevant_metric_t> metrics = wrapper.GetProfileMetrics(profile_);
    auto listed = [&](int metric) { return std::find(metrics.begin(), metrics.end(), M(metric)) != metrics.end(); };
    auto status = [&](int metric) { return int(wrapper.FaceGetMetricState(face, profile_, M(metric))); };
    auto failed = [&](int metric) {
        const int s = status(metric);
        return s == kFailLow || s == kFailHigh || s == kFailValue;
    };
    auto add = [&](qx_video_autocapture_feedback_t value) { feedback.push_back(value); };

    if (status(1) == kFailLow || status(2) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_IMAGE_RESOLUTION_TOO_LOW);
    if (status(4) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_FAR);
    if (status(9) == kFailHigh || status(8) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_CLOSE);
    // A range wider than 0.011 uses the engine's left or right state; otherwise placement is
    // computed from the face landmarks.
    if (listed(6)) {
        const double range = wrapper.GetProfileMetricValue(profile_, M(6), kConstraintMax) -
                             wrapper.GetProfileMetricValue(profile_, M(6), kConstraintMin);
        if (range > 0.011) {
            const int s = status(6);
            if (s == kFailLow)
                add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_LEFT);
            else if (s == kFailHigh)
                add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_RIGHT);
        } else {
            // A tightly centred profile: the narrowest image the profile demands
            // must fit into the frame centred on the eyes.
            const float e0 = wrapper.GetFaceFeatureLocation(face, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER).x;
            const float e1 = wrapper.GetFaceFeatureLocation(face, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER).x;
            const float s4 = wrapper.GetFaceFeatureLocation(face, QX_DREVANT_FACE_FEATURE_LEFT_SIDE).x;
            const float s5 = wrapper.GetFaceFeatureLocation(face, QX_DREVANT_FACE_FEATURE_RIGHT_SIDE).x;
            const int64_t head = std::llabs(truncated(s4 - s5));
            // Example: sides 100 apart, metric-8 bounds 1.5 and 2.2, metric-1 minimum 300, width
            // 640, eyes centred at 200: required is max(100×2, 300) = 300, available is min(100×2,
            // 2×min(200, 440)) = 200, so FACE_ON_LEFT is added since 200 < 320.
            const int64_t required =
                std::max(head * ceiled(wrapper.GetProfileMetricValue(profile_, M(8), kConstraintMin)),
                         truncated(wrapper.GetProfileMetricValue(profile_, M(1), kConstraintMin)));
            const float middle = (e0 + e1) * 0.5f;
            // The face's metric-1 score, rounded up, serves as the frame width.
            const int64_t width = ceiled(wrapper.GetFaceMetricScore(face, M(1)));
            const int64_t mi = truncated(middle);
            const int64_t available =
                std::min(head * truncated(wrapper.GetProfileMetricValue(profile_, M(8), kConstraintMax)),
                         2 * std::min(mi, width - mi));
            if (required > available)
                add(middle < float(width / 2) ? QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_LEFT
                                              : QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_RIGHT);
        }
    }
    if (status(5) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_LOW);
    if (status(5) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_HIGH);
    if (failed(10) || failed(11)) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_INVALID_POSE);
    if (listed(19) && status(19) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_MUCH_BLUR);
    if (listed(20) && status(20) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_MUCH_BLUR);
    if (listed(51) && status(51) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_CLUTTERED);
    if (listed(50) && status(50) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_CLUTTERED);
    if (listed(17)) {
        const int s = status(17);
        if (s == kFailHigh)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_SMILE_PRESENT);
        else if (s == kFailLow)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_SMILE_ABSENT);
    }
    if (listed(38) && status(38) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FOREHEAD_COVERING);
    if (listed(12) && status(12) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACIAL_SHADOWING);
    if (listed(18) && status(18) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACIAL_SHADOWING);
    bool eyes = false;
    // Each eye gives one entry, CLOSED when its metric 30 or 34 fails high and OBSTRUCTED
    // otherwise; any eye finding suppresses the red-eye and gaze checks.
    if (status(31) == kFailLow || status(28) == kFailHigh || status(29) == kFailHigh || status(30) == kFailHigh) {
        add(status(30) == kFailHigh ? QX_VIDEO_AUTOCAPTURE_FEEDBACK_RIGHT_EYE_CLOSED
                                    : QX_VIDEO_AUTOCAPTURE_FEEDBACK_RIGHT_EYE_OBSTRUCTED);
        eyes = true;
    }
    if (status(35) == kFailLow || status(32) == kFailHigh || status(33) == kFailHigh || status(34) == kFailHigh) {
        add(status(34) == kFailHigh ? QX_VIDEO_AUTOCAPTURE_FEEDBACK_LEFT_EYE_CLOSED
                                    : QX_VIDEO_AUTOCAPTURE_FEEDBACK_LEFT_EYE_OBSTRUCTED);
        eyes = true;
    }
    if (!eyes) {
        if (status(37) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_RED_EYE);
        if (status(36) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_OFF_ANGLE_GAZE);
    }
    if (status(24) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_GLASSES_PRESENT);
    if (status(24) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_GLASSES_ABSENT);
    if (status(27) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_HEAVY_FRAMES);
    if (status(26) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_GLARE);
    if (status(25) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_DARK_GLASSES);
    // Insufficient lighting is reported only while metric 16 does not fail high; a high failure of
    // 14 or 16 reports too bright instead.
    if (status(16) != kFailHigh &&
        (status(14) == kFailLow || status(13) == kFailLow || status(15) == kFailLow || status(23) == kFailLow))
        add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_INSUFFICIENT_LIGHTING);
    if (status(14) == kFailHigh || status(16) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_LIGHT_TOO_BRIGHT);
    if (listed(21) && status(21) == kFailHigh) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_UNNATURAL_LIGHTING_COLOR);
    if (listed(53) && status(53) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_UNNATURAL_LIGHTING_COLOR);
    if (listed(49)) {
        const int s = status(49);
        if (s == kFailLow)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_DARK);
        else if (s == kFailHigh)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_BACKGROUND_TOO_BRIGHT);
    }
    if (listed(44) && status(44) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_GENDER_NOT_FEMALE);
    if (listed(45) && status(45) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_GENDER_NOT_MALE);
    if (listed(46) && status(46) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_RACE_NOT_WHITE);
    if (listed(47) && status(47) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_RACE_NOT_BLACK);
    if (listed(48) && status(48) == kFailLow) add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_RACE_NOT_ASIAN);
    if (listed(39)) {
        const int s = status(39);
        if (s == kFailHigh)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_OLD);
        else if (s == kFailLow)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_TOO_YOUNG);
    }
    if (listed(62)) {
        const int s = status(62);
        if (s == kFailHigh)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_MASK_PRESENT);
        else if (s == kFailLow)
            add(QX_VIDEO_AUTOCAPTURE_FEEDBACK_MASK_ABSENT);
    }
}

int AutocaptureAlgorithm::mode()
{
    // The accessors take the algorithm lock, so they wait for an analysis in progress.
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    return mode_;
}

int AutocaptureAlgorithm::good_frames()
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    return frame_count_;
}

int AutocaptureAlgorithm::lenient_frames()
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    return lenient_count_;
}

int AutocaptureAlgorithm::good_count()
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    return good_count_;
}

int AutocaptureAlgorithm::lenient_counter()
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    return lenient_counter_;
}

bool AutocaptureAlgorithm::has_profile()
{
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    return profile_ != nullptr;
}

qx_drevant_profile_t* AutocaptureAlgorithm::profile()
{
    // The profile stays owned here; it is destroyed when SetProfile replaces it or the algorithm
    // goes.
    std::lock_guard<std::recursive_mutex> hold(algorithm_lock_);
    return profile_;
}

}  // namespace VideoApi
}  // namespace Quelix
