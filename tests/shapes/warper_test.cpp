/*
 * Checks ShapeWarper end to end. A fixed shape is scaled so its anchor distance equals the given
 * size and moved to the origin, then triangles over its points are added.
 * createAffineWarpingLookUpTable then fills a per-pixel table of triangle index and barycentric
 * weights, plus a 0/1 mask over that frame. warp reads a single-channel source image through a
 * fitted shape, smoothing with a Gaussian tied to the smoothing factor. The helpers build shapes,
 * a six-triangle hexagon warper, cv::Mat views that share an Image's pixels, and shifted copies of
 * the fixed shape; every test sets the fixed shape before adding triangles, because triangle
 * indices are checked against its points.
 */
#include "core/XMLDocument.h"
#include "core/XMLElement.h"
#include "core/XMLIterator.h"
#include "image/Image.h"
#include "image/ImageGetData.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeWarper.h"
#include "shapes/XML_ShapeModel_Parser.h"

#include "shapes_test_util.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {
// Builds a shape from the points in order, with a1 and a2 as the anchor pair whose distance
// setFixedShape maps onto the requested size.
AutoIObjectPtr<Shape2D> makeShape(const std::vector<Point2D>& points, uint32_t a1, uint32_t a2)
{
    AutoIObjectPtr<Shape2D> shape(Shape2D::create());
    // The point count is set before any setPoint, so each index written afterwards already exists.
    shape->setPointCount(uint32_t(points.size()));
    for (size_t i = 0; i < points.size(); ++i) shape->setPoint(uint32_t(i), points[i]);
    shape->setAnchorPointIndexes(a1, a2);
    return shape;
}

// A hexagon around a centre point (index 6), anchors on two opposite corners, as a
// fan of six triangles.
AutoIObjectPtr<ShapeWarper> hexagonWarper(uint32_t size)
{
    std::vector<Point2D> points;
    for (int i = 0; i < 6; ++i)
        points.push_back(Point2D{100 + 30 * std::cos(M_PI * i / 3 + 0.2), 80 + 24 * std::sin(M_PI * i / 3 + 0.2)});
    // Point 6 is the hub of the fan; it sits near the ellipse centre but not on it, so the six
    // triangles differ in shape.
    points.push_back(Point2D{102, 83});
    // Anchors 0 and 3 are opposite corners about 59.6 apart, so hexagonWarper(50) scales the shape
    // by roughly 50 / 59.6 = 0.84.
    AutoIObjectPtr<Shape2D> shape = makeShape(points, 0, 3);
    AutoIObjectPtr<ShapeWarper> warper(ShapeWarper::create());
    warper->setFixedShape(*shape, size);
    // Triangle i is (6, i, (i + 1) % 6), so the last one wraps to (6, 5, 0), which the XML test
    // reads back.
    for (uint32_t i = 0; i < 6; ++i) warper->addTriangle(6, i, (i + 1) % 6);
    warper->createAffineWarpingLookUpTable();
    return warper;
}

cv::Mat view(const Image& image)
{
    // Wraps the Image's own pixels as an 8-bit single-channel Mat, using the Image's stride as the
    // row step, without copying. The Mat is valid only while the Image lives, which is why
    // CloneAndXmlRoundTrip clones such a view before its temporary result is released.
    return cv::Mat(int(image.getHeight()), int(image.getWidth()), CV_8UC1,
                   const_cast<void*>(ImageGetData::getDataVoid(image.getIplImage())), image.getStride());
}

AutoIObjectPtr<Image> imageOf(const cv::Mat& mat)
{
    AutoIObjectPtr<Image> image(Image::create());
    image->create_from_Mat(mat);
    return image;
}

