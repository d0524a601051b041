// The JPEG 2000 encoder read back by independent decoders.
#include "EncoderTestUtil.h"
#include "j2k/core/CodeBlocks.h"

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
        if (grok) { EXPECT_TRUE(same(photo, decode_with("grk_decompress", cs, photo.channels))) << "Grok"; }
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

// The portable form of the code-block coder and the form for processors with BMI2
// (where this one has it) write the same codestream, in every code-block style,
// lossless and at 20:1.
TEST(EncoderTest, BothFormsOfTheBlockCoderWriteTheSameBytes)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 160, 96);
    struct Guard {
        ~Guard() { set_portable_block_coding(false); }
    } guard;
    for (int styles = 0; styles < 2; ++styles)
        for (int lossy = 0; lossy < 2; ++lossy) {
            Record r(e, camera, 8);
            if (lossy)
                r.target(0, 20);
            else
                r.lossless();
            if (styles) {
                for (auto& s : r.o().style) s = 1;
                r.o().bypass = 1;
                r.o().segmentation = 1;
            }
            SCOPED_TRACE(testing::Message() << "styles " << styles << " lossy " << lossy);
            set_portable_block_coding(false);
            std::vector<uint8_t> fastest = r.encode();
            set_portable_block_coding(true);
            ASSERT_FALSE(block_coding_uses_bmi2());
            std::vector<uint8_t> portable = r.encode();
            ASSERT_FALSE(fastest.empty());
            EXPECT_EQ(fastest, portable);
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

namespace {

struct Pieces {
    std::vector<std::vector<uint8_t>> got;
    int32_t answer = 1;
    static int32_t take(void* user, uint8_t* buffer, uint64_t count)
    {
        auto* self = static_cast<Pieces*>(user);
        self->got.emplace_back(buffer, buffer + count);
        return self->answer;
    }
};

std::vector<uint8_t> joined(const Pieces& p)
{
    std::vector<uint8_t> all;
    for (auto& g : p.got) all.insert(all.end(), g.begin(), g.end());
    return all;
}

}  // namespace

// One quality layer per call (LRCP with tile-parts): the pieces of the three calls
// are the codestream a single call writes; other orders come whole from the first.
TEST(EncoderTest, OneLayerPerCall)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 128, 96);
    Record whole(e, camera, 8), parts(e, camera, 8);
    for (Record* r : {&whole, &parts}) {
        r->lossless();
        r->o().progression_order = 0;
        r->o().tile_partition_depth = 1;
        r->o().layers = 3;
    }
    std::vector<uint8_t> one = whole.encode();
    ASSERT_FALSE(one.empty());
    std::vector<uint8_t> pieces;
    for (int k = 0; k < 3; ++k) {
        parts.output.coding.incremental_layer = k;
        int status = -1;
        std::vector<uint8_t> piece = parts.encode(&status);
        ASSERT_EQ(0, status) << k;
        ASSERT_FALSE(piece.empty()) << k;
        if (k < 2) { EXPECT_NE(0xD9, piece.back()) << k; }
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(nullptr, parts.output.coding.incremental);
    EXPECT_EQ(one, pieces);
    if (tool("opj_decompress")) { EXPECT_TRUE(same(camera, decode_with("opj_decompress", pieces, 1))); }

    Record rlcp(e, camera, 8);
    rlcp.lossless();
    rlcp.o().layers = 3;
    rlcp.output.coding.incremental_layer = 0;
    std::vector<uint8_t> first = rlcp.encode();
    rlcp.output.coding.incremental_layer = 1;
    int status = -1;
    std::vector<uint8_t> second = rlcp.encode(&status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(second.empty());
    if (tool("opj_decompress")) { EXPECT_TRUE(same(camera, decode_with("opj_decompress", first, 1))); }
}

// The output callback receives the main header with the first tile-part, each
// tile-part as it closes, then the end marker; an answer other than 0 or 1 stops
// the call with status 16. The caller's buffer is filled only when it is long
// enough, else only the needed length is reported.
TEST(EncoderTest, CallbackAndCallerBuffer)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 96, 64);
    Record plain(e, camera, 8);
    plain.lossless();
    plain.o().tile_width = 48;
    std::vector<uint8_t> reference = plain.encode();
    ASSERT_FALSE(reference.empty());

    Record r(e, camera, 8);
    r.lossless();
    r.o().tile_width = 48;
    Pieces pieces;
    r.output.output_callback = &Pieces::take;
    r.output.callback_data = &pieces;
    int status = -1;
    r.encode(&status);
    EXPECT_EQ(0, status);
    ASSERT_EQ(3u, pieces.got.size());  // tile 0 with the main header, tile 1, EOC
    EXPECT_EQ(2u, pieces.got[2].size());
    EXPECT_EQ(reference, joined(pieces));

    Pieces refuse;
    refuse.answer = 2;
    r.output.callback_data = &refuse;
    r.encode(&status);
    EXPECT_EQ(QX_J2K_E_ABORTED, status);
    EXPECT_EQ(1u, refuse.got.size());
    r.output.output_callback = nullptr;

    // Caller buffers: one byte short, then just long enough.
    std::vector<uint8_t> small(reference.size() - 1, 0xAA), fits(reference.size(), 0);
    j2k_encode_args args;
    r.output.data = small.data();
    r.output.data_length = small.size();
    ASSERT_EQ(0, e.run([&] { internal_encode_j2k(&e, &args, &r.input, &r.decoded, &r.output, nullptr); }));
    EXPECT_EQ(reference.size(), r.output.data_length);
    EXPECT_EQ(nullptr, r.output.data);
    EXPECT_EQ(std::vector<uint8_t>(small.size(), 0xAA), small);
    r.output.data = fits.data();
    r.output.data_length = fits.size();
    ASSERT_EQ(0, e.run([&] { internal_encode_j2k(&e, &args, &r.input, &r.decoded, &r.output, nullptr); }));
    EXPECT_EQ(fits.data(), r.output.data);
    EXPECT_EQ(reference, fits);
    r.output.data = nullptr;
}

