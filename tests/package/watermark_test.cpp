/*
 * Tests the JPEG watermark: stamping a payload into a JPEG by raising luma DC coefficients only,
 * reading it back, the time-stamp calls that work on Base64 text, the codes and messages of
 * refusals, and the layout and encoder routines underneath. Each marked MCU carries one bit as the
 * parity of its first luma block's coefficients. The first 80 MCUs hold a 40-bit signature, 8
 * version bits and 32 length bits, and the payload bits follow, one per MCU. Helpers compare input
 * and output coefficients and recompute those parities, while the encoder tests drive jpge3
 * directly.
 */
#include "package/CoefficientImage.h"
#include "package/JpegEncoder.h"
#include "package/Watermark.h"
#include "package/WatermarkLayout.h"

#include "core/Base64.h"
#include "core/Exceptions.h"

#include "JpegTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace PackageTest;
using namespace Quelix;

namespace {

// Copies the bytes into a new shared vector, the form the watermark calls take.
ByteVectorPtr Ptr(const Bytes& b) { return boost::make_shared<ByteVector>(b.begin(), b.end()); }

// Eight bytes, most significant first: byte i takes the bits from 56 - 8i upward, so t = 1 gives
// seven zero bytes then 0x01. Negative times pass through the unsigned cast as their
// two's-complement bits.
ByteVectorPtr TimePayload(int64_t t)
{
    ByteVectorPtr p = boost::make_shared<ByteVector>(8, 0);
    for (int i = 0; i < 8; ++i)
        (*p)[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * i));
    return p;
}

// Expects the call to throw QuelixException with this code (and message, when given).
template <typename F> void ExpectCode(F f, int code, const std::string& message = "")
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected code " << code;
    } catch (const QuelixException& e) {
        EXPECT_EQ(e.code, code) << e.message;
        if (!message.empty()) { EXPECT_EQ(e.message, message); }
    }
}

// Every coefficient of `out` equals the one of `in`, except luma DC values raised
// by one in the MCUs below `markedMcus`; returns how many were raised.
int CompareStamped(const LibjpegCoefficients& in, const LibjpegCoefficients& out, int markedMcus)
{
    EXPECT_EQ(in.components, out.components);
    int raised = 0;
    const int mcusPerRow = in.blocksX[1];
    for (int c = 0; c < in.components; ++c) {
        EXPECT_EQ(in.quant[c], out.quant[c]) << "component " << c;
        EXPECT_EQ(in.blocks[c].size(), out.blocks[c].size());
        for (size_t b = 0; b < in.blocks[c].size() / 64; ++b) {
            for (int k = 0; k < 64; ++k) {
                const int16_t a = in.blocks[c][b * 64 + k], z = out.blocks[c][b * 64 + k];
                if (a == z) continue;
                const int bx = static_cast<int>(b % static_cast<size_t>(in.blocksX[c]));
                const int by = static_cast<int>(b / static_cast<size_t>(in.blocksX[c]));
                const int mcu = (by / in.v[c]) * mcusPerRow + bx / in.h[c];
                EXPECT_TRUE(c == 0 && k == 0 && z == a + 1 && mcu < markedMcus)
                    << "component " << c << " block " << b << " coefficient " << k << ": " << a << " -> " << z;
                ++raised;
            }
        }
    }
    return raised;
}

// The parity bit each MCU carries in its first luma block.
std::string CarriedBits(const LibjpegCoefficients& c, int count)
{
    std::string bits;
    for (int mcu = 0; mcu < count; ++mcu) {
        // The MCU's top-left luma block lies h0 blocks across per MCU column and v0 blocks down
        // per MCU row; in 4:2:0 with 80 MCUs a row, MCU 81 starts at luma block (2, 2). Taking sum
        // & 1 gives the parity for negative sums too, since two's complement keeps the low bit.
        const int bx = (mcu % c.blocksX[1]) * c.h[0], by = (mcu / c.blocksX[1]) * c.v[0];
        int sum = 0;
        for (int k = 0; k < 64; ++k) sum += c.blocks[0][(static_cast<size_t>(by) * c.blocksX[0] + bx) * 64 + k];
        bits += (sum & 1) ? '1' : '0';
    }
    return bits;
}

