/*
 * Converts face image records between their binary form and JSON, for both the 2005 and the INCITS
 * variant. A FaceImageRecord reads or writes the 14-byte header and loops over its blocks. Each
 * FaceImageBlock handles facial information, feature points, image information and the raw image
 * in turn, handing each part to the field and block codecs. On writing, blocks and records are
 * first built in a separate body writer, because their length and count fields come before the
 * body. The templates are defined here and explicitly instantiated at the end for the two
 * variants.
 */
#include "records/FacialImageRecord2005.h"

#include "core/Base64.h"
#include "records/RecordUtil.h"

namespace biometric_objects {

namespace {

// This is the largest count a 2-byte count field holds; longer block or feature-point lists are
// refused before anything is written.
const unsigned long kMaxCount16 = 0xFFFF;
// Bytes a feature point takes, and the fewest a facial record data block does.
const unsigned long long kFeaturePointBytes = 8;
const unsigned long long kSmallestBlockBytes = 32;

// Four bytes each, the last a zero.
constexpr char kFormatIdentifier[] = "FAC";
constexpr char kVersion2005[] = "010";

// "imageDataType" as a number: 0 is "jpg", 1 "jp2"; anything else names no format.
std::string StorageFormatFromCode(const Json::Value& info)
{
    const Json::Value* type = FindMember(info, "imageDataType");
    // A string, a non-integer or any other number gives the empty string.
    if (type && type->isInt() && type->asInt() == 0) return "jpg";
    if (type && type->isInt() && type->asInt() == 1) return "jp2";
    return "";
}

const Json::Value& Or(const Json::Value* member)
{
    // One static null value is shared by all callers, so a missing member reads as null and the
    // returned reference stays valid after return.
    static const Json::Value kNone;
    return member ? *member : kNone;
}

}  // namespace

// ---------------------------------------------------------------- block

template <class Mask, class Info>
void FaceImageBlock<Mask, Info>::Decode(const Json::Value& options, DecodeContext* context)
{
    BinaryDataReader* reader = context->reader;
    // The block length counts from this position, so it includes its own 4 bytes and the 2-byte
    // count.
    unsigned long long start = reader->position();
    unsigned long long length = reader->ReadUInt(4);
    feature_point_count = static_cast<int>(reader->ReadUInt(2));
    gender.Decode(context);
    eye_color.Decode(context);
    hair_color.Decode(context);
    property_mask.Decode(options, context);
    expression.Decode(context);
    pose_angle.Decode(options, context);
    pose_angle_uncertainty.Decode(options, context);
    feature_points.clear();
    ReserveFor(&feature_points, feature_point_count, kFeaturePointBytes, *reader);
    for (int i = 0; i < feature_point_count; ++i) {
        FeaturePoint point;
        point.Decode(options, context);
        feature_points.push_back(std::move(point));
    }
    image_information.Decode(options, context);

    // Whatever the length leaves after the image information is the image: a length of 100 with 40
    // bytes already read leaves 60 image bytes. Signed arithmetic lets a length shorter than the
    // fields already parsed show up as negative.
    long long remaining = static_cast<long long>(start + length) - static_cast<long long>(reader->position());
    // An image-less block is reported with code 1009, which does not stop decoding; the block
    // keeps empty image data and the next block is read from here.
    if (remaining == 0) {
        image_data.clear();
        ReportDecodeError(context, kErrorImageMissing, "Image data not present in ISO 19794 FAC object",
                          OffsetContext(reader->position()), "");
        return;
    }
    // A block length that points before the image information or past the data
    // is a truncated or damaged record: never a silently shortened image.
    if (remaining < 0 || static_cast<unsigned long long>(remaining) > reader->SizeRemaining()) reader->ThrowEof();
    image_data = reader->ReadBytes(static_cast<unsigned long>(remaining));
}

template <class Mask, class Info>
void FaceImageBlock<Mask, Info>::Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                                        EncodeContext* context)
{
    // Everything after the length and count goes into this body first, because both are written
    // ahead of it and the length depends on its size. Each early return leaves the outer writer
    // untouched, which the record reads as a skipped block.
    BinaryDataWriter body;
    if (!VerifyObjectPresent("facialInformation", data, context)) return;
    const Json::Value& facial = *FindMember(data, "facialInformation");

    gender.EncodeFrom(facial, &body, context);
    eye_color.EncodeFrom(facial, &body, context);
    hair_color.EncodeFrom(facial, &body, context);
    property_mask.Encode(facial, options, &body, context);
    expression.EncodeFrom(facial, &body, context);
    pose_angle.Encode(facial, options, &body, context);
    pose_angle_uncertainty.Encode(facial, options, &body, context);

    feature_points.clear();
    feature_point_count = 0;
    if (const Json::Value* points = FindMember(data, "featurePoints")) {
        // A non-array or an over-long list ends the block with nothing written.
        if (!points->isArray()) {
            ReportEncodeError(context, kErrorJsonType, "JSON member 'featurePoints' must be an array");
            return;
        }
        if (!VerifyCountFits("featurePoints", points->size(), kMaxCount16, context)) return;
        for (const Json::Value& element : *points) {
            FeaturePoint point;
            point.Encode(element, options, &body, context);
            feature_points.push_back(std::move(point));
            ++feature_point_count;
        }
    }

    // The image bytes are taken first, so they are already in image_data when
    // UpdateImageDataAndInfo receives them.
    TakeImageData(data, "JSON member 'image.data' must be an string", &image_data, context);

    if (VerifyObjectPresent("imageInformation", data, context)) {
        // The image information is copied, so whatever the update changes stays out of the
        // caller's JSON.
        Json::Value info = *FindMember(data, "imageInformation");
        UpdateImageDataAndInfo(&image_data, data, &info, context);
        image_information.Encode(info, options, &body, context);
    }
    body.WriteBytes(image_data);

    // The 4-byte length and the 2-byte count come before the body, hence the + 6: a 94-byte body
    // gives a block length of 100.
    writer->WriteUInt(body.size() + 6, 4);
    writer->WriteUInt(static_cast<unsigned long long>(feature_point_count), 2);
    writer->WriteBytes(*body.output());
}

