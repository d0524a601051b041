/*
 * Implements a text field of fixed byte length that moves between record bytes, JSON and metadata.
 * Decode reads exactly size_ bytes. Encode writes the set value, else the default, else empty
 * text, padded to size_. Both then run Validate when an error manager is at hand, Decode with the
 * reader's position and Encode with no location. Validate reports every rule the value breaks
 * rather than stopping at the first.
 */
#include "records/StringFixed.h"

// GCC 12 warns about std::function members inside <regex> that are set before use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

namespace biometric_objects {

namespace {

// The whole of `value` matches `expression` from its first character on.
bool MatchesFromStart(const std::string& value, const std::string& expression)
{
    // match_continuous ties the match to the first character. Callers end each expression with $,
    // so the match must also reach the last character.
    std::regex re(expression, std::regex::ECMAScript);
    return std::regex_search(value, re, std::regex_constants::match_continuous);
}

}  // namespace

StringFixed::StringFixed(const std::string& field_name, long long bytes)
{
    name = field_name;
    size_ = bytes;
}

void StringFixed::Decode(DecodeContext* context)
{
    BinaryDataReader* reader = context->reader;
    // A field that starts at the end of the buffer fails at once. One that starts but is cut short
    // fails below.
    if (reader->Eof()) throw EndOfBufferException(kErrorEndOfBuffer, "Premature end of buffer", "", name);
    value = reader->ReadString(static_cast<unsigned long>(size_));
    // has_value is set before the length check, so a short read that throws still leaves the
    // partial text in value.
    has_value = true;
    if (static_cast<long long>(value.size()) < size_) {
        throw EndOfBufferException(kErrorEndOfBuffer,
                                   FillMessage("Value not completely read. Read %1% bytes out of %2%.",
                                               {std::to_string(value.size()), std::to_string(size_)}),
                                   OffsetContext(reader->position()), name);
    }
    if (reader->error_manager()) Validate(reader->error_manager(), static_cast<long long>(reader->position()));
}

void StringFixed::Encode(BinaryDataWriter* writer, EncodeContext* context)
{
    // With nothing set, an expected value becomes the value itself. It is then written, and
    // Validate finds it set.
    if (!has_value && expected_value) {
        value = *expected_value;
        has_value = true;
    }
    unsigned long bytes = static_cast<unsigned long>(size_);
    if (has_value)
        writer->WriteString(value, bytes, padding_character_);
    else if (default_value)
        writer->WriteString(*default_value, bytes, padding_character_);
    else
        writer->WriteString("", bytes, padding_character_);
    if (context && context->error_manager) Validate(context->error_manager, -1);
}

void StringFixed::EncodeJson(Json::Value* out, EncodeJsonContext* /*context*/)
{
    // The text is built from the byte range, so any zero bytes in it are kept. Only fields marked
    // in_json are written.
    if (in_json) (*out)[name] = Json::Value(value.data(), value.data() + value.size());
}

void StringFixed::GetMetadata(Json::Value* out) const
{
    (*out)["name"] = name;
    (*out)["description"] = description.str();
    if (allowed_values) {
        Json::Value list(Json::arrayValue);
        for (const auto& entry : *allowed_values) {
            Json::Value item(Json::objectValue);
            item["value"] = entry.first;
            item["description"] = entry.second;
            list.append(item);
        }
        (*out)["allowedValues"] = list;
    }
    if (expected_value) (*out)["expectedValue"] = *expected_value;
    if (default_value) (*out)["defaultValue"] = *default_value;
    if (character_class_pattern_) (*out)["characterClassPattern"] = *character_class_pattern_;
    if (pattern_) (*out)["pattern"] = *pattern_;
    if (pattern_description_) (*out)["patternDescription"] = *pattern_description_;
    (*out)["paddingCharacter"] = std::string(1, padding_character_);
    (*out)["size"] = static_cast<Json::Int64>(size_);
    (*out)["emptyAllowed"] = empty_allowed_;
}

void StringFixed::Reset()
{
    value.clear();
    has_value = false;
}

void StringFixed::DecodeJson(const Json::Value& in)
{
    const Json::Value* member = FindMember(in, name);
    if (!member) {
        Reset();
        return;
    }
    if (member->isString()) {
        value = member->asString();
    } else if (member->isConvertibleTo(Json::stringValue)) {
        value = member->asString();
    } else {
        value = member->toStyledString();
    }
    has_value = true;
}

void StringFixed::Validate(ErrorManager* manager, long long offset) const
{
    if (!manager) return;
    std::string where = offset >= 0 ? OffsetContext(static_cast<unsigned long long>(offset)) : "";
    if (has_value) {
        if (expected_value && *expected_value != value) {
            manager->AddError(kErrorValue, FillMessage("Value is '%1%', expected '%2%'", {value, *expected_value}),
                              where, name);
        }
        if (allowed_values && allowed_values->find(value) == allowed_values->end()) {
            manager->AddError(
                kErrorValue,
                FillMessage("Value is '%1%' is not from the list of allowed value for this field", {value}), where,
                name);
        }
        // For a class such as A-Z, the expression is [A-Z]*$, so "AB" passes and "AB1" fails at
        // the digit.
        if (character_class_pattern_ && !MatchesFromStart(value, "[" + *character_class_pattern_ + "]*$")) {
            manager->AddError(kErrorCharacters, "Invalid characters in data value", where, name);
        }
        if (pattern_) {
            std::string expression = *pattern_;
            // Appending $ anchors the end: \d{3} becomes \d{3}$, which accepts "123" but not
            // "1234". An empty pattern becomes $ and accepts only empty text.
            if (expression.empty() || expression.back() != '$') expression += '$';
            if (!MatchesFromStart(value, expression)) {
                manager->AddError(kErrorPattern,
                                  pattern_description_
                                      ? *pattern_description_
                                      : FillMessage("Data did not match regular expression '%1%'", {*pattern_}),
                                  where, name);
            }
        }
    } else if (!empty_allowed_ && !default_value) {
        manager->AddError(kErrorRequired, FillMessage("Value '%1%' is required", {name}), where, name);
    }
}

}  // namespace biometric_objects
