// Palette images on their way into JP2 files: TIFF, BMP, PNG and colour-mapped TGA
// inputs (whose readers map every index through the colour map) and JP2 inputs
// that carry a palette ('pclr' and 'cmap' inside 'jp2h'). Every JP2 written must
// give the source's pixels to any reader: our own decoder, OpenJPEG's
// opj_decompress (against Pillow's reading of the source) and jpylyzer's
// validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "InterfaceTestUtil.h"
#include "ReaderTestUtil.h"

using namespace fmt_test;

namespace {

std::string palette_script()
{
    return std::string("/usr/bin/python3 ") + LUMIVEX_SOURCE_DIR "/tests/j2k/palette_reference.py";
}

bool have_pillow() { return run_command("/usr/bin/python3 -c 'import PIL'").status == 0; }

uint32_t be32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The boxes of a JP2 file as "type" for a top-level box and "jp2h/type" for a
// box of the header ("!" when the structure does not hold together).
std::vector<std::string> box_types(const Bytes& f)
{
    std::vector<std::string> types;
    std::function<void(size_t, size_t, const std::string&)> walk = [&](size_t at, size_t end,
                                                                       const std::string& prefix) {
        while (at < end) {
            if (at + 8 > end) {
                types.push_back("!");
                return;
            }
            uint64_t length = be32(f, at);
            const std::string type(f.begin() + long(at) + 4, f.begin() + long(at) + 8);
            if (length == 0) length = end - at;
            if (length < 8 || at + length > end) {
                types.push_back("!");
                return;
            }
            types.push_back(prefix + type);
            if (type == "jp2h") walk(at + 8, at + size_t(length), "jp2h/");
            at += size_t(length);
        }
    };
    walk(0, f.size(), "");
    return types;
}

// jpylyzer's isValid verdict of a JP2 file ("" when jpylyzer is missing).
std::string jpylyzer_verdict(const ScratchDir& dir, const Bytes& jp2)
{
    if (!have_tool("jpylyzer")) return "";
    write_file(dir / "check.jp2", jp2);
    const CommandResult r = run_command("jpylyzer '" + (dir / "check.jp2") + "'");
    const size_t at = r.out.find("<isValid");
    if (at == std::string::npos) return "no verdict";
    const size_t open = r.out.find('>', at), close = r.out.find('<', open);
    return r.out.substr(open + 1, close - open - 1);
}

// A picture as samples pixel by pixel (channels interleaved).
struct Picture {
    uint64_t width = 0, height = 0, channels = 0;
    std::vector<uint32_t> samples;
    bool operator==(const Picture& o) const
    {
        return width == o.width && height == o.height && channels == o.channels && samples == o.samples;
    }
};

bool picture_of_pnm(const Bytes& f, Picture* p)
{
    Netpbm n;
    if (!parse_netpbm(f, &n) || (n.magic != 5 && n.magic != 6) || n.maxval != 255) return false;
    p->width = n.width, p->height = n.height, p->channels = n.magic == 5 ? 1 : 3;
    if (n.pixels.size() != p->width * p->height * p->channels) return false;
    p->samples.assign(n.pixels.begin(), n.pixels.end());
    return true;
}

// The file through our decoder (format detected, interleaved raw samples).
Picture ours(const Bytes& file)
{
    const ReaderOutput r = read_with_qx_j2k(file);
    Picture p;
    EXPECT_EQ(0, r.status);
    p.width = r.width, p.height = r.height, p.channels = r.channels, p.samples = r.samples;
    return p;
}

// A JP2 file through opj_decompress; `warnings` receives what it said.
Picture openjpeg(const ScratchDir& dir, const Bytes& jp2, std::string* warnings = nullptr)
{
    write_file(dir / "opj.jp2", jp2);
    const CommandResult r = run_command("opj_decompress -i '" + (dir / "opj.jp2") + "' -o '" + (dir / "opj.pnm") + "'");
    Picture p;
    EXPECT_EQ(0, r.status) << r.out;
    if (warnings) *warnings = r.out;
    // One component gives a PGM, three a PPM, under the name asked for.
    EXPECT_TRUE(picture_of_pnm(read_file(dir / "opj.pnm"), &p)) << r.out;
    return p;
}

// The JP2 file a PDF page of ours holds (the image stream runs up to "\rendstream").
Bytes jp2_of_pdf(const Bytes& pdf)
{
    const std::string s(pdf.begin(), pdf.end());
    const size_t at = s.find(std::string("\0\0\0\x0CjP  ", 8));
    const size_t end = at == std::string::npos ? at : s.find("\rendstream", at);
    if (end == std::string::npos) return Bytes();
    return Bytes(pdf.begin() + long(at), pdf.begin() + long(end));
}

// Lossless coding options: every pass kept, reversible 5/3 wavelet.
void lossless(qx_j2k_t* h)
{
    ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 3));
}

}  // namespace

