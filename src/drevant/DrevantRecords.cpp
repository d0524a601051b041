// Face records of Quelix::DrevantApi::Drevant: a face exported as an
// ISO/IEC 19794-5:2005, ISO/IEC 19794-5:2011 or INCITS 385-2004 record from
// the caller's JSON form of the record, completed with what the engine knows
// of the face wherever the caller left a member out; and records encoded from
// or decoded into their JSON form without a face.
#include "codec/Qxic.h"
#include "core/Base64.h"
#include "core/JsonUtil.h"
#include "drevant/Drevant.h"
#include "drevant/DrevantException.h"
#include "drevant/EngineTrace.h"
#include "drevant/MetricTable.h"
#include "drevant/StyledJson.h"
#include "records/FacialImageRecord2005.h"
#include "records/FacialImageRecord2011.h"

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

namespace Quelix {
namespace DrevantApi {

namespace {

enum RecordKind { k2005 = 0, k2011 = 1, kIncits = 2 };

std::unique_ptr<biometric_objects::IBiometricObjectCodec> MakeRecord(int format)
{
    switch (format) {
    case QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005:
        return std::make_unique<biometric_objects::FacialImageRecord2005>();
    case QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011:
        return std::make_unique<biometric_objects::FacialImageRecord2011>();
    case QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004:
        return std::make_unique<biometric_objects::incits::FacialImageRecord_385_2004>();
    default: throw DrevantException(QX_DREVANT_E_INVALID_DATA_RECORD_FORMAT);
    }
}

// Reads a JSON text (comments kept); 301 for text the reader refuses, for text
// nested deeper than JsonUtil's bound and for a null root.
Json::Value ReadJson(const std::string& text)
{
    Json::Value root;
    if (!Quelix::JsonUtil::Parse(text.data(), text.data() + text.size(), root) || root.isNull())
        throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
    return root;
}

// Sets the member only when the object has none of that name: every member
// the caller supplied keeps the caller's value.
void fillField(Json::Value& object, const char* key, const Json::Value& value)
{
    if (!object.isMember(key)) object[key] = value;
}

// A member on a filled path: created when missing; a member of another kind
// than an object is refused with 301.
Json::Value& Path(Json::Value& object, const char* key)
{
    Json::Value& member = object[key];
    if (!member.isNull() && !member.isObject()) throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
    return member;
}

// Element 0 of a list member, created when missing; 301 when the member is no
// list or its first element no object.
Json::Value& First(Json::Value& object, const char* key)
{
    Json::Value& list = object[key];
    if (!list.isNull() && !list.isArray()) throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
    Json::Value& entry = list[0];
    if (!entry.isNull() && !entry.isObject()) throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
    return entry;
}

// The record's code for the image format of the embedded face image: JPEG 0,
// JPEG 2000 1, PNG 3 (2011 only: the 2005 and INCITS records hold JPEG and
// JPEG 2000). Any other format is refused with 104 before anything is encoded.
int RecordImageDataType(int kind, int imageFormat)
{
    switch (imageFormat) {
    case QX_DREVANT_IMAGE_FORMAT_JPEG: return 0;
    case QX_DREVANT_IMAGE_FORMAT_J2K: return 1;
    case QX_DREVANT_IMAGE_FORMAT_PNG:
        if (kind == k2011) return 3;
        throw DrevantException(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED,
                               std::string(GetErrorDescription(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED)) +
                                   " (A 2005 or INCITS 385 face record holds a JPEG or JPEG 2000 image.)");
    default:
        throw DrevantException(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED,
                               std::string(GetErrorDescription(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED)) +
                                   " (A face record holds a JPEG, JPEG 2000 or, in the 2011 format, PNG image.)");
    }
}

// A pose angle of the face in whole degrees (truncated toward zero), or
// nothing when the face has no such angle: the face finder without landmarks
// estimates no pitch or yaw for a face of low faceness, and any angle outside
// its metric's range is no pose the engine can report. A member left out is
// written as the record's "unspecified" angle.
std::optional<int> PoseAngle(Face& face, int metric)
{
    const double score = face.GetRawMetricScore(metric);
    if (!(score >= GetMetricMinimum(metric) && score <= GetMetricMaximum(metric))) return std::nullopt;
    return int(std::trunc(score));
}

void FillPose(Json::Value& pose, const char* key, const std::optional<int>& angle)
{
    if (angle) fillField(pose, key, *angle);
}

// Encodes a record's JSON form. Faults that end the codec (an image it cannot
// store, a wrong format identifier) are refused with 302 and the codec's text.
Quelix::ByteVectorPtr EncodeRecord(biometric_objects::IBiometricObjectCodec& record, const Json::Value& data,
                                   biometric_objects::ErrorManager& errors)
{
    biometric_objects::BinaryDataWriter writer;
    biometric_objects::EncodeContext context;
    context.error_manager = &errors;
    try {
        record.Encode(data, Json::Value(), &writer, &context);
    } catch (const DrevantException&) {
        throw;
    } catch (const Quelix::QuelixException& e) {
        throw DrevantException(
            QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE,
            std::string(GetErrorDescription(QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE)) + " (" + e.message + ")");
    }
    return writer.output();
}

}  // namespace

Quelix::ByteVectorPtr Drevant::FaceEncodeDataRecord(qx_drevant_face_t* face, int format, int imageFormat,
                                                    const std::string& json, const std::string& options)
{
    DREVANT_TRACE("FaceEncodeDataRecord");
    CheckClassifiers();
    switch (format) {
    case QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005:
        return FaceEncode2005DataRecord(face, imageFormat, json, options);
    case QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004:
        return IncitsFaceEncode2004DataRecord(face, imageFormat, json, options);
    case QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011:
        return FaceEncode2011DataRecord(face, imageFormat, json, options);
    default: throw DrevantException(QX_DREVANT_E_INVALID_DATA_RECORD_FORMAT);
    }
}

Quelix::ByteVectorPtr Drevant::FaceEncode2005DataRecord(qx_drevant_face_t* face, int imageFormat,
                                                        const std::string& json, const std::string&)
{
    DREVANT_TRACE("FaceEncode2005DataRecord");
    return FaceEncodeRecord(k2005, face, imageFormat, json);
}

Quelix::ByteVectorPtr Drevant::FaceEncode2011DataRecord(qx_drevant_face_t* face, int imageFormat,
                                                        const std::string& json, const std::string&)
{
    DREVANT_TRACE("FaceEncode2011DataRecord");
    return FaceEncodeRecord(k2011, face, imageFormat, json);
}

Quelix::ByteVectorPtr Drevant::IncitsFaceEncode2004DataRecord(qx_drevant_face_t* face, int imageFormat,
                                                              const std::string& json, const std::string&)
{
    DREVANT_TRACE("IncitsFaceEncode2004DataRecord");
    return FaceEncodeRecord(kIncits, face, imageFormat, json);
}

Quelix::ByteVectorPtr Drevant::FaceEncodeRecord(int kind, qx_drevant_face_t* handle, int imageFormat,
                                                const std::string& json)
{
    Face* face = GetFaceEntry(handle);
    const int dataType = RecordImageDataType(kind, imageFormat);
    const Quelix::ByteVectorPtr image = FaceGetImage(handle, imageFormat, false);
    if (!image || image->empty()) throw DrevantException(QX_DREVANT_E_INTERNAL_ERROR, "The face image is empty.");
    Json::Value root = ReadJson(json);
    if (!root.isObject()) throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
    if (!root.isMember("data")) root["data"] = Json::Value();

    const std::optional<int> roll = PoseAngle(*face, QX_DREVANT_METRIC_EYE_AXIS_ANGLE);
    const std::optional<int> pitch = PoseAngle(*face, QX_DREVANT_METRIC_POSE_ANGLE_PITCH);
    const std::optional<int> yaw = PoseAngle(*face, QX_DREVANT_METRIC_POSE_ANGLE_YAW);

    int width = 0, height = 0;
    {
        Quelix::QxicApi::Qxic decoder;
        try {
            decoder.ReadImage(image);
            width = decoder.GetWidth();
            height = decoder.GetHeight();
        } catch (const Quelix::QxicApi::QxicException& e) {
            throw DrevantException(
                QX_DREVANT_E_PARSING_IMAGE,
                std::string(GetErrorDescription(QX_DREVANT_E_PARSING_IMAGE)) + " (" + e.message + ")");
        }
    }

    try {
        Json::Value& data = Path(root, "data");
        const bool is2011 = kind == k2011;
        fillField(data, is2011 ? "formatId" : "formatIdentifier", "FAC");
        fillField(data, "versionNumber", is2011 ? "030" : "010");
        Json::Value* entry;
        if (is2011) {
            fillField(data, "temporalSemantics", 0);
            entry = &First(data, "representations");
            std::time_t now = std::time(nullptr);
            std::tm utc{};
            gmtime_r(&now, &utc);
            fillField(*entry, "year", utc.tm_year + 1900);
            fillField(*entry, "month", utc.tm_mon + 1);
            fillField(*entry, "day", utc.tm_mday);
            fillField(*entry, "hour", utc.tm_hour);
            fillField(*entry, "minute", utc.tm_min);
            fillField(*entry, "second", utc.tm_sec);
            fillField(*entry, "millisecond", 65535);
            fillField(*entry, "captureDeviceTechId", 0);
            fillField(*entry, "captureDeviceVendorId", 0);
            fillField(*entry, "captureDeviceTypeId", 0);
        } else {
            entry = &First(data, "facialRecordData");
        }
        Json::Value& info = Path(*entry, "facialInformation");
        fillField(info, "gender", 0);
        fillField(info, "eyeColor", 0);
        fillField(info, "hairColor", 0);
        if (is2011)
            fillField(info, "subjectHeight", 0);
        else
            fillField(info, "expression", 0);
        Json::Value& pose = Path(info, "poseAngle");
        FillPose(pose, "yaw", yaw);
        FillPose(pose, "pitch", pitch);
        FillPose(pose, "roll", roll);

        Json::Value& imageInfo = Path(*entry, "imageInformation");
        fillField(imageInfo, "faceImageType", 0);
        fillField(imageInfo, "imageDataType", dataType);
        fillField(imageInfo, "width", width);
        fillField(imageInfo, "height", height);
        fillField(imageInfo, "imageColorSpace", 0);
        if (is2011) {
            fillField(imageInfo, "spatialSamplingRateLevel", 0);
            fillField(imageInfo, "crossReference", 0);
            Json::Value& mask = Path(imageInfo, "postAcquisitionMask");
            for (const char* key :
                 {"rotated", "cropped", "downsampled", "whiteBalanceAdjusted", "multiplyCompressed", "interpolated",
                  "contrastStretched", "poseCorrected", "multiViewImage", "ageProgressed", "superResolutionProcessed"})
                fillField(mask, key, 0);
        } else {
            fillField(imageInfo, "sourceType", 0);
            fillField(imageInfo, "deviceType", 0);
            fillField(imageInfo, "quality", 0);
        }
        Json::Value& imageData = Path(*entry, "image");
        if (is2011) fillField(imageData, "length", Json::UInt64(image->size()));
        fillField(imageData, "data", Quelix::Base64Encode(image));
    } catch (const Json::Exception& e) {
        // A member on the filled paths of another kind than an object or array.
        throw DrevantException(
            QX_DREVANT_E_INVALID_JSON_STRING,
            std::string(GetErrorDescription(QX_DREVANT_E_INVALID_JSON_STRING)) + " (" + e.what() + ")");
    }

    const auto record = MakeRecord(kind == k2005   ? QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005
                                   : kind == k2011 ? QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011
                                                   : QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004);
    biometric_objects::ErrorManager errors;
    // Faults the codec records do not stop a face record: the bytes are
    // returned as written.
    return EncodeRecord(*record, root["data"], errors);
}

Quelix::ByteVectorPtr Drevant::EncodeDataRecord(int format, const std::string& json, const std::string&)
{
    DREVANT_TRACE("EncodeDataRecord");
    biometric_objects::ErrorManager errors;
    const auto record = MakeRecord(format);
    const Json::Value root = ReadJson(json);
    if (!root.isObject() || !root.isMember("data")) throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
    const Quelix::ByteVectorPtr out = EncodeRecord(*record, root["data"], errors);
    if (!errors.empty()) {
        const biometric_objects::Error& first = errors.errors().front();
        throw DrevantException(QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE,
                               std::string(GetErrorDescription(QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE)) + " (" +
                                   first.message + (first.detail.empty() ? "" : ": " + first.detail) + ")");
    }
    return out ? out : boost::make_shared<Quelix::ByteVector>();
}

namespace {

DrevantException DecodeFailure(const std::string& why)
{
    return DrevantException(
        QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE,
        std::string(GetErrorDescription(QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE)) + " (" + why + ")");
}

// Reads a record of the type and writes its JSON text. The record's list of
// blocks or representations is made into JSON one element at a time while the
// text is written: the field tree, the text and one element's JSON are all
// that the decoding holds at once, never a JSON tree of the whole list.
template <class Record>
std::string DecodeRecordText(const Quelix::ByteVectorPtr& input, biometric_objects::EncodeJsonContext* jsonContext)
{
    auto record = std::make_unique<Record>();
    {
        // What the codec reports while decoding is not returned; the list is
        // given back (and each entry written out) as soon as the record is read.
        biometric_objects::ErrorManager errors;
        biometric_objects::BinaryDataReader reader(input);
        reader.set_error_manager(&errors);
        biometric_objects::DecodeContext context;
        context.reader = &reader;
        try {
            record->Decode(Json::Value(), &context);
        } catch (const Quelix::QuelixException& e) {
            // Reading past the end, or a fault that stops the reader.
            throw DecodeFailure(e.message);
        }
        if (!reader.Eof()) throw DecodeFailure("bytes are left after the record");
    }
    // A long list of blocks or representations is made into JSON one element
    // at a time as the text is written; a short one, and a list that only
    // jsoncpp's writer writes, as one tree. Either way the field tree is given
    // back before the text is joined.
    StyledJsonWriter writer;
    Json::Value root(Json::objectValue);
    if (record->JsonListSize() >= kStreamedListMin) {
        Json::Value& data = root["data"];
        record->EncodeJsonHead(&data, jsonContext);
        Json::Value& placeholder = data[Record::kJsonList];
        placeholder = Json::Value(Json::arrayValue);
        StreamedList list;
        list.placeholder = &placeholder;
        list.size = record->JsonListSize();
        list.make = [&record, jsonContext](size_t i, Json::Value* out) {
            record->EncodeJsonElement(i, out, jsonContext);
        };
        if (writer.Write(root, list)) {
            record.reset();
            return writer.Take();
        }
        root = Json::Value(Json::objectValue);
    }
    record->EncodeJson(&root["data"], jsonContext);
    record.reset();
    if (writer.Write(root)) {
        root = Json::Value();
        return writer.Take();
    }
    return WriteStyledJson(root);
}

}  // namespace

std::string Drevant::DecodeDataRecord(int format, const Quelix::ByteVectorPtr& bytes, const std::string& options)
{
    DREVANT_TRACE("DecodeDataRecord");
    if (format != QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005 &&
        format != QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011 &&
        format != QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004)
        throw DrevantException(QX_DREVANT_E_INVALID_DATA_RECORD_FORMAT);
    biometric_objects::EncodeJsonContext jsonContext;
    // An empty options text takes both defaults; another text must be a JSON object.
    if (!options.empty()) {
        const Json::Value o = ReadJson(options);
        if (!o.isObject()) throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
        try {
            jsonContext.embed_images = o.get("embedImages", true).asBool();
            jsonContext.encode_descriptions = o.get("encodeDescriptions", false).asBool();
        } catch (const Json::Exception&) {
            throw DrevantException(QX_DREVANT_E_INVALID_JSON_STRING);
        }
    }
    const Quelix::ByteVectorPtr input = bytes ? bytes : boost::make_shared<Quelix::ByteVector>();
    switch (format) {
    case QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005:
        return DecodeRecordText<biometric_objects::FacialImageRecord2005>(input, &jsonContext);
    case QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011:
        return DecodeRecordText<biometric_objects::FacialImageRecord2011>(input, &jsonContext);
    default: return DecodeRecordText<biometric_objects::incits::FacialImageRecord_385_2004>(input, &jsonContext);
    }
}

}  // namespace DrevantApi
}  // namespace Quelix
