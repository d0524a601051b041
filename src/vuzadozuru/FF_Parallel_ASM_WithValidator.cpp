/*
 * Takes face proposals from an inner face finder and turns them into fitted, scored faces. Each
 * proposal can be scored on its normalisation points before fitting, fitted with the first
 * pipeline's shape initializer, search engine and shape-to-face-points converter, and scored again
 * on the fitted points. Faces that reach the threshold are de-duplicated by rectangle overlap and
 * ordered by the detection mode. CLASS_details holds the configuration and the results, and every
 * search clears the results first. The setters, normally called by the parser, must run before
 * findObjects, trackFace or searchWithGivenPoints; getObject, get3DPose and getFaceBox then read
 * the stored results by index.
 */
#include "vuzadozuru/FF_Parallel_ASM_WithValidator.h"
#include "vuzadozuru/FinderCommon.h"

#include "core/XMLIterator.h"
#include "features/AnnotatedImageStages.h"
#include "features/Require.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"
#include "image/Image.h"
#include "shapes/SearchEngines.h"
#include "shapes/ShapeInitializers.h"
#include "shapes/XML_ShapeModel_Parser.h"
#include "vuzadozuru/FF_Simple_NoLandmark.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"
#include "core/MathConstants.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {
// Euclidean distance; here it measures how far the midpoint of the two eyes lies from the image
// centre.
double dist(const Point2D& a, const Point2D& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// One proposal that passed fitting: its owned face points and pose, the inner finder's face box,
// and the rectangle of the fitted face corners that overlap removal compares.
struct Candidate {
    AutoIObjectPtr<FacePoints> points;
    Triplet<double> pose;
    FaceBox box;
    Rect<int> rect;
};

}  // namespace

class FacePipeline : public ICloneable {
public:
    static FacePipeline* create() { return new FacePipeline(); }
    void destroy() override { delete this; }
    FacePipeline* clone() const override;

    AutoIObjectPtr<IShapeInitializer> initializer;
    AutoIObjectPtr<ISearchEngine> engine;
    AutoIObjectPtr<IShapeToFacePoints> converter;
    AutoIObjectPtr<IAnnotatedImageAnalyzer> preValidator;
    AutoIObjectPtr<IAnnotatedImageAnalyzer> postValidator;

private:
    FacePipeline() = default;
};

// The initializer, engine and converter are copied as a group, and only when an initializer is
// present; an engine without an initializer is not copied. Each validator is copied on its own
// when set.
FacePipeline* FacePipeline::clone() const
{
    FacePipeline* p = create();
    if (initializer) {
        FEATURE_REQUIRE(engine && converter, "Invalid null pointer dereferentiation");
        p->initializer.reset(static_cast<IShapeInitializer*>(initializer->clone()));
        p->engine.reset(static_cast<ISearchEngine*>(engine->clone()));
        p->converter.reset(static_cast<IShapeToFacePoints*>(converter->clone()));
    }
    if (preValidator) p->preValidator.reset(static_cast<IAnnotatedImageAnalyzer*>(preValidator->clone()));
    if (postValidator) p->postValidator.reset(static_cast<IAnnotatedImageAnalyzer*>(postValidator->clone()));
    return p;
}

