/*
 * Wraps the qx_drevant C engine. Drevant holds the engine handle, and Face and Profile hold face
 * and profile handles along with a strong reference to their Drevant. Each call forwards to the
 * engine and turns a failure into a DrevantError. The error comes from the returned status code
 * or, for calls that return data, from the engine's last error read just afterwards. Engine
 * buffers are copied into owned Bytes or vectors before returning. Engines made by create are
 * registered in instances() under a fresh id and leave it in dispose.
 */
#include "Lumivex/Drevant.h"

#include "qx_drevant.h"

#include <stdexcept>

namespace Lumivex {

namespace {

using Code = DrevantErrorInfo::ErrorCode;

// fromRaw turns the engine's integer code into the exception that is thrown.
[[noreturn]] void throwCode(int code) { throw DrevantError::fromRaw(code); }

void status(int code)
{
    // Only a nonzero status throws; zero is success.
    if (code != 0) throwCode(code);
}

Bytes copyBytes(const void* data, size_t count)
{
    // A zero count returns empty Bytes without reading the pointer, so the engine may hand back
    // null for an empty result.
    if (count == 0) return Bytes();
    // A missing buffer with a count is an engine fault; report it as one.
    if (data == nullptr) throwCode(static_cast<int>(Code::QX_DREVANT_E_NULL_POINTER));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The bytes are copied, so the result does not depend on the engine's buffer after return.
    return Bytes(p, p + count);
}

template <class E, class Raw> std::vector<E> copyEnums(const Raw* values, size_t count)
{
    std::vector<E> out;
    if (count == 0) return out;
    if (values == nullptr) throwCode(static_cast<int>(Code::QX_DREVANT_E_NULL_POINTER));
    out.reserve(count);
    // Each raw value passes through int32_t into the wrapper's enum, with no check against the
    // enum's members.
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<E>(static_cast<int32_t>(values[i])));
    return out;
}

// An empty buffer is passed as null with size 0, not as whatever data() of an empty vector yields.
const unsigned char* bytesOf(const Bytes& b) { return b.empty() ? nullptr : b.data(); }
const char* charsOf(const Bytes& b) { return reinterpret_cast<const char*>(bytesOf(b)); }

}  // namespace

// Class level ----------------------------------------------------------------------

Registry<Drevant>& Drevant::instances()
{
    // Never destroyed: wrappers still registered at exit keep their engines (a
    // registry ending with the process would end them in an unknown order).
    static Registry<Drevant>* registry = new Registry<Drevant>();
    return *registry;
}

std::shared_ptr<Drevant> Drevant::create()
{
    std::shared_ptr<Drevant> object(new Drevant());
    qx_drevant_t* handle = qx_drevant_create();
    // A failed creation throws before any id is taken or the object is registered.
    if (handle == nullptr) throw DrevantError(Code::QX_DREVANT_E_NO_ERRORS);
    object->mDrevant.store(handle);
    object->mOwner = true;
    // Ids come from the registry; dispose removes an object only when its id is nonzero.
    object->mObjectId = instances().nextId();
    instances().insert(object->mObjectId, object);
    return object;
}

std::shared_ptr<Drevant> Drevant::InternalUtil::createDrevantFromInternalPointer(qx_drevant_t* handle, bool ownership)
{
    std::shared_ptr<Drevant> object(new Drevant());
    // Not entered in instances(). With ownership false, neither the destructor nor dispose
    // destroys the handle.
    object->mDrevant.store(handle);
    object->mOwner = ownership;
    return object;
}

void Drevant::setClassifierDataFile(const std::string& fileName)
{
    // Class-level calls take no engine handle and report failure only through their status code.
    status(qx_drevant_set_classifier_data_file(fileName.c_str()));
}

void Drevant::initClassifierPool(int32_t n) { status(qx_drevant_init_classifier_pool(n)); }
void Drevant::clearClassifierPool() { status(qx_drevant_clear_classifier_pool()); }
int32_t Drevant::getVersion() { return qx_drevant_get_version(); }

std::string Drevant::getVersionString()
{
    const char* text = qx_drevant_get_version_string();
    // A null version text gives an empty string.
    return text ? std::string(text) : std::string();
}

