// The library's BMP, PNM, JPEG and PGX readers (and its PNM writer) held against
// the peers users compare with: Pillow for BMP, netpbm for PNM, djpeg for JPEG.
// Every file goes through both readers of encoded images, qx_j2k_* and qxicj2k_*.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FormatTestUtil.h"
#include "ReaderTestUtil.h"
#include "qx_j2k.h"
#include "qxicj2k.h"

using namespace fmt_test;

namespace {

std::string reference_script()
{
    return std::string("/usr/bin/python3 ") + LUMIVEX_SOURCE_DIR "/tests/j2k/reader_reference.py";
}

bool have_pillow() { return run_command("/usr/bin/python3 -c 'import PIL'").status == 0; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// An uncompressed bottom-up BMP with the 40-byte information header: 8 bits with
// the given palette (red, green, blue per entry) and colours-used field, or 24 bits
// when the palette is empty. `pixels` are indices (8 bits) or red, green, blue.
Bytes make_bmp(uint32_t w, uint32_t h, const std::vector<uint32_t>& palette, uint32_t colours_used, const Bytes& pixels)
{
    const uint32_t bits = palette.empty() ? 24 : 8, bytes = bits / 8;
    const uint32_t stride = (w * bytes + 3) / 4 * 4;
    const uint32_t offset = 54 + 4 * uint32_t(palette.size());
    Bytes f(offset + stride * h, 0);
    f[0] = 'B', f[1] = 'M';
    put32(f, 2, uint32_t(f.size()));
    put32(f, 10, offset);
    put32(f, 14, 40);
    put32(f, 18, w);
    put32(f, 22, h);
    f[26] = 1;
    f[28] = uint8_t(bits);
    put32(f, 34, stride * h);
    put32(f, 38, 2835);
    put32(f, 42, 2835);
    put32(f, 46, colours_used);
    for (size_t i = 0; i < palette.size(); ++i) {
        f[54 + 4 * i] = uint8_t(palette[i]);            // blue
        f[54 + 4 * i + 1] = uint8_t(palette[i] >> 8);   // green
        f[54 + 4 * i + 2] = uint8_t(palette[i] >> 16);  // red
    }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* at = f.data() + offset + (h - 1 - y) * stride + x * bytes;
            if (bytes == 1) {
                at[0] = pixels[y * w + x];
            } else {
                const uint8_t* rgb = pixels.data() + 3 * (y * w + x);
                at[0] = rgb[2], at[1] = rgb[1], at[2] = rgb[0];
            }
        }
    return f;
}

uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

// A netpbm PAM (pamtopam's output): size, depth, maximum value and samples.
struct Pam {
    uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    std::vector<uint32_t> samples;
};

bool parse_pam(const Bytes& f, Pam* out)
{
    const std::string s(f.begin(), f.end());
    const size_t end = s.find("ENDHDR\n");
    if (s.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return false;
    auto field = [&](const char* name) -> uint64_t {
        const size_t at = s.find(std::string("\n") + name + " ");
        return at < end ? std::stoull(s.substr(at + std::strlen(name) + 2)) : 0;
    };
    out->width = field("WIDTH"), out->height = field("HEIGHT"), out->depth = field("DEPTH");
    out->maxval = field("MAXVAL");
    const uint64_t bytes = out->maxval > 255 ? 2 : 1, count = out->width * out->height * out->depth;
    const size_t at = end + 7;
    if (f.size() - at != count * bytes) return false;
    for (uint64_t i = 0; i < count; ++i)
        out->samples.push_back(bytes == 1 ? f[at + i] : uint32_t(f[at + 2 * i]) << 8 | f[at + 2 * i + 1]);
    return true;
}

}  // namespace

// 8-bit BMPs read with Pillow's pixels through qx_j2k_* and qxicj2k_*: a
// colours-used field of 0 means a palette of 256 entries (not palette indices
// taken for grey levels), whatever the palette holds; an index beyond a shorter
// palette reads as Pillow reads it, the grey of its own value.
TEST(BmpReaderTest, PalettesReadAsPillowReadsThem)
{
    if (!have_pillow()) GTEST_SKIP() << "Pillow missing";
    ScratchDir dir;
    const uint32_t w = 96, h = 128;  // 12,288 pixels
    Bytes indices(w * h), colours(3 * w * h);
    for (uint32_t i = 0; i < w * h; ++i) indices[i] = uint8_t((i * 2654435761u) >> 24);
    for (uint32_t i = 0; i < 3 * w * h; ++i) colours[i] = uint8_t((i * 40503u) >> 7);
    std::vector<uint32_t> coloured, inverted_grey, ramp, sixteen;
    for (uint32_t i = 0; i < 256; ++i) {
        coloured.push_back(rgb(i, (i * 7) % 256, 255 - i));
        inverted_grey.push_back(rgb(255 - i, 255 - i, 255 - i));
        ramp.push_back(rgb(i, i, i));
    }
    for (uint32_t i = 0; i < 16; ++i) sixteen.push_back(rgb(i * 16, 255 - i, (i * 77) % 256));
    struct Case {
        const char* name;
        std::vector<uint32_t> palette;
        uint32_t colours_used;
        size_t channels;
    } cases[] = {
        {"coloured palette, colours used 0", coloured, 0, 3},
        {"inverted grey palette, colours used 0", inverted_grey, 0, 1},
        {"grey ramp, colours used 0", ramp, 0, 1},
        {"coloured palette, colours used 256", coloured, 256, 3},
        {"inverted grey palette, colours used 256", inverted_grey, 256, 1},
        {"16 colours, indices beyond them", sixteen, 16, 3},
        {"24 bits", {}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = make_bmp(w, h, c.palette, c.colours_used, c.palette.empty() ? colours : indices);
        write_file(dir / "in.bmp", file);
        const CommandResult pillow =
            run_command(reference_script() + " rgb " + (dir / "in.bmp") + " " + (dir / "pil.ppm"));
        ASSERT_EQ(0, pillow.status) << pillow.out;
        Netpbm expected;
        ASSERT_TRUE(parse_netpbm(read_file(dir / "pil.ppm"), &expected));
        ASSERT_EQ(size_t(3 * w * h), expected.pixels.size());

        const ReaderOutput ours = read_with_both(file);
        ASSERT_EQ(0, ours.status);
        ASSERT_EQ(c.channels, ours.channels);
        ASSERT_EQ(size_t(w) * h * c.channels, ours.samples.size());
        size_t differ = 0;
        for (size_t p = 0; p < size_t(w) * h; ++p)
            for (size_t k = 0; k < 3; ++k)
                differ += ours.samples[p * c.channels + (c.channels == 3 ? k : 0)] != expected.pixels[3 * p + k];
        EXPECT_EQ(0u, differ) << "of " << 3 * w * h << " samples";
    }
}

// PNM files against netpbm (pamtopam): a comment may stand right after a token of
// the header ("P5#c", "64#c", "255#c" followed by the line end) or of a plain raster;
// a sample above the maximum value, raw or plain, is refused (202) where netpbm
// refuses it ("exceeds the image maxval").
TEST(PnmReaderTest, HeadersAndSamplesReadAsNetpbmReadsThem)
{
    if (!have_tool("pamtopam")) GTEST_SKIP() << "netpbm missing";
    ScratchDir dir;
    Bytes grey;
    for (int i = 0; i < 64 * 3; ++i) grey.push_back(uint8_t(i * 37));
    auto raw = [](const std::string& head, const Bytes& samples) {
        Bytes f = text(head);
        f.insert(f.end(), samples.begin(), samples.end());
        return f;
    };
    std::string long_number(100000, '7');
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"comments between and right after the tokens", raw("P5#c\n64#c\n3#c\n255#c\n", grey)},
        {"a comment closed by CR before the raster", raw("P5 64 3 255#c\r", grey)},
        {"comments in a plain raster", text("P2\n3 1\n255\n12#x\n200 #y\n7\n")},
        {"comment right after the magic of a plain colour file", text("P3#c\n1 1\n255\n10 20 30\n")},
        {"maximum value 1 holding 0 and 1", raw("P5\n4 1\n1\n", Bytes{0, 1, 1, 0})},
        {"maximum value 1 holding 255", raw("P5\n4 1\n1\n", Bytes{255, 255, 0, 1})},
        {"maximum value 100 holding 101", raw("P5\n2 1\n100\n", Bytes{100, 101})},
        {"two-byte samples above the maximum value 1000", raw("P5\n2 1\n1000\n", Bytes{0x03, 0xE8, 0x03, 0xE9})},
        {"plain grey of maximum value 3 holding 200", text("P2\n2 1\n3\n200 1\n")},
        {"plain colour holding 300", text("P3\n1 1\n255\n300 1 2\n")},
        {"a sample of 100,000 digits", text("P2\n2 1\n255\n1 " + long_number + "\n")},
        {"a sample of 2^32", text("P2\n2 1\n255\n1 4294967296\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.pnm", c.file);
        const CommandResult netpbm = run_command("pamtopam < " + (dir / "in.pnm") + " > " + (dir / "out.pam"));
        const ReaderOutput ours = read_with_both(c.file);
        if (netpbm.status != 0) {
            EXPECT_EQ(::QX_J2K_E_BAD_FILE, ours.status) << netpbm.out;
            continue;
        }
        Pam expected;
        ASSERT_TRUE(parse_pam(read_file(dir / "out.pam"), &expected));
        ASSERT_EQ(0, ours.status);
        EXPECT_EQ(expected.width, ours.width);
        EXPECT_EQ(expected.height, ours.height);
        EXPECT_EQ(expected.depth, ours.channels);
        EXPECT_TRUE(expected.samples == ours.samples);
    }
}

// A JPEG frame header whose sample precision the frame cannot have (16 bits in a
// baseline or extended frame) is refused with 802 by both readers, as djpeg
// refuses it; the same file with its true precision reads as djpeg reads it.
TEST(JpegReaderTest, PrecisionsAFrameCannotHaveAreRefused)
{
    if (!have_tool("djpeg")) GTEST_SKIP() << "djpeg missing";
    ScratchDir dir;
    const uint64_t h = 24, w = 40;
    Bytes pixels(3 * h * w);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 13) % 251);
    qx_j2k_t* j = nullptr;
    ASSERT_EQ(0, qx_j2k_create(&j));
    uint8_t* out = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(j, pixels.data(), h, w, 3, 24, 1));
    ASSERT_EQ(0, qx_j2k_get_output_image_type(j, ::QX_J2K_TYPE_JPEG, &out, &n));
    const Bytes baseline(out, out + n);
    qx_j2k_free(j, out);
    qx_j2k_destroy(j);
    size_t sof = 0;
    for (size_t i = 2; i + 1 < baseline.size() && !sof; ++i)
        if (baseline[i] == 0xFF && baseline[i + 1] == 0xC0) sof = i;
    ASSERT_NE(0u, sof);
    ASSERT_EQ(8, baseline[sof + 4]);
    auto patched = [&](uint8_t marker, uint8_t precision) {
        Bytes f = baseline;
        f[sof + 1] = marker;
        f[sof + 4] = precision;
        return f;
    };
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"baseline, 8 bits", baseline},
        {"extended, 8 bits", patched(0xC1, 8)},
        {"baseline claiming 16 bits", patched(0xC0, 16)},
        {"extended claiming 16 bits", patched(0xC1, 16)},
        {"progressive claiming 16 bits", patched(0xC2, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.jpg", c.file);
        const CommandResult djpeg = run_command("djpeg -pnm -outfile " + (dir / "out.ppm") + " " + (dir / "in.jpg"));
        const ReaderOutput ours = read_with_both(c.file);
        if (djpeg.status != 0) {
            EXPECT_EQ(::QX_J2K_E_JPEG_HEADER, ours.status) << djpeg.out;
            continue;
        }
        Netpbm expected;
        ASSERT_TRUE(parse_netpbm(read_file(dir / "out.ppm"), &expected));
        ASSERT_EQ(0, ours.status);
        ASSERT_EQ(3u, ours.channels);
        ASSERT_EQ(expected.pixels.size(), ours.samples.size());
        int worst = 0;
        for (size_t i = 0; i < ours.samples.size(); ++i)
            worst = std::max(worst, std::abs(int(ours.samples[i]) - int(expected.pixels[i])));
        EXPECT_LE(worst, 1);
    }
}

