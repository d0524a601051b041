// JPEG 2000 input through the library interface: codestreams and JP2 files made by
// OpenJPEG's opj_compress are decoded by us and by opj_decompress, and the two
// results must agree sample for sample (whole images in every output format, and
// the region, reduced-resolution, layer and tile selections).
#include "qx_j2k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "EncoderTestUtil.h"
#include "j2k/Handle.h"

using enc_test::crop;
using enc_test::load_png;
using enc_test::Photo;
using enc_test::read_pnm;
using enc_test::skimage;
using enc_test::temp_path;
using enc_test::tool;
using enc_test::write_bytes;

namespace {

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Writes the photo as PGM/PPM (8 or 16 bits) for opj_compress.
void write_pnm(const std::string& path, const Photo& p, int depth)
{
    std::string head = std::string(p.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n" + std::to_string((1 << depth) - 1) + "\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    const size_t n = size_t(p.width) * p.height;
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < p.channels; ++c) {
            uint16_t v = p.planes[c][i];
            if (depth > 8) b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        }
    write_bytes(path, b);
}

// A codestream or JP2 file made by opj_compress from the photo with the options.
std::vector<uint8_t> opj_encode(const Photo& p, int depth, const std::string& options, const std::string& ext)
{
    std::string in = temp_path("opjin", p.channels == 1 ? ".pgm" : ".ppm"), out = temp_path("opjout", ext);
    write_pnm(in, p, depth);
    std::vector<uint8_t> bytes;
    if (run("opj_compress -i " + in + " -o " + out + " " + options)) bytes = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return bytes;
}

// opj_decompress of the file with options into a file of the extension; its bytes.
std::vector<uint8_t> opj_decode(const std::vector<uint8_t>& file, const std::string& in_ext, const std::string& out_ext,
                                const std::string& options = "")
{
    std::string in = temp_path("opjdin", in_ext), out = temp_path("opjdout", out_ext);
    write_bytes(in, file);
    std::vector<uint8_t> bytes;
    // PGX: one file per component, named with the component's number.
    const std::string written = out_ext == ".pgx" ? out.substr(0, out.size() - 4) + "_0.pgx" : out;
    if (run("opj_decompress -i " + in + " -o " + out + " " + options)) bytes = read_file(written);
    std::remove(in.c_str());
    std::remove(written.c_str());
    return bytes;
}

// Samples of a BMP, TIFF or PNM file as netpbm reads them (PNM plain or raw, any
// depth). TIFF files of depths netpbm does not read (12 bits packed) are read by
// OpenJPEG: opj_compress lossless, then opj_decompress to PNM.
Photo netpbm_read(const std::vector<uint8_t>& file, const std::string& ext, bool through_openjpeg = false)
{
    std::string in = temp_path("nbin", ext), out = temp_path("nbout", ".pnm");
    write_bytes(in, file);
    Photo p;
    if (through_openjpeg) {
        std::string j2k = temp_path("nbj2k", ".j2k"), pnm = temp_path("nbpnm", ".pgm");
        if (run("opj_compress -n 1 -i " + in + " -o " + j2k) && run("opj_decompress -i " + j2k + " -o " + pnm))
            p = read_pnm(pnm);
        std::remove(j2k.c_str());
        std::remove(pnm.c_str());
    } else {
        std::string conv = ext == ".bmp" ? "bmptopnm" : ext == ".tif" ? "tifftopnm" : "pamtopnm";
        if (std::system((conv + " " + in + " > " + out + " 2>/dev/null").c_str()) == 0) p = read_pnm(out);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return p;
}

// A PGX file (ISO/IEC 15444-4): "PG", byte order ML or LM, sign, depth, width,
// height, then the samples (1, 2 bytes); empty on anything else.
Photo read_pgx(const std::vector<uint8_t>& file)
{
    Photo p;
    std::string text(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
    size_t eol = text.find('\n');
    if (file.size() < 4 || eol == std::string::npos) return p;
    char order[3] = {}, sign = 0;
    int depth = 0;
    unsigned w = 0, h = 0;
    std::string head = text.substr(0, eol);
    // The sign may stand apart from the depth ("+ 8") or against it ("+8").
    for (char& c : head)
        if (c == '+' || c == '-') sign = c, c = ' ';
    if (std::sscanf(head.c_str(), "PG %2s %d %u %u", order, &depth, &w, &h) != 4 || depth < 1 || depth > 16) return p;
    const int bytes = depth > 8 ? 2 : 1;
    const size_t n = size_t(w) * h;
    if (file.size() < eol + 1 + n * bytes) return p;
    p.width = w, p.height = h, p.channels = 1;
    p.planes.assign(1, std::vector<uint16_t>(n));
    const uint8_t* d = file.data() + eol + 1;
    const bool big = std::string(order) == "ML";
    for (size_t i = 0; i < n; ++i)
        p.planes[0][i] = bytes == 1 ? d[i]
                         : big      ? uint16_t(d[2 * i] << 8 | d[2 * i + 1])
                                    : uint16_t(d[2 * i + 1] << 8 | d[2 * i]);
    (void)sign;
    return p;
}

// Our decoding of the file as raw interleaved samples (16-bit samples host order).
Photo our_raw(const std::vector<uint8_t>& file, const std::function<void(qx_j2k_t*)>& select = nullptr,
              int* status = nullptr)
{
    qx_j2k_t* h = nullptr;
    Photo p;
    if (qx_j2k_create(&h) != 0) return p;
    int s = qx_j2k_set_input_image(h, file.data(), file.size());
    if (s == 0 && select) select(h);
    uint8_t* buffer = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
    if (s == 0) s = qx_j2k_get_output_image_raw(h, &buffer, &length, &height, &width, &channels, &bpp, 1);
    if (status) *status = s;
    if (s == 0 && buffer && channels) {
        p.width = static_cast<uint32_t>(width);
        p.height = static_cast<uint32_t>(height);
        p.channels = static_cast<int>(channels);
        const size_t n = size_t(width) * height;
        const bool wide = bpp / channels > 8;
        p.planes.assign(channels, std::vector<uint16_t>(n));
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < channels; ++c)
                p.planes[c][i] =
                    wide ? reinterpret_cast<const uint16_t*>(buffer)[i * channels + c] : buffer[i * channels + c];
        qx_j2k_free(h, buffer);
    }
    qx_j2k_destroy(h);
    return p;
}

// Our output of the file in the given format.
std::vector<uint8_t> our_output(const std::vector<uint8_t>& file, int32_t type, int* status = nullptr)
{
    qx_j2k_t* h = nullptr;
    std::vector<uint8_t> out;
    if (qx_j2k_create(&h) != 0) return out;
    int s = qx_j2k_set_input_image(h, file.data(), file.size());
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    if (s == 0) s = qx_j2k_get_output_image_type(h, type, &buffer, &length);
    if (status) *status = s;
    if (s == 0 && buffer) {
        out.assign(buffer, buffer + length);
        qx_j2k_free(h, buffer);
    }
    qx_j2k_destroy(h);
    return out;
}

// Our output of the file in the given format after the setup calls; the handle's
// pass-through flag comes back through passed.
std::vector<uint8_t> our_output_with(const std::vector<uint8_t>& file, int32_t type,
                                     const std::function<void(qx_j2k_t*)>& setup, int* passed)
{
    qx_j2k_t* h = nullptr;
    std::vector<uint8_t> out;
    if (qx_j2k_create(&h) != 0) return out;
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    if (qx_j2k_set_input_image(h, file.data(), file.size()) == 0) {
        setup(h);
        if (qx_j2k_get_output_image_type(h, type, &buffer, &length) == 0 && buffer) {
            out.assign(buffer, buffer + length);
            qx_j2k_free(h, buffer);
        }
        *passed = reinterpret_cast<qxj2k::j2k_handle*>(h)->output.pass_through;
    }
    qx_j2k_destroy(h);
    return out;
}

std::string describe(const Photo& a, const Photo& b)
{
    std::string s = std::to_string(a.width) + "x" + std::to_string(a.height) + "x" + std::to_string(a.channels) +
                    " vs " + std::to_string(b.width) + "x" + std::to_string(b.height) + "x" +
                    std::to_string(b.channels);
    if (a.planes.size() == b.planes.size() && a.width == b.width && a.height == b.height) {
        size_t diff = 0;
        int most = 0;
        for (size_t c = 0; c < a.planes.size(); ++c)
            for (size_t i = 0; i < a.planes[c].size(); ++i)
                if (a.planes[c][i] != b.planes[c][i]) {
                    ++diff;
                    most = std::max(most, std::abs(int(a.planes[c][i]) - int(b.planes[c][i])));
                }
        s += ", " + std::to_string(diff) + " samples differ, by at most " + std::to_string(most);
    }
    return s;
}

// Equal sizes and samples within the tolerance. OpenJPEG synthesises the 9/7 high
// pass with 1.625732422 for 2/K (exact 1.6257861), which moves some of its samples
// of irreversible codestreams by one code: those compare within 1, all others exactly.
bool close(const Photo& a, const Photo& b, int tolerance)
{
    if (a.width != b.width || a.height != b.height || a.planes.size() != b.planes.size() || a.planes.empty())
        return false;
    for (size_t c = 0; c < a.planes.size(); ++c)
        for (size_t i = 0; i < a.planes[c].size(); ++i)
            if (std::abs(int(a.planes[c][i]) - int(b.planes[c][i])) > tolerance) return false;
    return true;
}

struct Source {
    const char* name;
    int channels;
    int depth;
    const char* options;
    const char* ext;
};

// Codestreams of several kinds: reversible and irreversible, layers, tiles, levels,
// progression orders, precincts, code-block styles, JP2 files, 12- and 16-bit grey.
const Source kSources[] = {
    {"grey lossless", 1, 8, "", ".j2k"},
    {"grey 9/7 ratio 20", 1, 8, "-I -r 20", ".j2k"},
    {"rgb lossless", 3, 8, "", ".j2k"},
    {"rgb 9/7 three layers", 3, 8, "-I -r 40,20,10", ".j2k"},
    {"rgb tiles 64, RPCL, 3 levels", 3, 8, "-t 64,64 -p RPCL -n 3 -r 30,5", ".j2k"},
    // Tiles whose high bands carry nothing after tiles whose same blocks carried
    // data: each tile starts from cleared coefficients although the decoder keeps
    // its tile memory from tile to tile.
    {"rgb tiles 32, 9/7 ratio 150", 3, 8, "-t 32,32 -I -r 150", ".j2k"},
    {"grey precincts, CPRL, modes", 1, 8, "-c [64,64],[32,32] -p CPRL -M 63 -r 15", ".j2k"},
    {"rgb JP2 lossy", 3, 8, "-I -r 25", ".jp2"},
    {"grey JP2 lossless", 1, 8, "", ".jp2"},
    {"grey 12 bit", 1, 12, "-r 8", ".j2k"},
    {"grey 16 bit lossless", 1, 16, "", ".j2k"},
    {"rgb no colour transform, PCRL", 3, 8, "-mct 0 -p PCRL -r 12", ".j2k"},
};

Photo source_photo(const Source& s)
{
    Photo p = crop(load_png(skimage(s.channels == 1 ? "camera.png" : "astronaut.png"), s.channels), 157, 121);
    if (s.depth > 8)
        for (auto& plane : p.planes)
            for (auto& v : plane) v = static_cast<uint16_t>((v << (s.depth - 8)) | (v >> (16 - s.depth)));
    return p;
}

}  // namespace

// Whole images: our raw samples equal opj_decompress's, and our PNM, BMP, TIFF and
// PGX files carry the same samples as opj_decompress's files of those formats.
TEST(QxJ2kDecodeTest, OpenJpegCodestreamsDecodeAsOpjDecompressDoes)
{
    if (!tool("opj_compress") || !tool("opj_decompress") || !tool("tifftopnm") || !tool("bmptopnm"))
        GTEST_SKIP() << "OpenJPEG or netpbm missing";
    for (const Source& s : kSources) {
        SCOPED_TRACE(s.name);
        Photo src = source_photo(s);
        std::vector<uint8_t> file = opj_encode(src, s.depth, s.options, s.ext);
        ASSERT_FALSE(file.empty());
        const std::string pnm = s.channels == 1 ? ".pgm" : ".ppm";
        Photo theirs = netpbm_read(opj_decode(file, s.ext, pnm), pnm);
        Photo ours = our_raw(file);
        const int tolerance = std::string(s.options).find("-I") != std::string::npos ? 1 : 0;
        EXPECT_TRUE(close(ours, theirs, tolerance)) << describe(ours, theirs);
        if (std::string(s.options).empty()) { EXPECT_TRUE(enc_test::same(ours, src)) << describe(ours, src); }
        // Our files of each format against opj_decompress's of the same format.
        struct Format {
            int32_t type;
            const char* ext;
        } formats[] = {{QX_J2K_TYPE_PNM, pnm.c_str()}, {QX_J2K_TYPE_BMP, ".bmp"}, {QX_J2K_TYPE_TIFF, ".tif"}};
        // PGX (grey): the same file, byte for byte.
        if (s.channels == 1) {
            int status = -1;
            std::vector<uint8_t> mine = our_output(file, QX_J2K_TYPE_PGX, &status);
            ASSERT_EQ(0, status);
            std::vector<uint8_t> ref = opj_decode(file, s.ext, ".pgx");
            // OpenJPEG writes big-endian samples ("ML"), we little-endian ("LM"):
            // the header says which, the samples must agree.
            Photo a = read_pgx(mine), b = read_pgx(ref);
            EXPECT_TRUE(close(a, b, tolerance)) << "PGX " << describe(a, b);
        }
        for (const Format& f : formats) {
            if (f.type == QX_J2K_TYPE_BMP && s.depth > 8) continue;
            SCOPED_TRACE(f.ext);
            int status = -1;
            std::vector<uint8_t> mine = our_output(file, f.type, &status);
            ASSERT_EQ(0, status);
            std::vector<uint8_t> ref = opj_decode(file, s.ext, f.ext);
            ASSERT_FALSE(ref.empty());
            const bool packed = f.type == QX_J2K_TYPE_TIFF && s.depth != 8 && s.depth != 16;
            Photo a = netpbm_read(mine, f.ext, packed), b = netpbm_read(ref, f.ext, packed);
            EXPECT_TRUE(close(a, b, tolerance)) << describe(a, b);
        }
    }
}

// Decoding selections: a region, a reduced resolution, fewer layers, one tile, and
// combinations, each against opj_decompress -d / -r / -l / -t on a tiled, layered
// codestream.
TEST(QxJ2kDecodeTest, SelectionsMatchOpjDecompress)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    struct Stream {
        const char* name;
        int channels;
        const char* options;
    } streams[] = {
        {"rgb 9/7, tiles 64, 4 layers, 4 levels", 3, "-I -t 64,64 -n 4 -r 40,20,10,5"},
        {"grey 5/3, LRCP, 3 layers, precincts", 1, "-n 5 -r 30,10,1 -c [32,32],[32,32],[64,64]"},
        // Packet lengths in PLT segments: a skipped packet is passed over by its own
        // length, which only holds when every packet before it took its length too.
        {"grey 5/3, 4 layers, PLT", 1, "-n 5 -r 40,20,10,5 -PLT"},
        {"rgb 9/7, tiles 64, 4 layers, PLT, SOP, EPH", 3, "-I -t 64,64 -n 4 -r 40,20,10,5 -PLT -SOP -EPH"},
    };
    struct Case {
        const char* name;
        std::string opj;
        std::function<void(qx_j2k_t*)> select;
    };
    for (const Stream& st : streams) {
        SCOPED_TRACE(st.name);
        Photo src = crop(load_png(skimage(st.channels == 1 ? "camera.png" : "astronaut.png"), st.channels), 203, 150);
        std::vector<uint8_t> file = opj_encode(src, 8, st.options, ".j2k");
        ASSERT_FALSE(file.empty());
        const int tolerance = std::string(st.options).find("-I") != std::string::npos ? 1 : 0;
        const int L = std::string(st.options).find("40,20,10,5") != std::string::npos ? 4 : 3;
        std::vector<Case> cases = {
            {"region", "-d 10,20,100,90", [](qx_j2k_t* h) { qx_j2k_set_input_j2k_region_level(h, 10, 20, 100, 90); }},
            {"region across tiles", "-d 60,60,131,140",
             [](qx_j2k_t* h) { qx_j2k_set_input_j2k_region_level(h, 60, 60, 131, 140); }},
            {"reduce 1", "-r 1", [](qx_j2k_t* h) { qx_j2k_set_input_j2k_resolution_level(h, 2, 0); }},
            {"reduce 3", "-r 3", [](qx_j2k_t* h) { qx_j2k_set_input_j2k_resolution_level(h, 4, 0); }},
            {"one layer", "-l 1", [L](qx_j2k_t* h) { qx_j2k_set_input_j2k_quality_level(h, L); }},
            {"two layers", "-l 2", [L](qx_j2k_t* h) { qx_j2k_set_input_j2k_quality_level(h, L - 1); }},
            {"region reduced", "-d 10,20,100,90 -r 1",
             [](qx_j2k_t* h) {
                 qx_j2k_set_input_j2k_region_level(h, 10, 20, 100, 90);
                 qx_j2k_set_input_j2k_resolution_level(h, 2, 0);
             }},
        };
        if (std::string(st.options).find("-t 64") != std::string::npos) {
            cases.push_back({"tile 0", "-t 0", [](qx_j2k_t* h) { qx_j2k_set_input_j2k_selected_tile(h, 0); }});
            cases.push_back({"tile 5", "-t 5", [](qx_j2k_t* h) { qx_j2k_set_input_j2k_selected_tile(h, 5); }});
            cases.push_back({"last tile", "-t 11", [](qx_j2k_t* h) { qx_j2k_set_input_j2k_selected_tile(h, 11); }});
            cases.push_back({"tile 5 reduced", "-t 5 -r 1", [](qx_j2k_t* h) {
                                 qx_j2k_set_input_j2k_selected_tile(h, 5);
                                 qx_j2k_set_input_j2k_resolution_level(h, 2, 0);
                             }});
        }
        const std::string pnm = st.channels == 1 ? ".pgm" : ".ppm";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Photo theirs = netpbm_read(opj_decode(file, ".j2k", pnm, c.opj), pnm);
            ASSERT_GT(theirs.width, 0u);
            int status = -1;
            Photo ours = our_raw(file, c.select, &status);
            ASSERT_EQ(0, status);
            EXPECT_TRUE(close(ours, theirs, tolerance)) << describe(ours, theirs);
        }
    }
}

