/* Face-quality engine: takes one image at a time (raw pixels or an encoded
 * file), finds its faces, scores 62 quality metrics per face and judges each
 * face against quality profiles read from XML.
 *
 * Use:
 *   qx_drevant_set_classifier_data_file("mobile");   once per process
 *   qx_drevant_t* h = qx_drevant_create();
 *   qx_drevant_set_image_formatted(h, bytes, size, 0.0);
 *   for i < qx_drevant_get_face_count(h):
 *       qx_drevant_face_t* f = qx_drevant_get_face(h, i);
 *       qx_drevant_face_get_metric_score(h, f, QX_DREVANT_METRIC_EYE_SEPARATION);
 *   qx_drevant_profile_t* p = qx_drevant_read_profile(h, xml, length, 0);
 *   qx_drevant_face_is_compliant(h, f, p);
 *   qx_drevant_destroy(h);
 *
 * Classifier data file: a path to the 68-point landmark model file, or the
 * word "legacy" (91-point shapes) or "mobile" (no landmark fit). It is set once
 * per process, before any engine is used, and decides the face-finder
 * configuration of every engine.
 *
 * Errors: every function with a handle clears the handle's last error and, on
 * failure, stores its code (qx_drevant_error_t, qx_drevant_types.h) and a
 * message (qx_drevant_get_last_error_details), then returns its failure value:
 * -1 (int results), -1.0 (double results), NULL (pointers and handles), 0
 * (qx_drevant_face_is_compliant) or the code (functions returning a code). A
 * null engine handle changes nothing and gives the failure value (101 for
 * code-returning functions). The classifier-pool functions have no handle: they
 * return the code (or -1 for the counts and the type).
 * A metric score outside the metric's range (for example an unavailable score,
 * -1) is refused with 197. Every code stored is one of qx_drevant_error_t, also
 * for failures of the image encoder and the face finder (whose own text or
 * status is in the message).
 *
 * Ownership: qx_drevant_create and qx_drevant_copy return handles that the
 * caller destroys with qx_drevant_destroy. Face and profile handles belong to
 * the engine that made them (persisting profiles to the process) and live until
 * qx_drevant_face_destroy / qx_drevant_profile_destroy or the engine's end.
 * Arrays and bytes returned belong to the handle: each kind (bytes, metric
 * lists, profile-error lists) keeps the last successful result until the next
 * successful call of that kind on the handle or its destruction.
 *
 * Threads: a handle, and its faces and profiles, are used by one thread at a
 * time; different handles may be used on different threads at once (each
 * thread gets its own face-finder and evaluator instances from a process-wide
 * pool). The pool functions may be called from any thread. Persisting
 * profiles may be read, used and destroyed from any engine on any thread. */
#ifndef QX_DREVANT_H
#define QX_DREVANT_H

#include <stddef.h>

#include "lumivex_export.h"
#include "qx_drevant_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_drevant_t qx_drevant_t;
typedef struct qx_drevant_face_t qx_drevant_face_t;
typedef struct qx_drevant_profile_t qx_drevant_profile_t;

/* ---- Classifier pool (process-wide) ---- */

/* A landmark model file path, "legacy" or "mobile"; 0, or 800 (unreadable file
 * or failed load), 801 (already set), 171 (null path), 100. */
LUMIVEX_API int qx_drevant_set_classifier_data_file(const char* path);
/* Forgets the data file (instances already made keep their configuration). */
LUMIVEX_API void qx_drevant_clear_classifier_data_file(void);
/* 0 "legacy", 1 model file, 2 "mobile". */
LUMIVEX_API int qx_drevant_get_classifier_type(void);
/* Grows or trims the idle instances towards `count` pairs (802, 803, 805). */
LUMIVEX_API int qx_drevant_init_classifier_pool(int count);
/* Drops every pooled instance; instances bound to threads live on until released. */
LUMIVEX_API int qx_drevant_clear_classifier_pool(void);
LUMIVEX_API int qx_drevant_get_active_classifier_count(void);
LUMIVEX_API int qx_drevant_get_inactive_classifier_count(void);
LUMIVEX_API int qx_drevant_get_classifier_count(void);

/* ---- Engine handle ---- */

