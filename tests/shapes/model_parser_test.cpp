/*
 * Tests the XML model parsers: parseSE builds a search engine with its model, parseModel builds a
 * model alone, and parseSI builds a shape initializer. Helper functions compose XML from pieces: a
 * six-point elliptic mean shape, a one-part topology, unit-vector subspaces, a 3D shape, and a
 * scale with step parameters and a point manager. engine() and aamText() assemble these pieces,
 * while AsmedParts holds each section of an error-checking model so that one section can be
 * swapped. Valid documents are parsed and inspected through getters. Faulty variants are parsed
 * inside errorOf, whose text must contain the expected message.
 */
#include "features/features_test_util.h"
#include "features/ModuleHandles.h"
#include "shapes/XML_ShapeModel_Parser.h"

#include "shapes_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {
// Point count shared by every generated shape; eigenvectors are 2*kN = 12 long.
const int kN = 6;

// Places point i at (30 cos(60°·i), 40 sin(60°·i)), so the anchors, points 0 and 3, lie at about
// (30,0) and (-30,0).
std::string meanShape()
{
    std::ostringstream s;
    s << "<MeanShape num_points='" << kN << "' anchors='0 3'>";
    for (int i = 0; i < kN; ++i)
        s << "<Point index='" << i << "' x='" << 30 * std::cos(2 * M_PI * i / kN) << "' y='"
          << 40 * std::sin(2 * M_PI * i / kN) << "'/>";
    return s.str() + "</MeanShape>";
}

// Closed single-part outline through all six points; type is the only field that tests vary.
std::string topology(const char* type = "closed")
{
    return std::string("<ShapeTopology num_points='6' num_parts='1'><Part index='0' name='outline' type='") + type +
           "'>0 1 2 3 4 5</Part></ShapeTopology>";
}

// Eigenvalues count down from 10, and eigenvector m is the unit vector with 1 at position m; modes
// = 3 gives eigenvalues 10 9 8.
std::string space(int modes)
{
    std::ostringstream s;
    s << "<SubSpace_XML eigenvector_size='12' eigenpairs_count='" << modes << "'><Eigenvalues>";
    for (int m = 0; m < modes; ++m) s << (m ? " " : "") << 10 - m;
    s << "</Eigenvalues><Eigenvectors>";
    for (int m = 0; m < modes; ++m) {
        s << "<Eigenvector>";
        for (int j = 0; j < 12; ++j) s << (j ? " " : "") << (j == m ? 1 : 0);
        s << "</Eigenvector>";
    }
    return s.str() + "</Eigenvectors></SubSpace_XML>";
}

// Same ellipse as the mean shape with z alternating 0 and 5, so point 1 has z = 5.
std::string shape3d()
{
    std::ostringstream s;
    s << "<Shape3D num_points='" << kN << "'>";
    for (int i = 0; i < kN; ++i)
        s << "<Point index='" << i << "' x='" << 30 * std::cos(2 * M_PI * i / kN) << "' y='"
          << 40 * std::sin(2 * M_PI * i / kN) << "' z='" << (i % 2) * 5 << "'/>";
    return s.str() + "</Shape3D>";
}

// Returns n space-separated 0.5 values, e.g. zeros(3) is "0.5 0.5 0.5"; the histogram finder takes
// 32 of them as its mean.
std::string zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? " 0.5" : "0.5";
    return s;
}

