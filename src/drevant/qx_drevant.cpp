// The exported face-quality interface (qx_drevant.h): each function checks the
// handle, clears the last error, calls the engine operation of its name, keeps
// returned data in the handle's slot of its kind, and turns every exception
// into the interface's code and message.
#include "qx_drevant.h"

#include "drevant/Drevant.h"
#include "drevant/DrevantException.h"
#include "drevant/EngineTrace.h"

#include "core/LoggingUtil.h"

#include <cstring>
#include <new>
#include <string>

using Quelix::DrevantApi::Drevant;

// Each handle owns its engine and keeps the last error plus one slot per kind of returned data. A
// pointer handed out through a slot points into that slot's object, so it stays usable only until
// a later call replaces that slot or the handle is destroyed.
struct qx_drevant_t {
    std::shared_ptr<Drevant> engine;
    // Zero after any call that did not throw. Call clears it before each call, so a success leaves
    // no earlier failure behind.
    int last_error = 0;
    // Returned by qx_drevant_get_last_error_details as c_str(), so that pointer is only good until
    // the next call through this handle clears or overwrites the text.
    std::string last_error_details;
    // Shared by every byte-returning function (formatted image, detection data, face image,
    // profile text, encoded records). Getting bytes from one of them can release the bytes
    // returned earlier by another.
    Quelix::ByteVectorPtr result_bytes;
    // Shared by qx_drevant_get_category_metrics and qx_drevant_profile_get_metrics_list; each call
    // of either replaces it.
    Quelix::DrevantApi::MetricList result_metrics;
    // Shared by qx_drevant_get_profile_errors and qx_drevant_profile_set_value; each call of
    // either replaces it.
    Quelix::DrevantApi::ProfileErrorList result_profile_errors;
    // Filled only by qx_drevant_decode_data_record.
    std::string result_text;
};

static_assert(sizeof(qx_drevant_metric_t) == 4 && sizeof(qx_drevant_profile_error_t) == 4,
              "the arrays of the interface hold 32-bit values");

