// The video engine's value sets as mirrored enumerations, nested in Video
// (Video::AutocaptureFeedback ...) through this base. Raw values are the
// engine's; conversions go by value, never by position.
#pragma once

#include "Lumivex/Mirror.h"

namespace Lumivex {

// Holds eleven value sets, each written as an X-macro list of name and engine value and expanded
// by LUMIVEX_NESTED_MIRROR into a nested type. Each list macro is #undef'd straight after, so none
// leaks into includers. Nesting keeps repeated case names apart: OFF is in AutocaptureMode and
// AutocaptureFeedback, AUTO in WhiteBalance and Iso, FLASH in CameraProperty and WhiteBalance.
// Several sets have gaps: ImageFormat runs 0, 2, 4, 11, then 20 to 25; FaceDetectionMode skips 4;
// AutocaptureFeedback skips 43 and ends at 999; MeteringMode has no 0 or 2.
struct VideoVocabulary {
// DeviceStatus runs without gaps from 0, as do CameraType, CameraProperty and AutocaptureMode, yet
// conversions still go by value. WhiteBalance holds negative values (CLICK -1, PASTED -2) and
// lists 22 to 24 after them, so its entries are not in numeric order. ShutterSpeed runs 96 to 160
// with gaps, so neither the position nor the number inside a name such as SS1_30 gives the raw
// value. Iso has the single case AUTO.
#define LUMIVEX_VIDEO_DEVICE_STATUS(X) \
    X(DISCONNECTED, 0)                 \
    X(CONNECTED, 1)                    \
    X(OPEN, 2)                         \
    X(PREVIEWING, 3)                   \
    X(CAPTURING, 4)                    \
    X(UNSUPPORTED_MODE, 5)
    // Each expansion defines one nested type named by its first argument, which Video reaches
    // through this base as Video::DeviceStatus and so on. A new set follows the same define,
    // expand and #undef pattern, using a list macro name not used elsewhere.
    LUMIVEX_NESTED_MIRROR(DeviceStatus, LUMIVEX_VIDEO_DEVICE_STATUS)
#undef LUMIVEX_VIDEO_DEVICE_STATUS

#define LUMIVEX_VIDEO_CAMERA_TYPES(X) \
    X(UNSUPPORTED, 0)                 \
    X(DIRECTX, 1)                     \
    X(EOS, 2)                         \
    X(IDS, 3)                         \
    X(VIDEOLOGY, 4)                   \
    X(EXTERNAL, 5)                    \
    X(ICAM_TD100, 6)
    LUMIVEX_NESTED_MIRROR(CameraType, LUMIVEX_VIDEO_CAMERA_TYPES)
#undef LUMIVEX_VIDEO_CAMERA_TYPES

#define LUMIVEX_VIDEO_IMAGE_FORMATS(X) \
    X(UNDEFINED, 0)                    \
    X(BMP, 2)                          \
    X(JPG, 4)                          \
    X(RAW_RGB, 11)                     \
    X(RAW_BGR, 20)                     \
    X(RAW_RGB_INVERTED, 21)            \
    X(RAW_BGR_INVERTED, 22)            \
    X(RAW_ARGB, 23)                    \
    X(RAW_BGRA, 24)                    \
    X(RAW_NV21, 25)
    LUMIVEX_NESTED_MIRROR(ImageFormat, LUMIVEX_VIDEO_IMAGE_FORMATS)
#undef LUMIVEX_VIDEO_IMAGE_FORMATS

#define LUMIVEX_VIDEO_FACE_DETECTION_MODES(X) \
    X(FACE_ORDERING_BY_SIZE, 0)               \
    X(FACE_ORDERING_BY_SCORE, 1)              \
    X(DOMINANT_FACE_BY_SIZE, 2)               \
    X(DOMINANT_FACE_BY_SCORE, 3)              \
    X(LOCKED_FACE_BY_SIZE, 5)                 \
    X(LOCKED_FACE_BY_SCORE, 6)                \
    X(OBSCURED_FACE, 7)
    LUMIVEX_NESTED_MIRROR(FaceDetectionMode, LUMIVEX_VIDEO_FACE_DETECTION_MODES)
#undef LUMIVEX_VIDEO_FACE_DETECTION_MODES

#define LUMIVEX_VIDEO_CAMERA_PROPERTIES(X) \
    X(PREVIEW_WIDTH, 0)                    \
    X(PREVIEW_HEIGHT, 1)                   \
    X(CAPTURE_WIDTH, 2)                    \
    X(CAPTURE_HEIGHT, 3)                   \
    X(EXPOSURE, 4)                         \
    X(FOCUS, 5)                            \
    X(ZOOM, 6)                             \
    X(AUTO_EXPOSURE, 7)                    \
    X(AUTO_FOCUS, 8)                       \
    X(LIGHT, 9)                            \
    X(FLASH, 10)                           \
    X(ROTATION_ANGLE, 11)                  \
    X(WHITE_BALANCE, 12)                   \
    X(ISO_SPEED, 13)                       \
    X(SHUTTER_SPEED, 14)                   \
    X(METERING_MODE, 15)                   \
    X(ALL_PREVIEW_WIDTH, 16)               \
    X(ALL_PREVIEW_HEIGHT, 17)              \
    X(GENERATE_CAPTURE_CANDIDATES, 18)     \
    X(AUTO_WHITE_BALANCE, 19)              \
    X(COLOR_TEMPERATURE, 20)               \
    X(AUTO_COLOR_TEMPERATURE, 21)
    LUMIVEX_NESTED_MIRROR(CameraProperty, LUMIVEX_VIDEO_CAMERA_PROPERTIES)
#undef LUMIVEX_VIDEO_CAMERA_PROPERTIES

#define LUMIVEX_VIDEO_AUTOCAPTURE_MODES(X) \
    X(OFF, 0)                              \
    X(ON, 1)                               \
    X(OBSERVER, 2)
    LUMIVEX_NESTED_MIRROR(AutocaptureMode, LUMIVEX_VIDEO_AUTOCAPTURE_MODES)
#undef LUMIVEX_VIDEO_AUTOCAPTURE_MODES

#define LUMIVEX_VIDEO_AUTOCAPTURE_FEEDBACK(X) \
    X(OFF, 0)                                 \
    X(COMPLIANT_IMAGE, 1)                     \
    X(CAPTURE_IMAGE, 2)                       \
    X(IMAGE_RESOLUTION_TOO_LOW, 3)            \
    X(NO_FACE_DETECTED, 4)                    \
    X(MULTIPLE_FACES_DETECTED, 5)             \
    X(INVALID_POSE, 6)                        \
    X(FACE_TOO_FAR, 7)                        \
    X(FACE_TOO_CLOSE, 8)                      \
    X(FACE_ON_LEFT, 9)                        \
    X(FACE_ON_RIGHT, 10)                      \
    X(FACE_TOO_HIGH, 11)                      \
    X(FACE_TOO_LOW, 12)                       \
    X(INSUFFICIENT_LIGHTING, 13)              \
    X(LIGHT_TOO_BRIGHT, 14)                   \
    X(TOO_MUCH_BLUR, 15)                      \
    X(GLASSES_PRESENT, 16)                    \
    X(GLASSES_ABSENT, 17)                     \
    X(SMILE_PRESENT, 18)                      \
    X(SMILE_ABSENT, 19)                       \
    X(FOREHEAD_COVERING, 20)                  \
    X(BACKGROUND_TOO_CLUTTERED, 21)           \
    X(BACKGROUND_TOO_BRIGHT, 22)              \
    X(BACKGROUND_TOO_DARK, 23)                \
    X(GENDER_NOT_FEMALE, 24)                  \
    X(GENDER_NOT_MALE, 25)                    \
    X(RACE_NOT_WHITE, 26)                     \
    X(RACE_NOT_BLACK, 27)                     \
    X(RACE_NOT_ASIAN, 28)                     \
    X(LEFT_EYE_CLOSED, 29)                    \
    X(RIGHT_EYE_CLOSED, 30)                   \
    X(LEFT_EYE_OBSTRUCTED, 31)                \
    X(RIGHT_EYE_OBSTRUCTED, 32)               \
    X(OFF_ANGLE_GAZE, 33)                     \
    X(HEAVY_FRAMES, 34)                       \
    X(GLARE, 35)                              \
    X(DARK_GLASSES, 36)                       \
    X(TOO_YOUNG, 37)                          \
    X(TOO_OLD, 38)                            \
    X(FACIAL_SHADOWING, 39)                   \
    X(RED_EYE, 40)                            \
    X(UNNATURAL_LIGHTING_COLOR, 41)           \
    X(QUELIX_INTERNAL_ERROR_1, 42)            \
    X(MASK_PRESENT, 44)                       \
    X(MASK_ABSENT, 45)                        \
    X(ENVIRONMENT_TOO_DARK, 46)               \
    X(UNKNOWN, 999)
    LUMIVEX_NESTED_MIRROR(AutocaptureFeedback, LUMIVEX_VIDEO_AUTOCAPTURE_FEEDBACK)
#undef LUMIVEX_VIDEO_AUTOCAPTURE_FEEDBACK

