/*
 * Checks the image library's flip, quarter-turn, scale and per-channel min/max routines against
 * OpenCV's results. Each test builds a cv::Mat, either random through RandomMat with a fixed seed
 * or written out by hand. It wraps the Mat as an Image with FromMat, runs the routine, and reads
 * the result back with AsMat so SameMat can compare it. Flips and turns are checked both into a
 * separate destination and into the source itself, and refused inputs are checked by exit code and
 * message. The Extremes helpers prefill CalcMinAndMax's outputs with sentinel values, so a test
 * can see which slots a call left unwritten.
 */
#include "image/FlipRotateScale.h"

#include "image/ImageCopy.h"
#include "image_test_util.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace {

// Depths from 8-bit unsigned to 64-bit float, in one and three channels, so pixel sizes from one
// byte up to 24 bytes are covered.
const int kTypes[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_16SC3, CV_32SC1, CV_32FC3, CV_64FC1, CV_64FC3};

TEST(FlipRotate, FlipsAgreeWithOpenCVInPlaceAndIntoAnotherImage)
{
    cv::RNG rng(11);
    for (int type : kTypes)
        for (cv::Size size : {cv::Size(7, 5), cv::Size(6, 4), cv::Size(1, 3), cv::Size(5, 1)})
            for (bool horizontal : {true, false}) {
                // Odd and even sizes put the middle row or column either on a pixel or between two
                // pixels; 1 x 3 and 5 x 1 leave only one direction with anything to flip.
                cv::Mat m = RandomMat(size.height, size.width, type, rng, -1000, 1000);
                cv::Mat expected;
                // OpenCV's flip code 1 mirrors left to right and 0 mirrors top to bottom, so
                // horizontal maps to 1.
                cv::flip(m, expected, horizontal ? 1 : 0);
                ImagePtr source = FromMat(m);
                // The destination starts as a 2 x 2 one-channel 8-bit image, so the check below
                // passes only if FlipImage gives it the source's size, format and channel count.
                ImagePtr destination = NewImage(2, 2, Image::FORMAT_8U, 1);
                FlipImage(*destination, *source, horizontal);
                EXPECT_TRUE(SameMat(expected, AsMat(*destination))) << type << " " << size << horizontal;
                // Flipping into the source itself must give the same pixels as the flip into a
                // separate image above.
                FlipImage(*source, *source, horizontal);
                EXPECT_TRUE(SameMat(expected, AsMat(*source))) << type << " " << size << horizontal;
            }
}

TEST(FlipRotate, QuarterTurnsAgreeWithOpenCV)
{
    cv::RNG rng(12);
    // Pairs each ImageRotation with the OpenCV code it must match: ROTATION_QUARTER is a
    // counter-clockwise quarter turn and ROTATION_THREE_QUARTERS a clockwise one.
    const struct {
        ImageRotation rotation;
        int code;
    } turns[] = {{ROTATION_QUARTER, cv::ROTATE_90_COUNTERCLOCKWISE},
                 {ROTATION_HALF, cv::ROTATE_180},
                 {ROTATION_THREE_QUARTERS, cv::ROTATE_90_CLOCKWISE}};
    for (int type : kTypes)
        for (const auto& turn : turns) {
            // 5 x 7 is not square, so a turn that kept the old width and height would fail the
            // comparison.
            cv::Mat m = RandomMat(5, 7, type, rng, -1000, 1000);
            cv::Mat expected;
            cv::rotate(m, expected, turn.code);
            ImagePtr source = FromMat(m);
            // An empty NewImage() destination must be resized to the turned result.
            ImagePtr destination = NewImage();
            RotateImage(*destination, *source, turn.rotation);
            EXPECT_TRUE(SameMat(expected, AsMat(*destination))) << type << " " << turn.rotation;
            RotateImage(*source, *source, turn.rotation);  // into itself: works on a copy
            EXPECT_TRUE(SameMat(expected, AsMat(*source))) << type << " " << turn.rotation;
        }
}

TEST(FlipRotate, QuarterTurnOfASmallImageAndNoTurn)
{
    // a b c / d e f  ->  c f / b e / a d
    cv::Mat m = (cv::Mat_<unsigned char>(2, 3) << 'a', 'b', 'c', 'd', 'e', 'f');
    ImagePtr source = FromMat(m);
    ImagePtr destination = NewImage();
    RotateImage(*destination, *source, ROTATION_QUARTER);
    cv::Mat expected = (cv::Mat_<unsigned char>(3, 2) << 'c', 'f', 'b', 'e', 'a', 'd');
    EXPECT_TRUE(SameMat(expected, AsMat(*destination)));

    // ROTATION_NONE copies the source into the destination unchanged.
    RotateImage(*destination, *source, ROTATION_NONE);
    EXPECT_TRUE(SameMat(m, AsMat(*destination)));
    // A value outside the named rotations is treated like no turn, as the expectation shows.
    RotateImage(*destination, *source, static_cast<ImageRotation>(9));
    EXPECT_TRUE(SameMat(m, AsMat(*destination)));
}

