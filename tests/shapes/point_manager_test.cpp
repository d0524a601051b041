/*
 * Checks the point managers that score candidate positions around a landmark and move it to the
 * best one. Small helpers wrap an OpenCV image as an Image, make a 16-byte-aligned float copy of a
 * trained descriptor, build a square search grid and build a one-point shape. Each search test
 * trains a mean descriptor at a known place. It then lets a manager search from a nearby start and
 * compares the result with an answer worked out independently. The precomputed square histograms
 * of the gradient and LBP managers are checked against votes counted pixel by pixel, including the
 * widths and images for which they must return null.
 */
#include "core/VectorMath.h"
#include "image/ImageGetData.h"
#include "image/LBP.h"
#include "shapes/PointManagers.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeTopology.h"

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {
// Grey images go through create_from_Mat. Others go through an IplImage header that cvIplImage
// builds over m's own pixels, so m has to stay alive until the call returns.
AutoIObjectPtr<Image> toImage(const cv::Mat& m)
{
    AutoIObjectPtr<Image> image(Image::create());
    if (m.channels() == 1) {
        image->create_from_Mat(m);
    } else {
        IplImage ipl = cvIplImage(m);
        image->create_from_iplImage(&ipl);
    }
    return image;
}

// The finder descriptors below take their mean in this 16-byte-aligned float form, so each double
// is narrowed to float and the buffer is returned to the caller.
float* alignedCopy(const std::vector<double>& values)
{
    float* p = static_cast<float*>(aligned_malloc(values.size() * sizeof(float), 16));
    for (size_t i = 0; i < values.size(); ++i) p[i] = float(values[i]);
    return p;
}

// A dark image with one bright disc at (60, 50).
cv::Mat disc()
{
    cv::Mat m(100, 120, CV_8U, cv::Scalar(20));
    cv::circle(m, cv::Point(60, 50), 7, cv::Scalar(230), cv::FILLED);
    return m;
}

// Adds every integer offset of a square of side 2*reach+1, with edge 1.0; reach 6 gives 13 by 13 =
// 169 candidates around the landmark.
AutoIObjectPtr<PointSearchParameters> grid(uint32_t id, int reach)
{
    AutoIObjectPtr<PointSearchParameters> p(PointSearchParameters::create());
    p->setID(id);
    p->setEdge(1.0);
    for (int y = -reach; y <= reach; ++y)
        for (int x = -reach; x <= reach; ++x) p->addIndices(x, y);
    return p;
}

AutoIObjectPtr<ShapeSearchParameters> oneLandmark(int reach)
{
    AutoIObjectPtr<ShapeSearchParameters> s(ShapeSearchParameters::create());
    s->add(grid(0, reach));
    return s;
}

// A one-point shape with a topology, as the search engines hand them over.
struct OnePoint {
    // topology is declared before shape, so it is destroyed after it; the shape keeps only the raw
    // pointer passed to setTopology.
    AutoIObjectPtr<ShapeTopology> topology{ShapeTopology::create()};
    AutoIObjectPtr<Shape2D> shape{Shape2D::create()};
    explicit OnePoint(Point2D p)
    {
        topology->setNumPoints(1);
        // Both neighbours are -1, so the lone point has no previous or next point.
        topology->setPointLinks(0, -1, -1);
        shape->setPointCount(1);
        shape->setPoint(0, p);
        shape->setTopology(topology.get());
    }
};
}  // namespace

