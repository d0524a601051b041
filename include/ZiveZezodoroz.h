/* Face-quality evaluators: the 47 image-quality tests of one detected face
 * (exposure and brightness, eye contrast, focus and sharpness, glasses, glare,
 * dark lenses and heavy frames, open, covered and red eyes, gaze, shadows,
 * expression, saturation and colour, background, head and lower-face covering,
 * illumination asymmetry, mask spoofing, and age, gender and ethnicity
 * estimates), built from a configuration compiled into the library.
 *
 * Use: ZiveZezodoroz_Initialize() makes a handle (null when it cannot be built);
 * give it the face (ZiveZezodoroz_SetObjectDetectionData with a record of the
 * face finder, or ZiveZezodoroz_SetDetectionData with a detection-data buffer of
 * one face) and the picture (ZiveZezodoroz_SetImage); then ask for a test
 * (ZiveZezodoroz_AnalyzeSingleAttribute) and read its score
 * (ZiveZezodoroz_GetTestScore) when the result is ICAO_RESULT_COMPUTED or
 * ICAO_RESULT_FAILED. Results are kept until the picture or the face changes;
 * a face and a picture at the addresses of the last ones count as the same, so
 * a caller that reuses a buffer for a new picture passes null first.
 *
 * Scores are percentages (0 to 100) for the likelihood tests, the estimated age
 * in years for ICAO_AGE_ESTIMATE and the mean channel value (0 to 255) for
 * ICAO_BACKGROUND_RED, _GREEN and _BLUE; -1 when a test was not evaluated or its
 * measurement failed.
 *
 * Return codes: 0 success; 1 failure (the message is kept:
 * ZiveZezodoroz_GetErrorMessage), also a null place for a getter's answer;
 * 3 null handle (checked first); 4 out of memory. The two
 * functions that return a test result return the ICAO_RESULT on success.
 *
 * Threads: a handle is used by one thread at a time; different handles are
 * independent and may run on different threads at once. Texts handed out belong
 * to the handle and stay valid until its next call. The caller's pixels and
 * face records are copied; the caller keeps them. */
#ifndef ZIVEZEZODOROZ_H
#define ZIVEZEZODOROZ_H

#include <stdint.h>

#include "VuzaDozuru_SDK.h" /* FACE_IMAGE_TYPE */
#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZiveZezodoroz_SDK_Lib ZiveZezodoroz_SDK_Lib;

/* Test identifiers: 52 slots, 0 to 46 in use. */
typedef enum {
    ICAO_DYNAMIC_RANGE = 0,
    ICAO_AVERAGE_BRIGHTNESS = 1,
    ICAO_BRIGHTNESS_SCORE = 2,
    ICAO_LEFT_EYE_CONTRAST = 3,
    ICAO_RIGHT_EYE_CONTRAST = 4,
    ICAO_FOCUS = 5,
    ICAO_GLASSES = 6,
    ICAO_RIGHT_EYE_VALID = 7,
    ICAO_LEFT_EYE_VALID = 8,
    ICAO_GAZE = 9,
    ICAO_RED_EYE = 10,
    ICAO_SHADOWS = 11,
    ICAO_SHARPNESS = 12,
    ICAO_MOUTH_EXPRESSION = 13,
    ICAO_SATURATION = 14,
    ICAO_UNNATURAL_COLOUR = 15,
    ICAO_BACKGROUND_SCORE = 16,
    ICAO_BACKGROUND_UNIFORMITY = 17,
    ICAO_BACKGROUND_GRAY = 18,
    ICAO_BACKGROUND_RED = 19,
    ICAO_BACKGROUND_GREEN = 20,
    ICAO_BACKGROUND_BLUE = 21,
    ICAO_BACKGROUND_COLOR_BALANCE = 22,
    ICAO_HEAD_COVERINGS = 23,
    ICAO_GLARE = 24,
    ICAO_DARK_LENSES = 25,
    ICAO_FRAMES_TOO_HEAVY = 26,
    ICAO_RIGHT_EYE_FRAMES_COVERING = 27,
    ICAO_LEFT_EYE_FRAMES_COVERING = 28,
    ICAO_RIGHT_EYE_HAIR_COVERING = 29,
    ICAO_LEFT_EYE_HAIR_COVERING = 30,
    ICAO_RIGHT_EYE_CLOSED = 31,
    ICAO_LEFT_EYE_CLOSED = 32,
    ICAO_AGE_ESTIMATE = 33,
    ICAO_AGE_CHILD = 34,
    ICAO_AGE_YOUTH = 35,
    ICAO_AGE_ADULT = 36,
    ICAO_AGE_SENIOR = 37,
    ICAO_GENDER_FEMALE = 38,
    ICAO_GENDER_MALE = 39,
    ICAO_RACE_CAUCASIAN = 40,
    ICAO_RACE_AFRICAN_AMERICAN = 41,
    ICAO_RACE_ASIAN = 42,
    ICAO_ILLUMINATION_ASYMMETRY = 43,
    ICAO_MASK_CROPPING_SPOOF = 44,
    ICAO_LOWER_FACE_COVER = 45,
    ICAO_BRIGHTNESS_HIGH_ENOUGH = 46,
    /* Range markers, not tests: any 32-bit identifier may be passed. */
    ICAO_TEST_RANGE_MIN = -2147483647 - 1,
    ICAO_TEST_RANGE_MAX = 2147483647
} ICAO_TEST;

