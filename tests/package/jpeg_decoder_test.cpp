/*
 * Checks the jpgd3 decoder against libjpeg across a set of cjpeg and jpegtran layouts. Its
 * coefficient images must equal those from ReadCoefficients, and its pixel rows must equal djpeg's
 * output byte for byte. Other tests splice crafted bytes into real cjpeg output, find the segments
 * with FindSegment, and assert the exact status recorded by the constructor or begin_decoding.
 * Further tests cover layouts the row decoders refuse, the pixel-count limit, subsampling
 * detection, truncated input, a stream that fails partway, and the file entry point.
 */
#include "package/CoefficientImage.h"
#include "package/JpegDecoder.h"

#include "JpegTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace PackageTest;

namespace {

// The -7 sentinels show whether the decoder wrote the sizes at all; a null result becomes an empty
// vector, so size checks fail instead of crashing.
std::vector<int16_t> OurCoefficients(const Bytes& jpeg, int* width = nullptr, int* height = nullptr)
{
    int w = -7, h = -7, comps = -7;
    auto image = jpgd3::get_dct_cooeffs_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &comps, 3, 0);
    if (width) *width = w;
    if (height) *height = h;
    return image ? *image : std::vector<int16_t>();
}

// Our pixel decode as packed RGB rows.
Bytes OurRgb(const Bytes& jpeg, int* status)
{
    jpgd3::jpeg_decoder_mem_stream stream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
    jpgd3::jpeg_decoder decoder(&stream);
    // Pixel mode with watermark reading turned off; each line holds four bytes per pixel, and the
    // loop below keeps the first three to match djpeg's packed RGB.
    decoder.set_decode_mode(jpgd3::jpeg_decoder::kModeWatermark);
    decoder.set_read_watermark(false);
    Bytes rgb;
    *status = decoder.begin_decoding();
    if (*status != 0) return rgb;
    for (;;) {
        const void* line = nullptr;
        uint32_t length = 0;
        *status = decoder.decode(&line, &length);
        // Any nonzero status ends the loop and is left in *status; callers treat 1 as a clean
        // finish.
        if (*status != 0) break;
        const uint8_t* p = static_cast<const uint8_t*>(line);
        for (uint32_t i = 0; i < length; i += 4) rgb.insert(rgb.end(), p + i, p + i + 3);
    }
    return rgb;
}

// One parameterised case: cjpeg options plus optional jpegtran options applied to the result; name
// becomes the test-name suffix.
struct CodecCase {
    const char* name;
    int width, height;
    const char* cjpeg;
    const char* jpegtran;  // empty: the cjpeg output as is
};

class DecoderAgainstLibjpeg : public ::testing::TestWithParam<CodecCase> {};

// Our coefficient image equals libjpeg's jpeg_read_coefficients and our pixels
// equal djpeg -dct int -nosmooth, byte for byte.
void ExpectMatchesLibjpeg(const Bytes& jpeg, int width, int height)
{
    const LibjpegCoefficients reference = ReadCoefficients(jpeg);
    // Stops the test if libjpeg itself cannot read the file, so a broken fixture is not blamed on
    // the decoder.
    ASSERT_TRUE(reference.ok);
    int w = 0, h = 0;
    const std::vector<int16_t> ours = OurCoefficients(jpeg, &w, &h);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    const std::vector<int16_t> expected = CoefficientImageOf(reference);
    // Both grids must have the same padded size before they are compared value by value.
    ASSERT_EQ(ours.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < ours.size(); ++i) differing += ours[i] != expected[i];
    EXPECT_EQ(differing, 0u);

    int dw = 0, dh = 0;
    const Bytes djpeg = DjpegRgb(jpeg, &dw, &dh);
    // Only the width is checked; if djpeg fails, dw stays 0 and the test stops here before
    // comparing pixels.
    ASSERT_EQ(dw, width);
    int status = 0;
    const Bytes rgb = OurRgb(jpeg, &status);
    // 1 is what decode returns after the last row, so a truncated or failed decode shows up here.
    EXPECT_EQ(status, 1);
    ASSERT_EQ(rgb.size(), djpeg.size());
    EXPECT_TRUE(rgb == djpeg) << "pixel decode differs from djpeg";
}

