// PNG decoding that inflates the image data only as far as the image's rows: the
// same pixels and errors as LodePNG's own decoder for every colour type, bit depth
// and interlace method, and a stream that runs on past the last row read within a
// small memory budget, through the decoder and through qx_j2k_*.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <lodepng.h>

#include "codec/bounded_child.h"
#include "codec/png_fixtures.h"
#include "j2k/PngDecode.h"
#include "qx_j2k.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr uint64_t kBudget = uint64_t(64) << 20;

struct Result {
    unsigned error = 0;
    unsigned width = 0, height = 0;
    Bytes pixels;
};

// Decodes to the raw colour type and depth given (the file's own when type < 0).
template <typename Decode> Result decodeWith(Decode decode, const Bytes& png, int type, unsigned depth)
{
    LodePNGState state;
    lodepng_state_init(&state);
    if (type >= 0) {
        state.info_raw.colortype = LodePNGColorType(type);
        state.info_raw.bitdepth = depth;
    } else {
        state.decoder.color_convert = 0;
    }
    unsigned char* out = nullptr;
    Result r;
    r.error = decode(&out, &r.width, &r.height, &state, png.data(), png.size());
    if (!r.error && out) r.pixels.assign(out, out + lodepng_get_raw_size(r.width, r.height, &state.info_raw));
    std::free(out);
    lodepng_state_cleanup(&state);
    return r;
}

Result ours(const Bytes& png, int type = LCT_RGBA, unsigned depth = 8)
{
    return decodeWith(qxj2k::png_decode, png, type, depth);
}
Result lodepngs(const Bytes& png, int type = LCT_RGBA, unsigned depth = 8)
{
    return decodeWith(lodepng_decode, png, type, depth);
}

// A PNG of the colour type, depth and interlace method with varied samples (a
// palette of `1 << depth` entries, with transparency, for palette images).
Bytes encoded(LodePNGColorType type, unsigned depth, bool interlaced, unsigned w, unsigned h)
{
    lodepng::State state;
    for (LodePNGColorMode* mode : {&state.info_raw, &state.info_png.color}) {
        mode->colortype = type;
        mode->bitdepth = depth;
        if (type == LCT_PALETTE)
            for (unsigned i = 0; i < (1u << depth); ++i)
                lodepng_palette_add(mode, uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 91 + 7),
                                    uint8_t(i % 3 ? 255 : i * 5));
    }
    state.encoder.auto_convert = 0;
    state.info_png.interlace_method = interlaced ? 1 : 0;
    Bytes raw(lodepng_get_raw_size(w, h, &state.info_raw));
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 53 + i / 7);
    Bytes png;
    EXPECT_EQ(0u, lodepng::encode(png, raw.data(), w, h, state));
    return png;
}

}  // namespace

TEST(PngDecode, EveryColourTypeDepthAndInterlaceDecodesAsLodePngDoes)
{
    struct Kind {
        LodePNGColorType type;
        std::vector<unsigned> depths;
    } kinds[] = {{LCT_GREY, {1, 2, 4, 8, 16}},
                 {LCT_RGB, {8, 16}},
                 {LCT_PALETTE, {1, 2, 4, 8}},
                 {LCT_GREY_ALPHA, {8, 16}},
                 {LCT_RGBA, {8, 16}}};
    // Sizes that leave some of Adam7's passes empty, and ones that fill them all.
    const unsigned sizes[][2] = {{1, 1}, {3, 2}, {7, 5}, {13, 9}, {33, 3}};
    // Raw outputs the readers of the library ask for, and the file's own.
    const int outputs[][2] = {{LCT_RGBA, 8}, {LCT_RGB, 8}, {LCT_GREY, 8}, {LCT_GREY, 1}, {-1, 0}};
    int compared = 0;
    for (const Kind& k : kinds)
        for (unsigned depth : k.depths)
            for (bool interlaced : {false, true})
                for (const auto& size : sizes) {
                    const Bytes png = encoded(k.type, depth, interlaced, size[0], size[1]);
                    ASSERT_FALSE(png.empty());
                    for (const auto& out : outputs) {
                        const std::string what = "type " + std::to_string(k.type) + " depth " + std::to_string(depth) +
                                                 (interlaced ? " Adam7 " : " ") + std::to_string(size[0]) + "x" +
                                                 std::to_string(size[1]) + " to " + std::to_string(out[0]) + "/" +
                                                 std::to_string(out[1]);
                        const Result a = ours(png, out[0], unsigned(out[1])),
                                     b = lodepngs(png, out[0], unsigned(out[1]));
                        EXPECT_EQ(a.error, b.error) << what;
                        EXPECT_EQ(a.width, b.width) << what;
                        EXPECT_EQ(a.height, b.height) << what;
                        EXPECT_TRUE(a.pixels == b.pixels) << what;
                        compared += b.error == 0;
                    }
                }
    EXPECT_GT(compared, 500);
}

