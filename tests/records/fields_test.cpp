/*
 * Tests the record field classes, which write values as bytes, read them back and map them to and
 * from JSON, together with the error list and the record utility functions. Three helpers each
 * drive one direction: EncodeField runs Encode against a fresh writer whose context carries the
 * error list, DecodeField points a decode context at a reader over the given bytes, and FieldJson
 * runs EncodeJson into an empty object. Results are checked as hex strings, as codes and messages
 * in an ErrorManager, or as exceptions when input runs short. The utility tests cover JSON member
 * checks, format identifiers, value limits, date and time text, and file reading.
 */
#include "records/DataField.h"
#include "records/RecordUtil.h"
#include "records/StringFixed.h"

#include "records_test_util.h"

#include <cstdlib>
#include <fstream>

using namespace biometric_objects;
using records_test::Bytes;
using records_test::Hex;
using records_test::ParseJson;
using records_test::ToHex;

namespace {

// Encodes one field into a new writer and returns a copy of what it wrote; problems found while
// encoding go to `errors` rather than stopping the encode.
Bytes EncodeField(IDataField& field, ErrorManager* errors)
{
    BinaryDataWriter writer;
    EncodeContext context;
    context.error_manager = errors;
    field.Encode(&writer, &context);
    return *writer.output();
}

// A template, so it takes any field type with a Decode(DecodeContext*) method; when `errors` is
// left out, the reader gets a null error manager.
template <class F> void DecodeField(F& field, const Bytes& bytes, ErrorManager* errors = nullptr)
{
    BinaryDataReader reader(bytes);
    reader.set_error_manager(errors);
    DecodeContext context;
    context.reader = &reader;
    field.Decode(&context);
}

// The `descriptions` flag decides whether a coded value is written as its code-table text or as
// the plain number (see DescriptionsBothWays).
Json::Value FieldJson(IDataField& field, bool descriptions)
{
    Json::Value out(Json::objectValue);
    EncodeJsonContext context;
    context.encode_descriptions = descriptions;
    field.EncodeJson(&out, &context);
    return out;
}

}  // namespace

TEST(IntegerFieldTest, EncodesDecodesAndWritesJson)
{
    // Two bytes hold at most 65535, which is written most significant byte first as FF FF.
    UIntFixed wide("w", 2);
    wide.DecodeJson(ParseJson(R"({"w": 65535})"));
    ErrorManager errors;
    EXPECT_EQ("FF FF", ToHex(EncodeField(wide, &errors)));
    EXPECT_EQ(65535, FieldJson(wide, false)["w"].asInt());

    UIntFixed four("v", 4);
    DecodeField(four, Hex("FF FF FF FF"));
    EXPECT_EQ(4294967295LL, four.value);
    EXPECT_EQ(-1, FieldJson(four, false)["v"].asInt());  // low 32 bits, signed

    IntFixed angle("a", 2);
    // Read as signed 16-bit: 0xFF38 is 65336, and 65336 - 65536 = -200, so the two bytes are taken
    // as two's complement, high byte first.
    DecodeField(angle, Hex("FF 38"));
    EXPECT_EQ(-200, angle.value);
    // Only the first encode was given this error list, so this checks that 65535 fits a two-byte
    // field without an error.
    EXPECT_TRUE(errors.empty());
}

TEST(IntegerFieldTest, DescriptionsBothWays)
{
    // Maps each stored number to its text, and the field uses it in both directions.
    const CodeTable genders{{0, "Unspecified"}, {1, "Male"}, {2, "Female"}};
    UIntFixed gender("gender", 1, genders);
    struct Case {
        const char* json;
        bool has_value;
        long long value;
    } cases[] = {
        {R"({"gender": "Female"})", true, 2},
        {R"({"gender": 2})", true, 2},
        {R"({"gender": "female"})", false, 0},
        {R"({"gender": -1})", false, 0},
        {R"({"gender": 4294967296})", false, 0},
        {R"({"gender": 1.5})", false, 0},
        {R"({"gender": [1]})", false, 0},
        {R"({})", false, 0},
        {R"([1])", false, 0},
    };
    // The same field is reused for every case, so each rejected input must also set the value back
    // to 0. Text must match exactly ("female" fails), a negative number is refused by the unsigned
    // field, and so are values out of range, fractions, arrays, a missing member and a root that
    // is not an object.
    for (const Case& c : cases) {
        gender.DecodeJson(ParseJson(c.json));
        EXPECT_EQ(c.has_value, gender.has_value) << c.json;
        EXPECT_EQ(c.value, gender.value) << c.json;
    }
    // A signed field takes -1 where the unsigned gender field above rejects it.
    IntFixed signed_field("s", 1);
    signed_field.DecodeJson(ParseJson(R"({"s": -1})"));
    EXPECT_TRUE(signed_field.has_value);
    EXPECT_EQ(-1, signed_field.value);

    // has_value is still false from the last case, yet EncodeJson writes the member anyway.
    gender.value = 2;
    EXPECT_EQ("Female", FieldJson(gender, true)["gender"].asString());
    EXPECT_EQ(2, FieldJson(gender, false)["gender"].asInt());
    // 9 has no entry in the code table, so even with descriptions on, the number is written.
    gender.value = 9;
    EXPECT_EQ(9, FieldJson(gender, true)["gender"].asInt());
    // With in_json cleared, the member is left out entirely.
    gender.in_json = false;
    EXPECT_FALSE(FieldJson(gender, true).isMember("gender"));
}

