// Image input (raw buffers in six layouts, encoded files, rotations) and output
// (encoded images, mirroring, encoder properties), checked against OpenCV.
#include "DrevantTestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace drevanttest;

namespace {

// Each test gets a fresh handle in SetUp, while the "mobile" data file is chosen once for the
// whole suite before the first test runs; Error and Current read the last error code and the
// stored image back through that handle.
class DrevantImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UseDataFile("mobile"); }
    void SetUp() override { h = NewHandle(); }
    // Reads the code left by the most recent call on the handle, so it must be called right after
    // the call under test.
    int Error() { return qx_drevant_get_last_error(h.get()); }
    // The current image as OpenCV reads the engine's PNG (RGB or grey).
    cv::Mat Current(int mirror = 0)
    {
        size_t size = 0;
        // The engine writes the encoded length into size; mirror is passed straight through, so
        // Current(1) asks for the left-right mirrored copy.
        const unsigned char* png = qx_drevant_get_image_formatted(h.get(), QX_DREVANT_IMAGE_FORMAT_PNG, mirror, &size);
        // A null result becomes an empty Mat, whose size differs from any expected image, so Same
        // fails instead of the test crashing.
        if (!png) return cv::Mat();
        cv::Mat decoded =
            cv::imdecode(cv::Mat(1, int(size), CV_8U, const_cast<unsigned char*>(png)), cv::IMREAD_UNCHANGED);
        // imdecode hands three-channel images back in BGR order; swapping to RGB lets them be
        // compared directly with the RGB patterns, while a one-channel grey image passes through
        // untouched.
        if (decoded.channels() == 3) cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB);
        return decoded;
    }
    Handle h;
};

// Random noise fills every channel; randu's upper bound is exclusive, so values span 0 to 255, and
// any channel swap, turn or mirror changes the pixels.
cv::Mat Pattern(int width, int height, int type)
{
    cv::Mat m(height, width, type);
    cv::randu(m, 0, 256);
    return m;
}

bool Same(const cv::Mat& a, const cv::Mat& b, double tolerance = 0)
{
    // Size and type are compared first because cv::norm needs matching arrays; NORM_INF is the
    // largest absolute difference in any channel, so a tolerance of 0 demands identical pixels.
    if (a.size() != b.size() || a.type() != b.type()) return false;
    return cv::norm(a, b, cv::NORM_INF) <= tolerance;
}

}  // namespace

// Every row is invalid in at least one way, and the expected code shows which check the engine
// runs first: the 40x31 row with the unknown format 9 gets 116 for its size rather than 106 for
// its format, and the null pointer gets 171 whatever else is wrong.
TEST_F(DrevantImages, RawBuffersAreCheckedInOrder)
{
    // Every non-null row points into this zeroed buffer; the size each row passes is its own
    // figure.
    std::vector<unsigned char> bytes(200 * 100 * 4);
    struct Case {
        const unsigned char* data;
        size_t size;
        int format;
        unsigned width, height, stride;
        double rotation;
        int code;
    };
    // Used with infinity and 1e300 to show that non-finite and huge rotations get the same 118 as
    // a 45-degree one.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const unsigned char* d = bytes.data();
    const std::vector<Case> cases = {
        {nullptr, 100, 1, 40, 40, 40, 0, 171},
        {d, 31 * 40, 1, 31, 40, 31, 0, 116},
        {d, 40 * 31, 9, 40, 31, 40, 0, 116},  // size before the format
        {d, 32 * 32, 7, 32, 32, 32, 0, 106},
        {d, 32 * 32, 0, 32, 32, 32, 0, 106},
        {d, 100001u * 40, 1, 100001, 40, 100001, 0, 107},
        {d, 40u * 100001, 1, 40, 100001, 40, 0, 108},
        {d, 40 * 40 * 3, 2, 40, 40, 40, 0, 109},
        {d, 40 * 40 * 4, 4, 40, 40, 160 * 2, 0, 109},
        {d, 40 * 40 * 2, 6, 40, 40, 40, 0, 109},  // NV_21 counts two bytes per pixel
        {d, 40 * 40 - 1, 1, 40, 40, 40, 0, 119},
        {d, 40 * 40 * 4 - 1, 5, 40, 40, 160, 0, 119},
        {d, 40 * 40, 1, 40, 40, 40, 45, 118},
        {d, 40 * 40, 1, 40, 40, 40, nan, 118},
        {d, 40 * 40, 1, 40, 40, 40, std::numeric_limits<double>::infinity(), 118},
        {d, 40 * 40, 1, 40, 40, 40, 1e300, 118},
    };
    // Each call must return -1, leave the row's code and leave a non-empty details text; the
    // streamed sides and format name the failing row.
    for (const Case& c : cases) {
        EXPECT_EQ(qx_drevant_set_image_raw(h.get(), c.data, c.size, qx_drevant_color_format_t(c.format), c.width,
                                           c.height, c.stride, c.rotation),
                  -1);
        EXPECT_EQ(Error(), c.code) << c.width << "x" << c.height << " format " << c.format;
        EXPECT_STRNE(qx_drevant_get_last_error_details(h.get()), "");
    }
    // Nothing was loaded.
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), -1);
    // A face count of -1 with 110 after the loop shows that no refused call left an image behind.
    EXPECT_EQ(Error(), 110);
}