// Builds one ASMScale. StepParameters claims three points but lists two elements: the first has
// three X/Y index pairs, the second one pair. stepExtra goes between the second element's X and Y.
// A non-empty manager replaces the default PM_Mixed, which wraps a NotAManager element and one
// gradient histogram manager.
std::string scale(const std::string& stepExtra = "", const std::string& manager = "")
{
    std::string pm = manager.empty()
                         ? "<PM_Mixed num_points='6' fixed_size='64'><NotAManager/>"
                           "<PM_GradientHistogram num_points='1' fixed_size='64' num_bins='8' gradient_type='sobel'"
                           " max_memory='1'><PF_GradientHistogram_XML index='0' num_bins='8' num_squares='2'"
                           " square_width='4' sum_magnitudes='false' mean='" +
                               zeros(32) +
                               "'/></PM_GradientHistogram>"
                               "</PM_Mixed>"
                         : manager;
    return "<LocalModels num_models='1'><ASMScale fixed_size='64' threshold_for_convergence='3.5'"
           " convergence_criteria='shape_modes'><StepParameters num_points='3' max_iterations='10'>"
           "<PointParameters id='0' edge='1' convergence_radius='1.5'><X indices='0 1 -1'/><Y indices='0 0 0'/>"
           "</PointParameters>"
           "<PointParameters id='1' edge='1' convergence_radius='1.5' use_normal='false'><X indices='0'/>" +
           stepExtra + "<Y indices='0'/></PointParameters></StepParameters>" + pm + "</ASMScale></LocalModels>";
}

// limits is placed between the subspace and the 3D shape, and each model from engine() carries an
// ST_FaceWithoutCrown transformer.
std::string engine(int modes = 2, const std::string& limits = "", const std::string& topo = topology(),
                   const std::string& scales = scale())
{
    return "<ASM3DSearchEngine verbose='false'><ASM3DModel>" + meanShape() + topo + space(modes) + limits + shape3d() +
           "<ST_FaceWithoutCrown/>" + scales + "</ASM3DModel></ASM3DSearchEngine>";
}
}  // namespace

TEST(ModelParserTest, EngineAndModelBuild)
{
    ParsedXml xml(engine(5));
    // After parsing, the iterator still points at the engine element.
    AutoIObjectPtr<ISearchEngine> se = parseSE(*xml.it, P_USING_FP_CONFIG);
    ASSERT_TRUE(se);
    EXPECT_STREQ(xml.it->getName(), "ASM3DSearchEngine");
    M_ASM3D& model = dynamic_cast<M_ASM3D&>(se->getModel());
    EXPECT_EQ(model.getMeanShape().getPointCount(), 6u);
    uint32_t a1, a2;
    model.getMeanShape().getAnchorPointIndexes(a1, a2);
    EXPECT_EQ(a2, 3u);
    double limits[5];
    // No ShapeSpaceLimits element is given, yet five limits come back: 3 for the first two modes
    // and 1.5 for the rest.
    model.getShapeSpaceLimits(limits);
    EXPECT_EQ(std::vector<double>(limits, limits + 5), (std::vector<double>{3, 3, 1.5, 1.5, 1.5}));
    EXPECT_TRUE(model.hasShapeTransformer());
    ASSERT_EQ(model.getNumScales(), 1u);
    const SS_ASM& s = model.getScale(0);
    EXPECT_EQ(s.getConvergenceCriteria(), shape_modes);
    const ShapeSearchParameters& steps = s.getShapeParameters();
    ASSERT_EQ(steps.getCount(), 3u);
    EXPECT_EQ(steps.getMaxIterations(), 10u);
    EXPECT_EQ(steps[2]->getID(), 1u);  // the last element is read again
    // The second element sets use_normal='false'; the first, without the attribute, reports true.
    EXPECT_FALSE(steps[2]->getUseNormal());
    EXPECT_TRUE(steps[0]->getUseNormal());
    // The mixed manager skipped the element that is no point manager.
    const PM_Mixed& pm = dynamic_cast<const PM_Mixed&>(s.getPointManager());
    EXPECT_EQ(pm.getPointFinderCount(), 1u);
}