// Blocks are copied field by field: a copy's optional values and code table
// are its own to change, though the table itself is shared, not copied.
TEST(IntegerFieldTest, CopiesAreFieldsOfTheirOwn)
{
    UIntFixed a("code", 1, CodeTable{{0, "zero"}, {1, "one"}});
    a.expected_value = 5;
    a.default_value = 6;
    a.description = "about";
    UIntFixed b = a;
    EXPECT_EQ(&*a.allowed_values, &*b.allowed_values);
    b.expected_value = 7;
    b.default_value.reset();
    b.description = "";
    // Assigning a new table to b replaces only b's table; a keeps its two entries.
    b.allowed_values = CodeTable{{2, "two"}};
    EXPECT_EQ(5, *a.expected_value);
    EXPECT_EQ(6, *a.default_value);
    EXPECT_EQ("about", a.description.str());
    EXPECT_EQ(2u, a.allowed_values->size());
    EXPECT_EQ(7, *b.expected_value);
    EXPECT_FALSE(b.default_value);
    EXPECT_TRUE(b.description.empty());
    EXPECT_EQ("two", b.allowed_values->at(2));
}

TEST(IntegerFieldTest, MissingValueIsReportedAndStillWritten)
{
    // With no value and no default, the encoder still writes two zero bytes, but it records a
    // "required" error whose detail is the field name.
    UIntFixed field("quality", 2);
    ErrorManager errors;
    EXPECT_EQ("00 00", ToHex(EncodeField(field, &errors)));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1011, errors.errors()[0].code);
    EXPECT_EQ("Value 'quality' is required", errors.errors()[0].message);
    EXPECT_EQ("quality", errors.errors()[0].detail);

    // A default fills the missing value without any error, so 7 is written as 00 07.
    field.default_value = 7;
    ErrorManager none;
    EXPECT_EQ("00 07", ToHex(EncodeField(field, &none)));
    EXPECT_TRUE(none.empty());

    Json::Value meta;
    field.GetMetadata(&meta);
    // maxValue is derived from the size: two bytes give 65535.
    EXPECT_EQ(65535, meta["quality"]["maxValue"].asInt64());
    EXPECT_EQ(2, meta["quality"]["size"].asInt64());
}

TEST(BooleanBitTest, EightBitsMakeOneByteMostSignificantFirst)
{
    BinaryDataWriter writer;
    EncodeContext context;
    // All eight bits go to one writer, so they pack into a single byte. Bits 0 and 7 are set,
    // first bit highest: 1000 0001 = 0x81.
    for (int i = 0; i < 8; ++i) {
        BooleanBit bit("b");
        bit.value = i == 0 || i == 7;
        bit.Encode(&writer, &context);
    }
    EXPECT_EQ("81", ToHex(*writer.output()));
}

TEST(StringFixedTest, ExpectedValueOnBothSides)
{
    // The explicit length keeps the trailing NUL, which a plain literal would drop.
    const std::string fac("FAC\0", 4);
    StringFixed field("formatIdentifier", 4);
    // Only an expected value is set, so the encoder writes it and also stores it as the field's
    // value.
    field.expected_value = fac;
    ErrorManager errors;
    EXPECT_EQ("46 41 43 00", ToHex(EncodeField(field, &errors)));
    EXPECT_EQ(fac, field.value);
    EXPECT_TRUE(errors.empty());

    // Reading different bytes is not an exception: a 1001 entry names both values, and its context
    // gives the offset after the four bytes were read.
    DecodeField(field, Hex("46 49 52 00"), &errors);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1001, errors.errors()[0].code);
    // The length 32 is passed because the message contains NUL characters.
    EXPECT_EQ(std::string("Value is 'FIR\0', expected 'FAC\0'", 32), errors.errors()[0].message);
    EXPECT_EQ("Offset: 4", errors.errors()[0].context);
}

