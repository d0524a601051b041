// Typed fixed-size fields: the leaves of every face record.
#pragma once

#include "records/BinaryData.h"

#include <json/value.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace biometric_objects {

// A read-only table of allowed values (code to description, or permitted text
// to description) shared by every copy of the fields that name it: a record
// of thirty thousand blocks holds each code table once, not once a field. A
// table made from a map owns a copy of it; `Borrow` refers to a table of
// static storage without owning or counting it. Empty when the field has none.
template <typename V> class SharedTable {
public:
    typedef std::map<V, std::string> Table;

    SharedTable() = default;
    SharedTable(const Table& table) : table_(std::make_shared<const Table>(table)) {}
    SharedTable(Table&& table) : table_(std::make_shared<const Table>(std::move(table))) {}
    static SharedTable Borrow(const Table& table)
    {
        SharedTable shared;
        shared.table_ = std::shared_ptr<const Table>(std::shared_ptr<const Table>(), &table);
        return shared;
    }

    explicit operator bool() const { return table_ != nullptr; }
    const Table& operator*() const { return *table_; }
    const Table* operator->() const { return table_.get(); }
    void reset() { table_.reset(); }

private:
    std::shared_ptr<const Table> table_;
};

class IDataField {
public:
    virtual void Decode(DecodeContext* context) = 0;
    virtual void Encode(BinaryDataWriter* writer, EncodeContext* context) = 0;
    // Writes the value as member `name` of the JSON object `out`.
    virtual void EncodeJson(Json::Value* out, EncodeJsonContext* context) = 0;
    virtual void GetMetadata(Json::Value* /*out*/) const {}
    virtual ~IDataField() = default;
    virtual void Reset() = 0;
};

// An optional value kept apart from its field: a field without one (nearly
// every field of a record) pays a pointer for it, not the value's size.
// Copies are deep.
template <typename V> class SparseOptional {
public:
    SparseOptional() = default;
    SparseOptional(const SparseOptional& other) : value_(other.value_ ? std::make_unique<V>(*other.value_) : nullptr) {}
    SparseOptional(SparseOptional&&) noexcept = default;
    SparseOptional& operator=(const SparseOptional& other)
    {
        if (this != &other) value_ = other.value_ ? std::make_unique<V>(*other.value_) : nullptr;
        return *this;
    }
    SparseOptional& operator=(SparseOptional&&) noexcept = default;
    SparseOptional& operator=(const V& value)
    {
        value_ = std::make_unique<V>(value);
        return *this;
    }

    explicit operator bool() const { return value_ != nullptr; }
    bool has_value() const { return value_ != nullptr; }
    const V& operator*() const { return *value_; }
    const V* operator->() const { return value_.get(); }
    void reset() { value_.reset(); }

private:
    std::unique_ptr<V> value_;
};

// A text that is empty in nearly every field (a field's description): empty,
// it costs a pointer.
class SparseText {
public:
    SparseText() = default;
    SparseText(const std::string& text) { *this = text; }
    SparseText(const char* text) { *this = std::string(text); }
    SparseText& operator=(const std::string& text)
    {
        if (text.empty())
            text_.reset();
        else
            text_ = text;
        return *this;
    }
    SparseText& operator=(const char* text) { return *this = std::string(text); }

    const std::string& str() const
    {
        static const std::string kEmpty;
        return text_ ? *text_ : kEmpty;
    }
    operator const std::string&() const { return str(); }
    bool empty() const { return !text_; }

private:
    SparseOptional<std::string> text_;
};

template <typename T, typename V> class DataFieldBase : public IDataField {
public:
    typedef std::map<V, std::string> AllowedValues;
    typedef SharedTable<V> SharedAllowedValues;

    // The first code, in ascending order, whose description equals `text` byte for byte.
    std::optional<V> CodeFromDescription(const std::string& text) const
    {
        if (!allowed_values) return std::nullopt;
        for (const auto& entry : *allowed_values)
            if (entry.second == text) return entry.first;
        return std::nullopt;
    }

    std::string name;
    SparseText description;
    V value{};
    bool has_value = false;
    bool in_json = true;
    SharedAllowedValues allowed_values;
    SparseOptional<V> expected_value;
    SparseOptional<V> default_value;
};

class IntegerBase : public DataFieldBase<IntegerBase, long long> {
public:
    void Reset() override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void GetMetadata(Json::Value* out) const override;
    virtual void set_size(unsigned long bytes) = 0;
    // Takes the value from member `name` of `in`: an integral number in the field's
    // accepted range, or a description of `allowed_values`; anything else leaves the
    // field without value.
    virtual void DecodeJson(const Json::Value& in) = 0;
    // The block rule: take the value from `object` (or none), then write it.
    void EncodeFrom(const Json::Value& object, BinaryDataWriter* writer, EncodeContext* context);

    unsigned long size = 7;
    long long max_value = std::numeric_limits<long long>::max();
    long long min_value = std::numeric_limits<long long>::min();

protected:
    // Shared by both integer kinds: the member read as an integral number when
    // `accept` says it is in range, else looked up as a description.
    template <typename Accept, typename Convert>
    void DecodeJsonWith(const Json::Value& in, Accept accept, Convert convert);
};

class UIntFixed : public IntegerBase {
public:
    UIntFixed() = default;
    UIntFixed(const std::string& field_name, unsigned long bytes);
    UIntFixed(const std::string& field_name, unsigned long bytes, const SharedAllowedValues& codes);

    void Decode(DecodeContext* context) override;
    void Encode(BinaryDataWriter* writer, EncodeContext* context) override;
    void set_size(unsigned long bytes) override;
    void DecodeJson(const Json::Value& in) override;
};

class IntFixed : public IntegerBase {
public:
    IntFixed() = default;
    IntFixed(const std::string& field_name, unsigned long bytes);

    void Decode(DecodeContext* context) override;
    void Encode(BinaryDataWriter* writer, EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void set_size(unsigned long bytes) override;
    void DecodeJson(const Json::Value& in) override;
};

// One bit of a mask.
class BooleanBit : public DataFieldBase<BooleanBit, bool> {
public:
    BooleanBit() = default;
    explicit BooleanBit(const std::string& field_name) { name = field_name; }

    void Decode(DecodeContext* context) override;
    void Encode(BinaryDataWriter* writer, EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void Reset() override;
};

// Code-to-description table of a coded integer field, and its shared form.
typedef UIntFixed::AllowedValues CodeTable;
typedef UIntFixed::SharedAllowedValues SharedCodeTable;

// Member `name` of `parent`, or null when `parent` is no object or lacks it. Never
// throws, whatever the JSON holds.
const Json::Value* FindMember(const Json::Value& parent, const std::string& name);
// Loads `field` from member `field->name` of `in` when it is a signed 32-bit integer;
// resets it otherwise.
void TakeInt32Member(const Json::Value& in, IntegerBase* field);
// JSON boolean conversion that never throws: true, or a non-zero number.
bool JsonTruth(const Json::Value& value);

}  // namespace biometric_objects