// A palette picture written as JP2 (and as a PDF page, which holds a JP2) gives the
// source's pixels, as Pillow reads them, to our decoder and to opj_decompress,
// whatever the palette: the readers map the indices, so the file holds the mapped
// samples and no palette box (a 'pclr' after them would map them a second time,
// and one outside 'jp2h' is misplaced). Each input through memory and through a
// file (a TIFF file's strips are read tile by tile while they are coded).
TEST(Jp2PaletteTest, ColourMappedInputsGiveTheirPixels)
{
    if (!have_pillow()) GTEST_SKIP() << "Pillow missing";
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    const char* formats[] = {"tiff", "bmp", "png", "tga"};
    const char* palettes[] = {"identity-grey", "scrambled-grey", "colour"};
    for (const char* format : formats)
        for (const char* palette : palettes) {
            const std::string source = dir / (std::string(palette) + "." + format);
            const CommandResult made =
                run_command(palette_script() + " make " + format + " " + palette + " '" + source + "'");
            ASSERT_EQ(0, made.status) << made.out;
            // A grey palette reads as one grey channel, except in a colour-mapped TGA,
            // which always reads as three.
            const bool rgb = std::string(palette) == "colour" || std::string(format) == "tga";
            const CommandResult read = run_command(palette_script() + " read '" + source + "' '" +
                                                   (dir / "pillow.pnm") + "' " + (rgb ? "RGB" : "L"));
            ASSERT_EQ(0, read.status) << read.out;
            Picture expected;
            ASSERT_TRUE(picture_of_pnm(read_file(dir / "pillow.pnm"), &expected));
            const Bytes file = read_file(source);
            for (bool from_file : {false, true})
                for (int32_t type : {int32_t(::QX_J2K_TYPE_JP2), int32_t(::QX_J2K_TYPE_PDF)}) {
                    SCOPED_TRACE(std::string(format) + ", " + palette + (from_file ? ", file" : ", memory") +
                                 (type == ::QX_J2K_TYPE_PDF ? ", PDF" : ", JP2"));
                    Handle h;
                    if (from_file) {
                        ASSERT_EQ(0, qx_j2k_set_input_image_file(h, source.c_str()));
                    } else {
                        ASSERT_EQ(0, qx_j2k_set_input_image(h, file.data(), file.size()));
                    }
                    lossless(h);
                    int status = -1;
                    Bytes out = output_of(h, type, &status);
                    ASSERT_EQ(0, status);
                    if (type == ::QX_J2K_TYPE_PDF) out = jp2_of_pdf(out);
                    ASSERT_FALSE(out.empty());
                    const std::vector<std::string> boxes = box_types(out);
                    EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "pclr"));
                    EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "jp2h/pclr"));
                    EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "!"));
                    EXPECT_TRUE(ours(out) == expected);
                    std::string warnings;
                    EXPECT_TRUE(openjpeg(dir, out, &warnings) == expected);
                    EXPECT_EQ(std::string::npos, warnings.find("misplaced")) << warnings;
                    const std::string verdict = jpylyzer_verdict(dir, out);
                    EXPECT_TRUE(verdict.empty() || verdict == "True") << verdict;
                }
        }
}

