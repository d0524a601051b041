// Group 4 fax coding against libtiff (tiffcp -c g4) and the pen-stroke vector
// drawing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "codec/codec_test_util.h"
#include "codec/qxic_codec.h"
#include "codec/qxic_g4.h"

using namespace codec_test;

namespace {

// A 1-bit image in the interface's layout (continuous bit string, set = black).
struct BitImage {
    int32_t width, height;
    Bytes bits;
    int get(int64_t x, int64_t y) const
    {
        const uint64_t i = uint64_t(y) * width + x;
        return (bits[i >> 3] >> (7 - (i & 7))) & 1;
    }
    void set(int64_t x, int64_t y)
    {
        const uint64_t i = uint64_t(y) * width + x;
        bits[i >> 3] = uint8_t(bits[i >> 3] | (0x80 >> (i & 7)));
    }
};

BitImage blank(int32_t w, int32_t h) { return {w, h, Bytes((uint64_t(w) * h + 7) / 8, 0)}; }

// Random runs of both colours, some rows repeating the one above (vertical
// and pass modes), some long runs (make-up codes beyond 2560).
BitImage sample(int32_t w, int32_t h, unsigned seed)
{
    std::mt19937 rng(seed);
    BitImage im = blank(w, h);
    for (int32_t y = 0; y < h; ++y) {
        const unsigned kind = rng() % 4;
        if (kind == 0 && y > 0) {
            for (int32_t x = 0; x < w; ++x)
                if (im.get(x + ((rng() % 8 == 0) ? 1 : 0) < w ? x + 0 : x, y - 1)) im.set(x, y);
            continue;
        }
        const int32_t mean = kind == 1 ? 3 : kind == 2 ? 40 : 900;
        int color = int(rng() % 2);
        for (int32_t x = 0; x < w;) {
            int32_t run = 1 + int32_t(rng() % (2 * mean));
            for (int32_t k = 0; k < run && x < w; ++k, ++x)
                if (color) im.set(x, y);
            color = !color;
        }
    }
    return im;
}

void le16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void le32(Bytes& b, uint32_t v)
{
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// An uncompressed, min-is-white, one-strip TIFF of the image (rows padded to bytes).
Bytes tiffOf(const BitImage& im)
{
    const uint32_t row_bytes = (uint32_t(im.width) + 7) / 8;
    Bytes data(size_t(row_bytes) * im.height, 0);
    for (int32_t y = 0; y < im.height; ++y)
        for (int32_t x = 0; x < im.width; ++x)
            if (im.get(x, y)) data[size_t(y) * row_bytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    Bytes t = {'I', 'I', 42, 0};
    le32(t, 8);
    const uint16_t entries = 9;
    const uint32_t data_at = 8 + 2 + entries * 12 + 4;
    le16(t, entries);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        le16(t, tag);
        le16(t, type);
        le32(t, 1);
        if (type == 3) {
            le16(t, value);
            le16(t, 0);
        } else {
            le32(t, value);
        }
    };
    entry(256, 4, uint32_t(im.width));
    entry(257, 4, uint32_t(im.height));
    entry(258, 3, 1);
    entry(259, 3, 1);
    entry(262, 3, 0);
    entry(273, 4, data_at);
    entry(277, 3, 1);
    entry(278, 4, uint32_t(im.height));
    entry(279, 4, uint32_t(data.size()));
    le32(t, 0);
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

std::string hex(const Bytes& b)
{
    std::string out;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

uint32_t rd(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | b[at + k];
    return v;
}

// The bytes of the single strip of a little-endian TIFF.
Bytes stripOf(const Bytes& t)
{
    const uint32_t ifd = rd(t, 4, 4);
    const uint16_t n = uint16_t(rd(t, ifd, 2));
    uint32_t offset = 0, count = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const size_t e = ifd + 2 + 12u * i;
        const uint16_t tag = uint16_t(rd(t, e, 2)), type = uint16_t(rd(t, e + 2, 2));
        const uint32_t value = type == 3 ? rd(t, e + 8, 2) : rd(t, e + 8, 4);
        if (tag == 273) offset = value;
        if (tag == 279) count = value;
    }
    return Bytes(t.begin() + offset, t.begin() + offset + count);
}

Bytes encode(const BitImage& im, int32_t* status = nullptr)
{
    Context ctx = makeContext();
    EXPECT_EQ(qxic_read_raw_image(ctx.get(), im.width, im.height, 1, "raw", im.bits.data(), im.bits.size()), 0);
    unsigned char* out = nullptr;
    uint64_t size = 0;
    const int32_t s = qxic_write_image(ctx.get(), "fx4", &out, &size);
    if (status) *status = s;
    Bytes coded(out, out + size);
    qxic_free(out);
    return coded;
}

int32_t decode(const Bytes& coded, int32_t w, int32_t h, Bytes* pixels)
{
    Context ctx = makeContext();
    int32_t s = qxic_read_raw_image(ctx.get(), w, h, 1, "fx4", coded.data(), coded.size());
    if (s == 0) {
        unsigned char* out = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(qxic_write_image(ctx.get(), "raw", &out, &size), 0);
        pixels->assign(out, out + size);
        qxic_free(out);
    }
    return s;
}

}  // namespace

// Our coding of 1-bit images equals libtiff's strips bit for bit, and we
// decode libtiff's Group 4 strips to the original pixels, for widths that are
// and are not multiples of 8 and runs beyond every make-up code.
TEST(Group4, EqualsLibtiffBothWays)
{
    TempDir dir;
    const int32_t sizes[][2] = {{1, 3},    {7, 5},    {8, 8},    {13, 11},  {64, 4},
                                {100, 37}, {1728, 9}, {2600, 6}, {5300, 3}, {333, 120}};
    unsigned seed = 1;
    for (const auto& s : sizes) {
        for (int variant = 0; variant < 3; ++variant, ++seed) {
            SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]) + " seed " + std::to_string(seed));
            BitImage im = variant == 0 ? blank(s[0], s[1]) : sample(s[0], s[1], seed);
            if (variant == 2) {
                for (auto& b : im.bits) b = uint8_t(~b);
                const uint64_t used = uint64_t(s[0]) * s[1];
                if (used % 8) im.bits.back() = uint8_t(im.bits.back() & (0xFF << (8 - used % 8)));
            }
            {
                std::FILE* f = std::fopen(dir.file("in.tif").c_str(), "wb");
                const Bytes t = tiffOf(im);
                std::fwrite(t.data(), 1, t.size(), f);
                std::fclose(f);
            }
            ASSERT_EQ(run("tiffcp -c g4 -r " + std::to_string(s[1]) + " '" + dir.file("in.tif") + "' '" +
                          dir.file("g4.tif") + "' 2>&1"),
                      0);
            const Bytes theirs = stripOf(readFile(dir.file("g4.tif")));
            int32_t status = -2;
            const Bytes ours = encode(im, &status);
            ASSERT_EQ(status, 0);
            EXPECT_TRUE(ours == theirs) << "coded " << hex(ours) << " and " << hex(theirs);
            Bytes pixels;
            ASSERT_EQ(decode(theirs, s[0], s[1], &pixels), 0);
            EXPECT_TRUE(pixels == im.bits);
        }
    }
}

