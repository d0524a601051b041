#include "core/FileUtil.h"
#include "core/XMLDocument.h"

#include "Rijndael.h"
#include "SmallStack.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Saved(XMLDocument& document, const TempDir& dir)
{
    const std::string path = dir / "saved.xml";
    EXPECT_TRUE(document.saveFile(path.c_str()));
    return Quelix::ReadTextFile(path);
}

// One element printed alone in a document.
std::string Printed(AutoIObjectPtr<XMLElement> element)
{
    TempDir dir;
    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    document->insertChild(element);
    return Saved(*document, dir);
}

TEST(XMLElementTest, AttributeTextInEveryLocale)
{
    InEachLocale([](const std::string& locale) {
        EXPECT_EQ("<dummy />\n", Printed(AutoIObjectPtr<XMLElement>(XMLElement::create())));

        AutoIObjectPtr<XMLElement> e = CreateXMLElement("e");
        e->setAttribute("b", true);
        e->setAttribute("d", 0.5);
        e->setAttribute("f", 0.1f);
        e->setAttribute("tiny", 0.0000001);
        e->setAttribute("uc", static_cast<unsigned char>(200));
        e->setAttribute("sc", static_cast<signed char>(-5));
        e->setAttribute("u", 2147483647u);
        e->setAttribute("s", "x<&\"y");
        e->setAttribute("b", false);  // keeps its first position
        const double darr[] = {0.123456, 10.0};
        e->setFixedArrayAttribute("da", darr, 2, 3);
        e->setFixedArrayAttribute("one", darr, 1, 3);
        const bool barr[] = {true, false, true};
        e->setFixedArrayAttribute("ba", barr, 3, 6);
        const unsigned char ucarr[] = {0, 255};
        e->setFixedArrayAttribute("ua", ucarr, 2, 6);
        const char carr[] = {-128, 127};
        e->setFixedArrayAttribute("ca", carr, 2, 6);
        const float farr[] = {0.00001f, 1234567.0f};
        e->setFixedArrayAttribute("fa", farr, 2, 6);
        const int iarr[] = {1};
        e->setFixedArrayAttribute("empty", iarr, 0, 6);
        EXPECT_EQ(
            "<e b=\"false\" d=\"0.500000\" f=\"0.100000\" tiny=\"0.000000\" uc=\"200\" sc=\"-5\" "
            "u=\"2147483647\" s='x&lt;&amp;&quot;y' da=\"0.123 10\" one=\"0.123\" ba=\"1 0 1\" ua=\"0 255\" "
            "ca=\"-128 127\" fa=\"1e-05 1.23457e+06\" empty=\"\" />\n",
            Printed(e))
            << locale;
    });
    AutoIObjectPtr<XMLElement> e = CreateXMLElement("big");
    EXPECT_EXIT(e->setAttribute("n", 2147483648u), ::testing::ExitedWithCode(1),
                "Attribute 'n' out of range - expected \\[0, 2147483647\\], found 2147483648 in node big.");
    AutoIObjectPtr<XMLElement> none;
    EXPECT_EXIT(e->insertChild(none), ::testing::ExitedWithCode(1), "Invalid null pointer dereferentiation");
}

