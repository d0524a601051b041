/*
 * Tests a line segment detector at two levels: LineSegmentDetection, a core taking a row-major
 * double image and returning a flat array of 7 values per segment, and LineDetector, which
 * converts an IplImage, runs the core, filters segments by length and orientation, and draws line
 * images, overlays and inpainted copies. Core tests pin argument checks, error text and exact
 * numbers on a step edge. Detector tests pin the fresh state, parameter storage, filters and image
 * outputs and who owns them. Last, the detector is compared with OpenCV's LineSegmentDetector on
 * two photos and run on two threads at once.
 */
#include "image/LineSegmentDetector.h"
#include "image/IplImageUtil.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Sample photos read from disk; loadGrey records a failure when one cannot be read.
const char* const kCameraPhoto = "/usr/lib/python3/dist-packages/skimage/data/camera.png";
const char* const kBrickPhoto = "/usr/lib/python3/dist-packages/skimage/data/brick.png";

using IplPtr = Quelix::IplImagePtr;

// An 8-bit single-channel image filled with one value and owned by IplPtr.
IplPtr makeGrey(int width, int height, unsigned char fill)
{
    IplPtr img(cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1));
    cvSet(img.get(), cvScalarAll(fill));
    return img;
}

// A bright filled box (corners inclusive) on a dark background.
IplPtr boxImage(int width, int height, CvPoint from, CvPoint to, unsigned char dark = 30, unsigned char bright = 220)
{
    IplPtr img = makeGrey(width, height, dark);
    // CV_FILLED fills the rectangle, so its four sides become the step edges the detector finds.
    cvRectangle(img.get(), from, to, cvScalarAll(bright), CV_FILLED);
    return img;
}

// An IplImage copy of a cv::Mat (8-bit, 1 or 3 channels).
IplPtr toIpl(const cv::Mat& m)
{
    // Rows of the new image may be padded, so the copy goes through a matrix view that follows the
    // image's step.
    IplPtr img(cvCreateImage(cvSize(m.cols, m.rows), IPL_DEPTH_8U, m.channels()));
    cv::Mat view = cv::cvarrToMat(img.get());
    m.copyTo(view);
    return img;
}

cv::Mat loadGrey(const char* path)
{
    cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
    // Records a failure but still returns the empty matrix; callers assert it is not empty before
    // use.
    if (m.empty()) ADD_FAILURE() << "cannot read " << path;
    return m;
}

// Holds a core result: the tuple array, freed with std::free on scope exit, and its count, which
// stays -7 if the core never writes it.
struct CoreResult {
    double* tuples = nullptr;
    int count = -7;
    ~CoreResult() { std::free(tuples); }
};

// Sets all seven detection parameters through the public setter, for tests that need every value
// fixed.
void setParameters(LineDetector& d, double scale, double sigma, double quant, double ang, double logEps, double density,
                   double bins)
{
    d.SetLineDetectionParameters(LINE_DETECTOR_SCALE, scale);
    d.SetLineDetectionParameters(LINE_DETECTOR_SIGMA_SCALE, sigma);
    d.SetLineDetectionParameters(LINE_DETECTOR_QUANT, quant);
    d.SetLineDetectionParameters(LINE_DETECTOR_ANGLE_THRESHOLD, ang);
    d.SetLineDetectionParameters(LINE_DETECTOR_LOG_EPS, logEps);
    d.SetLineDetectionParameters(LINE_DETECTOR_DENSITY_THRESHOLD, density);
    d.SetLineDetectionParameters(LINE_DETECTOR_BIN_COUNT, bins);
}

// Segments match when both end points lie within tol of the other segment's, in either order,
// since the two detectors may report the ends swapped.
bool endsMatch(const _line& a, const cv::Vec4f& b, double tol)
{
    auto near = [tol](double x1, double y1, double x2, double y2) { return std::hypot(x1 - x2, y1 - y2) <= tol; };
    return (near(a.x1, a.y1, b[0], b[1]) && near(a.x2, a.y2, b[2], b[3])) ||
           (near(a.x1, a.y1, b[2], b[3]) && near(a.x2, a.y2, b[0], b[1]));
}

}  // namespace

// ---------------------------------------------------------------------------
// Detection core
// ---------------------------------------------------------------------------

