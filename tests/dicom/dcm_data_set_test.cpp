// Parser, dictionary and element edits of the DICOM data set.
#include <gtest/gtest.h>

#include <cstring>

#include "dicom/dicom_test_util.h"

using namespace dicom_test;
using namespace qxdcm;

namespace {

// Hands the raw parse result to DataSet, which the tests check for truth to see whether parsing
// succeeded. With keep_private 1 the private groups are retained, while 0 drops them (group 0009
// in the sequence test). When a status pointer is given, it receives the ParseStatus, for example
// too_short or too_deep.
DataSet parseBytes(const Bytes& b, int keep_private = 0, ParseStatus* status = nullptr)
{
    return DataSet(dcm_parse_buffer_ex(nullptr, b.data(), b.size(), keep_private, status));
}

std::string text(const dcm_element_t* el, uint32_t i = 0)
{
    if (!el || el->kind != DCM_KIND_STRING || i >= el->count) return "<none>";
    return static_cast<const dcm_string_t*>(el->values)[i].text;
}

// Splits the packed VR code into its two characters, high byte first: 0x5553 gives "US". A null
// element gives "--".
std::string vrOf(const dcm_element_t* el) { return el ? std::string{char(el->vr >> 8), char(el->vr & 0xFF)} : "--"; }

}  // namespace

// Each row pairs a tag with the VR the dictionary must return. The rows mix listed tags with tags
// the dictionary answers as "UN", so both a known VR and the fallback are checked.
TEST(DicomDictionary, LookupsByGroupAndElement)
{
    struct Row {
        uint32_t group, element;
        const char* vr;
    } rows[] = {{0x0028, 0x0010, "US"}, {0x0009, 0x0010, "UN"}, {0x0019, 0x0000, "UN"}, {0x0042, 0x0000, "UN"},
                {0x0044, 0x0010, "UN"}, {0x0008, 0x9999, "UN"}, {0x0012, 0x0000, "UL"}, {0x7FE0, 0x0010, "OX"},
                {0x0010, 0x0010, "PN"}, {0x6002, 0x3000, "OB"}, {0x5010, 0x0005, "US"}, {0x0008, 0x0018, "UI"},
                {0x300A, 0x00B0, "SQ"}, {0x2050, 0x0020, "CS"}, {0xFFFC, 0xFFFC, "OB"}, {0x0004, 0x1200, "UL"}};
    for (const Row& r : rows) {
        const uint16_t vr = dcm_find_vr(r.group, r.element);
        // Unpacks the code the same way vrOf does, and on failure prints the tag in hex.
        EXPECT_EQ(std::string({char(vr >> 8), char(vr & 0xFF)}), r.vr) << std::hex << r.group << "," << r.element;
    }
}

