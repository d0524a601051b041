/*
 * Builds shape-analysis objects from XML configuration: 2-D and 3-D shapes, topologies, point
 * managers with their per-point finders, active-shape, error-detecting and appearance models with
 * their scales, shape warpers, shape initializers, a shape transformer and a 3-D search engine.
 * Every parser reads the element under one shared IXMLIterator cursor. An XmlChildren scope steps
 * into an element's children, and after any() the cursor sits on the first child. next() then
 * moves across siblings, so each parser depends on where its caller left the cursor. Model parsers
 * expect their children in a fixed order and stop through FEATURE_REQUIRE with a parser-named
 * message. Include elements parse the root of another configuration file with the same
 * dispatchers, so includes can nest.
 */
#include "shapes/XML_ShapeModel_Parser.h"
#include "shapes/FacePointConverters.h"

#include "core/FileSystem.h"
#include "core/VectorMath.h"
#include "core/XMLIterator.h"
#include "features/ConfigPath.h"
#include "features/ModuleHandles.h"
#include "features/Require.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
// Upper bound for unsigned attribute reads that allow any unsigned value.
const unsigned kUIntMax = UINT_MAX;

// Compares the current element's tag exactly and case-sensitively; the dispatchers below depend on
// it.
bool named(IXMLIterator& it, const char* name) { return std::strcmp(it.getName(), name) == 0; }

// Both convergence criteria accepted by "convergence_criteria"; parseASMScale passes the table
// with its count of 2.
const EnumeratedAttribute kConvergence[] = {{"single_point", single_point}, {"shape_modes", shape_modes}};
// Seven names map to the gradient-type values 0 to 5 and 7, and no name maps to 6.
// parsePM_GradientHistogram passes a count of 7 and a default of 0, so a missing attribute gives
// the "simple" value.
const EnumeratedAttribute kGradientTypes[] = {{"simple", 0},           {"sobel", 1},
                                              {"simple_045", 2},       {"simple_045_second", 3},
                                              {"simple_027", 4},       {"simple_027_second", 5},
                                              {"simple_333_second", 7}};

// ---------------------------------------------------------------- shapes

AutoIObjectPtr<Shape3D> parseShape3D_XML(IXMLIterator& it, void*)
{
    // The declared count controls the loop; the document must supply at least this many point
    // children.
    const int n = it.getRequiredIntAttribute("num_points", 0, INT_MAX);
    AutoIObjectPtr<Shape3D> shape(Shape3D::create());
    // Every point is a child element, so the document bounds the count.
    std::vector<Point3D> points;
    // Opens the point children; any() inside the loop places the cursor on the first child, and
    // next() advances from the second point on.
    XmlChildren children(it);
    for (int i = 0; i < n; ++i) {
        FEATURE_REQUIRE(children.any(), "parseShape3D - too few points");
        if (i > 0) FEATURE_REQUIRE(it.next(), "parseShape3D - too few points");
        // The index only has to be below the declared count. Points are stored in document order,
        // so two points with the same index both land in the shape.
        const unsigned index = it.getRequiredUIntAttribute("index", 0u, kUIntMax);
        FEATURE_REQUIRE(index < unsigned(n), "parseShape3D - point index out of range");
        (void)index;
        points.push_back(Point3D{it.getRequiredDoubleAttribute("x", -DBL_MAX, DBL_MAX),
                                 it.getRequiredDoubleAttribute("y", -DBL_MAX, DBL_MAX),
                                 it.getRequiredDoubleAttribute("z", -DBL_MAX, DBL_MAX)});
    }
    // The point count and the points are set only after every child has been read. A failed
    // requirement therefore never leaves a partly filled shape.
    shape->setPointCount(uint32_t(n));
    for (int i = 0; i < n; ++i) shape->setPoint(uint32_t(i), points[size_t(i)]);
    return shape;
}

AutoIObjectPtr<Shape3D> parseShape3D_File(IXMLIterator& it, void*)
{
    // The path goes through the configuration path resolver before it is opened.
    const std::string path = Quelix::ResolveConfigPath(it.getRequiredStringAttribute("file"));
    AutoIObjectPtr<Shape3D> shape(Shape3D::create());
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    // An unreadable file returns an empty shape without error; parseShape3D's callers check only
    // for a null result, so such a shape gets through.
    if (!file) return shape;
    std::vector<Point3D> points;
    Point3D p;
    while (std::fscanf(file.get(), "%lf %lf %lf\n", &p.x, &p.y, &p.z) == 3) points.push_back(p);
    // Each line holds three whitespace-separated numbers. Reading stops at the first line that
    // does not parse, and the triples read before it become the shape in file order.
    shape->setPointCount(uint32_t(points.size()));
    for (size_t i = 0; i < points.size(); ++i) shape->setPoint(uint32_t(i), points[i]);
    return shape;
}

// ---------------------------------------------------------------- point finders

// The root of an included finder file is a finder element or another include.
template <class Manager, class Parse>
void parseFinderInclude(IXMLIterator& it, Manager* manager, const char* parser, const char* finderName,
                        const char* includeName, Parse parse)
{
    // Opens the file named by "file" and gives access to its root element; `parser` names the
    // source in any error message.
    Quelix::ConfigInclude include(it, it.getRequiredStringAttribute("file"), parser);
    IXMLIterator& root = include.root();
    // The included root may itself be an include, so `parse` dispatches on its name. Nested
    // includes are followed through the mutual recursion of the two dispatchers.
    FEATURE_REQUIRE(named(root, finderName) || named(root, includeName),
                    (std::string(parser) + " - unexpected root element").c_str());
    parse(root, manager);
    // Moves the outer cursor past the include element once its file has been parsed, the same way
    // a directly written finder element is left.
    it.next();
}