// Life -----------------------------------------------------------------------------

Drevant::~Drevant()
{
    // Only an owning wrapper disposes on destruction; a borrowed handle is left to its owner.
    if (mOwner) dispose();
}

void Drevant::dispose()
{
    // The handle is forgotten first, so that children and other threads see the
    // engine gone before it is destroyed.
    qx_drevant_t* handle = mDrevant.exchange(nullptr);
    // A second dispose finds null and returns, so the handle is destroyed at most once.
    if (handle == nullptr) return;
    if (mOwner) qx_drevant_destroy(handle);
    if (mObjectId != 0) instances().remove(mObjectId);  // last statement: may end this object
}

// Reads with the current handle, which is null after dispose.
int32_t Drevant::lastErrorCode() const { return qx_drevant_get_last_error(mDrevant.load()); }

void Drevant::throwLastError() const
{
    int code = lastErrorCode();
    if (code != 0) throwCode(code);
}

// Instance methods ---------------------------------------------------------------

int32_t Drevant::setImageRaw(const Bytes& image, ColorFormat colorFormat, uint32_t width, uint32_t height,
                             uint32_t stride, double rotationAngle)
{
    // The engine's result is returned only when its last error is zero; the return value itself is
    // not checked.
    int result = qx_drevant_set_image_raw(GetObject(), bytesOf(image), image.size(),
                                          static_cast<qx_drevant_color_format_t>(rawValue(colorFormat)), width, height,
                                          stride, rotationAngle);
    throwLastError();
    return result;
}

int32_t Drevant::setImageFormatted(const Bytes& image, double rotationAngle)
{
    int result = qx_drevant_set_image_formatted(GetObject(), bytesOf(image), image.size(), rotationAngle);
    throwLastError();
    return result;
}

Bytes Drevant::getImageFormatted(ImageFormat imageFormat, bool mirror)
{
    size_t size = 0;
    const unsigned char* data = qx_drevant_get_image_formatted(
        GetObject(), static_cast<qx_drevant_image_format_t>(rawValue(imageFormat)), mirror ? 1 : 0, &size);
    throwLastError();
    // throwLastError runs before the copy, so a failed call never reaches copyBytes with its
    // buffer.
    return copyBytes(data, size);
}

void Drevant::setImageProperty(ImageProperty p, double value)
{
    // Setters like this one check the returned status, not the last error.
    status(qx_drevant_set_image_property(GetObject(), static_cast<qx_drevant_image_property_t>(rawValue(p)), value));
}

// Converts a wrapper Metric to the engine's metric type for each metric call below.
#define LUMIVEX_METRIC_ARG(m) static_cast<qx_drevant_metric_t>(rawValue(m))

Drevant::MetricUnit Drevant::getMetricUnit(Metric metric)
{
    int unit = qx_drevant_get_metric_unit(GetObject(), LUMIVEX_METRIC_ARG(metric));
    throwLastError();
    return static_cast<MetricUnit>(unit);
}

double Drevant::getMetricMinimum(Metric metric)
{
    double v = qx_drevant_get_metric_minimum(GetObject(), LUMIVEX_METRIC_ARG(metric));
    throwLastError();
    return v;
}

double Drevant::getMetricMaximum(Metric metric)
{
    double v = qx_drevant_get_metric_maximum(GetObject(), LUMIVEX_METRIC_ARG(metric));
    throwLastError();
    return v;
}

double Drevant::getMetricCorrectableMinimum(Metric metric)
{
    double v = qx_drevant_get_metric_correctable_minimum(GetObject(), LUMIVEX_METRIC_ARG(metric));
    throwLastError();
    return v;
}

double Drevant::getMetricCorrectableMaximum(Metric metric)
{
    double v = qx_drevant_get_metric_correctable_maximum(GetObject(), LUMIVEX_METRIC_ARG(metric));
    throwLastError();
    return v;
}

std::vector<Drevant::Metric> Drevant::getCategoryMetrics(MetricsCategory category)
{
    size_t count = 0;
    const qx_drevant_metric_t* list = qx_drevant_get_category_metrics(
        GetObject(), static_cast<qx_drevant_metrics_category_t>(rawValue(category)), &count);
    throwLastError();
    // An empty list from the engine comes back as an empty vector.
    return copyEnums<Metric>(list, count);
}

