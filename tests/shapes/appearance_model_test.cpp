/*
 * Builds small active appearance models from synthetic parts (a six-point hexagon, deterministic
 * subspaces and a triangle-fan warper) and checks them in three ways. Scale and model objects
 * report zero or null defaults and raise a null-pointer error when cloned with parts unset, and
 * clones must keep working after their source is released. M_ASMED refuses null parts, and its
 * getters fail until a warper and error detection are given. A full model is written as an XML
 * file plus one .dat file per subspace, parsed back through parseModel and compared part by part.
 * A save with an escaping name, repeated scale sizes or an active-shape model must write nothing.
 */
#include "core/FileSystem.h"
#include "core/XMLDocument.h"
#include "core/XMLIterator.h"
#include "features/ModuleHandles.h"
#include "shapes/AppearanceModel.h"
#include "shapes/XML_ShapeModel_Parser.h"

#include "shapes_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {
// Point count shared by the hexagon, the topology and the shape space, whose vectors hold 2 × kN =
// 12 values.
const uint32_t kN = 6;

AutoIObjectPtr<Shape2D> hexagon()
{
    AutoIObjectPtr<Shape2D> shape(Shape2D::create());
    shape->setPointCount(kN);
    for (uint32_t i = 0; i < kN; ++i)
        shape->setPoint(i, Point2D{30 + 20 * std::cos(M_PI * i / 3), 30 + 20 * std::sin(M_PI * i / 3)});
    // The anchors are the opposite vertices 0 and 3, which are 40 apart.
    shape->setAnchorPointIndexes(0, 3);
    return shape;
}

AutoIObjectPtr<SubSpaceDescriptor> space(uint32_t k, uint32_t n, double seed)
{
    AutoIObjectPtr<SubSpaceDescriptor> s(SubSpaceDescriptor::create());
    s->Allocate(k, n);
    // Eigenvalues descend from seed + k: k 2 and seed 1 give 3, then 2. The vectors are sines of
    // seed + i, distinct for each seed but not orthonormal. Only their values are compared after
    // copying.
    for (uint32_t i = 0; i < k; ++i) s->private_getEigenValues()[i] = seed + k - i;
    for (uint32_t i = 0; i < k * n; ++i) s->private_getEigenVectors()[i] = std::sin(seed + i);
    return s;
}

AutoIObjectPtr<ShapeWarper> warper()
{
    AutoIObjectPtr<ShapeWarper> w(ShapeWarper::create());
    w->setFixedShape(*hexagon(), 20);
    // A fan from point 0 gives the triangles (0,1,2), (0,2,3), (0,3,4) and (0,4,5). That is four
    // in all, the triangle table size checked after cloning.
    for (uint32_t i = 1; i + 1 < kN; ++i) w->addTriangle(0, i, i + 1);
    // The look-up table is built once all four triangles are in place.
    w->createAffineWarpingLookUpTable();
    return w;
}

AutoIObjectPtr<SS_AAM> aamScale(int fixedSize, double seed)
{
    AutoIObjectPtr<SS_AAM> s(SS_AAM::create());
    s->setFixedSize(fixedSize);
    s->setMaxIterations(7);
    s->setConvergenceThreshold(0.25);
    // With seed 3 the mean texture is 3, 3.5, 4.25, and the last value is checked on the clone.
    const double mean[3] = {seed, seed + 0.5, seed + 1.25};
    s->setMeanTexture(mean, 3);
    const double ws[2] = {2, 4};
    s->setWs(ws, 2);
    // Each subspace gets its own dimensions and seed offset, so spaces that were swapped would
    // show up in the comparisons after reading back.
    s->setTextureSpace(space(2, 3, seed));
    s->setCombinedSpace(space(2, 4, seed + 1));
    s->setQsSpace(space(2, 5, seed + 2));
    s->setQgSpace(space(2, 3, seed + 3));
    s->setRSpace(space(3, 4, seed + 4));
    s->setShapeWarper(warper());
    return s;
}