// A channel selection gives the codestream's components as coded, as
// opj_decompress's component selection (-c) gives them: on a four-component
// codestream coded with the reversible colour transform the colour transform is not
// undone, whatever the range (the whole range 0-4 too: Y, Cb and Cr, each shifted
// by half its range and clamped). Decoded without a selection, or with a colour
// level that drops the last component (its second value -1 keeps the codestream's
// transform), the colours come back.
TEST(QxJ2kDecodeTest, ChannelSelectionsGiveComponentsAsCoded)
{
    if (!tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    const uint32_t rows = 24, columns = 40;
    const size_t n = size_t(rows) * columns;
    std::vector<uint8_t> rgba(4 * n);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    std::vector<uint8_t> cs;
    {
        qx_j2k_t* h = nullptr;
        ASSERT_EQ(0, qx_j2k_create(&h));
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, rgba.data(), rows, columns, 4, 32, 1));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, 3));
        uint8_t* out = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
        cs.assign(out, out + length);
        qx_j2k_free(h, out);
        qx_j2k_destroy(h);
    }
    // The components as coded: Y, Cb and Cr of ISO/IEC 15444-1 G.2 with their
    // level shift, clamped to 8 bits, and the fourth as it is.
    auto coded = [&](int component, size_t i) -> uint16_t {
        const int r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
        const int v = component == 0   ? (r + 2 * g + b) >> 2
                      : component == 1 ? b - g + 128
                      : component == 2 ? r - g + 128
                                       : rgba[4 * i + 3];
        return static_cast<uint16_t>(std::min(255, std::max(0, v)));
    };
    // Without a selection, and with colour level 2, the samples come back.
    for (int level : {0, 2}) {
        SCOPED_TRACE("colour level " + std::to_string(level));
        int status = -1;
        Photo ours = our_raw(
            cs,
            [level](qx_j2k_t* h) {
                if (level) qx_j2k_set_input_j2k_color_level(h, level, -1);
            },
            &status);
        ASSERT_EQ(0, status);
        const int channels = level ? 3 : 4;
        ASSERT_EQ(channels, ours.channels);
        size_t wrong = 0;
        for (int c = 0; c < channels; ++c)
            for (size_t i = 0; i < n; ++i) wrong += ours.planes[c][i] != rgba[4 * i + size_t(c)];
        EXPECT_EQ(0u, wrong);
    }
    struct Case {
        int32_t first, end;  // end -1: the single-channel selector
    } cases[] = {{0, 4}, {0, 3}, {1, 3}, {2, 4}, {0, -1}, {3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("first " + std::to_string(c.first) + ", end " + std::to_string(c.end));
        const int32_t end = c.end < 0 ? c.first + 1 : c.end;
        int status = -1;
        Photo ours = our_raw(
            cs,
            [&c](qx_j2k_t* h) {
                if (c.end < 0)
                    qx_j2k_set_input_j2k_selected_channel(h, c.first);
                else
                    qx_j2k_set_input_j2k_selected_channel_range(h, c.first, c.end);
            },
            &status);
        ASSERT_EQ(0, status);
        ASSERT_EQ(end - c.first, ours.channels);
        std::string list;
        for (int32_t k = c.first; k < end; ++k) list += (list.empty() ? "" : ",") + std::to_string(k);
        const std::string in = temp_path("chsel", ".j2k"), out = temp_path("chsel", ".pgx");
        write_bytes(in, cs);
        ASSERT_TRUE(run("opj_decompress -c " + list + " -i " + in + " -o " + out));
        for (int32_t k = c.first; k < end; ++k) {
            SCOPED_TRACE("component " + std::to_string(k));
            const std::string written = out.substr(0, out.size() - 4) + "_" + std::to_string(k - c.first) + ".pgx";
            const Photo theirs = read_pgx(read_file(written));
            std::remove(written.c_str());
            ASSERT_EQ(1, theirs.channels);
            size_t differ = 0, not_coded = 0;
            for (size_t i = 0; i < n; ++i) {
                differ += ours.planes[size_t(k - c.first)][i] != theirs.planes[0][i];
                not_coded += ours.planes[size_t(k - c.first)][i] != coded(k, i);
            }
            EXPECT_EQ(0u, differ);
            EXPECT_EQ(0u, not_coded);
        }
        std::remove(in.c_str());
    }
}

