#include "core/Exceptions.h"
#include "core/JsonUtil.h"

#include "SmallStack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Quelix::JsonUtil;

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

Json::Value Parse(const char* text) { return JsonUtil::FromString(text, 99); }

TEST(JsonUtilTest, GettersAcceptAndRefuseByType)
{
    const Json::Value json = Parse(R"({"i":3,"r":3.0,"h":3.5,"big":4294967296,"s":"3","t":true,"n":null,
        "arr":["a","b"],"mixed":["a",1],"objs":[{"x":1}],"empty":[],"seven":7})");
    EXPECT_EQ(3, JsonUtil::GetInt(json, "i"));
    EXPECT_EQ(3, JsonUtil::GetInt(json, "r"));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetInt(json, "h"); }));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetInt(json, "big"); }));
    EXPECT_EQ(4294967296LL, JsonUtil::GetInt64(json, "big"));
    EXPECT_EQ(3.0, JsonUtil::GetDouble(json, "i"));
    EXPECT_EQ(3.5f, JsonUtil::GetFloat(json, "h"));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetDouble(json, "s"); }));
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetDouble(json, "t"); }));
    EXPECT_TRUE(JsonUtil::GetBool(json, "t"));
    EXPECT_EQ("7", JsonUtil::GetString(json, "seven"));
    EXPECT_EQ("true", JsonUtil::GetString(json, "t"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), JsonUtil::GetStringArray(json, "arr"));
    EXPECT_TRUE(JsonUtil::GetStringArray(json, "empty").empty());
    EXPECT_EQ(1, JsonUtil::GetObjectArray(json, "objs")[0]["x"].asInt());
    EXPECT_EQ(1, JsonUtil::GetField(json, "objs").size());

    std::string message;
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
    JsonUtil::GetInt(json, "n", false, i);
    JsonUtil::GetInt(json, "absent", false, i);
    EXPECT_EQ(42, i);
    std::vector<std::string> out = {"keep"};
    JsonUtil::GetStringArray(json, "num", false, out);
    EXPECT_EQ(std::vector<std::string>{"keep"}, out);
    EXPECT_EQ(-4, CodeOf([&] { JsonUtil::GetStringArray(json, "mixed", false, out); }));
    EXPECT_EQ(std::vector<std::string>{"keep"}, out);
    EXPECT_THROW(JsonUtil::GetInt(Parse("[1]"), "x", false, i), std::exception);  // not an object
}

TEST(JsonUtilTest, TextForms)
{
    const Json::Value json = Parse(R"({"b":[1,2],"a":1})");
    EXPECT_EQ(R"({"a":1,"b":[1,2]})", JsonUtil::ToString(json));
    EXPECT_EQ("{\n\t\"a\" : 1,\n\t\"b\" : \n\t[\n\t\t1,\n\t\t2\n\t]\n}", JsonUtil::ToStyledString(json));
    std::string message;
    EXPECT_EQ(77, CodeOf([&] { JsonUtil::FromString("{", 77); }, &message));
    EXPECT_EQ(0u, message.find("Given string cannot be converted to JSON: "));
    EXPECT_GT(message.size(), std::string("Given string cannot be converted to JSON: ").size());
    EXPECT_EQ(5, JsonUtil::FromString("5 trailing", 1).asInt());
    EXPECT_EQ(1, JsonUtil::FromString("// note\n{\"a\":1}", 1)["a"].asInt());
}

// `depth` arrays or objects inside each other around the number 1.
std::string Nested(size_t depth, bool objects)
{
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    text += std::string(depth, objects ? '}' : ']');
    return text;
}

// Texts from outside nest at most 64 levels: deeper ones are refused cleanly, on
// a thread with a 128 KiB stack too (the reader's default of 1,000 levels ran
// such a stack out at about 450 arrays).
TEST(JsonUtilTest, NestingIsBoundedOnASmallStack)
{
    EXPECT_EQ(JsonUtil::kMaxNestingDepth, 64u);
    const struct {
        size_t depth;
        bool objects;
        bool parses;
    } cases[] = {
        {64, false, true},   {65, false, false}, {64, true, true},       {65, true, false},
        {450, false, false}, {450, true, false}, {100000, false, false}, {100000, true, false},
    };
    for (const auto& c : cases) {
        const std::string text = Nested(c.depth, c.objects);
        bool parsed = !c.parses;
        std::string errors;
        int code = -1;
        std::string message;
        ASSERT_TRUE(LumivexTest::RunOnStack(LumivexTest::kSmallStack, [&] {
            Json::Value root;
            parsed = JsonUtil::Parse(text.data(), text.data() + text.size(), root, &errors);
            code = CodeOf([&] { JsonUtil::FromString(text, 55); }, &message);
        }));
        EXPECT_EQ(parsed, c.parses) << c.depth << (c.objects ? " objects" : " arrays") << ": " << errors;
        EXPECT_EQ(code, c.parses ? 0 : 55) << c.depth;
        if (!c.parses) { EXPECT_NE(message.find("deeper than 64 levels"), std::string::npos) << message; }
    }
    // The reader's other rules are JsonCpp's defaults.
    Json::Value root;
    const std::string commented = "/* c */ [1, 2] tail";
    EXPECT_TRUE(JsonUtil::Parse(commented.data(), commented.data() + commented.size(), root));
    EXPECT_EQ(root.size(), 2u);
    const std::string broken = "[1,";
    std::string errors;
    EXPECT_FALSE(JsonUtil::Parse(broken.data(), broken.data() + broken.size(), root, &errors));
    EXPECT_FALSE(errors.empty());
}

}  // namespace