TEST_F(DrevantImages, RotationsTurnClockwise)
{
    const cv::Mat grey = Pattern(640, 480, CV_8UC1);
    // A grey image keeps one byte per pixel, so the count returned is 640 x 480 = 307200; the
    // colour loads below return three bytes per pixel.
    EXPECT_EQ(
        qx_drevant_set_image_raw(h.get(), grey.data, grey.total(), QX_DREVANT_COLOR_FORMAT_GREY8, 640, 480, 640, 90),
        307200);
    cv::Mat expected;
    // A clockwise quarter turn makes the expected image 480 wide and 640 high, and Current must
    // match it byte for byte.
    cv::rotate(grey, expected, cv::ROTATE_90_CLOCKWISE);
    EXPECT_TRUE(Same(Current(), expected));

    const cv::Mat rgb = Pattern(64, 48, CV_8UC3);
    struct Turn {
        double rotation;
        int code;  // -1 none
    };
    // The rows show how angles are taken: 90.5 loads as a quarter turn, 450 wraps to 90, -90 and
    // 270 both turn counterclockwise, and -360 and 0 leave the image as given.
    for (const Turn t : {Turn{90.5, cv::ROTATE_90_CLOCKWISE}, Turn{450, cv::ROTATE_90_CLOCKWISE},
                         Turn{180, cv::ROTATE_180}, Turn{-90, cv::ROTATE_90_COUNTERCLOCKWISE},
                         Turn{270, cv::ROTATE_90_COUNTERCLOCKWISE}, Turn{-360, -1}, Turn{0, -1}}) {
        // Stride 192 is 64 pixels times three bytes, and the load returns the 64 x 48 x 3 = 9216
        // bytes stored.
        ASSERT_EQ(qx_drevant_set_image_raw(h.get(), rgb.data, rgb.total() * 3, QX_DREVANT_COLOR_FORMAT_RGB24, 64, 48,
                                           192, t.rotation),
                  64 * 48 * 3);
        // Starts as the unturned pattern; cv::rotate replaces it only when the row names a turn.
        cv::Mat want = rgb;
        if (t.code >= 0) cv::rotate(rgb, want, t.code);
        EXPECT_TRUE(Same(Current(), want)) << t.rotation;
    }
}

