/*
 * Finds faces and fits dlib's 68-point landmark shape to each. An inner finder supplies face boxes
 * in one of four ways: from caller-given eyes, a kiosk or passport coarse-to-fine search, or a
 * plain search. Each box is fitted, mapped to face points, given a pose and a faceness score, and
 * dropped when below the threshold. Survivors are pruned of overlaps, ordered by the detection
 * mode and copied into parallel result arrays, which the getters read until the next search or
 * track. The inner finder and the mapper must be set before searching; validation and
 * normalizeImage also need the normalizer and validator.
 */
#include "vuzadozuru/FF_DLib_Landmark_68.h"
#include "vuzadozuru/FinderCommon.h"

#include "core/XMLIterator.h"
#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "features/Require.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"
#include "image/Image.h"
#include "image/ImageGetData.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeInitializers.h"
#include "vuzadozuru/FF_Simple_NoLandmark.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"
#include "vuzadozuru/LandmarkModelCache.h"
#include "vuzadozuru/PoseNetwork.h"

#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// One face that passed the faceness threshold, held until overlap removal and ordering decide
// which candidates become results.
struct Candidate {
    AutoIObjectPtr<FacePoints> points;
    AutoIObjectPtr<Shape2D> shape;
    Triplet<double> pose;
    FaceBox box;
};

double distance(const Point2D& a, const Point2D& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// An 8-bit grey image viewed by dlib over its own rows (no copy).
dlib::cv_image<unsigned char> dlibView(const Image& grey, cv::Mat& header)
{
    // Fails the requirement for any image that is not single-channel 8-bit, so fitting never reads
    // pixels of another layout.
    FEATURE_REQUIRE(grey.isValid() && grey.getFormat() == Image::FORMAT_8U && grey.getChannelCount() == 1,
                    "FF_DLib_Landmark_68 - 8-bit grey image required");
    unsigned char* px =
        const_cast<unsigned char*>(ImageGetData::getData<unsigned char>(grey.getFormat(), grey.getIplImage()));
    // The Mat wraps the image's own rows with their stride and copies no pixels, so both `grey`
    // and the caller's `header` must outlive the returned view.
    header =
        cv::Mat(static_cast<int>(grey.getHeight()), static_cast<int>(grey.getWidth()), CV_8UC1, px, grey.getStride());
    return dlib::cv_image<unsigned char>(header);
}

// Box corners from the inner finder: integer parts toward zero, within the
// range dlib's rectangle holds.
long boxCoordinate(double v)
{
    // The 1e9 bound keeps the value within a 32-bit long; truncation sends -3.7 to -3 and 12.9 to
    // 12.
    FEATURE_REQUIRE(std::isfinite(v) && std::fabs(v) < 1e9, "FF_DLib_Landmark_68 - face box out of range");
    return static_cast<long>(std::trunc(v));
}

}  // namespace

// Settings and per-call state. faces, poses and boxes share the output index; the cand* vectors,
// rects and candidates share the candidate number.
struct FF_DLib_Landmark_68::CLASS_details {
    AutoIObjectPtr<IVuzaDozuru> inner;
    AutoIObjectPtr<IShapeToFacePoints> mapper;
    AutoIObjectPtr<IShapeInitializer> initializer;
    AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer;
    AutoIObjectPtr<IAnnotatedImageAnalyzer> validator;
    ObjectArray<FacePoints> faces;
    ObjectArray<Shape2D> shapes;
    std::vector<Triplet<double>> poses;
    std::vector<FaceBox> boxes;
    std::vector<double> candFaceness, candSize, candDistance;
    // Candidate numbers in output order; overlap removal and sortFaces may reorder or shorten it.
    std::vector<uint32_t> order;
    std::vector<Candidate> candidates;
    std::vector<Rect<int>> rects;
    FACE_DETECTION_MODE mode = 0;
    bool validation = false;
    uint32_t minSide = 0;
    // The number of results; after ordering it equals order.size().
    int32_t count = 0;
    // Caller eye coordinates (left x, y, right x, y). When all four are nonzero the next search
    // uses them for a manual box, and they are cleared once used.
    uint32_t eyes[4] = {0, 0, 0, 0};
    double threshold = 0;      // configured (and set by positive search thresholds)
    double callThreshold = 0;  // the threshold of the running search
    // Box corners in eye distances from the eye midpoint. Eyes 60 px apart about (200, 150) give
    // the box (134.3, 126.3) to (265.5, 256.1).
    const double manualBox[4] = {-1.0947, -0.3945, 1.0919, 1.769};
    // Face size bounds for the coarse search as fractions of the image's smaller side, and the
    // scale step of the passport retry.
    const float maxFaceRatio = 1.0f, minFaceRatio = 0.1f, retryScale = 1.05f;
    const double overlapRatio = 0.3, dominantSize = 0.9, dominantFaceness = 0.9;
    // The image centre, used for each candidate's distance in mode 7.
    Point2D centre;