namespace {

void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void box(Bytes& out, const char* type, const Bytes& contents)
{
    put32(out, uint32_t(8 + contents.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), contents.begin(), contents.end());
}

// A JP2 file around a one-component codestream of indices: 'ihdr', 'colr' (sRGB),
// 'pclr' of 256 entries of three 8-bit columns and a 'cmap' that maps the
// component through the three columns, all inside 'jp2h'.
Bytes palette_jp2(const Bytes& codestream, uint32_t rows, uint32_t columns, uint32_t (*entry)(int, uint32_t))
{
    Bytes jp2, ftyp, header, ihdr, pclr, cmap;
    box(jp2, "jP  ", Bytes{0x0D, 0x0A, 0x87, 0x0A});
    ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
    put32(ftyp, 0);
    ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
    box(jp2, "ftyp", ftyp);
    put32(ihdr, rows), put32(ihdr, columns), put16(ihdr, 1);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    box(header, "ihdr", ihdr);
    box(header, "colr", Bytes{1, 0, 0, 0, 0, 0, 16});
    put16(pclr, 256);
    pclr.insert(pclr.end(), {3, 7, 7, 7});
    for (uint32_t k = 0; k < 256; ++k)
        for (int c = 0; c < 3; ++c) pclr.push_back(uint8_t(entry(c, k)));
    box(header, "pclr", pclr);
    for (uint8_t c = 0; c < 3; ++c) cmap.insert(cmap.end(), {0, 0, 1, c});
    box(header, "cmap", cmap);
    box(jp2, "jp2h", header);
    box(jp2, "jp2c", codestream);
    return jp2;
}

uint32_t colour_entry(int column, uint32_t k) { return column == 0 ? k : column == 1 ? (k * 7) % 256 : 255 - k; }

}  // namespace

// A JP2 input that carries its palette ('pclr' and 'cmap' inside 'jp2h') written
// as JP2 or as a PDF page: a file rewritten in the codestream domain (copied, or a
// layer selected) keeps the indices and carries both boxes inside 'jp2h' again; a
// file coded again holds the palette's colours and neither box. Every file gives
// the same pixels to our decoder and to opj_decompress (those of the palette
// applied to the source, or to its first layer when one layer is selected).
TEST(Jp2PaletteTest, JP2PalettesSurviveBeingWrittenAgain)
{
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    const uint32_t rows = 40, columns = 56;
    Bytes index(rows * columns);
    for (size_t i = 0; i < index.size(); ++i) index[i] = uint8_t((i * 2654435761u) >> 24);
    Bytes codestream;
    {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, index.data(), rows, columns, 1, 8, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, 2));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_layer_ratio(h, 0, 4));
        lossless(h);
        int status = -1;
        codestream = output_of(h, ::QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
    }
    const Bytes source = palette_jp2(codestream, rows, columns, colour_entry);
    Picture expected;
    expected.width = columns, expected.height = rows, expected.channels = 3;
    for (uint8_t k : index)
        for (int c = 0; c < 3; ++c) expected.samples.push_back(colour_entry(c, k));
    ASSERT_TRUE(openjpeg(dir, source) == expected);
    ASSERT_TRUE(ours(source) == expected);
    // The first layer alone, as opj_decompress applies the palette to it.
    write_file(dir / "source.jp2", source);
    ASSERT_EQ(
        0,
        run_command("opj_decompress -l 1 -i '" + (dir / "source.jp2") + "' -o '" + (dir / "layer.pnm") + "'").status);
    Picture first_layer;
    ASSERT_TRUE(picture_of_pnm(read_file(dir / "layer.pnm"), &first_layer));
    ASSERT_FALSE(first_layer == expected);

    struct Case {
        const char* name;
        int32_t type;
        bool one_layer, coded_again;
    } cases[] = {
        {"JP2 copied", ::QX_J2K_TYPE_JP2, false, false},
        {"JP2 of the first layer", ::QX_J2K_TYPE_JP2, true, false},
        {"PDF page", ::QX_J2K_TYPE_PDF, false, false},
        {"PDF page of the first layer", ::QX_J2K_TYPE_PDF, true, false},
        {"JP2 coded again", ::QX_J2K_TYPE_JP2, false, true},
        {"PDF page coded again", ::QX_J2K_TYPE_PDF, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, source.data(), source.size()));
        if (c.one_layer) { ASSERT_EQ(0, qx_j2k_set_input_j2k_quality_level(h, 2)); }
        if (c.coded_again) lossless(h);
        int status = -1;
        Bytes out = output_of(h, c.type, &status);
        ASSERT_EQ(0, status);
        if (c.type == ::QX_J2K_TYPE_PDF) out = jp2_of_pdf(out);
        const std::vector<std::string> boxes = box_types(out);
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "!"));
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "pclr"));
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "cmap"));
        EXPECT_EQ(c.coded_again ? 0 : 1, std::count(boxes.begin(), boxes.end(), "jp2h/pclr"));
        EXPECT_EQ(c.coded_again ? 0 : 1, std::count(boxes.begin(), boxes.end(), "jp2h/cmap"));
        const Picture& want = c.one_layer ? first_layer : expected;
        EXPECT_TRUE(ours(out) == want);
        EXPECT_TRUE(openjpeg(dir, out) == want);
        const std::string verdict = jpylyzer_verdict(dir, out);
        EXPECT_TRUE(verdict.empty() || verdict == "True") << verdict;
    }
}