// Reads one gradient-histogram finder descriptor and registers it under its "index" attribute.
void parsePF_GradientHistogram_XML(IXMLIterator& it, PM_GradientHistogram* manager)
{
    GradientHistogramFinderDescriptor d;
    const int index = it.getRequiredIntAttribute("index", 0, INT_MAX);
    d.bins = it.getRequiredIntAttribute("num_bins", INT_MIN, INT_MAX);
    // Two layouts are accepted. "num_squares" gives a square grid with threshold 0 and rejects the
    // explicit grid attributes. Otherwise the grid dimensions and offsets are given separately and
    // the threshold is optional.
    if (it.hasAttribute("num_squares")) {
        FEATURE_REQUIRE(!it.hasAttribute("num_squares_x") && !it.hasAttribute("num_squares_y") &&
                            !it.hasAttribute("offset_x") && !it.hasAttribute("offset_y"),
                        "Unexpected attribute in PF_GradientHistogram_XML");
        d.squaresX = d.squaresY = it.getRequiredIntAttribute("num_squares", 0, INT_MAX);
        d.threshold = 0;
    } else {
        d.squaresX = it.getRequiredIntAttribute("num_squares_x", INT_MIN, INT_MAX);
        d.squaresY = it.getRequiredIntAttribute("num_squares_y", INT_MIN, INT_MAX);
        d.offsetX = it.getRequiredIntAttribute("offset_x", INT_MIN, INT_MAX);
        d.offsetY = it.getRequiredIntAttribute("offset_y", INT_MIN, INT_MAX);
        d.threshold = float(it.getOptionalDoubleAttribute("threshold", -DBL_MAX, -DBL_MAX, DBL_MAX));
    }
    d.squareWidth = it.getRequiredIntAttribute("square_width", INT_MIN, INT_MAX);
    d.sumMagnitudes = it.getRequiredBooleanAttribute("sum_magnitudes");
    // Every dimension must be positive, and bins × squaresX × squaresY must not exceed 2^20
    // values. The check uses 64-bit arithmetic so the product cannot wrap before it is compared.
    FEATURE_REQUIRE(d.bins > 0 && d.squaresX > 0 && d.squaresY > 0 && d.squareWidth > 0 &&
                        int64_t(d.bins) * d.squaresX * d.squaresY <= (1 << 20),
                    "parsePF_GradientHistogram_XML - invalid descriptor geometry");
    // Rounds the value count up to a multiple of 16. For example, 9 bins on a 3 × 3 grid give 81
    // values, and (81 + 15) / 16 × 16 = 96. 8 bins on 4 × 4 give 128, which stays 128.
    const uint32_t length = uint32_t((int64_t(d.bins) * d.squaresX * d.squaresY + 15) / 16 * 16);
    // The "mean" attribute is read into a temporary vector of the padded length first. Only
    // valueCount() floats are then copied into the 16-byte-aligned buffer that the descriptor
    // keeps.
    std::vector<float> mean(length);
    it.getRequiredFixedArrayAttribute("mean", mean.data(), length, -FLT_MAX, FLT_MAX);
    d.mean = static_cast<float*>(aligned_malloc(sizeof(float) * length, 16));
    // aligned_malloc reports failure with null, so the failure is turned into the usual allocation
    // exception.
    if (!d.mean) throw std::bad_alloc();
    std::memcpy(d.mean, mean.data(), sizeof(float) * size_t(d.valueCount()));
    manager->addPointFinder(index, d);
    it.next();
}

void parsePF_GradientHistogram_Include(IXMLIterator& it, PM_GradientHistogram* manager);

// A single call can handle an XML finder and then an include that directly follows it, because the
// first branch advances the cursor before the second name test. An element with neither name is
// left in place, and the cursor does not move.
void parsePF_GradientHistogram(IXMLIterator& it, PM_GradientHistogram* manager)
{
    if (named(it, "PF_GradientHistogram_XML")) parsePF_GradientHistogram_XML(it, manager);
    if (named(it, "PF_GradientHistogram_Include")) parsePF_GradientHistogram_Include(it, manager);
}

void parsePF_GradientHistogram_Include(IXMLIterator& it, PM_GradientHistogram* manager)
{
    parseFinderInclude(it, manager, "parsePF_GradientHistogram_Include", "PF_GradientHistogram_XML",
                       "PF_GradientHistogram_Include", parsePF_GradientHistogram);
}

// Reads one LBP finder and registers it under its "index" attribute; missing "threshold" gives 0.
void parsePF_LBP_XML(IXMLIterator& it, PM_LBP* manager)
{
    LBPFinderDescriptor d;
    const int index = it.getRequiredIntAttribute("index", 0, INT_MAX);
    d.squaresX = it.getRequiredIntAttribute("num_squares_x", INT_MIN, INT_MAX);
    d.squaresY = it.getRequiredIntAttribute("num_squares_y", INT_MIN, INT_MAX);
    d.squareWidth = it.getRequiredIntAttribute("square_width", INT_MIN, INT_MAX);
    d.threshold = float(it.getOptionalDoubleAttribute("threshold", 0.0, -DBL_MAX, DBL_MAX));
    // The histogram width comes from the manager, so the manager's kind must already be set;
    // parsePM_LBP sets it before parsing any finder. The product is computed in 64 bits before the
    // 2^20 limit is checked.
    const int64_t values = int64_t(d.squaresX) * d.squaresY * manager->getHistWidth();
    FEATURE_REQUIRE(d.squaresX > 0 && d.squaresY > 0 && d.squareWidth > 0 && values <= (1 << 20),
                    "parsePF_LBP_XML - invalid descriptor geometry");
    // Padded to a multiple of 16 as for gradient histograms; here "mean" is read straight into the
    // aligned buffer at the padded length.
    const uint32_t length = uint32_t((values + 15) / 16 * 16);
    d.mean = static_cast<float*>(aligned_malloc(sizeof(float) * length, 16));
    if (!d.mean) throw std::bad_alloc();
    it.getRequiredFixedArrayAttribute("mean", d.mean, length, -FLT_MAX, FLT_MAX);
    manager->addPointFinder(index, d);
    it.next();
}

void parsePF_LBP_Include(IXMLIterator& it, PM_LBP* manager);

// Dispatches in the same way as parsePF_GradientHistogram, including the possible second element
// and the unmoved cursor on an unknown name.
void parsePF_LBP(IXMLIterator& it, PM_LBP* manager)
{
    if (named(it, "PF_LBP_XML")) parsePF_LBP_XML(it, manager);
    if (named(it, "PF_LBP_Include")) parsePF_LBP_Include(it, manager);
}

void parsePF_LBP_Include(IXMLIterator& it, PM_LBP* manager)
{
    parseFinderInclude(it, manager, "parsePF_LBP_Include", "PF_LBP_XML", "PF_LBP_Include", parsePF_LBP);
}

// ---------------------------------------------------------------- point managers

template <class Manager, class ParseFinder>
void parseFinders(IXMLIterator& it, Manager& manager, int count, ParseFinder parseFinder)
{
    XmlChildren children(it);
    if (!children.any()) return;
    // An optional image transformer may come first among the children. When one is parsed, the
    // cursor advances so that the finder loop starts on the next sibling.
    AutoIObjectPtr<IImageTransformer> preprocessing = parseIT(it, nullptr);
    if (preprocessing) {
        manager.setITPreprocessing(preprocessing);
        it.next();
    }
    // Calls the finder parser `count` times, once per declared point. Each call consumes zero, one
    // or two elements, depending on the names it meets.
    for (int round = 0; round < count; ++round) parseFinder(it, &manager);
}

