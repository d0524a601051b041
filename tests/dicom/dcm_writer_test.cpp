// Part 10 writer and text dump.
#include <gtest/gtest.h>

#include <cstring>

#include "dicom/dicom_test_util.h"

using namespace dicom_test;
using namespace qxdcm;

namespace {

// Creates a handle and feeds it the whole buffer. A nonzero return from the input call is recorded
// as a test failure, but the handle is still returned, so later checks run on whatever was parsed.
Handle parsed(const Bytes& b)
{
    Handle h = makeHandle();
    EXPECT_EQ(qx_dcm_input_buffer(h.get(), b.data(), b.size()), 0);
    return h;
}

// Copies n bytes starting at offset `at` so that byte ranges compare with EXPECT_EQ. There is no
// bounds check, so callers must keep at + n within the buffer; the size assertion below guards the
// first use.
std::string str(const Bytes& b, size_t at, size_t n) { return std::string(b.begin() + at, b.begin() + at + n); }

// Returns the offset of the first occurrence of `what`, or npos. This lets the checks locate an
// encoded element without depending on where the writer placed it.
size_t find(const Bytes& b, const std::string& what)
{
    const Bytes w(what.begin(), what.end());
    auto it = std::search(b.begin(), b.end(), w.begin(), w.end());
    return it == b.end() ? std::string::npos : size_t(it - b.begin());
}

}  // namespace

TEST(DicomWriter, TransferSyntaxAndGroupLengthsByOptions)
{
    // The meta header is explicit VR, but the data set after it is implicit VR little endian, as
    // the header's UID declares.
    Bytes file = part10Header(kImplicitLittle);
    Writer w;
    w.implicitElement(0x0008, 0x0060, "CT");
    w.implicitElement(0x0028, 0x0010, u16le(2));
    file.insert(file.end(), w.b.begin(), w.b.end());
    Handle h = parsed(file);
    Bytes out = output(h.get());
    // 132 is the 128-byte preamble plus the four "DICM" bytes, which is where the meta group
    // starts.
    ASSERT_GT(out.size(), 132u);
    EXPECT_EQ(str(out, 128, 4), "DICM");
    // (0002,0000) UL 4 = length of the rest of group 0002; (0002,0010) "1.2.840.10008.1.2.1" + NUL.
    EXPECT_EQ(str(out, 132, 8), str({2, 0, 0, 0, 'U', 'L', 4, 0}, 0, 8));
    // The group length is 28: the UI element's 8-byte header plus its 20-byte value, which is the
    // 19-character UID padded with a NUL to even length.
    EXPECT_EQ(str(out, 140, 4), u32le(8 + 20));
    EXPECT_EQ(str(out, 144, 28), std::string("\x02\x00\x10\x00UI\x14\x00", 8) + "1.2.840.10008.1.2.1" + '\0');
    // The data set is rewritten as explicit VR little endian: the tag bytes, then the VR CS, then
    // a 2-byte length of 2, then the text.
    EXPECT_NE(find(out, std::string("\x08\x00\x60\x00"
                                    "CS\x02\x00"
                                    "CT",
                                    10)),
              std::string::npos);
    // A group 0008 length is added; its value is 10, which is the 8-byte header plus the 2-byte
    // value of that group's single element.
    EXPECT_NE(find(out, std::string("\x08\x00\x00\x00UL\x04\x00\x0a\x00\x00\x00", 12)), std::string::npos);

    // With both options set to 1, the output becomes implicit VR little endian: the UID loses its
    // ".1" suffix and each element carries a 4-byte length with no VR.
    qx_dcm_set_vr_option(h.get(), 1);
    qx_dcm_set_endian_option(h.get(), 1);
    out = output(h.get());
    EXPECT_NE(find(out, "1.2.840.10008.1.2" + std::string(1, '\0')), std::string::npos);
    EXPECT_NE(find(out, std::string("\x08\x00\x60\x00\x02\x00\x00\x00"
                                    "CT",
                                    10)),
              std::string::npos);

    // With the VR option back at 0 and the endian option still 1, the output is explicit VR big
    // endian (UID ending ".2"). The tag and length bytes are swapped, but the text value is not.
    qx_dcm_set_vr_option(h.get(), 0);
    out = output(h.get());
    EXPECT_NE(find(out, "1.2.840.10008.1.2.2"), std::string::npos);
    EXPECT_NE(find(out, std::string("\x00\x08\x00\x60"
                                    "CS\x00\x02"
                                    "CT",
                                    10)),
              std::string::npos);
    // Writing twice gives the same bytes.
    EXPECT_EQ(output(h.get()), out);
}