namespace {

// Overwrites both the code and the text together, so the two never describe different failures.
void Store(qx_drevant_t* h, int code, const std::string& details)
{
    h->last_error = code;
    h->last_error_details = details;
}

// The call frame: a null handle gives the failure value and changes nothing;
// otherwise the last error is cleared, the call runs, and any exception is
// stored as the last error before the failure value is returned.
template <class R, class F> R Call(qx_drevant_t* h, R failure, F&& call)
{
    // With no handle there is nowhere to record an error, so nothing is stored.
    if (h == nullptr) return failure;
    h->last_error = 0;
    h->last_error_details.clear();
    try {
        // Handles made by qx_drevant_create or qx_drevant_copy always have an engine set before
        // they are returned.
        return call(*h->engine);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so it has to be caught before that handler,
        // or a memory failure would be reported as an internal error.
        Store(h, QX_DREVANT_E_OUT_OF_MEMORY, "Could not allocate memory.");
    } catch (const Quelix::QuelixException& e) {
        // Only codes of the interface's table reach the caller; a failure
        // carrying any other code (or 0) is an internal error with its text.
        const bool inTable = e.code != 0 && Quelix::DrevantApi::GetErrorInfo(e.code).code == e.code;
        // A failure with code 0 would otherwise make CallCode return 0, which reads as success.
        // Example: GetErrorInfo(e.code).code must equal e.code for the code to pass through. If
        // the table answers with some other entry, the failure becomes an internal error with
        // "Internal error: " before its message.
        if (!inTable)
            Store(h, QX_DREVANT_E_INTERNAL_ERROR, "Internal error: " + e.message);
        else if (e.code != QX_DREVANT_E_NULL_DREVANT_OBJ)
            Store(h, e.code, e.message);
    } catch (const std::exception& e) {
        // Keeps the library's what() text after the prefix, so the caller sees at least the
        // standard message.
        Store(h, QX_DREVANT_E_INTERNAL_ERROR, std::string("Internal error: ") + e.what());
    } catch (...) {
        // No text can be read from an unknown exception type, so only a fixed message is stored.
        Store(h, QX_DREVANT_E_INTERNAL_ERROR, "Internal error.");
    }
    // Reached only after one of the handlers has stored its code.
    return failure;
}

// Code-returning functions: 0, the stored code, or 101 for a null handle.
template <class F> int CallCode(qx_drevant_t* h, F&& call)
{
    // Checked here because Call gives back only false for a null handle, and h->last_error cannot
    // be read through null.
    if (h == nullptr) return QX_DREVANT_E_NULL_DREVANT_OBJ;
    // The void call is wrapped to return true, so Call's failure value false marks exactly the
    // calls that threw.
    const bool ok = Call(h, false, [&](Drevant& d) {
        call(d);
        return true;
    });
    return ok ? 0 : h->last_error;
}

// The result is dropped; a failure shows only through qx_drevant_get_last_error afterwards.
template <class F> void CallVoid(qx_drevant_t* h, F&& call)
{
    Call(h, false, [&](Drevant& d) {
        call(d);
        return true;
    });
}

// Byte results: a non-empty vector replaces the slot; an empty one leaves it.
const unsigned char* KeepBytes(qx_drevant_t* h, const Quelix::ByteVectorPtr& bytes, size_t* size)
{
    // An empty or null result returns null with size 0 and leaves the slot alone, so bytes
    // returned earlier stay usable.
    if (!bytes || bytes->empty()) {
        if (h && size) *size = 0;
        return nullptr;
    }
    // Holding the shared pointer keeps bytes->data() alive after this function returns, until the
    // next non-empty byte result or destroy.
    h->result_bytes = bytes;
    if (size) *size = bytes->size();
    return bytes->data();
}

// Unlike KeepBytes, this always replaces the slot, even with a null or empty list. Example: a list
// of 3 gives count 3 and its first element. A null list gives count 0 and null, and the array
// returned before is released from the slot.
template <class List, class Slot>
const typename List::element_type::value_type* KeepList(Slot& slot, const List& list, size_t* count)
{
    slot = list;
    if (count) *count = list ? list->size() : 0;
    return list && !list->empty() ? list->data() : nullptr;
}

// Bytes of the caller copied into a new shared vector, or null for a null
// pointer or a zero length.
Quelix::ByteVectorPtr CopyBytes(const void* data, size_t size)
{
    // The caller's buffer is copied into a new vector, so the engine never points into memory the
    // caller may free after the call.
    if (data == nullptr || size == 0) return Quelix::ByteVectorPtr();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return boost::make_shared<Quelix::ByteVector>(p, p + size);
}

// The pool functions have no handle: the code, 100 for memory, 1 for the rest;
// the message goes to the log (level ERROR) when logging is on.
template <class F> int PoolCode(const char* function, F&& call)
{
    // A QuelixException's code is returned as it is, without the table check Call makes.
    try {
        call();
        return 0;
    } catch (const std::bad_alloc&) {
        // Called inside each catch block, where the exception being handled is still the current
        // one.
        Quelix::LoggingUtil::WriteCurrentException(Quelix::DrevantApi::kLogTag, function);
        return QX_DREVANT_E_OUT_OF_MEMORY;
    } catch (const Quelix::QuelixException& e) {
        Quelix::LoggingUtil::WriteCurrentException(Quelix::DrevantApi::kLogTag, function);
        return e.code;
    } catch (...) {
        Quelix::LoggingUtil::WriteCurrentException(Quelix::DrevantApi::kLogTag, function);
        return QX_DREVANT_E_INTERNAL_ERROR;
    }
}

// Any exception becomes -1 and nothing is logged, unlike PoolCode.
template <class F> int PoolValue(F&& call)
{
    try {
        return call();
    } catch (...) {
        return -1;
    }
}

// The value of an enumeration argument as the int the caller passed. A C
// caller may pass any int; reading the argument as the C++ enumeration type
// would be undefined for values outside its enumerators' range.
template <class E> int Int(const E& value)
{
    // Equal sizes mean the memcpy fills every byte of v and reads no byte past the argument.
    static_assert(sizeof(E) == sizeof(int), "32-bit enumerations");
    int v;
    // Copying the bytes reads the int the caller passed without ever loading the value as the
    // enumeration type.
    std::memcpy(&v, &value, sizeof v);
    return v;
}

// Typed null results let Call deduce R as the pointer type. A bare nullptr would make R
// std::nullptr_t, and the lambda's pointer result could not be returned as that type.
qx_drevant_face_t* const kNoFace = nullptr;
qx_drevant_profile_t* const kNoProfile = nullptr;

}  // namespace

