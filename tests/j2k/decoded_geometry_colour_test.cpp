// Decoding of files as other encoders write them, against opj_decompress (and
// grk_compress as a second encoder): subsampled components on an image origin
// that is not a multiple of the subsampling, 32 decomposition levels, sYCC and
// e-sYCC files with subsampled chroma, JP2 channel definitions (colour order,
// opacity, palettes), declared sizes the data cannot hold, and ICC profiles the
// library cannot use. Every file is made in the test.
#include "qx_j2k.h"

#include <gtest/gtest.h>

#include <lodepng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "InterfaceTestUtil.h"

using namespace fmt_test;

namespace {

bool have_openjpeg() { return have_tool("opj_compress") && have_tool("opj_decompress"); }

void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
Bytes box(const char* type, const Bytes& contents)
{
    Bytes b;
    put32(b, static_cast<uint32_t>(8 + contents.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), contents.begin(), contents.end());
    return b;
}

// A JP2 file around the codestream: signature, file type, a header with the image
// header (8-bit unsigned components), the colour box and the extra header boxes.
Bytes make_jp2(const Bytes& codestream, uint32_t width, uint32_t height, uint16_t components, const Bytes& colr,
               const Bytes& extra = {})
{
    Bytes ihdr;
    put32(ihdr, height);
    put32(ihdr, width);
    put16(ihdr, components);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    Bytes header = box("ihdr", ihdr);
    Bytes c = box("colr", colr);
    header.insert(header.end(), c.begin(), c.end());
    header.insert(header.end(), extra.begin(), extra.end());
    Bytes file = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    Bytes ftyp = box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
    Bytes jp2h = box("jp2h", header);
    Bytes jp2c = box("jp2c", codestream);
    for (const Bytes* b : {&ftyp, &jp2h, &jp2c}) file.insert(file.end(), b->begin(), b->end());
    return file;
}

Bytes enum_colr(uint32_t space)
{
    Bytes b = {1, 0, 0};
    put32(b, space);
    return b;
}

// Channel definitions: (channel, type, association) triples.
Bytes cdef(const std::vector<std::array<uint16_t, 3>>& defs)
{
    Bytes b;
    put16(b, static_cast<uint32_t>(defs.size()));
    for (const auto& d : defs)
        for (uint16_t v : d) put16(b, v);
    return box("cdef", b);
}

// Planar 8-bit samples of each component, as many as opj_compress -F reads for
// it ((w x h) / (dx x dy)): a gradient with some structure.
struct Component {
    uint32_t dx, dy;
};
Bytes raw_planes(uint32_t w, uint32_t h, const std::vector<Component>& comps)
{
    Bytes b;
    int seed = 0;
    for (const Component& c : comps) {
        const uint32_t cw = std::max<uint32_t>(1, w / c.dx);
        const uint32_t n = (w * h) / (c.dx * c.dy);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t x = i % cw, y = i / cw;
            b.push_back(static_cast<uint8_t>((x * 11 + y * 7 + seed * 50 + (x * y) % 13) & 0xFF));
        }
        ++seed;
    }
    return b;
}

// opj_compress of raw planes; the image offset is given with -d (the samples are
// those of the component grids, which opj_compress takes as they are).
Bytes opj_from_raw(const ScratchDir& dir, uint32_t w, uint32_t h, const std::vector<Component>& comps,
                   const std::string& options, const std::string& ext, uint32_t x0 = 0, uint32_t y0 = 0)
{
    std::string spec = std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(comps.size()) + ",8,u@";
    for (size_t i = 0; i < comps.size(); ++i)
        spec += (i ? ":" : "") + std::to_string(comps[i].dx) + "x" + std::to_string(comps[i].dy);
    write_file(dir / "in.raw", raw_planes(w, h, comps));
    std::string offset = x0 || y0 ? " -d " + std::to_string(x0) + "," + std::to_string(y0) : "";
    CommandResult r = run_command("opj_compress -i '" + (dir / "in.raw") + "' -F " + spec + " -o '" +
                                  (dir / ("out" + ext)) + "'" + offset + " " + options);
    if (r.status != 0) ADD_FAILURE() << r.out;
    return read_file(dir / ("out" + ext));
}

