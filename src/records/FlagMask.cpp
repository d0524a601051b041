/*
 * Reads and writes the named-bit masks of the face records and defines the layout of each kind of
 * mask. A MaskSpec fixes the byte width, the bit position of each named field and whether bit 0
 * says the mask is specified; each subclass builds its spec once, and every instance points at it.
 * A FlagMask keeps per-field values and presence as bits of two words, indexed by a field's place
 * in the spec list and not by its bit position, and FieldAt and FieldNamed translate between the
 * two. Decode fills these words from the reader, DecodeJson fills them from JSON through
 * SetIfTrue, and EncodeJson writes them out, while Encode goes straight from JSON to bytes without
 * touching them.
 */
#include "records/FlagMask.h"

namespace biometric_objects {

MaskSpec::MaskSpec(const std::string& name, int byte_count, std::initializer_list<MaskBitSpec> bits,
                   bool specified_flag)
    : name(name), byte_count(byte_count), specified_flag(specified_flag), bits(bits)
{}

int FlagMask::FieldAt(int bit) const
{
    // Linear search of the spec list, returning the field's index there, or -1 when the bit
    // position is reserved; in the 2011 expression mask, bit 12 gives index 7.
    for (size_t i = 0; i < spec_->bits.size(); ++i)
        if (spec_->bits[i].bit == bit) return static_cast<int>(i);
    return -1;
}

int FlagMask::FieldNamed(const std::string& bit_name) const
{
    // The same search by name; it returns -1 for a name the mask lacks, which bit() turns into no
    // value.
    for (size_t i = 0; i < spec_->bits.size(); ++i)
        if (bit_name == spec_->bits[i].name) return static_cast<int>(i);
    return -1;
}

void FlagMask::Set(size_t index, bool value, bool has_value)
{
    // index is the field's place in the spec list and must stay below the bit width of unsigned
    // int; the specs here hold at most 12 fields.
    const unsigned int mask = 1u << index;
    values_ = value ? values_ | mask : values_ & ~mask;
    has_values_ = has_value ? has_values_ | mask : has_values_ & ~mask;
}

BooleanBit FlagMask::field(size_t index) const
{
    // Returns a copy built from the two words; changing it leaves the mask as it was.
    BooleanBit bit(spec_->bits[index].name);
    bit.value = Value(index);
    bit.has_value = (has_values_ >> index) & 1u;
    return bit;
}

std::optional<BooleanBit> FlagMask::bit(const std::string& bit_name) const
{
    const int index = FieldNamed(bit_name);
    if (index < 0) return std::nullopt;
    return field(static_cast<size_t>(index));
}

void FlagMask::SkipBits(DecodeContext* context, int first, int last)
{
    // Every bit in the range is read, even after one is reported, so the reader moves past all of
    // them; the message names i as the caller passes it.
    for (int i = first; i <= last; ++i) {
        if (!context->reader->ReadBit()) continue;
        ReportDecodeError(context, kErrorValue,
                          FillMessage("Reserve bit at position %1% is reserved and should be 0", {std::to_string(i)}),
                          FillMessage("Offset: %1% bit position %2%",
                                      {std::to_string(context->reader->position()), std::to_string(i)}),
                          name());
    }
}

void FlagMask::Decode(const Json::Value& /*options*/, DecodeContext* context)
{
    // Bytes in order, each from its least significant bit up.
    const int bytes = spec_->byte_count;
    for (int k = 0; k < bytes; ++k) {
        for (int i = 0; i < 8; ++i) {
            // Byte k of the stream holds bit positions (bytes-1-k)*8 up to that plus 7: for a
            // 3-byte mask the first byte holds 16 to 23 and the last 0 to 7, so bit 11 of the 2011
            // property mask is byte 1, bit 3.
            int field = FieldAt((bytes - 1 - k) * 8 + i);
            // A named bit is stored together with a value; a reserved bit is consumed through
            // SkipBits, which reports it when set.
            if (field >= 0)
                Set(static_cast<size_t>(field), context->reader->ReadBits(1) != 0, true);
            else
                SkipBits(context, i, i);
        }
    }
}

bool FlagMask::MemberTrue(const Json::Value& parent, const char* bit_name) const
{
    const Json::Value* mask = FindMember(parent, name());
    const Json::Value* member = mask ? FindMember(*mask, bit_name) : nullptr;
    return member && JsonTruth(*member);
}

void FlagMask::SetBitIfTrue(const Json::Value& parent, const BooleanBit& bit, int position, unsigned char* byte) const
{
    if (MemberTrue(parent, bit.name.c_str())) *byte |= static_cast<unsigned char>(1u << position);
}

void FlagMask::Encode(const Json::Value& data, const Json::Value& /*options*/, BinaryDataWriter* writer,
                      EncodeContext* context)
{
    const int bytes = spec_->byte_count;
    // Every byte starts at 0, so reserved bits and bits absent from JSON go out as 0, and
    // byte_count bytes are written even when the member is missing or reported.
    std::vector<unsigned char> out(bytes, 0);
    const Json::Value* mask = FindMember(data, name());
    if (mask && !mask->isObject()) {
        ReportEncodeError(context, kErrorJsonType, FillMessage("JSON member '%1%' should be an object", {name()}));
    } else if (mask) {
        // A present object marks the mask specified on its own, even with no true member in it,
        // and the flag member itself is never taken from JSON.
        if (spec_->specified_flag) out[bytes - 1] |= 1;
        for (const MaskBitSpec& bit : spec_->bits) {
            if (spec_->specified_flag && bit.bit == 0) continue;
            // The byte index counts back from the last byte: in the 2-byte expression mask, smile
            // (bit 2) sets 0x04 in out[1] and vendorSpecific1 (bit 12) sets 0x10 in out[0].
            if (MemberTrue(data, bit.name))
                out[bytes - 1 - bit.bit / 8] |= static_cast<unsigned char>(1u << bit.bit % 8);
        }
    }
    for (unsigned char byte : out) writer->Write(byte);
}

void FlagMask::EncodeJson(Json::Value* out, EncodeJsonContext* /*context*/)
{
    // A mask with a specified flag whose flag is unset writes no member at all.
    if (spec_->specified_flag) {
        int flag = FieldAt(0);
        if (flag < 0 || !Value(static_cast<size_t>(flag))) return;
    }
    Json::Value object(Json::objectValue);
    // Every other field is written, as false when it holds no value, and the flag itself is left
    // out because Encode derives it.
    for (size_t i = 0; i < spec_->bits.size(); ++i)
        if (!(spec_->specified_flag && spec_->bits[i].bit == 0)) object[spec_->bits[i].name] = Value(i);
    (*out)[name()] = std::move(object);
}

void FlagMask::SetIfTrue(const Json::Value& parent, BooleanBit* bit)
{
    // The stored field is cleared first, so a member missing from JSON leaves the field with no
    // value rather than its old one.
    bit->Reset();
    const int index = FieldNamed(bit->name);
    if (index >= 0) Set(static_cast<size_t>(index), false, false);
    const Json::Value* mask = FindMember(parent, name());
    const Json::Value* member = mask ? FindMember(*mask, bit->name) : nullptr;
    if (!member) return;
    bit->value = JsonTruth(*member);
    bit->has_value = true;
    // A found member also sets the field at bit 0 true, so EncodeJson will then emit the mask.
    if (index >= 0) Set(static_cast<size_t>(index), bit->value, true);
    int flag = FieldAt(0);
    if (flag >= 0) Set(static_cast<size_t>(flag), true, true);
}

void FlagMask::DecodeJson(const Json::Value& in, DecodeJsonContext* /*context*/)
{
    // Masks without a specified flag are not loaded here, and their fields keep whatever they
    // held.
    if (!spec_->specified_flag) return;
    for (size_t i = 0; i < spec_->bits.size(); ++i) {
        // The flag is skipped because SetIfTrue sets it as soon as any other bit is found.
        if (spec_->bits[i].bit == 0) continue;
        BooleanBit bit = field(i);
        SetIfTrue(in, &bit);
    }
}

PropertyMask::PropertyMask()
    : FlagMask([]() -> const MaskSpec& {
          // The spec is a function-local static, built on the first construction and shared by
          // every instance; its lifetime covers the pointer each mask keeps.
          static const MaskSpec spec("propertyMask", 3,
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
                                     true);
          return spec;
      }())
{}

namespace incits {
FeatureMask::FeatureMask()
    : FlagMask([]() -> const MaskSpec& {
          // Same layout as PropertyMask up to bit 8; bothEyePatch takes bit 9 and moves
          // darkGlasses and the medical condition bit up by one.
          static const MaskSpec spec("propertyMask", 3,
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
                                     true);
          return spec;
      }())
{}
}  // namespace incits

PropertyMask2011::PropertyMask2011()
    : FlagMask([]() -> const MaskSpec& {
          // Differs from the 2005 mask at bit 5, pupilOrIrisNotVisible, and adds
          // headCoveringPresent at bit 10, so the medical condition bit moves to 11.
          static const MaskSpec spec("propertyMask", 3,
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
                                     true);
          return spec;
      }())
{}

ExpressionMask2011::ExpressionMask2011()
    : FlagMask([]() -> const MaskSpec& {
          // The vendor-specific bits 12 to 15 are the upper half of the first byte.
          static const MaskSpec spec("expressionMask", 2,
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
                                     true);
          return spec;
      }())
{}

PostAcquisitionMask::PostAcquisitionMask()
    : FlagMask([]() -> const MaskSpec& {
          // With no specified flag, bit 0 is the ordinary rotated field: Encode writes it from
          // JSON, EncodeJson always writes this mask, and DecodeJson does not load it.
          static const MaskSpec spec("postAcquisitionMask", 2,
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
                                     false);
          return spec;
      }())
{}

}  // namespace biometric_objects
