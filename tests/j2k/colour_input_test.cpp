// Colour descriptions of JP2 inputs: palettes whose columns are deeper than 8 bits
// (against OpenJPEG's opj_decompress and the table itself), restricted ICC
// profiles converted to sRGB (against Little CMS through PIL's ImageCms), and
// profiles whose colorants no colour space has, which leave the samples as coded
// (against opj_decompress).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "InterfaceTestUtil.h"
#include "qxic.h"

using namespace fmt_test;

namespace {

// Builds the shell command that runs a Python helper from the test folder; LUMIVEX_SOURCE_DIR is
// joined by literal concatenation, so it must be defined as a string literal at compile time.
std::string script(const char* name)
{
    return std::string("/usr/bin/python3 ") + LUMIVEX_SOURCE_DIR "/tests/j2k/" + name;
}

// Output of raw_of: status of the call, the bytes copied out of the library buffer, channel count
// and total bits per pixel.
struct Raw {
    int status = -1;
    Bytes bytes;
    uint64_t channels = 0, bits = 0;
};

// Asks for raw output with the last flag 0; the tests below compare it with planes laid one after
// another, so samples come plane by plane, not interleaved. The buffer is freed even when the
// status fails, but copied only on success.
Raw raw_of(qx_j2k_t* h)
{
    Raw r;
    uint8_t* buffer = nullptr;
    uint64_t length = 0, height = 0, width = 0;
    r.status = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &r.channels, &r.bits, 0);
    if (r.status == 0 && buffer) r.bytes.assign(buffer, buffer + length);
    if (buffer) qx_j2k_free(h, buffer);
    return r;
}

// Big-endian, as JP2 box fields are: 0x0000001C gives 00 00 00 1C.
void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// Low 16 bits, big-endian: 200 gives 00 C8.
void put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// Appends a JP2 box whose length counts its own 8-byte header: a 14-byte ihdr gets length 22.
void box(Bytes& out, const char* type, const Bytes& contents)
{
    put32(out, uint32_t(8 + contents.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), contents.begin(), contents.end());
}

