/*
 * Exercises BinaryDataReader and BinaryDataWriter: big-endian and signed integers, BCD,
 * fixed-length strings, bit groups, and ASN.1 tags, lengths and TLVs. Some errors are thrown.
 * Others are logged to an ErrorManager attached with set_error_manager while reading goes on. The
 * writer tests compare its output vector with hex byte strings, and the round trip feeds that
 * output straight into a reader.
 */
#include "records/BinaryData.h"
#include "records/RecordUtil.h"

#include "records_test_util.h"

#include <functional>

using namespace biometric_objects;
using records_test::Bytes;
using records_test::Hex;
using records_test::Share;

TEST(BinaryDataReaderTest, BigEndianIntegers)
{
    BinaryDataReader reader(Hex("01 02 03 04"));
    // Big-endian: 0x01020304 is 16909060.
    EXPECT_EQ(16909060u, reader.ReadUInt32());
    BinaryDataReader three(Hex("01 02 03 04"));
    // Three bytes give 0x010203 = 66051, and the position moves past exactly those three.
    EXPECT_EQ(66051u, three.ReadUInt(3));
    EXPECT_EQ(3u, three.position());
    BinaryDataReader negative(Hex("FF FE"));
    // 0xFFFE read as a signed two-byte value is -2.
    EXPECT_EQ(-2, negative.ReadInt(2));
    BinaryDataReader bcd(Hex("20 14"));
    // Each nibble is one decimal digit, so 0x20 0x14 reads as 2014.
    EXPECT_EQ(2014u, bcd.ReadBcdInteger(2));
    BinaryDataReader odd(Hex("00 00 00"));
    // Width 3 is refused for signed reads even though three bytes remain.
    EXPECT_THROW(odd.ReadInt(3), std::invalid_argument);
}

TEST(BinaryDataReaderTest, RunsStopAtTheEndOfTheData)
{
    BinaryDataReader reader(Hex("01 02 03 04 05"));
    reader.ReadUInt(3);
    // With only two bytes left, a four-byte string read returns those two and stops at the end,
    // while ReadByte below throws.
    EXPECT_EQ(std::string("\x04\x05"), reader.ReadString(4));
    EXPECT_TRUE(reader.Eof());
    try {
        reader.ReadByte();
        FAIL() << "read past the end";
    } catch (const EndOfBufferException& e) {
        // Running out of data gives code 1 with this context.
        EXPECT_EQ(1, e.code);
        EXPECT_EQ("Premature end of buffer", e.context);
    }
    // A run longer than the whole vector fails at once.
    BinaryDataReader shorter(Hex("01 02 03"));
    EXPECT_THROW(shorter.ReadString(4), EndOfBufferException);
    // Shared runs are never partial.
    BinaryDataReader shared(Hex("01 02 03"));
    shared.ReadByte();
    EXPECT_THROW(shared.ReadBytesShared(3), EndOfBufferException);
    // The failed shared read left the position unchanged, so the same two bytes can still be read.
    EXPECT_EQ(Hex("02 03"), *shared.ReadBytesShared(2));
}

TEST(BinaryDataReaderTest, BitsComeFromTheLeastSignificantEnd)
{
    BinaryDataReader reader(Hex("05 AA"));
    // 0x05 is binary 101, and bits are taken low first: 1, 0, 1.
    EXPECT_TRUE(reader.ReadBit());
    EXPECT_FALSE(reader.ReadBit());
    EXPECT_TRUE(reader.ReadBit());
    ErrorManager errors;
    reader.set_error_manager(&errors);
    try {
        // Five bits of the group are still unread, so ReadByte both throws code 600 and logs to
        // the attached manager.
        reader.ReadByte();
        FAIL() << "byte read inside a bit group";
    } catch (const Quelix::QuelixException& e) {
        EXPECT_EQ(600, e.code);
    }
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("Bit field reading error. All bits have not been read", errors.errors()[0].message);
    // Reading the other five bits finishes the group, so whole-byte reads work again.
    reader.ReadBits(5);
    EXPECT_EQ(0xAA, reader.ReadByte());
    EXPECT_THROW(reader.ReadBit(), EndOfBufferException);

    BinaryDataReader bits(Hex("05"));
    EXPECT_EQ(5u, bits.ReadBits(3));
}

TEST(BinaryDataReaderTest, RangeCheckedReadWarnsAndGoesOn)
{
    BinaryDataReader reader(Hex("00 00 00 10"));
    ErrorManager errors;
    reader.set_error_manager(&errors);
    // 16 is outside 47..4294967294, so the value is logged as code 1001 and still returned; the
    // context gives the offset after the read.
    EXPECT_EQ(16u, reader.ReadUInt32(47, 4294967294u));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1001, errors.errors()[0].code);
    EXPECT_EQ("Value must between 47-4294967294 (inclusive). Actual value is 16", errors.errors()[0].message);
    EXPECT_EQ("Offset: 4", errors.errors()[0].context);
}