    // Every search and track starts here, so results of one call never mix with the previous
    // call's.
    void clearResults()
    {
        faces.clear();
        shapes.clear();
        poses.clear();
        boxes.clear();
        candFaceness.clear();
        candSize.clear();
        candDistance.clear();
        order.clear();
        candidates.clear();
        rects.clear();
        count = 0;
    }
};

// Throws when the landmark model cannot be obtained; a finder therefore always holds a predictor.
FF_DLib_Landmark_68::FF_DLib_Landmark_68() : d(new CLASS_details)
{
    predictor_ = GetShapePredictor();
    if (!predictor_) throw std::runtime_error("Null shape predictor.");
    pose_.reset(new Quelix::PoseNetwork());
}

FF_DLib_Landmark_68::~FF_DLib_Landmark_68() = default;

std::shared_ptr<dlib::shape_predictor> FF_DLib_Landmark_68::GetShapePredictor()
{
    return Quelix::GetLandmarkShapePredictor();
}

Triplet<double> FF_DLib_Landmark_68::evaluatePoseAngles(const Shape2D& shape, Point2D& leftEye, Point2D& rightEye) const
{
    return pose_->evaluatePoseAngles(shape, leftEye, rightEye);
}

void FF_DLib_Landmark_68::setEyes(uint32_t lx, uint32_t ly, uint32_t rx, uint32_t ry)
{
    StoreCallerEyes(d->eyes, lx, ly, rx, ry);
}

void FF_DLib_Landmark_68::setFaceDetectionMode(FACE_DETECTION_MODE mode) { d->mode = mode; }

void FF_DLib_Landmark_68::setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru> finder) { d->inner = std::move(finder); }
void FF_DLib_Landmark_68::setShapeToFacePoints(AutoIObjectPtr<IShapeToFacePoints> mapper)
{
    d->mapper = std::move(mapper);
}
void FF_DLib_Landmark_68::setShapeInitializer(AutoIObjectPtr<IShapeInitializer> initializer)
{
    d->initializer = std::move(initializer);
}
void FF_DLib_Landmark_68::setPostFaceNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer)
{
    d->normalizer = std::move(normalizer);
}
// Moves out of the caller's pointer. From now on faceness comes from validate(), not the constant
// defaults.
void FF_DLib_Landmark_68::setPostFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& validator)
{
    FEATURE_REQUIRE(validator, "FF_DLib_Landmark_68::setPostFaceValidator - invalid face validator object");
    d->validator = std::move(validator);
    d->validation = true;
}
void FF_DLib_Landmark_68::setFaceValidatorThreshold(double threshold) { d->threshold = threshold; }
double FF_DLib_Landmark_68::getFaceValidatorThreshold() const { return d->threshold; }

