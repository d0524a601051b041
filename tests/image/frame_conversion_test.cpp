/*
 * Tests ImageManipulation::ConvertImage and its single-step helpers, which turn raw RGB, BGR,
 * bottom-up, ARGB, BGRA, NV21, JPEG and BMP frames into packed RGB turned by 0, 90, 180 or 270
 * degrees. It also tests the free Quelix::ConvertImage, ScaleImage and in-place pixel functions.
 * Expected pixels come from OpenCV operations on a crop of a sample photo, from a pixel-by-pixel
 * NV21 formula, or from the cjpeg and djpeg tools run in a temporary directory. SamePixels
 * compares results byte by byte. The tests also pin down when the caller's vector is returned or
 * changed, and which exception type each refusal throws.
 */
#include "image/frames/FrameConversion.h"
#include "image/frames/ImageManipulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "codec/QxicException.h"
#include "codec/codec_test_util.h"

using Quelix::ByteVector;
using Quelix::ByteVectorPtr;
using Quelix::ImageManipulation;

namespace {

const char* const kPhoto = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";
// Clockwise angles in degrees, as turned reads them.
const int kRotations[] = {0, 90, 180, 270};

// Copies a Mat's pixel bytes into a new vector. A non-continuous Mat such as a crop is cloned
// first so its rows lie back to back and one pointer range covers them.
ByteVectorPtr bytesOf(const cv::Mat& m)
{
    cv::Mat c = m.isContinuous() ? m : m.clone();
    return boost::make_shared<ByteVector>(c.data, c.data + c.total() * c.elemSize());
}

// Each int is cut to its low byte.
ByteVectorPtr bytesOf(std::initializer_list<int> values)
{
    ByteVectorPtr v = boost::make_shared<ByteVector>();
    for (int x : values) v->push_back(uint8_t(x));
    return v;
}

// OpenCV's reference for a clockwise turn by rotation degrees; any other value, 0 included,
// returns an unturned copy.
cv::Mat turned(const cv::Mat& m, int rotation)
{
    cv::Mat out;
    switch (rotation) {
    case 90: cv::rotate(m, out, cv::ROTATE_90_CLOCKWISE); break;
    case 180: cv::rotate(m, out, cv::ROTATE_180); break;
    case 270: cv::rotate(m, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: out = m.clone();
    }
    return out;
}

// A photo crop of odd width and height (the odd sizes catch row and column
// mix-ups).
cv::Mat photoBgr(int width = 301, int height = 213)
{
    cv::Mat bgr = cv::imread(kPhoto, cv::IMREAD_COLOR);
    // A missing file fails the test but returns a flat image of the requested size, so the
    // remaining checks still run.
    if (bgr.empty()) {
        ADD_FAILURE() << "cannot read " << kPhoto;
        return cv::Mat(height, width, CV_8UC3, cv::Scalar(1, 2, 3));
    }
    // The crop starts at (40, 30), so the photo must be at least width + 40 by height + 30. clone
    // gives the crop its own continuous buffer.
    return bgr(cv::Rect(40, 30, width, height)).clone();
}

// ARGB from BGR with a varying filler byte.
cv::Mat toArgb(const cv::Mat& bgr)
{
    // The filler byte is random, so a conversion that copies it into a colour channel shows up in
    // the comparison.
    cv::Mat alpha(bgr.size(), CV_8U);
    cv::randu(alpha, 0, 256);
    cv::Mat argb(bgr.size(), CV_8UC4);
    cv::Mat in[] = {alpha, bgr};
    int fromTo[] = {0, 0, 3, 1, 2, 2, 1, 3};  // A, R, G, B
    // Source channel indices run across both inputs: 0 is alpha and 1, 2, 3 are B, G, R. The pairs
    // 3→1 and 1→3 therefore put red second and blue last.
    cv::mixChannels(in, 2, &argb, 1, fromTo, 4);
    return argb;
}

cv::Mat toBgra(const cv::Mat& bgr)
{
    cv::Mat alpha(bgr.size(), CV_8U);
    cv::randu(alpha, 0, 256);
    cv::Mat bgra(bgr.size(), CV_8UC4);
    // The same as toArgb, but with the random filler in the last byte: B, G, R, A.
    cv::Mat in[] = {bgr, alpha};
    int fromTo[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(in, 2, &bgra, 1, fromTo, 4);
    return bgra;
}

// The NV21 formula, pixel by pixel.
cv::Mat nv21Reference(const ByteVector& f, int W, int H)
{
    // Y is a full plane of W x H bytes. Behind it, each 2 x 2 block shares one V, U pair, in rows
    // of W bytes, so pixel (i, j) finds V at W·H + (i/2)·W + 2·(j/2) and U right after it.
    cv::Mat rgb(H, W, CV_8UC3);
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) {
            int y = f[size_t(i) * W + j];
            size_t pair = size_t(W) * H + size_t(i / 2) * W + 2 * size_t(j / 2);
            int v = f[pair] - 128, u = f[pair + 1] - 128;
            // Fixed point with 10 fractional bits: luma below 16 counts as 16, and results are
            // clamped to 0..262143 before shifting down by 10 into 0..255. For example, y 235 with
            // v = u = 128 gives c = 1192 · 219 = 261048, and 261048 >> 10 = 254 for every channel.
            int c = 1192 * (std::max(y, 16) - 16);
            int r = c + 1624 * v, g = c - 833 * v - 400 * u, b = c + 2066 * u;
            auto clamp = [](int x) { return std::min(std::max(x, 0), 262143) >> 10; };
            rgb.at<cv::Vec3b>(i, j) = cv::Vec3b(uchar(clamp(r)), uchar(clamp(g)), uchar(clamp(b)));
        }
    return rgb;
}

::testing::AssertionResult SamePixels(const ByteVectorPtr& got, const cv::Mat& expected)
{
    // Passes when the first n bytes equal the expected Mat's bytes. Bytes after them are not
    // checked, so callers that need an exact size check it themselves. On failure the message
    // names the first differing byte.
    size_t n = expected.total() * expected.elemSize();
    if (!got) return ::testing::AssertionFailure() << "no result";
    if (got->size() < n) return ::testing::AssertionFailure() << got->size() << " bytes, " << n << " expected";
    cv::Mat c = expected.isContinuous() ? expected : expected.clone();
    for (size_t i = 0; i < n; i++)
        if ((*got)[i] != c.data[i])
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int((*got)[i]) << ", expected " << int(c.data[i]);
    return ::testing::AssertionSuccess();
}

}  // namespace

// ---------------------------------------------------------------------------
// Quelix::ImageManipulation
// ---------------------------------------------------------------------------

TEST(ImageManipulationTest, RawLayoutsOfARealPhotoMatchOpenCv)
{
    // Every raw layout is built from the same photo, so all of them must give the same RGB
    // picture.
    cv::Mat bgr = photoBgr();
    const int W = bgr.cols, H = bgr.rows;
    cv::Mat rgb, flippedRgb, flippedBgr;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::flip(rgb, flippedRgb, 0);
    cv::flip(bgr, flippedBgr, 0);

    struct Layout {
        Quelix::ConversionFormat format;
        cv::Mat frame;
    } layouts[] = {
        {Quelix::RAW_RGB, rgb},
        {Quelix::RAW_BGR, bgr},
        {Quelix::RAW_RGB_INVERTED, flippedRgb},
        {Quelix::RAW_BGR_INVERTED, flippedBgr},
        {Quelix::RAW_ARGB, toArgb(bgr)},
        {Quelix::RAW_BGRA, toBgra(bgr)},
    };
    for (const Layout& l : layouts) {
        ByteVectorPtr frame = bytesOf(l.frame);
        // A copy of the input is kept so every conversion can be checked for leaving the caller's
        // frame unchanged.
        const ByteVector original = *frame;
        for (int rotation : kRotations) {
            // The target is always RAW_RGB, and the expected result is the RGB photo turned
            // clockwise by rotation degrees.
            ByteVectorPtr out = ImageManipulation::ConvertImage(frame, l.format, Quelix::RAW_RGB, W, H, rotation);
            cv::Mat expected = turned(rgb, rotation);
            // The size check is exact because SamePixels ignores trailing bytes.
            EXPECT_EQ(out->size(), size_t(W) * H * 3) << l.format << " at " << rotation;
            EXPECT_TRUE(SamePixels(out, expected)) << l.format << " at " << rotation;
            EXPECT_EQ(*frame, original) << "the frame itself was changed";
        }
    }
}

TEST(ImageManipulationTest, Nv21OfARealPhotoFollowsTheFormula)
{
    // NV21 made from the photo through OpenCV's I420 planes (V and U
    // interleaved behind the luma plane).
    cv::Mat bgr = photoBgr(300, 212);
    const int W = bgr.cols, H = bgr.rows;
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    // OpenCV's I420 holds a W x H luma plane, then a (W/2) x (H/2) U plane, then V. NV21 wants V
    // before U, interleaved, which the loop below builds. W and H are even here, so the planes
    // divide exactly.
    const uchar* y = i420.data;
    const uchar* u = y + W * H;
    const uchar* v = u + (W / 2) * (H / 2);
    ByteVectorPtr frame = boost::make_shared<ByteVector>(y, y + W * H);
    for (int k = 0; k < (W / 2) * (H / 2); k++) {
        frame->push_back(v[k]);
        frame->push_back(u[k]);
    }
    cv::Mat expected = nv21Reference(*frame, W, H);
    // The formula is close to OpenCV's own NV21 decoding (other rounding
    // constants, 1624 for red), which guards the formula's reading.
    cv::Mat opencv;
    // OpenCV decodes the same bytes as a single-channel image of H·3/2 rows by W columns. Its
    // result may differ from the formula by at most 6 per channel.
    cv::cvtColor(cv::Mat(H * 3 / 2, W, CV_8U, frame->data()), opencv, cv::COLOR_YUV2RGB_NV21);
    EXPECT_LE(cv::norm(opencv, expected, cv::NORM_INF), 6.0);

    for (int rotation : kRotations) {
        // The converter must match the formula exactly at every angle.
        ByteVectorPtr out = ImageManipulation::ConvertImage(frame, Quelix::RAW_NV21, Quelix::RAW_RGB, W, H, rotation);
        EXPECT_EQ(out->size(), size_t(W) * H * 3);
        EXPECT_TRUE(SamePixels(out, turned(expected, rotation))) << rotation;
    }

    // Odd sizes: the chroma rows round up and an odd width reads one byte
    // more; a frame one byte short is refused before anything is written.
    // Random bytes reach every clamp; the wider rows take the eight-pixel steps.
    for (auto size : {std::make_pair(7, 5), std::make_pair(6, 3), std::make_pair(1, 1), std::make_pair(9, 3),
                      std::make_pair(64, 2), std::make_pair(203, 7)}) {
        int w = size.first, h = size.second;
        // Luma bytes, then one chroma row of w bytes for every two luma rows rounded up, plus one
        // byte for odd w. For 7 x 5 that is 35 + 3 · 7 + 1 = 57, and the last pixel's U is read at
        // index 56.
        size_t needed = size_t(w) * h + size_t((h + 1) / 2) * w + (w % 2);
        ByteVectorPtr odd = boost::make_shared<ByteVector>(needed);
        // cv::randu fills the vector in place through a Mat header over its data.
        cv::randu(cv::Mat(1, int(needed), CV_8U, odd->data()), 0, 256);
        EXPECT_TRUE(SamePixels(ImageManipulation::NV21ToRGB24(odd, w, h), nv21Reference(*odd, w, h)));
        // With the frame one byte short of needed, the converter must throw std::out_of_range.
        odd->pop_back();
        EXPECT_THROW(ImageManipulation::ConvertImage(odd, Quelix::RAW_NV21, Quelix::RAW_RGB, w, h, 0),
                     std::out_of_range);
    }
}

TEST(ImageManipulationTest, Nv21Values)
{
    // Each case holds one luma value and one V, U pair, with the R, G, B the formula must give for
    // them.
    struct Case {
        int y, v, u;
        int r, g, b;
    } cases[] = {
        {16, 128, 128, 0, 0, 0},       {235, 128, 128, 254, 254, 254}, {5, 128, 128, 0, 0, 0},
        {128, 255, 128, 255, 27, 130}, {128, 128, 0, 130, 180, 0},
    };
    // Traced through the formula for y 128, v 255, u 128: c = 1192 · 112 = 133504. Then r = 133504
    // + 1624 · 127 = 339752, clamped to 262143, giving 255. g = 133504 − 833 · 127 = 27713, and
    // 27713 >> 10 = 27. b = 133504 >> 10 = 130.
    for (const Case& c : cases) {
        // 2 x 2 frame: four luma bytes and one V, U pair.
        ByteVectorPtr f = bytesOf({c.y, c.y, c.y, c.y, c.v, c.u});
        ByteVectorPtr out = ImageManipulation::NV21ToRGB24(f, 2, 2);
        ASSERT_EQ(out->size(), 12u);
        // Bytes 9 to 11 are the last of the four pixels; all four share the same luma and chroma,
        // so any of them would do.
        EXPECT_EQ((*out)[9], c.r) << c.y << " " << c.v << " " << c.u;
        EXPECT_EQ((*out)[10], c.g) << c.y << " " << c.v << " " << c.u;
        EXPECT_EQ((*out)[11], c.b) << c.y << " " << c.v << " " << c.u;
    }
}

TEST(ImageManipulationTest, SmallFramesAndOwnership)
{
    // Layout 11 without rotation: the very same vector.
    ByteVectorPtr rgb = bytesOf({1, 2, 3, 4, 5, 6});
    // RGB to RGB with no turn returns the caller's own vector rather than a new one.
    EXPECT_EQ(ImageManipulation::ConvertImage(rgb, Quelix::RAW_RGB, Quelix::RAW_RGB, 2, 1, 0).get(), rgb.get());

    // One pixel per layout: BGR comes out reversed, BGRA loses its last byte and ARGB its first.
    EXPECT_EQ(*ImageManipulation::ConvertImage(bytesOf({7, 8, 9}), Quelix::RAW_BGR, Quelix::RAW_RGB, 1, 1, 0),
              *bytesOf({9, 8, 7}));
    EXPECT_EQ(*ImageManipulation::ConvertImage(bytesOf({10, 20, 30, 255}), Quelix::RAW_BGRA, Quelix::RAW_RGB, 1, 1, 0),
              *bytesOf({30, 20, 10}));
    EXPECT_EQ(*ImageManipulation::ConvertImage(bytesOf({255, 30, 20, 10}), Quelix::RAW_ARGB, Quelix::RAW_RGB, 1, 1, 0),
              *bytesOf({30, 20, 10}));

    // 2 x 2 frame A B / C D (one byte value per pixel, repeated).
    ByteVectorPtr abcd = bytesOf({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4});
    // Reads the first byte of each 3-byte pixel, in output order.
    auto order = [&](int rotation) {
        ByteVectorPtr out = ImageManipulation::ConvertImage(abcd, Quelix::RAW_RGB, Quelix::RAW_RGB, 2, 2, rotation);
        return std::vector<int>{(*out)[0], (*out)[3], (*out)[6], (*out)[9]};
    };
    // A clockwise quarter turn of A B / C D gives C A / D B; 270 gives B D / A C; 180 reverses the
    // order.
    EXPECT_EQ(order(90), (std::vector<int>{3, 1, 4, 2}));
    EXPECT_EQ(order(270), (std::vector<int>{2, 4, 1, 3}));
    EXPECT_EQ(order(180), (std::vector<int>{4, 3, 2, 1}));

    // 21, bottom row first.
    ByteVectorPtr inverted = bytesOf({5, 5, 5, 6, 6, 6});  // U then T, 1 x 2
    // W is 1 and H is 2. The stored order is bottom row first, so the output puts the second
    // stored row on top.
    EXPECT_EQ(*ImageManipulation::ConvertImage(inverted, Quelix::RAW_RGB_INVERTED, Quelix::RAW_RGB, 1, 2, 0),
              *bytesOf({6, 6, 6, 5, 5, 5}));

    // 3-byte steps keep the input's length; the tail is zero.
    ByteVectorPtr longer = bytesOf({1, 2, 3, 4, 5, 6, 99, 99});
    ByteVectorPtr swapped = ImageManipulation::ReversePixelByteOrder(longer, 2, 1, 24);
    // Only W · H · 3 = 6 bytes are converted; the two extra bytes come back as 0, not 99.
    EXPECT_EQ(*swapped, *bytesOf({3, 2, 1, 6, 5, 4, 0, 0}));
    // A 2 x 1 picture turned by 90 becomes 1 x 2 with the same pixel order in memory, so only the
    // zeroed tail differs from the input.
    EXPECT_EQ(*ImageManipulation::RotateImage_24Bit(longer, 2, 1, 90, false), *bytesOf({1, 2, 3, 4, 5, 6, 0, 0}));
    // 4-byte steps give exactly W x H x 3 bytes.
    EXPECT_EQ(ImageManipulation::StripAlphaByteLast(bytesOf({1, 2, 3, 4, 9, 9}), 1, 1, false)->size(), 3u);

    // 24 turned by 90 equals 24 unturned, then turned.
    cv::Mat bgra = toBgra(photoBgr(31, 17));
    ByteVectorPtr frame = bytesOf(bgra);
    ByteVectorPtr direct = ImageManipulation::ConvertImage(frame, Quelix::RAW_BGRA, Quelix::RAW_RGB, 31, 17, 90);
    ByteVectorPtr twoSteps = ImageManipulation::ConvertImage(
        ImageManipulation::ConvertImage(frame, Quelix::RAW_BGRA, Quelix::RAW_RGB, 31, 17, 0), Quelix::RAW_RGB,
        Quelix::RAW_RGB, 31, 17, 90);
    EXPECT_EQ(*direct, *twoSteps);
}

TEST(ImageManipulationTest, RefusedParameters)
{
    // Passes only if the call throws std::runtime_error with this exact message. A QuelixException
    // is caught first and counted as a failure, as is a call that throws nothing.
    auto expectNotSupported = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const Quelix::QuelixException&) {
            ADD_FAILURE() << "a QuelixException";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Conversion Parameter Not Supported");
        }
    };
    ByteVectorPtr rgb = bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const ByteVector original = *rgb;
    ByteVectorPtr none;
    // Target 4: refused before the frame is read (here: there is none).
    expectNotSupported([&] { ImageManipulation::ConvertImage(none, Quelix::RAW_RGB, Quelix::JPG, 2, 2, 0); });
    // An unknown source format, a negative angle, angles that are not multiples of 90 (NV21
    // included), a zero width and unsupported bit depths for the single-step helpers all give the
    // same refusal.
    expectNotSupported(
        [&] { ImageManipulation::ConvertImage(rgb, Quelix::ConversionFormat(12), Quelix::RAW_RGB, 2, 2, 0); });
    expectNotSupported([&] { ImageManipulation::ConvertImage(rgb, Quelix::RAW_RGB, Quelix::RAW_RGB, 2, 2, -90); });
    expectNotSupported([&] { ImageManipulation::ConvertImage(rgb, Quelix::RAW_BGR, Quelix::RAW_RGB, 2, 2, 45); });
    expectNotSupported([&] {
        ImageManipulation::ConvertImage(bytesOf({16, 16, 16, 16, 128, 128}), Quelix::RAW_NV21, Quelix::RAW_RGB, 2, 2,
                                        45);
    });
    expectNotSupported([&] { ImageManipulation::ConvertImage(rgb, Quelix::RAW_RGB, Quelix::RAW_RGB, 0, 4, 90); });
    expectNotSupported([&] { ImageManipulation::FlipVertical(rgb, 2, 2, 32, false); });
    expectNotSupported([&] { ImageManipulation::ReversePixelByteOrder(rgb, 2, 2, 8); });
    expectNotSupported([&] { ImageManipulation::RotateImage_32Bit(rgb, 1, 1, Quelix::RAW_BGRA, 90, false, false); });
    expectNotSupported([&] { ImageManipulation::RotateImage_32Bit(rgb, 1, 1, Quelix::RAW_BGRA, 0, false, true); });
    // A 4-byte turn of another source hands the frame back.
    EXPECT_EQ(ImageManipulation::RotateImage_32Bit(rgb, 1, 1, Quelix::RAW_RGB, 90, false, true).get(), rgb.get());

    // Short frames are refused before any byte is read, by every step.
    ByteVectorPtr shortFrame = bytesOf({1, 2, 3, 4, 5});
    // Two pixels need 6 bytes but only 5 are given; every raw layout at every angle must throw
    // out_of_range.
    for (auto format : {Quelix::RAW_RGB, Quelix::RAW_BGR, Quelix::RAW_RGB_INVERTED, Quelix::RAW_BGR_INVERTED,
                        Quelix::RAW_ARGB, Quelix::RAW_BGRA})
        for (int rotation : kRotations)
            EXPECT_THROW(ImageManipulation::ConvertImage(shortFrame, format, Quelix::RAW_RGB, 2, 1, rotation),
                         std::out_of_range)
                << format << " " << rotation;
    // A 2 x 2 frame at 4 bytes a pixel needs 16 bytes, and rgb holds 12.
    EXPECT_THROW(ImageManipulation::RotateClockwise90StripFirstByte_32Bit(rgb, 2, 2, false), std::out_of_range);
    // A null frame also gives out_of_range.
    EXPECT_THROW(ImageManipulation::FlipVertical_24Bit(none, 1, 1, false), std::out_of_range);
    // None of the refused calls above altered rgb.
    EXPECT_EQ(*rgb, original);
}

