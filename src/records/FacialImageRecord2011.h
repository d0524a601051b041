// ISO/IEC 19794-5:2011 face image record ("FAC", "030"): a header and a list of
// representations, each with capture data, quality blocks, facial information and
// an image block.
#pragma once

#include "records/FacialInfo2011.h"
#include "records/ImageBlock2011.h"
#include "records/StringFixed.h"

#include <vector>

namespace biometric_objects {

class QualityBlock : public BiometricObjectCodecBase {
public:
    void Decode(const Json::Value& options, DecodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void DecodeJson(const Json::Value& in, DecodeJsonContext* context) override;

    UIntFixed quality_score{"qualityScore", 1};
    UIntFixed algorithm_vendor_id{"qualityAlgorithmVendorId", 2};
    UIntFixed algorithm_id{"qualityAlgorithmId", 2};
};

class Representation : public BiometricObjectCodecBase {
public:
    void Decode(const Json::Value& options, DecodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    // `data` is one element of "representations".
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;

    UIntFixed year{"year", 2};
    UIntFixed month{"month", 1};
    UIntFixed day{"day", 1};
    UIntFixed hour{"hour", 1};
    UIntFixed minute{"minute", 1};
    UIntFixed second{"second", 1};
    UIntFixed millisecond{"millisecond", 2};
    UIntFixed capture_device_tech_id{"captureDeviceTechId", 1};
    UIntFixed capture_device_vendor_id{"captureDeviceVendorId", 2};
    UIntFixed capture_device_type_id{"captureDeviceTypeId", 2};
    std::vector<QualityBlock> quality_blocks;
    FacialInfo facial_information;
    Image image;

private:
    std::vector<UIntFixed*> fields();
};

class FacialImageRecord2011 : public BiometricObjectCodecBase {
public:
    FacialImageRecord2011();

    void Decode(const Json::Value& options, DecodeContext* context) override;
    // Writes "temporalSemantics" and "representations" (absent when there is none).
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    // EncodeJson in parts, for a writer that makes the list's elements one at
    // a time: the members beside the list ("temporalSemantics"), the list's
    // member name, and element `index` of it (made into `out`). EncodeJson is
    // the head followed by every element appended to the list.
    static const char* const kJsonList;
    void EncodeJsonHead(Json::Value* out, EncodeJsonContext* context);
    size_t JsonListSize() const { return representations.size(); }
    void EncodeJsonElement(size_t index, Json::Value* out, EncodeJsonContext* context);
    // Reads "temporalSemantics" and "representations" of `data`.
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;

    StringFixed format_identifier{"formatId", 4};
    StringFixed version_number{"versionNumber", 4};
    UIntFixed temporal_semantics{"temporalSemantics", 2};
    std::vector<Representation> representations;
};

}  // namespace biometric_objects
