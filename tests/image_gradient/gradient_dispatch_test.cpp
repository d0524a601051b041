// The image-level gradient operations: checks, format dispatch, strides,
// histograms of image regions and the quantised orientation image.

#include "image/ImageGradient.h"

#include "image/gradient/GradientKernels.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace {

// Lets unique_ptr release an Image through its destroy() method instead of delete; every image in
// these tests comes from Image::create() and is held by this deleter.
struct ImageDeleter {
    void operator()(Image* image) const { image->destroy(); }
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;

// Creates an empty Image, then gives it the requested width, height, format and channel count
// through recreate(), returning sole ownership to the caller.
ImagePtr NewImage(unsigned width, unsigned height, Image::Format format, unsigned channels)
{
    ImagePtr image(Image::create());
    image->recreate(width, height, format, channels);
    return image;
}

// cv::cvarrToMat without copyData shares the pixel buffer, so writing through the returned Mat
// (assigning a Scalar, or a convertTo into a Mat of the same size and type) fills the Image
// itself.
cv::Mat AsMat(Image& image) { return cv::cvarrToMat(image.getIplImage()); }

// The six formats the dispatch test crosses with each other, giving 36 source and destination
// pairs.
const Image::Format kFormats[] = {Image::FORMAT_8U,  Image::FORMAT_16S, Image::FORMAT_16U,
                                  Image::FORMAT_32S, Image::FORMAT_32F, Image::FORMAT_64F};

// What each destination format stores for an integer value g.
double Stored(Image::Format f, int g)
{
    // The test expects 8-bit and 16-bit unsigned destinations to keep only the low bits of a
    // whole-number result, e.g. g = -6 is stored as 250 in 8U and 65530 in 16U; every other format
    // keeps g as it is.
    switch (f) {
    case Image::FORMAT_8U: return g & 0xFF;
    case Image::FORMAT_16U: return g & 0xFFFF;
    default: return g;
    }
}

// Every pair of formats, odd widths (padded strides), against OpenCV's Sobel.
TEST(GradientDispatch, EveryFormatPairWithPaddedRows)
{
    // A fixed seed makes the random image, and so any failure, reproducible.
    cv::RNG rng(5);
    // 13 columns is an odd width, so the rows of the narrow formats do not fill their strides
    // exactly.
    cv::Mat base(9, 13, CV_32S);
    // Integer values from 0 to 25; after the multiplication they span 0 to 100, which fits every
    // source format including 8U.
    rng.fill(base, cv::RNG::UNIFORM, 0, 26);
    base *= 4;  // multiples of 4: every Sobel component is a whole number
    cv::Mat base64, sums;
    base.convertTo(base64, CV_64F);
    // The reference is computed once in double on the base image; only its inner pixels are
    // compared, so OpenCV's border handling does not matter.
    cv::Sobel(base64, sums, CV_64F, 1, 0, 3);
    for (Image::Format sf : kFormats)
        for (Image::Format df : kFormats) {
            // Names the failing pair by the numeric values of its two formats.
            SCOPED_TRACE(std::to_string(sf) + " -> " + std::to_string(df));
            ImagePtr src = NewImage(13, 9, sf, 1);
            // The target type equals the Mat's own type, so convertTo writes into the shared
            // buffer instead of reallocating.
            base.convertTo(AsMat(*src), AsMat(*src).type());
            ImagePtr dst = NewImage(13, 9, df, 1);
            // Horizontal component with no scale and no offset, both passed as null.
            Gradient(*dst, *src, sobel, GRADIENT_HORIZONTAL, nullptr, nullptr, 0);
            cv::Mat got;
            AsMat(*dst).convertTo(got, CV_64F);
            int bad = 0;
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 13; ++x) {
                    // Border pixels lack a full 3x3 neighbourhood and are expected to be written
                    // as 0.
                    const bool inner = x > 0 && y > 0 && x < 12 && y < 8;
                    // The expected value is OpenCV's Sobel sum divided by 4, wrapped as the
                    // destination stores it: a sum of -24 gives -6, stored as 250 in 8U.
                    const double want = inner ? Stored(df, static_cast<int>(sums.at<double>(y, x)) / 4) : 0.0;
                    if (got.at<double>(y, x) != want) ++bad;
                }
            // Mismatches are counted rather than asserted per pixel, so a broken pair reports a
            // single number.
            EXPECT_EQ(bad, 0);
        }
}