// The result vectors faces, poses and boxes run in parallel by result index. candFaceness,
// candSize, candDistance and candidates are indexed by candidate number, and order holds candidate
// numbers in output order.
struct FF_Parallel_ASM_WithValidator::CLASS_details {
    AutoIObjectPtr<IVuzaDozuru> inner;
    ObjectArray<FacePipeline> pipelines;
    uint32_t maxPipelines = 1;
    bool limitToProcs = false;
    double threshold = 0;
    AutoIObjectPtr<AIT_SimilarityNormalizer> preNormalizer, postNormalizer;
    // Set by the setters that supply each component; fit reads them to decide which stages run.
    bool asm_ = false, pre = false, post = false;
    // Caller eye coordinates in the order lx, ly, rx, ry. findObjects uses them only when all four
    // are non-zero, then resets them, so they guide one search.
    uint32_t eyes[4] = {0, 0, 0, 0};
    // Chooses both the search strategy in findObjects and the ordering rule in sortFaces.
    FACE_DETECTION_MODE mode = 0;
    ObjectArray<FacePoints> faces;
    std::vector<Triplet<double>> poses;
    std::vector<FaceBox> boxes;
    std::vector<double> candFaceness, candSize, candDistance;
    std::vector<uint32_t> order;
    std::vector<Candidate> candidates;
    // Number of accepted candidates; after overlap removal and sorting it equals order.size().
    int32_t count = 0;
    Point2D centre;
    uint32_t minSide = 0;

    // The constructor adds this pipeline, so it always exists; fitting, tracking and the
    // given-points search all use it.
    FacePipeline& first() { return *pipelines[0]; }
    void clearResults()
    {
        faces.clear();
        poses.clear();
        boxes.clear();
        candFaceness.clear();
        candSize.clear();
        candDistance.clear();
        order.clear();
        candidates.clear();
        count = 0;
    }
    // Fitted face points, pose and faceness of one proposal. False when the
    // proposal fails the pre-validation.
    bool fit(const Image& image, const FacePoints& F, Candidate& c, double& faceness, double& distance);
    // The pose and frontalness of fitted face points from the engine's angles.
    Triplet<double> pose(FacePoints& G) const;
};

// Must run right after an engine search, since pitch and yaw are read from the engine's latest
// state. Roll comes from the fitted eye line rather than from the engine.
Triplet<double> FF_Parallel_ASM_WithValidator::CLASS_details::pose(FacePoints& G) const
{
    double a1 = 0, a2 = 0, a3 = 0;
    pipelines[0]->engine->get3DPose(&a1, &a2, &a3);
    const Point2D L = G[FacePoints::POINT_LEFT_EYE], R = G[FacePoints::POINT_RIGHT_EYE];
    Triplet<double> t;
    // For example, L=(100,40) and R=(40,50) give atan2(-10,60), about -0.165, so the roll is about
    // +0.165 radians; level eyes give 0.
    t.first = -std::atan2(L.y - R.y, L.x - R.x);
    t.second = a2;
    t.third = a3;
    // Converts radians to degrees, divides by 45 and clamps to [-1,1]; for example a yaw of 22.5
    // degrees gives 0.5 and 60 degrees gives 1.
    auto unit = [](double a) { return std::min(1.0, std::max(-1.0, a * Quelix::kDegreesPerRadian / 45.0)); };
    G.setFrontalness(Vector2D{unit(a3), unit(a2)});
    return t;
}

