/*
 * Typed access to members of jsoncpp values, plus two bounded parsers. Member looks a member up
 * and throws for a missing mandatory one, Typed adds a type test, and Collect walks arrays. The
 * mandatory forms are generated by a macro that calls the out-parameter forms with mandatory set
 * to true. Parse uses JsonCpp's default reader. ParseStrict first runs a non-recursive RFC 8259
 * scan, then the reader with strict settings. Both go through ReadBounded, which caps nesting at
 * kMaxNestingDepth.
 */
#include "core/JsonUtil.h"

#include "core/Exceptions.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Quelix {
namespace {

// The member, or null when it is missing or null (with the mandatory check).
const Json::Value* Member(const Json::Value& json, const std::string& name, bool mandatory)
{
    // A member that is absent and one that is explicitly null are treated alike.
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
    // A member of the wrong type that is not mandatory is skipped silently, and out keeps its
    // value. For example, GetInt on {"n":"5"} with mandatory false leaves out unchanged.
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
        // An element of the wrong type throws -4 whatever mandatory says, while a member that is
        // not an array throws only when mandatory.
        if (!(element.*test)()) JsonUtil::ReportFieldWrongType(name);
        collected.push_back(take(element));
    }
    // Elements are gathered into a local vector and swapped in only at the end, so out is
    // untouched when an element throws.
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
    // isNumeric accepts integers as well, so a member holding 5 reads as 5.0.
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
    // Unlike the other getters, there is no type test here. asString decides how a member that is
    // not a string is handled.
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

// The default is only a starting value. With mandatory true, every getter either overwrites it or
// throws.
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
// A tab indentation makes the writer emit one member per line, while the empty indentation in
// ToString keeps everything on one line.
std::string JsonUtil::ToStyledString(const Json::Value& value) { return Write(value, "\t"); }

namespace {

std::string TooDeep()
{
    return "the text nests its arrays and objects deeper than " + std::to_string(JsonUtil::kMaxNestingDepth) +
           " levels";
}

// Levels of arrays and objects in `value`, the outermost being 1 (0 for a number,
// text, boolean or null). The reader has bounded the recursion already.
unsigned Depth(const Json::Value& value)
{
    // Example: [[1],[]] gives 2. The inner [1] is 0+1 and [] is 0+1, and the outer array adds one
    // more.
    if (!value.isArray() && !value.isObject()) return 0;
    unsigned deepest = 0;
    for (const Json::Value& member : value) deepest = std::max(deepest, Depth(member));
    return deepest + 1;
}

// Reads [begin, end) with `builder`, whose stack limit lets one level more than
// kMaxNestingDepth through when it holds a value (JsonCpp counts the value inside
// the deepest array or object, but not an empty one), then counts the levels.
bool ReadBounded(Json::CharReaderBuilder& builder, const char* begin, const char* end, Json::Value& root,
                 std::string* errors)
{
    // The extra level matters for arrays that hold a value. Sixty-four nested arrays around a
    // number are 65 reader levels and pass, while 65 around a number throw. Sixty-five nested
    // empty arrays still pass the reader, and the Depth check below refuses them.
    builder["stackLimit"] = JsonUtil::kMaxNestingDepth + 1;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string message;
    bool parsed = false;
    try {
        parsed = reader->parse(begin, end, &root, &message);
    } catch (const Json::Exception&) {
        // The reader throws, rather than answering false, past its depth limit.
        message = TooDeep();
    }
    // This second check catches nesting that the reader's count lets through, such as empty
    // innermost containers.
    if (parsed && Depth(root) > JsonUtil::kMaxNestingDepth) {
        parsed = false;
        message = TooDeep();
    }
    // errors is written on success too, with whatever the reader left in message.
    if (errors) *errors = message;
    return parsed;
}

// The grammar of RFC 8259, checked without recursion. JsonCpp's reader, even with
// its strict settings, takes numbers such as 090, +90, 1. and a lone - (as 0),
// and control characters inside strings.
class Rfc8259Scan {
public:
    // Keeps a cursor and an explicit stack of open levels in place of recursion, so even a deeply
    // nested text cannot exhaust the stack. begin_ stays fixed so that offsets can be reported.
    Rfc8259Scan(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

    // Empty when [begin, end) is one JSON text, else the reason.
    std::string problem()
    {
        // A leading byte order mark is stepped over. Offsets still count its three bytes.
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        // The size of this stack is the current nesting depth, and its top says which closer and
        // separator rules apply.
        std::vector<bool> inObject;  // per open level: object (true) or array
        // The scanner alternates between two states: expecting a value, or expecting a comma or a
        // closer.
        bool wantValue = true;
        for (;;) {
            skipSpace();
            // Comments are refused at every point where a value or a separator could begin.
            if (p_ != end_ && *p_ == '/') return at("a comment");
            if (wantValue) {
                if (p_ == end_) return at("a value is missing");
                const char c = *p_;
                if (c == '[' || c == '{') {
                    // With 64 levels open, a 65th bracket is refused. An empty container counts as
                    // a level here, as it does in Depth.
                    if (inObject.size() == JsonUtil::kMaxNestingDepth) return TooDeep();
                    inObject.push_back(c == '{');
                    ++p_;
                    skipSpace();
                    // An empty container closes at once and counts as a finished value. Otherwise,
                    // after a brace, memberName consumes the first name and its colon.
                    if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
                        ++p_;
                        inObject.pop_back();
                        wantValue = false;
                    } else if (c == '{' && !memberName()) {
                        return reason_;
                    }
                    // wantValue is still true here, so the next pass reads the first element or
                    // member value.
                    continue;
                }
                if (!scalar()) return reason_;
                wantValue = false;
                continue;
            }
            // At the top level, a finished value may be followed only by the end of the text. For
            // "truex" this returns "text after the value at byte 4".
            if (inObject.empty()) return p_ == end_ ? std::string() : at("text after the value");
            if (p_ == end_) return at("an array or object is not closed");
            if (*p_ == (inObject.back() ? '}' : ']')) {
                ++p_;
                inObject.pop_back();
            } else if (*p_ == ',') {
                ++p_;
                skipSpace();
                // Example: "[1,]" stops here with "a comma before a closing bracket or brace at
                // byte 3".
                if (p_ != end_ && (*p_ == ']' || *p_ == '}')) return at("a comma before a closing bracket or brace");
                // In an object, each comma must be followed by the next name and its colon before
                // a value is expected.
                if (inObject.back() && !memberName()) return reason_;
                wantValue = true;
            } else {
                return at(inObject.back() ? "no comma or } after a member" : "no comma or ] after an element");
            }
        }
    }

private:
    // Offsets count from begin_, the byte order mark included.
    std::string at(const char* what) const { return std::string(what) + " at byte " + std::to_string(p_ - begin_); }
    bool fail(const char* what)
    {
        // The reason is kept for problem() to return, because the helpers answer only true or
        // false.
        reason_ = at(what);
        return false;
    }
    // Only the four JSON white-space characters are skipped. A vertical tab, for example, is then
    // reported as "no value" or as a missing comma.
    void skipSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
    // A member's name and its colon, white space before each.
    bool memberName()
    {
        skipSpace();
        if (p_ != end_ && *p_ == '/') return fail("a comment");
        if (p_ == end_ || *p_ != '"') return fail("no member name in quotes");
        if (!text()) return false;
        skipSpace();
        if (p_ != end_ && *p_ == '/') return fail("a comment");
        if (p_ == end_ || *p_ != ':') return fail("no colon after a member name");
        ++p_;
        return true;
    }
    bool scalar()
    {
        const char c = *p_;
        if (c == '"') return text();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (const char* word : {"true", "false", "null"}) {
            const size_t n = std::strlen(word);
            // Literals are matched as prefixes. Any letters that follow are left for the next
            // state to refuse.
            if (size_t(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
                p_ += n;
                return true;
            }
        }
        if (c == '+') return fail("a number with a plus sign");
        return fail("no value");
    }
    bool text()
    {
        for (++p_; p_ != end_; ++p_) {
            // The cast keeps bytes of 0x80 and above from reading as negative, so UTF-8 bytes
            // pass. Their encoding is not checked.
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("a control character inside a string");
            if (c != '\\') continue;
            // A backslash at the very end leaves the loop and is reported as an unclosed string.
            if (++p_ == end_) break;
            if (*p_ == 'u') {
                for (int i = 0; i < 4; ++i) {
                    // Exactly four hexadecimal digits are required. The code point they form is
                    // not checked further.
                    if (++p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_)))
                        return fail("a \\u escape without four hexadecimal digits");
                }
            } else if (!std::strchr("\"\\/bfnrt", *p_) || *p_ == 0) {
                // This is reached as well for a NUL byte after the backslash, which strchr would
                // otherwise find as the terminator of its set.
                return fail("an unknown escape in a string");
            }
        }
        return fail("a string is not closed");
    }
    bool number()
    {
        if (*p_ == '-') ++p_;
        if (!digit()) return fail("a minus sign without digits");
        // A lone 0 may start a number, but a digit after it is refused. "-0.5" passes, while "012"
        // fails at byte 1.
        if (*p_ == '0') {
            ++p_;
            if (digit()) return fail("a number with a leading zero");
        } else {
            while (digit()) ++p_;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            // "1." is refused here, and "1.5" passes.
            if (!digit()) return fail("a number without digits after its decimal point");
            while (digit()) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            // "1e" and "1e+" are refused, and "1e+5" passes.
            if (!digit()) return fail("a number without digits in its exponent");
            while (digit()) ++p_;
        }
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string reason_;
};

}  // namespace

// A default-constructed builder keeps JsonCpp's lenient settings, and only the depth bound is
// added.
bool JsonUtil::Parse(const char* begin, const char* end, Json::Value& root, std::string* errors)
{
    Json::CharReaderBuilder builder;
    return ReadBounded(builder, begin, end, root, errors);
}

bool JsonUtil::ParseStrict(const char* begin, const char* end, Json::Value& root, std::string* errors)
{
    // The scan runs first, so strict failures carry a byte offset, and the reader only ever sees
    // text that passed the grammar.
    std::string problem = Rfc8259Scan(begin, end).problem();
    if (!problem.empty()) {
        if (errors) *errors = problem;
        return false;
    }
    // JsonCpp's strict settings, set one by one, but for two: any value may be the
    // root, and a member named twice is read as the default reader reads it, the
    // last one winning.
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowSpecialFloats"] = false;
    builder["failIfExtra"] = true;
    // Any value may be the root, for example a bare number.
    builder["strictRoot"] = false;
    builder["rejectDupKeys"] = false;
    // The scan has already accepted a byte order mark, so the reader must skip it too.
    builder["skipBom"] = true;
    return ReadBounded(builder, begin, end, root, errors);
}

Json::Value JsonUtil::FromString(const std::string& text, int code)
{
    Json::Value value;
    std::string errors;
    // The lenient Parse is used, so comments and text after the root are accepted here.
    if (!Parse(text.data(), text.data() + text.size(), value, &errors))
        throw QuelixException(code, "Given string cannot be converted to JSON: " + errors);
    return value;
}

}  // namespace Quelix
