/*
 * Stand-in declarations of the face-quality interface, used to build the video
 * engine while include/qx_drevant.h is not there yet. Removed once it is.
 */
#ifndef QX_DREVANT_H
#define QX_DREVANT_H

#include <stddef.h>

#include "lumivex_export.h"
#include "qx_drevant_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle: the struct is only declared, so callers hold pointers and work through the
   functions below. Every face and profile call takes this handle as its first argument. */
typedef struct qx_drevant_s qx_drevant_t;
/* Faces are reached by index through qx_drevant_get_face and released with
   qx_drevant_face_destroy, which also takes the engine handle. */
typedef struct qx_drevant_face_s qx_drevant_face_t;
/* Profiles come from qx_drevant_read_profile or qx_drevant_read_persisting_profile and are then
   passed to the compliance and metric-status queries. */
typedef struct qx_drevant_profile_s qx_drevant_profile_t;

/* Only one color format is declared, so RGB24 is the only format this enum can pass to
   qx_drevant_set_image_raw. */
typedef enum qx_drevant_color_format_t { QX_DREVANT_COLOR_FORMAT_RGB24 = 2 } qx_drevant_color_format_t;
/* Chooses which bound of a metric qx_drevant_profile_get_value returns. */
typedef enum qx_drevant_metric_constraint_t {
    QX_DREVANT_METRIC_CONSTRAINT_MIN = 2,
    QX_DREVANT_METRIC_CONSTRAINT_MAX = 3
} qx_drevant_metric_constraint_t;
/* The sole image format declared for qx_drevant_get_image_formatted. */
typedef enum qx_drevant_image_format_t { QX_DREVANT_IMAGE_FORMAT_BMP = 0 } qx_drevant_image_format_t;

/* The classifier functions take no handle, so they act on state that all handles share. */
LUMIVEX_API int qx_drevant_set_classifier_data_file(const char* path);
LUMIVEX_API int qx_drevant_init_classifier_pool(int count);
LUMIVEX_API int qx_drevant_clear_classifier_pool(void);
LUMIVEX_API void qx_drevant_clear_classifier_data_file(void);
LUMIVEX_API int qx_drevant_get_classifier_type(void);

LUMIVEX_API qx_drevant_t* qx_drevant_create(void);
LUMIVEX_API qx_drevant_t* qx_drevant_copy(qx_drevant_t* handle);
LUMIVEX_API void qx_drevant_destroy(qx_drevant_t* handle);
/* The error is read per handle, not globally. */
LUMIVEX_API int qx_drevant_get_last_error(qx_drevant_t* handle);
LUMIVEX_API int qx_drevant_get_version(void);

/* The row stride is given apart from the width. The engine's tests record 64 * 3 for a 64-wide
   frame, while rotation is a double. */
LUMIVEX_API int qx_drevant_set_image_raw(qx_drevant_t* handle, const unsigned char* bytes, size_t size,
                                         qx_drevant_color_format_t format, unsigned width, unsigned height,
                                         unsigned stride, double rotation);
/* The length of the returned bytes comes back through size, and mirror is an int flag. */
LUMIVEX_API const unsigned char* qx_drevant_get_image_formatted(qx_drevant_t* handle, qx_drevant_image_format_t format,
                                                                int mirror, size_t* size);
/* minimum and maximum bound the size of the faces searched for. */
LUMIVEX_API int qx_drevant_set_face_detection_size(qx_drevant_t* handle, double minimum, double maximum);
LUMIVEX_API int qx_drevant_set_face_detection_sensitivity(qx_drevant_t* handle, double sensitivity);
LUMIVEX_API int qx_drevant_set_face_detection_granularity(qx_drevant_t* handle, double granularity);
LUMIVEX_API int qx_drevant_get_face_detection_mode(qx_drevant_t* handle);
LUMIVEX_API int qx_drevant_set_face_detection_mode(qx_drevant_t* handle, qx_drevant_face_detection_mode_t mode);
/* Detection data is a byte blob with its size returned through size. The engine test passes it
   back through qx_drevant_set_face_detection_data, so the next frame's search starts from the
   faces already found. */
LUMIVEX_API const unsigned char* qx_drevant_get_face_detection_data(qx_drevant_t* handle, size_t* size);
LUMIVEX_API void qx_drevant_set_face_detection_data(qx_drevant_t* handle, const unsigned char* bytes, size_t size);
LUMIVEX_API int qx_drevant_get_ftd_reason(qx_drevant_t* handle);
/* After an image is set, the faces found are counted here and fetched by index with
   qx_drevant_get_face. */
LUMIVEX_API int qx_drevant_get_face_count(qx_drevant_t* handle);

LUMIVEX_API qx_drevant_face_t* qx_drevant_get_face(qx_drevant_t* handle, int index);
/* The location comes back through the float out-parameters x and y. */
LUMIVEX_API int qx_drevant_face_get_feature_location(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                     qx_drevant_face_feature_t feature, float* x, float* y);
LUMIVEX_API double qx_drevant_face_get_metric_score(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                    qx_drevant_metric_t metric);
/* Shape points are read one at a time by index, up to the count this returns. */
LUMIVEX_API int qx_drevant_face_get_shape_points_count(qx_drevant_t* handle, qx_drevant_face_t* face);
LUMIVEX_API int qx_drevant_face_get_shape_point(qx_drevant_t* handle, qx_drevant_face_t* face, int index, float* x,
                                                float* y);
LUMIVEX_API void qx_drevant_face_destroy(qx_drevant_t* handle, qx_drevant_face_t* face);
/* Compliance, metric status and compliance score all judge a face against a profile, so a profile
   must be read before any of them is called. */
LUMIVEX_API int qx_drevant_face_is_compliant(qx_drevant_t* handle, qx_drevant_face_t* face,
                                             qx_drevant_profile_t* profile);
LUMIVEX_API int qx_drevant_face_get_metric_status(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                  qx_drevant_profile_t* profile, qx_drevant_metric_t metric);
LUMIVEX_API double qx_drevant_face_get_compliance_score(qx_drevant_t* handle, qx_drevant_face_t* face,
                                                        qx_drevant_profile_t* profile);

/* relax_hard_constraints is an int flag; the persisting variant takes no such flag. */
LUMIVEX_API qx_drevant_profile_t* qx_drevant_read_profile(qx_drevant_t* handle, const char* xml, size_t length,
                                                          int relax_hard_constraints);
LUMIVEX_API qx_drevant_profile_t* qx_drevant_read_persisting_profile(qx_drevant_t* handle, const char* xml,
                                                                     size_t length);
LUMIVEX_API double qx_drevant_profile_get_value(qx_drevant_t* handle, qx_drevant_profile_t* profile,
                                                qx_drevant_metric_t metric, qx_drevant_metric_constraint_t constraint);
LUMIVEX_API int qx_drevant_profile_set_scale(qx_drevant_t* handle, qx_drevant_profile_t* profile, double scale);
/* Returns an array of metrics whose length comes back through count. */
LUMIVEX_API qx_drevant_metric_t* qx_drevant_profile_get_metrics_list(qx_drevant_t* handle,
                                                                     qx_drevant_profile_t* profile, size_t* count);
LUMIVEX_API void qx_drevant_profile_destroy(qx_drevant_t* handle, qx_drevant_profile_t* profile);

#ifdef __cplusplus
}
#endif

#endif
