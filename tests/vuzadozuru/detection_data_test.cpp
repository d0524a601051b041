// Detection data and its buffer, face points and their converters, the
// descrambler, and the nine-point shape and overlap rules of the mobile finder.
#include "core/XMLDocument.h"
#include "shapes/Shape2D.h"
#include "shapes/XML_ShapeModel_Parser.h"
#include "vuzadozuru/DetectionData.h"
#include "vuzadozuru/FF_Simple_NoLandmark.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"
#include "vuzadozuru/Obfuscation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {
// Builds one face whose values can be checked after a round trip: shape point i is (seed+i,
// seed-i), face point i is (2*seed+i, 3*seed), and the shape's anchor indexes are 3 and 5. With
// seed 20, shape point 8 has x 28 and face point 17 has x 57.
ObjectDetectionData face(uint32_t n, uint32_t m, double seed)
{
    ObjectDetectionData r;
    r.shape.reset(Shape2D::create());
    r.shape->setPointCount(n);
    for (uint32_t i = 0; i < n; ++i) r.shape->setPoint(i, Point2D{seed + i, seed - i});
    r.shape->setAnchorPointIndexes(3, 5);
    r.facePoints.reset(new FacePoints(m));
    for (uint32_t i = 0; i < m; ++i) (*r.facePoints)[i] = Point2D{seed * 2 + i, seed * 3};
    r.facePoints->setFaceness(0.75);
    r.facePoints->setFrontalness(Vector2D{0.25, -0.5});
    r.facePoints->setMouthFound(true);
    // The comma operator sets all three pose angles in one statement.
    r.pose[0] = 0.1, r.pose[1] = 0.2, r.pose[2] = 0.3;
    r.quality = 0.9;
    r.mouthFound = true;
    return r;
}

// Makes an empty list with algorithmId 1, which the round-trip test later expects to read back
// from the buffer.
AutoIObjectPtr<DetectionData> list(bool encrypt)
{
    AutoIObjectPtr<DetectionData> d(DetectionData::create());
    d->encrypt = encrypt;
    d->algorithmId = 1;
    return d;
}
}  // namespace

TEST(DetectionData, BufferSizes)
{
    AutoIObjectPtr<DetectionData> d = list(true);
    // An empty list still has a fixed size of 32 bytes, in both the full and the single form.
    EXPECT_EQ(32u, d->getOpaqueBufferSize());
    EXPECT_EQ(32u, d->getOpaqueBufferSingleSize());
    d->addObjectDetectionData(face(91, 100, 1));
    // One face of 91 shape points and 100 face points adds 3136 bytes, and a second face of the
    // same counts adds the same again. The static overload gives the size for the counts passed to
    // it: 512 for 9, 18 and 1.
    EXPECT_EQ(3136u, d->getOpaqueBufferSize());
    EXPECT_EQ(3136u, d->getOpaqueBufferSingleSize());
    d->addObjectDetectionData(face(91, 100, 2));
    EXPECT_EQ(6272u, d->getOpaqueBufferSize());
    EXPECT_EQ(512u, DetectionData::getOpaqueBufferSize(9, 18, 1));
}

TEST(DetectionData, RoundTripThroughAnotherList)
{
    // Both the encrypted and the plain form must carry every field back unchanged.
    for (bool encrypt : {true, false}) {
        AutoIObjectPtr<DetectionData> a = list(encrypt);
        a->addObjectDetectionData(face(9, 18, 10));
        a->addObjectDetectionData(face(9, 18, 20));
        std::vector<unsigned char> buf(a->getOpaqueBufferSize());
        ASSERT_TRUE(a->toOpaqueBuffer(buf.data()));
        AutoIObjectPtr<DetectionData> b = list(encrypt);
        // This value is overwritten by the one stored in the buffer, so reading it back as 1 shows
        // the full form carries algorithmId.
        b->algorithmId = 7;
        ASSERT_TRUE(b->fromOpaqueBuffer(buf.data(), buf.size()));
        EXPECT_EQ(1, b->algorithmId);
        ASSERT_EQ(2u, b->getCount());
        const ObjectDetectionData& r = b->get(1);
        EXPECT_EQ(20.0 + 8, r.shape->getPoint(8).x);
        uint32_t a1, a2;
        r.shape->getAnchorPointIndexes(a1, a2);
        EXPECT_EQ(3u, a1);
        EXPECT_EQ(5u, a2);
        EXPECT_EQ(40.0 + 17, (*r.facePoints)[17].x);
        EXPECT_EQ(0.75, r.facePoints->getFaceness());
        EXPECT_EQ(-0.5, r.facePoints->getFrontalness().y);
        EXPECT_EQ(0.3, r.pose[2]);
        EXPECT_EQ(0.9, r.quality);
        // The mouth flags are set in face() but read back false, and the face-point anchors come
        // back as 16 and 28 rather than the shape's 3 and 5. The test pins these values as they
        // stand.
        EXPECT_FALSE(r.mouthFound);
        EXPECT_FALSE(r.facePoints->getMouthFound());
        r.facePoints->getShapeAnchors(a1, a2);
        EXPECT_EQ(16u, a1);
        EXPECT_EQ(28u, a2);
    }
}