// opj_decompress of the file into planar 8-bit samples (raw output), each plane of
// width x height (with -upsample for subsampled files).
struct Planes {
    uint64_t width = 0, height = 0;
    std::vector<Bytes> planes;
};
Planes opj_planes(const ScratchDir& dir, const Bytes& file, const std::string& ext, uint64_t width, uint64_t height,
                  size_t count, const std::string& options = "-upsample")
{
    write_file(dir / ("ref" + ext), file);
    CommandResult r =
        run_command("opj_decompress -i '" + (dir / ("ref" + ext)) + "' -o '" + (dir / "ref.raw") + "' " + options);
    Planes p;
    if (r.status != 0) {
        ADD_FAILURE() << r.out;
        return p;
    }
    Bytes all = read_file(dir / "ref.raw");
    if (all.size() != width * height * count) {
        ADD_FAILURE() << "opj_decompress wrote " << all.size() << " bytes, expected " << width * height * count;
        return p;
    }
    p.width = width, p.height = height;
    for (size_t c = 0; c < count; ++c)
        p.planes.emplace_back(all.begin() + static_cast<long>(c * width * height),
                              all.begin() + static_cast<long>((c + 1) * width * height));
    return p;
}

// Our raw interleaved output, split into planes.
Planes our_planes(const Bytes& file, int* status, const std::function<void(qx_j2k_t*)>& setup = nullptr,
                  uint32_t* decoder_status = nullptr, uint8_t interleaved = 1)
{
    Handle h;
    Planes p;
    *status = qx_j2k_set_input_image(h, file.data(), file.size());
    if (*status != 0) return p;
    if (setup) setup(h);
    uint8_t* buffer = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
    *status = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, interleaved);
    if (decoder_status) qx_j2k_get_input_j2k_decoder_status(h, decoder_status);
    if (*status != 0) return p;
    p.width = width, p.height = height;
    const size_t n = width * height;
    EXPECT_EQ(bpp, 8 * channels);
    EXPECT_EQ(length, n * channels);
    p.planes.assign(channels, Bytes(n));
    for (size_t i = 0; i < n && i * channels < length; ++i)
        for (size_t c = 0; c < channels; ++c)
            p.planes[c][i] = interleaved || channels == 1 ? buffer[i * channels + c] : buffer[c * n + i];
    qx_j2k_free(h, buffer);
    return p;
}

// Samples of a and b that differ by more than the tolerance, outside the first
// skip_x columns and skip_y rows (those that no sample of a subsampled component
// covers, which opj_decompress fills with 0 and we with the nearest sample).
std::string compare(const Planes& a, const Planes& b, int tolerance, uint64_t skip_x = 0, uint64_t skip_y = 0)
{
    if (a.width != b.width || a.height != b.height || a.planes.size() != b.planes.size())
        return "sizes differ: " + std::to_string(a.width) + "x" + std::to_string(a.height) + "x" +
               std::to_string(a.planes.size()) + " vs " + std::to_string(b.width) + "x" + std::to_string(b.height) +
               "x" + std::to_string(b.planes.size());
    size_t bad = 0;
    int most = 0;
    for (size_t c = 0; c < a.planes.size(); ++c)
        for (uint64_t y = skip_y; y < a.height; ++y)
            for (uint64_t x = skip_x; x < a.width; ++x) {
                const int d = std::abs(int(a.planes[c][y * a.width + x]) - int(b.planes[c][y * a.width + x]));
                if (d > tolerance) ++bad;
                most = std::max(most, d);
            }
    return bad ? std::to_string(bad) + " samples differ, by up to " + std::to_string(most) : "";
}

}  // namespace