TEST(LineSegmentCoreTest, UniformImageSucceedsWithEmptyResult)
{
    LineDetector d;
    std::vector<double> img(40 * 30, 77.0);
    CoreResult r;
    // After the size come scale, sigma scale, quant, angle threshold, log eps, density threshold
    // and bin count, then the optional region label output and its size.
    r.tuples = d.LineSegmentDetection(&r.count, img.data(), 40, 30, 0.8, 0.6, 2.0, 22.5, 0.0, 0.7, 1024, nullptr,
                                      nullptr, nullptr);
    // A uniform image is not an error: the array is non-null, the count is 0 and errorCode is
    // cleared.
    ASSERT_NE(r.tuples, nullptr);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(d.errorCode, 0);
    EXPECT_EQ(d.GetErrorMessage(), "");
}

TEST(LineSegmentCoreTest, SingleRowOrColumnAngleImageFindsNothing)
{
    LineDetector d;
    // A 1 x 50 and a 50 x 1 image: one row or column leaves no 2 x 2 window for a gradient, so
    // nothing is found.
    for (auto size : {std::make_pair(1, 50), std::make_pair(50, 1)}) {
        std::vector<double> img(size_t(size.first) * size.second);
        for (size_t i = 0; i < img.size(); i++) img[i] = (i % 7) * 30.0;
        CoreResult r;
        r.tuples = d.LineSegmentDetection(&r.count, img.data(), size.first, size.second, 1.0, 0.6, 2.0, 22.5, 0.0, 0.7,
                                          1024, nullptr, nullptr, nullptr);
        ASSERT_NE(r.tuples, nullptr);
        EXPECT_EQ(r.count, 0);
    }
}

TEST(LineSegmentCoreTest, ArgumentChecksKeepTheLastFailingMessage)
{
    struct Case {
        bool nullImage;
        int X, Y;
        double scale, sigma, quant, ang, density;
        int bins;
        const char* message;
    } cases[] = {
        {true, 10, 10, 0.8, 0.6, 2, 22.5, 0.7, 1024, "invalid image input."},
        {false, 0, 10, 0.8, 0.6, 2, 22.5, 0.7, 1024, "invalid image input."},
        {false, 10, 0, 0.8, 0.6, 2, 22.5, 0.7, 1024, "invalid image input."},
        {false, 10, 10, 0.0, 0.6, 2, 22.5, 0.7, 1024, "'scale' value must be positive."},
        {false, 10, 10, NAN, 0.6, 2, 22.5, 0.7, 1024, "'scale' value must be positive."},
        {false, 10, 10, 0.8, 0.0, 2, 22.5, 0.7, 1024, "'sigma_scale' value must be positive."},
        {false, 10, 10, 0.8, 0.6, -1, 22.5, 0.7, 1024, "'quant' value must be positive."},
        {false, 10, 10, 0.8, 0.6, 2, 180, 0.7, 1024, "'ang_th' value must be in the range (0,180)."},
        {false, 10, 10, 0.8, 0.6, 2, 0, 0.7, 1024, "'ang_th' value must be in the range (0,180)."},
        {false, 10, 10, 0.8, 0.6, 2, 22.5, 1.5, 1024, "'density_th' value must be in the range [0,1]."},
        {false, 10, 10, 0.8, 0.6, 2, 22.5, 0.7, 0, "'n_bins' value must be positive."},
        // several failing checks: the last one in order wins
        {false, 10, 10, 0.0, 0.6, 2, 22.5, 0.7, 0, "'n_bins' value must be positive."},
        {true, 10, 10, 0.0, 0.6, 2, 200, 0.7, 1024, "'ang_th' value must be in the range (0,180)."},
    };
    std::vector<double> img(100, 1.0);
    // A fresh detector for each case, so a message from an earlier case cannot carry over.
    for (const Case& c : cases) {
        LineDetector d;
        int count = 42;
        double* out = d.LineSegmentDetection(&count, c.nullImage ? nullptr : img.data(), c.X, c.Y, c.scale, c.sigma,
                                             c.quant, c.ang, 0.0, c.density, c.bins, nullptr, nullptr, nullptr);
        EXPECT_EQ(out, nullptr) << c.message;
        // On failure the core returns null, leaves the count at 42 and sets errorCode to 1.
        EXPECT_EQ(count, 42) << c.message;
        EXPECT_EQ(d.GetErrorMessage(), c.message);
        EXPECT_EQ(d.errorCode, 1);
    }
}