TEST_F(DrevantImages, ColourLayoutsArriveAsRgb)
{
    const cv::Mat rgb = Pattern(64, 48, CV_8UC3);
    // argb is allocated here because cv::mixChannels writes into an existing matrix and does not
    // create one.
    cv::Mat bgr, argb(48, 64, CV_8UC4), bgra;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cv::cvtColor(rgb, bgra, cv::COLOR_RGB2BGRA);
    const int fromTo[] = {0, 1, 1, 2, 2, 3, 3, 0};  // R, G, B, A of RGBA into A, R, G, B
    cv::Mat rgba;
    cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
    cv::mixChannels(&rgba, 1, &argb, 1, fromTo, 4);

    // Stride 192 is three bytes per pixel for BGR; the four-byte layouts below use 64 x 4 = 256.
    ASSERT_GT(
        qx_drevant_set_image_raw(h.get(), bgr.data, bgr.total() * 3, QX_DREVANT_COLOR_FORMAT_BGR24, 64, 48, 192, 0), 0);
    EXPECT_TRUE(Same(Current(), rgb));  // reordered on loading
    ASSERT_GT(
        qx_drevant_set_image_raw(h.get(), argb.data, argb.total() * 4, QX_DREVANT_COLOR_FORMAT_ARGB, 64, 48, 256, 0),
        0);
    EXPECT_TRUE(Same(Current(), rgb));
    // Although 64 x 48 x 4 bytes go in, the load returns 64 x 48 x 3, so alpha is dropped and the
    // stored image is three-channel RGB after the half turn.
    ASSERT_EQ(
        qx_drevant_set_image_raw(h.get(), bgra.data, bgra.total() * 4, QX_DREVANT_COLOR_FORMAT_BGRA, 64, 48, 256, 180),
        64 * 48 * 3);
    cv::Mat turned;
    cv::rotate(rgb, turned, cv::ROTATE_180);
    EXPECT_TRUE(Same(Current(), turned));

    // NV21: luma plane, then interleaved V and U at half resolution.
    cv::Mat yuv;
    cv::cvtColor(rgb, yuv, cv::COLOR_RGB2YUV_YV12);  // Y, then V plane, then U plane
    // The buffer holds two bytes per pixel, 6144 for 64 x 48, because the engine sizes and strides
    // NV21 that way; only the first 4608 bytes carry luma and chroma, and the tail stays zero.
    std::vector<unsigned char> nv21(64 * 48 * 2, 0);
    // The 3072 luma bytes are copied unchanged.
    std::memcpy(nv21.data(), yuv.data, 64 * 48);
    // YV12 stores V before U, each a 32 x 24 plane of 768 bytes.
    const unsigned char* v = yuv.data + 64 * 48;
    const unsigned char* u = v + 32 * 24;
    // NV21 interleaves the chroma with V first, so each pair is V then U.
    for (int i = 0; i < 32 * 24; ++i) {
        nv21[64 * 48 + 2 * i] = v[i];
        nv21[64 * 48 + 2 * i + 1] = u[i];
    }
    // Stride 128 is 64 times two, matching the two bytes per pixel the engine counts for NV21.
    ASSERT_EQ(
        qx_drevant_set_image_raw(h.get(), nv21.data(), nv21.size(), QX_DREVANT_COLOR_FORMAT_NV_21, 64, 48, 128, 90),
        64 * 48 * 3);
    // 72 rows is 48 x 3 / 2, so OpenCV reads only the luma and the interleaved chroma and ignores
    // the zero tail.
    cv::Mat expected, nv21Mat(72, 64, CV_8UC1, nv21.data());
    // The reference comes from OpenCV's own NV21 decode rather than from rgb, since chroma
    // subsampling has already changed the colours.
    cv::cvtColor(nv21Mat, expected, cv::COLOR_YUV2RGB_NV21);
    cv::rotate(expected, expected, cv::ROTATE_90_CLOCKWISE);
    // A tolerance of 3 allows for rounding differences between the two YUV converters.
    EXPECT_TRUE(Same(Current(), expected, 3));
}

