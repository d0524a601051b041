// The JPEG 2000 codec of qxic: JP2 files written through the JPEG 2000 library,
// read back by OpenJPEG's opj_decompress; resolution and UUID boxes in the file.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qxic.h"

namespace {

bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<unsigned char> decode_with_openjpeg(const std::vector<unsigned char>& jp2, int channels, size_t expected)
{
    std::string in = testing::TempDir() + "qxic_j2k_" + std::to_string(getpid()) + ".jp2";
    std::string out = in + (channels == 1 ? ".pgm" : ".ppm");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jp2.data()), jp2.size());
    std::vector<unsigned char> pixels;
    if (std::system(("opj_decompress -i " + in + " -o " + out + " >/dev/null 2>&1").c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The samples close the file, after OpenJPEG's header (comments included).
        const size_t n = static_cast<size_t>(expected);
        if (b.size() >= n) pixels.assign(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return pixels;
}

bool contains(const std::vector<unsigned char>& b, const char* text)
{
    const size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= b.size(); ++i)
        if (std::memcmp(&b[i], text, n) == 0) return true;
    return false;
}

}  // namespace

TEST(QxicJ2k, WritesJp2ThatOpenJpegReads)
{
    if (!have("opj_decompress")) GTEST_SKIP() << "opj_decompress is not installed";
    std::vector<unsigned char> rgb;
    unsigned w = 0, h = 0;
    ASSERT_EQ(0u, lodepng::decode(rgb, w, h, "/usr/lib/python3/dist-packages/skimage/data/astronaut.png", LCT_RGB, 8));
    qxic_t* ctx = qxic_create();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, qxic_read_raw_image(ctx, static_cast<int32_t>(w), static_cast<int32_t>(h), 24, "raw", rgb.data(),
                                     rgb.size()));
    ASSERT_EQ(0, qxic_set_resolution(ctx, 300));
    ASSERT_EQ(0, qxic_set_parameter(ctx, "JP2.UUIDBOX.0123456789abcdef", 2, "C0FFEE", 0, 0));
    unsigned char* out = nullptr;
    uint64_t size = 0;
    // Lossless: the samples come back exactly.
    ASSERT_EQ(0, qxic_write_image(ctx, "jp2l", &out, &size));
    std::vector<unsigned char> lossless(out, out + size);
    qxic_free(out);
    EXPECT_TRUE(contains(lossless, "res ") && contains(lossless, "resc") && contains(lossless, "resd"));
    EXPECT_TRUE(contains(lossless, "uuid") && contains(lossless, "0123456789abcdef"));
    EXPECT_EQ(rgb, decode_with_openjpeg(lossless, 3, rgb.size()));
    // Lossy at 20:1.
    ASSERT_EQ(0, qxic_set_encode_compression(ctx, 20));
    ASSERT_EQ(0, qxic_write_image(ctx, "jp2", &out, &size));
    std::vector<unsigned char> lossy(out, out + size);
    qxic_free(out);
    EXPECT_LT(lossy.size(), rgb.size() / 19);
    std::vector<unsigned char> back = decode_with_openjpeg(lossy, 3, rgb.size());
    ASSERT_EQ(rgb.size(), back.size());
    double se = 0;
    for (size_t i = 0; i < rgb.size(); ++i) se += double(rgb[i] - back[i]) * (rgb[i] - back[i]);
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / (se / rgb.size())), 28.0);
    // A resolution the 16-bit numerator cannot hold: the file goes without the boxes.
    ASSERT_EQ(0, qxic_set_resolution(ctx, 70000));
    ASSERT_EQ(0, qxic_write_image(ctx, "jp2", &out, &size));
    std::vector<unsigned char> plain(out, out + size);
    qxic_free(out);
    EXPECT_FALSE(contains(plain, "resc"));
    qxic_destroy(ctx);
}
