// The result vocabulary that the engines share: JSON member names, the
// enum-name maps of the video and face-quality enumerations, and the category of
// every face-quality metric.
//
// Everything here is built once while the library loads (before any engine call)
// and never changes afterwards, so any number of threads may read it at once.
//
// Name maps are one-to-one and ordered on both sides:
//   map.left.at(value)  -> the upper-case name of a value
//   map.right.at(name)  -> the value of a name (exact, case-sensitive match)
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
extern const std::string kImagesField;
extern const std::string kInputField;
extern const std::string kOutputField;
extern const std::string kIdField;
extern const std::string kRotationField;
extern const std::string kFaceMinimumSizeField;
extern const std::string kFaceMaximumSizeField;
extern const std::string kFaceSensitivityField;
extern const std::string kFaceGranularityField;
extern const std::string kFaceDetectionModeField;
extern const std::string kImageDataField;
extern const std::string kProfileXmlField;
extern const std::string kPerformConstructionField;
extern const std::string kMetricsField;
extern const std::string kFacesField;
extern const std::string kIsCompliantField;
extern const std::string kFeaturesField;
extern const std::string kNameField;
extern const std::string kXField;
extern const std::string kYField;
extern const std::string kScoreField;
extern const std::string kComplianceStatusField;
extern const std::string kCategoryField;
extern const std::string kErrorField;
extern const std::string kCodeField;
extern const std::string kDescriptionField;
extern const std::string kSecurityLevelField;
extern const std::string kDetectionSensitivityField;
extern const std::string kAutocaptureMinimumFrameCountField;
extern const std::string kResolutionPreview;
extern const std::string kResolutionCapture;
extern const std::string kWidth;
extern const std::string kHeight;
extern const std::string kFrameResultsField;
extern const std::string kCompliantField;
extern const std::string kCapturedField;
extern const std::string kResultsField;
extern const std::string kCapturedFrameIndexField;
extern const std::string kXmlField;
extern const std::string kProfileErrorsField;
extern const std::string kResolutionField;
extern const std::string kFramesField;
extern const std::string kDataField;
extern const std::string kTimestampField;
extern const std::string kVideoField;
extern const std::string kMaxTransmittedFramesField;
extern const std::string kTagsField;
extern const std::string kVideoAutocaptureMinimumFrameCountField;
extern const std::string kFaceEventsField;
extern const std::string kWorkflowField;
extern const std::string kAlgorithmsField;
extern const std::string kFaceDetectionMinimumSizeField;
extern const std::string kFaceDetectionMaximumSizeField;
extern const std::string kVideoFaceDetectionModeField;
extern const std::string kFaceDetectionGranularityField;
extern const std::string kFaceDetectionSensitivityField;
extern const std::string kContinueAnalysisField;
extern const std::string kDoNotFuse;
extern const std::string kVideoPerformConstructionField;
extern const std::string kUsernameField;
extern const std::string kMetadataField;
extern const std::string kProfileField;
extern const std::string kVideoCapturedFrameIndexField;
extern const std::string kCapturedFrameField;
extern const std::string kCapturedFrameIsConstructedField;
extern const std::string kAutocaptureResultField;
extern const std::string kFaceEventResultsField;
extern const std::string kAlgorithmResultsField;
extern const std::string kLivenessResultField;
extern const std::string kFeedbackField;
extern const std::string kDecisionField;
extern const std::string kScoreFrrField;
extern const std::string kDrevantVersionField;
extern const std::string kVideoVersionField;
extern const std::string kServerField;
extern const std::string kTaskField;
extern const std::string kDateField;
extern const std::string kDurationField;
extern const std::string kDetailedDurationField;
extern const std::string kResultField;
extern const std::string kCapturedFrameMetricsResultField;
extern const std::string kWorkflowDataField;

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

// The maps, built at load in this order, after the member names.
extern const FaceEventMap face_event_map;
extern const AlgorithmMap algorithm_map;
extern const FaceDetectionModeMap face_detection_mode_map;
extern const FrameTagMap frame_tag_map;
extern const DetectionFeedbackMap detection_feedback_map;
extern const AutocaptureFeedbackMap autocapture_feedback_map;
extern const DrevantFaceDetectionModeMap drevant_face_detection_mode_map;
extern const MetricMap metric_map;
extern const MetricStatusMap metric_status_map;
extern const MetricsCategoryMap metrics_category_map;
extern const ProfileErrorMap profile_error_map;
extern const FaceFeatureMap face_feature_map;

// Category of every metric 1 to 62.
extern const MetricsCategoryTable kMetricsCategoryTable;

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