TEST(PointManagerTest, CandidatePlacement)
{
    AutoIObjectPtr<PointSearchParameters> p(PointSearchParameters::create());
    // Offsets are rounded as floor(v + 0.5): 1.5 gives floor(2.0) = 2 and -1.5 gives floor(-1.0) =
    // -1.
    p->addIndices(1.5, -1.5);
    int x, y;
    p->getOffset(0, &x, &y);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, -1);
    p->setEdge(2.0);
    // Here the offsets are doubled to 3 and -3; 10 + 3 + 0.5 floors to 13, and 20 - 3 + 0.5 = 17.5
    // floors to 17.
    p->transform(10, 20, 2.0, 0.7);  // no normal: the angle is ignored
    p->getOffset(0, &x, &y);
    EXPECT_EQ(x, 13);
    EXPECT_EQ(y, 17);
    p->setUseNormal(true);
    // Turning (1.5, -1.5) by 90 degrees gives (1.5, 1.5); with 1.0 the offsets keep their size and
    // land at floor(12.0) = 12 and floor(22.0) = 22.
    p->transform(10, 20, 1.0, M_PI / 2);  // (u, v) turned by 90 degrees: (-v, u)
    p->getOffset(0, &x, &y);
    EXPECT_EQ(x, int(std::floor(1.5 + 10 + 0.5)));
    EXPECT_EQ(y, int(std::floor(1.5 + 20 + 0.5)));
}

TEST(PointManagerTest, GradientHistogramFinderFindsTheTrainedPlace)
{
    cv::Mat image = disc();
    // Train the mean where the disc is, from the magnitude and phase image.
    cv::Mat gx, gy, magnitude, phase, both;
    // Horizontal and vertical Sobel derivatives in double precision give the gradient vector at
    // each pixel.
    cv::Sobel(image, gx, CV_64F, 1, 0);
    cv::Sobel(image, gy, CV_64F, 0, 1);
    // gy is negated so the angle is measured with y pointing up; cartToPolar returns radians in
    // [0, 2π).
    cv::cartToPolar(gx, -gy, magnitude, phase);
    // Angles above π are moved down by 2π, so the phase lies in (-π, π].
    phase.forEach<double>([](double& v, const int*) {
        if (v > M_PI) v -= 2 * M_PI;
    });
    cv::merge(std::vector<cv::Mat>{magnitude, phase}, both);
    AutoIObjectPtr<Image> polar(Image::create());
    // Width 120 and height 100 match disc(); the two 64-bit channels hold magnitude, then phase.
    polar->recreate(120, 100, Image::FORMAT_64F, 2);
    // view wraps the Image's own buffer with its stride, so copyTo writes the merged gradients
    // into polar rather than into new storage.
    cv::Mat view(100, 120, CV_64FC2, ImageGetData::getData64F(polar->getFormat(), polar->getIplImage()),
                 polar->getStride());
    both.copyTo(view);

    GradientHistogramFinderDescriptor d;
    d.bins = 8;
    d.squaresX = d.squaresY = 4;
    d.squareWidth = 4;
    std::vector<double> trained(128);
    // 4 by 4 squares of 8 bins give the 128 values of the descriptor, taken at the disc centre
    // (60, 50).
    HoF(trained.data(), 128, *polar, 60, 50, d);
    GradientHistogramFinderDescriptor withMean = d;
    withMean.mean = alignedCopy(trained);

    // The search must land on the same place whether the manager reserves 20 units of memory or
    // none.
    for (unsigned memory : {20u, 0u}) {
        AutoIObjectPtr<PM_GradientHistogram> pm(PM_GradientHistogram::create());
        pm->setBinsNumber(8);
        pm->setGradientType(sobel);
        pm->addPointFinder(0, withMean);
        pm->setReservedMemory(memory);
        pm->setCurrentImage(*toImage(image));
        pm->setSearchParameters(*oneLandmark(6));
        // The start is 3.2 pixels off in x and 2.4 in y, well inside the reach of 6 used by the
        // grid.
        OnePoint p(Point2D{63.2, 47.6});
        pm->optimizeShape(*p.shape);
        EXPECT_NEAR(p.shape->getPoint(0).x, 60, 1) << memory;
        EXPECT_NEAR(p.shape->getPoint(0).y, 50, 1) << memory;
    }

    AutoIObjectPtr<PM_GradientHistogram> empty(PM_GradientHistogram::create());
    empty->setBinsNumber(8);
    // A request of 4096 reads back as 0, while the 20 requested below is kept as asked.
    empty->setReservedMemory(4096);
    EXPECT_EQ(empty->getReservedMemory(), 0u);
    empty->setReservedMemory(20);
    EXPECT_EQ(empty->getReservedMemory(), 20u);
    // A three-channel 8-bit image is refused with invalid_argument.
    EXPECT_THROW(empty->setCurrentImage(*toImage(cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)))),
                 std::invalid_argument);
}