// A palette without a component mapping box is not applied (a JP2 header holds both
// or neither), as opj_decompress leaves it: the file reads as the samples its
// codestream holds. Such files were written for grey TIFF palettes, with a 'pclr'
// at the top level after the samples it had already mapped.
TEST(Jp2PaletteTest, PaletteWithoutComponentMappingIsNotApplied)
{
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    const uint32_t rows = 24, columns = 32;
    Bytes grey(rows * columns);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t((i * 40503u) >> 5);
    Bytes codestream;
    {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, grey.data(), rows, columns, 1, 8, 0));
        lossless(h);
        int status = -1;
        codestream = output_of(h, ::QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
    }
    Picture expected;
    expected.width = columns, expected.height = rows, expected.channels = 1;
    expected.samples.assign(grey.begin(), grey.end());
    Bytes pclr;
    put16(pclr, 256);
    pclr.insert(pclr.end(), {3, 7, 7, 7});
    for (uint32_t k = 0; k < 256; ++k)
        for (int c = 0; c < 3; ++c) pclr.push_back(uint8_t((7 * k) % 256));
    auto file = [&](bool in_header) {
        Bytes jp2, ftyp, header, ihdr;
        box(jp2, "jP  ", Bytes{0x0D, 0x0A, 0x87, 0x0A});
        ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
        put32(ftyp, 0);
        ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
        box(jp2, "ftyp", ftyp);
        put32(ihdr, rows), put32(ihdr, columns), put16(ihdr, 1);
        ihdr.insert(ihdr.end(), {7, 7, 1, 0});
        box(header, "ihdr", ihdr);
        box(header, "colr", Bytes{1, 0, 0, 0, 0, 0, 17});
        if (in_header) box(header, "pclr", pclr);
        box(jp2, "jp2h", header);
        if (!in_header) box(jp2, "pclr", pclr);
        box(jp2, "jp2c", codestream);
        return jp2;
    };
    for (bool in_header : {false, true}) {
        SCOPED_TRACE(in_header ? "'pclr' inside 'jp2h'" : "'pclr' at the top level");
        const Bytes jp2 = file(in_header);
        EXPECT_TRUE(openjpeg(dir, jp2) == expected);
        EXPECT_TRUE(ours(jp2) == expected);
        // Written again as JP2 (coded again), the file carries no palette.
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, jp2.data(), jp2.size()));
        uint64_t channels = 0;
        ASSERT_EQ(0, qx_j2k_get_input_image_info(h, nullptr, nullptr, nullptr, &channels));
        EXPECT_EQ(1u, channels);
        lossless(h);
        int status = -1;
        const Bytes again = output_of(h, ::QX_J2K_TYPE_JP2, &status);
        ASSERT_EQ(0, status);
        const std::vector<std::string> boxes = box_types(again);
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "pclr"));
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "jp2h/pclr"));
        EXPECT_TRUE(ours(again) == expected);
        EXPECT_TRUE(openjpeg(dir, again) == expected);
    }
}