TEST(ImageManipulationTest, EncodedFramesDecodeLikeDjpeg)
{
    // The temporary directory holds the PPM source, cjpeg's output, and djpeg's PPM and BMP
    // decodings.
    codec_test::TempDir dir;
    cv::Mat bgr = photoBgr(301, 213);
    ASSERT_TRUE(cv::imwrite(dir.file("photo.ppm"), bgr));
    // codec_test::run returns the command's exit status, so 0 means the tool succeeded.
    ASSERT_EQ(codec_test::run("cjpeg -quality 85 -outfile " + dir.file("photo.jpg") + " " + dir.file("photo.ppm")), 0);
    ASSERT_EQ(codec_test::run("djpeg -outfile " + dir.file("decoded.ppm") + " " + dir.file("photo.jpg")), 0);
    ASSERT_EQ(codec_test::run("djpeg -bmp -outfile " + dir.file("decoded.bmp") + " " + dir.file("photo.jpg")), 0);
    // djpeg's own pixels, as R, G, B.
    cv::Mat reference = cv::imread(dir.file("decoded.ppm"), cv::IMREAD_COLOR);
    ASSERT_FALSE(reference.empty());
    cv::cvtColor(reference, reference, cv::COLOR_BGR2RGB);

    // Both the JPEG and djpeg's BMP are fed to the converter; each must reproduce djpeg's pixels
    // exactly at every angle.
    ByteVectorPtr jpeg = boost::make_shared<ByteVector>(codec_test::readFile(dir.file("photo.jpg")));
    ByteVectorPtr bmp = boost::make_shared<ByteVector>(codec_test::readFile(dir.file("decoded.bmp")));
    for (int rotation : kRotations) {
        // This ConvertImage takes width then height. The stated 301 x 213 must equal the decoded
        // picture's size, as the swapped-size refusal below shows.
        EXPECT_TRUE(SamePixels(ImageManipulation::ConvertImage(jpeg, Quelix::JPG, Quelix::RAW_RGB, 301, 213, rotation),
                               turned(reference, rotation)))
            << "jpeg " << rotation;
        EXPECT_TRUE(SamePixels(ImageManipulation::ConvertImage(bmp, Quelix::BMP, Quelix::RAW_RGB, 301, 213, rotation),
                               turned(reference, rotation)))
            << "bmp " << rotation;
    }
    // The codec picks the decoder by the bytes: a JPEG sent as "BMP" decodes.
    EXPECT_TRUE(
        SamePixels(ImageManipulation::ConvertImage(jpeg, Quelix::BMP, Quelix::RAW_RGB, 301, 213, 0), reference));

    // A grey JPEG gives three equal bytes a pixel.
    ASSERT_EQ(codec_test::run("cjpeg -grayscale -outfile " + dir.file("grey.jpg") + " " + dir.file("photo.ppm")), 0);
    ByteVectorPtr grey = boost::make_shared<ByteVector>(codec_test::readFile(dir.file("grey.jpg")));
    // The grey JPEG is turned as well, and every output pixel must have equal R, G and B.
    ByteVectorPtr out = ImageManipulation::ConvertImage(grey, Quelix::JPG, Quelix::RAW_RGB, 301, 213, 90);
    ASSERT_EQ(out->size(), size_t(301) * 213 * 3);
    size_t unequal = 0;
    // Counts the pixels whose three bytes are not all equal.
    for (size_t i = 0; i < out->size(); i += 3) unequal += (*out)[i] != (*out)[i + 1] || (*out)[i] != (*out)[i + 2];
    EXPECT_EQ(unequal, 0u);

    // Announced sizes that differ from the decoded picture are refused.
    EXPECT_THROW(ImageManipulation::ConvertImage(jpeg, Quelix::JPG, Quelix::RAW_RGB, 213, 301, 0), std::runtime_error);
    // Bytes no decoder accepts: the codec's error, code 40.
    try {
        ImageManipulation::ConvertImage(bytesOf({1, 2, 3, 4, 5, 6}), Quelix::JPG, Quelix::RAW_RGB, 1, 1, 0);
        ADD_FAILURE() << "no exception";
    } catch (const Quelix::QxicApi::QxicException& e) {
        EXPECT_EQ(e.code, 40);
    }
}