// Information of a JPEG 2000 input: grid and tiles, progression, comments; the byte
// count of a progression level cuts a codestream that opj_decompress decodes like
// the whole one with that many layers.
TEST(QxJ2kDecodeTest, InputInformationAndProgressionByteCounts)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    Photo src = crop(load_png(skimage("camera.png"), 1), 150, 100);
    std::vector<uint8_t> file = opj_encode(src, 8, "-t 64,48 -r 40,15,4 -C layered", ".j2k");
    ASSERT_FALSE(file.empty());
    qx_j2k_t* h = nullptr;
    ASSERT_EQ(0, qx_j2k_create(&h));
    ASSERT_EQ(0, qx_j2k_set_input_image(h, file.data(), file.size()));
    int32_t type = 0;
    EXPECT_EQ(0, qx_j2k_get_input_type(h, &type));
    EXPECT_EQ(QX_J2K_TYPE_J2K, type);
    uint64_t w = 0, hh = 0, bpp = 0, channels = 0;
    EXPECT_EQ(0, qx_j2k_get_input_image_info(h, &w, &hh, &bpp, &channels));
    EXPECT_EQ(150u, w);
    EXPECT_EQ(100u, hh);
    EXPECT_EQ(8u, bpp);
    EXPECT_EQ(1u, channels);
    uint64_t tox = 9, toy = 9, tw = 0, th = 0, ox = 9, oy = 9;
    EXPECT_EQ(0, qx_j2k_get_input_j2k_tile_info(h, &tox, &toy, &tw, &th, &ox, &oy));
    EXPECT_EQ(64u, tw);
    EXPECT_EQ(48u, th);
    EXPECT_EQ(0u, tox + toy + ox + oy);
    int32_t gw = 0, gh = 0, col = 0, row = 0;
    EXPECT_EQ(0, qx_j2k_get_input_j2k_selected_tile_geometry(h, 8, &gw, &gh, &col, &row));  // last tile: 3 x 3
    EXPECT_EQ(22, gw);
    EXPECT_EQ(4, gh);
    EXPECT_EQ(128, col);
    EXPECT_EQ(96, row);
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_input_j2k_selected_tile(h, 9));
    int32_t order = -1, units = 0, levels = 0, layers = 0, comps = 0, one = 0, count = 0;
    EXPECT_EQ(0, qx_j2k_get_input_j2k_progression_info(h, &order, &units, &levels, &layers, &comps, &one, &count));
    EXPECT_EQ(0, order);  // LRCP: one unit per layer
    EXPECT_EQ(3, units);
    EXPECT_EQ(6, levels);
    EXPECT_EQ(3, layers);
    EXPECT_EQ(1, comps);
    EXPECT_EQ(3, count);
    int32_t comments = 0;
    EXPECT_EQ(0, qx_j2k_get_input_j2k_num_comments(h, &comments));
    bool found = false;
    for (int32_t i = 0; i < comments; ++i) {
        uint8_t* text = nullptr;
        uint64_t length = 0;
        int32_t registration = -1, place = 0;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_comments(h, i, &text, &length, &registration, &place));
        found = found || std::string(reinterpret_cast<char*>(text), length) == "layered";
        // A caller buffer one byte short: 32 and the length.
        std::vector<uint8_t> small(length - 1);
        uint8_t* mine = small.data();
        uint64_t have = small.size();
        EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_input_j2k_comments(h, i, &mine, &have, nullptr, nullptr));
        EXPECT_EQ(length, have);
        qx_j2k_free(h, text);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER,
              qx_j2k_get_input_j2k_comments(h, comments, nullptr, nullptr, nullptr, nullptr));
    // Byte counts: level 1 is everything, each further level one layer less. A tiled
    // LRCP codestream puts its layers tile by tile, so the counts are those of the
    // last tile: the cut is checked on an untiled stream below.
    uint64_t all = 0, two = 0, first = 0;
    EXPECT_EQ(0, qx_j2k_get_input_j2k_progression_byte_count(h, 1, &all));
    EXPECT_EQ(0, qx_j2k_get_input_j2k_progression_byte_count(h, 2, &two));
    EXPECT_EQ(0, qx_j2k_get_input_j2k_progression_byte_count(h, 3, &first));
    EXPECT_LT(first, two);
    EXPECT_LT(two, all);
    EXPECT_LE(all, file.size());
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_j2k_progression_byte_count(h, 0, &all));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_get_input_j2k_progression_byte_count(h, 4, &all));
    EXPECT_EQ(QX_J2K_E_NULL_ARGUMENT, qx_j2k_get_input_j2k_progression_byte_count(h, 1, nullptr));

    std::vector<uint8_t> flat = opj_encode(src, 8, "-r 40,15,4", ".j2k");
    ASSERT_EQ(0, qx_j2k_set_input_image(h, flat.data(), flat.size()));
    for (int level = 2; level <= 3; ++level) {
        SCOPED_TRACE(level);
        uint64_t bytes = 0;
        ASSERT_EQ(0, qx_j2k_get_input_j2k_progression_byte_count(h, level, &bytes));
        ASSERT_LT(bytes, flat.size());
        std::vector<uint8_t> cut(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(bytes));
        // The one tile-part now ends at the cut: its length (Psot) says so.
        size_t sot = 0;
        for (size_t i = 2; i + 12 <= cut.size(); ++i)
            if (cut[i] == 0xFF && cut[i + 1] == 0x90 && cut[i + 2] == 0 && cut[i + 3] == 10) {
                sot = i;
                break;
            }
        ASSERT_GT(sot, 0u);
        const uint32_t psot = static_cast<uint32_t>(cut.size() - sot);
        for (int k = 0; k < 4; ++k) cut[sot + 6 + k] = static_cast<uint8_t>(psot >> (24 - 8 * k));
        cut.push_back(0xFF);
        cut.push_back(0xD9);
        const std::string layers_kept = "-l " + std::to_string(3 - level + 1);
        Photo whole = netpbm_read(opj_decode(flat, ".j2k", ".pgm", layers_kept), ".pgm");
        Photo part = netpbm_read(opj_decode(cut, ".j2k", ".pgm"), ".pgm");
        ASSERT_GT(whole.width, 0u);
        EXPECT_TRUE(close(whole, part, 0)) << describe(whole, part);
    }
    // A PNG input is no JPEG 2000 input.
    std::ifstream png_file(skimage("camera.png"), std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(png_file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(0, qx_j2k_set_input_image(h, png.data(), png.size()));
    EXPECT_EQ(QX_J2K_E_NOT_J2K_INPUT,
              qx_j2k_get_input_j2k_tile_info(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(QX_J2K_E_NOT_J2K_INPUT, qx_j2k_get_input_j2k_progression_byte_count(h, 1, &all));
    EXPECT_EQ(QX_J2K_E_NOT_J2K_INPUT, qx_j2k_get_input_jp2_num_metadata_boxes(h, 2, &comments));
    ASSERT_EQ(0, qx_j2k_destroy(h));
}

// Damaged codestreams and JP2 files: cut at every few bytes, bytes overwritten. Every
// call answers a status; none crashes or leaks (the sanitizer build checks).
TEST(QxJ2kDecodeTest, DamagedCodestreamsGiveStatuses)
{
    if (!tool("opj_compress")) GTEST_SKIP() << "OpenJPEG missing";
    Photo src = crop(load_png(skimage("astronaut.png"), 3), 64, 48);
    for (const char* ext : {".j2k", ".jp2"}) {
        SCOPED_TRACE(ext);
        std::vector<uint8_t> file = opj_encode(src, 8, "-n 3 -r 20,5 -t 32,32", ext);
        ASSERT_FALSE(file.empty());
        int decoded = 0, refused = 0;
        for (size_t cut = 2; cut < file.size(); cut += std::max<size_t>(1, file.size() / 97)) {
            std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
            for (int strict : {0, 1}) {
                int status = -1;
                Photo p = our_raw(
                    part,
                    [strict](qx_j2k_t* h) { qx_j2k_set_input_j2k_error_handling(h, static_cast<uint32_t>(strict)); },
                    &status);
                (status == 0 ? decoded : refused) += 1;
                if (status == 0) { EXPECT_EQ(64u, p.width); }
            }
        }
        EXPECT_GT(refused, 0);
        // Lenient decoding of a codestream cut inside its packets (a JP2 file whose
        // codestream box is cut is refused by the box reader).
        if (std::string(ext) == ".j2k") { EXPECT_GT(decoded, 0); }
        for (size_t at = 0; at < file.size(); at += 7) {
            std::vector<uint8_t> bad = file;
            bad[at] ^= 0x5A;
            int status = -1;
            our_raw(bad, nullptr, &status);
        }
    }
}

// Reformatting on the way out: quarter turns, resizing with padding, a windowed depth
// reduction, and a size request that picks a reduced decoding resolution of a
// JPEG 2000 input (as opj_decompress -r gives it).
TEST(QxJ2kDecodeTest, ReformattingSteps)
{
    // 3 wide, 2 high: 1 2 3 / 4 5 6.
    const uint8_t grid[6] = {1, 2, 3, 4, 5, 6};
    // Grey samples of the PGM output (a raw output discards the size request).
    auto pgm_out = [](qx_j2k_t* h, uint64_t* rows, uint64_t* cols) {
        uint8_t* buffer = nullptr;
        uint64_t length = 0;
        std::vector<uint8_t> v;
        if (qx_j2k_get_output_image_type(h, QX_J2K_TYPE_PNM, &buffer, &length) == 0) {
            Photo p = netpbm_read(std::vector<uint8_t>(buffer, buffer + length), ".pgm");
            qx_j2k_free(h, buffer);
            *rows = p.height;
            *cols = p.width;
            if (!p.planes.empty()) v.assign(p.planes[0].begin(), p.planes[0].end());
        }
        return v;
    };
    auto raw_out = [](qx_j2k_t* h, uint64_t* rows, uint64_t* cols) {
        uint8_t* buffer = nullptr;
        uint64_t length = 0, channels = 0, bpp = 0;
        std::vector<uint8_t> v;
        if (qx_j2k_get_output_image_raw(h, &buffer, &length, rows, cols, &channels, &bpp, 0) == 0) {
            v.assign(buffer, buffer + length);
            qx_j2k_free(h, buffer);
        }
        return v;
    };
    struct Turn {
        int32_t degrees;
        uint64_t rows, cols;
        std::vector<uint8_t> samples;
    } turns[] = {
        {90, 3, 2, {4, 1, 5, 2, 6, 3}},  {-90, 3, 2, {3, 6, 2, 5, 1, 4}}, {270, 3, 2, {3, 6, 2, 5, 1, 4}},
        {180, 2, 3, {6, 5, 4, 3, 2, 1}}, {450, 3, 2, {4, 1, 5, 2, 6, 3}}, {360, 2, 3, {1, 2, 3, 4, 5, 6}},
    };
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.degrees);
        qx_j2k_t* h = nullptr;
        ASSERT_EQ(0, qx_j2k_create(&h));
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, grid, 2, 3, 1, 8, 0));
        ASSERT_EQ(0, qx_j2k_set_output_com_geometry_rotation(h, t.degrees));
        uint64_t rows = 0, cols = 0;
        EXPECT_EQ(t.samples, raw_out(h, &rows, &cols));
        EXPECT_EQ(t.rows, rows);
        EXPECT_EQ(t.cols, cols);
        EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_com_geometry_rotation(h, 45));
        qx_j2k_destroy(h);
    }
    // 100 x 100 into 50 x 80 keeping the aspect: 50 x 50 in the middle, padding 7.
    std::vector<uint8_t> square(100 * 100, 200);
    qx_j2k_t* h = nullptr;
    ASSERT_EQ(0, qx_j2k_create(&h));
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, square.data(), 100, 100, 1, 8, 0));
    ASSERT_EQ(0, qx_j2k_set_output_com_padding_value(h, -1, 7));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_com_padding_value(h, 1, 7));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_com_image_size(h, 0, 80, -1));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_com_image_size(h, uint64_t(-1), uint64_t(-1), -1));
    ASSERT_EQ(0, qx_j2k_set_output_com_image_size(h, 50, 80, -1));
    uint64_t rows = 0, cols = 0;
    std::vector<uint8_t> padded = pgm_out(h, &rows, &cols);
    ASSERT_EQ(50u, rows);
    ASSERT_EQ(80u, cols);
    EXPECT_EQ(7, padded[14]);
    EXPECT_EQ(200, padded[15]);
    EXPECT_EQ(200, padded[64]);
    EXPECT_EQ(7, padded[65]);
    // Only a height: the width follows the aspect (100 x 150 -> 50 x 75).
    std::vector<uint8_t> wide(100 * 150, 9);
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, wide.data(), 100, 150, 1, 8, 0));
    ASSERT_EQ(0, qx_j2k_set_output_com_image_size(h, 50, uint64_t(-1), 0));
    pgm_out(h, &rows, &cols);
    EXPECT_EQ(50u, rows);
    EXPECT_EQ(75u, cols);
    qx_j2k_destroy(h);

    // 12 bits through the window (width 1000, centre 2048) to 8 bits.
    const uint16_t deep[4] = {1548, 2548, 2048, 100};
    ASSERT_EQ(0, qx_j2k_create(&h));
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, reinterpret_cast<const uint8_t*>(deep), 2, 2, 1, 12, 0));
    ASSERT_EQ(0, qx_j2k_set_output_com_bit_depth(h, -1, 8));
    ASSERT_EQ(0, qx_j2k_set_output_com_bit_depth_scaling_parameters(h, -1, 0, 1000.0f, 2048.0f));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_com_bit_depth_scaling_parameters(h, -1, 1, 1, 1));
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, qx_j2k_set_output_com_bit_depth(h, -1, 0));
    EXPECT_EQ((std::vector<uint8_t>{0, 255, 127, 0}), raw_out(h, &rows, &cols));
    qx_j2k_destroy(h);

    if (!tool("opj_compress") || !tool("opj_decompress")) return;
    // A 64 x 64 request on a 256 x 200 codestream decodes at a quarter (level 3) and
    // then stretches to 64 x 64; the level alone is what opj_decompress -r 2 gives.
    Photo src = crop(load_png(skimage("camera.png"), 1), 256, 200);
    std::vector<uint8_t> file = opj_encode(src, 8, "", ".j2k");
    Photo theirs = netpbm_read(opj_decode(file, ".j2k", ".pgm", "-r 2"), ".pgm");
    Photo ours = our_raw(file, [](qx_j2k_t* q) { qx_j2k_set_output_com_image_size(q, 50, 64, -2); });
    EXPECT_TRUE(close(ours, theirs, 0)) << describe(ours, theirs);
}