TEST(ModelParserTest, ConfigurationFaults)
{
    // Each document differs from a valid engine in one spot and must raise an error containing
    // message. The faulty spots are: one mode, topology type 'Open', X and Y index lists of
    // lengths 2 and 1, an extra offset_x attribute, a non-manager element, and a single-value
    // ShapeSpaceLimits.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {engine(1), "parseASM3DModel - Shape space must have at least 2 modes"},
        {engine(2, "", topology("Open")), "parseShapeTopology - invalid type field value"},
        {engine(2, "", topology(),
                "<LocalModels num_models='1'><ASMScale fixed_size='64' threshold_for_convergence='3.5'"
                " convergence_criteria='shape_modes'><StepParameters num_points='1' max_iterations='10'>"
                "<PointParameters id='0' edge='1' convergence_radius='1.5'><X indices='0 1'/><Y indices='0'/>"
                "</PointParameters></StepParameters><PM_LBP num_points='0' fixed_size='64' kind='83_OCTAGON'/>"
                "</ASMScale></LocalModels>"),
         "parseASMScale - PointParameters indices array must have the same length"},
        {engine(2, "", topology(),
                scale("",
                      "<PM_GradientHistogram num_points='1' fixed_size='64' num_bins='8'>"
                      "<PF_GradientHistogram_XML index='0' num_bins='8' num_squares='2' offset_x='0'"
                      " square_width='4' sum_magnitudes='false' mean='" +
                          zeros(32) + "'/></PM_GradientHistogram>")),
         "Unexpected attribute in PF_GradientHistogram_XML"},
        {engine(2, "", topology(), scale("", "<Nothing/>")), "parseASMScale - Invalid IPointManager!"},
        {engine(2, "<ShapeSpaceLimits limits='1'/>"), "gRFAA"},
    };
    for (const Case& c : cases) {
        ParsedXml xml(c.text);
        // The parse result is discarded; only the error text is compared.
        const std::string error = errorOf([&] { parseSE(*xml.it, P_USING_FP_CONFIG); });
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ModelParserTest, IncludesAndFiles)
{
    const std::string dir = std::string(LUMIVEX_BINARY_DIR) + "/";
    // Writes the included model to the build directory; its Shape3D_File gives only a bare file
    // name.
    std::ofstream(dir + "shapes_model.xml") << "<ASM3DModel>" + meanShape() + topology() + space(2) +
                                                   "<Shape3D_File file='shapes_model3d.txt'/>" + scale() +
                                                   "</ASM3DModel>";
    std::ofstream points(dir + "shapes_model3d.txt");
    // Each line holds x y z, here i, 2i + i%3 and i%2. Point 5 is (5, 12, 1), which the check on y
    // = 12 relies on.
    for (int i = 0; i < kN; ++i) points << i << " " << 2 * i + (i % 3) << " " << i % 2 << "\n";
    points.close();
    // The engine element holds nothing but an include with an absolute path to the model file.
    ParsedXml xml("<ASM3DSearchEngine><ASMModel_Include file='" + dir + "shapes_model.xml'/></ASM3DSearchEngine>");
    AutoIObjectPtr<ISearchEngine> se = parseSE(*xml.it, P_USING_FP_CONFIG);
    ASSERT_TRUE(se);
    M_ASM3D& model = dynamic_cast<M_ASM3D&>(se->getModel());
    EXPECT_EQ(model.getAverage3DModel().getPointCount(), 6u);  // read beside the included file
    EXPECT_EQ(model.getAverage3DModel().getPoint(5).y, 12.0);

    ParsedXml si(
        "<SI_FaceFromEyesMouth tl_index='0' br_index='1' le_index='2' re_index='3' le_shape_index='26'"
        " re_shape_index='18' mouth_index='4' mouth_shape_index='61' k_top='2.0' k_bottom='2.6'/>");
    // No k_lateral_no_eyes attribute is given, and the parsed initializer reports 0.15 for it.
    AutoIObjectPtr<IShapeInitializer> initializer = parseSI(*si.it);
    ASSERT_TRUE(initializer);
    EXPECT_EQ(dynamic_cast<SI_FaceFromEyesMouth&>(*initializer).getKBottom(), 2.6);
    EXPECT_EQ(dynamic_cast<SI_FaceFromEyesMouth&>(*initializer).getKLateralNoEyes(), 0.15);
}