AutoIObjectPtr<M_AAM> aamModel()
{
    AutoIObjectPtr<M_AAM> m(M_AAM::create());
    m->setMeanShape(hexagon());
    AutoIObjectPtr<ShapeTopology> topology(ShapeTopology::create());
    topology->setNumPoints(kN);
    topology->addPart(0, "outline");
    topology->setPartType(0, false);
    for (uint32_t i = 0; i < kN; ++i) topology->addPoint(0, int32_t(i));
    topology->linkPart(0);
    m->setShapeTopology(topology);
    // Two modes over 12 values: x and y for each of the 6 points.
    m->setShapeSpace(space(2, 2 * kN, 0.5));
    const double limits[2] = {3, 2};
    m->setShapeSpaceLimits(limits, 2);
    AutoIObjectPtr<Shape3D> average(Shape3D::create());
    average->setPointCount(4);
    // Only point 3 is set, so (1, 2, 3) is the one value that identifies this average after
    // cloning or reading.
    average->setPoint(3, Point3D{1, 2, 3});
    m->setAverage3DModel(average);
    // Two scales with fixed sizes 32 and 64. These sizes appear in the written file names, such as
    // texture_space32.dat.
    m->addScale(aamScale(32, 1));
    m->addScale(aamScale(64, 2));
    return m;
}

void expectSameSpace(const SubSpaceDescriptor& a, const SubSpaceDescriptor& b)
{
    ASSERT_EQ(a.getEigenPairsCount(), b.getEigenPairsCount());
    ASSERT_EQ(a.getEigenVectorSize(), b.getEigenVectorSize());
    // Only eigenvectors are compared element by element; eigenvalues are left out.
    for (uint32_t i = 0; i < a.getEigenPairsCount() * a.getEigenVectorSize(); ++i)
        EXPECT_EQ(a.getEigenVectors()[i], b.getEigenVectors()[i]);
}
}  // namespace

TEST(AppearanceModelTest, ScalesAndContracts)
{
    AutoIObjectPtr<SS_AAM> fresh(SS_AAM::create());
    EXPECT_EQ(fresh->getFixedSize(), 0);
    EXPECT_EQ(fresh->getMaxIterations(), 0u);
    EXPECT_EQ(fresh->getMeanTexture(), nullptr);
    EXPECT_EQ(fresh->getWs(), nullptr);
    // With no Qg space set, both the getter and clone fail with the same null-pointer text.
    EXPECT_EQ(errorOf([&] { fresh->getQgSpace(); }), "Invalid null pointer dereferentiation");
    EXPECT_EQ(errorOf([&] { fresh->clone(); }), "Invalid null pointer dereferentiation");

    // A clone keeps its own copies after its source is gone.
    AutoIObjectPtr<SS_AAM> source = aamScale(48, 3);
    AutoIObjectPtr<SS_AAM> copy(source->clone());
    const SubSpaceDescriptor* sourceR = &source->getRSpace();
    // The source is released before the copy is read, so any part the copy shared with it would be
    // gone. The address check shows the R space is a separate object.
    source.reset();
    EXPECT_NE(&copy->getRSpace(), sourceR);
    ASSERT_EQ(copy->getMeanTextureSize(), 3u);
    EXPECT_EQ(copy->getMeanTexture()[2], 4.25);
    EXPECT_EQ(copy->getMaxIterations(), 7u);
    EXPECT_EQ(copy->getRSpace().getEigenPairsCount(), 3u);
    EXPECT_EQ(copy->getShapeWarper().getTriangleTableSize(), 4u);

    AutoIObjectPtr<M_AAM> model(M_AAM::create());
    // setNumScales creates empty scales with fixed size 0, and setFixedSize forwards to the scale.
    // addScale appends a third scale, and shrinking to 1 keeps scale 0, still of size 0.
    model->setNumScales(2);
    EXPECT_EQ(model->getNumScales(), 2u);
    EXPECT_EQ(model->getFixedSize(1), 0);
    model->setFixedSize(1, 96);
    EXPECT_EQ(model->getScale(1).getFixedSize(), 96);
    model->addScale(aamScale(16, 1));
    EXPECT_EQ(model->getNumScales(), 3u);
    model->setNumScales(1);
    EXPECT_EQ(model->getNumScales(), 1u);
    EXPECT_EQ(model->getFixedSize(0), 0);
    // No average 3-D model is set, so its getter and clone both fail.
    EXPECT_EQ(errorOf([&] { model->getAverage3DModel(); }), "Invalid null pointer dereferentiation");
    EXPECT_EQ(errorOf([&] { model->clone(); }), "Invalid null pointer dereferentiation");

    AutoIObjectPtr<M_AAM> full = aamModel();
    AutoIObjectPtr<M_AAM> fullCopy(full->clone());
    full.reset();
    EXPECT_EQ(fullCopy->getNumScales(), 2u);
    EXPECT_EQ(fullCopy->getScale(1).getFixedSize(), 64);
    EXPECT_EQ(fullCopy->getAverage3DModel().getPoint(3).z, 3.0);
    double limits[2];
    fullCopy->getShapeSpaceLimits(limits);
    EXPECT_EQ(limits[1], 2.0);
}