TEST(Watermark, Stamps640x480WithoutRequantising)
{
    // 640 x 480 at 4:2:0 has 40 x 30 = 1200 MCUs. The 8-byte time needs 80 header MCUs plus 64
    // payload MCUs, 144 in all, and only those may change.
    const Bytes input = MakeJpeg(640, 480, "-sample 2x2 -quality 85");
    const int64_t t = 1765000000;
    const ByteVectorPtr stamped = Watermark::EncodeJpg(Ptr(input), 0, TimePayload(t));

    int w = 0, h = 0;
    EXPECT_EQ(DjpegRgb(Bytes(stamped->begin(), stamped->end()), &w, &h).size(), 640u * 480u * 3u);
    const LibjpegCoefficients in = ReadCoefficients(input),
                              out = ReadCoefficients(Bytes(stamped->begin(), stamped->end()));
    ASSERT_TRUE(out.ok);
    const int raised = CompareStamped(in, out, 80 + 64);
    EXPECT_GT(raised, 0);

    // The header and payload bits stand in the layout's MCUs.
    const std::string bits = CarriedBits(out, 144);
    // Bits 0 to 39 are the signature, 40 to 47 are version 0, 48 to 79 hold the payload length 8
    // as a 32-bit number, and the rest are the time's 64 bits.
    EXPECT_EQ(bits.substr(0, 40), WatermarkSignatureBitText());
    EXPECT_EQ(bits.substr(40, 8), "00000000");
    EXPECT_EQ(bits.substr(48, 32), ToBitText(8, 32));
    EXPECT_EQ(bits.substr(80), ToBitText(*TimePayload(t)));

    EXPECT_EQ(*Watermark::DecodeJpg(stamped), *TimePayload(t));
    EXPECT_EQ(GetWatermarkTimestamp(Base64Encode(stamped)), t);

    // Stamping again replaces the time.
    const WatermarkStampResult again = StampWatermarkedImage(Base64Encode(stamped), t + 3600);
    ASSERT_TRUE(again.stamped()) << again.message;
    EXPECT_EQ(GetWatermarkTimestamp(again.image), t + 3600);
    const ByteVectorPtr againBytes = Base64Decode(again.image);
    CompareStamped(out, ReadCoefficients(Bytes(againBytes->begin(), againBytes->end())), 144);
}

TEST(Watermark, GenerateUsesTheCurrentTime)
{
    const std::string input = Base64Encode(Ptr(MakeJpeg(320, 240, "-sample 2x2")));
    // The clock is read around the call in whole seconds, so the stamped time must lie between the
    // two readings.
    const int64_t before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string stamped = GenerateWatermarkedImage(input);
    const int64_t after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_NE(stamped, input);
    const int64_t t = GetWatermarkTimestamp(stamped);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST(Watermark, OtherSizesAndSamplingKeepEveryBlock)
{
    // 4:4:4 keeps its sampling; sizes that are not whole MCUs keep their edge blocks.
    for (const auto& c : {std::make_tuple(600, 472, "-sample 2x2"), std::make_tuple(201, 117, "-sample 2x2 -restart 1"),
                          std::make_tuple(203, 119, "-sample 1x1")}) {
        const Bytes input = MakeJpeg(std::get<0>(c), std::get<1>(c), std::get<2>(c));
        const ByteVectorPtr payload = boost::make_shared<ByteVector>(ByteVector{0xA5, 0x00, 0xFF});
        const ByteVectorPtr stamped = Watermark::EncodeJpg(Ptr(input), 0, payload);
        const LibjpegCoefficients in = ReadCoefficients(input),
                                  out = ReadCoefficients(Bytes(stamped->begin(), stamped->end()));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.h[0], in.h[0]);
        EXPECT_EQ(out.v[0], in.v[0]);
        CompareStamped(in, out, 80 + 24);
        EXPECT_EQ(*Watermark::DecodeJpg(stamped), *payload) << std::get<2>(c);
    }
}