/* NULL when the engine cannot be made (e.g. out of memory). A QX_DREVANT_LOG_LEVEL
 * that names no level while QX_DREVANT_LOG_FILE is "STDOUT" does not stop it: a
 * line on standard error names the variable and the level names, and the
 * engine's log level stays as it was. */
LUMIVEX_API qx_drevant_t* qx_drevant_create(void);
/* A null handle is ignored. */
LUMIVEX_API void qx_drevant_destroy(qx_drevant_t* handle);
/* A new engine with the source's image, detection settings and found faces
 * (not its face or profile handles); NULL on failure or for a null source. */
LUMIVEX_API qx_drevant_t* qx_drevant_copy(qx_drevant_t* source);
LUMIVEX_API int qx_drevant_get_version(void);
/* Static text. */
LUMIVEX_API const char* qx_drevant_get_version_string(void);
/* 101 for a null handle. */
LUMIVEX_API int qx_drevant_get_last_error(qx_drevant_t* handle);
/* Valid until the next call on the handle; NULL for a null handle. */
LUMIVEX_API const char* qx_drevant_get_last_error_details(qx_drevant_t* handle);
/* Returns its argument. */
LUMIVEX_API void* qx_drevant_create_internal(void* pointer);

/* ---- Images ---- */

/* Loads raw pixels (stride = width x bytes per pixel, size = height x stride),
 * turned clockwise by a multiple of 90 degrees; returns the loaded byte size.
 * Width and height 32 to 65535 (116 below; 107 for a wider, 108 for a higher
 * image). */
LUMIVEX_API int qx_drevant_set_image_raw(qx_drevant_t* handle, const unsigned char* data, size_t size,
                                         qx_drevant_color_format_t format, unsigned width, unsigned height,
                                         unsigned stride, double rotation);
/* Decodes an encoded image (JPEG, JPEG 2000, PNG, TIFF, BMP, PNM); returns its
 * size. The same sides as qx_drevant_set_image_raw. */
LUMIVEX_API int qx_drevant_set_image_formatted(qx_drevant_t* handle, const unsigned char* data, size_t size,
                                               double rotation);
/* The current image encoded (TIF, BMP, PNM, JPEG, J2K, PNG or RAW; 104 for the
 * others, PPM and PGM included: ask for PNM); mirror non-zero flips it left to
 * right. */
LUMIVEX_API const unsigned char* qx_drevant_get_image_formatted(qx_drevant_t* handle, qx_drevant_image_format_t format,
                                                                int mirror, size_t* size);
LUMIVEX_API int qx_drevant_set_image_property(qx_drevant_t* handle, qx_drevant_image_property_t property, double value);

/* ---- Metric facts ---- */

LUMIVEX_API int qx_drevant_get_metric_unit(qx_drevant_t* handle, qx_drevant_metric_t metric);
LUMIVEX_API double qx_drevant_get_metric_minimum(qx_drevant_t* handle, qx_drevant_metric_t metric);
LUMIVEX_API double qx_drevant_get_metric_maximum(qx_drevant_t* handle, qx_drevant_metric_t metric);
LUMIVEX_API double qx_drevant_get_metric_correctable_minimum(qx_drevant_t* handle, qx_drevant_metric_t metric);
LUMIVEX_API double qx_drevant_get_metric_correctable_maximum(qx_drevant_t* handle, qx_drevant_metric_t metric);
LUMIVEX_API const qx_drevant_metric_t* qx_drevant_get_category_metrics(qx_drevant_t* handle,
                                                                       qx_drevant_metrics_category_t category,
                                                                       size_t* count);

/* ---- Detection ---- */

