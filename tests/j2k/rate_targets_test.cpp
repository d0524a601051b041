// Rate control through the C interface: size, ratio, bit-rate and PSNR targets
// with and without tiles, read back by OpenJPEG's opj_decompress and compared
// with opj_compress at the same tiles and ratio; and the outputs' buffer
// lengths, channel ranges and file output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "EncoderTestUtil.h"
#include "qx_j2k.h"

namespace {

using enc_test::decode_with;
using enc_test::load_png;
using enc_test::Photo;
using enc_test::psnr;
using enc_test::skimage;
using enc_test::temp_path;
using enc_test::tool;
using enc_test::write_bytes;

struct Handle {
    qx_j2k_t* h = nullptr;
    Handle() { EXPECT_EQ(0, qx_j2k_create(&h)); }
    ~Handle() { qx_j2k_destroy(h); }
    operator qx_j2k_t*() const { return h; }
};

// The photo's samples interleaved, as the raw input takes them.
std::vector<uint8_t> interleaved(const Photo& p)
{
    std::vector<uint8_t> b(size_t(p.width) * p.height * p.channels);
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i)
        for (int c = 0; c < p.channels; ++c) b[i * p.channels + c] = static_cast<uint8_t>(p.planes[c][i]);
    return b;
}

int set_input(qx_j2k_t* h, const std::vector<uint8_t>& samples, const Photo& p)
{
    return qx_j2k_set_input_image_raw(h, samples.data(), p.height, p.width, p.channels, 8 * p.channels, 1);
}

std::vector<uint8_t> output(qx_j2k_t* h, int32_t type, int* status)
{
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    *status = qx_j2k_get_output_image_type(h, type, &buffer, &length);
    std::vector<uint8_t> out;
    if (*status == 0 && buffer) out.assign(buffer, buffer + length);
    if (buffer) qx_j2k_free(h, buffer);
    return out;
}

Photo crop(const Photo& in, uint32_t size) { return enc_test::crop(in, size, size); }

// Camera crop whose first 64 x 64 tile is one grey value.
Photo flat_first_tile()
{
    Photo p = crop(load_png(skimage("camera.png"), 1), 256);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) p.planes[0][size_t(y) * p.width + x] = 128;
    return p;
}

// A smooth grey image: a slow gradient with a gentle ripple.
Photo smooth()
{
    Photo p;
    p.width = p.height = 256;
    p.channels = 1;
    p.planes.assign(1, std::vector<uint16_t>(256 * 256));
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x)
            p.planes[0][y * 256 + x] = static_cast<uint16_t>(
                std::lround(40 + 0.35 * x + 0.3 * y + 10 * std::sin(x / 9.0) * std::cos(y / 13.0)));
    return p;
}

// Tiles of `decoded` that come out as one value although the original tile is
// not of one value.
int flat_tiles(const Photo& original, const Photo& decoded, uint32_t tile)
{
    if (decoded.planes.size() != original.planes.size() || decoded.width != original.width) return -1;
    int flat = 0;
    for (uint32_t ty = 0; ty < original.height; ty += tile)
        for (uint32_t tx = 0; tx < original.width; tx += tile)
            for (size_t c = 0; c < original.planes.size(); ++c) {
                int lo[2] = {1 << 30, 1 << 30}, hi[2] = {-1, -1};
                for (uint32_t y = ty; y < std::min(original.height, ty + tile); ++y)
                    for (uint32_t x = tx; x < std::min(original.width, tx + tile); ++x) {
                        const size_t i = size_t(y) * original.width + x;
                        const int v[2] = {original.planes[c][i], decoded.planes[c][i]};
                        for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
                    }
                if (hi[0] > lo[0] && hi[1] == lo[1]) ++flat;
            }
    return flat;
}

