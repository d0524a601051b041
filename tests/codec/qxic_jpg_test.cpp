// JPEG codec: the header scan, libjpeg-turbo's djpeg as the reference decoder.
#include <cmath>

#include <gtest/gtest.h>

#include "codec/qxic_codec.h"
#include "codec_test_util.h"
#include "qx_j2k.h"

using namespace codec_test;

namespace {

double psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// A smooth 640x480 colour frame (a face-sized gradient scene).
Bytes frame640()
{
    Bytes rgb(640 * 480 * 3);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            unsigned char* p = &rgb[(size_t(y) * 640 + x) * 3];
            p[0] = uint8_t(128 + 100 * std::sin(x / 40.0));
            p[1] = uint8_t(128 + 100 * std::cos(y / 30.0));
            p[2] = uint8_t((x + y) / 5);
        }
    return rgb;
}

// Strips the PPM/PGM header djpeg writes (three tokens after the magic).
Bytes pnmBody(const std::string& file)
{
    Bytes data = readFile(file);
    int fields = 0;
    size_t i = 2;
    while (i < data.size() && fields < 3) {
        while (i < data.size() && std::isspace(data[i])) ++i;
        while (i < data.size() && !std::isspace(data[i])) ++i;
        ++fields;
    }
    return Bytes(data.begin() + long(i) + 1, data.end());
}

}  // namespace

TEST(QxicJpeg, FrameAtQuality80MatchesDjpeg)
{
    TempDir dir;
    Context ctx = makeContext();
    Bytes rgb = frame640();
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 640, 480, 24, "raw", rgb.data(), rgb.size()), 0);
    ASSERT_EQ(qxic_set_encode_compression(ctx.get(), 80), 0);
    ASSERT_EQ(qxic_write_image_file(ctx.get(), "jpg", dir.file("f.jpg").c_str()), 0);
    ASSERT_EQ(run("djpeg -pnm -outfile " + dir.file("f.ppm") + " " + dir.file("f.jpg")), 0);
    Bytes reference = pnmBody(dir.file("f.ppm"));
    EXPECT_GE(psnr(reference, rgb), 35.0);
    Context back = makeContext();
    ASSERT_EQ(qxic_read_image_file(back.get(), dir.file("f.jpg").c_str()), 0);
    EXPECT_STREQ(qxic_get_decode_format(back.get()), "jpg");
    EXPECT_EQ(qxic_get_width(back.get()), 640);
    EXPECT_EQ(qxic_get_height(back.get()), 480);
    EXPECT_EQ(qxic_get_bpp(back.get()), 24);
    // libjpeg's JFIF header: density 1:1 without unit.
    EXPECT_EQ(qxic_get_resolution(back.get()), 0);
    EXPECT_EQ(qxic_get_scale_units(back.get()), 0);
    EXPECT_EQ(pixels(back.get()), reference);  // same library, same default decoder
    qxic_parameter_t* baseline = qxic_get_parameter(back.get(), "jpg.decoder.output.isBaseline");
    ASSERT_NE(baseline, nullptr);
    EXPECT_EQ(baseline->type, QXIC_PARAM_INT);
    EXPECT_EQ(baseline->int_value, 0);
}

TEST(QxicJpeg, QualityFromCompression)
{
    TempDir dir;
    Context ctx = makeContext();
    Bytes grey = pattern(64, 32, 8);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 64, 32, 8, "raw", grey.data(), grey.size()), 0);
    // The quantisation table tells the quality: compare with cjpeg at the expected quality.
    struct Case {
        double compression;
        int quality;
    } cases[] = {{0.5, 80}, {0, 80}, {75.9, 75}, {150, 100}, {1, 1}};
    ASSERT_EQ(qxic_write_image_file(ctx.get(), "pnm", dir.file("g.pgm").c_str()), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(qxic_set_encode_compression(ctx.get(), c.compression), 0);
        Bytes ours = encode(ctx.get(), "jpg");
        ASSERT_FALSE(ours.empty());
        ASSERT_EQ(run("cjpeg -quality " + std::to_string(c.quality) + " -outfile " + dir.file("c.jpg") + " " +
                      dir.file("g.pgm") + " 2>/dev/null"),
                  0);
        EXPECT_EQ(ours, readFile(dir.file("c.jpg"))) << c.compression;
    }
}