// Raw bi-level input is one continuous bit string: the bits after the last
// pixel are the caller's leftovers. The coder reads only pixel bits (the code
// equals that of the same image with them clear) and reading back gives every
// pixel with those bits clear, whatever the bytes look like (the first holds
// a plain PBM header, "P1 6").
TEST(Group4, RawPadBitsAfterTheLastPixel)
{
    struct Case {
        int32_t width, height;
        Bytes bits;
    };
    const Case cases[] = {
        {45, 2, {0x50, 0x31, 0x20, 0x36, 0x0d, 0x31, 0x09, 0x0a, 0x0a, 0x10, 0x00, 0x20}},
        {13, 7, {0x3a, 0xf2, 0xb2, 0x8c, 0xff, 0x20, 0x66, 0xca, 0x55, 0x45, 0x54, 0x1f}},
        {3, 3, {0xAB, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const uint64_t pixels = uint64_t(c.width) * uint64_t(c.height);
        ASSERT_EQ(c.bits.size(), (pixels + 7) / 8);
        ASSERT_NE(pixels % 8, 0u);
        Bytes clear = c.bits;
        uint8_t& last = clear.at(clear.size() - 1);  // (at: GCC cannot see the size checked above)
        last = uint8_t(last & (0xFF << (8 - pixels % 8)));
        ASSERT_NE(clear, c.bits);  // some pad bit is set
        int32_t status = -2;
        const Bytes coded = encode({c.width, c.height, c.bits}, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(coded, encode({c.width, c.height, clear}));
        Bytes back;
        ASSERT_EQ(decode(coded, c.width, c.height, &back), 0);
        EXPECT_EQ(back, clear);
    }
}

TEST(Group4, CodedSizesAndBuffers)
{
    // All white, 64 x 4: one V0 code per row, then the end-of-facsimile block.
    int32_t status = -2;
    EXPECT_EQ(encode(blank(64, 4), &status), (Bytes{0xF0, 0x01, 0x00, 0x10}));
    EXPECT_EQ(status, 0);
    // Coded data larger than the raw image (8 x 2: 2 raw bytes, 4 coded)
    // still come out: the coder's buffer grows.
    EXPECT_EQ(encode(blank(8, 2), &status), (Bytes{0xC0, 0x04, 0x00, 0x40}));
    EXPECT_EQ(status, 0);
    // A caller's buffer that is too small: -1.
    const Bytes white(2, 0);
    unsigned char small[2];
    unsigned char* coded = small;
    uint64_t coded_size = 0;
    EXPECT_EQ(qxic_fax::raw_image_to_group4fax_image(white.data(), 2, sizeof small, 1, 2, 8, &coded, &coded_size), -1);
    // Only 1-bit images.
    Context ctx = makeContext();
    Bytes grey(16, 0);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 4, 4, 8, "raw", grey.data(), grey.size()), 0);
    unsigned char* out = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(qxic_write_image(ctx.get(), "fx4", &out, &size), QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE);
}

TEST(Group4, DamagedData)
{
    const BitImage im = sample(50, 20, 99);
    const Bytes coded = encode(im);
    Bytes pixels;
    // Cut inside the last row: -1 and no pixels.
    std::string messages;
    for (size_t cut : {size_t(1), coded.size() / 2, coded.size() - 4}) {
        Bytes head(coded.begin(), coded.begin() + cut);
        EXPECT_EQ(decode(head, 50, 20, &pixels), QXIC_E_CODEC_ERROR) << cut;
        unsigned char* bits = nullptr;
        uint64_t bits_size = 0;
        EXPECT_EQ(
            qxic_fax::group4fax_image_to_raw_image(head.data(), head.size(), 0, 20, 50, &bits, &bits_size, &messages),
            -1);
        std::free(bits);
    }
    EXPECT_NE(messages.find("Premature EOF at scanline"), std::string::npos);
    // A corrupted code: decoding goes on, every row repaired to the width.
    for (size_t at = 0; at + 4 < coded.size(); at += 3) {
        Bytes bad = coded;
        bad[at] = uint8_t(bad[at] ^ 0x5A);
        messages.clear();
        unsigned char* bits = nullptr;
        uint64_t bits_size = 0;
        const int r =
            qxic_fax::group4fax_image_to_raw_image(bad.data(), bad.size(), 0, 20, 50, &bits, &bits_size, &messages);
        EXPECT_TRUE(r == 0 || r == -1);
        EXPECT_EQ(bits_size, (50u * 20 + 7) / 8);
        std::free(bits);
    }
    // Garbage of every length decodes to a status.
    std::mt19937 rng(5);
    for (int n = 0; n < 200; ++n) {
        Bytes junk(size_t(rng() % 64));
        for (auto& b : junk) b = uint8_t(rng());
        Bytes out;
        const int32_t s = decode(junk, 1 + int32_t(rng() % 40), 1 + int32_t(rng() % 10), &out);
        EXPECT_TRUE(s == 0 || s == QXIC_E_CODEC_ERROR || (junk.empty() && s == QXIC_E_NULL_POINTER)) << s;
    }
}

namespace {

Bytes record(uint16_t x, uint16_t y, uint8_t pen)
{
    return {uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), pen};
}

std::vector<std::pair<int, int>> blackPixels(const Bytes& raster, int w, int h)
{
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            if ((raster[i >> 3] >> (7 - (i & 7))) & 1) out.push_back({x, y});
        }
    return out;
}