LUMIVEX_API double qx_drevant_get_face_detection_min_size(qx_drevant_t* handle);
LUMIVEX_API double qx_drevant_get_face_detection_max_size(qx_drevant_t* handle);
/* Fractions of the shorter image side, 0 < min <= max <= 1. */
LUMIVEX_API int qx_drevant_set_face_detection_size(qx_drevant_t* handle, double minimum, double maximum);
LUMIVEX_API double qx_drevant_get_face_detection_sensitivity(qx_drevant_t* handle);
LUMIVEX_API int qx_drevant_set_face_detection_sensitivity(qx_drevant_t* handle, double sensitivity);
LUMIVEX_API double qx_drevant_get_face_detection_granularity(qx_drevant_t* handle);
LUMIVEX_API int qx_drevant_set_face_detection_granularity(qx_drevant_t* handle, double granularity);
LUMIVEX_API int qx_drevant_get_face_detection_mode(qx_drevant_t* handle);
LUMIVEX_API int qx_drevant_set_face_detection_mode(qx_drevant_t* handle, qx_drevant_face_detection_mode_t mode);
/* The detection data of the last search (hand it to the next frame's engine to track). */
LUMIVEX_API const unsigned char* qx_drevant_get_face_detection_data(qx_drevant_t* handle, size_t* size);
LUMIVEX_API void qx_drevant_set_face_detection_data(qx_drevant_t* handle, const unsigned char* data, size_t size);
/* Failure-to-detect reason of the current image: 1 too dark, 0, or -1. */
LUMIVEX_API int qx_drevant_get_ftd_reason(qx_drevant_t* handle);
LUMIVEX_API int qx_drevant_get_face_count(qx_drevant_t* handle);
/* Adds a face at the given eyes (the subject's left eye has the larger x);
 * returns the new face's index. */
LUMIVEX_API int qx_drevant_add_undetected_face(qx_drevant_t* handle, float left_eye_x, float left_eye_y,
                                               float right_eye_x, float right_eye_y);

/* ---- Faces ---- */

/* A new face handle for face `index` (each call makes a new one). */
LUMIVEX_API qx_drevant_face_t* qx_drevant_get_face(qx_drevant_t* handle, int index);
LUMIVEX_API int qx_drevant_face_get_feature_location(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                     qx_drevant_face_feature_t feature, float* x, float* y);
LUMIVEX_API double qx_drevant_face_get_metric_score(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                    qx_drevant_metric_t metric);
/* The 9 named points (box corners, eyes, mouth, nose, chin, ears) then the landmarks. */
LUMIVEX_API int qx_drevant_face_get_shape_points_count(qx_drevant_t* handle, qx_drevant_face_t* face);
LUMIVEX_API int qx_drevant_face_get_shape_point(qx_drevant_t* handle, qx_drevant_face_t* face, int index, float* x,
                                                float* y);
LUMIVEX_API double qx_drevant_face_get_face_score(qx_drevant_t* handle, qx_drevant_face_t* face);
/* The face's image encoded, as qx_drevant_get_image_formatted; J2K_ROI gives
 * the region-of-interest JPEG 2000 of a constructed face (104 for a face
 * without one). */
LUMIVEX_API const unsigned char* qx_drevant_face_get_image(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                           qx_drevant_image_format_t format, int mirror, size_t* size);
LUMIVEX_API void qx_drevant_face_destroy(qx_drevant_t* handle, qx_drevant_face_t* face);

/* ---- Compliance ---- */

/* 1 compliant, 0 not compliant or failure (see qx_drevant_get_last_error). */
LUMIVEX_API int qx_drevant_face_is_compliant(qx_drevant_t* handle, qx_drevant_face_t* face,
                                             qx_drevant_profile_t* profile);
/* qx_drevant_metric_status_t. */
LUMIVEX_API int qx_drevant_face_get_metric_status(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                  qx_drevant_profile_t* profile, qx_drevant_metric_t metric);
/* 0 to 100. */
LUMIVEX_API double qx_drevant_face_get_compliance_score(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                        qx_drevant_profile_t* profile);

/* ---- Profiles ---- */

/* A profile kept by this engine (the flag has no effect). */
LUMIVEX_API qx_drevant_profile_t* qx_drevant_read_profile(qx_drevant_t* handle, const char* xml, size_t length,
                                                          int relax_hard_constraints);
/* A profile kept by the process, usable from every engine. */
LUMIVEX_API qx_drevant_profile_t* qx_drevant_read_persisting_profile(qx_drevant_t* handle, const char* xml,
                                                                     size_t length);
/* The problems of a well-formed profile text (empty for a valid one). */
LUMIVEX_API const qx_drevant_profile_error_t* qx_drevant_get_profile_errors(qx_drevant_t* handle, const char* xml,
                                                                            size_t length, size_t* count);
/* -999.0 for an unset constraint. */
LUMIVEX_API double qx_drevant_profile_get_value(qx_drevant_t* handle, qx_drevant_profile_t* profile,
                                                qx_drevant_metric_t metric, qx_drevant_metric_constraint_t constraint);