TEST(QxicJpeg, GreyDecodesToEightBitsAndOtherDepthsAreRefused)
{
    Context ctx = makeContext();
    Bytes grey = pattern(16, 8, 8);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 16, 8, 8, "raw", grey.data(), grey.size()), 0);
    Bytes jpg = encode(ctx.get(), "jpeg");
    Context back = makeContext();
    ASSERT_EQ(qxic_read_image(back.get(), jpg.data(), jpg.size()), 0);
    EXPECT_EQ(qxic_get_bpp(back.get()), 8);
    EXPECT_EQ(pixels(back.get()).size(), 128u);
    Bytes bits = pattern(16, 8, 1);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 16, 8, 1, "raw", bits.data(), bits.size()), 0);
    int32_t code = 0;
    encode(ctx.get(), "jpg", &code);
    EXPECT_EQ(code, QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE);
}

TEST(QxicJpeg, HeaderScan)
{
    int32_t h, w, unit, xd, yd, comps;
    // JFIF at 300 dpi, then a baseline frame 0x0102 high and 0x0304 wide with 3 components.
    Bytes jfif = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16,   'J',  'F', 'I', 'F', 0,    1,    1,    1,    0x01,
                  0x2C, 0x01, 0x2C, 0,    0, 0xFF, 0xC0, 0,   17,  8,   0x01, 0x02, 0x03, 0x04, 3};
    EXPECT_EQ(qxic_no_qxjpeg_get_jpeg_info(jfif.data(), jfif.size(), &h, &w, &unit, &xd, &yd, &comps), 0);
    EXPECT_EQ(h, 0x102);
    EXPECT_EQ(w, 0x304);
    EXPECT_EQ(comps, 3);
    EXPECT_EQ(unit, 1);
    EXPECT_EQ(xd, 300);
    EXPECT_EQ(yd, 300);
    qxic_codec_io_t io{jfif.data(), jfif.size(), nullptr};
    int32_t bpp, res, su, hs, vs;
    ASSERT_EQ(qxic_jpg_get_image_info(&io, 0, &w, &h, &bpp, &res, &su, &hs, &vs), 0);
    EXPECT_EQ(res, 300);
    jfif[13] = 2;  // dots per centimetre
    ASSERT_EQ(qxic_jpg_get_image_info(&io, 0, &w, &h, &bpp, &res, &su, &hs, &vs), 0);
    EXPECT_EQ(res, 762);
    EXPECT_EQ(su, 2);

    // 17 bytes: a JFIF header whose vertical density would end past the data is not read.
    Bytes short_jfif(jfif.begin(), jfif.begin() + 17);
    EXPECT_EQ(qxic_no_qxjpeg_get_jpeg_info(short_jfif.data(), short_jfif.size(), &h, &w, &unit, &xd, &yd, &comps), 802);
    EXPECT_EQ(xd, 0);

    // Exif first: no JFIF density is looked for.
    Bytes exif = {0xFF, 0xD8, 0xFF, 0xE1, 0, 8, 'E', 'x', 'i', 'f', 0, 0, 0xFF, 0xC2, 0, 11, 8, 0, 5, 0, 6, 1};
    EXPECT_EQ(qxic_no_qxjpeg_get_jpeg_info(exif.data(), exif.size(), &h, &w, &unit, &xd, &yd, &comps), 0);
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(xd, 0);
    EXPECT_EQ(w, 6);

    struct Case {
        const char* what;
        Bytes data;
    } refused[] = {
        {"lossless frame", {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 8, 0, 4, 0, 4, 1, 1, 0x11, 0, 0, 0}},
        {"arithmetic frame", {0xFF, 0xD8, 0xFF, 0xC9, 0, 11, 8, 0, 4, 0, 4, 1, 1, 0x11, 0, 0, 0}},
        {"too short", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 4, 0, 4, 1}},
        {"frame header cut", {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xE1, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8}},
        {"length field cut", {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xE1, 0, 4, 0, 0, 0xFF, 0xE2, 0}},
        {"segment beyond end", {0xFF, 0xD8, 0xFF, 0xE0, 0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no marker", {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0x12, 0xE1, 0, 4, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(qxic_no_qxjpeg_get_jpeg_info(c.data.data(), c.data.size(), &h, &w, &unit, &xd, &yd, &comps), 802)
            << c.what;
        qxic_codec_io_t probe{const_cast<unsigned char*>(c.data.data()), c.data.size(), nullptr};
        EXPECT_EQ(qxic_jpg_can_decode(&probe), 0) << c.what;
    }
}