TEST(ColourInput, PaletteColumnsDeeperThanEightBitsKeepTheirDepth)
{
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    const int rows = 24, columns = 40, entries = 200;
    Bytes index(size_t(rows * columns));
    // Index values run 0..210; at i = 40 (row 1, column 0) it is (280 + 3) % 211 = 72.
    for (size_t i = 0; i < index.size(); ++i) index[i] = uint8_t((i * 7 + i / columns * 3) % 211);  // 200..210 clamp
    std::string pgm = "P5\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    pgm.append(index.begin(), index.end());
    write_file(dir / "index.pgm", reinterpret_cast<const uint8_t*>(pgm.data()), pgm.size());
    ASSERT_EQ(
        0, run_command("opj_compress -n 3 -i '" + (dir / "index.pgm") + "' -o '" + (dir / "index.j2k") + "'").status);
    const Bytes cs = read_file(dir / "index.j2k");

    // Columns of 12, 16 and 5 bits.
    const int depth[3] = {12, 16, 5};
    // Column values already fit their depths: for k = 199, column 0 gives 3987 (12 bits), column 1
    // gives 65535 − 59700 = 5835 and column 2 gives 7.
    auto entry = [](int column, uint32_t k) -> uint32_t {
        if (column == 0) return (k * 20 + 7) & 0xFFF;
        if (column == 1) return (65535 - k * 300) & 0xFFFF;
        return k % 32;
    };
    // Signature box, then ftyp with brand 'jp2 ', minor version 0 and one compatible brand 'jp2 '.
    Bytes header, pclr, cmap, jp2;
    box(jp2, "jP  ", Bytes{0x0D, 0x0A, 0x87, 0x0A});
    Bytes ftyp;
    ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
    put32(ftyp, 0);
    ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
    box(jp2, "ftyp", ftyp);
    Bytes ihdr;
    // Height, width and one component, then bit depth stored minus one (7 means 8 bits),
    // compression type 7 and two zero flags.
    put32(ihdr, rows), put32(ihdr, columns), put16(ihdr, 1);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    box(header, "ihdr", ihdr);
    // Enumerated method (1), then colour space 16, sRGB, for the three palette columns.
    box(header, "colr", Bytes{1, 0, 0, 0, 0, 0, 16});
    // Entry count (16 bits), column count, each column's depth minus one, then each entry's three
    // values, two bytes big-endian for columns deeper than 8 bits, one byte otherwise.
    put16(pclr, entries);
    pclr.push_back(3);
    for (int d : depth) pclr.push_back(uint8_t(d - 1));
    for (uint32_t k = 0; k < uint32_t(entries); ++k)
        for (int c = 0; c < 3; ++c) {
            if (depth[c] > 8)
                put16(pclr, entry(c, k));
            else
                pclr.push_back(uint8_t(entry(c, k)));
        }
    box(header, "pclr", pclr);
    // Each channel takes component 0 through the palette (type 1), column c.
    for (int c = 0; c < 3; ++c) cmap.insert(cmap.end(), {0, 0, 1, uint8_t(c)});
    box(header, "cmap", cmap);
    box(jp2, "jp2h", header);
    box(jp2, "jp2c", cs);
    write_file(dir / "palette.jp2", jp2);

    Handle h;
    ASSERT_EQ(0, qx_j2k_set_input_image(h, jp2.data(), jp2.size()));
    const Raw raw = raw_of(h);
    ASSERT_EQ(0, raw.status);
    ASSERT_EQ(3u, raw.channels);
    // The palette's depths add up: 12 + 16 + 5 = 33.
    EXPECT_EQ(12u + 16u + 5u, raw.bits);
    // The 12- and 16-bit columns take two bytes per sample, the 5-bit one a single byte.
    ASSERT_EQ(index.size() * (2 + 2 + 1), raw.bytes.size());

    // opj_decompress writes one PGX per channel, read back below as ref_0.pgx, ref_1.pgx and
    // ref_2.pgx.
    ASSERT_EQ(0,
              run_command("opj_decompress -i '" + (dir / "palette.jp2") + "' -o '" + (dir / "ref.pgx") + "' >/dev/null")
                  .status);
    // Walks the planar output across all three channels without reset: first 960 two-byte samples,
    // then 960 more, then 960 single bytes.
    size_t at = 0;
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        int ref_depth = 0;
        const std::vector<int32_t> ref =
            read_pgx_values(read_file(dir / ("ref_" + std::to_string(c) + ".pgx")), &ref_depth);
        EXPECT_EQ(depth[c], ref_depth);
        ASSERT_EQ(index.size(), ref.size());
        const int bytes = depth[c] > 8 ? 2 : 1;
        for (size_t i = 0; i < index.size(); ++i, at += size_t(bytes)) {
            // Our two-byte samples are least significant byte first.
            const uint32_t ours = bytes == 2 ? uint32_t(raw.bytes[at] | raw.bytes[at + 1] << 8) : raw.bytes[at];
            // Indices past the last entry take entry 199, as the table holds only 200 entries.
            const uint32_t k = std::min<uint32_t>(index[i], entries - 1);
            ASSERT_EQ(entry(c, k), ours) << "sample " << i;
            ASSERT_EQ(uint32_t(ref[i]), ours) << "sample " << i;
        }
    }
}

// A lossless JP2 of the interleaved samples carrying the profile, through our encoder.
Bytes jp2_with_profile(const Bytes& rgb, uint64_t rows, uint64_t columns, const Bytes& profile)
{
    // Interleaved 8-bit RGB in, ratio 0 and the profile attached; any failing step leaves the
    // result empty, which the caller asserts against.
    Handle h;
    Bytes jp2;
    uint8_t* out = nullptr;
    uint64_t n = 0;
    if (qx_j2k_set_input_image_raw(h, rgb.data(), rows, columns, 3, 24, 1) == 0 &&
        qx_j2k_set_output_j2k_ratio(h, 0) == 0 && qx_j2k_set_output_j2k_xform(h, 1, 3) == 0 &&
        qx_j2k_set_output_jp2_restricted_ICCProfile(h, profile.data(), profile.size()) == 0 &&
        qx_j2k_get_output_image_type(h, ::QX_J2K_TYPE_JP2, &out, &n) == 0)
        jp2.assign(out, out + n);
    if (out) qx_j2k_free(h, out);
    return jp2;
}