// ---------------------------------------------------------------------------
// General frame conversion and in-place functions
// ---------------------------------------------------------------------------

TEST(FrameConversionTest, EqualLayoutsTurnInPlace)
{
    ByteVectorPtr abcd = bytesOf({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4});
    // The ten-argument Quelix::ConvertImage returns the caller's pointer for equal layouts,
    // whether turned or not. At 90 it has turned the vector itself, with A B / C D becoming C A /
    // D B.
    EXPECT_EQ(Quelix::ConvertImage(abcd, Quelix::RAW_RGB, Quelix::RAW_RGB, 2, 2, 0, 24, 0, 0).get(), abcd.get());
    ByteVectorPtr out = Quelix::ConvertImage(abcd, Quelix::RAW_RGB, Quelix::RAW_RGB, 2, 2, 0, 24, 0, 90);
    EXPECT_EQ(out.get(), abcd.get());
    EXPECT_EQ(*abcd, *bytesOf({3, 3, 3, 1, 1, 1, 4, 4, 4, 2, 2, 2}));

    // 21: the stored (bottom-up) buffer turns counter-clockwise, so the
    // picture seen top-down turns clockwise.
    cv::Mat rgb = photoBgr(5, 3);
    cv::Mat stored;
    cv::flip(rgb, stored, 0);
    ByteVectorPtr frame = bytesOf(stored);
    // This ConvertImage takes the row count before the column count: 3 rows and 5 columns here,
    // and the same order in every call below.
    Quelix::ConvertImage(frame, Quelix::RAW_RGB_INVERTED, Quelix::RAW_RGB_INVERTED, 3, 5, 0, 24, 0, 90);
    cv::Mat shown;
    // The turned buffer is 5 rows of 3 pixels; flipping it back gives the picture as it would be
    // seen.
    cv::flip(cv::Mat(5, 3, CV_8UC3, frame->data()), shown, 0);
    EXPECT_TRUE(SamePixels(bytesOf(shown), turned(rgb, 90)));

    // Three bytes cannot hold a 2 x 2 RGB frame.
    EXPECT_THROW(Quelix::ConvertImage(bytesOf({1, 2, 3}), Quelix::RAW_RGB, Quelix::RAW_RGB, 2, 2, 0, 24, 0, 90),
                 std::out_of_range);
}