AutoIObjectPtr<IShapeToFacePoints> FF_DLib_Landmark_68::getShapeToFacePoints() const
{
    FEATURE_REQUIRE(d->mapper, "Invalid null pointer dereferentiation");
    // Returns a clone, so the caller cannot alter the mapper this finder uses.
    return AutoIObjectPtr<IShapeToFacePoints>(static_cast<IShapeToFacePoints*>(d->mapper->clone()));
}

AutoIObjectPtr<Shape2D> FF_DLib_Landmark_68::getShape2D(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->shapes.getCount(), "FF_DLib_Landmark_68::getObject - Object index out of bound");
    return AutoIObjectPtr<Shape2D>(d->shapes[index]->clone());
}

FaceBox FF_DLib_Landmark_68::getFaceBox(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->boxes.size(), "FF_DLib_Landmark_68::getFaceBox - Object index out of bound");
    return d->boxes[index];
}

uint32_t FF_DLib_Landmark_68::getObjectCount() const { return d->faces.getCount(); }

const FacePoints* FF_DLib_Landmark_68::getObject(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(), "FF_DLib_Landmark_68::getObject - Object index out of bound");
    return d->faces[index];
}

// Always throws.
AutoIObjectPtr<FacePoints> FF_DLib_Landmark_68::searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>>)
{
    throw std::invalid_argument("FF_DLib_Landmark_68::searchWithGivenPoints - Not Implemented method");
}

void FF_DLib_Landmark_68::get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const
{
    FEATURE_REQUIRE(index < d->poses.size(), "FF_DLib_Landmark_68::get3DPose - Object index out of bound");
    FEATURE_REQUIRE(roll && pitch && yaw, "Invalid null pointer dereferentiation");
    *roll = d->poses[index].first;
    *pitch = d->poses[index].second;
    *yaw = d->poses[index].third;
}

// The faceness: the validator's score, or 1.0 after findObjects and 0.0 after trackFace when no
// validator is set.
double FF_DLib_Landmark_68::getObjectQuality(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(), "FF::getObjectQuality - Object index out of bound");
    return d->faces[index]->getFaceness();
}

// Corners are truncated toward zero, and dlib returns whole-pixel part positions, so every shape
// point has integer coordinates.
AutoIObjectPtr<Shape2D> FF_DLib_Landmark_68::fit(const Image& grey, double left, double top, double right,
                                                 double bottom) const
{
    cv::Mat header;
    const dlib::cv_image<unsigned char> img = dlibView(grey, header);
    const dlib::rectangle box(boxCoordinate(left), boxCoordinate(top), boxCoordinate(right), boxCoordinate(bottom));
    const dlib::full_object_detection det = (*predictor_)(img, box);
    AutoIObjectPtr<Shape2D> S(Shape2D::create());
    S->setPointCount(static_cast<uint32_t>(det.num_parts()));
    for (unsigned long i = 0; i < det.num_parts(); ++i)
        S->setPoint(static_cast<uint32_t>(i),
                    Point2D{static_cast<double>(det.part(i).x()), static_cast<double>(det.part(i).y())});
    return S;
}

double FF_DLib_Landmark_68::validate(const Image& grey, const FacePoints& P) const
{
    FEATURE_REQUIRE(d->normalizer && d->validator, "Invalid null pointer dereferentiation");
    return ValidateFaceOnEyes(grey, P, *d->normalizer, *d->validator);
}