// The fixed shape moved by (dx, dy).
AutoIObjectPtr<Shape2D> moved(const ShapeWarper& warper, double dx, double dy)
{
    // Only the points move and the anchors stay, so the anchor distance and the scale are
    // unchanged. Warping with a fitted shape moved by (dx, dy) makes result pixel (x, y) read the
    // source near (x + dx, y + dy), as ZeroAnchorDistanceSamplesTheNearestPixel checks with (30,
    // 20).
    AutoIObjectPtr<Shape2D> shape(warper.getFixedShape().clone());
    shape->translate(Vector2D{dx, dy});
    return shape;
}
}  // namespace

TEST(WarperTest, NewWarper)
{
    AutoIObjectPtr<ShapeWarper> warper(ShapeWarper::create());
    EXPECT_EQ(warper->getResultWidth(), 0u);
    EXPECT_EQ(warper->getResultHeight(), 0u);
    // The default smoothing factor is exactly 0.05, the value that WarpAgreesWithBlurThenSample
    // turns into its Gaussian.
    EXPECT_EQ(warper->getSmoothingFactor(), 0.05);
    EXPECT_EQ(warper->getFixedSize(), 0u);
    // Before setFixedShape there is no fixed shape, and reading it throws rather than returning an
    // empty shape.
    EXPECT_EQ(errorOf([&] { warper->getFixedShape(); }), "Invalid null pointer dereferentiation");
    // With no fixed shape there are no landmarks, so even the indices 0, 1 and 2 are out of range.
    EXPECT_EQ(errorOf([&] { warper->addTriangle(0, 1, 2); }), "ShapeWarper::addTriangle - landmark index out of range");
}

TEST(WarperTest, FixedShapeIsScaledAndMovedToTheOrigin)
{
    AutoIObjectPtr<Shape2D> shape = makeShape({{10, 20}, {30, 20}, {20, 45}}, 0, 1);
    AutoIObjectPtr<ShapeWarper> warper(ShapeWarper::create());
    // Worked case: the anchors (10, 20) and (30, 20) are 20 apart, so the scale is 40 / 20 = 2.
    // After the minimum (10, 20) moves to the origin, point (20, 45) becomes ((20 - 10) * 2, (45 -
    // 20) * 2) = (20, 50).
    warper->setFixedShape(*shape, 40);  // twice the anchor distance
    const Shape2D& fixed = warper->getFixedShape();
    EXPECT_NEAR(fixed.size(), 40.0, 1e-12);
    EXPECT_NEAR(fixed.minX(), 0.0, 1e-12);
    EXPECT_NEAR(fixed.minY(), 0.0, 1e-12);
    EXPECT_NEAR(fixed.getPoint(2).x, 20.0, 1e-12);
    EXPECT_NEAR(fixed.getPoint(2).y, 50.0, 1e-12);
    // The result frame spans the scaled shape: x reaches 40 at the second anchor and y reaches 50
    // at point 2.
    EXPECT_EQ(warper->getResultWidth(), 40u);
    EXPECT_EQ(warper->getResultHeight(), 50u);
    EXPECT_EQ(warper->getFixedSize(), 40u);

    AutoIObjectPtr<Shape2D> flat = makeShape({{10, 20}, {10, 20}, {20, 45}}, 0, 1);
    // Two anchors on the same point give a zero anchor distance, so no scale can be formed from
    // it.
    EXPECT_EQ(errorOf([&] { warper->setFixedShape(*flat, 40); }),
              "ShapeWarper::setFixedShape - the shape has no anchor distance");
    // Index 7 is past the three points of flat, and the range message is the one reported.
    flat->setAnchorPointIndexes(0, 7);
    EXPECT_EQ(errorOf([&] { warper->setFixedShape(*flat, 40); }),
              "ShapeWarper::setFixedShape - anchor point index out of range");
    // A scale of 4000000 / 20 = 200000 would give a frame of 4000000 by 5000000 pixels, which
    // setFixedShape refuses.
    EXPECT_EQ(errorOf([&] { warper->setFixedShape(*shape, 4000000); }),
              "ShapeWarper::setFixedShape - reference frame too large");
    EXPECT_EQ(warper->getResultWidth(), 40u);  // a refused shape changes nothing
}

