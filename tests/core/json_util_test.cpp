/*
 * Tests JsonUtil on top of JsonCpp. The typed getters throw QuelixException with -3 when a
 * required field is missing or null and with -4 when it has the wrong type, while the optional
 * forms leave their output alone when the field is missing, null or a non-array for an array
 * getter. The tests also cover the text output, the 64-level nesting limit on a small thread
 * stack, and ParseStrict, whose verdicts are compared with Python's json module on fixed cases and
 * on one-character edits.
 */
#include "core/Exceptions.h"
#include "core/JsonUtil.h"

#include "SmallStack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Quelix::JsonUtil;

// Returns the code of a thrown QuelixException, or 0 when f returns normally; exceptions of other
// types pass through.
int CodeOf(const std::function<void()>& f, std::string* message = nullptr)
{
    try {
        f();
    } catch (const Quelix::QuelixException& e) {
        if (message) *message = e.message;
        return e.code;
    }
    return 0;
}

// A parse failure here would carry the code 99.
Json::Value Parse(const char* text) { return JsonUtil::FromString(text, 99); }

TEST(JsonUtilTest, GettersAcceptAndRefuseByType)
{
    const Json::Value json = Parse(R"({"i":3,"r":3.0,"h":3.5,"big":4294967296,"s":"3","t":true,"n":null,
        "arr":["a","b"],"mixed":["a",1],"objs":[{"x":1}],"empty":[],"seven":7})");
    EXPECT_EQ(3, JsonUtil::GetInt(json, "i"));
    // 3.0 is read as an int because it is whole; 3.5 is refused, and so is 4294967296 (2^32),
    // which lies outside int but is read by GetInt64.
    EXPECT_EQ(3, JsonUtil::GetInt(json, "r"));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetInt(json, "h"); }));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetInt(json, "big"); }));
    EXPECT_EQ(4294967296LL, JsonUtil::GetInt64(json, "big"));
    EXPECT_EQ(3.0, JsonUtil::GetDouble(json, "i"));
    EXPECT_EQ(3.5f, JsonUtil::GetFloat(json, "h"));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetDouble(json, "s"); }));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetDouble(json, "t"); }));
    EXPECT_TRUE(JsonUtil::GetBool(json, "t"));
    // GetString turns numbers and booleans into text.
    EXPECT_EQ("7", JsonUtil::GetString(json, "seven"));
    EXPECT_EQ("true", JsonUtil::GetString(json, "t"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), JsonUtil::GetStringArray(json, "arr"));
    EXPECT_TRUE(JsonUtil::GetStringArray(json, "empty").empty());
    EXPECT_EQ(1, JsonUtil::GetObjectArray(json, "objs")[0]["x"].asInt());
    EXPECT_EQ(1, JsonUtil::GetField(json, "objs").size());

    std::string message;
    // A null value counts as missing (-3), not as the wrong type.
    EXPECT_EQ(-3, CodeOf([&] { JsonUtil::GetInt(json, "n"); }, &message));
    EXPECT_EQ("Required field \"n\" is missing.", message);
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetBool(json, "i"); }, &message));
    EXPECT_EQ("Field \"i\" has the wrong type.", message);
    EXPECT_EQ(-3, CodeOf([&] { JsonUtil::GetString(json, "absent"); }));
}

TEST(JsonUtilTest, OptionalMembersLeaveTheOutputAlone)
{
    const Json::Value json = Parse(R"({"n":null,"num":1,"mixed":["a",1]})");
    int i = 42;
    // With required false, a null or absent field leaves i at 42.
    JsonUtil::GetInt(json, "n", false, i);
    JsonUtil::GetInt(json, "absent", false, i);
    EXPECT_EQ(42, i);
    std::vector<std::string> out = {"keep"};
    // A number where an array is expected leaves the output unchanged without throwing, but a
    // mixed array throws -4 and still leaves it unchanged.
    JsonUtil::GetStringArray(json, "num", false, out);
    EXPECT_EQ(std::vector<std::string>{"keep"}, out);
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetStringArray(json, "mixed", false, out); }));
    EXPECT_EQ(std::vector<std::string>{"keep"}, out);
    // A root that is not an object throws even for an optional field.
    EXPECT_THROW(JsonUtil::GetInt(Parse("[1]"), "x", false, i), std::exception);  // not an object
}