TEST(Watermark, EncodeFailures)
{
    const Bytes frame = MakeJpeg(320, 240, "-sample 2x2");
    const ByteVectorPtr ts = TimePayload(42);
    // Progressive input is refused with code 8; a version other than 0 and an empty payload are
    // refused with code 1.
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(MakeJpeg(320, 240, "-sample 2x2 -progressive")), 0, ts); }, 8,
               "Progressively encoded images are not supported.");
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(frame), 1, ts); }, 1, "The embedded version number is not valid.");
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(frame), 0, boost::make_shared<ByteVector>()); }, 1,
               "The recovered watermark length is not valid.");
    // 320x240 has 300 MCUs: room for 27 payload bytes, not 28.
    EXPECT_NO_THROW(Watermark::EncodeJpg(Ptr(frame), 0, boost::make_shared<ByteVector>(27, 0x3C)));
    // Images too small for the mark, or of a sampling the mark does not take,
    // are refused saying so.
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(frame), 0, boost::make_shared<ByteVector>(28, 0x3C)); }, 1,
               "The image is too small to carry the watermark: it has 300 MCUs and a mark of 28 payload bytes "
               "needs 304.");
    // 64 x 64 is 4 x 4 = 16 MCUs at 4:2:0 and 8 x 8 = 64 at 1x1, both below the 80 + 64 = 144 that
    // an 8-byte payload needs.
    const Bytes small = MakeJpeg(64, 64, "-sample 2x2");
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(small), 0, ts); }, 1,
               "The image is too small to carry the watermark: it has 16 MCUs and a mark of 8 payload bytes needs "
               "144.");
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(MakeJpeg(64, 64, "-sample 1x1")), 0, ts); }, 1,
               "The image is too small to carry the watermark: it has 64 MCUs and a mark of 8 payload bytes needs "
               "144.");
    EXPECT_NO_THROW(Watermark::EncodeJpg(Ptr(small), 0, boost::make_shared<ByteVector>()));
    const std::string sampling =
        "The image's sampling is not supported: only 4:2:0 and 4:4:4 colour JPEG images can be watermarked.";
    // Every listed sampling option is refused with the same text.
    for (const char* options : {"-sample 1x2,1x2,1x2", "-sample 2x1", "-sample 1x2", "-sample 2x2,2x1,1x1"})
        ExpectCode([&] { Watermark::EncodeJpg(Ptr(MakeJpeg(320, 240, options)), 0, ts); }, 1, sampling);
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(MakeJpeg(320, 240, "-grayscale")), 0, ts); }, 1,
               "Grey JPEG images cannot be watermarked: only 4:2:0 and 4:4:4 colour JPEG images can.");
    // Bytes that are no JPEG give code 1, a null image gives code 3, and a null payload gives code
    // 1.
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(Bytes(500, 7)), 0, ts); }, 1);
    ExpectCode([&] { Watermark::EncodeJpg(nullptr, 0, ts); }, 3);
    ExpectCode([&] { Watermark::EncodeJpg(Ptr(frame), 0, nullptr); }, 1);
}

TEST(Watermark, DecodeFailures)
{
    // A valid JPEG that was never stamped lacks the signature and is refused.
    ExpectCode([&] { Watermark::DecodeJpg(Ptr(MakeJpeg(320, 240, "-sample 2x2"))); }, 1,
               "The input image was not watermarked by Quelix.");
    EXPECT_TRUE(Watermark::DecodeJpg(Ptr(MakeJpeg(48, 48, "-sample 2x2")))->empty()) << "fewer than 40 MCUs";
    // An empty or null image gives code 3.
    ExpectCode([&] { Watermark::DecodeJpg(boost::make_shared<ByteVector>()); }, 3, "Image cannot be null or 0 bytes");
    ExpectCode([&] { Watermark::DecodeJpg(nullptr); }, 3);
    // The Base64 wrappers do not throw on input that is not a JPEG: the time reads as 0,
    // generating returns the input unchanged, and the stamp result carries a non-zero code and no
    // image.
    EXPECT_EQ(GetWatermarkTimestamp("not a jpeg"), 0);
    EXPECT_EQ(GenerateWatermarkedImage("not a jpeg"), "not a jpeg");
    const WatermarkStampResult r = StampWatermarkedImage("not a jpeg");
    EXPECT_FALSE(r.stamped());
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.image.empty());
}

