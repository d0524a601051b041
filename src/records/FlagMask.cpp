#include "records/FlagMask.h"

namespace biometric_objects {

FlagMask::FlagMask(const std::string& name, int byte_count, std::initializer_list<MaskBitSpec> bits,
                   bool specified_flag)
    : name_(name), byte_count_(byte_count), specified_flag_(specified_flag)
{
    for (const MaskBitSpec& spec : bits) {
        fields_.emplace_back(spec.name);
        positions_.push_back(spec.bit);
    }
}

int FlagMask::FieldAt(int bit) const
{
    for (size_t i = 0; i < positions_.size(); ++i)
        if (positions_[i] == bit) return static_cast<int>(i);
    return -1;
}

const BooleanBit* FlagMask::bit(const std::string& bit_name) const
{
    for (const BooleanBit& field : fields_)
        if (field.name == bit_name) return &field;
    return nullptr;
}

void FlagMask::SkipBits(DecodeContext* context, int first, int last)
{
    for (int i = first; i <= last; ++i) {
        if (!context->reader->ReadBit()) continue;
        ReportDecodeError(context, kErrorValue,
                          FillMessage("Reserve bit at position %1% is reserved and should be 0", {std::to_string(i)}),
                          FillMessage("Offset: %1% bit position %2%",
                                      {std::to_string(context->reader->position()), std::to_string(i)}),
                          name_);
    }
}

void FlagMask::Decode(const Json::Value& /*options*/, DecodeContext* context)
{
    // Bytes in order, each from its least significant bit up.
    for (int k = 0; k < byte_count_; ++k) {
        for (int i = 0; i < 8; ++i) {
            int field = FieldAt((byte_count_ - 1 - k) * 8 + i);
            if (field >= 0)
                fields_[field].Decode(context);
            else
                SkipBits(context, i, i);
        }
    }
}

void FlagMask::SetBitIfTrue(const Json::Value& parent, const BooleanBit& bit, int position, unsigned char* byte) const
{
    const Json::Value* mask = FindMember(parent, name_);
    const Json::Value* member = mask ? FindMember(*mask, bit.name) : nullptr;
    if (member && JsonTruth(*member)) *byte |= static_cast<unsigned char>(1u << position);
}

void FlagMask::Encode(const Json::Value& data, const Json::Value& /*options*/, BinaryDataWriter* writer,
                      EncodeContext* context)
{
    std::vector<unsigned char> bytes(byte_count_, 0);
    const Json::Value* mask = FindMember(data, name_);
    if (mask && !mask->isObject()) {
        ReportEncodeError(context, kErrorJsonType, FillMessage("JSON member '%1%' should be an object", {name_}));
    } else if (mask) {
        if (specified_flag_) bytes[byte_count_ - 1] |= 1;
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (specified_flag_ && positions_[i] == 0) continue;
            SetBitIfTrue(data, fields_[i], positions_[i] % 8, &bytes[byte_count_ - 1 - positions_[i] / 8]);
        }
    }
    for (unsigned char byte : bytes) writer->Write(byte);
}

void FlagMask::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    if (specified_flag_) {
        int flag = FieldAt(0);
        if (flag < 0 || !fields_[flag].value) return;
    }
    Json::Value object(Json::objectValue);
    for (size_t i = 0; i < fields_.size(); ++i)
        if (!(specified_flag_ && positions_[i] == 0)) fields_[i].EncodeJson(&object, context);
    (*out)[name_] = object;
}

void FlagMask::SetIfTrue(const Json::Value& parent, BooleanBit* bit)
{
    bit->Reset();
    const Json::Value* mask = FindMember(parent, name_);
    const Json::Value* member = mask ? FindMember(*mask, bit->name) : nullptr;
    if (!member) return;
    bit->value = JsonTruth(*member);
    bit->has_value = true;
    int flag = FieldAt(0);
    if (flag >= 0) {
        fields_[flag].value = true;
        fields_[flag].has_value = true;
    }
}

void FlagMask::DecodeJson(const Json::Value& in, DecodeJsonContext* /*context*/)
{
    if (!specified_flag_) return;
    for (size_t i = 0; i < fields_.size(); ++i)
        if (positions_[i] != 0) SetIfTrue(in, &fields_[i]);
}

PropertyMask::PropertyMask()
    : FlagMask("propertyMask", 3,
               {{"propertiesAreSpecified", 0},
                {"glasses", 1},
                {"moustache", 2},
                {"beard", 3},
                {"teethVisible", 4},
                {"blink", 5},
                {"mouthOpen", 6},
                {"leftEyePatch", 7},
                {"rightEyePatch", 8},
                {"darkGlasses", 9},
                {"featureDistortingMedicalCondition", 10}},
               true)
{}

namespace incits {
FeatureMask::FeatureMask()
    : FlagMask("propertyMask", 3,
               {{"propertiesAreSpecified", 0},
                {"glasses", 1},
                {"moustache", 2},
                {"beard", 3},
                {"teethVisible", 4},
                {"blink", 5},
                {"mouthOpen", 6},
                {"leftEyePatch", 7},
                {"rightEyePatch", 8},
                {"bothEyePatch", 9},
                {"darkGlasses", 10},
                {"featureDistortingMedicalCondition", 11}},
               true)
{}
}  // namespace incits

PropertyMask2011::PropertyMask2011()
    : FlagMask("propertyMask", 3,
               {{"propertiesAreSpecified", 0},
                {"glasses", 1},
                {"moustache", 2},
                {"beard", 3},
                {"teethVisible", 4},
                {"pupilOrIrisNotVisible", 5},
                {"mouthOpen", 6},
                {"leftEyePatch", 7},
                {"rightEyePatch", 8},
                {"darkGlasses", 9},
                {"headCoveringPresent", 10},
                {"featureDistortingMedicalCondition", 11}},
               true)
{}

ExpressionMask2011::ExpressionMask2011()
    : FlagMask("expressionMask", 2,
               {{"expressionsAreSpecified", 0},
                {"neutralWithBothEyesOpenAndMouthClosed", 1},
                {"smile", 2},
                {"raisedEyebrows", 3},
                {"eyesLookingAwayFromCamera", 4},
                {"squinting", 5},
                {"frowning", 6},
                {"vendorSpecific1", 12},
                {"vendorSpecific2", 13},
                {"vendorSpecific3", 14},
                {"vendorSpecific4", 15}},
               true)
{}

PostAcquisitionMask::PostAcquisitionMask()
    : FlagMask("postAcquisitionMask", 2,
               {{"rotated", 0},
                {"cropped", 1},
                {"downsampled", 2},
                {"whiteBalanceAdjusted", 3},
                {"multiplyCompressed", 4},
                {"interpolated", 5},
                {"contrastStretched", 6},
                {"poseCorrected", 7},
                {"multiViewImage", 8},
                {"ageProgressed", 9},
                {"superResolutionProcessed", 10}},
               false)
{}

}  // namespace biometric_objects