void write_pnm(const std::string& path, const Photo& p)
{
    std::string head = std::string(p.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n255\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    std::vector<uint8_t> s = interleaved(p);
    b.insert(b.end(), s.begin(), s.end());
    write_bytes(path, b);
}

std::vector<uint8_t> opj_compress(const Photo& p, const std::string& options)
{
    std::string in = temp_path("rate_opjc", p.channels == 1 ? ".pgm" : ".ppm"), out = temp_path("rate_opjc", ".j2k");
    write_pnm(in, p);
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

// A JPEG photo's samples, decoded by libjpeg's djpeg (empty when it cannot).
Photo load_jpeg(const std::string& path)
{
    const std::string out = temp_path("rate_djpeg", ".ppm");
    Photo p;
    if (std::system(("djpeg -pnm " + path + " > " + out + " 2>/dev/null").c_str()) == 0) p = enc_test::read_pnm(out);
    std::remove(out.c_str());
    return p;
}

}  // namespace

// Photos of faces, skin and smooth backgrounds at 10:1 and 20:1, untiled and
// 9/7 as opj_compress -I codes them (same levels): our PSNR is at least
// OpenJPEG's less 0.3 dB, within the budget. The passes of the lowest
// bit-planes, where such rates truncate, used to have their distortion
// measured on magnitudes already rounded to the step: a group photo of about
// 2000 x 1550 lost 0.37 dB, a cat 0.39 dB.
TEST(RateTargetsTest, PhotosKeepUpWithOpenJpeg)
{
    if (!tool("opj_compress") || !tool("opj_decompress") || !tool("djpeg"))
        GTEST_SKIP() << "OpenJPEG tools or djpeg are not installed";
    const std::string faces = "/usr/share/doc/libdlib19.1/examples/faces/";
    struct Case {
        const char* name;
        Photo photo;
    };
    const std::vector<Case> photos = {
        {"group photo", load_jpeg(faces + "bald_guys.jpg")}, {"child", load_jpeg(faces + "2008_001009.jpg")},
        {"family", load_jpeg(faces + "2007_007763.jpg")},    {"dogs", load_jpeg(faces + "dogs.jpg")},
        {"chelsea", load_png(skimage("chelsea.png"), 3)},    {"coffee", load_png(skimage("coffee.png"), 3)},
    };
    for (const Case& c : photos) {
        const Photo& photo = c.photo;
        ASSERT_EQ(3, photo.channels) << c.name;
        const std::vector<uint8_t> samples = interleaved(photo);
        for (double ratio : {10.0, 20.0}) {
            SCOPED_TRACE(std::string(c.name) + ", ratio " + std::to_string(int(ratio)));
            Handle h;
            ASSERT_EQ(0, set_input(h, samples, photo));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 0, 5));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, static_cast<float>(ratio)));
            int status = -1;
            std::vector<uint8_t> cs = output(h, QX_J2K_TYPE_J2K, &status);
            ASSERT_EQ(0, status);
            const double target = double(photo.width) * photo.height * photo.channels / ratio;
            EXPECT_LE(double(cs.size()), target);
            EXPECT_GT(double(cs.size()), 0.97 * target);
            std::vector<uint8_t> ref = opj_compress(photo, "-I -n 6 -r " + std::to_string(ratio));
            ASSERT_FALSE(ref.empty());
            const double ours = psnr(photo, decode_with("opj_decompress", cs, 3), 8);
            const double theirs = psnr(photo, decode_with("opj_decompress", ref, 3), 8);
            std::printf("[ photo ] %s, ratio %.0f: %zu bytes %.3f dB, opj %zu bytes %.3f dB\n", c.name, ratio,
                        cs.size(), ours, ref.size(), theirs);
            if (double(ref.size()) > target) continue;
            EXPECT_GE(ours, theirs - 0.3) << cs.size() << " bytes against " << ref.size();
        }
    }
}