TEST(Watermark, SignatureIsASharedSetting)
{
    // The signature is process-wide: once it changes, an image stamped under the old one no longer
    // decodes, while one stamped under the new one does. It is set back to the default before the
    // test ends so that later tests still find their marks, and a four-character signature is
    // refused.
    const ByteVectorPtr stamped = Watermark::EncodeJpg(Ptr(MakeJpeg(320, 240, "-sample 2x2")), 0, TimePayload(7));
    EXPECT_EQ(GetWatermarkSignature(), std::string(kDefaultWatermarkSignature));
    SetWatermarkSignature("ABCDE");
    ExpectCode([&] { Watermark::DecodeJpg(stamped); }, 1, "The input image was not watermarked by Quelix.");
    const ByteVectorPtr other = Watermark::EncodeJpg(stamped, 0, TimePayload(8));
    EXPECT_EQ(*Watermark::DecodeJpg(other), *TimePayload(8));
    SetWatermarkSignature(kDefaultWatermarkSignature);
    EXPECT_EQ(*Watermark::DecodeJpg(stamped), *TimePayload(7));
    EXPECT_THROW(SetWatermarkSignature("ABCD"), std::invalid_argument);
}

TEST(Watermark, FromPixels)
{
    const Bytes ppm = ReadFile(PhotoPpm(250, 190));
    // The PPM's pixel data are its last 250 x 190 x 3 bytes, so the header is whatever comes
    // before them.
    const size_t offset = ppm.size() - 250u * 190u * 3u;
    const ByteVectorPtr payload = boost::make_shared<ByteVector>(ByteVector{1, 2, 3, 250});
    const ByteVectorPtr jpeg = Watermark::EncodeJpgFromPixels(ppm.data() + offset, 190, 250, 0, payload);
    int w = 0, h = 0;
    const Bytes rgb = DjpegRgb(Bytes(jpeg->begin(), jpeg->end()), &w, &h);
    ASSERT_EQ(rgb.size(), 250u * 190u * 3u);
    // Mean absolute difference per channel between the decoded image and the source pixels.
    double error = 0;
    for (size_t i = 0; i < rgb.size(); ++i) error += std::abs(int(rgb[i]) - int(ppm[offset + i]));
    EXPECT_LT(error / rgb.size(), 6.0) << "quality 90 stays close to the pixels";
    EXPECT_EQ(*Watermark::DecodeJpg(jpeg), *payload);
    // A null pixel pointer, a size of 65535 x 65535 and version 3 are each refused with code 1.
    ExpectCode([&] { Watermark::EncodeJpgFromPixels(nullptr, 190, 250, 0, payload); }, 1);
    ExpectCode([&] { Watermark::EncodeJpgFromPixels(ppm.data() + offset, 65535, 65535, 0, payload); }, 1,
               "The image has more pixels than the decoder accepts.");
    ExpectCode([&] { Watermark::EncodeJpgFromPixels(ppm.data() + offset, 190, 250, 3, payload); }, 1,
               "The embedded version number is not valid.");
    // Too small for the mark: refused, not returned without it.
    ExpectCode([&] { Watermark::EncodeJpgFromPixels(ppm.data() + offset, 64, 64, 0, payload); }, 1,
               "The image is too small to carry the watermark: it has 16 MCUs and a mark of 4 payload bytes needs "
               "112.");
}

