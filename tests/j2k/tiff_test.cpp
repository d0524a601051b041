#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FormatTestUtil.h"
#include "ReaderTestUtil.h"
#include "j2k/Pnm.h"
#include "j2k/Tiff.h"
#include "qx_j2k.h"

using namespace qxj2k;

using namespace fmt_test;

namespace {

// Builds a one-directory TIFF: entries with their values; values that do not fit
// in the entry go to a data area after the directory; pixel data last.
struct TiffBuilder {
    bool big = false;
    struct Field {
        uint16_t type;
        uint32_t count;
        Bytes values;  // in file byte order
    };
    std::map<uint16_t, Field> fields;
    std::vector<Bytes> strips;
    uint16_t offsets_tag = 273, counts_tag = 279;  // TileOffsets 324 and TileByteCounts 325 for tiles

    void put16(Bytes& b, uint32_t v) const
    {
        if (big)
            b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
        else
            b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
    }
    void put32(Bytes& b, uint32_t v) const
    {
        if (big)
            put16(b, v >> 16), put16(b, v & 0xFFFF);
        else
            put16(b, v & 0xFFFF), put16(b, v >> 16);
    }
    void shorts(uint16_t tag, std::vector<uint32_t> v)
    {
        Field f{3, uint32_t(v.size()), {}};
        for (uint32_t x : v) put16(f.values, x);
        fields[tag] = f;
    }
    void longs(uint16_t tag, std::vector<uint32_t> v)
    {
        Field f{4, uint32_t(v.size()), {}};
        for (uint32_t x : v) put32(f.values, x);
        fields[tag] = f;
    }
    void raw(uint16_t tag, uint16_t type, uint32_t count, Bytes values) { fields[tag] = Field{type, count, values}; }

    // A grey or RGB image of the given strips (each already in stored form).
    Bytes build()
    {
        // Strip offsets depend on the layout: lay out with placeholders first.
        std::vector<uint32_t> counts;
        for (auto& s : strips) counts.push_back(uint32_t(s.size()));
        if (!strips.empty()) {
            longs(offsets_tag, std::vector<uint32_t>(strips.size(), 0));
            longs(counts_tag, counts);
        }
        uint32_t n = uint32_t(fields.size());
        uint32_t data_at = 8 + 2 + 12 * n + 4;
        uint32_t at = data_at;
        std::map<uint16_t, uint32_t> where;
        for (auto& [tag, f] : fields)
            if (f.values.size() > 4) where[tag] = at, at += uint32_t(f.values.size());
        std::vector<uint32_t> offsets;
        for (auto& s : strips) offsets.push_back(at), at += uint32_t(s.size());
        if (!strips.empty()) longs(offsets_tag, offsets);  // same size as the placeholders
        Bytes b;
        b.push_back(big ? 'M' : 'I'), b.push_back(big ? 'M' : 'I');
        put16(b, 42);
        put32(b, 8);
        put16(b, n);
        for (auto& [tag, f] : fields) {
            put16(b, tag);
            put16(b, f.type);
            put32(b, f.count);
            if (f.values.size() > 4) {
                put32(b, where[tag]);
            } else {
                Bytes v = f.values;
                v.resize(4, 0);
                b.insert(b.end(), v.begin(), v.end());
            }
        }
        put32(b, 0);
        for (auto& [tag, f] : fields)
            if (f.values.size() > 4) b.insert(b.end(), f.values.begin(), f.values.end());
        for (auto& s : strips) b.insert(b.end(), s.begin(), s.end());
        return b;
    }

    void image(uint32_t w, uint32_t h, uint32_t bits, uint32_t samples, uint32_t photometric)
    {
        longs(256, {w});
        longs(257, {h});
        shorts(258, std::vector<uint32_t>(samples, bits));
        shorts(259, {1});
        shorts(262, {photometric});
        shorts(277, {samples});
    }
};

struct Decoded {
    int status = 0;
    std::vector<Bytes> planes;
    std::vector<uint8_t> input_depths;
    uint64_t height = 0, width = 0;
    uint64_t resolution[5] = {};
    uint64_t icc_length = 0;
    int kept_tags = 0;
};

// The file read as the library's TIFF input, through the given allocator (the
// library's own when none is set).
Decoded load_tiff(Bytes file, const j2k_allocator& alloc = j2k_allocator{})
{
    Env e;
    if (alloc.allocate) e.alloc = alloc;
    Decoded d;
    d.status = e.run([&] {
        j2k_image input, decoded, output;
        j2k_image_init(&input);
        j2k_image_init(&decoded);
        j2k_image_init(&output);
        input.data = file.data();
        input.data_length = file.size();
        tiff_load_image_mem(&e, &input, &decoded, &output);
        d.height = decoded.height, d.width = decoded.width;
        for (uint64_t c = 0; c < input.channel_count; ++c) d.input_depths.push_back(input.channels[c].depth);
        for (uint64_t c = 0; c < decoded.channel_count; ++c) {
            const j2k_channel& ch = decoded.channels[c];
            d.planes.emplace_back(ch.samples, ch.samples + decoded.height * decoded.width * sample_bytes(ch.depth));
        }
        for (int k = 0; k < 5; ++k) d.resolution[k] = decoded.resolution[k];
        d.icc_length = input.colour.icc_length;
        for (tiff_tag* t = input.tiff_tags; t; t = t->next) ++d.kept_tags;
    });
    return d;
}

Bytes write_tiff(const std::vector<const Bytes*>& planes, uint64_t h, uint64_t w, uint8_t depth,
                 const j2k_image* input = nullptr, const tiff_tag* tags = nullptr, int* status = nullptr)
{
    Env e;
    Bytes out;
    int st = e.run([&] {
        const uint8_t* p[3] = {};
        for (size_t c = 0; c < planes.size() && c < 3; ++c) p[c] = planes[c]->data();
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        tiff_write_image_mem(&e, input, p, h, w, planes.size(), depth, &buf, &len, tags, 0);
        EXPECT_EQ(len, tiff_get_output_filesize(&e, h, w, planes.size(), depth, tags));
        out.assign(buf, buf + len);
    });
    if (status)
        *status = st;
    else
        EXPECT_EQ(0, st);
    return out;
}

// tiffinfo and tiffdump accept the file without a warning or error.
void expect_libtiff_accepts(const std::string& path)
{
    for (const char* tool : {"tiffinfo -D ", "tiffdump "}) {
        CommandResult r = run_command(std::string(tool) + path + " >/dev/null");
        EXPECT_EQ(0, r.status) << tool << r.out;
        EXPECT_EQ("", r.out) << tool;
    }
}

}  // namespace

TEST(TiffTest, WritesBigEndianSingleStripFiles)
{
    Bytes r = make_plane(4, 5, 8, 1), g = make_plane(4, 5, 8, 2), b = make_plane(4, 5, 8, 3);
    Bytes rgb = write_tiff({&r, &g, &b}, 4, 5, 8);
    EXPECT_EQ((Bytes{0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x0E}),
              Bytes(rgb.begin(), rgb.begin() + 10));
    EXPECT_EQ(71u + 12 * 14 + 60 + 4, rgb.size());
    Bytes grey = write_tiff({&r}, 4, 5, 8);
    EXPECT_EQ(0x0D, grey[9]);
    EXPECT_EQ(65u + 12 * 13 + 20 + 4, grey.size());
    // Two channels are written as one.
    EXPECT_EQ(grey, write_tiff({&r, &g}, 4, 5, 8));

    Decoded back = load_tiff(rgb);
    ASSERT_EQ(0, back.status);
    ASSERT_EQ(3u, back.planes.size());
    EXPECT_EQ(r, back.planes[0]);
    EXPECT_EQ(b, back.planes[2]);
    EXPECT_EQ(300u, back.resolution[1]);

    int status = 0;
    Bytes none;
    write_tiff({&none}, 0, 5, 8, nullptr, nullptr, &status);
    EXPECT_EQ(202, status);
}

