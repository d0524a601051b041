/*
 * Tests the PGX and PNM readers and writers in memory. The checks cover header parsing, byte order
 * and signed depths, the status each damaged input gets, the form the PNM writer picks, ASCII line
 * breaking, and the length reported to a too-short caller buffer. load_pgx, write_pgx, load_pnm
 * and write_pnm each run the library calls inside an Env and copy the samples out, so the tests
 * compare plain byte vectors. The last test exchanges files with the Netpbm and OpenJPEG
 * command-line tools and skips itself when they are missing.
 */
#include <gtest/gtest.h>

#include <string>

#include "FormatTestUtil.h"
#include "j2k/Pgx.h"
#include "j2k/Pnm.h"

using namespace qxj2k;

using namespace fmt_test;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A binary PNM without the comment lines of its header.
Bytes without_comments(const Bytes& f)
{
    Bytes out(f.begin(), f.begin() + 3);
    size_t i = 3;
    int numbers = 0;
    while (i < f.size() && numbers < 3) {
        if (f[i] == '#') {
            while (i < f.size() && f[i] != '\n') ++i;
            // Steps past the '\n' that ends the comment.
            ++i;
            continue;
        }
        size_t start = i;
        while (i < f.size() && f[i] != ' ' && f[i] != '\n') ++i;
        // A lone separator is still copied, but it does not count as a number.
        if (i > start) ++numbers;
        out.insert(out.end(), f.begin() + static_cast<long>(start), f.begin() + static_cast<long>(i) + 1);
        ++i;
    }
    out.insert(out.end(), f.begin() + static_cast<long>(i), f.end());
    return out;
}

struct Pgx {
    int status = 0;
    uint8_t depth = 0;
    uint64_t height = 0, width = 0;
    Bytes samples;
};

// The raster is copied as height * width * sample_bytes(depth) bytes, so a 12-bit file gives two
// bytes per sample.
Pgx load_pgx(const Bytes& file)
{
    Env e;
    Pgx r;
    r.status = e.run([&] {
        uint8_t* s = pgx_load_image_mem(&e, file.data(), file.size(), &r.depth, &r.height, &r.width);
        r.samples.assign(s, s + r.height * r.width * sample_bytes(r.depth));
    });
    return r;
}

// Also checks that pgx_get_output_filesize predicts the written length exactly.
Bytes write_pgx(const Bytes& samples, uint8_t depth, uint64_t h, uint64_t w)
{
    Env e;
    Bytes out;
    EXPECT_EQ(0, e.run([&] {
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        pgx_write_image_mem(&e, samples.data(), depth, h, w, &buf, &len);
        EXPECT_EQ(len, pgx_get_output_filesize(&e, h, w, depth));
        out.assign(buf, buf + len);
    }));
    return out;
}

struct Pnm {
    int status = 0;
    uint64_t channels = 0, height = 0, width = 0;
    int magic = 0;
    uint8_t depth = 0;
    std::vector<Bytes> planes;
};

// pnm_image_info reads the header first: channel count, size, magic, and each channel's depth and
// maximum value. The maxima are then passed to pnm_load_image_mem. r.depth keeps the first
// channel's depth, and each plane is copied with sample_bytes of its own depth.
Pnm load_pnm(const Bytes& file)
{
    Env e;
    Pnm r;
    r.status = e.run([&] {
        j2k_image input, decoded;
        j2k_image_init(&input);
        j2k_image_init(&decoded);
        uint8_t depths[3];
        uint32_t limits[3];
        pnm_image_info(&e, &input, file.data(), file.size(), &r.channels, &r.height, &r.width, &r.magic, depths,
                       limits);
        r.depth = depths[0];
        pnm_load_image_mem(&e, file.data(), file.size(), &input, &decoded, limits, &r.height, &r.width);
        for (uint64_t c = 0; c < decoded.channel_count; ++c) {
            const j2k_channel& ch = decoded.channels[c];
            r.planes.emplace_back(ch.samples, ch.samples + r.height * r.width * sample_bytes(ch.depth));
        }
    });
    return r;
}