TEST(Watermark, TwoStampingsAtOnce)
{
    // Each thread stamps its own image three times and writes only its own result, which is read
    // after the join, so the last payloads 102 and 202 show that the two stampings did not disturb
    // each other.
    const Bytes a = MakeJpeg(320, 240, "-sample 2x2"), b = MakeJpeg(400, 300, "-sample 1x1");
    ByteVectorPtr ra, rb;
    std::thread ta([&] {
        for (int i = 0; i < 3; ++i) ra = Watermark::EncodeJpg(Ptr(a), 0, TimePayload(100 + i));
    });
    std::thread tb([&] {
        for (int i = 0; i < 3; ++i) rb = Watermark::EncodeJpg(Ptr(b), 0, TimePayload(200 + i));
    });
    ta.join();
    tb.join();
    EXPECT_EQ(*Watermark::DecodeJpg(ra), *TimePayload(102));
    EXPECT_EQ(*Watermark::DecodeJpg(rb), *TimePayload(202));
}

// ---------------------------------------------------------------- layout

TEST(WatermarkLayout, PayloadCells)
{
    // A 640 x 480 image has 60 rows and 80 columns of 8 x 8 blocks. Asking for 81 cells sets the
    // component to 0 and places the cells row by row from row 1, so cell 79 is (1, 79) and cell 80
    // wraps to (2, 0).
    std::vector<int32_t> rows, cols;
    int32_t component = -5;
    get_rows_and_columns(0, 60, 80, 81, rows, cols, component);  // 640 x 480
    EXPECT_EQ(component, 0);
    ASSERT_EQ(rows.size(), 81u);
    EXPECT_EQ(std::make_pair(rows[0], cols[0]), std::make_pair(1, 0));
    EXPECT_EQ(std::make_pair(rows[79], cols[79]), std::make_pair(1, 79));
    EXPECT_EQ(std::make_pair(rows[80], cols[80]), std::make_pair(2, 0));

    std::vector<int32_t> table;
    // The table has 61 x 80 entries indexed as row * 80 + column. Entries 80 to 160, the cells of
    // row 1 and the first cell of row 2, give payload indices 0 to 80, and every other entry is
    // -1.
    get_mapping(table, 60, 80, rows, cols, 0);
    ASSERT_EQ(table.size(), 61u * 80u);
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(table[i], (i >= 80 && i < 161) ? static_cast<int32_t>(i - 80) : -1) << i;

    rows.clear();
    cols.clear();
    // With 10 x 10 blocks only 100 - 80 = 20 cells exist, so a request for 50 gives 20; zero rows
    // give none, and version 1 throws with rows left empty.
    get_rows_and_columns(0, 10, 10, 50, rows, cols, component);
    EXPECT_EQ(rows.size(), 20u) << "only R x C - 80 cells exist";
    rows.clear();
    get_rows_and_columns(0, 0, 10, 50, rows, cols, component);
    EXPECT_TRUE(rows.empty());
    try {
        get_rows_and_columns(1, 60, 80, 8, rows, cols, component);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The embedded version number is not valid.");
    }
    EXPECT_TRUE(rows.empty());
    // The bit text is most significant bit first: 8 in 32 bits is 28 zeros then 1000, and the
    // bytes 0x80, 0x01 give a 1, fourteen zeros, then a 1.
    EXPECT_EQ(ToBitText(8, 32), std::string(28, '0') + "1000");
    EXPECT_EQ(ToBitText(ByteVector{0x80, 0x01}), "1000000000000001");
}

// ---------------------------------------------------------------- encoder

jpge3::params HeaderParams()
{
    // Parameters with version 0 and length 0 in the header bits and quantisation entries 1 to 64,
    // all of which fit the 8-bit table form.
    jpge3::params p;
    p.m_signature_bits = WatermarkSignatureBitText();
    p.m_version_bits = ToBitText(0, 8);
    p.m_length_bits = ToBitText(0, 32);
    for (int i = 0; i < 64; ++i) p.m_luma_quant[i] = p.m_chroma_quant[i] = 1 + i;
    return p;
}