TEST(TiffTest, ReadsStripsPhotometricsAndMaxSampleValue)
{
    // Three strips of 10 rows over a height of 25: the last one holds 5 rows.
    TiffBuilder t;
    t.image(4, 25, 8, 1, 1);
    t.longs(278, {10});
    Bytes plane = make_plane(25, 4, 8, 5);
    for (int s = 0; s < 3; ++s)
        t.strips.emplace_back(plane.begin() + s * 40, plane.begin() + std::min(100, (s + 1) * 40));
    Decoded d = load_tiff(t.build());
    ASSERT_EQ(0, d.status);
    EXPECT_EQ(plane, d.planes[0]);

    // White is zero: complemented bytes; bilevel white-is-zero: stored 0 bits give 1.
    t.shorts(262, {0});
    Decoded inv = load_tiff(t.build());
    ASSERT_EQ(0, inv.status);
    EXPECT_EQ(uint8_t(255 - plane[17]), inv.planes[0][17]);
    TiffBuilder bl;
    bl.image(10, 2, 1, 1, 0);
    bl.strips.push_back({0x80, 0x40, 0xFF, 0xC0});
    Decoded bits = load_tiff(bl.build());
    ASSERT_EQ(0, bits.status);
    EXPECT_EQ((Bytes{0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), bits.planes[0]);

    // MaxSampleValue 4095 with 16-bit samples: a 12-bit input, 16-bit decoded samples.
    TiffBuilder m;
    m.big = true;
    m.image(2, 1, 16, 1, 1);
    m.shorts(281, {4095});
    m.strips.push_back({0x0F, 0xFF, 0x00, 0x07});
    Decoded md = load_tiff(m.build());
    ASSERT_EQ(0, md.status);
    EXPECT_EQ(12, md.input_depths[0]);
    uint16_t v[2];
    std::memcpy(v, md.planes[0].data(), 4);
    EXPECT_EQ(4095, v[0]);
    EXPECT_EQ(7, v[1]);
}

TEST(TiffTest, ReadsPalettesAndKeepsGeoTiffAndIccTags)
{
    TiffBuilder t;
    t.image(3, 1, 8, 1, 3);
    std::vector<uint32_t> map(768);
    for (uint32_t i = 0; i < 256; ++i) map[i] = map[256 + i] = map[512 + i] = i * 257;  // grey palette
    t.shorts(320, map);
    t.strips.push_back({0, 128, 255});
    Decoded grey = load_tiff(t.build());
    ASSERT_EQ(0, grey.status);
    ASSERT_EQ(1u, grey.planes.size());
    EXPECT_EQ((Bytes{0, 128, 255}), grey.planes[0]);
    map[512 + 5] = 0xFFFF;  // one blue entry differs: a colour palette
    t.shorts(320, map);
    t.strips[0] = {5, 6, 7};
    Decoded colour = load_tiff(t.build());
    ASSERT_EQ(0, colour.status);
    ASSERT_EQ(3u, colour.planes.size());
    EXPECT_EQ((Bytes{0xFF, 6, 7}), colour.planes[2]);

    // GeoTIFF tags kept; an ICC profile with a tag beyond its end is refused.
    TiffBuilder g;
    g.image(2, 1, 8, 1, 1);
    g.raw(33550, 12, 3, Bytes(24, 1));
    g.shorts(34735, {1, 1, 0, 0});
    Bytes icc(132, 0);
    icc[3] = 132;
    g.raw(34675, 7, 132, icc);
    g.strips.push_back({1, 2});
    Decoded gd = load_tiff(g.build());
    ASSERT_EQ(0, gd.status);
    EXPECT_EQ(2, gd.kept_tags);
    EXPECT_EQ(132u, gd.icc_length);
    icc[131] = 1;  // one tag, whose table entry lies beyond the profile
    g.raw(34675, 7, 132, icc);
    EXPECT_EQ(204, load_tiff(g.build()).status);
}

TEST(TiffTest, RefusesVariantsAndDamage)
{
    auto base = [] {
        TiffBuilder t;
        t.image(4, 2, 8, 1, 1);
        t.strips.push_back(Bytes(8, 3));
        return t;
    };
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&)> change;
        int status;
    } cases[] = {
        {"JPEG compression", [](TiffBuilder& t) { t.shorts(259, {7}); }, 201},
        {"five samples", [](TiffBuilder& t) { t.shorts(277, {5}); }, 201},
        {"4-bit grey", [](TiffBuilder& t) { t.shorts(258, {4}); }, 201},
        {"zero width", [](TiffBuilder& t) { t.longs(256, {0}); }, 202},
        {"huge image", [](TiffBuilder& t) { t.longs(256, {60000}), t.longs(257, {60000}); }, 202},
        {"palette without map", [](TiffBuilder& t) { t.shorts(262, {3}); }, 201},
        {"strip beyond the file",
         [](TiffBuilder& t) {
             t.raw(273, 4, 1, Bytes{0, 0, 1, 0});
         },
         202},
        {"packbits running short", [](TiffBuilder& t) { t.shorts(259, {32773}); }, 202},
        {"LZW garbage", [](TiffBuilder& t) { t.shorts(259, {5}); }, 202},
        {"fine", [](TiffBuilder&) {}, 0},
    };
    for (const Case& c : cases) {
        TiffBuilder t = base();
        c.change(t);
        Bytes f = t.build();
        if (std::string(c.what) == "strip beyond the file") {
            // Point the single strip offset past the end.
            for (size_t i = 10; i + 12 <= f.size(); i += 12)
                if (f[i] == 0x11 && f[i + 1] == 0x01) f[i + 8] = 0xFF, f[i + 9] = 0xFF;
        }
        EXPECT_EQ(c.status, load_tiff(f).status) << c.what;
    }
    EXPECT_EQ(202, load_tiff(Bytes{'X', 'X', 42, 0, 8, 0, 0, 0}).status);
    // Truncated at every length: a status, never a crash.
    Bytes r = make_plane(6, 7, 8, 1), g = make_plane(6, 7, 8, 2), b = make_plane(6, 7, 8, 3);
    Bytes full = write_tiff({&r, &g, &b}, 6, 7, 8);
    for (size_t n = 0; n + 4 < full.size(); ++n)  // the last 4 bytes are padding
        EXPECT_NE(0, load_tiff(Bytes(full.begin(), full.begin() + long(n))).status) << n;
}

