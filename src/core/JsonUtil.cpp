#include "core/JsonUtil.h"

#include "core/Exceptions.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <string>

namespace Quelix {
namespace {

// The member, or null when it is missing or null (with the mandatory check).
const Json::Value* Member(const Json::Value& json, const std::string& name, bool mandatory)
{
    const Json::Value& member = json[name];
    if (member.isNull()) {
        if (mandatory) JsonUtil::ReportMissingMandatoryField(name);
        return nullptr;
    }
    return &member;
}

// The member when it passes `test`; null when it is absent, or fails the test and
// is not mandatory.
template <class Test>
const Json::Value* Typed(const Json::Value& json, const std::string& name, bool mandatory, Test test)
{
    const Json::Value* member = Member(json, name, mandatory);
    if (!member) return nullptr;
    if (!test(*member)) {
        if (mandatory) JsonUtil::ReportFieldWrongType(name);
        return nullptr;
    }
    return member;
}

template <class T>
void Collect(const Json::Value& json, const std::string& name, bool mandatory, std::vector<T>& out,
             bool (Json::Value::*test)() const, T (*take)(const Json::Value&))
{
    const Json::Value* member = Typed(json, name, mandatory, [](const Json::Value& v) { return v.isArray(); });
    if (!member) return;
    std::vector<T> collected;
    collected.reserve(member->size());
    for (const Json::Value& element : *member) {
        if (!(element.*test)()) JsonUtil::ReportFieldWrongType(name);
        collected.push_back(take(element));
    }
    out.swap(collected);
}

std::string Write(const Json::Value& value, const char* indentation)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    return Json::writeString(builder, value);
}

}  // namespace

void JsonUtil::ReportMissingMandatoryField(const std::string& name)
{
    throw QuelixException(-3, "Required field \"" + name + "\" is missing.");
}

void JsonUtil::ReportFieldWrongType(const std::string& name)
{
    throw QuelixException(-4, "Field \"" + name + "\" has the wrong type.");
}

void JsonUtil::GetField(const Json::Value& json, const std::string& name, bool mandatory, Json::Value& out)
{
    if (const Json::Value* m = Member(json, name, mandatory)) out = *m;
}

void JsonUtil::GetBool(const Json::Value& json, const std::string& name, bool mandatory, bool& out)
{
    if (const Json::Value* m = Typed(json, name, mandatory, [](const Json::Value& v) { return v.isBool(); }))
        out = m->asBool();
}

void JsonUtil::GetInt(const Json::Value& json, const std::string& name, bool mandatory, int& out)
{
    if (const Json::Value* m = Typed(json, name, mandatory, [](const Json::Value& v) { return v.isInt(); }))
        out = m->asInt();
}

void JsonUtil::GetInt64(const Json::Value& json, const std::string& name, bool mandatory, int64_t& out)
{
    if (const Json::Value* m = Typed(json, name, mandatory, [](const Json::Value& v) { return v.isInt64(); }))
        out = m->asInt64();
}

void JsonUtil::GetDouble(const Json::Value& json, const std::string& name, bool mandatory, double& out)
{
    if (const Json::Value* m = Typed(json, name, mandatory, [](const Json::Value& v) { return v.isNumeric(); }))
        out = m->asDouble();
}

void JsonUtil::GetFloat(const Json::Value& json, const std::string& name, bool mandatory, float& out)
{
    if (const Json::Value* m = Typed(json, name, mandatory, [](const Json::Value& v) { return v.isNumeric(); }))
        out = m->asFloat();
}

void JsonUtil::GetString(const Json::Value& json, const std::string& name, bool mandatory, std::string& out)
{
    if (const Json::Value* m = Member(json, name, mandatory)) out = m->asString();
}

void JsonUtil::GetStringArray(const Json::Value& json, const std::string& name, bool mandatory,
                              std::vector<std::string>& out)
{
    Collect<std::string>(json, name, mandatory, out, &Json::Value::isString,
                         [](const Json::Value& v) { return v.asString(); });
}

void JsonUtil::GetObjectArray(const Json::Value& json, const std::string& name, bool mandatory,
                              std::vector<Json::Value>& out)
{
    Collect<Json::Value>(json, name, mandatory, out, &Json::Value::isObject, [](const Json::Value& v) { return v; });
}

#define QX_MANDATORY_GETTER(Type, Name, Default)                          \
    Type JsonUtil::Name(const Json::Value& json, const std::string& name) \
    {                                                                     \
        Type out = Default;                                               \
        Name(json, name, true, out);                                      \
        return out;                                                       \
    }
QX_MANDATORY_GETTER(Json::Value, GetField, Json::Value())
QX_MANDATORY_GETTER(bool, GetBool, false)
QX_MANDATORY_GETTER(int, GetInt, 0)
QX_MANDATORY_GETTER(int64_t, GetInt64, 0)
QX_MANDATORY_GETTER(double, GetDouble, 0.0)
QX_MANDATORY_GETTER(float, GetFloat, 0.0f)
QX_MANDATORY_GETTER(std::string, GetString, std::string())
QX_MANDATORY_GETTER(std::vector<std::string>, GetStringArray, std::vector<std::string>())
QX_MANDATORY_GETTER(std::vector<Json::Value>, GetObjectArray, std::vector<Json::Value>())
#undef QX_MANDATORY_GETTER

std::string JsonUtil::ToString(const Json::Value& value) { return Write(value, ""); }
std::string JsonUtil::ToStyledString(const Json::Value& value) { return Write(value, "\t"); }

bool JsonUtil::Parse(const char* begin, const char* end, Json::Value& root, std::string* errors)
{
    Json::CharReaderBuilder builder;
    // JsonCpp counts the value inside the deepest array or object as a level too.
    builder["stackLimit"] = kMaxNestingDepth + 1;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string message;
    bool parsed = false;
    try {
        parsed = reader->parse(begin, end, &root, &message);
    } catch (const Json::Exception&) {
        // The reader throws, rather than answering false, past its depth limit.
        message = "the text nests its arrays and objects deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    }
    if (errors) *errors = message;
    return parsed;
}

Json::Value JsonUtil::FromString(const std::string& text, int code)
{
    Json::Value value;
    std::string errors;
    if (!Parse(text.data(), text.data() + text.size(), value, &errors))
        throw QuelixException(code, "Given string cannot be converted to JSON: " + errors);
    return value;
}

}  // namespace Quelix
