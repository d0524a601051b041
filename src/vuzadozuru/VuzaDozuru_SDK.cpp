// The exported face-finder interface: checks the handle and the arguments,
// calls the engine and turns every exception into the interface's code.
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"

#include "core/LoggingUtil.h"
#include "image/Image.h"
#include "vuzadozuru/VuzaDozuru_SDK_Lib.h"

#include <opencv2/core/types_c.h>

#include <cmath>
#include <fstream>
#include <new>
#include <stdexcept>

namespace {
// Result codes handed back to callers. guarded produces NO_MEMORY, INVALID and FAILURE from
// exceptions, and each body returns the other codes itself.
const int32_t OK = 0, NULL_HANDLE = 2, NULL_ARGUMENT = 3, INVALID = 4, NO_MEMORY = 7, FAILURE = -1;

// Runs body and passes its code through unchanged. Any exception is first logged with the function
// name, then rethrown inside a nested try so that its type picks the code: std::bad_alloc gives 7,
// std::invalid_argument gives 4, and anything else gives -1. No exception leaves an exported
// function that wraps its work this way.
template <class F> int32_t guarded(const char* function, F&& body)
{
    try {
        return body();
    } catch (...) {
        Quelix::LoggingUtil::WriteCurrentException("VuzaDozuru", function);
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return NO_MEMORY;
        } catch (const std::invalid_argument&) {
            return INVALID;
        } catch (...) {
            return FAILURE;
        }
    }
}

// A scale step is 0 (the finder's own) or a number above 1.
bool validScale(float scale) { return scale == 0.0f || scale > 1.0f; }
// The range is closed, so 0.0 and 1.0 both pass while 1.01 gives INVALID.
bool validThreshold(double t) { return t >= 0.0 && t <= 1.0; }
}  // namespace

// Only checks that the path opens and can be seeked to its end, then stores it in
// Quelix::ErtDataFile. The contents are not read here. A null path or a failed check leaves the
// stored path as it was.
int32_t VuzaDozuru_SDK_SetDataFile(const char* path)
{
    return guarded(__func__, [&] {
        if (!path) return NULL_ARGUMENT;
        std::ifstream f(path, std::ios::binary);
        if (!f || !f.seekg(0, std::ios::end)) return FAILURE;
        Quelix::ErtDataFile = path;
        return OK;
    });
}

// guarded cannot be used here because the function returns a handle rather than a code. Any
// failure in create or Initialize, such as an algorithm outside the three known ones, is logged, a
// partly built handle is destroyed, and null is returned.
VuzaDozuru_SDK_Lib* VuzaDozuru_SDK_Initialize(int algorithm)
{
    VuzaDozuru_SDK_Lib* lib = nullptr;
    try {
        lib = VuzaDozuru_SDK_Lib::create();
        lib->Initialize(algorithm);
        return lib;
    } catch (...) {
        Quelix::LoggingUtil::WriteCurrentException("VuzaDozuru", __func__);
        if (lib) lib->destroy();
        return nullptr;
    }
}

int32_t VuzaDozuru_SDK_Release(VuzaDozuru_SDK_Lib* h)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        h->destroy();
        return OK;
    });
}

int32_t VuzaDozuru_SDK_GetObjectFindersCount(VuzaDozuru_SDK_Lib* h, uint32_t* count)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!count) return NULL_ARGUMENT;
        *count = h->GetObjectFindersCount();
        return OK;
    });
}

// The text points into the handle's own description string, not a copy for the caller. An index
// past the last finder, or an empty description, gives INVALID.
int32_t VuzaDozuru_SDK_GetObjectFinderDescription(VuzaDozuru_SDK_Lib* h, uint32_t index, const char** text)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!text) return NULL_ARGUMENT;
        const std::string* d = h->GetObjectFinderDescriptionPtr(index);
        if (!d || d->empty()) return INVALID;
        *text = d->c_str();
        return OK;
    });
}

int32_t VuzaDozuru_SDK_SetCurrentObjectFinder(VuzaDozuru_SDK_Lib* h, uint32_t index)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        // An index at or past the number of finders gives INVALID and keeps the earlier choice.
        return h->SetCurrentObjectFinder(index) ? OK : INVALID;
    });
}

int32_t VuzaDozuru_SDK_SetImage(VuzaDozuru_SDK_Lib* h, uint32_t width, uint32_t height, int32_t stride, int type,
                                const unsigned char* pixels)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!pixels) return NULL_ARGUMENT;
        // Only types 0 to 2 pass here. The stride rule and the 65535 side limit are enforced
        // inside SetImage, whose exception guarded turns into a code.
        if (width == 0 || height == 0 || type < 0 || type > 2) return INVALID;
        h->SetImage(width, height, stride, type, pixels);
        return OK;
    });
}