    // Camera setting codes, used with camera properties.
#define LUMIVEX_VIDEO_WHITE_BALANCE(X) \
    X(AUTO, 0)                         \
    X(DAYLIGHT, 1)                     \
    X(CLOUDY, 2)                       \
    X(TUNGSTEN, 3)                     \
    X(FLUORESCENT, 4)                  \
    X(FLASH, 5)                        \
    X(MANUAL, 6)                       \
    X(SHADE, 8)                        \
    X(COLOR_TEMP, 9)                   \
    X(PC_SET_ONE, 10)                  \
    X(PC_SET_TWO, 11)                  \
    X(PC_SET_THREE, 12)                \
    X(MANUAL_TWO, 15)                  \
    X(MANUAL_THREE, 16)                \
    X(MANUAL_FOUR, 18)                 \
    X(MANUAL_FIVE, 19)                 \
    X(PC_SET_FOUR, 20)                 \
    X(PC_SET_FIVE, 21)                 \
    X(CLICK, -1)                       \
    X(PASTED, -2)                      \
    X(XENON_FLASH, 22)                 \
    X(HALOGEN, 23)                     \
    X(FLUORESCENT_H, 24)
    LUMIVEX_NESTED_MIRROR(WhiteBalance, LUMIVEX_VIDEO_WHITE_BALANCE)
#undef LUMIVEX_VIDEO_WHITE_BALANCE

#define LUMIVEX_VIDEO_ISO(X) X(AUTO, 0)
    LUMIVEX_NESTED_MIRROR(Iso, LUMIVEX_VIDEO_ISO)
#undef LUMIVEX_VIDEO_ISO

#define LUMIVEX_VIDEO_METERING_MODES(X) \
    X(SPOT, 1)                          \
    X(EVALUATIVE, 3)                    \
    X(PARTIAL, 4)                       \
    X(CENTER_WEIGHTED_AVERAGING, 5)
    LUMIVEX_NESTED_MIRROR(MeteringMode, LUMIVEX_VIDEO_METERING_MODES)
#undef LUMIVEX_VIDEO_METERING_MODES

#define LUMIVEX_VIDEO_SHUTTER_SPEEDS(X) \
    X(SS1_30, 96)                       \
    X(SS1_40, 99)                       \
    X(SS1_45, 100)                      \
    X(SS1_50, 101)                      \
    X(SS1_60, 104)                      \
    X(SS1_80, 107)                      \
    X(SS1_90, 108)                      \
    X(SS1_100, 109)                     \
    X(SS1_125, 112)                     \
    X(SS1_160, 115)                     \
    X(SS1_180, 116)                     \
    X(SS1_200, 117)                     \
    X(SS1_250, 120)                     \
    X(SS1_320, 123)                     \
    X(SS1_350, 124)                     \
    X(SS1_400, 125)                     \
    X(SS1_500, 128)                     \
    X(SS1_640, 131)                     \
    X(SS1_750, 132)                     \
    X(SS1_800, 133)                     \
    X(SS1_1000, 136)                    \
    X(SS1_1250, 139)                    \
    X(SS1_1500, 140)                    \
    X(SS1_1600, 141)                    \
    X(SS1_2000, 144)                    \
    X(SS1_2500, 147)                    \
    X(SS1_3000, 148)                    \
    X(SS1_3200, 149)                    \
    X(SS1_4000, 152)                    \
    X(SS1_5000, 155)                    \
    X(SS1_6000, 156)                    \
    X(SS1_6400, 157)                    \
    X(SS1_8000, 160)
    LUMIVEX_NESTED_MIRROR(ShutterSpeed, LUMIVEX_VIDEO_SHUTTER_SPEEDS)
#undef LUMIVEX_VIDEO_SHUTTER_SPEEDS
};

}  // namespace Lumivex
