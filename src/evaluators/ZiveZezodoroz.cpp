// The exported face-attribute interface: checks the handle, calls the library and
// turns every exception into the interface's code (the message is kept in the
// handle's messages and logged when logging is on).
#include "ZiveZezodoroz.h"

#include "core/LoggingUtil.h"
#include "evaluators/ZiveZezodoroz_SDK_Lib.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace {
// The codes the exported functions return. The test functions pass the library's own result code
// through instead.
const int32_t OK = 0, FAILURE = 1, NULL_HANDLE = 3, NO_MEMORY = 4;

// Keeps the message in the handle and logs it. Any exception from either step is swallowed,
// because Record runs inside a catch block and nothing may escape an exported function.
void Record(ZiveZezodoroz_SDK_Lib* h, const char* message)
{
    try {
        h->AddErrorMessage(message);
        if (Quelix::LoggingUtil::Enabled("ZiveZezodoroz", LOG_ERROR))
            Quelix::LoggingUtil::Write(LOG_ERROR, "ZiveZezodoroz", message);
    } catch (...) {}
}

// A getter's place for its answer: a null one is refused (code 1, message kept)
// rather than written through.
template <class T> T& Out(T* out)
{
    if (!out) throw std::invalid_argument("ZiveZezodoroz - null output pointer");
    return *out;
}

// Runs body only for a non-null handle, whose absence gives 3. Out-of-memory becomes 4; any other
// std::exception or unknown throw becomes 1. Each failure has its message recorded. On success the
// body's own return value passes through unchanged.
template <class F> int32_t Guarded(ZiveZezodoroz_SDK_Lib* h, F&& body)
{
    if (!h) return NULL_HANDLE;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Record(h, "ZiveZezodoroz - out of memory");
        return NO_MEMORY;
    } catch (const std::exception& e) {
        Record(h, e.what());
        return FAILURE;
    } catch (...) {
        Record(h, "ZiveZezodoroz - unknown failure");
        return FAILURE;
    }
}
}  // namespace

// Creates and initialises the library. On any failure the half-built object is destroyed and null
// is returned. A std::exception message goes only to the log, since there is no handle yet to keep
// it.
ZiveZezodoroz_SDK_Lib* ZiveZezodoroz_Initialize(void)
{
    ZiveZezodoroz_SDK_Lib* lib = nullptr;
    try {
        lib = ZiveZezodoroz_SDK_Lib::create();
        lib->Initialize();
        return lib;
    } catch (const std::exception& e) {
        if (Quelix::LoggingUtil::Enabled("ZiveZezodoroz", LOG_ERROR)) {
            try {
                Quelix::LoggingUtil::Write(LOG_ERROR, "ZiveZezodoroz", e.what());
            } catch (...) {}
        }
    } catch (...) {}
    // Reached only after a catch; lib is still null if create itself threw.
    if (lib) lib->destroy();
    return nullptr;
}

int32_t ZiveZezodoroz_Release(ZiveZezodoroz_SDK_Lib* handle)
{
    // A null handle gives 1 here, not the 3 that Guarded returns for the other functions.
    if (!handle) return FAILURE;
    try {
        handle->destroy();
        return OK;
    } catch (...) {
        return FAILURE;
    }
}

int32_t ZiveZezodoroz_GetErrorMessage(ZiveZezodoroz_SDK_Lib* handle, uint32_t index, const char** message)
{
    return Guarded(handle, [&] {
        Out(message) = handle->GetErrorMessage(index);
        return OK;
    });
}

int32_t ZiveZezodoroz_GetLastErrorMessage(ZiveZezodoroz_SDK_Lib*, const char**) { return FAILURE; }
int32_t ZiveZezodoroz_GetErrorMessageCount(ZiveZezodoroz_SDK_Lib*, uint32_t*) { return FAILURE; }

int32_t ZiveZezodoroz_SetImage(ZiveZezodoroz_SDK_Lib* handle, uint32_t width, uint32_t height, int32_t stride,
                               FACE_IMAGE_TYPE type, const unsigned char* pixels, const void* grey)
{
    // A C caller may pass any layout value (all but 1 and 2 read as grey): the
    // value is taken from the argument's bytes, not loaded as the enumeration.
    static_assert(sizeof(FACE_IMAGE_TYPE) == sizeof(int), "FACE_IMAGE_TYPE is an int");
    int layout = 0;
    std::memcpy(&layout, &type, sizeof layout);
    return Guarded(handle, [&] {
        handle->SetImage(width, height, stride, layout, pixels, grey);
        return OK;
    });
}

int32_t ZiveZezodoroz_SetDetectionData(ZiveZezodoroz_SDK_Lib* handle, const void* buffer, uint32_t length)
{
    // Gives 1 for a buffer that does not decode, and for one whose algorithm id is not among the
    // configured compatible ids.
    return Guarded(handle, [&] { return handle->SetDetectionData(buffer, length) ? OK : FAILURE; });
}

int32_t ZiveZezodoroz_SetObjectDetectionData(ZiveZezodoroz_SDK_Lib* handle, const void* face)
{
    return Guarded(handle, [&] {
        handle->SetObjectDetectionData(face);
        return OK;
    });
}

int32_t ZiveZezodoroz_AnalyzeSingleAttribute(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test)
{
    // Returns the library's result code as it stands, so an uncomputed or invalid test comes back
    // as 5 rather than as one of the codes above.
    return Guarded(handle, [&] { return int32_t(handle->AnalyzeSingleAttribute(int(test))); });
}

int32_t ZiveZezodoroz_GetTestMinimumScore(ZiveZezodoroz_SDK_Lib* handle, double* score)
{
    return Guarded(handle, [&] {
        // The score bounds are static, yet a null handle still gives 3, because Guarded checks the
        // handle first.
        Out(score) = ZiveZezodoroz_SDK_Lib::GetTestMinimumScore();
        return OK;
    });
}

int32_t ZiveZezodoroz_GetTestMaximumScore(ZiveZezodoroz_SDK_Lib* handle, double* score)
{
    return Guarded(handle, [&] {
        Out(score) = ZiveZezodoroz_SDK_Lib::GetTestMaximumScore();
        return OK;
    });
}

int32_t ZiveZezodoroz_GetTestInvalidScore(ZiveZezodoroz_SDK_Lib* handle, double* score)
{
    return Guarded(handle, [&] {
        Out(score) = ZiveZezodoroz_SDK_Lib::GetTestInvalidScore();
        return OK;
    });
}

int32_t ZiveZezodoroz_GetTestResult(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test)
{
    // Only reads the stored result; nothing is evaluated here, so it gives 5 until
    // AnalyzeSingleAttribute has run for the test.
    return Guarded(handle, [&] { return int32_t(handle->GetTestResult(int(test))); });
}

int32_t ZiveZezodoroz_GetTestScore(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test, double* score)
{
    return Guarded(handle, [&] {
        // Goes through the library's rule: a disabled or uncomputed test reads -1.
        Out(score) = handle->GetTestScore(int(test));
        return OK;
    });
}

int32_t ZiveZezodoroz_GetTestThreshold(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test, double* threshold)
{
    return Guarded(handle, [&] {
        Out(threshold) = handle->GetTestThreshold(int(test));
        return OK;
    });
}

int32_t ZiveZezodoroz_SetTestThreshold(ZiveZezodoroz_SDK_Lib* handle, ICAO_TEST test, double threshold)
{
    return Guarded(handle, [&] {
        // A value outside [0, 1] or a test out of range throws inside the library, which Guarded
        // turns into code 1.
        handle->SetTestThreshold(int(test), threshold);
        return OK;
    });
}
