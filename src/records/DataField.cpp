/*
 * Reads and writes the fixed-size leaf fields of a face record in two forms: binary through the
 * codec's reader and writer, and JSON members named by each field's `name`. The integer kinds
 * share `DecodeJsonWith`, which accepts a number in range or a description found in the field's
 * allowed-value table. `EncodeFrom` chains the JSON read into the binary write. When that JSON
 * member is absent, `Encode` falls back to the field's default value or reports that the value is
 * required.
 */
#include "records/DataField.h"

#include "records/RecordUtil.h"

namespace biometric_objects {

const Json::Value* FindMember(const Json::Value& parent, const std::string& name)
{
    // Non-object values such as null, arrays or scalars yield null here, so `find` is only called
    // on objects.
    if (!parent.isObject()) return nullptr;
    // The pointer-range form of `find` looks the member up without adding it, and returns null
    // when it is absent.
    return parent.find(name.data(), name.data() + name.size());
}

void TakeInt32Member(const Json::Value& in, IntegerBase* field)
{
    const Json::Value* member = FindMember(in, field->name);
    if (member && member->isInt()) {
        field->value = member->asInt();
        field->has_value = true;
    } else {
        field->Reset();
    }
}

bool JsonTruth(const Json::Value& value)
{
    switch (value.type()) {
    case Json::booleanValue: return value.asBool();
    case Json::intValue: return value.asLargestInt() != 0;
    case Json::uintValue: return value.asLargestUInt() != 0;
    case Json::realValue: return value.asDouble() != 0.0;
    // Strings, null, arrays and objects all count as false.
    default: return false;
    }
}

// ---------------------------------------------------------------- integers

void IntegerBase::Reset()
{
    value = 0;
    has_value = false;
}

void IntegerBase::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    if (!in_json) return;
    // With descriptions requested and the value present in the table, the description text is
    // written instead of the number; a code missing from the table falls through to the number.
    if (context && context->encode_descriptions && allowed_values) {
        auto entry = allowed_values->find(value);
        if (entry != allowed_values->end()) {
            (*out)[name] = entry->second;
            return;
        }
    }
    (*out)[name] = static_cast<Json::Int>(static_cast<int>(value));
}

void IntegerBase::GetMetadata(Json::Value* out) const
{
    Json::Value meta(Json::objectValue);
    meta["type"] = "integer";
    meta["size"] = static_cast<Json::Int64>(size);
    meta["maxValue"] = static_cast<Json::Int64>(max_value);
    meta["minValue"] = static_cast<Json::Int64>(min_value);
    (*out)[name] = meta;
}

template <typename Accept, typename Convert>
void IntegerBase::DecodeJsonWith(const Json::Value& in, Accept accept, Convert convert)
{
    // The reset comes first, so an absent or unusable member leaves the field without a value
    // rather than keeping an earlier one.
    Reset();
    const Json::Value* member = FindMember(in, name);
    if (!member) return;
    if (accept(*member)) {
        value = convert(*member);
        has_value = true;
    } else if (member->isString()) {
        if (auto code = CodeFromDescription(member->asString())) {
            value = *code;
            has_value = true;
        }
    }
}

void IntegerBase::EncodeFrom(const Json::Value& object, BinaryDataWriter* writer, EncodeContext* context)
{
    // When `object` lacks the member, `DecodeJson` leaves the field without a value, so `Encode`
    // uses the default or reports a required value.
    DecodeJson(object);
    Encode(writer, context);
}

UIntFixed::UIntFixed(const std::string& field_name, unsigned long bytes)
{
    name = field_name;
    set_size(bytes);
}

UIntFixed::UIntFixed(const std::string& field_name, unsigned long bytes, const SharedAllowedValues& codes)
    : UIntFixed(field_name, bytes)
{
    allowed_values = codes;
}

void UIntFixed::Decode(DecodeContext* context)
{
    // The mask keeps only the low 32 bits of what is read, so the stored value is never negative.
    value = static_cast<long long>(context->reader->ReadUInt(size) & 0xFFFFFFFFULL);
    has_value = true;
}

void UIntFixed::Encode(BinaryDataWriter* writer, EncodeContext* context)
{
    long long v = value;
    if (has_value) {
        v = value;
    } else if (default_value) {
        v = *default_value;
    } else {
        // The report does not stop the write below, which still emits `size` bytes holding the
        // current value.
        ReportEncodeError(context, kErrorRequired, FillMessage("Value '%1%' is required", {name}), "", name);
    }
    writer->WriteUInt(static_cast<unsigned long long>(v), size);
}

void UIntFixed::set_size(unsigned long bytes)
{
    size = bytes;
    unsigned long long max = MaxUnsignedValueForByteSize(bytes);
    // The unsigned maximum is clamped to the largest `long long` whenever it does not fit in that
    // signed range.
    max_value = max > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                    ? std::numeric_limits<long long>::max()
                    : static_cast<long long>(max);
    min_value = 0;
}

void UIntFixed::DecodeJson(const Json::Value& in)
{
    DecodeJsonWith(
        in, [](const Json::Value& v) { return v.isUInt(); },
        [](const Json::Value& v) { return static_cast<long long>(v.asUInt()); });
}

IntFixed::IntFixed(const std::string& field_name, unsigned long bytes)
{
    name = field_name;
    set_size(bytes);
}

void IntFixed::Decode(DecodeContext* context)
{
    value = context->reader->ReadInt(size);
    has_value = true;
}

// The value is written as it stands, whether or not the field has one.
void IntFixed::Encode(BinaryDataWriter* writer, EncodeContext* /*context*/) { writer->WriteInt(value, size); }

void IntFixed::EncodeJson(Json::Value* out, EncodeJsonContext* /*context*/)
{
    (*out)[name] = static_cast<Json::Int>(static_cast<int>(value));
}

void IntFixed::set_size(unsigned long bytes)
{
    size = bytes;
    max_value = MaxSignedValueForByteSize(bytes);
    min_value = MinSignedValueForByteSize(bytes);
}

void IntFixed::DecodeJson(const Json::Value& in)
{
    DecodeJsonWith(
        in, [](const Json::Value& v) { return v.isInt(); },
        [](const Json::Value& v) { return static_cast<long long>(v.asInt()); });
}

// ---------------------------------------------------------------- bits

void BooleanBit::Decode(DecodeContext* context)
{
    // One bit is taken from the reader's bit position, so consecutive `BooleanBit` fields fill one
    // mask byte.
    value = context->reader->ReadBits(1) != 0;
    has_value = true;
}

void BooleanBit::Encode(BinaryDataWriter* writer, EncodeContext* /*context*/) { writer->WriteBits(value ? 1 : 0, 1); }

void BooleanBit::EncodeJson(Json::Value* out, EncodeJsonContext* /*context*/) { (*out)[name] = value; }

void BooleanBit::Reset()
{
    value = false;
    has_value = false;
}

}  // namespace biometric_objects