namespace {
// Wraps the mean shape in a ShapeWarper whose four triangles fan out from point 0 over the
// hexagon; extra adds attributes to the opening tag.
std::string warperElement(const std::string& extra = "")
{
    std::string shape = meanShape();
    return "<ShapeWarper smoothing_factor='0.05' warper_size='40'" + extra + ">" + shape +
           "<TriangleTable num_triangles='4'><Triangle indices='0 1 2'/><Triangle indices='0 2 3'/>"
           "<Triangle indices='0 3 4'/><Triangle indices='0 4 5'/></TriangleTable></ShapeWarper>";
}

// Holds each section of an error-checking model as text, so a test can replace one section through
// a pointer to member. text() joins the sections in a fixed order after the shared mean shape,
// topology, subspace, 3D shape and scale.
struct AsmedParts {
    std::string boundary = "<CorrDecisionBoudary decision_boundary='0.6' option_out='0'/>";
    std::string warper = warperElement();
    std::string lighting = "<Lighting mu='128' sigma='40'/>";
    std::string roi = "<ROI x0='1' y0='2' w='3' h='2'/>";
    // Six values because the ROI covers w*h = 3*2 pixels; a size of 5 is rejected below.
    std::string mean = "<MeanTexture size='6'><T texture='1 2 3 4 5 6'/></MeanTexture>";
    std::string textureSpace = space(2);
    std::string converter = "<S2FP_Mask91/>";
    std::string normalizer =
        "<AIT_SimilarityNormalizer result_size='64 80' fixed_point1='49 23' fixed_point2='13 23'"
        " index1='2' index2='3'/>";
    std::string validator =
        "<AIA_AnnotationRemover><IA_Histogram bin_interval='0 255' roi='0 0 8 8'/>"
        "</AIA_AnnotationRemover>";
    std::string text() const
    {
        return "<ASM3DSearchEngine verbose='false'><ASMEDModel>" + meanShape() + topology() + space(2) + shape3d() +
               scale() + boundary + warper + lighting + roi + mean + textureSpace + converter + normalizer + validator +
               "</ASMEDModel></ASM3DSearchEngine>";
    }
};

// Builds an AAMModel with one scale named scaleName. After the warper and mean texture come
// space(2), Ws, space(2), space(3), space(2) and then tail. The three-mode space is read as the Qs
// space, and an empty tail leaves no R space.
std::string aamText(const std::string& scaleName = "AAMScale", const std::string& average = shape3d(),
                    const std::string& meanTexture = "<MeanTexture size='3' texture='1 2 3'/>",
                    const std::string& tail = space(2))
{
    return "<AAMModel>" + meanShape() + topology() + space(2) + average + "<LocalModels num_models='1'><" + scaleName +
           " fixed_size='32' max_iterations='5'>" + warperElement(" threshold_for_convergence='1.5'") + meanTexture +
           space(2) + "<Ws size='2' weights='0.5 0.25'/>" + space(2) + space(3) + space(2) + tail + "</" + scaleName +
           "></LocalModels></AAMModel>";
}
}  // namespace

