/*
 * Codes the facial information of one representation in the 2011 face record and supplies the code
 * tables its descriptive fields use. Decode reads the landmark count first, then the fixed fields,
 * the two masks, the pose pair and the counted landmark points. Encode writes the same order from
 * JSON, buffering everything after the count so the count is final before it is written.
 * EncodeJson splits the result into two members, the facial object and a sibling landmark list,
 * and Encode reads them back from the same two places.
 */
#include "records/FacialInfo2011.h"

#include "records/RecordUtil.h"

namespace biometric_objects {

namespace {
// Bytes a landmark point takes.
const unsigned long long kLandmarkPointBytes = 8;
}  // namespace

namespace codes2011 {

// Gender and hair colour reuse the 2005 tables; only eye colour has a table of its own here.
SharedCodeTable Gender() { return codes2005::Gender(); }

SharedCodeTable EyeColor()
{
    // "Unspecifed" is the text records carry.
    static const CodeTable table{{0, "Unspecifed"},     {1, "Black"}, {2, "Blue"},
                                 {3, "Brown"},          {4, "Gray"},  {5, "Green"},
                                 {6, "Multi-Coloured"}, {7, "Pink"},  {255, "Other or Unknown"}};
    // The table is a function-local static, so it outlives every borrowed reference handed out.
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable HairColor() { return codes2005::HairColor(); }

}  // namespace codes2011

namespace {

const unsigned long kMaxLandmarks = 0xFFFF;

}  // namespace

// ---------------------------------------------------------------- landmark point

void LandmarkPoint::Decode(const Json::Value& /*options*/, DecodeContext* context)
{
    // Eight bytes: a one-byte type and a one-byte code, then two-byte x, y and z, which is the
    // kLandmarkPointBytes size.
    for (UIntFixed* field : {&type, &code, &x, &y, &z}) field->Decode(context);
}

void LandmarkPoint::Encode(const Json::Value& data, const Json::Value& /*options*/, BinaryDataWriter* writer,
                           EncodeContext* context)
{
    for (UIntFixed* field : {&type, &code, &x, &y, &z}) field->EncodeFrom(data, writer, context);
}

void LandmarkPoint::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    for (UIntFixed* field : {&type, &code, &x, &y, &z}) field->EncodeJson(out, context);
}

void LandmarkPoint::DecodeJson(const Json::Value& in, DecodeJsonContext* /*context*/)
{
    for (UIntFixed* field : {&type, &code, &x, &y, &z}) TakeInt32Member(in, field);
}

// ---------------------------------------------------------------- facial information

void FacialInfo::Decode(const Json::Value& options, DecodeContext* context)
{
    // The count comes first in the bytes, ahead of the fields and masks, so it is held in
    // landmark_count until the points are read at the end.
    landmark_count = static_cast<int>(context->reader->ReadUInt(2));
    landmark_points.clear();
    for (UIntFixed* field : {&gender, &eye_color, &hair_color, &subject_height}) field->Decode(context);
    property_mask.Decode(options, context);
    expression_mask.Decode(options, context);
    pose_angle.Decode(options, context);
    pose_angle_uncertainty.Decode(options, context);
    ReserveFor(&landmark_points, landmark_count, kLandmarkPointBytes, *context->reader);
    for (int i = 0; i < landmark_count; ++i) {
        LandmarkPoint point;
        point.Decode(options, context);
        landmark_points.push_back(std::move(point));
    }
}

void FacialInfo::Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                        EncodeContext* context)
{
    // Without a facialInformation object, nothing is written and the previous members stay as they
    // were.
    if (!VerifyObjectPresent("facialInformation", data, context)) return;
    const Json::Value& facial = *FindMember(data, "facialInformation");
    BinaryDataWriter body;
    for (UIntFixed* field : {&gender, &eye_color, &hair_color, &subject_height})
        field->EncodeFrom(facial, &body, context);
    property_mask.Encode(facial, options, &body, context);
    expression_mask.Encode(facial, options, &body, context);
    pose_angle.Encode(facial, options, &body, context);
    pose_angle_uncertainty.Encode(facial, options, &body, context);

    // Reset so that a representation without landmarkPoints writes a count of 0 and no points.
    landmark_points.clear();
    landmark_count = 0;
    // Landmark points are looked up in the representation object, beside facialInformation, not
    // inside it.
    if (const Json::Value* points = FindMember(data, "landmarkPoints")) {
        // A non-array member, or one with more than 65535 points, ends Encode after the report;
        // nothing reaches writer, neither the count nor the fields already buffered.
        if (!points->isArray()) {
            ReportEncodeError(context, kErrorJsonType, "JSON member 'landmarkPoints' must be an Array");
            return;
        }
        if (!VerifyCountFits("landmarkPoints", points->size(), kMaxLandmarks, context)) return;
        for (const Json::Value& element : *points) {
            LandmarkPoint point;
            point.Encode(element, options, &body, context);
            landmark_points.push_back(std::move(point));
        }
        landmark_count = static_cast<int>(landmark_points.size());
    }
    // Only now is the count known, so it is written first and the buffered body follows it.
    writer->WriteUInt(static_cast<unsigned long long>(landmark_count), 2);
    writer->WriteBytes(*body.output());
}

void FacialInfo::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    Json::Value facial(Json::objectValue);
    for (UIntFixed* field : {&gender, &eye_color, &hair_color, &subject_height}) field->EncodeJson(&facial, context);
    property_mask.EncodeJson(&facial, context);
    expression_mask.EncodeJson(&facial, context);
    pose_angle.EncodeJson(&facial, context);
    pose_angle_uncertainty.EncodeJson(&facial, context);
    (*out)["facialInformation"] = std::move(facial);

    Json::Value points(Json::arrayValue);
    for (LandmarkPoint& point : landmark_points) {
        Json::Value element(Json::objectValue);
        point.EncodeJson(&element, context);
        points.append(std::move(element));
    }
    // An empty list adds no landmarkPoints member, which Encode reads back as a count of 0.
    if (!points.empty()) (*out)["landmarkPoints"] = std::move(points);
}

std::string FacialInfo::GetStorageFormat(Json::Value* /*info*/, Quelix::QxicApi::Qxic* /*image*/) { return ""; }

std::string FacialInfo::UpdateJsonImageFormat(std::string /*format*/, Json::Value* /*info*/,
                                              Quelix::QxicApi::Qxic* /*image*/)
{
    return "";
}

void FacialInfo::UpdateJsonImageMetadataFields(Json::Value* /*info*/, Quelix::QxicApi::Qxic* /*image*/) {}

}  // namespace biometric_objects