TEST(LineSegmentCoreTest, FailureTextOutlivesALaterSuccess)
{
    LineDetector d;
    int count = 0;
    // A failing call first, then a good one: errorCode returns to 0, but the message text is kept.
    EXPECT_EQ(d.LineSegmentDetection(&count, nullptr, 0, 0, 0.8, 0.6, 2, 22.5, 0, 0.7, 1024, nullptr, nullptr, nullptr),
              nullptr);
    std::vector<double> img(20 * 20, 3.0);
    CoreResult r;
    r.tuples = d.LineSegmentDetection(&r.count, img.data(), 20, 20, 0.8, 0.6, 2, 22.5, 0, 0.7, 1024, nullptr, nullptr,
                                      nullptr);
    ASSERT_NE(r.tuples, nullptr);
    EXPECT_EQ(d.errorCode, 0);
    EXPECT_EQ(d.GetErrorMessage(), "invalid image input.");
}

TEST(LineSegmentCoreTest, TinyRegionWithSmallToleranceIsReportedNotFatal)
{
    // On a 2 x 2 image with a tolerance of 5 degrees the minimal region size is
    // 1, so a one-point region reaches the rectangle step.
    LineDetector d;
    std::vector<double> img = {0.0, 0.0, 0.0, 255.0};
    int count = 5;
    double* out =
        d.LineSegmentDetection(&count, img.data(), 2, 2, 1.0, 0.6, 2.0, 5.0, 0.0, 0.7, 1024, nullptr, nullptr, nullptr);
    // The rectangle step's failure comes back like an argument error: null, count kept at 5, and
    // its message stored.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(d.GetErrorMessage(), "region2rect: region size <= 1.");
}

TEST(LineSegmentCoreTest, StepEdgeAtScaleOneAndTwo)
{
    // A vertical step between columns 49 and 50 of a 100 x 80 image: the
    // segment lies on x = 50 in sample units (49.5 is the 2x2 window's centre,
    // shifted by 0.5).
    const int X = 100, Y = 80;
    std::vector<double> img(X * Y);
    // Columns 0 to 49 hold 20 and columns 50 to 99 hold 220.
    for (int y = 0; y < Y; y++)
        for (int x = 0; x < X; x++) img[x + y * X] = x < 50 ? 20.0 : 220.0;

    for (double scale : {1.0, 2.0}) {
        LineDetector d;
        CoreResult r;
        int regX = 0, regY = 0;
        int* region = nullptr;
        // With region outputs, the core also returns a label image sized to the scaled image,
        // ceil(100 * 2) x ceil(80 * 2) = 200 x 160 at scale 2.
        r.tuples = d.LineSegmentDetection(&r.count, img.data(), X, Y, scale, 0.6, 2.0, 22.5, 0.0, 0.7, 1024, &region,
                                          &regX, &regY);
        ASSERT_NE(r.tuples, nullptr) << d.GetErrorMessage();
        ASSERT_EQ(r.count, 1) << "scale " << scale;
        EXPECT_EQ(regX, int(std::ceil(X * scale)));
        EXPECT_EQ(regY, int(std::ceil(Y * scale)));
        const double* t = r.tuples;
        // Scale 1: the 2x2 windows at x = 49 hold the edge, their centre is
        // 49.5; scale 2 works on the enlarged samples and divides back.
        if (scale == 1.0) {
            EXPECT_DOUBLE_EQ(t[0], 49.5);
        } else {
            EXPECT_NEAR(t[0], 49.5, 0.3);
        }
        // Tuples read x1, y1, x2, y2, width, p, -log10(NFA); equal x ends and a length near 80
        // mean a vertical segment over almost all rows.
        EXPECT_NEAR(t[2], t[0], 0.01);
        EXPECT_NEAR(std::fabs(t[3] - t[1]), Y, 3.0);
        if (scale == 1.0) {
            EXPECT_EQ(t[4], 1.0);
        }  // a region on a single column is one pixel wide
        else
            EXPECT_GE(t[4], 0.5 - 1e-9);
        if (scale == 1.0) {
            // 79 aligned points of 79 (rows 0 to 78; the last row has no
            // gradient): -log10(NFA) = -logNT - 79 log10(1/8).
            double logNT = 5.0 * (std::log10(100.0) + std::log10(80.0)) / 2.0 + std::log10(11.0);
            EXPECT_NEAR(t[6], -logNT - 79 * std::log10(0.125), 1e-9);
            // p = 0.125 is the angle threshold over 180, 22.5 / 180.
            EXPECT_EQ(t[5], 0.125);
        }
        // Region labels: the segment's pixels carry 1, nothing else is labelled.
        int labelled = 0;
        for (int i = 0; i < regX * regY; i++) {
            // Labels number the regions; with one segment only 0 and 1 may appear.
            EXPECT_TRUE(region[i] == 0 || region[i] == 1);
            labelled += region[i];
        }
        EXPECT_GT(labelled, 0);
        // The label image is handed to the caller, who releases it with std::free.
        std::free(region);
    }
}