Bytes draw(const Bytes& points, int w, int h, int scale, float pen, int32_t* status = nullptr)
{
    unsigned char* raster = nullptr;
    uint64_t size = 0;
    int32_t s = qxic_vector_to_raster(points.data(), points.size(), h, w, 0, 0, scale, 1, pen, 0, &size, &raster);
    if (status) *status = s;
    Bytes out(raster, raster ? raster + size : raster);
    std::free(raster);
    return out;
}

}  // namespace

TEST(PenVectors, Drawing)
{
    Bytes two = record(0, 0, 1);
    Bytes second = record(10, 0, 0);
    two.insert(two.end(), second.begin(), second.end());
    // Bottom row, x = 0 .. 10.
    auto px = blackPixels(draw(two, 20, 5, 1000, 1.0f), 20, 5);
    ASSERT_EQ(px.size(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(px[i], std::make_pair(i, 4));
    // Pen lifted: nothing; 9 bytes are one record: nothing.
    Bytes lifted = two;
    lifted[4] = 0;
    EXPECT_TRUE(blackPixels(draw(lifted, 20, 5, 1000, 1.0f), 20, 5).empty());
    EXPECT_TRUE(blackPixels(draw(Bytes(two.begin(), two.begin() + 9), 20, 5, 1000, 1.0f), 20, 5).empty());
    // The "vec" load: scale 500, pen width 2: 2 x 2 blocks along the bottom two rows, x = 0 .. 6.
    Context ctx = makeContext();
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 20, 5, 1, "vec", two.data(), two.size()), 0);
    unsigned char* out = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(qxic_write_image(ctx.get(), "raw", &out, &size), 0);
    px = blackPixels(Bytes(out, out + size), 20, 5);
    qxic_free(out);
    std::vector<std::pair<int, int>> expected;
    for (int y = 3; y <= 4; ++y)
        for (int x = 0; x <= 6; ++x) expected.push_back({x, y});
    EXPECT_EQ(px, expected);
    // A diagonal with pen width 3 is clipped pixel by pixel at the raster's edges.
    Bytes diagonal = record(0, 0, 1);
    Bytes far = record(30, 30, 0);
    diagonal.insert(diagonal.end(), far.begin(), far.end());
    px = blackPixels(draw(diagonal, 8, 8, 1000, 3.0f), 8, 8);
    for (auto [x, y] : px) EXPECT_LE(std::abs((7 - y) - x), 2);
    EXPECT_FALSE(px.empty());
    // Argument faults.
    int32_t status = 0;
    draw(two, 20, 5, 1000, 4.5f, &status);
    EXPECT_EQ(status, QXIC_E_INVALID_PARAMETER_VALUE);
    unsigned char* raster = nullptr;
    uint64_t raster_size = 0;
    EXPECT_EQ(qxic_vector_to_raster(two.data(), two.size(), 5, 20, 0, 0, 1000, 2, 1.0f, 0, &raster_size, &raster),
              QXIC_E_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(qxic_vector_to_raster(two.data(), 4, 5, 20, 0, 0, 1000, 1, 1.0f, 0, &raster_size, &raster),
              QXIC_E_INVALID_PARAMETER_VALUE);
    // "vec" is never written.
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 20, 5, 1, "vec", two.data(), two.size()), 0);
    EXPECT_EQ(qxic_write_image(ctx.get(), "vec", &out, &size), QXIC_E_NO_CODEC_FOUND_FOR_ENCODING);
}