// Files made by libtiff in every layout it writes decode to the same samples.
TEST(TiffTest, ReadsWhatLibtiffWrites)
{
    if (!have_tool("tiffcp") || !have_tool("tiffinfo")) GTEST_SKIP() << "libtiff-tools missing";
    ScratchDir dir;
    const uint64_t h = 37, w = 45;
    Bytes r = make_plane(h, w, 8, 1), g = make_plane(h, w, 8, 2), b = make_plane(h, w, 8, 3);
    Bytes deep = make_plane(h, w, 16, 4);
    Bytes bits(h * w);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = ((i * 7) % 5) < 2;
    struct Source {
        const char* name;
        std::vector<const Bytes*> planes;
        uint8_t depth;
    } sources[] = {{"rgb", {&r, &g, &b}, 8}, {"grey", {&r}, 8}, {"deep", {&deep}, 16}, {"bits", {&bits}, 1}};
    const char* options[] = {"-c none", "-c lzw",      "-c lzw:2",       "-c packbits", "-r 5",
                             "-B",      "-L -c lzw:2", "-t -w 16 -l 16", "-p separate", "-t -w 32 -l 16 -c packbits"};
    for (const Source& s : sources) {
        std::string ours = dir / (std::string(s.name) + ".tif");
        write_file(ours, write_tiff(s.planes, h, w, s.depth));
        expect_libtiff_accepts(ours);
        for (const char* opt : options) {
            if (s.depth == 1 && std::string(opt).find("lzw:2") != std::string::npos) continue;
            if (s.planes.size() == 1 && std::string(opt) == "-p separate") continue;  // libtiff: 8-bit RGB only
            std::string copy = dir / "copy.tif";
            CommandResult c = run_command("tiffcp " + std::string(opt) + " " + ours + " " + copy);
            ASSERT_EQ(0, c.status) << opt << c.out;
            Decoded d = load_tiff(read_file(copy));
            ASSERT_EQ(0, d.status) << s.name << " " << opt;
            ASSERT_EQ(s.planes.size(), d.planes.size()) << s.name << " " << opt;
            for (size_t c2 = 0; c2 < s.planes.size(); ++c2)
                EXPECT_EQ(*s.planes[c2], d.planes[c2]) << s.name << " " << opt << " channel " << c2;
        }
    }
}

// libtiff's multi-strip, tiled and planar files with one IFD entry damaged at a time
// (each count and each value or offset too long, too short, zero) and cut short at
// several points: a status or an image, never a read outside the file (ASan).
TEST(TiffTest, DamagedEntriesAndTruncatedFilesGiveStatuses)
{
    if (!have_tool("tiffcp")) GTEST_SKIP() << "libtiff-tools missing";
    ScratchDir dir;
    const uint64_t h = 21, w = 19;
    Bytes r = make_plane(h, w, 8, 1), g = make_plane(h, w, 8, 2), b = make_plane(h, w, 8, 3);
    Bytes deep = make_plane(h, w, 16, 4);
    write_file(dir / "rgb.tif", write_tiff({&r, &g, &b}, h, w, 8));
    write_file(dir / "deep.tif", write_tiff({&deep}, h, w, 16));
    const char* variants[][2] = {{"rgb", "-c lzw:2 -r 4"},
                                 {"rgb", "-t -w 16 -l 16 -c packbits"},
                                 {"rgb", "-p separate -r 6 -B"},
                                 {"deep", "-r 5 -L"}};
    int decoded = 0, refused = 0;
    for (const auto& v : variants) {
        std::string copy = dir / "copy.tif";
        ASSERT_EQ(0, run_command("tiffcp " + std::string(v[1]) + " " + (dir / v[0]) + ".tif " + copy).status) << v[1];
        const Bytes good = read_file(copy);
        ASSERT_EQ(0, load_tiff(good).status) << v[1];
        const bool big = good[0] == 'M';
        auto get = [&](size_t at, int n) {
            uint32_t x = 0;
            for (int k = 0; k < n; ++k) x |= uint32_t(good[at + k]) << (8 * (big ? n - 1 - k : k));
            return x;
        };
        auto put = [&](Bytes& f, size_t at, uint32_t x) {
            for (int k = 0; k < 4; ++k) f[at + k] = uint8_t(x >> (8 * (big ? 3 - k : k)));
        };
        const size_t ifd = get(4, 4), entries = get(ifd, 2);
        ASSERT_LE(ifd + 2 + 12 * entries, good.size());
        for (size_t e = 0; e < entries; ++e) {
            const size_t at = ifd + 2 + 12 * e;
            const uint32_t count = get(at + 4, 4), value = get(at + 8, 4);
            const uint32_t size = uint32_t(good.size());
            const uint32_t bad_counts[] = {0, count - 1, count + 1, count * 1000 + 7, 0xFFFFFFFFu};
            const uint32_t bad_values[] = {0, value - 1, value + 1, size - 1, size + 1, 0xFFFFFFF0u};
            for (int field = 0; field < 2; ++field)
                for (uint32_t x : field ? std::vector<uint32_t>(std::begin(bad_values), std::end(bad_values))
                                        : std::vector<uint32_t>(std::begin(bad_counts), std::end(bad_counts))) {
                    Bytes bad = good;
                    put(bad, at + 4 + 4 * size_t(field), x);
                    int st = load_tiff(bad).status;
                    EXPECT_TRUE(st == 0 || st == 3 || st == 32 || st == 201 || st == 202)
                        << v[1] << " tag " << get(at, 2) << (field ? " value " : " count ") << x << ": " << st;
                    (st ? refused : decoded)++;
                }
        }
        for (size_t n :
             {size_t(0), size_t(5), size_t(8), ifd, ifd + 7, good.size() / 3, good.size() / 2, good.size() - 1})
            if (n < good.size()) {
                int st = load_tiff(Bytes(good.begin(), good.begin() + long(n))).status;
                EXPECT_TRUE(st == 0 || st == 3 || st == 32 || st == 201 || st == 202)
                    << v[1] << " cut " << n << ": " << st;
            }
    }
    EXPECT_GT(refused, 100);
    EXPECT_GT(decoded, 10);
}

// OpenJPEG's TIFF of a codestream holds the same samples as ours written from the
// samples OpenJPEG decoded.
TEST(TiffTest, MatchesOpenJpegTiff)
{
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    const uint64_t h = 30, w = 41;
    Bytes r = make_plane(h, w, 8, 1), g = make_plane(h, w, 8, 2), b = make_plane(h, w, 8, 3);
    Env e;
    ASSERT_EQ(0, e.run([&] {
        const uint8_t* p[3] = {r.data(), g.data(), b.data()};
        uint32_t limits[3] = {255, 255, 255};
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        pnm_write_image_mem(&e, p, limits, h, w, 6, &buf, &len, 0);
        write_file(dir / "in.ppm", buf, len);
    }));
    ASSERT_EQ(0, run_command("opj_compress -n 3 -r 20 -i " + (dir / "in.ppm") + " -o " + (dir / "c.j2k")).status);
    ASSERT_EQ(0, run_command("opj_decompress -i " + (dir / "c.j2k") + " -o " + (dir / "opj.tif")).status);
    ASSERT_EQ(0, run_command("opj_decompress -i " + (dir / "c.j2k") + " -o " + (dir / "opj.ppm")).status);
    Decoded opj = load_tiff(read_file(dir / "opj.tif"));
    ASSERT_EQ(0, opj.status);
    ASSERT_EQ(3u, opj.planes.size());
    Netpbm ppm;
    ASSERT_TRUE(parse_netpbm(read_file(dir / "opj.ppm"), &ppm));
    Bytes planes[3];
    for (int c = 0; c < 3; ++c) {
        planes[c].resize(h * w);
        for (uint64_t i = 0; i < h * w; ++i) planes[c][i] = ppm.pixels[3 * i + c];
        EXPECT_EQ(planes[c], opj.planes[c]) << c;
    }
    Bytes ours = write_tiff({&planes[0], &planes[1], &planes[2]}, h, w, 8);
    write_file(dir / "ours.tif", ours);
    expect_libtiff_accepts(dir / "ours.tif");
    Decoded back = load_tiff(ours);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(opj.planes[c], back.planes[c]);
    // libtiff's own comparison: size, samples, depth and every scanline agree (tags
    // only one of the files has are listed, not counted as a difference).
    if (have_tool("tiffcmp")) {
        CommandResult cmp = run_command("tiffcmp " + (dir / "ours.tif") + " " + (dir / "opj.tif"));
        EXPECT_EQ(0, cmp.status) << cmp.out;
    }
}