// Components subsampled on an origin that is not a multiple of the subsampling hold
// ceil(X1/dx) - ceil(X0/dx) samples, one fewer than ceil(width/dx): the raw output
// reads only what the decoder wrote and places every sample where opj_decompress
// -upsample does (four components, so that OpenJPEG takes none of them as YCbCr).
TEST(DecodedGeometryTest, SubsampledComponentsOnAnOddOriginMatchOpjDecompress)
{
    if (!have_openjpeg()) GTEST_SKIP() << "OpenJPEG missing";
    struct Case {
        const char* name;
        uint32_t x0, y0, w, h;
        std::vector<Component> comps;
    } cases[] = {
        {"4:2:0, origin 1,1, odd size", 1, 1, 37, 29, {{1, 1}, {2, 2}, {2, 2}, {1, 1}}},
        {"4:2:0, origin 1,1, even size", 1, 1, 36, 28, {{1, 1}, {2, 2}, {2, 2}, {1, 1}}},
        {"4:2:0, origin 0, odd size", 0, 0, 37, 29, {{1, 1}, {2, 2}, {2, 2}, {1, 1}}},
        {"4:2:2, origin 3,0", 3, 0, 30, 20, {{1, 1}, {2, 1}, {2, 1}, {1, 1}}},
        {"dx 4, origin 3,2", 3, 2, 41, 23, {{1, 1}, {4, 4}, {4, 4}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Bytes file = opj_from_raw(dir, c.w, c.h, c.comps, "-n 3", ".j2k", c.x0, c.y0);
        ASSERT_FALSE(file.empty());
        const uint64_t W = c.w, H = c.h;  // component 0 is at full resolution
        int status = -1;
        Planes ours = our_planes(file, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(W, ours.width);
        EXPECT_EQ(H, ours.height);
        Planes theirs = opj_planes(dir, file, ".j2k", W, H, c.comps.size());
        // Columns and rows before the first whole cell of the coarsest component.
        uint32_t most_x = 1, most_y = 1;
        for (const Component& k : c.comps) most_x = std::max(most_x, k.dx), most_y = std::max(most_y, k.dy);
        const uint64_t skip_x = (c.x0 + most_x - 1) / most_x * most_x - c.x0;
        const uint64_t skip_y = (c.y0 + most_y - 1) / most_y * most_y - c.y0;
        EXPECT_EQ("", compare(ours, theirs, 0, skip_x, skip_y));
    }
}

// A subsampled component chosen alone (colour level 2 of two components keeps the
// first) comes out at its own size, as opj_decompress writes it.
TEST(DecodedGeometryTest, SubsampledComponentChosenAlone)
{
    if (!have_openjpeg()) GTEST_SKIP() << "OpenJPEG missing";
    ScratchDir dir;
    const std::vector<Component> comps = {{4, 4}, {1, 1}};
    Bytes file = opj_from_raw(dir, 41, 23, comps, "-n 2", ".j2k", 3, 2);
    ASSERT_FALSE(file.empty());
    int status = -1;
    Planes ours = our_planes(
        file, &status, [](qx_j2k_t* h) { ASSERT_EQ(0, qx_j2k_set_input_j2k_color_level(h, 2, -1)); }, nullptr, 0);
    ASSERT_EQ(0, status);
    // Component 0: ceil(44 / 4) - ceil(3 / 4) = 10 columns, ceil(25 / 4) - 1 = 6 rows.
    write_file(dir / "ref.j2k", file);
    ASSERT_EQ(0, run_command("opj_decompress -i '" + (dir / "ref.j2k") + "' -o '" + (dir / "ref.pgx") + "'").status);
    int depth = 0;
    std::vector<int32_t> ref = read_pgx_values(read_file(dir / "ref_0.pgx"), &depth);
    ASSERT_EQ(10u * 6u, ref.size());
    ASSERT_EQ(10u, ours.width);
    ASSERT_EQ(6u, ours.height);
    ASSERT_EQ(1u, ours.planes.size());
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_EQ(ref[i], ours.planes[0][i]) << i;
}

// 32 decomposition levels (33 resolutions, the most the standard allows), on images
// whose bands become 1 x 1: decoded as opj_decompress decodes them.
TEST(DecodedGeometryTest, ThirtyTwoDecompositionLevels)
{
    if (!have_openjpeg() || !have_tool("grk_compress")) GTEST_SKIP() << "OpenJPEG or Grok missing";
    struct Case {
        const char* name;
        uint16_t components;
        const char* options;
        int tolerance;
    } cases[] = {
        {"grey 5/3", 1, "-n 33", 0},
        {"rgb 9/7", 3, "-n 33 -I", 1},
        {"grey 5/3 on origin 5,3, tiles", 1, "-n 33 -d 5,3 -t 16,16", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<Component> comps(c.components, Component{1, 1});
        write_file(dir / "in.raw", raw_planes(23, 19, comps));
        // grk_compress reads the raw planes as opj_compress does.
        std::string spec = "23,19," + std::to_string(c.components) + ",8,u";
        CommandResult r = run_command("grk_compress -i '" + (dir / "in.raw") + "' -F " + spec + " -o '" +
                                      (dir / "out.j2k") + "' " + c.options);
        ASSERT_EQ(0, r.status) << r.out;
        Bytes file = read_file(dir / "out.j2k");
        int status = -1;
        Planes ours = our_planes(file, &status);
        ASSERT_EQ(0, status);
        Planes theirs = opj_planes(dir, file, ".j2k", ours.width, ours.height, c.components, "");
        EXPECT_EQ("", compare(ours, theirs, c.tolerance));
    }
}

// sYCC (enumerated colour space 18) files come back as RGB whatever the chroma
// subsampling, as from opj_decompress (which converts after upsampling); e-sYCC (24)
// likewise. The conversions round alike within 1.
TEST(DecodedColourTest, SyccWithSubsampledChromaComesBackAsRgb)
{
    if (!have_openjpeg()) GTEST_SKIP() << "OpenJPEG missing";
    struct Case {
        const char* name;
        uint32_t space, x0, y0, w, h;
        std::vector<Component> comps;
        const char* options;
    } cases[] = {
        {"sYCC 4:2:0", 18, 0, 0, 38, 30, {{1, 1}, {2, 2}, {2, 2}}, "-n 3"},
        {"sYCC 4:2:0 odd size", 18, 0, 0, 37, 29, {{1, 1}, {2, 2}, {2, 2}}, "-n 3"},
        {"sYCC 4:2:2", 18, 0, 0, 36, 20, {{1, 1}, {2, 1}, {2, 1}}, "-n 3"},
        {"sYCC 4:2:0 9/7", 18, 0, 0, 38, 30, {{1, 1}, {2, 2}, {2, 2}}, "-n 3 -I"},
        {"sYCC 4:2:0 origin 1,1", 18, 1, 1, 37, 29, {{1, 1}, {2, 2}, {2, 2}}, "-n 3"},
        {"sYCC 4:4:4", 18, 0, 0, 30, 20, {{1, 1}, {1, 1}, {1, 1}}, "-n 3 -mct 0"},
        {"e-sYCC 4:4:4", 24, 0, 0, 30, 20, {{1, 1}, {1, 1}, {1, 1}}, "-n 3 -mct 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Bytes codestream = opj_from_raw(dir, c.w, c.h, c.comps, c.options, ".j2k", c.x0, c.y0);
        ASSERT_FALSE(codestream.empty());
        Bytes file = make_jp2(codestream, c.w, c.h, 3, enum_colr(c.space));
        int status = -1;
        Planes ours = our_planes(file, &status);
        ASSERT_EQ(0, status);
        ASSERT_EQ(3u, ours.planes.size());
        Planes theirs = opj_planes(dir, file, ".jp2", c.w, c.h, 3, "");
        // OpenJPEG converts the column (row) before the first chroma cell with Cb = Cr = 0.
        EXPECT_EQ("", compare(ours, theirs, 1, c.x0 % 2, c.y0 % 2));
        // Not YCbCr: the chroma planes of the source are not what comes back.
        Planes as_coded = our_planes(codestream, &status);
        ASSERT_EQ(0, status);
        EXPECT_NE("", compare(ours, as_coded, 1));
    }
}

// JP2 channel definitions order the output channels: colour channel k at place
// k - 1, as opj_decompress gives them (its raw output keeps the opacity channel
// where the definitions' swaps leave it).
TEST(DecodedColourTest, ChannelDefinitionsOrderTheOutput)
{
    if (!have_openjpeg()) GTEST_SKIP() << "OpenJPEG missing";
    using Defs = std::vector<std::array<uint16_t, 3>>;
    struct Case {
        const char* name;
        uint16_t components;
        const char* options;
        Defs defs;
    } cases[] = {
        {"B, G, R with the colour transform", 3, "-n 3", {{0, 0, 3}, {1, 0, 2}, {2, 0, 1}}},
        {"B, G, R without it", 3, "-n 3 -mct 0", {{0, 0, 3}, {1, 0, 2}, {2, 0, 1}}},
        {"opacity first, then R, G, B", 4, "-n 3", {{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}},
        {"G, opacity, B, R", 4, "-n 3", {{0, 0, 2}, {1, 2, 0}, {2, 0, 3}, {3, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Bytes codestream =
            opj_from_raw(dir, 29, 21, std::vector<Component>(c.components, Component{1, 1}), c.options, ".j2k");
        ASSERT_FALSE(codestream.empty());
        Bytes file = make_jp2(codestream, 29, 21, c.components, enum_colr(16), cdef(c.defs));
        int status = -1;
        Planes ours = our_planes(file, &status);
        ASSERT_EQ(0, status);
        Planes theirs = opj_planes(dir, file, ".jp2", 29, 21, c.components, "");
        EXPECT_EQ("", compare(ours, theirs, 0));
        // The codestream order differs from it.
        Planes coded = our_planes(codestream, &status);
        EXPECT_NE("", compare(ours, coded, 0));
    }
}

// A palette whose columns hold B, G, R, with channel definitions naming them: the
// output is R, G, B as opj_decompress gives it.
TEST(DecodedColourTest, PaletteWithChannelDefinitions)
{
    if (!have_openjpeg()) GTEST_SKIP() << "OpenJPEG missing";
    ScratchDir dir;
    Bytes codestream = opj_from_raw(dir, 25, 17, {{1, 1}}, "-n 2", ".j2k");
    ASSERT_FALSE(codestream.empty());
    Bytes pclr;
    put16(pclr, 256);
    pclr.insert(pclr.end(), {3, 7, 7, 7});
    for (int i = 0; i < 256; ++i) pclr.insert(pclr.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    Bytes cmap;
    for (uint8_t k = 0; k < 3; ++k) cmap.insert(cmap.end(), {0, 0, 1, k});
    Bytes extra = box("pclr", pclr);
    Bytes m = box("cmap", cmap), d = cdef({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}});
    extra.insert(extra.end(), m.begin(), m.end());
    extra.insert(extra.end(), d.begin(), d.end());
    Bytes file = make_jp2(codestream, 25, 17, 1, enum_colr(16), extra);
    int status = -1;
    Planes ours = our_planes(file, &status);
    ASSERT_EQ(0, status);
    Planes theirs = opj_planes(dir, file, ".jp2", 25, 17, 3, "");
    EXPECT_EQ("", compare(ours, theirs, 0));
    ASSERT_EQ(3u, ours.planes.size());
    // Index i: B = i, G = 255 - i, R = 7i; channel 0 is red.
    EXPECT_EQ(uint8_t(ours.planes[2][5] * 7), ours.planes[0][5]);
}

// A PNG declaring more rows than its data can hold (65535 x 65535 in 67 bytes) is
// refused when it is decoded, before anything is allocated for its rows.
TEST(DecodedSizeTest, PngDeclaringMoreThanItsDataCanHoldIsRefused)
{
    // The PNG: IHDR of 65535 x 65535 RGB, a short IDAT, IEND.
    auto chunk = [](Bytes& png, const char* type, const Bytes& data) {
        put32(png, static_cast<uint32_t>(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        put32(png, lodepng_crc32(body.data(), body.size()));
    };
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, 65535);
    put32(ihdr, 65535);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", Bytes{0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    chunk(png, "IEND", {});
    Handle h;
    ASSERT_EQ(0, qx_j2k_set_input_image(h, png.data(), png.size()));  // the header reads
    uint8_t* out = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
    EXPECT_EQ(202, qx_j2k_get_output_image_raw(h, &out, &length, &height, &width, &channels, &bpp, 1));
    EXPECT_EQ(nullptr, out);
    // A PNG whose data can hold its rows still loads.
    unsigned char* small = nullptr;
    size_t small_size = 0;
    std::vector<unsigned char> pixels(64 * 48 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 37 % 251);
    ASSERT_EQ(0u, lodepng_encode24(&small, &small_size, pixels.data(), 64, 48));
    Bytes ok(small, small + small_size);
    std::free(small);
    Handle h2;
    ASSERT_EQ(0, qx_j2k_set_input_image(h2, ok.data(), ok.size()));
    EXPECT_EQ(0, qx_j2k_get_output_image_raw(h2, &out, &length, &height, &width, &channels, &bpp, 1));
    EXPECT_EQ(64u * 48u * 3u, length);
    qx_j2k_free(h2, out);
}

// ICC profiles the library cannot use (too short for a tag table, parametric tone
// curves, a missing colorant) leave the samples as coded, as the other decoders
// leave them, and the decoder status says so; a usable one is still applied.
TEST(DecodedColourTest, UnusableIccProfilesDecodeUnapplied)
{
    if (!have_openjpeg()) GTEST_SKIP() << "OpenJPEG missing";
    ScratchDir dir;
    Bytes codestream = opj_from_raw(dir, 27, 19, {{1, 1}, {1, 1}, {1, 1}}, "-n 3", ".j2k");
    ASSERT_FALSE(codestream.empty());
    // A matrix/TRC profile: header, tag table, tags (curves of one gamma value or
    // parametric curves, XYZ colorants).
    auto profile = [](bool parametric, bool blue_colorant) {
        struct Tag {
            const char* sig;
            Bytes data;
        };
        std::vector<Tag> tags;
        Bytes curve;
        if (parametric) {
            curve = {'p', 'a', 'r', 'a', 0, 0, 0, 0, 0, 0, 0, 0};
            put32(curve, 0x00023333);  // gamma 2.2
        } else {
            curve = {'c', 'u', 'r', 'v', 0, 0, 0, 0};
            put32(curve, 1);
            put16(curve, 563);  // gamma 2.2
            put16(curve, 0);
        }
        for (const char* s : {"rTRC", "gTRC", "bTRC"}) tags.push_back({s, curve});
        const int32_t xyz[3][3] = {{28578, 14581, 912}, {25241, 46972, 6392}, {9386, 3912, 46828}};
        for (int k = 0; k < (blue_colorant ? 3 : 2); ++k) {
            Bytes t = {'X', 'Y', 'Z', ' ', 0, 0, 0, 0};
            for (int v : xyz[k]) put32(t, static_cast<uint32_t>(v));
            tags.push_back({k == 0 ? "rXYZ" : k == 1 ? "gXYZ" : "bXYZ", t});
        }
        Bytes p(128, 0);
        put32(p, static_cast<uint32_t>(tags.size()));
        uint32_t at = static_cast<uint32_t>(132 + 12 * tags.size());
        Bytes data;
        for (const Tag& t : tags) {
            p.insert(p.end(), t.sig, t.sig + 4);
            put32(p, at + static_cast<uint32_t>(data.size()));
            put32(p, static_cast<uint32_t>(t.data.size()));
            data.insert(data.end(), t.data.begin(), t.data.end());
        }
        p.insert(p.end(), data.begin(), data.end());
        const uint32_t size = static_cast<uint32_t>(p.size());
        for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(size >> (24 - 8 * b));
        return p;
    };
    auto icc_colr = [](const Bytes& p) {
        Bytes b = {2, 0, 0};
        b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    Bytes short_profile(100, 0);
    short_profile[3] = 100;
    int status = -1;
    Planes coded = our_planes(codestream, &status);
    ASSERT_EQ(0, status);
    struct Case {
        const char* name;
        Bytes profile;
        bool applied;
    } cases[] = {
        {"shorter than a tag table", short_profile, false},
        {"parametric curves", profile(true, true), false},
        {"no blue colorant", profile(false, false), false},
        {"usable", profile(false, true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = make_jp2(codestream, 27, 19, 3, icc_colr(c.profile));
        uint32_t decoder_status = 99;
        Planes ours = our_planes(file, &status, nullptr, &decoder_status);
        ASSERT_EQ(0, status);
        if (c.applied) {
            EXPECT_EQ(0u, decoder_status);
            EXPECT_NE("", compare(ours, coded, 0));
        } else {
            EXPECT_EQ(4u, decoder_status);
            EXPECT_EQ("", compare(ours, coded, 0));
        }
    }
}