extern "C" {

int qx_drevant_set_classifier_data_file(const char* path)
{
    // A null path is refused before PoolCode, so nothing is logged for it.
    if (path == nullptr) return QX_DREVANT_E_NULL_POINTER;
    return PoolCode(__func__, [&] { Drevant::SetClassifierDataFile(path); });
}

// No code can be returned here, so every failure is swallowed.
void qx_drevant_clear_classifier_data_file(void)
{
    try {
        Drevant::ClearClassifierDataFile();
    } catch (...) {}
}

// A failure gives -1, as with the count functions below.
int qx_drevant_get_classifier_type(void)
{
    return PoolValue([] { return Drevant::GetClassifierType(); });
}

int qx_drevant_init_classifier_pool(int count)
{
    // The count goes to the engine unchecked; any range rule is enforced there.
    return PoolCode(__func__, [&] { Drevant::InitClassifierPool(count); });
}

int qx_drevant_clear_classifier_pool(void)
{
    return PoolCode(__func__, [] { Drevant::ClearClassifierPool(); });
}

int qx_drevant_get_active_classifier_count(void)
{
    return PoolValue([] { return Drevant::GetActiveClassifierCount(); });
}

int qx_drevant_get_inactive_classifier_count(void)
{
    return PoolValue([] { return Drevant::GetInactiveClassifierCount(); });
}

int qx_drevant_get_classifier_count(void)
{
    return PoolValue([] { return Drevant::GetClassifierCount(); });
}

// The handle is released from the unique_ptr only after the engine is built, so a throwing engine
// constructor frees the handle and null is returned.
qx_drevant_t* qx_drevant_create(void)
{
    try {
        auto handle = std::make_unique<qx_drevant_t>();
        handle->engine = std::make_shared<Drevant>();
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

// Deleting null does nothing. Deleting a handle releases its engine reference and every result
// slot, so all pointers returned through this handle become unusable.
void qx_drevant_destroy(qx_drevant_t* handle)
{
    try {
        delete handle;
    } catch (...) {}
}

// The new handle gets its own engine, copy-assigned from the source engine, so the two do not
// share one. Its last error and result slots start empty rather than copied.
qx_drevant_t* qx_drevant_copy(qx_drevant_t* source)
{
    if (source == nullptr) return nullptr;
    try {
        auto handle = std::make_unique<qx_drevant_t>();
        handle->engine = std::make_shared<Drevant>();
        *handle->engine = *source->engine;
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

int qx_drevant_get_version(void) { return Quelix::DrevantApi::kVersion; }

const char* qx_drevant_get_version_string(void) { return Quelix::DrevantApi::kVersionString; }

// A null handle reports the null-handle code, since there is no stored error to read.
int qx_drevant_get_last_error(qx_drevant_t* handle)
{
    return handle ? handle->last_error : int(QX_DREVANT_E_NULL_DREVANT_OBJ);
}

// Null for a null handle, because there is no details text to point into.
const char* qx_drevant_get_last_error_details(qx_drevant_t* handle)
{
    return handle ? handle->last_error_details.c_str() : nullptr;
}

void* qx_drevant_create_internal(void* pointer) { return pointer; }

/* ---- Images ---- */

int qx_drevant_set_image_raw(qx_drevant_t* h, const unsigned char* data, size_t size, qx_drevant_color_format_t format,
                             unsigned width, unsigned height, unsigned stride, double rotation)
{
    // Int passes the format as the raw int the caller gave; -1 is returned when the call throws or
    // the handle is null.
    return Call(h, -1,
                [&](Drevant& d) { return d.SetImageRaw(data, size, Int(format), width, height, stride, rotation); });
}

int qx_drevant_set_image_formatted(qx_drevant_t* h, const unsigned char* data, size_t size, double rotation)
{
    return Call(h, -1, [&](Drevant& d) { return d.SetImageFormatted(data, size, rotation); });
}

const unsigned char* qx_drevant_get_image_formatted(qx_drevant_t* h, qx_drevant_image_format_t format, int mirror,
                                                    size_t* size)
{
    // The size is zeroed before the call, so a call that throws still leaves 0. With a null handle
    // the size is left untouched.
    if (h && size) *size = 0;
    return Call(h, static_cast<const unsigned char*>(nullptr),
                [&](Drevant& d) { return KeepBytes(h, d.GetImageFormatted(Int(format), mirror != 0), size); });
}

int qx_drevant_set_image_property(qx_drevant_t* h, qx_drevant_image_property_t property, double value)
{
    return CallCode(h, [&](Drevant& d) { d.SetImageProperty(Int(property), value); });
}

/* ---- Metric facts ---- */

int qx_drevant_get_metric_unit(qx_drevant_t* h, qx_drevant_metric_t metric)
{
    // Failure gives -1 here, and -1.0 for the double-valued metric facts below.
    return Call(h, -1, [&](Drevant& d) { return d.GetMetricUnit(Int(metric)); });
}

double qx_drevant_get_metric_minimum(qx_drevant_t* h, qx_drevant_metric_t metric)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.GetMetricMinimum(Int(metric)); });
}

double qx_drevant_get_metric_maximum(qx_drevant_t* h, qx_drevant_metric_t metric)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.GetMetricMaximum(Int(metric)); });
}

