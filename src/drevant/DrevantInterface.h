// Quelix::DrevantApi::DrevantInterface: the operations of a face-quality engine
// that the exported interface (qx_drevant.h) calls, one per exported function.
// Every failure is a DrevantException (or, for the image codecs, their own
// QuelixException) carrying the interface's code.
#pragma once

#include "core/ByteBuffer.h"
#include "drevant/Profile.h"
#include "image/FloatPoint.h"
#include "image/Rect.h"
#include "qx_drevant.h"

#include <cstdint>
#include <string>

namespace Quelix {
namespace DrevantApi {

class DrevantInterface {
public:
    // The destructor is virtual so that deleting an engine through this interface runs the
    // implementing class's destructor as well.
    virtual ~DrevantInterface() = default;

    // Images.
    virtual int SetImageRaw(const unsigned char* data, uint64_t size, int format, uint32_t width, uint32_t height,
                            uint32_t stride, double rotation) = 0;
    virtual int SetImageFormatted(const unsigned char* data, uint64_t size, double rotation) = 0;
    virtual Quelix::ByteVectorPtr GetImageFormatted(int format, bool mirror) = 0;
    virtual void SetImageProperty(int property, double value) = 0;

    // Metric facts.
    virtual int GetMetricUnit(int metric) = 0;
    virtual double GetMetricMinimum(int metric) = 0;
    virtual double GetMetricMaximum(int metric) = 0;
    virtual double GetMetricCorrectableMinimum(int metric) = 0;
    virtual double GetMetricCorrectableMaximum(int metric) = 0;
    virtual MetricList GetCategoryMetrics(int category) = 0;

    // Detection.
    virtual double GetFaceDetectionMinSize() = 0;
    virtual double GetFaceDetectionMaxSize() = 0;
    virtual void SetFaceDetectionSize(double minimum, double maximum) = 0;
    virtual double GetFaceDetectionSensitivity() = 0;
    virtual void SetFaceDetectionSensitivity(double sensitivity) = 0;
    virtual double GetFaceDetectionGranularity() = 0;
    virtual void SetFaceDetectionGranularity(double granularity) = 0;
    virtual int GetFaceDetectionMode() = 0;
    virtual void SetFaceDetectionMode(int mode) = 0;
    virtual Quelix::ByteVectorPtr GetFaceDetectionData() = 0;
    virtual void SetFaceDetectionData(const Quelix::ByteVectorPtr& data) = 0;
    virtual int GetFtdReason() = 0;
    virtual int GetFaceCount() = 0;
    virtual int AddUndetectedFace(Quelix::FloatPoint left, Quelix::FloatPoint right) = 0;

    // Faces.
    virtual Quelix::FloatPoint FaceGetFeatureLocation(qx_drevant_face_t* face, int feature) = 0;
    virtual Quelix::ByteVectorPtr FaceGetImage(qx_drevant_face_t* face, int format, bool mirror) = 0;
    virtual double FaceGetMetricScore(qx_drevant_face_t* face, int metric) = 0;
    virtual int FaceGetShapePointsCount(qx_drevant_face_t* face) = 0;
    virtual Quelix::FloatPoint FaceGetShapePoint(qx_drevant_face_t* face, int index) = 0;
    virtual bool FaceIsCompliant(qx_drevant_face_t* face, qx_drevant_profile_t* profile) = 0;
    virtual int FaceGetMetricStatus(qx_drevant_face_t* face, qx_drevant_profile_t* profile, int metric) = 0;
    virtual double FaceGetComplianceScore(qx_drevant_face_t* face, qx_drevant_profile_t* profile) = 0;
    virtual double FaceGetFaceScore(qx_drevant_face_t* face) = 0;
    virtual void FaceDestroy(qx_drevant_face_t* face) = 0;
    virtual qx_drevant_face_t* GetFace(int index) = 0;

    // Construction, enhancement and face records.
    virtual qx_drevant_face_t* FaceConstructImage(qx_drevant_face_t* face, qx_drevant_profile_t* profile) = 0;
    virtual void FaceAutoEnhance(qx_drevant_face_t* face, qx_drevant_profile_t* profile, int maximumLevel) = 0;
    // In Drevant, format selects an ISO/IEC 19794-5:2005, ISO/IEC 19794-5:2011 or INCITS 385-2004
    // record. imageFormat must be JPEG or JPEG 2000, or PNG for the 2011 record only; anything
    // else fails with QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED before encoding. Members left out of
    // json are filled in from the face, and options is never read.
    virtual Quelix::ByteVectorPtr FaceEncodeDataRecord(qx_drevant_face_t* face, int format, int imageFormat,
                                                       const std::string& json, const std::string& options) = 0;
    // Drevant requires json to be an object with a "data" member. It throws
    // QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE when the codec reports any error, so unlike
    // FaceEncodeDataRecord it never returns bytes from a faulty encode.
    virtual Quelix::ByteVectorPtr EncodeDataRecord(int format, const std::string& json, const std::string& options) = 0;
    // A non-empty options string must be a JSON object: embedImages defaults to true and
    // encodeDescriptions to false. A null bytes pointer decodes as empty input. Bytes left over
    // after the record fail with QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE.
    virtual std::string DecodeDataRecord(int format, const Quelix::ByteVectorPtr& bytes,
                                         const std::string& options) = 0;

    // Profiles.
    virtual qx_drevant_profile_t* ReadProfile(const Quelix::ByteVectorPtr& bytes, int relaxHardConstraints) = 0;
    // The profile goes into the process-wide store, so every engine of the process accepts the
    // handle until ProfileDestroy removes it.
    virtual qx_drevant_profile_t* ReadPersistingProfile(const Quelix::ByteVectorPtr& bytes) = 0;
    // Returns an empty list when the bytes parse. Only a QX_DREVANT_E_INVALID_PROFILE failure
    // becomes a list of errors; every other failure still throws.
    virtual ProfileErrorList GetProfileErrors(const Quelix::ByteVectorPtr& bytes) = 0;
    virtual double ProfileGetValue(qx_drevant_profile_t* profile, int metric, int constraint) = 0;
    virtual ProfileErrorList ProfileSetValue(qx_drevant_profile_t* profile, int metric, int constraint,
                                             double value) = 0;
    virtual int ProfileGetImageFormat(qx_drevant_profile_t* profile) = 0;
    virtual void ProfileSetScale(qx_drevant_profile_t* profile, double scale) = 0;
    virtual Quelix::ByteVectorPtr ProfileWrite(qx_drevant_profile_t* profile) = 0;
    virtual MetricList ProfileGetMetricsList(qx_drevant_profile_t* profile) = 0;
    // width and height are the image size in pixels. In Drevant the returned rectangle never
    // extends past the right or bottom edge and never starts at a negative coordinate.
    virtual Rect<int> ProfileGetRoi(qx_drevant_profile_t* profile, int width, int height) = 0;
    // Drevant looks in the persisting store first and then in the engine's own profiles. A handle
    // found in neither store throws QX_DREVANT_E_INVALID_PROFILE_HANDLE.
    virtual void ProfileDestroy(qx_drevant_profile_t* profile) = 0;
};

}  // namespace DrevantApi
}  // namespace Quelix