// Stages run in this order: pre-validation, which can reject; the shape fit; then post-validation.
// faceness ends as the latest validator score, or 0 when no validator ran.
bool FF_Parallel_ASM_WithValidator::CLASS_details::fit(const Image& image, const FacePoints& F, Candidate& c,
                                                       double& faceness, double& distance)
{
    FacePipeline& p = first();
    faceness = 0;
    distance = 0;
    if (pre) {
        FEATURE_REQUIRE(p.initializer, "Invalid null pointer dereferentiation");
        Array<Point2D> N;
        p.initializer->getNormalizationPoints(N, F);
        // The proposal judged on its normalisation points in place of its eyes.
        FEATURE_REQUIRE(preNormalizer && p.preValidator && N.getCount() == 2, "Invalid null pointer dereferentiation");
        // Only the clone's eyes are replaced, so F itself keeps its original eye points.
        AutoIObjectPtr<FacePoints> onPoints(static_cast<FacePoints*>(F.clone()));
        (*onPoints)[FacePoints::POINT_LEFT_EYE] = N[0];
        (*onPoints)[FacePoints::POINT_RIGHT_EYE] = N[1];
        faceness = ValidateFaceOnEyes(image, *onPoints, *preNormalizer, *p.preValidator);
        // A rejected proposal skips the costly fit. threshold here is the stored value, which
        // findObjects can overwrite.
        if (faceness < threshold) return false;
    }
    if (asm_) {
        FEATURE_REQUIRE(p.initializer && p.engine && p.converter, "Invalid null pointer dereferentiation");
        Matrix2D placement;
        Rect<int> rect;
        // The initializer places the model's mean shape from the proposal, and the engine searches
        // from that placement and rectangle.
        p.initializer->initializeShape(placement, rect, p.engine->getModel().getMeanShape(), F, image);
        p.engine->initSearchParameters(image, placement, rect);
        AutoIObjectPtr<Shape2D> shape = p.engine->search();
        c.points = p.converter->produceFacePoints(*shape);
        FEATURE_REQUIRE(c.points, "Invalid null pointer dereferentiation");
        FacePoints& G = *c.points;
        c.pose = pose(G);
        const Point2D L = G[FacePoints::POINT_LEFT_EYE], R = G[FacePoints::POINT_RIGHT_EYE];
        // Without a post-validator the pre-validation score is kept.
        if (post) {
            FEATURE_REQUIRE(postNormalizer && p.postValidator, "Invalid null pointer dereferentiation");
            faceness = ValidateFaceOnEyes(image, G, *postNormalizer, *p.postValidator);
        }
        // The mode-5 ordering in sortFaces reads this distance.
        distance = dist(Point2D{(L.x + R.x) / 2, (L.y + R.y) / 2}, centre);
    } else {
        // Without a fit the proposal stands as it is, upright and frontal.
        c.points.reset(static_cast<FacePoints*>(F.clone()));
        c.pose = Triplet<double>();
        const Point2D L = F[FacePoints::POINT_LEFT_EYE], R = F[FacePoints::POINT_RIGHT_EYE];
        distance = dist(Point2D{(L.x + R.x) / 2, (L.y + R.y) / 2}, centre);
    }
    return true;
}

// One pipeline is created up front so first() is valid before any setter runs.
FF_Parallel_ASM_WithValidator::FF_Parallel_ASM_WithValidator() : d(new CLASS_details)
{
    d->pipelines.add(FacePipeline::create());
}
FF_Parallel_ASM_WithValidator::~FF_Parallel_ASM_WithValidator() { delete d; }

void FF_Parallel_ASM_WithValidator::setEyes(uint32_t lx, uint32_t ly, uint32_t rx, uint32_t ry)
{
    StoreCallerEyes(d->eyes, lx, ly, rx, ry);
}