TEST(FrameConversionTest, RawLayoutsThroughTheCodec)
{
    cv::Mat bgr = photoBgr(41, 23);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

    // 20 to 11: R, G, B, and the caller's frame has been swapped as well.
    ByteVectorPtr frame = bytesOf(bgr);
    // 23 rows by 41 columns at 24 bits.
    ByteVectorPtr out = Quelix::ConvertImage(frame, Quelix::RAW_BGR, Quelix::RAW_RGB, 23, 41, 0, 24, 0, 0);
    EXPECT_TRUE(SamePixels(out, rgb));
    // The swap happens in the caller's vector, so frame holds RGB afterwards, just as out does.
    EXPECT_TRUE(SamePixels(frame, rgb));

    // 23 at 32 bits: the codec drops the filler byte.
    out = Quelix::ConvertImage(bytesOf(toArgb(bgr)), Quelix::RAW_ARGB, Quelix::RAW_RGB, 23, 41, 0, 32, 0, 270);
    EXPECT_TRUE(SamePixels(out, turned(rgb, 270)));

    // Bottom-up sources come out top row first; bottom-up targets go back.
    cv::Mat flippedBgr, flippedRgb;
    cv::flip(bgr, flippedBgr, 0);
    cv::flip(rgb, flippedRgb, 0);
    // Each case pairs a stored layout with the OpenCV picture its output bytes must equal.
    out = Quelix::ConvertImage(bytesOf(flippedBgr), Quelix::RAW_BGR_INVERTED, Quelix::RAW_RGB, 23, 41, 0, 24, 0, 90);
    EXPECT_TRUE(SamePixels(out, turned(rgb, 90)));
    out = Quelix::ConvertImage(bytesOf(flippedRgb), Quelix::RAW_RGB_INVERTED, Quelix::RAW_BGR, 23, 41, 0, 24, 0, 0);
    EXPECT_TRUE(SamePixels(out, bgr));
    out = Quelix::ConvertImage(bytesOf(rgb), Quelix::RAW_RGB, Quelix::RAW_BGR_INVERTED, 23, 41, 0, 24, 0, 0);
    EXPECT_TRUE(SamePixels(out, flippedBgr));

    // A target outside the table is the codec's refusal.
    EXPECT_THROW(Quelix::ConvertImage(bytesOf(rgb), Quelix::RAW_RGB, Quelix::RAW_NV21, 23, 41, 0, 24, 0, 0),
                 Quelix::QxicApi::QxicException);
    // Raw data of the wrong size is the codec's refusal too.
    EXPECT_THROW(Quelix::ConvertImage(bytesOf({1, 2, 3}), Quelix::RAW_RGB, Quelix::JPG, 2, 2, 0, 24, 0, 0),
                 Quelix::QxicApi::QxicException);
}

