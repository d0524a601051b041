// Truncated and hostile image files through qxic_decode: missing pixel data is an
// error (45, or -1 from libtiff), never a picture with blank parts, and a header
// that declares far more than its data can fill is refused before any buffer is
// made. The hostile cases run in a child whose address space may grow by a small
// budget only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/bounded_child.h"
#include "codec/codec_test_util.h"
#include "codec/png_fixtures.h"
#include "qxicj2k.h"

using namespace codec_test;

namespace {

constexpr uint64_t kBudget = uint64_t(64) << 20;

void put16(Bytes& b, size_t at, uint32_t v, bool little = true)
{
    b[at + (little ? 0 : 1)] = uint8_t(v);
    b[at + (little ? 1 : 0)] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}

// qxic_decode of the bytes: its status (the context reads them in place).
int32_t decodeStatus(const Bytes& data)
{
    Context ctx = makeContext();
    const int32_t read = qxic_read_image(ctx.get(), data.data(), data.size());
    if (read != 0) return 1000 + read;
    return qxic_decode(ctx.get());
}

// A 24-bit BMP header of the given size followed by `pixel_bytes` bytes.
Bytes bmp(int32_t width, int32_t height, size_t pixel_bytes)
{
    Bytes b(54 + pixel_bytes, 0x55);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, uint32_t(b.size()));
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, uint32_t(width));
    put32(b, 22, uint32_t(height));
    put16(b, 26, 1);
    put16(b, 28, 24);
    put32(b, 30, 0);
    put32(b, 46, 0);
    return b;
}