TEST(WarperTest, SharedEdgeBelongsToTheFirstTriangle)
{
    // A 10 x 10 square split along its diagonal; pixel centres on the diagonal
    // belong to whichever triangle comes first.
    AutoIObjectPtr<Shape2D> square = makeShape({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0, 1);
    // Both triangle orders are run. An anchor distance of 10 with size 10 gives scale 1, so the
    // fixed frame is the square itself, with pixel centres at (x + 0.5, y + 0.5).
    for (bool upperFirst : {true, false}) {
        AutoIObjectPtr<ShapeWarper> warper(ShapeWarper::create());
        warper->setFixedShape(*square, 10);
        if (upperFirst) {
            warper->addTriangle(0, 1, 2);  // y <= x
            warper->addTriangle(0, 2, 3);
        } else {
            warper->addTriangle(0, 2, 3);  // y >= x
            warper->addTriangle(0, 1, 2);
        }
        warper->createAffineWarpingLookUpTable();
        ASSERT_EQ(warper->getResultWidth(), 10u);
        // All 100 pixels are covered: centres on the diagonal go to exactly one triangle, and none
        // is dropped or counted twice.
        EXPECT_EQ(warper->getValidPixelNumber(), 100u);
        const WarpLookUp* table = warper->getLookUpTable();
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 10; ++x) {
                const WarpLookUp& e = table[y * 10 + x];
                // upper is true when the pixel belongs to triangle (0, 1, 2). Example x = y = 3:
                // with upperFirst, 3 <= 3 puts the pixel in triangle 0 = (0, 1, 2); without it, 3
                // < 3 is false, so it belongs to (0, 2, 3), which is again triangle 0.
                const bool upper = upperFirst ? y <= x : y < x;
                EXPECT_EQ(e.triangle, upper == upperFirst ? 0 : 1) << x << "," << y;
                // The weights rebuild the pixel centre from the triangle's corners.
                uint32_t a, b, c;
                warper->getTriangle(uint32_t(e.triangle), a, b, c);
                const Point2D P1 = square->getPoint(a), P2 = square->getPoint(b), P3 = square->getPoint(c);
                EXPECT_NEAR(e.w1 + e.w2 + e.w3, 1.0, 1e-12);
                EXPECT_NEAR(e.w1 * P1.x + e.w2 * P2.x + e.w3 * P3.x, x + 0.5, 1e-12);
                EXPECT_NEAR(e.w1 * P1.y + e.w2 * P2.y + e.w3 * P3.y, y + 0.5, 1e-12);
            }
        }
        // getTriangleTable writes three corner indices per triangle, so rows needs one row for
        // each added triangle. The second triangle's middle corner is 2 for (0, 2, 3) and 1 for
        // (0, 1, 2).
        uint32_t rows[2][3];
        warper->getTriangleTable(rows);
        EXPECT_EQ(rows[1][1], upperFirst ? 2u : 1u);
    }
}

