/*
 * Tests conversions and copies between Image objects. CopyConvertImage and CopyConvertImageRegion
 * convert between six pixel formats, channel by channel. CopyImage makes an exact copy and reuses
 * a matching buffer, and AdaptImage reshapes a destination after a source. One-pixel images are
 * filled with SetOne, converted, and read back with GetOne, so a table of expected values covers
 * all 36 destination/source pairs. Contract breaches are death tests: the process exits with code
 * 1 after a single line naming the function and the fault.
 */
#include "image/ImageCopy.h"

#include "image_test_util.h"

#include <cmath>
#include <cstring>

namespace {

// Writes `value` into element 0 of a 1 x 1 one-channel image of `format`.
void SetOne(Image& image, double value)
{
    cv::Mat m = AsMat(image);
    // Each case casts value to the element type first, so the source pixel holds the table's input
    // as that type; for 32F, 300.7 becomes the nearest float.
    switch (image.getFormat()) {
    case Image::FORMAT_8U: m.at<unsigned char>(0, 0) = static_cast<unsigned char>(value); break;
    case Image::FORMAT_16U: m.at<unsigned short>(0, 0) = static_cast<unsigned short>(value); break;
    case Image::FORMAT_16S: m.at<short>(0, 0) = static_cast<short>(value); break;
    case Image::FORMAT_32S: m.at<int>(0, 0) = static_cast<int>(value); break;
    case Image::FORMAT_32F: m.at<float>(0, 0) = static_cast<float>(value); break;
    case Image::FORMAT_64F: m.at<double>(0, 0) = value; break;
    }
}

double GetOne(const Image& image)
{
    cv::Mat m = AsMat(image);
    switch (image.getFormat()) {
    case Image::FORMAT_8U: return m.at<unsigned char>(0, 0);
    case Image::FORMAT_16U: return m.at<unsigned short>(0, 0);
    case Image::FORMAT_16S: return m.at<short>(0, 0);
    case Image::FORMAT_32S: return m.at<int>(0, 0);
    case Image::FORMAT_32F: return m.at<float>(0, 0);
    case Image::FORMAT_64F: return m.at<double>(0, 0);
    }
    // Returned for a format outside the six; NaN compares unequal to every number, so any
    // EXPECT_EQ on it fails.
    return NAN;
}

const Image::Format kU8 = Image::FORMAT_8U, kU16 = Image::FORMAT_16U, kS16 = Image::FORMAT_16S,
                    kS32 = Image::FORMAT_32S, kF32 = Image::FORMAT_32F, kF64 = Image::FORMAT_64F;

// Every (destination, source) pair with a value that shows its rule, then the
// saturation-free examples: no conversion scales, saturates or rounds to nearest
// into an integer.
struct Conversion {
    // to is the destination format and from the source format, the order in which CopyConvertImage
    // takes its images.
    Image::Format to, from;
    // in is written to the source pixel and out is expected in the destination. 300.7 into 8U
    // truncates to 300, whose low 8 bits are 44; −2.7 truncates to −2, i.e. 254; 40000 into 16S
    // wraps to 40000 − 65536 = −25536; 98304 = 0x18000 keeps 0x8000 = −32768; 16777217 = 2^24 + 1
    // has no float, and the tie goes to the even 16777216.
    double in, out;
} const kConversions[] = {
    // into 8U: same, low 8 bits, truncation
    {kU8, kU8, 200, 200},
    {kU8, kU16, 0x1234, 0x34},
    {kU8, kS16, -1, 255},
    {kU8, kS16, 300, 44},
    {kU8, kS32, 0x12345, 0x45},
    {kU8, kF32, 300.7, 44},
    {kU8, kF32, 2.9, 2},
    {kU8, kF32, -1.5, 255},
    {kU8, kF64, 0.5, 0},
    {kU8, kF64, -2.7, 254},
    // into 16U
    {kU16, kU8, 255, 255},
    {kU16, kU16, 65535, 65535},
    {kU16, kS16, -1, 65535},
    {kU16, kS32, 70000, 4464},
    {kU16, kF32, 65536.5, 0},
    {kU16, kF64, -1.0, 65535},
    // into 16S
    {kS16, kU8, 255, 255},
    {kS16, kU16, 40000, -25536},
    {kS16, kS16, -7, -7},
    {kS16, kS32, 98304, -32768},
    {kS16, kF32, -3.9, -3},
    {kS16, kF64, 40000.9, -25536},
    // into 32S
    {kS32, kU8, 200, 200},
    {kS32, kU16, 65535, 65535},
    {kS32, kS16, -32768, -32768},
    {kS32, kS32, -5, -5},
    {kS32, kF32, 1e6 + 0.5, 1000000},
    {kS32, kF64, -2.7, -2},
    // into 32F: exact, nearest (ties to even)
    {kF32, kU8, 255, 255},
    {kF32, kU16, 65535, 65535},
    {kF32, kS16, -32768, -32768},
    {kF32, kS32, 16777217, 16777216},
    {kF32, kF32, 0.25, 0.25},
    {kF32, kF64, 0.1, static_cast<double>(0.1f)},
    // into 64F: exact
    {kF64, kU8, 1, 1},
    {kF64, kU16, 40000, 40000},
    {kF64, kS16, -1, -1},
    {kF64, kS32, 2147483647, 2147483647},
    {kF64, kF32, 0.1f, static_cast<double>(0.1f)},
    {kF64, kF64, 1e300, 1e300},
};

TEST(CopyConvert, AllPairsFollowTheElementRules)
{
    // pairs[to][from] counts table entries for each destination and source, so the final loop
    // fails if any of the 36 pairs lacks an example.
    int pairs[6][6] = {};
    auto index = [](Image::Format f) {
        switch (f) {
        case Image::FORMAT_8U: return 0;
        case Image::FORMAT_16U: return 1;
        case Image::FORMAT_16S: return 2;
        case Image::FORMAT_32S: return 3;
        case Image::FORMAT_32F: return 4;
        // 64F and any unlisted format share index 5.
        default: return 5;
        }
    };
    for (const Conversion& c : kConversions) {
        ImagePtr source = NewImage(1, 1, c.from, 1);
        ImagePtr destination = NewImage(1, 1, c.to, 1);
        SetOne(*source, c.in);
        // Source channel 0 into destination channel 0.
        CopyConvertImage(*destination, *source, 0, 0);
        EXPECT_EQ(c.out, GetOne(*destination))
            << "from " << std::hex << c.from << " to " << c.to << std::dec << " value " << c.in;
        ++pairs[index(c.to)][index(c.from)];
    }
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_GT(pairs[i][j], 0) << i << "," << j;
}

TEST(CopyConvert, CopyImageMakesAnExactCopyAndReusesAMatchingBuffer)
{
    cv::RNG rng(5);
    ImagePtr source = FromMat(RandomMat(5, 7, CV_32FC3, rng, -10, 10));
    ImagePtr destination = NewImage(7, 5, Image::FORMAT_32F, 3);
    // Marks the destination's channel text as BGR; the four bytes include the terminating NUL.
    std::memcpy(destination->getIplImage()->channelSeq, "BGR", 4);
    char* buffer = destination->getIplImage()->imageData;
    // The destination matches the source in size, format and channel count, so the buffer pointer
    // must survive the copy, and the channel text is not overwritten.
    CopyImage(*destination, *source);
    EXPECT_EQ(buffer, destination->getIplImage()->imageData);
    EXPECT_TRUE(SameMat(AsMat(*source), AsMat(*destination)));
    EXPECT_STREQ("BGR", destination->getIplImage()->channelSeq);  // reused buffer keeps its text

    ImagePtr other = NewImage(3, 3, Image::FORMAT_8U, 1);
    // A 3 x 3 8U destination does not match, so it is rebuilt with the source's format and reads
    // RGB afterwards.
    CopyImage(*other, *source);
    EXPECT_EQ(Image::FORMAT_32F, other->getFormat());
    EXPECT_STREQ("RGB", other->getIplImage()->channelSeq);
    EXPECT_TRUE(SameMat(AsMat(*source), AsMat(*other)));

    cv::Mat before = AsMat(*source).clone();
    // Copying an image into itself leaves its pixels unchanged.
    CopyImage(*source, *source);
    EXPECT_TRUE(SameMat(before, AsMat(*source)));
}

TEST(CopyConvert, AdaptImageTakesEachPropertyFromItsSide)
{
    ImagePtr destination = NewImage(3, 3, Image::FORMAT_32F, 1);
    ImagePtr source = NewImage(10, 20, Image::FORMAT_8U, 3);
    // The first flag alone takes width and height (10 x 20) from the source; format and channel
    // count stay 32F and 1.
    AdaptImage(*destination, *source, true, false, false);
    EXPECT_EQ(10u, destination->getWidth());
    EXPECT_EQ(20u, destination->getHeight());
    EXPECT_EQ(Image::FORMAT_32F, destination->getFormat());
    EXPECT_EQ(1u, destination->getChannelCount());
    // The last two flags, set together, bring format and channel count across.
    AdaptImage(*destination, *source, false, true, true);
    EXPECT_EQ(Image::FORMAT_8U, destination->getFormat());
    EXPECT_EQ(3u, destination->getChannelCount());
}

TEST(CopyConvert, RegionAndChannelRunLeaveEverythingElseAlone)
{
    ImagePtr grey = NewImage(4, 4, Image::FORMAT_16S, 1);
    AsMat(*grey).setTo(-1);
    ImagePtr colour = NewImage(4, 4, Image::FORMAT_8U, 3);
    AsMat(*colour).setTo(cv::Scalar(10, 20, 30));
    // -1 in 16S keeps its low 8 bits, 255, in channel 1 only, while channels 0 and 2 keep 10 and
    // 30.
    CopyConvertImage(*colour, *grey, 0, 1);
    EXPECT_EQ(cv::Vec3b(10, 255, 30), AsMat(*colour).at<cv::Vec3b>(3, 3));

    // A three-channel source from channel 1 into channel 0: two channels move.
    ImagePtr source = NewImage(2, 2, Image::FORMAT_8U, 3);
    AsMat(*source).setTo(cv::Scalar(1, 2, 3));
    ImagePtr target = NewImage(3, 3, Image::FORMAT_32S, 3);
    AsMat(*target).setTo(cv::Scalar(9, 9, 9));
    // Arguments are destination, source, x, y, width, height, source channel, destination channel.
    // The 1 x 1 region at (1, 1) lands at (0, 0); from source channel 1 of three, only values 2
    // and 3 remain, filling target channels 0 and 1 while channel 2 keeps 9.
    CopyConvertImageRegion(*target, *source, 1, 1, 1, 1, 1, 0);
    EXPECT_EQ(cv::Vec3i(2, 3, 9), AsMat(*target).at<cv::Vec3i>(0, 0));
    EXPECT_EQ(cv::Vec3i(9, 9, 9), AsMat(*target).at<cv::Vec3i>(0, 1));
    EXPECT_EQ(cv::Vec3i(9, 9, 9), AsMat(*target).at<cv::Vec3i>(1, 0));

    // A grey image spread over all three channels.
    ImagePtr rgb = NewImage(4, 4, Image::FORMAT_8U, 3);
    AsMat(*grey).setTo(77);
    // One call per destination channel, each reading grey channel 0.
    for (unsigned j = 0; j < 3; ++j) CopyConvertImage(*rgb, *grey, 0, j);
    EXPECT_EQ(cv::Vec3b(77, 77, 77), AsMat(*rgb).at<cv::Vec3b>(2, 1));

    // Zero-sized regions copy nothing.
    AsMat(*target).setTo(cv::Scalar(9, 9, 9));
    // Width 0 and then height 0.
    CopyConvertImageRegion(*target, *source, 0, 0, 0, 2, 0, 0);
    CopyConvertImageRegion(*target, *source, 0, 0, 2, 0, 0, 0);
    EXPECT_EQ(cv::Vec3i(9, 9, 9), AsMat(*target).at<cv::Vec3i>(0, 0));
}

TEST(CopyConvert, CallerContractsEndTheProcess)
{
    // With no arguments NewImage gives an image the copy functions reject as invalid.
    ImagePtr empty = NewImage();
    ImagePtr small = NewImage(3, 3, Image::FORMAT_8U, 1);
    ImagePtr big = NewImage(4, 4, Image::FORMAT_8U, 3);
    // EXPECT_EXIT runs the call in a child process; the pattern is anchored by ^ and \n$, so
    // stderr must be exactly that one line.
    EXPECT_EXIT(CopyImage(*small, *empty), ::testing::ExitedWithCode(1),
                "^CopyImage - Invalid source image provided\n$");
    EXPECT_EXIT(AdaptImage(*small, *empty, true, true, true), ::testing::ExitedWithCode(1),
                "^AdaptImage - Invalid source image provided\n$");
    EXPECT_EXIT(CopyConvertImageRegion(*empty, *big, 0, 0, 1, 1, 0, 0), ::testing::ExitedWithCode(1),
                "^CopyConvertImageRegion - Invalid destination image provided\n$");
    // x = -1 lies left of the source.
    EXPECT_EXIT(CopyConvertImageRegion(*big, *small, -1, 0, 1, 1, 0, 0), ::testing::ExitedWithCode(1),
                "^CopyConvertImageRegion - Region is outside of source image\n$");
    // x 1 plus width 3 reaches column 4 of a 3-wide source.
    EXPECT_EXIT(CopyConvertImageRegion(*big, *small, 1, 0, 3, 1, 0, 0), ::testing::ExitedWithCode(1),
                "^CopyConvertImageRegion - Region is outside of source image\n$");
    // A 4-wide region cannot fit a 3-wide destination.
    EXPECT_EXIT(CopyConvertImageRegion(*small, *big, 0, 0, 4, 1, 0, 0), ::testing::ExitedWithCode(1),
                "^CopyConvertImageRegion - Destination image is too small\n$");
    // Destination channel 2 does not exist in a one-channel image.
    EXPECT_EXIT(CopyConvertImageRegion(*small, *big, 0, 0, 1, 1, 0, 2), ::testing::ExitedWithCode(1),
                "^CopyConvertImageRegion - Invalid channels provided\n$");
    // Source channel 1 does not exist in a one-channel source.
    EXPECT_EXIT(CopyConvertImage(*big, *small, 1, 0), ::testing::ExitedWithCode(1),
                "^CopyConvertImage - Source channel is invalid\n$");
    EXPECT_EXIT(CopyConvertImage(*small, *big, 0, 1), ::testing::ExitedWithCode(1),
                "^CopyConvertImage - Destination channel is invalid\n$");
    // The message comes from CopyConvertImageRegion, so CopyConvertImage passes the whole 4 x 4
    // source through it into the 3 x 3 destination.
    EXPECT_EXIT(CopyConvertImage(*small, *big, 0, 0), ::testing::ExitedWithCode(1),
                "^CopyConvertImageRegion - Destination image is too small\n$");
}

}  // namespace
