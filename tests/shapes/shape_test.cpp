/*
 * Checks Shape2D, Shape3D and DeltaShape2D. It covers the coordinate layout of a new shape,
 * rotation and similarity estimates between shapes, and size and normalisation measures. It also
 * covers normals taken from a topology, and the .pts and XML writers and readers. makeShape fills
 * a shape from a list of points, tempPath places test files under the build directory, and
 * readText reads a written file back for an exact comparison.
 */
#include "core/XMLElement.h"
#include "core/XMLIterator.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeTopology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {
AutoIObjectPtr<Shape2D> makeShape(std::initializer_list<Point2D> points)
{
    AutoIObjectPtr<Shape2D> s(Shape2D::create());
    s->setPointCount(uint32_t(points.size()));
    uint32_t i = 0;
    for (const Point2D& p : points) s->setPoint(i++, p);
    return s;
}

std::string tempPath(const std::string& name) { return std::string(LUMIVEX_BINARY_DIR) + "/shapes_" + name; }

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(ShapeTest, NewShapeAndCoordinateLayout)
{
    AutoIObjectPtr<Shape2D> s(Shape2D::create());
    EXPECT_EQ(s->getPointCount(), 0u);
    // Set to 9 so that the zeros read back come from the new shape, not from the variables.
    uint32_t a1 = 9, a2 = 9;
    s->getAnchorPointIndexes(a1, a2);
    EXPECT_EQ(a1, 0u);
    EXPECT_EQ(a2, 0u);
    EXPECT_EQ(s->getTopology(), nullptr);
    s->setPointCount(3);
    s->setPoint(1, Point2D{5, 7});
    // With three points, x coordinates fill indexes 0 to 2 and y coordinates 3 to 5, so point 1
    // sits at 1 and 4.
    const double* c = s->toDoubleArray();
    EXPECT_EQ(c[1], 5.0);  // x block first
    EXPECT_EQ(c[4], 7.0);  // then the y block
    // Points that were never set stay at zero.
    EXPECT_EQ(s->getPoint(0).x, 0.0);
}

TEST(ShapeTest, RotationBetweenShapes)
{
    auto s = makeShape({{1, 0}, {0, 2}, {-1, 0}, {0, -2}, {0.5, 0.5}});
    // Moved so its barycentre is at the origin, so the rotations below turn about that centre.
    s->translate(Vector2D{-s->barycentre().x, -s->barycentre().y});
    // 2.0 rad is beyond a right angle and must still be recovered.
    for (double angle : {0.3, -0.7, 2.0}) {
        AutoIObjectPtr<Shape2D> r(s->clone());
        r->rotate(angle, false);
        EXPECT_NEAR(r->getRotation(*s), angle, 1e-9) << angle;
    }
    AutoIObjectPtr<Shape2D> quarter(s->clone());
    quarter->rotate(-M_PI / 2, false);
    EXPECT_NEAR(quarter->getRotation(*s), -M_PI / 2, 1e-9);
    // A shape compared with itself gives exactly zero, not merely a value close to it.
    EXPECT_EQ(s->getRotation(*s), 0.0);
}

