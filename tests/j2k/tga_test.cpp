/*
 * Tests the TGA reader and writer against hand-built files and the Netpbm converters. tga_header
 * lays out the 18-byte header, and the tests append pixel or colour-map bytes after it. load_tga
 * runs either the plain or the colour-mapped loader inside Env::run and copies each decoded
 * channel into its own plane. write_tga does the reverse and hands back the written bytes. The
 * checks cover pixel placement, 16-bit, grey and colour-mapped input, and refusals with statuses
 * 201 and 202. They also cover the writer's layout and round trips through tgatoppm and ppmtotga.
 */
#include <gtest/gtest.h>

#include "FormatTestUtil.h"
#include "j2k/Pnm.h"
#include "j2k/Tga.h"

using namespace qxj2k;

using namespace fmt_test;

namespace {

// Multi-byte fields go low byte first. The map start index (bytes 3–4) and the origin fields
// (8–11) stay zero. The resize appends id_length filler bytes, so pixel or map data begins at 18 +
// id_length.
Bytes tga_header(uint8_t map_type, uint8_t image_type, uint16_t map_length, uint8_t entry_size, uint16_t w, uint16_t h,
                 uint8_t depth, uint8_t descriptor, uint8_t id_length = 0)
{
    Bytes b(18, 0);
    b[0] = id_length;
    b[1] = map_type;
    b[2] = image_type;
    b[5] = static_cast<uint8_t>(map_length), b[6] = static_cast<uint8_t>(map_length >> 8);
    b[7] = entry_size;
    b[12] = static_cast<uint8_t>(w), b[13] = static_cast<uint8_t>(w >> 8);
    b[14] = static_cast<uint8_t>(h), b[15] = static_cast<uint8_t>(h >> 8);
    b[16] = depth;
    b[17] = descriptor;
    b.resize(18 + id_length, 'i');
    return b;
}

struct Decoded {
    int status = 0;
    std::vector<Bytes> planes;
    std::vector<uint8_t> depths;
    uint64_t height = 0, width = 0;
};

// The file is taken by value, so its buffer outlives the run that reads it. Each plane holds
// height * width * sample_bytes(depth) bytes, so samples above 8 bits take two bytes.
Decoded load_tga(Bytes file, bool colormapped = false)
{
    Env e;
    Decoded d;
    d.status = e.run([&] {
        j2k_image input, decoded;
        j2k_image_init(&input);
        j2k_image_init(&decoded);
        input.data = file.data();
        input.data_length = file.size();
        if (colormapped)
            tga_colormapped_load_image_mem(&e, &input, &decoded);
        else
            tga_load_image_mem(&e, &input, &decoded);
        d.height = decoded.height, d.width = decoded.width;
        for (uint64_t c = 0; c < decoded.channel_count; ++c) {
            const j2k_channel& ch = decoded.channels[c];
            d.planes.emplace_back(ch.samples, ch.samples + decoded.height * decoded.width * sample_bytes(ch.depth));
            d.depths.push_back(ch.depth);
        }
    });
    return d;
}

// Callers that pass status expect a failure and check it themselves. Without status, any nonzero
// result fails the test here.
Bytes write_tga(const std::vector<const Bytes*>& planes, uint64_t h, uint64_t w, uint8_t depth, int* status = nullptr)
{
    Env e;
    Bytes out;
    int st = e.run([&] {
        const uint8_t* p[3] = {};
        for (size_t c = 0; c < planes.size(); ++c) p[c] = planes[c]->data();
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        tga_write_image_mem(&e, p, h, w, planes.size(), depth, nullptr, &buf, &len);
        out.assign(buf, buf + len);
    });
    if (status)
        *status = st;
    else
        EXPECT_EQ(0, st);
    return out;
}

}  // namespace

// Red is the third stored byte of each pixel. With descriptor 0x00, stored row one (red 3, 6)
// lands at the bottom, so the top row reads 9, 12. Bit 0x10 mirrors each row.
TEST(TgaTest, PlacesPixelsByTheDescriptor)
{
    // 2 x 2, 24 bits: stored pixels (B, G, R) = (1,2,3) (4,5,6) (7,8,9) (10,11,12).
    Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        uint8_t descriptor;
        Bytes red;  // red channel in image order, top row first
    } cases[] = {
        {0x00, {9, 12, 3, 6}},  // bottom-left origin: first stored row is the bottom row
        {0x20, {3, 6, 9, 12}},  // top-left
        {0x30, {6, 3, 12, 9}},  // top-right: each row mirrored
        {0x10, {12, 9, 6, 3}},  // bottom-right
    };
    for (const Case& c : cases) {
        Bytes f = tga_header(0, 2, 0, 0, 2, 2, 24, c.descriptor);
        f.insert(f.end(), pixels.begin(), pixels.end());
        Decoded d = load_tga(f);
        ASSERT_EQ(0, d.status);
        ASSERT_EQ(3u, d.planes.size());
        EXPECT_EQ(c.red, d.planes[0]) << int(c.descriptor);
    }
}