// Both forms of the gradient-histogram square sums (ints for any bin count,
// bytes for eight bins) against votes counted square by square.
TEST(PointManagerTest, GradientHistogramSquareSumsCountEverySquare)
{
    cv::Mat image = cv::imread("/usr/lib/python3/dist-packages/skimage/data/camera.png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(image.empty());
    // The 47 by 41 crop keeps the pixel-by-pixel count over every corner and width small.
    image = image(cv::Rect(300, 150, 47, 41)).clone();
    AutoIObjectPtr<PM_GradientHistogram> pm(PM_GradientHistogram::create());
    pm->setBinsNumber(8);
    pm->setGradientType(sobel);
    pm->setCurrentImage(*toImage(image));
    // The gradient image holds two bytes per pixel: a bin index and its vote, read below as p[0]
    // and p[1].
    const Image& g = pm->getGradientImage();
    const int W = int(g.getWidth()), H = int(g.getHeight());
    const unsigned char* pixels = ImageGetData::getData8U(g.getFormat(), g.getIplImage());
    // Width 4 is asked for twice, so a second request for a width already computed is checked as
    // well.
    for (const int width : {1, 2, 4, 5, 15, 4}) {
        const unsigned char* bytes = pm->squareBytes(width);
        ASSERT_NE(bytes, nullptr) << width;
        const int* ints = pm->squareSums(width);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Corners whose square would run past the right or bottom edge must read as all
                // zeros.
                int want[8] = {};
                if (x + width <= W && y + width <= H)
                    for (int v = y; v < y + width; ++v)
                        for (int u = x; u < x + width; ++u) {
                            const unsigned char* p = pixels + size_t(v) * g.getStride() + 2 * size_t(u);
                            want[p[0]] += p[1];
                        }
                // Both tables store eight bins per corner in row-major order with row length W, so
                // corner (x, y) starts at (y*W + x)*8.
                const size_t at = (size_t(y) * size_t(W) + size_t(x)) * 8;
                for (int b = 0; b < 8; ++b) {
                    ASSERT_EQ(int(bytes[at + size_t(b)]), want[b]) << "width " << width << " corner " << x << "," << y;
                    ASSERT_EQ(ints[at + size_t(b)], want[b]) << "width " << width << " corner " << x << "," << y;
                }
            }
    }
    EXPECT_EQ(pm->squareBytes(16), nullptr);  // 256 votes overflow a byte
    EXPECT_EQ(pm->squareBytes(0), nullptr);
    AutoIObjectPtr<PM_GradientHistogram> nine(PM_GradientHistogram::create());
    nine->setBinsNumber(9);
    nine->setGradientType(sobel);
    nine->setCurrentImage(*toImage(image));
    EXPECT_EQ(nine->squareBytes(4), nullptr);  // runs of eight only
    // The same manager is given a 3 by 20 image, so the next two results reflect the new image.
    pm->setCurrentImage(*toImage(image(cv::Rect(0, 0, 3, 20)).clone()));
    EXPECT_EQ(pm->squareBytes(4), nullptr);  // no square fits
    EXPECT_NE(pm->squareBytes(3), nullptr);
}

namespace {
// Declared ahead because the test below calls it, and its body comes after the LBP square test.
void lbpSearchAgainstOpenCVCounts(int sw);
}  // namespace

// Squares of 8 pixels are scored from the manager's square histograms, squares
// of 16 (more pixels than a byte counts) through its descriptor table.
TEST(PointManagerTest, LBPFinderPicksTheBestScoringCandidate)
{
    // Widths 8 and 16 take the two scoring paths named above; SCOPED_TRACE tags each failure with
    // the width.
    for (const int sw : {8, 16}) {
        SCOPED_TRACE(sw);
        lbpSearchAgainstOpenCVCounts(sw);
    }
}