// The box source is chosen in priority order: caller eyes, then mode 5 (kiosk), then mode 4
// (passport), then a plain search. Only the plain search uses the caller's size, scale and
// threshold arguments.
void FF_DLib_Landmark_68::findObjects(const Image& grey, uint32_t minSize, uint32_t maxSize, float scale,
                                      double threshold)
{
    FEATURE_REQUIRE(d->inner && d->mapper, "Invalid null pointer dereferentiation");
    d->clearResults();
    const uint32_t w = grey.getWidth(), h = grey.getHeight();
    d->minSide = std::min(w, h);
    d->inner->setFaceDetectionMode(d->mode);
    d->centre = Point2D{w * 0.5, h * 0.5};
    // Reset from the configured value on each call; the kiosk and passport paths lower it to 0.15
    // in coarseFaceSearch.
    d->callThreshold = d->threshold;
    if (d->eyes[0] != 0 && d->eyes[1] != 0 && d->eyes[2] != 0 && d->eyes[3] != 0) {
        GetManualFaceBox();
    } else if (d->mode == 5) {
        GetKioskFaceBox(grey);
    } else if (d->mode == 4) {
        GetPassportFaceBox(grey);
    } else {
        // A positive threshold also replaces the configured one, so it persists into later calls.
        if (threshold > 0) d->threshold = d->callThreshold = threshold;
        // Sizes are clamped to at least 48 and at most the smaller side (640x480 with 20 to 1000
        // gives 48 to 480). The inner finder runs with threshold 0, so faceness filtering happens
        // only after landmark fitting.
        d->inner->findObjects(grey, std::max(minSize, 48u), std::min(maxSize, d->minSide), scale, 0);
    }
    performLandmarkFitting(grey);
}

void FF_DLib_Landmark_68::GetManualFaceBox()
{
    Point2D L{double(d->eyes[0]), double(d->eyes[1])}, R{double(d->eyes[2]), double(d->eyes[3])};
    // Puts the eye with the larger x in L, matching the subject's left eye of an upright face.
    if (R.x > L.x) std::swap(L, R);
    const double e = distance(L, R);
    const Point2D c{(L.x + R.x) / 2, (L.y + R.y) / 2};
    const Point2D tl{c.x + e * d->manualBox[0], c.y + e * d->manualBox[1]};
    const Point2D br{c.x + e * d->manualBox[2], c.y + e * d->manualBox[3]};
    d->inner->setFace(tl, br, L, R);
    // Clears the eyes so that the next call searches the image again.
    setEyes(0, 0, 0, 0);
}

namespace {

// Face sizes from 0.1 m to m in about 0.2 x steps + 4 scale levels, m being the
// image's smaller side. False for images too small to hold such a range.
bool coarseSearch(uint32_t m, float minRatio, float maxRatio, uint32_t& minS, uint32_t& maxS, float& scale)
{
    // For m = 480: minS = 48, maxS = 480, ratio 10, steps about 47.19, and scale = 10^(1/13.44),
    // about 1.187. Below m = 10, minS is 0 and the function returns false.
    minS = static_cast<uint32_t>(minRatio * static_cast<float>(m));
    maxS = static_cast<uint32_t>(maxRatio * static_cast<float>(m));
    if (minS == 0 || maxS <= minS) return false;
    const float ratio = static_cast<float>(maxS) / static_cast<float>(minS);
    const double steps = std::log(ratio) / 0.04879016416943205;
    scale = static_cast<float>(std::pow(ratio, 1 / ((steps - 5) * 0.2 + 5)));
    return scale > 1.0f;
}

// The image inset by 0.1 m on every side; 640x480 gives x = y = 48, width 544, height 384.
Rect<int> eyeMouthRegion(const Image& grey, uint32_t m)
{
    Rect<int> r;
    r.x = r.y = static_cast<int>(0.1 * m);
    r.width = static_cast<int>(grey.getWidth() - 0.2 * m);
    r.height = static_cast<int>(grey.getHeight() - 0.2 * m);
    return r;
}

}  // namespace

// callThreshold becomes 0.15 even when the image is too small for the search, so fitting then also
// uses 0.15.
bool FF_DLib_Landmark_68::coarseFaceSearch(const Image& grey, uint32_t& maxS)
{
    uint32_t minS = 0;
    float scale = 0;
    d->callThreshold = 0.15;
    if (!coarseSearch(d->minSide, d->minFaceRatio, d->maxFaceRatio, minS, maxS, scale)) return false;
    d->inner->findObjects(grey, minS, maxS, scale, 0);
    return true;
}