AutoIObjectPtr<IPointManager> parsePM_GradientHistogram(IXMLIterator& it)
{
    AutoIObjectPtr<PM_GradientHistogram> pm(PM_GradientHistogram::create());
    // The finder count is read before the other attributes but is used only once the children are
    // walked.
    const int count = it.getRequiredIntAttribute("num_points", 0, INT_MAX);
    pm->fixedSize = it.getRequiredIntAttribute("fixed_size", 0, INT_MAX);
    pm->setBinsNumber(it.getRequiredIntAttribute("num_bins", 0, INT_MAX));
    // Optional memory reservation with a default of 50, limited to 0 to 2048.
    pm->setReservedMemory(it.getOptionalUIntAttribute("max_memory", 50u, 0u, 2048u));
    pm->setGradientType(
        GradientType(it.internal_getOptionalEnumerationAttribute("gradient_type", kGradientTypes, 7, 0)));
    parseFinders(it, *pm, count, parsePF_GradientHistogram);
    return AutoIObjectPtr<IPointManager>(pm);
}

AutoIObjectPtr<IPointManager> parsePM_LBP(IXMLIterator& it)
{
    AutoIObjectPtr<PM_LBP> pm(PM_LBP::create());
    const int count = it.getRequiredIntAttribute("num_points", 0, INT_MAX);
    pm->fixedSize = it.getRequiredIntAttribute("fixed_size", 0, INT_MAX);
    // The kind must be one of the 75 entries of LBPOperatorAttributeValues. It is set before
    // parseFinders because each finder needs the histogram width.
    pm->setKind(LBPOperator(it.internal_getRequiredEnumerationAttribute("kind", LBPOperatorAttributeValues, 75)));
    pm->setReservedMemory(it.getOptionalUIntAttribute("max_memory", 50u, 0u, 2048u));
    // An optional table of exactly 256 byte values. It is passed on only when the attribute is
    // present.
    unsigned char table[256];
    if (it.getOptionalFixedArrayAttribute("scrambler", table, 256, (unsigned char)0, (unsigned char)255))
        pm->setScrambler(table, 256);
    parseFinders(it, *pm, count, parsePF_LBP);
    return AutoIObjectPtr<IPointManager>(pm);
}

// A manager that combines other managers. Each child element goes through parsePM.
AutoIObjectPtr<IPointManager> parsePM_Mixed(IXMLIterator& it)
{
    AutoIObjectPtr<PM_Mixed> pm(PM_Mixed::create());
    pm->setNumPoints(it.getRequiredIntAttribute("num_points", 0, INT_MAX));
    pm->fixedSize = it.getRequiredIntAttribute("fixed_size", 0, INT_MAX);
    XmlChildren children(it);
    if (!children.any()) return AutoIObjectPtr<IPointManager>(pm);
    // Children that parsePM does not recognise give a null pointer and are skipped. The loop still
    // advances to the next sibling until next() fails.
    do {
        AutoIObjectPtr<IPointManager> member = parsePM(it);
        // The member is taken out of the smart pointer and passed to addPointManager as a raw
        // pointer.
        if (member) pm->addPointManager(member.release());
    } while (it.next());
    return AutoIObjectPtr<IPointManager>(pm);
}

// ---------------------------------------------------------------- models

AutoIObjectPtr<ShapeSearchParameters> parseStepParameters(IXMLIterator& it)
{
    // The number of per-point entries to build, which can exceed the number of child elements.
    const unsigned count = it.getRequiredUIntAttribute("num_points", 0u, kUIntMax);
    AutoIObjectPtr<ShapeSearchParameters> list(ShapeSearchParameters::create());
    list->setMaxIterations(it.getRequiredUIntAttribute("max_iterations", 0u, kUIntMax));
    XmlChildren children(it);
    // Children are required only when at least one entry is declared.
    FEATURE_REQUIRE(count == 0 || children.any(), "parseASMScale - PointParameters expected");
    AutoIObjectPtr<PointSearchParameters> last;
    for (unsigned i = 0; i < count; ++i) {
        // Fewer elements than entries: the last one is read again.
        if (i > 0 && !it.next()) {
            // `last` is always set here, because entry 0 never takes this path. Three declared
            // entries with two elements give a third entry cloned from the second.
            list->add(AutoIObjectPtr<PointSearchParameters>(last->clone()));
            continue;
        }
        AutoIObjectPtr<PointSearchParameters> p(PointSearchParameters::create());
        p->setID(it.getRequiredUIntAttribute("id", 0u, kUIntMax));
        p->setEdge(it.getRequiredDoubleAttribute("edge", 0.0, DBL_MAX));
        p->setConvergenceRadius(it.getRequiredDoubleAttribute("convergence_radius", 0.0, DBL_MAX));
        p->setUseNormal(it.getOptionalBooleanAttribute("use_normal", true));
        // Each of the two "indices" arrays is limited to 1024 values, and the two counts must
        // match.
        double xs[1024], ys[1024];
        uint32_t nx, ny;
        {
            // The first child holds the first "indices" array and the next sibling holds the
            // second. Entry j pairs xs[j] with ys[j].
            XmlChildren axes(it);
            FEATURE_REQUIRE(axes.any(), "parseASMScale - PointParameters indices array expected");
            nx = it.getRequiredVariableArrayAttribute("indices", xs, 1024, -DBL_MAX, DBL_MAX);
            FEATURE_REQUIRE(it.next(), "parseASMScale - PointParameters indices array expected");
            ny = it.getRequiredVariableArrayAttribute("indices", ys, 1024, -DBL_MAX, DBL_MAX);
        }
        FEATURE_REQUIRE(nx == ny, "parseASMScale - PointParameters indices array must have the same length");
        for (uint32_t j = 0; j < nx; ++j) p->addIndices(xs[j], ys[j]);
        // Keeps a clone before `p` is handed to the list, so that any entries without elements can
        // copy it.
        last.reset(p->clone());
        list->add(p);
    }
    return list;
}

// The messages of a model parser for the children every model shares.
struct ModelMessages {
    std::string parser, mean, topology, space;
    // Messages used by the active-shape parsers; the AAM parser builds its own with lower-case
    // wording.
    static ModelMessages asm_(const std::string& parser)
    {
        return {parser, parser + " - Invalid Mean Shape 2D", parser + " - Invalid Shape Topology",
                parser + " - Invalid Shape Space"};
    }
};