// A JPEG 2000 input whose output is JPEG 2000 or a PDF page and whose output
// options are all at their defaults is rewritten in the codestream domain: the
// decoding selections become a smaller codestream that opj_decompress reads as it
// reads the source under the same selection; a region selection is decoded and
// coded again.
TEST(QxJ2kDecodeTest, JpegTwoThousandRewrittenWithoutDecoding)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    Photo src = crop(load_png(skimage("astronaut.png"), 3), 96, 80);
    const std::vector<uint8_t> j2k = opj_encode(src, 8, "-r 40,10,1 -n 4", ".j2k");
    const std::vector<uint8_t> jp2 = opj_encode(src, 8, "-r 40,10,1 -n 4", ".jp2");
    ASSERT_FALSE(j2k.empty());
    ASSERT_FALSE(jp2.empty());
    struct Case {
        const char* name;
        bool from_jp2;
        int32_t type;
        std::function<void(qx_j2k_t*)> setup;
        const char* opj_options;  // the same selection for opj_decompress on the source
        int passed;
    };
    const Case cases[] = {
        {"codestream to JP2", false, QX_J2K_TYPE_JP2, [](qx_j2k_t*) {}, "", 1},
        {"one layer of three", false, QX_J2K_TYPE_J2K, [](qx_j2k_t* h) { qx_j2k_set_input_j2k_quality_level(h, 3); },
         "-l 1", 1},
        {"two layers of three from JP2", true, QX_J2K_TYPE_J2K,
         [](qx_j2k_t* h) { qx_j2k_set_input_j2k_quality_level(h, 2); }, "-l 2", 1},
        {"half size as JP2", true, QX_J2K_TYPE_JP2, [](qx_j2k_t* h) { qx_j2k_set_input_j2k_resolution_level(h, 2, 0); },
         "-r 1", 1},
        {"quarter size from JP2", true, QX_J2K_TYPE_J2K,
         [](qx_j2k_t* h) { qx_j2k_set_input_j2k_resolution_level(h, 3, 0); }, "-r 2", 1},
        {"region: decoded again", false, QX_J2K_TYPE_J2K,
         [](qx_j2k_t* h) {
             qx_j2k_set_input_j2k_region_level(h, 16, 8, 64, 40);
             qx_j2k_set_output_j2k_ratio(h, 0);  // lossless again
             qx_j2k_set_output_j2k_xform(h, 1, -1);
         },
         "-d 16,8,64,40", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t>& file = c.from_jp2 ? jp2 : j2k;
        int passed = -1;
        const std::vector<uint8_t> out = our_output_with(file, c.type, c.setup, &passed);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(c.passed, passed);
        const std::string ext = c.type == QX_J2K_TYPE_JP2 ? ".jp2" : ".j2k";
        const std::vector<uint8_t> ours = opj_decode(out, ext, ".ppm");
        const std::vector<uint8_t> theirs = opj_decode(file, c.from_jp2 ? ".jp2" : ".j2k", ".ppm", c.opj_options);
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(ours == theirs);
        if (c.type == QX_J2K_TYPE_JP2 && !c.from_jp2) {
            // Wrapped as it is: the file ends with the source codestream.
            ASSERT_GT(out.size(), j2k.size());
            EXPECT_TRUE(std::equal(j2k.begin(), j2k.end(), out.end() - static_cast<std::ptrdiff_t>(j2k.size())));
        }
    }
    // A PDF page around the codestream.
    int passed = -1;
    const std::vector<uint8_t> pdf = our_output_with(
        j2k, QX_J2K_TYPE_PDF, [](qx_j2k_t*) {}, &passed);
    EXPECT_EQ(1, passed);
    const std::string text(pdf.begin(), pdf.end());
    EXPECT_EQ(0u, text.find("%PDF-"));
    EXPECT_NE(std::string::npos, text.find("/JPXDecode"));
    EXPECT_NE(std::string::npos, text.find("/Width 96"));
    // A caller buffer for a rewritten output: filled when it fits, 32 with the
    // needed length when it is one byte short.
    const std::vector<uint8_t> one = our_output_with(
        j2k, QX_J2K_TYPE_J2K, [](qx_j2k_t* h) { qx_j2k_set_input_j2k_quality_level(h, 3); }, &passed);
    ASSERT_FALSE(one.empty());
    for (size_t room : {one.size(), one.size() - 1}) {
        SCOPED_TRACE(room);
        qx_j2k_t* h = nullptr;
        ASSERT_EQ(0, qx_j2k_create(&h));
        ASSERT_EQ(0, qx_j2k_set_input_image(h, j2k.data(), j2k.size()));
        ASSERT_EQ(0, qx_j2k_set_input_j2k_quality_level(h, 3));
        std::vector<uint8_t> mine(room);
        uint8_t* buffer = mine.data();
        uint64_t length = mine.size();
        const int status = qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &buffer, &length);
        EXPECT_EQ(one.size(), length);
        if (room == one.size()) {
            EXPECT_EQ(0, status);
            EXPECT_TRUE(mine == one);
        } else {
            EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, status);
        }
        qx_j2k_destroy(h);
    }
}