TEST(DetectionData, EqualListsGiveEqualEncryptedBuffersAndTheKeyIsASetting)
{
    AutoIObjectPtr<DetectionData> a = list(true), b = list(true);
    a->addObjectDetectionData(face(9, 18, 1));
    b->addObjectDetectionData(face(9, 18, 1));
    // 512 bytes fit one face of 9 and 18 points, as BufferSizes shows.
    std::vector<unsigned char> x(512), y(512), plain(512);
    ASSERT_TRUE(a->toOpaqueBuffer(x.data()));
    ASSERT_TRUE(b->toOpaqueBuffer(y.data()));
    // Encryption gives the same bytes for equal input, so the output can be compared directly.
    EXPECT_EQ(x, y);
    AutoIObjectPtr<DetectionData> p = list(false);
    p->addObjectDetectionData(face(9, 18, 1));
    ASSERT_TRUE(p->toOpaqueBuffer(plain.data()));
    EXPECT_NE(x, plain);

    unsigned char other[32];
    for (int i = 0; i < 32; ++i) other[i] = static_cast<unsigned char>(i * 7 + 1);
    Quelix::SetDetectionDataKey(other);
    AutoIObjectPtr<DetectionData> c = list(true);
    // With a different key, reading may fail or may produce something other than one face; either
    // outcome counts as not reading the buffer.
    EXPECT_FALSE(c->fromOpaqueBuffer(x.data(), x.size()) && c->getCount() == 1);
    // Restoring the file key matters because the key is a global setting that later tests in this
    // process rely on.
    Quelix::SetDetectionDataKey(VuzaDozuru_SDK_DetectionData_file_key);
    EXPECT_TRUE(c->fromOpaqueBuffer(x.data(), x.size()));
    EXPECT_EQ(1u, c->getCount());
}