// Passes up to three planes with their maximum values; unused slots stay null and 0. With the
// default kind 4, the writer picks the form by depth and channels, while kind 1 gives a plain
// bitmap. When a caller buffer is too short, only needed is filled and an empty vector comes back.
Bytes write_pnm(const std::vector<const Bytes*>& planes, const std::vector<uint32_t>& limits, uint64_t h, uint64_t w,
                int kind = 4, uint64_t caller_capacity = 0, uint64_t* needed = nullptr)
{
    Env e;
    Bytes out;
    EXPECT_EQ(0, e.run([&] {
        const uint8_t* p[3] = {};
        uint32_t l[3] = {};
        for (size_t c = 0; c < planes.size(); ++c) p[c] = planes[c]->data(), l[c] = limits[c];
        Bytes caller(caller_capacity);
        uint8_t* buf = caller_capacity ? caller.data() : nullptr;
        uint64_t len = caller_capacity;
        pnm_write_image_mem(&e, p, l, h, w, kind, &buf, &len, 0);
        if (needed) *needed = len;
        if (caller_capacity && len > caller_capacity) return;
        out.assign(buf, buf + len);
    }));
    return out;
}

}  // namespace

TEST(PgxTest, ReadsBothByteOrdersAndSigns)
{
    // Fields are PG, byte order, signed depth, width and height, so "3 2" means width 3 and height
    // 2. Twelve bits take two bytes per sample: 6 samples in 12 bytes.
    Bytes ml = text("PG ML +12 3 2\n");
    for (int i = 0; i < 12; ++i) ml.push_back(static_cast<uint8_t>(i));
    Pgx a = load_pgx(ml);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(12, a.depth);
    EXPECT_EQ(2u, a.height);
    EXPECT_EQ(3u, a.width);
    // Byte pairs exchanged into host (little-endian) order.
    EXPECT_EQ((Bytes{1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10}), a.samples);

    // Leading blanks, a tab between fields and a \r\n line end are accepted. The minus sign sets
    // 0x80 in the depth, so -8 reads as 0x88, and LM bytes are kept as they are.
    Bytes lm = text("  PG\tLM -8 2 2\r\n");
    Bytes raster = {0x80, 0x7F, 0xFF, 0x01};
    lm.insert(lm.end(), raster.begin(), raster.end());
    Pgx b = load_pgx(lm);
    ASSERT_EQ(0, b.status);
    EXPECT_EQ(0x88, b.depth);
    EXPECT_EQ(raster, b.samples);
}

// Every header fault gives status 1, and a raster too short gives 3. A 16-bit 2 by 2 image needs 8
// bytes but gets 7, and huge dimensions with 8 bytes also give 3.
TEST(PgxTest, RefusesMalformedHeadersAndShortRasters)
{
    struct Case {
        std::string header;
        size_t raster;
        int status;
    } cases[] = {
        {"PG XY +8 2 2\n", 4, 1},    // byte order
        {"PX LM +8 2 2\n", 4, 1},    // signature
        {"PG LM +8 2\n", 4, 1},      // height missing
        {"PG LM +8 2 2 \n", 4, 1},   // blank before the line end
        {"PG LM +0 2 2\n", 4, 1},    // depth 0
        {"PG LM +33 2 2\n", 16, 1},  // depth above 32
        {"PG LM +8 0 2\n", 4, 1},    // zero width
        {"PG LM +8 2 2\n", 3, 3},    // raster one byte short
        {"PG LM +16 2 2\n", 7, 3},  {"PG LM +8 99999999999 99999999999\n", 8, 3}, {"PG LM +8 2 2\n", 4, 0},
    };
    // Each header is followed by c.raster bytes of value 7.
    for (const Case& c : cases) {
        Bytes f = text(c.header);
        f.resize(f.size() + c.raster, 7);
        EXPECT_EQ(c.status, load_pgx(f).status) << c.header;
    }
    // Truncated anywhere in the header.
    Bytes full = text("PG LM +8 2 2\n");
    // Every proper prefix of a valid header, from empty to missing only the final '\n', gives
    // status 1.
    for (size_t n = 0; n < full.size(); ++n)
        EXPECT_EQ(1, load_pgx(Bytes(full.begin(), full.begin() + static_cast<long>(n))).status) << n;
}