// The fine eye-mouth search runs only when the coarse search ran and found nothing.
void FF_DLib_Landmark_68::GetKioskFaceBox(const Image& grey)
{
    uint32_t maxS = 0;
    if (coarseFaceSearch(grey, maxS) && d->inner->getObjectCount() == 0)
        d->inner->findObjectsUseEyeMouthDetectorFine(grey, eyeMouthRegion(grey, d->minSide), 0, 0, 0, 0);
}

// When the coarse search finds nothing, it retries down to 0.05 of the smaller side in 1.05 steps.
// The fine eye-mouth search then follows every coarse search that ran.
void FF_DLib_Landmark_68::GetPassportFaceBox(const Image& grey)
{
    uint32_t maxS = 0;
    if (!coarseFaceSearch(grey, maxS)) return;
    if (d->inner->getObjectCount() == 0)
        d->inner->findObjects(grey, static_cast<uint32_t>(0.05 * d->minSide), maxS, d->retryScale, 0);
    d->inner->findObjectsUseEyeMouthDetectorFine(grey, eyeMouthRegion(grey, d->minSide), 0, 0, 0, 0);
}

void FF_DLib_Landmark_68::performLandmarkFitting(const Image& grey)
{
    d->count = 0;
    const uint32_t n = d->inner->getObjectCount();
    for (uint32_t i = 0; i < n; ++i) {
        const FacePoints* F = d->inner->getObject(i);
        FEATURE_REQUIRE(F, "Invalid null pointer dereferentiation");
        const Point2D B0 = (*F)[FacePoints::POINT_FACE_TOP_LEFT], B1 = (*F)[FacePoints::POINT_FACE_BOTTOM_RIGHT];
        AutoIObjectPtr<Shape2D> S = fit(grey, B0.x, B0.y, B1.x, B1.y);
        AutoIObjectPtr<FacePoints> P = d->mapper->produceFacePoints(*S);
        FEATURE_REQUIRE(P, "Invalid null pointer dereferentiation");
        P->setSize((*P)[FacePoints::POINT_LEFT_EAR], (*P)[FacePoints::POINT_RIGHT_EAR]);
        Point2D left = (*P)[FacePoints::POINT_LEFT_EYE], right = (*P)[FacePoints::POINT_RIGHT_EYE];
        // The eye points as they stand after this call give the midpoint used for the centre
        // distance.
        const Triplet<double> pose = evaluatePoseAngles(*S, left, right);
        const double faceness = d->validation ? validate(grey, *P) : 1.0;
        P->setFaceness(faceness);
        P->setMouthFound(F->getMouthFound());
        // Written as a negated >= so that a NaN faceness is also dropped.
        if (!(faceness >= d->callThreshold)) continue;
        const Point2D mid{(left.x + right.x) / 2, (left.y + right.y) / 2};
        const Point2D P0 = (*P)[FacePoints::POINT_FACE_TOP_LEFT], P1 = (*P)[FacePoints::POINT_FACE_BOTTOM_RIGHT];
        Rect<int> r;
        // Rounds half up: 10.5 becomes 11 and -2.5 becomes -2.
        r.x = static_cast<int>(std::floor(P0.x + 0.5));
        r.y = static_cast<int>(std::floor(P0.y + 0.5));
        r.width = static_cast<int>(std::floor(P1.x - P0.x + 0.5));
        r.height = static_cast<int>(std::floor(P1.y - P0.y + 0.5));
        d->order.push_back(static_cast<uint32_t>(d->count));
        d->candFaceness.push_back(faceness);
        d->candSize.push_back(P->getSize());
        d->candDistance.push_back(distance(mid, d->centre));
        d->rects.push_back(r);
        Candidate c;
        c.shape = AutoIObjectPtr<Shape2D>(S->clone());
        c.points = std::move(P);
        c.pose = pose;
        // Keeps the inner finder's box, not the corners derived from the landmarks.
        c.box = FaceBox{B0.x, B0.y, B1.x, B1.y};
        d->candidates.push_back(std::move(c));
        ++d->count;
    }
    // With one candidate, order stays [0], so that face is kept without the mode's ordering or
    // eligibility test.
    if (d->count > 1) {
        d->order = FF_Simple_NoLandmark::removeOverlappingRect(d->rects, d->candFaceness, d->overlapRatio);
        d->count = static_cast<int32_t>(d->order.size());
        sortFaces();
    }
    // Results are clones in output order, and candidates is emptied afterwards, so the result
    // arrays own their copies.
    for (int32_t j = 0; j < d->count; ++j) {
        Candidate& c = d->candidates[d->order[j]];
        d->faces.add(AutoIObjectPtr<FacePoints>(c.points->clone()));
        d->shapes.add(AutoIObjectPtr<Shape2D>(c.shape->clone()));
        d->poses.push_back(c.pose);
        d->boxes.push_back(c.box);
    }
    d->candidates.clear();
}