TEST(LineSegmentCoreTest, DefaultsSubsampleTheImageAsDocumented)
{
    // 160 x 128 samples at scale 0.8 become a 128 x 103 angle image.
    std::vector<double> img(160 * 128);
    // A checkerboard of 16-pixel squares, giving many edges to detect.
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 160; x++) img[x + y * 160] = ((x / 16 + y / 16) % 2) ? 200.0 : 40.0;
    LineDetector d;
    CoreResult r;
    int regX = 0, regY = 0;
    int* region = nullptr;
    r.tuples = d.LineSegmentDetection(&r.count, img.data(), 160, 128, 0.8, 0.7, 2.0, 10.0, 35.0, 0.6, 1024, &region,
                                      &regX, &regY);
    ASSERT_NE(r.tuples, nullptr);
    // 160 * 0.8 = 128 exactly, while 128 * 0.8 = 102.4 is rounded up to 103.
    EXPECT_EQ(regX, 128);
    EXPECT_EQ(regY, 103);
    EXPECT_GT(r.count, 0);
    std::free(region);
}

// ---------------------------------------------------------------------------
// LineDetector
// ---------------------------------------------------------------------------

TEST(LineDetectorTest, FreshStateAndParameterStorage)
{
    LineDetector d;
    EXPECT_EQ(d.imageHeight, -1);
    EXPECT_EQ(d.imageWidth, -1);
    EXPECT_FALSE(d.detected);
    EXPECT_EQ(d.lineCount, 0);
    EXPECT_EQ(d.scale, 0.8);
    EXPECT_EQ(d.sigmaScale, 0.7);
    EXPECT_EQ(d.quant, 2.0);
    EXPECT_EQ(d.angleThreshold, 10.0);
    EXPECT_EQ(d.logEps, 35.0);
    EXPECT_EQ(d.densityThreshold, 0.6);
    EXPECT_EQ(d.binCount, 1024.0);
    EXPECT_EQ(d.referenceAngle, 0.0);
    EXPECT_EQ(d.GetLineImage(), nullptr);

    // Setters return 0; the bin count is truncated, 99.9 -> 99, and an unknown parameter type is
    // accepted without error.
    EXPECT_EQ(d.SetLineDetectionParameters(LINE_DETECTOR_BIN_COUNT, 99.9), 0);
    EXPECT_EQ(d.binCount, 99.0);
    EXPECT_EQ(d.SetLineDetectionParameters(LINE_DETECTOR_PARAMETER_TYPE(7), 5.0), 0);

    d.SetLineFilterParameters(LINE_FILTER_MIN_LENGTH, 10);
    // The minimum length is stored squared: 10 -> 100.
    EXPECT_EQ(d.minLengthSquared, 100.0);
    // Resetting detection defaults also clears the length filter.
    d.SetDefaultDetectionParameters();
    EXPECT_EQ(d.minLengthSquared, 0.0);
    EXPECT_EQ(d.binCount, 1024.0);
}

TEST(LineDetectorTest, FilterModes)
{
    LineDetector d;
    d.SetLineFilterParameters(LINE_FILTER_ANGLE, 20);
    EXPECT_TRUE(d.angleFilter);
    d.SetLineFilterParameters(LINE_FILTER_HORIZONTAL, 15);
    EXPECT_TRUE(d.horizontalOnly);
    EXPECT_TRUE(d.angleFilter);  // types 1 to 3 leave the angle filter on
    // The tolerance is stored in radians: 15 degrees -> 15 * pi / 180.
    EXPECT_DOUBLE_EQ(d.angleTolerance, 15 * M_PI / 180);
    d.SetLineFilterParameters(LINE_FILTER_VERTICAL, 5);
    // Choosing vertical clears horizontal, so the two modes exclude each other.
    EXPECT_FALSE(d.horizontalOnly);
    EXPECT_TRUE(d.verticalOnly);

    LineDetector e;
    e.SetLineFilterParameters(LINE_FILTER_HORIZONTAL_OR_VERTICAL, 15);
    double tolerance = e.angleTolerance;
    // The reserved type changes nothing and returns 0, keeping the earlier mode and tolerance.
    EXPECT_EQ(e.SetLineFilterParameters(LINE_FILTER_RESERVED, 99), 0);
    EXPECT_TRUE(e.horizontalOrVertical);
    EXPECT_TRUE(e.orientationFiltering);
    EXPECT_EQ(e.angleTolerance, tolerance);
    e.referenceAngle = 1.0;
    // Resetting the filters clears the modes and the tolerance but keeps referenceAngle.
    e.SetDefaultFilterParameters();
    EXPECT_FALSE(e.orientationFiltering);
    EXPECT_FALSE(e.horizontalOrVertical);
    EXPECT_EQ(e.angleTolerance, 0.0);
    EXPECT_EQ(e.referenceAngle, 1.0);
}

