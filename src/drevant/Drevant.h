// Quelix::DrevantApi::Drevant: the face-quality engine. It holds one current
// image (8-bit, 1 or 3 channels, packed rows) and what is derived from it: the
// face-detection settings, the detection records of the faces found, the face
// and profile handles handed out, and the output-encoder properties.
//
// States: no image; image loaded but not searched (every image load and every
// detection-setting change returns here); faces detected (after the first face
// count, face request or failure-to-detect reason). Faces and profiles stay
// valid across image changes until destroyed or until the engine ends.
//
// Handles: a face handle is the address of a Face in the engine's face map; a
// profile handle the address of a Profile in the engine's store or in the
// process-wide persisting store, which every engine searches first.
//
// Threads: one thread uses an engine at a time; engines may be moved between
// threads. Every checked operation binds the calling thread's face-finder and
// face-attribute instances from the classifier pool (802 without a data file);
// searches and face lookups always use the calling thread's own. The
// persisting store is guarded by a reader-writer lock.
#pragma once

#include "drevant/ClassifierPool.h"
#include "drevant/DrevantInterface.h"
#include "drevant/Face.h"
#include "drevant/PackedImage.h"
#include "drevant/Profile.h"
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quelix {
namespace QxicApi {
class Qxic;
}
namespace DrevantApi {

class DrevantException;

// "Quelix Drevant Library, version ..." and its number.
extern const char* const kVersionString;
constexpr int kVersion = 6100301;

class Drevant : public DrevantInterface {
public:
    // Defaults, then the logging set-up (QX_DREVANT_LOG_FILE and
    // QX_DREVANT_LOG_LEVEL; a bad level name is reported on standard error and
    // leaves the level as it was).
    Drevant();
    ~Drevant() override;
    Drevant(const Drevant&) = delete;
    // Takes another engine's image, detection settings and detection records
    // (not its faces, profiles, detection data or image properties).
    Drevant& operator=(const Drevant& other);

    static DrevantException GetException(int code);

    // The process-wide classifier pool.
    static void SetClassifierDataFile(const std::string& name);
    static void ClearClassifierDataFile();
    static void InitClassifierPool(int count);
    static void ClearClassifierPool();
    static int GetClassifierType();
    static int GetActiveClassifierCount();
    static int GetInactiveClassifierCount();
    static int GetClassifierCount();

    // 802 without a data file; binds the calling thread's instances when the
    // engine holds none (804, 703 when that fails).
    void CheckClassifiers();

    int SetImageRaw(const unsigned char* data, uint64_t size, int format, uint32_t width, uint32_t height,
                    uint32_t stride, double rotation) override;
    int SetImageFormatted(const unsigned char* data, uint64_t size, double rotation) override;
    Quelix::ByteVectorPtr GetImageFormatted(int format, bool mirror) override;
    void SetImageProperty(int property, double value) override;

    int GetMetricUnit(int metric) override;
    double GetMetricMinimum(int metric) override;
    double GetMetricMaximum(int metric) override;
    double GetMetricCorrectableMinimum(int metric) override;
    double GetMetricCorrectableMaximum(int metric) override;
    MetricList GetCategoryMetrics(int category) override;

    double GetFaceDetectionMinSize() override;
    double GetFaceDetectionMaxSize() override;
    void SetFaceDetectionSize(double minimum, double maximum) override;
    double GetFaceDetectionSensitivity() override;
    void SetFaceDetectionSensitivity(double sensitivity) override;
    double GetFaceDetectionGranularity() override;
    void SetFaceDetectionGranularity(double granularity) override;
    int GetFaceDetectionMode() override;
    void SetFaceDetectionMode(int mode) override;
    Quelix::ByteVectorPtr GetFaceDetectionData() override;
    void SetFaceDetectionData(const Quelix::ByteVectorPtr& data) override;
    int GetFtdReason() override;
    int GetFaceCount() override;
    int AddUndetectedFace(Quelix::FloatPoint left, Quelix::FloatPoint right) override;

    Quelix::FloatPoint FaceGetFeatureLocation(qx_drevant_face_t* face, int feature) override;
    Quelix::ByteVectorPtr FaceGetImage(qx_drevant_face_t* face, int format, bool mirror) override;
    double FaceGetMetricScore(qx_drevant_face_t* face, int metric) override;
    int FaceGetShapePointsCount(qx_drevant_face_t* face) override;
    Quelix::FloatPoint FaceGetShapePoint(qx_drevant_face_t* face, int index) override;
    bool FaceIsCompliant(qx_drevant_face_t* face, qx_drevant_profile_t* profile) override;
    int FaceGetMetricStatus(qx_drevant_face_t* face, qx_drevant_profile_t* profile, int metric) override;
    double FaceGetComplianceScore(qx_drevant_face_t* face, qx_drevant_profile_t* profile) override;
    double FaceGetFaceScore(qx_drevant_face_t* face) override;
    void FaceDestroy(qx_drevant_face_t* face) override;
    qx_drevant_face_t* GetFace(int index) override;

    // A new face for the image constructed from a face for a profile, encoded
    // in the profile's image format (storage metrics recorded on the new face).
    qx_drevant_face_t* FaceConstructImage(qx_drevant_face_t* face, qx_drevant_profile_t* profile) override;
    // Enhancement once at a level (no profile) or towards the profile's
    // enhancement-sensitive metrics (at most that level); level 0 to 10 (194).
    void FaceAutoEnhance(qx_drevant_face_t* face, qx_drevant_profile_t* profile, int maximumLevel) override;
    // Face records: 1 ISO/IEC 19794-5:2005, 2 ISO/IEC 19794-5:2011, 3 INCITS
    // 385-2004 (300 otherwise); JSON {"data": record JSON}.
    Quelix::ByteVectorPtr FaceEncodeDataRecord(qx_drevant_face_t* face, int format, int imageFormat,
                                               const std::string& json, const std::string& options) override;
    Quelix::ByteVectorPtr FaceEncode2005DataRecord(qx_drevant_face_t* face, int imageFormat, const std::string& json,
                                                   const std::string& options);
    Quelix::ByteVectorPtr FaceEncode2011DataRecord(qx_drevant_face_t* face, int imageFormat, const std::string& json,
                                                   const std::string& options);
    Quelix::ByteVectorPtr IncitsFaceEncode2004DataRecord(qx_drevant_face_t* face, int imageFormat,
                                                         const std::string& json, const std::string& options);
    Quelix::ByteVectorPtr EncodeDataRecord(int format, const std::string& json, const std::string& options) override;
    std::string DecodeDataRecord(int format, const Quelix::ByteVectorPtr& bytes, const std::string& options) override;

    // Region-of-interest JPEG 2000 of an image (head rectangle coded at higher
    // quality): the bytes, or none when the profile's file size and ratios
    // cannot be met. The out values are written whenever encoding took place.
    static Quelix::ByteVectorPtr CompressJ2KROI(const SharedIplImage& image, CvRect head, const MetricRange& fileSize,
                                                const MetricRange& foreground, const MetricRange& background, int& size,
                                                double& foregroundRatio, double& backgroundRatio);

    qx_drevant_profile_t* ReadProfile(const Quelix::ByteVectorPtr& bytes, int relaxHardConstraints) override;
    qx_drevant_profile_t* ReadPersistingProfile(const Quelix::ByteVectorPtr& bytes) override;
    ProfileErrorList GetProfileErrors(const Quelix::ByteVectorPtr& bytes) override;
    double ProfileGetValue(qx_drevant_profile_t* profile, int metric, int constraint) override;
    ProfileErrorList ProfileSetValue(qx_drevant_profile_t* profile, int metric, int constraint, double value) override;
    int ProfileGetImageFormat(qx_drevant_profile_t* profile) override;
    void ProfileSetScale(qx_drevant_profile_t* profile, double scale) override;
    Quelix::ByteVectorPtr ProfileWrite(qx_drevant_profile_t* profile) override;
    MetricList ProfileGetMetricsList(qx_drevant_profile_t* profile) override;
    Rect<int> ProfileGetRoi(qx_drevant_profile_t* profile, int width, int height) override;
    void ProfileDestroy(qx_drevant_profile_t* profile) override;

    // The face behind a handle, given the calling thread's face-attribute
    // instance (127 for a handle this engine does not hold).
    Face* GetFaceEntry(qx_drevant_face_t* face);

    // Name of an image format for the encoder, and the format of a decoder name (104).
    static std::string GetImageFormatAsString(int format);
    static int GetImageFormatEnum(const std::string& name);
    // The encoder name of a format an image can be written in: 104 for a
    // format outside the table and for PPM and PGM (written as PNM).
    static std::string EncoderName(int format);
    // Gives packed pixels to a codec as a raw image (used in place; 114 when
    // the codec refuses them).
    static void ReadPacked(Quelix::QxicApi::Qxic& codec, const IplImage& image, const unsigned char* pixels);
    // Writes the codec's image under an encoder name, with a compression
    // setting when given; the calling thread's face-attribute instance first
    // forgets the picture it holds. The codec's failures become engine codes with the
    // codec's text: 104 for a format or image it cannot write, 100 for memory,
    // 208 for a compression value it refuses, 1 for any other.
    static Quelix::ByteVectorPtr WriteEncoded(Quelix::QxicApi::Qxic& codec, const std::string& name,
                                              std::optional<double> compression);

    // One face-finder run over an image with the engine's settings (the
    // detection records are not touched); the number of faces.
    int DetectFaces(const SharedIplImage& image);

private:
    // Searches (or tracks in) the current image and keeps the records.
    void DetectFaces();
    void SetImageForVuzaDozuru();
    // Runs fn on the profile behind a handle: a persisting profile under the
    // store's lock (shared, or exclusive for changes), else one of this
    // engine's (129 for neither).
    template <class F> auto WithProfile(qx_drevant_profile_t* profile, bool exclusive, F&& fn);
    qx_drevant_face_t* AddFace(int index);
    // Runs fn on the profile behind a handle (129 for none), refusing a profile
    // with problems (139).
    void UseValidProfile(qx_drevant_profile_t* profile, const std::function<void(const Profile&)>& fn);
    // The face record of one format: `kind` 0 for 2005, 1 for 2011, 2 for INCITS 385-2004.
    Quelix::ByteVectorPtr FaceEncodeRecord(int kind, qx_drevant_face_t* face, int imageFormat, const std::string& json);
    void LoadPacked(SharedIplImage image, int format, uint64_t size);

    std::map<qx_drevant_face_t*, std::unique_ptr<Face>> faces_;
    std::map<qx_drevant_profile_t*, std::unique_ptr<Profile>> profiles_;
    Quelix::SharedVuzaDozuruHandle face_finder_;
    Quelix::SharedZiveZezodorozHandle face_attribute_;
    int image_loaded_ = 0;
    int faces_detected_ = 0;
    int face_count_ = 0;
    std::vector<ObjectDetectionData> detections_;
    Quelix::ByteVectorPtr detection_data_;
    bool detection_data_set_ = false;
    SharedIplImage image_;
    SharedIplImage finder_image_;
    int image_format_ = 0;
    int image_size_ = 0;
    double min_size_ = 0.1;
    double max_size_ = 1.0;
    double granularity_ = 0.2;
    double sensitivity_ = 0.7;
    int detection_mode_ = 0;
    std::map<int, double> image_properties_;
};

}  // namespace DrevantApi
}  // namespace Quelix