TEST(ShapeTest, Transforms)
{
    auto s = makeShape({{1, 2}, {4, 6}, {-3, 5}});
    // A shape mapped onto itself gives the identity.
    Matrix2D identity = GetTransform(*s, *s);
    EXPECT_NEAR(identity.a, 1, 1e-12);
    EXPECT_NEAR(identity.d, 1, 1e-12);
    EXPECT_NEAR(identity.b, 0, 1e-12);
    EXPECT_NEAR(identity.c, 0, 1e-12);
    EXPECT_NEAR(identity.tx, 0, 1e-12);
    EXPECT_NEAR(identity.ty, 0, 1e-12);

    // A known similarity is recovered from the shape and its image.
    Matrix2D m;
    m.a = 1.5 * std::cos(0.4);
    m.b = -1.5 * std::sin(0.4);
    m.c = 1.5 * std::sin(0.4);
    m.d = 1.5 * std::cos(0.4);
    m.tx = 10;
    m.ty = -3;
    AutoIObjectPtr<Shape2D> moved(s->transformed(m));
    Matrix2D found = GetTransform(*s, *moved);
    EXPECT_NEAR(found.a, m.a, 1e-12);
    EXPECT_NEAR(found.c, m.c, 1e-12);
    EXPECT_NEAR(found.tx, m.tx, 1e-12);
    EXPECT_NEAR(found.ty, m.ty, 1e-12);

    // The two-point form puts point i1 exactly on P1 and i2 on P2, also when the
    // two points share an x.
    for (int k = 0; k < 2; ++k) {
        // The second pair shares x = 3, the case named above.
        auto shape = k == 0 ? makeShape({{1, 2}, {4, 6}}) : makeShape({{3, 1}, {3, 5}});
        // Maps point 0 to (100, 50) and point 1 to (80, 70).
        Matrix2D t = GetTransform(*shape, 0, 1, Point2D{100, 50}, Point2D{80, 70});
        AutoIObjectPtr<Shape2D> placed(shape->transformed(t));
        EXPECT_NEAR(placed->getPoint(0).x, 100, 1e-9);
        EXPECT_NEAR(placed->getPoint(0).y, 50, 1e-9);
        EXPECT_NEAR(placed->getPoint(1).x, 80, 1e-9);
        EXPECT_NEAR(placed->getPoint(1).y, 70, 1e-9);
    }
    // Index 3 is past the last point of the three-point shape.
    EXPECT_THROW(GetTransform(*s, 0, 3, Point2D{}, Point2D{}), std::invalid_argument);
}

TEST(ShapeTest, MeasuresAndNormalisation)
{
    auto s = makeShape({{10, 5}, {20, 10}, {15, 7}});
    s->setAnchorPointIndexes(0, 1);
    // The anchors (10, 5) and (20, 10) are 10 apart in x and 5 in y, so the size is sqrt(100 +
    // 25).
    EXPECT_DOUBLE_EQ(s->size(), std::sqrt(125.0));
    AutoIObjectPtr<Shape2D> n(s->clone());
    n->normalize();
    EXPECT_NEAR(n->barycentre().x, 0, 1e-12);
    EXPECT_NEAR(n->barycentre().y, 0, 1e-12);
    // normalize centres the shape and scales it to unit norm.
    EXPECT_NEAR(n->norm(), 1, 1e-12);
    AutoIObjectPtr<Shape2D> r(s->clone());
    r->relToAbs(200, 100);
    EXPECT_DOUBLE_EQ(r->getPoint(1).x, 400);  // x times 200 / 10
    EXPECT_DOUBLE_EQ(r->getPoint(1).y, 200);  // y times 100 / 5
    int x, y, w, h;
    // The points span x 10 to 20 and y 5 to 10; the limits come back as corner (9, 4) and size 12
    // by 6.
    s->getLimits(x, y, w, h);
    EXPECT_EQ(x, 9);
    EXPECT_EQ(y, 4);
    EXPECT_EQ(w, 12);
    EXPECT_EQ(h, 6);

    AutoIObjectPtr<DeltaShape2D> d(DeltaShape2D::create());
    d->setVectorCount(1);
    d->setVector(0, Vector2D{3, 4});
    // norm2 is the squared length: 3² + 4² = 25.
    EXPECT_EQ(d->norm2(), 25.0);
    auto a = makeShape({{1, 1}});
    auto b = makeShape({{1, 1}, {2, 2}});
    // Subtracting a two-point shape from a one-point shape throws.
    EXPECT_THROW(AutoIObjectPtr<DeltaShape2D> bad(*a - *b), std::invalid_argument);
    AutoIObjectPtr<Shape2D> sum(*a + *d);
    // Adding the delta (3, 4) to (1, 1) moves x to 4.
    EXPECT_EQ(sum->getPoint(0).x, 4.0);
}

TEST(ShapeTest, NormalsFollowTheTopology)
{
    AutoIObjectPtr<ShapeTopology> t(ShapeTopology::create());
    t->setNumPoints(4);
    t->addPart(0, "line");
    for (int i : {0, 1, 2}) t->addPoint(0, i);
    t->linkPart(0);
    // Point 3 belongs to no part and gets no neighbours.
    t->setPointLinks(3, -1, -1);
    auto s = makeShape({{0, 0}, {1, 0}, {2, 0}, {5, 5}});
    s->setTopology(t.get());
    Vector2D first = s->getNormal(0);  // only the next point is used
    EXPECT_NEAR(first.x, 0, 1e-12);
    EXPECT_NEAR(std::fabs(first.y), 1, 1e-12);
    // With neither neighbour, the normal falls back to (0, 1).
    Vector2D alone = s->getNormal(3);
    EXPECT_EQ(alone.x, 0.0);
    EXPECT_EQ(alone.y, 1.0);
    // Index 4 is past the four points.
    EXPECT_THROW(s->getNormal(4), std::invalid_argument);
}