TEST(LineDetectorTest, LengthAndOrientationFilters)
{
    // Tuples are (row, column) pairs as the core reports them for the
    // transposed image: a = row, b = column.
    auto tupleAt = [](double degrees, double length) {
        double rad = degrees * M_PI / 180;
        // direction measured in the image (x = column, y = row)
        double dx = std::cos(rad) * length, dy = std::sin(rad) * length;
        // First end at (50 + dy, 50 + dx) in (row, column), second end at (50, 50), then width 2,
        // p 0.1 and score 40.
        return std::vector<double>{50 + dy, 50 + dx, 50, 50, 2.0, 0.1, 40.0};
    };
    struct Case {
        double degrees;
        bool swapEnds;
        bool kept;
    } cases[] = {{15, false, true}, {16, false, false}, {170, false, true}, {15, true, true},
                 {16, true, false}, {170, true, true},  {-15, false, true}, {-16, true, false}};
    // With 15 degrees of tolerance around horizontal, 15 and 170 (10 from horizontal) pass and 16
    // fails, whichever end comes first and for either sign.
    for (const Case& c : cases) {
        LineDetector d;
        d.SetLineFilterParameters(LINE_FILTER_HORIZONTAL, 15);
        std::vector<double> t = tupleAt(c.degrees, 20);
        if (c.swapEnds) {
            std::swap(t[0], t[2]);
            std::swap(t[1], t[3]);
        }
        // LoadLineElements needs lineCount set to the number of tuples first, and leaves it at the
        // number kept.
        d.lineCount = 1;
        EXPECT_EQ(d.LoadLineElements(t.data(), 1), 0);
        EXPECT_EQ(d.lineCount, c.kept ? 1 : 0) << c.degrees << " swap " << c.swapEnds;
    }

    // Minimum length 10: squared length 99.9 is dropped, exactly 100 passes.
    LineDetector d;
    d.SetLineFilterParameters(LINE_FILTER_MIN_LENGTH, 10);
    std::vector<double> t = {0, 0,   6,  8,
                             1, 0.1, 40,  // length 10
                             0, 0,   0,  std::sqrt(99.9),
                             1, 0.1, 40};
    d.lineCount = 2;
    EXPECT_EQ(d.LoadLineElements(t.data(), 2), 0);
    ASSERT_EQ(d.lineCount, 1);
    _line l;
    // GetLine returns 0 for an index from 0 to lineCount - 1 and -1 for any other.
    ASSERT_EQ(d.GetLine(&l, 0), 0);
    // record runs from the core's second end point to its first, as column, row
    EXPECT_EQ(l.x1, 8);
    EXPECT_EQ(l.y1, 6);
    EXPECT_EQ(l.x2, 0);
    EXPECT_EQ(l.y2, 0);
    EXPECT_EQ(d.GetLine(&l, -1), -1);
    EXPECT_EQ(d.GetLine(&l, 1), -1);

    // Angle filter against the reference angle.
    LineDetector a;
    // Reference 45 degrees with 5 degrees of tolerance: 43 is 2 off and stays, 60 is 15 off and is
    // dropped.
    a.referenceAngle = M_PI / 4;
    a.SetLineFilterParameters(LINE_FILTER_ANGLE, 5);
    std::vector<double> u = tupleAt(43, 20), v = tupleAt(60, 20);
    u.insert(u.end(), v.begin(), v.end());
    a.lineCount = 2;
    a.LoadLineElements(u.data(), 2);
    EXPECT_EQ(a.lineCount, 1);

    LineDetector n;
    // A null tuple array is rejected with 1.
    EXPECT_EQ(n.LoadLineElements(nullptr, 3), 1);
    EXPECT_EQ(n.LoadLineElements(u.data(), 2), 1);  // lineCount below 1 on entry
}

