/*
 * Tests the region-cut, region-paste, padded-cut and canvas-enlargement routines against
 * references built with OpenCV. Each test fills a cv::Mat, wraps it with FromMat, runs the routine
 * and reads the result back with AsMat. It then compares that result with a crop of the matrix or
 * a cv::copyMakeBorder of it. Regions out of range are checked for a thrown std::out_of_range or
 * std::length_error and its message. Bad images or arguments are checked to end the process with
 * code 1 and a given message.
 */
#include "image/ImageCanvas.h"
#include "image/ImageRegion.h"

#include "image_test_util.h"

#include <stdexcept>

namespace {

// Six depths are covered, 8U, 16U, 16S, 32S, 32F and 64F, in one- or three-channel layouts, so
// each routine is exercised on every element size.
const int kTypes[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_16SC3, CV_32SC1, CV_32FC3, CV_64FC1};

// The region of `m` at `r`, with pixels outside `m` set to `fill` (OpenCV's own
// constant border), as the reference of the padded cut.
cv::Mat PaddedReference(const cv::Mat& m, cv::Rect r, const cv::Scalar& fill)
{
    // top and left say how far the region starts above or left of the matrix; bottom and right say
    // how far it ends past it. For a 5x6 matrix and Rect(-2,0,5,4): left 2, right max(0,-2+5-6)=0,
    // top 0, bottom max(0,4-5)=0.
    const int top = std::max(0, -r.y), left = std::max(0, -r.x);
    const int bottom = std::max(0, r.y + r.height - m.rows), right = std::max(0, r.x + r.width - m.cols);
    cv::Mat big;
    cv::copyMakeBorder(m, big, top, bottom, left, right, cv::BORDER_CONSTANT, fill);
    // Padding moves the matrix origin by (left, top), so the crop is shifted by the same amount.
    // The clone gives a result that does not refer to the padded buffer.
    return big(cv::Rect(r.x + left, r.y + top, r.width, r.height)).clone();
}

TEST(Region, CopyImageRegionCutsInsideTheSource)
{
    cv::RNG rng(41);
    for (int type : kTypes) {
        // The matrix has 9 rows and 11 columns, so the cut (3,2,8,7) matches cv::Rect(x, y, width,
        // height) and ends exactly at column 11 and row 9.
        cv::Mat m = RandomMat(9, 11, type, rng, -100, 100);
        ImagePtr source = FromMat(m);
        ImagePtr destination = NewImage();
        CopyImageRegion(*destination, *source, 3, 2, 8, 7);  // reaches the right and bottom edges
        EXPECT_TRUE(SameMat(m(cv::Rect(3, 2, 8, 7)), AsMat(*destination))) << type;
        // The same destination is reused for a different size, so the routine must resize it to
        // each region.
        CopyImageRegion(*destination, *source, 0, 0, 11, 9);
        EXPECT_TRUE(SameMat(m, AsMat(*destination))) << type;
    }
    cv::Mat m = RandomMat(6, 6, CV_8UC1, rng);
    ImagePtr image = FromMat(m);
    CopyImageRegion(*image, *image, 1, 1, 3, 2);  // into itself: reads the pixels before they go
    EXPECT_TRUE(SameMat(m(cv::Rect(1, 1, 3, 2)), AsMat(*image)));
}

TEST(Region, RegionsOutsideTheSourceAreRefusedWithoutEndingTheProcess)
{
    // The source is 5 wide and 4 high, as the refused cases show: width 6 at x 0 and y 1 plus
    // height 4 both pass the edge.
    ImagePtr source = NewImage(5, 4, Image::FORMAT_8U, 1);
    ImagePtr destination = NewImage(2, 2, Image::FORMAT_8U, 1);
    IplImage* before = destination->getIplImage();
    struct Case {
        int x, y, w, h;
        const char* message;
    } cases[] = {{0, 0, 6, 1, "CopyImageRegion - Region is outside of source image - 1"},
                 {0, 1, 1, 4, "CopyImageRegion - Region is outside of source image - 1"},
                 {-1, 0, 3, 1, "CopyImageRegion - Region is outside of source image - 2"},
                 {0, -1, 1, 1, "CopyImageRegion - Region is outside of source image - 2"},
                 {-1, 0, 7, 1, "CopyImageRegion - Region is outside of source image - 1"}};
    // Message "1" is for a region that ends past the edge and "2" for a negative origin.
    // {-1,0,7,1} ends at 6 > 5 and gets "1", so the extent check comes first.
    for (const Case& c : cases) {
        try {
            CopyImageRegion(*destination, *source, c.x, c.y, c.w, c.h);
            ADD_FAILURE() << "accepted " << c.x << "," << c.y << "," << c.w << "," << c.h;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        // The same IplImage pointer shows the destination was neither reallocated nor replaced for
        // a refused region.
        EXPECT_EQ(before, destination->getIplImage());  // nothing written before the check
    }
    // A source without an image ends the process rather than throwing, unlike a range error.
    ImagePtr empty = NewImage();
    EXPECT_EXIT(CopyImageRegion(*destination, *empty, 0, 0, 1, 1), ::testing::ExitedWithCode(1),
                "^CopyImageRegion - Invalid source image provided\n$");
}

TEST(Region, CopyRegionToRegionPastesAndLeavesTheRest)
{
    cv::RNG rng(42);
    cv::Mat m = RandomMat(6, 7, CV_16SC3, rng, -100, 100);
    ImagePtr source = FromMat(m);
    cv::Mat canvas(8, 9, CV_16SC3, cv::Scalar(1, 2, 3));
    ImagePtr destination = FromMat(canvas);
    CopyImageRegionToRegion(*destination, *source, 2, 1, 4, 3, 5, 5);
    m(cv::Rect(2, 1, 5, 5)).copyTo(canvas(cv::Rect(4, 3, 5, 5)));
    EXPECT_TRUE(SameMat(canvas, AsMat(*destination)));

    // Within one image, overlapping blocks move as a whole in either direction.
    for (int dy : {-2, 2}) {
        cv::Mat before = RandomMat(8, 9, CV_16SC3, rng, -100, 100);
        ImagePtr one = FromMat(before);
        // sy keeps both blocks inside 8 rows. For dy 2, rows 1..5 go to 3..7; for dy -2, rows 3..7
        // go to 1..5, overlapping by three rows each way.
        const int sy = dy > 0 ? 1 : 3;
        CopyImageRegionToRegion(*one, *one, 1, sy, 2, sy + dy, 6, 5);
        cv::Mat expected = before.clone();
        before(cv::Rect(1, sy, 6, 5)).copyTo(expected(cv::Rect(2, sy + dy, 6, 5)));
        EXPECT_TRUE(SameMat(expected, AsMat(*one))) << dy;
    }

    ImagePtr floats = NewImage(9, 8, Image::FORMAT_32F, 3);
    AsMat(*floats).setTo(0.5);
    CopyImageRegionToRegion(*floats, *source, 0, 0, 0, 0, 2, 2);  // formats differ: nothing happens
    EXPECT_EQ(0.5f, AsMat(*floats).at<cv::Vec3f>(0, 0)[0]);

    // The source is 7 wide and 6 high and the destination 9 by 8. For example, dx 8 plus width 2
    // reaches 10 > 9, and sx 6 plus 2 reaches 8 > 7.
    const struct {
        int sx, sy, dx, dy, w, h;
        const char* message;
    } refused[] = {{0, 0, -1, 0, 2, 2, "CopyImageRegionToRegion - Destination region is outside of destination image"},
                   {0, 0, 8, 0, 2, 2, "CopyImageRegionToRegion - Destination region is outside of destination image"},
                   {6, 0, 0, 0, 2, 2, "CopyImageRegionToRegion - Source region is outside of source image"},
                   {0, -2, 0, 0, 2, 2, "CopyImageRegionToRegion - Source region is outside of source image"}};
    for (const auto& c : refused) {
        try {
            CopyImageRegionToRegion(*destination, *source, c.sx, c.sy, c.dx, c.dy, c.w, c.h);
            ADD_FAILURE() << "accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(c.message, e.what());
        }
    }
    // Same format but one channel against three: unlike a format mismatch, which leaves the
    // destination untouched, this ends the process.
    ImagePtr grey = NewImage(9, 8, Image::FORMAT_16S, 1);
    EXPECT_EXIT(CopyImageRegionToRegion(*grey, *source, 0, 0, 0, 0, 1, 1), ::testing::ExitedWithCode(1),
                "^CopyImageRegionToRegion - Source and destination image must have the same number of channel\n$");
}

TEST(Region, PaddedCutsAgreeWithOpenCVBorders)
{
    cv::RNG rng(43);
    // Against a 6-wide, 5-high source these overhang the left, all sides, and bottom-right. They
    // also lie inside, lie wholly outside in several directions, or have zero width.
    const cv::Rect regions[] = {cv::Rect(-2, 0, 5, 4),    cv::Rect(-3, -2, 12, 9), cv::Rect(4, 3, 6, 5),
                                cv::Rect(1, 1, 3, 2),     cv::Rect(-4, 5, 3, 2),   cv::Rect(6, -7, 2, 3),
                                cv::Rect(-10, -10, 4, 4), cv::Rect(0, 0, 0, 3)};
    for (int type : kTypes)
        for (const cv::Rect& r : regions) {
            cv::Mat m = RandomMat(5, 6, type, rng, -100, 100);
            ImagePtr source = FromMat(m);
            ImagePtr destination = NewImage();
            CopyAndPadImageRegion(*destination, *source, r.x, r.y, r.width, r.height, -1.0);
            // A zero-width region is expected to give an empty matrix with 3 rows and 0 columns.
            cv::Mat expected = r.width > 0 ? PaddedReference(m, r, cv::Scalar::all(-1)) : cv::Mat(r.height, 0, type);
            // -1.0 becomes 255 in 8U and 65535 in 16U (low bits of the truncated value).
            if (CV_MAT_DEPTH(type) == CV_8U || CV_MAT_DEPTH(type) == CV_16U) {
                // Padding an all-zero matrix with 1 marks exactly the fill pixels. OpenCV
                // saturates -1 to 0 for unsigned depths, so only those pixels are overwritten with
                // the wrapped value.
                cv::Mat mask = PaddedReference(cv::Mat(m.size(), CV_8UC1, cv::Scalar(0)), r, cv::Scalar(1));
                if (!mask.empty()) expected.setTo(cv::Scalar::all(CV_MAT_DEPTH(type) == CV_8U ? 255 : 65535), mask);
            }
            EXPECT_TRUE(SameMat(expected, AsMat(*destination))) << type << " " << r;
        }
}

TEST(Region, PaddedCutsFarOutsideTheSourceAreFilledWhole)
{
    ImagePtr source = FromMat(cv::Mat(4, 5, CV_16SC3, cv::Scalar(1, 2, 3)));
    ImagePtr destination = NewImage();
    // 2147483647 is the largest int, so sums such as x + width pass the int range. Every region
    // lies wholly outside the 5x4 source, two of them just past its right and bottom edges, so
    // each result is all 7.
    const int far = 2147483647;
    const cv::Rect regions[] = {cv::Rect(-far, 0, 3, 2),    cv::Rect(far - 1, 0, 3, 2), cv::Rect(0, -far, 2, 3),
                                cv::Rect(2, far - 2, 2, 2), cv::Rect(5, 0, 2, 2),       cv::Rect(0, 4, 2, 2)};
    for (const cv::Rect& r : regions) {
        CopyAndPadImageRegion(*destination, *source, r.x, r.y, r.width, r.height, 7.0);
        EXPECT_TRUE(SameMat(cv::Mat(r.height, r.width, CV_16SC3, cv::Scalar(7, 7, 7)), AsMat(*destination))) << r;
    }
}

TEST(Region, FillValuesConvertByTheElementRule)
{
    const struct {
        double value;
        Image::Format format;
        double expected;
    } cases[] = {{127.9, Image::FORMAT_8U, 127},        {256.0, Image::FORMAT_8U, 0},    {300.7, Image::FORMAT_8U, 44},
                 {40000.0, Image::FORMAT_16S, -25536},  {65536.0, Image::FORMAT_16U, 0}, {0.7, Image::FORMAT_32S, 0},
                 {-1.0, Image::FORMAT_16S, -1},         {0.1, Image::FORMAT_32F, 0.1f},  {0.1, Image::FORMAT_64F, 0.1},
                 {1e12, Image::FORMAT_32S, 2147483647}, {NAN, Image::FORMAT_8U, 0}};
    for (const auto& c : cases) {
        ImagePtr source = NewImage(1, 1, c.format, 1);
        ImagePtr destination = NewImage();
        // The region (1,0,1,1) lies just right of the single source pixel, so the result is one
        // fill pixel.
        CopyAndPadImageRegion(*destination, *source, 1, 0, 1, 1, c.value);
        cv::Mat out;
        // Converting to double lets one comparison serve every depth; 0.1f widens exactly, so the
        // 32F case holds.
        AsMat(*destination).convertTo(out, CV_64F);
        EXPECT_EQ(c.expected, out.at<double>(0, 0)) << c.value;
    }
}

TEST(Region, PaddedCutReusesAMatchingDestinationAndOverwritesIt)
{
    cv::RNG rng(44);
    cv::Mat m = RandomMat(5, 5, CV_8UC1, rng);
    ImagePtr source = FromMat(m);
    ImagePtr destination = NewImage(4, 4, Image::FORMAT_8U, 1);
    AsMat(*destination).setTo(99);
    IplImage* before = destination->getIplImage();
    // The 4x4 8U destination already matches, so it keeps its IplImage. The region covers only the
    // 2x2 bottom-right source pixels, and the rest becomes 0, replacing the 99s.
    CopyAndPadImageRegion(*destination, *source, 3, 3, 4, 4, 0);
    EXPECT_EQ(before, destination->getIplImage());
    EXPECT_TRUE(SameMat(PaddedReference(m, cv::Rect(3, 3, 4, 4), cv::Scalar(0)), AsMat(*destination)));
    CopyAndPadImageRegion(*destination, *source, 1, 1, 2, 2, 55);  // inside: the fill is not used
    EXPECT_TRUE(SameMat(m(cv::Rect(1, 1, 2, 2)), AsMat(*destination)));
}

TEST(Canvas, BothModesAgreeWithOpenCVBorders)
{
    cv::RNG rng(45);
    const struct {
        unsigned a, b, l, t;
    } placements[] = {{0, 0, 0, 0}, {3, 2, 3, 0}, {3, 2, 0, 2}, {5, 4, 2, 1}, {1, 7, 1, 3}};
    for (int type : kTypes)
        for (const auto& p : placements)
            for (bool replicate : {false, true}) {
                cv::Mat m = RandomMat(4, 5, type, rng, -100, 100);
                ImagePtr source = FromMat(m);
                ImagePtr destination = NewImage();
                EnlargeImageCanvas(*destination, *source, p.a, p.b, p.l, p.t, replicate, 127.0);
                cv::Mat expected;
                cv::copyMakeBorder(m, expected, p.t, p.b - p.t, p.l, p.a - p.l,
                                   replicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT, cv::Scalar::all(127));
                EXPECT_TRUE(SameMat(expected, AsMat(*destination)))
                    << type << " " << p.a << "," << p.b << "," << p.l << "," << p.t << " " << replicate;
            }
}

TEST(Canvas, FaceFinderEnlargementAndSmallSources)
{
    ImagePtr frame = NewImage(640, 480, Image::FORMAT_8U, 1);
    AsMat(*frame).setTo(3);
    AsMat(*frame).at<unsigned char>(0, 0) = 200;
    ImagePtr canvas = NewImage();
    // Adding 160 by 120 with offsets 80,60 centres 640x480 in 800x600. Pixel (0,0) moves to row
    // 60, column 80, and replication carries it into the corner.
    EnlargeImageCanvas(*canvas, *frame, 160, 120, 80, 60, true, 127.0);
    EXPECT_EQ(800u, canvas->getWidth());
    EXPECT_EQ(600u, canvas->getHeight());
    EXPECT_EQ(200, AsMat(*canvas).at<unsigned char>(60, 80));
    EXPECT_EQ(200, AsMat(*canvas).at<unsigned char>(0, 0));  // the corner repeats the corner pixel

    ImagePtr one = FromMat(cv::Mat(1, 1, CV_32FC3, cv::Scalar(1, 2, 3)));
    // One pixel replicated out to 4 wide and 3 high fills the whole canvas with it.
    EnlargeImageCanvas(*canvas, *one, 3, 2, 1, 1, true, 0.0);
    EXPECT_TRUE(SameMat(cv::Mat(3, 4, CV_32FC3, cv::Scalar(1, 2, 3)), AsMat(*canvas)));

    ImagePtr grey = FromMat(cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)));
    // The fill 256 wraps to 0 in 8U, and (2,2) is the added corner of the 3x3 result.
    EnlargeImageCanvas(*canvas, *grey, 1, 1, 0, 0, false, 256.0);
    EXPECT_EQ(0, AsMat(*canvas).at<unsigned char>(2, 2));

