/*
 * Tests the counting, stretching, clipping, lookup and equalisation routines of Histograms.h
 * against hand-worked numbers and OpenCV's calcHist, LUT and equalizeHist. Counts are laid out
 * channel after channel, one bin per value from the interval's low end. Equalisation of 8-bit
 * images follows the cumulative histogram. Other formats are checked by rank: each output level
 * gets about N/256 pixels, and a larger value never gets a lower level. Error paths are checked as
 * process exits with their messages.
 */
#include "image/Histograms.h"

#include "image/LBP.h"
#include "image_test_util.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

TEST(Histograms, RegionCountsPerChannelAgreeWithOpenCV)
{
    cv::RNG rng(31);
    cv::Mat m = RandomMat(13, 17, CV_8UC3, rng);
    ImagePtr image = FromMat(m);
    // The counts are prefilled with 7, so any bin the call fails to reset shows up in the
    // comparison.
    std::vector<unsigned int> counts(3 * 256, 7);
    const cv::Rect region(3, 2, 9, 8);
    Histogram(counts.data(), reinterpret_cast<const unsigned char*>(image->getIplImage()->imageData), 17, 13, 3,
              static_cast<int>(image->getStride()), region.x, region.y, region.width, region.height, 0, 255);
    for (int c = 0; c < 3; ++c) {
        cv::Mat hist;
        const int channel = c;
        const int size = 256;
        const float range[] = {0, 256};
        const float* ranges[] = {range};
        cv::Mat roi = m(region);
        // One bin per value over [0, 256), taken from the same region and channel.
        cv::calcHist(&roi, 1, &channel, cv::Mat(), hist, 1, &size, ranges);
        for (int v = 0; v < 256; ++v) EXPECT_EQ(hist.at<float>(v), counts[c * 256 + v]) << c << " " << v;
    }

    // A 2 x 2 region: each block sums to 4. A narrower interval keeps its own bins.
    Histogram(counts.data(), reinterpret_cast<const unsigned char*>(image->getIplImage()->imageData), 17, 13, 3,
              static_cast<int>(image->getStride()), 0, 0, 2, 2, 0, 255);
    // counts still holds the first call's results, so sums of exactly 4 show that the bins are
    // cleared before counting.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(4u, std::accumulate(counts.begin() + c * 256, counts.begin() + (c + 1) * 256, 0u));

    const unsigned char pixels[4] = {10, 11, 12, 200};
    unsigned int few[3] = {9, 9, 9};
    // The interval 10..12 gives three bins indexed by value - 10. The 200 falls outside and is
    // dropped.
    Histogram(few, pixels, 4, 1, 1, 4, 0, 0, 4, 1, 10, 12);
    EXPECT_EQ(1u, few[0]);
    EXPECT_EQ(1u, few[2]);

    unsigned int zeroed[2 * 256];
    std::fill(std::begin(zeroed), std::end(zeroed), 5u);
    // A zero-width region still clears all 2*256 bins.
    Histogram(zeroed, pixels, 4, 1, 2, 4, 0, 0, 0, 1, 0, 255);
    EXPECT_EQ(0u, std::accumulate(std::begin(zeroed), std::end(zeroed), 0u));
    unsigned int untouched[1] = {5};
    // A reversed interval (low 12, high 10) writes nothing at all.
    Histogram(untouched, pixels, 4, 1, 1, 4, 0, 0, 4, 1, 12, 10);
    EXPECT_EQ(5u, untouched[0]);
}

TEST(Histograms, BuildHistogramCountsOneChannel)
{
    const unsigned char pixels[2 * 8] = {1, 9, 2, 9, 3, 9, 0, 0, 1, 9, 1, 9, 7, 9, 0, 0};
    unsigned int counts[3];
    // For width 3 and stride 8, channel 0 reads 1,2,3 then 1,1,7. The five values in 1..3 are
    // counted, giving three 1s, one 2 and one 3. The 7, the channel-1 bytes (9) and the row
    // padding (0) are skipped.
    EXPECT_EQ(5, BuildHistogram(counts, pixels, 3, 2, 2, 8, 1, 3));  // channel 0 of a 2-channel image
    EXPECT_EQ(3u, counts[0]);
    EXPECT_EQ(1u, counts[1]);
    EXPECT_EQ(1u, counts[2]);
    // Zero width returns 0 and still clears the bins.
    EXPECT_EQ(0, BuildHistogram(counts, pixels, 0, 2, 2, 8, 1, 3));
    EXPECT_EQ(0u, counts[0]);
}