TEST(GradientDispatch, EightBitDestinationUsesTheMagnitudeFactor)
{
    // A 3x3 image that is zero except for 20 at row 1, column 2, to the right of the centre.
    ImagePtr src = NewImage(3, 3, Image::FORMAT_8U, 1);
    AsMat(*src) = cv::Scalar(0);
    AsMat(*src).at<unsigned char>(1, 2) = 20;
    ImagePtr d8 = NewImage(3, 3, Image::FORMAT_8U, 1), d64 = NewImage(3, 3, Image::FORMAT_64F, 1);
    // Central differences give gx = 20 - 0 and gy = 0 at the centre; the double destination keeps
    // 20, while 8U stores floor(sqrt(0.05 * 400)) = floor(4.47) = 4.
    Gradient(*d8, *src, simple, GRADIENT_MAGNITUDE, nullptr, nullptr, 0);
    Gradient(*d64, *src, simple, GRADIENT_MAGNITUDE, nullptr, nullptr, 0);
    EXPECT_EQ(AsMat(*d8).at<unsigned char>(1, 1), 4);
    EXPECT_EQ(AsMat(*d64).at<double>(1, 1), 20.0);
}

TEST(GradientDispatch, UncomputedTypesAreReportedAndWriteNothing)
{
    // A constant source and a destination prefilled with -3, so any write by a refused call shows
    // up.
    ImagePtr src = NewImage(4, 4, Image::FORMAT_8U, 1);
    AsMat(*src) = cv::Scalar(9);
    ImagePtr dst = NewImage(4, 4, Image::FORMAT_16S, 1);
    AsMat(*dst) = cv::Scalar(-3);
    // Gradient refuses these type values with std::invalid_argument; the loop also records a
    // failure if any of them is accepted.
    for (int t : {2, 3, 7, 8, -1}) {
        try {
            Gradient(*dst, *src, static_cast<GradientType>(t), GRADIENT_MAGNITUDE, nullptr, nullptr, 0);
            ADD_FAILURE() << "type " << t << " accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "Invalid Gradient Type");
        }
    }
    // Every destination pixel must still hold -3 after all five refusals.
    EXPECT_EQ(cv::countNonZero(AsMat(*dst) != -3), 0);
}

TEST(GradientDispatch, FormatOutsideTheSixLeavesTheDestinationUntouched)
{
    // IPL_DEPTH_8S is not one of the six supported formats.
    IplImage* signed8 = cvCreateImage(cvSize(4, 4), IPL_DEPTH_8S, 1);
    cvSet(signed8, cvScalar(5));
    ImagePtr src(Image::create());
    src->create_from_iplImage(signed8);
    cvReleaseImage(&signed8);
    ImagePtr dst = NewImage(4, 4, Image::FORMAT_32F, 1);
    AsMat(*dst) = cv::Scalar(2.5);
    // The test expects no exception here, and no write: every destination pixel keeps 2.5.
    Gradient(*dst, *src, sobel, GRADIENT_PHASE, nullptr, nullptr, 0);
    EXPECT_EQ(cv::countNonZero(AsMat(*dst) != 2.5), 0);
}