TEST(JsonUtilTest, TextForms)
{
    const Json::Value json = Parse(R"({"b":[1,2],"a":1})");
    // ToString sorts member names and adds no white space; ToStyledString indents with tabs.
    EXPECT_EQ(R"({"a":1,"b":[1,2]})", JsonUtil::ToString(json));
    EXPECT_EQ("{\n\t\"a\" : 1,\n\t\"b\" : \n\t[\n\t\t1,\n\t\t2\n\t]\n}", JsonUtil::ToStyledString(json));
    std::string message;
    // The code comes from FromString's second argument.
    EXPECT_EQ(77, CodeOf([&] { JsonUtil::FromString("{", 77); }, &message));
    EXPECT_EQ(0u, message.find("Given string cannot be converted to JSON: "));
    EXPECT_GT(message.size(), std::string("Given string cannot be converted to JSON: ").size());
    // FromString reads the leading value, ignores the text after it and accepts comments.
    EXPECT_EQ(5, JsonUtil::FromString("5 trailing", 1).asInt());
    EXPECT_EQ(1, JsonUtil::FromString("// note\n{\"a\":1}", 1)["a"].asInt());
}

// `depth` arrays or objects inside each other around the number 1 (or around
// nothing: the innermost one empty).
std::string Nested(size_t depth, bool objects, bool empty = false)
{
    std::string text;
    // Depth 2 gives {"a":{"a":1}}, and with empty set {"a":{}}; for arrays it gives [[1]] and
    // [[]].
    for (size_t i = 0; i < depth; ++i) text += objects && (i + 1 < depth || !empty) ? "{\"a\":" : objects ? "{" : "[";
    if (!empty) text += "1";
    text += std::string(depth, objects ? '}' : ']');
    return text;
}

// Texts from outside nest at most 64 levels: deeper ones are refused cleanly, on
// a thread with a 128 KiB stack too (the reader's default of 1,000 levels ran
// such a stack out at about 450 arrays).
TEST(JsonUtilTest, NestingIsBoundedOnASmallStack)
{
    EXPECT_EQ(JsonUtil::kMaxNestingDepth, 64u);
    // An empty innermost array or object is a level too (JsonCpp's own limit
    // counts it one level less than one that holds a value).
    const struct {
        size_t depth;
        bool objects;
        bool parses;
    } cases[] = {
        {64, false, true},   {65, false, false}, {64, true, true},       {65, true, false},
        {450, false, false}, {450, true, false}, {100000, false, false}, {100000, true, false},
    };
    for (const auto& c : cases) {
        for (const bool empty : {false, true}) {
            const std::string text = Nested(c.depth, c.objects, empty);
            // Set to the opposite of the expected results, so the checks fail if the lambda never
            // ran.
            bool parsed = !c.parses, strict = !c.parses;
            std::string errors, strictErrors;
            int code = -1;
            std::string message;
            // The three readers (Parse, FromString with code 55, and ParseStrict) run on a thread
            // with the small stack; the assertion fails if that run does not succeed.
            ASSERT_TRUE(LumivexTest::RunOnStack(LumivexTest::kSmallStack, [&] {
                Json::Value root;
                parsed = JsonUtil::Parse(text.data(), text.data() + text.size(), root, &errors);
                code = CodeOf([&] { JsonUtil::FromString(text, 55); }, &message);
                strict = JsonUtil::ParseStrict(text.data(), text.data() + text.size(), root, &strictErrors);
            }));
            SCOPED_TRACE(std::to_string(c.depth) + (c.objects ? " objects" : " arrays") + (empty ? ", empty" : ""));
            EXPECT_EQ(parsed, c.parses) << errors;
            EXPECT_EQ(strict, c.parses) << strictErrors;
            EXPECT_EQ(code, c.parses ? 0 : 55);
            if (!c.parses) {
                EXPECT_NE(message.find("deeper than 64 levels"), std::string::npos) << message;
                EXPECT_NE(strictErrors.find("deeper than 64 levels"), std::string::npos) << strictErrors;
            }
        }
    }
    // The reader's other rules are JsonCpp's defaults.
    Json::Value root;
    // Parse accepts comments and text after the value.
    const std::string commented = "/* c */ [1, 2] tail";
    EXPECT_TRUE(JsonUtil::Parse(commented.data(), commented.data() + commented.size(), root));
    EXPECT_EQ(root.size(), 2u);
    const std::string broken = "[1,";
    std::string errors;
    EXPECT_FALSE(JsonUtil::Parse(broken.data(), broken.data() + broken.size(), root, &errors));
    EXPECT_FALSE(errors.empty());
}

