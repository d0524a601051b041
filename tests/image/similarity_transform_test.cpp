/*
 * Tests SimilarityTransform, which resamples a source image into a destination through a Matrix2D
 * or through a similarity solved from two point pairs. They also test the helpers it uses from
 * SimilarityTransformDetails: makeFilterBank builds a 16-phase tap table for each anti-aliasing
 * filter, applyFilterBank runs such tables with clamping and truncation, and FX_applyFilter forms
 * fixed-point weighted sums. Results are checked against hand-traced values and against OpenCV's
 * warpAffine, using the RandomMat, FromMat, AsMat, SameMat and NewImage helpers. Bad numbers are
 * expected to throw, while a bad image setup ends the process with exit code 1 and a message.
 */
#include "image/SimilarityTransform.h"

#include "core/Matrix2D.h"
#include "image/ImageFilters.h"
#include "image_test_util.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace {

using namespace ImageTemplates::SimilarityTransformDetails;

// Fills a Matrix2D field by field so that tests can write matrices inline; a and d sit on the
// diagonal and tx, ty are the translation, as kIdentity and the rotation below show.
Matrix2D Matrix(double a, double b, double c, double d, double tx, double ty)
{
    Matrix2D m;
    m.a = a;
    m.b = b;
    m.c = c;
    m.d = d;
    m.tx = tx;
    m.ty = ty;
    return m;
}

const Matrix2D kIdentity = Matrix(1, 0, 0, 1, 0, 0);

// The destination, 7 wide and 8 high, is larger than the 5 x 6 source and is prefilled with 9. The
// expected zeros outside the source therefore show those pixels are overwritten, not left alone.
TEST(SimilarityWarp, IdentityCopiesTheOverlapWithEveryFilter)
{
    cv::RNG rng(61);
    cv::Mat m = RandomMat(6, 5, CV_8UC3, rng);
    ImagePtr source = FromMat(m);
    for (AntiAliasingFilterType filter : {ANTI_ALIASING_NONE, ANTI_ALIASING_GAUSSIAN, ANTI_ALIASING_LANCZOS2}) {
        ImagePtr destination = NewImage(7, 8, Image::FORMAT_8U, 3);
        AsMat(*destination).setTo(cv::Scalar(9, 9, 9));
        // With the identity the scale is 1, so each filter, whatever its width, must reproduce the
        // source exactly.
        SimilarityTransform(*destination, *source, kIdentity, filter, 5.0);
        cv::Mat expected(8, 7, CV_8UC3, cv::Scalar(0, 0, 0));  // beyond the source: 0
        m.copyTo(expected(cv::Rect(0, 0, 5, 6)));
        EXPECT_TRUE(SameMat(expected, AsMat(*destination))) << filter;
    }
    // Sub-pixel offsets below 1/16 use phase 0: still an exact copy.
    ImagePtr destination = NewImage(5, 6, Image::FORMAT_8U, 3);
    // 0.05 and 0.06 both lie below 1/16 = 0.0625, so both axes fall in phase 0.
    SimilarityTransform(*destination, *source, Matrix(1, 0, 0, 1, 0.05, 0.06), ANTI_ALIASING_NONE, 1);
    EXPECT_TRUE(SameMat(m, AsMat(*destination)));
}

TEST(SimilarityWarp, HalfPixelShifts)
{
    cv::Mat m = (cv::Mat_<unsigned char>(1, 4) << 10, 21, 40, 255);
    ImagePtr source = FromMat(m);
    ImagePtr destination = NewImage(4, 1, Image::FORMAT_8U, 1);
    // Destination column x reads source x + 0.5: (10 + 21) / 2 = 15.5 gives 15, (40 + 255) / 2 =
    // 147.5 gives 147, and the last column gets 255 * 0.5 = 127.5, stored as 127.
    SimilarityTransform(*destination, *source, Matrix(1, 0, 0, 1, 0.5, 0), ANTI_ALIASING_NONE, 1);
    // Averages truncated; the last column keeps one tap of weight 0.5.
    EXPECT_TRUE(SameMat((cv::Mat_<unsigned char>(1, 4) << 15, 30, 147, 127), AsMat(*destination)));
    // -0.5 is -511/1024: floor column -1, phase 8, one tap inside.
    SimilarityTransform(*destination, *source, Matrix(1, 0, 0, 1, -0.5, 0), ANTI_ALIASING_NONE, 1);
    // Every output is the +0.5 result moved one column right; the first is 10 * 0.5 = 5 from its
    // lone inside tap.
    EXPECT_TRUE(SameMat((cv::Mat_<unsigned char>(1, 4) << 5, 15, 30, 147), AsMat(*destination)));
    // 99 * 1/16 + 100 * 15/16 = 99.94 is stored as 99.
    ImagePtr pair = FromMat((cv::Mat_<unsigned char>(1, 2) << 99, 100));
    ImagePtr one = NewImage(1, 1, Image::FORMAT_8U, 1);
    SimilarityTransform(*one, *pair, Matrix(1, 0, 0, 1, 15.0 / 16, 0), ANTI_ALIASING_NONE, 1);
    // Rounding would give 100, so this value pins truncation of the final sum.
    EXPECT_EQ(99, AsMat(*one).at<unsigned char>(0, 0));
}