// PGX images written as PNM: netpbm reads what is written (up to 16 bits, a
// maximum value of at most 65535); samples of 17 to 32 bits, whose maximum value
// no PNM can hold, are refused with 201 by both interfaces.
TEST(PnmWriterTest, DepthsBeyondSixteenBitsAreRefused)
{
    if (!have_tool("pamtopam")) GTEST_SKIP() << "netpbm missing";
    ScratchDir dir;
    const uint64_t h = 5, w = 7;
    for (uint32_t depth : {8u, 12u, 16u, 17u, 24u, 32u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const uint32_t bytes = depth <= 8 ? 1 : depth <= 16 ? 2 : 4;
        Bytes pgx = text("PG LM +" + std::to_string(depth) + " " + std::to_string(w) + " " + std::to_string(h) + "\n");
        std::vector<uint32_t> values;
        for (uint64_t i = 0; i < h * w; ++i) {
            const uint64_t limit = (uint64_t(1) << depth) - 1;
            const uint32_t v = uint32_t(i * limit / (h * w - 1));
            values.push_back(v);
            for (uint32_t b = 0; b < bytes; ++b) pgx.push_back(uint8_t(v >> (8 * b)));
        }
        const int want = depth > 16 ? ::QX_J2K_E_UNSUPPORTED_IMAGE : 0;

        qx_j2k_t* j = nullptr;
        ASSERT_EQ(0, qx_j2k_create(&j));
        ASSERT_EQ(0, qx_j2k_set_input_image(j, pgx.data(), pgx.size()));
        uint8_t* out = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(want, qx_j2k_get_output_image_type(j, ::QX_J2K_TYPE_PNM, &out, &n));
        const Bytes pnm = out ? Bytes(out, out + n) : Bytes();
        if (out) qx_j2k_free(j, out);
        qx_j2k_destroy(j);

        qxicj2k_t* q = qxicj2k_create();
        ASSERT_TRUE(q != nullptr);
        ASSERT_EQ(0, qxicj2k_read_image(q, pgx.data(), pgx.size()));
        uint8_t* qout = nullptr;
        uint64_t qn = 0;
        EXPECT_EQ(want, qxicj2k_write_image(q, "ppm", &qout, &qn));
        EXPECT_TRUE(Bytes(qout, qout + qn) == pnm);
        qxicj2k_free(qout);
        qxicj2k_destroy(q);
        if (want) continue;

        write_file(dir / "out.pnm", pnm);
        ASSERT_EQ(0, run_command("pamtopam < " + (dir / "out.pnm") + " > " + (dir / "out.pam")).status);
        Pam read;
        ASSERT_TRUE(parse_pam(read_file(dir / "out.pam"), &read));
        EXPECT_EQ((uint64_t(1) << depth) - 1, read.maxval);
        EXPECT_TRUE(read.samples == values);
    }
    // netpbm itself refuses the maximum value such a file would carry.
    write_file(dir / "deep.pgm", text("P2\n1 1\n4294967295\n7\n"));
    EXPECT_NE(0, run_command("pamtopam < " + (dir / "deep.pgm") + " > /dev/null").status);
}