void FF_Parallel_ASM_WithValidator::setFaceDetectionMode(FACE_DETECTION_MODE mode) { d->mode = mode; }
void FF_Parallel_ASM_WithValidator::setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru> f) { d->inner = f; }
IVuzaDozuru* FF_Parallel_ASM_WithValidator::getInternalVuzaDozuru() const { return d->inner.get(); }
void FF_Parallel_ASM_WithValidator::setShapeInitializer(AutoIObjectPtr<IShapeInitializer> i)
{
    d->first().initializer = i;
}
void FF_Parallel_ASM_WithValidator::setSearchEngine(AutoIObjectPtr<ISearchEngine> e)
{
    FEATURE_REQUIRE(e, "FF_Parallel_ASM_WithValidator::setSearchEngine - invalid ASM engine");
    d->first().engine = e;
    d->asm_ = true;
}
void FF_Parallel_ASM_WithValidator::setShapeToFacePoints(AutoIObjectPtr<IShapeToFacePoints> c)
{
    d->first().converter = c;
}
void FF_Parallel_ASM_WithValidator::setDreVantValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& v)
{
    FEATURE_REQUIRE(v, "FF_Parallel_ASM_WithValidator::setDreVantValidator - invalid face validator object");
    d->first().preValidator = v;
    d->pre = true;
}
void FF_Parallel_ASM_WithValidator::setPostFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& v)
{
    FEATURE_REQUIRE(v, "FF_Parallel_ASM_WithValidator::setPostFaceValidator - invalid face validator object");
    d->first().postValidator = v;
    d->post = true;
}
void FF_Parallel_ASM_WithValidator::setDreVantNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> n)
{
    d->preNormalizer = n;
}
void FF_Parallel_ASM_WithValidator::setPostFaceNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> n)
{
    d->postNormalizer = n;
}
void FF_Parallel_ASM_WithValidator::setFaceValidatorThreshold(double t) { d->threshold = t; }
double FF_Parallel_ASM_WithValidator::getFaceValidatorThreshold() const { return d->threshold; }
void FF_Parallel_ASM_WithValidator::limitPipelinesToProcsNumber(bool limit) { d->limitToProcs = limit; }
// limitPipelinesToProcsNumber must be called first, because its flag is read here. Each call
// appends clones of pipeline 0 as it stands at that moment, so later setters change pipeline 0
// only.
void FF_Parallel_ASM_WithValidator::setMaxNumberOfPipelines(uint32_t n)
{
    // Candidates are fitted on the calling thread, one pipeline per processor
    // at most; this finder runs one.
    d->maxPipelines = d->limitToProcs ? (n > 0 ? 1 : 0) : n;
    for (uint32_t k = 1; k < d->maxPipelines; ++k) d->pipelines.add(d->pipelines[0]->clone());
}
uint32_t FF_Parallel_ASM_WithValidator::getPipelineCount() const { return d->pipelines.getCount(); }
bool FF_Parallel_ASM_WithValidator::hasASMEngine() const { return d->asm_; }
bool FF_Parallel_ASM_WithValidator::hasPreValidator() const { return d->pre; }
bool FF_Parallel_ASM_WithValidator::hasPostValidator() const { return d->post; }

void FF_Parallel_ASM_WithValidator::normalizeImage(const Image& grey, Image& result)
{
    FEATURE_REQUIRE(d->inner, "Invalid null pointer dereferentiation");
    d->inner->normalizeImage(grey, result);
}

