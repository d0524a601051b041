// BMP and PNM codecs against Pillow, ImageMagick and netpbm.
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "codec_test_util.h"

using namespace codec_test;

namespace {

// A 13x7 test picture made by Pillow: colour, grey and 1-bit versions as raw files.
void makeSources(const TempDir& dir)
{
    // Pillow draws the 13x7 picture from an index grid, so the red, green and blue samples are
    // 19x, 36y and 5xy mod 256. The raw files hold Pillow's top-down bytes: RGB triples, one grey
    // byte per pixel, and for bw.raw 0 or 255 per pixel after a threshold of 100 on the grey
    // value. The script has no double quotes because python() wraps it in them for the shell.
    ASSERT_EQ(python("import numpy as np; from PIL import Image\n"
                     "y,x=np.mgrid[0:7,0:13]\n"
                     "rgb=np.dstack([x*19,y*36,(x*y*5)%256]).astype(np.uint8)\n"
                     "im=Image.fromarray(rgb,'RGB'); d='" +
                     dir.path() +
                     "/'\n"
                     "im.save(d+'src.png'); open(d+'rgb.raw','wb').write(im.tobytes())\n"
                     "g=im.convert('L'); open(d+'grey.raw','wb').write(g.tobytes())\n"
                     "b=g.point(lambda v: 255 if v>100 else 0).convert('1'); b.save(d+'bw.png')\n"
                     "open(d+'bw.raw','wb').write(b.convert('L').tobytes())\n"),
              0);
}

}  // namespace

TEST(QxicBmp, PillowAndImageMagickFilesDecodeToTheSamePixels)
{
    // The folder and every file the tools write into it are removed when the test ends.
    TempDir dir;
    makeSources(dir);
    const std::string d = dir.path() + "/";
    // bw.raw holds 0 or 255 per pixel; packDark turns each 0 into a set bit, so black is 1 in the
    // packed rows that the 1-bit decodes must equal.
    Bytes rgb = readFile(d + "rgb.raw"), grey = readFile(d + "grey.raw"), bw = packDark(readFile(d + "bw.raw"));
    // Pillow: 1, 8, 24 and 32 bits (bottom-up); ImageMagick: default (V5 header), BMP3,
    // 32-bit with alpha, top-down (negative height) through Pillow's raw writer is not
    // offered, so a flipped copy is made by hand below.
    ASSERT_EQ(python("from PIL import Image; d='" + d +
                     "'\n"
                     "im=Image.open(d+'src.png'); im.save(d+'p24.bmp'); im.convert('RGBA').save(d+'p32.bmp')\n"
                     "im.convert('L').save(d+'p8.bmp'); Image.open(d+'bw.png').save(d+'p1.bmp')\n"),
              0);
    // The commands are joined by &&, so the first ImageMagick failure gives a nonzero status. The
    // prefixes and options select the older BMP3 header, a 32-bit file with alpha, a 60-colour
    // grey palette without compression, and bilevel 1-bit files in both header kinds.
    ASSERT_EQ(run("cd " + d +
                  " && convert src.png m24.bmp && convert src.png BMP3:m24v3.bmp && "
                  "convert src.png -alpha set -define bmp3:alpha=true BMP3:m32.bmp && "
                  "convert src.png -colorspace gray -colors 60 -type palette -compress none BMP3:m8.bmp && "
                  "convert bw.png -type bilevel m1.bmp && convert bw.png -type bilevel BMP3:m1v3.bmp"),
              0);
    // The expected bpp is what the codec reports, not what the file stores: the 32-bit files with
    // alpha are expected back as 24-bit RGB.
    struct Case {
        const char* file;
        int bpp;
        const Bytes* expected;
    } cases[] = {{"p24.bmp", 24, &rgb}, {"p32.bmp", 24, &rgb}, {"p8.bmp", 8, &grey},
                 {"p1.bmp", 1, &bw},    {"m24.bmp", 24, &rgb}, {"m24v3.bmp", 24, &rgb},
                 {"m32.bmp", 24, &rgb}, {"m1.bmp", 1, &bw},    {"m1v3.bmp", 1, &bw}};
    // The ASSERT on the load code stops at the first file that fails to load, and the file name is
    // streamed into the message.
    for (const Case& c : cases) {
        Decoded got = decodeFile(d + c.file);
        ASSERT_EQ(got.code, 0) << c.file;
        EXPECT_EQ(got.width, 13) << c.file;
        EXPECT_EQ(got.height, 7) << c.file;
        EXPECT_EQ(got.bpp, c.bpp) << c.file;
        EXPECT_EQ(got.pixels, *c.expected) << c.file;
    }
    // ImageMagick's 8-bit palette file: compare with ImageMagick's own grey values.
    Decoded m8 = decodeFile(d + "m8.bmp");
    ASSERT_EQ(m8.code, 0);
    ASSERT_EQ(run("cd " + d + " && convert m8.bmp -depth 8 gray:m8.raw"), 0);
    EXPECT_EQ(m8.bpp, 8);
    EXPECT_EQ(m8.pixels, readFile(d + "m8.raw"));
}