// GeoTIFF tags and an ICC profile of a TIFF input come out again in a TIFF output,
// after the standard entries and in tag order.
TEST(TiffTest, KeptTagsAreWrittenAgain)
{
    if (!have_tool("tiffdump")) GTEST_SKIP() << "libtiff-tools missing";
    ScratchDir dir;
    TiffBuilder g;
    g.image(3, 2, 8, 1, 1);
    Bytes scale(24);
    for (int i = 0; i < 24; ++i) scale[i] = uint8_t(i);
    g.raw(33550, 12, 3, scale);
    g.shorts(34735, {1, 1, 0, 1, 1024, 0, 1, 2});
    Bytes icc(132, 0);
    icc[3] = 132;
    g.raw(34675, 7, 132, icc);
    g.strips.push_back({10, 20, 30, 40, 50, 60});
    Bytes file = g.build();
    Env e;
    Bytes out;
    ASSERT_EQ(0, e.run([&] {
        j2k_image input, decoded, output;
        j2k_image_init(&input);
        j2k_image_init(&decoded);
        j2k_image_init(&output);
        input.data = file.data();
        input.data_length = file.size();
        tiff_load_image_mem(&e, &input, &decoded, &output);
        // The ICC profile is kept on the record; the dispatch adds it to the tag list.
        insert_ICC_tiffstack(&e, &input);
        const uint8_t* p[3] = {decoded.channels[0].samples, nullptr, nullptr};
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        tiff_write_image_mem(&e, &input, p, 2, 3, 1, 8, &buf, &len, input.tiff_tags, 0);
        out.assign(buf, buf + len);
    }));
    write_file(dir / "geo.tif", out);
    std::string dump = run_command("tiffdump " + (dir / "geo.tif")).out;
    size_t software = dump.find("Software (305)"), geo = dump.find("33550 (0x830e)"), key = dump.find("34735 (0x87af)"),
           icc_at = dump.find("ICC Profile (34675)");
    ASSERT_NE(std::string::npos, geo) << dump;
    ASSERT_NE(std::string::npos, key) << dump;
    ASSERT_NE(std::string::npos, icc_at) << dump;
    EXPECT_LT(software, geo);
    EXPECT_LT(geo, icc_at);
    EXPECT_LT(icc_at, key);
    EXPECT_NE(std::string::npos, dump.find("8<1 1 0 1 1024 0 1 2>")) << dump;
    Decoded back = load_tiff(out);
    ASSERT_EQ(0, back.status);
    EXPECT_EQ((Bytes{10, 20, 30, 40, 50, 60}), back.planes[0]);
    EXPECT_EQ(2, back.kept_tags);
    EXPECT_EQ(132u, back.icc_length);
}

namespace {

// A netpbm file of one grey or RGB piece (8-bit samples, interleaved).
Bytes netpbm_file(const Bytes& pixels, uint64_t rows, uint64_t columns, int samples)
{
    std::string head =
        (samples == 1 ? "P5\n" : "P6\n") + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
}

}  // namespace

// A JPEG 2000 strip (compression 33003) that holds no codestream but a TIFF file
// is refused: read by content it would be decoded as a TIFF, and a strip at offset
// 0 is the very file that holds it, read again without end.
TEST(TiffTest, Jpeg2000StripHoldingATiffIsRefused)
{
    TiffBuilder inner;
    inner.image(4, 4, 8, 1, 1);
    inner.strips.push_back(Bytes(16, 7));
    TiffBuilder outer;
    outer.image(4, 4, 8, 1, 1);
    outer.shorts(259, {33003});
    outer.strips.push_back(inner.build());
    Bytes file = outer.build();
    EXPECT_NE(0, load_tiff(file).status) << "a TIFF file inside the strip";

    // The strip offset (tag 273, one LONG held in its entry) set to 0: the strip is the file itself.
    const uint32_t entries = uint32_t(file[8]) | uint32_t(file[9]) << 8;
    bool patched = false;
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t* entry = file.data() + 10 + 12 * i;
        if ((uint32_t(entry[0]) | uint32_t(entry[1]) << 8) != 273) continue;
        std::fill(entry + 8, entry + 12, uint8_t(0));
        patched = true;
    }
    ASSERT_TRUE(patched);
    EXPECT_NE(0, load_tiff(file).status) << "the strip is the file";
}