TEST(PgxTest, WriterRoundTripsAndSizesExactly)
{
    Bytes plane = make_plane(5, 7, 12, 1);
    Bytes file = write_pgx(plane, 12, 5, 7);
    // The writer puts width before height: 7, then 5.
    EXPECT_EQ("PG LM +12 7 5\n", std::string(file.begin(), file.begin() + 14));
    Pgx back = load_pgx(file);
    ASSERT_EQ(0, back.status);
    EXPECT_EQ(plane, back.samples);

    Bytes signed8 = make_plane(3, 4, 8, 2);
    Pgx s = load_pgx(write_pgx(signed8, 0x88, 3, 4));
    EXPECT_EQ(0x88, s.depth);
    EXPECT_EQ(signed8, s.samples);

    // A caller buffer one byte short receives only the length.
    Env e;
    EXPECT_EQ(0, e.run([&] {
        Bytes caller(10, 0xEE);
        uint8_t* buf = caller.data();
        // The length passed in is one below the predicted size. len must come back as the full
        // size, and the 0xEE fill shows whether any byte was written.
        uint64_t len = pgx_get_output_filesize(&e, 5, 7, 12) - 1;
        pgx_write_image_mem(&e, plane.data(), 12, 5, 7, &buf, &len);
        EXPECT_EQ(pgx_get_output_filesize(&e, 5, 7, 12), len);
        EXPECT_EQ(Bytes(10, 0xEE), caller);
    }));
}

// Depth is the bit count of the maximum: 1 → 1, 255 → 8, 256 → 9, 1023 → 10, 4095 → 12, 65535 →
// 16. Maxima above 255 take two bytes per sample, so bytes 01 00 read as 0x0100.
TEST(PnmTest, ReadsDepthFromTheMaximumValue)
{
    struct Case {
        std::string header;
        uint8_t depth;
        int bytes;
    } cases[] = {{"P5\n2 1\n255\n", 8, 1},    {"P5\n2 1\n256\n", 9, 2}, {"P5\n2 1\n4095\n", 12, 2},
                 {"P5\n2 1\n65535\n", 16, 2}, {"P5\n2 1\n1\n", 1, 1},   {"P5\n2 1\n1023\n", 10, 2}};
    for (const Case& c : cases) {
        Bytes f = text(c.header);
        // Two samples of one byte each, or of two bytes each when the maximum is over 255.
        Bytes raster = c.bytes == 1 ? Bytes{1, 0} : Bytes{0x01, 0x00, 0x00, 0x01};
        f.insert(f.end(), raster.begin(), raster.end());
        Pnm r = load_pnm(f);
        ASSERT_EQ(0, r.status) << c.header;
        EXPECT_EQ(c.depth, r.depth) << c.header;
        ASSERT_EQ(1u, r.planes.size());
        if (c.bytes == 2) {
            uint16_t v[2];
            std::memcpy(v, r.planes[0].data(), 4);
            EXPECT_EQ(0x0100, v[0]);  // most significant byte first in the file
            EXPECT_EQ(1, v[1]);
        } else {
            EXPECT_EQ(raster, r.planes[0]);
        }
    }
}