double Drevant::getFaceDetectionMinSize()
{
    double v = qx_drevant_get_face_detection_min_size(GetObject());
    throwLastError();
    return v;
}

double Drevant::getFaceDetectionMaxSize()
{
    double v = qx_drevant_get_face_detection_max_size(GetObject());
    throwLastError();
    return v;
}

void Drevant::setFaceDetectionSize(double minimum, double maximum)
{
    status(qx_drevant_set_face_detection_size(GetObject(), minimum, maximum));
}

double Drevant::getFaceDetectionSensitivity()
{
    double v = qx_drevant_get_face_detection_sensitivity(GetObject());
    throwLastError();
    return v;
}

void Drevant::setFaceDetectionSensitivity(double s)
{
    status(qx_drevant_set_face_detection_sensitivity(GetObject(), s));
}

double Drevant::getFaceDetectionGranularity()
{
    double v = qx_drevant_get_face_detection_granularity(GetObject());
    throwLastError();
    return v;
}

void Drevant::setFaceDetectionGranularity(double g)
{
    status(qx_drevant_set_face_detection_granularity(GetObject(), g));
}

Drevant::FaceDetectionMode Drevant::getFaceDetectionMode()
{
    int mode = qx_drevant_get_face_detection_mode(GetObject());
    throwLastError();
    return static_cast<FaceDetectionMode>(mode);
}

void Drevant::setFaceDetectionMode(FaceDetectionMode mode)
{
    status(
        qx_drevant_set_face_detection_mode(GetObject(), static_cast<qx_drevant_face_detection_mode_t>(rawValue(mode))));
}

int32_t Drevant::getFaceCount()
{
    int count = qx_drevant_get_face_count(GetObject());
    throwLastError();
    return count;
}

int32_t Drevant::addUndetectedFace(PointF leftEye, PointF rightEye)
{
    int count = qx_drevant_add_undetected_face(GetObject(), leftEye.X, leftEye.Y, rightEye.X, rightEye.Y);
    throwLastError();
    return count;
}

std::shared_ptr<Drevant::Face> Drevant::getFace(int32_t faceIndex)
{
    qx_drevant_face_t* face = qx_drevant_get_face(GetObject(), faceIndex);
    throwLastError();
    // The Face keeps this Drevant alive through shared_from_this. This object must therefore be
    // owned by a shared_ptr, as both factory functions ensure.
    return std::shared_ptr<Face>(new Face(shared_from_this(), face));
}

std::shared_ptr<Drevant::Profile> Drevant::readProfile(const Bytes& buffer, int32_t relaxHardConstraints)
{
    // The profile text is passed as chars with an explicit length, so it needs no terminating
    // zero.
    qx_drevant_profile_t* profile =
        qx_drevant_read_profile(GetObject(), charsOf(buffer), buffer.size(), relaxHardConstraints);
    throwLastError();
    return std::shared_ptr<Profile>(new Profile(shared_from_this(), profile));
}

std::vector<Drevant::ProfileError> Drevant::getProfileErrors(const Bytes& buffer)
{
    size_t count = 0;
    const qx_drevant_profile_error_t* errors =
        qx_drevant_get_profile_errors(GetObject(), charsOf(buffer), buffer.size(), &count);
    throwLastError();
    // Problems found in the text come back as values, not exceptions; only a nonzero last error
    // throws.
    return copyEnums<ProfileError>(errors, count);
}

Bytes Drevant::encodeDataRecord(DataRecordFormat format, const std::string& jsonData, const std::string& options)
{
    size_t size = 0;
    const unsigned char* data =
        qx_drevant_encode_data_record(GetObject(), static_cast<qx_drevant_data_record_format_t>(rawValue(format)),
                                      jsonData.c_str(), options.c_str(), &size);
    throwLastError();
    return copyBytes(data, size);
}

std::string Drevant::decodeDataRecord(DataRecordFormat format, const Bytes& binaryBuffer, const std::string& options)
{
    const char* text =
        qx_drevant_decode_data_record(GetObject(), static_cast<qx_drevant_data_record_format_t>(rawValue(format)),
                                      bytesOf(binaryBuffer), binaryBuffer.size(), options.c_str());
    throwLastError();
    // A null text after a clean last-error check gives an empty string.
    return text ? std::string(text) : std::string();
}

