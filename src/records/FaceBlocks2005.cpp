/*
 * Holds the code tables of the coded face fields and the codecs of three small blocks that a face
 * record data block embeds: pose angles with their uncertainties, feature points and image
 * information. Each block moves its fields between a binary reader or writer and JSON in one fixed
 * field order. Reading, writing and both JSON directions walk that same order, so the field list
 * is the wire layout. The incits tables and image information reuse these blocks and change only
 * which codes are allowed.
 */
#include "records/FaceBlocks2005.h"

namespace biometric_objects {

namespace codes2005 {

SharedCodeTable Gender()
{
    // A function-local static is built once, on the first call, and kept until the program exits;
    // each call hands out a SharedCodeTable over this same table.
    static const CodeTable table{{0, "Unspecified"}, {1, "Male"}, {2, "Female"}, {255, "Unknown"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable EyeColor()
{
    static const CodeTable table{{0, "Unspecified"},    {1, "Black"}, {2, "Blue"},
                                 {3, "Brown"},          {4, "Gray"},  {5, "Green"},
                                 {6, "Multi-Coloured"}, {7, "Pink"},  {255, "Other or Unknown"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable HairColor()
{
    static const CodeTable table{{0, "Unspecified"}, {1, "Bald"},  {2, "Black"},
                                 {3, "Blonde"},      {4, "Brown"}, {5, "Gray"},
                                 {6, "White"},       {7, "Red"},   {255, "Other or Unknown"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable Expression()
{
    static const CodeTable table{{0, "Unspecified"},
                                 {1, "Neutral (non-smiling) with both eyes open and mouth closed)"},
                                 {2, "A smile where the inside of the mouth and/or teeth is not exposed (closed jaw)."},
                                 {3, "A smile where the inside of the mouth and/or teeth is exposed."},
                                 {4, "Raised eyebrows"},
                                 {5, "Eyes looking away from the camera"},
                                 {6, "Squinting"},
                                 {7, "Frowning"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable FaceImageType()
{
    static const CodeTable table{{0, "Basic"}, {1, "Full Frontal"}, {2, "Token Frontal"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable ImageDataType()
{
    static const CodeTable table{{0, "jpg"}, {1, "jp2"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable ImageColorSpace()
{
    static const CodeTable table{
        {0, "Unspecified"}, {1, "24 bit RGB"}, {2, "YUV422"}, {3, "8 bit greyscale"}, {4, "Other"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable SourceType()
{
    static const CodeTable table{{0, "Unspecified"},
                                 {1, "Static photograph from an unknown source"},
                                 {2, "Static photograph from a digital still-image camera"},
                                 {3, "Static photograph from a scanner"},
                                 {4, "Single video frame from an unknown source"},
                                 {5, "Single video frame from an analogue video camera"},
                                 {6, "Single video frame from a digital video camera"},
                                 {7, "Unknown"}};
    return SharedCodeTable::Borrow(table);
}

}  // namespace codes2005

// ---------------------------------------------------------------- pose angles

PoseAngle::PoseAngle() = default;

long long PoseAngle::EncodeAngle(long long angle)
{
    // Non-negative angles map to codes 1 to 91 and negative ones to codes 180 down to 91, two
    // degrees per code, and integer division drops odd degrees: 45 gives 23, and -45 gives 317 / 2
    // = 158. Angles outside -180 to 180 give 0, so they are written as unspecified.
    if (angle >= 0 && angle <= 180) return angle / 2 + 1;
    if (angle >= -180 && angle <= -1) return (angle + 362) / 2;
    return 0;
}

// This inverts the mapping exactly for even angles other than -180: 23 gives 44 (not 45), and 158
// gives 316 - 362 = -46. Codes below 92 are read as non-negative and all others as negative, so 91
// comes back as 180.
long long PoseAngle::DecodeAngle(long long code) { return code < 92 ? 2 * code - 2 : 2 * code - 362; }

void PoseAngle::DecodeAngleField(IntFixed* field, DecodeContext* context)
{
    // Each angle takes one byte. Code 0 resets the field, and EncodeJson leaves out fields without
    // a value.
    long long code = static_cast<long long>(context->reader->ReadUInt(1));
    if (code == 0) {
        field->Reset();
        return;
    }
    // DecodeAngle is virtual, so this same reader serves PoseUncertaintyAngle with its own
    // mapping.
    field->value = DecodeAngle(code);
    field->has_value = true;
}

void PoseAngle::EncodeAngleField(const Json::Value& data, IntegerBase* field, BinaryDataWriter* writer,
                                 EncodeContext* /*context*/)
{
    field->DecodeJson(data);
    // A field still without a value after reading the JSON writes code 0; the mask keeps only the
    // low byte of the code.
    long long code = field->has_value ? EncodeAngle(field->value) : 0;
    writer->WriteUInt(static_cast<unsigned long long>(code) & 0xFF, 1);
}

void PoseAngle::Decode(const Json::Value& /*options*/, DecodeContext* context)
{
    DecodeAngleField(&yaw, context);
    DecodeAngleField(&pitch, context);
    DecodeAngleField(&roll, context);
}

void PoseAngle::Encode(const Json::Value& data, const Json::Value& /*options*/, BinaryDataWriter* writer,
                       EncodeContext* context)
{
    // A shared null value stands in for a missing member. The three fields still read their input
    // and each writes its byte, so the block is three bytes on the wire in every case.
    static const Json::Value kNone;
    const Json::Value* angles = FindMember(data, name);
    const Json::Value& source = angles ? *angles : kNone;
    EncodeAngleField(source, &yaw, writer, context);
    EncodeAngleField(source, &pitch, writer, context);
    EncodeAngleField(source, &roll, writer, context);
}

void PoseAngle::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    Json::Value angles(Json::objectValue);
    for (IntFixed* field : {&yaw, &pitch, &roll})
        if (field->has_value) field->EncodeJson(&angles, context);
    // The angles object is left out when none of the three has a value.
    if (!angles.empty()) (*out)[name] = std::move(angles);
}

void PoseAngle::DecodeJson(const Json::Value& in, DecodeJsonContext* /*context*/)
{
    static const Json::Value kNone;
    const Json::Value* angles = FindMember(in, name);
    for (IntFixed* field : {&yaw, &pitch, &roll}) field->DecodeJson(angles ? *angles : kNone);
}

PoseUncertaintyAngle::PoseUncertaintyAngle() { name = "poseUncertaintyAngle"; }

// The uncertainty is stored as its degree count plus one, which keeps code 0 for unspecified: 5
// degrees is written as 6, and code 6 reads back as 5.
long long PoseUncertaintyAngle::EncodeAngle(long long angle) { return angle + 1; }

long long PoseUncertaintyAngle::DecodeAngle(long long code) { return code - 1; }

// ---------------------------------------------------------------- feature point

FeaturePoint::FeaturePoint()
{
    // This sets the value expected on reading and the default used on writing for the reserved
    // field.
    reserved.expected_value = 0;
    reserved.default_value = 0;
}

void FeaturePoint::Decode(const Json::Value& /*options*/, DecodeContext* context)
{
    // The wire order is type, code, x, y, reserved: 1 + 1 + 2 + 2 + 2 = 8 bytes per point.
    for (UIntFixed* field : {&type, &code, &x, &y, &reserved}) field->Decode(context);
}

void FeaturePoint::Encode(const Json::Value& data, const Json::Value& /*options*/, BinaryDataWriter* writer,
                          EncodeContext* context)
{
    for (UIntFixed* field : {&type, &code, &x, &y, &reserved}) field->EncodeFrom(data, writer, context);
}

void FeaturePoint::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    // The reserved field is read and written in binary but left out of the JSON output.
    for (UIntFixed* field : {&type, &code, &x, &y}) field->EncodeJson(out, context);
}

void FeaturePoint::DecodeJson(const Json::Value& in, DecodeJsonContext* /*context*/)
{
    for (UIntFixed* field : {&type, &code, &x, &y, &reserved}) field->DecodeJson(in);
}

// ---------------------------------------------------------------- image information

ImageInformation::ImageInformation() = default;

std::vector<UIntFixed*> ImageInformation::fields()
{
    // This one list in wire order is shared by Decode, Encode and EncodeJson, so the three walk
    // the same fields: widths 1, 1, 2, 2, 1, 1, 2, 2, which is 12 bytes in all.
    return {&face_image_type,   &image_data_type, &width,       &height,
            &image_color_space, &source_type,     &device_type, &quality};
}

void ImageInformation::Decode(const Json::Value& /*options*/, DecodeContext* context)
{
    for (UIntFixed* field : fields()) field->Decode(context);
}

void ImageInformation::Encode(const Json::Value& data, const Json::Value& /*options*/, BinaryDataWriter* writer,
                              EncodeContext* context)
{
    for (UIntFixed* field : fields()) field->EncodeFrom(data, writer, context);
}

void ImageInformation::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    for (UIntFixed* field : fields()) field->EncodeJson(out, context);
}

// ---------------------------------------------------------------- INCITS 385-2004

namespace incits {

SharedCodeTable Gender()
{
    // Unlike the 2005 table, unknown is code 3 here rather than 255.
    static const CodeTable table{{0, "Unspecified"}, {1, "Male"}, {2, "Female"}, {3, "Unknown"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable EyeColor()
{
    static const CodeTable table{{0, "Unspecified"}, {1, "Blue"},           {2, "Brown"},
                                 {3, "Green"},       {16, "Multi-Colored"}, {18, "Hazel"},
                                 {32, "Pink"},       {34, "Maroon"},        {255, "Other or Unknown"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable HairColor()
{
    static const CodeTable table{{0, "Unspecified"}, {1, "Bald"},    {2, "Black"},  {3, "Blonde"},
                                 {4, "Brown"},       {5, "Gray"},    {6, "Red"},    {16, "Blue"},
                                 {19, "Sandy"},      {20, "Auburn"}, {21, "White"}, {22, "Strawberry"},
                                 {32, "Green"},      {48, "Orange"}, {64, "Pink"},  {255, "Other or Unknown"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable FaceImageType()
{
    static const CodeTable table{{0, "Basic"}, {1, "Full Frontal"}, {2, "Token Frontal"}, {3, "Other"}};
    return SharedCodeTable::Borrow(table);
}

// Only the face image type differs from the 2005 block: its allowed codes are replaced by the
// table that includes 3 "Other". The layout and the other fields stay as in the base class.
ImageInformation::ImageInformation() { face_image_type.allowed_values = FaceImageType(); }

}  // namespace incits

}  // namespace biometric_objects
