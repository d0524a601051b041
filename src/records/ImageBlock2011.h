// Image block of one ISO/IEC 19794-5:2011 representation: image information, the
// post-acquisition processing mask and the image bytes, carried as they are.
#pragma once

#include "records/DataField.h"
#include "records/FlagMask.h"

#include <vector>

namespace biometric_objects {

namespace codes2011 {
SharedCodeTable FaceImageType();
SharedCodeTable ImageDataType();
SharedCodeTable ImageColorSpace();
}  // namespace codes2011

class Image : public BiometricObjectCodecBase {
public:
    void Decode(const Json::Value& options, DecodeContext* context) override;
    // `data` is the representation object: "imageInformation" and "image".
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;

    UIntFixed face_image_type{"faceImageType", 1, codes2011::FaceImageType()};
    UIntFixed image_data_type{"imageDataType", 1, codes2011::ImageDataType()};
    UIntFixed width{"width", 2};
    UIntFixed height{"height", 2};
    UIntFixed spatial_sampling_rate_level{"spatialSamplingRateLevel", 1};
    PostAcquisitionMask post_acquisition;
    UIntFixed cross_reference{"crossReference", 1};
    UIntFixed image_color_space{"imageColorSpace", 1, codes2011::ImageColorSpace()};
    std::vector<unsigned char> image_data;
};

}  // namespace biometric_objects