TEST(DicomParser, StartOfBufferAndEncodings)
{
    // Part 10 file, implicit data set after an explicit meta group.
    Bytes file = part10Header(kImplicitLittle);
    Writer w;
    w.implicitElement(0x0008, 0x0060, "CT");
    w.implicitElement(0x0028, 0x0010, u16le(512));
    w.implicitElement(0x0018, 0x9999, "xyz ");  // unknown: UN
    file.insert(file.end(), w.b.begin(), w.b.end());
    DataSet ds = parseBytes(file);
    ASSERT_TRUE(ds);
    EXPECT_EQ(text(dcm_find_tag(ds.get(), 0x0008, 0x0060)), "CT");
    const dcm_element_t* rows = dcm_find_tag(ds.get(), 0x0028, 0x0010);
    ASSERT_TRUE(rows);
    // The US value is held widened to a 32-bit unsigned integer, so the kind is UINT32.
    EXPECT_EQ(rows->kind, DCM_KIND_UINT32);
    EXPECT_EQ(static_cast<uint32_t*>(rows->values)[0], 512u);
    EXPECT_EQ(vrOf(dcm_find_tag(ds.get(), 0x0018, 0x9999)), "UN");
    // Offsets: positions in the buffer; "DICM" at byte 0 adds 128.
    const int64_t with_preamble = dcm_find_tag(ds.get(), 0x0008, 0x0060)->offset;
    EXPECT_EQ(file[size_t(with_preamble)], 'C');
    Bytes short_form(file.begin() + 128, file.end());
    DataSet ds2 = parseBytes(short_form);
    // In short_form the 'C' sits 128 bytes earlier than in file, yet the reported offset is the
    // same number. The 128 is added back, so offsets are the same with or without the preamble.
    EXPECT_EQ(dcm_find_tag(ds2.get(), 0x0008, 0x0060)->offset, with_preamble);

    // No preamble: explicit when bytes 4-5 are a VR, implicit otherwise.
    Writer e;
    e.explicitElement(0x0008, 0x0005, "CS", "ISO_IR 100");
    // Here bytes 4-5 are "CS", so the parser reads the buffer as explicit VR.
    DataSet ex = parseBytes(e.b);
    EXPECT_EQ(text(dcm_find_tag(ex.get(), 0x0008, 0x0005)), "ISO_IR 100");
    Writer i;
    i.implicitElement(0x0008, 0x0005, "ISO_IR 100");
    // Here bytes 4-5 are the low bytes of the 32-bit length, not a VR, so the parser reads it as
    // implicit.
    DataSet im = parseBytes(i.b);
    EXPECT_EQ(text(dcm_find_tag(im.get(), 0x0008, 0x0005)), "ISO_IR 100");

    // Big endian after the meta group: OW pixel data in host order.
    Bytes big = part10Header(kExplicitBig);
    Writer b;
    // With little false, the Writer emits tags and lengths big endian. The pixel bytes 12 34 56 78
    // are therefore two big-endian words.
    b.little = false;
    b.explicitElement(0x0028, 0x0100, "US", std::string{0, 16});
    b.explicitElement(0x7FE0, 0x0010, "OW", std::string{0x12, 0x34, 0x56, 0x78});
    big.insert(big.end(), b.b.begin(), b.b.end());
    DataSet bd = parseBytes(big);
    const dcm_element_t* px = dcm_find_tag(bd.get(), 0x7FE0, 0x0010);
    ASSERT_TRUE(px);
    EXPECT_EQ(vrOf(px), "OW");
    ASSERT_EQ(px->count, 2u);
    // Read as host-order uint16, the words come out as 0x1234 and 0x5678, so the parser swapped
    // each OW word.
    EXPECT_EQ(static_cast<uint16_t*>(px->values)[0], 0x1234);
    EXPECT_EQ(static_cast<uint16_t*>(px->values)[1], 0x5678);

    // Too short for an element header.
    ParseStatus status;
    // Bytes 8,0,5,0 are the tag (0008,0005) and 'C' is one more byte. That is fewer than the 8
    // bytes an element header needs, so parsing fails.
    EXPECT_FALSE(parseBytes(Bytes{8, 0, 5, 0, 'C'}, 0, &status));
    EXPECT_EQ(status, ParseStatus::too_short);
}

