// The JPEG 2000 codec of qxic: JP2 files written through the JPEG 2000 library,
// read back by OpenJPEG's opj_decompress; resolution and UUID boxes in the file.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qxic.h"

namespace {

bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<unsigned char> decode_with_openjpeg(const std::vector<unsigned char>& jp2, int channels, size_t expected)
{
    std::string in = testing::TempDir() + "qxic_j2k_" + std::to_string(getpid()) + ".jp2";
    std::string out = in + (channels == 1 ? ".pgm" : ".ppm");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jp2.data()), jp2.size());
    std::vector<unsigned char> pixels;
    if (std::system(("opj_decompress -i " + in + " -o " + out + " >/dev/null 2>&1").c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The samples close the file, after OpenJPEG's header (comments included).
        const size_t n = static_cast<size_t>(expected);
        if (b.size() >= n) pixels.assign(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return pixels;
}

bool contains(const std::vector<unsigned char>& b, const char* text)
{
    const size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= b.size(); ++i)
        if (std::memcmp(&b[i], text, n) == 0) return true;
    return false;
}

// The file qxic writes of grey samples in a format ("jp2", "jp2l"), at a
// compression and a resolution when they are above 0; empty when it fails.
std::vector<unsigned char> write_grey(const std::vector<unsigned char>& grey, int width, int height, const char* format,
                                      double compression, int resolution)
{
    std::vector<unsigned char> file;
    qxic_t* ctx = qxic_create();
    if (!ctx) return file;
    unsigned char* out = nullptr;
    uint64_t size = 0;
    if (qxic_read_raw_image(ctx, width, height, 8, "raw", grey.data(), grey.size()) == 0 &&
        (resolution <= 0 || qxic_set_resolution(ctx, resolution) == 0) &&
        (compression <= 0 || qxic_set_encode_compression(ctx, compression) == 0) &&
        qxic_write_image(ctx, format, &out, &size) == 0)
        file.assign(out, out + size);
    qxic_free(out);
    qxic_destroy(ctx);
    return file;
}

}  // namespace

TEST(QxicJ2k, WritesJp2ThatOpenJpegReads)
{
    if (!have("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    std::vector<unsigned char> rgb;
    unsigned w = 0, h = 0;
    ASSERT_EQ(0u, lodepng::decode(rgb, w, h, "/usr/lib/python3/dist-packages/skimage/data/astronaut.png", LCT_RGB, 8));
    qxic_t* ctx = qxic_create();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, qxic_read_raw_image(ctx, static_cast<int32_t>(w), static_cast<int32_t>(h), 24, "raw", rgb.data(),
                                     rgb.size()));
    ASSERT_EQ(0, qxic_set_resolution(ctx, 300));
    ASSERT_EQ(0, qxic_set_parameter(ctx, "JP2.UUIDBOX.0123456789abcdef", 2, "C0FFEE", 0, 0));
    unsigned char* out = nullptr;
    uint64_t size = 0;
    // Lossless: the samples come back exactly.
    ASSERT_EQ(0, qxic_write_image(ctx, "jp2l", &out, &size));
    std::vector<unsigned char> lossless(out, out + size);
    qxic_free(out);
    EXPECT_TRUE(contains(lossless, "res ") && contains(lossless, "resc") && contains(lossless, "resd"));
    EXPECT_TRUE(contains(lossless, "uuid") && contains(lossless, "0123456789abcdef"));
    EXPECT_EQ(rgb, decode_with_openjpeg(lossless, 3, rgb.size()));
    // Lossy at 20:1.
    ASSERT_EQ(0, qxic_set_encode_compression(ctx, 20));
    ASSERT_EQ(0, qxic_write_image(ctx, "jp2", &out, &size));
    std::vector<unsigned char> lossy(out, out + size);
    qxic_free(out);
    EXPECT_LT(lossy.size(), rgb.size() / 19);
    std::vector<unsigned char> back = decode_with_openjpeg(lossy, 3, rgb.size());
    ASSERT_EQ(rgb.size(), back.size());
    double se = 0;
    for (size_t i = 0; i < rgb.size(); ++i) se += double(rgb[i] - back[i]) * (rgb[i] - back[i]);
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / (se / rgb.size())), 28.0);
    // A resolution the 16-bit numerator cannot hold: the file goes without the boxes.
    ASSERT_EQ(0, qxic_set_resolution(ctx, 70000));
    ASSERT_EQ(0, qxic_write_image(ctx, "jp2", &out, &size));
    std::vector<unsigned char> plain(out, out + size);
    qxic_free(out);
    EXPECT_FALSE(contains(plain, "resc"));
    qxic_destroy(ctx);
}