namespace {

// The drawing walked step by step, as the records describe it: Bresenham's line
// over every point of each pen-down segment, each point's pen block cut to the
// raster pixel by pixel. The reference for the codec, which walks only the steps
// that can touch the raster.
Bytes drawStepByStep(const Bytes& points, int w, int h, int64_t x_offset, int64_t y_offset, int scale, int block_low,
                     int block_high)
{
    Bytes raster((size_t(w) * h + 7) / 8, 0);
    const float f = float(scale) / 1000.0f;
    auto point = [&](size_t i, int64_t* x, int64_t* y) {
        const unsigned char* p = &points[5 * i];
        auto scaled = [f](uint32_t v) {
            const float s = f * float(v);
            return s >= 4294967295.0f ? UINT32_MAX : uint32_t(s);
        };
        *x = int32_t(scaled(uint32_t(p[0] << 8 | p[1])) - uint32_t(x_offset));
        *y = int32_t(scaled(uint32_t(p[2] << 8 | p[3])) - uint32_t(y_offset));
    };
    auto plot = [&](int64_t x, int64_t y) {
        for (int64_t dy = -block_low; dy <= block_high; ++dy)
            for (int64_t dx = -block_low; dx <= block_high; ++dx) {
                const int64_t column = x + dx, row = h - 1 - (y + dy);
                if (column < 0 || column >= w || row < 0 || row >= h) continue;
                const int64_t bit = column + int64_t(w) * row;
                raster[size_t(bit >> 3)] |= uint8_t(0x80 >> (bit & 7));
            }
    };
    for (size_t i = 0; i + 1 < points.size() / 5; ++i) {
        if (!points[5 * i + 4]) continue;
        int64_t x0, y0, x1, y1;
        point(i, &x0, &y0);
        point(i + 1, &x1, &y1);
        const int64_t dx = std::llabs(x1 - x0), dy = std::llabs(y1 - y0);
        const bool y_major = dx < dy;
        const int64_t major = y_major ? dy : dx, minor = y_major ? dx : dy;
        int64_t error = 2 * minor - major, x = x0, y = y0;
        for (int64_t k = 0; k <= major; ++k) {
            plot(x, y);
            if (error < 0) {
                error += 2 * minor;
                (y_major ? y : x) += (y_major ? (y1 >= y0 ? 1 : -1) : (x1 >= x0 ? 1 : -1));
            } else {
                error += 2 * (minor - major);
                x += x1 >= x0 ? 1 : -1;
                y += y1 >= y0 ? 1 : -1;
            }
        }
    }
    return raster;
}

Bytes drawWithOffsets(const Bytes& points, int w, int h, int32_t x_offset, int32_t y_offset, int32_t scale,
                      uint32_t pen, int32_t* status)
{
    Context ctx = makeContext();
    *status = qxic_read_raw_image_vec(ctx.get(), w, h, x_offset, y_offset, scale, 1, pen, points.data(), points.size());
    return *status == 0 ? pixels(ctx.get()) : Bytes();
}

}  // namespace