/* Sets a constraint (-999.0 clears it); returns the profile's problems afterwards. */
LUMIVEX_API const qx_drevant_profile_error_t* qx_drevant_profile_set_value(qx_drevant_t* handle,
                                                                           qx_drevant_profile_t* profile,
                                                                           qx_drevant_metric_t metric,
                                                                           qx_drevant_metric_constraint_t constraint,
                                                                           double value, size_t* count);
LUMIVEX_API int qx_drevant_profile_get_image_format(qx_drevant_t* handle, qx_drevant_profile_t* profile);
/* Compliance scale (at least 1.0) applied to image width and eye separation. */
LUMIVEX_API int qx_drevant_profile_set_scale(qx_drevant_t* handle, qx_drevant_profile_t* profile, double scale);
/* The profile as XML text: exactly `size` bytes, not zero-terminated. */
LUMIVEX_API const char* qx_drevant_profile_write(qx_drevant_t* handle, qx_drevant_profile_t* profile, size_t* size);
LUMIVEX_API const qx_drevant_metric_t* qx_drevant_profile_get_metrics_list(qx_drevant_t* handle,
                                                                           qx_drevant_profile_t* profile,
                                                                           size_t* count);
/* Where the profile expects the head in an image of the given size. */
LUMIVEX_API int qx_drevant_profile_get_roi(qx_drevant_t* handle, qx_drevant_profile_t* profile, int image_width,
                                           int image_height, int* x, int* y, int* width, int* height);
LUMIVEX_API void qx_drevant_profile_destroy(qx_drevant_t* handle, qx_drevant_profile_t* profile);

/* ---- Construction, enhancement and face records ---- */

/* A new face (owned by the engine) for an image built from the face to meet
 * the profile's geometry: padded, levelled, scaled and cut, enhanced towards
 * the profile's exposure metrics, and encoded in the profile's image format
 * (its storage metrics are those of that encoding; format
 * QX_DREVANT_IMAGE_FORMAT_J2K_ROI keeps the region-of-interest JPEG 2000 bytes,
 * which qx_drevant_face_get_image returns for that format). The face and the
 * profile passed in are never changed; on failure nothing is added. */
LUMIVEX_API qx_drevant_face_t* qx_drevant_face_construct_image(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                               qx_drevant_profile_t* profile);
/* Contrast enhancement of the face's image (for good): without a profile once
 * at the level, with one step by step up to the level until the profile's
 * brightness, dynamic range and eye contrast need no correction (the image
 * stays as it was when that is not reached). Level 0 to 10. Returns the code. */
LUMIVEX_API int qx_drevant_face_auto_enhance(qx_drevant_t* handle, qx_drevant_face_t* face,
                                             qx_drevant_profile_t* profile, int max_level_of_enhancement);
/* A face record of the face: json_data is {"data": record JSON} with what the
 * caller knows (may be "{}"); the engine adds the face image (JPEG or J2K, PNG
 * in the 2011 format; 104 for another image format), its size, the pose angles
 * and fixed header values wherever the caller left a member out. A pose angle
 * the face has none of (a "mobile" face of low faceness has no pitch and yaw)
 * is not added: the record holds the caller's angle or "unspecified". options
 * is not interpreted. */
LUMIVEX_API const unsigned char* qx_drevant_face_encode_data_record(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                                    qx_drevant_data_record_format_t format,
                                                                    qx_drevant_image_format_t image_format,
                                                                    const char* json_data, const char* options,
                                                                    size_t* size);
/* A record from its JSON form {"data": ...}, used unchanged (302 when the
 * codec finds a fault, such as an image the format cannot hold). */
LUMIVEX_API const unsigned char* qx_drevant_encode_data_record(qx_drevant_t* handle,
                                                               qx_drevant_data_record_format_t format,
                                                               const char* json_data, const char* options,
                                                               size_t* size);
/* The record's JSON form {"data": ...} as text; options {"embedImages": true,
 * "encodeDescriptions": false} (the defaults; "" takes both). The text stays
 * valid until the next successful decode on the handle. */
LUMIVEX_API const char* qx_drevant_decode_data_record(qx_drevant_t* handle, qx_drevant_data_record_format_t format,
                                                      const unsigned char* data, size_t length, const char* options);

#ifdef __cplusplus
}
#endif

#endif /* QX_DREVANT_H */