TEST(QxicJpeg, CorruptDataFailsWithoutCrashing)
{
    Context ctx = makeContext();
    Bytes rgb = pattern(32, 16, 24);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 32, 16, 24, "raw", rgb.data(), rgb.size()), 0);
    Bytes jpg = encode(ctx.get(), "jpg");
    ASSERT_GT(jpg.size(), 200u);
    // Header intact, entropy-coded data cut: libjpeg only warns and pads with
    // grey; the decode is refused, no error escapes.
    Bytes cut(jpg.begin(), jpg.end() - 100);
    Context a = makeContext();
    ASSERT_EQ(qxic_read_image(a.get(), cut.data(), cut.size()), 0);
    EXPECT_EQ(qxic_decode(a.get()), -1);
    // A damaged Huffman table is a library error: -1.
    Bytes bad = jpg;
    for (size_t i = 0; i + 1 < bad.size(); ++i)
        if (bad[i] == 0xFF && bad[i + 1] == 0xC4) {
            for (size_t k = i + 5; k < i + 21; ++k) bad[k] = 0xFF;
            break;
        }
    Context b = makeContext();
    ASSERT_EQ(qxic_read_image(b.get(), bad.data(), bad.size()), 0);
    EXPECT_EQ(qxic_decode(b.get()), -1);
}

// A JPEG whose data ends early, or whose coded data is corrupt, is refused
// (-1) instead of decoding with the missing part grey;
// djpeg, decoding the same bytes, warns about each of them. Damage that loses
// no pixel still decodes: a file without only its end marker, or stray bytes
// between two segments.
TEST(QxicJpeg, TruncatedOrCorruptDataIsReportedNotPaddedWithGrey)
{
    TempDir dir;
    Context ctx = makeContext();
    Bytes rgb = frame640();
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 640, 480, 24, "raw", rgb.data(), rgb.size()), 0);
    ASSERT_EQ(qxic_write_image_file(ctx.get(), "pnm", dir.file("f.ppm").c_str()), 0);
    const Bytes sequential = encode(ctx.get(), "jpg");
    ASSERT_EQ(run("cjpeg -progressive -outfile " + dir.file("p.jpg") + " " + dir.file("f.ppm")), 0);
    const Bytes progressive = readFile(dir.file("p.jpg"));
    ASSERT_GT(sequential.size(), 10000u);

    const auto head = [](const Bytes& b, double share) { return Bytes(b.begin(), b.begin() + long(b.size() * share)); };
    Bytes corrupt = sequential;  // coded bytes in the middle of the scan overwritten
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 400; ++i) corrupt[i] = uint8_t(i * 37);
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 400; ++i)
        if (corrupt[i] == 0xFF) corrupt[i] = 0xFE;  // no stray markers, only bad codes
    Bytes stray = sequential;                       // three bytes before the start of scan
    for (size_t i = 2; i + 1 < stray.size(); ++i)
        if (stray[i] == 0xFF && stray[i + 1] == 0xDA) {
            stray.insert(stray.begin() + long(i), {0x01, 0x02, 0x03});
            break;
        }

    const struct Case {
        const char* what;
        Bytes data;
        bool refused;
        bool sameAsWhole;  // decodes to the pixels of the whole sequential file
    } cases[] = {
        {"sequential, 40 % of the file", head(sequential, 0.4), true, false},
        {"sequential, all but 100 bytes", Bytes(sequential.begin(), sequential.end() - 100), true, false},
        {"sequential, corrupt codes", corrupt, true, false},
        {"progressive, 60 % of the file", head(progressive, 0.6), true, false},
        {"sequential, whole", sequential, false, true},
        {"sequential, end marker missing", Bytes(sequential.begin(), sequential.end() - 2), false, true},
        {"sequential, stray bytes before the scan", stray, false, true},
        {"progressive, whole", progressive, false, false},
    };
    Context whole = makeContext();
    ASSERT_EQ(qxic_read_image(whole.get(), sequential.data(), sequential.size()), 0);
    const Bytes reference = pixels(whole.get());
    ASSERT_EQ(reference.size(), 640u * 480u * 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("c.jpg"), c.data);
        std::string warnings;
        run("djpeg -outfile /dev/null " + dir.file("c.jpg") + " 2>&1", &warnings);
        if (c.refused) {
            EXPECT_NE(warnings, "");  // the outside decoder saw the damage too
        }
        Context d = makeContext();
        ASSERT_EQ(qxic_read_image_file(d.get(), dir.file("c.jpg").c_str()), 0);
        EXPECT_EQ(qxic_get_width(d.get()), 640);  // the header still reads
        if (c.refused) {
            EXPECT_EQ(qxic_decode(d.get()), QXIC_E_CODEC_ERROR);
            int32_t code = 0;
            EXPECT_EQ(encode(d.get(), "bmp", &code), Bytes());  // nothing to write either
            EXPECT_EQ(code, QXIC_E_CODEC_ERROR);
        } else {
            EXPECT_EQ(qxic_decode(d.get()), 0);
            if (c.sameAsWhole) { EXPECT_EQ(pixels(d.get()), reference); }
        }
    }
}