TEST(WarperTest, MaskMatchesPointInPolygon)
{
    AutoIObjectPtr<ShapeWarper> warper = hexagonWarper(50);
    const Shape2D& fixed = warper->getFixedShape();
    const cv::Mat mask = view(warper->getWarpMask());
    uint32_t covered = 0;
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            bool inside = false, onEdge = false;
            for (uint32_t t = 0; t < 6; ++t) {
                uint32_t a, b, c;
                warper->getTriangle(t, a, b, c);
                std::vector<cv::Point2f> triangle;
                for (uint32_t i : {a, b, c})
                    triangle.emplace_back(float(fixed.getPoint(i).x), float(fixed.getPoint(i).y));
                // With measureDist true, pointPolygonTest returns the signed distance, positive
                // inside, so d > 0 means strictly inside this triangle.
                const double d = cv::pointPolygonTest(triangle, cv::Point2f(x + 0.5f, y + 0.5f), true);
                inside = inside || d > 0;
                onEdge = onEdge || std::fabs(d) < 1e-3;
            }
            // Centres within 1e-3 of an edge are skipped, because which triangle owns them depends
            // on the shared-edge rule and on float rounding of the corners.
            if (onEdge) continue;
            EXPECT_EQ(mask.at<unsigned char>(y, x), inside ? 1 : 0) << x << "," << y;
        }
    }
    covered = uint32_t(cv::countNonZero(mask));
    EXPECT_EQ(warper->getValidPixelNumber(), covered);
    // The scaled hexagon must cover more than 1000 pixels, so the per-pixel comparison cannot pass
    // on a nearly empty mask.
    EXPECT_GT(covered, 1000u);
}

TEST(WarperTest, WithoutTrianglesNothingIsCovered)
{
    AutoIObjectPtr<Shape2D> square = makeShape({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0, 1);
    AutoIObjectPtr<ShapeWarper> warper(ShapeWarper::create());
    warper->setFixedShape(*square, 10);
    // With no triangles the table still builds, and nothing in it is covered.
    warper->createAffineWarpingLookUpTable();
    EXPECT_EQ(warper->getValidPixelNumber(), 0u);
    EXPECT_EQ(cv::countNonZero(view(warper->getWarpMask())), 0);
    AutoIObjectPtr<Image> source = imageOf(cv::Mat(40, 40, CV_8UC1, cv::Scalar(100)));
    AutoIObjectPtr<Image> result(warper->warp(*source, *square));
    // Uncovered pixels are written as 0 even though the whole source is grey 100.
    EXPECT_EQ(cv::countNonZero(view(*result)), 0);
}

TEST(WarperTest, UniformGreyAndBorderRules)
{
    AutoIObjectPtr<ShapeWarper> warper = hexagonWarper(50);
    const cv::Mat mask = view(warper->getWarpMask());
    const int w = mask.cols, h = mask.rows;

    // Uniform grey reaching well past the moved shape: the kernels sum to 1.
    AutoIObjectPtr<Image> grey = imageOf(cv::Mat(h + 110, w + 110, CV_8UC1, cv::Scalar(100)));
    // The source is 110 pixels larger than the frame in each direction and the shape is moved by
    // 50. That leaves at least 50 pixels on the left and top and 60 on the right and bottom, so
    // every covered pixel must come out exactly 100 and every uncovered one 0.
    AutoIObjectPtr<Image> result(warper->warp(*grey, *moved(*warper, 50, 50)));
    ASSERT_EQ(result->getWidth(), unsigned(w));
    ASSERT_EQ(result->getHeight(), unsigned(h));
    const cv::Mat out = view(*result);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(out.at<unsigned char>(y, x), mask.at<unsigned char>(y, x) ? 100 : 0);

    // Black source: covered pixels are 1, never 0.
    AutoIObjectPtr<Image> black = imageOf(cv::Mat(h + 110, w + 110, CV_8UC1, cv::Scalar(0)));
    result.reset(warper->warp(*black, *moved(*warper, 50, 50)));
    // A black source yields exactly as many 1s as the mask has set pixels, so an output of 0 stays
    // unique to uncovered pixels.
    EXPECT_EQ(cv::countNonZero(view(*result) == 1), cv::countNonZero(mask));

    // Moved 10.25 pixels to the left of the source: columns that land left of it
    // are 1; where the filter reaches past the left border the missing taps count
    // as white; further in the grey is untouched.
    result.reset(warper->warp(*grey, *moved(*warper, -10.25, 50)));
    const cv::Mat shifted = view(*result);
    int outside = 0, brightened = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!mask.at<unsigned char>(y, x)) continue;
            const int v = shifted.at<unsigned char>(y, x);
            if (x <= 10) {
                EXPECT_EQ(v, 1);
                ++outside;
            } else if (x == 11) {
                EXPECT_GT(v, 100);
                ++brightened;
            } else if (x >= 14) {
                EXPECT_EQ(v, 100);
            }
        }
    }
    // Both counts must be positive, so neither checked branch can pass vacuously.
    EXPECT_GT(outside, 0);
    EXPECT_GT(brightened, 0);
}

