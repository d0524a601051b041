// Text field of a fixed byte length: padded on writing, checked against an
// expected text, allowed texts, a character class and a regular expression.
#pragma once

#include "records/DataField.h"

namespace biometric_objects {

class StringFixed : public DataFieldBase<StringFixed, std::string> {
public:
    StringFixed() = default;
    StringFixed(const std::string& field_name, long long bytes);

    void Decode(DecodeContext* context) override;
    void Encode(BinaryDataWriter* writer, EncodeContext* context) override;
    void EncodeJson(Json::Value* out, EncodeJsonContext* context) override;
    void GetMetadata(Json::Value* out) const override;
    void Reset() override;

    void DecodeJson(const Json::Value& in);
    // Reports every problem of the current value into `manager`; `offset` -1 means
    // no location.
    void Validate(ErrorManager* manager, long long offset) const;

    long long size() const { return size_; }
    void set_size(long long bytes) { size_ = bytes; }
    const std::optional<std::string>& pattern() const { return pattern_; }
    void set_pattern(const std::string& p) { pattern_ = p; }
    const std::optional<std::string>& character_class_pattern() const { return character_class_pattern_; }
    void set_character_class_pattern(const std::string& p) { character_class_pattern_ = p; }
    const std::optional<std::string>& pattern_description() const { return pattern_description_; }
    void set_pattern_description(const std::string& d) { pattern_description_ = d; }
    char padding_character() const { return padding_character_; }
    void set_padding_character(char c) { padding_character_ = c; }
    bool empty_allowed() const { return empty_allowed_; }
    void set_empty_allowed(bool allowed) { empty_allowed_ = allowed; }

private:
    std::optional<std::string> character_class_pattern_;
    std::optional<std::string> pattern_;
    std::optional<std::string> pattern_description_;
    char padding_character_ = ' ';
    long long size_ = 0;
    bool empty_allowed_ = false;
};

}  // namespace biometric_objects