// Lossy tiled encodings land at or below their target and above 90 % of it (or
// refuse a target below the smallest codestream), no tile decodes as one value,
// and the PSNR is at least that of opj_compress with the same tiles, levels and
// ratio, less 0.3 dB.
// One slope
// threshold over the whole image: a flat first tile used to lend its threshold
// to every later tile (four times the target at ratio 10), and a smooth image
// with 32 x 32 tiles came out with every tile flat.
TEST(RateTargetsTest, TiledEncodingsMeetTheirTargets)
{
    if (!tool("opj_compress") || !tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools are not installed";
    struct Image {
        const char* name;
        Photo photo;
    };
    const std::vector<Image> images = {{"flat first tile", flat_first_tile()},
                                       {"smooth", smooth()},
                                       {"astronaut", crop(load_png(skimage("astronaut.png"), 3), 256)}};
    for (const Image& image : images) {
        const Photo& photo = image.photo;
        ASSERT_EQ(256u, photo.width) << image.name;
        const std::vector<uint8_t> samples = interleaved(photo);
        for (uint32_t tile : {32u, 64u, 128u})
            for (double ratio : {10.0, 20.0, 40.0})
                for (int layers : {1, 3}) {
                    SCOPED_TRACE(std::string(image.name) + ", tiles " + std::to_string(tile) + ", ratio " +
                                 std::to_string(int(ratio)) + ", layers " + std::to_string(layers));
                    Handle h;
                    ASSERT_EQ(0, set_input(h, samples, photo));
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, tile, tile));
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 0, 3));
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, layers));
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, static_cast<float>(ratio)));
                    int status = -1;
                    std::vector<uint8_t> cs = output(h, QX_J2K_TYPE_J2K, &status);
                    const double target = double(photo.width) * photo.height * photo.channels / ratio;
                    const uint32_t tiles = (photo.width / tile) * (photo.height / tile);
                    // Each tile costs at least its tile-part header (14 bytes) and one
                    // byte per empty packet (4 resolutions per layer and component).
                    const double smallest = tiles * (14.0 + 4.0 * layers * photo.channels);
                    if (smallest > target) {
                        EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, status);
                        continue;
                    }
                    ASSERT_EQ(0, status);
                    EXPECT_LE(double(cs.size()), target);
                    EXPECT_GT(double(cs.size()), 0.9 * target);
                    Photo ours = decode_with("opj_decompress", cs, photo.channels);
                    // No tile comes out as one value (a grey block in the picture), where
                    // the budget leaves each tile 10 bytes of data beyond its headers and
                    // empty packets. Below that (40:1, 32 x 32 tiles, grey, one layer: 7.6
                    // bytes) the tiles of the camera's sky cost more than the budget to
                    // decode with two values; the encoder keeps the fewest it can within
                    // 1 dB of PSNR.
                    const int flat = flat_tiles(photo, ours, tile);
                    if ((target - smallest) / tiles >= 10) { EXPECT_EQ(0, flat); }
                    // OpenJPEG with the same tiles, levels, layers and ratio (the ratios
                    // our layers aim at).
                    std::string rates = std::to_string(ratio);
                    if (layers == 3) {
                        const double first = ratio < 50 ? 50 : ratio * 10;
                        rates = std::to_string(first) + "," + std::to_string(2 / (1 / first + 1 / ratio)) + "," +
                                std::to_string(ratio);
                    }
                    std::vector<uint8_t> ref = opj_compress(
                        photo, "-I -n 4 -t " + std::to_string(tile) + "," + std::to_string(tile) + " -r " + rates);
                    ASSERT_FALSE(ref.empty());
                    Photo theirs = decode_with("opj_decompress", ref, photo.channels);
                    const double ours_db = psnr(photo, ours, 8), ref_db = psnr(photo, theirs, 8);
                    std::printf(
                        "[ tiled ] %s, tiles %u, ratio %.0f, layers %d: %zu bytes %.2f dB, %d flat tiles, opj %zu "
                        "bytes %.2f dB\n",
                        image.name, tile, ratio, layers, cs.size(), ours_db, flat, ref.size(), ref_db);
                    // Nothing to compare where OpenJPEG, whose ratio leaves its headers out,
                    // spent more than a tenth over the budget.
                    if (double(ref.size()) > 1.1 * target) continue;
                    EXPECT_GE(ours_db, ref_db - 0.3) << cs.size() << " bytes against " << ref.size();
                }
    }
}