// Runs the inner finder in one of three ways (caller eyes, mode 4 or 5, or a plain search), then
// fits whatever proposals it reports.
void FF_Parallel_ASM_WithValidator::findObjects(const Image& image, uint32_t minSize, uint32_t maxSize, float scale,
                                                double threshold)
{
    FEATURE_REQUIRE(d->inner, "Invalid null pointer dereferentiation");
    d->clearResults();
    const uint32_t m = std::min(image.getWidth(), image.getHeight());
    // Width and height are halved as integers before conversion, so a width of 101 gives 50.
    d->centre = Point2D{double(image.getWidth() / 2), double(image.getHeight() / 2)};
    d->minSide = m;
    IVuzaDozuru& inner = *d->inner;
    inner.setFaceDetectionMode(d->mode);
    // No search runs on this path; the inner finder gets the face derived from the eyes through
    // setFace. The eyes are then cleared.
    if (d->eyes[0] && d->eyes[1] && d->eyes[2] && d->eyes[3]) {
        FEATURE_REQUIRE(d->first().initializer, "Invalid null pointer dereferentiation");
        const Point2D L{double(d->eyes[0]), double(d->eyes[1])}, R{double(d->eyes[2]), double(d->eyes[3])};
        Point2D topLeft, bottomRight;
        d->first().initializer->getFaceFromEyes(topLeft, bottomRight, L, R);
        inner.setFace(topLeft, bottomRight, L, R);
        setEyes(0, 0, 0, 0);
    } else if (d->mode == 4 || d->mode == 5) {
        // The face size ranges from a tenth of the shorter side up to all of it; for example m=240
        // gives 24 to 240, a ratio of 10.
        const uint32_t maxS = static_cast<uint32_t>(1.0f * float(m)), minS = static_cast<uint32_t>(0.1f * float(m));
        // Images whose shorter side is below 10 pixels have no minimum face size
        // for the reduced-level search; it is skipped for them.
        if (minS > 0) {
            const float ratio = float(maxS) / float(minS);
            const double steps = std::log(ratio) / 0.04879016416943205;
            // The step count is shrunk to 5 + (steps - 5) * 0.2 levels across the ratio; if steps
            // were 5, s would be ratio^(1/5), about 1.585 for a ratio of 10.
            const float s = static_cast<float>(std::pow(double(ratio), 1.0 / ((steps - 5) * 0.2 + 5)));
            if (s > 1.0f) inner.findObjects(image, minS, maxS, s, 0);
            // If the coarse search finds nothing, a finer one follows, with a 5 percent minimum
            // size and a 1.05 scale step.
            if (inner.getObjectCount() == 0) inner.findObjects(image, static_cast<uint32_t>(0.05 * m), maxS, 1.05f, 0);
        }
        // Mode 4 always adds the eye-and-mouth search on the image inset by 10 percent of m on
        // each side, e.g. 48,48,544,384 for 640x480. The stored threshold is replaced and stays
        // replaced for later calls.
        if (d->mode == 4) {
            const Rect<int> region{int(0.1 * m), int(0.1 * m), int(image.getWidth() - 0.2 * m),
                                   int(image.getHeight() - 0.2 * m)};
            inner.findObjectsUseEyeMouthDetectorFine(image, region, 0, 0, 0, 0);
            d->threshold = 0.15;
        } else {
            // Mode 5 falls back to the inner finder's default search, then to the eye detector on
            // a 15 percent inset.
            if (inner.getObjectCount() == 0) inner.findObjects(image, 0, 0, 0, 0);
            if (inner.getObjectCount() == 0) {
                const Rect<int> region{int(0.15 * m), int(0.15 * m), int(image.getWidth() - 0.3 * m),
                                       int(image.getHeight() - 0.3 * m)};
                inner.findObjectsUseEyeDetector(image, region, 0, 0, 0, 0);
            }
            d->threshold = 0.0001;
        }
    } else {
        // Only a positive argument replaces the stored threshold. The inner search gets a minimum
        // size of at least 48 and a maximum of at most m.
        if (threshold > 0) d->threshold = threshold;
        inner.findObjects(image, std::max<uint32_t>(minSize, 48), std::min(maxSize, m), scale, 0);
    }
    fitProposals(image);
}

// Fits each proposal the inner finder holds and keeps those whose faceness reaches the stored
// threshold; the !(>=) test also rejects a NaN score. Face size comes from points 76 and 92, and
// only when the shape has more than 92 points.
void FF_Parallel_ASM_WithValidator::fitProposals(const Image& image)
{
    IVuzaDozuru& inner = *d->inner;
    const uint32_t n = inner.getObjectCount();
    for (uint32_t i = 0; i < n; ++i) {
        const FacePoints& F = *inner.getObject(i);
        const Point2D B0 = F[FacePoints::POINT_FACE_TOP_LEFT], B1 = F[FacePoints::POINT_FACE_BOTTOM_RIGHT];
        Candidate c;
        double faceness = 0, distance = 0;
        if (!d->fit(image, F, c, faceness, distance)) continue;
        FacePoints& G = *c.points;
        G.setFaceness(faceness);
        if (G.getPointCount() > 92) G.setSize(G[76], G[92]);
        G.setMouthFound(F.getMouthFound());
        if (!(faceness >= d->threshold)) continue;
        const Point2D G0 = G[FacePoints::POINT_FACE_TOP_LEFT], G1 = G[FacePoints::POINT_FACE_BOTTOM_RIGHT];
        c.box = FaceBox{B0.x, B0.y, B1.x, B1.y};
        // Rounded fitted corners; G0=(10.4,20.6) and G1=(110.2,150.1) give {10,21,100,130}.
        c.rect = Rect<int>{int(G0.x + 0.5), int(G0.y + 0.5), int(G1.x - G0.x + 0.5), int(G1.y - G0.y + 0.5)};
        // Starts as the identity order; sorting or overlap removal replaces it.
        d->order.push_back(uint32_t(d->candidates.size()));
        d->candFaceness.push_back(faceness);
        d->candSize.push_back(G.getSize());
        d->candDistance.push_back(distance);
        d->candidates.push_back(std::move(c));
        ++d->count;
    }
    // With two or more candidates, rectangles overlapping above 0.3 are thinned using faceness,
    // and the survivors are ordered by mode. A single candidate is kept as it is.
    if (d->count > 1) {
        std::vector<Rect<int>> rects;
        for (const Candidate& c : d->candidates) rects.push_back(c.rect);
        d->order = FF_Simple_NoLandmark::removeOverlappingRect(rects, d->candFaceness, 0.3);
        d->count = int32_t(d->order.size());
        sortFaces();
    }
    // Results are clones of the candidates' points taken in output order; the candidate points are
    // then released.
    for (int32_t j = 0; j < d->count; ++j) {
        const Candidate& c = d->candidates[d->order[size_t(j)]];
        d->faces.add(c.points->clone());
        d->poses.push_back(c.pose);
        d->boxes.push_back(c.box);
    }
    d->candidates.clear();
}

