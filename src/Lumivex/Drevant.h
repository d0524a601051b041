// Drevant: the object form of the face-quality interface qx_drevant_*. One
// object drives one engine handle; Drevant::Face and Drevant::Profile stand for
// a found face and a parsed quality profile; class-level methods reach the
// process-wide classifier data file and pool.
//
// Every method calls exactly one engine function on the caller's thread. A
// status-kind method throws DrevantError for a non-zero code; a last-error-kind
// method reads qx_drevant_get_last_error on the object's (a child's: its
// parent's) current handle afterwards and throws a non-zero code, dropping the
// result. Engine sentinels (-1, null) are never inspected. Results are copied at
// once; an enumeration value without a case keeps its number.
//
// Ownership: Drevant::create() owns its engine and is entered in
// Drevant::instances until dispose(), which destroys the engine, leaves the
// registry and forgets the handle. A wrapper made by
// InternalUtil::createDrevantFromInternalPointer is not registered and destroys
// the engine only with ownership true. Children keep their parent alive; after
// the parent's dispose() every child method throws QX_DREVANT_E_NULL_DREVANT_OBJ
// and the child destroys nothing.
//
// Thread safety: one object and its children are used by one thread at a time
// (the engine keeps one last error per handle); create, dispose and the
// class-level methods may run on any thread.
#pragma once

#include "Lumivex/DrevantErrorInfo.h"
#include "Lumivex/DrevantVocabulary.h"
#include "Lumivex/QxCounter.h"
#include "Lumivex/Registry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct qx_drevant_t;
struct qx_drevant_face_t;
struct qx_drevant_profile_t;

namespace Lumivex {

// A rectangle in image pixels (origin, width, height).
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

using Bytes = std::vector<uint8_t>;

class Drevant : public DrevantVocabulary, public std::enable_shared_from_this<Drevant> {
public:
    class Face;
    class Profile;
    struct InternalUtil {
        // Wraps a handle made elsewhere (a video frame's engine): never registered,
        // id 0; destroys the engine on dispose() or its end only with ownership.
        static std::shared_ptr<Drevant> createDrevantFromInternalPointer(qx_drevant_t* drevantHandle, bool ownership);
    };

    // A new engine, owned and registered; throws QX_DREVANT_E_NO_ERRORS when none
    // could be made.
    static std::shared_ptr<Drevant> create();
    static Registry<Drevant>& instances();

    static void setClassifierDataFile(const std::string& fileName);
    static void initClassifierPool(int32_t numberOfClassifiers);
    static void clearClassifierPool();
    static int32_t getVersion();
    static std::string getVersionString();

    ~Drevant();
    Drevant(const Drevant&) = delete;
    Drevant& operator=(const Drevant&) = delete;

    void dispose();
    qx_drevant_t* GetObject() const { return mDrevant.load(); }
    bool isOwner() const { return mOwner; }
    int64_t objectId() const { return mObjectId; }

    int32_t setImageRaw(const Bytes& image, ColorFormat colorFormat, uint32_t width, uint32_t height, uint32_t stride,
                        double rotationAngle);
    int32_t setImageFormatted(const Bytes& image, double rotationAngle);
    Bytes getImageFormatted(ImageFormat imageFormat, bool mirror);
    void setImageProperty(ImageProperty imageProperty, double value);
    MetricUnit getMetricUnit(Metric metric);
    double getMetricMinimum(Metric metric);
    double getMetricMaximum(Metric metric);
    double getMetricCorrectableMinimum(Metric metric);
    double getMetricCorrectableMaximum(Metric metric);
    std::vector<Metric> getCategoryMetrics(MetricsCategory metricsCategory);
    double getFaceDetectionMinSize();
    double getFaceDetectionMaxSize();
    void setFaceDetectionSize(double minimum, double maximum);
    double getFaceDetectionSensitivity();
    void setFaceDetectionSensitivity(double sensitivity);
    double getFaceDetectionGranularity();
    void setFaceDetectionGranularity(double granularity);
    FaceDetectionMode getFaceDetectionMode();
    void setFaceDetectionMode(FaceDetectionMode faceDetectionMode);
    int32_t getFaceCount();
    int32_t addUndetectedFace(PointF leftEye, PointF rightEye);
    std::shared_ptr<Face> getFace(int32_t faceIndex);
    std::shared_ptr<Profile> readProfile(const Bytes& buffer, int32_t relaxHardConstraints);
    std::vector<ProfileError> getProfileErrors(const Bytes& buffer);
    // A face record from its JSON form {"data": ...}; the record's JSON form as
    // text (the empty text when the engine returns none).
    Bytes encodeDataRecord(DataRecordFormat format, const std::string& jsonData, const std::string& options);
    std::string decodeDataRecord(DataRecordFormat format, const Bytes& binaryBuffer, const std::string& options);

    // The engine's last error on this object's current handle (101 without one).
    int32_t lastErrorCode() const;
    // Throws the last error when it is not 0.
    void throwLastError() const;

private:
    Drevant() = default;

    std::atomic<qx_drevant_t*> mDrevant{nullptr};
    bool mOwner = false;
    int64_t mObjectId = 0;
};

class Drevant::Face : public DrevantVocabulary {
public:
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    PointF getFeatureLocation(FaceFeature feature);
    Bytes getImage(ImageFormat imageFormat, bool mirror);
    // A new owning face for the image constructed for the profile; its parent
    // is this face's parent.
    std::shared_ptr<Face> constructImage(const Profile& profileHandle);
    void autoEnhance(const Profile& profileHandle, int32_t maxLevelOfEnhancement);
    double getMetricScore(Metric metric);
    Bytes encodeDataRecord(DataRecordFormat format, ImageFormat imageFormat, const std::string& jsonData,
                           const std::string& options);
    bool isCompliant(const Profile& profileHandle);
    MetricStatus getMetricStatus(const Profile& profileHandle, Metric metric);
    double getComplianceScore(const Profile& profileHandle);
    void dispose();

    const std::shared_ptr<Drevant>& parent() const { return mParent; }
    qx_drevant_face_t* handle() const { return mHandle; }

private:
    friend class Drevant;
    Face(std::shared_ptr<Drevant> parent, qx_drevant_face_t* handle);
    void checkUsable() const;

    std::shared_ptr<Drevant> mParent;
    qx_drevant_t* mDrevant;
    qx_drevant_face_t* mHandle;
    bool mOwner = true;
};

class Drevant::Profile : public DrevantVocabulary {
public:
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    double getValue(Metric metric, MetricConstraint metricConstraint);
    std::vector<ProfileError> setValue(Metric metric, MetricConstraint metricConstraint, double value);
    ImageFormat getImageFormat();
    void setScale(double value);
    Bytes write();
    std::vector<Metric> getMetricsList();
    Rect getRoi(int32_t width, int32_t height);
    void dispose();

    const std::shared_ptr<Drevant>& parent() const { return mParent; }
    qx_drevant_profile_t* handle() const { return mHandle; }

private:
    friend class Drevant;
    friend class Drevant::Face;
    Profile(std::shared_ptr<Drevant> parent, qx_drevant_profile_t* handle);
    void checkUsable() const;

    std::shared_ptr<Drevant> mParent;
    qx_drevant_t* mDrevant;
    qx_drevant_profile_t* mHandle;
    bool mOwner = true;
};

}  // namespace Lumivex
