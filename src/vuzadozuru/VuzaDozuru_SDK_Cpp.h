// The face finder's C++ forms over its own record types, for the engines inside
// the library (the face-quality engine reads and hands back whole face records and
// the normalised face). They follow the codes of the C interface in
// VuzaDozuru_SDK.h and are not exported from the shared library.
#pragma once

#include "VuzaDozuru_SDK.h"
#include "core/ByteBuffer.h"
#include "core/SharedIObjectPtr.h"
#include "vuzadozuru/DetectionData.h"

// The largest width or height of an image the face finder takes (a larger one
// is refused with 4).
constexpr uint32_t kVuzaDozuruMaxImageSide = 65535;

int32_t VuzaDozuru_SDK_GetObjectDetectionData(VuzaDozuru_SDK_Lib* handle, uint32_t face, ObjectDetectionData& record);
int32_t VuzaDozuru_SDK_AddObjectDetectionData(VuzaDozuru_SDK_Lib* handle, const ObjectDetectionData& record);
int32_t VuzaDozuru_SDK_GetDetectionDataRaw(VuzaDozuru_SDK_Lib* handle, SharedIObjectPtr<DetectionData>& shared);
// Gives back the handle's grey and colour copies of its current image; the
// faces found stay. Until the next image is set, the calls that read the image
// (a detection quality with a quality analyzer, NormalizeImage, a search) have
// an empty one.
int32_t VuzaDozuru_SDK_ReleaseImages(VuzaDozuru_SDK_Lib* handle);
int32_t VuzaDozuru_SDK_NormalizeImage(VuzaDozuru_SDK_Lib* handle, uint32_t index, Quelix::ByteVectorPtr& pixels);