// For each text, whether Python's json module reads it as one JSON text: an
// independent reader of RFC 8259 (NaN and Infinity, which it takes as an
// extension, are refused by its constant hook). Empty when Python could not run.
std::vector<bool> PythonReads(const std::vector<std::string>& texts)
{
    // The process id keeps the scratch files of simultaneous runs apart.
    const std::string base = ::testing::TempDir() + "json_strict_" + std::to_string(::getpid());
    {
        std::ofstream out(base + ".in");
        static const char hex[] = "0123456789abcdef";
        for (const std::string& text : texts) {
            // Each text is written as hex, one per line, so newlines, tabs and a byte order mark
            // survive the line-based file; the script turns each line back into bytes with
            // bytes.fromhex.
            for (unsigned char c : text) out << hex[c >> 4] << hex[c & 15];
            out << '\n';
        }
    }
    // json.loads raises ValueError or a subclass of it for any text it refuses, and parse_constant
    // is called only for NaN, Infinity and -Infinity, which refuse turns into a refusal.
    const std::string script =
        "import json, sys\n"
        "def refuse(name): raise ValueError(name)\n"
        "for line in open(sys.argv[1]):\n"
        "    try:\n"
        "        json.loads(bytes.fromhex(line.strip()), parse_constant=refuse)\n"
        "        print(1)\n"
        "    except ValueError:\n"
        "        print(0)\n";
    std::ofstream(base + ".py") << script;
    std::vector<bool> reads;
    // When Python cannot run, the result stays empty, and the callers' size assertions report it.
    if (std::system(("/usr/bin/python3 " + base + ".py " + base + ".in >" + base + ".out").c_str()) == 0) {
        std::ifstream in(base + ".out");
        for (std::string line; std::getline(in, line);) reads.push_back(line == "1");
    }
    for (const char* ending : {".in", ".py", ".out"}) std::remove((base + ending).c_str());
    return reads;
}

bool Strict(const std::string& text, std::string* errors = nullptr)
{
    Json::Value root;
    return JsonUtil::ParseStrict(text.data(), text.data() + text.size(), root, errors);
}