TEST(Scale, AgreesWithOpenCVResizeAndPassesDoublesThroughFloats)
{
    cv::RNG rng(13);
    // Only these four depths are compared exactly against cv::resize's bilinear result; 64-bit
    // input is checked separately below.
    for (int type : {CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1}) {
        cv::Mat m = RandomMat(17, 23, type, rng, 0, 200);
        cv::Mat expected;
        cv::resize(m, expected, cv::Size(9, 31), 0, 0, cv::INTER_LINEAR);
        ImagePtr source = FromMat(m);
        // NewImage takes width before height, giving 9 wide and 31 tall to match cv::Size(9, 31);
        // one axis shrinks while the other grows.
        ImagePtr destination = NewImage(9, 31, source->getFormat(), source->getChannelCount());
        ScaleImage(*destination, *source);
        EXPECT_TRUE(SameMat(expected, AsMat(*destination))) << type;
    }

    cv::Mat m = RandomMat(10, 12, CV_64FC1, rng, -1, 1);
    ImagePtr source = FromMat(m);
    ImagePtr destination = NewImage(12, 10, Image::FORMAT_64F, 1);
    ScaleImage(*destination, *source);
    cv::Mat out = AsMat(*destination);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
            const double v = out.at<double>(y, x);
            // Converting v to float and back leaves it unchanged only if v is already a float
            // value; the 1e-7 bound allows for the rounding lost on the way.
            EXPECT_EQ(v, static_cast<double>(static_cast<float>(v)));
            EXPECT_NEAR(m.at<double>(y, x), v, 1e-7);
        }
    ImagePtr smaller = NewImage(5, 4, Image::FORMAT_64F, 1);
    ScaleImage(*smaller, *source);
    cv::Mat reference;
    cv::Mat floats;
    m.convertTo(floats, CV_32F);
    // The reference follows the same path: convert to float, resize bilinearly to 5 x 4, then
    // convert back to double. The match must be exact.
    cv::resize(floats, reference, cv::Size(5, 4), 0, 0, cv::INTER_LINEAR);
    reference.convertTo(reference, CV_64F);
    EXPECT_TRUE(SameMat(reference, AsMat(*smaller)));
}

TEST(Scale, IntoItselfChangesNothingAndNeedsADestination)
{
    cv::RNG rng(14);
    cv::Mat m = RandomMat(4, 4, CV_8UC1, rng);
    ImagePtr image = FromMat(m);
    // Scaling an image into itself leaves its pixels as they were.
    ScaleImage(*image, *image);
    EXPECT_TRUE(SameMat(m, AsMat(*image)));
    ImagePtr empty = NewImage();
    // EXPECT_EXIT runs the call in a child process and requires exit code 1 with exactly this line
    // on standard error; the anchors rule out any other output.
    EXPECT_EXIT(ScaleImage(*empty, *image), ::testing::ExitedWithCode(1),
                "^ScaleImage - Invalid destination image provided\n$");
    EXPECT_EXIT(ScaleImage(*image, *empty), ::testing::ExitedWithCode(1),
                "^ScaleImage - Invalid source image provided\n$");
    EXPECT_EXIT(FlipImage(*image, *empty, true), ::testing::ExitedWithCode(1),
                "^FlipImage - Invalid source image provided\n$");
    EXPECT_EXIT(RotateImage(*image, *empty, ROTATION_QUARTER), ::testing::ExitedWithCode(1),
                "^RotateImage - Invalid source image provided\n$");
}

// Output slots for CalcMinAndMax, one per channel for up to three channels; channels an image
// lacks keep whatever Untouched put there.
struct Extremes {
    double min[3], max[3];
    unsigned minX[3], minY[3], maxX[3], maxY[3];
};

// Sets every slot to -123 or 99, so a test can tell when CalcMinAndMax wrote nothing into a slot,
// as the all-zero case below relies on.
Extremes Untouched()
{
    Extremes e;
    for (int k = 0; k < 3; ++k) {
        e.min[k] = e.max[k] = -123;
        e.minX[k] = e.minY[k] = e.maxX[k] = e.maxY[k] = 99;
    }
    return e;
}

void FindExtremes(const Image& image, Extremes& e, bool ignoreZero)
{
    CalcMinAndMax(image, e.min, e.max, e.minX, e.minY, e.maxX, e.maxY, ignoreZero);
}