TEST_F(DrevantImages, EncodedFiles)
{
    const std::vector<unsigned char> png = ReadFile(kAstronaut);
    // For encoded input the count returned equals the number of bytes handed in.
    EXPECT_EQ(qx_drevant_set_image_formatted(h.get(), png.data(), png.size(), 0), int(png.size()));
    const cv::Mat astronaut = PhotoRgb(kAstronaut);
    EXPECT_TRUE(Same(Current(), astronaut));
    const std::vector<unsigned char> jpeg = ReadFile(kFaces + "/2008_001322.jpg");
    // 270 is a counterclockwise quarter turn, the same as for raw buffers.
    EXPECT_EQ(qx_drevant_set_image_formatted(h.get(), jpeg.data(), jpeg.size(), 270), int(jpeg.size()));
    cv::Mat want;
    cv::rotate(PhotoRgb(kFaces + "/2008_001322.jpg"), want, cv::ROTATE_90_COUNTERCLOCKWISE);
    EXPECT_TRUE(Same(Current(), want, 2));  // two JPEG decoders

    // Damaged, truncated and unknown bytes.
    std::vector<unsigned char> damaged = png;
    // XOR with 0x5a over bytes 100 to 399 corrupts the PNG's data while its first 100 bytes,
    // signature included, stay intact.
    for (size_t i = 100; i < 400; ++i) damaged[i] ^= 0x5a;
    // The first half of the PNG's bytes.
    const std::vector<unsigned char> truncated(png.begin(), png.begin() + png.size() / 2);
    // 5000 bytes of 0x33 that match no image format.
    const std::vector<unsigned char> noise(5000, 0x33);
    // A JPEG cut short: the header reads, libjpeg only warns and fills the rest grey.
    const std::vector<unsigned char> cutJpeg(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 6 / 10));
    const std::vector<const std::vector<unsigned char>*> inputs = {&damaged, &truncated, &noise, &cutJpeg};
    for (const std::vector<unsigned char>* bytes : inputs) {
        // Each of the four must be refused with 114, the cut JPEG included although its decoder
        // only warns.
        EXPECT_EQ(qx_drevant_set_image_formatted(h.get(), bytes->data(), bytes->size(), 0), -1);
        EXPECT_EQ(Error(), 114) << qx_drevant_get_last_error_details(h.get());
    }
    // A null pointer is refused with 171 even though a non-zero size is given.
    EXPECT_EQ(qx_drevant_set_image_formatted(h.get(), nullptr, 10, 0), -1);
    EXPECT_EQ(Error(), 171);
    // Valid bytes still fail with 118 when the rotation is 30.
    EXPECT_EQ(qx_drevant_set_image_formatted(h.get(), png.data(), png.size(), 30), -1);
    EXPECT_EQ(Error(), 118);

    // The last good image is still there.
    EXPECT_TRUE(Same(Current(), want, 2));
    // The codecs hand out 8 or 24 bits: an image with alpha arrives as its colour.
    cv::Mat bgra(40, 40, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    std::vector<unsigned char> alpha;
    // OpenCV writes the four-channel matrix as a TIFF carrying alpha.
    cv::imencode(".tiff", bgra, alpha);
    ASSERT_EQ(qx_drevant_set_image_formatted(h.get(), alpha.data(), alpha.size(), 0), int(alpha.size()));
    // The BGRA fill (1, 2, 3, 4) has B 1, G 2 and R 3; read back as RGB that is (3, 2, 1), with
    // alpha gone.
    EXPECT_TRUE(Same(Current(), cv::Mat(40, 40, CV_8UC3, cv::Scalar(3, 2, 1))));
}

TEST_F(DrevantImages, OutputFormatsMirrorAndProperties)
{
    // Preset to 99 so the loop below can show that a refused call resets the size to 0.
    size_t size = 99;
    EXPECT_EQ(qx_drevant_get_image_formatted(h.get(), QX_DREVANT_IMAGE_FORMAT_PNG, 0, &size), nullptr);
    // Nothing is loaded yet, so the request fails with 110.
    EXPECT_EQ(Error(), 110);
    const cv::Mat rgb = Pattern(40, 32, CV_8UC3);
    ASSERT_GT(LoadRgb(h.get(), rgb), 0);
    // Numbers outside the encoder's table, 0 among them, are refused with 104, and each leaves
    // size at 0.
    for (int bad : {6, 7, 10, 0, 15}) {
        EXPECT_EQ(qx_drevant_get_image_formatted(h.get(), qx_drevant_image_format_t(bad), 0, &size), nullptr);
        EXPECT_EQ(Error(), 104) << bad;
        EXPECT_EQ(size, 0u);
    }
    cv::Mat flipped;
    // Flip code 1 mirrors around the vertical axis, which is what mirror 1 asks of the engine.
    cv::flip(rgb, flipped, 1);
    EXPECT_TRUE(Same(Current(1), flipped));
    EXPECT_TRUE(Same(Current(0), rgb));  // the current image is unchanged

    // The lossless encoder formats decode to the same pixels.
    for (int format : {QX_DREVANT_IMAGE_FORMAT_BMP, QX_DREVANT_IMAGE_FORMAT_TIF, QX_DREVANT_IMAGE_FORMAT_PNM}) {
        const unsigned char* bytes =
            qx_drevant_get_image_formatted(h.get(), qx_drevant_image_format_t(format), 0, &size);
        ASSERT_NE(bytes, nullptr) << format << ": " << qx_drevant_get_last_error_details(h.get());
        // IMREAD_COLOR forces three BGR channels whatever the file holds, so the swap below yields
        // RGB.
        cv::Mat decoded = cv::imdecode(std::vector<unsigned char>(bytes, bytes + size), cv::IMREAD_COLOR);
        cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB);
        EXPECT_TRUE(Same(decoded, rgb)) << format;
    }

    // JPEG quality and J2K ratio or file size.
    EXPECT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL, 0), 208);
    // NaN gets the same out-of-range code 208 as quality 0.
    EXPECT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL, std::nan("")), 208);
    // Property number 4 is unknown and gets 207, not the range code.
    EXPECT_EQ(qx_drevant_set_image_property(h.get(), qx_drevant_image_property_t(4), 1), 207);
    EXPECT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_FILE_SIZE, 0), 208);
    // A ratio of 10001 is above the accepted range.
    EXPECT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_J2K_COMPRESSION_RATIO, 10001), 208);
    const cv::Mat photo = PhotoRgb(kAstronaut);
    ASSERT_GT(LoadRgb(h.get(), photo), 0);
    // Encodes the current photo in the given format and returns its length; a null result is
    // recorded as a failure and returns 0.
    const auto encodedSize = [&](int format) {
        size_t n = 0;
        EXPECT_NE(qx_drevant_get_image_formatted(h.get(), qx_drevant_image_format_t(format), 0, &n), nullptr)
            << qx_drevant_get_last_error_details(h.get());
        return n;
    };
    ASSERT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL, 95), 0);
    const size_t fine = encodedSize(QX_DREVANT_IMAGE_FORMAT_JPEG);
    ASSERT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL, 10), 0);
    // Quality 10 must give less than a third of the bytes that quality 95 gave.
    EXPECT_LT(encodedSize(QX_DREVANT_IMAGE_FORMAT_JPEG) * 3, fine);

    ASSERT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_FILE_SIZE, 8000), 0);
    size_t probe = 0;
    // The probe decides whether this build can write JPEG 2000 at all; without it the rest of the
    // test is skipped.
    if (!qx_drevant_get_image_formatted(h.get(), QX_DREVANT_IMAGE_FORMAT_J2K, 0, &probe))
        GTEST_SKIP() << "JPEG 2000 encoding not available: " << qx_drevant_get_last_error_details(h.get());
    const size_t bySize = encodedSize(QX_DREVANT_IMAGE_FORMAT_J2K);
    // The encoder may overshoot the 8000-byte target by at most 10%, that is 8800 bytes.
    EXPECT_LE(bySize, 8000u * 11 / 10);
    // The ratio replaces the file size.
    ASSERT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_J2K_COMPRESSION_RATIO, 20), 0);
    const size_t byRatio = encodedSize(QX_DREVANT_IMAGE_FORMAT_J2K);
    // With ratio 20 the expected size is 512 x 512 x 3 / 20 = 39321.6 bytes for a 512 by 512 RGB
    // photo, give or take 15%, about 5898 bytes.
    EXPECT_NEAR(double(byRatio), 512.0 * 512 * 3 / 20, 512.0 * 512 * 3 / 20 * 0.15);
}