TEST(PngDecode, DamagedImageDataFailAsBefore)
{
    Bytes pixels;
    const Bytes rows = png_test::filteredRows(8, 8, &pixels);
    const Bytes whole = png_test::rowsThenZeros(rows, 0);
    ASSERT_GT(whole.size(), 40u);
    Bytes bad_check = whole;
    bad_check[whole.size() - 2] ^= 1;  // in the Adler-32 check, the stream's last 4 bytes
    Bytes bad_code = whole;
    bad_code[2] = 0xFF;  // the first block header: a reserved block type
    const struct Case {
        const char* what;
        Bytes zlib;
        bool reads;
    } cases[] = {
        {"whole stream", whole, true},
        {"Adler-32 check wrong", bad_check, false},
        {"reserved block type", bad_code, false},
        {"stream cut inside the rows", Bytes(whole.begin(), whole.begin() + 40), false},
        {"zlib header wrong",
         [&] {
             Bytes z = whole;
             z[0] = 0x79;
             return z;
         }(),
         false},
    };
    for (const Case& c : cases) {
        const Bytes png = png_test::rgbPng(8, 8, c.zlib);
        const Result a = ours(png, LCT_RGB), b = lodepngs(png, LCT_RGB);
        EXPECT_EQ(a.error == 0, c.reads) << c.what;
        EXPECT_EQ(b.error == 0, c.reads) << c.what;
        if (c.reads) { EXPECT_EQ(a.pixels, pixels) << c.what; }
    }
}

TEST(PngDecode, ImageDataPastTheLastRowAreNotInflated)
{
    // 8 x 8 pixels, then 256 MiB of zero bytes in the same deflate stream (about
    // 260 KB of data): the rows read within 64 MiB, through the decoder and through
    // the JPEG 2000 library's PNG input.
    Bytes pixels;
    const Bytes rows = png_test::filteredRows(8, 8, &pixels);
    const Bytes png = png_test::rgbPng(8, 8, png_test::rowsThenZeros(rows, 256));
    EXPECT_LT(png.size(), 512u * 1024);
    const auto decoded = codec_test::runWithinBudget(kBudget, [&] {
        const Result r = ours(png, LCT_RGB);
        return int32_t(r.error == 0 && r.pixels == pixels ? 0 : 1000 + int32_t(r.error));
    });
    ASSERT_TRUE(decoded.finished) << decoded.what;
    EXPECT_EQ(0, decoded.status);
    // LodePNG's own decoder inflates all of it and then refuses the file.
    const auto library = codec_test::runWithinBudget(kBudget, [&] {
        qx_j2k_t* h = nullptr;
        if (qx_j2k_create(&h) != 0) return int32_t(-1000);
        int32_t status = qx_j2k_set_input_image(h, png.data(), png.size());
        uint8_t* raw = nullptr;
        uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
        if (status == 0) status = qx_j2k_get_output_image_raw(h, &raw, &length, &height, &width, &channels, &bits, 1);
        // Interleaved RGB, the same bytes as the pixels.
        if (status == 0 && (height != 8 || width != 8 || channels != 3 || Bytes(raw, raw + length) != pixels))
            status = -2000;
        if (raw) qx_j2k_free(h, raw);
        qx_j2k_destroy(h);
        return status;
    });
    ASSERT_TRUE(library.finished) << library.what;
    EXPECT_EQ(0, library.status);
}
