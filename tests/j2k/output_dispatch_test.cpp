/*
 * Drives internal_encode_image directly with hand-built image records and checks which writer each
 * output type code reaches. Records owns the sample planes and points its decoded channels into
 * them. encode runs one dispatch inside a fresh environment and copies the result out within that
 * run. The tests check the header bytes of the built-in formats and PNG round trips through
 * pngtopnm. They also check the statuses for unsupported depths, for writers that need services,
 * and for missing samples. Hooks in j2k_output_services count pixel inversions and stand in for
 * the JP2 writer inside a PDF.
 */
#include <gtest/gtest.h>

#include "FormatTestUtil.h"
#include "j2k/OutputDispatch.h"

using namespace qxj2k;

using namespace fmt_test;

namespace {

// A decoded image of borrowed planes and the records around it.
struct Records {
    // input, output and roi start initialised and are changed only where a test sets a type,
    // resolution or invert flag.
    j2k_image input, decoded, output, roi;
    std::vector<Bytes> planes;
    // The decoded channels point into this object's own planes, so a Records must stay alive for
    // every encode that reads it.
    Records(uint64_t h, uint64_t w, int channels, uint8_t depth)
    {
        for (j2k_image* r : {&input, &decoded, &output, &roi}) j2k_image_init(r);
        for (int c = 0; c < channels; ++c) planes.push_back(make_plane(h, w, depth_bits(depth), c + 1));
        decoded.height = h;
        decoded.width = w;
        decoded.channel_count = uint64_t(channels);
        // decoded_channels is declared below, but as a member it is already constructed when this
        // body runs.
        decoded_channels.resize(channels);
        for (int c = 0; c < channels; ++c) {
            decoded_channels[c] = j2k_channel{};
            decoded_channels[c].samples = planes[c].data();
            decoded_channels[c].depth = depth;
            // Subsampling 1 in both directions makes every channel full resolution.
            decoded_channels[c].h_subsampling = decoded_channels[c].v_subsampling = 1;
        }
        decoded.channels = decoded_channels.data();
    }
    std::vector<j2k_channel> decoded_channels;
};

struct Outcome {
    int status = 0;
    Bytes data;
};

// The output pointer and length are reset on each call so nothing from a previous encode on the
// same Records is read. The bytes are copied inside the run, while the environment is still alive.
Outcome encode(Records& r, int32_t type, const j2k_output_services* services = nullptr)
{
    Env e;
    Outcome o;
    r.output.type = type;
    r.output.data = nullptr;
    r.output.data_length = 0;
    j2k_encode_args args;
    o.status = e.run([&] {
        internal_encode_image(&e, &args, services, &r.input, &r.decoded, &r.output, &r.roi);
        if (r.output.data) o.data.assign(r.output.data, r.output.data + r.output.data_length);
    });
    return o;
}

// Clamps n to the data size, so a short or empty output yields a shorter string instead of reading
// past the end.
std::string head(const Bytes& b, size_t n) { return std::string(b.begin(), b.begin() + std::min(n, b.size())); }

// Globals counted by the service hooks; tests reset them before each check.
int invert_calls = 0, j2k_calls = 0;
void count_invert(j2k_env*, j2k_image*) { ++invert_calls; }
void fake_jp2(j2k_env* env, const j2k_encode_args*, j2k_image*, j2k_image*, j2k_image* output, j2k_image*)
{
    ++j2k_calls;
    // Built in tracked memory: the output allocator is set aside while the JP2 is made.
    EXPECT_EQ(nullptr, env->output_allocate);
    // Six bytes are allocated through the environment's tracked allocator.
    output->data = static_cast<uint8_t*>(SafeMallocInternal(env, 6));
    std::memcpy(output->data, "JP2JP2", 6);
    output->data_length = 6;
}

}  // namespace