TEST(XMLDocumentTest, BuiltDocumentSurvivesSaveReparseAndXmllint)
{
    TempDir dir;
    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    document->insertComment(" model ");
    AutoIObjectPtr<XMLElement> root = CreateXMLElement("model");
    root->setAttribute("version", 3);
    root->setAttribute("scale", 1.25);
    for (int i = 0; i < 3; ++i) {
        AutoIObjectPtr<XMLElement> child = CreateXMLElement("point");
        child->setAttribute("index", i);
        const float xy[] = {i * 0.5f, -i * 1.5f};
        child->setFixedArrayAttribute("xy", xy, 2, 6);
        if (i == 1) child->insertText("a & b");
        if (i == 2) child->insertComment(" last ");
        root->insertChild(child);
        EXPECT_FALSE(child);  // handed over
    }
    document->insertChild(root);
    document->insertChild(CreateXMLElement("second"));

    const std::string path = dir / "model.xml";
    ASSERT_TRUE(document->saveFile(path.c_str()));
    EXPECT_EQ(
        "<!-- model -->\n"
        "<model version=\"3\" scale=\"1.250000\">\n"
        "    <point index=\"0\" xy=\"0 0\" />\n"
        "    <point index=\"1\" xy=\"0.5 -1.5\">a &amp; b</point>\n"
        "    <point index=\"2\" xy=\"1 -3\">\n"
        "        <!-- last -->\n"
        "    </point>\n"
        "</model>\n"
        "<second />\n",
        Quelix::ReadTextFile(path));

    // xmllint wants one root: check the model element alone as well.
    ScopedIObjectPtr<XMLDocument> single(XMLDocument::create());
    ScopedIObjectPtr<XMLDocument> reread(XMLDocument::create());
    ASSERT_TRUE(reread->setFileName(path.c_str()));
    AutoIObjectPtr<IXMLIterator> c = reread->parse();
    ASSERT_TRUE(c);
    EXPECT_STREQ(path.c_str(), c->getBaseFileName());
    EXPECT_EQ(3, c->getRequiredIntAttribute("version", 0, 9));
    EXPECT_EQ(1.25, c->getRequiredDoubleAttribute("scale", 0, 9));
    single->insertChild(CreateXMLElement(*c, true));
    const std::string singlePath = dir / "single.xml";
    ASSERT_TRUE(single->saveFile(singlePath.c_str()));
    EXPECT_EQ(0, std::system(("xmllint --noout '" + singlePath + "'").c_str()));

    ASSERT_TRUE(c->enter("point"));
    ASSERT_TRUE(c->next());
    float xy[2];
    c->getRequiredFixedArrayAttribute("xy", xy, 2, -10.0f, 10.0f);
    EXPECT_EQ(-1.5f, xy[1]);
    EXPECT_STREQ("a & b", c->getText());
    c->leave();
    AutoIObjectPtr<XMLElement> shallow = CreateXMLElement(*c, false);
    EXPECT_EQ("<model version=\"3\" scale=\"1.250000\" />\n", Printed(shallow));
    ASSERT_TRUE(c->next());
    EXPECT_STREQ("second", c->getName());
}

TEST(XMLDocumentTest, CopiesAreDeepAndIndependent)
{
    AutoIObjectPtr<XMLElement> a = CreateXMLElement("a");
    a->insertChild(CreateXMLElement("child"));
    a->setAttribute("k", 1);
    ScopedIObjectPtr<XMLElement> copy(a->clone());
    a->setName("changed");
    a->setAttribute("k", 2);
    AutoIObjectPtr<XMLElement> assigned = CreateXMLElement("other");
    assigned->setAttribute("gone", 1);
    *assigned = *copy;
    *assigned = *assigned;
    EXPECT_EQ("<a k=\"1\">\n    <child />\n</a>\n", Printed(assigned));
    AutoIObjectPtr<IXMLIterator> c = a->getXMLIterator();
    EXPECT_STREQ("changed", c->getName());
    EXPECT_EQ(nullptr, c->getBaseFileName());  // belongs to no document
    EXPECT_TRUE(c->enter());
}

TEST(XMLDocumentTest, LoadingFailures)
{
    TempDir dir;
    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    EXPECT_FALSE(document->setFileName((dir / "missing.xml").c_str()));
    EXPECT_FALSE(document->parse());
    Quelix::WriteTextFile(dir / "broken.xml", "<a><b></a>");
    EXPECT_FALSE(document->setFileName((dir / "broken.xml").c_str()));
    EXPECT_FALSE(document->setText("<a"));
    EXPECT_FALSE(document->saveFile((dir / "no/such/dir.xml").c_str()));
    ScopedIObjectPtr<XMLDocument> full(XMLDocument::create());
    full->insertChild(CreateXMLElement("x"));
    EXPECT_FALSE(full->saveFile("/dev/full"));  // a failed write is a failure
}

