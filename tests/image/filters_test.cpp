/*
 * Tests the image filters against OpenCV or direct computation. It covers Gaussian smoothing with
 * replicated borders, the Gaussian self quotient, and a forward FFT checked against a brute-force
 * DFT. It also covers multiplication by an 8-bit mask, RGB to HSL conversion checked against
 * worked values and Python's colorsys, and grey conversion that follows the image's channel-order
 * text. A destination may start empty or be the source itself. Contract breaches are death tests
 * that exit with code 1 after one line of text.
 */
#include "image/ImageFilters.h"

#include "image_test_util.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace {

TEST(Filters, GaussianKernelSizeFollowsSigmaAndFormat)
{
    cv::RNG rng(51);
    cv::Mat bytes = RandomMat(20, 23, CV_8UC1, rng);
    cv::Mat floats = RandomMat(20, 23, CV_32FC1, rng, 0, 1);
    ImagePtr destination = NewImage();

    ImagePtr source = FromMat(bytes);
    // A kernel of size 1 leaves the bytes unchanged.
    Gaussian(*destination, *source, 0.05);  // kernel size 1
    EXPECT_TRUE(SameMat(bytes, AsMat(*destination)));

    cv::Mat expected;
    // The expected kernel sizes fit round(2kσ + 1) with k = 3 for 8U and k = 4 for 32F: σ = 1
    // gives 7 and 9, and σ = 0.05 gives round(1.3) = 1.
    Gaussian(*destination, *source, 1.0);
    cv::GaussianBlur(bytes, expected, cv::Size(7, 7), 1.0, 1.0, cv::BORDER_REPLICATE);
    EXPECT_TRUE(SameMat(expected, AsMat(*destination)));

    source = FromMat(floats);
    Gaussian(*destination, *source, 1.0);
    cv::GaussianBlur(floats, expected, cv::Size(9, 9), 1.0, 1.0, cv::BORDER_REPLICATE);
    cv::Mat diff;
    cv::absdiff(expected, AsMat(*destination), diff);
    double worst;
    cv::minMaxLoc(diff, nullptr, &worst);
    // Float results are compared with a tolerance of 1e-6; 8U results must match exactly.
    EXPECT_LT(worst, 1e-6);

    // Smoothing in place must give the same result as into a separate image.
    Gaussian(*source, *source, 1.0);  // in place
    cv::absdiff(expected, AsMat(*source), diff);
    cv::minMaxLoc(diff, nullptr, &worst);
    EXPECT_LT(worst, 1e-6);
}

TEST(Filters, GaussianSelfQuotient)
{
    ImagePtr constant = FromMat(cv::Mat(9, 9, CV_8UC1, cv::Scalar(37)));
    ImagePtr destination = NewImage();
    // A constant image divided by its own smoothed copy gives exactly 1 everywhere, and the output
    // is 64F although the source is 8U.
    GaussianSelfQuotient(*destination, *constant, 2.0);
    EXPECT_EQ(Image::FORMAT_64F, destination->getFormat());
    cv::Mat out = AsMat(*destination);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_DOUBLE_EQ(1.0, out.at<double>(y, x));

    ImagePtr zeros = FromMat(cv::Mat(5, 5, CV_32FC1, cv::Scalar(0)));
    // An all-zero image yields all zeros rather than NaN; countNonZero would count NaN, since NaN
    // is not equal to 0.
    GaussianSelfQuotient(*zeros, *zeros, 1.0);  // into itself
    EXPECT_EQ(0, cv::countNonZero(AsMat(*zeros)));

    cv::Mat spot(7, 7, CV_32FC1, cv::Scalar(0));
    spot.at<float>(0, 0) = 5;  // far from it the smoothed value is 0: the quotient stays finite
    ImagePtr source = FromMat(spot);
    GaussianSelfQuotient(*destination, *source, 0.3);
    EXPECT_TRUE(std::isfinite(AsMat(*destination).at<double>(0, 0)));
    EXPECT_EQ(0.0, AsMat(*destination).at<double>(6, 6));
}

