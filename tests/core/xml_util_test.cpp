#include "core/Exceptions.h"
#include "core/XmlUtil.h"

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <functional>
#include <iterator>
#include <string>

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

// Parses `text` with the depth limit: "" when it reads, else the parser's message.
std::string ParseLimited(std::string text, int maxDepth, std::string* rootName = nullptr)
{
    text.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        XmlUtil::ParseWithDepthLimit(document, &text[0], maxDepth);
    } catch (const rapidxml::parse_error& e) {
        return e.what();
    }
    if (rootName && document.first_node()) *rootName = document.first_node()->name();
    return "";
}

std::string Repeat(const std::string& part, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += part;
    return out;
}

// The parser counts the levels itself, so markup that a separate scan of the
// text could read otherwise (a quote inside an element name, a '>' inside a
// processing instruction or a DOCTYPE subset followed by what looks like a
// comment) neither hides levels nor shifts the limit: each shape nests exactly
// as deep as the limit allows, one level more is refused, and 100,000 open
// elements are refused after the limit, not after a deep recursion.
TEST(XmlUtilTest, DepthLimitIsCountedByTheParser)
{
    const char* const kTooDeep = "elements nested too deeply";
    const struct Shape {
        const char* what;
        std::string head, tail;  // around the nested <a> elements; the root is level 1
        const char* root;
    } shapes[] = {
        {"plain root", "<r>", "</r>", "r"},
        {"quote in the root's name", "<r'>", "</r'>", "r'"},
        {"double quote in the root's name", "<r\"x>", "</r\"x>", "r\"x"},
        {"processing instruction holding > and <!--", "<?pi > <!-- ?><r>", "</r>", "r"},
        {"DOCTYPE subset holding > and <!--", "<!DOCTYPE r [ <!ELEMENT r ANY> <!-- ]><r>", "</r>", "r"},
        {"comment and CDATA first", "<!-- <a> --><r><![CDATA[<a><a>]]>", "</r>", "r"},
        {"attribute values holding <, > and quotes", "<r x='<a>\"' y=\"'>\">", "</r>", "r"},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.what);
        std::string root;
        EXPECT_EQ(ParseLimited(s.head + Repeat("<a>", 3) + Repeat("</a>", 3) + s.tail, 4, &root), "");
        EXPECT_EQ(root, s.root);
        EXPECT_EQ(ParseLimited(s.head + Repeat("<a>", 4) + Repeat("</a>", 4) + s.tail, 4), kTooDeep);
        // Elements whose own names hold quotes count as any other.
        EXPECT_EQ(ParseLimited(s.head + Repeat("<a'>", 4) + Repeat("</a'>", 4) + s.tail, 4), kTooDeep);
        EXPECT_EQ(ParseLimited(s.head + Repeat("<a>", 100000), 32), kTooDeep);
    }
    // Siblings do not add up, and the limit holds for the next parse on the thread too.
    EXPECT_EQ(ParseLimited("<r>" + Repeat("<a><b/></a>", 1000) + "</r>", 3), "");
    EXPECT_EQ(ParseLimited("<r>" + Repeat("<a><b/></a>", 1000) + "</r>", 2), kTooDeep);
    EXPECT_EQ(ParseLimited("<r/>", 1), "");
    EXPECT_EQ(ParseLimited("<r><a/></r>", 1), kTooDeep);
    // Other faults are the parser's own, as without the limit.
    EXPECT_EQ(ParseLimited("<r>", 4), "unexpected end of data");
    EXPECT_EQ(ParseLimited("x", 4), "expected <");
}

}  // namespace
