/*
 * Names the codes of three one-byte image fields, and reads and writes the image block of a face
 * record. Decode, Encode and EncodeJson each handle the same fields in the same order: face image
 * type, data type, width, height, sampling level, post-acquisition mask, cross reference and color
 * space. A change to one of the three must be matched in the other two. The image bytes always
 * come last, behind a 4-byte length.
 */
#include "records/ImageBlock2011.h"

#include "core/Base64.h"
#include "records/RecordUtil.h"

namespace biometric_objects {

namespace codes2011 {

// The table is a function-local static, built once on the first call and kept to the end of the
// program.
SharedCodeTable FaceImageType()
{
    static const CodeTable table{
        {0, "basic"},     {1, "fullFrontal"},     {2, "tokenFrontal"},    {3, "postProcessedFrontal"},
        {128, "basic3D"}, {129, "fullFrontal3D"}, {130, "tokenFrontal3D"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable ImageDataType()
{
    static const CodeTable table{{0, "jpg"}, {1, "jpg2k_lossy"}, {2, "jpg2k_lossless"}, {3, "png"}};
    return SharedCodeTable::Borrow(table);
}

SharedCodeTable ImageColorSpace()
{
    static const CodeTable table{{0, "Unspecified"}, {1, "RGB24"},          {2, "YUV422"}, {3, "Greyscale8bit"},
                                 {4, "RGB48"},       {5, "Greyscale16bit"}, {6, "Other"}};
    return SharedCodeTable::Borrow(table);
}

}  // namespace codes2011

void Image::Decode(const Json::Value& options, DecodeContext* context)
{
    for (UIntFixed* field : {&face_image_type, &image_data_type, &width, &height, &spatial_sampling_rate_level})
        field->Decode(context);
    post_acquisition.Decode(options, context);
    cross_reference.Decode(context);
    image_color_space.Decode(context);
    BinaryDataReader* reader = context->reader;
    // The 32-bit length is held in a wider type, so comparing it with the bytes left involves no
    // narrowing, and the cast below stays in range.
    unsigned long long length = reader->ReadUInt32();
    // An image length past the data is a truncated or damaged record: never a
    // silently shortened image.
    if (length > reader->SizeRemaining()) reader->ThrowEof();
    image_data = reader->ReadBytes(static_cast<unsigned long>(length));
}

void Image::Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                   EncodeContext* context)
{
    // Without an "imageInformation" object, the check reports into the context and nothing at all
    // is written for this block.
    if (!VerifyObjectPresent("imageInformation", data, context)) return;
    const Json::Value& info = *FindMember(data, "imageInformation");
    BinaryDataWriter body;
    for (UIntFixed* field : {&face_image_type, &image_data_type, &width, &height, &spatial_sampling_rate_level})
        field->EncodeFrom(info, &body, context);
    post_acquisition.Encode(info, options, &body, context);
    cross_reference.EncodeFrom(info, &body, context);
    image_color_space.EncodeFrom(info, &body, context);

    // A missing "image" or "data" leaves image_data empty, so the block still ends with a zero
    // length and no bytes.
    TakeImageData(data, "JSON member 'image.data' must be a string", &image_data, context);
    body.WriteUInt(image_data.size(), 4);
    body.WriteBytes(image_data);
    writer->WriteBytes(*body.output());
}

void Image::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    Json::Value info(Json::objectValue);
    for (UIntFixed* field : {&face_image_type, &image_data_type, &width, &height, &spatial_sampling_rate_level})
        field->EncodeJson(&info, context);
    post_acquisition.EncodeJson(&info, context);
    cross_reference.EncodeJson(&info, context);
    image_color_space.EncodeJson(&info, context);
    (*out)["imageInformation"] = std::move(info);
    // Image bytes go to JSON only when a context asks for embedding and there are bytes. A null
    // context yields the image information alone.
    if (context && context->embed_images && !image_data.empty())
        (*out)["image"]["data"] = Quelix::Base64Encode(image_data.data(), image_data.size());
}

}  // namespace biometric_objects
