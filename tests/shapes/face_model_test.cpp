// The built-in 91-point face model made by tools/asm91_model: it parses into a
// 3-D search engine, reproduces shapes of its own space from their points, and
// moves misplaced landmarks towards dlib's annotations on faces it was not
// trained on.
#include "Face91.h"
#include "core/XMLDocument.h"
#include "core/XMLIterator.h"
#include "features/ModuleHandles.h"
#include "shapes/ShapeInitializers.h"
#include "shapes/XML_ShapeModel_Parser.h"
#include "vuzadozuru/FinderModels.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Model files are read from the source tree, not from the build output.
const std::string kModels = std::string(LUMIVEX_SOURCE_DIR) + "/src/vuzadozuru/models/";
// The face images and dlib annotation files come from an installed dlib examples folder, which
// must be present.
const std::string kFaces = "/usr/share/doc/libdlib19.1/examples/faces/";

std::string readFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string rather than an error, so a missing model
    // fails later, at parsing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string inflateAll(const std::string& packed)
{
    // Value-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = uInt(packed.size());
    std::string out;
    char buffer[65536];
    int status = Z_OK;
    // Each pass refills the 64 KiB buffer and appends what inflate wrote, sizeof buffer minus
    // avail_out bytes. Z_OK means more remains; any other status ends the loop.
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    // Only Z_STREAM_END marks a complete stream. A truncated or damaged input ends with another
    // status and fails here.
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

struct Xml {
    // The document is declared before the iterator, so it is destroyed after it and outlives the
    // parse results.
    ScopedIObjectPtr<XMLDocument> document{XMLDocument::create()};
    AutoIObjectPtr<IXMLIterator> it;
    explicit Xml(const std::string& text)
    {
        EXPECT_TRUE(document->setText(text.c_str()));
        it = document->parse();
    }
};

// One engine for the whole suite: parsing 700 KB of descriptor means is slow
// under the sanitizers.
SE_ASM3D& engine()
{
    // A function-local static is initialised once, and thread-safely under C++11. The finder
    // models are registered before the engine text is parsed.
    static AutoIObjectPtr<SE_ASM3D> se = [] {
        Quelix::RegisterFinderModels();
        Xml xml(inflateAll(readFile(kModels + "face_plus_engine.xml.z")));
        AutoIObjectPtr<ISearchEngine> parsed = parseSE(*xml.it, P_USING_FP_CONFIG);
        // The parsed engine is released from its generic pointer and kept as an SE_ASM3D.
        return AutoIObjectPtr<SE_ASM3D>(dynamic_cast<SE_ASM3D*>(parsed.release()));
    }();
    return *se;
}

Shape2D toShape(const std::vector<face91::P>& p)
{
    Shape2D s;
    s.setPointCount(uint32_t(p.size()));
    for (size_t i = 0; i < p.size(); ++i) s.setPoint(uint32_t(i), {p[i].x, p[i].y});
    // Anchor indexes come from face91, and the parsed mean shape reports 16 and 28.
    s.setAnchorPointIndexes(face91::kAnchor1, face91::kAnchor2);
    return s;
}

double dist(const Point2D& a, const Point2D& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Mean distance over the landmarks that are dlib points, in eye distances.
double dlibPointError(const Shape2D& fitted, const Shape2D& truth)
{
    // The eye distance runs between the midpoint of points 16 and 20 and the midpoint of 24 and
    // 28, which makes the errors independent of face size.
    const Point2D re = truth.getPoint(16), rei = truth.getPoint(20), le = truth.getPoint(24), leo = truth.getPoint(28);
    const double eyes = dist({(re.x + rei.x) / 2, (re.y + rei.y) / 2}, {(le.x + leo.x) / 2, (le.y + leo.y) / 2});
    double sum = 0;
    int n = 0;
    for (int i = 0; i < face91::kPoints; ++i)
        if (face91::dlibIndexOf(i) >= 0) sum += dist(fitted.getPoint(uint32_t(i)), truth.getPoint(uint32_t(i))), ++n;
    return sum / n / eyes;
}
}  // namespace

TEST(FaceModelTest, BuiltInConfigurationParses)
{
    ASSERT_TRUE(Quelix::FFConfigsPlus::face_shape_space_adult_bin().available());
    // The embedded shape space blob must be available and exactly 42464 bytes long.
    EXPECT_EQ(Quelix::FFConfigsPlus::face_shape_space_adult_bin().size, 42464u);
    M_ASM3D& model = engine().getModel();
    EXPECT_EQ(model.getMeanShape().getPointCount(), 91u);
    uint32_t a1, a2;
    model.getMeanShape().getAnchorPointIndexes(a1, a2);
    EXPECT_EQ(a1, 16u);
    EXPECT_EQ(a2, 28u);
    EXPECT_EQ(model.getShapeSpace().getEigenPairsCount(), 29u);
    // Each eigenvector holds 182 values, x and y for each of the 91 points, across 29 modes.
    EXPECT_EQ(model.getShapeSpace().getEigenVectorSize(), 182u);
    EXPECT_EQ(model.getAverage3DModel().getPointCount(), 84u);
    EXPECT_TRUE(model.hasShapeTransformer());
    EXPECT_EQ(model.getShapeTopology().getPartCount(), 9u);
    ASSERT_EQ(model.getNumScales(), 2u);
    const struct {
        int fixed;
        double threshold;
        uint32_t finders;
    } scales[] = {{64, 3.5, 91}, {128, 7.0, 91}};
    for (uint32_t s = 0; s < 2; ++s) {
        const SS_ASM& scale = model.getScale(s);
        EXPECT_EQ(scale.getFixedSize(), scales[s].fixed);
        EXPECT_EQ(scale.getConvergenceThreshold(), scales[s].threshold);
        EXPECT_EQ(scale.getConvergenceCriteria(), shape_modes);
        EXPECT_EQ(scale.getShapeParameters().getCount(), 91u);
        EXPECT_EQ(scale.getShapeParameters().getMaxIterations(), 10u);
        EXPECT_EQ(scale.getPointManager().getPointFinderCount(), scales[s].finders);
        for (uint32_t i = 0; i < 91; ++i) {
            const PointSearchParameters& p = *scale.getShapeParameters()[i];
            EXPECT_EQ(p.getID(), i);
            // Normal search uses three lines of k pixels on each side plus the centre, 6k + 1
            // indices: k 2 gives 13 and k 16 gives 97. A grid of half-size h has (2h + 1)²
            // indices: 121 for h 5 and 625 for h 12.
            const uint32_t n = p.getIndicesCount();
            // Three lines of 2 to 16 pixels each side of the landmark, or a square
            // grid of half-size 5 to 12.
            EXPECT_TRUE(p.getUseNormal() ? (n >= 13 && n <= 97 && (n - 1) % 6 == 0) : (n >= 121 && n <= 625))
                << i << " " << n;
        }
    }

    // The topology text describes the same parts as the model's topology.
    ScopedIObjectPtr<ShapeTopology> text{ShapeTopology::create()};
    // The topology must be sized for 91 points before the text is loaded.
    text->setNumPoints(91);
    ASSERT_TRUE(LoadShapeTopology((kModels + "topology_plus.txt").c_str(), *text));
    ASSERT_EQ(text->getPartCount(), 9u);
    for (int32_t i = 0; i < 91; ++i) {
        // Parts are compared through each point's previous and next neighbours.
        const PointLinks a = text->getPointLinks(i), b = model.getShapeTopology().getPointLinks(i);
        EXPECT_EQ(a.previous, b.previous) << i;
        EXPECT_EQ(a.next, b.next) << i;
    }

    Xml si(readFile(kModels + "face_plus_initializer.xml"));
    AutoIObjectPtr<IShapeInitializer> initializer = parseSI(*si.it);
    // The initializer file must parse to an eyes-and-mouth face initializer.
    ASSERT_TRUE(dynamic_cast<SI_FaceFromEyesMouth*>(initializer.get()));
}

TEST(FaceModelTest, ShapeOfTheModelIsRecoveredFromItsPoints)
{
    M_ASM3D& model = engine().getModel();
    const SubSpaceDescriptor& space = model.getShapeSpace();
    const Shape2D& mean = model.getMeanShape();
    const struct {
        double b0, b1, b2, scale, angle, tx, ty;
    } cases[] = {{1.5, -1.0, 0.8, 2.3, 0.2, 320, 240}, {-2.0, 0.5, 0.0, 0.7, -0.35, 90, 400}};
    for (const auto& c : cases) {
        std::vector<double> b(29, 0.0), r(182);
        // Coefficients are given in standard deviations and scaled by the square root of each
        // eigenvalue; the other coefficients stay 0.
        b[0] = c.b0 * std::sqrt(space.getEigenValue(0));
        b[1] = c.b1 * std::sqrt(space.getEigenValue(1));
        b[2] = c.b2 * std::sqrt(space.getEigenValue(2));
        // The 182 offsets come back with all x values first and all y values after, hence r[i] and
        // r[91 + i].
        space.projectOnTransposedSubSpace(b.data(), r.data());
        Shape2D truth = mean;
        for (uint32_t i = 0; i < 91; ++i)
            truth.setPoint(i, {mean.getPoint(i).x + r[i], mean.getPoint(i).y + r[91 + i]});
        Matrix2D m;
        // A similarity transform: scale s and angle θ give a = d = s·cos θ, c = s·sin θ and b =
        // −c, plus the shift.
        m.a = m.d = c.scale * std::cos(c.angle);
        m.c = c.scale * std::sin(c.angle);
        m.b = -m.c;
        m.tx = c.tx;
        m.ty = c.ty;
        truth.transform(m);
        AutoIObjectPtr<Array<ISearchEngine::KnownPoint>> points(Array<ISearchEngine::KnownPoint>::create());
        for (uint32_t i = 0; i < 91; ++i) points->add({i, truth.getPoint(i)});
        // All 91 points are given, so the engine only has to find the shape parameters. Every
        // point must land within half a pixel.
        AutoIObjectPtr<Shape2D> fitted = engine().searchWithGivenPoints(std::move(points));
        double worst = 0;
        for (uint32_t i = 0; i < 91; ++i) worst = std::max(worst, dist(fitted->getPoint(i), truth.getPoint(i)));
        EXPECT_LT(worst, 0.5) << c.scale << " " << c.angle;
    }
}

TEST(FaceModelTest, SearchMovesMisplacedLandmarksTowardsHeldOutAnnotations)
{
    SE_ASM3D& se = engine();
    const Shape2D& mean = se.getModel().getMeanShape();
    double before = 0, after = 0;
    int faces = 0, improved = 0;
    for (const auto& face : face91::readDlibAnnotations(kFaces + "testing_with_face_landmarks.xml")) {
        cv::Mat grey = cv::imread(kFaces + face.file, cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(grey.empty()) << face.file;
        Image image;
        image.create_from_Mat(grey);
        const Shape2D truth = toShape(face91::from68(face.points));
        // The truth's similarity placement of the mean shape, then moved by a tenth
        // of the face's size, enlarged 8 % and turned 0.08 rad.
        Matrix2D placement = GetTransform(mean, truth);
        // The misplacement is scaled by the face's own size, so it is comparable across images.
        const double size = truth.size();
        Matrix2D error;
        error.a = error.d = 1.08 * std::cos(0.08);
        error.c = 1.08 * std::sin(0.08);
        error.b = -error.c;
        const Point2D c = truth.barycentre();
        // tx and ty keep the barycentre fixed under the rotation and scale, then shift it by 0.1
        // and 0.05 of the size.
        error.tx = c.x - (error.a * c.x + error.b * c.y) + 0.1 * size;
        error.ty = c.y - (error.c * c.x + error.d * c.y) + 0.05 * size;
        // The error is applied after the true placement, so it acts in image coordinates.
        placement = error * placement;
        Shape2D start = mean;
        start.transform(placement);
        int x, y, w, h;
        truth.getLimits(x, y, w, h);
        // The search region is the truth's bounding box, doubled in width and height about the
        // same centre.
        const Rect<int> rect{x - w / 2, y - h / 2, 2 * w, 2 * h};
        se.initSearchParameters(image, placement, rect);
        AutoIObjectPtr<Shape2D> fitted = se.search();
        const double e0 = dlibPointError(start, truth), e1 = dlibPointError(*fitted, truth);
        before += e0;
        after += e1;
        // A face counts as improved only when its fitted error is strictly below its starting
        // error.
        improved += e1 < e0;
        ++faces;
    }
    ASSERT_EQ(faces, 25);
    before /= faces;
    after /= faces;
    std::cout << "mean error in eye distances: start " << before << ", fitted " << after << ", improved " << improved
              << " of " << faces << "\n";
    // The fit must cut the mean error by at least a fifth and improve at least 18 of the 25 faces.
    EXPECT_LT(after, 0.8 * before);
    EXPECT_GE(improved, 18);
}

// The 91-point layout is left-right symmetric: the layout of a mirrored face is the
// mirror permutation of the original's (checked on dlib's first annotated face).
TEST(FaceModelTest, LayoutOfAMirroredFaceIsTheMirroredLayout)
{
    const auto faces = face91::readDlibAnnotations(kFaces + "training_with_face_landmarks.xml");
    ASSERT_EQ(faces.size(), 18u);
    const std::vector<face91::P>& p = faces[0].points;
    std::vector<face91::P> m(68);
    // Mirroring negates x and moves each dlib point to its mirror index, so b is the layout built
    // from the flipped face.
    for (int i = 0; i < 68; ++i) m[size_t(face91::mirror68(i))] = {-p[size_t(i)].x, p[size_t(i)].y};
    const std::vector<face91::P> a = face91::from68(p), b = face91::from68(m);
    auto mirror91 = [](int i) {
        for (const face91::Part& part : face91::parts()) {
            if (i < part.first || i >= part.first + part.count) continue;
            // Eye and brow parts start below 32 and pair with the part whose start differs by 8.
            // Within a part, offset o goes to (12 − o) mod 8, so 0 and 4 swap and 1 goes to 3.
            if (part.first < 32) return (part.first ^ 8) + (12 - (i - part.first)) % 8;  // the other eye or brow
            // Closed parts turn by half their count: offset o goes to (count + count/2 − o) mod
            // count, so offset 0 of 12 goes to 6.
            if (part.closed) return part.first + (part.count + part.count / 2 - (i - part.first)) % part.count;
            // Open parts are reversed in place, so the first point goes to the last.
            return 2 * part.first + part.count - 1 - i;
        }
        return -1;
    };
    for (int i = 0; i < 91; ++i) {
        const int j = mirror91(i);
        // The mirrored layout's point j must be the original point i with x negated and the same
        // y.
        EXPECT_NEAR(b[size_t(j)].x, -a[size_t(i)].x, 1e-9) << i << " " << j;
        EXPECT_NEAR(b[size_t(j)].y, a[size_t(i)].y, 1e-9) << i << " " << j;
    }
}
