/*
 * Tests three histogram-based contrast operations on 8-bit IplImages: plain equalization over an
 * optional rectangle, a GCE variant that returns a strength, reports a mean through a pointer and
 * can fill a luminance image, and an FGLG variant that spreads groups of grey levels. Most cases
 * build a grey image whose row 0 holds every level 0..255 and keep the statistics rectangle below
 * it. After the call, row 0 of the output reads back as the lookup table applied to the whole
 * image. The refusals are checked too: -1 returned and the output left at its fill value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include "image/HistogramEqualization.h"
#include "image/InsideRect.h"
#include "image/IplImageUtil.h"

using Quelix::IplImagePtr;
using Quelix::WholeImage;

namespace {

// Creates an 8-bit image with every channel set to fill; outputs get a distinctive fill so a check
// can tell whether a call wrote them.
IplImagePtr image(int width, int height, int channels, unsigned char fill = 0)
{
    IplImagePtr img(cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, channels));
    cvSet(img.get(), cvScalarAll(fill));
    return img;
}

// A grey image whose first row carries every level 0..255 (outside the
// statistics region) so that the applied table can be read back.
IplImagePtr greyWithLevelRow(int width, int height)
{
    // The width is raised to at least 256 so row 0 can hold one pixel of each level; the extra row
    // keeps the requested height free below it for the region.
    IplImagePtr img = image(std::max(width, 256), height + 1, 1);
    cv::Mat m = WholeImage(img.get());
    for (int c = 0; c < 256; c++) m.at<uchar>(0, c) = uchar(c);
    return img;
}

// Reads columns 0..255 of row 0 back as a 256-entry table; it only means something for outputs of
// images built by greyWithLevelRow, where column c of row 0 holds level c.
std::vector<int> tableOf(IplImage* out)
{
    cv::Mat m = WholeImage(out);
    std::vector<int> t(256);
    for (int c = 0; c < 256; c++) t[size_t(c)] = m.at<uchar>(0, c);
    return t;
}

}  // namespace

TEST(ContrastEnhancementTest, HistogramEqualizationOfARegion)
{
    IplImagePtr src = greyWithLevelRow(256, 10);
    cv::Mat m = WholeImage(src.get());
    // Rows 1..10, columns 0..9: 50 pixels at 100 and 50 at 200. The cumulative count is 50 at
    // level 100 and 100 at 200, so 255·50/100 = 127.5 rounds to 128 and 255·100/100 gives 255.
    cv::Mat region = m(cv::Rect(0, 1, 10, 10));
    region(cv::Rect(0, 0, 10, 5)).setTo(100);
    region(cv::Rect(0, 5, 10, 5)).setTo(200);
    CvRect r = cvRect(0, 1, 10, 10);
    // Filled with 7 so the table read from row 0 shows that pixels outside the rectangle were
    // rewritten too.
    IplImagePtr dst = image(src->width, src->height, 1, 7);
    ASSERT_EQ(HistogramEqualization(src.get(), dst.get(), &r), 0);
    std::vector<int> lut = tableOf(dst.get());
    EXPECT_EQ(lut[100], 128);
    EXPECT_EQ(lut[200], 255);
    EXPECT_EQ(lut[0], 0);
    // Levels below 100 have a cumulative count of 0 in the region and map to 0; 150 shares the
    // count of 100 and so maps to 128.
    EXPECT_EQ(lut[99], 0);
    EXPECT_EQ(lut[150], 128);
    EXPECT_EQ(lut[255], 255);
    // The region's pixels are remapped too.
    EXPECT_EQ(WholeImage(dst.get()).at<uchar>(3, 3), 128);

    // Whole image, no region: the top row holds one pixel of every level.
    IplImagePtr ramp = image(256, 1, 1);
    for (int c = 0; c < 256; c++) WholeImage(ramp.get()).at<uchar>(0, c) = uchar(c);
    IplImagePtr out = image(256, 1, 1);
    ASSERT_EQ(HistogramEqualization(ramp.get(), out.get(), nullptr), 0);
    // Level 0 is left out of this check. For c = 127 the formula gives 255/256·128 = 127.5, which
    // rint rounds to the even 128; for c = 1 it gives 1.99, rounded to 2.
    for (int c = 1; c < 256; c++)
        EXPECT_EQ(WholeImage(out.get()).at<uchar>(0, c), int(std::rint(255.0f / 256.0f * (c + 1)))) << c;

    IplImagePtr colour = image(8, 8, 3);
    IplImagePtr colourOut = image(8, 8, 3, 9);
    // Three channels are refused with -1, and the output keeps its fill of 9.
    EXPECT_EQ(HistogramEqualization(colour.get(), colourOut.get(), nullptr), -1);
    EXPECT_EQ(WholeImage(colourOut.get()).at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));

    // A zero width gives -1, while the next rectangle reaches column 260 of a 256-wide image and
    // makes OpenCV throw instead of returning.
    CvRect empty = cvRect(2, 2, 0, 5);
    EXPECT_EQ(HistogramEqualization(src.get(), dst.get(), &empty), -1);
    CvRect outside = cvRect(250, 0, 10, 5);
    EXPECT_THROW(HistogramEqualization(src.get(), dst.get(), &outside), cv::Exception);
}

TEST(ContrastEnhancementTest, GceOnAFlatRegion)
{
    IplImagePtr src = greyWithLevelRow(256, 12);
    CvRect r = cvRect(20, 1, 30, 12);
    cv::Mat(WholeImage(src.get()))(cv::Rect(20, 1, 30, 12)).setTo(100);
    IplImagePtr dst = image(src->width, src->height, 1);
    IplImagePtr lum = image(src->width, src->height, 1);
    double mean = -5;
    double applied =
        GCEHistogramEqualization(src.get(), dst.get(), lum.get(), &r, 0, 0.0, 0.37, 4, 0.0, 50.0, false, &mean);
    // The 30 x 12 rectangle holds 360 pixels all at 100, so no pixel differs from another: the
    // returned value is the 0.37 passed in and the mean overwrites the -5 with 0.
    EXPECT_EQ(applied, 0.37);
    EXPECT_EQ(mean, 0.0);
    std::vector<int> lut = tableOf(dst.get());
    EXPECT_EQ(lut[0], 0);
    EXPECT_EQ(lut[100], 101);
    EXPECT_EQ(lut[255], 255);
    // 12800 is 256·50, so the expected table is the cumulative table of a histogram with 50 in
    // every level; k = 100 gives 255·5050/12800 ≈ 100.6, rounded to 101.
    for (int k = 1; k < 256; k++) EXPECT_EQ(lut[size_t(k)], int(std::rint(255.0 / 12800.0 * (50.0 * (k + 1))))) << k;
    // For a one-channel source the luminance output holds exactly the pixels of the main output.
    EXPECT_EQ(cv::norm(WholeImage(lum.get()), WholeImage(dst.get()), cv::NORM_INF), 0.0);
}

TEST(ContrastEnhancementTest, GceStrengthIsCappedByTheDifferenceSum)
{
    // Columns 0, 0, 255, 255, ...: every difference two pixels apart is 255.
    const int W = 10, H = 10;
    IplImagePtr src = image(W, H, 1);
    cv::Mat m = WholeImage(src.get());
    // Columns c and c + 2 differ in the parity of c/2, so every such pair differs by 255, and each
    // row has W − 2 = 8 pairs.
    for (int c = 0; c < W; c++) m.col(c).setTo((c / 2) % 2 ? 255 : 0);
    IplImagePtr dst = image(W, H, 1);
    double mean = 0;
    double applied =
        GCEHistogramEqualization(src.get(), dst.get(), nullptr, nullptr, 0, 0.0, 1.0, 4, 0.0, 50.0, false, &mean);
    // S = 255·8·10 = 20400. The expected return W·H·50/S = 5000/20400 ≈ 0.245 is below the 1.0
    // passed in, and the mean S/(W·H) is 204.
    const double S = 255.0 * (W - 2) * H;
    EXPECT_DOUBLE_EQ(applied, W * H * 50.0 / S);
    EXPECT_DOUBLE_EQ(mean, S / (W * H));
    // With B = 1 the table follows the edge histogram alone: 40 edges at 0
    // and 40 at 255, t = 50, A = 12800.
    cv::Mat out = WholeImage(dst.get());
    EXPECT_EQ(out.at<uchar>(0, 0), 0);
    // rint(255·80/12800) = rint(1.59) = 2.
    EXPECT_EQ(out.at<uchar>(0, 2), int(std::rint(255.0 / 12800 * 80)));
}

TEST(ContrastEnhancementTest, GceColourOrders)
{
    cv::Mat rgb(24, 32, CV_8UC3);
    cv::randu(rgb, 0, 256);
    cv::GaussianBlur(rgb, rgb, cv::Size(5, 5), 1.5);
    IplImagePtr src = image(32, 24, 3);
    rgb.copyTo(WholeImage(src.get()));
    CvRect face = cvRect(4, 4, 20, 14);
    CvRect region = DilateRectangle(&face, cvSize(32, 24), 1.5, 1.5, 1.5, 1.5);

    // Order 0 on R, G, B equals order 1 on the same picture stored B, G, R.
    IplImagePtr out0 = image(32, 24, 3);
    double s0 =
        GCEHistogramEqualization(src.get(), out0.get(), nullptr, &region, 0, 0.0, 0.5, 4, 0.0, 50.0, false, nullptr);
    IplImagePtr bgr = image(32, 24, 3);
    cv::cvtColor(rgb, WholeImage(bgr.get()), cv::COLOR_RGB2BGR);
    IplImagePtr out1 = image(32, 24, 3);
    // s1 comes from a call with the last flag true, while the pixels compared below come from
    // out1plain, made with it false; s0 == s1 also shows that the flag left the returned value
    // unchanged here.
    double s1 =
        GCEHistogramEqualization(bgr.get(), out1.get(), nullptr, &region, 1, 0.0, 0.5, 4, 0.0, 50.0, true, nullptr);
    IplImagePtr out1plain = image(32, 24, 3);
    GCEHistogramEqualization(bgr.get(), out1plain.get(), nullptr, &region, 1, 0.0, 0.5, 4, 0.0, 50.0, false, nullptr);
    EXPECT_EQ(s0, s1);
    cv::Mat back;
    // Swapping out1plain back to R, G, B order must give out0 exactly.
    cv::cvtColor(WholeImage(out1plain.get()), back, cv::COLOR_BGR2RGB);
    EXPECT_EQ(cv::norm(back, WholeImage(out0.get()), cv::NORM_INF), 0.0);

    // The luminance output holds the remapped Y of OpenCV's conversion.
    IplImagePtr lum = image(32, 24, 1);
    GCEHistogramEqualization(src.get(), out0.get(), lum.get(), &region, 0, 0.0, 0.5, 4, 0.0, 50.0, false, nullptr);
    cv::Mat ycc;
    cv::cvtColor(WholeImage(out0.get()), ycc, cv::COLOR_RGB2YCrCb);
    std::vector<cv::Mat> planes;
    cv::split(ycc, planes);
    // A tolerance of 2 grey levels between the returned luminance and OpenCV's YCrCb conversion of
    // the colour output.
    EXPECT_LE(cv::norm(planes[0], WholeImage(lum.get()), cv::NORM_INF), 2.0);

    // Order 2: grey in three channels gives three equal channels.
    IplImagePtr grey3 = image(32, 24, 3);
    cv::Mat g;
    cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
    cv::cvtColor(g, WholeImage(grey3.get()), cv::COLOR_GRAY2RGB);
    IplImagePtr out2 = image(32, 24, 3);
    // Order 2 on a grey picture copied into three channels must return a positive value and write
    // three identical channels.
    EXPECT_GT(
        GCEHistogramEqualization(grey3.get(), out2.get(), nullptr, nullptr, 2, 0.0, 0.5, 4, 0.0, 50.0, false, nullptr),
        0.0);
    std::vector<cv::Mat> ch;
    cv::split(WholeImage(out2.get()), ch);
    EXPECT_EQ(cv::norm(ch[0], ch[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(ch[0], ch[2], cv::NORM_INF), 0.0);

    // Unsupported colour order or channel count: -1, nothing written.
    IplImagePtr untouched = image(32, 24, 3, 33);
    // Order 3 is refused; pixel (5, 5) still holding 33 shows that nothing was written.
    EXPECT_EQ(GCEHistogramEqualization(src.get(), untouched.get(), nullptr, nullptr, 3, 0.0, 0.5, 4, 0.0, 50.0, false,
                                       nullptr),
              -1.0);
    EXPECT_EQ(WholeImage(untouched.get()).at<cv::Vec3b>(5, 5), cv::Vec3b(33, 33, 33));
    IplImagePtr two = image(8, 8, 2), twoOut = image(8, 8, 2);
    EXPECT_EQ(
        GCEHistogramEqualization(two.get(), twoOut.get(), nullptr, nullptr, 0, 0.0, 0.5, 4, 0.0, 50.0, false, nullptr),
        -1.0);
    // A zero height is refused like a zero width.
    CvRect empty = cvRect(3, 3, 5, 0);
    EXPECT_EQ(GCEHistogramEqualization(src.get(), untouched.get(), nullptr, &empty, 0, 0.0, 0.5, 4, 0.0, 50.0, false,
                                       nullptr),
              -1.0);
}

TEST(ContrastEnhancementTest, ChromaScalingKeepsBlackPixelsNeutral)
{
    // A black pixel maps to Y' = 0, where Y / Y' has no value: its colour
    // must stay black rather than turn green.
    cv::Mat rgb(16, 16, CV_8UC3, cv::Scalar(120, 90, 60));
    // A 4 x 4 black block in the top left and a bright 8 x 8 block in the bottom right, on a
    // mid-tone background.
    rgb(cv::Rect(0, 0, 4, 4)).setTo(cv::Scalar(0, 0, 0));
    rgb(cv::Rect(8, 8, 8, 8)).setTo(cv::Scalar(230, 220, 200));
    IplImagePtr src = image(16, 16, 3);
    rgb.copyTo(WholeImage(src.get()));
    IplImagePtr out = image(16, 16, 3);
    ASSERT_GE(
        GCEHistogramEqualization(src.get(), out.get(), nullptr, nullptr, 0, 0.0, 0.5, 4, 0.0, 50.0, true, nullptr),
        0.0);
    cv::Vec3b black = WholeImage(out.get()).at<cv::Vec3b>(1, 1);
    // Pixel (1, 1) lies in the black block; its green value must stay within 3 of zero.
    EXPECT_LE(black[1], 3);
}

TEST(ContrastEnhancementTest, FglgSpreadsGroupsEvenly)
{
    IplImagePtr src = greyWithLevelRow(256, 10);
    cv::Mat m = WholeImage(src.get());
    const int levels[10] = {12, 30, 31, 70, 90, 120, 121, 200, 210, 240};
    // Ten three-column stripes, each 10 rows tall, fill the 30 x 10 rectangle with ten distinct
    // levels; 20 groups are asked for.
    for (int i = 0; i < 10; i++) m(cv::Rect(i * 3, 1, 3, 10)).setTo(levels[i]);
    CvRect r = cvRect(0, 1, 30, 10);
    IplImagePtr dst = image(src->width, src->height, 1);
    ASSERT_EQ(FGLGHistogramEqualization(src.get(), dst.get(), nullptr, &r, 0, 0.0, 20, false), 0);
    std::vector<int> lut = tableOf(dst.get());
    // The ten groups are spread over 0..255 in steps of 255/9, cut down to integers: i = 2 gives
    // 56.67 → 56, and i = 5 gives 141.67 → 141.
    const int expected[10] = {0, 28, 56, 85, 113, 141, 170, 198, 226, 255};
    for (int i = 0; i < 10; i++) EXPECT_EQ(lut[size_t(levels[i])], expected[i]) << levels[i];
    EXPECT_EQ(lut[5], 0);      // below the lowest group
    // Level 50 takes the value of level 31, the group just below it.
    EXPECT_EQ(lut[50], 56);    // between groups 2 and 3
    EXPECT_EQ(lut[250], 255);  // above the highest

    // Three occupied levels and three groups asked: one merge, two groups.
    IplImagePtr three = image(16, 1, 1);
    cv::Mat t = WholeImage(three.get());
    t(cv::Rect(0, 0, 5, 1)).setTo(10);
    t(cv::Rect(5, 0, 3, 1)).setTo(50);
    // Pixel counts are 5 at level 10, 3 at 50 and 8 at 90.
    t(cv::Rect(8, 0, 8, 1)).setTo(90);
    IplImagePtr tOut = image(16, 1, 1);
    ASSERT_EQ(FGLGHistogramEqualization(three.get(), tOut.get(), nullptr, nullptr, 0, 0.0, 3, false), 0);
    cv::Mat to = WholeImage(tOut.get());
    EXPECT_EQ(to.at<uchar>(0, 0), 0);
    EXPECT_EQ(to.at<uchar>(0, 5), 0);  // 50 joined the group of 10
    EXPECT_EQ(to.at<uchar>(0, 8), 255);

    // Refused without dividing by zero: too few groups, an empty region.
    IplImagePtr keep = image(16, 1, 1, 77);
    // With three occupied levels, asking for 1 or for 2 groups is refused; a single-level image
    // and a zero-width rectangle are refused even with 8 groups.
    EXPECT_EQ(FGLGHistogramEqualization(three.get(), keep.get(), nullptr, nullptr, 0, 0.0, 1, false), -1);
    EXPECT_EQ(FGLGHistogramEqualization(three.get(), keep.get(), nullptr, nullptr, 0, 0.0, 2, false), -1);
    IplImagePtr flat = image(16, 1, 1, 40);
    EXPECT_EQ(FGLGHistogramEqualization(flat.get(), keep.get(), nullptr, nullptr, 0, 0.0, 8, false), -1);
    CvRect empty = cvRect(0, 0, 0, 1);
    EXPECT_EQ(FGLGHistogramEqualization(three.get(), keep.get(), nullptr, &empty, 0, 0.0, 8, false), -1);
    // keep still holds its fill of 77 after all four refusals.
    EXPECT_EQ(WholeImage(keep.get()).at<uchar>(0, 3), 77);
}