TEST(SimilarityWarp, ScaleOneIgnoresTheFilter)
{
    cv::RNG rng(62);
    ImagePtr source = FromMat(RandomMat(9, 9, CV_8UC1, rng));
    const double c = std::cos(0.3), s = std::sin(0.3);
    // The rotation has a non-integer translation, so most samples fall on non-zero phases and the
    // two calls below really interpolate.
    const Matrix2D rotation = Matrix(c, -s, s, c, 2.3, -1.1);
    ImagePtr bilinear = NewImage(9, 9, Image::FORMAT_8U, 1);
    ImagePtr lanczos = NewImage(9, 9, Image::FORMAT_8U, 1);
    SimilarityTransform(*bilinear, *source, rotation, ANTI_ALIASING_NONE, 1.05);
    // The Lanczos call gets width 7.0 against 1.05 for the bilinear one, so equal outputs show
    // that neither the filter nor its width is used at unit scale.
    SimilarityTransform(*lanczos, *source, rotation, ANTI_ALIASING_LANCZOS2, 7.0);
    // s = sqrt(((c - s)^2 + (s + c)^2) / 2) = 1 up to rounding; both sample bilinearly
    // unless rounding lifts s above 1, which this rotation does not.
    EXPECT_TRUE(SameMat(AsMat(*bilinear), AsMat(*lanczos)));
}

TEST(SimilarityWarp, FilterBanksSumToOneWithTheExpectedTaps)
{
    // Each case gives the filter, its width, and the first and last tap offsets the bank must
    // report.
    const struct {
        AntiAliasingFilterType filter;
        double width;
        int first, last;
    } cases[] = {{ANTI_ALIASING_NONE, 0, 0, 1},        {ANTI_ALIASING_LANCZOS2, 2.1, -4, 5},
                 {ANTI_ALIASING_GAUSSIAN, 2.1, -3, 4}, {ANTI_ALIASING_GAUSSIAN, 1.3, -2, 3},
                 {ANTI_ALIASING_LANCZOS2, 3.7, -7, 8}, {static_cast<AntiAliasingFilterType>(9), 3, 0, 1}};
    for (const auto& c : cases) {
        const FilterBank bank = makeFilterBank(c.filter, c.width);
        EXPECT_EQ(c.first, bank.first) << c.filter << " " << c.width;
        EXPECT_EQ(c.last, bank.last) << c.filter << " " << c.width;
        // All 16 phase rows of every bank must sum to 1 within 1e-12, so filtering a flat area
        // leaves its level unchanged.
        for (int p = 0; p < 16; ++p) {
            const double* row = bank.row(p);
            EXPECT_NEAR(1.0, std::accumulate(row, row + bank.taps(), 0.0), 1e-12);
        }
    }
    const FilterBank bilinear = makeFilterBank(ANTI_ALIASING_NONE, 0);
    // Phase 1 is an offset of 1/16, giving weights 15/16 and 1/16. Both are exact binary
    // fractions, so exact equality is tested.
    EXPECT_EQ(0.9375, bilinear.row(1)[0]);
    EXPECT_EQ(0.0625, bilinear.row(1)[1]);
    // The Lanczos kernel peaks at the tap under the sample.
    const FilterBank lanczos = makeFilterBank(ANTI_ALIASING_LANCZOS2, 2.1);
    const double* phase0 = lanczos.row(0);
    // first is -4 for this bank, so index 4 of the row is offset 0, the tap under the sample.
    EXPECT_EQ(phase0 + 4, std::max_element(phase0, phase0 + lanczos.taps()));

    // Zero, negative, NaN, infinite, huge and tiny widths are all refused for the Gaussian,
    // although width 0 is accepted for the bilinear bank above.
    for (double bad : {0.0, -1.0, double(NAN), double(INFINITY), 1e9, 1e-9})
        EXPECT_THROW(makeFilterBank(ANTI_ALIASING_GAUSSIAN, bad), std::invalid_argument) << bad;
}

