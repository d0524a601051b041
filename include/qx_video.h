/*
 * qx_video: the video and autocapture engine.
 *
 * A host makes an engine (qx_video_create), describes an external camera by a
 * configuration (the frame sizes it will push, synchronous analysis or not),
 * makes the camera from it, starts its preview and pushes frames into it. Each
 * frame is converted to packed RGB, analysed by a fresh face-quality engine on
 * the camera's own threads, judged against an autocapture profile, and handed
 * to the host's preview callback as a results handle; when autocapture decides
 * to capture (mode ON), the preview ends and the best recent frame comes back
 * through the capture callback.
 *
 * Errors. Every function that takes a handle clears the last error first and,
 * on failure, stores a code (a QX_VIDEO_E_* code, or the code of another
 * engine's error that reached this one) and a details text, then returns its
 * failure value: functions that return a code return it; integer getters -1;
 * the double getters -1.0; pointer getters null. qx_video_camera_start_capture,
 * qx_video_camera_destroy, qx_video_external_camera_config_destroy and
 * qx_video_results_destroy report only through qx_video_get_last_error. A null
 * handle returns 101 (or the failure value) and stores nothing. The last error
 * is kept per calling thread: a call on one thread never changes what another
 * thread reads back.
 *
 * Ownership. Results, camera and configuration handles live in the engine and
 * are given back with their _destroy functions; a results handle delivered to a
 * callback or returned by polling belongs to the host from then on. The
 * face-quality handle of qx_video_results_get_drevant belongs to its results:
 * never destroy it. Arrays and texts returned by the functions belong to the
 * handle and stay valid on the calling thread until that thread's next
 * successful call of the same kind (qx_video_results_get_autocapture_feedback
 * and qx_video_get_autocapture_feedback_from_profile count as one kind) or the
 * handle's destruction. Byte buffers given to the functions are copied during
 * the call; the host may reuse them at once.
 *
 * Threads. Any function may be called from any thread at any time. The preview
 * and capture callbacks run on the camera's results thread (the next frame's
 * results wait for the callback to return); the device-status callback runs on
 * the engine's worker thread, one status at a time. A callback may call any
 * function of this interface, qx_video_destroy included (the engine's own
 * threads are then stopped on another thread after the callback returns).
 */
#ifndef QX_VIDEO_H
#define QX_VIDEO_H

#include <stdint.h>

#include "lumivex_export.h"
#include "qx_drevant.h"
#include "qx_video_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_video_s qx_video_t;
typedef struct qx_video_camera_s qx_video_camera_t;
typedef struct qx_video_results_s qx_video_results_t;
typedef struct qx_video_external_camera_config_s qx_video_external_camera_config_t;

/* Preview and capture results: the camera, the frame's results (owned by the
 * host, end them with qx_video_results_destroy), the frame number (0 for
 * external cameras) and the user data given with the callback. */
typedef void (*qx_video_preview_callback_t)(qx_video_camera_t* camera, qx_video_results_t* results,
                                            int32_t frame_number, void* user_data);
/* A camera's new status. */
typedef void (*qx_video_device_status_callback_t)(qx_video_camera_t* camera, qx_video_device_status_t status,
                                                  void* user_data);