double qx_drevant_get_metric_correctable_minimum(qx_drevant_t* h, qx_drevant_metric_t metric)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.GetMetricCorrectableMinimum(Int(metric)); });
}

double qx_drevant_get_metric_correctable_maximum(qx_drevant_t* h, qx_drevant_metric_t metric)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.GetMetricCorrectableMaximum(Int(metric)); });
}

const qx_drevant_metric_t* qx_drevant_get_category_metrics(qx_drevant_t* h, qx_drevant_metrics_category_t category,
                                                           size_t* count)
{
    // Zeroed first so a throw or an empty list leaves a count of 0.
    if (h && count) *count = 0;
    return Call(h, static_cast<const qx_drevant_metric_t*>(nullptr),
                [&](Drevant& d) { return KeepList(h->result_metrics, d.GetCategoryMetrics(Int(category)), count); });
}

/* ---- Detection ---- */

double qx_drevant_get_face_detection_min_size(qx_drevant_t* h)
{
    // -1.0 on failure; the caller has to ask for the last error to tell it from a real value.
    return Call(h, -1.0, [&](Drevant& d) { return d.GetFaceDetectionMinSize(); });
}

double qx_drevant_get_face_detection_max_size(qx_drevant_t* h)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.GetFaceDetectionMaxSize(); });
}

int qx_drevant_set_face_detection_size(qx_drevant_t* h, double minimum, double maximum)
{
    // Both bounds go in one call, so the engine sees the pair together rather than one bound at a
    // time.
    return CallCode(h, [&](Drevant& d) { d.SetFaceDetectionSize(minimum, maximum); });
}

double qx_drevant_get_face_detection_sensitivity(qx_drevant_t* h)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.GetFaceDetectionSensitivity(); });
}

int qx_drevant_set_face_detection_sensitivity(qx_drevant_t* h, double sensitivity)
{
    return CallCode(h, [&](Drevant& d) { d.SetFaceDetectionSensitivity(sensitivity); });
}

double qx_drevant_get_face_detection_granularity(qx_drevant_t* h)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.GetFaceDetectionGranularity(); });
}

int qx_drevant_set_face_detection_granularity(qx_drevant_t* h, double granularity)
{
    return CallCode(h, [&](Drevant& d) { d.SetFaceDetectionGranularity(granularity); });
}