TEST(SimilarityWarp, ValuesAreClampedAndTruncated)
{
    // Banks whose rows give 800, -50, 99.99 and NaN.
    const unsigned char source[2] = {200, 50};
    // Prefilled with 7 so that a missed write would show.
    unsigned char out[1] = {7};
    // One source row: the vertical weight is the first of the row as well.
    const double w = std::sqrt(99.99 / 200);
    // high gives 200 * 2 = 400, times the vertical 2 = 800, clamped to 255. low gives 200 - 5 * 50
    // = -50, clamped to 0. NaN is expected to come out as 0.
    double high[2] = {2.0, 0.0}, low[2] = {1.0, -5.0}, frac[2] = {w, 0.0}, nan[2] = {NAN, 0.0};
    double scratch[2];
    for (const auto& c :
         {std::make_pair(high, 255), std::make_pair(low, 0), std::make_pair(frac, 99), std::make_pair(nan, 0)}) {
        const double* rows[16];
        // Every phase row points to the same weights, so the test does not depend on which phase
        // the call picks.
        for (auto& r : rows) r = c.first;
        applyFilterBank<unsigned char>(out, source, kIdentity, 1, 1, 4, 2, 1, 4, 1, 4, 0, 1, 0.0, 255.0, rows, scratch);
        EXPECT_EQ(c.second, out[0]);
    }
}

TEST(SimilarityWarp, OutsideSupportGivesZeroAndOtherFormatsAreLeftAlone)
{
    ImagePtr source = FromMat(cv::Mat(4, 4, CV_8UC3, cv::Scalar(50, 60, 70)));
    ImagePtr destination = NewImage(3, 3, Image::FORMAT_8U, 3);
    AsMat(*destination).setTo(cv::Scalar(1, 2, 3));
    // Scale 2 with tx = -100 sends every destination pixel far outside the 4 x 4 source, so the
    // prefilled 1, 2, 3 must all become 0.
    SimilarityTransform(*destination, *source, Matrix(2, 0, 0, 2, -100, 0), ANTI_ALIASING_LANCZOS2, 1.05);
    EXPECT_EQ(0, cv::countNonZero(AsMat(*destination).reshape(1)));

    ImagePtr words = NewImage(3, 3, Image::FORMAT_16U, 3);
    AsMat(*words).setTo(cv::Scalar(1, 2, 3));
    // A 16-bit destination with an 8-bit source is left untouched, so the prefilled values
    // survive.
    SimilarityTransform(*words, *source, kIdentity, ANTI_ALIASING_NONE, 1);
    EXPECT_EQ(cv::Vec3w(1, 2, 3), AsMat(*words).at<cv::Vec3w>(2, 2));
    ImagePtr floats = FromMat(cv::Mat(3, 3, CV_32FC3, cv::Scalar(1, 2, 3)));
    // The float source leaves the 8-bit destination as it was, still all zero from the first call.
    SimilarityTransform(*destination, *floats, kIdentity, ANTI_ALIASING_NONE, 1);
    EXPECT_EQ(0, cv::countNonZero(AsMat(*destination).reshape(1)));

    ImagePtr grey = NewImage(3, 3, Image::FORMAT_8U, 1);
    // A single-channel destination with a three-channel source exits with code 1 and exactly this
    // message.
    EXPECT_EXIT(SimilarityTransform(*grey, *source, kIdentity, ANTI_ALIASING_NONE, 1), ::testing::ExitedWithCode(1),
                "^SimilarityTransform - Number of channels must be equal\n$");
    // NewImage() with no arguments gives the invalid destination that the next call rejects.
    ImagePtr empty = NewImage();
    EXPECT_EXIT(SimilarityTransform(*empty, *source, kIdentity, ANTI_ALIASING_NONE, 1), ::testing::ExitedWithCode(1),
                "^SimilarityTransform - Invalid destination image provided\n$");
}