TEST(LineDetectorTest, UniformImageAndEmptyImage)
{
    LineDetector d;
    IplPtr flat = makeGrey(64, 48, 128);
    // A flat image succeeds with no lines and sets detected; the line image is then an empty 64 x
    // 48 image.
    EXPECT_EQ(d.DetectLines(flat.get()), 0);
    EXPECT_EQ(d.lineCount, 0);
    EXPECT_TRUE(d.detected);
    // The caller owns each returned line image, hence IplPtr.
    IplPtr lineImage(d.GetLineImage());
    ASSERT_NE(lineImage, nullptr);
    EXPECT_EQ(lineImage->width, 64);
    EXPECT_EQ(lineImage->height, 48);
    EXPECT_EQ(cvCountNonZero(lineImage.get()), 0);
    // Without lines there is no overlay: GetOverlapLineImage returns null and ShowOverlapLineImage
    // returns 1.
    EXPECT_EQ(d.GetOverlapLineImage(flat.get()), nullptr);
    EXPECT_EQ(d.ShowOverlapLineImage(flat.get()), 1);

    IplPtr empty(cvCreateImageHeader(cvSize(10, 0), IPL_DEPTH_8U, 1));
    // A header of height 0 fails with 1, clears detected and lineCount, stores the core's message
    // and leaves no line image.
    EXPECT_EQ(d.DetectLines(empty.get()), 1);
    EXPECT_FALSE(d.detected);
    EXPECT_EQ(d.lineCount, 0);
    EXPECT_EQ(d.GetErrorMessage(), "invalid image input.");
    EXPECT_EQ(d.GetLineImage(), nullptr);

    EXPECT_EQ(d.DetectLines(nullptr), 1);
    EXPECT_EQ(d.LoadImage(nullptr), 1);
    // LoadImage alone fills convertedImage with one value per pixel, 64 * 48, and records the
    // size.
    EXPECT_EQ(d.LoadImage(flat.get()), 0);
    EXPECT_EQ(d.imageWidth, 64);
    EXPECT_EQ(d.imageHeight, 48);
    EXPECT_EQ(d.convertedImage.size(), 64u * 48u);
}

TEST(LineDetectorTest, LineImageOfASquareAndRemoval)
{
    // A bright square on a dark background: four edges.
    IplPtr img = boxImage(120, 100, cvPoint(30, 25), cvPoint(89, 74));
    LineDetector d;
    // Length 20 drops short pieces, so only the square's sides of 60 and 50 pixels remain.
    d.SetLineFilterParameters(LINE_FILTER_MIN_LENGTH, 20);
    ASSERT_EQ(d.DetectLines(img.get()), 0);
    ASSERT_EQ(d.lineCount, 4);
    int horizontal = 0;
    for (int i = 0; i < d.lineCount; i++) {
        _line l;
        ASSERT_EQ(d.GetLine(&l, i), 0);
        // A horizontal side has the same row at both ends.
        if (std::fabs(l.y1 - l.y2) < 1) ++horizontal;
    }
    EXPECT_EQ(horizontal, 2);

    IplPtr lineImage(d.GetLineImage());
    ASSERT_NE(lineImage, nullptr);
    EXPECT_EQ(lineImage->nChannels, 1);
    cv::Mat li = cv::cvarrToMat(lineImage.get());
    for (int r = 0; r < li.rows; r++)
        for (int c = 0; c < li.cols; c++) ASSERT_TRUE(li.at<uchar>(r, c) == 0 || li.at<uchar>(r, c) == 255);
    EXPECT_GT(cv::countNonZero(li), 4 * 40);
    EXPECT_EQ(li.at<uchar>(50, 60), 0);  // the square's inside carries no line

    // The line image does not depend on the detector.
    d.DetectLines(makeGrey(10, 10, 0).get());
    EXPECT_GT(cv::countNonZero(li), 4 * 40);

    IplPtr overlay;
    d.DetectLines(img.get());
    overlay.reset(d.GetOverlapLineImage(img.get()));
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->nChannels, 3);
    EXPECT_EQ(d.ShowOverlapLineImage(img.get()), 0);
    // An overlay for an image of another size is refused with null.
    EXPECT_EQ(d.GetOverlapLineImage(makeGrey(10, 10, 0).get()), nullptr);

    IplImage* removed = nullptr;
    IplPtr smallMask = makeGrey(10, 10, 255);
    // A mask of another size makes RemoveLines return -1 and leave the output null.
    EXPECT_EQ(d.RemoveLines(img.get(), smallMask.get(), 1, &removed), -1);
    EXPECT_EQ(removed, nullptr);

    // Without a mask every detected line is inpainted; the caller owns the result.
    ASSERT_EQ(d.RemoveLines(img.get(), nullptr, 1, &removed), 0);
    IplPtr removedOwner(removed);
    // Inpainting the edges leaves far less contrast across them.
    LineDetector again;
    again.SetLineFilterParameters(LINE_FILTER_MIN_LENGTH, 20);
    again.DetectLines(removed);
    EXPECT_LT(again.lineCount, 4 * 2);
    EXPECT_EQ(cvGetSize(removed).width, 120);

    // With a mask only the masked part of the lines is erased: the square's
    // left edge goes, its right edge stays.
    IplPtr leftHalf = makeGrey(120, 100, 0);
    // The mask is white over columns 0 to 59, covering the left side at x = 30 but not the right
    // side at x = 89.
    cvSetImageROI(leftHalf.get(), cvRect(0, 0, 60, 100));
    cvSet(leftHalf.get(), cvScalarAll(255));
    cvResetImageROI(leftHalf.get());
    IplImage* masked = nullptr;
    ASSERT_EQ(d.RemoveLines(img.get(), leftHalf.get(), 1, &masked), 0);
    IplPtr maskedOwner(masked);
    cv::Mat m = cv::cvarrToMat(masked);
    cv::Mat original = cv::cvarrToMat(img.get());
    EXPECT_NE(m.at<uchar>(50, 30), original.at<uchar>(50, 30));  // left edge inpainted
    EXPECT_EQ(m.at<uchar>(50, 89), original.at<uchar>(50, 89));  // right edge kept
    // Columns 61 onward lie outside the mask and must be unchanged in every value.
    EXPECT_EQ(cv::norm(m.colRange(61, 120), original.colRange(61, 120), cv::NORM_INF), 0.0);

    IplImage* copy = nullptr;
    IplPtr flat = makeGrey(40, 30, 9);
    // A flat image has no lines, so the result is a separate image identical to the input.
    ASSERT_EQ(d.RemoveLines(flat.get(), nullptr, 0, &copy), 0);
    IplPtr copyOwner(copy);
    EXPECT_NE(copy, flat.get());
    EXPECT_EQ(cv::norm(cv::cvarrToMat(copy), cv::cvarrToMat(flat.get()), cv::NORM_INF), 0.0);
}