TEST(FrameConversionTest, EncodedTargetsAndSources)
{
    codec_test::TempDir dir;
    cv::Mat bgr = photoBgr(64, 48);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

    // JPEG at quality 80, turned: djpeg reads it at the turned size, close to
    // the turned picture.
    ByteVectorPtr jpeg = Quelix::ConvertImage(bytesOf(rgb), Quelix::RAW_RGB, Quelix::JPG, 48, 64, 0, 24, 0, 90);
    ASSERT_GT(jpeg->size(), 2u);
    // FF D8 is the JPEG start-of-image marker.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    codec_test::writeFile(dir.file("out.jpg"), *jpeg);
    ASSERT_EQ(codec_test::run("djpeg -outfile " + dir.file("out.ppm") + " " + dir.file("out.jpg")), 0);
    cv::Mat decoded = cv::imread(dir.file("out.ppm"), cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.cols, 48);
    ASSERT_EQ(decoded.rows, 64);
    // A PSNR above 30 dB against the turned original shows the picture survived encoding; the next
    // check pins the quality setting.
    EXPECT_GT(cv::PSNR(decoded, turned(bgr, 90)), 30.0);
    // Quality 80 is what cjpeg -quality 80 makes of the same pixels.
    cv::imwrite(dir.file("turned.ppm"), turned(bgr, 90));
    ASSERT_EQ(codec_test::run("cjpeg -quality 80 -outfile " + dir.file("ref.jpg") + " " + dir.file("turned.ppm")), 0);
    ASSERT_EQ(codec_test::run("djpeg -outfile " + dir.file("ref.ppm") + " " + dir.file("ref.jpg")), 0);
    cv::Mat ref = cv::imread(dir.file("ref.ppm"), cv::IMREAD_COLOR);
    // The result may differ from cjpeg's own output at quality 80 by at most 2 per channel.
    EXPECT_LE(cv::norm(ref, decoded, cv::NORM_INF), 2.0);

    // JPEG back to raw, turned on the way.
    ByteVectorPtr back = Quelix::ConvertImage(jpeg, Quelix::JPG, Quelix::RAW_RGB, 64, 48, 0, 24, 0, 270);
    cv::Mat decodedRgb;
    cv::cvtColor(decoded, decodedRgb, cv::COLOR_BGR2RGB);
    EXPECT_TRUE(SamePixels(back, turned(decodedRgb, 270)));

    // BMP target: OpenCV reads our file as the same picture.
    ByteVectorPtr bmp = Quelix::ConvertImage(bytesOf(rgb), Quelix::RAW_RGB, Quelix::BMP, 48, 64, 0, 24, 0, 180);
    // cv::imdecode reads the BMP from memory through a one-row Mat header over the vector.
    cv::Mat fromBmp = cv::imdecode(cv::Mat(1, int(bmp->size()), CV_8U, bmp->data()), cv::IMREAD_COLOR);
    EXPECT_EQ(cv::norm(fromBmp, turned(bgr, 180), cv::NORM_INF), 0.0);
}