TEST_P(DecoderAgainstLibjpeg, CoefficientsAndPixelsMatch)
{
    const CodecCase& c = GetParam();
    Bytes jpeg = MakeJpeg(c.width, c.height, c.cjpeg);
    // An empty jpegtran string means the cjpeg output is used without a jpegtran pass.
    if (*c.jpegtran) jpeg = Jpegtran(jpeg, c.jpegtran);
    ExpectMatchesLibjpeg(jpeg, c.width, c.height);
}

TEST(DecoderAgainstLibjpegScans, NonInterleavedSequential)
{
    const std::string scans = TempDir() + "/one_component_scans.txt";
    // Scan script with one scan per component, which forces non-interleaved sequential scans.
    WriteFile(scans, Bytes{'0', ';', '\n', '1', ';', '\n', '2', ';', '\n'});
    for (const char* sampling : {"-sample 2x2", "-sample 1x1"})
        ExpectMatchesLibjpeg(MakeJpeg(150, 101, std::string(sampling) + " -scans " + scans), 150, 101);
}

// Sizes such as 201x117 and 97x63 are not multiples of the MCU size, so they exercise padding.
// Restart intervals are counted in rows, or in MCUs when followed by B.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DecoderAgainstLibjpeg,
    ::testing::Values(CodecCase{"Baseline420", 640, 480, "-sample 2x2", ""},
                      CodecCase{"Baseline444", 640, 480, "-sample 1x1", ""},
                      CodecCase{"Odd420Restart", 201, 117, "-sample 2x2 -restart 1", ""},
                      CodecCase{"Odd444Restart", 203, 119, "-sample 1x1 -restart 5B", ""},
                      CodecCase{"Optimized420", 333, 250, "-sample 2x2 -optimize -quality 97", ""},
                      CodecCase{"Progressive420", 201, 117, "-sample 2x2 -progressive", ""},
                      CodecCase{"Progressive444", 333, 250, "-sample 1x1 -progressive -quality 60", ""},
                      CodecCase{"ProgressiveRestart420", 250, 190, "-sample 2x2", "-progressive -restart 2B"},
                      CodecCase{"ProgressiveRestart444", 97, 63, "-sample 1x1 -quality 100",
                                "-progressive -restart 1"}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// Fixes the layout by hand: a 16x16 4:2:0 frame has four luma blocks and one block for each chroma
// component.
TEST(CoefficientImage, LayoutOfA16x16Frame)
{
    const Bytes jpeg = MakeJpeg(16, 16, "-sample 2x2 -quality 100");
    const std::vector<int16_t> image = OurCoefficients(jpeg);
    ASSERT_EQ(image.size(), 16u * 16u * 3u);
    const LibjpegCoefficients ref = ReadCoefficients(jpeg);
    const auto at = [&](int x, int y, int c) { return image[(static_cast<size_t>(y) * 16 + x) * 3 + c]; };
    EXPECT_EQ(at(0, 0, 0), ref.blocks[0][0]);       // first luma block's DC
    // x 9 falls in luma block 1 (9 / 8) at column 1, so its coefficient index is 64 + 1.
    EXPECT_EQ(at(9, 0, 0), ref.blocks[0][64 + 1]);  // second luma block, row 0 column 1
    for (int c = 1; c < 3; ++c) {
        EXPECT_EQ(at(0, 0, c), ref.blocks[c][0]);
        EXPECT_EQ(at(1, 0, c), ref.blocks[c][0]);
        EXPECT_EQ(at(0, 1, c), ref.blocks[c][0]);
        EXPECT_EQ(at(1, 1, c), ref.blocks[c][0]);
        // Chroma is doubled in both directions, so positions 0 and 1 share chroma value 0, and x 2
        // holds chroma coefficient 1.
        EXPECT_EQ(at(2, 0, c), ref.blocks[c][1]);
    }
}

// ---------------------------------------------------------------- crafted input

// Offset of the first header segment with this marker (at its FF), or npos.
size_t FindSegment(const Bytes& jpeg, uint8_t marker)
{
    // Starts after SOI and steps through segments by their big-endian length field. That length
    // counts itself but not the two marker bytes, hence the 2 +. The walk stops at SOS or at any
    // byte that is not FF.
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        // Checked before the SOS break, so a search for 0xDA returns the scan header.
        if (jpeg[i + 1] == marker) return i;
        if (jpeg[i + 1] == 0xDA) break;
        i += 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    return std::string::npos;
}

int ConstructStatus(const Bytes& jpeg)
{
    jpgd3::jpeg_decoder_mem_stream stream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
    jpgd3::jpeg_decoder decoder(&stream);
    // Status after construction alone, without begin_decoding.
    return decoder.get_error_code();
}

int BeginStatus(const Bytes& jpeg)
{
    jpgd3::jpeg_decoder_mem_stream stream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
    jpgd3::jpeg_decoder decoder(&stream);
    // A constructor error is returned as it is; otherwise coefficient mode is set and
    // begin_decoding runs through to the scan headers.
    if (decoder.get_error_code() != 0) return decoder.get_error_code();
    decoder.set_decode_mode(jpgd3::jpeg_decoder::kModeCoefficients);
    if (decoder.begin_decoding() != 0) {
        // A second call must also fail, which checks that an error stays recorded.
        EXPECT_EQ(decoder.begin_decoding(), -1);  // an error stays
        return decoder.get_error_code();
    }
    return 0;
}

void Put16(Bytes& b, size_t at, int v)
{
    // Big-endian, the byte order JPEG uses for lengths and dimensions.
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

// (Copies into a vector of the whole size: GCC 12 warns wrongly about
// vector::insert growing a short vector, -Warray-bounds.)
Bytes Insert(const Bytes& b, size_t at, const Bytes& what)
{
    Bytes out(b.size() + what.size());
    const auto split = b.begin() + static_cast<std::ptrdiff_t>(at);
    std::copy(b.begin(), split, out.begin());
    std::copy(what.begin(), what.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(split, b.end(), out.begin() + static_cast<std::ptrdiff_t>(at + what.size()));
    return out;
}

// A crafted input and the status the decoder must record for it.
struct StatusCase {
    const char* name;
    Bytes data;
    int status;
};

TEST(DecoderStatus, CraftedHeaders)
{
    // A small, real 4:2:0 baseline file. Each case is a copy with one edit, and the base must
    // decode cleanly so that any failure comes from the edit.
    const Bytes base = MakeJpeg(64, 48, "-sample 2x2 -quality 80");
    ASSERT_EQ(BeginStatus(base), 0);
    const size_t sof = FindSegment(base, 0xC0), dht = FindSegment(base, 0xC4), dqt = FindSegment(base, 0xDB);
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(dht, std::string::npos);
    ASSERT_NE(dqt, std::string::npos);

    std::vector<StatusCase> cases;
    cases.push_back({"not a JPEG", Bytes(100, 0x42), jpgd3::JPGD_NOT_JPEG});
    // 20 bytes of junk before SOI are accepted and 5000 are not, so the search for SOI is bounded
    // somewhere between the two.
    cases.push_back({"junk before SOI", Insert(base, 0, Bytes(20, 0x11)), 0});
    cases.push_back({"SOI too late", Insert(base, 0, Bytes(5000, 0x11)), jpgd3::JPGD_NOT_JPEG});
    {
        Bytes b = base;
        // Offset +1 is the marker code; changing SOF0 to SOF3 or SOF9 requests lossless or
        // arithmetic coding.
        b[sof + 1] = 0xC3;
        cases.push_back({"lossless frame", b, jpgd3::JPGD_UNSUPPORTED_MARKER});
        b[sof + 1] = 0xC9;
        cases.push_back({"arithmetic frame", b, jpgd3::JPGD_NO_ARITHMETIC_SUPPORT});
    }
    {
        Bytes b = base;
        // In SOF, the length is at +2, precision at +4, height at +5, width at +7, and the
        // component count at +9. Each component's id, sampling byte and table selector start at
        // +10.
        Put16(b, sof + 7, 32769);
        // 32769 is rejected and 32768 is accepted at the end of the test, which pins the upper
        // bound exactly.
        cases.push_back({"width 32769", b, jpgd3::JPGD_BAD_WIDTH});
        Put16(b, sof + 7, 0);
        cases.push_back({"width 0", b, jpgd3::JPGD_BAD_WIDTH});
        // b is reset before each edit so that only one field differs from base in each case.
        b = base;
        Put16(b, sof + 5, 32769);
        cases.push_back({"height 32769", b, jpgd3::JPGD_BAD_HEIGHT});
        b = base;
        b[sof + 4] = 12;
        cases.push_back({"precision 12", b, jpgd3::JPGD_BAD_PRECISION});
        b = base;
        b[sof + 9] = 5;
        cases.push_back({"five components", b, jpgd3::JPGD_TOO_MANY_COMPONENTS});
        b = base;
        b[sof + 10 + 1] = 0x31;
        cases.push_back({"sampling 3x1", b, jpgd3::JPGD_UNSUPPORTED_SAMP_FACTORS});
        b = base;
        b[sof + 10 + 2] = 4;
        // Selector 4 is outside the four quantisation table slots.
        cases.push_back({"quant selector 4", b, jpgd3::JPGD_DECODE_ERROR});
        b = base;
        // 18 disagrees with 8 + 3 * 3 = 17, the length for three components.
        Put16(b, sof + 2, 18);
        cases.push_back({"frame length", b, jpgd3::JPGD_BAD_SOF_LENGTH});
    }
    {
        Bytes b = base;
        // DC luma table: 12 values at dht + 4 + 1 + 16; repeat the first.
        b[dht + 4 + 17 + 1] = b[dht + 4 + 17];
        cases.push_back({"symbol given twice", b, jpgd3::JPGD_BAD_DHT_COUNTS});
        b = base;
        // Class 1 (AC) with id 4, which is outside ids 0 to 3.
        b[dht + 4] = 0x14;
        cases.push_back({"AC table id 4", b, jpgd3::JPGD_BAD_DHT_INDEX});
        b = base;
        Put16(b, dht + 2, 1);
        cases.push_back({"DHT length 1", b, jpgd3::JPGD_BAD_DHT_MARKER});
        b = base;
        // The low nibble is the table id; 4 is out of range.
        b[dqt + 4] = 0x04;
        cases.push_back({"DQT id 4", b, jpgd3::JPGD_BAD_DQT_TABLE});
        b = base;
        Put16(b, dqt + 2, 1);
        cases.push_back({"DQT length 1", b, jpgd3::JPGD_BAD_DQT_LENGTH});
        b = base;
        // A length of 40 leaves 38 data bytes, fewer than the 65 that one 8-bit table needs (an id
        // byte plus 64 values).
        Put16(b, dqt + 2, 40);
        cases.push_back({"DQT shorter than its table", b, jpgd3::JPGD_BAD_DQT_SEGMENT});
    }
    // Inserted at offset 2, straight after SOI, so each crafted segment is the first one read; a
    // length of 1 is smaller than the length field itself.
    cases.push_back({"APP length 1", Insert(base, 2, {0xFF, 0xE5, 0x00, 0x01}), jpgd3::JPGD_BAD_VARIABLE_MARKER});
    // DRI must have length 4, so 5 is refused.
    cases.push_back({"DRI length 5", Insert(base, 2, {0xFF, 0xDD, 0x00, 0x05, 0, 1, 0}), jpgd3::JPGD_BAD_DRI_LENGTH});
    cases.push_back(
        {"DAC segment", Insert(base, 2, {0xFF, 0xCC, 0x00, 0x04, 0, 0}), jpgd3::JPGD_NO_ARITHMETIC_SUPPORT});
    cases.push_back({"RST in header", Insert(base, 2, {0xFF, 0xD3}), jpgd3::JPGD_UNEXPECTED_MARKER});
    // SOI followed directly by EOI, with no frame between them.
    cases.push_back({"no frame", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, jpgd3::JPGD_UNSUPPORTED_MARKER});
    {
        Bytes b = base;
        b[sof + 9] = 2;  // two components; the third one's bytes are skipped as junk
        // 8 + 2 * 3 keeps the length consistent with two components, so only the colour-space
        // check fails.
        Put16(b, sof + 2, 8 + 6);
        cases.push_back({"two components", b, jpgd3::JPGD_UNSUPPORTED_COLORSPACE});
    }

    for (const StatusCase& c : cases) EXPECT_EQ(BeginStatus(c.data), c.status) << c.name;

    Bytes wide = base;
    Put16(wide, sof + 7, 32768);
    // Checks construction only, using the 32768 width that is one below the rejected 32769.
    EXPECT_EQ(ConstructStatus(wide), 0) << "width 32768 is a valid frame header";
}

TEST(DecoderStatus, CraftedScans)
{
    const Bytes base = MakeJpeg(64, 48, "-sample 2x2 -quality 80");
    // In SOS, the length is at +2 and the component count at +4; each component's id and table
    // byte follow from +5 and +6.
    const size_t sos = FindSegment(base, 0xDA);
    ASSERT_NE(sos, std::string::npos);
    std::vector<StatusCase> cases;
    Bytes b = base;
    b[sos + 5] = 9;  // first scan component: an identifier the frame lacks
    cases.push_back({"unknown scan component", b, jpgd3::JPGD_BAD_SOS_COMP_ID});
    b = base;
    // 13 disagrees with 6 + 2 * 3 = 12, the length for a three-component scan.
    Put16(b, sos + 2, 13);
    cases.push_back({"scan header length", b, jpgd3::JPGD_BAD_SOS_LENGTH});
    b = base;
    b[sos + 6] = 0x22;  // DC table 2, never defined
    cases.push_back({"undefined Huffman table", b, jpgd3::JPGD_UNDEFINED_HUFF_TABLE});
    b = base;
    b[sos + 6] = 0x80;
    // High nibble 8 selects a DC table outside the slot range, which is reported as a decode error
    // rather than as an undefined table.
    cases.push_back({"DC selector 8", b, jpgd3::JPGD_DECODE_ERROR});
    {
        const size_t sof = FindSegment(base, 0xC0);
        b = base;
        b[sof + 10 + 2] = 3;  // luma names quantisation table 3, never defined
        cases.push_back({"undefined quantisation table", b, jpgd3::JPGD_UNDEFINED_QUANT_TABLE});
    }
    // Restart markers: the second one renumbered.
    Bytes restarts = MakeJpeg(64, 48, "-sample 2x2 -restart 1B");
    ASSERT_EQ(BeginStatus(restarts), 0);
    int seen = 0;
    for (size_t i = FindSegment(restarts, 0xDA); i + 1 < restarts.size(); ++i)
        if (restarts[i] == 0xFF && restarts[i + 1] >= 0xD0 && restarts[i + 1] <= 0xD7 && ++seen == 2) {
            restarts[i + 1] = 0xD5;
            break;
        }
    cases.push_back({"wrong restart number", restarts, jpgd3::JPGD_BAD_RESTART_MARKER});
    // A stray RST after the image data.
    Bytes stray = base;
    // Inserted just before the closing EOI.
    stray.insert(stray.end() - 2, {0xFF, 0xD4});
    cases.push_back({"RST after the scan", stray, jpgd3::JPGD_UNEXPECTED_MARKER});

    for (const StatusCase& c : cases) EXPECT_EQ(BeginStatus(c.data), c.status) << c.name;
}

// A grey progressive frame of one block: SOI DQT SOF2 DHT (one DC and one AC
// table, one code each), then `scans` DC scans.
Bytes ProgressiveDcScans(int scans)
{
    Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x26, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0,    0,    0x10, 0x01, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Scan headers are appended back to back, with no coded data between them.
    for (int i = 0; i < scans; ++i)
        b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3F});
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

TEST(DecoderStatus, ProgressiveScanLimit)
{
    // 1000 scans pass and 1001 fail, which pins the scan limit exactly.
    EXPECT_EQ(BeginStatus(ProgressiveDcScans(1000)), 0);
    EXPECT_EQ(BeginStatus(ProgressiveDcScans(1001)), jpgd3::JPGD_TOO_MANY_SCANS);
}

TEST(DecoderStatus, ProgressiveScanParameters)
{
    Bytes b = ProgressiveDcScans(1);
    // The single scan segment is 11 bytes long and sits just before the 2-byte EOI.
    const size_t sos = b.size() - 2 - 11;
    b[sos + 8] = 5;  // DC scan ending above 0
    EXPECT_EQ(BeginStatus(b), jpgd3::JPGD_BAD_SPECTRAL);
    b = ProgressiveDcScans(1);
    b[sos + 9] = 0x20;  // refinement whose low bit is not high - 1
    EXPECT_EQ(BeginStatus(b), jpgd3::JPGD_BAD_SA_REFINEMENT);
}

TEST(DecoderRows, LayoutsWithoutRows)
{
    // For each of these layouts begin_decoding succeeds, but both row decoders return -1; the
    // coefficient helper returns null and the watermark helper returns an empty string.
    for (const char* options : {"-grayscale", "-sample 2x1", "-sample 1x2"}) {
        const Bytes jpeg = MakeJpeg(48, 32, options);
        for (int mode : {1, 2}) {
            jpgd3::jpeg_decoder_mem_stream stream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
            jpgd3::jpeg_decoder decoder(&stream);
            decoder.set_decode_mode(mode);
            ASSERT_EQ(decoder.begin_decoding(), 0) << options;
            const void* line = nullptr;
            uint32_t length = 0;
            EXPECT_EQ(mode == 1 ? decoder.decode(&line, &length) : decoder.decode2(&line, &length), -1) << options;
        }
        int w = 0, h = 0, comps = 0;
        EXPECT_EQ(jpgd3::get_dct_cooeffs_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &comps, 3, 0),
                  nullptr);
        EXPECT_EQ(jpgd3::get_watermark_from_memory(jpeg, 3), "") << options;
    }
}

TEST(DecoderRows, NotAJpegLeavesSizes)
{
    const Bytes junk(300, 0x5A);
    int w = 123, h = 456, comps = 9;
    EXPECT_EQ(jpgd3::get_dct_cooeffs_from_memory(junk.data(), 300, &w, &h, &comps, 3, 0), nullptr);
    // On non-JPEG input the component count is zeroed, while width and height keep the caller's
    // values.
    EXPECT_EQ(comps, 0);
    EXPECT_EQ(w, 123);
    EXPECT_EQ(h, 456);
    // Also returns null when 2 is passed in place of 3.
    EXPECT_EQ(jpgd3::get_dct_cooeffs_from_memory(junk.data(), 300, &w, &h, &comps, 2, 0), nullptr);
}

TEST(DecoderRows, PixelLimitIsCheckedBeforeAllocating)
{
    const Bytes jpeg = MakeJpeg(64, 48, "-sample 2x2");
    const uint64_t saved = jpgd3::get_max_pixel_count();
    // One pixel under 64 * 48 must fail with the out-of-memory status. The limit is global, so it
    // is restored straight away.
    jpgd3::set_max_pixel_count(64 * 48 - 1);
    EXPECT_EQ(BeginStatus(jpeg), jpgd3::JPGD_NOTENOUGHMEM);
    jpgd3::set_max_pixel_count(saved);
    EXPECT_EQ(BeginStatus(jpeg), 0);
}

TEST(DecoderRows, HasChromaSubsampling)
{
    int w = 0, h = 0, comps = 0;
    bool progressive = false;
    EXPECT_EQ(
        jpgd3::has_chroma_subsampling(MakeJpeg(40, 30, "-sample 2x2 -progressive"), &w, &h, &comps, 0, &progressive),
        jpgd3::JPGD_YH2V2);
    EXPECT_TRUE(progressive);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
    EXPECT_EQ(comps, 3);
    EXPECT_EQ(jpgd3::has_chroma_subsampling(MakeJpeg(40, 30, "-sample 1x1"), &w, &h, &comps, 0, &progressive),
              jpgd3::JPGD_YH1V1);
    EXPECT_FALSE(progressive);
    // Input that is not a JPEG returns 0.
    EXPECT_EQ(jpgd3::has_chroma_subsampling(Bytes(10, 1), &w, &h, &comps, 0, &progressive), 0);
}

TEST(DecoderRows, TruncatedStreamEndsWithoutCrash)
{
    const Bytes jpeg = MakeJpeg(64, 64, "-sample 2x2");
    // Cuts at half the file, three bytes before the end, and at 700 bytes; either status shows the
    // decode ended without crashing.
    for (size_t cut : {jpeg.size() / 2, jpeg.size() - 3, size_t(700)}) {
        const Bytes part(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
        int status = 0;
        OurRgb(part, &status);
        EXPECT_TRUE(status == 1 || status == -1);
    }
}

// A source that fails after its first block.
class FailingStream : public jpgd3::jpeg_decoder_stream {
public:
    explicit FailingStream(const Bytes& data) : m_data(data) {}
    // Returns up to max bytes on the first call and -1 on every later call, and never signals end
    // of file.
    int read(uint8_t* buf, int max, bool* eof) override
    {
        *eof = false;
        if (m_calls++) return -1;
        const int n = std::min<int>(max, static_cast<int>(m_data.size()));
        std::memcpy(buf, m_data.data(), static_cast<size_t>(n));
        return n;
    }

private:
    Bytes m_data;
    int m_calls = 0;
};

TEST(DecoderStreams, ReadErrorStopsDecoding)
{
    const Bytes jpeg = MakeJpeg(640, 480, "-sample 2x2 -quality 95");
    // The file must need more than one read, so that decoding reaches the failing second read.
    ASSERT_GT(jpeg.size(), 8192u);
    FailingStream stream(jpeg);
    jpgd3::jpeg_decoder decoder(&stream);
    ASSERT_EQ(decoder.get_error_code(), 0);
    // The constructor's single successful read is not enough, so begin_decoding hits the failing
    // read and records JPGD_STREAM_READ.
    EXPECT_EQ(decoder.begin_decoding(), -1);
    EXPECT_EQ(decoder.get_error_code(), jpgd3::JPGD_STREAM_READ);
}

TEST(DecoderStreams, FileStreamReadsTheSameAsMemory)
{
    const Bytes jpeg = MakeJpeg(40, 30, "-sample 2x2");
    const std::string path = TempDir() + "/file_stream.jpg";
    WriteFile(path, jpeg);
    int w = 0, h = 0, comps = 0;
    // The file entry point must give the same coefficient image as the memory path, and null for a
    // path that does not exist.
    auto fromFile = jpgd3::decompress_jpeg_image_from_file2(path.c_str(), &w, &h, &comps, 3, 0);
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(*fromFile, OurCoefficients(jpeg));
    EXPECT_EQ(jpgd3::decompress_jpeg_image_from_file2((path + ".missing").c_str(), &w, &h, &comps, 3, 0), nullptr);
}

}  // namespace
