// The JPEG 2000 encoder read back by independent decoders.
#include "EncoderTestUtil.h"

using namespace enc_test;

TEST(EncoderTest, LosslessGreyDecodesExactly)
{
    Env e;
    Photo camera = load_png(skimage("camera.png"), 1);
    ASSERT_EQ(512u, camera.width);
    Photo small = crop(camera, 96, 80);
    Record r(e, small, 8);
    r.lossless();
    r.o().levels = 2;
    int status = -1;
    std::vector<uint8_t> cs = r.encode(&status);
    ASSERT_EQ(0, status);
    ASSERT_FALSE(cs.empty());
    write_bytes("/tmp/j2kenc_first.j2k", cs);
    Photo back = decode_with("opj_decompress", cs, 1);
    ASSERT_EQ(small.width, back.width);
    EXPECT_TRUE(same(small, back));
}

namespace {

struct LosslessCase {
    const char* name;
    bool rgb;
    int depth;
    int progression;
    bool sop, eph, plt, tlm;
    uint64_t tile_w, tile_h;
    int partition;  // tile-partition depth
    int levels;
    int cb;  // code-block exponent (both sides)
    int layers;
    int precinct;  // exponent at every resolution above 0, 0 = none
};

}  // namespace

// Lossless 5/3 in all five progressions with markers, tiles, tile-parts, 1 to 6
// levels and two code-block sizes, at 8, 12 and 16 bits: OpenJPEG and Grok give
// the input back exactly.
TEST(EncoderTest, LosslessMatrixDecodesExactlyInOpenJpegAndGrok)
{
    if (!tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    const bool grok = tool("grk_decompress");
    Photo camera = load_png(skimage("camera.png"), 1);
    Photo astronaut = load_png(skimage("astronaut.png"), 3);
    ASSERT_EQ(512u, camera.width);
    ASSERT_EQ(512u, astronaut.width);
    const LosslessCase cases[] = {
        {"grey LRCP tiles tile-parts", false, 8, 0, true, true, true, true, 200, 200, 1, 5, 6, 3, 0},
        {"RGB RLCP tile-parts", true, 8, 1, true, false, false, true, 256, 256, 2, 1, 5, 2, 0},
        {"grey 12-bit RPCL precincts", false, 12, 2, false, true, true, false, 0, 0, 0, 6, 5, 1, 7},
        {"RGB 16-bit PCRL tiles", true, 16, 3, true, true, true, true, 300, 200, 0, 3, 6, 2, 0},
        {"grey CPRL small tiles", false, 8, 4, false, false, true, false, 128, 128, 0, 4, 5, 1, 6},
        {"RGB LRCP per component", true, 8, 0, false, false, true, true, 0, 0, 3, 2, 6, 2, 0},
        {"grey 16-bit LRCP per packet", false, 16, 0, true, true, false, true, 256, 512, 4, 2, 6, 2, 0},
    };
    for (const LosslessCase& c : cases) {
        SCOPED_TRACE(c.name);
        Env e;
        Photo photo = c.depth == 8 ? (c.rgb ? astronaut : camera) : deepen(c.rgb ? astronaut : camera, c.depth);
        Record r(e, photo, c.depth);
        r.lossless();
        r.o().progression_order = c.progression;
        r.o().sop = c.sop;
        r.o().eph = c.eph;
        r.o().plt = c.plt;
        r.o().tlm = c.tlm;
        r.o().tile_width = c.tile_w;
        r.o().tile_height = c.tile_h;
        r.o().tile_partition_depth = c.partition;
        r.o().levels = c.levels;
        r.o().cb_width_exp = r.o().cb_height_exp = static_cast<uint8_t>(c.cb);
        r.o().layers = c.layers;
        precinct_request req{nullptr, -1, -1, c.levels, c.precinct, c.precinct};
        if (c.precinct) r.output.coding.precinct_requests = &req;
        int status = -1;
        std::vector<uint8_t> cs = r.encode(&status);
        ASSERT_EQ(0, status);
        if (std::getenv("J2KENC_KEEP"))
            write_bytes(std::string("/tmp/case_") + std::to_string(&c - cases) + ".j2k", cs);
        Photo back = decode_with("opj_decompress", cs, photo.channels);
        EXPECT_TRUE(same(photo, back)) << "OpenJPEG";
        if (grok) EXPECT_TRUE(same(photo, decode_with("grk_decompress", cs, photo.channels))) << "Grok";
    }
}

namespace {

void write_pnm(const std::string& path, const Photo& p, int depth)
{
    std::string head = std::string(p.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n" + std::to_string((1 << depth) - 1) + "\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    for (size_t k = 0; k < p.planes[0].size(); ++k)
        for (int c = 0; c < p.channels; ++c) {
            if (depth > 8) b.push_back(static_cast<uint8_t>(p.planes[c][k] >> 8));
            b.push_back(static_cast<uint8_t>(p.planes[c][k]));
        }
    write_bytes(path, b);
}

// opj_compress's codestream of the photo with the given options.
std::vector<uint8_t> opj_compress(const Photo& p, int depth, const std::string& options)
{
    std::string in = temp_path("opjc", p.channels == 1 ? ".pgm" : ".ppm"), out = temp_path("opjc", ".j2k");
    write_pnm(in, p, depth);
    std::string cmd = "opj_compress -i " + in + " -o " + out + " " + options + " >/dev/null 2>&1";
    std::vector<uint8_t> cs;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        cs.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return cs;
}

}  // namespace

// Irreversible 9/7 at 20:1: the codestream is within 1% of the target size, and
// its PSNR (decoded by OpenJPEG) is within 0.2 dB of what opj_compress reaches at
// the same size.
TEST(EncoderTest, IrreversibleAtRatio20MatchesOpenJpeg)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools are not installed";
    for (bool rgb : {false, true}) {
        SCOPED_TRACE(rgb ? "astronaut" : "camera");
        Photo photo = rgb ? load_png(skimage("astronaut.png"), 3) : load_png(skimage("camera.png"), 1);
        Env e;
        Record r(e, photo, 8);
        r.o().levels = 5;
        r.o().progression_order = 0;
        r.target(0, 20);
        int status = -1;
        std::vector<uint8_t> cs = r.encode(&status);
        ASSERT_EQ(0, status);
        const double target = double(photo.width) * photo.height * photo.channels / 20;
        const double ours_db = psnr(photo, decode_with("opj_decompress", cs, photo.channels), 8);
        // OpenJPEG at the size we wrote.
        std::vector<uint8_t> ref = opj_compress(
            photo, 8, "-I -n 6 -r " + std::to_string(double(photo.width) * photo.height * photo.channels / cs.size()));
        const double ref_db = psnr(photo, decode_with("opj_decompress", ref, photo.channels), 8);
        std::printf("[ ratio 20 ] %s: ours %zu bytes (target %.0f, %+.2f%%) %.3f dB; opj_compress %zu bytes %.3f dB\n",
                    rgb ? "astronaut" : "camera", cs.size(), target, 100 * (cs.size() - target) / target, ours_db,
                    ref.size(), ref_db);
        EXPECT_LE(std::fabs(cs.size() - target), 0.01 * target);
        EXPECT_GT(ours_db, ref_db - 0.2);
    }
}

// Code-blocks coded by the worker pool give the same codestream as one thread
// when no rate target is set; with a target the sizes and quality stay close.
TEST(EncoderTest, WorkerThreadsCodeTheSameBlocks)
{
    Env e;
    Photo astronaut = crop(load_png(skimage("astronaut.png"), 3), 256, 192);
    Record r(e, astronaut, 8);
    r.lossless();
    r.o().cb_width_exp = r.o().cb_height_exp = 5;
    std::vector<uint8_t> one = r.encode(nullptr, 1);
    std::vector<uint8_t> eight = r.encode(nullptr, 8);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, eight);

    Record lossy(e, astronaut, 8);
    lossy.target(0, 20);
    std::vector<uint8_t> a = lossy.encode(nullptr, 1), b = lossy.encode(nullptr, 8);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(double(a.size()), double(b.size()), 0.01 * a.size());
    if (tool("opj_decompress")) {
        double pa = psnr(astronaut, decode_with("opj_decompress", a, 3), 8);
        double pb = psnr(astronaut, decode_with("opj_decompress", b, 3), 8);
        EXPECT_NEAR(pa, pb, 0.2);
    }
}