TEST(StringFixedTest, ChecksAndPadding)
{
    struct Case {
        const char* what;
        std::function<void(StringFixed&)> set;
        // The field is 3 bytes, and padding is a space (0x20) unless set. An over-long value
        // ("cut") loses its tail without an error, "pattern long" shows a pattern must match the
        // whole value, and set_empty_allowed removes the "required" error.
        const char* value;  // null: no value
        std::vector<int> codes;
        const char* bytes;
    } cases[] = {
        {"pad", [](StringFixed& f) { f.set_padding_character('0'); }, "7", {}, "37 30 30"},
        {"class ok", [](StringFixed& f) { f.set_character_class_pattern("0-9"); }, "201", {}, "32 30 31"},
        {"class bad", [](StringFixed& f) { f.set_character_class_pattern("0-9"); }, "2a4", {1002}, "32 61 34"},
        {"class empty", [](StringFixed& f) { f.set_character_class_pattern("0-9"); }, "", {}, "20 20 20"},
        {"pattern ok", [](StringFixed& f) { f.set_pattern("[0-9]{3}"); }, "201", {}, "32 30 31"},
        {"pattern long", [](StringFixed& f) { f.set_pattern("[0-9]{2}"); }, "201", {1004}, "32 30 31"},
        {"allowed",
         [](StringFixed& f) {
             f.allowed_values = StringFixed::AllowedValues{{"A", "a"}};
         },
         "B",
         {1001},
         "42 20 20"},
        {"required", [](StringFixed&) {}, nullptr, {1011}, "20 20 20"},
        {"empty allowed", [](StringFixed& f) { f.set_empty_allowed(true); }, nullptr, {}, "20 20 20"},
        {"default", [](StringFixed& f) { f.default_value = "D"; }, nullptr, {}, "44 20 20"},
        {"cut", [](StringFixed&) {}, "ABCD", {}, "41 42 43"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh field, so settings made by one case never reach the next.
        StringFixed field("f", 3);
        c.set(field);
        if (c.value) {
            field.value = c.value;
            field.has_value = true;
        }
        ErrorManager errors;
        EXPECT_EQ(c.bytes, ToHex(EncodeField(field, &errors))) << c.what;
        EXPECT_EQ(c.codes, records_test::Codes(errors)) << c.what;
    }
    StringFixed described("d", 5);
    described.set_pattern("[0-9]{4}");
    described.set_pattern_description("four digits");
    described.value = "20145";
    described.has_value = true;
    ErrorManager errors;
    // Validate is called directly with offset -1, which leaves the context empty, and the pattern
    // description replaces the generic pattern message.
    described.Validate(&errors, -1);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("four digits", errors.errors()[0].message);
    EXPECT_EQ("", errors.errors()[0].context);
}

TEST(StringFixedTest, TruncatedTextEndsDecoding)
{
    StringFixed field("versionNumber", 4);
    // Two bytes left of a vector that could hold the field.
    BinaryDataReader reader(records_test::Share(Hex("AA AA AA 30 33")), 3);
    DecodeContext context;
    context.reader = &reader;
    try {
        // Fewer bytes are left than the field's size, so Decode throws rather than padding. The
        // exception reports how many bytes it did read, with the field name as detail.
        field.Decode(&context);
        FAIL() << "short text accepted";
    } catch (const EndOfBufferException& e) {
        EXPECT_EQ("Value not completely read. Read 2 bytes out of 4.", std::string(e.what()));
        EXPECT_EQ("Offset: 2", e.context);
        EXPECT_EQ("versionNumber", e.detail);
    }
    // A buffer that simply ends after two bytes fails the same way.
    EXPECT_THROW(DecodeField(field, Hex("30 33")), EndOfBufferException);
    try {
        // With no bytes at all, the reader's own end-of-buffer message comes through instead of
        // the partial-read one.
        DecodeField(field, Bytes());
        FAIL() << "empty data accepted";
    } catch (const EndOfBufferException& e) {
        EXPECT_EQ("Premature end of buffer", std::string(e.what()));
    }
}

TEST(StringFixedTest, JsonAndMetadata)
{
    StringFixed field("versionNumber", 4);
    field.DecodeJson(ParseJson(R"({"versionNumber": "030"})"));
    EXPECT_EQ("030", field.value);
    // A missing member clears has_value.
    field.DecodeJson(ParseJson(R"({})"));
    EXPECT_FALSE(field.has_value);
    // allowedValues comes back with "A" first although "B" was given first, so the metadata lists
    // the values in key order.
    field.allowed_values = StringFixed::AllowedValues{{"B", "b"}, {"A", "a"}};
    Json::Value meta;
    field.GetMetadata(&meta);
    EXPECT_EQ("A", meta["allowedValues"][0]["value"].asString());
    EXPECT_EQ(" ", meta["paddingCharacter"].asString());
    EXPECT_FALSE(meta["emptyAllowed"].asBool());
}

TEST(ErrorManagerTest, KeepsEntriesInOrderAndEveryDestroyedCopyIsPrinted)
{
    // The ErrorManager prints entries to stdout when it is destroyed, so stdout is captured to
    // check that.
    testing::internal::CaptureStdout();
    {
        ErrorManager errors;
        // The arguments are code, message, context and detail. Each printed entry appears as
        // detail, context and message lines.
        errors.AddError(1001, "m1", "c1", "d1");
        errors.AddError(1011, "m2", "c2", "d2");
        ASSERT_EQ(2u, errors.size());
        EXPECT_EQ("m1", errors.errors()[0].message);
        EXPECT_EQ("d2", errors.errors()[1].detail);
    }
    std::string out = testing::internal::GetCapturedStdout();
    // temporary 1, the first entry's old copy on growth, temporary 2, then both entries
    EXPECT_EQ("d1\nc1\nm1\nd1\nc1\nm1\nd2\nc2\nm2\nd1\nc1\nm1\nd2\nc2\nm2\n", out);
}

// Each Verify function returns true only when the member exists with the right type. Otherwise it
// adds exactly one error: 1011 for a missing member, 1010 for a wrong type or a parent that is not
// an object.
TEST(RecordUtilTest, MemberChecks)
{
    struct Case {
        const char* json;
        bool (*verify)(const std::string&, const Json::Value&, EncodeContext*);
        int code;
        const char* message;
    } cases[] = {
        {R"({})", VerifyArrayPresent, 1011, "JSON missing 'featurePoints' member"},
        {R"({"featurePoints": 3})", VerifyArrayPresent, 1010, "JSON member 'featurePoints' must be an array"},
        {R"([])", VerifyObjectPresent, 1010, "Expecting parent of 'featurePoints' to be an object"},
        {R"({"featurePoints": []})", VerifyObjectPresent, 1010, "JSON member 'featurePoints' must be an object"},
        {R"({"featurePoints": 1})", VerifyStringPresent, 1010, "JSON member 'featurePoints' must be an string"},
        {R"({"featurePoints": []})", VerifyArrayPresent, 0, ""},
    };
    for (const Case& c : cases) {
        ErrorManager errors;
        EncodeContext context;
        context.error_manager = &errors;
        EXPECT_EQ(c.code == 0, c.verify("featurePoints", ParseJson(c.json), &context)) << c.json;
        if (c.code == 0) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_EQ(1u, errors.size()) << c.json;
        EXPECT_EQ(c.code, errors.errors()[0].code) << c.json;
        EXPECT_EQ(c.message, errors.errors()[0].message) << c.json;
    }
    Json::Value object = ParseJson(R"({"a": 3, "b": "x"})");
    // A member holding a string is not equal to the number 3.
    EXPECT_TRUE(IsMemberEqualTo(object, "a", 3));
    EXPECT_FALSE(IsMemberEqualTo(object, "b", 3));
    Json::Value to;
    // CopyMember copies only when the source member has the requested type; "a" is a number, so
    // nothing is copied under "d".
    EXPECT_TRUE(CopyMember(object, "b", &to, "c", Json::stringValue));
    EXPECT_FALSE(CopyMember(object, "a", &to, "d", Json::stringValue));
    EXPECT_EQ("x", to["c"].asString());
}

// A mismatch throws QuelixException code 15, and the message names both identifiers by their
// descriptions.
TEST(RecordUtilTest, FormatIdentifiers)
{
    const std::string fac("FAC\0", 4);
    EXPECT_NO_THROW(CheckFormatIdentifier(fac, fac));
    try {
        CheckFormatIdentifier(fac, std::string("FIR\0", 4));
        FAIL();
    } catch (const Quelix::QuelixException& e) {
        EXPECT_EQ(15, e.code);
        EXPECT_EQ("Unexpected format. Expected 'Facial image record (FAC)', received 'Finger image record (FIR)'",
                  std::string(e.what()));
    }
    try {
        // An identifier with no known description is shown as "(unknown)".
        CheckFormatIdentifier(fac, "JUNK");
        FAIL();
    } catch (const Quelix::QuelixException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("'(unknown)'"));
    }
    // The lookup needs the full four bytes with the NUL; "FAC" alone is unknown.
    EXPECT_EQ("(unknown)", FormatIdentiferToDescription("FAC"));
}

