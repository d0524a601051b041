// The result of one liveness algorithm: which algorithm, how its score is judged
// against a threshold, whether it may be fused, its score, the request flags and
// its feedback codes. Travels as one JSON object of a liveness request:
//   {"name": "B2", "score": 12.5, "do_not_fuse": false, "continue_analysis": true}
//
// A plain value type without a lock: one thread uses a record at a time.
#pragma once

#include "qx_video_types.h"

#include <json/value.h>

#include <vector>

namespace Quelix {
namespace VideoApi {

class AlgorithmData {
public:
    // Comparison kinds.
    static constexpr int kLivenessScore = 1;  // live when score >= threshold
    static constexpr int kSpoofScore = 2;     // live when score < threshold

    AlgorithmData() = default;

    // Reads one algorithm object.
    //   "name" (required): an algorithm name; missing or null throws
    //     QuelixException -3; a name that is not an algorithm throws
    //     QuelixException 400 with an error JSON text (code -6); the names M0 to
    //     M9 throw std::runtime_error("Unknown Algorithm"); an array or object
    //     throws the JSON library's error.
    //   "score": a number, at most 100 (above: QuelixException 400); anything
    //     else leaves -1 (no score).
    //   "do_not_fuse": a boolean; anything else counts as false.
    //   "continue_analysis": read only when a "score" member exists (else true);
    //     a non-boolean counts as false.
    static AlgorithmData Deserialize(Json::Value value);

    // {"name", "score", "do_not_fuse", "feedback"}; the feedback names are written
    // only while the score is negative. A code without a name throws
    // std::out_of_range.
    Json::Value Serialize() const;

    // The score judged against the threshold set last; throws std::runtime_error
    // for a negative score.
    bool IsLive() const;

    void set_score(double score) { score_ = score; }
    // Never below the algorithm's minimum threshold (60 for D2, else 0).
    void set_threshold(double threshold)
    {
        threshold_ = minimum_threshold_ < threshold ? threshold : minimum_threshold_;
    }
    void AddExtraData(double value) { extra_data_.push_back(value); }
    void AddFeedback(qx_video_detection_feedback_t code) { feedback_.push_back(code); }

    // Records order by algorithm code.
    bool operator<(const AlgorithmData& other) const { return algorithm_ < other.algorithm_; }

    qx_video_algorithm_t algorithm() const { return algorithm_; }
    int comparison() const { return comparison_; }
    bool fusable() const { return fusable_; }
    double threshold() const { return threshold_; }
    double score() const { return score_; }
    bool fuse() const { return fuse_; }
    bool continue_analysis() const { return continue_analysis_; }
    double minimum_threshold() const { return minimum_threshold_; }
    const std::vector<qx_video_detection_feedback_t>& feedback() const { return feedback_; }
    const std::vector<double>& extra_data() const { return extra_data_; }

private:
    qx_video_algorithm_t algorithm_ = QX_VIDEO_ALGORITHM_B2;
    int comparison_ = kSpoofScore;
    bool fusable_ = true;
    double threshold_ = 0;
    double score_ = -1;
    bool fuse_ = true;
    bool continue_analysis_ = true;
    double minimum_threshold_ = 0;
    std::vector<qx_video_detection_feedback_t> feedback_;
    std::vector<double> extra_data_;
};

}  // namespace VideoApi
}  // namespace Quelix