TEST(PnmTest, ReadsAsciiFormsWithComments)
{
    Pnm a = load_pnm(text("P2 # a comment\n2 1\n255\n12 200"));
    ASSERT_EQ(0, a.status);
    EXPECT_EQ((Bytes{12, 200}), a.planes[0]);

    // A maximum of 15 gives depth 4. Samples come per pixel, so plane 0 gets the first of each
    // triple (1, 4) and plane 2 the last (3, 6).
    Pnm rgb = load_pnm(text("P3\n# c\n1 2\n15\n1 2 3\n# between\n4 5 6\n"));
    ASSERT_EQ(0, rgb.status);
    ASSERT_EQ(3u, rgb.planes.size());
    EXPECT_EQ((Bytes{1, 4}), rgb.planes[0]);
    EXPECT_EQ((Bytes{3, 6}), rgb.planes[2]);
    EXPECT_EQ(4, rgb.depth);

    // A comment right after the last header number: it and its line end separate the
    // raster.
    Pnm raw = load_pnm(text("P5 2 1 255#x\n\1\2"));
    ASSERT_EQ(0, raw.status);
    EXPECT_EQ((Bytes{1, 2}), raw.planes[0]);

    // Plain bitmaps: 1 is black and reads as 0; pixels need no separators.
    Pnm bits = load_pnm(text("P1\n4 2\n0101\n1 1 0 0\n"));
    ASSERT_EQ(0, bits.status);
    EXPECT_EQ((Bytes{1, 0, 1, 0, 0, 0, 1, 1}), bits.planes[0]);
}