TEST(DicomWriter, CompressedSyntaxesAreKeptAndFragmentsWritten)
{
    // The private JPEG 2000 syntax is a 2.25 UID and is kept like the others.
    EXPECT_EQ(std::string(kPrivateJpeg2000Syntax).rfind("2.25.", 0), 0u);
    // 64 characters is the longest value a UI element may hold.
    EXPECT_LE(std::strlen(kPrivateJpeg2000Syntax), 64u);
    for (const char* uid :
         {"1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.80", kPrivateJpeg2000Syntax}) {
        Handle h = parsed(part10Header(uid));
        // These options are set, yet the check below shows the compressed syntax is still written,
        // so the options do not replace an encapsulated syntax.
        qx_dcm_set_vr_option(h.get(), 1);
        qx_dcm_set_endian_option(h.get(), 1);
        const unsigned char a[5] = {1, 2, 3, 4, 5}, b[6] = {6, 7, 8, 9, 10, 11};
        // Each call appends one fragment of pixel data.
        ASSERT_EQ(qx_dcm_add_buffer_value(h.get(), a, 5, 1), 0);
        ASSERT_EQ(qx_dcm_add_buffer_value(h.get(), b, 6, 1), 0);
        Bytes out = output(h.get());
        EXPECT_EQ(firstText(h.get(), 2, 0x10), uid);
        // Encapsulated pixel data is written as OB, then two reserved zero bytes, then the
        // undefined length 0xFFFFFFFF.
        const size_t at = find(out, std::string("\xe0\x7f\x10\x00OB\x00\x00\xff\xff\xff\xff", 12));
        ASSERT_NE(at, std::string::npos);
        // The expected bytes are: an empty offset-table item, then one item per fragment padded to
        // even length (the 5-byte fragment becomes 6 with a trailing zero), then the sequence
        // delimiter.
        const std::string expected = std::string("\xfe\xff\x00\xe0\x00\x00\x00\x00", 8) +
                                     std::string("\xfe\xff\x00\xe0\x06\x00\x00\x00\x01\x02\x03\x04\x05\x00", 14) +
                                     std::string("\xfe\xff\x00\xe0\x06\x00\x00\x00\x06\x07\x08\x09\x0a\x0b", 14) +
                                     std::string("\xfe\xff\xdd\xe0\x00\x00\x00\x00", 8);
        EXPECT_EQ(str(out, at + 12, expected.size()), expected);
        // Group 7FE0 length: 12 + 16 + 14 + 14.
        EXPECT_NE(find(out, std::string("\xe0\x7f\x00\x00UL\x04\x00", 8) + u32le(56)), std::string::npos);
    }
}