// Face -----------------------------------------------------------------------------

Drevant::Face::Face(std::shared_ptr<Drevant> parent, qx_drevant_face_t* handle)
    : mParent(std::move(parent)), mDrevant(mParent->GetObject()), mHandle(handle)
{}

Drevant::Face::~Face()
{
    if (mOwner) dispose();
}

void Drevant::Face::dispose()
{
    // The face is destroyed only while the parent's GetObject() is non-null. Once the parent has
    // disposed its engine, the handle is only forgotten.
    if (mHandle != nullptr && mParent && mParent->GetObject() != nullptr) {
        if (mOwner) qx_drevant_face_destroy(mDrevant, mHandle);
    }
    // Clearing both handles makes a second dispose a no-op and makes checkUsable throw from then
    // on.
    mDrevant = nullptr;
    mHandle = nullptr;
}

void Drevant::Face::checkUsable() const
{
    // Each Face method starts here, so a disposed face or a disposed parent engine throws before
    // any engine call.
    if (mHandle == nullptr || mDrevant == nullptr || mParent->GetObject() == nullptr)
        throw DrevantError(Code::QX_DREVANT_E_NULL_DREVANT_OBJ);
}

PointF Drevant::Face::getFeatureLocation(FaceFeature feature)
{
    checkUsable();
    float x = 0, y = 0;
    status(qx_drevant_face_get_feature_location(mDrevant, mHandle,
                                                static_cast<qx_drevant_face_feature_t>(rawValue(feature)), &x, &y));
    // x and y are returned only when the status is zero; a failure throws instead.
    return PointF{x, y};
}

Bytes Drevant::Face::getImage(ImageFormat imageFormat, bool mirror)
{
    checkUsable();
    size_t size = 0;
    const unsigned char* data = qx_drevant_face_get_image(
        mDrevant, mHandle, static_cast<qx_drevant_image_format_t>(rawValue(imageFormat)), mirror ? 1 : 0, &size);
    // Face calls read the error through the parent's current handle, not the engine handle saved
    // in this face.
    mParent->throwLastError();
    return copyBytes(data, size);
}

std::shared_ptr<Drevant::Face> Drevant::Face::constructImage(const Profile& p)
{
    checkUsable();
    qx_drevant_face_t* face = qx_drevant_face_construct_image(mDrevant, mHandle, p.mHandle);
    mParent->throwLastError();
    // The new face shares this face's parent, so both keep the same Drevant alive.
    return std::shared_ptr<Face>(new Face(mParent, face));
}

void Drevant::Face::autoEnhance(const Profile& p, int32_t maxLevelOfEnhancement)
{
    checkUsable();
    status(qx_drevant_face_auto_enhance(mDrevant, mHandle, p.mHandle, maxLevelOfEnhancement));
}

Bytes Drevant::Face::encodeDataRecord(DataRecordFormat format, ImageFormat imageFormat, const std::string& jsonData,
                                      const std::string& options)
{
    checkUsable();
    size_t size = 0;
    const unsigned char* data = qx_drevant_face_encode_data_record(
        mDrevant, mHandle, static_cast<qx_drevant_data_record_format_t>(rawValue(format)),
        static_cast<qx_drevant_image_format_t>(rawValue(imageFormat)), jsonData.c_str(), options.c_str(), &size);
    mParent->throwLastError();
    return copyBytes(data, size);
}

double Drevant::Face::getMetricScore(Metric metric)
{
    checkUsable();
    double v = qx_drevant_face_get_metric_score(mDrevant, mHandle, LUMIVEX_METRIC_ARG(metric));
    mParent->throwLastError();
    return v;
}

bool Drevant::Face::isCompliant(const Profile& p)
{
    checkUsable();
    int v = qx_drevant_face_is_compliant(mDrevant, mHandle, p.mHandle);
    mParent->throwLastError();
    // Any nonzero engine value counts as compliant.
    return v != 0;
}