TEST(Histograms, MapHistogramStretchesBetweenFirstAndLastBin)
{
    std::vector<unsigned int> counts(256, 0);
    counts[10] = 5;
    counts[20] = 5;
    unsigned char table[256];
    // Bin 10, the first occupied bin, and every bin below it map to the low bound 0. Bin 20, the
    // last occupied bin, and every bin above it map to 255. The empty bins between them get 128,
    // halfway.
    MapHistogram(table, counts.data(), 256, 0, 255, 10);
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(0, table[i]) << i;
    for (int i = 11; i <= 19; ++i) EXPECT_EQ(128, table[i]) << i;
    for (int i = 20; i < 256; ++i) EXPECT_EQ(255, table[i]) << i;

    std::fill(counts.begin(), counts.end(), 0u);
    // An empty histogram maps every value to the low bound except the last, which gets the high
    // bound.
    MapHistogram(table, counts.data(), 256, 3, 200, 0);
    for (int i = 0; i < 255; ++i) EXPECT_EQ(3, table[i]);
    EXPECT_EQ(200, table[255]);

    unsigned char single[1] = {0};
    unsigned int one[1] = {4};
    // A single bin maps to the high bound. A count of zero bins leaves the table unwritten.
    MapHistogram(single, one, 1, 0, 255, 4);
    EXPECT_EQ(255, single[0]);
    MapHistogram(single, one, 0, 0, 255, 4);  // no bin: nothing written
    EXPECT_EQ(255, single[0]);
}

TEST(Histograms, ClipHistogramSpreadsTheExcess)
{
    unsigned int a[4] = {10, 0, 0, 0};
    // The excess 10-4 = 6 is spread evenly over the other three bins, 2 each.
    ClipHistogram(a, 4, 4);
    EXPECT_EQ((std::vector<unsigned>{4, 2, 2, 2}), std::vector<unsigned>(a, a + 4));
    unsigned int b[2] = {10, 4};
    // Both bins are already at the limit, so the excess has nowhere to go and is dropped.
    ClipHistogram(b, 2, 4);
    EXPECT_EQ((std::vector<unsigned>{4, 4}), std::vector<unsigned>(b, b + 2));
    unsigned int c[5] = {1, 30, 2, 0, 3};
    // 36 fits under 5 bins times 8, so clipping only moves counts between bins.
    ClipHistogram(c, 5, 8);
    EXPECT_EQ(36u, std::accumulate(c, c + 5, 0u));  // nothing lost while there is room
    for (unsigned v : c) EXPECT_LE(v, 8u);
    // A zero bin count must return without touching anything.
    ClipHistogram(c, 0, 8);
}

TEST(Histograms, ScrambleRemapsInPlaceAndEveryChannel)
{
    unsigned char table[256];
    for (int v = 0; v < 256; ++v) table[v] = static_cast<unsigned char>(255 - v);
    unsigned char buffer[2 * 4] = {0, 1, 2, 77, 10, 20, 30, 77};
    // The same buffer is passed as destination and source, width 3 by height 2 with stride 4. Each
    // pixel becomes 255 - v.
    Scramble(buffer, buffer, table, 3, 2, 1, 4, 4);
    EXPECT_EQ(255, buffer[0]);
    EXPECT_EQ(253, buffer[2]);
    EXPECT_EQ(77, buffer[3]);  // row padding untouched
    EXPECT_EQ(225, buffer[6]);

    cv::RNG rng(32);
    cv::Mat m = RandomMat(5, 7, CV_8UC3, rng);
    ImagePtr source = FromMat(m);
    ImagePtr destination = NewImage();
    ScrambleImage(*destination, *source, table);
    cv::Mat expected;
    // The whole-image form must equal cv::LUT applied with the same table to every channel.
    cv::LUT(m, cv::Mat(1, 256, CV_8UC1, table), expected);
    EXPECT_TRUE(SameMat(expected, AsMat(*destination)));

    ImagePtr codes = FromMat(RandomMat(5, 7, CV_8UC1, rng));
    ScrambleImage(*destination, *codes, ImageTemplates::LBPTable);
    EXPECT_EQ(ImageTemplates::LBPTable[AsMat(*codes).at<unsigned char>(4, 6)],
              AsMat(*destination).at<unsigned char>(4, 6));

    ImagePtr wide = NewImage(2, 2, Image::FORMAT_16U, 1);
    // Only 8-bit sources are accepted. Anything else prints the message and exits with code 1.
    EXPECT_EXIT(ScrambleImage(*destination, *wide, table), ::testing::ExitedWithCode(1),
                "^ScrambleImage - image format must be 8U\n$");
    ImagePtr empty = NewImage();
    EXPECT_EXIT(ScrambleImage(*destination, *empty, table), ::testing::ExitedWithCode(1),
                "^ScrambleImage - Invalid source image provided\n$");
    EXPECT_EXIT(EqualizeImage(*destination, *empty, false), ::testing::ExitedWithCode(1),
                "^EqualizeImage - Invalid source image provided\n$");
}