// FaceOrder rewrites order in place from the candidate faceness and size. count is re-read
// afterwards, so the result loop follows whatever order the rule leaves.
void FF_Parallel_ASM_WithValidator::sortFaces()
{
    FaceOrder order(d->order, d->candFaceness, d->candSize);
    switch (d->mode) {
    case 1: order.byFaceness(); break;
    case 2: order.dominantBySize(0.9); break;
    case 3: order.dominantByFaceness(0.9); break;
    case 4:
        // In mode 4 the threshold is 0.15, set in findObjects, so this accepts faces of at least
        // 48 with faceness of at least 0.15.
        order.bestEligible([&](uint32_t k) { return d->candSize[k] >= 48 && d->candFaceness[k] >= d->threshold; });
        break;
    case 5: order.nearestCentre(d->candDistance, 0.9); break;
    default: order.bySize(); break;
    }
    d->count = int32_t(d->order.size());
}

// Refits the previous shape without running the inner finder; the size and scale arguments are
// ignored. An empty shape returns before the clear, so the last results remain. Every later exit,
// whether no engine, a different point count, a search error or no post-validator, leaves no face.
// The face found is kept whatever its faceness.
void FF_Parallel_ASM_WithValidator::trackFace(const Image& image, AutoIObjectPtr<Shape2D> previous, uint32_t, uint32_t,
                                              float, double)
{
    if (!previous || previous->getPointCount() == 0) return;
    d->clearResults();
    if (!d->asm_) return;
    FacePipeline& p = d->first();
    FEATURE_REQUIRE(p.initializer && p.engine && p.converter, "Invalid null pointer dereferentiation");
    // A shape of another model (a buffer of another configuration) gives no face.
    if (previous->getPointCount() != p.engine->getModel().getMeanShape().getPointCount()) return;
    d->centre = Point2D{double(image.getWidth() / 2), double(image.getHeight() / 2)};
    // The previous shape becomes face points so that the initializer can place the mean shape as
    // it does for a proposal.
    AutoIObjectPtr<FacePoints> F0 = p.converter->produceFacePoints(*previous);
    FEATURE_REQUIRE(F0, "Invalid null pointer dereferentiation");
    Matrix2D placement;
    Rect<int> rect;
    p.initializer->initializeShape(placement, rect, p.engine->getModel().getMeanShape(), *F0, image);
    p.engine->initSearchParameters(image, placement, rect);
    AutoIObjectPtr<Shape2D> shape = p.engine->search();
    if (p.engine->getSearchError()) return;
    AutoIObjectPtr<FacePoints> G = p.converter->produceFacePoints(*shape);
    FEATURE_REQUIRE(G, "Invalid null pointer dereferentiation");
    const Triplet<double> pose = d->pose(*G);
    if (!d->post) return;
    FEATURE_REQUIRE(d->postNormalizer && p.postValidator, "Invalid null pointer dereferentiation");
    G->setFaceness(ValidateFaceOnEyes(image, *G, *d->postNormalizer, *p.postValidator));
    if (G->getPointCount() > 92) G->setSize((*G)[76], (*G)[92]);
    // The box is taken from the previous shape's face corners, not from the new fit.
    const Point2D B0 = (*F0)[FacePoints::POINT_FACE_TOP_LEFT], B1 = (*F0)[FacePoints::POINT_FACE_BOTTOM_RIGHT];
    d->faces.add(G);
    d->poses.push_back(pose);
    d->boxes.push_back(FaceBox{B0.x, B0.y, B1.x, B1.y});
    d->count = 1;
}

