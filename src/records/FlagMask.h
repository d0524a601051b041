// Bit masks of the face records: named bits of a big-endian unsigned integer of a
// few bytes, reserved bits written as 0 and reported when set on reading.
#pragma once

#include "records/BiometricObjectCodec.h"
#include "records/DataField.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace biometric_objects {

struct MaskBitSpec {
    const char* name;
    int bit;  // 0 is the least significant bit of the last byte
};

// The layout of one kind of mask, made once and shared by every mask of the kind.
struct MaskSpec {
    MaskSpec(const std::string& name, int byte_count, std::initializer_list<MaskBitSpec> bits, bool specified_flag);

    std::string name;
    int byte_count;
    bool specified_flag;  // the bit 0 field says whether the mask is given at all
    std::vector<MaskBitSpec> bits;
};

// A mask holds the value of each of its bit fields, and whether it has one, in
// two words beside the shared layout of its kind: a mask of a block costs a few
// bytes, not a field object per bit. Its fields are handed out as BooleanBit
// values.
class FlagMask : public BiometricObjectCodecBase {
public:
    void Decode(const Json::Value& options, DecodeContext* context) override;
    // `data` is the parent object holding the mask's member.
    void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void DecodeJson(const Json::Value& in, DecodeJsonContext* context) override;

    // Reads the bits `first` to `last` of the current byte, reporting each set one.
    void SkipBits(DecodeContext* context, int first, int last);
    // Sets bit `position` of `*byte` when parent[mask name] holds the bit and it is true.
    void SetBitIfTrue(const Json::Value& parent, const BooleanBit& bit, int position, unsigned char* byte) const;
    // Loads one bit from parent[mask name]; a present bit marks the mask specified.
    // `bit` is one of this mask's fields, as field() or bit() hand it out; the
    // mask keeps what it loads.
    void SetIfTrue(const Json::Value& parent, BooleanBit* bit);

    const std::string& name() const { return spec_->name; }
    // The bit fields in their order.
    size_t field_count() const { return spec_->bits.size(); }
    BooleanBit field(size_t index) const;
    // The field of that name; none when the mask has no such bit.
    std::optional<BooleanBit> bit(const std::string& bit_name) const;

protected:
    explicit FlagMask(const MaskSpec& spec) : spec_(&spec) {}

private:
    int FieldAt(int bit) const;
    int FieldNamed(const std::string& bit_name) const;
    bool Value(size_t index) const { return (values_ >> index) & 1u; }
    void Set(size_t index, bool value, bool has_value);
    // Whether parent[mask name][bit_name] is present and true.
    bool MemberTrue(const Json::Value& parent, const char* bit_name) const;

    const MaskSpec* spec_;
    unsigned int values_ = 0;      // bit i: the value of field i
    unsigned int has_values_ = 0;  // bit i: field i has a value
};

// ISO/IEC 19794-5:2005 property mask (3 bytes, bits 11 to 23 reserved).
class PropertyMask : public FlagMask {
public:
    PropertyMask();
};

namespace incits {
// INCITS 385-2004 feature mask: the 2005 mask with "bothEyePatch" at bit 9.
class FeatureMask : public FlagMask {
public:
    FeatureMask();
};
}  // namespace incits

// ISO/IEC 19794-5:2011 property mask (3 bytes, bits 12 to 23 reserved).
class PropertyMask2011 : public FlagMask {
public:
    PropertyMask2011();
};

// ISO/IEC 19794-5:2011 expression mask (2 bytes, bits 7 to 11 reserved).
class ExpressionMask2011 : public FlagMask {
public:
    ExpressionMask2011();
};

// ISO/IEC 19794-5:2011 post-acquisition processing mask (2 bytes, no specified bit).
class PostAcquisitionMask : public FlagMask {
public:
    PostAcquisitionMask();
};

}  // namespace biometric_objects