TEST(ShapeTest, PointFilesRoundTrip)
{
    auto s = makeShape({{1.25, 2.5}, {-3, 4.125}});
    ASSERT_TRUE(ShapeToPtsFile(tempPath("a.pts").c_str(), *s));
    // Coordinates are written with six decimals, one pair per line between braces.
    EXPECT_EQ(readText(tempPath("a.pts")), "version: 1\nn_points: 2\n{\n1.250000 2.500000\n-3.000000 4.125000\n}\n");
    AutoIObjectPtr<Shape2D> back(Shape2D::create());
    ASSERT_TRUE(ShapeFromPtsFile(tempPath("a.pts").c_str(), *back));
    ASSERT_EQ(back->getPointCount(), 2u);
    EXPECT_EQ(back->getPoint(1).y, 4.125);

    AutoIObjectPtr<Shape2D> empty(Shape2D::create());
    ASSERT_TRUE(ShapeToPtsFile(tempPath("e.pts").c_str(), *empty));
    EXPECT_EQ(readText(tempPath("e.pts")), "version: 1\nn_points: 0\n{\n}\n");

    // Missing pairs repeat the last one read; a wrong version gives an empty shape.
    std::ofstream(tempPath("short.pts")) << "version: 1\nn_points: 3\n{\n1 2\n";
    // The file ends after one pair and has no closing brace, yet the read succeeds with three
    // points.
    ASSERT_TRUE(ShapeFromPtsFile(tempPath("short.pts").c_str(), *back));
    ASSERT_EQ(back->getPointCount(), 3u);
    EXPECT_EQ(back->getPoint(2).x, 1.0);
    std::ofstream(tempPath("v2.pts")) << "version: 2\nn_points: 3\n{\n1 2\n}\n";
    // The read still returns true, but with no points.
    ASSERT_TRUE(ShapeFromPtsFile(tempPath("v2.pts").c_str(), *back));
    EXPECT_EQ(back->getPointCount(), 0u);
    // A file that cannot be opened returns false.
    EXPECT_FALSE(ShapeFromPtsFile("/nonexistent.pts", *back));

    AutoIObjectPtr<Shape3D> s3(Shape3D::create());
    s3->setPointCount(2);
    s3->setPoint(0, Point3D{1, 2, -3});
    s3->setPoint(1, Point3D{4, 5, 6});
    EXPECT_EQ(s3->minZ(), -3.0);
    EXPECT_EQ(s3->maxZ(), 6.0);
    // The same writer and reader handle three coordinates.
    ASSERT_TRUE(ShapeToPtsFile(tempPath("b.pts").c_str(), *s3));
    AutoIObjectPtr<Shape3D> b3(Shape3D::create());
    ASSERT_TRUE(ShapeFromPtsFile(tempPath("b.pts").c_str(), *b3));
    EXPECT_EQ(b3->getPoint(1).z, 6.0);
}

TEST(ShapeTest, XmlWriters)
{
    AutoIObjectPtr<Shape2D> empty(Shape2D::create());
    AutoIObjectPtr<XMLElement> e = Shape2DToXmlElement(*empty);
    AutoIObjectPtr<IXMLIterator> it = e->getXMLIterator();
    EXPECT_STREQ(it->getRequiredStringAttribute("num_points"), "0");
    // The empty shape, with anchors 0 and 0, gets no anchors attribute.
    EXPECT_FALSE(it->hasAttribute("anchors"));

    auto s = makeShape({{1, 2}, {3, 4}});
    s->setAnchorPointIndexes(0, 1);
    AutoIObjectPtr<XMLElement> f = Shape2DToXmlElement(*s);
    AutoIObjectPtr<IXMLIterator> fi = f->getXMLIterator();
    EXPECT_STREQ(fi->getRequiredStringAttribute("anchors"), "0 1");
    // enter moves to the first point element and next moves to the second, whose y is 4.
    ASSERT_TRUE(fi->enter());
    ASSERT_TRUE(fi->next());
    EXPECT_EQ(fi->getRequiredDoubleAttribute("y", -1e9, 1e9), 4.0);
}