// What the codec writes it reads back: lossless JP2 exactly, with the resolution of
// its boxes and its UUID parameter; a reduced resolution level; lossless JPEG
// ("jpgl", a frame the JPEG codec refuses) exactly; a codestream of opj_compress as
// opj_decompress reads it.
TEST(QxicJ2k, ReadsJpeg2000AndLosslessJpegBack)
{
    std::vector<unsigned char> rgb;
    unsigned w = 0, h = 0;
    ASSERT_EQ(0u, lodepng::decode(rgb, w, h, "/usr/lib/python3/dist-packages/skimage/data/astronaut.png", LCT_RGB, 8));
    // A 201 x 131 corner keeps the test short and the sizes odd.
    const int W = 201, H = 131;
    std::vector<unsigned char> corner;
    for (int y = 0; y < H; ++y) corner.insert(corner.end(), rgb.begin() + 3 * y * w, rgb.begin() + 3 * (y * w + W));
    qxic_t* ctx = qxic_create();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, qxic_read_raw_image(ctx, W, H, 24, "raw", corner.data(), corner.size()));
    ASSERT_EQ(0, qxic_set_resolution(ctx, 300));
    ASSERT_EQ(0, qxic_set_parameter(ctx, "JP2.UUIDBOX.0123456789abcdef", 2, "C0FFEE", 0, 0));
    for (const char* format : {"jp2l", "jpgl"}) {
        SCOPED_TRACE(format);
        unsigned char* out = nullptr;
        uint64_t size = 0;
        ASSERT_EQ(0, qxic_write_image(ctx, format, &out, &size));
        std::vector<unsigned char> file(out, out + size);
        qxic_free(out);
        qxic_t* back = qxic_create();
        ASSERT_EQ(0, qxic_read_image(back, file.data(), file.size()));
        EXPECT_EQ(W, qxic_get_width(back));
        EXPECT_EQ(H, qxic_get_height(back));
        EXPECT_EQ(24, qxic_get_bpp(back));
        ASSERT_EQ(0, qxic_decode(back));
        unsigned char* raw = nullptr;
        uint64_t raw_size = 0;
        ASSERT_EQ(0, qxic_write_image(back, "raw", &raw, &raw_size));
        EXPECT_TRUE(std::vector<unsigned char>(raw, raw + raw_size) == corner);
        qxic_free(raw);
        if (std::string(format) == "jp2l") {
            EXPECT_EQ(300, qxic_get_resolution(back));
            EXPECT_EQ(2, qxic_get_scale_units(back));
            EXPECT_EQ(118, qxic_get_horizontal_pixel_scale(back));
            EXPECT_EQ(118, qxic_get_vertical_pixel_scale(back));
            qxic_parameter_t* p = qxic_get_parameter(back, "JP2.UUIDBOX.0123456789abcdef");
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(3, p->type);
            EXPECT_STREQ("C0FFEE", p->text_value);
            EXPECT_EQ(nullptr, qxic_get_parameter(back, "JP2.UUIDBOX.fedcba9876543210"));
            // Resolution level 2 halves the image (rounding up).
            ASSERT_EQ(0, qxic_set_parameter(back, "resLevel", QXIC_PARAM_INT, nullptr, 2, 0));
            ASSERT_EQ(0, qxic_read_image(back, file.data(), file.size()));
            EXPECT_EQ((W + 1) / 2, qxic_get_width(back));
            EXPECT_EQ((H + 1) / 2, qxic_get_height(back));
            ASSERT_EQ(0, qxic_decode(back));
            ASSERT_EQ(0, qxic_write_image(back, "raw", &raw, &raw_size));
            EXPECT_EQ(uint64_t((W + 1) / 2) * ((H + 1) / 2) * 3, raw_size);
            qxic_free(raw);
        }
        qxic_destroy(back);
    }
    qxic_destroy(ctx);
    if (!have("opj_compress") || !have("opj_decompress")) return;
    // A grey codestream of OpenJPEG: its samples as opj_decompress gives them.
    std::string dir = testing::TempDir() + "qxic_j2k_read_" + std::to_string(getpid());
    std::string pgm = dir + ".pgm", j2k = dir + ".j2k", back_pgm = dir + "_back.pgm";
    std::string head = "P5\n64 48\n255\n";
    std::vector<unsigned char> grey(head.begin(), head.end());
    for (int i = 0; i < 64 * 48; ++i) grey.push_back(static_cast<unsigned char>((i * 7) ^ (i / 64)));
    std::ofstream(pgm, std::ios::binary).write(reinterpret_cast<const char*>(grey.data()), grey.size());
    ASSERT_EQ(0, std::system(("opj_compress -n 3 -I -r 8 -i " + pgm + " -o " + j2k + " >/dev/null 2>&1").c_str()));
    ASSERT_EQ(0, std::system(("opj_decompress -i " + j2k + " -o " + back_pgm + " >/dev/null 2>&1").c_str()));
    std::ifstream cf(j2k, std::ios::binary), rf(back_pgm, std::ios::binary);
    std::vector<unsigned char> cs((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> ref((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
    ASSERT_GE(ref.size(), 64u * 48);
    qxic_t* in = qxic_create();
    ASSERT_EQ(0, qxic_read_image(in, cs.data(), cs.size()));
    ASSERT_EQ(0, qxic_decode(in));
    unsigned char* raw = nullptr;
    uint64_t raw_size = 0;
    ASSERT_EQ(0, qxic_write_image(in, "raw", &raw, &raw_size));
    ASSERT_EQ(64u * 48, raw_size);
    // Irreversible: OpenJPEG's 9/7 synthesis constant moves a few samples by one.
    int worst = 0;
    for (size_t i = 0; i < raw_size; ++i)
        worst = std::max(worst, std::abs(int(raw[i]) - int(ref[ref.size() - raw_size + i])));
    EXPECT_LE(worst, 1);
    qxic_free(raw);
    qxic_destroy(in);
    for (const std::string& f : {pgm, j2k, back_pgm}) std::remove(f.c_str());
}

// A codestream whose image starts at an offset: at each resolution level the codec
// reports and decodes the size and samples opj_decompress -r gives.
TEST(QxicJ2k, ReducedSizesFollowTheImageOffset)
{
    if (!have("opj_compress") || !have("opj_decompress")) GTEST_SKIP() << "OpenJPEG is not installed";
    const std::string base = testing::TempDir() + "qxic_j2k_offset_" + std::to_string(getpid());
    const int W = 37, H = 29;
    std::string head = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    std::vector<unsigned char> pgm(head.begin(), head.end());
    for (int i = 0; i < W * H; ++i) pgm.push_back(static_cast<unsigned char>(i * 13 + i / W));
    std::ofstream(base + ".pgm", std::ios::binary).write(reinterpret_cast<const char*>(pgm.data()), pgm.size());
    struct Case {
        int xo, yo;
    } offsets[] = {{0, 0}, {3, 5}, {1, 2}, {6, 1}};
    for (const Case& o : offsets) {
        const std::string j2k = base + ".j2k";
        ASSERT_EQ(0, std::system(("opj_compress -n 3 -d " + std::to_string(o.xo) + "," + std::to_string(o.yo) + " -i " +
                                  base + ".pgm -o " + j2k + " >/dev/null 2>&1")
                                     .c_str()));
        std::ifstream cf(j2k, std::ios::binary);
        std::vector<unsigned char> cs((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
        for (int level = 1; level <= 3; ++level) {
            SCOPED_TRACE("offset " + std::to_string(o.xo) + "," + std::to_string(o.yo) + " level " +
                         std::to_string(level));
            const std::string ref = base + "_ref.pgm";
            ASSERT_EQ(0, std::system(("opj_decompress -r " + std::to_string(level - 1) + " -i " + j2k + " -o " + ref +
                                      " >/dev/null 2>&1")
                                         .c_str()));
            std::ifstream rf(ref, std::ios::binary);
            // P5, OpenJPEG's comment line, width, height, maximum, then the samples.
            auto number = [&rf]() {
                while (rf.peek() == '#' || std::isspace(rf.peek())) {
                    if (rf.peek() == '#')
                        rf.ignore(1 << 20, '\n');
                    else
                        rf.get();
                }
                int v = 0;
                rf >> v;
                return v;
            };
            std::string magic;
            rf >> magic;
            const int rw = number(), rh = number();
            number();
            rf.get();
            std::vector<unsigned char> expected((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
            ASSERT_EQ(size_t(rw) * size_t(rh), expected.size());
            qxic_t* ctx = qxic_create();
            ASSERT_EQ(0, qxic_set_parameter(ctx, "resLevel", QXIC_PARAM_INT, nullptr, level, 0));
            ASSERT_EQ(0, qxic_read_image(ctx, cs.data(), cs.size()));
            EXPECT_EQ(rw, qxic_get_width(ctx));
            EXPECT_EQ(rh, qxic_get_height(ctx));
            ASSERT_EQ(0, qxic_decode(ctx));
            unsigned char* raw = nullptr;
            uint64_t raw_size = 0;
            ASSERT_EQ(0, qxic_write_image(ctx, "raw", &raw, &raw_size));
            EXPECT_TRUE(std::vector<unsigned char>(raw, raw + raw_size) == expected);
            qxic_free(raw);
            qxic_destroy(ctx);
            std::remove(ref.c_str());
        }
        std::remove(j2k.c_str());
    }
    std::remove((base + ".pgm").c_str());
}

// A codestream of 346 bytes declaring 65535 x 65535 is refused with a size status
// before anything is allocated for the image (the interface's pixel limit).
TEST(QxicJ2k, DeclaredSizeBeyondTheLimitIsRefusedBeforeAllocating)
{
    for (uint32_t size : {65535u, 0xFF000000u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> cs = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0};
        auto put32 = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) cs.push_back(static_cast<unsigned char>(v >> s));
        };
        for (uint32_t v : {size, size, 0u, 0u, size, size, 0u, 0u}) put32(v);
        const unsigned char rest[] = {0,    1,    7, 1,  1,  // one 8-bit component
                                      0xFF, 0x52, 0, 12, 0,    0,    0,    1, 0, 5, 4, 4, 0,    1,      // COD
                                      0xFF, 0x5C, 0, 5,  0x41, 0x88, 0x00,                              // QCD
                                      0xFF, 0x90, 0, 10, 0,    0,    0,    0, 0, 0, 0, 1, 0xFF, 0x93};  // SOT, SOD
        cs.insert(cs.end(), rest, rest + sizeof rest);
        cs.resize(344, 0);
        cs.push_back(0xFF);
        cs.push_back(0xD9);
        qxic_t* ctx = qxic_create();
        ASSERT_NE(nullptr, ctx);
        if (size == 65535u) {
            ASSERT_EQ(0, qxic_read_image(ctx, cs.data(), cs.size()));
            EXPECT_EQ(65535, qxic_get_width(ctx));
            EXPECT_EQ(QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_SIZE, qxic_decode(ctx));
        } else {
            // Beyond 32-bit signed sizes (found by the qxic fuzz target): no size is
            // made up from it and nothing decodes.
            qxic_read_image(ctx, cs.data(), cs.size());
            EXPECT_EQ(0, qxic_get_width(ctx));
            EXPECT_EQ(0, qxic_get_height(ctx));
            EXPECT_NE(0, qxic_decode(ctx));
        }
        qxic_destroy(ctx);
    }
}

// 6000 x 6000 samples in 2 x 2 precincts (about one code-block per sample) from a
// 100-byte codestream: refused at once, as the JPEG 2000 library's tile memory check
// counts those blocks (it once took 2 GB and 15 s to fail).
TEST(QxicJ2k, SmallPrecinctsAreRefusedBeforeAllocating)
{
    std::vector<unsigned char> cs = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0};
    for (uint32_t v : {6000u, 6000u, 0u, 0u, 6000u, 6000u, 0u, 0u})
        for (int s = 24; s >= 0; s -= 8) cs.push_back(static_cast<unsigned char>(v >> s));
    cs.insert(cs.end(), {0, 1, 7, 1, 1});
    cs.insert(cs.end(), {0xFF, 0x52, 0, 18, 0x01, 0, 0, 1, 0, 5, 4, 4, 0, 1});  // COD with precincts
    cs.insert(cs.end(), 6, 0x11);                                               // 2 x 2 at every level
    cs.insert(cs.end(), {0xFF, 0x5C, 0, 19, 0x40});
    cs.insert(cs.end(), 16, 0x48);
    cs.insert(cs.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x93, 0x00});
    qxic_t* ctx = qxic_create();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, qxic_read_image(ctx, cs.data(), cs.size()));
    EXPECT_EQ(6000, qxic_get_width(ctx));
    EXPECT_NE(0, qxic_decode(ctx));
    qxic_destroy(ctx);
}

// Chroma subsampled 2 x 2 on the image origin 1,1 (planes one sample narrower than
// half the image): decoded to 37 x 29 RGB bytes without reading past a plane.
TEST(QxicJ2k, SubsampledComponentsOnAnOddOrigin)
{
    if (!have("opj_compress")) GTEST_SKIP() << "opj_compress is not installed";
    const std::string base = testing::TempDir() + "qxic_j2k_sub_" + std::to_string(getpid());
    std::vector<unsigned char> raw;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < (c ? 37 * 29 / 4 : 37 * 29); ++i) raw.push_back(static_cast<unsigned char>(i * 7 + c * 40));
    std::ofstream(base + ".raw", std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
    ASSERT_EQ(0, std::system(("opj_compress -i " + base + ".raw -F 37,29,3,8,u@1x1:2x2:2x2 -d 1,1 -n 3 -o " + base +
                              ".j2k >/dev/null 2>&1")
                                 .c_str()));
    std::ifstream f(base + ".j2k", std::ios::binary);
    std::vector<unsigned char> cs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove((base + ".raw").c_str());
    std::remove((base + ".j2k").c_str());
    qxic_t* ctx = qxic_create();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, qxic_read_image(ctx, cs.data(), cs.size()));
    ASSERT_EQ(0, qxic_decode(ctx));
    EXPECT_EQ(37, qxic_get_width(ctx));
    EXPECT_EQ(29, qxic_get_height(ctx));
    unsigned char* out = nullptr;
    uint64_t out_size = 0;
    ASSERT_EQ(0, qxic_write_image(ctx, "raw", &out, &out_size));
    EXPECT_EQ(37u * 29u * 3u, out_size);
    qxic_free(out);
    qxic_destroy(ctx);
}

// A JP2 file followed by nested 'asoc' boxes: up to 32 levels the resolution boxes
// are read as before; 45,000 levels (360 kB, once a stack overflow in the box
// library) leave the file's pixels decodable, without a resolution.
TEST(QxicJ2k, NestedBoxesAfterTheCodestream)
{
    const int W = 24, H = 16;
    std::vector<unsigned char> grey(W * H);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 5);
    const std::vector<unsigned char> jp2 = write_grey(grey, W, H, "jp2l", 0, 300);
    ASSERT_FALSE(jp2.empty());
    for (uint32_t depth : {32u, 45000u}) {
        SCOPED_TRACE(depth);
        std::vector<unsigned char> file = jp2;
        for (uint32_t k = 0; k < depth; ++k) {
            const uint32_t length = 8 * (depth - k);
            for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<unsigned char>(length >> s));
            file.insert(file.end(), {'a', 's', 'o', 'c'});
        }
        qxic_t* back = qxic_create();
        ASSERT_EQ(0, qxic_read_image(back, file.data(), file.size()));
        ASSERT_EQ(0, qxic_decode(back));
        EXPECT_EQ(depth == 32 ? 300 : 0, qxic_get_resolution(back));
        unsigned char* raw = nullptr;
        uint64_t raw_size = 0;
        ASSERT_EQ(0, qxic_write_image(back, "raw", &raw, &raw_size));
        EXPECT_TRUE(std::vector<unsigned char>(raw, raw + raw_size) == grey);
        qxic_free(raw);
        qxic_destroy(back);
    }
}

