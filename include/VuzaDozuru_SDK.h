/* Face finder: finds faces in 8-bit images with one of the built-in
 * configurations, reads each face (points, box, pose, quality) and hands out an
 * encrypted detection-data buffer with which a later call tracks the face.
 *
 * Every function that takes a handle returns 0 on success, 2 for a null handle,
 * 3 for a null pointer argument, 4 for an invalid argument, an index out of
 * range or nothing to report, 7 when memory runs out and -1 for any other
 * failure. A search that finds no face returns 0. Buffers and texts handed out
 * belong to the handle. */
#ifndef VUZADOZURU_SDK_H
#define VUZADOZURU_SDK_H

#include <stdint.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VuzaDozuru_SDK_Lib VuzaDozuru_SDK_Lib;

typedef enum {
    FACE_ALGORITHM_PLUS = 0,  /* "legacy": cascades refined by a 91-point active shape model */
    FACE_ALGORITHM_DLIB = 1,  /* "High Accuracy": 68-point fit; needs VuzaDozuru_SDK_SetDataFile first */
    FACE_ALGORITHM_SIMPLE = 2 /* "mobile": cascades and validator, no landmark fit */
} FACE_DETECTION_ALGORITHM;

typedef enum { FACE_IMAGE_GRAY = 0, FACE_IMAGE_RGB = 1, FACE_IMAGE_BGR = 2 } FACE_IMAGE_TYPE;

typedef struct {
    uint32_t index;
    double x;
    double y;
} FACE_KNOWN_POINT;

/* 0 all faces by size, 1 all by faceness, 2 dominant by size, 3 dominant by
 * faceness, 4 passport, 5 kiosk, 6 adaptive equalisation, 7 nearest the centre. */
typedef int FACE_DETECTION_MODE_VALUE;

LUMIVEX_API int32_t VuzaDozuru_SDK_SetDataFile(const char* path);
LUMIVEX_API VuzaDozuru_SDK_Lib* VuzaDozuru_SDK_Initialize(int algorithm);
LUMIVEX_API int32_t VuzaDozuru_SDK_Release(VuzaDozuru_SDK_Lib* handle);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObjectFindersCount(VuzaDozuru_SDK_Lib* handle, uint32_t* count);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObjectFinderDescription(VuzaDozuru_SDK_Lib* handle, uint32_t index,
                                                              const char** text);
LUMIVEX_API int32_t VuzaDozuru_SDK_SetCurrentObjectFinder(VuzaDozuru_SDK_Lib* handle, uint32_t index);
/* Width and height 1 to 65535 (4 otherwise). */
LUMIVEX_API int32_t VuzaDozuru_SDK_SetImage(VuzaDozuru_SDK_Lib* handle, uint32_t width, uint32_t height, int32_t stride,
                                            int type, const unsigned char* pixels);
/* `image` is an OpenCV IplImage; `grey` receives the handle's grey IplImage. */
LUMIVEX_API int32_t VuzaDozuru_SDK_SetImageWithRaw(VuzaDozuru_SDK_Lib* handle, uint32_t width, uint32_t height,
                                                   int32_t stride, int type, const void* image, void** grey);
LUMIVEX_API int32_t VuzaDozuru_SDK_SetFaceDetectionMode(VuzaDozuru_SDK_Lib* handle, int mode);
LUMIVEX_API int32_t VuzaDozuru_SDK_TrackFace(VuzaDozuru_SDK_Lib* handle, const void* buffer, uint32_t size,
                                             uint32_t minSize, uint32_t maxSize, float scaleStep, double threshold);
LUMIVEX_API int32_t VuzaDozuru_SDK_FindObjects(VuzaDozuru_SDK_Lib* handle, uint32_t minSize, uint32_t maxSize,
                                               float scaleStep, double threshold);
LUMIVEX_API int32_t VuzaDozuru_SDK_FindObjectGivenEyes(VuzaDozuru_SDK_Lib* handle, uint32_t leftX, uint32_t leftY,
                                                       uint32_t rightX, uint32_t rightY);
LUMIVEX_API int32_t VuzaDozuru_SDK_FindObjectGivenPoints(VuzaDozuru_SDK_Lib* handle, uint32_t count,
                                                         const FACE_KNOWN_POINT* points);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObjectsCount(VuzaDozuru_SDK_Lib* handle, uint32_t* count);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObjectsPointsCount(VuzaDozuru_SDK_Lib* handle, uint32_t* count);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObjectPoint(VuzaDozuru_SDK_Lib* handle, uint32_t face, uint32_t point, double* x,
                                                  double* y);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObjectBoundingBox(VuzaDozuru_SDK_Lib* handle, uint32_t face, double* left,
                                                        double* top, double* right, double* bottom);
/* Roll, pitch and yaw in degrees; 4 (nothing to report, outs not written) also
 * for a face whose finder estimated no pitch and yaw: the "mobile" finder's
 * faces of low faceness and its tracked faces. */
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObject3DPose(VuzaDozuru_SDK_Lib* handle, uint32_t face, double* roll,
                                                   double* pitch, double* yaw);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetObjectDetectionQuality(VuzaDozuru_SDK_Lib* handle, uint32_t face,
                                                             double* quality);
LUMIVEX_API int32_t VuzaDozuru_SDK_ClearDetectionData(VuzaDozuru_SDK_Lib* handle);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetDetectionDataSize(VuzaDozuru_SDK_Lib* handle, uint32_t* size);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetDetectionDataSingleSize(VuzaDozuru_SDK_Lib* handle, uint32_t* size);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetDetectionData(VuzaDozuru_SDK_Lib* handle, void* buffer);
LUMIVEX_API int32_t VuzaDozuru_SDK_GetDetectionDataSingle(VuzaDozuru_SDK_Lib* handle, void* buffer, uint32_t face);

#ifdef __cplusplus
}
#endif

#endif /* VUZADOZURU_SDK_H */