// Strips and tiles holding JPEG 2000 codestreams (compression 33003) decode to what
// OpenJPEG decodes from each codestream, placed at its strip or tile.
TEST(TiffTest, Jpeg2000StripsAndTilesDecodeAsOpenJpeg)
{
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    struct Case {
        const char* name;
        bool big;
        uint32_t width, height, samples;
        bool planar;
        uint32_t tile_width, tile_length;  // 0: strips of tile_length rows
        uint32_t rows_per_strip;
    } cases[] = {
        {"grey tiles with partial edge tiles", false, 40, 30, 1, false, 32, 16, 0},
        {"RGB tiles, big-endian", true, 50, 20, 3, false, 32, 32, 0},
        {"one RGB tile", false, 24, 24, 3, false, 32, 32, 0},
        {"grey strips, the last one short", false, 33, 25, 1, false, 0, 0, 10},
        {"RGB strips", true, 20, 18, 3, false, 0, 0, 7},
        {"planar RGB strips", false, 21, 16, 3, true, 0, 0, 8},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t w = c.width, h = c.height;
        std::vector<Bytes> source;
        for (uint32_t s = 0; s < c.samples; ++s) source.push_back(make_plane(h, w, 8, int(s) + 4));
        std::vector<Bytes> expected(c.samples, Bytes(w * h, 0));
        TiffBuilder t;
        t.big = c.big;
        t.image(c.width, c.height, 8, c.samples, c.samples == 3 ? 2 : 1);
        t.shorts(259, {33003});
        if (c.planar) t.shorts(284, {2});
        // Pieces: tiles row by row, or strips; planar images list each plane's pieces in turn.
        struct Piece {
            uint64_t row, column, rows, columns;
        };
        std::vector<Piece> pieces;
        if (c.tile_width) {
            t.longs(322, {c.tile_width});
            t.longs(323, {c.tile_length});
            t.offsets_tag = 324, t.counts_tag = 325;
            for (uint64_t r = 0; r < h; r += c.tile_length)
                for (uint64_t x = 0; x < w; x += c.tile_width) pieces.push_back({r, x, c.tile_length, c.tile_width});
        } else {
            t.longs(278, {c.rows_per_strip});
            for (uint64_t r = 0; r < h; r += c.rows_per_strip)
                pieces.push_back({r, 0, std::min<uint64_t>(c.rows_per_strip, h - r), w});
        }
        const uint32_t planes = c.planar ? c.samples : 1, per_piece = c.planar ? 1 : c.samples;
        for (uint32_t p = 0; p < planes; ++p)
            for (const Piece& piece : pieces) {
                Bytes pixels(piece.rows * piece.columns * per_piece, 0);  // tiles padded with zeros
                for (uint64_t y = 0; y < piece.rows && piece.row + y < h; ++y)
                    for (uint64_t x = 0; x < piece.columns && piece.column + x < w; ++x)
                        for (uint32_t s = 0; s < per_piece; ++s)
                            pixels[(y * piece.columns + x) * per_piece + s] =
                                source[p + s][(piece.row + y) * w + piece.column + x];
                const std::string ext = per_piece == 1 ? ".pgm" : ".ppm";
                const std::string in = dir / ("piece" + ext), code = dir / "piece.j2k", out = dir / ("out" + ext);
                write_file(in, netpbm_file(pixels, piece.rows, piece.columns, int(per_piece)));
                ASSERT_EQ(0, run_command("opj_compress -n 3 -r 6 -i " + in + " -o " + code).status);
                ASSERT_EQ(0, run_command("opj_decompress -i " + code + " -o " + out).status);
                t.strips.push_back(read_file(code));
                Netpbm ref;
                ASSERT_TRUE(parse_netpbm(read_file(out), &ref));
                ASSERT_EQ(piece.columns, ref.width);
                for (uint64_t y = 0; y < piece.rows && piece.row + y < h; ++y)
                    for (uint64_t x = 0; x < piece.columns && piece.column + x < w; ++x)
                        for (uint32_t s = 0; s < per_piece; ++s)
                            expected[p + s][(piece.row + y) * w + piece.column + x] =
                                ref.pixels[(y * piece.columns + x) * per_piece + s];
            }
        const Bytes file = t.build();
        Decoded d = load_tiff(file);
        ASSERT_EQ(0, d.status);
        ASSERT_EQ(h, d.height);
        ASSERT_EQ(w, d.width);
        ASSERT_EQ(size_t(c.samples), d.planes.size());
        int off_by_more_than_one = 0, lossy = 0;
        for (uint32_t s = 0; s < c.samples; ++s)
            for (uint64_t i = 0; i < w * h; ++i) {
                off_by_more_than_one += std::abs(int(d.planes[s][i]) - int(expected[s][i])) > 1;
                lossy += expected[s][i] != source[s][i];
            }
        EXPECT_EQ(0, off_by_more_than_one);
        EXPECT_GT(lossy, 0) << "the reference should be the decoded codestream, not the source";

        // A piece that is no codestream, or is empty, gives a status.
        for (Bytes damaged : {Bytes{'n', 'o', 't', ' ', 'j', '2', 'k', '!', 0, 0, 0, 0}, Bytes{}}) {
            TiffBuilder bad = t;
            bad.strips.back() = damaged;
            EXPECT_NE(0, load_tiff(bad.build()).status);
        }
        // A codestream cut short still gives a status or an image, never a crash.
        TiffBuilder cut = t;
        cut.strips.front().resize(cut.strips.front().size() / 3);
        Decoded partial = load_tiff(cut.build());
        if (partial.status == 0) { EXPECT_EQ(size_t(c.samples), partial.planes.size()); }
    }
}

// The planes hold a byte a sample: a 1-bit image whose strip is a JPEG 2000
// codestream of a few bytes may not ask for planes beyond the coding core's own
// bound (45109 x 28233 samples, 1.27 GB, from a file of some 200 bytes), however
// small its stored bits would be.
TEST(TiffTest, FewBitsDoNotWidenIntoPlanesTheDataCannotFill)
{
    struct Largest {
        size_t largest = 0;
        static void* allocate(void* u, size_t n)
        {
            Largest* self = static_cast<Largest*>(u);
            self->largest = std::max(self->largest, n);
            return std::malloc(n);
        }
        static void release(void*, void* p) { std::free(p); }
    };
    for (uint32_t compression : {33003u, 1u, 5u}) {
        TiffBuilder t;
        t.image(45109, 28233, 1, 1, 1);
        t.shorts(259, {compression});
        t.longs(278, {28233});
        t.strips.push_back(Bytes(64, 0x80));
        Largest seen;
        j2k_allocator alloc{};
        alloc.user_data = &seen;
        alloc.allocate = &Largest::allocate;
        alloc.release = &Largest::release;
        const int status = load_tiff(t.build(), alloc).status;
        EXPECT_NE(0, status) << "compression " << compression;
        EXPECT_LT(seen.largest, size_t(16) << 20) << "compression " << compression;
    }
}

// Planar tiles hold one plane each: their bound is that plane's bytes, not the
// whole pixel's (uncompressed tiles of exactly one plane's bytes decode).
TEST(TiffTest, PlanarTilesAreBoundedByTheirOwnPlane)
{
    constexpr uint32_t kSide = 16;
    TiffBuilder t;
    t.image(2 * kSide, kSide, 8, 3, 2);
    t.shorts(284, {2});
    t.longs(322, {kSide});
    t.longs(323, {kSide});
    t.offsets_tag = 324, t.counts_tag = 325;
    for (uint32_t plane = 0; plane < 3; ++plane)
        for (uint32_t tile = 0; tile < 2; ++tile) t.strips.push_back(Bytes(kSide * kSide, uint8_t(10 * plane + tile)));
    const Decoded d = load_tiff(t.build());
    ASSERT_EQ(0, d.status);
    ASSERT_EQ(3u, d.planes.size());
    for (uint32_t plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(uint8_t(10 * plane), d.planes[plane][0]) << "plane " << plane;
        EXPECT_EQ(uint8_t(10 * plane + 1), d.planes[plane][kSide]) << "plane " << plane;
    }
}