TEST(DicomWriter, ValueFormatting)
{
    Handle h = makeHandle();
    const double half = 0.5, big = 123456789.5, negative = -0.000123456789;
    // Each add with index -1 appends one more value to the element; the writer joins the values
    // with a backslash.
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0018, 0x0050, -1, &half, QX_DCM_VALUE_DOUBLE), 0);
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0018, 0x0088, -1, &big, QX_DCM_VALUE_DOUBLE), 0);
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0018, 0x0088, -1, &negative, QX_DCM_VALUE_DOUBLE), 0);
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0008, 0x0008, -1, "A", QX_DCM_VALUE_STRING), 0);
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0008, 0x0008, -1, "BC", QX_DCM_VALUE_STRING), 0);
    const int32_t two = 2;
    // An integer added to a DS element is written as its decimal text "2".
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0018, 0x0050, -1, &two, QX_DCM_VALUE_UINT16), 0);
    Bytes out = output(h.get());
    // "0.5\2" is 5 characters, so it is padded with a space to the even length 6.
    EXPECT_NE(find(out, std::string("\x18\x00\x50\x00"
                                    "DS\x06\x00"
                                    "0.5\\2 ",
                                    14)),
              std::string::npos);
    // 11 + 1 + 15 = 27 characters, padded with a space to 28 (0x1c).
    EXPECT_NE(find(out, std::string("DS\x1c\x00"
                                    "123456789.5\\-0.000123456789 ",
                                    32)),
              std::string::npos);
    // "A\BC" is 4 characters, already even, so no padding is added.
    EXPECT_NE(find(out, std::string("\x08\x00\x08\x00"
                                    "CS\x04\x00"
                                    "A\\BC",
                                    12)),
              std::string::npos);
    // Every DS text fits 16 characters and reads back exactly when it can.
    for (double v : {1.0 / 3.0, 1e-300, -1.7976931348623157e308, 42.0, 1e16, 0.1}) {
        // A DS value is limited to 16 characters, so large, tiny and repeating values must be
        // shortened to fit.
        const std::string t = dcm_format_ds(v);
        EXPECT_LE(t.size(), 16u) << t;
        // Only 42 and 0.1 are checked for an exact round trip; the other values may lose precision
        // when shortened.
        if (v == 42.0 || v == 0.1) { EXPECT_EQ(dcm_leading_double(t.c_str()), v); }
    }
    // A value too long for the short length form is refused.
    std::string long_text(70000, 'x');
    // 70000 exceeds 65535, the largest value a 2-byte length can hold. Adding the value succeeds;
    // the refusal only comes when the output is written.
    ASSERT_EQ(qx_dcm_add_tag(h.get(), 0x0008, 0x0070, -1, long_text.c_str(), QX_DCM_VALUE_STRING), 0);
    int32_t status = 0;
    output(h.get(), &status);
    EXPECT_EQ(status, QX_DCM_E_VALUE_TOO_LONG);
}

TEST(DicomWriter, UnknownVrIsWrittenBackAsRead)
{
    Writer w;
    w.explicitElement(0x0008, 0x0060, "CS", "CT");
    w.explicitElement(0x0019, 0x1001, "QQ", std::string("\x01\x02\x00\x04", 4));
    Handle h = makeHandle();
    // A bare explicit-VR data set with no Part 10 header is read through the _ex entry point, with
    // its last argument set to 1.
    ASSERT_EQ(qx_dcm_input_buffer_ex(h.get(), w.b.data(), w.b.size(), 1), 0);
    Bytes out = output(h.get());
    // The unknown VR QQ comes back in long form (two zero bytes, then a 4-byte length) with its
    // value bytes intact, including the embedded NUL.
    EXPECT_NE(find(out, std::string("\x19\x00\x01\x10QQ\x00\x00\x04\x00\x00\x00\x01\x02\x00\x04", 16)),
              std::string::npos);
}

TEST(DicomDump, TextLines)
{
    Writer w;
    w.implicitElement(0x0028, 0x0010, u16le(64));
    Handle h = parsed(w.b);
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the dump in memory; `text` and `size` are valid only after fclose,
    // and `text` must be released with free.
    FILE* f = open_memstream(&text, &size);
    ASSERT_EQ(qx_dcm_print_all_tags(h.get(), f), 0);
    std::fclose(f);
    // Each element prints a group/element line, then a line with its VR and VM, then one indented
    // line per value with its index.
    EXPECT_STREQ(text, "Grp 0x0028 El 0x0010: \n  vr=US VM=1\n  uln[0]=64\n");
    std::free(text);
}