// The children a model element shares: mean shape, topology, shape space and limits.
template <class Model> void parseModelCommon(IXMLIterator& it, void* handle, Model& model, const ModelMessages& m)
{
    AutoIObjectPtr<Shape2D> mean = parseShape2D(it);
    FEATURE_REQUIRE(mean.get() != nullptr, m.mean.c_str());
    model.setMeanShape(mean);
    FEATURE_REQUIRE(it.next() && named(it, "ShapeTopology"), m.topology.c_str());
    model.setShapeTopology(parseShapeTopology(it));
    FEATURE_REQUIRE(it.next(), m.space.c_str());
    AutoIObjectPtr<SubSpaceDescriptor> space = parseSubSpaceDescriptor(it, handle);
    FEATURE_REQUIRE(space.get() != nullptr, m.space.c_str());
    const uint32_t k = space->getEigenPairsCount();
    // At least two modes are required, because the first two limits are always written at 366.
    FEATURE_REQUIRE(k >= 2, (m.parser + " - Shape space must have at least 2 modes").c_str());
    // Each eigenvector holds an x and a y value per mean-shape point. A 68-point mean therefore
    // needs eigenvectors of length 136.
    FEATURE_REQUIRE(space->getEigenVectorSize() == 2 * model.getMeanShape().getPointCount(),
                    (m.parser + " - Shape space does not fit the mean shape").c_str());
    // Default limits are 3.0 for the first two modes and 1.5 for the rest. For k = 5 this gives
    // {3, 3, 1.5, 1.5, 1.5}. A ShapeSpaceLimits element replaces all k values.
    std::vector<double> limits(k, 1.5);
    limits[0] = limits[1] = 3.0;
    it.next();
    if (named(it, "ShapeSpaceLimits")) {
        it.getRequiredFixedArrayAttribute("limits", limits.data(), k, -DBL_MAX, DBL_MAX);
        it.next();
    }
    // Limits are handed to the model before the shape space itself.
    model.setShapeSpaceLimits(limits.data(), k);
    model.setShapeSpace(space);
}

// With the cursor on the scales container, reads "num_models" and then that many ASMScale
// children. Every child must carry that tag.
template <class Model> void parseScales(IXMLIterator& it, Model& model, const std::string& parser)
{
    const unsigned count = it.getRequiredUIntAttribute("num_models", 0u, kUIntMax);
    XmlChildren children(it);
    for (unsigned i = 0; i < count; ++i) {
        FEATURE_REQUIRE(children.any() && (i == 0 || it.next()) && named(it, "ASMScale"),
                        (parser + " - ASMScale tag expected!").c_str());
        model.addScale(parseASMScale(it));
    }
}

// A fixed array of `count` doubles; a count the text cannot hold is refused
// before anything is allocated for it.
std::vector<double> readDoubles(IXMLIterator& it, const char* name, unsigned count, const std::string& parser)
{
    const size_t length = std::strlen(it.getRequiredStringAttribute(name));
    FEATURE_REQUIRE(count <= length / 2 + 1, (parser + " - too few values in \"" + name + "\"").c_str());
    std::vector<double> values(count);
    // A count of 0 reads nothing and returns an empty vector.
    if (count > 0) it.getRequiredFixedArrayAttribute(name, values.data(), count, -DBL_MAX, DBL_MAX);
    return values;
}

// With the cursor on the first child of an active-shape model element: the
// common children, the average 3-D model, the optional shape transformer and the
// scales container, on which the cursor ends.
void parseASM3DChildren(IXMLIterator& it, void* handle, M_ASM3D& model, const std::string& parser)
{
    // Runs the common children first. The cursor then stands on the 3-D average model, which must
    // follow them.
    parseModelCommon(it, handle, model, ModelMessages::asm_(parser));
    AutoIObjectPtr<Shape3D> average = parseShape3D(it, handle);
    FEATURE_REQUIRE(average.get() != nullptr, (parser + " - Invalid Mean Shape 3D").c_str());
    model.setAverage3DModel(average);
    it.next();
    // The shape transformer is optional. If it is present, the cursor moves past it so that the
    // scales container is next either way.
    AutoIObjectPtr<IShapeTransformer> transformer = parseST(it, handle);
    if (transformer) {
        model.setShapeTransformer(transformer);
        it.next();
    }
    parseScales(it, model, parser);
}

// Builds a 3-D active-shape model from the element's children; the shape walk stays inside the
// braces.
AutoIObjectPtr<IModel> parseASM3DModel(IXMLIterator& it, void* handle)
{
    const std::string parser = "parseASM3DModel";
    AutoIObjectPtr<M_ASM3D> model(M_ASM3D::create());
    {
        XmlChildren children(it);
        FEATURE_REQUIRE(children.any(), (parser + " - Invalid Mean Shape 2D").c_str());
        parseASM3DChildren(it, handle, *model, parser);
    }
    return AutoIObjectPtr<IModel>(model);
}

// Same as the 3-D model but without the average 3-D model or the transformer; the scales container
// follows the common children directly.
AutoIObjectPtr<IModel> parseASM2DModel(IXMLIterator& it, void* handle)
{
    const std::string parser = "parseASM2DModel";
    AutoIObjectPtr<M_ASM> model(M_ASM::create());
    {
        XmlChildren children(it);
        FEATURE_REQUIRE(children.any(), (parser + " - Invalid Mean Shape 2D").c_str());
        parseModelCommon(it, handle, *model, ModelMessages::asm_(parser));
        parseScales(it, *model, parser);
    }
    return AutoIObjectPtr<IModel>(model);
}

