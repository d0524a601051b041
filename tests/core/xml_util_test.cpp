#include "core/Exceptions.h"
#include "core/XmlUtil.h"

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <functional>
#include <iterator>

namespace {

using Quelix::XmlUtil;

struct Profile {
    explicit Profile(const char* xml) : text(xml)
    {
        text.push_back('\0');
        document.parse<0>(&text[0]);
        node = document.first_node();
    }
    std::string printed() const
    {
        std::string out;
        for (auto* a = node->first_attribute(); a; a = a->next_attribute())
            out += std::string(a->name(), a->name_size()) + "=" + std::string(a->value(), a->value_size()) + " ";
        return out;
    }
    std::string text;
    rapidxml::xml_document<char> document;
    rapidxml::xml_node<char>* node;
};

void ExpectCode8(const std::string& message, const std::function<void()>& f)
{
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const Quelix::Exception& e) {
        EXPECT_EQ(8, e.code);
        EXPECT_EQ(message, e.message);
    }
}

TEST(XmlUtilTest, RetrieveValues)
{
    Profile p("<p t='true' T='True' one='1' e='' d='0.5' bad='abc' v='6000000' v2='60000001'/>");
    EXPECT_TRUE(XmlUtil::RetrieveAttributeValue<bool>(p.node, "t", "missing", "invalid"));
    for (const char* name : {"T", "one", "e"})
        EXPECT_FALSE(XmlUtil::RetrieveAttributeValue<bool>(p.node, name, "m", "i"));
    EXPECT_EQ(0.5, XmlUtil::RetrieveAttributeValue<double>(p.node, "d", "m", "i"));
    ExpectCode8("invalid", [&] { XmlUtil::RetrieveAttributeValue<double>(p.node, "bad", "missing", "invalid"); });
    ExpectCode8("missing", [&] { XmlUtil::RetrieveAttributeValue<double>(p.node, "none", "missing", "invalid"); });
    ExpectCode8("missing", [&] { XmlUtil::RetrieveAttributeValue<bool>(p.node, "none", "missing", "invalid"); });
    EXPECT_EQ("abc", XmlUtil::RetrieveAttributeValue<std::string>(p.node, "bad", "m", "i"));

    const std::vector<std::string> allowed = {"6000000"};
    EXPECT_EQ("6000000", XmlUtil::RetrieveAttributeValueWithAllowedValues(p.node, "v", "m", "not allowed", allowed));
    ExpectCode8("not allowed",
                [&] { XmlUtil::RetrieveAttributeValueWithAllowedValues(p.node, "v2", "m", "not allowed", allowed); });
    ExpectCode8("m",
                [&] { XmlUtil::RetrieveAttributeValueWithAllowedValues(p.node, "zz", "m", "not allowed", allowed); });
    ExpectCode8("not allowed",
                [&] { XmlUtil::RetrieveAttributeValueWithAllowedValues(p.node, "v", "m", "not allowed", {}); });
    EXPECT_EQ("", XmlUtil::RetrieveAttributeValueWithAllowedValues(p.node, "e", "m", "n", {"x", ""}));
}

TEST(XmlUtilTest, GetSetAndRemoveAttributes)
{
    Profile p("<p a='1' b='2' a='3' c='4'/>");
    XmlUtil::AttributeMap all = XmlUtil::GetAttributes(p.node);
    EXPECT_EQ((XmlUtil::AttributeMap{{"a", "3"}, {"b", "2"}, {"c", "4"}}), all);
    EXPECT_EQ("3", all["a"]);

    XmlUtil::RemoveAttribute(p.node, "zz");
    XmlUtil::RemoveAttribute(p.node, "A");  // case-sensitive: nothing happens
    XmlUtil::RemoveAttribute(p.node, "a");  // only the first
    EXPECT_EQ("b=2 a=3 c=4 ", p.printed());

    XmlUtil::SetAttributes(&p.document, p.node, {{"b", "new"}, {"d", "5"}});
    EXPECT_EQ("a=3 c=4 b=new d=5 ", p.printed());

    Profile empty("<q/>");
    EXPECT_TRUE(XmlUtil::GetAttributes(empty.node).empty());
}

}  // namespace