// A top-down copy of each bottom-up Pillow file is built by hand and must decode to the same
// pixels.
TEST(QxicBmp, TopDownFilesMatchBottomUpOnes)
{
    TempDir dir;
    makeSources(dir);
    const std::string d = dir.path() + "/";
    ASSERT_EQ(python("from PIL import Image; d='" + d +
                     "'\n"
                     "im=Image.open(d+'src.png'); im.save(d+'p24.bmp'); im.convert('RGBA').save(d+'p32.bmp')\n"
                     "im.convert('L').save(d+'p8.bmp'); Image.open(d+'bw.png').save(d+'p1.bmp')\n"),
              0);
    for (const char* name : {"p1.bmp", "p8.bmp", "p24.bmp", "p32.bmp"}) {
        Bytes file = readFile(d + name);
        // 54 bytes are the 14-byte file header and the 40-byte info header; the size check keeps
        // the reads of the offset at byte 10 and the height at byte 22 inside the file.
        ASSERT_GT(file.size(), 54u);
        // Reverse the stored rows and negate the height.
        const uint32_t offset = file[10] | file[11] << 8 | file[12] << 16 | uint32_t(file[13]) << 24;
        // The height is a signed little-endian field; here it is expected to be positive
        // (bottom-up).
        const int32_t height = int32_t(file[22] | file[23] << 8 | file[24] << 16 | uint32_t(file[25]) << 24);
        // The stride is found from the size of the pixel area, so row padding is included: 24 bits
        // give 13*3=39 bytes padded to 40, 8 bits give 16, 1 bit gives 4, and 32 bits give 52.
        // This holds only if the pixel area runs to the end of the file.
        const size_t row = (file.size() - offset) / size_t(height);
        Bytes flipped = file;
        // Stored row r moves to slot height-1-r. The headers and the palette before the offset are
        // copied unchanged with the rest of the file.
        for (int32_t r = 0; r < height; ++r)
            std::copy(file.begin() + offset + r * row, file.begin() + offset + (r + 1) * row,
                      flipped.begin() + offset + (height - 1 - r) * row);
        // -7 becomes 0xFFFFFFF9 and is written back little-endian into the height field.
        const uint32_t negative = uint32_t(-height);
        for (int i = 0; i < 4; ++i) flipped[22 + i] = uint8_t(negative >> (8 * i));
        Decoded a = decodeBytes(file), b = decodeBytes(flipped);
        ASSERT_EQ(a.code, 0) << name;
        ASSERT_EQ(b.code, 0) << name;
        // The decoder must report a positive height for a file whose stored height is negative.
        EXPECT_EQ(b.height, 7) << name;
        EXPECT_EQ(a.pixels, b.pixels) << name;
    }
}

// Pixels per metre beyond the header's signed 32-bit field are written as its
// limit; resolutions that fit keep the single-precision value.
TEST(QxicBmp, ResolutionBeyondTheHeaderFieldIsItsLimit)
{
    // 300 dpi is 300/0.0254 = 11811 pixels per metre. 54000000 dpi gives about 2.126e9, which
    // still fits below INT32_MAX, so it keeps the single-precision product. 100000000 dpi gives
    // about 3.94e9 and is written as INT32_MAX.
    const struct {
        int32_t dpi;
        int32_t pixels_per_metre;
    } cases[] = {{300, 11811},
                 {54000000, int32_t(float(54000000) * 100.0f / 2.54f)},
                 {100000000, INT32_MAX},
                 {INT32_MAX, INT32_MAX}};
    for (const auto& c : cases) {
        Context ctx = makeContext();
        // Any small image serves; only the header fields are checked.
        Bytes grey = pattern(3, 2, 8);
        ASSERT_EQ(qxic_read_raw_image(ctx.get(), 3, 2, 8, "raw", grey.data(), grey.size()), 0);
        ASSERT_EQ(qxic_set_resolution(ctx.get(), c.dpi), 0);
        const Bytes file = encode(ctx.get(), "bmp");
        // Bytes 38..41 and 42..45 are the horizontal and vertical resolution fields (14 + 24 and
        // 14 + 28). 46 bytes is the least size that holds both.
        ASSERT_GE(file.size(), 46u);
        for (size_t at : {38u, 42u}) {
            const uint32_t field = uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
                                   uint32_t(file[at + 3]) << 24;
            // The field is compared as a signed value because the header field is signed.
            EXPECT_EQ(int32_t(field), c.pixels_per_metre) << c.dpi << " dpi, offset " << at;
        }
    }
}

