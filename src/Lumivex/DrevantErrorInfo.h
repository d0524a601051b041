// The face-quality engine's error table as a mirrored enumeration (raw value =
// the engine's code), and the error that the face-quality binding throws.
#pragma once

#include "Lumivex/EngineError.h"
#include "Lumivex/Mirror.h"

namespace Lumivex {

// Groups the engine's error codes under one class, so the enumeration made below is reached as
// DrevantErrorInfo::ErrorCode. That is the type DrevantError
// (EngineError<DrevantErrorInfo::ErrorCode>) is built on. The class declares no data members or
// functions of its own beyond what the mirror macro adds. It exists only as the scope that gives
// ErrorCode its qualified name.
class DrevantErrorInfo {
public:
// Lists each engine error as X(name, code). The whole list is handed to LUMIVEX_NESTED_MIRROR,
// which supplies its own X for every pair, so one table feeds the enumeration without repeating
// names or numbers. Codes ascend strictly but are not contiguous: after
// QX_DREVANT_E_INTERNAL_ERROR (1) the next is 100, and the last six jump from 808 to 10001 through
// 10006. A code's number is therefore never its position; QX_DREVANT_E_NULL_DREVANT_OBJ is the
// fourth entry yet holds 101. A new entry needs the engine's exact number and a trailing backslash
// on every line but the last.
#define LUMIVEX_DREVANT_ERROR_CODES(X)                                           \
    X(QX_DREVANT_E_NO_ERRORS, 0)                                                 \
    X(QX_DREVANT_E_INTERNAL_ERROR, 1)                                            \
    X(QX_DREVANT_E_OUT_OF_MEMORY, 100)                                           \
    X(QX_DREVANT_E_NULL_DREVANT_OBJ, 101)                                        \
    X(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED, 104)                              \
    X(QX_DREVANT_E_INVALID_FACE_DETECTION_MODE, 105)                             \
    X(QX_DREVANT_E_INVALID_COLOR_FORMAT, 106)                                    \
    X(QX_DREVANT_E_INVALID_WIDTH, 107)                                           \
    X(QX_DREVANT_E_INVALID_HEIGHT, 108)                                          \
    X(QX_DREVANT_E_INVALID_STRIDE, 109)                                          \
    X(QX_DREVANT_E_NO_IMAGE_LOADED, 110)                                         \
    X(QX_DREVANT_E_INVALID_FACE_INDEX, 111)                                      \
    X(QX_DREVANT_E_INVALID_METRIC, 112)                                          \
    X(QX_DREVANT_E_INVALID_COMPLIANCE_SCALE, 113)                                \
    X(QX_DREVANT_E_PARSING_IMAGE, 114)                                           \
    X(QX_DREVANT_E_NO_CORRECTABLE_VALUE, 115)                                    \
    X(QX_DREVANT_E_IMAGE_TOO_SMALL, 116)                                         \
    X(QX_DREVANT_E_INVALID_BIT_DEPTH, 117)                                       \
    X(QX_DREVANT_E_INVALID_ROTATION_ANGLE, 118)                                  \
    X(QX_DREVANT_E_INVALID_IMAGE_BUFFER_SIZE, 119)                               \
    X(QX_DREVANT_E_INVALID_FEATURE, 120)                                         \
    X(QX_DREVANT_E_INVALID_BOX_TYPE, 121)                                        \
    X(QX_DREVANT_E_INVALID_MINIMUM_SIZE, 122)                                    \
    X(QX_DREVANT_E_INVALID_MAXIMUM_SIZE, 123)                                    \
    X(QX_DREVANT_E_INVALID_SENSITIVITY, 124)                                     \
    X(QX_DREVANT_E_INVALID_GRANULARITY, 125)                                     \
    X(QX_DREVANT_E_INVALID_RELATIVE_SIZE, 126)                                   \
    X(QX_DREVANT_E_INVALID_FACE_HANDLE, 127)                                     \
    X(QX_DREVANT_E_INVALID_METRIC_VALUE, 128)                                    \
    X(QX_DREVANT_E_INVALID_PROFILE_HANDLE, 129)                                  \
    X(QX_DREVANT_E_PROFILE_METRIC_VALUE_INVALID, 130)                            \
    X(QX_DREVANT_E_INVALID_COMPLIANCE_STATUS, 131)                               \
    X(QX_DREVANT_E_INVALID_INDEX, 132)                                           \
    X(QX_DREVANT_E_PROFILE_METRIC_INVALID, 133)                                  \
    X(QX_DREVANT_E_PROFILE_METRIC_UNIT_INVALID, 134)                             \
    X(QX_DREVANT_E_PROFILE_METRIC_IN_WRONG_CATEGORY, 135)                        \
    X(QX_DREVANT_E_PARSING_PROFILE_FILE, 136)                                    \
    X(QX_DREVANT_E_VALIDATING_PROFILE_FILE, 137)                                 \
    X(QX_DREVANT_E_PROFILE_VERSION_INCOMPATIBLE, 138)                            \
    X(QX_DREVANT_E_INVALID_PROFILE, 139)                                         \
    X(QX_DREVANT_E_INVALID_METRIC_CONSTRAINT, 140)                               \
    X(QX_DREVANT_E_PROFILE_METRIC_CATEGORY_INVALID, 141)                         \
    X(QX_DREVANT_E_PROFILE_METRIC_NAME_INVALID, 142)                             \
    X(QX_DREVANT_E_INVALID_HEIGHT_TO_WIDTH_RATIO, 143)                           \
    X(QX_DREVANT_E_INVALID_IMAGEWIDTH_TO_HEADWIDTH_RATIO, 144)                   \
    X(QX_DREVANT_E_IMAGE_RESOLUTION_TOO_LOW_FOR_EYESEPARATION, 145)              \
    X(QX_DREVANT_E_INVALID_EYE_SEPARATION, 146)                                  \
    X(QX_DREVANT_E_IMAGEWIDTH_TOO_SMALL_FOR_RATIO, 147)                          \
    X(QX_DREVANT_E_IMAGEHEIGHT_TOO_SMALL_FOR_RATIO, 148)                         \
    X(QX_DREVANT_E_INVALID_EYE_AXIS_LOCATION, 149)                               \
    X(QX_DREVANT_E_INVALID_HEADHEIGHT_TO_IMAGEHEIGHT_RATIO, 150)                 \
    X(QX_DREVANT_E_FACE_CENTER_UNCORRECTABLE_WITHOUT_PADDING, 151)               \
    X(QX_DREVANT_E_IMAGEWIDTH_TO_HEADWIDTH_UNCORRECTABLE_WITHOUT_PADDING, 152)   \
    X(QX_DREVANT_E_HEADHEIGHT_TO_IMAGEHEIGHT_UNCORRECTABLE_WITHOUT_PADDING, 153) \
    X(QX_DREVANT_E_EYE_AXIS_LOCATION_UNCORRECTABLE_WITHOUT_PADDING, 154)         \
    X(QX_DREVANT_E_UNCORRECTABLE_WITHOUT_PADDING, 155)                           \
    X(QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO, 156)                           \
    X(QX_DREVANT_E_INCONSISTENT_IMAGEHEIGHT_RATIO, 157)                          \
    X(QX_DREVANT_E_TOO_MANY_CONSTRAINTS, 158)                                    \
    X(QX_DREVANT_E_TOO_FEW_CONSTRAINTS, 159)                                     \
    X(QX_DREVANT_E_INCONSISTENT_CONSTRAINTS, 160)                                \
    X(QX_DREVANT_E_UNCONSTRAINED_EYE_AXIS_LOCATION_RATIO, 163)                   \
    X(QX_DREVANT_E_FILL_UNDEFINED_HEAD_BOUNDARY, 166)                            \
    X(QX_DREVANT_E_FILL_UNDEFINED_SHOULDER_BOUNDARY, 167)                        \
    X(QX_DREVANT_E_CONSTRUCT_FAILED, 169)                                        \
    X(QX_DREVANT_E_INVALID_COMPLIANCE_HANDLE, 170)                               \
    X(QX_DREVANT_E_NULL_POINTER, 171)                                            \
    X(QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_LOW, 172)                         \
    X(QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_HIGH, 173)                        \
    X(QX_DREVANT_E_MIN_GREATER_THAN_MAX, 178)                                    \
    X(QX_DREVANT_E_MIN_GREATER_THAN_PREF, 179)                                   \
    X(QX_DREVANT_E_PREF_GREATER_THAN_MAX, 180)                                   \
    X(QX_DREVANT_E_CMIN_GREATER_THAN_CMAX, 185)                                  \
    X(QX_DREVANT_E_NEGATIVE_QWEIGHT, 186)                                        \
    X(QX_DREVANT_E_INVALID_NUM_CHANNELS, 187)                                    \
    X(QX_DREVANT_E_COMPRESSED_IMAGE_SIZE_OUT_OF_RANGE, 188)                      \
    X(QX_DREVANT_E_ROI_FOREGROUND_COMPRESSION_RATIO_OUT_OF_RANGE, 189)           \
    X(QX_DREVANT_E_ROI_BACKGROUND_COMPRESSION_RATIO_OUT_OF_RANGE, 190)           \
    X(QX_DREVANT_E_ROI_FOREGROUND_COMPRESSION_RATIO_OUT_OF_EXCEEDED, 191)        \
    X(QX_DREVANT_E_J2K_DLL_ABSENT, 193)                                          \
    X(QX_DREVANT_E_INVALID_MAX_LEVEL_ENHANCE, 194)                               \
    X(QX_DREVANT_E_ENHANCE_J2KROI_NOT_SUPPORT, 195)                              \
    X(QX_DREVANT_E_EYE_LOCATIONS_INVALID, 196)                                   \
    X(QX_DREVANT_E_ERROR_CALCULATING_SCORE, 197)                                 \
    X(QX_DREVANT_E_NO_FACE_DETECTED_FROM_EYE_LOCATIONS, 198)                     \
    X(QX_DREVANT_E_FILL_UNCERTAIN_HEAD_BOUNDARY, 200)                            \
    X(QX_DREVANT_E_FILL_UNCERTAIN_SHOULDER_BOUNDARY, 201)                        \
    X(QX_DREVANT_E_FILL_UNCERTAIN_NECK_BOUNDARY, 202)                            \
    X(QX_DREVANT_E_FILL_BACKGROUND_TOO_COMPLEX, 203)                             \
    X(QX_DREVANT_E_UNABLE_TO_ENHANCE_TO_COMPLIANCE, 204)                         \
    X(QX_DREVANT_E_NO_ENHANCE_OUT_CORRECTABLE_RANGE, 206)                        \
    X(QX_DREVANT_E_INVALID_IMAGE_PROPERTY, 207)                                  \
    X(QX_DREVANT_E_INVALID_PROPERTY_VALUE, 208)                                  \
    X(QX_DREVANT_E_INVALID_DATA_RECORD_FORMAT, 300)                              \
    X(QX_DREVANT_E_INVALID_JSON_STRING, 301)                                     \
    X(QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE, 302)                              \
    X(QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE, 303)                              \
    X(QX_DREVANT_E_ATTRIBUTE_INVALID_HANDLE_PROVIDED, 702)                       \
    X(QX_DREVANT_E_ATTRIBUTE_NULL_POINTER_PARAMETER, 703)                        \
    X(QX_DREVANT_E_CLASSIFIER_DATA_FILE_INVALID, 800)                            \
    X(QX_DREVANT_E_CLASSIFIER_DATA_FILE_PREVIOUSLY_SET, 801)                     \
    X(QX_DREVANT_E_CLASSIFIER_DATA_FILE_NOT_SET, 802)                            \
    X(QX_DREVANT_E_INVALID_CLASSIFIER_COUNT, 803)                                \
    X(QX_DREVANT_E_FINDER_NULL_POINTER_PARAMETER, 804)                           \
    X(QX_DREVANT_E_NULL_CLASSIFIER, 805)                                         \
    X(QX_DREVANT_E_UNSUPPORTED_IN_MOBILE_MODE, 806)                              \
    X(QX_DREVANT_E_FINDER_INVALID_HANDLE_PROVIDED, 808)                          \
    X(QX_DREVANT_E_FAILED_TO_PARSE_JSON, 10001)                                  \
    X(QX_DREVANT_E_INVALID_FUNCTION_NAME, 10002)                                 \
    X(QX_DREVANT_E_INVALID_PARAMETER_LIST, 10003)                                \
    X(QX_DREVANT_E_INVALID_PARAMETER_TYPE, 10004)                                \
    X(QX_DREVANT_E_INCORRECT_PARAMETER_COUNT, 10005)                             \
    X(QX_DREVANT_E_INVALID_CHANNEL_NAME, 10006)
    // Expands the table into the nested enumeration ErrorCode, whose raw value for each name is
    // the number beside it: 0 is QX_DREVANT_E_NO_ERRORS and 10006 is
    // QX_DREVANT_E_INVALID_CHANNEL_NAME. The #undef right after is needed because a macro defined
    // inside a class body is still global to the preprocessor. Without it,
    // LUMIVEX_DREVANT_ERROR_CODES would stay defined in every file that includes this header and
    // could clash with another definition of that name.
    LUMIVEX_NESTED_MIRROR(ErrorCode, LUMIVEX_DREVANT_ERROR_CODES)
#undef LUMIVEX_DREVANT_ERROR_CODES
};

using DrevantError = EngineError<DrevantErrorInfo::ErrorCode>;

}  // namespace Lumivex