TEST(JpegEncoder, InitRefusesBadParameters)
{
    Bytes buf(1 << 16);
    jpge3::memory_stream stream(buf.data(), static_cast<uint32_t>(buf.size()));
    // Returns true when init refuses; coefficient mode is on unless the last argument turns it
    // off.
    const auto fails = [&](int w, int h, int channels, const jpge3::params& p, bool coefficients = true) {
        jpge3::jpeg_encoder e;
        e.set_coefficient_mode(coefficients);
        return !e.init(&stream, w, h, channels, p);
    };
    const jpge3::params good = HeaderParams();
    EXPECT_FALSE(fails(16, 16, 3, good));
    // Qualities 0 and 101 and subsamplings -1 and 4 are refused.
    for (int q : {0, 101}) {
        jpge3::params p = good;
        p.m_quality = q;
        EXPECT_TRUE(fails(16, 16, 3, p)) << "quality " << q;
    }
    for (int s : {-1, 4}) {
        jpge3::params p = good;
        p.m_subsampling = s;
        EXPECT_TRUE(fails(16, 16, 3, p)) << "subsampling " << s;
    }
    // Two and five channels are refused in pixel mode, as are a zero width or a zero height.
    for (int c : {2, 5}) EXPECT_TRUE(fails(16, 16, c, good, false)) << "channels " << c;
    EXPECT_TRUE(fails(0, 16, 3, good));
    EXPECT_TRUE(fails(16, 0, 3, good));
    EXPECT_TRUE(fails(16, 16, 1, good)) << "coefficient mode takes 3 values a position";
    jpge3::params p = good;
    // A signature text one character short, a quantisation entry of 256, 4:2:2 subsampling, and a
    // payload component of 0 with an empty position table are each refused.
    p.m_signature_bits.pop_back();
    EXPECT_TRUE(fails(16, 16, 3, p)) << "short signature text";
    p = good;
    p.m_luma_quant[5] = 256;
    EXPECT_TRUE(fails(16, 16, 3, p)) << "16-bit table entry";
    p = good;
    p.m_subsampling = jpge3::H2V1;
    EXPECT_TRUE(fails(16, 16, 3, p)) << "no 4:2:2 coefficient loader";
    p = good;
    p.m_payload_component = 0;
    EXPECT_TRUE(fails(16, 16, 3, p)) << "position table shorter than the grid";
}

TEST(JpegEncoder, ParityRaisesDcAndBufferLimits)
{
    // One 4:2:0 MCU whose luma blocks must carry 1.
    std::vector<int16_t> coeffs(16 * 16 * 3, 0);
    // The coefficient image holds three values per pixel position, row by row, at index (y * 16 +
    // x) * 3 + channel: 8 * 3 is x = 8, the DC of the second luma block, and 1 * 3 is x = 1 in the
    // first block.
    coeffs[0] = -5;
    coeffs[8 * 3] = 6;   // second luma block DC
    coeffs[1 * 3] = -3;  // first luma block, coefficient (0, 1)
    jpge3::params p = HeaderParams();
    p.m_signature_bits[0] = '1';  // MCU 0 carries 1
    // First block: -5 - 3 = -8 (even): DC raised to -4. Second: 6 -> 7; the
    // two lower blocks: 0 -> 1.
    Bytes buf(4096);
    int size = static_cast<int>(buf.size());
    // The size argument goes in as the buffer's capacity and comes back as the number of bytes
    // written.
    ASSERT_TRUE(
        jpge3::add_watermark_to_jpeg_file_in_memory(buf.data(), size, 16, 16, 3, coeffs.data(), coeffs.size(), p));
    buf.resize(static_cast<size_t>(size));
    const LibjpegCoefficients out = ReadCoefficients(buf);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.blocks[0][0], -4);
    EXPECT_EQ(out.blocks[0][1], -3);
    EXPECT_EQ(out.blocks[0][64], 7);
    EXPECT_EQ(out.blocks[0][128], 1) << "blocks 3 and 4 also carry the bit";
    EXPECT_EQ(out.blocks[1][0], 0) << "chroma never changes";
    // The DQT repeats the given zig-zag table: entries 1, 2, 3 at natural 0, 1, 8.
    EXPECT_EQ(out.quant[0][0], 1);
    EXPECT_EQ(out.quant[0][1], 2);
    EXPECT_EQ(out.quant[0][8], 3);

    // A 100-byte buffer is too small, so the call fails and reports a size of 0.
    Bytes tiny(100);
    size = static_cast<int>(tiny.size());
    EXPECT_FALSE(
        jpge3::add_watermark_to_jpeg_file_in_memory(tiny.data(), size, 16, 16, 3, coeffs.data(), coeffs.size(), p));
    EXPECT_EQ(size, 0);
    size = static_cast<int>(buf.size());
    // One coefficient fewer than the 16 x 16 x 3 grid is refused.
    EXPECT_FALSE(
        jpge3::add_watermark_to_jpeg_file_in_memory(buf.data(), size, 16, 16, 3, coeffs.data(), coeffs.size() - 1, p))
        << "a coefficient image smaller than the grid";
    // A coefficient that the baseline tables cannot code is refused, not coded with a missing code.
    coeffs[2 * 3] = 2000;
    size = static_cast<int>(buf.size());
    EXPECT_FALSE(
        jpge3::add_watermark_to_jpeg_file_in_memory(buf.data(), size, 16, 16, 3, coeffs.data(), coeffs.size(), p));
}