TEST(QxicBmp, OurFilesAreAcceptedAndRoundTrip)
{
    TempDir dir;
    struct Case {
        int w, h, bpp;
        const char* identify;
    } cases[] = {{1, 1, 1, "1-bit"}, {13, 5, 1, "1-bit"}, {3, 2, 8, "8-bit"}, {17, 9, 8, "8-bit"}, {7, 3, 24, "8-bit"}};
    for (const Case& c : cases) {
        Context ctx = makeContext();
        Bytes src = pattern(c.w, c.h, c.bpp);
        ASSERT_EQ(qxic_read_raw_image(ctx.get(), c.w, c.h, c.bpp, "raw", src.data(), src.size()), 0);
        ASSERT_EQ(qxic_set_resolution(ctx.get(), 300), 0);
        const std::string path = dir.file("out.bmp");
        ASSERT_EQ(qxic_write_image_file(ctx.get(), "bmp", path.c_str()), 0);
        std::string info;
        // stderr is merged into info so that a refusal from identify shows in the failure message.
        ASSERT_EQ(run("identify -format '%w %h' " + path + " 2>&1", &info), 0) << info;
        EXPECT_EQ(info, std::to_string(c.w) + " " + std::to_string(c.h));
        Decoded back = decodeFile(path);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.bpp, c.bpp);
        EXPECT_EQ(back.pixels, src) << c.w << "x" << c.h << "x" << c.bpp;
        Context again = makeContext();
        // A second, fresh context reads the file, so the resolution values come from the stored
        // header and not from the writing context.
        ASSERT_EQ(qxic_read_image_file(again.get(), path.c_str()), 0);
        EXPECT_EQ(qxic_get_resolution(again.get()), 300);
        EXPECT_EQ(qxic_get_scale_units(again.get()), 2);
        EXPECT_EQ(qxic_get_horizontal_pixel_scale(again.get()), 118);
        Bytes file = readFile(path);
        // Only the two low bytes are read: 11811 is 0x2E23, which fits in them.
        EXPECT_EQ(file[38] | file[39] << 8, 11811);
        // Pillow sees the same pixels (black is a set bit here, 0 there).
        std::string out;
        // Pillow turns 1-bit, palette and grey files into one grey byte per pixel and any other
        // file into RGB, then writes the raw bytes to stdout, where run() captures them.
        ASSERT_EQ(python("from PIL import Image; import sys; im=Image.open('" + path +
                             "'); "
                             "im=im.convert('L') if im.mode in ('1','P','L') else im.convert('RGB'); "
                             "sys.stdout.buffer.write(im.tobytes())",
                         &out),
                  0);
        Bytes pil(out.begin(), out.end());
        // For 1 bit, Pillow's 0 (black) must be a set bit, so its bytes go through packDark first.
        // 8-bit and 24-bit bytes compare directly with the source.
        EXPECT_EQ(c.bpp == 1 ? packDark(pil) : pil, src);
    }
    // Sizes of the edge cases: 3x2 8-bit is 1078 + 2 x 4 bytes; 1x1 1-bit has 4-byte rows.
    Context ctx = makeContext();
    // 3x2 8-bit: 54 header bytes plus 256 table entries of 4 bytes gives 1078, then two rows of 3
    // bytes, each padded to 4, gives 1086 in all.
    Bytes grey = pattern(3, 2, 8);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 3, 2, 8, "raw", grey.data(), grey.size()), 0);
    EXPECT_EQ(encode(ctx.get(), "bmp").size(), 1086u);
    // The same context is loaded again with a new image. 62 is 54 header bytes plus two table
    // entries; the single 1-bit row is padded to one 4-byte word.
    Bytes one = {0x80};
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 1, 1, 1, "raw", one.data(), one.size()), 0);
    EXPECT_EQ(encode(ctx.get(), "bmp").size(), 62u + 4u);
}