TEST(WarperTest, WarpAgreesWithBlurThenSample)
{
    // The fitted shape is the fixed one rotated by 20 degrees and moved, so every
    // triangle maps by the same similarity; the warp must then equal the source
    // blurred by the smoothing Gaussian and sampled at the mapped pixel centres.
    AutoIObjectPtr<ShapeWarper> warper = hexagonWarper(50);
    // A rotation keeps distances, so the fitted anchor distance equals the fixed one and the warp
    // runs at scale 1.
    const double angle = 20 * M_PI / 180, c = std::cos(angle), s = std::sin(angle), tx = 60, ty = 40;
    AutoIObjectPtr<Shape2D> fitted(warper->getFixedShape().clone());
    for (uint32_t i = 0; i < fitted->getPointCount(); ++i) {
        const Point2D p = fitted->getPoint(i);
        fitted->setPoint(i, Point2D{c * p.x - s * p.y + tx, s * p.x + c * p.y + ty});
    }
    cv::Mat source(160, 160, CV_8UC1);
    // A ramp plus a smooth wave whose values stay between 40 and about 204, so saturate_cast never
    // clips.
    for (int y = 0; y < source.rows; ++y)
        for (int x = 0; x < source.cols; ++x)
            source.at<unsigned char>(y, x) =
                cv::saturate_cast<unsigned char>(90 + 0.4 * x + 50 * std::sin(x / 9.0) * std::cos(y / 11.0));
    AutoIObjectPtr<Image> result(warper->warp(*imageOf(source), *fitted));

    // sigma = sqrt(-2 ln 0.05) / pi, about 0.78, is the width at which the Gaussian's frequency
    // response exp(-2 pi^2 sigma^2 f^2) falls to the smoothing factor 0.05 at f = 0.5 cycles per
    // pixel.
    const double sigma = std::sqrt(-2 * std::log(0.05)) / M_PI;  // equal sizes
    cv::Mat blurred, sourceF;
    source.convertTo(sourceF, CV_32F);
    // Three sigmas, about 2.34, round up to a reach of 3, which gives a 7 by 7 kernel.
    const int reach = int(std::ceil(3 * sigma));
    cv::GaussianBlur(sourceF, blurred, cv::Size(2 * reach + 1, 2 * reach + 1), sigma, sigma, cv::BORDER_REFLECT);
    const cv::Mat mask = view(warper->getWarpMask()), out = view(*result);
    int compared = 0;
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            if (!mask.at<unsigned char>(y, x)) continue;
            const double px = x + 0.5, py = y + 0.5;
            // The pixel centre is mapped by the same rotation and shift as the shape, then moved
            // by -0.5 because getRectSubPix places pixel centres at integer coordinates.
            const double sx = c * px - s * py + tx - 0.5, sy = s * px + c * py + ty - 0.5;
            cv::Mat sample;
            cv::getRectSubPix(blurred, cv::Size(1, 1), cv::Point2f(float(sx), float(sy)), sample, CV_32F);
            // Up to 2 grey levels may separate the 8-bit warp result from the interpolated float
            // reference.
            EXPECT_NEAR(out.at<unsigned char>(y, x), sample.at<float>(0, 0), 2.0) << x << "," << y;
            ++compared;
        }
    }
    EXPECT_EQ(compared, cv::countNonZero(mask));
}

