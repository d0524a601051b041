#include "core/XMLDocument.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A document holding one element <node .../> with the given attributes; the cursor
// stands on it.
struct OneNode {
    explicit OneNode(const std::string& attributes)
        : document(XMLDocument::create()), text("<root>\n<node " + attributes + "/>\n</root>")
    {
        EXPECT_TRUE(document->setText(text.c_str())) << text;
        // parse() leaves the cursor on <root>; enter() below moves it to <node>, the only child,
        // which sits on the text's second line.
        cursor = document->parse();
        EXPECT_TRUE(cursor && cursor->enter());
    }
    ScopedIObjectPtr<XMLDocument> document;
    std::string text;
    AutoIObjectPtr<IXMLIterator> cursor;
};

// The configuration error a reader reports ("" when it reports none).
std::string ErrorOf(const std::function<void()>& read)
{
    // Only ConfigurationError is caught; any other exception leaves this function and fails the
    // test.
    try {
        read();
    } catch (const Quelix::ConfigurationError& e) {
        return e.what();
    }
    return "";
}

const char* kLine = "Parse error in line 2 - ";

TEST(XMLIteratorTest, ScalarReaderMessagesInEveryLocale)
{
    InEachLocale([](const std::string& locale) {
        OneNode n(
            "i='-1' big='3000000000' u='300' d='abc' f='0.25' neg='-1.5e-1' t='1' no='no' T='True' "
            "Y='YES' s='text'");
        IXMLIterator& c = *n.cursor;
        // The unsigned reader accepts the text -1 and wraps it to 2^32 - 1, while 3000000000
        // below, though it fits 32 unsigned bits, is reported as a missing integer.
        EXPECT_EQ(4294967295u, c.getRequiredUIntAttribute("i", 0, 4294967295u)) << locale;
        EXPECT_EQ(std::string(kLine) + "Missing required integer attribute 'big' in node node.",
                  ErrorOf([&] { c.getRequiredUIntAttribute("big", 0, 4294967295u); }));
        EXPECT_EQ(std::string(kLine) + "Attribute 'u' out of range - expected [0, 255], found 300 in node node.",
                  ErrorOf([&] { c.getRequiredUByteAttribute("u", 0, 255); }));
        EXPECT_EQ(std::string(kLine) + "Missing required double attribute 'd' in node node.  Error Code : 1",
                  ErrorOf([&] { c.getRequiredDoubleAttribute("d", 0, 1); }));
        EXPECT_EQ(std::string(kLine) + "Missing required double attribute 'x' in node node.  Error Code : 1",
                  ErrorOf([&] { c.getRequiredDoubleAttribute("x", 0, 1); }));
        EXPECT_EQ(std::string(kLine) + "Attribute 'f' out of range - expected [0.5, 1.25], found 0.25 in node node.",
                  ErrorOf([&] { c.getRequiredFloatAttribute("f", 0.5f, 1.25f); }))
            << locale;
        EXPECT_EQ(0.25f, c.getRequiredFloatAttribute("f", 0, 1));
        // Exponent notation is read: -1.5e-1 gives -0.15 in every locale.
        EXPECT_EQ(-0.15, c.getRequiredDoubleAttribute("neg", -1, 1));
        EXPECT_EQ(std::string(kLine) + "Missing required integer attribute 'x' in node node.",
                  ErrorOf([&] { c.getRequiredIntAttribute("x", 0, 1); }));
        // 0.25 is not an integer, so the short reader reports it missing rather than out of range.
        EXPECT_EQ(std::string(kLine) + "Missing required integer attribute 'f' in node node.",
                  ErrorOf([&] { c.getRequiredShortAttribute("f", 0, 1); }));
        // An optional reader still range-checks a value that is present and numeric.
        EXPECT_EQ(std::string(kLine) + "Attribute 'i' out of range - expected [0, 10], found -1 in node node.",
                  ErrorOf([&] { c.getOptionalIntAttribute("i", 5, 0, 10); }));
        EXPECT_EQ(std::string(kLine) + "Attribute 'i' out of range - expected [-128, -2], found -1 in node node.",
                  ErrorOf([&] { c.getRequiredSByteAttribute("i", -128, -2); }));

        // Optional readers: absent or not a number gives the default, unchecked.
        EXPECT_EQ(50, c.getOptionalIntAttribute("absent", 50, 0, 10));
        // 'd' holds abc, and like an absent attribute it yields the default 50, even though 50
        // lies outside [0, 10].
        EXPECT_EQ(50, c.getOptionalIntAttribute("d", 50, 0, 10));
        EXPECT_EQ(7u, c.getOptionalUIntAttribute("big", 7, 0, 10));
        EXPECT_EQ(2.5, c.getOptionalDoubleAttribute("s", 2.5, 0, 1));
        EXPECT_EQ(300, c.getOptionalUShortAttribute("u", 1, 0, 1000));

        EXPECT_TRUE(c.getRequiredBooleanAttribute("t"));
        EXPECT_FALSE(c.getRequiredBooleanAttribute("no"));
        EXPECT_TRUE(c.getOptionalBooleanAttribute("absent", true));
        // Boolean values are case-sensitive: 1 and no are read, while True and YES throw a message
        // without the line prefix.
        EXPECT_EQ("parseEnumeration - Unexpected attribute value",
                  ErrorOf([&] { c.getRequiredBooleanAttribute("T"); }));
        EXPECT_EQ("parseEnumeration - Unexpected attribute value",
                  ErrorOf([&] { c.getOptionalBooleanAttribute("Y", false); }));
        // Unlike the numeric readers, a missing boolean or string gets no type word in its
        // message.
        EXPECT_EQ(std::string(kLine) + "Missing required attribute 'b' in node node.",
                  ErrorOf([&] { c.getRequiredBooleanAttribute("b"); }));
        EXPECT_EQ(std::string(kLine) + "Missing required attribute 'b' in node node.",
                  ErrorOf([&] { c.getRequiredStringAttribute("b"); }));
        EXPECT_STREQ("text", c.getRequiredStringAttribute("s"));
        EXPECT_EQ(nullptr, c.getOptionalStringAttribute("absent", nullptr));
        const EnumeratedAttribute table[] = {{"text", 4}, {"other", 9}};
        EXPECT_EQ(4, c.internal_getRequiredEnumerationAttribute("s", table, 2));
        EXPECT_EQ(3, c.internal_getOptionalEnumerationAttribute("absent", table, 2, 3));
        // With a table count of 0 no entry is searched, so even the matching text is refused.
        EXPECT_EQ("parseEnumeration - Unexpected attribute value",
                  ErrorOf([&] { c.internal_getOptionalEnumerationAttribute("s", table, 0, 3); }));
    });
}

