// Orientation histograms over image regions.

#include "GradientTestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <numeric>
#include <random>

namespace {

using namespace gradtest;
using ImageTemplates::GradientHistogram_Details::Acc_Magnitude;
using ImageTemplates::GradientHistogram_Details::Acc_One;
using ImageTemplates::GradientHistogram_Details::GH;

// Histogram of the region (x, y, w, h) of a plane.
template <typename Acc, typename Mode, typename T>
std::vector<double> histogram(Plane<T> const& p, int x, int y, int w, int h, unsigned int bins,
                              HistogramNormalizationType norm, double binOffset)
{
    // Bins are prefilled with -1, so a bin the kernel fails to write stands out.
    std::vector<double> out(bins, -1.0);
    // Calls the histogram kernel directly on the top-left pixel of the region; the step is the
    // plane's row step, and the accumulator and mode are default-constructed tags.
    GH<T, Acc, Mode>(out.data(), bins, &p.at(x, y), w, h, p.step(), Acc(), Mode(), norm, binOffset);
    return out;
}

TEST(GradientHistogram, EightDirectionsLandInTheirBins)
{
    // Expected bins for 8 bins with offset -0.5, by position = 0.5 + atan2(gy, gx) * 8 / 2pi,
    // truncated toward zero and wrapped. (1, -1) gives -0.5, which truncates to bin 0 and not 7.
    // (0, -1) gives -1.5, which becomes -1 and wraps to 7. (-1, -1) gives -2.5, which becomes 6.
    struct Dir {
        int gx, gy, bin;
    } const dirs[] = {{1, 0, 0}, {1, 1, 1}, {0, 1, 2}, {-1, 1, 3}, {-1, 0, 4}, {1, -1, 0}, {0, -1, 7}, {-1, -1, 6}};
    for (auto const& d : dirs) {
        // gy = above - below: build it with the sign on the right side.
        Plane<int> p(3, 3);
        p.fill(0);
        // The magnitude of each component goes to the right or left neighbour for gx, and above or
        // below for gy, according to its sign.
        p.at(d.gx > 0 ? 2 : 0, 1) = d.gx > 0 ? d.gx : -d.gx;
        p.at(1, d.gy > 0 ? 0 : 2) = d.gy > 0 ? d.gy : -d.gy;
        const auto h = histogram<Acc_One, GradientMode_Simple>(p, 1, 1, 1, 1, 8, NO_NORMALIZATION, -0.5);
        std::vector<double> want(8, 0.0);
        want[d.bin] = 1.0;
        EXPECT_EQ(h, want) << "gx " << d.gx << " gy " << d.gy;
    }
    // -pi exists only for floating images (a vertical component of -0).
    auto minusPi = Plane<float>::rows({{0, -0.0f, 0}, {1, 0, 0}, {0, 0.0f, 0}});
    // gx = 0 - 1 = -1 and gy = -0 - 0 = -0, so atan2 gives -pi; the position 0.5 - 4 = -3.5
    // truncates to -3, which wraps to bin 5.
    const auto h = histogram<Acc_One, GradientMode_Simple>(minusPi, 1, 1, 1, 1, 8, NO_NORMALIZATION, -0.5);
    EXPECT_EQ(h[5], 1.0);
    // A positive offset b gives the offset term bins - b.
    auto right = Plane<int>::rows({{0, 0, 0}, {0, 0, 1}, {0, 0, 0}});
    EXPECT_EQ((histogram<Acc_One, GradientMode_Simple>(right, 1, 1, 1, 1, 8, NO_NORMALIZATION, 0.5)[7]), 1.0);
}

TEST(GradientHistogram, OneVoteThresholdAndOperatorDifferences)
{
    // Float components (0.0004, 0) vote; (0.0003, 0) do not: 0.0003^2 < 2^-23.
    auto votes = [](float gx) {
        auto p = Plane<float>::rows({{0, 0, 0}, {0, 0, gx}, {0, 0, 0}});
        // With 4 bins, offset 0 and gx > 0, any vote lands in bin 0.
        return histogram<Acc_One, GradientMode_Simple>(p, 1, 1, 1, 1, 4, NO_NORMALIZATION, 0)[0];
    };
    EXPECT_EQ(votes(0.0004f), 1.0);
    EXPECT_EQ(votes(0.0003f), 0.0);
    // A lone pixel one level above a flat patch, seen from its left neighbour:
    // Sobel gives 2 / 4 = 0 and no vote, central differences give 1.
    Plane<unsigned char> p(5, 3);
    p.fill(10);
    p.at(3, 1) = 11;
    // Seen from (2, 1), the Sobel columns weigh 10 + 22 + 10 = 42 on the right and 40 on the left;
    // (42 - 40) / 4 is 0 in integer division.
    EXPECT_EQ((histogram<Acc_One, GradientMode_Sobel>(p, 2, 1, 1, 1, 8, NO_NORMALIZATION, 0)),
              std::vector<double>(8, 0.0));
    EXPECT_EQ((histogram<Acc_One, GradientMode_Simple>(p, 2, 1, 1, 1, 8, NO_NORMALIZATION, 0)[0]), 1.0);
    // Counting on an integer image: every pixel with a non-zero component votes.
    Plane<short> q(6, 6);
    q.fill(0);
    q.at(2, 2) = 1;
    // In the 4 x 4 region only the four neighbours of the 1 have a non-zero component, so there
    // are four votes; the 1 itself has zero differences.
    const auto h = histogram<Acc_One, GradientMode_Simple>(q, 1, 1, 4, 4, 8, NO_NORMALIZATION, -0.5);
    EXPECT_EQ(std::accumulate(h.begin(), h.end(), 0.0), 4.0);
    // The magnitude vote.
    auto m = Plane<double>::rows({{0, 4, 0}, {0, 0, 3}, {0, 0, 0}});
    // The centre has gy = 4 - 0 above and gx = 3, so the single magnitude vote is 5.
    const auto hm = histogram<Acc_Magnitude, GradientMode_Simple>(m, 1, 1, 1, 1, 8, NO_NORMALIZATION, 0);
    EXPECT_EQ(std::accumulate(hm.begin(), hm.end(), 0.0), 5.0);
}

TEST(GradientHistogram, NormalisationsAndEmptyRegions)
{
    // A fixed seed keeps the random image reproducible.
    std::mt19937 rng(7);
    Plane<unsigned char> p(17, 17);
    for (auto& v : p.data) v = static_cast<unsigned char>(rng() & 0xFF);
    const auto a = histogram<Acc_Magnitude, GradientMode_Sobel>(p, 1, 1, 15, 15, 8, NORMALIZATION_HISTOGRAM, -0.5);
    // 9 bins with a positive offset, to cover a bin count and offset other than 8 and -0.5.
    const auto b = histogram<Acc_One, GradientMode_Simple>(p, 1, 1, 15, 15, 9, NORMALIZATION_HISTOGRAM, 0.25);
    EXPECT_NEAR(std::accumulate(a.begin(), a.end(), 0.0), 1.0, 1e-12);
    EXPECT_NEAR(std::accumulate(b.begin(), b.end(), 0.0), 1.0, 1e-12);
    const auto raw = histogram<Acc_One, GradientMode_Simple>(p, 1, 1, 15, 15, 8, NO_NORMALIZATION, -0.5);
    const auto area = histogram<Acc_One, GradientMode_Simple>(p, 1, 1, 15, 15, 8, NORMALIZATION_AREA, -0.5);
    // Area normalisation divides the raw counts by the region's 15 * 15 = 225 pixels, and the test
    // expects exact equality.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(area[i], raw[i] / 225.0);

    Plane<unsigned char> flat(6, 6);
    flat.fill(3);
    for (auto norm : {NO_NORMALIZATION, NORMALIZATION_HISTOGRAM, NORMALIZATION_AREA}) {
        // A flat patch and regions of zero width or height must give all-zero bins under every
        // normalisation.
        EXPECT_EQ((histogram<Acc_One, GradientMode_Sobel>(flat, 1, 1, 4, 4, 8, norm, 0)), std::vector<double>(8, 0.0));
        EXPECT_EQ((histogram<Acc_Magnitude, GradientMode_Simple>(p, 1, 1, 0, 4, 8, norm, 0)),
                  std::vector<double>(8, 0.0));
        EXPECT_EQ((histogram<Acc_Magnitude, GradientMode_Simple>(p, 1, 1, 4, 0, 8, norm, 0)),
                  std::vector<double>(8, 0.0));
    }
}

// A magnitude histogram against components computed by OpenCV's filters: the
// same bins and the same votes.
TEST(GradientHistogram, MatchesOpenCVComponents)
{
    std::mt19937 rng(11);
    Plane<float> p(24, 20);
    // Multiples of 0.25 between 0 and 255.75, all exact in float, so the float source matches the
    // double copy.
    for (auto& v : p.data) v = static_cast<float>(std::uniform_int_distribution<int>(0, 1023)(rng)) / 4.0f;
    cv::Mat m(p.height, p.width, CV_64F);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) m.at<double>(y, x) = p.at(x, y);
    cv::Mat sx, sy;
    // A scale of 0.25 matches the kernel's division by 4; gy is scaled by -0.25 because OpenCV's y
    // derivative runs downwards, while gy here is above minus below.
    cv::Sobel(m, sx, CV_64F, 1, 0, 3, 0.25);
    cv::Sobel(m, sy, CV_64F, 0, 1, 3, -0.25);
    const unsigned bins = 12;
    const double binOffset = -0.5;
    std::vector<double> want(bins, 0.0);
    for (int y = 2; y < 18; ++y)
        for (int x = 3; x < 21; ++x) {
            const double gx = sx.at<double>(y, x), gy = sy.at<double>(y, x);
            const double pos = -binOffset + std::atan2(gy, gx) * bins / (2 * kPi);
            // The same rule as the kernel: truncate toward zero, then wrap negatives by adding
            // bins before taking the modulus.
            const int bin = (static_cast<int>(std::trunc(pos)) + static_cast<int>(bins)) % static_cast<int>(bins);
            want[bin] += std::hypot(gx, gy);
        }
    // The region covers columns 3..20 and rows 2..17, matching the reference loops above.
    const auto got = histogram<Acc_Magnitude, GradientMode_Sobel>(p, 3, 2, 18, 16, bins, NO_NORMALIZATION, binOffset);
    // The tolerance grows with the bin's value, to allow for rounding in long sums.
    for (unsigned i = 0; i < bins; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + want[i])) << "bin " << i;
}

}  // namespace