TEST(TgaTest, ReadsSixteenBitGreyAndColourMappedVariants)
{
    // The little-endian word 0x8000 gives zero 5-bit fields and alpha 1. The word 0x7FFF gives 31
    // in each field and alpha 0.
    Bytes f = tga_header(0, 2, 0, 0, 2, 1, 16, 0x20);
    f.insert(f.end(), {0x00, 0x80, 0xFF, 0x7F});
    Decoded d = load_tga(f);
    ASSERT_EQ(0, d.status);
    ASSERT_EQ(4u, d.planes.size());
    EXPECT_EQ((std::vector<uint8_t>{5, 5, 5, 1}), d.depths);
    EXPECT_EQ((Bytes{0, 31}), d.planes[0]);
    EXPECT_EQ((Bytes{0, 31}), d.planes[2]);
    EXPECT_EQ((Bytes{1, 0}), d.planes[3]);

    // Grey 12-bit samples are read as little-endian words: FF 0F gives 0x0FFF.
    Bytes g = tga_header(0, 3, 0, 0, 2, 1, 12, 0x20);
    g.insert(g.end(), {0xFF, 0x0F, 0x01, 0x00});
    Decoded grey = load_tga(g);
    ASSERT_EQ(0, grey.status);
    EXPECT_EQ(12, grey.depths[0]);
    uint16_t v[2];
    std::memcpy(v, grey.planes[0].data(), 4);
    EXPECT_EQ(0x0FFF, v[0]);
    EXPECT_EQ(1, v[1]);

    // Colour map of 3 entries after a 5-byte ID; pixels at 18 + 5 + 9.
    Bytes m = tga_header(1, 1, 3, 24, 3, 1, 8, 0x20, 5);
    m.insert(m.end(), {10, 20, 30, 40, 50, 60, 70, 80, 90});
    m.insert(m.end(), {2, 0, 1});
    Decoded cm = load_tga(m, true);
    ASSERT_EQ(0, cm.status);
    EXPECT_EQ((Bytes{90, 30, 60}), cm.planes[0]);
    EXPECT_EQ((Bytes{70, 10, 40}), cm.planes[2]);
    // The map holds only three entries (0–2), so index 3 is refused.
    m.back() = 3;  // an index beyond the map
    EXPECT_EQ(202, load_tga(m, true).status);
}

TEST(TgaTest, RefusesVariantsItDoesNotReadAndShortFiles)
{
    struct Case {
        Bytes header;
        size_t pixels;
        int status;
    } cases[] = {
        {tga_header(0, 10, 0, 0, 2, 2, 24, 0x20), 12, 201},  // run-length encoded
        {tga_header(0, 9, 0, 0, 2, 2, 8, 0x20), 4, 201},    {tga_header(0, 11, 0, 0, 2, 2, 8, 0x20), 4, 201},
        {tga_header(0, 2, 0, 0, 2, 2, 32, 0x20), 16, 201},  // 32-bit pixels
        {tga_header(0, 2, 0, 0, 0, 2, 24, 0x20), 12, 201},  // zero width
        {tga_header(0, 3, 0, 0, 2, 2, 16, 0x20), 8, 0},     {tga_header(0, 2, 0, 0, 2, 2, 12, 0x20), 8, 201},
        {tga_header(1, 1, 4, 16, 2, 2, 8, 0x20), 16, 201},  // 16-bit map entries
        {tga_header(0, 2, 0, 0, 2, 2, 24, 0x20), 11, 202},  // a byte short
    };
    for (const Case& c : cases) {
        Bytes f = c.header;
        f.resize(f.size() + c.pixels, 1);
        // Header byte 1 is the map type, so map type 1 picks the colour-mapped loader.
        EXPECT_EQ(c.status, load_tga(f, c.header[1] == 1).status);
    }
    Bytes long_id = tga_header(0, 2, 0, 0, 2, 2, 24, 0x20, 200);
    // The ID claims 200 bytes, but the file is cut to 100 bytes after the header.
    long_id.resize(18 + 100);
    EXPECT_EQ(202, load_tga(long_id).status);
    EXPECT_EQ(202, load_tga(Bytes(18, 0)).status);
    EXPECT_EQ(202, load_tga(Bytes()).status);
}

