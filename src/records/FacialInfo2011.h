// Facial information of one ISO/IEC 19794-5:2011 representation: descriptive
// codes, property and expression masks, pose and landmark points.
#pragma once

#include "records/FaceBlocks2005.h"
#include "records/FlagMask.h"

#include <vector>

namespace biometric_objects {

namespace codes2011 {
SharedCodeTable Gender();
SharedCodeTable EyeColor();
SharedCodeTable HairColor();
}  // namespace codes2011

class LandmarkPoint : public BiometricObjectCodecBase {
public:
    void Decode(const Json::Value& options, DecodeContext* context) override;
    // `data` is one element of "landmarkPoints".
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void DecodeJson(const Json::Value& in, DecodeJsonContext* context) override;

    UIntFixed type{"landmarkPointType", 1};
    UIntFixed code{"landmarkPointCode", 1};
    UIntFixed x{"x", 2};
    UIntFixed y{"y", 2};
    UIntFixed z{"z", 2};
};

class FacialInfo : public ImageRecord {
public:
    void Decode(const Json::Value& options, DecodeContext* context) override;
    // `data` is the representation object: "facialInformation" and, beside it,
    // "landmarkPoints".
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;

    // The 2011 record carries its image as it is: these hooks name nothing.
    std::string GetStorageFormat(Json::Value* info, Quelix::QxicApi::Qxic* image) override;
    std::string UpdateJsonImageFormat(std::string format, Json::Value* info, Quelix::QxicApi::Qxic* image) override;
    void UpdateJsonImageMetadataFields(Json::Value* info, Quelix::QxicApi::Qxic* image) override;

    int landmark_count = 0;
    UIntFixed gender{"gender", 1, codes2011::Gender()};
    UIntFixed eye_color{"eyeColor", 1, codes2011::EyeColor()};
    UIntFixed hair_color{"hairColor", 1, codes2011::HairColor()};
    UIntFixed subject_height{"subjectHeight", 1};
    PropertyMask2011 property_mask;
    ExpressionMask2011 expression_mask;
    PoseAngle pose_angle;
    PoseUncertaintyAngle pose_angle_uncertainty;
    std::vector<LandmarkPoint> landmark_points;
};

}  // namespace biometric_objects