// A PSNR target gives the same quality tiled or not (within 0.5 dB of the
// untiled encoding, OpenJPEG decoding): tiles used to overshoot by 8 to 15 dB.
// The target itself is met within 0.5 dB (it used to land up to 2.4 dB below,
// the coder's distortion estimates being approximate), grey and RGB, 9/7 and
// 5/3, one and three layers: the PSNR is that of the decoded image.
TEST(RateTargetsTest, PsnrTargetsTiledOrNot)
{
    if (!tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    const Photo grey = crop(load_png(skimage("camera.png"), 1), 256);
    const Photo rgb = crop(load_png(skimage("astronaut.png"), 3), 256);
    struct Form {
        int filter;  // 0 irreversible 9/7, 1 reversible 5/3
        int layers;
        std::vector<uint32_t> tiles;  // 0: untiled, first
    };
    const Form forms[] = {
        {0, 1, {0u, 128u, 64u, 32u}},
        {1, 1, {0u, 64u}},
        {0, 3, {0u, 64u}},
        {1, 3, {0u, 32u}},
    };
    for (const Form& form : forms)
        for (const Photo* photo : {&grey, &rgb}) {
            const std::vector<uint8_t> samples = interleaved(*photo);
            for (double db : {30.0, 35.0, 40.0}) {
                double untiled = 0;
                for (uint32_t tile : form.tiles) {
                    SCOPED_TRACE(std::to_string(photo->channels) + " channels, filter " + std::to_string(form.filter) +
                                 ", " + std::to_string(form.layers) + " layers, tiles " + std::to_string(tile) + ", " +
                                 std::to_string(int(db)) + " dB");
                    Handle h;
                    ASSERT_EQ(0, set_input(h, samples, *photo));
                    if (tile) { ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, tile, tile)); }
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, form.filter, 3));
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, form.layers));
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_psnr(h, static_cast<float>(db)));
                    int status = -1;
                    std::vector<uint8_t> cs = output(h, QX_J2K_TYPE_J2K, &status);
                    ASSERT_EQ(0, status);
                    const double got = psnr(*photo, decode_with("opj_decompress", cs, photo->channels), 8);
                    std::printf("[ psnr %.0f ] %d channels, filter %d, %d layers, tiles %u: %.2f dB, %zu bytes\n", db,
                                photo->channels, form.filter, form.layers, tile, got, cs.size());
                    if (tile == 0) untiled = got;
                    EXPECT_NEAR(untiled, got, 0.5);
                    EXPECT_NEAR(db, got, 0.5);
                }
            }
        }
}

// Two outputs from one handle give the same bytes: the slope thresholds that
// the first one used (and keeps for the next) are kept exactly.
TEST(RateTargetsTest, SecondOutputOfAHandleIsTheSame)
{
    // The smooth image is coded with finer steps than the default; at 40:1 with
    // 32 x 32 tiles the floors of tiles that would decode flat are chosen by
    // decoding.
    struct Case {
        const char* name;
        Photo photo;
        uint32_t tile;
        double ratio;
        int layers;
    };
    const Photo camera = crop(load_png(skimage("camera.png"), 1), 256);
    std::vector<Case> cases;
    for (uint32_t tile : {0u, 64u})
        for (int layers : {1, 3}) {
            cases.push_back({"camera", camera, tile, 10, layers});
            cases.push_back({"smooth", smooth(), tile, 10, layers});
        }
    cases.push_back({"flat first tile", flat_first_tile(), 32, 40, 1});
    cases.push_back({"smooth", smooth(), 32, 40, 1});
    cases.push_back({"astronaut", crop(load_png(skimage("astronaut.png"), 3), 256), 32, 40, 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", tiles " + std::to_string(c.tile) + ", ratio " +
                     std::to_string(int(c.ratio)) + ", layers " + std::to_string(c.layers));
        const std::vector<uint8_t> samples = interleaved(c.photo);
        Handle h;
        ASSERT_EQ(0, set_input(h, samples, c.photo));
        if (c.tile) { ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, c.tile, c.tile)); }
        ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, c.layers));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, static_cast<float>(c.ratio)));
        const double target = double(c.photo.width) * c.photo.height * c.photo.channels / c.ratio;
        int status = -1;
        std::vector<uint8_t> first = output(h, QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
        std::vector<uint8_t> second = output(h, QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
        EXPECT_LE(double(first.size()), target);
        EXPECT_GT(double(first.size()), 0.9 * target);
        EXPECT_EQ(first.size(), second.size());
        EXPECT_TRUE(first == second);
    }
}