TEST(AppearanceModelTest, ErrorCheckingModel)
{
    AutoIObjectPtr<M_ASMED> model(M_ASMED::create());
    // Null parts are refused with their own messages, and both getters fail while nothing is set.
    EXPECT_EQ(errorOf([&] { model->setWarper(AutoIObjectPtr<ShapeWarper>()); }), "Warper - Invalid Warper");
    EXPECT_EQ(errorOf([&] { model->setErrDetection(AutoIObjectPtr<ErrorDetection>()); }), "MASMED - Invalid Model");
    EXPECT_EQ(errorOf([&] { model->getWarper(); }), "SE_ASMED::getWarper() - The Warper hasn't been initialized yet");
    EXPECT_EQ(errorOf([&] { model->getErrDetection(); }),
              "SE_ASMED::getModel() - The model hasn't been initialized yet");

    model->setMeanShape(hexagon());
    model->setShapeTopology(AutoIObjectPtr<ShapeTopology>(ShapeTopology::create()));
    model->setShapeSpace(space(2, 2 * kN, 1));
    AutoIObjectPtr<Shape3D> average(Shape3D::create());
    average->setPointCount(2);
    model->setAverage3DModel(average);
    AutoIObjectPtr<ShapeWarper> w = warper();
    ShapeWarper* held = w.get();
    model->setWarper(w);
    // A second smart pointer over the same raw warper is passed, and the model must still return
    // that object.
    model->setWarper(AutoIObjectPtr<ShapeWarper>(held));  // the same object again stays held
    EXPECT_EQ(&model->getWarper(), held);
    // Clone fails while error detection is unset, with the same text as getErrDetection.
    EXPECT_EQ(errorOf([&] { model->clone(); }), "SE_ASMED::getModel() - The model hasn't been initialized yet");
    AutoIObjectPtr<ErrorDetection> detection(ErrorDetection::create());
    detection->setTextureSpace(space(2, 4, 2));
    detection->setDecisionBoundary(0.4);
    model->setErrDetection(detection);

    AutoIObjectPtr<IModel> copy(model->clone());
    model.reset();
    M_ASMED& clone = dynamic_cast<M_ASMED&>(*copy);
    EXPECT_EQ(clone.getErrDetection().getDecisionBoundary(), 0.4);
    // warper() is deterministic, so a fresh one gives the pixel count the clone must keep.
    EXPECT_EQ(clone.getWarper().getValidPixelNumber(), warper()->getValidPixelNumber());
    EXPECT_EQ(clone.getAverage3DModel().getPointCount(), 2u);
    EXPECT_FALSE(clone.hasShapeTransformer());
}