TEST(RecordUtilTest, LimitsDatesAndHex)
{
    // Byte size 0 gives 0, 8 gives the full 64-bit range, and anything over 8 throws
    // invalid_argument.
    EXPECT_EQ(-128, MinSignedValueForByteSize(1));
    EXPECT_EQ(127, MaxSignedValueForByteSize(1));
    EXPECT_EQ(4294967295ULL, MaxUnsignedValueForByteSize(4));
    EXPECT_EQ(0ULL, MaxUnsignedValueForByteSize(0));
    EXPECT_EQ(~0ULL, MaxUnsignedValueForByteSize(8));
    EXPECT_EQ(-9223372036854775807LL - 1, MinSignedValueForByteSize(8));
    EXPECT_EQ(255ULL, MaxUnsignedValueForBitSize(8));
    EXPECT_THROW(MaxUnsignedValueForByteSize(9), std::invalid_argument);

    // ParseTime reads fourteen digits, YYYYMMDDhhmmss. It stores tm_year as years since 1900 (2014
    // -> 114) and the month from zero, and leaves fields such as tm_wday as they were.
    tm t{};
    t.tm_wday = 5;
    EXPECT_TRUE(ParseTime("20140102030405", &t));
    EXPECT_EQ(114, t.tm_year);
    EXPECT_EQ(0, t.tm_mon);
    EXPECT_EQ(2, t.tm_mday);
    EXPECT_EQ(5, t.tm_sec);
    EXPECT_EQ(5, t.tm_wday);
    tm untouched{};
    // Text that does not parse leaves the struct untouched.
    EXPECT_FALSE(ParseTime("2014-01-02", &untouched));
    EXPECT_EQ(0, untouched.tm_year);
    EXPECT_TRUE(ParseIsoTime("2014-01-02T03:04:05Z", &t));
    EXPECT_EQ(4, t.tm_min);
    long long y, m, d;
    // The ISO date parser accepts one-digit months and days.
    EXPECT_TRUE(ParseIsoDate("2014-1-2", &y, &m, &d));
    EXPECT_EQ(1, m);
    EXPECT_TRUE(ParseDate("20141231", &y, &m, &d));
    EXPECT_EQ(31, d);
    EXPECT_EQ("2014-01-02", DateToIsoString(2014, 1, 2));
    EXPECT_EQ("2014-01-02T03:04:05Z", TimeToIsoString(2014, 1, 2, 3, 4, 5));
    EXPECT_EQ("20140102030405", TimeToString(2014, 1, 2, 3, 4, 5));
    EXPECT_EQ("20140102", DateToString(2014, 1, 2));
    // Bytes become uppercase hex with no separators.
    EXPECT_EQ("0AFF", ToString(Hex("0A FF")));
}

TEST(RecordUtilTest, ReadFile)
{
    std::string dir = testing::TempDir();
    std::string path = dir + "/records_read_file.bin";
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before it is read.
        std::ofstream(path, std::ios::binary) << std::string("\x01\x00\x02", 3);
    }
    EXPECT_EQ(Hex("01 00 02"), *ReadFile(path));
    std::string empty = dir + "/records_empty.bin";
    {
        std::ofstream(empty, std::ios::binary);
    }
    // An empty file gives an empty result, not an exception; only a file that cannot be opened
    // throws.
    EXPECT_FALSE(ReadFile(empty));
    try {
        ReadFile(dir + "/records_missing.bin");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Error opening file: " + dir + "/records_missing.bin", std::string(e.what()));
    }
}
