/*
 * Checks the image-geometry helpers against hand-worked numbers and against OpenCV's own routines.
 * RotateImage and RotateImaginaryImage are checked for canvas size, source placement, cropping and
 * failure codes, PadImageBuffer for its fill modes, and the RotatePoint family for turning points,
 * corners and rectangles. The rectangle helpers are checked for intersection, containment, merging
 * and dilation. An anonymous-namespace toolkit builds textured images and reports rectangle
 * mismatches with both values. Many checks compare a sub-rectangle of the output with the source
 * under NORM_INF, so a single wrong pixel fails them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include "image/InsideRect.h"
#include "image/IplImageUtil.h"
#include "image/PadImageBuffer.h"
#include "image/RotateImage.h"
#include "image/RotatePoint.h"

using Quelix::IplImagePtr;
using Quelix::WholeImage;

namespace {

// Compares all four fields. Tests call it only through RectIs.
bool sameRect(const CvRect& a, int x, int y, int w, int h)
{
    return a.x == x && a.y == y && a.width == w && a.height == h;
}

::testing::AssertionResult RectIs(const CvRect& a, int x, int y, int w, int h)
{
    // Returns an AssertionResult so that a failing EXPECT_TRUE prints both the actual and the
    // expected rectangle.
    if (sameRect(a, x, y, w, h)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.width << ", " << a.height
                                         << ") instead of (" << x << ", " << y << ", " << w << ", " << h << ")";
}

// A textured image: every pixel different enough that misplaced pixels show.
IplImagePtr pattern(int width, int height, int channels)
{
    // The caller owns the 8-bit image through IplImagePtr. Neighbouring pixels differ by 13 across
    // and 7 down, and channels differ by 50. For example, pixel (row 1, col 1) holds 20, 70 and
    // 120 in its three channels, so a one-pixel shift or a channel swap changes the values.
    IplImagePtr img(cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, channels));
    // m views the image's own pixels; the function returns img after writing only through m.
    cv::Mat m = WholeImage(img.get());
    // Rows are addressed with ptr(r), so any row padding the image has is skipped rather than
    // written over.
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++)
            for (int k = 0; k < channels; k++)
                m.ptr<uchar>(r)[c * channels + k] = uchar((r * 7 + c * 13 + k * 50) % 256);
    return img;
}

}  // namespace

// With angle 0 and the fitting flag set, a 100x60 source, whose sides are already multiples of
// four, comes back the same size. It sits at the origin, and every pixel is equal.
TEST(RotateImageTest, FitWithoutTurnIsACopy)
{
    IplImagePtr src = pattern(100, 60, 3);
    CvRect placed, box;
    int error = 0;
    IplImagePtr out(RotateImage(src.get(), 0.0, cvScalarAll(0), false, &placed, &box, 0, true, &error));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->width, 100);
    EXPECT_EQ(out->height, 60);
    EXPECT_TRUE(RectIs(placed, 0, 0, 100, 60));
    EXPECT_TRUE(RectIs(box, 0, 0, 100, 60));
    EXPECT_EQ(cv::norm(WholeImage(out.get()), WholeImage(src.get()), cv::NORM_INF), 0.0);
    EXPECT_EQ(error, 0);
}

// The fitted canvas widens 101 and 61 to 104 and 64, and the source is centred at ((104-101)/2,
// (64-61)/2) = (1, 1).
TEST(RotateImageTest, FitCanvasRoundsUpToFour)
{
    IplImagePtr src = pattern(101, 61, 1);
    CvRect placed;
    IplImagePtr out(RotateImage(src.get(), 0.0, cvScalarAll(0), false, &placed, nullptr, 0, true, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->width, 104);
    EXPECT_EQ(out->height, 64);
    EXPECT_TRUE(RectIs(placed, 1, 1, 101, 61));
    EXPECT_EQ(cv::norm(WholeImage(out.get())(cv::Rect(1, 1, 101, 61)), WholeImage(src.get()), cv::NORM_INF), 0.0);

    // Preset to 7 so that the check below shows the call writes 0 on success.
    int error = 7;
    CvRect imaginaryPlaced;
    // The imaginary variant reports the source's own 101x61 size at the origin, with no rounding
    // to four.
    CvRect r = RotateImaginaryImage(src.get(), 0.0, false, &imaginaryPlaced, true, &error);
    EXPECT_TRUE(RectIs(r, 0, 0, 101, 61));
    EXPECT_TRUE(RectIs(imaginaryPlaced, 0, 0, 101, 61));
    EXPECT_EQ(error, 0);
}

TEST(RotateImageTest, FitAndCropAtTenDegrees)
{
    // About ten degrees in radians.
    const double angle = 0.17453;
    IplImagePtr src = pattern(100, 60, 3);
    CvRect placed, box;
    int error = 0;
    IplImagePtr cropped(RotateImage(src.get(), angle, cvScalarAll(0), true, &placed, &box, 0, true, &error));
    ASSERT_NE(cropped, nullptr);
    EXPECT_EQ(error, 0);
    // The crop is 94x44, centred in the 100x60 source at ((100-94)/2, (60-44)/2) = (3, 8).
    EXPECT_EQ(cropped->width, 94);
    EXPECT_EQ(cropped->height, 44);
    EXPECT_TRUE(RectIs(placed, 3, 8, 94, 44));

    CvRect canvasPlaced;
    IplImagePtr turned(RotateImage(src.get(), angle, cvScalarAll(0), false, &canvasPlaced, nullptr, 0, true, nullptr));
    ASSERT_NE(turned, nullptr);
    EXPECT_EQ(turned->width, 112);
    EXPECT_EQ(turned->height, 76);
    // Without cropping, the canvas is 112x76 and the source sits at ((112-100)/2, (76-60)/2) = (6,
    // 8).
    EXPECT_TRUE(RectIs(canvasPlaced, 6, 8, 100, 60));
    // The crop equals the turned canvas at canvasPlaced + placed = (6+3, 8+8) = (9, 16).
    EXPECT_EQ(cv::norm(WholeImage(turned.get())(cv::Rect(9, 16, 94, 44)), WholeImage(cropped.get()), cv::NORM_INF),
              0.0);
    // The crop holds turned content only: no black padding inside it.
    std::vector<cv::Mat> channels;
    cv::split(WholeImage(cropped.get()), channels);
    // Channel values of a pattern pixel are v, v+50 and v+100 mod 256, so they can never all be
    // zero. Any all-black pixel must therefore come from the fill colour.
    cv::Mat sum = channels[0] + channels[1] + channels[2];
    EXPECT_EQ(cv::countNonZero(sum == 0), 0);

    CvRect imaginaryPlaced;
    // Given the same angle and crop, the imaginary variant predicts the real crop's size and
    // placement without building pixels.
    CvRect r = RotateImaginaryImage(src.get(), angle, true, &imaginaryPlaced, true, &error);
    EXPECT_TRUE(RectIs(r, 0, 0, 94, 44));
    EXPECT_TRUE(RectIs(imaginaryPlaced, 3, 8, 94, 44));
}

TEST(RotateImageTest, TurnMatchesAnIndependentAffineWarp)
{
    // The turned canvas sampled at A (x - (W'-1)/2, y - (H'-1)/2) + (W'/2, H'/2),
    // edge pixels replicated, as OpenCV's warpAffine does it from the inverse map.
    IplImagePtr src = pattern(80, 50, 1);
    // Blurring smooths the pattern's sharp steps so that small interpolation differences stay
    // within the tolerances below.
    cv::GaussianBlur(WholeImage(src.get()), WholeImage(src.get()), cv::Size(5, 5), 2.0);
    const double angle = 0.3;
    CvRect placed;
    // The seventh argument is 1 here, where the other calls pass 0.
    IplImagePtr turned(RotateImage(src.get(), angle, cvScalarAll(0), false, &placed, nullptr, 1, true, nullptr));
    ASSERT_NE(turned, nullptr);
    const int W = turned->width, H = turned->height;
    cv::Mat canvas = cv::Mat::zeros(H, W, CV_8U);
    // Rebuilds the unturned canvas: zeros with the source pasted where RotateImage reported
    // placing it.
    WholeImage(src.get()).copyTo(canvas(cv::Rect(placed.x, placed.y, 80, 50)));
    double c = std::cos(angle), s = std::sin(angle);
    // M turns about the output centre ((W-1)/2, (H-1)/2) and lands on the input centre (W/2, H/2).
    // The half-pixel offset between the two centres is part of the behaviour being checked.
    cv::Mat M = (cv::Mat_<double>(2, 3) << c, -s, -c * (W - 1) * 0.5 + s * (H - 1) * 0.5 + W * 0.5, s, c,
                 -s * (W - 1) * 0.5 - c * (H - 1) * 0.5 + H * 0.5);
    cv::Mat expected;
    // WARP_INVERSE_MAP makes M map each destination pixel to where it samples in the canvas.
    cv::warpAffine(canvas, expected, M, canvas.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    cv::Mat diff;
    cv::absdiff(expected, WholeImage(turned.get()), diff);
    double maxDiff;
    cv::minMaxLoc(diff, nullptr, &maxDiff);
    // Allows at most 2 grey levels at any pixel and under 0.5 on average.
    EXPECT_LE(maxDiff, 2.0);
    EXPECT_LT(cv::mean(diff)[0], 0.5);

    // A positive angle turns counter-clockwise as displayed: the source's
    // top-right corner rises, its top-left corner sinks.
    IplImagePtr marker(cvCreateImage(cvSize(40, 40), IPL_DEPTH_8U, 1));
    cvZero(marker.get());
    WholeImage(marker.get())(cv::Rect(0, 0, 40, 2)).setTo(255);  // top edge
    // A 40x40 black image with a two-row white bar along its top, turned by 0.5 radians.
    IplImagePtr t(RotateImage(marker.get(), 0.5, cvScalarAll(0), false, nullptr, nullptr, 0, true, nullptr));
    cv::Mat tm = WholeImage(t.get());
    std::vector<cv::Point> lit;
    // The threshold at 128 keeps only clearly lit pixels, leaving out the grey edges left by
    // interpolation.
    cv::findNonZero(tm > 128, lit);
    ASSERT_FALSE(lit.empty());
    cv::Point leftmost = lit[0], rightmost = lit[0];
    for (const cv::Point& p : lit) {
        if (p.x < leftmost.x) leftmost = p;
        if (p.x > rightmost.x) rightmost = p;
    }
    // Smaller y is higher on screen, so the bar's right end must lie above its left end.
    EXPECT_LT(rightmost.y, leftmost.y);
}

TEST(RotateImageTest, CropFailureAndSquareCanvas)
{
    IplImagePtr src = pattern(100, 50, 1);
    CvRect placed;
    int error = 0;
    // About forty degrees on a 100x50 source with cropping and the fitting flag cleared: no image
    // is returned and error becomes -1.
    EXPECT_EQ(RotateImage(src.get(), 0.69813, cvScalarAll(0), true, &placed, nullptr, 0, false, &error), nullptr);
    EXPECT_EQ(error, -1);
    error = 0;
    // The imaginary variant fails the same way, returning an empty rectangle.
    CvRect r = RotateImaginaryImage(src.get(), 0.69813, true, &placed, false, &error);
    EXPECT_EQ(error, -1);
    EXPECT_TRUE(RectIs(r, 0, 0, 0, 0));
    EXPECT_TRUE(RectIs(placed, 60, 85, 100, 50));  // the canvas placement stays

    IplImagePtr square = pattern(100, 100, 1);
    IplImagePtr out(RotateImage(square.get(), 0.0, cvScalarAll(0), false, &placed, nullptr, 0, false, nullptr));
    ASSERT_NE(out, nullptr);
    // Without the fitting flag, a 100x100 source gets a 280x280 canvas and is centred at
    // (280-100)/2 = 90.
    EXPECT_EQ(out->width, 280);
    EXPECT_EQ(out->height, 280);
    EXPECT_TRUE(RectIs(placed, 90, 90, 100, 100));
}

TEST(PadImageBufferTest, FillModes)
{
    IplImagePtr src = pattern(10, 8, 3);
    // Mode 1 paints the margin with the given colour. Modes 3 and 4 leave it black whatever colour
    // is passed.
    for (int mode : {1, 3, 4}) {
        CvRect placed;
        IplImagePtr canvas(PadImageBuffer(src.get(), cvSize(20, 14), nullptr, &placed, mode, cvScalar(255, 0, 0, 0)));
        ASSERT_NE(canvas, nullptr);
        // Centred without an offset: ((20-10)/2, (14-8)/2) = (5, 3).
        EXPECT_TRUE(RectIs(placed, 5, 3, 10, 8));
        cv::Mat m = WholeImage(canvas.get());
        cv::Vec3b expected = mode == 1 ? cv::Vec3b(255, 0, 0) : cv::Vec3b(0, 0, 0);
        EXPECT_EQ(m.at<cv::Vec3b>(0, 0), expected) << mode;
        EXPECT_EQ(m.at<cv::Vec3b>(13, 19), expected) << mode;
        // Pixel (row 2, col 7) lies just above the source, so it is still margin.
        EXPECT_EQ(m.at<cv::Vec3b>(2, 7), expected) << mode;
        EXPECT_EQ(cv::norm(m(cv::Rect(5, 3, 10, 8)), WholeImage(src.get()), cv::NORM_INF), 0.0);
    }
    CvPoint offset = cvPoint(10, 0);
    CvRect placed = cvRect(1, 2, 3, 4);
    IplImagePtr wide = pattern(100, 10, 1);
    // An offset of 10 plus a width of 100 overruns the 105-wide canvas. The call returns null and
    // leaves placed untouched.
    EXPECT_EQ(PadImageBuffer(wide.get(), cvSize(105, 10), &offset, &placed, 1, cvScalarAll(9)), nullptr);
    EXPECT_TRUE(RectIs(placed, 1, 2, 3, 4));
    offset = cvPoint(5, 0);
    // Offset 5 fits exactly (5+100 = 105), so the source sits at the offset. The two spare rows at
    // the bottom are filled with 9.
    IplImagePtr fits(PadImageBuffer(wide.get(), cvSize(105, 12), &offset, &placed, 1, cvScalarAll(9)));
    ASSERT_NE(fits, nullptr);
    EXPECT_TRUE(RectIs(placed, 5, 0, 100, 10));
    EXPECT_EQ(WholeImage(fits.get()).at<uchar>(11, 0), 9);
}

TEST(PadImageBufferTest, ReplicateAndMirrorAgreeWithOpenCvBorders)
{
    IplImagePtr src = pattern(12, 9, 1);
    cv::Mat s = WholeImage(src.get());

    // Replicated edges: the bands beside the source equal OpenCV's replicated
    // border (the corners are filled from enlarged blocks instead).
    CvRect placed;
    // Mode 2 replicates the edges. The placement is centred at ((20-12)/2, (15-9)/2) = (4, 3).
    IplImagePtr rep(PadImageBuffer(src.get(), cvSize(20, 15), nullptr, &placed, 2, cvScalarAll(0)));
    ASSERT_NE(rep, nullptr);
    ASSERT_TRUE(RectIs(placed, 4, 3, 12, 9));
    cv::Mat expected;
    cv::copyMakeBorder(s, expected, 3, 3, 4, 4, cv::BORDER_REPLICATE);
    cv::Mat got = WholeImage(rep.get());
    // Compares only the bands in line with the source, the full-height columns over the source
    // width and the full-width rows beside it, which leaves the four corners out.
    EXPECT_EQ(cv::norm(got(cv::Rect(4, 0, 12, 15)), expected(cv::Rect(4, 0, 12, 15)), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(got(cv::Rect(0, 3, 20, 9)), expected(cv::Rect(0, 3, 20, 9)), cv::NORM_INF), 0.0);
    // Top-left corner: the block of rows/columns 0-1, turned half round.
    EXPECT_EQ(got.at<uchar>(0, 0), s.at<uchar>(1, 1));
    // The corner pixel next to the source takes the source's own corner value.
    EXPECT_EQ(got.at<uchar>(2, 3), s.at<uchar>(0, 0));
    // The caller's source is left alone.
    EXPECT_EQ(cv::norm(s, WholeImage(pattern(12, 9, 1).get()), cv::NORM_INF), 0.0);

    // Mirror with even and odd margins: the source lies at the rounded-up margin.
    for (CvSize size : {cvSize(20, 15), cvSize(21, 16), cvSize(12, 9)}) {
        // Mode 5 mirrors. For 21x16 the margins are L=(9+1)/2=5, R=4, T=(7+1)/2=4 and B=3, so the
        // odd pixel goes left and top. For 12x9 all margins are zero and the output equals the
        // source.
        IplImagePtr mir(PadImageBuffer(src.get(), size, nullptr, &placed, 5, cvScalarAll(0)));
        ASSERT_NE(mir, nullptr);
        int L = (size.width - 12 + 1) / 2, R = (size.width - 12) / 2;
        int T = (size.height - 9 + 1) / 2, B = (size.height - 9) / 2;
        // BORDER_REFLECT repeats the edge pixel (cba|abc), and the mirrored margins must match it
        // exactly.
        cv::copyMakeBorder(s, expected, T, B, L, R, cv::BORDER_REFLECT);
        EXPECT_EQ(cv::norm(WholeImage(mir.get()), expected, cv::NORM_INF), 0.0) << size.width;
    }
    // A mirror margin wider than the source is OpenCV's error, not a crash.
    EXPECT_THROW(PadImageBuffer(src.get(), cvSize(60, 9), nullptr, &placed, 5, cvScalarAll(0)), cv::Exception);
    // With an offset the mirror mode pads with black.
    CvPoint offset = cvPoint(0, 0);
    IplImagePtr black(PadImageBuffer(src.get(), cvSize(20, 15), &offset, &placed, 5, cvScalarAll(7)));
    // With an offset given, the far corner is 0, not the 7 passed in.
    EXPECT_EQ(WholeImage(black.get()).at<uchar>(14, 19), 0);
}

TEST(RotatePointTest, TurnsClockwiseWithYDown)
{
    CvPoint2D32f p = cvPoint2D32f(10, 0);
    // With y pointing down, (10, 0) turned by pi/2 lands on (0, 10). That is clockwise on screen,
    // the opposite sense to RotateImage above.
    CvPoint2D32f q = RotatePoint(&p, cvPoint2D32f(0, 0), M_PI / 2);
    EXPECT_NEAR(q.x, 0.0, 1e-5);
    EXPECT_NEAR(q.y, 10.0, 1e-5);
    // The point is passed by pointer, but its value is left unchanged.
    EXPECT_EQ(p.x, 10.0f);  // input unchanged

    CvPoint ip = cvPoint(3, 4);
    CvPoint2D32f same = RotatePoint(&ip, cvPoint2D32f(1, 1), 0.0);
    EXPECT_EQ(same.x, 3.0f);
    EXPECT_EQ(same.y, 4.0f);
    // Half a turn about (1, 1) reflects the point through the centre: 2*(1,1) - (3,4) = (-1, -2).
    CvPoint2D32f half = RotatePoint(&ip, cvPoint2D32f(1, 1), M_PI);
    EXPECT_NEAR(half.x, -1.0, 1e-5);
    EXPECT_NEAR(half.y, -2.0, 1e-5);
}

TEST(RotatePointTest, RectangleCornersAndBounds)
{
    CvPoint2D32f corners[4];
    CvRect r = cvRect(10, 20, 30, 40);
    // Corners run clockwise from the top-left, and the far edges are the last pixel inside:
    // 10+30-1 = 39 and 20+40-1 = 59.
    ConvertRectToRectRot(&r, corners);
    EXPECT_EQ(corners[1].x, 39.0f);
    EXPECT_EQ(corners[2].y, 59.0f);
    EXPECT_EQ(corners[3].x, 10.0f);
    ConvertRectToRectRot(nullptr, corners);  // nothing happens

    EXPECT_TRUE(RectIs(RotateRectangle(r, cvPoint(0, 0), nullptr, 0.0), 10, 20, 30, 40));
    // A quarter turn about the rectangle's middle swaps its sides.
    CvRect turned = RotateRectangle(r, cvPoint2D32f(24.5f, 39.5f), corners, M_PI / 2);
    // The sides swap to 40x30 about the same centre: 24.5-19.5 = 5 and 39.5-14.5 = 25.
    EXPECT_TRUE(RectIs(turned, 5, 25, 40, 30));
    EXPECT_NEAR(corners[0].x, 44.0, 1e-4);
    EXPECT_NEAR(corners[0].y, 25.0, 1e-4);

    CvRect frame = cvRect(100, 200, 50, 60);
    CvRect inner = cvRect(0, 0, 50, 60);
    // At angle 0 the inner rectangle's corners are simply moved by the frame origin: the bottom
    // edge is 200+60-1 = 259.
    RotateCroppedImageRectangle(corners, &inner, &frame, 0.0);
    EXPECT_EQ(corners[0].x, 100.0f);
    EXPECT_EQ(corners[2].y, 259.0f);

    CvPoint2D32f pts[4] = {{0, 0}, {9, 0}, {9, 9}, {0, 9}};
    CvRect box = cvRect(0, 0, 10, 10);
    // (0, 0) relative to the centre is (-4.5, -4.5). It turns to (4.5, -4.5), which with the
    // centre gives (9, 0), and the shift (5, 6) then gives (14, 6).
    RotateAndRegenerateRect(pts, &box, cvPoint2D32f(4.5f, 4.5f), cvRect(5, 6, 0, 0), M_PI / 2);
    EXPECT_NEAR(pts[0].x, 14.0, 1e-4);
    EXPECT_NEAR(pts[0].y, 6.0, 1e-4);
    // mean (9.5, 10.5) - 5 - 0.5, truncated
    EXPECT_TRUE(RectIs(box, 4, 5, 10, 10));
}

TEST(RotatePointTest, CroppedImagePrecursor)
{
    CvRect crop = cvRect(10, 10, 20, 10);
    CvRect frame = cvRect(0, 0, 40, 30);
    CvRect precursor;
    // At angle 0 with the frame at the origin, the precursor is the crop itself, and 0 is
    // returned.
    EXPECT_EQ(GetCroppedImagePrecursor(cvSize(40, 30), 0.0, &crop, &frame, &precursor), 0);
    EXPECT_TRUE(RectIs(precursor, 10, 10, 20, 10));
    // Half a turn about the frame's centre (20, 15): centre (20, 15) stays.
    EXPECT_EQ(GetCroppedImagePrecursor(cvSize(40, 30), M_PI / 2, &crop, &frame, &precursor), 0);
    // The crop's centre (20, 15) equals the frame centre and stays put while its 20x10 sides swap
    // to 10x20.
    EXPECT_TRUE(RectIs(precursor, 15, 5, 10, 20));
    frame = cvRect(25, 0, 40, 30);
    // A frame at x=25 that is 40 wide reaches past the 40-wide size, so -1 is returned. The
    // precursor is still written, moved by the frame origin: 10+25 = 35.
    EXPECT_EQ(GetCroppedImagePrecursor(cvSize(40, 30), 0.0, &crop, &frame, &precursor), -1);
    EXPECT_TRUE(RectIs(precursor, 35, 10, 20, 10));
}

TEST(RectangleTest, IntersectionCodes)
{
    CvRect a = cvRect(0, 0, 10, 10);
    struct Case {
        CvRect b;
        bool overlap;
        int code;
        CvRect inter;
    } cases[] = {
        {cvRect(5, -5, 10, 10), true, 3, cvRect(5, 0, 5, 5)},  {cvRect(2, 2, 3, 3), true, 0, cvRect(2, 2, 3, 3)},
        {cvRect(20, 20, 5, 5), false, -1, cvRect(0, 0, 0, 0)}, {cvRect(2, -3, 3, 5), true, 2, cvRect(2, 0, 3, 2)},
        {cvRect(2, 8, 3, 5), true, 6, cvRect(2, 8, 3, 2)},     {cvRect(-3, 2, 5, 3), true, 8, cvRect(0, 2, 2, 3)},
        {cvRect(8, 2, 5, 3), true, 4, cvRect(8, 2, 2, 3)},     {cvRect(-5, -5, 10, 10), true, 1, cvRect(0, 0, 5, 5)},
        {cvRect(-5, 5, 10, 10), true, 7, cvRect(0, 5, 5, 5)},  {cvRect(5, 5, 10, 10), true, 5, cvRect(5, 5, 5, 5)},
        {cvRect(10, 0, 5, 5), false, -1, cvRect(0, 0, 0, 0)},  // touching is no overlap
    };
    for (const Case& c : cases) {
        // Sentinel values show that every output field is written, including the zero rectangle
        // and -1 when nothing overlaps.
        CvRect inter = cvRect(9, 9, 9, 9);
        int code = 99;
        EXPECT_EQ(IntersectCvRect(&a, &c.b, &inter, &code), c.overlap);
        EXPECT_EQ(code, c.code) << c.b.x << "," << c.b.y;
        EXPECT_TRUE(RectIs(inter, c.inter.x, c.inter.y, c.inter.width, c.inter.height));
    }
}

TEST(RectangleTest, InsideMergeCircumscribe)
{
    CvRect r = cvRect(10, 10, 5, 5);
    CvPoint rel;
    CvPoint p = cvPoint(14, 10);
    EXPECT_TRUE(InsideRect(&r, &p, &rel));
    EXPECT_EQ(rel.x, 4);
    p = cvPoint(15, 10);
    // The right edge is exclusive for ints: 10+5 = 15 is outside. The relative position is still
    // written.
    EXPECT_FALSE(InsideRect(&r, &p, &rel));
    EXPECT_EQ(rel.x, 5);
    CvPoint2D32f fp = cvPoint2D32f(14.0f, 14.0f), frel;
    EXPECT_TRUE(InsideRect(&r, &fp, &frel));
    fp = cvPoint2D32f(14.5f, 12.0f);
    // For floats the last pixel's coordinate, 14, is the bound, so 14.5 is outside although it is
    // below 15.
    EXPECT_FALSE(InsideRect(&r, &fp, &frel));
    EXPECT_EQ(frel.x, 4.5f);

    CvRect a = cvRect(0, 5, 10, 10), b = cvRect(-3, 8, 5, 20);
    // The union runs from the minimum x (-3) and y (5) to the maximum right edge (10) and bottom
    // edge (28), giving 13x23.
    EXPECT_TRUE(RectIs(MergeRect(&a, &b), -3, 5, 13, 23));

    CvPoint2D32f pts[3] = {{1.4f, 2.6f}, {5.2f, 0.4f}, {3.0f, 4.0f}};
    EXPECT_TRUE(RectIs(CircumscribeRect(pts, 3), 1, 0, 5, 5));
    // Zero points give the empty rectangle at the origin.
    EXPECT_TRUE(RectIs(CircumscribeRect(pts, 0), 0, 0, 0, 0));
}

TEST(RectangleTest, Dilation)
{
    CvRect r = cvRect(10, 10, 20, 20);
    EXPECT_TRUE(RectIs(DilateRectangle(&r, cvSize(100, 100), 1.5, 1.5, 1.5, 1.5), 5, 5, 31, 31));
    // Factors of 1 leave the rectangle as it is.
    EXPECT_TRUE(RectIs(DilateRectangle(&r, cvSize(20, 20), 1, 1, 1, 1), 10, 10, 20, 20));
    // The 25-wide size clips the widened rectangle to columns 0..24.
    EXPECT_TRUE(RectIs(DilateRectangle(&r, cvSize(25, 100), 3, 3, 1.5, 1.5), 0, 5, 25, 31));

    CvSize size = cvSize(32, 100);
    // A margin of -20 would shrink the rectangle past nothing, and it comes back unchanged. By
    // contrast, -10 collapses it to a zero-size rectangle at its centre, and -5 trims 5 from each
    // side.
    EXPECT_TRUE(RectIs(DilateRectangle(&r, nullptr, -20), 10, 10, 20, 20));
    EXPECT_TRUE(RectIs(DilateRectangle(&r, nullptr, 0), 10, 10, 20, 20));
    // 15 is added on each side and then clipped: x 10-15 becomes 0, the right edge 45 becomes 32,
    // the top becomes 0, and the bottom 10+20+15 = 45 stays because 100 is the height.
    EXPECT_TRUE(RectIs(DilateRectangle(&r, &size, 15), 0, 0, 32, 45));
    EXPECT_TRUE(RectIs(DilateRectangle(&r, nullptr, -5), 15, 15, 10, 10));
    EXPECT_TRUE(RectIs(DilateRectangle(&r, nullptr, -10), 20, 20, 0, 0));
}