TEST(XMLIteratorTest, Navigation)
{
    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    // With no text set, and with a document holding only a comment, parse() yields no cursor.
    EXPECT_FALSE(document->parse());
    document->setText("<!-- only a comment -->");
    EXPECT_FALSE(document->parse());
    ASSERT_TRUE(document->setText("<root>\n  <a/>text<b i='1'/><!-- c --><a/>\n  <b i='2'>inner</b>\n</root>"));
    AutoIObjectPtr<IXMLIterator> c = document->parse();
    ASSERT_TRUE(c);
    EXPECT_STREQ("root", c->getName());
    EXPECT_FALSE(c->hasParent());
    // At the root leave() fails and the cursor stays put.
    EXPECT_FALSE(c->leave());
    EXPECT_STREQ("root", c->getName());
    EXPECT_TRUE(c->hasChild("b"));
    EXPECT_FALSE(c->hasChild("z"));
    ASSERT_TRUE(c->enter());
    EXPECT_STREQ("a", c->getName());
    EXPECT_EQ(2, c->getCurrentLine());
    EXPECT_TRUE(c->hasNext("b"));
    EXPECT_FALSE(c->enter());
    ASSERT_TRUE(c->next("b"));
    EXPECT_EQ(1, c->getRequiredIntAttribute("i", 0, 9));
    ASSERT_TRUE(c->next("b"));
    EXPECT_EQ(2, c->getRequiredIntAttribute("i", 0, 9));
    EXPECT_EQ(3, c->getCurrentLine());
    EXPECT_TRUE(c->hasText());
    EXPECT_STREQ("inner", c->getText());
    EXPECT_FALSE(c->enter());  // only text inside
    // Failed moves leave the cursor where it was, as the attribute read after them shows.
    EXPECT_FALSE(c->next("b"));
    EXPECT_FALSE(c->next());
    EXPECT_EQ(2, c->getRequiredIntAttribute("i", 0, 9));
    EXPECT_TRUE(c->leave());
    ASSERT_TRUE(c->enter("b"));
    // After enter("b") lands on the first <b>, next() with no name skips the comment and stops at
    // the following <a>.
    EXPECT_TRUE(c->next());
    EXPECT_STREQ("a", c->getName());
    EXPECT_FALSE(c->hasText());
    // A document made from text has an empty base file name, and its directory reads the same.
    EXPECT_STREQ("", c->getBaseFileName());  // made from text
    EXPECT_STREQ(c->getBaseFileName(), c->getCurrentFileDir());
}