TEST(SimilarityWarp, BadPointsAndMatricesAreRefused)
{
    ImagePtr source = NewImage(8, 8, Image::FORMAT_8U, 1);
    ImagePtr destination = NewImage(4, 4, Image::FORMAT_8U, 1);
    const Point2D p1{1, 1}, p2{5, 5}, f1{1, 1}, f2{3, 1};
    // Returns the invalid_argument message, or "accepted" when nothing is thrown; the points go in
    // the order source, destination, source, destination.
    auto message = [&](Point2D a, Point2D b, Point2D c, Point2D d) -> std::string {
        try {
            SimilarityTransform(*destination, *source, a, b, c, d, ANTI_ALIASING_NONE, 1.05);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    // Equal second and fourth points give the "Source points" message; equal first and third
    // points, below, give the "Destination points" one.
    EXPECT_EQ("SimilarityTransform - Source points must be distinct", message(p1, f1, p2, f1));
    // 1 + 1e-200 rounds to exactly 1.0 in double, so this pair is identical, not merely close.
    EXPECT_EQ("SimilarityTransform - Source points must be distinct", message(p1, f1, p2, Point2D{1 + 1e-200, 1}));
    EXPECT_EQ("SimilarityTransform - Destination points must be distinct", message(p1, f1, p1, f2));
    EXPECT_EQ("accepted", message(p1, f1, p2, f2));

    // NaN, infinite translation, a translation of 3e6 and a scale of 1e6 are each refused.
    for (const Matrix2D& bad : {Matrix(NAN, 0, 0, 1, 0, 0), Matrix(1, 0, 0, 1, INFINITY, 0), Matrix(1, 0, 0, 1, 3e6, 0),
                                Matrix(1e6, 0, 0, 1e6, 0, 0)})
        EXPECT_THROW(SimilarityTransform(*destination, *source, bad, ANTI_ALIASING_NONE, 1), std::invalid_argument);
    // A Gaussian width of 0 is refused on a shrinking matrix as well as by makeFilterBank.
    EXPECT_THROW(SimilarityTransform(*destination, *source, Matrix(2, 0, 0, 2, 0, 0), ANTI_ALIASING_GAUSSIAN, 0.0),
                 std::invalid_argument);
}

TEST(SimilarityWarp, SolvedSimilarityPutsThePointsInPlace)
{
    // A bright dot at each source point lands on its destination position.
    cv::Mat m(100, 120, CV_8UC1, cv::Scalar(0));
    // at() takes row then column, so the dots are at x = 30, y = 40 and x = 90, y = 60, the two
    // source points passed below.
    m.at<unsigned char>(40, 30) = 255;
    m.at<unsigned char>(60, 90) = 255;
    ImagePtr source = FromMat(m);
    ImagePtr destination = NewImage(40, 40, Image::FORMAT_8U, 1);
    SimilarityTransform(*destination, *source, Point2D{30, 40}, Point2D{10, 12}, Point2D{90, 60}, Point2D{30, 12},
                        ANTI_ALIASING_NONE, 1.05);
    cv::Point brightest;
    cv::Mat out = AsMat(*destination);
    // Each half is searched separately, because minMaxLoc reports only one maximum and each dot
    // must be found on its own.
    cv::minMaxLoc(out(cv::Rect(0, 0, 20, 40)), nullptr, nullptr, nullptr, &brightest);
    EXPECT_EQ(cv::Point(10, 12), brightest);
    cv::minMaxLoc(out(cv::Rect(20, 0, 20, 40)), nullptr, nullptr, nullptr, &brightest);
    EXPECT_EQ(cv::Point(10, 12), brightest);  // (30, 12) in the right half
}

TEST(SimilarityWarp, NormalisedFacePhotoAgreesWithOpenCVWarpAffine)
{
    cv::Mat photo = cv::imread(SkimagePhoto("astronaut.png"), cv::IMREAD_GRAYSCALE);
    // Stops the test if the photo cannot be read, instead of comparing against an empty image.
    ASSERT_FALSE(photo.empty());
    ImagePtr source = FromMat(photo);
    // Eye centres found by OpenCV's eye cascade on this photo, to (20, 24) and
    // (44, 24) of a 64 x 64 face: a shrink by about 1.8 with a slight roll.
    const Point2D leftEye{202.0, 101.0}, rightEye{245.5, 103.5};
    const Point2D fixed1{20, 24}, fixed2{44, 24};
    ImagePtr face = NewImage(64, 64, Image::FORMAT_8U, 1);
    SimilarityTransform(*face, *source, leftEye, fixed1, rightEye, fixed2, ANTI_ALIASING_NONE, 1.05);

    // The same map for OpenCV: destination -> source, as its inverse-map form takes it.
    const double ux = fixed1.x - fixed2.x, uy = fixed1.y - fixed2.y;
    const double vx = leftEye.x - rightEye.x, vy = leftEye.y - rightEye.y;
    const double n = ux * ux + uy * uy, alpha = (ux * vx + uy * vy) / n, beta = (ux * vy - uy * vx) / n;
    // The translation column makes fixed1 map exactly onto leftEye.
    cv::Mat map = (cv::Mat_<double>(2, 3) << alpha, -beta, leftEye.x - alpha * fixed1.x + beta * fixed1.y, beta, alpha,
                   leftEye.y - alpha * fixed1.y - beta * fixed1.x);
    cv::Mat reference;
    // WARP_INVERSE_MAP makes OpenCV read the matrix as destination to source, the same direction
    // as the map built above.
    cv::warpAffine(photo, reference, map, cv::Size(64, 64), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    cv::Mat diff;
    cv::absdiff(reference, AsMat(*face), diff);
    double worst;
    cv::minMaxLoc(diff, nullptr, &worst);
    // Sub-pixel offsets are truncated to 1/16 (OpenCV rounds to 1/32) and values
    // are truncated (OpenCV rounds): at the steepest edges of the photo the two
    // part by up to 4 levels, everywhere else by at most 2.
    EXPECT_LE(worst, 4);
    // At least 99% of the 64 x 64 pixels must be within 2 levels of OpenCV.
    EXPECT_GE(cv::countNonZero(diff <= 2), 64 * 64 * 99 / 100);
    EXPECT_LT(cv::mean(diff)[0], 0.75);

    // Shrinking with a low-pass filter stays close to OpenCV's area average.
    ImagePtr smooth = NewImage(64, 64, Image::FORMAT_8U, 1);
    SimilarityTransform(*smooth, *source, leftEye, fixed1, rightEye, fixed2, ANTI_ALIASING_GAUSSIAN, 1.05);
    cv::absdiff(reference, AsMat(*smooth), diff);
    // The filtered result is compared with the same bilinear reference, so only a looser mean
    // bound of 6 is asked.
    EXPECT_LT(cv::mean(diff)[0], 6);
}

TEST(SimilarityWarp, FixedPointFilterFunctions)
{
    const unsigned char samples[4] = {10, 0, 20, 0};
    // In the 8.24 format 2^24 is 1.0, so 8388608 = 2^23 is a weight of 0.5.
    const FIXEDS8_24tag half[2] = {{8388608}, {8388608}};
    // The two samples read are 10 and 20, two elements apart; 15.0 comes back with 14 fraction
    // bits, 15 * 16384 = 245760.
    EXPECT_EQ(245760, FX_applyFilter(samples, half, 2, 2).raw);  // 15.0
    EXPECT_EQ(16384, FX_applyFilter(samples, half, 0, 1).raw);   // an empty sum is 1.0
    const FIXEDS8_24tag quarter[2] = {{4194304}, {4194304}};     // weights summing to 0.5
    // Each weight is 0.25, so the sum is 7.5, and the expected raw value is 8.0. The three results
    // so far all equal the weighted sum plus 1 minus the weight total: 15 + 0, 0 + 1 and 7.5 +
    // 0.5.
    EXPECT_EQ(16384 * 15 / 2 + 8192, FX_applyFilter(samples, quarter, 2, 2).raw);

    // 18.14 inputs of 10.0 and 20.0; this overload returns a plain 64-bit value with 32 fraction
    // bits, so 15.0 is 15 << 32.
    const FIXEDS18_14tag values[2] = {{10 << 14}, {20 << 14}};
    EXPECT_EQ(std::int64_t(15) << 32, FX_applyFilter(values, half, 2, 1));
    // A negative count of -3 gives the same 1.0 as an empty sum.
    EXPECT_EQ(std::int64_t(1) << 32, FX_applyFilter(values, half, -3, 1));
}

}  // namespace