// Mode 1 orders by faceness, 2 and 3 by dominance in size or faceness, and 4 and 5 by the best
// face at least 48 wide that meets the running threshold. Mode 7 orders by distance from the
// centre; any other mode orders by size.
void FF_DLib_Landmark_68::sortFaces()
{
    FaceOrder order(d->order, d->candFaceness, d->candSize);
    switch (d->mode) {
    case 1: order.byFaceness(); break;
    case 2: order.dominantBySize(d->dominantSize); break;
    case 3: order.dominantByFaceness(d->dominantFaceness); break;
    case 4:
    case 5:
        order.bestEligible([&](uint32_t k) { return !(d->candSize[k] < 48 || d->candFaceness[k] < d->callThreshold); });
        break;
    case 7: order.nearestCentre(d->candDistance, d->dominantSize); break;
    default: order.bySize(); break;
    }
    // count follows whatever order holds after ordering.
    d->count = static_cast<int32_t>(d->order.size());
}

// Ignores its size, scale and threshold arguments and always reports one face, whatever its
// faceness. The box width is min(2.2 eye distances, shape width), raised to the ear span E when
// below 0.9 E. Eyes at (140, 100) and (100, 100), width 100 and E = 90 give w = 88 and the box
// (76, 78) to (164, 166).
void FF_DLib_Landmark_68::trackFace(const Image& grey, AutoIObjectPtr<Shape2D> previous, uint32_t, uint32_t, float,
                                    double)
{
    // A null or empty previous shape returns before clearResults, so the earlier results stay
    // readable.
    if (!previous || previous->getPointCount() == 0) return;
    FEATURE_REQUIRE(d->mapper, "Invalid null pointer dereferentiation");
    d->clearResults();
    AutoIObjectPtr<FacePoints> F0 = d->mapper->produceFacePoints(*previous);
    FEATURE_REQUIRE(F0, "Invalid null pointer dereferentiation");
    const Point2D L = (*F0)[FacePoints::POINT_LEFT_EYE], R = (*F0)[FacePoints::POINT_RIGHT_EYE];
    const double X = previous->maxX() - previous->minX();
    const double E = (*F0)[FacePoints::POINT_LEFT_EAR].x - (*F0)[FacePoints::POINT_RIGHT_EAR].x;
    double w = std::min(2.2 * distance(L, R), X);
    if (w < 0.9 * E) w = E;
    const double cx = std::trunc((L.x + R.x) / 2), cy = std::trunc((L.y + R.y) / 2);
    const FaceBox box{cx - 0.5 * w, cy - 0.25 * w, cx + 0.5 * w, cy + 0.75 * w};

    AutoIObjectPtr<Shape2D> S = fit(grey, box.left, box.top, box.right, box.bottom);
    AutoIObjectPtr<FacePoints> P = d->mapper->produceFacePoints(*S);
    FEATURE_REQUIRE(P, "Invalid null pointer dereferentiation");
    P->setSize((*P)[FacePoints::POINT_LEFT_EAR], (*P)[FacePoints::POINT_RIGHT_EAR]);
    Point2D left = (*P)[FacePoints::POINT_LEFT_EYE], right = (*P)[FacePoints::POINT_RIGHT_EYE];
    const Triplet<double> pose = evaluatePoseAngles(*S, left, right);
    P->setFaceness(d->validation ? validate(grey, *P) : 0.0);
    d->faces.add(std::move(P));
    d->poses.push_back(pose);
    d->boxes.push_back(box);
    d->count = 1;
}