/* Error codes. */
enum {
    QX_VIDEO_E_NO_ERRORS = 0,
    QX_VIDEO_E_OUT_OF_MEMORY = 100,
    QX_VIDEO_E_NULL_VIDEO_OBJ = 101,
    QX_VIDEO_E_INVALID_CAMERA = 102,
    QX_VIDEO_E_PREVIEW_NOT_STARTED = 103,
    QX_VIDEO_E_CAPTURE_NOT_STARTED = 104,
    QX_VIDEO_E_GETTING_CAMERA_CONTROL = 105,
    QX_VIDEO_E_GETTING_PICTURE_TAKEN_BY_CAMERA = 106,
    QX_VIDEO_E_PREVIEW_IS_USING_CALLBACK = 107,
    QX_VIDEO_E_CAPTURE_IS_USING_CALLBACK = 108,
    QX_VIDEO_E_DEVICE_DISCONNECTED = 109,
    QX_VIDEO_E_INVALID_PROPERTY = 110,
    QX_VIDEO_E_INVALID_PROPERTY_INDEX = 111,
    QX_VIDEO_E_FRAME_NOT_READY = 112,
    QX_VIDEO_E_INVALID_RESULTS_POINTER = 113,
    QX_VIDEO_E_INVALID_PROFILE = 114,
    QX_VIDEO_E_INVALID_AUTOCAPTURE_FRAME_COUNT = 115,
    QX_VIDEO_E_INVALID_MINIMUM_TIME = 116,
    QX_VIDEO_E_INVALID_MINIMUM_SIZE = 118,
    QX_VIDEO_E_INVALID_MAXIMUM_SIZE = 119,
    QX_VIDEO_E_INVALID_RELATIVE_SIZE = 120,
    QX_VIDEO_E_INVALID_SENSITIVITY = 121,
    QX_VIDEO_E_INVALID_GRANULARITY = 122,
    QX_VIDEO_E_INVALID_ALGORITHM = 123,
    QX_VIDEO_E_INVALID_SCORING_MODE = 124,
    QX_VIDEO_E_INVALID_INTERFRAME_TIME = 125,
    QX_VIDEO_E_NO_INTERFRAME_TIME_SET = 126,
    QX_VIDEO_E_CAPTURING = 129,
    QX_VIDEO_E_INVALID_EXTERNAL_CAMERA_CONFIG_POINTER = 130,
    QX_VIDEO_E_EXTERNAL_CAMERA_CONFIG_NO_RESOLUTIONS = 131,
    QX_VIDEO_E_DREVANT_CLASSIFIER_DATA_FILE_NOT_SET = 132,
    QX_VIDEO_E_NO_PROFILE_SPECIFIED = 133,
    QX_VIDEO_E_CAMERA_NOT_OPEN = 134,
    QX_VIDEO_E_EXTENDED_DLL_NOT_FOUND = 135,
    QX_VIDEO_E_EXTENDED_MODULE_NOT_DETECTED = 136,
    QX_VIDEO_E_CAMERA_BUSY = 137,
    QX_VIDEO_E_CAMERA_MODE_UNSUPPORTED = 138,
    QX_VIDEO_E_PARSING_IMAGE = 139,
    QX_VIDEO_E_TIMESTAMP_ONLY_APPLICABLE_TO_SYNCHRONOUS_EXTERNAL_CAMERAS = 140,
    QX_VIDEO_E_INVALID_TIMESTAMP = 141,
    QX_VIDEO_E_CAPTURE_FAILED = 142,
    QX_VIDEO_E_ALGORITHM_DOES_NOT_ACCEPT_SCORES = 143,
    QX_VIDEO_E_ALGORITHM_NOT_ENABLED = 144,
    QX_VIDEO_E_ALGORITHM_NOT_SUPPORTED = 145,
    QX_VIDEO_E_ALGORITHM_DOES_NOT_USE_MODEL = 146,
    QX_VIDEO_E_ALGORITHM_FAILED_TO_LOAD_MODEL = 147,
    QX_VIDEO_E_DEVICE_DRIVER_OUT_OF_DATE = 150,
    QX_VIDEO_E_REFRESH_FAILED_CAMERA_OPEN = 151,
    QX_VIDEO_E_INVALID_IMAGE_FORMAT = 152,
    QX_VIDEO_E_RESOLUTION_MISMATCH = 153,
    QX_VIDEO_E_INVALID_WIDTH_OR_HEIGHT = 154,
    QX_VIDEO_E_INVALID_FACE_DETECTION_MODE = 155,
    QX_VIDEO_E_FACE_DETECTION_MODE_NOT_SUPPORTED_ON_OS = 156,
    QX_VIDEO_E_INVALID_LENIENT_FRAME_COUNT = 157,
    QX_VIDEO_E_INVALID_STREAM = 300,
    QX_VIDEO_E_PREVIEW_LARGER_THAN_CAPTURE = 301,
    QX_VIDEO_E_INVALID_ROTATION_ANGLE = 312,
    QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE = 410,
    QX_VIDEO_E_UNSUPPORTED_IN_MOBILE_MODE = 411,
    QX_VIDEO_E_DREVANT_VERSION_MISMATCH = 998,
    QX_VIDEO_E_FUNCTION_NOT_SUPPORTED_FOR_OS = 999,
    QX_VIDEO_E_FAILED_TO_PARSE_JSON = 10001,
    QX_VIDEO_E_INVALID_FUNCTION_NAME = 10002,
    QX_VIDEO_E_INVALID_PARAMETER_LIST = 10003,
    QX_VIDEO_E_INVALID_PARAMETER_TYPE = 10004,
    QX_VIDEO_E_INCORRECT_PARAMETER_COUNT = 10005,
    QX_VIDEO_E_INVALID_CHANNEL_NAME = 10006
};

/* Engine, version, last error ------------------------------------------------ */

/* A new engine; null when it cannot be made (a face-quality library of another
 * version). A QX_VIDEO_LOG_LEVEL that names no level while QX_VIDEO_LOG_FILE is
 * "STDOUT" does not stop it: a line on standard error names the variable and the
 * level names, and the engine's log level stays as it was. */