// Impossible encoder parameters give a clear status, never a crash.
TEST(EncoderTest, ImpossibleParametersAreRefused)
{
    Photo small = crop(load_png(skimage("camera.png"), 1), 40, 24);
    struct Case {
        const char* name;
        std::function<void(Record&)> set;
        int status;
    };
    const Case cases[] = {
        {"fine", [](Record&) {}, 0},
        {"zero width", [](Record& r) { r.decoded.width = 0; }, QX_J2K_E_INTERNAL},
        {"zero height", [](Record& r) { r.decoded.height = 0; }, QX_J2K_E_INTERNAL},
        {"no channel", [](Record& r) { r.decoded.channel_count = 0; }, QX_J2K_E_INVALID_PARAMETER},
        {"no samples", [](Record& r) { r.decoded.channels[0].samples = nullptr; }, QX_J2K_E_INVALID_PARAMETER},
        {"33 levels", [](Record& r) { r.o().levels = 33; }, QX_J2K_E_INVALID_PARAMETER},
        {"too many levels for 24 rows", [](Record& r) { r.o().levels = 6; }, QX_J2K_E_INVALID_PARAMETER},
        {"code-block 2^1", [](Record& r) { r.o().cb_width_exp = 1; }, QX_J2K_E_INVALID_PARAMETER},
        {"code-block 2^11", [](Record& r) { r.o().cb_height_exp = 11; }, QX_J2K_E_INVALID_PARAMETER},
        {"code-block 2^7 x 2^6",
         [](Record& r) {
             r.o().cb_width_exp = 7;
             r.o().cb_height_exp = 6;
         },
         QX_J2K_E_INVALID_PARAMETER},
        {"code-block override 2^11",
         [](Record& r) {
             generic_stack* g = r.push(J2K_OVERRIDE_CODEBLOCK, -1, 0);
             g->value[0] = 11, g->value[1] = 1;
         },
         QX_J2K_E_INVALID_PARAMETER},
        {"0 layers", [](Record& r) { r.o().layers = 0; }, QX_J2K_E_INVALID_PARAMETER},
        {"17-bit samples", [](Record& r) { r.decoded.channels[0].depth = 17; }, QX_J2K_E_INVALID_PARAMETER},
        {"progression 5", [](Record& r) { r.o().progression_order = 5; }, QX_J2K_E_INVALID_PARAMETER},
        {"tile offset past the image", [](Record& r) { r.o().tile_x_offset = 5; }, QX_J2K_E_INVALID_PARAMETER},
        {"65536 tiles",
         [](Record& r) {
             r.o().tile_width = 1;
             r.o().tile_height = 1;
             r.decoded.width = 4096;
             r.decoded.height = 17;
         },
         QX_J2K_E_INVALID_PARAMETER},
        {"precinct request for channel 3",
         [](Record& r) {
             static precinct_request q{nullptr, -1, 3, 1, 5, 5};
             r.output.coding.precinct_requests = &q;
         },
         QX_J2K_E_BAD_PRECINCT_REQUEST},
        {"comment too long",
         [](Record& r) {
             static std::vector<uint8_t> text(70000, 'x');
             static j2k_comment c{text.data(), 1, 70000, 1, -1, 0};
             r.output.comments = &c;
             r.output.comment_count = 1;
         },
         QX_J2K_E_INVALID_PARAMETER},
        {"LRCP with 256 tile-parts",
         [](Record& r) {
             r.o().progression_order = 0;
             r.o().tile_partition_depth = 4;
             r.o().layers = 300;
         },
         QX_J2K_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        Env e;
        Record r(e, small, 8);
        c.set(r);
        int status = -1;
        r.encode(&status);
        EXPECT_EQ(c.status, status) << c.name;
        r.decoded.channel_count = 1;
        r.output.comments = nullptr;
        r.output.comment_count = 0;
    }
}