// Uses only the first result; maps its two eyes onto the normalizer's fixed points. With no face
// the result is a 0x0 image.
void FF_DLib_Landmark_68::normalizeImage(const Image& grey, Image& result)
{
    if (d->faces.getCount() == 0) {
        result.recreate(0, 0, grey.getFormat(), 1);
        return;
    }
    FEATURE_REQUIRE(d->normalizer, "Invalid null pointer dereferentiation");
    const FacePoints& P = *d->faces[0];
    result.recreate(d->normalizer->getResultWidth(), d->normalizer->getResultHeight(), grey.getFormat(),
                    grey.getChannelCount());
    SimilarityTransform(result, grey, P[FacePoints::POINT_LEFT_EYE], d->normalizer->getFixedPoint1(),
                        P[FacePoints::POINT_RIGHT_EYE], d->normalizer->getFixedPoint2(),
                        d->normalizer->getAntiAliasType(), d->normalizer->getExtraCutRatio());
}

// Expects the faceness_threshold attribute, then children in this order: the inner finder, the
// ShapeToFacePoints mapper, and optionally a normalizer followed by a validator.
AutoIObjectPtr<IVuzaDozuru> parseFF_DLib_Landmark_68(IXMLIterator& it, void* handle)
{
    // Created first: a missing landmark model or pose network ends the load here.
    AutoIObjectPtr<FF_DLib_Landmark_68> f(FF_DLib_Landmark_68::create());
    f->setFaceValidatorThreshold(it.getRequiredDoubleAttribute("faceness_threshold", -DBL_MAX, DBL_MAX));
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseFF_DLib_Landmark_68 - VuzaDozuru expected");
    AutoIObjectPtr<IVuzaDozuru> inner = parseFF(it, handle);
    FEATURE_REQUIRE(inner, "parseFF_DLib_Landmark_68 - invalid internal VuzaDozuru");
    f->setInternalVuzaDozuru(std::move(inner));
    FEATURE_REQUIRE(it.next(), "parseFF_DLib_Landmark_68 - ShapeToFacePoints expected");
    AutoIObjectPtr<IShapeToFacePoints> mapper = parseS2FP(it, handle);
    FEATURE_REQUIRE(mapper, "parseFF_DLib_Landmark_68 - invalid ShapeToFacePoints");
    f->setShapeToFacePoints(std::move(mapper));
    // The normalizer and validator come as a pair; a normalizer without a following validator
    // fails the load.
    if (it.next()) {
        FEATURE_REQUIRE(std::strcmp(it.getName(), "AIT_SimilarityNormalizer") == 0,
                        "parseFF_DLib_Landmark_68 - AIT_SimilarityNormalizer tag expected");
        f->setPostFaceNormalizer(parseAIT_SimilarityNormalizer(it, handle));
        FEATURE_REQUIRE(it.next(), "parseFF_DLib_Landmark_68 - IAnnotatedImageAnalyzer expected");
        AutoIObjectPtr<IAnnotatedImageAnalyzer> validator = parseAIA(it, handle);
        FEATURE_REQUIRE(validator, "parseFF_DLib_Landmark_68 - invalid IAnnotatedImageAnalyzer");
        f->setPostFaceValidator(validator);
    }
    return AutoIObjectPtr<IVuzaDozuru>(f);
}