// The DFT of a complex image straight from its definition.
cv::Mat DirectDFT(const cv::Mat& m)
{
    // Each output element is the sum over all pixels of p·e^(−2πi(ux/W + vy/H)) with no scaling,
    // so it costs (W·H)² complex products and is kept to tiny sizes.
    cv::Mat out(m.size(), CV_64FC2);
    const double pi = 3.14159265358979323846;
    for (int v = 0; v < m.rows; ++v)
        for (int u = 0; u < m.cols; ++u) {
            std::complex<double> sum = 0;
            for (int y = 0; y < m.rows; ++y)
                for (int x = 0; x < m.cols; ++x) {
                    const cv::Vec2d p = m.at<cv::Vec2d>(y, x);
                    sum += std::complex<double>(p[0], p[1]) *
                           std::polar(1.0, -2 * pi * (double(u) * x / m.cols + double(v) * y / m.rows));
                }
            out.at<cv::Vec2d>(v, u) = cv::Vec2d(sum.real(), sum.imag());
        }
    return out;
}

TEST(Filters, FFTAgreesWithADirectTransform)
{
    cv::RNG rng(52);
    // 6 x 5 and 7 x 1 are not powers of two, and 7 x 1 is a single row.
    for (cv::Size size : {cv::Size(6, 5), cv::Size(8, 8), cv::Size(7, 1)}) {
        cv::Mat m = RandomMat(size.height, size.width, CV_64FC2, rng, -3, 3);
        ImagePtr source = FromMat(m);
        ImagePtr destination = NewImage();
        FFT(*destination, *source);
        cv::Mat diff;
        cv::absdiff(DirectDFT(m), AsMat(*destination), diff);
        double worst;
        // reshape(1) turns each complex element into two real ones, so the largest real or
        // imaginary error is taken.
        cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
        EXPECT_LT(worst, 1e-9) << size;

        // Single precision, imaginary part 0, as the evaluators pass it.
        cv::Mat real = RandomMat(size.height, size.width, CV_64FC1, rng, 0, 1);
        cv::Mat planes[] = {real, cv::Mat::zeros(real.size(), CV_64FC1)};
        cv::Mat complex64;
        cv::merge(planes, 2, complex64);
        cv::Mat complex32;
        complex64.convertTo(complex32, CV_32FC2);
        source = FromMat(complex32);
        FFT(*destination, *source);
        cv::Mat out;
        AsMat(*destination).convertTo(out, CV_64FC2);
        cv::absdiff(DirectDFT(complex64), out, diff);
        cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
        // The 32F input loses precision, so the tolerance widens from 1e-9 to 1e-4.
        EXPECT_LT(worst, 1e-4) << size;
    }

    ImagePtr constant = FromMat(cv::Mat(4, 6, CV_32FC2, cv::Scalar(2.5, 0)));
    FFT(*constant, *constant);  // in place
    cv::Mat out = AsMat(*constant);
    // 24 pixels of 2.5 give a DC term of 60 and zero elsewhere, which shows the transform is not
    // scaled.
    EXPECT_FLOAT_EQ(2.5f * 24, out.at<cv::Vec2f>(0, 0)[0]);
    out.at<cv::Vec2f>(0, 0) = cv::Vec2f(0, 0);
    EXPECT_EQ(0, cv::countNonZero(out.reshape(1)));

    ImagePtr bytes = NewImage(2, 2, Image::FORMAT_8U, 1);
    // 8U input is refused.
    EXPECT_EXIT(FFT(*constant, *bytes), ::testing::ExitedWithCode(1), "^FFT - Image format must be 32F or 64F\n$");
}