namespace {

// An uncompressed TIFF written through libtiff's own interface: `values` holds
// w x h pixels of `samples` samples each (pixel by pixel), `bits` each, packed as
// TIFF packs them (most significant bit first, rows padded to bytes); chunky or
// planar, strips of `rows_per_strip` rows or 16 x 16 tiles; a palette image when
// `map` (3 x 2^bits entries) is given.
struct LibtiffImage {
    uint32_t w = 0, h = 0, samples = 1, bits = 8, rows_per_strip = 0;
    bool planar = false, tiled = false;
    std::vector<uint16_t> values, map;
    // Coding and the tags libtiff writes with it (0: not written; photometric -1:
    // chosen from the samples and the map).
    uint16_t compression = COMPRESSION_NONE, predictor = 0, fill_order = 0;
    int photometric = -1;
};

// Packs `count` samples taken with `at(i)` as libtiff takes a row of them: 16-bit
// samples as native words, other depths most significant bit first.
template <typename At> Bytes pack(uint64_t count, uint32_t bits, At at)
{
    if (bits == 16) {
        Bytes out(count * 2);
        for (uint64_t i = 0; i < count; ++i) {
            const uint16_t v = uint16_t(at(i));
            std::memcpy(&out[i * 2], &v, 2);
        }
        return out;
    }
    Bytes out((count * bits + 7) / 8, 0);
    uint64_t bit = 0;
    for (uint64_t i = 0; i < count; ++i)
        for (int k = int(bits) - 1; k >= 0; --k, ++bit)
            if ((at(i) >> k) & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    return out;
}

bool write_with_libtiff(const std::string& path, const LibtiffImage& im)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(im.bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(im.samples));
    TIFFSetField(t, TIFFTAG_COMPRESSION, im.compression);
    if (im.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, im.predictor);
    if (im.fill_order) TIFFSetField(t, TIFFTAG_FILLORDER, im.fill_order);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, im.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    const uint16_t photometric = im.photometric >= 0 ? uint16_t(im.photometric)
                                 : !im.map.empty()   ? PHOTOMETRIC_PALETTE
                                                     : (im.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1));
    if (!im.map.empty()) {
        const size_t n = size_t(1) << im.bits;
        TIFFSetField(t, TIFFTAG_COLORMAP, im.map.data(), im.map.data() + n, im.map.data() + 2 * n);
    }
    const uint32_t planes = im.planar ? im.samples : 1, per_pixel = im.planar ? 1 : im.samples;
    auto sample = [&](uint32_t plane, uint64_t x, uint64_t y, uint32_t s) -> uint16_t {
        if (x >= im.w || y >= im.h) return 0;
        return im.values[(y * im.w + x) * im.samples + (im.planar ? plane : s)];
    };
    bool ok = true;
    if (im.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t ty = 0; ty < im.h; ty += 16)
                for (uint32_t tx = 0; tx < im.w; tx += 16) {
                    Bytes tile;
                    for (uint32_t r = 0; r < 16; ++r) {
                        Bytes row = pack(16 * per_pixel, im.bits, [&](uint64_t i) {
                            return sample(p, tx + i / per_pixel, ty + r, uint32_t(i % per_pixel));
                        });
                        tile.insert(tile.end(), row.begin(), row.end());
                    }
                    ok = ok && TIFFWriteTile(t, tile.data(), tx, ty, 0, uint16_t(p)) >= 0;
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, im.rows_per_strip ? im.rows_per_strip : im.h);
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < im.h; ++y) {
                Bytes row = pack(uint64_t(im.w) * per_pixel, im.bits,
                                 [&](uint64_t i) { return sample(p, i / per_pixel, y, uint32_t(i % per_pixel)); });
                ok = ok && TIFFWriteScanline(t, row.data(), y, uint16_t(p)) >= 0;
            }
    }
    TIFFClose(t);
    return ok;
}

// What libtiff gives for the file, one plane per channel: its RGBA reading of a
// palette image (red, green, blue; red alone for a grey palette), else the samples
// of its strips or tiles unpacked.
std::vector<std::vector<uint16_t>> libtiff_planes(const std::string& path, bool grey_palette)
{
    std::vector<std::vector<uint16_t>> planes;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return planes;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    if (photometric == PHOTOMETRIC_PALETTE) {
        std::vector<uint32_t> rgba(size_t(w) * h);
        if (TIFFReadRGBAImageOriented(t, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
            planes.assign(grey_palette ? 1 : 3, std::vector<uint16_t>(rgba.size()));
            for (size_t i = 0; i < rgba.size(); ++i)
                for (size_t c = 0; c < planes.size(); ++c) planes[c][i] = uint16_t((rgba[i] >> (8 * c)) & 0xFF);
        }
        TIFFClose(t);
        return planes;
    }
    planes.assign(samples, std::vector<uint16_t>(size_t(w) * h));
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const uint32_t per_pixel = separate ? 1 : samples;
    auto unpack = [&](const Bytes& row, uint32_t plane, uint32_t x0, uint32_t y, uint32_t columns) {
        for (uint32_t i = 0; i < columns * per_pixel; ++i) {
            const uint32_t x = x0 + i / per_pixel, c = separate ? plane : i % per_pixel;
            uint32_t v = 0;
            if (bits == 16) {
                uint16_t word;
                std::memcpy(&word, &row[size_t(i) * 2], 2);
                v = word;
            }
            for (uint32_t k = 0; bits != 16 && k < bits; ++k) {
                const uint64_t bit = uint64_t(i) * bits + k;
                v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1);
            }
            if (x < w && y < h) planes[c][size_t(y) * w + x] = uint16_t(v);
        }
    };
    for (uint32_t p = 0; p < (separate ? samples : 1u); ++p) {
        if (TIFFIsTiled(t)) {
            uint32_t tw = 0, tl = 0;
            TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
            Bytes tile(size_t(TIFFTileSize(t)));
            const size_t row_bytes = (size_t(tw) * per_pixel * bits + 7) / 8;
            for (uint32_t ty = 0; ty < h; ty += tl)
                for (uint32_t tx = 0; tx < w; tx += tw) {
                    if (TIFFReadTile(t, tile.data(), tx, ty, 0, uint16_t(p)) < 0) {
                        TIFFClose(t);
                        return {};
                    }
                    for (uint32_t r = 0; r < tl; ++r)
                        unpack(Bytes(tile.begin() + long(r * row_bytes), tile.begin() + long((r + 1) * row_bytes)), p,
                               tx, ty + r, tw);
                }
        } else {
            Bytes row(size_t(TIFFScanlineSize(t)));
            for (uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(t, row.data(), y, uint16_t(p)) < 0) {
                    TIFFClose(t);
                    return {};
                }
                unpack(row, p, 0, y, w);
            }
        }
    }
    TIFFClose(t);
    return planes;
}

// The file through qx_j2k_*: status and planar raw samples, one plane per channel
// (two bytes a sample, least significant first, above 8 bits).
int j2k_planes(const Bytes& file, std::vector<std::vector<uint16_t>>* planes)
{
    qx_j2k_t* h = nullptr;
    if (qx_j2k_create(&h) != 0) return -1;
    int status = qx_j2k_set_input_image(h, file.data(), file.size());
    uint8_t* raw = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
    if (status == 0) status = qx_j2k_get_output_image_raw(h, &raw, &length, &height, &width, &channels, &bits, 0);
    planes->clear();
    if (status == 0 && channels && height * width != 0) {
        const uint64_t n = height * width, sample = length / (n * channels);
        planes->assign(channels, std::vector<uint16_t>(n));
        for (uint64_t c = 0; c < channels; ++c)
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t* at = raw + (c * n + i) * sample;
                (*planes)[c][i] = uint16_t(sample == 2 ? at[0] | at[1] << 8 : at[0]);
            }
    }
    if (raw) qx_j2k_free(h, raw);
    qx_j2k_destroy(h);
    return status;
}

}  // namespace