// A JPEG 2000 input to a JPEG 2000 output without options passes through unchanged
// (the codestream of a JP2 input when a codestream is asked for); any option that
// changes the codestream makes a new one.
TEST(QxJ2kDecodeTest, JpegTwoThousandPassesThrough)
{
    if (!tool("opj_compress")) GTEST_SKIP() << "OpenJPEG missing";
    Photo src = crop(load_png(skimage("astronaut.png"), 3), 90, 70);
    std::vector<uint8_t> j2k = opj_encode(src, 8, "-r 20,5", ".j2k");
    std::vector<uint8_t> jp2 = opj_encode(src, 8, "-r 20,5", ".jp2");
    EXPECT_TRUE(our_output(j2k, QX_J2K_TYPE_J2K) == j2k);
    EXPECT_TRUE(our_output(jp2, QX_J2K_TYPE_JP2) == jp2);
    // The JP2's codestream: the contents of its 'jp2c' box, which ends the file.
    std::vector<uint8_t> inner = our_output(jp2, QX_J2K_TYPE_J2K);
    ASSERT_GT(inner.size(), 100u);
    EXPECT_EQ(0xFF, inner[0]);
    EXPECT_EQ(0x4F, inner[1]);
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), jp2.end() - static_cast<std::ptrdiff_t>(inner.size())));
    EXPECT_EQ('c', jp2[jp2.size() - inner.size() - 1]);
    qx_j2k_t* h = nullptr;
    ASSERT_EQ(0, qx_j2k_create(&h));
    ASSERT_EQ(0, qx_j2k_set_input_image(h, j2k.data(), j2k.size()));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, 3));
    uint8_t* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
    EXPECT_FALSE(std::vector<uint8_t>(out, out + length) == j2k);
    qx_j2k_free(h, out);
    // A caller buffer one byte short for the passed-through codestream: 32.
    ASSERT_EQ(0, qx_j2k_output_reset_options(h));
    std::vector<uint8_t> small(j2k.size() - 1);
    out = small.data();
    length = small.size();
    EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, qx_j2k_get_output_image_type(h, QX_J2K_TYPE_J2K, &out, &length));
    EXPECT_EQ(j2k.size(), length);
    qx_j2k_destroy(h);
}