TEST(PointManagerTest, LBPSquareHistogramsCountEverySquare)
{
    cv::Mat image = cv::imread("/usr/lib/python3/dist-packages/skimage/data/camera.png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(image.empty());
    image = image(cv::Rect(300, 150, 47, 41)).clone();
    AutoIObjectPtr<PM_LBP> lbp(PM_LBP::create());
    lbp->setKind(LBPOperator(6));
    lbp->setScrambler(ImageTemplates::LBPTable, 256);
    lbp->setCurrentImage(*toImage(image));
    // After setCurrentImage the current image holds one code per pixel, which the test reads
    // directly through a Mat header over its buffer.
    const Image& codeImage = lbp->getCurrentImage();
    const int W = int(codeImage.getWidth()), H = int(codeImage.getHeight());
    cv::Mat codes(H, W, CV_8U,
                  const_cast<unsigned char*>(ImageGetData::getData8U(codeImage.getFormat(), codeImage.getIplImage())),
                  codeImage.getStride());
    // S bytes per corner, one per code value.
    const size_t S = PM_LBP::kSquareStride;
    for (const int width : {1, 2, 5, 8, 12, 15}) {
        const unsigned char* squares = lbp->squareHistograms(width);
        ASSERT_NE(squares, nullptr) << width;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const unsigned char* got = squares + (size_t(y) * size_t(W) + size_t(x)) * S;
                std::vector<int> want(S, 0);
                // Counts each code in the width by width square whose top-left corner is (x, y);
                // corners too close to the right or bottom edge expect zeros.
                if (x + width <= W && y + width <= H)
                    for (int v = y; v < y + width; ++v)
                        for (int u = x; u < x + width; ++u) ++want[codes.at<unsigned char>(v, u)];
                for (size_t b = 0; b < S; ++b)
                    ASSERT_EQ(int(got[b]), want[b]) << "width " << width << " corner " << x << "," << y << " bin " << b;
            }
    }
    EXPECT_EQ(lbp->squareHistograms(16), nullptr);  // 256 pixels overflow a byte
    EXPECT_EQ(lbp->squareHistograms(0), nullptr);
    AutoIObjectPtr<PM_LBP> small(PM_LBP::create());
    small->setKind(LBPOperator(6));
    small->setScrambler(ImageTemplates::LBPTable, 256);
    small->setCurrentImage(*toImage(image(cv::Rect(0, 0, 7, 20)).clone()));
    EXPECT_EQ(small->squareHistograms(8), nullptr);  // no square fits
    // This manager gets no setScrambler call, so its codes are not mapped through the table.
    AutoIObjectPtr<PM_LBP> raw(PM_LBP::create());
    raw->setKind(LBPOperator(6));
    raw->setCurrentImage(*toImage(image));
    EXPECT_EQ(raw->squareHistograms(8), nullptr);  // 256 codes do not fit a stride
}