// An image of more than 2^24 pixels is coded in 2048 x 2048 tiles (which
// bound the coder's memory), one of 2^24 or fewer in one tile; OpenJPEG reads
// the tiling and the samples.
TEST(QxicJ2k, LargeImagesAreCodedInTiles)
{
    if (!have("opj_dump") || !have("opj_decompress")) GTEST_SKIP() << "OpenJPEG is not installed";
    for (const int side : {4096, 4097}) {
        SCOPED_TRACE(side);
        // A grey ramp with a pattern in it.
        std::vector<unsigned char> grey(size_t(side) * side);
        for (size_t y = 0; y < size_t(side); ++y)
            for (size_t x = 0; x < size_t(side); ++x) grey[y * side + x] = (x / 16 + y / 16) % 2 ? 200 : 40 + x % 64;
        const std::vector<unsigned char> jp2 = write_grey(grey, side, side, "jp2", 20, 0);
        ASSERT_FALSE(jp2.empty());
        const std::string file = testing::TempDir() + "qxic_j2k_tiles_" + std::to_string(getpid()) + ".jp2";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(jp2.data()), std::streamsize(jp2.size()));
        ASSERT_EQ(0, std::system(("opj_dump -i " + file + " > " + file + ".txt 2>&1").c_str()));
        std::ifstream dump(file + ".txt");
        const std::string text((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
        const std::string tile = side > 4096 ? "2048" : "4096";
        EXPECT_NE(std::string::npos, text.find("tdx=" + tile + ", tdy=" + tile)) << text.substr(0, 600);
        const std::vector<unsigned char> back = decode_with_openjpeg(jp2, 1, grey.size());
        ASSERT_EQ(grey.size(), back.size());
        double se = 0;
        for (size_t i = 0; i < grey.size(); ++i) se += double(grey[i] - back[i]) * (grey[i] - back[i]);
        EXPECT_GT(10 * std::log10(255.0 * 255.0 / (se / double(grey.size()))), 30.0);
        std::remove(file.c_str());
        std::remove((file + ".txt").c_str());
    }
}

// A codestream whose tile-parts hold no packet data (96 bytes: SIZ of 64 x 64, one
// component, COD, QCD, then an SOT and an SOD with nothing after them) is not a
// picture: qxic_decode answers the library's status for a damaged codestream (24)
// instead of QXIC_NO_ERRORS with a flat grey picture.
TEST(QxicJ2k, TilePartsWithoutPacketsAreNotAPicture)
{
    std::vector<unsigned char> cs = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0};
    auto put32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) cs.push_back(static_cast<unsigned char>(v >> s));
    };
    for (uint32_t v : {64u, 64u, 0u, 0u, 64u, 64u, 0u, 0u}) put32(v);
    const unsigned char rest[] = {0,    1,    7, 1,  1,   0xFF, 0x52, 0, 12, 0,
                                  0,    0,    1, 0,  5,   4,    4,    0, 1,  // one component, COD
                                  0xFF, 0x5C, 0, 19, 0x20};                  // QCD ...
    cs.insert(cs.end(), rest, rest + sizeof rest);
    for (int i = 0; i < 16; ++i) cs.push_back(9 << 3);
    const unsigned char tile[] = {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 14, 0, 1, 0xFF, 0x93, 0xFF, 0xD9};
    cs.insert(cs.end(), tile, tile + sizeof tile);
    ASSERT_EQ(96u, cs.size());
    qxic_t* ctx = qxic_create();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, qxic_read_image(ctx, cs.data(), cs.size()));
    EXPECT_EQ(64, qxic_get_width(ctx));
    EXPECT_EQ(24, qxic_decode(ctx));
    qxic_destroy(ctx);
}