// The siblings after an error-detecting model's scales container, which fill its
// error detection and give it its warper.
void parseErrorDetection(IXMLIterator& it, void* handle, M_ASMED& model)
{
    const std::string parser = "parseASMEDModel";
    AutoIObjectPtr<ErrorDetection> detection(ErrorDetection::create());
    FEATURE_REQUIRE(it.next() && named(it, "CorrDecisionBoudary"), "parse decision_boundary - tag expected!");
    detection->setDecisionBoundary(it.getRequiredDoubleAttribute("decision_boundary", 0.0, DBL_MAX));
    detection->setOption(it.getRequiredIntAttribute("option_out", 0, INT_MAX));

    FEATURE_REQUIRE(it.next() && named(it, "ShapeWarper"), (parser + " - invalid warper").c_str());
    // The warper element must carry its own "warper_size" of at least 1, so its size never comes
    // from the fixed shape.
    model.setWarper(parseShapeWarperSized(it));

    FEATURE_REQUIRE(it.next() && named(it, "Lighting"), "parseLighting - Lighting tag expected!");
    const double mu = it.getRequiredDoubleAttribute("mu", 0.0, DBL_MAX);
    // "mu" must be at least 0 and "sigma" at least 1.
    detection->setLighting(mu, it.getRequiredDoubleAttribute("sigma", 1.0, DBL_MAX));

    FEATURE_REQUIRE(it.next() && named(it, "ROI"), "parseROI - ROI tag expected!");
    Rect<int> roi;
    // Each coordinate and extent is range-checked separately; the ranges for x and width (0 to 88)
    // differ from those for y and height (0 to 90).
    roi.x = it.getRequiredIntAttribute("x0", 0, 88);
    roi.y = it.getRequiredIntAttribute("y0", 0, 90);
    roi.width = it.getRequiredIntAttribute("w", 0, 88);
    roi.height = it.getRequiredIntAttribute("h", 0, 90);
    detection->setRect(roi);

    FEATURE_REQUIRE(it.next() && named(it, "MeanTexture"), "parseMeanTexture - MeanTexture tag expected!");
    const unsigned size = it.getRequiredUIntAttribute("size", 0u, kUIntMax);
    // The texture must hold one value per region pixel. A region 40 wide and 50 high requires a
    // size of 2000.
    FEATURE_REQUIRE(size == unsigned(roi.width * roi.height),
                    "MeanTexture size not compatible with region of interest!");
    {
        XmlChildren children(it);
        FEATURE_REQUIRE(children.any(), "parseMeanTexture - texture expected");
        // The texture values are on the first child of MeanTexture, not on MeanTexture itself.
        detection->setMeanTexture(readDoubles(it, "texture", size, "parseMeanTexture"));
    }

    FEATURE_REQUIRE(it.next(), (parser + " - invalid texture space").c_str());
    AutoIObjectPtr<SubSpaceDescriptor> space = parseSubSpaceDescriptor(it, handle);
    FEATURE_REQUIRE(space.get() != nullptr, (parser + " - invalid texture space").c_str());
    detection->setTextureSpace(space);

    FEATURE_REQUIRE(it.next(), "parseFF_Parallel_ASM_WithValidator - ShapeToFacePoints expected");
    AutoIObjectPtr<ICloneable> toFacePoints(parseS2FP(it, handle));
    FEATURE_REQUIRE(toFacePoints.get() != nullptr, "parseFF_Parallel_ASM_WithValidator - invalid ShapeToFacePoints");
    detection->setShapeToFacePoints(toFacePoints);

    FEATURE_REQUIRE(it.next() && named(it, "AIT_SimilarityNormalizer"),
                    "parseFF_Parallel_ASM_WithValidator - AIT_SimilarityNormalizer tag expected");
    detection->setNormalizer(parseAIT_SimilarityNormalizer(it, handle));

    FEATURE_REQUIRE(it.next(), "parseFF_Parallel_ASM_WithValidator - IAnnotatedImageAnalyzer expected");
    AutoIObjectPtr<IAnnotatedImageAnalyzer> validator = parseAIA(it, P_USING_FF_CONFIG);
    FEATURE_REQUIRE(validator.get() != nullptr, "parseFF_Parallel_ASM_WithValidator - invalid IAnnotatedImageAnalyzer");
    detection->setFaceValidator(validator);
    // The detection is attached to the model only after every part has been read.
    model.setErrDetection(detection);
}

// The common children and the scales come first, as for a 3-D active-shape model. The
// error-detection siblings then follow the scales container.
AutoIObjectPtr<IModel> parseASMEDModel(IXMLIterator& it, void* handle)
{
    const std::string parser = "parseASMEDModel";
    AutoIObjectPtr<M_ASMED> model(M_ASMED::create());
    {
        XmlChildren children(it);
        FEATURE_REQUIRE(children.any(), (parser + " - Invalid Mean Shape 2D").c_str());
        parseASM3DChildren(it, handle, *model, parser);
        parseErrorDetection(it, handle, *model);
    }
    return AutoIObjectPtr<IModel>(model);
}

AutoIObjectPtr<IModel> parseAAMModel(IXMLIterator& it, void* handle)
{
    const std::string parser = "parseAAMModel";
    AutoIObjectPtr<M_AAM> model(M_AAM::create());
    {
        XmlChildren children(it);
        FEATURE_REQUIRE(children.any(), (parser + " - invalid mean shape").c_str());
        parseModelCommon(it, handle, *model,
                         ModelMessages{parser, parser + " - invalid mean shape", parser + " - invalid shape topology",
                                       parser + " - invalid shape space"});
        // Unlike the active-shape parsers, the cursor is not advanced after the common children.
        // The 3-D average is expected on the element where parseModelCommon left the cursor.
        AutoIObjectPtr<Shape3D> average = parseShape3D(it, handle);
        FEATURE_REQUIRE(average.get() != nullptr, (parser + " - invalid model 3D").c_str());
        model->setAverage3DModel(average);
        FEATURE_REQUIRE(it.next(), (parser + " - ASMScale tag expected!").c_str());
        const unsigned count = it.getRequiredUIntAttribute("num_models", 0u, kUIntMax);
        XmlChildren scales(it);
        // Each child must be an AAMScale. Its size, iteration limit and optional threshold are
        // read from the scale element before its children are parsed.
        for (unsigned i = 0; i < count; ++i) {
            FEATURE_REQUIRE(scales.any() && (i == 0 || it.next()) && named(it, "AAMScale"),
                            (parser + " - ASMScale tag expected!").c_str());
            const int fixedSize = int(it.getRequiredUIntAttribute("fixed_size", 1u, unsigned(INT_MAX)));
            const unsigned iterations = it.getRequiredUIntAttribute("max_iterations", 1u, kUIntMax);
            const bool hasThreshold = it.hasAttribute("threshold_for_convergence");
            const double threshold =
                hasThreshold ? it.getRequiredDoubleAttribute("threshold_for_convergence", -DBL_MAX, DBL_MAX) : 0.0;
            AutoIObjectPtr<SS_AAM> scale = parseAAMScale(it, handle);
            scale->setFixedSize(fixedSize);
            scale->setMaxIterations(iterations);
            // Setting the threshold after parseAAMScale makes the scale element's value override
            // any threshold found on its warper. Without it, the warper's value (default 0)
            // remains.
            if (hasThreshold) scale->setConvergenceThreshold(threshold);
            model->addScale(scale);
        }
    }
    return AutoIObjectPtr<IModel>(model);
}