TEST(FrameConversionTest, BmpWrapOfBottomUpBgr)
{
    // 4 x 2 at 24 bits: 54 + 24 bytes, the rows as they stand.
    cv::Mat bgr = photoBgr(4, 2);
    cv::Mat stored;
    cv::flip(bgr, stored, 0);
    ByteVectorPtr frame = bytesOf(stored);
    // 2 rows by 4 columns of bottom-up BGR, which is BMP's own row order, so the pixel bytes can
    // be copied without change.
    ByteVectorPtr bmp = Quelix::ConvertImage(frame, Quelix::RAW_BGR_INVERTED, Quelix::BMP, 2, 4, 0, 24, 0, 0);
    ASSERT_EQ(bmp->size(), 54u + 24u);
    // Reads a little-endian 32-bit header field.
    auto le32 = [&](size_t at) {
        return uint32_t((*bmp)[at]) | uint32_t((*bmp)[at + 1]) << 8 | uint32_t((*bmp)[at + 2]) << 16 |
               uint32_t((*bmp)[at + 3]) << 24;
    };
    EXPECT_EQ((*bmp)[0], 'B');
    EXPECT_EQ((*bmp)[1], 'M');
    // These are the BMP header fields: file size 78, pixel offset 54, info header size 40, width
    // 4, height 2 and pixel data size 24. Four 3-byte pixels make 12-byte rows, which need no
    // padding.
    EXPECT_EQ(le32(2), 78u);
    EXPECT_EQ(le32(10), 54u);
    EXPECT_EQ(le32(14), 40u);
    EXPECT_EQ(le32(18), 4u);
    EXPECT_EQ(le32(22), 2u);
    EXPECT_EQ(le32(34), 24u);
    // The pixel area is the stored frame, byte for byte.
    EXPECT_TRUE(std::equal(frame->begin(), frame->end(), bmp->begin() + 54));

    // Turned by 90: 2 wide and 4 tall; rows of 6 bytes are padded to 8.
    for (int rotation : {90, 270, 180}) {
        cv::Mat picture = photoBgr(5, 3);
        cv::flip(picture, stored, 0);
        ByteVectorPtr f = bytesOf(stored);
        // 3 rows by 5 columns. Turned by 90 or 270 the rows hold 3 pixels, or 9 bytes, and need
        // padding, which the exact decode comparison checks.
        ByteVectorPtr b = Quelix::ConvertImage(f, Quelix::RAW_BGR_INVERTED, Quelix::BMP, 3, 5, 0, 24, 0, rotation);
        cv::Mat read = cv::imdecode(cv::Mat(1, int(b->size()), CV_8U, b->data()), cv::IMREAD_COLOR);
        ASSERT_FALSE(read.empty()) << rotation;
        EXPECT_EQ(cv::norm(read, turned(picture, rotation), cv::NORM_INF), 0.0) << rotation;
        if (rotation == 90) {
            EXPECT_EQ(b->size(), 54u + 5u * 12u);  // 3 x 3 = 9 bytes a row, padded to 12
        }
    }
}