// Sides up to the face finder's bound of 65,535 pixels load and are searched;
// a larger side is refused where the image comes in (107 width, 108 height),
// raw or encoded, whatever the rotation.
TEST_F(DrevantImages, SidesUpToTheFinderBound)
{
    // Each row is a raw load with its expected code, 0 meaning it loads; 32 x 65535 turned 90
    // degrees loads, while 32 x 65536 turned 90 still gets 108, so the sides are checked as given,
    // before the turn.
    const struct {
        int format;
        unsigned width, height;
        double rotation;
        int code;
    } raw[] = {
        {QX_DREVANT_COLOR_FORMAT_GREY8, 65535, 48, 0, 0},    {QX_DREVANT_COLOR_FORMAT_GREY8, 32, 65535, 90, 0},
        {QX_DREVANT_COLOR_FORMAT_GREY8, 65536, 32, 0, 107},  {QX_DREVANT_COLOR_FORMAT_GREY8, 32, 65536, 0, 108},
        {QX_DREVANT_COLOR_FORMAT_GREY8, 32, 65536, 90, 108}, {QX_DREVANT_COLOR_FORMAT_RGB24, 100000, 32, 0, 107},
        {QX_DREVANT_COLOR_FORMAT_BGRA, 100001, 32, 0, 107},  {QX_DREVANT_COLOR_FORMAT_NV_21, 32, 99999, 0, 108},
    };
    // Bytes per pixel indexed by colour-format number: grey is 1, the three- and four-byte layouts
    // follow, and NV_21 at 6 counts 2, matching the strides the engine demands.
    const int bytesPerPixel[] = {0, 1, 3, 3, 4, 4, 2};
    for (const auto& c : raw) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // A tight stride, for example 100001 x 4 = 400004 for the BGRA row, so only the side can
        // be the reason for a refusal.
        const unsigned stride = c.width * unsigned(bytesPerPixel[c.format]);
        // Filled with a uniform 90 so that accepted images hold no face.
        const std::vector<unsigned char> pixels(size_t(stride) * c.height, 90);
        const int loaded =
            qx_drevant_set_image_raw(h.get(), pixels.data(), pixels.size(), qx_drevant_color_format_t(c.format),
                                     c.width, c.height, stride, c.rotation);
        EXPECT_EQ(Error(), c.code) << qx_drevant_get_last_error_details(h.get());
        if (c.code != 0) {
            EXPECT_EQ(loaded, -1);
            // The details text of a refused side must quote the bound 65535.
            EXPECT_NE(std::string(qx_drevant_get_last_error_details(h.get())).find("65535"), std::string::npos);
            continue;
        }
        EXPECT_EQ(loaded, int(pixels.size()));
        // Searching an accepted image must succeed with no faces and leave error 0.
        EXPECT_EQ(qx_drevant_get_face_count(h.get()), 0);
        EXPECT_EQ(Error(), 0) << qx_drevant_get_last_error_details(h.get());
    }
    // Encoded: a PNG of the largest side, and one a pixel larger each way.
    for (const cv::Size size : {cv::Size(65535, 32), cv::Size(65536, 32), cv::Size(32, 65536)}) {
        std::vector<unsigned char> png;
        ASSERT_TRUE(cv::imencode(".png", cv::Mat(size, CV_8UC1, cv::Scalar(200)), png));
        // Width is checked first: 65536 x 32 gives 107, 32 x 65536 gives 108 and 65535 x 32 gives
        // 0.
        const int code = size.width > 65535 ? 107 : size.height > 65535 ? 108 : 0;
        const int loaded = qx_drevant_set_image_formatted(h.get(), png.data(), png.size(), 0);
        EXPECT_EQ(Error(), code) << size;
        EXPECT_EQ(loaded, code == 0 ? int(png.size()) : -1) << size;
        // Only accepted PNGs are searched.
        if (code == 0) { EXPECT_EQ(qx_drevant_get_face_count(h.get()), 0); }
    }
}

