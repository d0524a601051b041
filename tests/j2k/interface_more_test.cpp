// Interface calls around the main input and output paths: DICOM output options
// (read back by dcmtk), UUID-info boxes, resolution of the input, raw files with
// samples placed in wider containers, raw file output and the downsampled raw
// output (against OpenJPEG's reduced decoding of the same 9/7 coding).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "InterfaceTestUtil.h"

using namespace fmt_test;

namespace {

// An ASSERT failure here returns only from this helper; the calling test carries on.
void grey_input(qx_j2k_t* h, const Bytes& plane, uint64_t rows, uint64_t columns)
{
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, plane.data(), rows, columns, 1, 8, 0));
}

TEST(InterfaceMore, DicomOutputStyleAndJpipAddress)
{
    if (!have_tool("dcmdump")) GTEST_SKIP() << "dcmtk missing";
    ScratchDir dir;
    const Bytes plane = make_plane(16, 24, 8, 1);
    struct {
        uint32_t style;
        const char* syntax;
    } cases[] = {{0, "=LittleEndianExplicit"}, {1, "=LittleEndianImplicit"}, {2, "=BigEndianExplicit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        Handle h;
        grey_input(h, plane, 16, 24);
        ASSERT_EQ(0, qx_j2k_set_output_dcm_style(h, c.style));
        int status = -1;
        write_file(dir / "out.dcm", output_of(h, ::QX_J2K_TYPE_DICOM, &status));
        ASSERT_EQ(0, status);
        // +P limits dcmdump's output to the TransferSyntaxUID element.
        const CommandResult dump = run_command("dcmdump +P TransferSyntaxUID '" + (dir / "out.dcm") + "'");
        EXPECT_NE(std::string::npos, dump.out.find(c.syntax)) << dump.out;
    }
    Handle h;
    grey_input(h, plane, 16, 24);
    // Style 3 lies outside the three accepted values.
    EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_dcm_style(h, 3));
    EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_dcm_jpip_url(h, nullptr));
    EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_dcm_jpip_url(h, ""));
    int status = -1;
    // Asking for JPIP-referenced DICOM before any address is set gives QX_J2K_E_MISSING_NAME.
    output_of(h, ::QX_J2K_TYPE_DICOM_JPIP, &status);
    EXPECT_EQ(::QX_J2K_E_MISSING_NAME, status);
    // The address is copied: the caller's text may change after the call.
    char address[] = "http://jpip.example.test/image?target=1";
    ASSERT_EQ(0, qx_j2k_set_output_dcm_jpip_url(h, address));
    // Overwrites every character but the terminating zero. The output still holding the original
    // address shows it was copied when set.
    std::memset(address, 'x', sizeof address - 1);
    write_file(dir / "jpip.dcm", output_of(h, ::QX_J2K_TYPE_DICOM_JPIP, &status));
    ASSERT_EQ(0, status);
    const CommandResult dump = run_command("dcmdump '" + (dir / "jpip.dcm") + "'");
    EXPECT_NE(std::string::npos, dump.out.find("http://jpip.example.test/image?target=1")) << dump.out;
    EXPECT_NE(std::string::npos, dump.out.find("=JPIPReferenced")) << dump.out;
}