LUMIVEX_API qx_video_t* qx_video_create(void);
/* Ends the engine, its results and configurations; cameras stay registered
 * while other engines live. Null is ignored. */
LUMIVEX_API void qx_video_destroy(qx_video_t* video);
/* 6100301 for 6.10.3.1. */
LUMIVEX_API int qx_video_get_version(void);
/* A static text. */
LUMIVEX_API const char* qx_video_get_version_string(void);
/* The calling thread's last code on this handle; 101 for a null handle. */
LUMIVEX_API int qx_video_get_last_error(qx_video_t* video);
/* The calling thread's last details text; null for a null handle. */
LUMIVEX_API const char* qx_video_get_last_error_details(qx_video_t* video);

/* Cameras ----------------------------------------------------------------- */

/* Camera type (qx_video_camera_type_t), -1 on failure. */
LUMIVEX_API int qx_video_camera_get_type(qx_video_t* video, qx_video_camera_t* camera);
/* The camera's name ("ExternalCamera"), null on failure. */
LUMIVEX_API const char* qx_video_camera_get_name(qx_video_t* video, qx_video_camera_t* camera);
LUMIVEX_API int qx_video_camera_open(qx_video_t* video, qx_video_camera_t* camera);
LUMIVEX_API int qx_video_camera_close(qx_video_t* video, qx_video_camera_t* camera);
/* Current index (or on state) of a property, -1 on failure. */
LUMIVEX_API int qx_video_camera_get_property_index(qx_video_t* video, qx_video_camera_t* camera,
                                                   qx_video_camera_property_t property);
LUMIVEX_API int qx_video_camera_set_property_index(qx_video_t* video, qx_video_camera_t* camera,
                                                   qx_video_camera_property_t property, int index);
/* The property's selectable values (null with *count 0 when it has none); the
 * count is written on success only. */
LUMIVEX_API int32_t* qx_video_camera_get_property_values(qx_video_t* video, qx_video_camera_t* camera,
                                                         qx_video_camera_property_t property, uint64_t* count);
/* A preview start or end begins a new epoch of the camera: a frame taken in
 * before (also one in analysis then) is neither counted by autocapture nor
 * delivered, and the autocapture counts start afresh. end_preview returns once
 * no frame of the camera is in analysis (it never waits for a callback, so it
 * may be called from one). */
LUMIVEX_API int qx_video_camera_start_preview(qx_video_t* video, qx_video_camera_t* camera);
LUMIVEX_API int qx_video_camera_end_preview(qx_video_t* video, qx_video_camera_t* camera);
/* Polling (only while no preview callback is set): the newest preview results
 * not taken yet, owned by the caller; null with QX_VIDEO_E_FRAME_NOT_READY when
 * there is none. */
LUMIVEX_API qx_video_results_t* qx_video_camera_get_preview_frame(qx_video_t* video, qx_video_camera_t* camera);
LUMIVEX_API void qx_video_camera_start_capture(qx_video_t* video, qx_video_camera_t* camera);
LUMIVEX_API qx_video_results_t* qx_video_camera_get_capture_frame(qx_video_t* video, qx_video_camera_t* camera);
/* qx_video_device_status_t, -1 on failure. */
LUMIVEX_API int qx_video_camera_get_status(qx_video_t* video, qx_video_camera_t* camera);
/* One encoded frame (BMP, JPEG, PNG, TIFF, ... at least 48 x 48 pixels). */
LUMIVEX_API int qx_video_camera_analyze_frame(qx_video_t* video, qx_video_camera_t* camera, const unsigned char* bytes,
                                              uint64_t size);
/* One raw frame of width x height pixels in the given layout. A frame that
 * meets a camera still taking the previous one is dropped without error. A
 * synchronous camera returns once the frame's results were delivered (or the
 * frame was dropped), at the latest after 10 seconds. */
LUMIVEX_API int qx_video_camera_analyze_frame_raw(qx_video_t* video, qx_video_camera_t* camera,
                                                  const unsigned char* bytes, uint64_t size,
                                                  qx_video_image_format_t format, int width, int height);
LUMIVEX_API int qx_video_camera_set_autocapture_mode(qx_video_t* video, qx_video_camera_t* camera,
                                                     qx_video_autocapture_mode_t mode);
/* The autocapture profile (quality-profile XML). */
LUMIVEX_API int qx_video_camera_read_autocapture_profile(qx_video_t* video, qx_video_camera_t* camera,
                                                         const unsigned char* bytes, uint64_t size);
LUMIVEX_API int qx_video_camera_set_autocapture_minimum_frame_count(qx_video_t* video, qx_video_camera_t* camera,
                                                                    uint32_t count);
LUMIVEX_API int qx_video_camera_set_autocapture_lenient_frame_count(qx_video_t* video, qx_video_camera_t* camera,
                                                                    uint32_t count);