TEST(QxicBmp, PalettesAndPolarity)
{
    // A 2x2 8-bit BMP with a 3-entry table; index 9 lies beyond the table and
    // takes the last entry.
    auto make8 = [](std::vector<std::array<uint8_t, 3>> table, Bytes indices) {
        // The file is the 54 header bytes, 4 bytes per table entry and 8 pixel bytes: two rows of
        // two index bytes, each padded to 4.
        Bytes f(54 + 4 * table.size() + 8, 0);
        f[0] = 'B';
        f[1] = 'M';
        f[10] = uint8_t(54 + 4 * table.size());
        // The info header size is 40, width and height are 2, there is 1 plane and 8 bits, and the
        // used-colour count is the table size. The zero fill leaves compression at none and the
        // height positive (bottom-up).
        f[14] = 40;
        f[18] = 2;
        f[22] = 2;
        f[26] = 1;
        f[28] = 8;
        f[46] = uint8_t(table.size());
        // Entries are copied in the order given, which the file reads as blue, green, red; the
        // fourth byte stays 0.
        for (size_t i = 0; i < table.size(); ++i) std::copy(table[i].begin(), table[i].end(), f.begin() + 54 + 4 * i);
        // The first stored row (the bottom one) holds indices 0 and 1; the second (the top one)
        // holds 2 and 9.
        std::copy(indices.begin(), indices.end(), f.end() - 8);
        return f;
    };
    Decoded grey = decodeBytes(make8({{{0, 0, 0}}, {{50, 50, 50}}, {{90, 90, 90}}}, {0, 1, 0, 0, 2, 9, 0, 0}));
    ASSERT_EQ(grey.code, 0);
    EXPECT_EQ(grey.bpp, 8);
    // The top row is 2 -> 90 and 9 -> 90 (past the table, so the last entry), and the bottom row
    // is 0 -> 0 and 1 -> 50. An all-grey table decodes to 8 bits.
    EXPECT_EQ(grey.pixels, (Bytes{90, 90, 0, 50}));  // bottom-up rows
    Decoded colour = decodeBytes(make8({{{0, 0, 0}}, {{10, 20, 30}}}, {0, 1, 0, 0, 1, 1, 0, 0}));
    ASSERT_EQ(colour.code, 0);
    // One non-grey entry makes the decode 24-bit. The entry bytes 10, 20, 30 are blue, green, red,
    // so the pixel reads as R=30 G=20 B=10.
    EXPECT_EQ(colour.bpp, 24);
    EXPECT_EQ(colour.pixels, (Bytes{30, 20, 10, 30, 20, 10, 0, 0, 0, 30, 20, 10}));

    // 1 bit: a (black, white) table and a (white, black) table with complementary bits agree.
    auto make1 = [](bool black_first, uint8_t row0, uint8_t row1) {
        // 62 is the headers plus two table entries; then come two rows of a 3-pixel-wide 1-bit
        // image, each padded to 4 bytes.
        Bytes f(62 + 8, 0);
        f[0] = 'B';
        f[1] = 'M';
        f[10] = 62;
        f[14] = 40;
        f[18] = 3;
        f[22] = 2;
        f[26] = 1;
        f[28] = 1;
        // Bytes 54..56 are the first entry's colour and 58..60 the second's. The filled entry
        // becomes white and the other stays black.
        std::fill(f.begin() + (black_first ? 58 : 54), f.begin() + (black_first ? 61 : 57), 255);
        // Byte 62 is the bottom row and byte 66 the top row, since the stored height is positive.
        f[62] = row0;
        f[66] = row1;
        return f;
    };
    // a: white is index 0, bottom bits 101 and top bits 010. b: black is index 0, and 0x5F gives
    // bits 010 and 0xBF gives 101, so every pixel's colour matches a. Only the padding bits
    // differ.
    Decoded a = decodeBytes(make1(false, 0xA0, 0x40)), b = decodeBytes(make1(true, 0x5F, 0xBF));
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    EXPECT_EQ(a.pixels, b.pixels);
    // Black is a set bit and rows are packed back to back with no padding: top 010 and bottom 101
    // give 01010100 = 0x54.
    EXPECT_EQ(a.pixels, (Bytes{0x54}));  // top row 010, bottom row 101
}