TEST(MinMax, FirstOccurrenceInRasterOrder)
{
    // The rows are 5 3 3 / 9 1 9. The minimum 1 is at x 1, y 1. The maximum 9 appears at (0, 1)
    // and (2, 1); the first in raster order wins, giving x 0.
    cv::Mat m = (cv::Mat_<short>(2, 3) << 5, 3, 3, 9, 1, 9);
    ImagePtr image = FromMat(m);
    Extremes e = Untouched();
    FindExtremes(*image, e, false);
    EXPECT_EQ(1, e.min[0]);
    EXPECT_EQ(1u, e.minX[0]);
    EXPECT_EQ(1u, e.minY[0]);
    EXPECT_EQ(9, e.max[0]);
    EXPECT_EQ(0u, e.maxX[0]);
    EXPECT_EQ(1u, e.maxY[0]);

    // With all pixels equal, both extremes are found at the first pixel, so all four coordinates
    // are 0.
    ImagePtr constant = FromMat(cv::Mat(3, 3, CV_32SC1, cv::Scalar(4)));
    e = Untouched();
    FindExtremes(*constant, e, false);
    EXPECT_EQ(4, e.min[0]);
    EXPECT_EQ(4, e.max[0]);
    EXPECT_EQ(0u, e.minX[0] + e.minY[0] + e.maxX[0] + e.maxY[0]);
}

TEST(MinMax, AgreesWithOpenCVPerChannel)
{
    cv::RNG rng(15);
    for (int type : kTypes) {
        cv::Mat m = RandomMat(9, 8, type, rng, -500, 500);
        ImagePtr image = FromMat(m);
        Extremes e = Untouched();
        FindExtremes(*image, e, false);
        std::vector<cv::Mat> planes;
        cv::split(m, planes);
        // cv::split gives one plane per channel, so only as many slots are checked as the type has
        // channels.
        for (size_t k = 0; k < planes.size(); ++k) {
            double lo, hi;
            cv::Point minAt, maxAt;
            cv::minMaxLoc(planes[k], &lo, &hi, &minAt, &maxAt);  // first occurrences in raster order
            EXPECT_EQ(lo, e.min[k]) << type;
            EXPECT_EQ(hi, e.max[k]) << type;
            EXPECT_EQ(cv::Point(e.minX[k], e.minY[k]), minAt) << type;
            EXPECT_EQ(cv::Point(e.maxX[k], e.maxY[k]), maxAt) << type;
        }
    }
}

TEST(MinMax, IgnoringZeroPixelsSkipsWholeZeroPixelsOnly)
{
    // Pixel 0 is all zeros and is skipped. Pixel 1 has zeros in two channels but one non-zero
    // value, so the whole pixel counts, zeros included.
    cv::Mat m(1, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    m.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 7);
    m.at<cv::Vec3b>(0, 2) = cv::Vec3b(5, 6, 9);
    ImagePtr image = FromMat(m);
    Extremes e = Untouched();
    FindExtremes(*image, e, true);
    EXPECT_EQ(0, e.min[0]);
    EXPECT_EQ(1u, e.minX[0]);  // (0, 0, 7) takes part, its zeros included
    EXPECT_EQ(7, e.min[2]);
    EXPECT_EQ(9, e.max[2]);

    // The middle channel holds -0.0, which compares equal to 0, so every pixel counts as all
    // zeros. With ignoreZero every slot keeps its Untouched value; without it the maxima are 0.
    ImagePtr zeros = FromMat(cv::Mat(2, 2, CV_32FC3, cv::Scalar(0, -0.0, 0)));
    e = Untouched();
    FindExtremes(*zeros, e, true);
    EXPECT_EQ(-123, e.min[0]);
    EXPECT_EQ(99u, e.maxY[2]);
    e = Untouched();
    FindExtremes(*zeros, e, false);
    EXPECT_EQ(0, e.max[1]);
}

TEST(MinMax, NaNOnlyWinsWhenItComesFirst)
{
    // Every comparison with NaN is false, so a NaN after the first value never replaces the
    // running extreme. When NaN comes first it is never replaced either, as the two expectations
    // show.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat later = (cv::Mat_<float>(1, 3) << 2, nan, 1);
    ImagePtr image = FromMat(later);
    Extremes e = Untouched();
    FindExtremes(*image, e, false);
    EXPECT_EQ(1, e.min[0]);
    EXPECT_EQ(2, e.max[0]);

    cv::Mat first = (cv::Mat_<float>(1, 3) << nan, 2, 1);
    image = FromMat(first);
    e = Untouched();
    FindExtremes(*image, e, true);
    EXPECT_TRUE(std::isnan(e.min[0]));
    EXPECT_TRUE(std::isnan(e.max[0]));
}

}  // namespace