// Coding the decoded blocks directly gives the bytes of coding them as a
// coefficient image of the padded grid, payload and two passes included.
TEST(JpegEncoder, BlocksCodeAsTheCoefficientImage)
{
    struct Case {
        int width, height;
        const char* options;
        bool twoPass;
    };
    for (const Case& c : {Case{640, 480, "-sample 2x2 -quality 85", false}, Case{600, 472, "-sample 2x2", true},
                          Case{201, 117, "-sample 2x2 -restart 1", false}, Case{203, 119, "-sample 1x1", false},
                          Case{203, 119, "-sample 1x1 -quality 97", true}}) {
        // Each case codes the same decoded blocks twice. The subsampling follows the luma factor,
        // and R and C are the block rows and columns rounded up, so a height of 117 gives 15.
        const LibjpegCoefficients in = ReadCoefficients(MakeJpeg(c.width, c.height, c.options));
        ASSERT_TRUE(in.ok);
        jpge3::params p = HeaderParams();
        p.m_subsampling = in.h[0] == 2 ? jpge3::H2V2 : jpge3::H1V1;
        p.m_two_pass_flag = c.twoPass;
        p.m_payload_bits = ToBitText(ByteVector{0x5A, 0xC3});
        p.m_payload_bit_count = 16;
        p.m_length_bits = ToBitText(2, 32);
        const int32_t R = (c.height + 7) / 8, C = (c.width + 7) / 8;
        // Lays out 16 payload cells and the position table that maps block positions to them.
        get_rows_and_columns(0, R, C, 16, p.m_payload_rows, p.m_payload_columns, p.m_payload_component);
        get_mapping(p.m_position_table, R, C, p.m_payload_rows, p.m_payload_columns, 0);

        const std::vector<int16_t> image = CoefficientImageOf(in);
        Bytes viaImage(1 << 20);
        int size = static_cast<int>(viaImage.size());
        ASSERT_TRUE(jpge3::add_watermark_to_jpeg_file_in_memory(viaImage.data(), size, c.width, c.height, 3,
                                                                image.data(), image.size(), p));
        viaImage.resize(static_cast<size_t>(size));

        jpge3::component_blocks blocks[3];
        for (int k = 0; k < 3; ++k) blocks[k] = {in.blocks[k].data(), in.blocksX[k], in.blocksY[k]};
        // The block coder appends to what the vector holds, so the two leading bytes must stay and
        // the rest must equal the image coder's output byte for byte.
        Bytes viaBlocks{1, 2};  // appended after what the vector holds
        ASSERT_TRUE(jpge3::add_watermark_to_jpeg_blocks(viaBlocks, c.width, c.height, blocks, p));
        ASSERT_GT(viaBlocks.size(), 2u);
        EXPECT_EQ(Bytes(viaBlocks.begin() + 2, viaBlocks.end()), viaImage)
            << c.width << "x" << c.height << " " << c.options << (c.twoPass ? " two passes" : "");
    }

    // Too few blocks for the grid, and a coefficient the tables cannot code, leave the output as it was.
    const LibjpegCoefficients in = ReadCoefficients(MakeJpeg(64, 48, "-sample 2x2"));
    ASSERT_TRUE(in.ok);
    std::vector<std::vector<int16_t>> copy = in.blocks;
    jpge3::component_blocks blocks[3];
    for (int k = 0; k < 3; ++k) blocks[k] = {copy[k].data(), in.blocksX[k], in.blocksY[k]};
    jpge3::params p = HeaderParams();
    Bytes out{7};
    // One block row fewer in component 1 is too few for the grid; it is restored before the next
    // check.
    blocks[1].block_rows -= 1;
    EXPECT_FALSE(jpge3::add_watermark_to_jpeg_blocks(out, 64, 48, blocks, p));
    blocks[1].block_rows += 1;
    // Coefficient 5 of block 1 in component 2 is set to 2000. After both refusals, out must still
    // be the single byte 7, and putting the coefficient back to 0 lets coding succeed.
    copy[2][64 + 5] = 2000;
    EXPECT_FALSE(jpge3::add_watermark_to_jpeg_blocks(out, 64, 48, blocks, p));
    EXPECT_EQ(out, Bytes{7});
    copy[2][64 + 5] = 0;
    EXPECT_TRUE(jpge3::add_watermark_to_jpeg_blocks(out, 64, 48, blocks, p));
}