TEST(Filters, MultiplyWithAnEightBitMask)
{
    // Each expected value fits value·mask/255: 200·128/255 ≈ 100.4 gives 100, 65535·254/255 =
    // 257·254 = 65278, and 3·85/255 = 1.
    const struct {
        int type;
        double value;
        int mask;
        double expected;
    } cases[] = {{CV_8UC1, 200, 128, 100},
                 {CV_16SC1, -200, 128, -100},
                 {CV_32FC1, 1.0, 255, 1.0},
                 {CV_16UC1, 65535, 254, 65278},
                 {CV_32SC1, -8421504, 255, -8421504},
                 {CV_64FC1, 3.0, 85, 1.0},
                 {CV_8UC1, 77, 0, 0}};
    for (const auto& c : cases) {
        ImagePtr source = FromMat(cv::Mat(2, 3, c.type, cv::Scalar(c.value)));
        ImagePtr mask = FromMat(cv::Mat(2, 3, CV_8UC1, cv::Scalar(c.mask)));
        MultiplyImageWith8U(*source, *source, *mask);  // into the first source
        cv::Mat out;
        AsMat(*source).convertTo(out, CV_64F);
        EXPECT_EQ(c.expected, out.at<double>(1, 2)) << c.type;
    }
    // Each channel uses the same channel of the mask; a destination that is the mask works.
    ImagePtr colour = FromMat(cv::Mat(1, 2, CV_8UC3, cv::Scalar(100, 100, 100)));
    ImagePtr mask = FromMat(cv::Mat(1, 2, CV_8UC3, cv::Scalar(255, 0, 51)));
    // The destination is the mask itself: 100·255/255 = 100, 100·0 = 0, and 100·51/255 = 20.
    MultiplyImageWith8U(*mask, *colour, *mask);
    EXPECT_EQ(cv::Vec3b(100, 0, 20), AsMat(*mask).at<cv::Vec3b>(0, 1));

    ImagePtr grey = NewImage(2, 1, Image::FORMAT_8U, 1);
    ImagePtr wrongFormat = NewImage(2, 1, Image::FORMAT_16U, 3);
    ImagePtr smaller = NewImage(1, 1, Image::FORMAT_8U, 3);
    // The mask must be 8U and match src1 in channel count and size.
    EXPECT_EXIT(MultiplyImageWith8U(*grey, *colour, *wrongFormat), ::testing::ExitedWithCode(1),
                "^MultiplyImageWith8U - src2 must have the FORMAT_8U format\n$");
    EXPECT_EXIT(MultiplyImageWith8U(*grey, *colour, *grey), ::testing::ExitedWithCode(1),
                "^MultiplyImageWith8U - src1 and src2 must have the same number of channels\n$");
    EXPECT_EXIT(MultiplyImageWith8U(*grey, *colour, *smaller), ::testing::ExitedWithCode(1),
                "^MultiplyImageWith8U - src1 and src2 must have the same size\n$");
}

TEST(Filters, HSLExamples)
{
    double h, s, l;
    // For a grey colour saturation is 0 and the hue returned is the offset itself, −0.4.
    RGB2HSL(90, 90, 90, &h, &s, &l, -0.4);
    EXPECT_EQ(0.0, s);
    EXPECT_DOUBLE_EQ(90 / 255.0, l);
    EXPECT_EQ(-0.4, h);
    RGB2HSL(255, 0, 0, &h, &s, &l, 0);
    EXPECT_EQ(0.0, h);
    EXPECT_EQ(1.0, s);
    EXPECT_EQ(0.5, l);
    RGB2HSL(0, 255, 0, &h, &s, &l, 0);
    EXPECT_DOUBLE_EQ(1.0 / 3, h);
    RGB2HSL(0, 0, 255, &h, &s, &l, 0);
    EXPECT_DOUBLE_EQ(2.0 / 3, h);
    // Red with offset −0.25 gives 0.75.
    RGB2HSL(255, 0, 0, &h, &s, &l, -0.25);
    EXPECT_DOUBLE_EQ(0.75, h);
    RGB2HSL(255, 0, 128, &h, &s, &l, 0);
    EXPECT_NEAR(0.9163, h, 1e-4);
    // With offset −1 the hue is 0.9163 − 1 = −0.0837.
    RGB2HSL(255, 0, 128, &h, &s, &l, -1);
    EXPECT_NEAR(-0.0837, h, 1e-4);
}