// Uncompressed palette images (one stored byte a pixel, three planes) and samples
// of 9 to 15 bits (two plane bytes for fewer stored ones) read, stripped and tiled,
// chunky and planar, with the pixels libtiff gives; so do the LZW copies tiffcp makes
// of the chunky ones (LZW with separate planes of three samples is not read).
TEST(TiffTest, PalettesAndDeepSamplesReadAsLibtiffGivesThem)
{
    if (!have_tool("tiffcp")) GTEST_SKIP() << "libtiff-tools missing";
    ScratchDir dir;
    const uint32_t w = 61, h = 47;  // palette planes of 3 x 2867 bytes: more than the whole file
    auto image = [&](uint32_t samples, uint32_t bits) {
        LibtiffImage im;
        im.w = w, im.h = h, im.samples = samples, im.bits = bits;
        for (uint32_t i = 0; i < w * h * samples; ++i)
            im.values.push_back(uint16_t((i * 2654435761u >> 7) % (1u << bits)));
        return im;
    };
    auto palette = [&](bool grey) {
        LibtiffImage im = image(1, 8);
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t i = 0; i < 256; ++i)
                im.map.push_back(uint16_t(257 * (grey ? (i * 7) % 256 : (i * (c * 40 + 13) + c * 77) % 256)));
        return im;
    };
    struct Case {
        std::string name;
        LibtiffImage im;
        bool grey_palette;
    };
    std::vector<Case> cases;
    for (bool tiled : {false, true}) {
        const std::string how = tiled ? " tiled" : " strips";
        auto add = [&](const std::string& name, LibtiffImage im, bool planar, uint32_t rows,
                       bool grey_palette = false) {
            im.tiled = tiled, im.planar = planar, im.rows_per_strip = rows;
            cases.push_back({name + how + (planar ? " planar" : ""), im, grey_palette});
        };
        add("colour palette", palette(false), false, 5);
        add("grey palette", palette(true), false, 0, true);
        add("grey 12-bit", image(1, 12), false, 0);
        add("grey 12-bit", image(1, 12), false, 6);
        add("grey 9-bit", image(1, 9), false, 7);
        add("grey 15-bit", image(1, 15), false, 0);
        add("RGB 12-bit", image(3, 12), false, 4);
        add("RGB 12-bit", image(3, 12), true, 4);
        add("RGB 10-bit", image(3, 10), true, 0);
        add("grey 16-bit", image(1, 16), false, 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "in.tif", lzw = dir / "lzw.tif";
        ASSERT_TRUE(write_with_libtiff(file, c.im));
        const auto expected = libtiff_planes(file, c.grey_palette);
        ASSERT_EQ(expected.size(), c.im.map.empty() ? c.im.samples : (c.grey_palette ? 1u : 3u));
        std::vector<std::vector<uint16_t>> ours;
        EXPECT_EQ(0, j2k_planes(read_file(file), &ours));
        EXPECT_TRUE(ours == expected);
        if (c.im.planar) continue;
        ASSERT_EQ(0, run_command("tiffcp -c lzw " + file + " " + lzw).status);
        EXPECT_EQ(0, j2k_planes(read_file(lzw), &ours));
        EXPECT_TRUE(ours == expected);
    }
}

namespace {

// The strip of a one-strip file that libtiff wrote, as stored (still coded).
Bytes raw_strip_of(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return {};
    Bytes strip(size_t(TIFFRawStripSize(t, 0)));
    if (TIFFReadRawStrip(t, 0, strip.data(), tmsize_t(strip.size())) < 0) strip.clear();
    TIFFClose(t);
    return strip;
}

// PackBits of every row on its own, as literal runs (libtiff decodes a row at a
// time and cuts runs that cross rows).
Bytes packbits_rows(const Bytes& rows, size_t row_bytes)
{
    Bytes out;
    for (size_t r = 0; r + row_bytes <= rows.size(); r += row_bytes)
        for (size_t i = 0; i < row_bytes; i += 128) {
            const size_t n = std::min<size_t>(128, row_bytes - i);
            out.push_back(uint8_t(n - 1));
            out.insert(out.end(), rows.begin() + long(r + i), rows.begin() + long(r + i + n));
        }
    return out;
}

// libtiff's planes of a file as the samples of a reader: pixel by pixel.
std::vector<uint32_t> interleave(const std::vector<std::vector<uint16_t>>& planes)
{
    std::vector<uint32_t> v;
    if (planes.empty()) return v;
    for (size_t i = 0; i < planes[0].size(); ++i)
        for (const auto& p : planes) v.push_back(p[i]);
    return v;
}

}  // namespace