AutoIObjectPtr<IModel> parseASMModel_Include(IXMLIterator& it, void* handle)
{
    // The included file's root goes through the full model dispatcher, so it can be any model kind
    // or another include. An unrecognised root yields null.
    FEATURE_REQUIRE(named(it, "ASMModel_Include"), "parseASMModel_Include - ASMModel_Include tag expected!");
    Quelix::ConfigInclude include(it, it.getRequiredStringAttribute("file"), "parseASMModel_Include");
    return parseModel(include.root(), handle);
}

// The fixed shape and triangle table of a "ShapeWarper" element; size 0 takes the
// fixed shape's own anchor distance, rounded.
AutoIObjectPtr<ShapeWarper> parseWarper(IXMLIterator& it, unsigned size)
{
    // Order matters: the smoothing factor, then the fixed shape, then the triangles. The look-up
    // table is built last, from the complete table.
    AutoIObjectPtr<ShapeWarper> warper(ShapeWarper::create());
    warper->setSmoothingFactor(it.getRequiredDoubleAttribute("smoothing_factor", 0.0, DBL_MAX));
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseShapeWarper - fixed shape expected");
    AutoIObjectPtr<Shape2D> shape = parseShape2D(it);
    uint32_t a1, a2;
    shape->getAnchorPointIndexes(a1, a2);
    // Both anchor indexes must name existing points before the shape's size is taken or the shape
    // becomes the fixed shape.
    FEATURE_REQUIRE(a1 < shape->getPointCount() && a2 < shape->getPointCount(),
                    "parseShapeWarper - anchor point index out of range");
    if (size == 0) {
        // Rounds half up: an anchor distance of 63.5 gives 64 and 63.4 gives 63. Values above
        // INT_MAX are refused.
        const double rounded = std::floor(shape->size() + 0.5);
        FEATURE_REQUIRE(rounded <= INT_MAX, "parseShapeWarper - fixed shape too large");
        size = unsigned(rounded);
    }
    warper->setFixedShape(*shape, size);
    FEATURE_REQUIRE(it.next(), "parseShapeWarper - triangle table expected");
    // The triangle table is the sibling after the fixed shape. Each of its "num_triangles"
    // children holds three landmark indexes in "indices".
    const int count = it.getRequiredIntAttribute("num_triangles", 0, INT_MAX);
    {
        XmlChildren triangles(it);
        for (int i = 0; i < count; ++i) {
            FEATURE_REQUIRE(triangles.any() && (i == 0 || it.next()), "parseShapeWarper - too few triangles");
            unsigned t[3];
            it.getRequiredFixedArrayAttribute("indices", t, 3, 0u, kUIntMax);
            // Triangles keep document order, and that order settles which triangle owns a pixel
            // centre on a shared edge.
            warper->addTriangle(t[0], t[1], t[2]);
        }
    }
    warper->createAffineWarpingLookUpTable();
    return warper;
}
// ---------------------------------------------------------------- initializers

template <class Initializer> void parseEyeSettings(IXMLIterator& it, Initializer& si)
{
    // The six index attributes are required and unchecked here against any shape size.
    si.setTopLeftIndex(it.getRequiredUIntAttribute("tl_index", 0u, kUIntMax));
    si.setBottomRightIndex(it.getRequiredUIntAttribute("br_index", 0u, kUIntMax));
    si.setLeftEyeIndex(it.getRequiredUIntAttribute("le_index", 0u, kUIntMax));
    si.setRightEyeIndex(it.getRequiredUIntAttribute("re_index", 0u, kUIntMax));
    si.setLeftEyeShapeIndex(it.getRequiredUIntAttribute("le_shape_index", 0u, kUIntMax));
    si.setRightEyeShapeIndex(it.getRequiredUIntAttribute("re_shape_index", 0u, kUIntMax));
    // Each optional factor falls back to the initializer's current value, so a missing attribute
    // keeps the value the object was created with. The two offsets fall back to 0 instead.
    si.setKTop(it.getOptionalDoubleAttribute("k_top", si.getKTop(), 0.0, DBL_MAX));
    si.setKBottom(it.getOptionalDoubleAttribute("k_bottom", si.getKBottom(), 0.0, DBL_MAX));
    si.setKLateral(it.getOptionalDoubleAttribute("k_lateral", si.getKLateral(), 0.0, DBL_MAX));
    si.setKTopNoEyes(it.getOptionalDoubleAttribute("k_top_noeyes", si.getKTopNoEyes(), 0.0, DBL_MAX));
    si.setKBottomNoEyes(it.getOptionalDoubleAttribute("k_bottom_noeyes", si.getKBottomNoEyes(), 0.0, DBL_MAX));
    si.setKLateralNoEyes(it.getOptionalDoubleAttribute("k_lateral_noeyes", si.getKLateralNoEyes(), 0.0, DBL_MAX));
    si.setKXR(it.getOptionalDoubleAttribute("KXR", si.getKXR(), 0.0, DBL_MAX));
    si.setKXL(it.getOptionalDoubleAttribute("KXL", si.getKXL(), 0.0, DBL_MAX));
    si.setKYR(it.getOptionalDoubleAttribute("KYR", si.getKYR(), 0.0, DBL_MAX));
    si.setKYL(it.getOptionalDoubleAttribute("KYL", si.getKYL(), 0.0, DBL_MAX));
    si.setKXOffset(it.getOptionalDoubleAttribute("k_x_offset", 0.0, -DBL_MAX, DBL_MAX));
    si.setKYOffset(it.getOptionalDoubleAttribute("k_y_offset", 0.0, -DBL_MAX, DBL_MAX));
}
}  // namespace

// ---------------------------------------------------------------- exported parsers