// The abort poll stops the call with status 16; the handle stays usable.
TEST(EncoderTest, AbortPollAtTheSecondTile)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 96, 64);
    Record r(e, camera, 8);
    r.lossless();
    r.o().tile_width = 48;
    static int polls;
    polls = 0;
    e.alloc.abort_poll = [](void*) { return ++polls > 3 ? 1 : 0; };
    int status = -1;
    r.encode(&status);
    EXPECT_EQ(QX_J2K_E_ABORTED, status);
    e.alloc.abort_poll = nullptr;
    r.encode(&status);
    EXPECT_EQ(0, status);
}

// Main header left out, codestream left open, and the end marker.
TEST(EncoderTest, HeaderOptions)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 64, 64);
    Record r(e, camera, 8);
    r.lossless();
    r.output.coding.header_option = 2;  // left open: no EOC, header state kept
    std::vector<uint8_t> open = r.encode();
    ASSERT_GT(open.size(), 4u);
    EXPECT_EQ(0xFF, open[0]);
    EXPECT_EQ(0x4F, open[1]);
    EXPECT_NE(0xD9, open.back());
    EXPECT_NE(nullptr, r.output.coding.saved_coding_styles);
    r.output.coding.header_option = 1;  // main header already written
    std::vector<uint8_t> rest = r.encode();
    ASSERT_GT(rest.size(), 4u);
    EXPECT_EQ(0xFF, rest[0]);
    EXPECT_EQ(0x90, rest[1]);  // starts with the tile-part
    EXPECT_EQ(0xD9, rest.back());
}

// The mapped output file holds the codestream that memory output gives.
TEST(EncoderTest, MappedOutputFile)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 80, 40);
    Record r(e, camera, 8);
    r.lossless();
    std::vector<uint8_t> memory = r.encode();
    std::string path = temp_path("mapped", ".j2k");
    r.output.path = const_cast<char*>(path.c_str());
    j2k_encode_args args;
    args.flags = 2;
    ASSERT_EQ(0, e.run([&] { internal_encode_j2k(&e, &args, &r.input, &r.decoded, &r.output, nullptr); }));
    EXPECT_EQ(memory.size(), r.output.data_length);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(memory, file);
    r.output.path = nullptr;
    std::remove(path.c_str());
}

// Downsampled output: the lowest band of a 9/7 transform of 2 levels as raw
// samples, a quarter of the size each way and close to the box-filtered image.
TEST(EncoderTest, LowestBandAsRawOutput)
{
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 128, 96);
    Record r(e, camera, 8);
    r.o().levels = 2;
    r.output.coding.raw_output_flags = 0x8;
    // The record's plane is replaced by the band: it lives in the handle's memory.
    std::vector<uint8_t> copy = r.bytes[0];
    ASSERT_EQ(0, e.run([&] {
        r.decoded.channels[0].samples = static_cast<uint8_t*>(SafeMallocInternal(&e, copy.size()));
        std::memcpy(r.decoded.channels[0].samples, copy.data(), copy.size());
    }));
    j2k_encode_args args;
    uint8_t* original = r.decoded.channels[0].samples;
    ASSERT_EQ(0, e.run([&] { internal_encode_j2k(&e, &args, &r.input, &r.decoded, &r.output, nullptr); }));
    EXPECT_NE(original, r.decoded.channels[0].samples);
    EXPECT_EQ(4u, r.decoded.channels[0].h_subsampling);
    ASSERT_EQ(32u * 24u, r.output.data_length);
    EXPECT_EQ(32u, r.output.width);
    EXPECT_EQ(24u, r.output.height);
    double worst = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) {
            double mean = 0;
            for (int dy = 0; dy < 4; ++dy)
                for (int dx = 0; dx < 4; ++dx) mean += copy[(4 * y + dy) * 128 + 4 * x + dx];
            worst = std::max(worst, std::fabs(mean / 16 - r.output.data[y * 32 + x]));
        }
    EXPECT_LT(worst, 40.0);
    r.decoded.channels[0].samples = nullptr;  // the band belongs to the handle's memory
}