TEST(WarperTest, ZeroAnchorDistanceSamplesTheNearestPixel)
{
    AutoIObjectPtr<ShapeWarper> warper = hexagonWarper(40);
    cv::Mat source(120, 120, CV_8UC1);
    cv::randu(source, 0, 256);
    AutoIObjectPtr<Shape2D> fitted = moved(*warper, 30, 20);
    // Anchors 2 and 2 give the fitted shape a zero anchor distance; the exact comparison below
    // shows the warp then copies the nearest source pixel with no smoothing.
    fitted->setAnchorPointIndexes(2, 2);
    AutoIObjectPtr<Image> result(warper->warp(*imageOf(source), *fitted));
    const cv::Mat mask = view(warper->getWarpMask()), out = view(*result);
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            if (!mask.at<unsigned char>(y, x)) continue;
            // The shift (30, 20) is whole, so result (x, y) reads source (x + 30, y + 20). As in
            // the black-source case, a source 0 on a covered pixel comes out as 1.
            ASSERT_EQ(out.at<unsigned char>(y, x), std::max<int>(1, source.at<unsigned char>(y + 20, x + 30)));
        }
    }
}

TEST(WarperTest, WarpRefusals)
{
    AutoIObjectPtr<ShapeWarper> warper = hexagonWarper(40);
    AutoIObjectPtr<Image> colour = imageOf(cv::Mat(60, 60, CV_8UC1, cv::Scalar(9)));
    // recreate turns the image into three channels, which warp refuses.
    colour->recreate(60, 60, Image::FORMAT_8U, 3);
    EXPECT_EQ(errorOf([&] { warper->warp(*colour, warper->getFixedShape()); }),
              "ShapeWarper - warp src image must be single channel!");
    AutoIObjectPtr<Image> grey = imageOf(cv::Mat(60, 60, CV_8UC1, cv::Scalar(9)));
    AutoIObjectPtr<Shape2D> few = makeShape({{0, 0}, {5, 5}}, 0, 1);
    EXPECT_EQ(errorOf([&] { warper->warp(*grey, *few); }), "ShapeWarper - the fitted shape has too few points");
    // setSmoothingFactor accepts 1.5; the range is only checked when warp runs.
    warper->setSmoothingFactor(1.5);
    EXPECT_EQ(errorOf([&] { warper->warp(*grey, warper->getFixedShape()); }),
              "ShapeWarper - smoothing factor must lie strictly between 0 and 1");
}

TEST(WarperTest, CloneAndXmlRoundTrip)
{
    AutoIObjectPtr<ShapeWarper> source = hexagonWarper(40);
    source->setSmoothingFactor(0.1);
    // The copy must keep working after the original is released, with the same table, smoothing
    // factor and triangles.
    AutoIObjectPtr<ShapeWarper> copy(source->clone());
    const uint32_t valid = source->getValidPixelNumber();
    AutoIObjectPtr<Shape2D> fitted = moved(*source, 20, 20);
    AutoIObjectPtr<Image> grey = imageOf(cv::Mat(100, 100, CV_8UC1, cv::Scalar(70)));
    // The temporary result Image dies at the end of this statement, so its view is cloned first.
    const cv::Mat expected = view(*AutoIObjectPtr<Image>(source->warp(*grey, *fitted))).clone();
    source.reset();
    EXPECT_EQ(copy->getValidPixelNumber(), valid);
    EXPECT_EQ(copy->getSmoothingFactor(), 0.1);
    EXPECT_EQ(copy->getTriangleTableSize(), 6u);
    // A NORM_INF of 0 means the copy's output matches the original's pixel for pixel.
    EXPECT_EQ(cv::norm(view(*AutoIObjectPtr<Image>(copy->warp(*grey, *fitted))), expected, cv::NORM_INF), 0);

    AutoIObjectPtr<XMLElement> element = ShapeWarperToXmlElement(*copy);
    AutoIObjectPtr<IXMLIterator> it = element->getXMLIterator();
    EXPECT_STREQ(it->getName(), "ShapeWarper");
    AutoIObjectPtr<ShapeWarper> parsed = parseShapeWarper(*it);
    // Parsing leaves the iterator on the ShapeWarper element.
    EXPECT_STREQ(it->getName(), "ShapeWarper");
    EXPECT_EQ(parsed->getFixedSize(), 40u);
    EXPECT_EQ(parsed->getSmoothingFactor(), 0.1);
    EXPECT_EQ(parsed->getValidPixelNumber(), valid);
    uint32_t a, b, c;
    parsed->getTriangle(5, a, b, c);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({6, 5, 0}));
    // Inside the element, next skips the first child and lands on TriangleTable, whose first
    // Triangle holds triangle 0, (6, 0, 1).
    ASSERT_TRUE(it->enter());
    ASSERT_TRUE(it->next());
    EXPECT_STREQ(it->getName(), "TriangleTable");
    ASSERT_TRUE(it->enter());
    EXPECT_STREQ(it->getRequiredStringAttribute("indices"), "6 0 1");
}