TEST(AppearanceModelTest, WrittenModelReadsBack)
{
    const std::string folder = std::string(LUMIVEX_BINARY_DIR) + "/aam_model_out";
    AutoIObjectPtr<M_AAM> model = aamModel();
    // 2147483647 is the largest signed 32-bit value.
    model->getScale(0).setMaxIterations(2147483647u);  // the largest the reader takes
    ASSERT_TRUE(SaveModel(folder.c_str(), "model.xml", *model));
    // One .dat file per subspace, named by space and scale size, next to model.xml.
    for (const char* name : {"shape_space.dat", "texture_space32.dat", "combined_space64.dat", "Qs32.dat", "Qg64.dat",
                             "R32.dat", "model.xml"})
        EXPECT_TRUE(FileExist((folder + "/" + name).c_str())) << name;
    EXPECT_FALSE(FileExist((folder + "\\shape_space.dat").c_str()));  // nothing beside the folder

    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    ASSERT_TRUE(document->setFileName((folder + "/model.xml").c_str()));
    AutoIObjectPtr<IXMLIterator> it = document->parse();
    EXPECT_STREQ(it->getName(), "AAMModel");
    AutoIObjectPtr<IModel> parsed = parseModel(*it, P_USING_FP_CONFIG);
    M_AAM& back = dynamic_cast<M_AAM&>(*parsed);
    EXPECT_EQ(back.getMeanShape().getPointCount(), kN);
    expectSameSpace(back.getShapeSpace(), model->getShapeSpace());
    EXPECT_EQ(back.getAverage3DModel().getPoint(3).y, 2.0);
    ASSERT_EQ(back.getNumScales(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const SS_AAM &a = back.getScale(i), &b = model->getScale(i);
        EXPECT_EQ(a.getFixedSize(), b.getFixedSize());
        // Scale 0 must bring back the large iteration count unchanged, and scale 1 keeps 7.
        EXPECT_EQ(a.getMaxIterations(), i == 0 ? 2147483647u : 7u);
        EXPECT_EQ(a.getConvergenceThreshold(), 0.25);
        ASSERT_EQ(a.getMeanTextureSize(), 3u);
        EXPECT_EQ(a.getMeanTexture()[1], b.getMeanTexture()[1]);
        ASSERT_EQ(a.getWsSize(), 2u);
        EXPECT_EQ(a.getWs()[1], 4.0);
        expectSameSpace(a.getTextureSpace(), b.getTextureSpace());
        expectSameSpace(a.getRSpace(), b.getRSpace());
        EXPECT_EQ(a.getShapeWarper().getValidPixelNumber(), b.getShapeWarper().getValidPixelNumber());
    }
    AutoIObjectPtr<IModel> copy(back.clone());  // a parsed model copies
    EXPECT_EQ(copy->getNumScales(), 2u);

    // Refusals: a file name that leaves the folder, two scales of one size, and
    // the active-shape overload, which writes nothing.
    EXPECT_FALSE(SaveModel(folder.c_str(), "../escaped.xml", *model));
    // The escaped name would land in the binary folder itself, so checking there shows it was not
    // written.
    EXPECT_FALSE(FileExist((std::string(LUMIVEX_BINARY_DIR) + "/escaped.xml").c_str()));
    // Scale 1 now shares size 32 with scale 0, and the save into a new folder must fail without
    // writing model.xml.
    model->setFixedSize(1, 32);
    EXPECT_FALSE(SaveModel((folder + "2").c_str(), "model.xml", *model));
    EXPECT_FALSE(FileExist((folder + "2/model.xml").c_str()));
    AutoIObjectPtr<M_ASM3D> asm3d(M_ASM3D::create());
    // The overload with an extra text argument, given an M_ASM3D, returns false and leaves no
    // file.
    EXPECT_FALSE(SaveModel(folder.c_str(), "asm.xml", "x", *asm3d));
    EXPECT_FALSE(FileExist((folder + "/asm.xml").c_str()));
}