int qx_drevant_get_face_detection_mode(qx_drevant_t* h)
{
    return Call(h, -1, [&](Drevant& d) { return d.GetFaceDetectionMode(); });
}

int qx_drevant_set_face_detection_mode(qx_drevant_t* h, qx_drevant_face_detection_mode_t mode)
{
    return CallCode(h, [&](Drevant& d) { d.SetFaceDetectionMode(Int(mode)); });
}

const unsigned char* qx_drevant_get_face_detection_data(qx_drevant_t* h, size_t* size)
{
    if (h && size) *size = 0;
    // Goes through the shared byte slot, so earlier image bytes returned from this handle may be
    // released.
    return Call(h, static_cast<const unsigned char*>(nullptr),
                [&](Drevant& d) { return KeepBytes(h, d.GetFaceDetectionData(), size); });
}

void qx_drevant_set_face_detection_data(qx_drevant_t* h, const unsigned char* data, size_t size)
{
    // A null pointer or zero size reaches the engine as a null vector, not as an empty one.
    CallVoid(h, [&](Drevant& d) { d.SetFaceDetectionData(CopyBytes(data, size)); });
}

int qx_drevant_get_ftd_reason(qx_drevant_t* h)
{
    return Call(h, -1, [&](Drevant& d) { return d.GetFtdReason(); });
}

int qx_drevant_get_face_count(qx_drevant_t* h)
{
    return Call(h, -1, [&](Drevant& d) { return d.GetFaceCount(); });
}

int qx_drevant_add_undetected_face(qx_drevant_t* h, float left_eye_x, float left_eye_y, float right_eye_x,
                                   float right_eye_y)
{
    return Call(h, -1, [&](Drevant& d) {
        // The four floats become the two eye points the engine takes.
        Quelix::FloatPoint left, right;
        left.x = left_eye_x;
        left.y = left_eye_y;
        right.x = right_eye_x;
        right.y = right_eye_y;
        return d.AddUndetectedFace(left, right);
    });
}

/* ---- Faces ---- */

qx_drevant_face_t* qx_drevant_get_face(qx_drevant_t* h, int index)
{
    // Null on failure or null handle, using the typed kNoFace.
    return Call(h, kNoFace, [&](Drevant& d) { return d.GetFace(index); });
}

int qx_drevant_face_get_feature_location(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_face_feature_t feature,
                                         float* x, float* y)
{
    // An exception leaves before x and y are written, so they change only on success. Either
    // pointer may be null to skip it.
    return CallCode(h, [&](Drevant& d) {
        const Quelix::FloatPoint p = d.FaceGetFeatureLocation(face, Int(feature));
        if (x) *x = p.x;
        if (y) *y = p.y;
    });
}

double qx_drevant_face_get_metric_score(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_metric_t metric)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.FaceGetMetricScore(face, Int(metric)); });
}

int qx_drevant_face_get_shape_points_count(qx_drevant_t* h, qx_drevant_face_t* face)
{
    return Call(h, -1, [&](Drevant& d) { return d.FaceGetShapePointsCount(face); });
}

int qx_drevant_face_get_shape_point(qx_drevant_t* h, qx_drevant_face_t* face, int index, float* x, float* y)
{
    // Same output rule as the feature location: points are written only when the engine call
    // returns.
    return CallCode(h, [&](Drevant& d) {
        const Quelix::FloatPoint p = d.FaceGetShapePoint(face, index);
        if (x) *x = p.x;
        if (y) *y = p.y;
    });
}

double qx_drevant_face_get_face_score(qx_drevant_t* h, qx_drevant_face_t* face)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.FaceGetFaceScore(face); });
}

const unsigned char* qx_drevant_face_get_image(qx_drevant_t* h, qx_drevant_face_t* face,
                                               qx_drevant_image_format_t format, int mirror, size_t* size)
{
    if (h && size) *size = 0;
    return Call(h, static_cast<const unsigned char*>(nullptr),
                [&](Drevant& d) { return KeepBytes(h, d.FaceGetImage(face, Int(format), mirror != 0), size); });
}