TEST(ColourInput, RestrictedIccProfileGivesSrgbSamplesAsLittleCmsDoes)
{
    if (run_command("/usr/bin/python3 -c 'from PIL import ImageCms'").status != 0) GTEST_SKIP() << "PIL missing";
    ScratchDir dir;
    const uint64_t rows = 30, columns = 52;
    // Three distinct planes from seeds 1, 2 and 3.
    Bytes planes[3] = {make_plane(rows, columns, 8, 1), make_plane(rows, columns, 8, 2),
                       make_plane(rows, columns, 8, 3)};
    Bytes rgb;
    // Interleaved copy for the encoder and the Python reference.
    for (size_t i = 0; i < planes[0].size(); ++i)
        for (auto& p : planes) rgb.push_back(p[i]);
    write_file(dir / "in.rgb", rgb);
    Bytes original;
    // Plane-after-plane copy, the layout raw_of returns.
    for (auto& p : planes) original.insert(original.end(), p.begin(), p.end());

    // sRGB primaries with gamma 2.2 curves, a scanner's wide primaries with gamma 1.8
    // curves, and sRGB primaries left unadapted (summing to D65, not D50): Little CMS
    // applies each as given, and so do we.
    Bytes profile, jp2;
    // For each kind the script writes the profile and converts in.rgb with Little CMS; srgb.raw is
    // compared index by index with raw_of's bytes, so it must share their layout.
    for (const char* kind : {"wide", "d65", "srgb"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(0, run_command(script("colour_reference.py") + " profile '" + (dir / "p.icc") + "' " + kind).status);
        profile = read_file(dir / "p.icc");
        const CommandResult ref =
            run_command(script("colour_reference.py") + " transform '" + (dir / "p.icc") + "' '" + (dir / "in.rgb") +
                        "' " + std::to_string(columns) + " " + std::to_string(rows) + " '" + (dir / "srgb.raw") + "'");
        ASSERT_EQ(0, ref.status) << ref.out;
        const Bytes expect = read_file(dir / "srgb.raw");
        jp2 = jp2_with_profile(rgb, rows, columns, profile);
        ASSERT_FALSE(jp2.empty());
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, jp2.data(), jp2.size()));
        const Raw converted = raw_of(h);
        ASSERT_EQ(0, converted.status);
        ASSERT_EQ(expect.size(), converted.bytes.size());
        int worst = 0;
        for (size_t i = 0; i < expect.size(); ++i)
            worst = std::max(worst, std::abs(int(expect[i]) - int(converted.bytes[i])));
        // Rounding differences of up to 2 levels are allowed.
        EXPECT_LE(worst, 2);
        // The conversion must change the samples, or the comparison above would pass for an
        // unapplied profile.
        EXPECT_NE(original, converted.bytes);
        // 99 shows whether the getter wrote anything.
        uint32_t decoder_status = 99;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_decoder_status(h, &decoder_status));
        EXPECT_EQ(0u, decoder_status);

        // The colour-profile option keeps the coded samples.
        ASSERT_EQ(0, qx_j2k_set_input_jp2_color_profile_option(h, 1));
        // The same handle, read again after the option is set, gives the samples as encoded.
        EXPECT_EQ(original, raw_of(h).bytes);
    }

    // A JP2 coded again from it carries the profile and the coded samples, not
    // samples converted once already.
    Handle k;
    // Re-encodes the JP2 and profile left by the last kind, "srgb".
    ASSERT_EQ(0, qx_j2k_set_input_image(k, jp2.data(), jp2.size()));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(k, 2));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(k, 0));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(k, 1, 3));
    uint8_t* again = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(0, qx_j2k_get_output_image_type(k, ::QX_J2K_TYPE_JP2, &again, &n));
    Handle back;
    ASSERT_EQ(0, qx_j2k_set_input_image(back, again, n));
    qx_j2k_free(k, again);
    uint8_t* icc = nullptr;
    uint64_t icc_length = 0;
    // The profile must come back byte for byte.
    ASSERT_EQ(0, qx_j2k_get_input_jp2_restricted_ICCProfile(back, &icc, &icc_length));
    EXPECT_EQ(profile, Bytes(icc, icc + icc_length));
    qx_j2k_free(back, icc);
    ASSERT_EQ(0, qx_j2k_set_input_jp2_color_profile_option(back, 1));
    // Equal to the original only if the samples were not converted before re-encoding.
    EXPECT_EQ(original, raw_of(back).bytes);
}