int32_t VuzaDozuru_SDK_SetImageWithRaw(VuzaDozuru_SDK_Lib* h, uint32_t width, uint32_t height, int32_t stride, int type,
                                       const void* image, void** grey)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        const IplImage* ipl = static_cast<const IplImage*>(image);
        if (!ipl || !ipl->imageData || !grey) return NULL_ARGUMENT;
        if (width == 0 || height == 0 || type < 0 || type > 2) return INVALID;
        // The caller's image must hold what the arguments describe.
        const int channels = type == FACE_IMAGE_GRAY ? 1 : 3;
        // The last byte read sits at stride × (height − 1) + width × channels, computed in 64
        // bits. For example, a 640×480 three-channel image with stride 1920 needs 1920 × 479 +
        // 1920 = 921600 bytes of imageSize. height − 1 cannot wrap, because height was checked
        // nonzero above.
        if (ipl->depth != IPL_DEPTH_8U || ipl->nChannels != channels || uint32_t(ipl->width) < width ||
            uint32_t(ipl->height) < height || stride < 0 ||
            int64_t(stride) * (height - 1) + int64_t(width) * channels > int64_t(ipl->imageSize))
            return INVALID;
        h->SetImage(width, height, stride, type, reinterpret_cast<const unsigned char*>(ipl->imageData));
        *grey = h->getGrayImage().getIplImage();
        return OK;
    });
}

int32_t VuzaDozuru_SDK_SetFaceDetectionMode(VuzaDozuru_SDK_Lib* h, int mode)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        // Negative modes give INVALID. Any other value goes to the current finder.
        if (mode < 0) return INVALID;
        h->setFaceDetectionMode(mode);
        return OK;
    });
}

int32_t VuzaDozuru_SDK_TrackFace(VuzaDozuru_SDK_Lib* h, const void* buffer, uint32_t size, uint32_t minSize,
                                 uint32_t maxSize, float scale, double threshold)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        // The checks run in this order, so a bad threshold or scale gives INVALID even when buffer
        // is null. A null buffer is accepted only with size 0.
        if (!validThreshold(threshold) || !validScale(scale)) return INVALID;
        if (!buffer && size != 0) return NULL_ARGUMENT;
        h->TrackFace(buffer, size, minSize, maxSize, scale, threshold);
        return OK;
    });
}

int32_t VuzaDozuru_SDK_FindObjects(VuzaDozuru_SDK_Lib* h, uint32_t minSize, uint32_t maxSize, float scale,
                                   double threshold)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!validThreshold(threshold) || !validScale(scale)) return INVALID;
        h->FindObjects(minSize, maxSize, scale, threshold);
        return OK;
    });
}

int32_t VuzaDozuru_SDK_FindObjectGivenEyes(VuzaDozuru_SDK_Lib* h, uint32_t lx, uint32_t ly, uint32_t rx, uint32_t ry)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        // The eyes go to the current finder, and then a search runs with zero sizes, scale and
        // threshold. By validScale, a scale of 0 means the finder's own step.
        h->SetEyes(lx, ly, rx, ry);
        h->FindObjects(0, 0, 0.0f, 0.0);
        return OK;
    });
}

int32_t VuzaDozuru_SDK_FindObjectGivenPoints(VuzaDozuru_SDK_Lib* h, uint32_t count, const FACE_KNOWN_POINT* points)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        // count must be at least 1 and below the current finder's point count; a 68-point finder,
        // for instance, accepts 1 to 67. The range is tested before the null test on points.
        if (count == 0 || count >= h->GetObjectsPointsCount()) return INVALID;
        if (!points) return NULL_ARGUMENT;
        h->FindObjectGivenPoints(count, points);
        return OK;
    });
}

// Defines an exported getter that checks the handle and the out pointer. Expr is evaluated only
// after both checks pass, and its value is written to *out.
#define QX_COUNT_GETTER(Name, Expr)                    \
    int32_t Name(VuzaDozuru_SDK_Lib* h, uint32_t* out) \
    {                                                  \
        return guarded(__func__, [&] {                 \
            if (!h) return NULL_HANDLE;                \
            if (!out) return NULL_ARGUMENT;            \
            *out = Expr;                               \
            return OK;                                 \
        });                                            \
    }

QX_COUNT_GETTER(VuzaDozuru_SDK_GetObjectsCount, h->GetObjectsCount())
QX_COUNT_GETTER(VuzaDozuru_SDK_GetObjectsPointsCount, h->GetObjectsPointsCount())

int32_t VuzaDozuru_SDK_GetObjectPoint(VuzaDozuru_SDK_Lib* h, uint32_t face, uint32_t point, double* x, double* y)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!x || !y) return NULL_ARGUMENT;
        // Results go through locals, so *x and *y stay unchanged when the face or point index is
        // out of range.
        double a, b;
        if (!h->GetObjectPoint(face, point, a, b)) return INVALID;
        *x = a;
        *y = b;
        return OK;
    });
}

