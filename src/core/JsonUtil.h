// Typed member access on jsoncpp values. A missing (or null) member and a member
// of the wrong type throw Quelix::QuelixException -3 and -4 when the member is
// mandatory; otherwise the output keeps its value.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quelix {

class JsonUtil {
public:
    [[noreturn]] static void ReportMissingMandatoryField(const std::string& name);
    [[noreturn]] static void ReportFieldWrongType(const std::string& name);

    static void GetField(const Json::Value& json, const std::string& name, bool mandatory, Json::Value& out);
    static void GetBool(const Json::Value& json, const std::string& name, bool mandatory, bool& out);
    static void GetInt(const Json::Value& json, const std::string& name, bool mandatory, int& out);
    static void GetInt64(const Json::Value& json, const std::string& name, bool mandatory, int64_t& out);
    static void GetDouble(const Json::Value& json, const std::string& name, bool mandatory, double& out);
    static void GetFloat(const Json::Value& json, const std::string& name, bool mandatory, float& out);
    static void GetString(const Json::Value& json, const std::string& name, bool mandatory, std::string& out);
    static void GetStringArray(const Json::Value& json, const std::string& name, bool mandatory,
                               std::vector<std::string>& out);
    static void GetObjectArray(const Json::Value& json, const std::string& name, bool mandatory,
                               std::vector<Json::Value>& out);

    // Mandatory forms.
    static Json::Value GetField(const Json::Value& json, const std::string& name);
    static bool GetBool(const Json::Value& json, const std::string& name);
    static int GetInt(const Json::Value& json, const std::string& name);
    static int64_t GetInt64(const Json::Value& json, const std::string& name);
    static double GetDouble(const Json::Value& json, const std::string& name);
    static float GetFloat(const Json::Value& json, const std::string& name);
    static std::string GetString(const Json::Value& json, const std::string& name);
    static std::vector<std::string> GetStringArray(const Json::Value& json, const std::string& name);
    static std::vector<Json::Value> GetObjectArray(const Json::Value& json, const std::string& name);

    // Compact text, no line breaks.
    static std::string ToString(const Json::Value& value);
    // One member or element per line, indented by tabs.
    static std::string ToStyledString(const Json::Value& value);
    // Parses text as Parse does; failure throws QuelixException(code, "Given
    // string cannot be converted to JSON: " + the reader's error text).
    static Json::Value FromString(const std::string& text, int code);

    // How deep a JSON text from outside the library may nest its arrays and
    // objects (the outermost is level 1). Real documents are a few levels deep;
    // the reader recurses once per level, so a deeper text is refused before it
    // can run a small thread's stack out.
    static constexpr unsigned kMaxNestingDepth = 64;
    // Parses [begin, end) as JsonCpp's default reader does (comments allowed, any
    // root value, text after the root ignored), with at most kMaxNestingDepth
    // levels (an empty array or object counts as a level, a number or text in the
    // innermost one does not). False, with the reader's message in `errors` when
    // given, for text that is no JSON or nests deeper; throws only std::bad_alloc.
    static bool Parse(const char* begin, const char* end, Json::Value& root, std::string* errors = nullptr);
    // Parses [begin, end) as exactly one JSON text of RFC 8259 (any value at the
    // root, white space around it, a UTF-8 byte order mark in front ignored), at
    // most kMaxNestingDepth levels deep as Parse counts them. Refused: comments,
    // a comma before a closing bracket or brace, numbers with a plus sign, leading
    // zeros, or nothing after the decimal point, control characters unescaped in
    // a string, text after the value. A member named twice keeps its last value.
    // False, with the reason and its byte offset in `errors` when given; throws
    // only std::bad_alloc.
    static bool ParseStrict(const char* begin, const char* end, Json::Value& root, std::string* errors = nullptr);
};

}  // namespace Quelix