// A little-endian TIFF of one strip: width x height RGB 8-bit, the given
// compression, and `strip` as its data (the byte count says strip.size()).
Bytes tiff(uint32_t width, uint32_t height, uint16_t compression, const Bytes& strip)
{
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t entries = 11, ifd = 8, bits_at = ifd + 2 + 12 * entries + 4, data_at = bits_at + 6;
    const Entry list[entries] = {
        {256, 4, 1, width},       {257, 4, 1, height}, {258, 3, 3, bits_at},
        {259, 3, 1, compression}, {262, 3, 1, 2},      {273, 4, 1, data_at},
        {277, 3, 1, 3},           {278, 4, 1, height}, {279, 4, 1, uint32_t(strip.size())},
        {284, 3, 1, 1},           {296, 3, 1, 1},
    };
    Bytes b(data_at, 0);
    b[0] = 'I';
    b[1] = 'I';
    put16(b, 2, 42);
    put32(b, 4, ifd);
    put16(b, ifd, entries);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = ifd + 2 + 12 * i;
        put16(b, at, list[i].tag);
        put16(b, at + 2, list[i].type);
        put32(b, at + 4, list[i].count);
        if (list[i].type == 3 && list[i].count == 1)
            put16(b, at + 8, list[i].value);
        else
            put32(b, at + 8, list[i].value);
    }
    put16(b, bits_at, 8);
    put16(b, bits_at + 2, 8);
    put16(b, bits_at + 4, 8);
    b.insert(b.end(), strip.begin(), strip.end());
    return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(QxicTruncated, HugeHeadersOverFewBytesAreRefusedWithinMemory)
{
    // A progressive JPEG of 16 x 16 pixels whose frame header then declares 16384 x 16384.
    Bytes jpeg;
    {
        char dir[] = "/tmp/qxic_truncated_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        Bytes ppm = text("P6\n16 16\n255\n");
        for (int i = 0; i < 16 * 16 * 3; ++i) ppm.push_back(uint8_t(i * 7));
        writeFile(std::string(dir) + "/in.ppm", ppm);
        if (run(std::string("cjpeg -progressive -outfile ") + dir + "/p.jpg " + dir + "/in.ppm") == 0)
            jpeg = readFile(std::string(dir) + "/p.jpg");
        run(std::string("rm -rf ") + dir);
    }
    if (!jpeg.empty()) {
        bool patched = false;
        for (size_t i = 2; i + 9 < jpeg.size() && !patched; ++i)
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {
                put16(jpeg, i + 5, 16384, false);
                put16(jpeg, i + 7, 16384, false);
                patched = true;
            }
        ASSERT_TRUE(patched);
    }
    // A one-strip Deflate TIFF of 16000 x 16000 RGB with 8 bytes of strip data.
    const Bytes deflate = tiff(16000, 16000, 8, Bytes{0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x01});
    struct Case {
        const char* what;
        Bytes data;
        int32_t status;
    } cases[] = {
        {"BMP 16000 x 16000, 100 bytes of pixels", bmp(16000, 16000, 100), QXIC_E_IMAGE_PARSE_ERROR},
        {"plain PPM 16000 x 16000, one pixel", text("P3\n16000 16000\n255\n1 2 3\n"), QXIC_E_IMAGE_PARSE_ERROR},
        {"plain PGM 16000 x 16000, one pixel", text("P2\n16000 16000\n255\n1\n"), QXIC_E_IMAGE_PARSE_ERROR},
        {"plain PBM 16000 x 16000, four pixels", text("P1\n16000 16000\n0101\n"), QXIC_E_IMAGE_PARSE_ERROR},
        {"Deflate TIFF 16000 x 16000, one short strip", deflate, QXIC_E_IMAGE_PARSE_ERROR},
        {"progressive JPEG declaring 16384 x 16384", jpeg, QXIC_E_IMAGE_PARSE_ERROR},
        // Its 8 bytes of zlib data inflate to one zero byte.
        {"PNG 16000 x 16000, one short IDAT",
         png_test::rgbPng(16000, 16000, Bytes{0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00}),
         QXIC_E_IMAGE_PARSE_ERROR},
    };
    for (const Case& c : cases) {
        if (c.data.empty()) {
            ADD_FAILURE() << c.what << ": no fixture (cjpeg missing?)";
            continue;
        }
        EXPECT_LT(c.data.size(), 1024u) << c.what;
        const ChildResult r = runWithinBudget(kBudget, [&] { return decodeStatus(c.data); });
        ASSERT_TRUE(r.finished) << c.what << ": " << r.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

TEST(QxicTruncated, MissingPixelDataIsAnErrorNotABlankPicture)
{
    // Rows of 3 pixels: 9 bytes and 3 of padding each.
    const Bytes whole = [] {
        Bytes b = bmp(3, 2, 24);
        for (size_t i = 54; i < b.size(); ++i) b[i] = uint8_t(i);
        return b;
    }();
    const Bytes uncompressed_strip(4 * 4 * 3, 0x40);
    struct Case {
        const char* what;
        Bytes data;
        int32_t status;
    } cases[] = {
        {"BMP whole", whole, 0},
        {"BMP without the last row's padding", Bytes(whole.begin(), whole.end() - 3), 0},
        {"BMP missing a pixel", Bytes(whole.begin(), whole.end() - 4), QXIC_E_IMAGE_PARSE_ERROR},
        {"BMP missing a row", Bytes(whole.begin(), whole.end() - 12), QXIC_E_IMAGE_PARSE_ERROR},
        {"P3 whole, last sample ends with the data", text("P3 1 2 255 1 2 3 4 5 6"), 0},
        {"P3 missing a sample", text("P3 1 2 255 1 2 3 4 5\n"), QXIC_E_IMAGE_PARSE_ERROR},
        {"P3 with a foreign character", text("P3 1 2 255 1 2 3 4 x 6\n"), QXIC_E_IMAGE_PARSE_ERROR},
        {"P2 cut short", text("P2 3 1 255\n9 8"), QXIC_E_IMAGE_PARSE_ERROR},
        {"P1 missing a pixel", text("P1 3 2 1 0 1 0 1\n"), QXIC_E_IMAGE_PARSE_ERROR},
        {"TIFF whole", tiff(4, 4, 1, uncompressed_strip), 0},
        // The byte count says 48 bytes, the file holds 20 of them.
        {"TIFF strip cut",
         [&] {
             Bytes t = tiff(4, 4, 1, uncompressed_strip);
             t.resize(t.size() - 28);
             return t;
         }(),
         QXIC_E_CODEC_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeStatus(c.data), c.status) << c.what;

    Context ctx = makeContext();
    const Bytes p3 = text("P3 1 2 255 1 2 3 4 5 6");
    ASSERT_EQ(qxic_read_image(ctx.get(), p3.data(), p3.size()), 0);
    ASSERT_EQ(qxic_decode(ctx.get()), 0);
    EXPECT_EQ(pixels(ctx.get()), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(QxicTruncated, PngDataPastTheLastRowAreNotInflated)
{
    // 8 x 8 pixels whose deflate stream runs on to 256 MiB of zero bytes (about
    // 260 KB of data): the rows are read within 64 MiB, by the codec and by the
    // JPEG 2000 variant of the interface, with the pixels Pillow reads.
    Bytes expected;
    const Bytes rows = png_test::filteredRows(8, 8, &expected);
    const Bytes png = png_test::rgbPng(8, 8, png_test::rowsThenZeros(rows, 256));
    EXPECT_LT(png.size(), 512u * 1024);
    TempDir dir;
    writeFile(dir.file("long.png"), png);
    std::string theirs;
    ASSERT_EQ(python("from PIL import Image; import sys; sys.stdout.buffer.write(Image.open('" + dir.file("long.png") +
                         "').convert('RGB').tobytes())",
                     &theirs),
              0);
    EXPECT_TRUE(Bytes(theirs.begin(), theirs.end()) == expected);
    const auto codec = runWithinBudget(kBudget, [&] {
        Context ctx = makeContext();
        const int32_t read = qxic_read_image(ctx.get(), png.data(), png.size());
        if (read != 0) return 1000 + read;
        int32_t code = 0;
        const Bytes out = pixels(ctx.get(), &code);
        return code != 0 ? code : (out == expected ? 0 : -2000);
    });
    ASSERT_TRUE(codec.finished) << codec.what;
    EXPECT_EQ(codec.status, 0);
    const auto variant = runWithinBudget(kBudget, [&] {
        qxicj2k_t* h = qxicj2k_create();
        if (!h) return int32_t(-1000);
        int32_t code = qxicj2k_read_image(h, png.data(), png.size());
        uint8_t* out = nullptr;
        uint64_t size = 0;
        if (code == 0) code = qxicj2k_write_image(h, "raw", &out, &size);
        if (code == 0 && Bytes(out, out + size) != expected) code = -2000;
        qxicj2k_free(out);
        qxicj2k_destroy(h);
        return code;
    });
    ASSERT_TRUE(variant.finished) << variant.what;
    EXPECT_EQ(variant.status, 0);
}