template <class Mask, class Info>
void FaceImageBlock<Mask, Info>::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    // facialInformation and imageInformation are written even when empty. featurePoints is written
    // only when there is at least one point, and the image only when the context asks for
    // embedding and there are bytes.
    Json::Value facial(Json::objectValue);
    gender.EncodeJson(&facial, context);
    eye_color.EncodeJson(&facial, context);
    hair_color.EncodeJson(&facial, context);
    property_mask.EncodeJson(&facial, context);
    expression.EncodeJson(&facial, context);
    pose_angle.EncodeJson(&facial, context);
    pose_angle_uncertainty.EncodeJson(&facial, context);
    (*out)["facialInformation"] = std::move(facial);

    Json::Value points(Json::arrayValue);
    for (FeaturePoint& point : feature_points) {
        Json::Value element(Json::objectValue);
        point.EncodeJson(&element, context);
        points.append(std::move(element));
    }
    if (!points.empty()) (*out)["featurePoints"] = std::move(points);

    Json::Value info(Json::objectValue);
    image_information.EncodeJson(&info, context);
    (*out)["imageInformation"] = std::move(info);

    if (context && context->embed_images && !image_data.empty())
        (*out)["image"]["data"] = Quelix::Base64Encode(image_data.data(), image_data.size());
}

template <class Mask, class Info>
void FaceImageBlock<Mask, Info>::DecodeJson(const Json::Value& in, DecodeJsonContext* context)
{
    const Json::Value& facial = Or(FindMember(in, "facialInformation"));
    gender.DecodeJson(facial);
    eye_color.DecodeJson(facial);
    hair_color.DecodeJson(facial);
    property_mask.DecodeJson(facial, context);
    TakeInt32Member(facial, &expression);
    pose_angle.DecodeJson(facial, context);
    pose_angle_uncertainty.DecodeJson(facial, context);

    feature_points.clear();
    feature_point_count = 0;
    const Json::Value* points = FindMember(facial, "featurePoints");
    if (points && points->isArray()) {
        for (const Json::Value& element : *points) {
            FeaturePoint point;
            point.DecodeJson(element, context);
            feature_points.push_back(std::move(point));
            ++feature_point_count;
        }
    }

    image_data.clear();
    // A missing "image" object or a non-string "data" leaves the image empty; otherwise the Base64
    // text is decoded into the block.
    const Json::Value* bytes = FindMember(Or(FindMember(in, "image")), "data");
    if (bytes && bytes->isString()) {
        Quelix::ByteVectorPtr decoded = Quelix::Base64Decode(bytes->asString());
        image_data.assign(decoded->begin(), decoded->end());
    }
}

template <class Mask, class Info> void FaceImageBlock<Mask, Info>::GetMetadata(Json::Value* out)
{
    Json::Value properties(Json::arrayValue);
    // Only gender, eye color and hair color are described, as an array of field descriptions under
    // facialInformation.
    for (const UIntFixed* field : {&gender, &eye_color, &hair_color}) {
        Json::Value meta(Json::objectValue);
        field->GetMetadata(&meta);
        properties.append(meta);
    }
    Json::Value facial(Json::objectValue);
    facial["type"] = "object";
    facial["properties"] = properties;
    (*out)["facialInformation"] = facial;
}

template <class Mask, class Info>
std::string FaceImageBlock<Mask, Info>::UpdateJsonImageFormat(std::string format, Json::Value* info,
                                                              Quelix::QxicApi::Qxic* /*image*/)
{
    // The decoded image is not consulted; the choice rests on the format string and the image
    // information.
    return StoreAsJpgOrJp2(format, info);
}

template <class Mask, class Info>
void FaceImageBlock<Mask, Info>::UpdateJsonImageMetadataFields(Json::Value* info, Quelix::QxicApi::Qxic* image)
{
    FillImageSize(info, image);
}

// ---------------------------------------------------------------- record

template <class Block> FaceImageRecord<Block>::FaceImageRecord()
{
    // Four characters are copied from each three-letter literal, so the terminating zero is part
    // of the expected four-byte value.
    format_identifier.expected_value = std::string(kFormatIdentifier, 4);
    version_number.expected_value = std::string(kVersion2005, 4);
}

