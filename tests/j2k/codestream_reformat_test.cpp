// Output in the codestream domain: a codestream of opj_compress reformatted with
// the decoded record's selections into a codestream, a JP2 file and a PDF page;
// opj_decompress reads what we wrote as it reads the source under the same
// selection (-l fewer layers, -r reduced resolution).
#include <cstdio>
#include <cstring>

#include "EncoderTestUtil.h"
#include "j2k/CodestreamReformat.h"
#include "j2k/core/ByteStream.h"

using namespace enc_test;

namespace {

std::vector<uint8_t> read_all(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The source: scikit-image's camera, 120 x 90 grey, three quality layers, 4 levels.
std::vector<uint8_t> source()
{
    Photo p = crop(load_png(skimage("camera.png"), 1), 120, 90);
    std::string pgm = temp_path("reformat_src", ".pgm"), j2k = temp_path("reformat_src", ".j2k");
    std::string head = "P5\n120 90\n255\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (uint16_t v : p.planes[0]) bytes.push_back(static_cast<uint8_t>(v));
    write_bytes(pgm, bytes);
    std::string cmd = "opj_compress -i " + pgm + " -o " + j2k + " -n 4 -r 40,10,1 >/dev/null 2>&1";
    std::vector<uint8_t> cs;
    if (std::system(cmd.c_str()) == 0) cs = read_all(j2k);
    std::remove(pgm.c_str());
    std::remove(j2k.c_str());
    return cs;
}

Photo opj_decode(const std::vector<uint8_t>& file, const std::string& ext, const std::string& options)
{
    std::string in = temp_path("reformat_in", ext), out = temp_path("reformat_out", ".pgm");
    write_bytes(in, file);
    std::string cmd = "opj_decompress -i " + in + " -o " + out + " " + options + " >/dev/null 2>&1";
    Photo p;
    if (std::system(cmd.c_str()) == 0) p = read_pnm(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return p;
}

struct Reformat {
    Env e;
    j2k_image input, decoded, output;
    std::vector<uint8_t> cs;
    explicit Reformat(const std::vector<uint8_t>& codestream, int32_t type) : cs(codestream)
    {
        j2k_image_init(&input);
        j2k_image_init(&decoded);
        j2k_image_init(&output);
        input.type = QX_J2K_TYPE_J2K;
        input.data = cs.data();
        input.data_length = cs.size();
        output.type = type;
    }
    ~Reformat()
    {
        e.run([&] {
            if (output.data) bs_free(&e, output.data);
            if (output.channels) SafeFreeInternal(&e, output.channels);
        });
    }
    int run()
    {
        return e.run([&] { internal_reformat_image(&e, &input, &decoded, &output); });
    }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(output.data, output.data + output.data_length); }
};

// jpylyzer's isValid verdict of a JP2 file ("" when jpylyzer is not installed).
std::string jpylyzer(const std::vector<uint8_t>& file)
{
    if (!tool("jpylyzer")) return "";
    std::string path = temp_path("reformat_jpylyzer", ".jp2");
    write_bytes(path, file);
    std::string out;
    if (FILE* f = popen(("jpylyzer " + path + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    std::remove(path.c_str());
    size_t at = out.find("<isValid");
    if (at == std::string::npos) return "no verdict";
    size_t open = out.find('>', at), close = out.find('<', open);
    return out.substr(open + 1, close - open - 1);
}

// Enumerated colour space of the 'colr' box of a JP2 file, -1 without one.
int enum_colour_space(const std::vector<uint8_t>& f)
{
    for (size_t i = 4; i + 11 <= f.size(); ++i)
        if (std::memcmp(&f[i], "colr", 4) == 0 && f[i + 4] == 1)
            return (f[i + 7] << 24) | (f[i + 8] << 16) | (f[i + 9] << 8) | f[i + 10];
    return -1;
}

}  // namespace

TEST(CodestreamReformatTest, SelectionsIntoCodestreamJp2AndPdf)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG not installed";
    const std::vector<uint8_t> cs = source();
    ASSERT_FALSE(cs.empty());
    // Two layers of three, as a codestream.
    {
        Reformat r(cs, QX_J2K_TYPE_J2K);
        r.decoded.layer_count = 2;
        ASSERT_EQ(0, r.run());
        EXPECT_EQ(120u, r.output.width);
        EXPECT_EQ(90u, r.output.height);
        EXPECT_EQ(1u, r.output.channel_count);
        EXPECT_EQ(0u, r.decoded.decoder_status);
        Photo ours = opj_decode(r.bytes(), ".j2k", "");
        Photo ref = opj_decode(cs, ".j2k", "-l 2");
        ASSERT_EQ(120u, ref.width);
        EXPECT_TRUE(same(ours, ref));
        EXPECT_LT(r.output.data_length, cs.size());
    }
    // Half size, as a JP2 file: greyscale colour space 17 when none was set.
    {
        Reformat r(cs, QX_J2K_TYPE_JP2);
        r.decoded.max_levels = 2;
        ASSERT_EQ(0, r.run());
        EXPECT_EQ(60u, r.output.width);
        EXPECT_EQ(45u, r.output.height);
        std::vector<uint8_t> jp2 = r.bytes();
        EXPECT_EQ(17, enum_colour_space(jp2));
        const std::string verdict = jpylyzer(jp2);
        if (!verdict.empty()) { EXPECT_EQ("True", verdict); }
        Photo ours = opj_decode(jp2, ".jp2", "");
        Photo ref = opj_decode(cs, ".j2k", "-r 1");
        ASSERT_EQ(60u, ref.width);
        EXPECT_TRUE(same(ours, ref));
    }
    // A PDF page holding the JP2.
    {
        Reformat r(cs, QX_J2K_TYPE_PDF);
        r.decoded.layer_count = 3;
        ASSERT_EQ(0, r.run());
        std::vector<uint8_t> pdf = r.bytes();
        ASSERT_GT(pdf.size(), 8u);
        EXPECT_EQ(0, std::memcmp(pdf.data(), "%PDF-", 5));
        const std::string text(pdf.begin(), pdf.end());
        EXPECT_NE(std::string::npos, text.find("/JPXDecode"));
        EXPECT_NE(std::string::npos, text.find("/Width 120"));
        EXPECT_EQ(0u, r.output.comment_count);
    }
}
