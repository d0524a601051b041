/*
 * Turns a JSON algorithm request into an AlgorithmData and back, and decides liveness from its
 * score. Deserialize looks the name up in the algorithm map, then sets the comparison kind,
 * fusability and minimum threshold by algorithm. It then reads the score and the do-not-fuse and
 * continue-analysis flags. Unknown names and scores over 100 throw a 400 exception whose text is a
 * JSON error with code -6.
 */
#include "scoring/AlgorithmData.h"

#include "core/Exceptions.h"
#include "core/JsonUtil.h"
#include "scoring/DrevantRestCommon.h"
#include "scoring/JsonError.h"

#include <stdexcept>

namespace Quelix {
namespace VideoApi {
namespace {

// The code inside the error JSON text of a refused request.
constexpr int kRequestErrorCode = -6;
// The exception code of a refused request.
constexpr int kRequestExceptionCode = 400;

}  // namespace

AlgorithmData AlgorithmData::Deserialize(Json::Value value)
{
    AlgorithmData record;
    const std::string name = JsonUtil::GetString(value, kNameField);

    try {
        // The map's right view goes from name to algorithm. An unknown name throws from at, and
        // any exception here becomes the 400 request error.
        record.algorithm_ = algorithm_map().right.at(name);
    } catch (...) {
        throw QuelixException(kRequestExceptionCode,
                              ToJsonError(kRequestErrorCode, "Invalid algorithm name " + name + " specified."));
    }

    const int code = record.algorithm_;
    // The N1 to N9_W test is a range over enumerator values, so it takes in every algorithm whose
    // code lies between them.
    if (code == QX_VIDEO_ALGORITHM_B2 || code == QX_VIDEO_ALGORITHM_E1 ||
        (code >= QX_VIDEO_ALGORITHM_N1 && code <= QX_VIDEO_ALGORITHM_N9_W)) {
        record.comparison_ = kSpoofScore;
        record.fusable_ = true;
        record.minimum_threshold_ = 0;
    } else if (code == QX_VIDEO_ALGORITHM_D2) {
        record.comparison_ = kSpoofScore;
        record.fusable_ = false;
        record.minimum_threshold_ = 60;
    } else if (code == QX_VIDEO_ALGORITHM_B3) {
        record.comparison_ = kLivenessScore;
        record.fusable_ = true;
        record.minimum_threshold_ = 0;
    } else {
        throw std::runtime_error("Unknown Algorithm");
    }

    // -1 stands for no score: IsLive throws on it, and Serialize lists feedback only then.
    record.score_ = -1;
    JsonUtil::GetDouble(value, kScoreField, false, record.score_);
    if (record.score_ > 100)
        throw QuelixException(
            kRequestExceptionCode,
            ToJsonError(kRequestErrorCode, std::string("\"") + kScoreField + "\" cannot be a greater than 100."));

    bool doNotFuse = false;
    JsonUtil::GetBool(value, kDoNotFuse, false, doNotFuse);
    record.fuse_ = !doNotFuse;

    // A request that brings its own score stops analysis unless its continue-analysis member is
    // true. A request without a score always goes on.
    if (value.isMember(kScoreField)) {
        record.continue_analysis_ = false;
        JsonUtil::GetBool(value, kContinueAnalysisField, false, record.continue_analysis_);
    } else {
        record.continue_analysis_ = true;
    }
    return record;
}

Json::Value AlgorithmData::Serialize() const
{
    Json::Value out(Json::objectValue);
    out[kNameField] = algorithm_map().left.at(algorithm_);
    out[kScoreField] = score_;
    out[kDoNotFuse] = !fuse_;
    Json::Value feedback(Json::arrayValue);
    if (score_ < 0)
        for (qx_video_detection_feedback_t code : feedback_) feedback.append(detection_feedback_map().left.at(code));
    out[kFeedbackField] = feedback;
    return out;
}

bool AlgorithmData::IsLive() const
{
    if (score_ < 0) throw std::runtime_error("Error Evaluating Score to Determine Liveness");
    // A liveness score is live at or above the threshold, and a spoof score below it. With a
    // threshold of 50, a score of 30 is live as a spoof score but not as a liveness score.
    if (comparison_ == kLivenessScore) return score_ >= threshold_;
    return score_ < threshold_;
}

}  // namespace VideoApi
}  // namespace Quelix