TEST(QxicBmp, OneBitTablesGivePillowsPixels)
{
    // 1-bit BMPs of 13 x 7 pixels whose two table entries are any colours: each
    // pixel is black (a set bit) where Pillow shows it darker than 128, whichever
    // entry holds the dark colour; two dark or two light entries give a plain
    // picture, and index 1 of a table of one (white) entry is black. Bottom-up and
    // top-down files alike.
    struct Rgb {
        uint8_t r, g, b;
    };
    struct Case {
        const char* what;
        Rgb first, second;
        // With a single entry, a set bit refers past the table.
        int entries = 2;
    } cases[] = {
        {"black, white", {0, 0, 0}, {255, 255, 255}},
        {"white, black", {255, 255, 255}, {0, 0, 0}},
        {"black, grey", {0, 0, 0}, {128, 128, 128}},
        {"grey, black", {128, 128, 128}, {0, 0, 0}},
        {"either side of the middle", {128, 128, 128}, {127, 127, 127}},
        {"two dark greys", {0, 0, 0}, {100, 100, 100}},
        {"two light greys", {255, 255, 255}, {200, 200, 200}},
        {"red, green", {255, 0, 0}, {0, 255, 0}},
        {"yellow, navy", {255, 255, 0}, {0, 0, 128}},
        {"white alone", {255, 255, 255}, {255, 255, 255}, 1},
    };
    const int w = 13, h = 7;
    // Rows are padded to 32-bit words: 13 bits give (13+31)/32*4 = 4 bytes.
    const int row = (w + 31) / 32 * 4;
    auto make = [&](const Case& c, bool top_down) {
        const size_t offset = 54 + 4 * size_t(c.entries);
        Bytes f(offset + size_t(row) * h, 0);
        f[0] = 'B';
        f[1] = 'M';
        // The offset is at most 62 here, so its low byte holds it.
        f[10] = uint8_t(offset);
        f[14] = 40;
        f[18] = w;
        // A top-down file stores -7 as its two's complement, written little-endian.
        const uint32_t height = top_down ? uint32_t(-h) : uint32_t(h);
        for (int k = 0; k < 4; ++k) f[22 + k] = uint8_t(height >> (8 * k));
        f[26] = 1;
        f[28] = 1;
        f[46] = uint8_t(c.entries);
        const Rgb entries[2] = {c.first, c.second};
        for (int i = 0; i < c.entries; ++i) {
            // Table entries are stored as blue, green, red.
            f[54 + 4 * i] = entries[i].b;
            f[55 + 4 * i] = entries[i].g;
            f[56 + 4 * i] = entries[i].r;
        }
        // Both row orders get the same stored bits, so their pictures are mirrors of each other;
        // each file is compared only with Pillow's reading of that same file.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((x * 3 + y * 5) % 7 < 3) f[offset + size_t(row) * y + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        return f;
    };
    TempDir dir;
    std::string names;
    // Each case is written bottom-up (b) and top-down (t). names builds a Python list literal, and
    // its trailing comma is valid Python.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        for (bool top_down : {false, true}) {
            const std::string name = std::to_string(i) + (top_down ? "t" : "b");
            writeFile(dir.file(name + ".bmp"), make(cases[i], top_down));
            names += "'" + name + "',";
        }
    // One Python run converts every file to one grey byte per pixel.
    ASSERT_EQ(python("from PIL import Image\n"
                     "for n in [" +
                     names + "]:\n  open('" + dir.path() + "/'+n+'.raw','wb').write(Image.open('" + dir.path() +
                     "/'+n+'.bmp').convert('L').tobytes())\n"),
              0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        for (bool top_down : {false, true}) {
            const std::string name = std::to_string(i) + (top_down ? "t" : "b");
            Decoded ours = decodeFile(dir.file(name + ".bmp"));
            ASSERT_EQ(ours.code, 0) << cases[i].what;
            EXPECT_EQ(ours.bpp, 1) << cases[i].what;
            const Bytes theirs = readFile(dir.file(name + ".raw"));
            // 13 x 7 = 91 grey bytes are expected before packDark turns each one below 128 into a
            // set bit.
            ASSERT_EQ(theirs.size(), size_t(w) * h) << cases[i].what;
            EXPECT_EQ(ours.pixels, packDark(theirs)) << cases[i].what << (top_down ? ", top-down" : ", bottom-up");
        }
}