TEST(OutputDispatchTest, WritesEveryOwnFormat)
{
    Records grey(6, 9, 1, 8), rgb(6, 9, 3, 8);
    // Width 9 comes before height 6 in the 11-character header.
    EXPECT_EQ("P5\n9 6\n255\n", head(encode(grey, QX_J2K_TYPE_PNM).data, 11));
    EXPECT_EQ("P6\n9 6\n255\n", head(encode(rgb, QX_J2K_TYPE_PNM).data, 11));
    EXPECT_EQ("PG LM +8 9 6\n", head(encode(rgb, QX_J2K_TYPE_PGX).data, 13));
    Outcome tga = encode(rgb, QX_J2K_TYPE_TGA);
    ASSERT_EQ(0, tga.status);
    EXPECT_EQ(2, tga.data[2]);
    // An 18-byte TGA header followed by 6 x 9 x 3 = 162 bytes of pixels, with no trailer.
    EXPECT_EQ(18u + 6 * 9 * 3, tga.data.size());
    // "MM" is the big-endian TIFF byte order mark.
    EXPECT_EQ("MM", head(encode(rgb, QX_J2K_TYPE_TIFF).data, 2));
    Outcome jpeg = encode(rgb, QX_J2K_TYPE_JPEG);
    ASSERT_EQ(0, jpeg.status);
    // FF D8 is the JPEG start-of-image marker.
    EXPECT_EQ((Bytes{0xFF, 0xD8}), Bytes(jpeg.data.begin(), jpeg.data.begin() + 2));
    EXPECT_EQ("\x89PNG", head(encode(rgb, QX_J2K_TYPE_PNG).data, 4));
    // A two-channel image as PNM is grey from the first channel; an unknown code
    // produces nothing and no status.
    Records two(6, 9, 2, 8);
    EXPECT_EQ("P5\n", head(encode(two, QX_J2K_TYPE_PNM).data, 3));
    // 63 matches no writer: status 0 and empty data.
    Outcome none = encode(rgb, 63);
    EXPECT_EQ(0, none.status);
    EXPECT_TRUE(none.data.empty());
}

TEST(OutputDispatchTest, PngChannelsDepthsAndResolution)
{
    if (!have_tool("pngtopnm")) GTEST_SKIP() << "netpbm missing";
    ScratchDir dir;
    struct Case {
        int channels;
        uint8_t depth;
        int magic;  // what pngtopnm gives
    } cases[] = {{1, 8, 5}, {2, 8, 5}, {3, 8, 6}, {4, 8, 6}, {1, 1, 5}, {1, 4, 5}};
    for (const Case& c : cases) {
        Records r(7, 11, c.channels, c.depth);
        Outcome png = encode(r, QX_J2K_TYPE_PNG);
        ASSERT_EQ(0, png.status) << c.channels << " " << int(c.depth);
        write_file(dir / "x.png", png.data);
        CommandResult conv = run_command("pngtopnm " + (dir / "x.png") + " > " + (dir / "x.pnm"));
        ASSERT_EQ(0, conv.status) << conv.out;
        Netpbm p;
        ASSERT_TRUE(parse_netpbm(read_file(dir / "x.pnm"), &p));
        // One-bit PNGs come back as P4 bitmaps; other grey depths give P5.
        EXPECT_EQ(c.magic == 6 ? 6 : (c.depth == 1 ? 4 : 5), p.magic) << c.channels << " " << int(c.depth);
        if (p.magic == 4) continue;  // bitmaps: checked by the depth-8 cases
        // maxval follows the depth: 4 bits give 15, 8 bits give 255.
        EXPECT_EQ((1u << c.depth) - 1, p.maxval);
        // A P6 result compares three planes, so the fourth plane of a four-channel image is not
        // checked.
        int n = p.magic == 6 ? 3 : 1;
        for (uint64_t i = 0; i < 7 * 11; ++i)
            for (int k = 0; k < n; ++k) ASSERT_EQ(r.planes[k][i], p.pixels[i * n + k]) << i;
    }
    // Resolution: 300 dots per inch become 11811 pixels per metre.
    Records r(4, 4, 1, 8);
    r.input.resolution[0] = 2;
    r.input.resolution[1] = r.input.resolution[3] = 300;
    r.input.resolution[2] = r.input.resolution[4] = 1;
    Bytes png = encode(r, QX_J2K_TYPE_PNG).data;
    std::string s(png.begin(), png.end());
    size_t at = s.find("pHYs");
    ASSERT_NE(std::string::npos, at);
    // 300 / 0.0254 is about 11811.02, stored as 11811 = 0x2E23 for x and y, followed by unit 1
    // (metre). The offset at + 4 skips the chunk name.
    EXPECT_EQ((Bytes{0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}),
              Bytes(png.begin() + long(at) + 4, png.begin() + long(at) + 13));
    // Signed or deeper than 8 bits: 201.
    Records deep(4, 4, 1, 12), sign(4, 4, 1, 0x88);
    EXPECT_EQ(201, encode(deep, QX_J2K_TYPE_PNG).status);
    EXPECT_EQ(201, encode(sign, QX_J2K_TYPE_PNG).status);
}