    // A source without pixels gets a constant canvas in either mode.
    ImagePtr empty = NewImage(0, 3, Image::FORMAT_8U, 1);
    // With zero columns there is nothing to replicate, so the 2-wide, 3-high canvas is all fill.
    EnlargeImageCanvas(*canvas, *empty, 2, 0, 1, 0, true, 9.0);
    EXPECT_TRUE(SameMat(cv::Mat(3, 2, CV_8UC1, cv::Scalar(9)), AsMat(*canvas)));

    // Enlarging in place moves the old (0,0) to (1,1) and fills the new border with 5.
    EnlargeImageCanvas(*grey, *grey, 2, 2, 1, 1, false, 5.0);  // into itself
    EXPECT_EQ(1, AsMat(*grey).at<unsigned char>(1, 1));
    EXPECT_EQ(5, AsMat(*grey).at<unsigned char>(0, 0));

    // A huge added width is reported by exception, not by ending the process.
    EXPECT_THROW(EnlargeImageCanvas(*canvas, *grey, 0xfffffff0u, 0, 0, 0, false, 0), std::length_error);
    // A left or top offset larger than the added width or height ends the process.
    EXPECT_EXIT(EnlargeImageCanvas(*canvas, *grey, 2, 2, 3, 0, false, 0), ::testing::ExitedWithCode(1),
                "^EnlargeImageCanvas - Invalid offsets provided\n$");
    EXPECT_EXIT(EnlargeImageCanvas(*canvas, *grey, 2, 2, 0, 3, false, 0), ::testing::ExitedWithCode(1),
                "^EnlargeImageCanvas - Invalid offsets provided\n$");
    ImagePtr none = NewImage();
    EXPECT_EXIT(EnlargeImageCanvas(*canvas, *none, 2, 2, 0, 0, false, 0), ::testing::ExitedWithCode(1),
                "^EnlargeImageCanvas - Invalid source image provided\n$");
}

}  // namespace