// Known point indices must lie below the model's point count. A clone is stored as the single
// result and the new points are returned.
AutoIObjectPtr<FacePoints> FF_Parallel_ASM_WithValidator::searchWithGivenPoints(
    AutoIObjectPtr<Array<FaceKnownPoint>> points)
{
    if (!d->asm_) return AutoIObjectPtr<FacePoints>();
    FacePipeline& p = d->first();
    FEATURE_REQUIRE(points && p.engine && p.converter, "Invalid null pointer dereferentiation");
    const uint32_t n = p.engine->getModel().getMeanShape().getPointCount();
    AutoIObjectPtr<Array<ISearchEngine::KnownPoint>> known(Array<ISearchEngine::KnownPoint>::create());
    for (uint32_t i = 0; i < points->getCount(); ++i) {
        const FaceKnownPoint& k = (*points)[i];
        FEATURE_REQUIRE(k.index < n, "FF_Parallel_ASM_WithValidator::searchWithGivenPoints - point index out of bound");
        ISearchEngine::KnownPoint kp;
        kp.index = k.index;
        kp.position = Point2D{k.x, k.y};
        known->add(kp);
    }
    AutoIObjectPtr<Shape2D> shape = p.engine->searchWithGivenPoints(known);
    AutoIObjectPtr<FacePoints> G = p.converter->produceFacePoints(*shape);
    FEATURE_REQUIRE(G, "Invalid null pointer dereferentiation");
    d->faces.clear();
    d->poses.clear();
    double a1 = 0, a2 = 0, a3 = 0;
    p.engine->get3DPose(&a1, &a2, &a3);
    // Unlike pose(), all three angles here come from the engine, and no frontalness is set.
    Triplet<double> pose;
    pose.first = a1;
    pose.second = a2;
    pose.third = a3;
    d->faces.add(G->clone());
    d->poses.push_back(pose);
    d->count = 1;
    return G;
}

// Counts the stored faces rather than using count.
uint32_t FF_Parallel_ASM_WithValidator::getObjectCount() const { return d->faces.getCount(); }

const FacePoints* FF_Parallel_ASM_WithValidator::getObject(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(),
                    "FF_Parallel_ASM_WithValidator::getObject - Object index out of bound");
    return d->faces[index];
}

// Roll from pose() is in radians, from the eye line.
void FF_Parallel_ASM_WithValidator::get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const
{
    FEATURE_REQUIRE(index < d->poses.size(), "FF_Parallel_ASM_WithValidator::get3DPose - Object index out of bound");
    *roll = d->poses[index].first;
    *pitch = d->poses[index].second;
    *yaw = d->poses[index].third;
}

double FF_Parallel_ASM_WithValidator::getObjectQuality(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(),
                    "FF_Parallel_ASM_WithValidator::getObjectQuality - Object index out of bound");
    return d->faces[index]->getFaceness();
}

FaceBox FF_Parallel_ASM_WithValidator::getFaceBox(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->boxes.size(), "FF_Parallel_ASM_WithValidator::getFaceBox - Object index out of bound");
    return d->boxes[index];
}