// EXPECT_EXIT runs each call in a child process and requires exit code 1, with stderr matching the
// given regular expression.
TEST(GradientDispatchDeathTest, CallerContractsEndTheProcess)
{
    // Created but never given a size or format, so it has no pixels.
    ImagePtr empty(Image::create());
    ImagePtr one = NewImage(4, 4, Image::FORMAT_8U, 1);
    ImagePtr wide = NewImage(5, 4, Image::FORMAT_8U, 1);
    ImagePtr tall = NewImage(4, 5, Image::FORMAT_8U, 1);
    ImagePtr two = NewImage(4, 4, Image::FORMAT_8U, 2);
    const auto exit1 = ::testing::ExitedWithCode(1);
    EXPECT_EXIT(Gradient(*one, *empty, simple, GRADIENT_HORIZONTAL, nullptr, nullptr, 0), exit1,
                "Gradient - Invalid source image provided");
    EXPECT_EXIT(Gradient(*empty, *one, simple, GRADIENT_HORIZONTAL, nullptr, nullptr, 0), exit1,
                "Gradient - Invalid destination image provided");
    EXPECT_EXIT(Gradient(*wide, *one, simple, GRADIENT_HORIZONTAL, nullptr, nullptr, 0), exit1,
                "Gradient - Invalid size");
    EXPECT_EXIT(Gradient(*tall, *one, simple, GRADIENT_HORIZONTAL, nullptr, nullptr, 0), exit1,
                "Gradient - Invalid size");
    EXPECT_EXIT(Gradient(*one, *two, simple, GRADIENT_HORIZONTAL, nullptr, nullptr, 0), exit1,
                "Gradient - Single channel image required");
    EXPECT_EXIT(CreateGradientPhaseQuantizedImage(*one, *empty, 8, sobel, false), exit1,
                "CreateGradientPhaseQuantizedImage - Invalid source image provided");
    // A two-channel source is reported with Gradient's own message, not one naming the
    // quantised-image function.
    EXPECT_EXIT(CreateGradientPhaseQuantizedImage(*one, *two, 8, sobel, false), exit1,
                "Gradient - Single channel image required");
    // Only the pointer is checked; each call exits before anything could be written to it.
    double h[8];
    EXPECT_EXIT(GradientHistogram(h, 8, *empty, 1, 1, 1, 1, true, sobel, NO_NORMALIZATION, 0), exit1,
                "GradientHistogram - Invalid source image provided");
    EXPECT_EXIT(GradientHistogram(nullptr, 8, *one, 1, 1, 1, 1, true, sobel, NO_NORMALIZATION, 0), exit1,
                "GradientHistogram - Invalid output buffer provided");
    EXPECT_EXIT(GradientHistogram(h, 8, *two, 1, 1, 1, 1, true, sobel, NO_NORMALIZATION, 0), exit1,
                "GradientHistogram - Single channel image required");
}

// --- GradientHistogram --------------------------------------------------------

template <class E> std::string Refusal(std::function<void()> const& call)
{
    // Returns what() of an exception of type E, or "accepted" if the call returns normally;
    // exceptions of other types propagate to the test.
    try {
        call();
    } catch (E const& e) {
        return e.what();
    }
    return "accepted";
}

TEST(GradientHistogramDispatch, BinOffsetMustLieStrictlyInsideTheBinCount)
{
    // The histogram rejects offsets outside -bins < offset < bins.
    ImagePtr img = NewImage(6, 6, Image::FORMAT_8U, 1);
    AsMat(*img) = cv::Scalar(1);
    std::vector<double> h(8, -1.0);
    const std::string msg = "GradientHistogram -  (-resultsize) < bin_offset < resultsize";
    auto call = [&](unsigned bins, double offset) {
        return Refusal<std::invalid_argument>(
            [&] { GradientHistogram(h.data(), bins, *img, 1, 1, 4, 4, false, simple, NO_NORMALIZATION, offset); });
    };
    // With 0 bins no offset can satisfy the bound; NaN fails both comparisons and is refused as
    // well.
    EXPECT_EQ(call(0, 0.0), msg);
    EXPECT_EQ(call(8, 8.0), msg);
    EXPECT_EQ(call(8, -8.0), msg);
    EXPECT_EQ(call(8, std::nan("")), msg);
    // The refused calls wrote nothing: the -1 markers are intact.
    EXPECT_EQ(h, std::vector<double>(8, -1.0));
    EXPECT_EQ(call(8, 7.999), "accepted");
    EXPECT_EQ(call(8, -7.999), "accepted");
}