TEST(XMLIteratorTest, ArrayAttributesInEveryLocale)
{
    InEachLocale([](const std::string& locale) {
        OneNode n(
            "runs='   0   0 8 10' trail='1 2 3 ' three='64 80 120' one='64' bytes='7 300' "
            "floats='0.1 -2.5e1\t3' blank='  ' empty='' neg='-1' bad='1 x 2' frac='1.5' huge='99999999999'");
        IXMLIterator& c = *n.cursor;
        int four[4] = {0};
        // Leading and repeated blanks between numbers are skipped, so runs reads as 0 0 8 10.
        c.getRequiredFixedArrayAttribute("runs", four, 4, 0, 100);
        EXPECT_EQ(8, four[2]);
        EXPECT_EQ(10, four[3]);
        int three[4] = {0};
        // The trailing blank adds no element, so three values are counted.
        EXPECT_EQ(3u, c.getOptionalVariableArrayAttribute("trail", three, 4, 0, 9));

        int two[2] = {0};
        EXPECT_EQ(std::string(kLine) + "Array too long in attribute 'three' node node. Expected 2.",
                  ErrorOf([&] { c.getRequiredFixedArrayAttribute("three", two, 2, 0, 1000); }));
        // For a fixed reader, too few values is reported as a missing array, while too many is
        // reported as too long.
        EXPECT_EQ(std::string(kLine) + "gRFAA: Missing required array attribute 'one' in node node.",
                  ErrorOf([&] { c.getRequiredFixedArrayAttribute("one", two, 2, 0, 1000); }));
        // A capacity of 0 makes any value too long.
        EXPECT_EQ(std::string(kLine) + "Array too long in attribute 'one' node node. Expected 0.",
                  ErrorOf([&] { c.getOptionalVariableArrayAttribute("one", two, 0, 0, 1000); }));
        EXPECT_EQ(std::string(kLine) + "Invalid array size in attribute 'three' node node. Expected 4 found 3.",
                  ErrorOf([&] { c.getOptionalFixedArrayAttribute("three", four, 4, 0, 1000); }));
        unsigned char bytes[2] = {0};
        EXPECT_EQ(std::string(kLine) + "Array element 1 out of range in attribute 'bytes' node node.",
                  ErrorOf([&] { c.getRequiredVariableArrayAttribute("bytes", bytes, 2, 0, 255); }));
        // Elements before the out-of-range one are already written, so bytes[0] holds 7.
        EXPECT_EQ(7, bytes[0]);

        float floats[3] = {0};
        // A tab also separates tokens.
        EXPECT_EQ(3u, c.getRequiredVariableArrayAttribute("floats", floats, 3, -100.0f, 100.0f)) << locale;
        EXPECT_EQ(0.1f, floats[0]);
        EXPECT_EQ(-25.0f, floats[1]);
        // The bound is compared as a double: 0.1 read as a double is less than 0.1f widened (about
        // 0.10000000149), so element 0 fails.
        EXPECT_EQ(std::string(kLine) + "Array element 0 out of range in attribute 'floats' node node.",
                  ErrorOf([&] { c.getRequiredVariableArrayAttribute("floats", floats, 3, 0.1f, 1.0f); }))
            << "the double 0.1 lies below the float 0.1 widened";

        unsigned int u[1] = {0};
        // As with scalars, -1 read into an unsigned element wraps to 2^32 - 1.
        EXPECT_EQ(1u, c.getRequiredVariableArrayAttribute("neg", u, 1, 0u, 4294967295u));
        EXPECT_EQ(4294967295u, u[0]);

        // Absent, empty and blank attributes.
        int untouched[2] = {5, 5};
        // Empty and blank values count as absent. Optional readers return 0 or false, and required
        // ones, fixed as well as variable, report the gRVAA message.
        for (const char* name : {"absent", "blank", "empty"}) {
            EXPECT_EQ(0u, c.getOptionalVariableArrayAttribute(name, untouched, 2, 0, 9)) << name;
            EXPECT_FALSE(c.getOptionalFixedArrayAttribute(name, untouched, 2, 0, 9)) << name;
            EXPECT_EQ(std::string(kLine) + "gRVAA: Missing required array attribute '" + name + "' in node node.",
                      ErrorOf([&] { c.getRequiredVariableArrayAttribute(name, untouched, 2, 0, 9); }));
            EXPECT_EQ(std::string(kLine) + "gRVAA: Missing required array attribute '" + name + "' in node node.",
                      ErrorOf([&] { c.getRequiredFixedArrayAttribute(name, untouched, 2, 0, 9); }));
        }
        // untouched[0] keeps its 5, so none of the reads in the loop wrote to it.
        EXPECT_EQ(5, untouched[0]);

        // Tokens that are not numbers of the element's syntax.
        int ints[4];
        // Integer arrays refuse a non-number token, a fraction, and a value beyond the int range;
        // only the presence of an error is checked, not its text.
        for (const char* name : {"bad", "frac", "huge"})
            EXPECT_NE("", ErrorOf([&] { c.getRequiredVariableArrayAttribute(name, ints, 4, -1000, 1000); })) << name;
        double doubles[4];
        // The fraction that fails for int elements is read by a double array.
        EXPECT_EQ(1u, c.getRequiredVariableArrayAttribute("frac", doubles, 4, 0.0, 2.0));
        EXPECT_EQ(1.5, doubles[0]);
    });
}

}  // namespace