// Profiles whose colorants describe no colour space (a scanner profile of gamma 1.8
// whose colorants are zeros and -0.5 or -32768, a blue of negative luminance,
// colorants summing to twice the white) and colorants in tags of another type than
// 'XYZ ' are not applied: through qx_j2k and qxic_decode the samples come as coded,
// as opj_decompress gives the bare codestream, and the decoder status says so (bit
// 2). For the tags of another type opj_decompress (Little CMS) gives the JP2 itself
// as coded too; the impossible colorants it applies, painting the picture.
TEST(ColourInput, ImpossibleColorantsLeaveTheSamplesAsCoded)
{
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    if (run_command("/usr/bin/python3 -c 'from PIL import ImageCms'").status != 0) GTEST_SKIP() << "PIL missing";
    ScratchDir dir;
    const uint64_t rows = 23, columns = 37;
    const size_t n = size_t(rows * columns);
    Bytes planes[3] = {make_plane(rows, columns, 8, 4), make_plane(rows, columns, 8, 5),
                       make_plane(rows, columns, 8, 6)};
    // Interleaved PPM of seeds 4, 5 and 6, coded by OpenJPEG so that our colr box can wrap its
    // codestream.
    std::string ppm = "P6\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    for (size_t i = 0; i < n; ++i)
        for (auto& p : planes) ppm.push_back(char(p[i]));
    write_file(dir / "in.ppm", reinterpret_cast<const uint8_t*>(ppm.data()), ppm.size());
    ASSERT_EQ(
        0,
        run_command("opj_compress -n 3 -i '" + (dir / "in.ppm") + "' -o '" + (dir / "in.j2k") + "' >/dev/null").status);
    const Bytes codestream = read_file(dir / "in.j2k");
    // Interleaved samples of a file as opj_decompress gives them (the end of its PPM).
    auto openjpeg = [&](const std::string& file) {
        const std::string out = dir / "out.ppm";
        std::remove(out.c_str());
        if (run_command("opj_decompress -i '" + file + "' -o '" + out + "' >/dev/null 2>&1").status != 0)
            return Bytes{};
        const Bytes b = read_file(out);
        return b.size() < 3 * n ? Bytes{} : Bytes(b.end() - long(3 * n), b.end());
    };
    const Bytes coded = openjpeg(dir / "in.j2k");
    ASSERT_EQ(3 * n, coded.size());
    Bytes coded_planes;
    // Planar copy, for comparison with raw_of.
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < n; ++i) coded_planes.push_back(coded[3 * i + size_t(c)]);

    for (const char* kind : {"scanner", "scanner_min", "negative_y", "far_white", "wrong_type"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(0, run_command(script("colour_reference.py") + " profile '" + (dir / "p.icc") + "' " + kind).status);
        const Bytes profile = read_file(dir / "p.icc");
        // colr with method 2 (restricted ICC), then two zero bytes before the profile itself.
        Bytes jp2, header, ihdr, colr = {2, 0, 0};
        box(jp2, "jP  ", Bytes{0x0D, 0x0A, 0x87, 0x0A});
        box(jp2, "ftyp", Bytes{'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
        // Three 8-bit components this time.
        put32(ihdr, uint32_t(rows)), put32(ihdr, uint32_t(columns)), put16(ihdr, 3);
        ihdr.insert(ihdr.end(), {7, 7, 0, 0});
        box(header, "ihdr", ihdr);
        colr.insert(colr.end(), profile.begin(), profile.end());
        box(header, "colr", colr);
        box(jp2, "jp2h", header);
        box(jp2, "jp2c", codestream);
        write_file(dir / "in.jp2", jp2);

        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, jp2.data(), jp2.size()));
        const Raw raw = raw_of(h);
        ASSERT_EQ(0, raw.status);
        EXPECT_TRUE(raw.bytes == coded_planes);
        uint32_t decoder_status = 99;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_decoder_status(h, &decoder_status));
        // 4 is bit 2 alone, so no other status bit may be set.
        EXPECT_EQ(4u, decoder_status);

        qxic_t* ctx = qxic_create();
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(0, qxic_read_image(ctx, jp2.data(), jp2.size()));
        // 24 is three 8-bit channels.
        EXPECT_EQ(24, qxic_get_bpp(ctx));
        EXPECT_EQ(0, qxic_decode(ctx));
        unsigned char* out = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(0, qxic_write_image(ctx, "raw", &out, &size));
        // qxic's raw output is interleaved, so it is compared with coded rather than coded_planes.
        EXPECT_TRUE(Bytes(out, out + size) == coded);
        qxic_free(out);
        qxic_destroy(ctx);

        // Only for tags of the wrong type does opj_decompress also leave the JP2 as coded; the
        // other kinds it converts.
        if (std::string(kind) == "wrong_type") { EXPECT_TRUE(openjpeg(dir / "in.jp2") == coded); }
    }
}

}  // namespace