namespace {

// An allocator pair that counts the bytes a handle holds and the most it held.
struct CountingAllocator {
    std::unordered_map<void*, size_t> sizes;
    size_t now = 0, peak = 0;
    static void* allocate(void* user, size_t n)
    {
        auto* c = static_cast<CountingAllocator*>(user);
        void* p = std::malloc(n ? n : 1);
        if (!p) return nullptr;
        c->sizes[p] = n;
        c->now += n;
        c->peak = std::max(c->peak, c->now);
        return p;
    }
    static void release(void* user, void* p)
    {
        auto* c = static_cast<CountingAllocator*>(user);
        auto it = c->sizes.find(p);
        if (it != c->sizes.end()) {
            c->now -= it->second;
            c->sizes.erase(it);
        }
        std::free(p);
    }
};

// One grey 8-bit tile of size x size, 5 levels of 5/3, 64 x 64 code-blocks and
// precincts of 2 x 2 at every resolution (1 x 1 in the bands beside LL), in the
// progression order, with a single byte of packet data: about 100 bytes.
std::vector<uint8_t> small_precinct_codestream(uint32_t size, uint8_t order)
{
    std::vector<uint8_t> cs = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0};
    auto put32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) cs.push_back(static_cast<uint8_t>(v >> s));
    };
    for (uint32_t v : {size, size, 0u, 0u, size, size, 0u, 0u}) put32(v);
    cs.insert(cs.end(), {0, 1, 7, 1, 1});
    cs.insert(cs.end(), {0xFF, 0x52, 0, 18, 0x01, order, 0, 1, 0, 5, 4, 4, 0, 1});
    cs.insert(cs.end(), 6, 0x11);
    cs.insert(cs.end(), {0xFF, 0x5C, 0, 19, 0x40});
    cs.insert(cs.end(), 16, 0x48);
    cs.insert(cs.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x93, 0x00});
    return cs;
}

}  // namespace