TEST(PenVectors, OnlyTheStepsThatTouchTheRasterAreWalkedAndTheyDrawTheSamePixels)
{
    // Random strokes, short ones around the raster and long ones across it (whole
    // 16-bit coordinates, the raster in the middle), at every pen width.
    std::mt19937 rng(62);
    const int blocks[][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}};  // pen widths 1, 2, 3, 4
    int drawn = 0;
    for (int round = 0; round < 120; ++round) {
        const bool long_lines = round % 4 == 3;
        const int w = 1 + int(rng() % 40), h = 1 + int(rng() % 30);
        const uint32_t pen = 1 + rng() % 4;
        const int32_t x_offset = long_lines ? 32000 : 20, y_offset = long_lines ? 32000 : 20;
        Bytes points;
        for (int i = 0; i < (long_lines ? 4 : 12); ++i) {
            const uint32_t span = long_lines ? 65536 : 80;
            const Bytes r = record(uint16_t(rng() % span), uint16_t(rng() % span), uint8_t(rng() % 4 != 0));
            points.insert(points.end(), r.begin(), r.end());
        }
        int32_t status = -1;
        const Bytes ours = drawWithOffsets(points, w, h, x_offset, y_offset, 1000, pen, &status);
        ASSERT_EQ(status, 0);
        const Bytes expected =
            drawStepByStep(points, w, h, x_offset, y_offset, 1000, blocks[pen - 1][0], blocks[pen - 1][1]);
        EXPECT_EQ(ours, expected) << "round " << round << ", " << w << " x " << h << ", pen " << pen;
        drawn += !blackPixels(expected, w, h).empty();
    }
    EXPECT_GT(drawn, 60);  // most rounds draw something
}

TEST(PenVectors, StrokesFarBeyondTheRasterAreCutToIt)
{
    // Three records (15 bytes) with offsets and scale at 2^31 - 1 on an 8 x 8
    // raster: a diagonal from about -2^31 to 2^31 through the raster's corner,
    // which it crosses on x = y.
    Bytes far = record(0, 0, 1);
    for (const Bytes& r : {record(1999, 1999, 0), record(0, 0, 0)}) far.insert(far.end(), r.begin(), r.end());
    ASSERT_EQ(far.size(), 15u);
    int32_t status = -1;
    Bytes raster = drawWithOffsets(far, 8, 8, INT32_MAX, INT32_MAX, INT32_MAX, 1, &status);
    ASSERT_EQ(status, 0);
    std::vector<std::pair<int, int>> diagonal;
    for (int y = 0; y < 8; ++y) diagonal.push_back({7 - y, y});
    EXPECT_EQ(blackPixels(raster, 8, 8), diagonal);

    // 1 MB of strokes along the diagonal of the whole coordinate range on a 1 x 1
    // raster: each stroke sets the one pixel.
    Bytes strokes;
    while (strokes.size() + 10 <= (1u << 20)) {
        for (const Bytes& r : {record(0, 0, 1), record(65535, 65535, 1)})
            strokes.insert(strokes.end(), r.begin(), r.end());
    }
    raster = drawWithOffsets(strokes, 1, 1, 0, 0, 1000, 1, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(raster, Bytes{0x80});
}