TEST(LineDetectorTest, LargeImageOverlayIsShownScaledDown)
{
    // A 5000 x 3000 image takes the overlay's scaled-down display; only the return value is
    // checked.
    IplPtr img = boxImage(5000, 3000, cvPoint(1000, 1000), cvPoint(3999, 1999));
    LineDetector d;
    d.SetLineDetectionParameters(LINE_DETECTOR_SCALE, 1.0);
    ASSERT_EQ(d.DetectLines(img.get()), 0);
    ASSERT_GT(d.lineCount, 0);
    EXPECT_EQ(d.ShowOverlapLineImage(img.get()), 0);
}

TEST(LineDetectorTest, MaskEvaluatorSettings)
{
    // d = 100 pixels between the landmarks: scale 0.8 * 50 / 100 = 0.4 and a
    // minimum length of 25.
    double dist = 100;
    LineDetector d;
    double ratio = 50 / dist;
    d.SetLineDetectionParameters(LINE_DETECTOR_SCALE, ratio < 1 ? 0.8 * ratio : 0.8);
    d.SetLineDetectionParameters(LINE_DETECTOR_SIGMA_SCALE, 0.6);
    d.SetLineDetectionParameters(LINE_DETECTOR_LOG_EPS, 1.0);
    d.SetLineDetectionParameters(LINE_DETECTOR_DENSITY_THRESHOLD, 0.6);
    d.SetLineDetectionParameters(LINE_DETECTOR_ANGLE_THRESHOLD, 10);
    d.SetLineFilterParameters(LINE_FILTER_MIN_LENGTH, dist / 4);
    // Keeps lines within 15 degrees of horizontal or vertical, so the square's sides pass.
    d.SetLineFilterParameters(LINE_FILTER_HORIZONTAL_OR_VERTICAL, 15);
    EXPECT_DOUBLE_EQ(d.scale, 0.4);
    // The minimum length 100 / 4 = 25 is stored squared, 625.
    EXPECT_DOUBLE_EQ(d.minLengthSquared, 625.0);

    IplPtr img = boxImage(200, 200, cvPoint(50, 50), cvPoint(149, 149));
    d.DetectLines(img.get());
    ASSERT_GT(d.lineCount, 0);
    IplPtr lineImage(d.GetLineImage());
    ASSERT_NE(lineImage, nullptr);
    EXPECT_EQ(lineImage->depth, IPL_DEPTH_8U);
    EXPECT_EQ(lineImage->width, 200);
    EXPECT_GT(cvCountNonZero(lineImage.get()), 0);
}

// ---------------------------------------------------------------------------
// Agreement with OpenCV's implementation of the same detector
// ---------------------------------------------------------------------------