TEST(QxicBmp, DamagedAndUnsupportedFilesAreRefused)
{
    Context ctx = makeContext();
    Bytes rgb = pattern(4, 3, 24);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 4, 3, 24, "raw", rgb.data(), rgb.size()), 0);
    // The codec writes its own 4x3 24-bit file, which every case below alters.
    const Bytes good = encode(ctx.get(), "bmp");
    // f.at throws if an offset lies past the copied file, so a wrong offset fails loudly.
    auto with = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        Bytes f = good;
        size_t at = offset;
        for (uint8_t b : bytes) f.at(at++) = b;  // (at: GCC cannot see that the offsets lie inside)
        return f;
    };
    struct Case {
        const char* what;
        Bytes data;
        int32_t info_code;
        // Byte 30 is the compression field and byte 28 the bit depth. Bytes 18..25 hold the width
        // and height, and 0xFFFF each gives 65535 by 65535. 40 bytes fall short of the 54 header
        // bytes. 8 bits with the data offset still at 54 leave no room for a table. Bytes 46..47
        // set 257 colours, which a 24-bit file ignores.
        int32_t decode_code;
    } cases[] = {
        {"compressed", with(30, {1}), 42, 42},
        {"4-bit", with(28, {4}), -1, -1},
        {"16-bit", with(28, {16}), -1, -1},
        {"zero width", with(18, {0, 0, 0, 0}), -1, -1},
        {"huge size", with(18, {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0}), -1, -1},
        {"too short", Bytes(good.begin(), good.begin() + 40), -1, -1},
        {"8-bit without its table", with(28, {8}), -1, -1},
        {"too many colours", with(46, {0x01, 0x01}), 0, 0},  // 24 bits have no table
    };
    for (Case& c : cases) {
        Context d = makeContext();
        // Loading succeeds in every case; the header faults show up only when the image is first
        // examined.
        ASSERT_EQ(qxic_read_image(d.get(), c.data.data(), c.data.size()), 0) << c.what;
        // The width is asked for only to make the context examine the header; its value is not
        // used, and the error code it leaves is checked next.
        qxic_get_width(d.get());
        EXPECT_EQ(qxic_get_last_error(d.get()), c.info_code) << c.what;
        EXPECT_EQ(qxic_decode(d.get()), c.decode_code) << c.what;
    }
    // A truncated pixel area is refused: its rows are missing, not black.
    Bytes cut(good.begin(), good.end() - 12);
    EXPECT_EQ(decodeBytes(cut).code, QXIC_E_IMAGE_PARSE_ERROR);
}

TEST(QxicPnm, OurFilesAreAcceptedAndRoundTrip)
{
    TempDir dir;
    struct Case {
        int w, h, bpp;
        const char* pnmfile;
    } cases[] = {{10, 2, 1, "PBM raw, 10 by 2"},
                 {13, 5, 1, "PBM raw, 13 by 5"},
                 {7, 3, 8, "PGM raw, 7 by 3  maxval 255"},
                 {7, 3, 24, "PPM raw, 7 by 3  maxval 255"}};
    for (const Case& c : cases) {
        Context ctx = makeContext();
        Bytes src = pattern(c.w, c.h, c.bpp);
        ASSERT_EQ(qxic_read_raw_image(ctx.get(), c.w, c.h, c.bpp, "raw", src.data(), src.size()), 0);
        const std::string path = dir.file("out.pnm");
        ASSERT_EQ(qxic_write_image_file(ctx.get(), "pnm", path.c_str()), 0);
        std::string info;
        // pnmfile must print the kind, size and maxval that the case expects, spacing included.
        ASSERT_EQ(run("pnmfile " + path, &info), 0);
        EXPECT_NE(info.find(c.pnmfile), std::string::npos) << info;
        // Only identify's exit status is checked; its output is discarded.
        ASSERT_EQ(run("identify " + path + " >/dev/null 2>&1"), 0);
        Decoded back = decodeFile(path);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.bpp, c.bpp);
        EXPECT_EQ(back.pixels, src);
        // netpbm's own reading: the plain (text) form decodes to the same pixels.
        ASSERT_EQ(run("pnmtopnm -plain " + path + " > " + dir.file("plain.pnm") + " 2>/dev/null"), 0);
        Decoded plain = decodeFile(dir.file("plain.pnm"));
        ASSERT_EQ(plain.code, 0);
        EXPECT_EQ(plain.pixels, src);
    }
    // Header sizes: 640x480 8-bit has a 15-byte header; 10x2 1-bit an 8-byte header and 4 bytes.
    Context ctx = makeContext();
    // "P5\n640 480\n255\n" is 3 + 8 + 4 = 15 header bytes, followed by 640 * 480 = 307200 sample
    // bytes.
    Bytes grey(640 * 480, 7);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 640, 480, 8, "raw", grey.data(), grey.size()), 0);
    EXPECT_EQ(encode(ctx.get(), "pnm").size(), 15u + 307200u);
    // "P4\n10 2\n" is 8 bytes. Each 10-bit row takes 2 bytes, so the body is 4 bytes and the total
    // is 12.
    Bytes bits = pattern(10, 2, 1);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 10, 2, 1, "raw", bits.data(), bits.size()), 0);
    EXPECT_EQ(encode(ctx.get(), "pnm").size(), 12u);
}