TEST(ModelParserTest, ErrorCheckingModel)
{
    Xml xml(AsmedParts().text());
    AutoIObjectPtr<ISearchEngine> se = parseSE(*xml.it, P_USING_FP_CONFIG);
    ASSERT_TRUE(se);
    EXPECT_STREQ(xml.it->getName(), "ASM3DSearchEngine");
    M_ASMED& model = dynamic_cast<M_ASMED&>(se->getModel());
    EXPECT_EQ(model.getNumScales(), 1u);
    const ErrorDetection& detection = model.getErrDetection();
    EXPECT_EQ(detection.getDecisionBoundary(), 0.6);
    EXPECT_EQ(detection.getMu(), 128.0);
    EXPECT_EQ(detection.getSigma(), 40.0);
    EXPECT_EQ(detection.getRect().y, 2);
    EXPECT_EQ(detection.getMeanTexture(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(detection.getTextureSpace().getEigenVectorSize(), 12u);
    EXPECT_TRUE(detection.hasShapeToFacePoints() && detection.hasNormalizer() && detection.hasFaceValidator());
    EXPECT_EQ(model.getWarper().getFixedSize(), 40u);
    EXPECT_GT(model.getWarper().getValidPixelNumber(), 0u);
    // Further pipelines work on a copy of the engine and its model.
    AutoIObjectPtr<ISearchEngine> copy(se->clone());
    // The original is released first, so the checks below show that the copy works on its own.
    se.reset();
    EXPECT_EQ(dynamic_cast<M_ASMED&>(copy->getModel()).getErrDetection().getDecisionBoundary(), 0.6);

    // Each case swaps one section of a fresh AsmedParts and must raise an error with the given
    // text; an empty replacement removes the section. sigma 0.5 and ROI width 89 are out of range
    // where 40 and 3 pass. A bare IA_Histogram without the AIA_AnnotationRemover wrapper is not
    // accepted as a validator.
    struct Case {
        std::string AsmedParts::*part;
        std::string replacement;
        const char* message;
    } cases[] = {
        {&AsmedParts::boundary, "<Other/>", "parse decision_boundary - tag expected!"},
        {&AsmedParts::warper, "<Lighting mu='1' sigma='1'/>", "parseASMEDModel - invalid warper"},
        {&AsmedParts::lighting, "<Lighting mu='1' sigma='0.5'/>", "Attribute 'sigma' out of range"},
        {&AsmedParts::lighting, "<Light mu='1' sigma='1'/>", "parseLighting - Lighting tag expected!"},
        {&AsmedParts::roi, "<ROI x0='1' y0='2' w='89' h='2'/>", "Attribute 'w' out of range"},
        {&AsmedParts::roi, "", "parseROI - ROI tag expected!"},
        {&AsmedParts::mean, "<MeanTexture size='5'><T texture='1 2 3 4 5'/></MeanTexture>",
         "MeanTexture size not compatible with region of interest!"},
        {&AsmedParts::mean, "<Mean size='6'/>", "parseMeanTexture - MeanTexture tag expected!"},
        {&AsmedParts::textureSpace, "<NotASpace/>", "parseASMEDModel - invalid texture space"},
        {&AsmedParts::converter, "<S2FP_Unknown/>", "parseFF_Parallel_ASM_WithValidator - invalid ShapeToFacePoints"},
        {&AsmedParts::normalizer, "", "parseFF_Parallel_ASM_WithValidator - AIT_SimilarityNormalizer tag expected"},
        {&AsmedParts::validator, "", "parseFF_Parallel_ASM_WithValidator - IAnnotatedImageAnalyzer expected"},
        {&AsmedParts::validator, "<IA_Histogram bin_interval='0 255' roi='0 0 8 8'/>",
         "parseFF_Parallel_ASM_WithValidator - invalid IAnnotatedImageAnalyzer"},
    };
    for (const Case& c : cases) {
        AsmedParts parts;
        // Swaps only the chosen member; all other sections keep their valid text.
        parts.*c.part = c.replacement;
        Xml faulty(parts.text());
        const std::string error = errorOf([&] { parseSE(*faulty.it, P_USING_FP_CONFIG); });
        EXPECT_NE(error.find(c.message), std::string::npos) << c.message << " / " << error;
    }
    // An empty region takes an empty mean texture.
    AsmedParts empty;
    empty.roi = "<ROI x0='0' y0='0' w='0' h='2'/>";
    // Size 0 matches the 0*2 pixels of the region, and the empty texture attribute parses without
    // error.
    empty.mean = "<MeanTexture size='0'><T texture=''/></MeanTexture>";
    Xml emptyXml(empty.text());
    AutoIObjectPtr<ISearchEngine> emptySe = parseSE(*emptyXml.it, P_USING_FP_CONFIG);
    EXPECT_TRUE(dynamic_cast<M_ASMED&>(emptySe->getModel()).getErrDetection().getMeanTexture().empty());
}

TEST(ModelParserTest, AppearanceModel)
{
    Xml xml(aamText());
    // parseModel builds only the model; the element name stays AAMModel afterwards.
    AutoIObjectPtr<IModel> model = parseModel(*xml.it, P_USING_FP_CONFIG);
    EXPECT_STREQ(xml.it->getName(), "AAMModel");
    M_AAM& aam = dynamic_cast<M_AAM&>(*model);
    ASSERT_EQ(aam.getNumScales(), 1u);
    const SS_AAM& s = aam.getScale(0);
    EXPECT_EQ(s.getFixedSize(), 32);
    EXPECT_EQ(s.getMaxIterations(), 5u);
    EXPECT_EQ(s.getConvergenceThreshold(), 1.5);  // kept on the warper element
    EXPECT_EQ(s.getMeanTextureSize(), 3u);
    EXPECT_EQ(s.getWs()[1], 0.25);
    EXPECT_EQ(s.getCombinedSpace().getEigenPairsCount(), 2u);
    EXPECT_EQ(s.getQsSpace().getEigenPairsCount(), 3u);
    EXPECT_EQ(s.getShapeWarper().getFixedSize(), 60u);  // "warper_size" is not read here
    std::string renamed = aamText();
    // The same document under the element name M_AAM must also parse, here with a null second
    // argument.
    renamed.replace(0, std::string("<AAMModel").size(), "<M_AAM");
    renamed.replace(renamed.size() - std::string("</AAMModel>").size(), std::string::npos, "</M_AAM>");
    Xml m_aam(renamed);
    EXPECT_TRUE(dynamic_cast<M_AAM*>(parseModel(*m_aam.it, nullptr).get()) != nullptr);

    // Drops the trailing subspace, which the parser reports as the R space.
    const std::string noR = aamText("AAMScale", shape3d(), "<MeanTexture size='3' texture='1 2 3'/>", "");
    // Each case breaks one part of an AAM model. The breaks are: ASMScale in place of AAMScale, no
    // 3D shape, a misnamed mean texture, texture sizes of 100000 or 4 against three values, and a
    // model holding only a mean shape.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {aamText("ASMScale"), "parseAAMModel - ASMScale tag expected!"},
        {aamText("AAMScale", ""), "parseAAMModel - invalid model 3D"},
        {noR, "parseAAMModel - invalid R space"},
        {aamText("AAMScale", shape3d(), "<Mean size='3' texture='1 2 3'/>"),
         "parseAAMModel - MeanTexture tag expected!"},
        {aamText("AAMScale", shape3d(), "<MeanTexture size='100000' texture='1 2 3'/>"),
         "parseAAMModel - too few values in \"texture\""},
        {aamText("AAMScale", shape3d(), "<MeanTexture size='4' texture='1 2 3'/>"), "texture"},
        {"<AAMModel>" + meanShape() + "</AAMModel>", "parseAAMModel - invalid shape topology"},
    };
    for (const Case& c : cases) {
        Xml faulty(c.text);
        const std::string error = errorOf([&] { parseModel(*faulty.it, P_USING_FP_CONFIG); });
        EXPECT_NE(error.find(c.message), std::string::npos) << c.message << " / " << error;
    }
    // An AAM model inside an ASM3D engine is refused, and the error text must match exactly.
    Xml engine("<ASM3DSearchEngine>" + aamText() + "</ASM3DSearchEngine>");
    EXPECT_EQ(errorOf([&] { parseSE(*engine.it, P_USING_FP_CONFIG); }), "parseASMEngine - M_ASM3D expected!");
}