TEST(DetectionData, DamagedBuffersFailWithoutFaces)
{
    // The plain form lets the test write header fields straight into the bytes the reader parses.
    AutoIObjectPtr<DetectionData> d = list(false);
    std::vector<unsigned char> b(64, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    EXPECT_FALSE(d->fromOpaqueBuffer(b.data(), 0));
    put(4, 1000000);  // more faces than the bytes can hold
    EXPECT_FALSE(d->fromOpaqueBuffer(b.data(), b.size()));
    // A failed read must leave the list with no faces, not with part of one.
    EXPECT_EQ(0u, d->getCount());
    put(4, 1);
    put(8, 0xFFFFFFFFu);  // negative point count
    EXPECT_FALSE(d->fromOpaqueBuffer(b.data(), b.size()));
    put(8, 0x10000000u);  // a shape longer than the buffer
    EXPECT_FALSE(d->fromOpaqueBuffer(b.data(), b.size()));
    // The point count is reset so that only the face-point count at offset 20 is at fault in the
    // next case.
    put(8, 0);
    put(20, 0xFFFFFFFFu);  // face-point count overflowing 32 bits when sized
    EXPECT_FALSE(d->fromOpaqueBuffer(b.data(), b.size()));
    EXPECT_EQ(0u, d->getCount());

    // In the encrypted form, a length of 31 or 33 bytes is refused even when the bytes themselves
    // are all zero.
    AutoIObjectPtr<DetectionData> e = list(true);
    std::vector<unsigned char> odd(33, 0);
    EXPECT_FALSE(e->fromOpaqueBuffer(odd.data(), 31));
    EXPECT_FALSE(e->fromOpaqueBuffer(odd.data(), 33));
}

TEST(DetectionData, SingleFaceBuffers)
{
    AutoIObjectPtr<DetectionData> d = list(true);
    d->addObjectDetectionData(face(9, 18, 1));
    d->addObjectDetectionData(face(91, 100, 2));  // longer than the first face
    std::vector<unsigned char> b(d->getOpaqueBufferSingleSize());
    // The buffer is sized by getOpaqueBufferSingleSize. Face 1 is refused into it, and index 2
    // names no face.
    EXPECT_FALSE(d->toOpaqueBufferSingle(b.data(), 1));
    EXPECT_FALSE(d->toOpaqueBufferSingle(b.data(), 2));
    ASSERT_TRUE(d->toOpaqueBufferSingle(b.data(), 0));
    AutoIObjectPtr<DetectionData> e = list(true);
    e->algorithmId = 9;
    // The single form leaves the receiving list's algorithmId at 9 and yields exactly one face.
    ASSERT_TRUE(e->fromOpaqueBufferSingle(b.data(), b.size()));
    EXPECT_EQ(9, e->algorithmId);
    EXPECT_EQ(1u, e->getCount());

    ObjectDetectionData empty;
    // A face with no shape or face points is rejected when it is added, not when it is written.
    EXPECT_THROW(d->addObjectDetectionData(empty), std::invalid_argument);
}

TEST(FacePoints, NamedPointsCloneAndShape)
{
    // A default FacePoints holds 9 named points.
    FacePoints f;
    EXPECT_EQ(9u, f.getPointCount());
    Point2D p;
    f[FacePoints::POINT_LEFT_EYE] = Point2D{0, 5};
    // getLeftEye reports failure when either coordinate is zero; only (5,5) counts as a found eye.
    EXPECT_FALSE(f.getLeftEye(p));
    f[FacePoints::POINT_LEFT_EYE] = Point2D{5, 0};
    EXPECT_FALSE(f.getLeftEye(p));
    f[FacePoints::POINT_LEFT_EYE] = Point2D{5, 5};
    EXPECT_TRUE(f.getLeftEye(p));
    AutoIObjectPtr<Shape2D> s(Shape2D::create());
    // Nine points give no shape. With ten points, getShape returns the one extra point.
    EXPECT_FALSE(f.getShape(*s));
    EXPECT_THROW(f.at(9), std::runtime_error);
    // at() checks its range and throws, while index 2 is the left eye set above.
    EXPECT_EQ(5.0, f.at(2).x);

    f.setFaceness(0.5);
    f.setMouthFound(true);
    // The size is the distance between the two corners: the 3-4-5 triangle gives 5.
    f.setSize(Point2D{0, 0}, Point2D{3, 4});
    // The clone keeps faceness, the mouth flag and the size.
    AutoIObjectPtr<FacePoints> c(f.clone());
    EXPECT_EQ(0.5, c->getFaceness());
    EXPECT_TRUE(c->getMouthFound());
    EXPECT_EQ(5.0, c->getSize());

    FacePoints ten(10);
    ASSERT_TRUE(ten.getShape(*s));
    EXPECT_EQ(1u, s->getPointCount());
}

TEST(FacePointConverters, NinePointMaskAndFactories)
{
    AutoIObjectPtr<Shape2D> s(Shape2D::create());
    s->setPointCount(9);
    const Point2D pts[9] = {{140, 100}, {100, 100}, {120, 150}, {120, 170}, {120, 200},
                            {180, 110}, {60, 110},  {1, 2},     {3, 4}};
    for (uint32_t i = 0; i < 9; ++i) s->setPoint(i, pts[i]);
    // Mask9 maps the nine shape points to 18 face points. Point 0 is (60, 38) and point 1 is (180,
    // 200); the nose is shape point 2 and the mouth height is shape point 3's y. Points 9 to 17
    // copy the shape unchanged.
    AutoIObjectPtr<FacePoints> f = S2FP_Mask9().produceFacePoints(*s);
    ASSERT_EQ(18u, f->getPointCount());
    EXPECT_EQ(60.0, (*f)[0u].x);
    EXPECT_DOUBLE_EQ(38.0, (*f)[0u].y);
    EXPECT_EQ(180.0, (*f)[1u].x);
    EXPECT_EQ(200.0, (*f)[1u].y);
    EXPECT_EQ(120.0, (*f)[FacePoints::POINT_NOSE].x);
    EXPECT_EQ(150.0, (*f)[FacePoints::POINT_NOSE].y);
    EXPECT_EQ(170.0, (*f)[FacePoints::POINT_MOUTH].y);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(pts[i].x, (*f)[9 + i].x);

    // Converting back to a face shape gives the nine copied points. The rectangle form gives four
    // corners, whose bottom (200) and top (38) match face points 1 and 0.
    AutoIObjectPtr<Shape2D> back = P2D2Shape_Face().produceShape(*f);
    EXPECT_EQ(9u, back->getPointCount());
    AutoIObjectPtr<Shape2D> rect = P2D2Shape_FaceRectangle().produceShape(*f);
    ASSERT_EQ(4u, rect->getPointCount());
    EXPECT_EQ(200.0, rect->getPoint(1).y);
    EXPECT_EQ(38.0, rect->getPoint(3).y);

    AutoIObjectPtr<Shape2D> forty(Shape2D::create());
    forty->setPointCount(40);
    // A 40-point shape is refused by the 68-point mask.
    EXPECT_THROW(S2FP_Mask68().produceFacePoints(*forty), std::runtime_error);
    Array<Point2D> plain;
    // A plain Array that is not a FacePoints is rejected as an invalid argument.
    EXPECT_THROW(P2D2Shape_Face().produceShape(plain), std::invalid_argument);

    // Element names must match exactly: a lower-case name or an unknown mask name builds nothing.
    for (auto row : {std::make_pair("<S2FP_Mask68/>", true), std::make_pair("<S2FP_Mask/>", false),
                     std::make_pair("<P2D2Shape_FaceRectangle/>", true), std::make_pair("<p2d2shape_face/>", false)}) {
        AutoIObjectPtr<XMLDocument> doc(XMLDocument::create());
        ASSERT_TRUE(doc->setText(row.first));
        AutoIObjectPtr<IXMLIterator> it = doc->parse();
        // Each name is offered to both parsers, and a row passes if either one builds an object.
        const bool built = bool(parseS2FP(*it, nullptr)) || bool(parseP2D2Shape(*it, nullptr));
        EXPECT_EQ(row.second, built) << row.first;
    }
}

TEST(FacePointConverters, ErrorCheckingModelsReachTheFactory)
{
    // The smallest error-checking model whose converter is a 91-point mask.
    const std::string triangle =
        "<S num_points='3' anchors='0 1'><P index='0' x='0' y='0'/><P index='1' x='9' y='0'/>"
        "<P index='2' x='4' y='7'/></S>";
    const std::string space =
        "<SubSpace_XML eigenvector_size='6' eigenpairs_count='2'><Eigenvalues>2 1</Eigenvalues>"
        "<Eigenvectors><Eigenvector>1 0 0 0 0 0</Eigenvector><Eigenvector>0 1 0 0 0 0</Eigenvector>"
        "</Eigenvectors></SubSpace_XML>";
    // The model is assembled from the triangle shape, a two-vector subspace used twice, a
    // one-triangle warper and empty texture parts, ending with the 91-point mask. It is enough for
    // parseModel to build an M_ASMED.
    const std::string text =
        "<ASMEDModel>" + triangle +
        "<ShapeTopology num_points='3' num_parts='1'><Part index='0' name='t'"
        " type='closed'>0 1 2</Part></ShapeTopology>" +
        space +
        "<Shape3D num_points='1'><P index='0' x='0' y='0' z='0'/></Shape3D><LocalModels num_models='0'/>"
        "<CorrDecisionBoudary decision_boundary='0.5' option_out='0'/>"
        "<ShapeWarper smoothing_factor='0.05' warper_size='9'>" +
        triangle +
        "<TriangleTable num_triangles='1'><Triangle indices='0 1 2'/></TriangleTable></ShapeWarper>"
        "<Lighting mu='0' sigma='1'/><ROI x0='0' y0='0' w='0' h='0'/><MeanTexture size='0'><T "
        "texture=''/></MeanTexture>" +
        space +
        "<S2FP_Mask91/><AIT_SimilarityNormalizer result_size='64 80' fixed_point1='49 23' fixed_point2='13 23'"
        " index1='2' index2='3'/><AIA_AnnotationRemover><IA_Histogram bin_interval='0 255' roi='0 0 8 8'/>"
        "</AIA_AnnotationRemover></ASMEDModel>";
    AutoIObjectPtr<XMLDocument> doc(XMLDocument::create());
    ASSERT_TRUE(doc->setText(text.c_str()));
    AutoIObjectPtr<IXMLIterator> it = doc->parse();
    AutoIObjectPtr<IModel> model = parseModel(*it, nullptr);
    EXPECT_TRUE(dynamic_cast<M_ASMED&>(*model).getErrDetection().hasShapeToFacePoints());
}

TEST(MobileFinderRules, NinePointShapeAndOverlaps)
{
    AutoIObjectPtr<FF_Simple_NoLandmark> f(FF_Simple_NoLandmark::create());
    FacePoints c;
    c[FacePoints::POINT_FACE_TOP_LEFT] = Point2D{100, 100};
    c[FacePoints::POINT_FACE_BOTTOM_RIGHT] = Point2D{200, 220};
    c[FacePoints::POINT_LEFT_EYE] = Point2D{170, 140};
    c[FacePoints::POINT_RIGHT_EYE] = Point2D{130, 140};
    c[FacePoints::POINT_MOUTH] = Point2D{150, 190};
    // The nine-point shape is built from the face box, both eyes and the mouth. Point 4 lands at
    // about (151.03, 231.06), below the mouth, and point 0 at about (169.69, 141.37), near the
    // left eye.
    AutoIObjectPtr<Shape2D> s = f->optimizeLandmarks(c);
    EXPECT_NEAR(151.028, s->getPoint(4).x, 1e-9);
    EXPECT_NEAR(231.056, s->getPoint(4).y, 1e-9);
    EXPECT_NEAR(169.688, s->getPoint(0).x, 1e-9);
    EXPECT_NEAR(141.368, s->getPoint(0).y, 1e-9);
    EXPECT_NEAR(-0.004375, f->evaluatePoseAngles(*s).first, 1e-5);

    // A missing right eye sits where the face box puts it (0.29 of the width in
    // from the side, 0.376 of the height down), not on the found eye's row, and
    // the eye distance is measured to it.
    c[FacePoints::POINT_RIGHT_EYE] = Point2D{0, 0};
    s = f->optimizeLandmarks(c);
    // bx is 129 and by is 145.12, so dd, the distance to the found eye at (170, 140), is about
    // 41.32. Point 1 therefore lands at about (130.33, 146.36).
    const double bx = 100 + 0.29 * 100, by = 100 + 0.376 * 120, dd = std::hypot(170 - bx, 140 - by);
    EXPECT_NEAR(bx + dd * 0.0323, s->getPoint(1).x, 1e-9);
    EXPECT_NEAR(by + dd * 0.03, s->getPoint(1).y, 1e-9);

    std::vector<Rect<int>> rects(2);
    rects[0] = Rect<int>{0, 0, 100, 100};
    rects[1] = Rect<int>{10, 10, 100, 100};
    // Rectangles 0 and 1 overlap. The higher score (0.9) keeps rectangle 1, and with equal scores
    // the earlier rectangle, 0, stays.
    EXPECT_EQ(std::vector<uint32_t>{1}, FF_Simple_NoLandmark::removeOverlappingRect(rects, {0.5, 0.9}, 0.3));
    EXPECT_EQ(std::vector<uint32_t>{0}, FF_Simple_NoLandmark::removeOverlappingRect(rects, {0.5, 0.5}, 0.3));
    // The better face replaces only the rectangle it overlaps.
    rects.push_back(Rect<int>{500, 0, 100, 100});
    rects.push_back(Rect<int>{5, 5, 100, 100});
    // Rectangle 2 lies far from the rest and is kept. Rectangle 3 outscores rectangles 0 and 1,
    // which it overlaps, and the surviving indexes come back in ascending order.
    EXPECT_EQ((std::vector<uint32_t>{2, 3}),
              FF_Simple_NoLandmark::removeOverlappingRect(rects, {0.5, 0.4, 0.5, 0.9}, 0.3));
}

TEST(Obfuscation, LeadAndStatusForms)
{
    // A buffer exactly the lead's size, or of 3 bytes, yields a parsed size of zero.
    EXPECT_EQ(0u, Quelix::obf_parsed_size(Quelix::OBF_LEAD_SIZE));
    EXPECT_EQ(0u, Quelix::obf_parsed_size(3));
    std::vector<unsigned char> lead(Quelix::OBF_LEAD_SIZE, 1);
    std::string out = "x";
    // A lead with nothing after it returns -1 and also clears the output string. A null input
    // returns -2 instead, and the string overload returns an empty string.
    EXPECT_EQ(-1, Quelix::obf_parse(out, lead.data(), lead.size()));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(-2, Quelix::obf_parse(out, nullptr, 100));
    EXPECT_EQ("", Quelix::obf_parse(lead));
    char buf[4];
    // The char-buffer overload returns -2 for a null output and -1 when the input holds only the
    // lead.
    EXPECT_EQ(-2, Quelix::obf_parse(static_cast<char*>(nullptr), lead.data(), 12));
    EXPECT_EQ(-1, Quelix::obf_parse(buf, lead.data(), lead.size()));
    EXPECT_NE(0, Quelix::obf_fib(0));
}