TEST(OutputDispatchTest, StepsAndWritersOfTheServices)
{
    Records rgb(6, 9, 3, 8);
    // Nothing to encode.
    Records empty(6, 9, 3, 8);
    // A null first channel leaves nothing to encode and gives status 999.
    empty.decoded_channels[0].samples = nullptr;
    EXPECT_EQ(999, encode(empty, QX_J2K_TYPE_TIFF).status);
    // Writers that live elsewhere and are not given: 201.
    for (int32_t t : {QX_J2K_TYPE_JP2, QX_J2K_TYPE_BMP, QX_J2K_TYPE_PDF}) EXPECT_EQ(201, encode(rgb, t).status) << t;
    // The codestream and raw writers of the encoder.
    Records big(64, 48, 3, 8);
    Outcome code = encode(big, QX_J2K_TYPE_J2K);
    ASSERT_EQ(0, code.status);
    // A codestream opens with the SOC marker FF 4F followed by SIZ, FF 51.
    EXPECT_EQ((Bytes{0xFF, 0x4F, 0xFF, 0x51}), Bytes(code.data.begin(), code.data.begin() + 4));
    Outcome raw = encode(rgb, QX_J2K_TYPE_RAW_INTERLEAVED);
    ASSERT_EQ(0, raw.status);
    ASSERT_EQ(6u * 9 * 3, raw.data.size());
    // Interleaved order puts pixel 10's channel 2 at 3 x 10 + 2 = 32.
    EXPECT_EQ(rgb.planes[2][10], raw.data[3 * 10 + 2]);
    // Inversion applies to every output but DICOM.
    j2k_output_services s;
    s.invert_pixel_data = count_invert;
    s.internal_encode_jp2 = fake_jp2;
    rgb.input.invert_flag = 1;
    invert_calls = 0;
    encode(rgb, QX_J2K_TYPE_TIFF, &s);
    // TIFF with invert_flag set calls the inversion hook once.
    EXPECT_EQ(1, invert_calls);
    encode(rgb, QX_J2K_TYPE_DICOM_J2K, &s);
    // The count stays at 1: a DICOM output skips inversion.
    EXPECT_EQ(1, invert_calls);
    // A PDF page around the JP2 writer's output; the output allocator is put back.
    rgb.input.invert_flag = 0;
    j2k_calls = 0;
    // Inversion is off here, so only the fake JP2 writer's single call and the PDF wrapped around
    // its six bytes are checked.
    Outcome pdf = encode(rgb, QX_J2K_TYPE_PDF, &s);
    ASSERT_EQ(0, pdf.status);
    EXPECT_EQ(1, j2k_calls);
    std::string text(pdf.data.begin(), pdf.data.end());
    EXPECT_EQ(0u, text.find("%PDF-1.5"));
    // The JP2 bytes sit between "stream\n" and "\rendstream".
    EXPECT_NE(std::string::npos, text.find("stream\nJP2JP2\rendstream"));
    EXPECT_NE(std::string::npos, text.find("/Width 9\r/Height 6\r"));
}