TEST(InterfaceMore, UuidInfoBoxesAndResolutionReadBack)
{
    const Bytes plane = make_plane(16, 24, 8, 2);
    uint8_t uuids[32];
    // Thirty-two bytes make two 16-byte identifiers, matching the count of 2 passed below.
    for (int i = 0; i < 32; ++i) uuids[i] = uint8_t(i * 9 + 1);
    const char address[] = "http://example.test/profile.xml";
    Bytes jp2;
    {
        Handle h;
        grey_input(h, plane, 16, 24);
        // The address is 31 characters long, so a length of 3 does not match it and is refused.
        // The next call is refused for a null list with a count of 2.
        EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_jp2_add_UUIDInfo_box(h, uuids, 2, address, 3));
        EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_jp2_add_UUIDInfo_box(h, nullptr, 2, address, 31));
        ASSERT_EQ(0, qx_j2k_set_output_jp2_add_UUIDInfo_box(h, uuids, 2, address, std::strlen(address)));
        // Read back later as unit 2 with ratios within 0.5 of 300 and 150, so the stored fractions
        // need not be exact.
        ASSERT_EQ(0, qx_j2k_set_output_com_capture_dpi(h, 300, 150));
        int status = -1;
        jp2 = output_of(h, ::QX_J2K_TYPE_JP2, &status);
        ASSERT_EQ(0, status);
    }
    if (have_tool("jpylyzer")) {
        ScratchDir dir;
        write_file(dir / "u.jp2", jp2);
        EXPECT_NE(std::string::npos,
                  run_command("jpylyzer '" + (dir / "u.jp2") + "'").out.find("<isValid format=\"jp2\">True</isValid>"));
    }
    Handle h;
    ASSERT_EQ(0, qx_j2k_set_input_image(h, jp2.data(), jp2.size()));
    uint8_t* list = nullptr;
    char* text = nullptr;
    uint32_t count = 0;
    uint64_t length = 0;
    // The list and text are allocated by the library and returned with qx_j2k_free.
    ASSERT_EQ(0, qx_j2k_get_input_jp2_UUIDInfo_box(h, 0, &list, &count, &text, &length));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0, std::memcmp(list, uuids, 32));
    EXPECT_EQ(std::strlen(address) + 1, length);  // with its terminating zero
    EXPECT_STREQ(address, text);
    qx_j2k_free(h, list);
    qx_j2k_free(h, text);
    char small[8];
    char* given = small;
    uint64_t room = sizeof small;
    // An 8-byte buffer cannot hold the 32 bytes of text with its zero. The call answers
    // QX_J2K_E_BUFFER_TOO_SMALL and writes the needed size into room.
    EXPECT_EQ(::QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_input_jp2_UUIDInfo_box(h, 0, nullptr, nullptr, &given, &room));
    EXPECT_EQ(std::strlen(address) + 1, room);
    // Index 1 asks for a second UUID-info box; only one was written.
    EXPECT_EQ(::QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_jp2_UUIDInfo_box(h, 1, &list, &count, nullptr, nullptr));

    int32_t unit = 0;
    uint64_t xn = 0, xd = 0, yn = 0, yd = 0;
    ASSERT_EQ(0, qx_j2k_get_input_image_resolution(h, &unit, &xn, &xd, &yn, &yd));
    EXPECT_EQ(2, unit);
    EXPECT_NEAR(300.0, double(xn) / double(xd), 0.5);
    EXPECT_NEAR(150.0, double(yn) / double(yd), 0.5);
    // A JP2 without a resolution box, and an input of another format.
    Handle k;
    grey_input(k, plane, 16, 24);
    int status = -1;
    const Bytes plain = output_of(k, ::QX_J2K_TYPE_JP2, &status);
    ASSERT_EQ(0, qx_j2k_set_input_image(k, plain.data(), plain.size()));
    // A JP2 written without a capture resolution reports QX_J2K_E_NO_RESOLUTION, while the bare
    // codestream below reports QX_J2K_E_NO_INPUT.
    EXPECT_EQ(::QX_J2K_E_NO_RESOLUTION, qx_j2k_get_input_image_resolution(k, &unit, &xn, &xd, &yn, &yd));
    const Bytes cs = output_of(k, ::QX_J2K_TYPE_J2K, &status);
    ASSERT_EQ(0, qx_j2k_set_input_image(k, cs.data(), cs.size()));
    EXPECT_EQ(::QX_J2K_E_NO_INPUT, qx_j2k_get_input_image_resolution(k, &unit, &xn, &xd, &yn, &yd));
}

TEST(InterfaceMore, RawFilesWithWiderContainersAndRawFileOutput)
{
    ScratchDir dir;
    const uint64_t rows = 9, columns = 13;
    // 12-bit samples in the high bits of 16-bit big-endian containers (top bit 15),
    // with junk in the four bits below.
    Bytes file, expect;
    for (uint64_t i = 0; i < rows * columns; ++i) {
        const uint32_t v = uint32_t(i * 37 % 4096);
        // Puts the 12-bit value in bits 15..4 and the junk in bits 3..0. For example, i = 1 gives
        // v = 37 and container 0x0251, stored as bytes 0x02 then 0x51.
        const uint32_t container = v << 4 | (i & 15);
        file.push_back(uint8_t(container >> 8)), file.push_back(uint8_t(container));
        // The expected raw output stores each 12-bit value low byte first in 16 bits with no junk:
        // v = 37 gives 0x25, 0x00.
        expect.push_back(uint8_t(v)), expect.push_back(uint8_t(v >> 8));
    }
    write_file(dir / "wide.raw", file);
    Handle h;
    ASSERT_EQ(
        0, qx_j2k_set_input_image_file_raw_extended(h, (dir / "wide.raw").c_str(), rows, columns, 1, 16, 12, 15, 0, 0));
    // 2 selects the big-endian byte order the file was written in.
    ASSERT_EQ(0, qx_j2k_set_input_raw_endianness(h, 2));
    uint8_t* raw = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
    ASSERT_EQ(0, qx_j2k_get_output_image_raw_ex64(h, &raw, &length, &height, &width, &channels, &bits, 0, 0));
    EXPECT_EQ(expect, Bytes(raw, raw + length));
    // The junk bits are dropped, and the reported depth is the sample's 12 bits, not the
    // container's 16.
    EXPECT_EQ(12u, bits);
    qx_j2k_free(h, raw);
    // The same samples written to a file; a missing folder answers 100.
    ASSERT_EQ(0, qx_j2k_get_output_image_file_raw(h, (dir / "out.raw").c_str(), &height, &width, &channels, &bits, 0));
    EXPECT_EQ(expect, read_file(dir / "out.raw"));
    EXPECT_EQ(rows, height);
    EXPECT_EQ(columns, width);
    // The folder does not exist, so opening the file fails with QX_J2K_E_FILE_OPEN.
    EXPECT_EQ(::QX_J2K_E_FILE_OPEN, qx_j2k_get_output_image_file_raw(h, (dir / "no/such/out.raw").c_str(), &height,
                                                                     &width, &channels, &bits, 0));
}