namespace {

// A 16 x 16 grey progressive JPEG of `scans` scans: a first DC scan, all AC
// coefficients, then DC refinement scans. A DC refinement only sets the bit the
// first scan left out, so repeating it changes no pixel: every count of scans
// decodes to the same picture.
Bytes progressiveWithScans(const TempDir& dir, int scans)
{
    const std::string header = "P5\n16 16\n255\n";
    Bytes pgm(header.begin(), header.end());
    for (int i = 0; i < 256; ++i) pgm.push_back(uint8_t((i * 37) ^ (i / 16 * 9)));
    writeFile(dir.file("in.pgm"), pgm);
    // Component 0: DC without its last bit, AC 1 to 63, the DC's last bit.
    const std::string script = "0: 0 0 0 1;\n0: 1 63 0 0;\n0: 0 0 1 0;\n";
    writeFile(dir.file("scans.txt"), Bytes(script.begin(), script.end()));
    if (run("cjpeg -scans " + dir.file("scans.txt") + " -outfile " + dir.file("base.jpg") + " " + dir.file("in.pgm")) !=
        0)
        return {};
    Bytes jpeg = readFile(dir.file("base.jpg"));
    // The last scan runs from its start-of-scan marker to the end-of-image marker.
    size_t last = 0;
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) last = i;
    if (last == 0 || jpeg.size() < 2 || jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9) return {};
    const Bytes refinement(jpeg.begin() + long(last), jpeg.end() - 2);
    for (int n = 3; n < scans; ++n) jpeg.insert(jpeg.end() - 2, refinement.begin(), refinement.end());
    return jpeg;
}

}  // namespace

TEST(QxicJpeg, ScansAreBoundedLikeDjpegsMaxscans)
{
    // 500 scans decode to djpeg's pixels; the 501st scan is refused, as djpeg
    // -maxscans 500 refuses it, by the codec (-1) and the JPEG 2000 library (300).
    TempDir dir;
    Bytes reference;
    for (int scans : {3, 500, 501}) {
        SCOPED_TRACE(std::to_string(scans) + " scans");
        const Bytes jpeg = progressiveWithScans(dir, scans);
        ASSERT_FALSE(jpeg.empty()) << "cjpeg failed";
        writeFile(dir.file("s.jpg"), jpeg);
        const bool within = scans <= 500;
        // djpeg: 1 an error, 2 warnings only (the repeated refinement scans warn).
        const int djpeg = run("djpeg -maxscans 500 -outfile " + dir.file("s.pgm") + " " + dir.file("s.jpg") + " 2>&1");
        EXPECT_EQ(djpeg != 1, within);
        if (scans == 3) reference = pnmBody(dir.file("s.pgm"));
        ASSERT_EQ(reference.size(), 256u);
        if (within) { EXPECT_EQ(pnmBody(dir.file("s.pgm")), reference); }

        const Decoded ours = decodeBytes(jpeg);
        EXPECT_EQ(ours.code, within ? 0 : QXIC_E_CODEC_ERROR);
        if (within) { EXPECT_EQ(ours.pixels, reference); }

        qx_j2k_t* h = nullptr;
        ASSERT_EQ(qx_j2k_create(&h), 0);
        int status = qx_j2k_set_input_image(h, jpeg.data(), jpeg.size());
        uint8_t* raw = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
        if (status == 0) status = qx_j2k_get_output_image_raw(h, &raw, &length, &height, &width, &channels, &bits, 1);
        EXPECT_EQ(status, within ? 0 : 300);
        if (within && status == 0) { EXPECT_EQ(Bytes(raw, raw + length), reference); }
        if (raw) qx_j2k_free(h, raw);
        qx_j2k_destroy(h);
    }
}