// Failure shows only through the last error; the face pointer is passed on as given.
void qx_drevant_face_destroy(qx_drevant_t* h, qx_drevant_face_t* face)
{
    CallVoid(h, [&](Drevant& d) { d.FaceDestroy(face); });
}

/* ---- Compliance ---- */

int qx_drevant_face_is_compliant(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    // The failure value 0 is the same as "not compliant", so the caller must read the last error
    // to tell the two apart.
    return Call(h, 0, [&](Drevant& d) { return d.FaceIsCompliant(face, profile) ? 1 : 0; });
}

int qx_drevant_face_get_metric_status(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_profile_t* profile,
                                      qx_drevant_metric_t metric)
{
    return Call(h, -1, [&](Drevant& d) { return d.FaceGetMetricStatus(face, profile, Int(metric)); });
}

double qx_drevant_face_get_compliance_score(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.FaceGetComplianceScore(face, profile); });
}

/* ---- Profiles ---- */

qx_drevant_profile_t* qx_drevant_read_profile(qx_drevant_t* h, const char* xml, size_t length,
                                              int relax_hard_constraints)
{
    // The text is taken by its length and copied, so it needs no terminating zero. The relax flag
    // is passed on as the int given.
    return Call(h, kNoProfile,
                [&](Drevant& d) { return d.ReadProfile(CopyBytes(xml, length), relax_hard_constraints); });
}

qx_drevant_profile_t* qx_drevant_read_persisting_profile(qx_drevant_t* h, const char* xml, size_t length)
{
    return Call(h, kNoProfile, [&](Drevant& d) { return d.ReadPersistingProfile(CopyBytes(xml, length)); });
}

const qx_drevant_profile_error_t* qx_drevant_get_profile_errors(qx_drevant_t* h, const char* xml, size_t length,
                                                                size_t* count)
{
    // Zeroed first so a thrown parse still reports no errors.
    if (h && count) *count = 0;
    return Call(h, static_cast<const qx_drevant_profile_error_t*>(nullptr), [&](Drevant& d) {
        return KeepList(h->result_profile_errors, d.GetProfileErrors(CopyBytes(xml, length)), count);
    });
}

double qx_drevant_profile_get_value(qx_drevant_t* h, qx_drevant_profile_t* profile, qx_drevant_metric_t metric,
                                    qx_drevant_metric_constraint_t constraint)
{
    return Call(h, -1.0, [&](Drevant& d) { return d.ProfileGetValue(profile, Int(metric), Int(constraint)); });
}

const qx_drevant_profile_error_t* qx_drevant_profile_set_value(qx_drevant_t* h, qx_drevant_profile_t* profile,
                                                               qx_drevant_metric_t metric,
                                                               qx_drevant_metric_constraint_t constraint, double value,
                                                               size_t* count)
{
    if (h && count) *count = 0;
    // The error list replaces the slot shared with qx_drevant_get_profile_errors, even when it is
    // empty.
    return Call(h, static_cast<const qx_drevant_profile_error_t*>(nullptr), [&](Drevant& d) {
        return KeepList(h->result_profile_errors, d.ProfileSetValue(profile, Int(metric), Int(constraint), value),
                        count);
    });
}

int qx_drevant_profile_get_image_format(qx_drevant_t* h, qx_drevant_profile_t* profile)
{
    return Call(h, -1, [&](Drevant& d) { return d.ProfileGetImageFormat(profile); });
}

int qx_drevant_profile_set_scale(qx_drevant_t* h, qx_drevant_profile_t* profile, double scale)
{
    return CallCode(h, [&](Drevant& d) { d.ProfileSetScale(profile, scale); });
}

const char* qx_drevant_profile_write(qx_drevant_t* h, qx_drevant_profile_t* profile, size_t* size)
{
    if (h && size) *size = 0;
    // Profile bytes come back through the shared byte slot viewed as chars; the caller reads size
    // bytes.
    return Call(h, static_cast<const char*>(nullptr),
                [&](Drevant& d) { return reinterpret_cast<const char*>(KeepBytes(h, d.ProfileWrite(profile), size)); });
}