// The stamp's read-back decodes only as far as the mark reaches and finds what
// the whole reader finds.
TEST(Watermark, ReadBackStopsAfterTheMark)
{
    struct Case {
        int width, height;
        const char* options;
        size_t payloadBytes;
    };
    // 80 + 8 x 25 = 280 MCUs: the whole of a 320 x 224 frame at 4:2:0, none left over.
    for (const Case& c : {Case{640, 480, "-sample 2x2", 8}, Case{320, 224, "-sample 2x2", 25},
                          Case{203, 119, "-sample 1x1 -restart 2", 3}, Case{600, 472, "-sample 2x2", 1}}) {
        ByteVectorPtr payload = boost::make_shared<ByteVector>();
        // Payload byte i is 37 i + 11 kept to its low 8 bits, so the 25-byte case covers many
        // different values.
        for (size_t i = 0; i < c.payloadBytes; ++i) payload->push_back(static_cast<uint8_t>(37 * i + 11));
        const ByteVectorPtr stamped = Watermark::EncodeJpg(Ptr(MakeJpeg(c.width, c.height, c.options)), 0, payload);
        // read_back_watermark must agree with get_watermark_from_memory and return the payload
        // bytes as a string.
        EXPECT_EQ(jpgd3::read_back_watermark(*stamped), jpgd3::get_watermark_from_memory(*stamped, 3))
            << c.width << "x" << c.height << " " << c.options;
        EXPECT_EQ(jpgd3::read_back_watermark(*stamped), std::string(payload->begin(), payload->end()));
    }
    // Data past the mark is not read: a copy cut in the middle still gives the payload.
    const ByteVectorPtr time = TimePayload(99);
    const ByteVectorPtr stamped = Watermark::EncodeJpg(Ptr(MakeJpeg(640, 480, "-sample 2x2")), 0, time);
    // The first half of the stamped file's bytes.
    const std::vector<uint8_t> cut(stamped->begin(), stamped->begin() + static_cast<long>(stamped->size() / 2));
    EXPECT_EQ(jpgd3::read_back_watermark(cut), std::string(time->begin(), time->end()));
    // What is not ours is refused as the whole reader refuses it.
    EXPECT_THROW(jpgd3::read_back_watermark(MakeJpeg(640, 480, "-sample 2x2")), std::runtime_error);
}

}  // namespace