// A size target is a budget: over a table of file-size, ratio and bit-rate
// targets, 1, 2 and 4 layers, grey and RGB, no codestream exceeds it, and each
// lands above 90 % of it (or of the largest codestream the image gives).
TEST(RateTargetsTest, SizeTargetsAreNeverExceeded)
{
    const Photo grey = crop(load_png(skimage("camera.png"), 1), 256);
    const Photo rgb = crop(load_png(skimage("astronaut.png"), 3), 256);
    for (const Photo* photo : {&grey, &rgb}) {
        const std::vector<uint8_t> samples = interleaved(*photo);
        const double raw = double(photo->width) * photo->height * photo->channels;
        // The largest codestream the default quantisation gives (every pass kept).
        std::vector<double> full(5, 0.0);
        for (int layers : {1, 2, 4}) {
            Handle h;
            ASSERT_EQ(0, set_input(h, samples, *photo));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, layers));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 0));
            int status = -1;
            full[layers] = double(output(h, QX_J2K_TYPE_J2K, &status).size());
            ASSERT_EQ(0, status);
        }
        for (double bytes : {1500.0, 2600.0, 4100.0, 6553.0, 9300.0, 15899.0, 27000.0, 41000.0, 60000.0})
            for (int kind : {0, 1, 2})
                for (int layers : {1, 2, 4}) {
                    SCOPED_TRACE(std::to_string(photo->channels) + " channels, " + std::to_string(int(bytes)) +
                                 " bytes, kind " + std::to_string(kind) + ", layers " + std::to_string(layers));
                    Handle h;
                    ASSERT_EQ(0, set_input(h, samples, *photo));
                    ASSERT_EQ(0, qx_j2k_set_output_j2k_layers(h, layers));
                    if (kind == 0) { ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, static_cast<float>(raw / bytes))); }
                    if (kind == 1) {
                        ASSERT_EQ(0, qx_j2k_set_output_j2k_bitrate(
                                         h, static_cast<float>(8 * bytes / (photo->width * photo->height))));
                    }
                    if (kind == 2) { ASSERT_EQ(0, qx_j2k_set_output_j2k_filesize(h, static_cast<uint32_t>(bytes))); }
                    int status = -1;
                    std::vector<uint8_t> cs = output(h, QX_J2K_TYPE_J2K, &status);
                    ASSERT_EQ(0, status);
                    // The float forms of ratio and bit rate round the budget by a byte or so.
                    EXPECT_LE(double(cs.size()), std::floor(bytes * (1 + 1e-6)));
                    EXPECT_GT(double(cs.size()), 0.9 * std::min(bytes, full[layers]));
                }
    }
}

// A size below the smallest codestream the image can have is refused.
TEST(RateTargetsTest, UnreachableSizeIsRefused)
{
    const Photo photo = crop(load_png(skimage("camera.png"), 1), 256);
    const std::vector<uint8_t> samples = interleaved(photo);
    Handle h;
    ASSERT_EQ(0, set_input(h, samples, photo));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, 32, 32));
    ASSERT_EQ(0, qx_j2k_set_output_j2k_filesize(h, 200));
    int status = -1;
    std::vector<uint8_t> cs = output(h, QX_J2K_TYPE_J2K, &status);
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER, status);
    EXPECT_TRUE(cs.empty());
}