LUMIVEX_API int qx_video_camera_set_autocapture_minimum_evaluation_time(qx_video_t* video, qx_video_camera_t* camera,
                                                                        double seconds);
LUMIVEX_API int qx_video_camera_set_autocapture_minimum_compliance_time(qx_video_t* video, qx_video_camera_t* camera,
                                                                        double seconds);
/* Timestamp of the next frame of a synchronous camera. */
LUMIVEX_API int qx_video_camera_set_timestamp(qx_video_t* video, qx_video_camera_t* camera, double seconds);
LUMIVEX_API void qx_video_camera_destroy(qx_video_t* video, qx_video_camera_t* camera);

/* Callbacks (null clears) --------------------------------------------------- */

LUMIVEX_API int qx_video_set_preview_callback(qx_video_t* video, qx_video_preview_callback_t callback, void* user_data);
LUMIVEX_API int qx_video_set_capture_callback(qx_video_t* video, qx_video_preview_callback_t callback, void* user_data);
LUMIVEX_API int qx_video_set_device_status_callback(qx_video_t* video, qx_video_device_status_callback_t callback,
                                                    void* user_data);

/* External cameras ---------------------------------------------------------- */

LUMIVEX_API qx_video_external_camera_config_t* qx_video_create_external_camera_config(qx_video_t* video);
LUMIVEX_API int qx_video_external_camera_config_add_resolution(qx_video_t* video,
                                                               qx_video_external_camera_config_t* config,
                                                               uint32_t width, uint32_t height);
LUMIVEX_API int qx_video_external_camera_config_enable_synchronous_analysis(qx_video_t* video,
                                                                            qx_video_external_camera_config_t* config,
                                                                            int enable);
LUMIVEX_API void qx_video_external_camera_config_destroy(qx_video_t* video, qx_video_external_camera_config_t* config);
LUMIVEX_API qx_video_camera_t* qx_video_create_external_camera_from_config(qx_video_t* video,
                                                                           qx_video_external_camera_config_t* config);

/* Results --------------------------------------------------------------------- */

/* Preview results that were on their way to the callback when the camera's
 * preview ended or started again are stale: the three getters below refuse them
 * with 113 (QX_VIDEO_E_INVALID_RESULTS_POINTER); they are still destroyed with
 * qx_video_results_destroy. */

/* The frame's face-quality engine, owned by the results (do not destroy it). */
LUMIVEX_API qx_drevant_t* qx_video_results_get_drevant(qx_video_t* video, qx_video_results_t* results);
/* 1 when autocapture decided to capture with this frame, else 0; -1 on failure. */
LUMIVEX_API int qx_video_results_get_autocapture_status(qx_video_t* video, qx_video_results_t* results);
LUMIVEX_API qx_video_autocapture_feedback_t* qx_video_results_get_autocapture_feedback(qx_video_t* video,
                                                                                       qx_video_results_t* results,
                                                                                       uint64_t* count);
LUMIVEX_API void qx_video_results_destroy(qx_video_t* video, qx_video_results_t* results);

/* The feedback values a quality profile can produce, ascending. */
LUMIVEX_API qx_video_autocapture_feedback_t* qx_video_get_autocapture_feedback_from_profile(qx_video_t* video,
                                                                                            const unsigned char* bytes,
                                                                                            uint64_t size,
                                                                                            uint64_t* count);
/* Device cameras (never any: cameras are external). */
LUMIVEX_API qx_video_camera_t** qx_video_get_camera_list(qx_video_t* video, uint64_t* count);
/* Always QX_VIDEO_E_FUNCTION_NOT_SUPPORTED_FOR_OS. */
LUMIVEX_API int qx_video_refresh_camera_list(qx_video_t* video);

/* Face detection, relative to the smaller image side, in (0, 1] ----------- */

LUMIVEX_API double qx_video_get_face_detection_min_size(qx_video_t* video);
LUMIVEX_API double qx_video_get_face_detection_max_size(qx_video_t* video);
LUMIVEX_API int qx_video_set_face_detection_size(qx_video_t* video, double minimum, double maximum);
LUMIVEX_API double qx_video_get_face_detection_sensitivity(qx_video_t* video);
LUMIVEX_API int qx_video_set_face_detection_sensitivity(qx_video_t* video, double sensitivity);
LUMIVEX_API double qx_video_get_face_detection_granularity(qx_video_t* video);
LUMIVEX_API int qx_video_set_face_detection_granularity(qx_video_t* video, double granularity);
LUMIVEX_API int qx_video_get_face_detection_mode(qx_video_t* video);
LUMIVEX_API int qx_video_set_face_detection_mode(qx_video_t* video, qx_video_face_detection_mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