TEST(DicomParser, ValuesByVr)
{
    Writer w;
    // A backslash separates values, so "A\\BB" yields two values, the second "BB".
    w.explicitElement(0x0008, 0x0008, "CS", "A\\BB");
    // DA "2003.09.03" is read back as "20030903", and TM "15:00:31" as "150031": the separators
    // are dropped.
    w.explicitElement(0x0008, 0x0020, "DA", "2003.09.03");
    w.explicitElement(0x0008, 0x0030, "TM", "15:00:31");
    // An empty LO yields zero values, not one empty string.
    w.explicitElement(0x0008, 0x0070, "LO", "");
    // Each DS value is parsed to a double: " 1.5" gives 1.5 and "-2e3" gives -2000. The original
    // text stays in d->text.
    w.explicitElement(0x0018, 0x0050, "DS", " 1.5\\-2e3");
    // IS "+12" gives 12, and the unparsable "x" becomes 0 rather than failing the element.
    w.explicitElement(0x0020, 0x0013, "IS", "+12\\x");
    // The unknown VR "ZZ" becomes one string value that holds all 3 raw bytes, including the zero
    // byte.
    w.explicitElement(0x0020, 0x9999, "ZZ", std::string("\x01\x00\x02", 3));
    // The bytes 18 00 63 10 are two little-endian words, 0x0018 and 0x1063. They are combined
    // group-high into 0x00181063.
    w.explicitElement(0x0028, 0x0009, "AT", std::string{0x18, 0x00, 0x63, 0x10});
    // The bytes FE FF are 0xFFFE little endian, read as signed to give -2.
    w.explicitElement(0x0028, 0x1052, "SS", std::string{char(0xFE), char(0xFF)});
    DataSet ds = parseBytes(w.b);
    ASSERT_TRUE(ds);
    const dcm_element_t* cs = dcm_find_tag(ds.get(), 0x0008, 0x0008);
    EXPECT_EQ(cs->count, 2u);
    EXPECT_EQ(text(cs, 1), "BB");
    EXPECT_EQ(text(dcm_find_tag(ds.get(), 0x0008, 0x0020)), "20030903");
    EXPECT_EQ(text(dcm_find_tag(ds.get(), 0x0008, 0x0030)), "150031");
    EXPECT_EQ(dcm_find_tag(ds.get(), 0x0008, 0x0070)->count, 0u);
    const dcm_element_t* d = dcm_find_tag(ds.get(), 0x0018, 0x0050);
    ASSERT_EQ(d->count, 2u);
    EXPECT_EQ(static_cast<double*>(d->values)[0], 1.5);
    EXPECT_EQ(static_cast<double*>(d->values)[1], -2000.0);
    EXPECT_STREQ(d->text, " 1.5\\-2e3");
    const dcm_element_t* is = dcm_find_tag(ds.get(), 0x0020, 0x0013);
    EXPECT_EQ(static_cast<int32_t*>(is->values)[0], 12);
    EXPECT_EQ(static_cast<int32_t*>(is->values)[1], 0);
    const dcm_element_t* zz = dcm_find_tag(ds.get(), 0x0020, 0x9999);
    EXPECT_EQ(zz->kind, DCM_KIND_STRING);
    EXPECT_EQ(static_cast<dcm_string_t*>(zz->values)[0].length, 3u);
    EXPECT_EQ(static_cast<uint32_t*>(dcm_find_tag(ds.get(), 0x0028, 0x0009)->values)[0], 0x00181063u);
    EXPECT_EQ(static_cast<int32_t*>(dcm_find_tag(ds.get(), 0x0028, 0x1052)->values)[0], -2);

    // Implicit FD of 4 bytes is one FL value.
    Writer f;
    float one = 1.25f;
    std::string four(reinterpret_cast<char*>(&one), 4);
    // An FD value needs 8 bytes. Given 4, the parser relabels the element FL and reads one float,
    // widened to double; 1.25 is exact in both.
    f.implicitElement(0x0018, 0x9087, four);  // FD in the dictionary
    DataSet fd = parseBytes(f.b);
    const dcm_element_t* fl = dcm_find_tag(fd.get(), 0x0018, 0x9087);
    ASSERT_TRUE(fl);
    EXPECT_EQ(vrOf(fl), "FL");
    EXPECT_EQ(static_cast<double*>(fl->values)[0], 1.25);
}