// An image whose size is not a multiple of the tile size has narrow tiles at its
// right and bottom edges (3 columns and 44 rows here, with 64 x 64 tiles): their
// lowest resolution keeps a sample while some of their bands are empty. They are
// coded with the image's levels (they used to be refused with 203 at any ratio),
// exactly with the 5/3 filter and within the budget with the 9/7, and read back
// by OpenJPEG and by this library.
TEST(RateTargetsTest, NarrowEdgeTilesAreCoded)
{
    if (!tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    const std::vector<Photo> photos = {crop(load_png(skimage("camera.png"), 1), 451, 300),
                                       crop(load_png(skimage("astronaut.png"), 3), 451, 300)};
    for (const Photo& photo : photos)
        for (uint32_t tile : {32u, 64u})
            for (int filter : {1, 0}) {
                SCOPED_TRACE(std::to_string(photo.channels) + " channels, tiles " + std::to_string(tile) +
                             (filter ? ", 5/3" : ", 9/7"));
                const std::vector<uint8_t> samples = interleaved(photo);
                Handle h;
                ASSERT_EQ(0, set_input(h, samples, photo));
                ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, tile, tile));
                ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, filter, 3));
                const double target = double(photo.width) * photo.height * photo.channels / 10;
                ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, filter ? 0.0f : 10.0f));
                int status = -1;
                std::vector<uint8_t> cs = output(h, QX_J2K_TYPE_J2K, &status);
                ASSERT_EQ(0, status);
                const Photo theirs = decode_with("opj_decompress", cs, photo.channels);
                // This library's decoder, planar samples.
                Handle d;
                ASSERT_EQ(0, qx_j2k_set_input_image_type(d, QX_J2K_TYPE_J2K, cs.data(), cs.size()));
                uint8_t* raw = nullptr;
                uint64_t length = 0, rows = 0, columns = 0, channels = 0, bits = 0;
                ASSERT_EQ(0, qx_j2k_get_output_image_raw(d, &raw, &length, &rows, &columns, &channels, &bits, 0));
                Photo ours = photo;
                ASSERT_EQ(uint64_t(photo.height), rows);
                ASSERT_EQ(uint64_t(photo.width), columns);
                ASSERT_GE(length, uint64_t(photo.width) * photo.height * photo.channels);
                for (int c = 0; c < photo.channels; ++c)
                    for (size_t i = 0; i < ours.planes[c].size(); ++i)
                        ours.planes[c][i] = raw[size_t(c) * ours.planes[c].size() + i];
                qx_j2k_free(d, raw);
                if (filter) {
                    EXPECT_TRUE(enc_test::same(photo, theirs)) << psnr(photo, theirs, 8) << " " << psnr(photo, ours, 8);
                    EXPECT_TRUE(enc_test::same(photo, ours));
                } else {
                    EXPECT_LE(double(cs.size()), target);
                    EXPECT_GT(psnr(photo, theirs, 8), 30);
                    EXPECT_GT(psnr(photo, ours, 8), 30);
                    EXPECT_LT(std::fabs(psnr(photo, theirs, 8) - psnr(photo, ours, 8)), 0.1);
                }
            }
}

// Tiles of the astronaut's dark background where a few samples are one or two
// codes above black: with the default steps they decode as black even with
// every pass (8 colour planes at 32 x 32 tiles, OpenJPEG's own encoder leaves 5).
// They are coded again with finer steps of their own and keep their samples.
TEST(RateTargetsTest, NearBlackTilesKeepTheirSamples)
{
    if (!tool("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    const Photo photo = load_png(skimage("astronaut.png"), 3);
    ASSERT_EQ(512u, photo.width);
    const std::vector<uint8_t> samples = interleaved(photo);
    for (double ratio : {10.0, 40.0}) {
        SCOPED_TRACE("ratio " + std::to_string(int(ratio)));
        Handle h;
        ASSERT_EQ(0, set_input(h, samples, photo));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_tile_size(h, 32, 32));
        ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, static_cast<float>(ratio)));
        int status = -1;
        std::vector<uint8_t> cs = output(h, QX_J2K_TYPE_J2K, &status);
        ASSERT_EQ(0, status);
        EXPECT_LE(double(cs.size()), double(photo.width) * photo.height * 3 / ratio);
        const Photo theirs = decode_with("opj_decompress", cs, 3);
        EXPECT_EQ(0, flat_tiles(photo, theirs, 32));
    }
}