// A JP2 input whose header describes its three components ('bpcc' with the
// image header's BPC 255, 'cdef'), written as JP2 with one component selected
// (rewritten in the codestream domain, or coded again): the boxes that name the
// components left out do not go along, and the file reads as its one channel
// (the first of the source) with our decoder and with opj_decompress.
TEST(Jp2PaletteTest, ComponentSelectionsLeaveTheirBoxesOfComponentsBehind)
{
    if (!have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
    ScratchDir dir;
    const uint32_t rows = 24, columns = 40;
    Bytes rgb(3 * rows * columns);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 2654435761u) >> 24);
    Bytes codestream;
    {
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, rgb.data(), rows, columns, 3, 24, 1));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_color_xform(h, 0));  // the components are the channels
        lossless(h);
        int status = -1;
        codestream = output_of(h, ::QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
    }
    Bytes jp2, ftyp, header, ihdr, cdef;
    box(jp2, "jP  ", Bytes{0x0D, 0x0A, 0x87, 0x0A});
    ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
    put32(ftyp, 0);
    ftyp.insert(ftyp.end(), {'j', 'p', '2', ' '});
    box(jp2, "ftyp", ftyp);
    put32(ihdr, rows), put32(ihdr, columns), put16(ihdr, 3);
    ihdr.insert(ihdr.end(), {255, 7, 1, 0});
    box(header, "ihdr", ihdr);
    box(header, "bpcc", Bytes{7, 7, 7});
    box(header, "colr", Bytes{1, 0, 0, 0, 0, 0, 16});
    put16(cdef, 3);
    for (uint16_t c = 0; c < 3; ++c) put16(cdef, c), put16(cdef, 0), put16(cdef, c + 1u);
    box(header, "cdef", cdef);
    box(jp2, "jp2h", header);
    box(jp2, "jp2c", codestream);
    Picture whole, first;
    whole.width = first.width = columns, whole.height = first.height = rows;
    whole.channels = 3, first.channels = 1;
    whole.samples.assign(rgb.begin(), rgb.end());
    for (size_t i = 0; i < rgb.size(); i += 3) first.samples.push_back(rgb[i]);
    ASSERT_TRUE(ours(jp2) == whole);
    ASSERT_TRUE(openjpeg(dir, jp2) == whole);

    struct Case {
        const char* name;
        bool colour_level, coded_again;
    } cases[] = {
        {"channel range 0-1", false, false},
        {"channel range 0-1, coded again", false, true},
        {"colour level 3", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        ASSERT_EQ(0, qx_j2k_set_input_image(h, jp2.data(), jp2.size()));
        if (c.colour_level) {
            ASSERT_EQ(0, qx_j2k_set_input_j2k_color_level(h, 3, 0));
        } else {
            ASSERT_EQ(0, qx_j2k_set_input_j2k_selected_channel_range(h, 0, 1));
        }
        if (c.coded_again) lossless(h);
        int status = -1;
        const Bytes out = output_of(h, ::QX_J2K_TYPE_JP2, &status);
        ASSERT_EQ(0, status);
        const std::vector<std::string> boxes = box_types(out);
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "!"));
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "jp2h/cdef"));
        EXPECT_EQ(0, std::count(boxes.begin(), boxes.end(), "jp2h/bpcc"));
        EXPECT_TRUE(ours(out) == first);
        EXPECT_TRUE(openjpeg(dir, out) == first);
        const std::string verdict = jpylyzer_verdict(dir, out);
        EXPECT_TRUE(verdict.empty() || verdict == "True") << verdict;
    }
}