// Every image format asked of the current image and of a face: the image
// formats the encoder writes give bytes; PPM and PGM (written as PNM), the
// region-of-interest JPEG 2000 of an image or face that has none, and the
// numbers outside the format table are refused with 104 and a text that
// says why.
TEST_F(DrevantImages, OutputFormatCodes)
{
    // The astronaut photo must give at least one face, so face 0 exists for the per-face requests.
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    ASSERT_GE(qx_drevant_get_face_count(h.get()), 1);
    qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
    // Formats that must give bytes both for the image and for the face.
    const std::set<int> written = {QX_DREVANT_IMAGE_FORMAT_TIF, QX_DREVANT_IMAGE_FORMAT_BMP,
                                   QX_DREVANT_IMAGE_FORMAT_PNM, QX_DREVANT_IMAGE_FORMAT_JPEG,
                                   QX_DREVANT_IMAGE_FORMAT_J2K, QX_DREVANT_IMAGE_FORMAT_RAW,
                                   QX_DREVANT_IMAGE_FORMAT_PNG};
    // Runs from -1 to 16 to cover a negative number and numbers past the table as well as every
    // named format.
    for (int format = -1; format <= 16; ++format) {
        for (bool ofFace : {false, true}) {
            SCOPED_TRACE(std::to_string(format) + (ofFace ? " of the face" : " of the image"));
            // Preset so that refusals can be seen resetting the size to 0.
            size_t size = 99;
            const unsigned char* bytes =
                ofFace ? qx_drevant_face_get_image(h.get(), face, qx_drevant_image_format_t(format), 0, &size)
                       : qx_drevant_get_image_formatted(h.get(), qx_drevant_image_format_t(format), 0, &size);
            if (written.count(format)) {
                EXPECT_NE(bytes, nullptr) << qx_drevant_get_last_error_details(h.get());
                EXPECT_GT(size, 0u);
                EXPECT_EQ(Error(), 0);
                continue;
            }
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(Error(), QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED);
            // These refusals must carry a specific reason, not the generic sentence.
            if (format == QX_DREVANT_IMAGE_FORMAT_PPM || format == QX_DREVANT_IMAGE_FORMAT_PGM ||
                (ofFace && format == QX_DREVANT_IMAGE_FORMAT_J2K_ROI)) {
                EXPECT_NE(std::string(qx_drevant_get_last_error_details(h.get())),
                          "The image format is not supported.");
            }
        }
    }
}