TEST(BinaryDataReaderTest, Asn1Items)
{
    BinaryDataReader length(Hex("82 01 2C"));
    // 0x82 means two length bytes follow: 0x012C is 300.
    EXPECT_EQ(300u, length.ReadAsn1Length());
    BinaryDataReader two_byte_tag(Hex("5F 1F 01 07"));
    // The first tag byte 0x5F has all five low bits set, so a second tag byte follows; then 01 07
    // is a one-byte integer of 7.
    EXPECT_EQ(0x5F1Fu, two_byte_tag.ReadAsn1Tag());
    EXPECT_EQ(7, two_byte_tag.ReadAsn1LInt());

    // A length past the data shortens the sub-reader and is reported.
    ErrorManager errors;
    BinaryDataReader reader(Hex("30 05 01 02"));
    reader.set_error_manager(&errors);
    // The tag 0x30 claims five bytes of content when two remain, so the sub-reader holds two
    // bytes, the parent reaches the end, and code 1005 is logged.
    BinaryDataReader item = reader.ReadAsn1TLV(0x30);
    EXPECT_EQ(2u, item.Size());
    EXPECT_TRUE(reader.Eof());
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1005, errors.errors()[0].code);
    EXPECT_EQ("Length value is 5 but only 2 bytes remain", errors.errors()[0].message);
    EXPECT_EQ(Hex("01 02"), item.ReadBytes(2));

    ErrorManager tags;
    BinaryDataReader skipped(Hex("9F 01 02 AA BB 04"));
    skipped.set_error_manager(&tags);
    DecodeContext context;
    context.reader = &skipped;
    // 9F 01 is a two-byte tag; RecordTagError logs it and skips its length 02 and the bytes AA BB,
    // leaving 04.
    RecordTagError(&context, static_cast<int>(skipped.ReadAsn1Tag()));
    EXPECT_EQ(0x04, skipped.ReadByte());
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ("Unexpected tag 0x9f01", tags.errors()[0].message);
}

TEST(BinaryDataWriterTest, WritesTheDocumentedBytes)
{
    struct Case {
        const char* what;
        std::function<void(BinaryDataWriter&)> write;
        const char* bytes;
    } cases[] = {
        {"bits fill from the top",
         [](BinaryDataWriter& w) {
             // 101 fills the top three bits, and five zero bits complete 1010 0000, that is 0xA0.
             w.WriteBits(5, 3);
             w.WriteBits(0, 5);
         },
         "A0"},
        {"zero padding", [](BinaryDataWriter& w) { w.WriteString("FAC", 4, 0); }, "46 41 43 00"},
        {"cut to size", [](BinaryDataWriter& w) { w.WriteString("ABCDE", 3, ' '); }, "41 42 43"},
        {"two bytes", [](BinaryDataWriter& w) { w.WriteUInt(0x1234, 2); }, "12 34"},
        {"low byte", [](BinaryDataWriter& w) { w.WriteUInt(0x1234, 1); }, "34"},
        {"signed", [](BinaryDataWriter& w) { w.WriteInt(-200, 2); }, "FF 38"},
        {"bcd", [](BinaryDataWriter& w) { w.WriteBcdInt(2014, 2); }, "20 14"},
        {"tlv",
         [](BinaryDataWriter& w) {
             // EndTlv writes the length 03 for the three content bytes 02 01 05 that follow the
             // tag.
             w.StartTlv(0x30);
             w.WriteTLInt(0x02, 1, 5);
             w.EndTlv();
         },
         "30 03 02 01 05"},
        {"long length", [](BinaryDataWriter& w) { w.WriteLength(300); }, "82 01 2C"},
        {"mid length", [](BinaryDataWriter& w) { w.WriteLength(200); }, "81 C8"},
        {"nested tlv",
         [](BinaryDataWriter& w) {
             // The inner TLV holds 04 02 61 62, so its length is 04; the outer one holds 5F 1F 04
             // plus those four bytes, so its length is 07.
             w.StartTlv(0x61);
             w.StartTlv(0x5F1F);
             w.WriteTLString(0x04, "ab");
             w.EndTlv();
             w.EndTlv();
         },
         "61 07 5F 1F 04 04 02 61 62"},
    };
    for (const Case& c : cases) {
        BinaryDataWriter writer;
        c.write(writer);
        EXPECT_EQ(records_test::ToHex(Hex(c.bytes)), records_test::ToHex(*writer.output())) << c.what;
    }
}

TEST(BinaryDataWriterTest, RefusesWhatItCannotWrite)
{
    BinaryDataWriter writer;
    // Width 3 is refused on writing as well as on reading.
    EXPECT_THROW(writer.WriteInt(1, 3), std::invalid_argument);
    EXPECT_THROW(writer.WriteTLInt(2, 1, -1), std::invalid_argument);
    // Tags wider than two bytes are refused, and so are lengths that need more than two length
    // bytes.
    EXPECT_THROW(writer.WriteTag(0x10000), std::invalid_argument);
    EXPECT_THROW(writer.WriteLength(70000), std::invalid_argument);
    // EndTlv with no open StartTlv is refused.
    EXPECT_THROW(writer.EndTlv(), std::logic_error);
    writer.WriteBit(true);
    EXPECT_THROW(writer.CheckAlignment(), std::logic_error);
    // A bit group is output only once it is complete, so the single pending bit leaves the output
    // empty.
    EXPECT_TRUE(writer.output()->empty());  // the pending bit is not output
}

TEST(BinaryDataRoundTripTest, WriterAndReaderAgree)
{
    BinaryDataWriter writer;
    writer.WriteUInt(0xDEADBEEF, 4);
    writer.WriteInt(-5, 1);
    // 123456 as three BCD bytes: 12 34 56.
    writer.WriteBcdInt(123456, 3);
    // "x" is padded with '_' to three bytes.
    writer.WriteString("x", 3, '_');
    writer.WriteBits(0x5, 8);
    BinaryDataReader reader(writer.output());
    EXPECT_EQ(0xDEADBEEFu, reader.ReadUInt32());
    EXPECT_EQ(-5, reader.ReadInt(1));
    EXPECT_EQ(123456u, reader.ReadBcdInteger(3));
    EXPECT_EQ("x__", reader.ReadString(3));
    // The writer fills bits from the top, the reader takes them from the bottom.
    EXPECT_EQ(0x05u, reader.ReadBits(8));
    EXPECT_TRUE(reader.Eof());
}
