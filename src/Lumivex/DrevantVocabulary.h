// The face-quality engine's vocabulary as mirrored enumerations, nested in
// Drevant (Drevant::Metric ...) through this base. Raw values are the engine's.
#pragma once

#include "Lumivex/Mirror.h"

namespace Lumivex {

// Gathers every enumeration of the engine's vocabulary, plus the constant UNCONSTRAINED (-999), as
// members of one base. Drevant, Drevant::Face and Drevant::Profile each derive from it publicly,
// so callers can name the types through any of them, as in Drevant::Metric or
// Drevant::Face::Metric. It has no data members, only nested types and a static constant. Each
// list below follows one pattern: a macro of X(name, value) entries is defined, expanded once by
// LUMIVEX_NESTED_MIRROR into a nested type with those raw values, then undefined so the list name
// does not escape the header.
struct DrevantVocabulary {
// Entries for a metric's status against a profile, the type Face::getMetricStatus returns.
// Numbering differs from list to list: values start at 0 in MetricStatus, FaceFeature,
// MetricsCategory, FaceDetectionMode and ProfileError, but at 1 in the rest. Several lists skip
// numbers: ImageFormat jumps from J2K_ROI (6) to RAW (11), and FaceDetectionMode from
// PASSPORT_FACE (4) to OBSCURED_FACE (7). New values must be copied from the engine, not counted.
#define LUMIVEX_DREVANT_METRIC_STATUS(X) \
    X(UNDETERMINED, 0)                   \
    X(OK, 1)                             \
    X(FAIL_LOW, 2)                       \
    X(FAIL_HIGH, 3)                      \
    X(FAIL_VALUE, 4)
    // Turns the five status entries into the nested type MetricStatus, so a raw value of 3 maps to
    // FAIL_HIGH. The same name can hold different numbers in different lists: FILE_SIZE is 3 as an
    // ImageProperty but 57 as a Metric, and JPEG_QUALITY_LEVEL is 1 versus 56. A raw number
    // therefore means something only together with its type. The ProfileError list also has gaps
    // (no 2, 7 or 10), and its values come back as vectors from Profile::setValue and
    // Drevant::getProfileErrors.
    LUMIVEX_NESTED_MIRROR(MetricStatus, LUMIVEX_DREVANT_METRIC_STATUS)
#undef LUMIVEX_DREVANT_METRIC_STATUS

#define LUMIVEX_DREVANT_FACE_FEATURES(X) \
    X(LEFT_EYE_CENTER, 0)                \
    X(RIGHT_EYE_CENTER, 1)               \
    X(NOSE_TIP, 2)                       \
    X(MOUTH_CENTER, 3)                   \
    X(LEFT_SIDE, 4)                      \
    X(RIGHT_SIDE, 5)                     \
    X(CHIN_TIP, 6)                       \
    X(HEAD_TOP, 7)                       \
    X(FACE_OUTLINE_TOP_LEFT, 8)          \
    X(FACE_OUTLINE_TOP_RIGHT, 9)         \
    X(FACE_OUTLINE_BOTTOM_LEFT, 10)      \
    X(FACE_OUTLINE_BOTTOM_RIGHT, 11)     \
    X(HEAD_OUTLINE_TOP_LEFT, 12)         \
    X(HEAD_OUTLINE_TOP_RIGHT, 13)        \
    X(HEAD_OUTLINE_BOTTOM_LEFT, 14)      \
    X(HEAD_OUTLINE_BOTTOM_RIGHT, 15)
    LUMIVEX_NESTED_MIRROR(FaceFeature, LUMIVEX_DREVANT_FACE_FEATURES)
#undef LUMIVEX_DREVANT_FACE_FEATURES

#define LUMIVEX_DREVANT_METRIC_UNITS(X) \
    X(PIXELS, 1)                        \
    X(BITS, 2)                          \
    X(DEGREES, 3)                       \
    X(PERCENT, 4)                       \
    X(BYTES, 5)                         \
    X(YEARS, 6)                         \
    X(NO_UNIT, 7)
    LUMIVEX_NESTED_MIRROR(MetricUnit, LUMIVEX_DREVANT_METRIC_UNITS)
#undef LUMIVEX_DREVANT_METRIC_UNITS

#define LUMIVEX_DREVANT_COLOR_FORMATS(X) \
    X(GREY8, 1)                          \
    X(RGB24, 2)                          \
    X(BGR24, 3)                          \
    X(ARGB, 4)                           \
    X(BGRA, 5)                           \
    X(NV_21, 6)
    LUMIVEX_NESTED_MIRROR(ColorFormat, LUMIVEX_DREVANT_COLOR_FORMATS)
#undef LUMIVEX_DREVANT_COLOR_FORMATS

#define LUMIVEX_DREVANT_IMAGE_FORMATS(X) \
    X(TIF, 1)                            \
    X(BMP, 2)                            \
    X(PNM, 3)                            \
    X(JPEG, 4)                           \
    X(J2K, 5)                            \
    X(J2K_ROI, 6)                        \
    X(RAW, 11)                           \
    X(PPM, 12)                           \
    X(PGM, 13)                           \
    X(PNG, 14)
    LUMIVEX_NESTED_MIRROR(ImageFormat, LUMIVEX_DREVANT_IMAGE_FORMATS)
#undef LUMIVEX_DREVANT_IMAGE_FORMATS

#define LUMIVEX_DREVANT_DATA_RECORD_FORMATS(X) \
    X(ISO_19794_5_2005, 1)                     \
    X(ISO_19794_5_2011, 2)                     \
    X(INCITS_385_2004, 3)
    LUMIVEX_NESTED_MIRROR(DataRecordFormat, LUMIVEX_DREVANT_DATA_RECORD_FORMATS)
#undef LUMIVEX_DREVANT_DATA_RECORD_FORMATS

#define LUMIVEX_DREVANT_METRICS_CATEGORIES(X) \
    X(FACE_CHARACTERISTICS, 0)                \
    X(EYE_CHARACTERISTICS, 1)                 \
    X(IMAGE_CHARACTERISTICS, 2)               \
    X(ANOMALIES, 3)                           \
    X(IMAGE_GEOMETRY, 4)                      \
    X(DEMOGRAPHICS, 5)                        \
    X(IMAGE_STORAGE, 6)
    LUMIVEX_NESTED_MIRROR(MetricsCategory, LUMIVEX_DREVANT_METRICS_CATEGORIES)
#undef LUMIVEX_DREVANT_METRICS_CATEGORIES

#define LUMIVEX_DREVANT_METRIC_CONSTRAINTS(X) \
    X(PREFERRED, 1)                           \
    X(MIN, 2)                                 \
    X(MAX, 3)                                 \
    X(ALLOWED_MIN, 4)                         \
    X(ALLOWED_MAX, 5)                         \
    X(Q_WEIGHT, 6)                            \
    X(CMIN, 7)                                \
    X(CMAX, 8)
    LUMIVEX_NESTED_MIRROR(MetricConstraint, LUMIVEX_DREVANT_METRIC_CONSTRAINTS)
#undef LUMIVEX_DREVANT_METRIC_CONSTRAINTS

#define LUMIVEX_DREVANT_FACE_DETECTION_MODES(X) \
    X(FACE_ORDERING_BY_SIZE, 0)                 \
    X(FACE_ORDERING_BY_SCORE, 1)                \
    X(DOMINANT_FACE_BY_SIZE, 2)                 \
    X(DOMINANT_FACE_BY_SCORE, 3)                \
    X(PASSPORT_FACE, 4)                         \
    X(OBSCURED_FACE, 7)
    LUMIVEX_NESTED_MIRROR(FaceDetectionMode, LUMIVEX_DREVANT_FACE_DETECTION_MODES)
#undef LUMIVEX_DREVANT_FACE_DETECTION_MODES

#define LUMIVEX_DREVANT_IMAGE_PROPERTIES(X) \
    X(JPEG_QUALITY_LEVEL, 1)                \
    X(J2K_COMPRESSION_RATIO, 2)             \
    X(FILE_SIZE, 3)
    LUMIVEX_NESTED_MIRROR(ImageProperty, LUMIVEX_DREVANT_IMAGE_PROPERTIES)
#undef LUMIVEX_DREVANT_IMAGE_PROPERTIES

#define LUMIVEX_DREVANT_METRICS(X)              \
    X(IMAGE_WIDTH, 1)                           \
    X(IMAGE_HEIGHT, 2)                          \
    X(NUMBER_CHANNELS, 3)                       \
    X(EYE_SEPARATION, 4)                        \
    X(EYE_AXIS_LOCATION_RATIO, 5)               \
    X(CENTERLINE_LOCATION_RATIO, 6)             \
    X(HEIGHT_TO_WIDTH_RATIO, 7)                 \
    X(IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO, 8)       \
    X(HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO, 9)     \
    X(POSE_ANGLE_YAW, 10)                       \
    X(POSE_ANGLE_PITCH, 11)                     \
    X(DEGREE_OF_ILLUMINATION_ASYMMETRY, 12)     \
    X(FACIAL_DYNAMIC_RANGE, 13)                 \
    X(PERCENT_FACIAL_BRIGHTNESS, 14)            \
    X(BRIGHTNESS_SCORE, 15)                     \
    X(PERCENT_FACIAL_SATURATION, 16)            \
    X(SMILE_LIKELIHOOD, 17)                     \
    X(SHADOWS_LIKELIHOOD, 18)                   \
    X(FOCUS_LIKELIHOOD, 19)                     \
    X(SHARPNESS_LIKELIHOOD, 20)                 \
    X(UNNATURAL_COLOR_LIKELIHOOD, 21)           \
    X(EYE_AXIS_ANGLE, 22)                       \
    X(EYE_CONTRAST, 23)                         \
    X(GLASSES_LIKELIHOOD, 24)                   \
    X(DARK_GLASSES_LIKELIHOOD, 25)              \
    X(GLARE_LIKELIHOOD, 26)                     \
    X(HEAVY_FRAMES_LIKELIHOOD, 27)              \
    X(FRAME_COVERED_RIGHT_EYE_LIKELIHOOD, 28)   \
    X(HAIR_COVERED_RIGHT_EYE_LIKELIHOOD, 29)    \
    X(RIGHT_EYE_CLOSED_LIKELIHOOD, 30)          \
    X(RIGHT_EYE_VALID_LIKELIHOOD, 31)           \
    X(FRAME_COVERED_LEFT_EYE_LIKELIHOOD, 32)    \
    X(HAIR_COVERED_LEFT_EYE_LIKELIHOOD, 33)     \
    X(LEFT_EYE_CLOSED_LIKELIHOOD, 34)           \
    X(LEFT_EYE_VALID_LIKELIHOOD, 35)            \
    X(OFF_ANGLE_GAZE_LIKELIHOOD, 36)            \
    X(REDEYE_LIKELIHOOD, 37)                    \
    X(FOREHEAD_COVERING_LIKELIHOOD, 38)         \
    X(ESTIMATED_AGE, 39)                        \
    X(AGE_CHILD_CONFIDENCE, 40)                 \
    X(AGE_YOUTH_CONFIDENCE, 41)                 \
    X(AGE_ADULT_CONFIDENCE, 42)                 \
    X(AGE_SENIOR_CONFIDENCE, 43)                \
    X(FEMALE_CONFIDENCE, 44)                    \
    X(MALE_CONFIDENCE, 45)                      \
    X(RACE_WHITE_CONFIDENCE, 46)                \
    X(RACE_BLACK_CONFIDENCE, 47)                \
    X(RACE_ASIAN_CONFIDENCE, 48)                \
    X(PERCENT_BACKGROUND_GRAY, 49)              \
    X(PERCENT_BACKGROUND_UNIFORMITY, 50)        \
    X(DEGREE_OF_CLUTTER, 51)                    \
    X(BACKGROUND_TYPE, 52)                      \
    X(PERCENT_COLOR_BALANCED, 53)               \
    X(BACKGROUND_PAD_TYPE, 54)                  \
    X(CONDITIONAL_PADDING, 55)                  \
    X(JPEG_QUALITY_LEVEL, 56)                   \
    X(FILE_SIZE, 57)                            \
    X(J2K_COMPRESSION_RATIO, 58)                \
    X(J2K_ROI_FOREGROUND_COMPRESSION_RATIO, 59) \
    X(J2K_ROI_BACKGROUND_COMPRESSION_RATIO, 60) \
    X(IMAGE_FORMAT, 61)                         \
    X(MASK_LIKELIHOOD, 62)
    LUMIVEX_NESTED_MIRROR(Metric, LUMIVEX_DREVANT_METRICS)
#undef LUMIVEX_DREVANT_METRICS

#define LUMIVEX_DREVANT_PROFILE_ERRORS(X)                             \
    X(EYE_SEPARATION_INVALID, 0)                                      \
    X(EYE_AXIS_ANGLE_INVALID, 1)                                      \
    X(EYE_AXIS_ANGLE_PARTIALLY_CONSTRAINED, 3)                        \
    X(HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO_INVALID, 4)                   \
    X(HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO_UNCONSTRAINED, 5)             \
    X(IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO_INVALID, 6)                     \
    X(IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO_PARTIALLY_CONSTRAINED, 8)       \
    X(EYE_AXIS_LOCATION_RATIO_INVALID, 9)                             \
    X(EYE_AXIS_LOCATION_RATIO_PARTIALLY_CONSTRAINED, 11)              \
    X(CENTERLINE_LOCATION_RATIO_INVALID, 12)                          \
    X(CENTERLINE_LOCATION_RATIO_PARTIALLY_CONSTRAINED, 14)            \
    X(BACKGROUND_PAD_TYPE_INVALID, 15)                                \
    X(JPEG_QUALITY_LEVEL_INVALID, 18)                                 \
    X(JPEG_QUALITY_LEVEL_NOT_FULLY_CONSTRAINED, 20)                   \
    X(J2K_ROI_FOREGROUND_COMPRESSION_RATIO_INVALID, 21)               \
    X(J2K_ROI_FOREGROUND_COMPRESSION_RATIO_UNCONSTRAINED, 22)         \
    X(J2K_ROI_FOREGROUND_COMPRESSION_RATIO_PARTIALLY_CONSTRAINED, 23) \
    X(J2K_ROI_BACKGROUND_COMPRESSION_RATIO_INVALID, 24)               \
    X(J2K_ROI_BACKGROUND_COMPRESSION_RATIO_UNCONSTRAINED, 25)         \
    X(J2K_ROI_BACKGROUND_COMPRESSION_RATIO_PARTIALLY_CONSTRAINED, 27) \
    X(IMAGE_FORMAT_INVALID, 28)                                       \
    X(IMAGE_FORMAT_PARTIALLY_CONSTRAINED, 30)                         \
    X(FILE_SIZE_INVALID, 31)                                          \
    X(FILE_SIZE_UNCONSTRAINED, 32)                                    \
    X(FILE_SIZE_CONSTRAINED, 33)                                      \
    X(J2K_COMPRESSION_RATIO_INVALID, 34)                              \
    X(J2K_COMPRESSION_RATIO_PARTIALLY_CONSTRAINED, 36)                \
    X(FILE_SIZE_AND_J2K_COMPRESSION_RATIO_BOTH_CONSTRAINED, 37)       \
    X(FILE_SIZE_AND_J2K_COMPRESSION_RATIO_BOTH_UNCONSTRAINED, 38)     \
    X(HEIGHT_TO_WIDTH_RATIO_INVALID, 39)                              \
    X(IMAGE_WIDTH_INVALID, 40)                                        \
    X(IMAGE_HEIGHT_INVALID, 41)                                       \
    X(GEOMETRY_UNDER_CONSTRAINED, 42)                                 \
    X(GEOMETRY_OVER_CONSTRAINED, 43)                                  \
    X(NUMBER_OF_CHANNELS_INVALID, 44)                                 \
    X(CONDITIONAL_PADDING_INVALID, 45)                                \
    X(DEGREE_OF_CLUTTER_INVALID, 46)                                  \
    X(BACKGROUND_TYPE_INVALID, 47)                                    \
    X(PERCENT_BACKGROUND_GRAY_INVALID, 48)                            \
    X(PERCENT_BACKGROUND_UNIFORMITY_INVALID, 49)                      \
    X(FACIAL_DYNAMIC_RANGE_INVALID, 50)                               \
    X(PERCENT_FACIAL_BRIGHTNESS_INVALID, 51)                          \
    X(PERCENT_FACIAL_SATURATION_INVALID, 52)                          \
    X(BRIGHTNESS_SCORE_INVALID, 53)                                   \
    X(FOCUS_LIKELIHOOD_INVALID, 55)                                   \
    X(SMILE_LIKELIHOOD_INVALID, 56)                                   \
    X(ESTIMATED_AGE_INVALID, 57)                                      \
    X(AGE_CHILD_CONFIDENCE_INVALID, 58)                               \
    X(AGE_YOUTH_CONFIDENCE_INVALID, 59)                               \
    X(AGE_ADULT_CONFIDENCE_INVALID, 60)                               \
    X(AGE_SENIOR_CONFIDENCE_INVALID, 61)                              \
    X(MALE_CONFIDENCE_INVALID, 62)                                    \
    X(FEMALE_CONFIDENCE_INVALID, 63)                                  \
    X(CAUCASIAN_CONFIDENCE_INVALID, 64)                               \
    X(AFRICAN_AMERICAN_CONFIDENCE_INVALID, 65)                        \
    X(ASIAN_CONFIDENCE_INVALID, 66)                                   \
    X(POSE_ANGLE_YAW_INVALID, 67)                                     \
    X(POSE_ANGLE_PITCH_INVALID, 68)                                   \
    X(DEGREE_OF_ILLUMINATION_ASYMMETRY_INVALID, 69)                   \
    X(SHADOW_LIKELIHOOD_INVALID, 70)                                  \
    X(LEFT_EYE_CLOSED_INVALID, 71)                                    \
    X(RIGHT_EYE_CLOSED_INVALID, 72)                                   \
    X(LEFT_EYE_VALID_INVALID, 73)                                     \
    X(RIGHT_EYE_VALID_INVALID, 74)                                    \
    X(LEFT_EYE_COVERED_BY_FRAMES_LIKELIHOOD_INVALID, 75)              \
    X(RIGHT_EYE_COVERED_BY_FRAMES_LIKELIHOOD_INVALID, 76)             \
    X(LEFT_EYE_COVERED_BY_HAIR_LIKELIHOOD_INVALID, 77)                \
    X(RIGHT_EYE_COVERED_BY_HAIR_LIKELIHOOD_INVALID, 78)               \
    X(GLASSES_LIKELIHOOD_INVALID, 79)                                 \
    X(DARK_GLASSES_LIKELIHOOD_INVALID, 80)                            \
    X(GLARE_LIKELIHOOD_INVALID, 81)                                   \
    X(HEAVY_FRAMES_INVALID, 82)                                       \
    X(EYE_CONTRAST_INVALID, 83)                                       \
    X(CORRECTABLE_FACIAL_DYNAMIC_RANGE_INVALID, 97)                   \
    X(CORRECTABLE_FACIAL_BRIGHTNESS_INVALID, 98)                      \
    X(CORRECTABLE_EYE_CONTRAST_INVALID, 99)                           \
    X(CORRECTABLE_BRIGHTNESS_SCORE_INVALID, 100)                      \
    X(CORRECTABLE_EYE_AXIS_ANGLE_INVALID, 101)                        \
    X(TOO_FEW_GEOMETRIC_CONSTRAINTS, 102)                             \
    X(IMAGE_WIDTH_OUT_OF_RANGE, 104)                                  \
    X(IMAGE_HEIGHT_OUT_OF_RANGE, 105)                                 \
    X(NUMBER_OF_CHANNELS_OUT_OF_RANGE, 106)                           \
    X(EYE_SEPARATION_OUT_OF_RANGE, 107)                               \
    X(EYE_AXIS_LOCATION_RATIO_OUT_OF_RANGE, 108)                      \
    X(CENTERLINE_LOCATION_RATIO_OUT_OF_RANGE, 109)                    \
    X(HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO_OUT_OF_RANGE, 110)            \
    X(IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO_OUT_OF_RANGE, 111)              \
    X(HEIGHT_TO_WIDTH_RATIO_OUT_OF_RANGE, 112)                        \
    X(POSE_ANGLE_YAW_OUT_OF_RANGE, 113)                               \
    X(POSE_ANGLE_PITCH_OUT_OF_RANGE, 114)                             \
    X(DEGREE_OF_ILLUMINATION_OUT_OF_RANGE, 115)                       \
    X(FACIAL_DYNAMIC_RANGE_OUT_OF_RANGE, 116)                         \
    X(PERCENT_FACIAL_BRIGHTNESS_OUT_OF_RANGE, 117)                    \
    X(BRIGHTNESS_SCORE_OUT_OF_RANGE, 118)                             \
    X(PERCENT_FACIAL_SATURATION_OUT_OF_RANGE, 119)                    \
    X(SMILE_LIKELIHOOD_OUT_OF_RANGE, 120)                             \
    X(SHADOW_LIKELIHOOD_OUT_OF_RANGE, 121)                            \
    X(SHARPNESS_LIKELIHOOD_OUT_OF_RANGE, 122)                         \
    X(UNNATURAL_COLOR_LIKELIHOOD_OUT_OF_RANGE, 123)                   \
    X(EYE_AXIS_ANGLE_OUT_OF_RANGE, 124)                               \
    X(EYE_CONTRAST_OUT_OF_RANGE, 125)                                 \
    X(GLASSES_LIKELIHOOD_OUT_OF_RANGE, 126)                           \
    X(DARK_GLASSES_LIKELIHOOD_OUT_OF_RANGE, 127)                      \
    X(HEAVY_FRAMES_LIKELIHOOD_OUT_OF_RANGE, 128)                      \
    X(GLARE_LIKELIHOOD_OUT_OF_RANGE, 129)                             \
    X(FRAME_COVERED_RIGHT_EYE_LIKELIHOOD_OUT_OF_RANGE, 130)           \
    X(HAIR_COVERED_RIGHT_EYE_LIKELIHOOD_OUT_OF_RANGE, 131)            \
    X(DEGREE_OF_RIGHT_EYE_CLOSED_OUT_OF_RANGE, 132)                   \
    X(DEGREE_OF_RIGHT_EYE_VALID_OUT_OF_RANGE, 133)                    \
    X(FRAME_COVERED_LEFT_EYE_LIKELIHOOD_OUT_OF_RANGE, 134)            \
    X(HAIR_COVERED_LEFT_EYE_LIKELIHOOD_OUT_OF_RANGE, 135)             \
    X(DEGREE_OF_LEFT_EYE_CLOSED_OUT_OF_RANGE, 136)                    \
    X(DEGREE_OF_LEFT_EYE_VALID_OUT_OF_RANGE, 137)                     \
    X(OFF_ANGLE_GAZE_LIKELIHOOD_OUT_OF_RANGE, 138)                    \
    X(RED_EYE_LIKELIHOOD_OUT_OF_RANGE, 139)                           \
    X(FOREHEAD_COVERING_LIKELIHOOD_OUT_OF_RANGE, 140)                 \
    X(ESTIMATED_AGE_OUT_OF_RANGE, 141)                                \
    X(AGE_CHILD_CONFIDENCE_OUT_OF_RANGE, 142)                         \
    X(AGE_YOUTH_CONFIDENCE_OUT_OF_RANGE, 143)                         \
    X(AGE_ADULT_CONFIDENCE_OUT_OF_RANGE, 144)                         \
    X(AGE_SENIOR_CONFIDENCE_OUT_OF_RANGE, 145)                        \
    X(MALE_CONFIDENCE_OUT_OF_RANGE, 146)                              \
    X(FEMALE_CONFIDENCE_OUT_OF_RANGE, 147)                            \
    X(CAUCASIAN_CONFIDENCE_OUT_OF_RANGE, 148)                         \
    X(AFRICAN_AMERICAN_CONFIDENCE_OUT_OF_RANGE, 149)                  \
    X(ASIAN_CONFIDENCE_OUT_OF_RANGE, 150)                             \
    X(PERCENT_BACKGROUND_GRAY_OUT_OF_RANGE, 151)                      \
    X(PERCENT_BACKGROUND_UNIFORMITY_OUT_OF_RANGE, 152)                \
    X(DEGREE_OF_CLUTTER_OUT_OF_RANGE, 153)                            \
    X(BACKGROUND_TYPE_OUT_OF_RANGE, 154)                              \
    X(PERCENT_COLOR_BALANCED_OUT_OF_RANGE, 155)                       \
    X(BACKGROUND_PAD_TYPE_OUT_OF_RANGE, 156)                          \
    X(CONDITIONAL_PADDING_OUT_OF_RANGE, 157)                          \
    X(JPEG_QUALITY_LEVEL_OUT_OF_RANGE, 158)                           \
    X(J2K_ROI_FOREGROUND_COMPRESSION_RATIO_OUT_OF_RANGE, 159)         \
    X(J2K_ROI_BACKGROUND_COMPRESSION_RATIO_OUT_OF_RANGE, 160)         \
    X(IMAGE_FORMAT_OUT_OF_RANGE, 161)                                 \
    X(FILE_SIZE_OUT_OF_RANGE, 162)                                    \
    X(CORRECTABLE_EYE_AXIS_ANGLE_OUT_OF_RANGE, 163)                   \
    X(CORRECTABLE_FACIAL_DYNAMIC_RANGE_OUT_OF_RANGE, 164)             \
    X(CORRECTABLE_PERCENT_FACIAL_BRIGHTNESS_OUT_OF_RANGE, 165)        \
    X(CORRECTABLE_EYE_CONTRAST_OUT_OF_RANGE, 166)                     \
    X(CORRECTABLE_BRIGHTNESS_SCORE_OUT_OF_RANGE, 167)                 \
    X(MASK_LIKELIHOOD_INVALID, 179)                                   \
    X(BACKGROUND_PAD_TYPE_PARTIALLY_CONSTRAINED, 180)
    LUMIVEX_NESTED_MIRROR(ProfileError, LUMIVEX_DREVANT_PROFILE_ERRORS)
#undef LUMIVEX_DREVANT_PROFILE_ERRORS

    // The value of a profile constraint that is not set.
    static constexpr int32_t UNCONSTRAINED = -999;
};

}  // namespace Lumivex