TEST(GradientHistogramDispatch, RegionKeepsTheBorderOfItsGradientType)
{
    // A 10 x 8 16-bit image, so columns 0..9 and rows 0..7.
    ImagePtr img = NewImage(10, 8, Image::FORMAT_16U, 1);
    AsMat(*img) = cv::Scalar(1);
    std::vector<double> h(8);
    auto call = [&](int x, int y, int w, int hh, int type) {
        // Any std::exception is turned into its message, so the ROI check and the gradient-mode
        // check can be compared against each other.
        try {
            GradientHistogram(h.data(), 8, *img, x, y, w, hh, false, static_cast<GradientType>(type),
                              NORMALIZATION_HISTOGRAM, 0);
        } catch (std::exception const& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    const std::string roi = "GradientHistogram - Invalid ROI provided";
    // For all eight type values, a region that touches column 0 or row 0 is refused, because each
    // kernel needs a neighbour on every side.
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(call(0, 1, 2, 2, t), roi) << t;
        EXPECT_EQ(call(2, 0, 2, 2, t), roi) << t;
    }
    // From x = 1, a width of 8 ends at column 8 and leaves column 9 as the border; a width of 9
    // reaches the last column and is refused.
    EXPECT_EQ(call(1, 1, 8, 6, simple), "accepted");
    EXPECT_EQ(call(1, 1, 9, 6, simple), roi);
    // From y = 1, a height of 7 reaches the last row, 7, and is refused for Sobel.
    EXPECT_EQ(call(1, 1, 8, 7, sobel), roi);
    // At (1, 1) this type is refused even with a 2 x 2 region; at (2, 2) it passes the region
    // check and fails at the mode dispatch instead.
    EXPECT_EQ(call(1, 1, 2, 2, simple_045_second), roi);
    EXPECT_EQ(call(2, 2, 2, 2, simple_045_second), "Invalid Gradient Mode");
    // A width of 2^31 - 1 is refused by the region check as well.
    EXPECT_EQ(call(1, 1, 2147483647, 2, simple), roi);
    // A region of width or height 0 gives zeros whatever the normalisation.
    for (auto norm : {NO_NORMALIZATION, NORMALIZATION_HISTOGRAM, NORMALIZATION_AREA}) {
        h.assign(8, 5.0);
        GradientHistogram(h.data(), 8, *img, 3, 3, 0, 2, true, sobel, norm, 0);
        EXPECT_EQ(h, std::vector<double>(8, 0.0));
    }
}

TEST(GradientHistogramDispatch, StrideIsConvertedToElements)
{
    // A 16-bit image 320 pixels wide has rows 640 bytes apart: 320 elements.
    ImagePtr img = NewImage(320, 4, Image::FORMAT_16U, 1);
    // 320 pixels of 2 bytes make 640 bytes, with no padding.
    ASSERT_EQ(img->getStride(), 640u);
    cv::Mat m = AsMat(*img);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 320; ++x) m.at<unsigned short>(y, x) = static_cast<unsigned short>(x * 3 + y * 1000);
    std::vector<double> h(8);
    // The region covers columns 100..104 and rows 1..2, which is 10 pixels, each counting one
    // vote. With bins 8 and offset -0.5, the angle near -pi/2 gives a bin position of 0.5 - 1.998
    // = -1.498; this truncates to -1, which wraps to 7.
    GradientHistogram(h.data(), 8, *img, 100, 1, 5, 2, false, simple, NO_NORMALIZATION, -0.5);
    // gx = 6, gy = -2000: every pixel points down, into bin 7.
    EXPECT_EQ(h, (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 10}));
}

// Normalised histograms of regions of a real photograph sum to one.
TEST(GradientHistogramDispatch, NormalisedHistogramsOfAPhotographSumToOne)
{
    cv::Mat camera = cv::imread("/usr/lib/python3/dist-packages/skimage/data/camera.png", cv::IMREAD_GRAYSCALE);
    // The test stops here if the sample image cannot be read.
    ASSERT_FALSE(camera.empty());
    ImagePtr img(Image::create());
    img->create_from_Mat(camera);
    // A 32-bit float copy of the same photograph, so both integer and floating dispatch are
    // covered.
    ImagePtr asFloat = NewImage(camera.cols, camera.rows, Image::FORMAT_32F, 1);
    camera.convertTo(AsMat(*asFloat), CV_32F);
    for (Image* source : {img.get(), asFloat.get()})
        for (int y = 1; y + 15 < camera.rows; y += 97)
            for (int x = 1; x + 15 < camera.cols; x += 83)
                for (bool magnitude : {false, true})
                    for (GradientType t : {simple, sobel}) {
                        std::vector<double> h(8);
                        GradientHistogram(h.data(), 8, *source, x, y, 15, 15, magnitude, t, NORMALIZATION_HISTOGRAM,
                                          -0.5);
                        const double sum = std::accumulate(h.begin(), h.end(), 0.0);
                        // A sum of zero only occurs when no pixel in the region votes; any other
                        // normalised histogram must sum to 1 within 1e-12.
                        if (sum != 0.0) { EXPECT_NEAR(sum, 1.0, 1e-12) << x << "," << y; }
                    }
}