AutoIObjectPtr<Shape2D> parseShape2D(IXMLIterator& it)
{
    // Reads "num_points" children, each with an index, x and y. The optional "scale" multiplies
    // both coordinates. For example, x = 2.5 with scale 2 gives 5.
    const int n = it.getRequiredIntAttribute("num_points", 0, INT_MAX);
    const float scale = it.getOptionalFloatAttribute("scale", 1.0f, -FLT_MAX, FLT_MAX);
    std::vector<Point2D> points;
    {
        XmlChildren children(it);
        for (int i = 0; i < n; ++i) {
            FEATURE_REQUIRE(children.any() && (i == 0 || it.next()), "parseShape2D - too few points");
            const unsigned index = it.getRequiredUIntAttribute("index", 0u, kUIntMax);
            FEATURE_REQUIRE(index < unsigned(n), "parseShape2D - point index out of range");
            // The vector gets its full size on the first child. Points are then placed by their
            // index attribute, so document order does not matter. A repeated index overwrites the
            // earlier point, and an index never given keeps the value the resize gave it.
            if (points.size() < size_t(n)) points.resize(size_t(n));
            points[index] = Point2D{it.getRequiredDoubleAttribute("x", -DBL_MAX, DBL_MAX) * scale,
                                    it.getRequiredDoubleAttribute("y", -DBL_MAX, DBL_MAX) * scale};
        }
    }
    AutoIObjectPtr<Shape2D> shape(Shape2D::create());
    shape->setPointCount(uint32_t(n));
    for (int i = 0; i < n; ++i) shape->setPoint(uint32_t(i), points[size_t(i)]);
    // Anchor indexes are set only when "anchors" holds two values. They are not checked against
    // the point count here; parseWarper does that check.
    unsigned anchors[2];
    if (it.getOptionalFixedArrayAttribute("anchors", anchors, 2, 0u, kUIntMax))
        shape->setAnchorPointIndexes(anchors[0], anchors[1]);
    return shape;
}

// Accepts two tag names for the inline form and one for the file form; any other tag gives null.
AutoIObjectPtr<Shape3D> parseShape3D(IXMLIterator& it, void* handle)
{
    if (named(it, "Shape3D") || named(it, "Shape3D_XML")) return parseShape3D_XML(it, handle);
    if (named(it, "Shape3D_File")) return parseShape3D_File(it, handle);
    return AutoIObjectPtr<Shape3D>();
}

AutoIObjectPtr<ShapeTopology> parseShapeTopology(IXMLIterator& it)
{
    FEATURE_REQUIRE(named(it, "ShapeTopology"), "parseShapeTopology - ShapeTopology tag expected!");
    AutoIObjectPtr<ShapeTopology> topology(ShapeTopology::create());
    // The topology's point count comes from its own attribute and is not compared here with any
    // shape.
    topology->setNumPoints(it.getRequiredUIntAttribute("num_points", 0u, kUIntMax));
    const unsigned parts = it.getRequiredUIntAttribute("num_parts", 0u, kUIntMax);
    XmlChildren children(it);
    // Parts are numbered by document order. The "index" attribute is only required to be present
    // and in range, not matched with that order.
    for (unsigned i = 0; i < parts; ++i) {
        FEATURE_REQUIRE(children.any() && (i == 0 || it.next()), "parseShapeTopology - too few parts");
        FEATURE_REQUIRE(i <= unsigned(INT_MAX), "parseShapeTopology - too many parts");
        it.getRequiredUIntAttribute("index", 0u, kUIntMax);
        topology->addPart(int32_t(i), it.getRequiredStringAttribute("name"));
        const std::string type = it.getRequiredStringAttribute("type");
        FEATURE_REQUIRE(type == "open" || type == "closed", "parseShapeTopology - invalid type field value");
        // A part whose type is "open" is passed true and a "closed" one false; any other type is
        // refused.
        topology->setPartType(int32_t(i), type == "open");
        FEATURE_REQUIRE(it.hasText(), "parseShapeTopology - Empty text");
        const char* p = it.getText();
        // Reads base-10 integers from the element text until strtol consumes nothing. The text "0
        // 1 2 3" adds four points, and text that starts with a non-number adds none.
        for (;;) {
            char* end = nullptr;
            const long value = std::strtol(p, &end, 10);
            if (end == p) break;
            // Refuses values below 0 and values above INT_MAX.
            FEATURE_REQUIRE(value >= 0 && value <= INT_MAX, "ShapeTopology - negative point index");
            topology->addPoint(int32_t(i), int32_t(value));
            p = end;
        }
        // Called only after all of the part's points have been added.
        topology->linkPart(int32_t(i));
    }
    return topology;
}

AutoIObjectPtr<IModel> parseModel(IXMLIterator& it, void* handle)
{
    typedef AutoIObjectPtr<IModel> (*Parser)(IXMLIterator&, void*);
    // Each model kind is listed under two tag names, except the error-detecting model and the
    // include.
    static const std::pair<const char*, Parser> parseASM_Table[] = {
        {"M_ASM2D", parseASM2DModel},    {"ASM2DModel", parseASM2DModel},
        {"M_ASM3D", parseASM3DModel},    {"ASM3DModel", parseASM3DModel},
        {"AAMModel", parseAAMModel},     {"M_AAM", parseAAMModel},
        {"ASMEDModel", parseASMEDModel}, {"ASMModel_Include", parseASMModel_Include},
    };
    for (const auto& row : parseASM_Table)
        if (named(it, row.first)) return row.second(it, handle);
    // No match gives null; callers such as parseASM3DEngine check for it.
    return AutoIObjectPtr<IModel>();
}

AutoIObjectPtr<ShapeWarper> parseShapeWarper(IXMLIterator& it)
{
    FEATURE_REQUIRE(named(it, "ShapeWarper"), "parseShapeWarper - ShapeWarper tag expected!");
    // Size 0 makes parseWarper use the fixed shape's own rounded anchor distance.
    return parseWarper(it, 0);
}

AutoIObjectPtr<ShapeWarper> parseShapeWarperSized(IXMLIterator& it)
{
    FEATURE_REQUIRE(named(it, "ShapeWarper"), "parseShapeWarper - ShapeWarper tag expected!");
    // The required "warper_size" is at least 1, so the shape's own distance is never used on this
    // path.
    return parseWarper(it, unsigned(it.getRequiredIntAttribute("warper_size", 1, INT_MAX)));
}

