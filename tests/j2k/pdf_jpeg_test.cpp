/*
 * Tests the PDF page the writer builds around a JP2 codestream and the JPEG export. The PDF checks
 * cover the page layout and cross-reference offsets, the length predicted for a caller buffer, and
 * the zone offset in the creation date. The JPEG checks cover fixed quality, the maximum-size and
 * minimum-ratio searches, the depths refused, and caller buffers. make_pdf and encode_jpeg run the
 * library calls inside an Env, whose run gives back a status, 0 when the body completes; the tests
 * compare that status and the produced bytes. Tests that need qpdf, poppler, OpenJPEG or djpeg
 * skip themselves when the tool is missing, and check the output as those tools read it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "FormatTestUtil.h"
#include "j2k/JpegExport.h"
#include "j2k/PdfWriter.h"
#include "j2k/Pnm.h"

using namespace qxj2k;

using namespace fmt_test;

namespace {

// Builds a w by h page around the given JP2 bytes. With capacity 0 the writer gets a null buffer
// and length 0; otherwise it gets a caller buffer of that many bytes. Without a status pointer the
// call must succeed.
Bytes make_pdf(const Bytes& jp2, uint64_t w, uint64_t h, int* status = nullptr, uint64_t capacity = 0,
               uint64_t* length = nullptr)
{
    Env e;
    Bytes out;
    int st = e.run([&] {
        Bytes caller(capacity);
        uint8_t* buf = capacity ? caller.data() : nullptr;
        uint64_t len = capacity;
        // The length is copied out before the rethrow as well: a too-short buffer tells the needed
        // length only through len, and after the throw run gives back just the status.
        try {
            create_pdf_image(&e, jp2.data(), jp2.size(), w, h, kPdfCreatorText, &buf, &len);
        } catch (...) {
            if (length) *length = len;
            throw;
        }
        if (length) *length = len;
        out.assign(buf, buf + len);
    });
    if (status)
        *status = st;
    else
        EXPECT_EQ(0, st);
    return out;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Peak signal-to-noise ratio for 8-bit samples over a's length, so b must be at least as long.
// Identical inputs return 99 instead of dividing by zero. Example: every sample off by 1 gives a
// mean square error of 1 and 10·log10(65025) ≈ 48.1 dB.
double psnr(const Bytes& a, const Bytes& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

// Planar image with one plane of h*w samples per channel. depth is copied into each channel's
// depth field as is, so tests can set signed forms such as 0x88 and 0x8C.
struct Image {
    uint64_t h, w;
    std::vector<Bytes> planes;
    uint8_t depth = 8;
};

// Channel c gets c + 1 as make_plane's last argument.
Image test_image(uint64_t h, uint64_t w, int channels, int bits = 8)
{
    Image im{h, w, {}, uint8_t(bits)};
    for (int c = 0; c < channels; ++c) im.planes.push_back(make_plane(h, w, bits, c + 1));
    return im;
}

// The result of encode_jpeg: the run's status, the stream (or the caller buffer as it was left),
// the length the encoder set, and the quality it reports having used.
struct JpegRun {
    int status = 0;
    Bytes stream;
    uint64_t length = 0;
    int achieved = 0;
};

// Points a j2k_image at the planes without copying them and encodes a JPEG with the given quality,
// mode, maximum size and minimum ratio. A nonzero caller_capacity hands over a buffer filled with
// 0xAB, so a test can see whether anything was written. The stream is then that whole buffer,
// while length is whatever the encoder set.
JpegRun encode_jpeg(Image& im, int quality, int mode = 0, uint64_t max_size = 0, int min_ratio = 1,
                    uint64_t caller_capacity = 0)
{
    Env e;
    JpegRun r;
    r.status = e.run([&] {
        j2k_image decoded, output;
        j2k_image_init(&decoded);
        j2k_image_init(&output);
        decoded.channel_count = im.planes.size();
        decoded.channels = j2k_new_channels(&e, im.planes.size());
        decoded.height = im.h, decoded.width = im.w;
        for (size_t c = 0; c < im.planes.size(); ++c) {
            decoded.channels[c].samples = im.planes[c].data();
            decoded.channels[c].depth = im.depth;
        }
        output.jpeg.quality = quality;
        output.jpeg.mode = mode;
        output.jpeg.max_size = max_size;
        output.jpeg.min_ratio = min_ratio;
        Bytes caller(caller_capacity, 0xAB);
        if (caller_capacity) output.data = caller.data(), output.data_length = caller_capacity;
        try {
            internal_encode_jpg(&e, &decoded, &output);
        } catch (...) {
            decoded.channels[0].samples = nullptr;
            throw;
        }
        r.length = output.data_length;
        r.achieved = output.jpeg.achieved_quality;
        if (!caller_capacity) r.stream.assign(output.data, output.data + output.data_length);
        if (caller_capacity) r.stream = caller;
    });
    return r;
}

}  // namespace

TEST(PdfTest, PageLayoutAndCrossReferences)
{
    Bytes fake(500, 'x');
    std::string pdf = as_text(make_pdf(fake, 100, 100));
    EXPECT_EQ(0u, pdf.find("%PDF-1.5\r1 0 obj\r"));
    EXPECT_NE(std::string::npos, pdf.find("/MediaBox [ 0 0 100 100 ]"));
    EXPECT_NE(std::string::npos, pdf.find("stream\nq\rq\r100 0 0 100 0 0 cm\r/I1 Do\rQ\rQ\rendstream"));
    // Object 6 holds the content stream's length: "q\r" twice, the 19-byte cm line, "/I1 Do\r" and
    // "Q\r" twice make 34 bytes for a 100 by 100 page.
    EXPECT_NE(std::string::npos, pdf.find("6 0 obj\r34\rendobj\r"));
    EXPECT_NE(std::string::npos, pdf.find("8 0 obj\r500\rendobj\r"));
    EXPECT_NE(std::string::npos, pdf.find("/Filter /JPXDecode\r/Width 100\r/Height 100\r"));
    EXPECT_NE(std::string::npos, pdf.find("/Creator(Quelix Quelix J2K Library, version 3.21.8 r164470)"));
    EXPECT_NE(std::string::npos, pdf.find("/Producer(Quelix PDF Writer, $Revision: 3 $)"));
    ASSERT_EQ("%%EOF\r", pdf.substr(pdf.size() - 6));
    // Every cross-reference entry points at its object's number line; startxref at xref.
    size_t xref = pdf.rfind("xref\r0 9\r");
    ASSERT_NE(std::string::npos, xref);
    size_t start = pdf.find("startxref\r", xref);
    ASSERT_NE(std::string::npos, start);
    EXPECT_EQ(xref, std::stoull(pdf.substr(start + 10)));
    for (int i = 1; i <= 8; ++i) {
        uint64_t at = std::stoull(pdf.substr(xref + 9 + 20 * i, 10));
        EXPECT_EQ(std::to_string(i) + " 0 obj\r", pdf.substr(at, 8)) << i;
    }
    // At 1 by 1 both 100s in the cm line become 1, four digits fewer, so the length drops from 34
    // to 30.
    EXPECT_NE(std::string::npos, as_text(make_pdf(fake, 1, 1)).find("6 0 obj\r30\rendobj\r"));
}

// The writer states offsets and the startxref value in the file. As the JP2 grows, those numbers
// gain digits, so these sizes put the table around offsets 1000 and 10000. startxref must still
// name the table's real offset.
TEST(PdfTest, PredictedLengthHoldsAcrossDigitBoundaries)
{
    // JP2 sizes that move the cross-reference table across 1000 (and 10000).
    for (size_t n : {400, 550, 560, 570, 580, 590, 600, 9500, 9560, 9580}) {
        int status = 0;
        Bytes pdf = make_pdf(Bytes(n, 'y'), 7, 9, &status);
        EXPECT_EQ(0, status) << n;
        std::string s = as_text(pdf);
        // The + 1 skips the \r before "xref", so the offset points at the 'x'.
        size_t xref = s.rfind("\rxref\r") + 1;
        EXPECT_NE(std::string::npos, s.find("startxref\r" + std::to_string(xref) + "\r%%EOF\r")) << n;
    }
    // A caller buffer one byte short: status 32 and the needed length.
    Bytes fake(300, 'z');
    // full is the length of a page built into a writer-supplied buffer. A caller buffer of full -
    // 1 bytes must fail with status 32 and report full, and one of exactly full bytes must
    // succeed.
    size_t full = make_pdf(fake, 20, 30).size();
    int status = 0;
    uint64_t length = 0;
    make_pdf(fake, 20, 30, &status, full - 1, &length);
    EXPECT_EQ(32, status);
    EXPECT_EQ(full, length);
    EXPECT_EQ(full, make_pdf(fake, 20, 30, &status, full, &length).size());
}

// The date is 23 characters: "D:", the 14 characters up to offset 16, then a 7-character zone. A
// POSIX TZ string gives the offset west of UTC, so "XXX-1" is one hour east and shows +01'00', and
// "YYY+5:30" shows -05'30'. TZ is restored and tzset called, so later code in the process sees the
// old zone.
TEST(PdfTest, CreationDateCarriesTheZoneOffset)
{
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    char date[24];
    setenv("TZ", "UTC0", 1);
    pdf_creation_date(date);
    EXPECT_EQ(23u, std::strlen(date));
    EXPECT_EQ("Z00'00'", std::string(date + 16));
    setenv("TZ", "XXX-1", 1);  // one hour east of UTC, no daylight saving
    pdf_creation_date(date);
    EXPECT_EQ("+01'00'", std::string(date + 16));
    setenv("TZ", "YYY+5:30", 1);
    pdf_creation_date(date);
    EXPECT_EQ("-05'30'", std::string(date + 16));
    EXPECT_EQ("D:", std::string(date, 2));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A page around a JP2 made by OpenJPEG passes qpdf and renders to the image. The
// image is made of 8 x 8 blocks: poppler blends neighbouring pixels at block edges
// when it draws an image at its own size, so the pixels inside the blocks are compared.
TEST(PdfTest, QpdfChecksAndPopplerRenders)
{
    if (!have_tool("qpdf") || !have_tool("pdftoppm") || !have_tool("opj_compress"))
        GTEST_SKIP() << "qpdf, poppler-utils or OpenJPEG missing";
    ScratchDir dir;
    const uint64_t h = 40, w = 56;
    // Each 8 by 8 block is one colour. Red steps by 30 per block column, green by 50 per block
    // row, and blue by 40 per step of the column plus row, taken mod 256: (6 + 4) * 40 = 400 gives
    // 144.
    Image im{h, w, {Bytes(h * w), Bytes(h * w), Bytes(h * w)}, 8};
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            im.planes[0][y * w + x] = uint8_t((x / 8) * 30 + 10);
            im.planes[1][y * w + x] = uint8_t((y / 8) * 50 + 5);
            im.planes[2][y * w + x] = uint8_t(((x / 8 + y / 8) * 40) % 256);
        }
    Env e;
    ASSERT_EQ(0, e.run([&] {
        const uint8_t* p[3] = {im.planes[0].data(), im.planes[1].data(), im.planes[2].data()};
        uint32_t limits[3] = {255, 255, 255};
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        pnm_write_image_mem(&e, p, limits, h, w, 6, &buf, &len, 0);
        write_file(dir / "in.ppm", buf, len);
    }));
    // -n 3 asks for three resolution levels. opj_compress is lossless by default, which the bounds
    // below rely on.
    ASSERT_EQ(0, run_command("opj_compress -n 3 -i " + (dir / "in.ppm") + " -o " + (dir / "in.jp2")).status);
    write_file(dir / "page.pdf", make_pdf(read_file(dir / "in.jp2"), w, h));
    CommandResult check = run_command("qpdf --check " + (dir / "page.pdf"));
    EXPECT_EQ(0, check.status) << check.out;
    EXPECT_NE(std::string::npos, check.out.find("No syntax or stream encoding errors found")) << check.out;
    CommandResult render = run_command("pdftoppm -r 72 " + (dir / "page.pdf") + " " + (dir / "out"));
    ASSERT_EQ(0, render.status) << render.out;
    Netpbm ppm;
    ASSERT_TRUE(parse_netpbm(read_file(dir / "out-1.ppm"), &ppm));
    ASSERT_EQ(w, ppm.width);
    ASSERT_EQ(h, ppm.height);
    // worst is the largest difference of any sample against the source; rounding in the renderer
    // is allowed 1.
    int worst = 0;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            if (x % 8 == 0 || y % 8 == 0) continue;
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(ppm.pixels[3 * (y * w + x) + c]) - im.planes[c][y * w + x]));
        }
    EXPECT_LE(worst, 1);  // a lossless codestream
    // pdftoppm smooths the colour steps above; poppler's Cairo renderer draws the
    // page pixel for pixel: every sample of the lossless image, block edges included.
    if (!have_tool("pdftocairo") || !have_tool("pngtopnm")) return;
    ASSERT_EQ(0, run_command("pdftocairo -r 72 -png -singlefile " + (dir / "page.pdf") + " " + (dir / "cairo")).status);
    ASSERT_EQ(0, run_command("pngtopnm " + (dir / "cairo.png") + " > " + (dir / "cairo.ppm")).status);
    Netpbm cairo;
    ASSERT_TRUE(parse_netpbm(read_file(dir / "cairo.ppm"), &cairo));
    ASSERT_EQ(w, cairo.width);
    ASSERT_EQ(h, cairo.height);
    ASSERT_EQ(h * w * 3, cairo.pixels.size());
    // Cairo's output must match every sample exactly, block edges included; the assertion stops at
    // the first mismatch and prints its pixel index and channel.
    for (uint64_t i = 0; i < h * w; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(im.planes[c][i], cairo.pixels[3 * i + c]) << i << " " << c;
}

// Two channels decode as grey (magic 5, first plane only) and four as colour (magic 6, first three
// planes). The rest are dropped. Above 30 dB at quality 90 is the bound taken as a faithful
// encoding.
TEST(JpegOutputTest, DjpegDecodesGreyAndColour)
{
    if (!have_tool("djpeg")) GTEST_SKIP() << "libjpeg-turbo-progs missing";
    ScratchDir dir;
    struct Case {
        int channels;
        int components;
    } cases[] = {{1, 1}, {2, 1}, {3, 3}, {4, 3}};
    for (const Case& c : cases) {
        Image im = test_image(48, 64, c.channels);
        JpegRun r = encode_jpeg(im, 90);
        ASSERT_EQ(0, r.status);
        ASSERT_EQ(r.length, r.stream.size());
        write_file(dir / "x.jpg", r.stream);
        CommandResult d = run_command("djpeg -pnm " + (dir / "x.jpg") + " > " + (dir / "x.pnm"));
        ASSERT_EQ(0, d.status) << d.out;
        Netpbm p;
        ASSERT_TRUE(parse_netpbm(read_file(dir / "x.pnm"), &p));
        EXPECT_EQ(c.components == 3 ? 6 : 5, p.magic);
        Bytes expected(48 * 64 * c.components);
        for (uint64_t i = 0; i < 48 * 64; ++i)
            for (int k = 0; k < c.components; ++k) expected[i * c.components + k] = im.planes[k][i];
        EXPECT_GT(psnr(expected, p.pixels), 30.0) << c.channels;
    }
}

// Each case expects status 802: signed 12-bit, unsigned 13- and 17-bit, and signed 8-bit depths.
// The planes are made with enough bytes for the depth set afterwards, so only the depth field
// differs from an accepted image.
TEST(JpegOutputTest, RefusesWhatJpegCannotCarry)
{
    Image signed12 = test_image(8, 8, 1, 12);
    signed12.depth = 0x8C;
    EXPECT_EQ(802, encode_jpeg(signed12, 75).status);
    Image deep13 = test_image(8, 8, 1, 16);
    deep13.depth = 13;
    EXPECT_EQ(802, encode_jpeg(deep13, 50).status);
    Image deep17 = test_image(8, 8, 1, 16);
    deep17.depth = 17;
    EXPECT_EQ(802, encode_jpeg(deep17, -1).status);
    Image signed8 = test_image(8, 8, 1, 8);
    signed8.depth = 0x88;
    EXPECT_EQ(802, encode_jpeg(signed8, 50).status);
}

TEST(JpegOutputTest, SizeQueryAndSearches)
{
    Image im = test_image(64, 64, 3);
    JpegRun fixed = encode_jpeg(im, 75);
    ASSERT_EQ(0, fixed.status);
    // A caller buffer of length 1 learns the fixed-quality length, untouched, in every mode.
    for (int mode : {0, 1, 2}) {
        JpegRun q = encode_jpeg(im, 75, mode, 100000, 4, 1);
        ASSERT_EQ(0, q.status);
        EXPECT_EQ(fixed.length, q.length);
        EXPECT_EQ(Bytes(1, 0xAB), q.stream);
    }
    // Maximum size: the stream stays under it at the quality the search chose.
    // Noise: large streams, so the searches have room to move.
    Image noise{256, 256, {}, 8};
    Bytes plane(256 * 256);
    uint32_t s = 1;
    // A linear congruential generator seeded with 1; the top byte of each step gives the same
    // noise on every run. Three copies of the plane make a colour image that compresses poorly.
    for (auto& v : plane) s = s * 1664525u + 1013904223u, v = uint8_t(s >> 24);
    noise.planes = {plane, plane, plane};
    JpegRun noisy = encode_jpeg(noise, 75);
    ASSERT_EQ(0, noisy.status);
    // Mode 1 with half the fixed-quality length: the search has to settle on a quality from 1 up
    // to, but not including, 75.
    JpegRun sized = encode_jpeg(noise, 75, 1, noisy.length / 2);
    ASSERT_EQ(0, sized.status) << noisy.length;
    EXPECT_LE(sized.length, noisy.length / 2);
    EXPECT_GE(sized.achieved, 1);
    EXPECT_LT(sized.achieved, 75);
    // Even quality 1 cannot squeeze the noise under 1000 bytes.
    EXPECT_EQ(301, encode_jpeg(noise, 75, 1, 1000).status);
    // Minimum ratio: 0 is refused, 10 is met.
    EXPECT_EQ(302, encode_jpeg(im, 75, 2, 0, 0).status);
    JpegRun ratio = encode_jpeg(im, 75, 2, 0, 10);
    ASSERT_EQ(0, ratio.status);
    // 64 * 64 * 3 / 10 = 1228 bytes: the raw size divided by the ratio.
    EXPECT_LE(ratio.length, 64u * 64u * 3u / 10u);
    // A caller buffer shorter than the stream: nothing written past it, the length told.
    JpegRun small = encode_jpeg(im, 75, 0, 0, 1, 100);
    ASSERT_EQ(0, small.status);
    EXPECT_EQ(fixed.length, small.length);
    EXPECT_EQ(100u, small.stream.size());
}