TEST(QxicPnm, SamplesBelowMaximum255AreScaledLikeNetpbm)
{
    // A photo at maxvals 3, 7, 100 and 254, binary and plain; netpbm's pamdepth
    // brings each back to 255 as the reference.
    TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    // The photo comes from the system Python's scikit-image data. It is scaled to 64x48, and a
    // grey copy is made for the PGM cases.
    ASSERT_EQ(run("pngtopnm " + photo + " | pnmscale -width 64 -height 48 > " + d + "p.ppm 2>/dev/null && ppmtopgm " +
                  d + "p.ppm > " + d + "p.pgm"),
              0);
    for (const char* kind : {"ppm", "pgm"})
        for (int maximum : {3, 7, 100, 254}) {
            const std::string base = d + std::to_string(maximum) + "." + kind;
            // Each maximum gives a binary file, its plain copy, and a reference that pamdepth
            // scales back to 255 and pnmtopnm writes as binary.
            ASSERT_EQ(run("pamdepth " + std::to_string(maximum) + " " + d + "p." + kind + " > " + base +
                          " 2>/dev/null && pnmtopnm -plain " + base + " > " + base +
                          ".plain 2>/dev/null && pamdepth 255 " + base + " | pnmtopnm > " + base + ".ref 2>/dev/null"),
                      0);
            Decoded reference = decodeFile(base + ".ref");
            ASSERT_EQ(reference.code, 0);
            for (const std::string& file : {base, base + ".plain"}) {
                Decoded ours = decodeFile(file);
                ASSERT_EQ(ours.code, 0) << file;
                EXPECT_EQ(ours.bpp, std::string(kind) == "ppm" ? 24 : 8) << file;
                // EXPECT_TRUE prints only the expression on failure, not the two pixel vectors.
                EXPECT_TRUE(ours.pixels == reference.pixels) << file;
            }
        }
}

TEST(QxicPnm, HeadersBodiesAndDepths)
{
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    struct Case {
        const char* what;
        Bytes data;
        int32_t read_code, decode_code, bpp;
        Bytes pixels;
    } cases[] = {
        {"P5 with comment", text("P5\n# note\n3 2\n255\nabcdef"), 0, 0, 8, text("abcdef")},
        {"P5 short body", text("P5\n3 2\n255\nabcde"), 0, 45, 8, {}},
        {"P2 text", text("P2 3 1 255\n0 7 255\n"), 0, 0, 8, {0, 7, 255}},
        {"P2 cut short is refused", text("P2 3 1 255\n9 8"), 0, 45, 8, {}},
        {"P2 last sample ends with the data", text("P2 3 1 255\n9 8 7"), 0, 0, 8, {9, 8, 7}},
        {"P3 text", text("P3 1 1 255 1 2 3\n"), 0, 0, 24, {1, 2, 3}},
        {"P4 12 wide", Bytes{'P', '4', '\n', '1', '2', ' ', '1', '\n', 0xFF, 0xFF}, 0, 0, 1, {0xFF, 0xF0}},
        {"P4 3 wide", Bytes{'P', '4', ' ', '3', ' ', '2', '\n', 0xA0, 0x40}, 0, 0, 1, {0xA8}},
        {"P4 short", Bytes{'P', '4', ' ', '3', ' ', '2', '\n', 0xA0}, 0, 45, 1, {}},
        {"P1 netpbm style", text("P1\n3 2\n101\n010\n"), 0, 0, 1, {0xA8}},
        {"P1 spaced", text("P1 3 2 1 0 1 0 1 0\n"), 0, 0, 1, {0xA8}},
        {"16-bit P5 is refused", text("P5 1 1 65535\nab"), 0, 42, 16, {}},
        {"maxval 15 scales to 8 bits", text("P5 2 1 15\n\x03\x0f"), 0, 0, 8, {51, 255}},
        {"maxval 1 P5", Bytes{'P', '5', ' ', '3', ' ', '1', ' ', '1', '\n', 0, 1, 1}, 0, 0, 8, {0, 255, 255}},
        {"maxval 100 P2 above the maximum counts as it", text("P2 3 1 100\n50 100 300\n"), 0, 0, 8, {128, 255, 255}},
        {"maxval 7 P3", text("P3 1 1 7 0 3 7\n"), 0, 0, 24, {0, 109, 255}},
        {"maxval 256 has two-byte samples", text("P5 1 1 256\n\x01\x00"), 0, 42, 16, {}},
        {"bad magic P7", text("P7 1 1 255\na"), 40, 0, 0, {}},
        {"bad magic P0", text("P0 1 1 255\na"), 40, 0, 0, {}},
        {"garbage in header", text("P5 1 x 255\na"), 0, -1, 0, {}},
        {"zero width", text("P5 0 1 255\n"), 0, -1, 0, {}},
        {"huge", text("P5 99999 99999 255\n"), 0, -1, 0, {}},
        {"number overflow", text("P5 99999999999999999999 1 255\n"), 0, -1, 0, {}},
    };
    for (const Case& c : cases) {
        Context ctx = makeContext();
        ASSERT_EQ(qxic_read_image(ctx.get(), c.data.data(), c.data.size()), c.read_code) << c.what;
        // A bad magic number is refused when the data is loaded, so the decode checks are skipped.
        if (c.read_code != 0) continue;
        EXPECT_EQ(qxic_decode(ctx.get()), c.decode_code) << c.what;
        // The bpp is checked unless decoding refused the header (-1), which leaves no depth to
        // compare.
        if (c.decode_code != -1) { EXPECT_EQ(qxic_get_bpp(ctx.get()), c.bpp) << c.what; }
        if (c.decode_code == 0) { EXPECT_EQ(pixels(ctx.get()), c.pixels) << c.what; }
    }
}