TEST(DicomParser, SequencesPrivateGroupsAndFragments)
{
    // Undefined-length sequence with two undefined-length items, then more.
    Writer w;
    w.tag(0x0040, 0x0275);
    w.raw("SQ");
    w.u16(0);
    // An SQ header is written by hand: tag, "SQ", two reserved bytes, then length 0xFFFFFFFF. That
    // length is undefined, so the sequence ends only at its delimiter.
    w.u32(0xFFFFFFFF);
    for (const char* code : {"A1", "B2"}) {
        w.item(0xFFFFFFFF);
        w.explicitElement(0x0008, 0x0100, "SH", code);
        w.itemEnd();
    }
    w.sequenceEnd();
    w.explicitElement(0x0009, 0x0010, "LO", "PRIVATE ");
    w.tag(0x0009, 0x1001);  // a private sequence, skipped whole
    w.raw("SQ");
    w.u16(0);
    w.u32(0xFFFFFFFF);
    w.item(0xFFFFFFFF);
    w.explicitElement(0x0010, 0x0010, "PN", "X^Y ");
    w.itemEnd();
    w.sequenceEnd();
    w.explicitElement(0x0028, 0x0100, "US", u16le(8));
    w.tag(0x7FE0, 0x0010);
    w.raw("OB");
    w.u16(0);
    w.u32(0xFFFFFFFF);
    // Encapsulated pixel data: the first, zero-length item is the offset table. Only the three
    // items after it become fragments, so count is 3.
    w.item(0);
    for (const std::string frag : {"abcd", "ef", "ghijkl"}) {
        w.item(uint32_t(frag.size()));
        w.raw(frag);
    }
    w.sequenceEnd();
    DataSet ds = parseBytes(w.b);
    ASSERT_TRUE(ds);
    const dcm_element_t* sq = dcm_find_tag(ds.get(), 0x0040, 0x0275);
    ASSERT_EQ(sq->count, 2u);
    EXPECT_EQ(text(dcm_find_tag(static_cast<dcm_dataset_t**>(sq->values)[1], 0x0008, 0x0100)), "B2");
    EXPECT_FALSE(dcm_find_tag(ds.get(), 0x0009, 0x0010));
    EXPECT_FALSE(dcm_find_tag(ds.get(), 0x0009, 0x1001));
    const dcm_element_t* px = dcm_find_tag(ds.get(), 0x7FE0, 0x0010);
    ASSERT_EQ(px->kind, DCM_KIND_FRAGMENTS);
    ASSERT_EQ(px->count, 3u);
    auto* f = static_cast<dcm_fragment_t*>(px->values);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f[2].bytes), f[2].length), "ghijkl");
    // With keep_private 1, group 0009 survives: the creator and the private sequence with its one
    // item.
    DataSet kept = parseBytes(w.b, 1);
    EXPECT_TRUE(dcm_find_tag(kept.get(), 0x0009, 0x0010));
    EXPECT_EQ(dcm_find_tag(kept.get(), 0x0009, 0x1001)->count, 1u);

    // Implicit unknown tag with undefined length followed by an item: a sequence.
    Writer u;
    // An unknown implicit tag with undefined length and no value. Because an item tag follows, it
    // is parsed as a sequence. Parsing resumes after the sequence delimiter, which is why
    // (0010,0030) is still found.
    u.implicitElement(0x0008, 0x9998, "", 0xFFFFFFFF);
    u.item(0xFFFFFFFF);
    u.implicitElement(0x0010, 0x0020, "ID12");
    u.itemEnd();
    u.sequenceEnd();
    u.implicitElement(0x0010, 0x0030, "19990101");
    DataSet us = parseBytes(u.b);
    ASSERT_TRUE(us);
    EXPECT_EQ(dcm_find_tag(us.get(), 0x0008, 0x9998)->kind, DCM_KIND_SEQUENCE);
    EXPECT_EQ(text(dcm_find_tag(us.get(), 0x0010, 0x0030)), "19990101");
}

TEST(DicomParser, PixelDataAndLengthRules)
{
    // A bits value of 0 writes no Bits Allocated element at all.
    for (int bits : {8, 16, 0}) {
        Writer w;
        w.implicitElement(0x0008, 0x0060, "CT");
        if (bits) w.implicitElement(0x0028, 0x0100, u16le(uint16_t(bits)));
        // Implicit pixel data carries no VR. With Bits Allocated 16 it becomes OW: 6 bytes give 3
        // words. With 8 bits or no element it becomes OB: 6 bytes give 6 values.
        w.implicitElement(0x7FE0, 0x0010, "abcdef");
        DataSet ds = parseBytes(w.b);
        const dcm_element_t* px = dcm_find_tag(ds.get(), 0x7FE0, 0x0010);
        ASSERT_TRUE(px);
        EXPECT_EQ(vrOf(px), bits == 16 ? "OW" : "OB");
        EXPECT_EQ(px->count, bits == 16 ? 3u : 6u);
    }
    // A declared length beyond the buffer: the bytes present, counted from them.
    for (uint32_t declared : {100u, 200000000u, 0xFFFFFFF0u}) {
        Writer w;
        w.explicitElement(0x0008, 0x0060, "CS", "CT");
        w.explicitElement(0x0018, 0x6011, "UL", std::string(12, '\x01'), declared);  // long-form? UL is short
        DataSet ds = parseBytes(w.b);
        // Each declared length exceeds the 12 bytes written. The test only requires that a data
        // set comes back.
        ASSERT_TRUE(ds);
    }
    Writer ob;
    ob.explicitElement(0x0008, 0x0060, "CS", "MR");
    // OB uses the long header form. A declared 200000000 with 5 bytes present gives count and
    // byte_length 5.
    ob.explicitElement(0x0042, 0x0011, "OB", "12345", 200000000);
    DataSet ds = parseBytes(ob.b);
    const dcm_element_t* el = dcm_find_tag(ds.get(), 0x0042, 0x0011);
    ASSERT_TRUE(el);
    EXPECT_EQ(el->count, 5u);
    EXPECT_EQ(el->byte_length, 5u);
}