// Precincts smaller than the code-blocks shrink every block to them: 2 x 2 precincts
// make about one block per sample. The tile's memory check counts those blocks, so
// a 100-byte codestream of 6000 x 6000 samples is refused with status 1 before
// anything large is made (it once took 2 GB), in every progression order, while a
// small image of the same form decodes within the default limit (256 MiB).
TEST(QxJ2kDecodeTest, SmallPrecinctsStayWithinTheTileMemoryLimit)
{
    for (uint8_t order = 0; order < 5; ++order)
        for (uint32_t size : {6000u, 256u}) {
            SCOPED_TRACE(std::to_string(order) + " " + std::to_string(size));
            const std::vector<uint8_t> cs = small_precinct_codestream(size, order);
            EXPECT_LT(cs.size(), 110u);
            CountingAllocator counter;
            qx_j2k_t* h = nullptr;
            ASSERT_EQ(0, qx_j2k_create_with_memory_manager(&h, &counter, CountingAllocator::allocate,
                                                           CountingAllocator::release));
            ASSERT_EQ(0, qx_j2k_set_input_image(h, cs.data(), cs.size()));
            uint8_t* out = nullptr;
            uint64_t length = 0, height = 0, width = 0, channels = 0, bpp = 0;
            const int status = qx_j2k_get_output_image_raw(h, &out, &length, &height, &width, &channels, &bpp, 1);
            if (size == 6000) {
                EXPECT_EQ(QX_J2K_E_MEMORY, status);
                EXPECT_LT(counter.peak, size_t(16) << 20);
            } else {
                ASSERT_EQ(0, status);
                EXPECT_EQ(uint64_t(size) * size, length);
                EXPECT_LE(counter.peak, size_t(256) << 20);
                qx_j2k_free(h, out);
            }
            ASSERT_EQ(0, qx_j2k_destroy(h));
            EXPECT_EQ(0u, counter.now);
        }
    // Real images whose precincts shrink the code-blocks (opj_compress, lossless; it
    // writes no precincts below 8 x 8) decode as opj_decompress decodes them.
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    Photo src = crop(load_png(skimage("camera.png"), 1), 157, 121);
    for (const char* options : {"-c [8,8] -n 4", "-c [16,16],[8,8] -n 5 -p RPCL -r 20,5,1"}) {
        SCOPED_TRACE(options);
        std::vector<uint8_t> file = opj_encode(src, 8, options, ".j2k");
        ASSERT_FALSE(file.empty());
        Photo theirs = netpbm_read(opj_decode(file, ".j2k", ".pgm"), ".pgm");
        Photo ours = our_raw(file);
        EXPECT_TRUE(close(ours, theirs, 0)) << describe(ours, theirs);
    }
}
