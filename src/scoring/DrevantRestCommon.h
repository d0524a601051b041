// The result vocabulary that the engines share: JSON member names, the
// enum-name maps of the video and face-quality enumerations, and the category of
// every face-quality metric.
//
// The member names are constant data. Each map is built on its first use (once,
// even when several threads ask for it together) and never changes afterwards,
// so any number of threads may read it at once. Nothing here runs while the
// library loads.
//
// Name maps are one-to-one and ordered on both sides:
//   map().left.at(value)  -> the upper-case name of a value
//   map().right.at(name)  -> the value of a name (exact, case-sensitive match)
// A value or name without an entry throws std::out_of_range ("bimap<>: invalid key").
#pragma once

#include "qx_drevant_types.h"
#include "qx_video_types.h"

#include <boost/bimap.hpp>

#include <map>
#include <string>

namespace Quelix {
namespace VideoApi {

// JSON member names. The face-quality request members are in lower camel case
// ("faceMinimumSize"), the video workflow members in lower case with underscores
// ("face_detection_min_size").
inline constexpr char kImagesField[] = "images";
inline constexpr char kInputField[] = "input";
inline constexpr char kOutputField[] = "output";
inline constexpr char kIdField[] = "id";
inline constexpr char kRotationField[] = "rotation";
inline constexpr char kFaceMinimumSizeField[] = "faceMinimumSize";
inline constexpr char kFaceMaximumSizeField[] = "faceMaximumSize";
inline constexpr char kFaceSensitivityField[] = "faceSensitivity";
inline constexpr char kFaceGranularityField[] = "faceGranularity";
inline constexpr char kFaceDetectionModeField[] = "faceDetectionMode";
inline constexpr char kImageDataField[] = "imageData";
inline constexpr char kProfileXmlField[] = "profileXml";
inline constexpr char kPerformConstructionField[] = "performConstruction";
inline constexpr char kMetricsField[] = "metrics";
inline constexpr char kFacesField[] = "faces";
inline constexpr char kIsCompliantField[] = "isCompliant";
inline constexpr char kFeaturesField[] = "features";
inline constexpr char kNameField[] = "name";
inline constexpr char kXField[] = "x";
inline constexpr char kYField[] = "y";
inline constexpr char kScoreField[] = "score";
inline constexpr char kComplianceStatusField[] = "complianceStatus";
inline constexpr char kCategoryField[] = "category";
inline constexpr char kErrorField[] = "error";
inline constexpr char kCodeField[] = "code";
inline constexpr char kDescriptionField[] = "description";
inline constexpr char kSecurityLevelField[] = "security_level";
inline constexpr char kDetectionSensitivityField[] = "detection_sensitivity";
inline constexpr char kAutocaptureMinimumFrameCountField[] = "autocaptureMinimumFrameCount";
inline constexpr char kResolutionPreview[] = "resolutionPreview";
inline constexpr char kResolutionCapture[] = "resolutionCapture";
inline constexpr char kWidth[] = "width";
inline constexpr char kHeight[] = "height";
inline constexpr char kFrameResultsField[] = "frameResults";
inline constexpr char kCompliantField[] = "compliant";
inline constexpr char kCapturedField[] = "captured";
inline constexpr char kResultsField[] = "results";
inline constexpr char kCapturedFrameIndexField[] = "capturedFrameIndex";
inline constexpr char kXmlField[] = "xml";
inline constexpr char kProfileErrorsField[] = "profileErrors";
inline constexpr char kResolutionField[] = "resolution";
inline constexpr char kFramesField[] = "frames";
inline constexpr char kDataField[] = "data";
inline constexpr char kTimestampField[] = "timestamp";
inline constexpr char kVideoField[] = "video";
inline constexpr char kMaxTransmittedFramesField[] = "max_transmitted_frames";
inline constexpr char kTagsField[] = "tags";
inline constexpr char kVideoAutocaptureMinimumFrameCountField[] = "autocapture_minimum_frame_count";
inline constexpr char kFaceEventsField[] = "face_events";
inline constexpr char kWorkflowField[] = "workflow";
inline constexpr char kAlgorithmsField[] = "algorithms";
inline constexpr char kFaceDetectionMinimumSizeField[] = "face_detection_min_size";
inline constexpr char kFaceDetectionMaximumSizeField[] = "face_detection_max_size";
inline constexpr char kVideoFaceDetectionModeField[] = "face_detection_mode";
inline constexpr char kFaceDetectionGranularityField[] = "face_detection_granularity";
inline constexpr char kFaceDetectionSensitivityField[] = "face_detection_sensitivity";
inline constexpr char kContinueAnalysisField[] = "continue_analysis";
inline constexpr char kDoNotFuse[] = "do_not_fuse";
inline constexpr char kVideoPerformConstructionField[] = "perform_construction";
inline constexpr char kUsernameField[] = "username";
inline constexpr char kMetadataField[] = "meta_data";
inline constexpr char kProfileField[] = "profile";
inline constexpr char kVideoCapturedFrameIndexField[] = "captured_frame_index";
inline constexpr char kCapturedFrameField[] = "captured_frame";
inline constexpr char kCapturedFrameIsConstructedField[] = "captured_frame_is_constructed";
inline constexpr char kAutocaptureResultField[] = "autocapture_result";
inline constexpr char kFaceEventResultsField[] = "face_event_results";
inline constexpr char kAlgorithmResultsField[] = "algorithm_results";
inline constexpr char kLivenessResultField[] = "liveness_result";
inline constexpr char kFeedbackField[] = "feedback";
inline constexpr char kDecisionField[] = "decision";
inline constexpr char kScoreFrrField[] = "score_frr";
inline constexpr char kDrevantVersionField[] = "drevant_version";
inline constexpr char kVideoVersionField[] = "video_version";
inline constexpr char kServerField[] = "server";
inline constexpr char kTaskField[] = "task";
inline constexpr char kDateField[] = "date";
inline constexpr char kDurationField[] = "duration";
inline constexpr char kDetailedDurationField[] = "detailed_duration";
inline constexpr char kResultField[] = "result";
inline constexpr char kCapturedFrameMetricsResultField[] = "captured_frame_metrics_result";
inline constexpr char kWorkflowDataField[] = "workflow_data";

using FaceEventMap = boost::bimap<qx_video_face_event_t, std::string>;
using AlgorithmMap = boost::bimap<qx_video_algorithm_t, std::string>;
using FaceDetectionModeMap = boost::bimap<qx_video_face_detection_mode_t, std::string>;
using FrameTagMap = boost::bimap<qx_video_frame_tag_t, std::string>;
using DetectionFeedbackMap = boost::bimap<qx_video_detection_feedback_t, std::string>;
using AutocaptureFeedbackMap = boost::bimap<qx_video_autocapture_feedback_t, std::string>;
using DrevantFaceDetectionModeMap = boost::bimap<qx_drevant_face_detection_mode_t, std::string>;
using MetricMap = boost::bimap<qx_drevant_metric_t, std::string>;
using MetricStatusMap = boost::bimap<qx_drevant_metric_status_t, std::string>;
using MetricsCategoryMap = boost::bimap<qx_drevant_metrics_category_t, std::string>;
using ProfileErrorMap = boost::bimap<qx_drevant_profile_error_t, std::string>;
using FaceFeatureMap = boost::bimap<qx_drevant_face_feature_t, std::string>;
using MetricsCategoryTable = std::map<qx_drevant_metric_t, qx_drevant_metrics_category_t>;

// Each returns a new map holding its fixed pairs.
FaceEventMap CreateFaceEventMap();
AlgorithmMap CreateAlgorithmMap();                  // 139 names, "B2" to "M9"
FaceDetectionModeMap CreateFaceDetectionModeMap();  // 0-3, 5, 6 (not 7)
FrameTagMap CreateFrameTagMap();
DetectionFeedbackMap CreateDetectionFeedbackMap();
AutocaptureFeedbackMap CreateAutocaptureFeedbackMap();  // 0-42, 44, 45, 999 (not 43, 46)
MetricsCategoryTable CreateMetricsCategoryTable();      // all 62 metrics

// The maps, each built on its first use.
const FaceEventMap& face_event_map();
const AlgorithmMap& algorithm_map();
const FaceDetectionModeMap& face_detection_mode_map();
const FrameTagMap& frame_tag_map();
const DetectionFeedbackMap& detection_feedback_map();
const AutocaptureFeedbackMap& autocapture_feedback_map();
const DrevantFaceDetectionModeMap& drevant_face_detection_mode_map();
const MetricMap& metric_map();
const MetricStatusMap& metric_status_map();
const MetricsCategoryMap& metrics_category_map();
const ProfileErrorMap& profile_error_map();
const FaceFeatureMap& face_feature_map();

// Category of every metric 1 to 62.
const MetricsCategoryTable& metrics_category_table();

}  // namespace VideoApi

namespace DrevantApi {

VideoApi::DrevantFaceDetectionModeMap CreateFaceDetectionModeMap();  // 0-4, 7
VideoApi::MetricMap CreateMetricMap();                               // 1-62
VideoApi::MetricStatusMap CreateMetricStatusMap();
VideoApi::MetricsCategoryMap CreateMetricsCategoryMap();
VideoApi::ProfileErrorMap CreateProfileErrorMap();  // 145 names between 0 and 180
VideoApi::FaceFeatureMap CreateFaceFeatureMap();

}  // namespace DrevantApi
}  // namespace Quelix