TEST(XMLDocumentTest, TextEndingInsideAUtf8SequenceIsNotReadPast)
{
    // Each text ends in a UTF-8 lead byte; readable bytes that would close the
    // element follow its terminator. The parser must see only the text (an
    // unclosed element), never what lies beyond it.
    const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    for (const std::string& head : {declared + "<a>", std::string("\xEF\xBB\xBF<a>"), declared + "<a x='"}) {
        for (char lead : {'\xC3', '\xE2', '\xF0'}) {
            std::string buffer = head + lead;
            buffer += '\0';
            buffer += "xyz'></a><b/>";
            ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
            EXPECT_FALSE(document->setText(buffer.c_str())) << head << int(static_cast<unsigned char>(lead));

            TempDir dir;
            Quelix::WriteFile(dir / "cut.xml", reinterpret_cast<const unsigned char*>(buffer.data()), head.size() + 1);
            ScopedIObjectPtr<XMLDocument> fromFile(XMLDocument::create());
            EXPECT_FALSE(fromFile->setFileName((dir / "cut.xml").c_str())) << head;
        }
    }
    // Complete sequences still parse, in text and in files with CR LF line ends.
    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    EXPECT_TRUE(document->setText((declared + "<a v=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"/>").c_str()));
    AutoIObjectPtr<IXMLIterator> c = document->parse();
    ASSERT_TRUE(c);
    EXPECT_STREQ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", c->getRequiredStringAttribute("v"));
    TempDir dir;
    Quelix::WriteTextFile(dir / "crlf.xml", "<a>\r\n<b k=\"1\"/>\r\n</a>\r\n");
    ScopedIObjectPtr<XMLDocument> fromFile(XMLDocument::create());
    ASSERT_TRUE(fromFile->setFileName((dir / "crlf.xml").c_str()));
    AutoIObjectPtr<IXMLIterator> f = fromFile->parse();
    ASSERT_TRUE(f);
    EXPECT_STREQ((dir / "crlf.xml").c_str(), f->getBaseFileName());
    ASSERT_TRUE(f->enter("b"));
    EXPECT_EQ(1, f->getRequiredIntAttribute("k", 0, 9));
}

std::string Repeated(const std::string& piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// How deep the elements TinyXML itself builds from `text` nest: the depth its
// recursion reached, since it links every element it began, also when it stops
// with an error. Run on the test's own (large) stack, for texts of a few
// thousand levels at most.
size_t TinyXmlDepth(const std::string& text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.resize(copy.size() + 8, 0);
    TiXmlDocument document;
    document.Parse(copy.data(), nullptr, TIXML_DEFAULT_ENCODING);
    size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, size_t>> stack = {{&document, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        for (const TiXmlElement* child = node->FirstChildElement(); child; child = child->NextSiblingElement())
            stack.emplace_back(child, depth + 1);
    }
    return deepest;
}

// Elements nest at most 64 levels: a deeper text is refused before TinyXML, which
// recurses once per level, reads it, also on a thread of 128 KiB of stack (about
// 534 levels ran such a stack out). The count follows TinyXML's own reading, so
// that nothing hides a level from it: entities, multi-byte characters, comments,
// CDATA sections, quoted attribute values and unknown tags.
TEST(XMLDocumentTest, ElementNestingIsBoundedOnASmallStack)
{
    EXPECT_EQ(XMLDocument::kMaxElementDepth, 64u);
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    const struct {
        const char* what;
        std::string text;
        bool parses;
    } cases[] = {
        {"64 levels", Repeated("<a>", 64) + Repeated("</a>", 64), true},
        {"65 levels", Repeated("<a>", 65) + Repeated("</a>", 65), false},
        {"534 levels", Repeated("<a>", 534) + Repeated("</a>", 534), false},
        {"100,000 open elements", Repeated("<a x='1'>", 100000), false},
        {"siblings", "<r>" + Repeated("<a><b/></a>", 5000) + "</r>", true},
        // An entity "&#x...;" runs to the next ';' whatever stands between: the end
        // tags inside it are text, so every <a> opens a level.
        {"end tags inside entities", Repeated("<a>&#x</a>x41;", 100), false},
        {"end tags inside decimal entities", Repeated("<a>&#</a>#65;", 100), false},
        // A UTF-8 lead byte takes the next three bytes with it once the declaration
        // says UTF-8 (not in a Latin-1 text, where they are siblings).
        {"end tags inside UTF-8 sequences", utf8 + "<r>" + Repeated("<a>\xF0</a>", 100), false},
        {"the same in Latin-1", latin1 + "<r>" + Repeated("<a>\xF0</a>", 100) + "</r>", true},
        {"byte-order mark", "\xEF\xBB\xBF<r>" + Repeated("<a>\xF0</a>", 100), false},
        {"end tags in attribute values", Repeated("<a v='</a>'>", 100), false},
        {"end tags in comments and CDATA", Repeated("<a><!--</a>--><![CDATA[</a>]]>", 100), false},
        {"tags in an unknown tag", "<r>" + Repeated("<!x <a>>", 1000) + "</r>", true},
        {"a declaration's quoted values", Repeated("<a><?xml version='</a>'?>", 100), false},
    };
    for (const auto& c : cases) {
        bool parsed = !c.parses;
        ASSERT_TRUE(LumivexTest::RunOnStack(LumivexTest::kSmallStack, [&] {
            ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
            parsed = document->setText(c.text.c_str());
        })) << c.what;
        EXPECT_EQ(parsed, c.parses) << c.what;
        // What TinyXML itself makes of the text agrees (where its recursion fits
        // the test's own stack).
        if (c.text.size() < 100000) {
            EXPECT_EQ(TinyXmlDepth(c.text) > XMLDocument::kMaxElementDepth, !c.parses) << c.what;
        }
    }
}

// Random nests of elements with, between them, the pieces that change how
// TinyXML reads what follows (entities, multi-byte characters, comments, CDATA,
// declarations, unknown tags, quoted values) and now and then a stray character:
// whenever TinyXML would nest its elements deeper than the bound, the text is
// refused, and a text TinyXML reads without error within it still parses.
TEST(XMLDocumentTest, NestingCountAgreesWithTinyXml)
{
    // Texts read as UTF-8 (a declaration saying so or none, a byte-order mark) and
    // byte by byte (no declaration, or Latin-1), each with pieces it reads whole.
    const std::vector<std::string> utf8Heads = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xEF\xBB\xBF",
                                                "<?xml version='1.0'?>"};
    const std::vector<std::string> byteHeads = {"", "<?xml version='1.0' encoding='latin1'?>"};
    const std::vector<std::string> common = {
        "&#x</a>x41;",
        "&#x41;",
        "&#</a>#65;",
        "&amp;",
        "\xC3\xA9",
        "<!--</a>-->",
        "<![CDATA[</a>]]>",
        "<!x </a>>",
        "<?xml version='</a>'?>",
        "<?pi </a>?>",
        "<b v='</a>'/>",
        "<b v=\"</a>\" w='&#x</a>x41;'/>",
        "text",
        " ",
        "<b/>",
        "<!DOCTYPE a>",
    };
    const std::vector<std::string> utf8Only = {"\xF0</a>", "\xE2</a"};  // the lead byte takes "</a" along
    const std::vector<std::string> byteOnly = {"<b v='\xF0'/>"};        // in UTF-8 it takes the quote
    const std::string stray = "<>&'\"/;#x\xF0";
    std::mt19937 random(62);
    int deep = 0, shallow = 0;
    for (int round = 0; round < 1500; ++round) {
        const bool utf8 = random() % 2;
        const std::vector<std::string>& heads = utf8 ? utf8Heads : byteHeads;
        std::vector<std::string> pieces = common;
        for (const std::string& piece : utf8 ? utf8Only : byteOnly) pieces.push_back(piece);
        std::string text = heads[random() % heads.size()] + "<r>";
        std::vector<std::string> open = {"r"};
        const int steps = 100 + static_cast<int>(random() % 300);
        for (int i = 0; i < steps; ++i) {
            const unsigned r = random() % 100;
            if (r < 40) {
                text += r % 3 ? "<a>" : "<a k='v'>";
                open.push_back("a");
            } else if (r < 60 && open.size() > 1) {
                text += "</" + open.back() + ">";
                open.pop_back();
            } else if (r < 99 || round % 4) {
                text += pieces[random() % pieces.size()];
            } else {
                text += stray[random() % stray.size()];
            }
        }
        if (round % 2) {
            while (!open.empty()) {
                text += "</" + open.back() + ">";
                open.pop_back();
            }
        }
        ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
        const bool parsed = document->setText(text.c_str());
        const size_t depth = TinyXmlDepth(text);
        if (depth > XMLDocument::kMaxElementDepth) {
            ++deep;
            EXPECT_FALSE(parsed) << "TinyXML nests " << depth << " levels: " << text;
            continue;
        }
        TiXmlDocument plain;
        plain.Parse(text.c_str());
        if (!plain.Error()) {
            ++shallow;
            EXPECT_TRUE(parsed) << text;
        }
    }
    // Both sides of the bound are met.
    EXPECT_GT(deep, 100);
    EXPECT_GT(shallow, 100);
}

// Encrypts text as the configuration tools do: zero-filled to whole blocks,
// Rijndael CBC with an all-zero initial chain.
std::vector<unsigned char> Encrypt(const std::string& text, const std::vector<unsigned char>& key, int block)
{
    std::vector<unsigned char> data(text.begin(), text.end());
    data.resize((data.size() + block - 1) / block * block, 0);
    std::vector<char> chain(block, 0);
    CRijndael cipher;
    cipher.MakeKey(reinterpret_cast<const char*>(key.data()), chain.data(), int(key.size()), block);
    cipher.Encrypt(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(data.data()), data.size(),
                   CRijndael::CBC);
    return data;
}

TEST(XMLDocumentTest, EncryptedTextAndFiles)
{
    TempDir dir;
    const std::string xml = "<cfg a=\"1\"><item v=\"2.5\"/></cfg>";
    for (int keyLength : {16, 24, 32}) {
        for (int block : {16, 24, 32}) {
            std::vector<unsigned char> key(keyLength);
            for (int i = 0; i < keyLength; ++i) key[i] = static_cast<unsigned char>(i * 7 + block);
            std::vector<unsigned char> data = Encrypt(xml, key, block);
            ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
            document->setEncryptedText(data.data(), int(data.size()), key.data(), keyLength, block);
            AutoIObjectPtr<IXMLIterator> c = document->parse();
            ASSERT_TRUE(c) << keyLength << "/" << block;
            EXPECT_EQ(1, c->getRequiredIntAttribute("a", 0, 9));

            // The file form pads a short last block with zeros itself.
            const std::string path = dir / "cfg.bin";
            Quelix::WriteFile(path, data.data(), data.size());
            ScopedIObjectPtr<XMLDocument> fromFile(XMLDocument::create());
            ASSERT_TRUE(fromFile->setEncryptedFileName(path.c_str(), key.data(), keyLength, block));
            ASSERT_TRUE(fromFile->parse());
        }
    }

    // A file whose length is not a whole number of blocks: the missing bytes are zeros.
    std::vector<unsigned char> key(32, 3);
    std::vector<unsigned char> data = Encrypt(xml, key, 32);
    const std::string shortPath = dir / "short.bin";
    Quelix::WriteFile(shortPath, data.data(), data.size() - 5);
    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    EXPECT_TRUE(document->setEncryptedFileName(shortPath.c_str(), key.data(), 32, 32));

    // Failures: missing file, argument errors, wrong key.
    ScopedIObjectPtr<XMLDocument> empty(XMLDocument::create());
    EXPECT_FALSE(empty->setEncryptedFileName((dir / "missing").c_str(), key.data(), 32, 32));
    EXPECT_FALSE(empty->parse());
    auto message = [&](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const MiscException& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ("Empty key", message([&] { empty->setEncryptedText(data.data(), 32, nullptr, 32, 32); }));
    EXPECT_EQ("Incorrect key length", message([&] { empty->setEncryptedText(data.data(), 32, key.data(), 20, 32); }));
    EXPECT_EQ("Incorrect block length", message([&] { empty->setEncryptedText(data.data(), 32, key.data(), 32, 8); }));
    EXPECT_EQ("Data not multiple of Block Size",
              message([&] { empty->setEncryptedText(data.data(), 40, key.data(), 32, 32); }));
    EXPECT_EQ("Data not multiple of Block Size",
              message([&] { empty->setEncryptedText(data.data(), -32, key.data(), 32, 32); }));
    Quelix::WriteTextFile(dir / "zero.bin", "");
    EXPECT_EQ("Data not multiple of Block Size",
              message([&] { empty->setEncryptedFileName((dir / "zero.bin").c_str(), key.data(), 32, 32); }));
    EXPECT_FALSE(empty->parse());
    std::vector<unsigned char> wrong(32, 4);
    empty->setEncryptedText(data.data(), int(data.size()), wrong.data(), 32, 32);
    EXPECT_FALSE(empty->parse());
}

}  // namespace