namespace {
void lbpSearchAgainstOpenCVCounts(int sw)
{
    cv::Mat image = cv::imread("/usr/lib/python3/dist-packages/skimage/data/camera.png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(image.empty());
    image = image(cv::Rect(200, 100, 120, 100)).clone();
    AutoIObjectPtr<PM_LBP> lbp(PM_LBP::create());
    lbp->setKind(LBPOperator(6));  // 83_OCTAGON
    lbp->setScrambler(ImageTemplates::LBPTable, 256);
    // With the 256-entry table the histogram has 59 bins, which the descriptor and histogram sizes
    // below rely on.
    EXPECT_EQ(lbp->getHistWidth(), 59u);
    lbp->setCurrentImage(*toImage(image));
    // Wraps the manager's code image without copying.
    cv::Mat codes(100, 120, CV_8U,
                  const_cast<unsigned char*>(ImageGetData::getData8U(lbp->getCurrentImage().getFormat(),
                                                                     lbp->getCurrentImage().getIplImage())),
                  lbp->getCurrentImage().getStride());
    // clone gives the test its own copy of the codes, since lbp is handed to the mixed manager
    // later and its current image is replaced.
    codes = codes.clone();
    std::vector<double> trained(2 * 2 * 59);
    // 2 by 2 cells of 59 bins each, trained at (60, 50) with cells of sw pixels.
    LBPDescriptor(trained.data(), int(trained.size()), lbp->getCurrentImage(), 60, 50, LBPOperator(6), 2, 2, sw, 59);
    LBPFinderDescriptor d;
    d.squaresX = d.squaresY = 2;
    d.squareWidth = sw;
    d.mean = alignedCopy(trained);
    lbp->addPointFinder(0, d);
    lbp->setReservedMemory(20);

    // The independent answer: the candidate whose raw cell counts (computed here
    // with OpenCV) have the largest dot product with the mean.
    auto score = [&](int X, int Y) {
        // For a candidate (X, Y), the four cells start at X - sw and X in x, and at Y - sw and Y
        // in y. They are visited row by row, so cell indexes match the trained layout cell*59 + b.
        // For example, sw 8 at (57, 47) reads cells at x 49 and 57 and at y 39 and 47.
        double s = 0;
        int cell = 0;
        for (int cy = Y - sw; cy < Y + sw; cy += sw)
            for (int cx = X - sw; cx < X + sw; cx += sw, ++cell) {
                cv::Mat roi = codes(cv::Rect(cx, cy, sw, sw)), hist;
                int channels[] = {0}, size[] = {59};
                // The range [0, 59) gives each code 0 to 58 its own bin.
                float range[] = {0, 59};
                const float* ranges[] = {range};
                cv::calcHist(&roi, 1, channels, cv::Mat(), hist, 1, size, ranges);
                for (int b = 0; b < 59; ++b) s += hist.at<float>(b) * float(trained[size_t(cell * 59 + b)]);
            }
        return s;
    };
    // Rounds to (57, 47), the centre of the brute-force scan and its default answer.
    const Point2D start{57.4, 46.6};
    double best = 0;
    cv::Point expected(57, 47);
    for (int y = -6; y <= 6; ++y)
        for (int x = -6; x <= 6; ++x) {
            const double v = score(57 + x, 47 + y);
            // A strict comparison keeps the first maximum in row order when scores tie.
            if (v > best) {
                best = v;
                expected = cv::Point(57 + x, 47 + y);
            }
        }

    // Through the mixed manager, which hands a colour image to its members as grey.
    AutoIObjectPtr<PM_Mixed> mixed(PM_Mixed::create());
    mixed->setNumPoints(1);
    // release hands ownership of the LBP manager to the mixed manager, so lbp is not used after
    // this line.
    mixed->addPointManager(lbp.release());
    // The mixed manager reports the single finder trained on its member.
    EXPECT_EQ(mixed->getPointFinderCount(), 1u);
    cv::Mat colour;
    cv::cvtColor(image, colour, cv::COLOR_GRAY2RGB);
    mixed->setCurrentImage(*toImage(colour));
    mixed->setSearchParameters(*oneLandmark(6));
    OnePoint p(start);
    mixed->optimizeShape(*p.shape);
    // Exact equality: the manager must settle on the integer candidate found by the scan.
    EXPECT_EQ(p.shape->getPoint(0).x, expected.x);
    EXPECT_EQ(p.shape->getPoint(0).y, expected.y);

    // A clone searches on its own.
    AutoIObjectPtr<PM_Mixed> copy(mixed->clone());
    // Destroying the original first shows that the clone holds its own members.
    mixed.reset();
    // This time the grey image is given directly.
    copy->setCurrentImage(*toImage(image));
    copy->setSearchParameters(*oneLandmark(6));
    OnePoint q(start);
    copy->optimizeShape(*q.shape);
    EXPECT_EQ(q.shape->getPoint(0).x, expected.x);

    // No candidate at all leaves the unrounded start.
    AutoIObjectPtr<ShapeSearchParameters> none(ShapeSearchParameters::create());
    none->add(AutoIObjectPtr<PointSearchParameters>(PointSearchParameters::create()));
    copy->setSearchParameters(*none);
    OnePoint r(Point2D{57.25, 47.75});
    copy->optimizeShape(*r.shape);
    EXPECT_EQ(r.shape->getPoint(0).x, 57.25);
}
}  // namespace
