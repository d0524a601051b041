// Parts of an ISO/IEC 19794-5:2005 facial record data block: pose angles, feature
// points, image information and the code tables of the coded fields. The
// ISO/IEC 19794-5:2011 facial information uses the pose angles unchanged.
#pragma once

#include "records/BiometricObjectCodec.h"
#include "records/DataField.h"

namespace biometric_objects {

namespace codes2005 {
SharedCodeTable Gender();
SharedCodeTable EyeColor();
SharedCodeTable HairColor();
SharedCodeTable Expression();
SharedCodeTable FaceImageType();
SharedCodeTable ImageDataType();
SharedCodeTable ImageColorSpace();
SharedCodeTable SourceType();
}  // namespace codes2005

// Yaw, pitch and roll in degrees, stored as 1-byte codes of 2-degree steps; code 0
// means unspecified.
class PoseAngle : public BiometricObjectCodecBase {
public:
    PoseAngle();

    void Decode(const Json::Value& options, DecodeContext* context) override;
    // `data` is the parent object holding member `name`.
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void DecodeJson(const Json::Value& in, DecodeJsonContext* context) override;

    virtual long long EncodeAngle(long long angle);
    virtual long long DecodeAngle(long long code);

    void DecodeAngleField(IntFixed* field, DecodeContext* context);
    void EncodeAngleField(const Json::Value& data, IntegerBase* field, BinaryDataWriter* writer,
                          EncodeContext* context);

    std::string name = "poseAngle";
    IntFixed yaw{"yaw", 1};
    IntFixed pitch{"pitch", 1};
    IntFixed roll{"roll", 1};
};

// Uncertainties of the three angles in degrees, stored as the value plus one.
class PoseUncertaintyAngle : public PoseAngle {
public:
    PoseUncertaintyAngle();
    long long EncodeAngle(long long angle) override;
    long long DecodeAngle(long long code) override;
};

class FeaturePoint : public BiometricObjectCodecBase {
public:
    FeaturePoint();

    void Decode(const Json::Value& options, DecodeContext* context) override;
    // `data` is the feature point's own array element.
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void DecodeJson(const Json::Value& in, DecodeJsonContext* context) override;

    UIntFixed type{"featurePointType", 1};
    UIntFixed code{"featurePointCode", 1};
    UIntFixed x{"x", 2};
    UIntFixed y{"y", 2};
    UIntFixed reserved{"reserved", 2};
};

class ImageInformation : public BiometricObjectCodecBase {
public:
    ImageInformation();

    void Decode(const Json::Value& options, DecodeContext* context) override;
    // `data` is the image information object.
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;

    UIntFixed face_image_type{"faceImageType", 1, codes2005::FaceImageType()};
    UIntFixed image_data_type{"imageDataType", 1, codes2005::ImageDataType()};
    UIntFixed width{"width", 2};
    UIntFixed height{"height", 2};
    UIntFixed image_color_space{"imageColorSpace", 1, codes2005::ImageColorSpace()};
    UIntFixed source_type{"sourceType", 1, codes2005::SourceType()};
    UIntFixed device_type{"deviceType", 2};
    UIntFixed quality{"quality", 2};

protected:
    std::vector<UIntFixed*> fields();
};

namespace incits {
// INCITS 385-2004 shares the wire form of these blocks.
typedef biometric_objects::PoseAngle PoseAngle;
typedef biometric_objects::PoseUncertaintyAngle PoseUncertaintyAngle;
typedef biometric_objects::FeaturePoint FeaturePoint;

SharedCodeTable Gender();
SharedCodeTable EyeColor();
SharedCodeTable HairColor();
SharedCodeTable FaceImageType();

// The 2005 image information with the face image type 3 "Other".
class ImageInformation : public biometric_objects::ImageInformation {
public:
    ImageInformation();
};
}  // namespace incits

}  // namespace biometric_objects