// Child order is the inner finder, then an optional AIT_SimilarityNormalizer with its
// pre-validator, then an optional shape initializer, search engine and converter, and finally an
// optional AIT_SimilarityNormalizer with its post-validator. At least one validator is required.
AutoIObjectPtr<IVuzaDozuru> parseFF_Parallel_ASM_WithValidator(IXMLIterator& it, void* handle)
{
    static const char* const kWho = "parseFF_Parallel_ASM_WithValidator - ";
    auto msg = [](const char* text) { return std::string(kWho) + text; };
    AutoIObjectPtr<FF_Parallel_ASM_WithValidator> f(FF_Parallel_ASM_WithValidator::create());
    f->setFaceValidatorThreshold(it.getRequiredDoubleAttribute("faceness_threshold", -DBL_MAX, DBL_MAX));
    {
        XmlChildren children(it);
        FEATURE_REQUIRE(children.any(), msg("VuzaDozuru expected"));
        AutoIObjectPtr<IVuzaDozuru> inner = parseFF(it, handle);
        FEATURE_REQUIRE(inner, msg("invalid internal VuzaDozuru"));
        f->setInternalVuzaDozuru(inner);
        // A child must follow the inner finder, even when it is neither a shape initializer nor a
        // normalizer.
        FEATURE_REQUIRE(it.next(), msg("ShapeInitializer or AIT_SimilarityNormalizer expected"));
        auto validatorAfter = [&](bool post) {
            FEATURE_REQUIRE(it.next(), msg("IAnnotatedImageAnalyzer expected"));
            AutoIObjectPtr<IAnnotatedImageAnalyzer> v = parseAIA(it, handle);
            FEATURE_REQUIRE(v, msg("invalid IAnnotatedImageAnalyzer"));
            if (post)
                f->setPostFaceValidator(v);
            else
                f->setDreVantValidator(v);
        };
        bool more = true;
        if (std::strcmp(it.getName(), "AIT_SimilarityNormalizer") == 0) {
            f->setDreVantNormalizer(parseAIT_SimilarityNormalizer(it, handle));
            validatorAfter(false);
            more = it.next();
        }
        AutoIObjectPtr<IShapeInitializer> initializer;
        // An empty result leaves the finder without fit stages, and no further children are read.
        if (more) initializer = parseSI(it);
        if (initializer) {
            f->setShapeInitializer(initializer);
            FEATURE_REQUIRE(it.next(), msg("SearchEngine expected"));
            AutoIObjectPtr<ISearchEngine> engine = parseSE(it, handle);
            FEATURE_REQUIRE(engine, msg("invalid SearchEngine"));
            f->setSearchEngine(engine);
            FEATURE_REQUIRE(it.next(), msg("ShapeToFacePoints expected"));
            AutoIObjectPtr<IShapeToFacePoints> converter = parseS2FP(it, handle);
            FEATURE_REQUIRE(converter, msg("invalid ShapeToFacePoints"));
            f->setShapeToFacePoints(converter);
            if (it.next()) {
                FEATURE_REQUIRE(std::strcmp(it.getName(), "AIT_SimilarityNormalizer") == 0,
                                msg("AIT_SimilarityNormalizer tag expected"));
                f->setPostFaceNormalizer(parseAIT_SimilarityNormalizer(it, handle));
                validatorAfter(true);
            }
        }
    }
    FEATURE_REQUIRE(f->hasPreValidator() || f->hasPostValidator(),
                    msg("at least a pre or post validator must be valid"));
    // The limit flag is set before the pipeline count, because setMaxNumberOfPipelines reads it.
    f->limitPipelinesToProcsNumber(it.getRequiredBooleanAttribute("limit_pipelines_to_procs"));
    f->setMaxNumberOfPipelines(it.getRequiredUIntAttribute("max_num_pipelines", 0u, 4294967295u));
    return AutoIObjectPtr<IVuzaDozuru>(f);
}