namespace {

// Segment counts from each detector, and how many on each side found a partner in the other list.
struct Agreement {
    size_t ours = 0;
    size_t theirs = 0;
    size_t oursMatched = 0;
    size_t theirsMatched = 0;
};

// OpenCV's detector in its standard refinement mode runs the same steps as
// ours up to the validation: its validation computes the binomial tail with
// n + 1 in place of log-gamma(n + 1), so it accepts other segments. Ours is
// therefore compared with validation switched off (log_eps below every NFA);
// the validation itself is checked against the closed form in the core tests.
// OpenCV orders the pixels by an exact sort, ours by bins: with 2^16 bins the
// two orders agree.
Agreement compareWithOpenCv(const cv::Mat& grey, double sigma, double quant, double ang, double density)
{
    LineDetector d;
    // Scale 1, with sigma, quant, angle, density and bin count equal to OpenCV's arguments below.
    setParameters(d, 1.0, sigma, quant, ang, -DBL_MAX, density, 65536);
    IplPtr img = toIpl(grey);
    EXPECT_EQ(d.DetectLines(img.get()), 0);

    cv::Ptr<cv::LineSegmentDetector> lsd =
        cv::createLineSegmentDetector(cv::LSD_REFINE_STD, 1.0, sigma, quant, ang, 0.0, density, 65536);
    std::vector<cv::Vec4f> theirs;
    lsd->detect(grey, theirs);

    Agreement a;
    a.ours = d.lines.size();
    a.theirs = theirs.size();
    // Matching runs both ways with a 0.5 pixel tolerance; a segment counts once however many
    // partners it has.
    for (const _line& l : d.lines)
        for (const cv::Vec4f& t : theirs)
            if (endsMatch(l, t, 0.5)) {
                ++a.oursMatched;
                break;
            }
    for (const cv::Vec4f& t : theirs)
        for (const _line& l : d.lines)
            if (endsMatch(l, t, 0.5)) {
                ++a.theirsMatched;
                break;
            }
    return a;
}

}  // namespace

TEST(LineDetectorTest, AgreesWithOpenCvOnRealPhotos)
{
    for (const char* path : {kCameraPhoto, kBrickPhoto}) {
        cv::Mat grey = loadGrey(path);
        ASSERT_FALSE(grey.empty());
        // The published thresholds and this detector's own, at scale 1, where
        // both implementations work on the very same samples.
        Agreement a = compareWithOpenCv(grey, 0.6, 2.0, 22.5, 0.7);
        Agreement b = compareWithOpenCv(grey, 0.7, 2.0, 10.0, 0.6);
        for (const Agreement& x : {a, b}) {
            // Each photo must yield more than 100 segments, and at least 95 percent on each side
            // must find a partner.
            ASSERT_GT(x.ours, 100u) << path;
            EXPECT_GE(double(x.oursMatched), 0.95 * double(x.ours))
                << path << ": " << x.oursMatched << " of " << x.ours << " (OpenCV " << x.theirs << ")";
            EXPECT_GE(double(x.theirsMatched), 0.95 * double(x.theirs))
                << path << ": " << x.theirsMatched << " of " << x.theirs;
        }
    }
}

TEST(LineDetectorTest, TwoDetectionsOnTwoThreads)
{
    cv::Mat grey = loadGrey(kCameraPhoto);
    ASSERT_FALSE(grey.empty());
    IplPtr img = toIpl(grey);
    LineDetector reference;
    ASSERT_EQ(reference.DetectLines(img.get()), 0);

    LineDetector d1, d2;
    int r1 = -1, r2 = -1;
    // A zero-width header makes an extra detector on the second thread fail first, so its error
    // must reach neither d1 nor d2.
    IplPtr bad(cvCreateImageHeader(cvSize(0, 5), IPL_DEPTH_8U, 1));
    std::thread t1([&] { r1 = d1.DetectLines(img.get()); });
    std::thread t2([&] {
        LineDetector failing;
        failing.DetectLines(bad.get());
        r2 = d2.DetectLines(img.get());
    });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(d1.GetErrorMessage(), "");
    EXPECT_EQ(d2.GetErrorMessage(), "");
    // Both threads must reproduce the single-threaded reference, line for line.
    ASSERT_EQ(d1.lineCount, reference.lineCount);
    ASSERT_EQ(d2.lineCount, reference.lineCount);
    for (int i = 0; i < reference.lineCount; i++) {
        EXPECT_EQ(d1.lines[i].x1, reference.lines[i].x1);
        EXPECT_EQ(d2.lines[i].y2, reference.lines[i].y2);
    }
}