/* Result of a test slot. */
typedef enum {
    ICAO_RESULT_COMPUTED = 0,      /* the score was measured */
    ICAO_RESULT_NOT_EVALUATED = 5, /* not evaluated since the last change (score -1) */
    ICAO_RESULT_FAILED = 6,        /* no measured score of its own: a fixed score, or -1 */
    ICAO_RESULT_GLASSES_FAILED = 7 /* the glasses measurement failed (ICAO_GLASSES only) */
} ICAO_RESULT;

/* A new handle with every evaluator built; null on any failure. */
LUMIVEX_API ZiveZezodoroz_SDK_Lib* ZiveZezodoroz_Initialize(void);
/* Destroys a handle: 0, or 1 for a null handle. */
LUMIVEX_API int32_t ZiveZezodoroz_Release(ZiveZezodoroz_SDK_Lib* handle);
/* Message `index` of the last analysis or failed call, or null past the last one. */
LUMIVEX_API int32_t ZiveZezodoroz_GetErrorMessage(ZiveZezodoroz_SDK_Lib* handle, uint32_t index, const char** message);
/* Not offered: both do nothing and return 1. */
LUMIVEX_API int32_t ZiveZezodoroz_GetLastErrorMessage(ZiveZezodoroz_SDK_Lib* handle, const char** message);
LUMIVEX_API int32_t ZiveZezodoroz_GetErrorMessageCount(ZiveZezodoroz_SDK_Lib* handle, uint32_t* count);
/* The picture: `height` rows, `stride` bytes apart, of `width` grey bytes
 * (FACE_IMAGE_GRAY and any value other than RGB and BGR) or `width` x 3 bytes
 * (FACE_IMAGE_RGB, FACE_IMAGE_BGR). `grey`, optional, is an 8-bit one-channel
 * OpenCV IplImage of the same size used as the grey form. Null pixels forget
 * the picture. */
LUMIVEX_API int32_t ZiveZezodoroz_SetImage(ZiveZezodoroz_SDK_Lib* handle, uint32_t width, uint32_t height,
                                           int32_t stride, FACE_IMAGE_TYPE type, const unsigned char* pixels,
                                           const void* grey);
/* The faces of a detection-data buffer of the face finder: 1 when it does not
 * decode or comes from a configuration this library does not accept. */
LUMIVEX_API int32_t ZiveZezodoroz_SetDetectionData(ZiveZezodoroz_SDK_Lib* handle, const void* buffer, uint32_t length);
/* One face: a face finder record (ObjectDetectionData); null forgets the face. */
LUMIVEX_API int32_t ZiveZezodoroz_SetObjectDetectionData(ZiveZezodoroz_SDK_Lib* handle, const void* face);
/* Runs the test (with the related tests of its group) when it has no result for
 * this picture and face; returns its ICAO_RESULT (ICAO_RESULT_NOT_EVALUATED when
 * the handle does not hold exactly one face). */
LUMIVEX_API int32_t ZiveZezodoroz_AnalyzeSingleAttribute(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test);
/* The constants 0.0, 1.0 and -1.0. */
LUMIVEX_API int32_t ZiveZezodoroz_GetTestMinimumScore(ZiveZezodoroz_SDK_Lib* handle, double* score);
LUMIVEX_API int32_t ZiveZezodoroz_GetTestMaximumScore(ZiveZezodoroz_SDK_Lib* handle, double* score);
LUMIVEX_API int32_t ZiveZezodoroz_GetTestInvalidScore(ZiveZezodoroz_SDK_Lib* handle, double* score);
/* The ICAO_RESULT of a slot. */
LUMIVEX_API int32_t ZiveZezodoroz_GetTestResult(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test);
/* The score of a slot: -1 when not evaluated, 1.0 for an identifier past slot 51. */
LUMIVEX_API int32_t ZiveZezodoroz_GetTestScore(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test, double* score);
/* A threshold stored per slot for the caller (no test reads it): -1.0 past slot
 * 51; setting needs a value in [0, 1] (else 1, "ZiveZezodoroz - Invalid threshold
 * provided"). */
LUMIVEX_API int32_t ZiveZezodoroz_GetTestThreshold(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test, double* threshold);
LUMIVEX_API int32_t ZiveZezodoroz_SetTestThreshold(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test, double threshold);

#ifdef __cplusplus
}
#endif

#endif /* ZIVEZEZODOROZ_H */