// Expects the children in this order: ShapeWarper, MeanTexture, texture space, Ws, then the
// combined, Qs, Qg and R spaces.
AutoIObjectPtr<SS_AAM> parseAAMScale(IXMLIterator& it, void* handle)
{
    const std::string parser = "parseAAMModel";
    AutoIObjectPtr<SS_AAM> scale(SS_AAM::create());
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any() && named(it, "ShapeWarper"), (parser + " - invalid warper").c_str());
    // Older files keep the convergence threshold on the warper element.
    scale->setConvergenceThreshold(it.getOptionalDoubleAttribute("threshold_for_convergence", 0.0, -DBL_MAX, DBL_MAX));
    scale->setShapeWarper(parseShapeWarper(it));

    FEATURE_REQUIRE(it.next() && named(it, "MeanTexture"), (parser + " - MeanTexture tag expected!").c_str());
    // The "size" attribute gives the number of values that must be in "texture".
    const std::vector<double> mean =
        readDoubles(it, "texture", it.getRequiredUIntAttribute("size", 0u, kUIntMax), parser);
    scale->setMeanTexture(mean.data(), uint32_t(mean.size()));

    // Each subspace element must be a sibling of its own (never the previous one
    // read again).
    auto space = [&](const char* what) {
        const std::string message = parser + " - invalid " + what;
        FEATURE_REQUIRE(it.next(), message.c_str());
        AutoIObjectPtr<SubSpaceDescriptor> s = parseSubSpaceDescriptor(it, handle);
        FEATURE_REQUIRE(s.get() != nullptr, message.c_str());
        return s;
    };
    scale->setTextureSpace(space("texture space"));

    FEATURE_REQUIRE(it.next() && named(it, "Ws"), (parser + " - Ws tag expected!").c_str());
    // Reads the weights the same way as the mean texture: "size" sets how many values "weights"
    // must hold.
    const std::vector<double> ws =
        readDoubles(it, "weights", it.getRequiredUIntAttribute("size", 0u, kUIntMax), parser);
    scale->setWs(ws.data(), uint32_t(ws.size()));

    scale->setCombinedSpace(space("combined space"));
    scale->setQsSpace(space("Qs space"));
    scale->setQgSpace(space("Qg space"));
    scale->setRSpace(space("R space"));
    return scale;
}

AutoIObjectPtr<SS_ASM> parseASMScale(IXMLIterator& it)
{
    AutoIObjectPtr<SS_ASM> scale(SS_ASM::create());
    // The size attribute is limited to INT_MAX so it fits the int that setFixedSize takes.
    scale->setFixedSize(int(it.getRequiredUIntAttribute("fixed_size", 0u, unsigned(INT_MAX))));
    scale->setConvergenceThreshold(it.getRequiredDoubleAttribute("threshold_for_convergence", -DBL_MAX, DBL_MAX));
    scale->setConvergenceCriteria(
        ConvergenceCriteria(it.internal_getRequiredEnumerationAttribute("convergence_criteria", kConvergence, 2)));
    // The step parameters are the first child; the point manager is the sibling after them.
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseASMScale - StepParameters expected");
    scale->setShapeParameters(parseStepParameters(it));
    FEATURE_REQUIRE(it.next(), "parseASMScale - Invalid IPointManager!");
    AutoIObjectPtr<IPointManager> manager = parsePM(it);
    FEATURE_REQUIRE(manager.get() != nullptr, "parseASMScale - Invalid IPointManager!");
    scale->setPointManager(manager);
    return scale;
}

// Returns null for an unknown tag. parsePM_Mixed skips such children, while parseASMScale refuses
// them.
AutoIObjectPtr<IPointManager> parsePM(IXMLIterator& it)
{
    if (named(it, "PM_GradientHistogram")) return parsePM_GradientHistogram(it);
    if (named(it, "PM_LBP")) return parsePM_LBP(it);
    if (named(it, "PM_Mixed")) return parsePM_Mixed(it);
    return AutoIObjectPtr<IPointManager>();
}

// Both initializers share the eye settings; the eyes-and-mouth form also requires two mouth
// indexes and reads two optional mouth offsets.
AutoIObjectPtr<IShapeInitializer> parseSI(IXMLIterator& it)
{
    if (named(it, "SI_FaceFromEyes")) {
        AutoIObjectPtr<SI_FaceFromEyes> si(SI_FaceFromEyes::create());
        parseEyeSettings(it, *si);
        return AutoIObjectPtr<IShapeInitializer>(si);
    }
    if (named(it, "SI_FaceFromEyesMouth")) {
        AutoIObjectPtr<SI_FaceFromEyesMouth> si(SI_FaceFromEyesMouth::create());
        parseEyeSettings(it, *si);
        si->setMouthIndex(it.getRequiredUIntAttribute("mouth_index", 0u, kUIntMax));
        si->setMouthShapeIndex(it.getRequiredUIntAttribute("mouth_shape_index", 0u, kUIntMax));
        si->setKXOffsetMouth(it.getOptionalDoubleAttribute("k_x_offset_mouth", 0.0, -DBL_MAX, DBL_MAX));
        si->setKYOffsetMouth(it.getOptionalDoubleAttribute("k_y_offset_mouth", 0.0, -DBL_MAX, DBL_MAX));
        return AutoIObjectPtr<IShapeInitializer>(si);
    }
    return AutoIObjectPtr<IShapeInitializer>();
}

// Only one transformer name is known, and its element's attributes are not read. Null for any
// other tag lets parseASM3DChildren treat the transformer as absent.
AutoIObjectPtr<IShapeTransformer> parseST(IXMLIterator& it, void*)
{
    if (!named(it, "ST_FaceWithoutCrown")) return AutoIObjectPtr<IShapeTransformer>();
    return AutoIObjectPtr<IShapeTransformer>(ST_FaceWithoutCrown::create());
}

AutoIObjectPtr<SE_ASM3D> parseASM3DEngine(IXMLIterator& it, void* handle)
{
    FEATURE_REQUIRE(named(it, "ASM3DSearchEngine"), "parseASMEngine - ASM3DSearchEngine tag expected!");
    AutoIObjectPtr<SE_ASM3D> engine(SE_ASM3D::create());
    // Verbose output requires "outdir". The resolved folder is passed to the engine and created on
    // disk, including any missing parents.
    if (it.getOptionalBooleanAttribute("verbose", false)) {
        const std::string folder = Quelix::ResolveConfigPath(it.getRequiredStringAttribute("outdir"));
        engine->setOutputFolder(folder.c_str());
        engine->setVerbose(true);
        CreateRecursiveDir(folder.c_str());
    }
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseASMEngine - M_ASM3D expected!");
    AutoIObjectPtr<IModel> model = parseModel(it, handle);
    // The first child must be parsed into an M_ASM3D. Any other model result, or null, is refused.
    M_ASM3D* model3d = dynamic_cast<M_ASM3D*>(model.get());
    FEATURE_REQUIRE(model3d != nullptr, "parseASMEngine - M_ASM3D expected!");
    // Ownership leaves the IModel pointer and moves to a pointer typed for the engine, so the
    // object is held by only one smart pointer.
    model.release();
    engine->setModel(AutoIObjectPtr<M_ASM3D>(model3d));
    return engine;
}

AutoIObjectPtr<ISearchEngine> parseSE(IXMLIterator& it, void* handle)
{
    // Any other tag gives null, so callers can try other engine kinds.
    if (!named(it, "ASM3DSearchEngine")) return AutoIObjectPtr<ISearchEngine>();
    return AutoIObjectPtr<ISearchEngine>(parseASM3DEngine(it, handle));
}
