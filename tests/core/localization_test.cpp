/*
 * Tests the Localization key-value store: parsing its ini-like text, failures on unknown keys and
 * malformed lines, updates from text, tables and files, and filling placeholders from arguments.
 * Each test builds its own Localization and checks it only through GetString, ContainsKey and the
 * codes and messages of thrown exceptions.
 */
#include "core/Exceptions.h"
#include "core/FileUtil.h"
#include "core/Localization.h"

#include "test_util.h"

#include <gtest/gtest.h>

namespace {

using Quelix::Localization;
using Quelix::LocalizationArgument;

Quelix::ByteVector Bytes(const std::string& text) { return Quelix::ByteVector(text.begin(), text.end()); }

TEST(LocalizationTest, TextFormat)
{
    // The text opens with a UTF-8 byte-order mark and mixes CRLF and LF endings. Inner runs of
    // blanks in a value are kept, while surrounding blanks and a trailing "# note" are dropped.
    // The section "[sub.]" still yields keys such as "sub.x", with a single dot.
    Localization l(
        Bytes("\xEF\xBB\xBF"
              "plain = value with  blanks   # a note\r\n"
              "\t key\t=\tv\n"
              "two = a=b\n"
              "empty =\n"
              "# only a comment\n"
              "\n"
              "[menu]\n"
              "title = Menu\n"
              "[sub.]\n"
              "x = 1\n"
              "dup = first\n"
              "dup = second\n"));
    EXPECT_EQ("value with  blanks", l.GetString("plain"));
    EXPECT_EQ("v", l.GetString("key"));
    EXPECT_EQ("a=b", l.GetString("two"));
    EXPECT_EQ("", l.GetString("empty"));
    EXPECT_EQ("Menu", l.GetString("menu.title"));
    EXPECT_EQ("1", l.GetString("sub.x"));
    // A key repeated within one text keeps its last value.
    EXPECT_EQ("second", l.GetString("sub.dup"));
    // Keys below a section exist only under the section prefix, so the bare "title" is absent.
    EXPECT_FALSE(l.ContainsKey("title"));

    try {
        l.GetString("nothing");
        ADD_FAILURE();
    } catch (const Quelix::Exception& e) {
        // An unknown key throws code 5, and a line without '=' throws code 6.
        EXPECT_EQ(5, e.code);
        EXPECT_EQ("Could not find key: \"nothing\" in localization.", e.message);
    }
    try {
        // The second line has no '=', so the whole text is rejected. The message quotes that line
        // without its trailing "# note".
        l.Update(Bytes("new = 1\nno equals sign here # note\n"));
        ADD_FAILURE();
    } catch (const Quelix::Exception& e) {
        EXPECT_EQ(6, e.code);
        EXPECT_NE(std::string::npos, e.message.find("'no equals sign here'")) << e.message;
    }
    EXPECT_FALSE(l.ContainsKey("new"));  // nothing of a failed text is stored

    // A bad line holding the parser's own "%...%" tokens is quoted as it is
    // (the parser's message substitution never ended on such a line).
    for (const std::string line : {"%invalid_line% x", "a %prefix% b", "%canonical_option%%%"}) {
        try {
            Localization hostile(Bytes("key = v\n" + line + "\n"));
            ADD_FAILURE() << line;
        } catch (const Quelix::Exception& e) {
            EXPECT_EQ(6, e.code);
            EXPECT_NE(std::string::npos, e.message.find("'" + line + "'")) << e.message;
        }
    }

    // A text update merges into the table: "plain" changes and "two" stays. A Table update
    // replaces the whole table.
    l.Update(Bytes("plain = changed\n"));
    EXPECT_EQ("changed", l.GetString("plain"));
    EXPECT_TRUE(l.ContainsKey("two"));
    l.Update(Localization::Table{{"only", "this"}});
    EXPECT_FALSE(l.ContainsKey("two"));
}

TEST(LocalizationTest, Placeholders)
{
    // "{n}" takes the n-th positional argument and "{name}" a named one. A placeholder with no
    // matching argument stays as written.
    Localization l(Localization::Table{{"of", "{0} of {1}"},
                                       {"twice", "{0} and {0}"},
                                       {"greet", "Hi {user}, {0}"},
                                       {"inner", "IN{0}"},
                                       {"num", "{0}|{1}|{2}|{3}"}});
    EXPECT_EQ("3 of x", l.GetString("of", 3, std::string("x")));
    EXPECT_EQ("3 of {1}", l.GetString("of", 3));
    EXPECT_EQ("a of b", l.GetString("of", "a", "b"));  // plain string literals are texts
    EXPECT_EQ("7 and 7", l.GetString("twice", 7));
    // A std::string argument that names a key is replaced by that key's text, which is not
    // expanded again. An unknown one, like "x", goes in as given, and an empty one leaves its
    // placeholder.
    EXPECT_EQ("IN{0} of plain", l.GetString("of", std::string("inner"), std::string("plain")));
    EXPECT_EQ("{0} of y", l.GetString("of", std::string(), std::string("y")));
    std::map<std::string, Quelix::LocalizationValue> names{{"user", std::string("guest")}};
    EXPECT_EQ("Hi guest, {0}", l.GetString("greet", names));
    // Numbers print like "%g": 0.00001 becomes "1e-05" and an int prints as an integer.
    EXPECT_EQ("0.1|1e-05|2|-4", l.GetString("num", 0.1, 0.00001, 2.0, -4));
    // 1234567 has seven significant digits, one more than "%g" shows, so it prints as
    // "1.23457e+06".
    EXPECT_EQ("1.23457e+06|{1}|{2}|{3}", l.GetString("num", std::vector<LocalizationArgument>{1234567.0}));
    std::vector<LocalizationArgument> many(12, LocalizationArgument(1));
    // Of twelve arguments, only the first four have placeholders, and the rest are ignored.
    EXPECT_EQ("1|1|1|1", l.GetString("num", many));
    // The decimal point stays '.' whatever the current locale.
    InEachLocale([&](const std::string& locale) { EXPECT_EQ("0.5|{1}|{2}|{3}", l.GetString("num", 0.5)) << locale; });
}

TEST(LocalizationTest, Files)
{
    TempDir dir;
    Quelix::WriteTextFile(dir / "texts.ini", "a = 1\n");
    Localization l(dir / "texts.ini");
    EXPECT_EQ("1", l.GetString("a"));
    Quelix::WriteTextFile(dir / "empty.ini", "");
    // An empty file adds nothing and removes nothing, so "a" keeps its value.
    l.Update(dir / "empty.ini");
    EXPECT_EQ("1", l.GetString("a"));
    Localization empty(dir / "empty.ini");
    EXPECT_FALSE(empty.ContainsKey("a"));
    // A missing file throws instead of giving an empty table.
    EXPECT_THROW(Localization(dir / "missing.ini"), Quelix::Exception);
}

}  // namespace
