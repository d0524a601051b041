// ISO/IEC 19794-5:2005 and INCITS 385-2004 face image records ("FAC", "010"). The
// two share their binary layout and JSON names; they differ in code tables, in
// the mask and in how the image information names the image format.
#pragma once

#include "records/FaceBlocks2005.h"
#include "records/FlagMask.h"
#include "records/StringFixed.h"

#include <vector>

namespace biometric_objects {

// One facial record data block: facial information, feature points, image
// information and the encoded image.
template <class Mask, class Info> class FaceImageBlock : public ImageRecord {
public:
    void Decode(const Json::Value& options, DecodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void DecodeJson(const Json::Value& in, DecodeJsonContext* context) override;
    void GetMetadata(Json::Value* out) override;

    std::string UpdateJsonImageFormat(std::string format, Json::Value* info, Quelix::QxicApi::Qxic* image) override;
    void UpdateJsonImageMetadataFields(Json::Value* info, Quelix::QxicApi::Qxic* image) override;

    int feature_point_count = 0;
    UIntFixed gender;
    UIntFixed eye_color;
    UIntFixed hair_color;
    Mask property_mask;
    UIntFixed expression{"expression", 2, codes2005::Expression()};
    PoseAngle pose_angle;
    PoseUncertaintyAngle pose_angle_uncertainty;
    std::vector<FeaturePoint> feature_points;
    Info image_information;
    std::vector<unsigned char> image_data;

protected:
    FaceImageBlock(const SharedCodeTable& genders, const SharedCodeTable& eye_colors,
                   const SharedCodeTable& hair_colors)
        : gender("gender", 1, genders), eye_color("eyeColor", 1, eye_colors), hair_color("hairColor", 1, hair_colors)
    {}
};

// A record: a 14-byte header and its blocks.
template <class Block> class FaceImageRecord : public BiometricObjectCodecBase {
public:
    FaceImageRecord();

    void Decode(const Json::Value& options, DecodeContext* context) override;
    // Writes "facialRecordData"; nothing for a record without blocks.
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    // EncodeJson in parts, for a writer that makes the list's elements one at
    // a time: the members beside the list (none), the list's member name, and
    // element `index` of it (made into `out`). EncodeJson is the head followed
    // by every element appended to the list.
    static const char* const kJsonList;
    void EncodeJsonHead(Json::Value* /*out*/, EncodeJsonContext* /*context*/) {}
    size_t JsonListSize() const { return blocks.size(); }
    void EncodeJsonElement(size_t index, Json::Value* out, EncodeJsonContext* context);
    // Reads "facialRecordData" of `data`.
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    // Takes an array of blocks, or an object whose "data" is one.
    void DecodeJson(const Json::Value& in, DecodeJsonContext* context) override;
    void GetMetadata(Json::Value* out) override;

    std::vector<Block> blocks;
    StringFixed format_identifier{"formatIdentifier", 4};
    StringFixed version_number{"versionNumber", 4};
};

class FacRecordData : public FaceImageBlock<PropertyMask, ImageInformation> {
public:
    FacRecordData();
    // "imageDataType" 0 is "jpg", 1 "jp2".
    std::string GetStorageFormat(Json::Value* info, Quelix::QxicApi::Qxic* image) override;
};

class FacialImageRecord2005 : public FaceImageRecord<FacRecordData> {};

namespace incits {

class FacRecordData : public FaceImageBlock<FeatureMask, ImageInformation> {
public:
    FacRecordData();
    // "imageDataType" 0 or "jpg" is "jpg", 1 or "jp2" is "jp2".
    std::string GetStorageFormat(Json::Value* info, Quelix::QxicApi::Qxic* image) override;
};

class FacialImageRecord_385_2004 : public FaceImageRecord<FacRecordData> {};

}  // namespace incits

// Image hooks shared by the 2005 and INCITS blocks (defined with the image code).
std::string StoreAsJpgOrJp2(const std::string& format, Json::Value* info);
void FillImageSize(Json::Value* info, Quelix::QxicApi::Qxic* image);

}  // namespace biometric_objects