TEST(InterfaceMore, DownsampledRawIsTheLowestBandOfTheNineSevenTransform)
{
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    ScratchDir dir;
    const uint64_t rows = 48, columns = 64;
    const Bytes plane = make_plane(rows, columns, 8, 4);
    std::string pgm = "P5\n64 48\n255\n";
    pgm.append(plane.begin(), plane.end());
    write_file(dir / "in.pgm", reinterpret_cast<const uint8_t*>(pgm.data()), pgm.size());
    ASSERT_EQ(0,
              run_command("opj_compress -I -n 3 -i '" + (dir / "in.pgm") + "' -o '" + (dir / "in.j2k") + "'").status);
    for (int levels : {1, 2}) {
        SCOPED_TRACE(levels);
        // -r drops that many resolution levels, matching the levels passed to the downsampled
        // call.
        ASSERT_EQ(0, run_command("opj_decompress -r " + std::to_string(levels) + " -i '" + (dir / "in.j2k") + "' -o '" +
                                 (dir / "ref.pgm") + "' >/dev/null")
                         .status);
        Netpbm ref;
        ASSERT_TRUE(parse_netpbm(read_file(dir / "ref.pgm"), &ref));
        Handle h;
        grey_input(h, plane, rows, columns);
        uint8_t* raw = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
        ASSERT_EQ(0, qx_j2k_get_downsampled_image_raw(h, &raw, &length, &height, &width, &channels, &bits, 0, levels));
        // 48 by 64 becomes 24 by 32 at one level and 12 by 16 at two.
        EXPECT_EQ(rows >> levels, height);
        EXPECT_EQ(columns >> levels, width);
        ASSERT_EQ(ref.pixels.size(), length);
        int worst = 0;
        for (uint64_t i = 0; i < length; ++i) worst = std::max(worst, std::abs(int(raw[i]) - int(ref.pixels[i])));
        // Allows a difference of up to 2 per sample against OpenJPEG's reduced decode.
        EXPECT_LE(worst, 2);
        qx_j2k_free(h, raw);
        // The handle's later outputs are ordinary again.
        int status = -1;
        const Bytes cs = output_of(h, ::QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
        // FF 4F opens a J2K codestream, showing the handle writes ordinary output after the
        // downsampled call.
        EXPECT_EQ(0xFF, cs.at(0));
        EXPECT_EQ(0x4F, cs.at(1));
    }
}

// A JPEG input cut inside its scan decodes (the rest comes back grey, as libjpeg
// gives it) but the decoder status word says the data ended early; the whole file
// says 0. djpeg warns on the same cut.
TEST(InterfaceMore, CutJpegInputIsReportedInTheDecoderStatus)
{
    if (!have_tool("cjpeg") || !have_tool("djpeg")) GTEST_SKIP() << "libjpeg-turbo-progs missing";
    ScratchDir dir;
    const uint64_t rows = 96, columns = 128;
    Bytes pgm;
    const std::string header = "P5\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    pgm.assign(header.begin(), header.end());
    const Bytes plane = make_plane(rows, columns, 8, 3);
    pgm.insert(pgm.end(), plane.begin(), plane.end());
    write_file(dir / "in.pgm", pgm);
    ASSERT_EQ(0, run_command("cjpeg -quality 90 " + (dir / "in.pgm") + " > " + (dir / "in.jpg")).status);
    const Bytes whole = read_file(dir / "in.jpg");
    // Keeps 60 percent of the bytes, a cut that the djpeg check below confirms lands inside the
    // scan.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 6 / 10));
    write_file(dir / "cut.jpg", cut);
    ASSERT_NE(std::string::npos, run_command("djpeg " + (dir / "cut.jpg") + " >/dev/null").out.find("Premature end"));

    struct {
        const Bytes* file;
        uint32_t status;
    } cases[] = {{&whole, 0u}, {&cut, 1u}};
    for (const auto& c : cases) {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, c.file->data(), c.file->size()));
        uint8_t* buffer = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
        // The cut file still decodes to full size, so the early end shows up only in the decoder
        // status.
        ASSERT_EQ(0, qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bits, 1));
        EXPECT_EQ(rows, height);
        EXPECT_EQ(columns, width);
        qx_j2k_free(h, buffer);
        // Starts at 99 so a call that left the value untouched would fail both cases.
        uint32_t status = 99;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_decoder_status(h, &status));
        EXPECT_EQ(c.status, status) << c.file->size() << " bytes";
    }
}

}  // namespace