int32_t VuzaDozuru_SDK_GetObjectBoundingBox(VuzaDozuru_SDK_Lib* h, uint32_t face, double* l, double* t, double* r,
                                            double* b)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!l || !t || !r || !b) return NULL_ARGUMENT;
        // The four corners are read into a local array first, so no output is touched when the
        // face index is unknown.
        double v[4];
        if (!h->GetObjectBoundingBox(face, v[0], v[1], v[2], v[3])) return INVALID;
        *l = v[0], *t = v[1], *r = v[2], *b = v[3];
        return OK;
    });
}

int32_t VuzaDozuru_SDK_GetObject3DPose(VuzaDozuru_SDK_Lib* h, uint32_t face, double* roll, double* pitch, double* yaw)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!roll || !pitch || !yaw) return NULL_ARGUMENT;
        double v[3];
        // The engine reports degrees. A face whose record carries no pose gives INVALID.
        if (!h->GetObject3DPose(face, v[0], v[1], v[2])) return INVALID;
        *roll = v[0], *pitch = v[1], *yaw = v[2];
        return OK;
    });
}

int32_t VuzaDozuru_SDK_GetObjectDetectionQuality(VuzaDozuru_SDK_Lib* h, uint32_t face, double* quality)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!quality) return NULL_ARGUMENT;
        double q;
        // Which source the quality comes from depends on whether the current finder has a quality
        // analyzer; an unknown face gives INVALID.
        if (!h->GetObjectDetectionQuality(face, q)) return INVALID;
        *quality = q;
        return OK;
    });
}

int32_t VuzaDozuru_SDK_GetObjectDetectionData(VuzaDozuru_SDK_Lib* h, uint32_t face, ObjectDetectionData& record)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        // Unlike the other getters, an unknown face index gives FAILURE here rather than INVALID.
        return h->GetObjectDetectionData(face, record) ? OK : FAILURE;
    });
}

int32_t VuzaDozuru_SDK_AddObjectDetectionData(VuzaDozuru_SDK_Lib* h, const ObjectDetectionData& record)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        h->AddObjectDetectionData(record);  // a record without shape or face points: 4
        return OK;
    });
}

int32_t VuzaDozuru_SDK_ClearDetectionData(VuzaDozuru_SDK_Lib* h)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        h->ClearDetectionData();
        return OK;
    });
}

// GetDetectionDataSize reports through an out parameter, so an immediately invoked lambda turns it
// into the expression the macro needs. The method's own return value is not looked at.
QX_COUNT_GETTER(VuzaDozuru_SDK_GetDetectionDataSize, [&] {
    uint32_t s;
    h->GetDetectionDataSize(s);
    return s;
}())
QX_COUNT_GETTER(VuzaDozuru_SDK_GetDetectionDataSingleSize, [&] {
    uint32_t s;
    h->GetDetectionDataSingleSize(s);
    return s;
}())
#undef QX_COUNT_GETTER

int32_t VuzaDozuru_SDK_GetDetectionData(VuzaDozuru_SDK_Lib* h, void* buffer)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!buffer) return NULL_ARGUMENT;
        // A false result from the engine is reported as NO_MEMORY.
        return h->GetDetectionData(buffer) ? OK : NO_MEMORY;
    });
}

int32_t VuzaDozuru_SDK_GetDetectionDataSingle(VuzaDozuru_SDK_Lib* h, void* buffer, uint32_t face)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        if (!buffer) return NULL_ARGUMENT;
        // The face index and the fit of its record are checked before anything is written, so a
        // later false from GetDetectionDataSingle is reported as NO_MEMORY.
        if (face >= h->GetObjectsCount() || !h->SingleBufferFits(face)) return INVALID;
        return h->GetDetectionDataSingle(buffer, face) ? OK : NO_MEMORY;
    });
}

int32_t VuzaDozuru_SDK_GetDetectionDataRaw(VuzaDozuru_SDK_Lib* h, SharedIObjectPtr<DetectionData>& shared)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        h->GetDetectionDataRaw(shared);
        return OK;
    });
}

int32_t VuzaDozuru_SDK_ReleaseImages(VuzaDozuru_SDK_Lib* h)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        h->ReleaseImages();
        return OK;
    });
}

int32_t VuzaDozuru_SDK_NormalizeImage(VuzaDozuru_SDK_Lib* h, uint32_t index, Quelix::ByteVectorPtr& pixels)
{
    return guarded(__func__, [&] {
        if (!h) return NULL_HANDLE;
        AutoIObjectPtr<Image> result(Image::create());
        // Any nonzero engine result, including an index past the finders, returns 1, which is not
        // one of the named codes. pixels is then left untouched.
        if (h->NormalizeImage(index, *result) != 0) return 1;
        Quelix::ByteVectorPtr out = boost::make_shared<Quelix::ByteVector>();
        if (result->isValid() && result->getWidth() > 0 && result->getHeight() > 0) {
            const unsigned char* p =
                static_cast<const unsigned char*>(static_cast<const void*>(result->getIplImage()->imageData));
            // stride × height bytes are copied, so any row padding is kept. An invalid or empty
            // result still returns OK with an empty vector.
            out->assign(p, p + size_t(result->getStride()) * result->getHeight());
        }
        pixels = out;
        return OK;
    });
}