TEST(Filters, HSLAgreesWithPythonColorsys)
{
    cv::RNG rng(53);
    cv::Mat colours = RandomMat(16, 16, CV_8UC3, rng);
    colours.at<cv::Vec3b>(0, 0) = cv::Vec3b(7, 7, 7);
    colours.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 255, 0);
    ImagePtr source = FromMat(colours);
    ImagePtr destination = NewImage();
    RGB2HSL(*destination, *source, 0);
    ASSERT_EQ(Image::FORMAT_64F, destination->getFormat());

    // colorsys returns (h, l, s); a hue of exactly 1 is the same colour as 0.
    std::ostringstream script;
    // A shell command runs /usr/bin/python3 on a here-document with one "r g b" line per pixel and
    // prints h, s, l to 17 significant digits, reordered from colorsys's h, l, s.
    script << "/usr/bin/python3 -c 'import colorsys,sys\n"
              "for line in sys.stdin:\n"
              "    r,g,b=(int(v)/255.0 for v in line.split())\n"
              "    h,l,s=colorsys.rgb_to_hls(r,g,b)\n"
              "    print(\"%.17g %.17g %.17g\"%(h,s,l))' <<'EOF'\n";
    for (int i = 0; i < 256; ++i) {
        const cv::Vec3b p = colours.at<cv::Vec3b>(i / 16, i % 16);
        script << int(p[0]) << ' ' << int(p[1]) << ' ' << int(p[2]) << '\n';
    }
    script << "EOF\n";
    FILE* pipe = popen(script.str().c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    cv::Mat out = AsMat(*destination);
    int checked = 0;
    double h, s, l;
    // Reading stops at 256 lines, and fewer parsed lines fail the count check below.
    while (std::fscanf(pipe, "%lf %lf %lf", &h, &s, &l) == 3 && checked < 256) {
        const cv::Vec3d ours = out.at<cv::Vec3d>(checked / 16, checked % 16);
        double hueDiff = std::fabs(ours[0] - h);
        // Hue distance is taken around the circle, so 0.999999999999 and 0 count as equal.
        hueDiff = std::min(hueDiff, 1 - hueDiff);
        EXPECT_LT(hueDiff, 1e-9) << checked;
        EXPECT_NEAR(s, ours[1], 1e-9) << checked;
        EXPECT_NEAR(l, ours[2], 1e-12) << checked;
        ++checked;
    }
    pclose(pipe);
    EXPECT_EQ(256, checked);

    ImagePtr grey = NewImage(2, 2, Image::FORMAT_8U, 1);
    EXPECT_EXIT(RGB2HSL(*destination, *grey, 0), ::testing::ExitedWithCode(1), "^RGB2HSL - invalid source image\n$");
    // An offset of 1.5 is refused.
    EXPECT_EXIT(RGB2HSL(*destination, *source, 1.5), ::testing::ExitedWithCode(1),
                "^RGB2HSL - invalid hue_offset parameter\n$");
    // Converting into itself leaves a 64F image.
    RGB2HSL(*source, *source, 0);  // into itself
    EXPECT_EQ(Image::FORMAT_64F, source->getFormat());
}

TEST(Filters, GreyFollowsTheChannelOrder)
{
    ImagePtr colour = NewImage(2, 1, Image::FORMAT_8U, 3);
    AsMat(*colour).at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 0, 0);
    AsMat(*colour).at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 255, 255);
    ImagePtr grey = NewImage();
    Colour2Grey(*grey, *colour);
    // With the channel text NewImage left, channel 0 is weighted as red: (4899·255 + 8192) >> 14 =
    // 76.
    EXPECT_EQ(76, AsMat(*grey).at<unsigned char>(0, 0));
    EXPECT_EQ(255, AsMat(*grey).at<unsigned char>(0, 1));
    std::memcpy(colour->getIplImage()->channelSeq, "BGR", 4);
    Colour2Grey(*grey, *colour);
    // Marked BGR, channel 0 is weighted as blue: (1868·255 + 8192) >> 14 = 29.
    EXPECT_EQ(29, AsMat(*grey).at<unsigned char>(0, 0));
    Colour2Grey(*colour, *colour);  // into itself, still read as BGR
    EXPECT_EQ(29, AsMat(*colour).at<unsigned char>(0, 0));

    cv::RNG rng(54);
    cv::Mat m = RandomMat(9, 13, CV_8UC3, rng);
    ImagePtr source = FromMat(m);
    Colour2Grey(*grey, *source);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 13; ++x) {
            const cv::Vec3b p = m.at<cv::Vec3b>(y, x);
            // The weights sum to 16384 = 2^14 and adding 8192 rounds to nearest, so white gives
            // exactly 255.
            EXPECT_EQ((4899 * p[0] + 9617 * p[1] + 1868 * p[2] + 8192) >> 14, AsMat(*grey).at<unsigned char>(y, x));
        }

    // Channel text that names neither order is refused.
    std::memcpy(source->getIplImage()->channelSeq, "XYZ", 4);
    EXPECT_EXIT(Colour2Grey(*grey, *source), ::testing::ExitedWithCode(1), "^Colour2Grey - invalid source image\n$");
    ImagePtr empty = NewImage();
    EXPECT_EXIT(Colour2Grey(*grey, *empty), ::testing::ExitedWithCode(1),
                "^Colour2Grey - Invalid source image provided\n$");
    // Gaussian takes one channel only, and GaussianSelfQuotient refuses a 64F source.
    EXPECT_EXIT(Gaussian(*grey, *source, 1), ::testing::ExitedWithCode(1),
                "^Gaussian - Single channel image required\n$");
    ImagePtr doubles = NewImage(3, 3, Image::FORMAT_64F, 1);
    EXPECT_EXIT(GaussianSelfQuotient(*grey, *doubles, 1), ::testing::ExitedWithCode(1),
                "^GaussianSelfQuotient - image format must be 8U or 32F\n$");
}

}  // namespace