TEST(Histograms, EqualizeEightBitImages)
{
    cv::Mat two(4, 4, CV_8UC1, cv::Scalar(10));
    two.rowRange(0, 2).setTo(20);
    ImagePtr source = FromMat(two);
    ImagePtr destination = NewImage();
    // Two equally common levels, 10 and 20, are stretched to the ends, 0 and 255.
    EqualizeImage(*destination, *source, false);
    cv::Mat out = AsMat(*destination);
    EXPECT_EQ(0, out.at<unsigned char>(3, 0));
    EXPECT_EQ(255, out.at<unsigned char>(0, 0));

    ImagePtr zeros = FromMat(cv::Mat(3, 3, CV_8UC1, cv::Scalar(0)));
    // With the flag set, zeros stay 0 and are not counted, so an all-zero image stays all zero.
    EqualizeImage(*destination, *zeros, true);
    EXPECT_EQ(0, cv::countNonZero(AsMat(*destination)));

    // Zeros stay 0 and are not counted; every channel on its own.
    cv::Mat colour(2, 3, CV_8UC3, cv::Scalar(0, 50, 9));
    colour.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 60, 9);
    colour.at<cv::Vec3b>(1, 2) = cv::Vec3b(4, 70, 9);
    source = FromMat(colour);
    EqualizeImage(*destination, *source, true);
    out = AsMat(*destination);
    EXPECT_EQ(cv::Vec3b(0, 182, 255), out.at<cv::Vec3b>(0, 0));  // 1 + (254 / 7) * 5, truncated
    EXPECT_EQ(cv::Vec3b(0, 1, 255), out.at<cv::Vec3b>(0, 1));
    // In channel 0 the lone non-zero value, 4, goes to 255. Channel 2 is 9 everywhere, and it all
    // becomes 255.
    EXPECT_EQ(cv::Vec3b(255, 255, 255), out.at<cv::Vec3b>(1, 2));

    // Close to OpenCV's own equalisation on a photo (both follow the cumulative histogram).
    cv::Mat photo = cv::imread(SkimagePhoto("camera.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(photo.empty());
    source = FromMat(photo);
    EqualizeImage(*destination, *source, false);
    cv::Mat reference;
    cv::equalizeHist(photo, reference);
    cv::Mat diff;
    cv::absdiff(reference, AsMat(*destination), diff);
    double worst;
    cv::minMaxLoc(diff, nullptr, &worst);
    // Within 4 grey levels of cv::equalizeHist at every pixel.
    EXPECT_LE(worst, 4);
}

TEST(Histograms, RankEqualisationOfOtherFormats)
{
    // 256 distinct 16-bit values: each pixel gets its rank.
    cv::Mat values(16, 16, CV_16UC1);
    cv::RNG rng(33);
    std::vector<int> order(256);
    std::iota(order.begin(), order.end(), 0);
    cv::randShuffle(order, 1, &rng);
    for (int i = 0; i < 256; ++i)
        values.at<unsigned short>(i / 16, i % 16) = static_cast<unsigned short>(order[i] * 100);
    ImagePtr source = FromMat(values);
    ImagePtr destination = NewImage();
    EqualizeImage(*destination, *source, false);
    // The 256 distinct values times 100 come back as their ranks 0..255.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(order[i], AsMat(*destination).at<unsigned char>(i / 16, i % 16));

    ImagePtr single = FromMat(cv::Mat(1, 1, CV_16SC1, cv::Scalar(-4)));
    EqualizeImage(*destination, *single, false);
    // A single pixel of any value gets the middle level, 127.
    EXPECT_EQ(127, AsMat(*destination).at<unsigned char>(0, 0));

    // Every level holds N / 256 pixels to within one, per channel, whatever the values.
    cv::Mat many = RandomMat(37, 29, CV_32FC2, rng, -1, 1);
    many.at<cv::Vec2f>(3, 3)[0] = std::numeric_limits<float>::quiet_NaN();
    many.at<cv::Vec2f>(5, 8)[0] = std::numeric_limits<float>::quiet_NaN();
    source = FromMat(many);
    EqualizeImage(*destination, *source, false);
    std::vector<cv::Mat> planes;
    cv::split(AsMat(*destination), planes);
    const double N = 37 * 29;
    for (const cv::Mat& p : planes)
        for (int level = 0; level < 256; ++level) EXPECT_NEAR(N / 256, cv::countNonZero(p == level), 1.0);
    // NaN ranks after every number.
    EXPECT_EQ(255, planes[0].at<unsigned char>(3, 3));
    EXPECT_EQ(255, planes[0].at<unsigned char>(5, 8));
    // Order is kept: a larger value never gets a lower level.
    cv::Mat plane0;
    cv::extractChannel(many, plane0, 0);
    // Checks 200 random pairs rather than every pair.
    for (int i = 0; i < 200; ++i) {
        const int a = rng.uniform(0, 37 * 29), b = rng.uniform(0, 37 * 29);
        const float va = plane0.at<float>(a / 29, a % 29), vb = plane0.at<float>(b / 29, b % 29);
        if (va < vb) {
            EXPECT_LE(planes[0].at<unsigned char>(a / 29, a % 29), planes[0].at<unsigned char>(b / 29, b % 29));
        }
    }
}

}  // namespace