TEST(WarperTest, ParserForms)
{
    const std::string shape =
        "<Shape2D num_points='3' anchors='0 1'><Point index='0' x='0' y='0'/>"
        "<Point index='1' x='10' y='0'/><Point index='2' x='5' y='8'/></Shape2D>";
    auto parse = [](const std::string& text, bool sized) {
        Xml xml(text);
        return sized ? parseShapeWarperSized(*xml.it) : parseShapeWarper(*xml.it);
    };
    AutoIObjectPtr<ShapeWarper> sized = parse("<ShapeWarper smoothing_factor='0.05' warper_size='30'>" + shape +
                                                  "<TriangleTable num_triangles='1'><Triangle indices='0 1 2'/>"
                                                  "</TriangleTable></ShapeWarper>",
                                              true);
    // warper_size 30 becomes the fixed size. The width also comes out as 30 because the anchors
    // (0, 0) and (10, 0) span the shape's full width, giving a scale of 3.
    EXPECT_EQ(sized->getFixedSize(), 30u);
    EXPECT_EQ(sized->getResultWidth(), 30u);
    EXPECT_GT(sized->getValidPixelNumber(), 0u);

    // Each case gives the XML text, which parser to use and a fragment that the error message must
    // contain.
    struct Case {
        std::string text;
        bool sized;
        const char* message;
    } cases[] = {
        {"<Warper smoothing_factor='0.05'/>", false, "parseShapeWarper - ShapeWarper tag expected!"},
        {"<ShapeWarper smoothing_factor='0.05' warper_size='0'>" + shape + "<T num_triangles='0'/></ShapeWarper>", true,
         "warper_size"},
        {"<ShapeWarper smoothing_factor='0.05'>" + shape +
             "<T num_triangles='1'><Triangle indices='0 1 3'/></T>"
             "</ShapeWarper>",
         false, "ShapeWarper::addTriangle - landmark index out of range"},
        {"<ShapeWarper smoothing_factor='0.05'>" + shape +
             "<T num_triangles='2'><Triangle indices='0 1 2'/></T>"
             "</ShapeWarper>",
         false, "parseShapeWarper - too few triangles"},
        {"<ShapeWarper smoothing_factor='0.05'>" + shape + "</ShapeWarper>", false,
         "parseShapeWarper - triangle table expected"},
        {"<ShapeWarper smoothing_factor='0.05'><Shape2D num_points='1' anchors='0 4'><Point index='0' x='0' y='0'/>"
         "</Shape2D><T num_triangles='0'/></ShapeWarper>",
         false, "parseShapeWarper - anchor point index out of range"},
    };
    for (const Case& c : cases) {
        const std::string error = errorOf([&] { parse(c.text, c.sized); });
        // Only a substring is required. Several cases name the table element T and still reach the
        // triangle checks.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}
