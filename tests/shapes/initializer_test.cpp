/*
 * Tests the face shape initializers, which turn face-box, eye and mouth points into a bounding
 * rectangle and a placement matrix for a three-landmark mean shape. They also test the
 * eye/face-box conversion and the crown-cutting shape transform. Each test first sets which
 * entries of the input array hold each feature and which mean-shape landmarks are the eyes. It
 * then calls initializeShape, which fills placement and rect, and transforms the mean shape by
 * placement to check where landmarks land. Features given as (0,0) are treated as absent.
 */
#include "image/Image.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeInitializers.h"

#include <gtest/gtest.h>

namespace {
// Builds an owned point array in list order, so a list position is the index that the setters
// refer to.
AutoIObjectPtr<Array<Point2D>> points(std::initializer_list<Point2D> list)
{
    AutoIObjectPtr<Array<Point2D>> a(Array<Point2D>::create());
    for (const Point2D& p : list) a->add(p);
    return a;
}

AutoIObjectPtr<Shape2D> meanShape()
{
    // Landmark 0 right eye, 1 left eye, 2 mouth.
    AutoIObjectPtr<Shape2D> s(Shape2D::create());
    s->setPointCount(3);
    s->setPoint(0, Point2D{-1, 0});
    s->setPoint(1, Point2D{1, 0});
    s->setPoint(2, Point2D{0, 1.5});
    return s;
}
}  // namespace

TEST(InitializerTest, FaceBoxWithoutEyes)
{
    AutoIObjectPtr<SI_FaceFromEyes> si(SI_FaceFromEyes::create());
    si->setTopLeftIndex(0);
    si->setBottomRightIndex(1);
    si->setLeftEyeIndex(2);
    si->setRightEyeIndex(3);
    si->setRightEyeShapeIndex(0);
    si->setLeftEyeShapeIndex(1);
    // Both eyes at (0,0) are absent, so only the box (100,100)-(200,200) drives the result. The
    // expected rect starts 15 left and 25 above the box and grows its 100-pixel sides to 130 by
    // 150.
    auto face = points({{100, 100}, {200, 200}, {0, 0}, {0, 0}});
    Matrix2D placement;
    Rect<int> rect;
    AutoIObjectPtr<Image> image(Image::create());
    auto mean = meanShape();
    si->initializeShape(placement, rect, *mean, *face, *image);
    EXPECT_EQ(rect.x, 85);
    EXPECT_EQ(rect.y, 75);
    EXPECT_EQ(rect.width, 130);
    EXPECT_EQ(rect.height, 150);
    AutoIObjectPtr<Shape2D> placed(mean->transformed(placement));
    // The mean eyes at x = -1 and 1 land at 131.4 and 168.6: centred on the box middle 150, at
    // 18.6 pixels per mean unit.
    EXPECT_NEAR(placed->getPoint(0).x, 131.4, 1e-9);
    EXPECT_NEAR(placed->getPoint(0).y, 138, 1e-9);
    EXPECT_NEAR(placed->getPoint(1).x, 168.6, 1e-9);

    // An eye with x = 0 but y set still counts as missing.
    auto halfEye = points({{100, 100}, {200, 200}, {0, 120}, {130, 120}});
    si->initializeShape(placement, rect, *mean, *halfEye, *image);
    // Only the left eye entry at index 2 is incomplete, yet the rect matches the eyeless case
    // above.
    EXPECT_EQ(rect.x, 85);
}

TEST(InitializerTest, EyesAndMouth)
{
    AutoIObjectPtr<SI_FaceFromEyesMouth> si(SI_FaceFromEyesMouth::create());
    si->setTopLeftIndex(0);
    si->setBottomRightIndex(1);
    si->setLeftEyeIndex(2);
    si->setRightEyeIndex(3);
    si->setMouthIndex(4);
    si->setRightEyeShapeIndex(0);
    si->setLeftEyeShapeIndex(1);
    si->setMouthShapeIndex(2);
    si->setKTop(2.0);
    si->setKBottom(2.6);
    // Left eye (160,100) and right eye (100,100) are 60 apart. The mouth at index 4 is (0,0) and
    // thus absent. The expected rect reaches y = -20, above the image, with no clipping.
    auto face = points({{80, 60}, {180, 200}, {160, 100}, {100, 100}, {0, 0}});
    Matrix2D placement;
    Rect<int> rect;
    AutoIObjectPtr<Image> image(Image::create());
    auto mean = meanShape();
    si->initializeShape(placement, rect, *mean, *face, *image);
    EXPECT_EQ(rect.x, 40);
    EXPECT_EQ(rect.y, -20);
    EXPECT_EQ(rect.width, 180);
    EXPECT_EQ(rect.height, 245);

    // With the mouth the placement is affine through all three points.
    auto withMouth = points({{80, 60}, {180, 200}, {160, 100}, {100, 100}, {130, 170}});
    si->initializeShape(placement, rect, *mean, *withMouth, *image);
    AutoIObjectPtr<Shape2D> placed(mean->transformed(placement));
    // The mean mouth (0,1.5) lands on the detected (130,170) and the mean left eye on (160,100),
    // as an affine map through three point pairs fits them exactly.
    EXPECT_NEAR(placed->getPoint(2).x, 130, 1e-3);
    EXPECT_NEAR(placed->getPoint(2).y, 170, 1e-3);
    EXPECT_NEAR(placed->getPoint(1).x, 160, 1e-3);
}

TEST(InitializerTest, EyesFromFaceAndBack)
{
    AutoIObjectPtr<SI_FaceFromEyes> si(SI_FaceFromEyes::create());
    Point2D left, right, tl, br;
    // Eyes derived from a box and converted back reproduce (40,30)-(140,130) to 1e-9, so the two
    // conversions undo each other.
    si->GetEyesFromFace(left, right, Point2D{40, 30}, Point2D{140, 130});
    si->getFaceFromEyes(tl, br, left, right);
    EXPECT_NEAR(tl.x, 40, 1e-9);
    EXPECT_NEAR(tl.y, 30, 1e-9);
    EXPECT_NEAR(br.x, 140, 1e-9);
    EXPECT_NEAR(br.y, 130, 1e-9);

    AutoIObjectPtr<Shape2D> big(Shape2D::create());
    big->setPointCount(91);
    big->setPoint(83, Point2D{5, 6});
    AutoIObjectPtr<Shape2D> cut(Shape2D::create());
    AutoIObjectPtr<ST_FaceWithoutCrown> st(ST_FaceWithoutCrown::create());
    // cut receives 84 points from the 91-point source, and index 83 still holds the source point
    // 83.
    st->applyTransform(*cut, *big);
    EXPECT_EQ(cut->getPointCount(), 84u);
    EXPECT_EQ(cut->getPoint(83).y, 6.0);
}