TEST(FrameConversionTest, ScalingAndHelpers)
{
    cv::Mat bgr = photoBgr(50, 50);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    ByteVectorPtr frame = bytesOf(rgb);
    // A larger target is not used: no resizing, the frame comes back.
    EXPECT_EQ(Quelix::ScaleImage(frame, Quelix::RAW_RGB, Quelix::RAW_RGB, 50, 50, 0, 24, 0, 100, 100, 0).get(),
              frame.get());
    // A smaller one: nearest-neighbour shrinking as OpenCV's resize does it.
    cv::Mat small;
    cv::resize(rgb, small, cv::Size(20, 30), 0, 0, cv::INTER_NEAREST);
    // The target is 30 rows by 20 columns, matching cv::Size(20, 30); the turn by 90 is applied
    // after shrinking.
    ByteVectorPtr scaled = Quelix::ScaleImage(frame, Quelix::RAW_RGB, Quelix::RAW_RGB, 50, 50, 0, 24, 0, 30, 20, 90);
    EXPECT_TRUE(SamePixels(scaled, turned(small, 90)));
    ByteVectorPtr viaBgr =
        Quelix::ScaleImage(bytesOf(bgr), Quelix::RAW_BGR, Quelix::RAW_RGB, 50, 50, 0, 24, 0, 30, 20, 0);
    // A BGR source shrunk without turning gives the same RGB bytes.
    EXPECT_TRUE(SamePixels(viaBgr, small));

    // ScaleRGBImage takes the source size before the target size, while ScaleImageToSize takes the
    // target size first; both give the same nearest-neighbour result.
    EXPECT_TRUE(SamePixels(Quelix::ScaleRGBImage(frame, 50, 50, 30, 20), small));
    // A target larger than the source in one dimension leaves the frame as it is and returns it.
    EXPECT_EQ(Quelix::ScaleRGBImage(frame, 50, 50, 50, 60).get(), frame.get());
    std::vector<unsigned char> dst(20 * 30 * 3);
    Quelix::ScaleImageToSize(frame->data(), dst.data(), 30, 20, 50, 50, 0);
    EXPECT_TRUE(SamePixels(boost::make_shared<ByteVector>(dst), small));

    EXPECT_EQ(Quelix::GetQxicType(Quelix::BMP), "bmp");
    EXPECT_EQ(Quelix::GetQxicType(Quelix::JPG), "jpg");
    // All raw layouts share the codec name "raw", while NV21 has no name.
    EXPECT_EQ(Quelix::GetQxicType(Quelix::RAW_BGR_INVERTED), "raw");
    EXPECT_EQ(Quelix::GetQxicType(Quelix::RAW_NV21), "");
}