// qxic_decode hands out the JPEG 2000 library's statuses for data its JPEG 2000
// codec reads (JPEG data without a supported frame, codestreams and JP2 files
// damaged in their headers): the error lookups name them after the library, not
// "Unknown error code"; codes of the interface's own table keep their names.
TEST(QxicJ2k, LibraryStatusesAreNamed)
{
    // A 64 x 64 grey codestream up to its SIZ segment.
    const std::vector<unsigned char> siz = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0, 0, 0, 0, 64, 0,  0, 0,
                                            64,   0,    0,    0,    0, 0,  0, 0, 0, 0, 0, 0,  64, 0, 0,
                                            0,    64,   0,    0,    0, 0,  0, 0, 0, 0, 0, 1,  7,  1, 1};
    std::vector<unsigned char> cut = siz;
    cut.insert(cut.end(), {0xFF, 0x52, 0, 12, 0, 0});
    const std::vector<unsigned char> signature = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 13, 10, 0x87, 10};
    std::vector<unsigned char> long_header = signature;
    long_header.insert(long_header.end(),
                       {0,   0,   0, 20, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0,  0,   0,   'j', 'p',
                        '2', ' ', 0, 0,  1,   0,   'j', 'p', '2', 'h', 0,   0,   0, 22, 'i', 'h', 'd', 'r'});
    std::vector<unsigned char> signature_alone = signature;
    signature_alone.resize(16, 0);
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
        int32_t code;
        const char* name;
    } cases[] = {
        {"JPEG data without a frame",
         {0xFF, 0xD8, 0xFF, 0xFE, 0, 4, 'h', 'i', 0xFF, 0xD9, 0, 0, 0, 0, 0, 0},
         802,
         "QX_J2K_E_JPEG_HEADER"},
        {"codestream cut in its COD", cut, 24, "QX_J2K_E_BAD_CODESTREAM"},
        {"JP2 signature alone", signature_alone, 201, "QX_J2K_E_UNSUPPORTED_IMAGE"},
        {"JP2 header box longer than the file", long_header, 204, "QX_J2K_E_BAD_ICC_PROFILE"},
    };
    for (const Case& c : cases) {
        qxic_t* ctx = qxic_create();
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(0, qxic_read_image(ctx, c.data.data(), c.data.size())) << c.what;
        EXPECT_STREQ("jp2", qxic_get_decode_format(ctx)) << c.what;
        EXPECT_EQ(c.code, qxic_decode(ctx)) << c.what;
        EXPECT_STREQ(c.name, qxic_get_error_name(c.code)) << c.what;
        EXPECT_EQ(0, std::strncmp(qxic_get_error_desc(c.code), "JPEG 2000 library: ", 19)) << c.what;
        qxic_destroy(ctx);
    }
    // Every status the library lists: named after it unless the table holds the code.
    const struct {
        int32_t code;
        const char* name;
    } names[] = {{1, "QXIC_E_MEM_ALLOC"},
                 {2, "QXIC_E_NULL_POINTER"},
                 {3, "QX_J2K_E_NO_CODING_STYLE"},
                 {18, "QX_J2K_E_READ_PAST_END"},
                 {30, "QXIC_E_OPENING_READ_FILE"},
                 {32, "QX_J2K_E_BUFFER_TOO_SMALL"},
                 {200, "QXIC_E_PELNOR_LIBRARY_UNAVAILABLE"},
                 {220, "QX_J2K_E_BAD_CHANNEL_DEFINITION"},
                 {300, "QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE"},
                 {301, "QXIC_E_JPX_LIBRARY_UNAVAILABLE"},
                 {302, "QX_J2K_E_JPEG_MIN_RATIO"},
                 {999, "QX_J2K_E_INTERNAL"},
                 {5, "Unknown error code"},
                 {-1, "Unknown error code"}};
    for (const auto& n : names) EXPECT_STREQ(n.name, qxic_get_error_name(n.code)) << n.code;
    EXPECT_STREQ("The Quelix JPEG2000 library could not be loaded or is missing", qxic_get_error_desc(300));
    EXPECT_STREQ("Unknown error code", qxic_get_error_desc(5));
}