TEST(QxicPnm, CommentsAnywhereInTheHeaderReadLikeNetpbm)
{
    // netpbm reads a "#" comment anywhere between and right after a header's
    // tokens (and between plain samples), to the next line end or carriage return;
    // after the last header token the body begins behind the comment's line end,
    // while a comment after the blank that ends that token is body. netpbm's
    // pnmtopnm writes each file again without comments: the codec reads the
    // commented file as that one, or refuses it where netpbm does.
    const std::string bits = "\xA0\x40";
    struct Case {
        const char* what;
        std::string data;
        bool netpbm_reads;
    } cases[] = {
        {"P5, a comment after every token", "P5#c\n3#c\n2#c\n255#c\nabcdef", true},
        {"P5, a comment line between tokens", "P5\n# c\n3 2\n# c\n255\nabcdef", true},
        {"P5, a comment after the blank that ends the header is body", "P5 3 2 255 #c\nabc", true},
        {"P5, a comment ended by a carriage return", "P5\n#c\r3 2\n255\nabcdef", true},
        {"P5, carriage returns and line ends", "P5\r\n# c\r\n3 2\r\n255#c\r\nabcde", true},
        {"P6, comments after the numbers", "P6 1#c\n1#c\n255#c\nxyz", true},
        {"P4, comments after every token", "P4#c\n3#c\n2#c\n" + bits, true},
        {"P2, comments after header and samples", "P2#c\n3#x\n1#y\n255#z\n1#a\n2\n3#b\n", true},
        {"P3, comments after header and samples", "P3#c\n1 1#c\n255#c\n1#r\n2#g\n3#b\n", true},
        {"P1, comments after header and pixels", "P1#c\n3 2#c\n1#a\n01#c\n010\n", true},
        {"a comment inside the magic", "P#c\n5 3 2 255\nabcdef", false},
        {"a comment inside a number is one after it", "P5 3#c\n2 255\nabcdef", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string file = dir.file("c.pnm"), canon = dir.file("canon.pnm");
        writeFile(file, Bytes(c.data.begin(), c.data.end()));
        // netpbm reading the file is decided by pnmtopnm's exit status; it must match the case so
        // that the table agrees with the installed netpbm.
        const bool reads = run("pnmtopnm " + file + " > " + canon + " 2>/dev/null") == 0;
        ASSERT_EQ(reads, c.netpbm_reads) << c.what;
        Decoded ours = decodeFile(file);
        // Where netpbm refuses, any nonzero code from loading or from the raw output counts as a
        // refusal.
        if (!reads) {
            EXPECT_NE(ours.code, 0) << c.what;
            continue;
        }
        // pnmtopnm's output has no comments, so it is the reference the commented file must equal
        // in size, depth and pixels.
        Decoded theirs = decodeFile(canon);
        ASSERT_EQ(theirs.code, 0) << c.what;
        ASSERT_EQ(ours.code, 0) << c.what;
        EXPECT_EQ(ours.width, theirs.width) << c.what;
        EXPECT_EQ(ours.height, theirs.height) << c.what;
        EXPECT_EQ(ours.bpp, theirs.bpp) << c.what;
        EXPECT_EQ(ours.pixels, theirs.pixels) << c.what;
    }
}