Drevant::MetricStatus Drevant::Face::getMetricStatus(const Profile& p, Metric metric)
{
    checkUsable();
    int v = qx_drevant_face_get_metric_status(mDrevant, mHandle, p.mHandle, LUMIVEX_METRIC_ARG(metric));
    mParent->throwLastError();
    // The engine's integer is cast to MetricStatus without a range check.
    return static_cast<MetricStatus>(v);
}

double Drevant::Face::getComplianceScore(const Profile& p)
{
    checkUsable();
    double v = qx_drevant_face_get_compliance_score(mDrevant, mHandle, p.mHandle);
    mParent->throwLastError();
    return v;
}

// Profile --------------------------------------------------------------------------

Drevant::Profile::Profile(std::shared_ptr<Drevant> parent, qx_drevant_profile_t* handle)
    : mParent(std::move(parent)), mDrevant(mParent->GetObject()), mHandle(handle)
{}

Drevant::Profile::~Profile()
{
    // As with Face, only an owning Profile disposes on destruction.
    if (mOwner) dispose();
}

void Drevant::Profile::dispose()
{
    // Same rule as Face::dispose: the profile is destroyed only while the parent still has an
    // engine.
    if (mHandle != nullptr && mParent && mParent->GetObject() != nullptr) {
        if (mOwner) qx_drevant_profile_destroy(mDrevant, mHandle);
    }
    mDrevant = nullptr;
    mHandle = nullptr;
}

void Drevant::Profile::checkUsable() const
{
    // A disposed profile or a disposed parent engine throws here, before any engine call.
    if (mHandle == nullptr || mDrevant == nullptr || mParent->GetObject() == nullptr)
        throw DrevantError(Code::QX_DREVANT_E_NULL_DREVANT_OBJ);
}

double Drevant::Profile::getValue(Metric metric, MetricConstraint constraint)
{
    checkUsable();
    double v = qx_drevant_profile_get_value(mDrevant, mHandle, LUMIVEX_METRIC_ARG(metric),
                                            static_cast<qx_drevant_metric_constraint_t>(rawValue(constraint)));
    mParent->throwLastError();
    return v;
}

std::vector<Drevant::ProfileError> Drevant::Profile::setValue(Metric metric, MetricConstraint constraint, double value)
{
    checkUsable();
    size_t count = 0;
    const qx_drevant_profile_error_t* errors =
        qx_drevant_profile_set_value(mDrevant, mHandle, LUMIVEX_METRIC_ARG(metric),
                                     static_cast<qx_drevant_metric_constraint_t>(rawValue(constraint)), value, &count);
    mParent->throwLastError();
    // Problems caused by the new value come back as a list; only engine failures throw.
    return copyEnums<ProfileError>(errors, count);
}

Drevant::ImageFormat Drevant::Profile::getImageFormat()
{
    checkUsable();
    int v = qx_drevant_profile_get_image_format(mDrevant, mHandle);
    mParent->throwLastError();
    return static_cast<ImageFormat>(v);
}

void Drevant::Profile::setScale(double value)
{
    checkUsable();
    status(qx_drevant_profile_set_scale(mDrevant, mHandle, value));
}

Bytes Drevant::Profile::write()
{
    checkUsable();
    size_t size = 0;
    const char* text = qx_drevant_profile_write(mDrevant, mHandle, &size);
    mParent->throwLastError();
    // The written profile is copied as exactly size bytes, so a null text with size 0 gives empty
    // Bytes.
    return copyBytes(text, size);
}

std::vector<Drevant::Metric> Drevant::Profile::getMetricsList()
{
    checkUsable();
    size_t count = 0;
    const qx_drevant_metric_t* list = qx_drevant_profile_get_metrics_list(mDrevant, mHandle, &count);
    mParent->throwLastError();
    return copyEnums<Metric>(list, count);
}

Rect Drevant::Profile::getRoi(int32_t width, int32_t height)
{
    checkUsable();
    int x = 0, y = 0, w = 0, h = 0;
    status(qx_drevant_profile_get_roi(mDrevant, mHandle, width, height, &x, &y, &w, &h));
    // The engine's integer region is widened to doubles in x, y, width, height order.
    return Rect{double(x), double(y), double(w), double(h)};
}

}  // namespace Lumivex
