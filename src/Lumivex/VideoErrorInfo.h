// The video engine's error codes as a mirrored enumeration (raw value = the
// engine's code), and the error that the video binding throws; its
// description() is the case name.
#pragma once

#include "Lumivex/EngineError.h"
#include "Lumivex/Mirror.h"

namespace Lumivex {

// Wraps the engine's video error codes so they can sit nested as ErrorCode and serve as the error
// parameter of VideoError below. The class holds nothing but that nested enumeration.
class VideoErrorInfo {
public:
// Each entry pairs a case name with the engine's numeric code, and each code appears once. The
// codes are not contiguous: 117, 127, 128, 148 and 149 are absent, and the list jumps from 157 to
// 300, from 312 to 410, from 411 to 998 and from 999 to 10001. A code must therefore be looked up
// by value. Counting the 67 entries from zero would give 66 for the last case, whose code is
// 10006. A new engine code goes in as one more X(name, value) line carrying the engine's own
// value.
#define LUMIVEX_VIDEO_ERROR_CODES(X)                                             \
    X(QX_VIDEO_E_NO_ERRORS, 0)                                                   \
    X(QX_VIDEO_E_OUT_OF_MEMORY, 100)                                             \
    X(QX_VIDEO_E_NULL_VIDEO_OBJ, 101)                                            \
    X(QX_VIDEO_E_INVALID_CAMERA, 102)                                            \
    X(QX_VIDEO_E_PREVIEW_NOT_STARTED, 103)                                       \
    X(QX_VIDEO_E_CAPTURE_NOT_STARTED, 104)                                       \
    X(QX_VIDEO_E_GETTING_CAMERA_CONTROL, 105)                                    \
    X(QX_VIDEO_E_GETTING_PICTURE_TAKEN_BY_CAMERA, 106)                           \
    X(QX_VIDEO_E_PREVIEW_IS_USING_CALLBACK, 107)                                 \
    X(QX_VIDEO_E_CAPTURE_IS_USING_CALLBACK, 108)                                 \
    X(QX_VIDEO_E_DEVICE_DISCONNECTED, 109)                                       \
    X(QX_VIDEO_E_INVALID_PROPERTY, 110)                                          \
    X(QX_VIDEO_E_INVALID_PROPERTY_INDEX, 111)                                    \
    X(QX_VIDEO_E_FRAME_NOT_READY, 112)                                           \
    X(QX_VIDEO_E_INVALID_RESULTS_POINTER, 113)                                   \
    X(QX_VIDEO_E_INVALID_PROFILE, 114)                                           \
    X(QX_VIDEO_E_INVALID_AUTOCAPTURE_FRAME_COUNT, 115)                           \
    X(QX_VIDEO_E_INVALID_MINIMUM_TIME, 116)                                      \
    X(QX_VIDEO_E_INVALID_MINIMUM_SIZE, 118)                                      \
    X(QX_VIDEO_E_INVALID_MAXIMUM_SIZE, 119)                                      \
    X(QX_VIDEO_E_INVALID_RELATIVE_SIZE, 120)                                     \
    X(QX_VIDEO_E_INVALID_SENSITIVITY, 121)                                       \
    X(QX_VIDEO_E_INVALID_GRANULARITY, 122)                                       \
    X(QX_VIDEO_E_INVALID_ALGORITHM, 123)                                         \
    X(QX_VIDEO_E_INVALID_SCORING_MODE, 124)                                      \
    X(QX_VIDEO_E_INVALID_INTERFRAME_TIME, 125)                                   \
    X(QX_VIDEO_E_NO_INTERFRAME_TIME_SET, 126)                                    \
    X(QX_VIDEO_E_CAPTURING, 129)                                                 \
    X(QX_VIDEO_E_INVALID_EXTERNAL_CAMERA_CONFIG_POINTER, 130)                    \
    X(QX_VIDEO_E_EXTERNAL_CAMERA_CONFIG_NO_RESOLUTIONS, 131)                     \
    X(QX_VIDEO_E_DREVANT_CLASSIFIER_DATA_FILE_NOT_SET, 132)                      \
    X(QX_VIDEO_E_NO_PROFILE_SPECIFIED, 133)                                      \
    X(QX_VIDEO_E_CAMERA_NOT_OPEN, 134)                                           \
    X(QX_VIDEO_E_EXTENDED_DLL_NOT_FOUND, 135)                                    \
    X(QX_VIDEO_E_EXTENDED_MODULE_NOT_DETECTED, 136)                              \
    X(QX_VIDEO_E_CAMERA_BUSY, 137)                                               \
    X(QX_VIDEO_E_CAMERA_MODE_UNSUPPORTED, 138)                                   \
    X(QX_VIDEO_E_PARSING_IMAGE, 139)                                             \
    X(QX_VIDEO_E_TIMESTAMP_ONLY_APPLICABLE_TO_SYNCHRONOUS_EXTERNAL_CAMERAS, 140) \
    X(QX_VIDEO_E_INVALID_TIMESTAMP, 141)                                         \
    X(QX_VIDEO_E_CAPTURE_FAILED, 142)                                            \
    X(QX_VIDEO_E_ALGORITHM_DOES_NOT_ACCEPT_SCORES, 143)                          \
    X(QX_VIDEO_E_ALGORITHM_NOT_ENABLED, 144)                                     \
    X(QX_VIDEO_E_ALGORITHM_NOT_SUPPORTED, 145)                                   \
    X(QX_VIDEO_E_ALGORITHM_DOES_NOT_USE_MODEL, 146)                              \
    X(QX_VIDEO_E_ALGORITHM_FAILED_TO_LOAD_MODEL, 147)                            \
    X(QX_VIDEO_E_DEVICE_DRIVER_OUT_OF_DATE, 150)                                 \
    X(QX_VIDEO_E_REFRESH_FAILED_CAMERA_OPEN, 151)                                \
    X(QX_VIDEO_E_INVALID_IMAGE_FORMAT, 152)                                      \
    X(QX_VIDEO_E_RESOLUTION_MISMATCH, 153)                                       \
    X(QX_VIDEO_E_INVALID_WIDTH_OR_HEIGHT, 154)                                   \
    X(QX_VIDEO_E_INVALID_FACE_DETECTION_MODE, 155)                               \
    X(QX_VIDEO_E_FACE_DETECTION_MODE_NOT_SUPPORTED_ON_OS, 156)                   \
    X(QX_VIDEO_E_INVALID_LENIENT_FRAME_COUNT, 157)                               \
    X(QX_VIDEO_E_INVALID_STREAM, 300)                                            \
    X(QX_VIDEO_E_PREVIEW_LARGER_THAN_CAPTURE, 301)                               \
    X(QX_VIDEO_E_INVALID_ROTATION_ANGLE, 312)                                    \
    X(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE, 410)                         \
    X(QX_VIDEO_E_UNSUPPORTED_IN_MOBILE_MODE, 411)                                \
    X(QX_VIDEO_E_DREVANT_VERSION_MISMATCH, 998)                                  \
    X(QX_VIDEO_E_FUNCTION_NOT_SUPPORTED_FOR_OS, 999)                             \
    X(QX_VIDEO_E_FAILED_TO_PARSE_JSON, 10001)                                    \
    X(QX_VIDEO_E_INVALID_FUNCTION_NAME, 10002)                                   \
    X(QX_VIDEO_E_INVALID_PARAMETER_LIST, 10003)                                  \
    X(QX_VIDEO_E_INVALID_PARAMETER_TYPE, 10004)                                  \
    X(QX_VIDEO_E_INCORRECT_PARAMETER_COUNT, 10005)                               \
    X(QX_VIDEO_E_INVALID_CHANNEL_NAME, 10006)
    // Expands the list once into the nested ErrorCode, which includes a case for 0 as well as the
    // failure codes. The #undef right after keeps the list macro out of every file that includes
    // this header.
    LUMIVEX_NESTED_MIRROR(ErrorCode, LUMIVEX_VIDEO_ERROR_CODES)
#undef LUMIVEX_VIDEO_ERROR_CODES
};

using VideoError = EngineError<VideoErrorInfo::ErrorCode>;

}  // namespace Lumivex