// --- CreateGradientPhaseQuantizedImage ------------------------------------------

TEST(GradientQuantizedImage, RampAndConstantImages)
{
    // A horizontal ramp, 10x: every inner pixel has gx > 0 and gy = 0, a phase of 0.
    ImagePtr ramp = NewImage(7, 5, Image::FORMAT_8U, 1);
    cv::Mat r = AsMat(*ramp);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) r.at<unsigned char>(y, x) = static_cast<unsigned char>(10 * x);
    // This 2 x 2 64F destination is given the source's width and the 8-bit, two-channel format by
    // the call.
    ImagePtr dst = NewImage(2, 2, Image::FORMAT_64F, 1);  // reshaped by the call
    for (bool flag : {false, true})
        for (GradientType t : {simple, sobel}) {
            CreateGradientPhaseQuantizedImage(*dst, *ramp, 8, t, flag);
            ASSERT_EQ(dst->getFormat(), Image::FORMAT_8U);
            ASSERT_EQ(dst->getChannelCount(), 2u);
            ASSERT_EQ(dst->getWidth(), 7u);
            cv::Mat d = AsMat(*dst);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 7; ++x) {
                    const bool inner = x > 0 && y > 0 && x < 6 && y < 4;
                    // Inner pixels hold level 0 in the first channel and 1 in the second, for both
                    // gradient types and both flag values; border pixels hold (0, 0).
                    EXPECT_EQ(d.at<cv::Vec2b>(y, x), inner ? cv::Vec2b(0, 1) : cv::Vec2b(0, 0));
                }
        }
    ImagePtr flat = NewImage(5, 5, Image::FORMAT_32F, 1);
    AsMat(*flat) = cv::Scalar(3.5);
    CreateGradientPhaseQuantizedImage(*dst, *flat, 8, sobel, false);
    // countNonZero accepts only a single channel, so reshape(1) views both channels of the flat
    // result as one; a constant image gives zero everywhere.
    EXPECT_EQ(cv::countNonZero(AsMat(*dst).reshape(1)), 0);
}

TEST(GradientQuantizedImage, DestinationMayBeTheSource)
{
    ImagePtr img = NewImage(5, 4, Image::FORMAT_8U, 1);
    cv::Mat m = AsMat(*img);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) m.at<unsigned char>(y, x) = static_cast<unsigned char>(20 * y);
    // Source and destination are the same Image, which is turned in place into a two-channel
    // result.
    CreateGradientPhaseQuantizedImage(*img, *img, 8, simple, false);
    ASSERT_EQ(img->getChannelCount(), 2u);
    // Brighter below (-pi/2): level 7 of 8, flag 1.
    EXPECT_EQ(AsMat(*img).at<cv::Vec2b>(1, 2), cv::Vec2b(7, 1));
}

TEST(GradientQuantizedImage, ZeroLevelsAndUncomputedTypesAreRefused)
{
    ImagePtr src = NewImage(4, 4, Image::FORMAT_8U, 1);
    AsMat(*src) = cv::Scalar(1);
    ImagePtr dst = NewImage(3, 3, Image::FORMAT_16S, 1);
    // Zero levels and a type the quantiser does not compute are both refused with
    // std::invalid_argument.
    EXPECT_THROW(CreateGradientPhaseQuantizedImage(*dst, *src, 0, sobel, false), std::invalid_argument);
    EXPECT_THROW(CreateGradientPhaseQuantizedImage(*dst, *src, 8, simple_027, false), std::invalid_argument);
    // The refusals happen before the destination is reshaped, so it keeps its 16S format and its
    // width of 3.
    EXPECT_EQ(dst->getFormat(), Image::FORMAT_16S);  // not reshaped
    EXPECT_EQ(dst->getWidth(), 3u);
}

}  // namespace