TEST(PnmTest, ReadsRawBitmapsWithPaddedRows)
{
    // Width 10: two bytes per row; the 6 low bits of each second byte are ignored.
    Bytes f = text("P4\n10 2\n");
    f.insert(f.end(), {0x80, 0x7F, 0x01, 0xC0});
    Pnm r = load_pnm(f);
    ASSERT_EQ(0, r.status);
    // Row 1: 0x80 gives bits 10000000, and the top two bits of 0x7F give 01; inverted, they become
    // 0 1111111 1 0. Row 2: 0x01 gives 0000000 1, and the top two bits of 0xC0 give 11; inverted,
    // they become 1111111 0 0 0.
    Bytes expected = {0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
    EXPECT_EQ(expected, r.planes[0]);
}

// Header faults, including the magics P7 and P10, a width of 2^32, and maxima 0 and 65536, give
// 200. P0 gets 202. Too few raster bytes or ASCII samples, a non-digit sample among them, give 3.
// 100000 by 100000 passes the header and fails there.
TEST(PnmTest, RefusesDamagedFiles)
{
    struct Case {
        std::string file;
        int status;
    } cases[] = {
        {"P7\n2 1\n255\n\1\2", 200},
        {"P0\n2 1\n255\n\1\2", 202},
        {"5\n2 1\n255\n\1\2", 200},
        {"P5\n2 1\n255", 200},
        {"P5\n2 1\n", 200},
        {"P5\n2", 200},
        {"P5\n0 1\n255\n", 200},
        {"P5\n2 1\n0\n\1\2", 200},
        {"P5\n2 1\n65536\n\1\2\3\4", 200},
        {"P5\n2 1\n255\n\1", 3},
        {"P6\n2 1\n255\n\1\2\3\4\5", 3},
        {"P2\n2 1\n255\n12", 3},
        {"P2\n2 1\n255\n12 x", 3},
        {"P4\n9 2\n\1\2\3", 3},
        {"P5\n4294967296 1\n255\n\1", 200},
        {"P5\n100000 100000\n255\n\1\2", 3},
        {"P10\n2 1\n255\n\1\2", 200},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, load_pnm(text(c.file)).status) << c.file;
}

TEST(PnmTest, WriterPicksTheFormByDepthAndChannels)
{
    Bytes grey8 = make_plane(3, 5, 8, 1), grey16 = make_plane(3, 5, 16, 2);
    Bytes r = make_plane(3, 5, 8, 3), g = make_plane(3, 5, 8, 4), b = make_plane(3, 5, 8, 5);
    Bytes bits(15);
    // Every third sample is 1, the others 0.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (i % 3) == 0;

    // With the default kind: 8-bit grey gives binary P5, 16-bit grey gives ASCII P2, maximum 1
    // gives packed P4, and three planes give P6. Kind 1 gives plain P1.
    Bytes p5 = write_pnm({&grey8}, {255}, 3, 5);
    EXPECT_EQ("P5\n5 3\n255\n", std::string(p5.begin(), p5.begin() + 11));
    EXPECT_EQ(grey8, load_pnm(p5).planes[0]);

    Bytes p2 = write_pnm({&grey16}, {65535}, 3, 5);
    EXPECT_EQ("P2\n5 3\n65535\n", std::string(p2.begin(), p2.begin() + 13));
    Pnm back16 = load_pnm(p2);
    ASSERT_EQ(0, back16.status);
    EXPECT_EQ(grey16, back16.planes[0]);

    Bytes p4 = write_pnm({&bits}, {1}, 3, 5);
    EXPECT_EQ("P4\n5 3\n", std::string(p4.begin(), p4.begin() + 7));
    // P4 packs each 5-pixel row into one byte: a 7-byte header plus 3 rows.
    EXPECT_EQ(7u + 3u, p4.size());
    EXPECT_EQ(bits, load_pnm(p4).planes[0]);

    Bytes p6 = write_pnm({&r, &g, &b}, {255, 255, 255}, 3, 5);
    EXPECT_EQ("P6\n5 3\n255\n", std::string(p6.begin(), p6.begin() + 11));
    Pnm rgb = load_pnm(p6);
    ASSERT_EQ(3u, rgb.planes.size());
    EXPECT_EQ(r, rgb.planes[0]);
    EXPECT_EQ(b, rgb.planes[2]);

    Bytes p1 = write_pnm({&bits}, {1}, 3, 5, 1);
    EXPECT_EQ("P1\n5 3\n", std::string(p1.begin(), p1.begin() + 7));
    EXPECT_EQ(bits, load_pnm(p1).planes[0]);

    // A short caller buffer only learns the length.
    uint64_t needed = 0;
    // Ten bytes are too few for the P5 file, so only needed comes back, equal to its full length.
    EXPECT_TRUE(write_pnm({&grey8}, {255}, 3, 5, 4, 10, &needed).empty());
    EXPECT_EQ(p5.size(), needed);
}

TEST(PnmTest, AsciiLinesEndAtTheSampleThatPassesSeventyCharacters)
{
    // 16-bit samples make the writer choose ASCII P2. A row of 60 samples is far longer than 70
    // characters, so the lines show where the writer breaks them.
    Bytes wide = make_plane(4, 60, 16, 7);
    Bytes f = write_pnm({&wide}, {65535}, 4, 60);
    std::string s(f.begin(), f.end());
    // The + 6 skips "65535\n" to the first sample.
    size_t start = s.find("65535\n") + 6;
    size_t line = 0, longest = 0;
    for (size_t i = start; i < s.size(); ++i) {
        if (s[i] == '\n') {
            longest = std::max(longest, line);
            line = 0;
        } else {
            ++line;
        }
    }
    // More than 60 shows that lines are filled up to the limit rather than broken early.
    EXPECT_LE(longest, 70u + 6u);  // at most one sample (5 digits) and its separator past 70
    EXPECT_GT(longest, 60u);
    EXPECT_EQ('\n', s.back());
}

// Our PNM and PGX files against the Netpbm tools and OpenJPEG's own writers.
TEST(PnmTest, FilesMatchNetpbmAndOpenJpeg)
{
    if (!have_tool("pnmfile") || !have_tool("opj_compress") || !have_tool("opj_decompress"))
        GTEST_SKIP() << "netpbm or OpenJPEG tools missing";
    ScratchDir dir;
    const uint64_t h = 24, w = 33;
    Bytes r = make_plane(h, w, 8, 1), g = make_plane(h, w, 8, 2), b = make_plane(h, w, 8, 3);
    write_file(dir / "in.ppm", write_pnm({&r, &g, &b}, {255, 255, 255}, h, w));
    write_file(dir / "in.pgm", write_pnm({&r}, {255}, h, w));
    Bytes deep = make_plane(h, w, 12, 4);
    write_file(dir / "deep.pgx", write_pgx(deep, 12, h, w));
    for (const char* f : {"in.ppm", "in.pgm"}) {
        CommandResult info = run_command("pnmfile " + (dir / f));
        EXPECT_EQ(0, info.status) << info.out;
    }
    // pnmfile reports the size as width by height.
    EXPECT_NE(std::string::npos, run_command("pnmfile " + (dir / "in.ppm")).out.find("33 by 24"));
    // Codestreams made by OpenJPEG, decoded by OpenJPEG to its own PNM and PGX.
    ASSERT_EQ(0, run_command("opj_compress -n 3 -i " + (dir / "in.ppm") + " -o " + (dir / "c.j2k")).status);
    ASSERT_EQ(0, run_command("opj_compress -n 3 -i " + (dir / "in.pgm") + " -o " + (dir / "g.j2k")).status);
    ASSERT_EQ(0, run_command("opj_compress -n 3 -i " + (dir / "deep.pgx") + " -o " + (dir / "d.j2k")).status);
    ASSERT_EQ(0, run_command("opj_decompress -i " + (dir / "c.j2k") + " -o " + (dir / "opj.ppm")).status);
    ASSERT_EQ(0, run_command("opj_decompress -i " + (dir / "g.j2k") + " -o " + (dir / "opj.pgm")).status);
    ASSERT_EQ(0, run_command("opj_decompress -i " + (dir / "d.j2k") + " -o " + (dir / "opj.pgx")).status);

    // The samples OpenJPEG decoded, written by our writers: byte for byte its files
    // (apart from the comment line OpenJPEG puts after the magic number).
    Pnm opj_rgb = load_pnm(read_file(dir / "opj.ppm"));
    ASSERT_EQ(0, opj_rgb.status);
    Bytes ours = write_pnm({&opj_rgb.planes[0], &opj_rgb.planes[1], &opj_rgb.planes[2]}, {255, 255, 255}, h, w);
    EXPECT_EQ(without_comments(read_file(dir / "opj.ppm")), ours);
    // The lossless trip gives back the red plane written into in.ppm.
    EXPECT_EQ(r, opj_rgb.planes[0]);
    Pnm opj_grey = load_pnm(read_file(dir / "opj.pgm"));
    ASSERT_EQ(0, opj_grey.status);
    EXPECT_EQ(without_comments(read_file(dir / "opj.pgm")), write_pnm({&opj_grey.planes[0]}, {255}, h, w));
    // OpenJPEG writes PGX most significant byte first: same samples as ours.
    Pgx opj_pgx = load_pgx(read_file(dir / "opj_0.pgx"));
    ASSERT_EQ(0, opj_pgx.status);
    EXPECT_EQ(12, opj_pgx.depth);
    EXPECT_EQ(deep, opj_pgx.samples);
    // The reverse trip: our PGX goes through OpenJPEG and must decode to the same 12-bit samples.
    write_file(dir / "ours.pgx", write_pgx(opj_pgx.samples, 12, h, w));
    ASSERT_EQ(0, run_command("opj_compress -n 3 -i " + (dir / "ours.pgx") + " -o " + (dir / "o.j2k")).status);
    ASSERT_EQ(0, run_command("opj_decompress -i " + (dir / "o.j2k") + " -o " + (dir / "o.pgx")).status);
    EXPECT_EQ(deep, load_pgx(read_file(dir / "o_0.pgx")).samples);
}