const qx_drevant_metric_t* qx_drevant_profile_get_metrics_list(qx_drevant_t* h, qx_drevant_profile_t* profile,
                                                               size_t* count)
{
    if (h && count) *count = 0;
    // Replaces the metrics slot, which also holds qx_drevant_get_category_metrics results.
    return Call(h, static_cast<const qx_drevant_metric_t*>(nullptr),
                [&](Drevant& d) { return KeepList(h->result_metrics, d.ProfileGetMetricsList(profile), count); });
}

int qx_drevant_profile_get_roi(qx_drevant_t* h, qx_drevant_profile_t* profile, int image_width, int image_height,
                               int* x, int* y, int* width, int* height)
{
    return CallCode(h, [&](Drevant& d) {
        // Each of the four outputs is optional and written only after the engine returns the
        // rectangle.
        const Rect<int> r = d.ProfileGetRoi(profile, image_width, image_height);
        if (x) *x = r.x;
        if (y) *y = r.y;
        if (width) *width = r.width;
        if (height) *height = r.height;
    });
}

void qx_drevant_profile_destroy(qx_drevant_t* h, qx_drevant_profile_t* profile)
{
    // Failure shows only through the last error.
    CallVoid(h, [&](Drevant& d) { d.ProfileDestroy(profile); });
}

}  // extern "C"

/* ---- Construction, enhancement and face records ---- */

namespace {

// A caller's text up to its terminating zero; a null pointer reads as empty.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

qx_drevant_face_t* qx_drevant_face_construct_image(qx_drevant_t* h, qx_drevant_face_t* face,
                                                   qx_drevant_profile_t* profile)
{
    // Null on failure; the new face comes from the engine.
    return Call(h, static_cast<qx_drevant_face_t*>(nullptr),
                [&](Drevant& d) { return d.FaceConstructImage(face, profile); });
}

int qx_drevant_face_auto_enhance(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_profile_t* profile,
                                 int max_level_of_enhancement)
{
    // The level is passed on unchecked.
    return CallCode(h, [&](Drevant& d) { d.FaceAutoEnhance(face, profile, max_level_of_enhancement); });
}

const unsigned char* qx_drevant_face_encode_data_record(qx_drevant_t* h, qx_drevant_face_t* face,
                                                        qx_drevant_data_record_format_t format,
                                                        qx_drevant_image_format_t image_format, const char* json_data,
                                                        const char* options, size_t* size)
{
    if (h && size) *size = 0;
    return Call(h, static_cast<const unsigned char*>(nullptr), [&](Drevant& d) {
        // Both texts are read up to their terminating zero, with a null pointer read as empty,
        // before the engine is called.
        const std::string data = Text(json_data), opts = Text(options);
        return KeepBytes(h, d.FaceEncodeDataRecord(face, Int(format), Int(image_format), data, opts), size);
    });
}

const unsigned char* qx_drevant_encode_data_record(qx_drevant_t* h, qx_drevant_data_record_format_t format,
                                                   const char* json_data, const char* options, size_t* size)
{
    if (h && size) *size = 0;
    return Call(h, static_cast<const unsigned char*>(nullptr), [&](Drevant& d) {
        const std::string data = Text(json_data), opts = Text(options);
        // Encoded bytes share the byte slot with images and profile text.
        return KeepBytes(h, d.EncodeDataRecord(Int(format), data, opts), size);
    });
}

const char* qx_drevant_decode_data_record(qx_drevant_t* h, qx_drevant_data_record_format_t format,
                                          const unsigned char* data, size_t length, const char* options)
{
    return Call(h, static_cast<const char*>(nullptr), [&](Drevant& d) {
        const std::string opts = Text(options);
        // Swapping moves the decoded text into the handle without copying it. The returned c_str
        // stays valid until the next decode or destroy, and a failed decode leaves the previous
        // text in place.
        std::string text = d.DecodeDataRecord(Int(format), CopyBytes(data, length), opts);
        h->result_text.swap(text);
        return h->result_text.c_str();
    });
}