template <class Block> void FaceImageRecord<Block>::Decode(const Json::Value& options, DecodeContext* context)
{
    blocks.clear();
    format_identifier.Decode(context);
    CheckFormatIdentifier(*format_identifier.expected_value, format_identifier.value);
    version_number.Decode(context);
    // The 4-byte record length is read with bounds given to the reader and then dropped: blocks
    // are found by the count and by their own lengths.
    context->reader->ReadUInt32(47, 4294967294u);
    unsigned long long count = context->reader->ReadUInt(2);
    ReserveFor(&blocks, count, kSmallestBlockBytes, *context->reader);
    for (unsigned long long i = 0; i < count; ++i) {
        Block block;
        block.Decode(options, context);
        blocks.push_back(std::move(block));
    }
}

template <class Block>
void FaceImageRecord<Block>::Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                                    EncodeContext* context)
{
    blocks.clear();
    BinaryDataWriter body;
    // Without the array, or with more elements than a 2-byte count holds, nothing is written to
    // the writer.
    if (!VerifyArrayPresent("facialRecordData", data, context)) return;
    const Json::Value& elements = *FindMember(data, "facialRecordData");
    if (!VerifyCountFits("facialRecordData", elements.size(), kMaxCount16, context)) return;
    for (const Json::Value& element : elements) {
        Block block;
        size_t before = body.size();
        block.Encode(element, options, &body, context);
        // A block that wrote nothing is not counted, so the count matches the data.
        if (body.size() != before) blocks.push_back(std::move(block));
    }
    size_t start = writer->size();
    format_identifier.Encode(writer, context);
    version_number.Encode(writer, context);
    // After the 4-byte identifier and the 4-byte version, size - start is 8. Adding the 4-byte
    // length and the 2-byte count gives the 14-byte header, so a 100-byte body makes a record
    // length of 114.
    writer->WriteUInt(writer->size() - start + 6 + body.size(), 4);
    // Only blocks that wrote bytes are counted, which matches what the body holds.
    writer->WriteUInt(blocks.size(), 2);
    writer->WriteBytes(*body.output());
}

template <class Block> const char* const FaceImageRecord<Block>::kJsonList = "facialRecordData";

// out is reset to an empty object first, so earlier content does not mix into the element.
template <class Block>
void FaceImageRecord<Block>::EncodeJsonElement(size_t index, Json::Value* out, EncodeJsonContext* context)
{
    *out = Json::Value(Json::objectValue);
    blocks[index].EncodeJson(out, context);
}

template <class Block> void FaceImageRecord<Block>::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    EncodeJsonHead(out, context);
    for (size_t i = 0; i < blocks.size(); ++i) {
        Json::Value element;
        EncodeJsonElement(i, &element, context);
        (*out)[kJsonList].append(std::move(element));
    }
}

template <class Block> void FaceImageRecord<Block>::DecodeJson(const Json::Value& in, DecodeJsonContext* context)
{
    blocks.clear();
    // An input that is neither an array nor an object whose "data" is an array leaves the record
    // without blocks.
    const Json::Value& elements = in.isArray() ? in : Or(FindMember(in, "data"));
    if (!elements.isArray()) return;
    for (const Json::Value& element : elements) {
        Block block;
        block.DecodeJson(element, context);
        blocks.push_back(std::move(block));
    }
}

template <class Block> void FaceImageRecord<Block>::GetMetadata(Json::Value* out)
{
    // A default-constructed block supplies the description; its field values play no part.
    Block empty;
    Json::Value properties(Json::objectValue);
    empty.GetMetadata(&properties);
    (*out)["type"] = "object";
    (*out)["properties"] = properties;
}

// ---------------------------------------------------------------- the two versions

FacRecordData::FacRecordData() : FaceImageBlock(codes2005::Gender(), codes2005::EyeColor(), codes2005::HairColor()) {}

std::string FacRecordData::GetStorageFormat(Json::Value* info, Quelix::QxicApi::Qxic* /*image*/)
{
    return StorageFormatFromCode(*info);
}

namespace incits {

FacRecordData::FacRecordData() : FaceImageBlock(Gender(), EyeColor(), HairColor()) {}

std::string FacRecordData::GetStorageFormat(Json::Value* info, Quelix::QxicApi::Qxic* /*image*/)
{
    const Json::Value* type = FindMember(*info, "imageDataType");
    // A string "jpg" or "jp2" is returned as given; anything else falls back to the numeric
    // reading, so 0 and 1 still work.
    if (type && type->isString() && (type->asString() == "jpg" || type->asString() == "jp2")) return type->asString();
    return StorageFormatFromCode(*info);
}

}  // namespace incits

// The template members are defined only in this file, so these four explicit instantiations are
// the ones other files can link against.
template class FaceImageBlock<PropertyMask, ImageInformation>;
template class FaceImageBlock<incits::FeatureMask, incits::ImageInformation>;
template class FaceImageRecord<FacRecordData>;
template class FaceImageRecord<incits::FacRecordData>;

}  // namespace biometric_objects