TEST(DicomParser, DamagedBuffersGiveStatusesNeverReadsPastTheEnd)
{
    // Truncation at every byte of a real file, and deep nesting.
    const Bytes file = codec_test::readFile("/usr/lib/python3/dist-packages/pydicom/data/test_files/rtplan.dcm");
    ASSERT_FALSE(file.empty());
    // Cuts are one byte apart up to 400 bytes, then seven apart. Each cut is copied to a buffer of
    // exactly n bytes.
    for (size_t n = 0; n <= file.size(); n += (n < 400 ? 1 : 7)) {
        std::vector<unsigned char> cut(file.begin(), file.begin() + n);  // exact size: ASan sees every overread
        ParseStatus status;
        DataSet ds(dcm_parse_buffer_ex(nullptr, cut.data(), cut.size(), 1, &status));
        if (ds) {
            uint64_t length = 0;
            // A data set that parses is also serialised, so writing a partly read set is exercised
            // too; the returned buffer is released with free.
            unsigned char* out = dcm_tags_to_buffer(nullptr, ds.get(), &length, 0, 0);
            std::free(out);
        }
    }
    Writer deep;
    // 70 undefined-length sequences, each opening an item and none closed, must fail with
    // too_deep. The 10 levels below must parse, so the depth limit lies between 10 and 70.
    for (int i = 0; i < 70; ++i) {
        deep.implicitElement(0x0040, 0x0275, "", 0xFFFFFFFF);
        deep.item(0xFFFFFFFF);
    }
    ParseStatus status;
    EXPECT_FALSE(parseBytes(deep.b, 0, &status));
    EXPECT_EQ(status, ParseStatus::too_deep);
    Writer ok;
    for (int i = 0; i < 10; ++i) {
        ok.implicitElement(0x0040, 0x0275, "", 0xFFFFFFFF);
        ok.item(0xFFFFFFFF);
    }
    EXPECT_TRUE(parseBytes(ok.b));
}

TEST(DicomEdits, AddDeleteAndSetFromText)
{
    Writer w;
    w.implicitElement(0x0008, 0x0060, "CT");
    w.implicitElement(0x0018, 0x0050, "1.0 ");
    DataSet ds = parseBytes(w.b);
    // A new group goes between 0008 and 0018.
    dcm_add_str_to_tag(nullptr, ds.get(), 0x0010, 0x0020, 0, "ID", 0);
    ASSERT_EQ(ds->group_count, 3u);
    EXPECT_EQ(ds->groups->next->group, 0x0010u);
    EXPECT_EQ(vrOf(dcm_find_tag(ds.get(), 0x0010, 0x0020)), "LO");
    // Value 3 of a one-value DS: four values, the middle two 0.
    dcm_add_str_to_tag(nullptr, ds.get(), 0x0018, 0x0050, 3, "2.5", 0);
    const dcm_element_t* d = dcm_find_tag(ds.get(), 0x0018, 0x0050);
    ASSERT_EQ(d->count, 4u);
    const double* v = static_cast<double*>(d->values);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_EQ(v[3], 2.5);
    EXPECT_EQ(d->text, nullptr);
    // Deleting the last element of a group removes it with its group length.
    uint32_t length = 4;
    // The group-length value is built in malloc'd memory, and its pointer is passed by address to
    // dcm_add_tag.
    void* values = std::malloc(4);
    std::memcpy(values, &length, 4);
    dcm_add_tag(nullptr, ds.get(), 0x0010, 0x0000, VR_UL, 1, DCM_KIND_UINT32, &values);
    // Removing (0010,0020) leaves only the group length in 0010, so the whole group goes and
    // group_count drops from 3 to 2.
    dcm_delete_tag(nullptr, ds.get(), 0x0010, 0x0020);
    EXPECT_FALSE(dcm_find_group(ds.get(), 0x0010));
    EXPECT_EQ(ds->group_count, 2u);
    dcm_delete_tag(nullptr, ds.get(), 0x0010, 0x0020);  // missing: unchanged
    EXPECT_EQ(ds->group_count, 2u);
}