TEST(FrameConversionTest, InPlaceFunctions)
{
    // These in-place functions take width before height (7 wide and 4 tall), with bits per pixel
    // last; the same buffer holds the turned picture afterwards.
    cv::Mat rgb = photoBgr(7, 4);
    for (int rotation : {90, 180, 270}) {
        ByteVectorPtr f = bytesOf(rgb);
        if (rotation == 90) Quelix::rotate_Clockwise_90(f->data(), 7, 4, 24);
        if (rotation == 180) Quelix::rotate_180(f->data(), 7, 4, 24);
        if (rotation == 270) Quelix::rotate_CounterClockwise_90(f->data(), 7, 4, 24);
        EXPECT_TRUE(SamePixels(f, turned(rgb, rotation))) << rotation;
    }
    // 32-bit pixels move with all four bytes.
    cv::Mat bgra = toBgra(rgb);
    ByteVectorPtr f32 = bytesOf(bgra);
    Quelix::rotate_Clockwise_90(f32->data(), 7, 4, 32);
    EXPECT_TRUE(SamePixels(f32, turned(bgra, 90)));

    ByteVectorPtr four = bytesOf({1, 2, 3, 4});
    // With 4 in the bits-per-pixel place, the 2 x 2 buffer comes back unchanged.
    Quelix::rotate_180(four->data(), 2, 2, 4);
    EXPECT_EQ(*four, *bytesOf({1, 2, 3, 4}));

    ByteVectorPtr row = bytesOf({1, 2, 3});
    // mirror_image's last argument counts bytes per pixel: 1 here and 3 below.
    Quelix::mirror_image(row->data(), 3, 1, 1);
    EXPECT_EQ(*row, *bytesOf({3, 2, 1}));
    cv::Mat mirrored;
    cv::flip(rgb, mirrored, 1);
    ByteVectorPtr m = bytesOf(rgb);
    Quelix::mirror_image(m->data(), 7, 4, 3);
    EXPECT_TRUE(SamePixels(m, mirrored));

    cv::Mat flipped, flippedBgr;
    cv::flip(rgb, flipped, 0);
    cv::cvtColor(flipped, flippedBgr, cv::COLOR_RGB2BGR);
    ByteVectorPtr src = bytesOf(rgb);
    std::vector<unsigned char> dst(src->size());
    // flip_vertical writes into a separate buffer. With true it keeps the byte order; with false
    // it also swaps the first and third byte of each pixel.
    Quelix::flip_vertical(src->data(), 7, 4, 24, dst.data(), true);
    EXPECT_TRUE(SamePixels(boost::make_shared<ByteVector>(dst), flipped));
    Quelix::flip_vertical(src->data(), 7, 4, 24, dst.data(), false);
    EXPECT_TRUE(SamePixels(boost::make_shared<ByteVector>(dst), flippedBgr));
    // The in-place version with false gives the same flipped and swapped bytes.
    Quelix::flip_vertical_inplace(src->data(), 7, 4, 24, false);
    EXPECT_TRUE(SamePixels(src, flippedBgr));
    // One byte a pixel has no bytes to swap: a plain flip.
    ByteVectorPtr grey = bytesOf({1, 2, 3, 4});
    Quelix::flip_vertical_inplace(grey->data(), 2, 2, 8, false);
    EXPECT_EQ(*grey, *bytesOf({3, 4, 1, 2}));

    ByteVectorPtr s = bytesOf(rgb);
    // Swaps the first and third byte of each 3-byte pixel in place.
    Quelix::swap_red_blue(s->data(), 7, 4);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    EXPECT_TRUE(SamePixels(s, bgr));

    // ConvertToRGB: 3-byte layouts to packed RGB, top row first, in place.
    cv::Mat stored;
    cv::flip(bgr, stored, 0);
    ByteVectorPtr inv = bytesOf(stored);
    // ConvertToRGB returns the caller's vector and converts it in place, here turning bottom-up
    // BGR into top-down RGB turned by 90.
    EXPECT_EQ(Quelix::ConvertToRGB(inv, Quelix::RAW_BGR_INVERTED, 7, 4, 0, 90).get(), inv.get());
    EXPECT_TRUE(SamePixels(inv, turned(rgb, 90)));
    ByteVectorPtr b = bytesOf(bgr);
    Quelix::ConvertToRGB(b, Quelix::RAW_BGR, 7, 4, 0, 0);
    EXPECT_TRUE(SamePixels(b, rgb));
    // Four-byte layouts are refused with runtime_error, and too few bytes give out_of_range.
    EXPECT_THROW(Quelix::ConvertToRGB(bytesOf(bgra), Quelix::RAW_BGRA, 7, 4, 0, 0), std::runtime_error);
    EXPECT_THROW(Quelix::ConvertToRGB(bytesOf({1, 2}), Quelix::RAW_RGB, 7, 4, 0, 0), std::out_of_range);
}