// What a host hands the capture session as settings or overrides is read as RFC
// 8259 JSON and nothing more; JsonCpp alone, even with its strict settings, takes
// 090, +90, 1. and a lone -, and tabs inside strings.
TEST(JsonUtilTest, StrictReadingIsRfc8259)
{
    struct Case {
        const char* what;
        std::string text;
        bool json;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", true},
        {"numbers", "[0, -0, 12, -3.25, 1e5, 1E-2, 2.5e+3, 0.5]", true},
        {"escapes", R"(["\u00e9\n\t\/\"\\\b\f\r"])", true},
        {"white space around", " \r\n\t{\"a\" : [true, false, null]} \n", true},
        {"a byte order mark in front", "\xEF\xBB\xBF{\"a\": 1}", true},
        {"a number at the root", "7", true},
        {"a member named twice", R"({"a": 1, "a": 2})", true},
        {"a trailing // comment", "{\"a\": 1} // note", false},
        {"a /* */ comment inside", "{\"a\": /* note */ 1}", false},
        {"a comment before a member", "{/* note */ \"a\": 1}", false},
        {"a trailing comma in an object", R"({"a": 1,})", false},
        {"a trailing comma in an array", "[1, 2, ]", false},
        {"a leading zero", R"({"a": 090})", false},
        {"a plus sign", R"({"a": +90})", false},
        {"a negative leading zero", "[-090]", false},
        {"two zeros", "[00]", false},
        {"no digit after the point", "[1.]", false},
        {"no digit before the point", "[.5]", false},
        {"no exponent digits", "[1e]", false},
        {"a lone minus", "[-]", false},
        {"NaN", "[NaN]", false},
        {"Infinity", "[-Infinity]", false},
        {"hexadecimal", "[0x10]", false},
        {"single quotes", "{'a': 1}", false},
        {"a number as a name", "{1: 2}", false},
        {"a tab inside a string", "[\"a\tb\"]", false},
        {"a line break inside a string", "[\"a\nb\"]", false},
        {"an unknown escape", R"(["\x"])", false},
        {"a short \\u escape", R"(["\u12"])", false},
        {"an empty element", "[1,,2]", false},
        {"no comma", "[1 2]", false},
        {"no colon", R"({"a" 1})", false},
        {"text after the value", "{} x", false},
        {"two values", "{}{}", false},
        {"nothing", "", false},
        {"white space only", " \n", false},
        {"an unclosed array", "[1", false},
        {"an unclosed string", "[\"a", false},
        {"a misspelt literal", "[tru]", false},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) texts.push_back(c.text);
    const std::vector<bool> python = PythonReads(texts);
    // One verdict per case is needed before comparing.
    ASSERT_EQ(python.size(), cases.size()) << "python3 did not read the texts";
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string errors;
        EXPECT_EQ(Strict(cases[i].text, &errors), cases[i].json) << cases[i].what << ": " << errors;
        EXPECT_EQ(python[i], cases[i].json) << cases[i].what << " (Python's reading)";
        if (!cases[i].json) {
            // Each refusal names where it happened, as " at byte ".
            EXPECT_NE(errors.find(" at byte "), std::string::npos) << cases[i].what << ": " << errors;
        }
    }
    Json::Value root;
    const std::string twice = R"({"a": 1, "a": 2})";
    ASSERT_TRUE(JsonUtil::ParseStrict(twice.data(), twice.data() + twice.size(), root));
    EXPECT_EQ(root["a"].asInt(), 2);  // the last one wins, as the default reader reads it
    // The default reader keeps its own rules.
    EXPECT_EQ(1, JsonUtil::FromString("{\"a\": 1} // note", 1)["a"].asInt());
}

// Every text one edit away from a few JSON texts (a character deleted, inserted
// or replaced) is read as Python's json module reads it.
TEST(JsonUtilTest, StrictReadingAgreesWithPythonOnEdits)
{
    const char* const bases[] = {
        R"({"workflow": {"security_level": 70, "detection_sensitivity": -2.5e3}})",
        R"([0, {"x": [], "y": "t\n"}, true, null, false, 10.25])",
        "{\"a\" : [ 1 , 2 ] }",
    };
    // 32 characters: the structural ones, the digits and number characters, the comment
    // characters, the letters of the literals, the backslash, the tab and x.
    const std::string alphabet = "{}[],:\" 0123456789+-.eE/*tfnl\\\tx";
    std::vector<std::string> texts;
    for (const std::string base : bases) {
        // at runs up to base.size(), so insertions at the end are included; at an inner position
        // whose character is in the alphabet this gives 1 deletion, 32 insertions and 31
        // replacements, or 64 texts.
        for (size_t at = 0; at <= base.size(); ++at) {
            if (at < base.size()) texts.push_back(base.substr(0, at) + base.substr(at + 1));
            for (char c : alphabet) {
                texts.push_back(base.substr(0, at) + c + base.substr(at));
                if (at < base.size() && base[at] != c) texts.push_back(base.substr(0, at) + c + base.substr(at + 1));
            }
        }
    }
    const std::vector<bool> python = PythonReads(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not read the texts";
    size_t accepted = 0, disagreements = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string errors;
        const bool strict = Strict(texts[i], &errors);
        accepted += strict;
        // Only the first 20 disagreements are reported in detail, while the count still includes
        // every one.
        if (strict != python[i] && ++disagreements <= 20)
            ADD_FAILURE() << texts[i] << "\nours: " << (strict ? "JSON" : errors)
                          << ", Python's: " << (python[i] ? "JSON" : "no JSON");
    }
    EXPECT_EQ(disagreements, 0u) << "of " << texts.size();
    EXPECT_GT(accepted, texts.size() / 20);  // both kinds are among the edits
}

}  // namespace