// Codings and photometrics as libtiff reads them, through qx_j2k_* and qxicj2k_*:
// a palette is grey only when all of it is (not its first half alone); FillOrder 2
// turns the bits of every stored byte round whatever the coding; Predictor 2 is
// undone under LZW for 8- and 16-bit samples and left alone under PackBits and
// without coding, where libtiff ignores it. What libtiff refuses (the
// floating-point predictor on 8-bit samples, differencing of 12-bit or 1-bit
// samples, an unknown predictor) and YCbCr, which libtiff converts, are refused
// with 201.
TEST(TiffTest, CodingsAndPalettesReadAsLibtiffReadsThem)
{
    ScratchDir dir;
    const uint32_t w = 64, h = 48;
    auto image = [&](uint32_t samples, uint32_t bits) {
        LibtiffImage im;
        im.w = w, im.h = h, im.samples = samples, im.bits = bits, im.rows_per_strip = 16;
        for (uint32_t i = 0; i < w * h * samples; ++i)
            im.values.push_back(uint16_t((i * 2654435761u >> 9) % (1u << bits)));
        return im;
    };
    // Index i is grey (v, v, v) below `grey_below`, coloured from there on.
    auto palette = [&](uint32_t grey_below, bool inverted) {
        LibtiffImage im = image(1, 8);
        im.map.resize(3 * 256);
        for (uint32_t i = 0; i < 256; ++i)
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t v = i < grey_below ? (inverted ? 255 - i : i) : (i * (c * 40 + 13) + c * 77) % 256;
                im.map[c * 256 + i] = uint16_t(257 * v);
            }
        return im;
    };
    auto with = [](LibtiffImage im, uint16_t compression, uint16_t predictor, uint16_t fill_order) {
        im.compression = compression, im.predictor = predictor, im.fill_order = fill_order;
        return im;
    };
    struct Case {
        std::string name;
        LibtiffImage im;
        size_t channels;  // what libtiff's picture holds: 1 for a grey palette
    };
    const Case cases[] = {
        {"palette grey in its first half only", palette(128, false), 3},
        {"palette grey but for its last entry", palette(255, false), 3},
        {"inverted grey palette", palette(256, true), 1},
        {"1-bit, FillOrder 2", with(image(1, 1), COMPRESSION_NONE, 0, FILLORDER_LSB2MSB), 1},
        {"8-bit, FillOrder 2", with(image(1, 8), COMPRESSION_NONE, 0, FILLORDER_LSB2MSB), 1},
        {"1-bit PackBits, FillOrder 2", with(image(1, 1), COMPRESSION_PACKBITS, 0, FILLORDER_LSB2MSB), 1},
        {"RGB PackBits, FillOrder 2", with(image(3, 8), COMPRESSION_PACKBITS, 0, FILLORDER_LSB2MSB), 3},
        {"palette LZW, FillOrder 2", with(palette(128, false), COMPRESSION_LZW, 0, FILLORDER_LSB2MSB), 3},
        {"8-bit LZW, Predictor 2", with(image(1, 8), COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0), 1},
        {"16-bit LZW, Predictor 2", with(image(1, 16), COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0), 1},
        {"RGB LZW, Predictor 2, FillOrder 2",
         with(image(3, 8), COMPRESSION_LZW, PREDICTOR_HORIZONTAL, FILLORDER_LSB2MSB), 3},
        {"RGB 16-bit LZW, Predictor 2", with(image(3, 16), COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "in.tif";
        ASSERT_TRUE(write_with_libtiff(file, c.im));
        const auto expected = libtiff_planes(file, c.channels == 1 && !c.im.map.empty());
        ASSERT_EQ(c.channels, expected.size());
        const ReaderOutput ours = read_with_both(read_file(file));
        ASSERT_EQ(0, ours.status);
        EXPECT_EQ(c.channels, ours.channels);
        const std::vector<uint32_t> want = interleave(expected);
        size_t differ = 0;
        for (size_t i = 0; i < want.size() && i < ours.samples.size(); ++i) differ += want[i] != ours.samples[i];
        EXPECT_EQ(want.size(), ours.samples.size());
        EXPECT_EQ(0u, differ) << "of " << want.size() << " samples";
    }

    // Files made from strips libtiff coded, with tags it would not write itself.
    struct Crafted {
        std::string name;
        uint32_t bits;
        uint16_t compression, predictor;
        bool libtiff_reads;  // else libtiff refuses to decode it, and so do we (201)
    };
    const Crafted crafted[] = {
        {"Predictor 2 under PackBits (ignored)", 8, COMPRESSION_PACKBITS, 2, true},
        {"Predictor 2 without coding (ignored)", 8, COMPRESSION_NONE, 2, true},
        {"Predictor 3 on 8-bit LZW", 8, COMPRESSION_LZW, 3, false},
        {"Predictor 2 on 12-bit LZW", 12, COMPRESSION_LZW, 2, false},
        {"Predictor 2 on 1-bit LZW", 1, COMPRESSION_LZW, 2, false},
        {"Predictor 7 on 8-bit LZW", 8, COMPRESSION_LZW, 7, false},
    };
    for (const Crafted& c : crafted) {
        SCOPED_TRACE(c.name);
        LibtiffImage im = image(1, c.bits);
        im.rows_per_strip = h;
        const std::string coded = dir / "coded.tif", file = dir / "crafted.tif";
        if (c.compression == COMPRESSION_LZW) im.compression = COMPRESSION_LZW;
        ASSERT_TRUE(write_with_libtiff(coded, im));
        const Bytes stored = raw_strip_of(coded);
        ASSERT_FALSE(stored.empty());
        TiffBuilder t;
        t.image(w, h, c.bits, 1, 1);
        t.shorts(259, {c.compression});
        t.shorts(317, {c.predictor});
        t.longs(278, {h});
        t.strips.push_back(c.compression == COMPRESSION_PACKBITS ? packbits_rows(stored, (w * c.bits + 7) / 8)
                                                                 : stored);
        write_file(file, t.build());
        const auto expected = libtiff_planes(file, false);
        ASSERT_EQ(c.libtiff_reads, !expected.empty());
        const ReaderOutput ours = read_with_both(read_file(file));
        if (!c.libtiff_reads) {
            EXPECT_EQ(::QX_J2K_E_UNSUPPORTED_IMAGE, ours.status);
            continue;
        }
        ASSERT_EQ(0, ours.status);
        EXPECT_TRUE(ours.samples == interleave(expected));
    }

    // YCbCr: libtiff converts it to RGB; it is not taken for RGB here.
    LibtiffImage ycbcr = image(3, 8);
    ycbcr.photometric = PHOTOMETRIC_YCBCR;
    const std::string file = dir / "ycbcr.tif";
    ASSERT_TRUE(write_with_libtiff(file, ycbcr));
    TIFF* t = TIFFOpen(file.c_str(), "r");
    ASSERT_TRUE(t != nullptr);
    std::vector<uint32_t> rgba(size_t(w) * h);
    EXPECT_EQ(1, TIFFReadRGBAImageOriented(t, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) << "libtiff converts it";
    TIFFClose(t);
    EXPECT_EQ(::QX_J2K_E_UNSUPPORTED_IMAGE, read_with_both(read_file(file)).status);
}

// A JPEG 2000 strip or tile (compression 33003) costs what its own area holds: a
// codestream declaring more rows than its strip (the strip's nominal rows, which the
// last strip may fill) or more columns is refused before it is decoded, so a file
// of many strips that all point at one codestream of a far larger image is refused
// at its first strip instead of decoding that image once a strip.
TEST(TiffTest, Jpeg2000PiecesLargerThanTheirStripOrTileAreRefused)
{
    // A lossless codestream of the given size and channels (samples i * 7 + c).
    auto codestream = [](uint64_t rows, uint64_t columns, uint64_t channels) {
        Bytes raw(rows * columns * channels);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 / channels + i % channels);
        qx_j2k_t* h = nullptr;
        EXPECT_EQ(0, qx_j2k_create(&h));
        Bytes out;
        uint8_t* cs = nullptr;
        uint64_t n = 0;
        if (qx_j2k_set_input_image_raw(h, raw.data(), rows, columns, channels, int32_t(8 * channels), 1) == 0 &&
            qx_j2k_set_output_j2k_bitrate(h, 0) == 0 && qx_j2k_set_output_j2k_xform(h, 1, -1) == 0 &&
            qx_j2k_get_output_image_type(h, ::QX_J2K_TYPE_J2K, &cs, &n) == 0)
            out.assign(cs, cs + n);
        if (cs) qx_j2k_free(h, cs);
        qx_j2k_destroy(h);
        return out;
    };
    struct Case {
        const char* name;
        uint32_t width, height, samples, rows_per_strip;
        uint64_t coded_rows, coded_columns, coded_channels;  // every strip's codestream
        int status;
    } cases[] = {
        {"one codestream of 512 x 512 for every one-row strip", 64, 100, 1, 1, 512, 512, 1, ::QX_J2K_E_BAD_FILE},
        {"two rows for a one-row strip", 64, 10, 1, 1, 2, 64, 1, ::QX_J2K_E_BAD_FILE},
        {"one column more than the strip", 64, 10, 1, 1, 1, 65, 1, ::QX_J2K_E_BAD_FILE},
        {"strips of their own size", 64, 10, 1, 1, 1, 64, 1, 0},
        {"the last, shorter strip coded whole", 64, 10, 1, 3, 3, 64, 1, 0},
        {"narrower codestreams", 64, 10, 1, 2, 2, 40, 1, 0},
        {"four components in RGB strips", 32, 8, 3, 4, 4, 32, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes piece = codestream(c.coded_rows, c.coded_columns, c.coded_channels);
        ASSERT_FALSE(piece.empty());
        TiffBuilder t;
        t.image(c.width, c.height, 8, c.samples, c.samples == 3 ? 2 : 1);
        t.shorts(259, {33003});
        t.longs(278, {c.rows_per_strip});
        for (uint32_t s = 0; s < (c.height + c.rows_per_strip - 1) / c.rows_per_strip; ++s) t.strips.push_back(piece);
        const Bytes file = t.build();
        const Decoded d = load_tiff(file);
        EXPECT_EQ(c.status, d.status);
        const ReaderOutput ours = read_with_both(file);
        EXPECT_EQ(c.status, ours.status);
        if (c.status != 0 || d.status != 0) continue;
        // Each strip holds the codestream's top-left rows and columns (lossless), the
        // columns it does not cover stay 0.
        ASSERT_EQ(size_t(c.samples), d.planes.size());
        for (uint32_t ch = 0; ch < c.samples; ++ch)
            for (uint64_t y = 0; y < c.height; ++y)
                for (uint64_t x = 0; x < c.width; ++x) {
                    const uint64_t r = y % c.rows_per_strip;
                    const size_t i = (r * c.coded_columns + x) * c.coded_channels + ch;
                    const uint8_t want =
                        x < c.coded_columns ? uint8_t(i * 7 / c.coded_channels + i % c.coded_channels) : 0;
                    ASSERT_EQ(want, d.planes[ch][y * c.width + x])
                        << "channel " << ch << " row " << y << " column " << x;
                }
    }
}