// The 16-bit fixed-point 9/7 transform: magnitudes in units of each band's step,
// and samples of fewer than 12 bits raised to 12 before it, so that 8-bit images
// keep the quality of the float transform; at 12 bits its per-level shifts cost a
// few units (ISO/IEC 15444-1 leaves the irreversible arithmetic open).
TEST(EncoderTest, FixedPointNineSeven)
{
    if (!tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    Photo camera = crop(load_png(skimage("camera.png"), 1), 256, 256);
    for (int depth : {8, 12}) {
        Photo p = depth == 8 ? camera : deepen(camera, depth);
        double db[2];
        int worst[2];
        for (int fixed : {0, 1}) {
            Env e;
            Record r(e, p, depth);
            r.o().levels = 5;
            r.target(0, 0);  // every pass
            j2k_encode_args args;
            args.fixed_point = fixed;
            ASSERT_EQ(0, e.run([&] { internal_encode_j2k(&e, &args, &r.input, &r.decoded, &r.output, nullptr); }));
            std::vector<uint8_t> cs(r.output.data, r.output.data + r.output.data_length);
            Photo back = decode_with("opj_decompress", cs, 1);
            ASSERT_EQ(p.planes[0].size(), back.planes[0].size());
            db[fixed] = psnr(p, back, depth);
            worst[fixed] = 0;
            for (size_t i = 0; i < p.planes[0].size(); ++i)
                worst[fixed] = std::max(worst[fixed], std::abs(int(p.planes[0][i]) - int(back.planes[0][i])));
        }
        std::printf("[ fixed point ] %d-bit: float %.2f dB (max error %d), fixed %.2f dB (max error %d)\n", depth,
                    db[0], worst[0], db[1], worst[1]);
        if (depth == 8) {
            EXPECT_GT(db[1], db[0] - 0.3);
            EXPECT_LE(worst[1], 8);
        } else {
            EXPECT_LE(worst[1], 32);
        }
    }
}

// A region of interest (max-shift, ISO/IEC 15444-1 Annex H): its coefficients are
// shifted above the background, RGN says by how much, and at a tight rate the
// region keeps far more of its detail than the rest.
TEST(EncoderTest, RegionOfInterest)
{
    if (!tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    Env e;
    Photo camera = crop(load_png(skimage("camera.png"), 1), 256, 256);
    Record r(e, camera, 8);
    r.o().levels = 4;
    r.target(0, 40);
    j2k_image roi;
    j2k_image_init(&roi);
    std::vector<uint8_t> mask(256 * 256, 0);
    for (int y = 64; y < 192; ++y)
        for (int x = 64; x < 192; ++x) mask[y * 256 + x] = 1;
    roi.width = roi.height = 256;
    roi.channel_count = 1;
    ASSERT_EQ(0, e.run([&] { roi.channels = j2k_new_channels(&e, 1); }));
    roi.channels[0].samples = mask.data();
    roi.channels[0].depth = 8;
    j2k_encode_args args;
    ASSERT_EQ(0, e.run([&] { internal_encode_j2k(&e, &args, &r.input, &r.decoded, &r.output, &roi); }));
    roi.channels[0].samples = nullptr;
    std::vector<uint8_t> cs(r.output.data, r.output.data + r.output.data_length);
    bool rgn = false;
    for (size_t i = 0; i + 1 < cs.size(); ++i)
        if (cs[i] == 0xFF && cs[i + 1] == 0x5E) rgn = true;
    EXPECT_TRUE(rgn);
    Photo back = decode_with("opj_decompress", cs, 1);
    ASSERT_EQ(camera.planes[0].size(), back.planes[0].size());
    double inside = 0, outside = 0;
    int n_in = 0, n_out = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            double d = double(camera.planes[0][y * 256 + x]) - back.planes[0][y * 256 + x];
            if (y >= 72 && y < 184 && x >= 72 && x < 184)
                inside += d * d, ++n_in;
            else if (y < 48 || y >= 208 || x < 48 || x >= 208)
                outside += d * d, ++n_out;
        }
    double in_db = 10 * std::log10(255.0 * 255 / (inside / n_in + 1e-9));
    double out_db = 10 * std::log10(255.0 * 255 / (outside / n_out + 1e-9));
    std::printf("[ ROI ] inside %.2f dB, outside %.2f dB, %zu bytes\n", in_db, out_db, cs.size());
    EXPECT_GT(in_db, out_db + 6);
}