TEST(TgaTest, WriterLayoutAndSignedSamples)
{
    Bytes r = {10, 20}, g = {30, 40}, b = {50, 60};
    // Three 8-bit planes are written as type 2, 24 bits, top-left origin, with pixels interleaved
    // as B, G, R.
    Bytes f = write_tga({&r, &g, &b}, 1, 2, 8);
    ASSERT_EQ(18u + 6u, f.size());
    EXPECT_EQ((Bytes{0, 0, 2}), Bytes(f.begin(), f.begin() + 3));
    EXPECT_EQ(24, f[16]);
    EXPECT_EQ(0x20, f[17]);
    EXPECT_EQ((Bytes{50, 30, 10, 60, 40, 20}), Bytes(f.begin() + 18, f.end()));

    Bytes s = {0x00, 0x7F, 0x80};
    // A single plane is written as grey. The written bytes are the samples offset by 128 modulo
    // 256: 0x7F becomes 0xFF and 0x80 becomes 0x00. The depth field still reads 8.
    Bytes sf = write_tga({&s}, 1, 3, 0x88);
    EXPECT_EQ(3, sf[2]);
    EXPECT_EQ(8, sf[16]);
    EXPECT_EQ((Bytes{0x80, 0xFF, 0x00}), Bytes(sf.begin() + 18, sf.end()));

    Bytes deep = make_plane(2, 3, 12, 1);
    // The two-byte samples give 2 * 3 * 2 = 12 data bytes. The test checks that they read back
    // unchanged.
    Bytes df = write_tga({&deep}, 2, 3, 12);
    EXPECT_EQ(12, df[16]);
    EXPECT_EQ(18u + 12u, df.size());
    Decoded back = load_tga(df);
    ASSERT_EQ(0, back.status);
    EXPECT_EQ(deep, back.planes[0]);

    int status = 0;
    Bytes big(70000);
    // A width of 70000 does not fit the header's 16-bit width field, so the writer refuses it.
    write_tga({&big}, 1, 70000, 8, &status);
    EXPECT_EQ(201, status);
}

TEST(TgaTest, TgatoppmReadsWhatWeWrite)
{
    if (!have_tool("tgatoppm")) GTEST_SKIP() << "netpbm missing";
    ScratchDir dir;
    const uint64_t h = 13, w = 21;
    Bytes r = make_plane(h, w, 8, 1), g = make_plane(h, w, 8, 2), b = make_plane(h, w, 8, 3);
    write_file(dir / "c.tga", write_tga({&r, &g, &b}, h, w, 8));
    CommandResult c = run_command("tgatoppm " + (dir / "c.tga") + " > " + (dir / "c.ppm"));
    ASSERT_EQ(0, c.status) << c.out;
    Netpbm ppm;
    ASSERT_TRUE(parse_netpbm(read_file(dir / "c.ppm"), &ppm));
    ASSERT_EQ(w, ppm.width);
    ASSERT_EQ(h, ppm.height);
    for (uint64_t i = 0; i < h * w; ++i) {
        ASSERT_EQ(r[i], ppm.pixels[3 * i]) << i;
        ASSERT_EQ(g[i], ppm.pixels[3 * i + 1]) << i;
        ASSERT_EQ(b[i], ppm.pixels[3 * i + 2]) << i;
    }
    write_file(dir / "g.tga", write_tga({&r}, h, w, 8));
    c = run_command("tgatoppm " + (dir / "g.tga") + " > " + (dir / "g.ppm"));
    ASSERT_EQ(0, c.status) << c.out;
    ASSERT_TRUE(parse_netpbm(read_file(dir / "g.ppm"), &ppm));
    // tgatoppm expands grey to equal R, G and B values, so the green byte is enough to check.
    for (uint64_t i = 0; i < h * w; ++i) ASSERT_EQ(r[i], ppm.pixels[3 * i + 1]) << i;
    // And our reader reads what the Netpbm writer makes.
    ASSERT_EQ(0, run_command("ppmtotga -rgb -norle " + (dir / "c.ppm") + " > " + (dir / "n.tga")).status);
    Decoded n = load_tga(read_file(dir / "n.tga"));
    ASSERT_EQ(0, n.status);
    EXPECT_EQ(r, n.planes[0]);
    EXPECT_EQ(b, n.planes[2]);
}
