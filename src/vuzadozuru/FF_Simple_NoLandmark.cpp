#include "vuzadozuru/FF_Simple_NoLandmark.h"
#include "vuzadozuru/DetectionData.h"
#include "vuzadozuru/EyeModel.h"
#include "vuzadozuru/FinderCommon.h"
#include "vuzadozuru/FaceFinderElements.h"

#include "core/ObjectArray.h"
#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "features/Require.h"
#include "image/Histograms.h"
#include "image/Image.h"
#include "image/ImageCopy.h"
#include "image/ImageGetData.h"
#include "image/SimilarityTransform.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeInitializers.h"
#include "shapes/FacePoints.h"
#include "core/MathConstants.h"
#include "core/XMLIterator.h"
#include "features/ModuleHandles.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"
#include "features/ImageTransformers.h"
#include "shapes/FacePointConverters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstring>
#include <climits>
#include <cfloat>

namespace {
// Corrections of the nine-point shape, in eye distances: left eye, right eye,
// mouth, nose, left ear, right ear, chin.
const double kOffsets[7][2] = {{0.0078, -0.0342}, {-0.0323, -0.03},  {-0.0119, -0.1531}, {-0.0185, -0.1218},
                               {0.0501, 0.103},   {-0.0556, 0.1161}, {-0.0257, -0.2764}};
const double kManualBox[4] = {-1.0798, -0.6912, 1.0805, 1.8073};
// Where the built-in face cascade's boxes hold the eyes, as fractions of the box
// (measured against dlib's 68-point fits on the packaged photos: 0.275 and 0.305
// of the width in from the sides, sd 0.03; 0.376 of the height down, sd 0.04),
// and how far the eye cascade may stray from there: 0.4 of the expected eye
// distance per eye (about four standard deviations), a spacing of 0.6 to 1.5
// times the expected one and a slant of at most 0.4 radians (23 degrees; the face
// cascade finds no face tilted further).
const double kBoxEyeX = 0.29, kBoxEyeY = 0.376;
const double kEyeTolerance = 0.4, kPairSpacing[2] = {0.6, 1.5}, kMaxSlant = 0.4;
// A track takes a face whose eyes, as the eye model fits them, moved at most
// kTrackMove eye distances, changed their distance by at most a factor
// kTrackScale and turned by at most kTrackTurn radians (20 degrees) since the
// previous frame, and whose two fits lie within kTrackSpread eye distances of
// each other.
const double kTrackSpread = 0.15, kTrackMove = 1.5, kTrackScale = 1.35, kTrackTurn = 0.35;

double dist(const Point2D& a, const Point2D& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The eyes of a candidate. The box alone tells where they are: the face cascade's
// boxes hold them kBoxEyeX of the width in from each side and kBoxEyeY of the
// height down. An eye of the eye cascade that lies far from there is a brow, a
// nostril or hair; of a pair whose spacing or slant no detectable face has, the
// worse eye goes. An eye lost or not found is placed where the box puts it (not
// on the other eye's row, which a tilted face does not share).
struct EyeChoice {
    Point2D left, right;        // the eyes to use
    Point2D boxLeft, boxRight;  // where the box puts them
    bool leftFound = false, rightFound = false;
};

EyeChoice chooseEyes(const FacePoints& F)
{
    const Point2D p0 = F[FacePoints::POINT_FACE_TOP_LEFT], p1 = F[FacePoints::POINT_FACE_BOTTOM_RIGHT];
    const double w = p1.x - p0.x, h = p1.y - p0.y;
    EyeChoice c;
    c.boxRight = Point2D{p0.x + kBoxEyeX * w, p0.y + kBoxEyeY * h};
    c.boxLeft = Point2D{p1.x - kBoxEyeX * w, p0.y + kBoxEyeY * h};
    const double boxD = dist(c.boxLeft, c.boxRight);
    const Point2D L = F[FacePoints::POINT_LEFT_EYE], R = F[FacePoints::POINT_RIGHT_EYE];
    auto found = [](const Point2D& p) { return !(p.x == 0.0 && p.y == 0.0); };
    c.rightFound = found(R) && dist(R, c.boxRight) <= kEyeTolerance * boxD;
    c.leftFound = found(L) && dist(L, c.boxLeft) <= kEyeTolerance * boxD;
    if (c.rightFound && c.leftFound) {
        const double pair = dist(L, R);
        if (pair < kPairSpacing[0] * boxD || pair > kPairSpacing[1] * boxD ||
            std::fabs(std::atan2(L.y - R.y, L.x - R.x)) > kMaxSlant) {
            if (dist(R, c.boxRight) > dist(L, c.boxLeft))
                c.rightFound = false;
            else
                c.leftFound = false;
        }
    }
    c.right = c.rightFound ? R : c.boxRight;
    c.left = c.leftFound ? L : c.boxLeft;
    return c;
}

struct Candidate {
    AutoIObjectPtr<FacePoints> points;
    AutoIObjectPtr<Shape2D> shape;
    Triplet<double> pose;
    FaceBox box;
    Rect<int> rect;
};
}  // namespace

struct FF_Simple_NoLandmark::CLASS_details {
    AutoIObjectPtr<IVuzaDozuru> inner;
    AutoIObjectPtr<IShapeToFacePoints> mapper;
    AutoIObjectPtr<IShapeInitializer> initializer;
    AutoIObjectPtr<AIT_SimilarityNormalizer> normalizer;
    AutoIObjectPtr<IAnnotatedImageAnalyzer> validator;
    ObjectArray<FacePoints> faces;
    ObjectArray<Shape2D> shapes;
    std::vector<Triplet<double>> poses;
    std::vector<FaceBox> boxes;
    std::vector<double> candFaceness, candSize;
    std::vector<uint32_t> order;
    std::vector<Candidate> candidates;
    FACE_DETECTION_MODE mode = 0;
    bool validation = false;
    uint32_t minSide = 0;
    int32_t count = 0;
    double threshold = 0;
    uint32_t eyes[4] = {0, 0, 0, 0};
    bool equalisedFirst = false;
    std::shared_ptr<const EyeModel> eyeModel;

    void clearResults()
    {
        faces.clear();
        shapes.clear();
        poses.clear();
        boxes.clear();
        candFaceness.clear();
        candSize.clear();
        order.clear();
        candidates.clear();
        count = 0;
    }
};

FF_Simple_NoLandmark::FF_Simple_NoLandmark() : d(new CLASS_details) {}
FF_Simple_NoLandmark::~FF_Simple_NoLandmark() { delete d; }

void FF_Simple_NoLandmark::setEyes(uint32_t lx, uint32_t ly, uint32_t rx, uint32_t ry)
{
    StoreCallerEyes(d->eyes, lx, ly, rx, ry);
}

void FF_Simple_NoLandmark::setFaceDetectionMode(FACE_DETECTION_MODE mode) { d->mode = mode; }

void FF_Simple_NoLandmark::setInternalVuzaDozuru(AutoIObjectPtr<IVuzaDozuru> f) { d->inner = f; }
void FF_Simple_NoLandmark::setShapeToFacePoints(AutoIObjectPtr<IShapeToFacePoints> m) { d->mapper = m; }
void FF_Simple_NoLandmark::setShapeInitializer(AutoIObjectPtr<IShapeInitializer> i) { d->initializer = i; }
void FF_Simple_NoLandmark::setPostFaceNormalizer(AutoIObjectPtr<AIT_SimilarityNormalizer> n) { d->normalizer = n; }
void FF_Simple_NoLandmark::setPostFaceValidator(AutoIObjectPtr<IAnnotatedImageAnalyzer>& v)
{
    FEATURE_REQUIRE(v, "FF_Simple_NoLandmark::setPostFaceValidator - invalid face validator object");
    d->validator = v;
    d->validation = true;
}
void FF_Simple_NoLandmark::setFaceValidatorThreshold(double t) { d->threshold = t; }
void FF_Simple_NoLandmark::setEyeModel(std::shared_ptr<const EyeModel> model) { d->eyeModel = std::move(model); }

AutoIObjectPtr<IShapeToFacePoints> FF_Simple_NoLandmark::getShapeToFacePoints() const
{
    return AutoIObjectPtr<IShapeToFacePoints>(static_cast<IShapeToFacePoints*>(d->mapper->clone()));
}

AutoIObjectPtr<Shape2D> FF_Simple_NoLandmark::getShape2D(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->shapes.getCount(), "FF_Simple_NoLandmark::getObject - Object index out of bound");
    return AutoIObjectPtr<Shape2D>(d->shapes[index]->clone());
}

FaceBox FF_Simple_NoLandmark::getFaceBox(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->boxes.size(), "FF_Simple_NoLandmark::getFaceBox - Object index out of bound");
    return d->boxes[index];
}

Triplet<double> FF_Simple_NoLandmark::evaluatePoseAngles(const Shape2D& s) const
{
    const Point2D a = s.getPoint(0), b = s.getPoint(1);
    Triplet<double> t;
    t.first = -std::atan2(a.y - b.y, a.x - b.x);
    t.second = t.third = kNoPoseAngle;
    return t;
}

AutoIObjectPtr<Shape2D> FF_Simple_NoLandmark::optimizeLandmarks(const FacePoints& F) const
{
    Point2D L = F[FacePoints::POINT_LEFT_EYE], R = F[FacePoints::POINT_RIGHT_EYE], M = F[FacePoints::POINT_MOUTH];
    const Point2D p0 = F[FacePoints::POINT_FACE_TOP_LEFT], p1 = F[FacePoints::POINT_FACE_BOTTOM_RIGHT];
    const double h = p1.y - p0.y, cx = (p0.x + p1.x) / 2, cy = (p0.y + p1.y) / 2;
    auto missing = [](const Point2D& p) { return p.x == 0.0 && p.y == 0.0; };
    const EyeChoice eyes = chooseEyes(F);
    L = eyes.left;
    R = eyes.right;
    if (missing(M)) M = Point2D{cx, p1.y - 0.25 * h};
    // Measured after the replacement, so a missing eye does not tie the offsets
    // to the face's distance from the image origin.
    const double dd = dist(L, R);
    const Point2D anchors[7] = {L, R, M, Point2D{cx, cy}, Point2D{p1.x, cy}, Point2D{p0.x, cy}, Point2D{cx, p1.y}};
    // Shape order: left eye, right eye, nose, mouth, chin, left ear, right ear.
    const int slot[7] = {0, 1, 3, 2, 5, 6, 4};
    AutoIObjectPtr<Shape2D> s(Shape2D::create());
    s->setPointCount(9);
    for (int k = 0; k < 7; ++k)
        s->setPoint(slot[k], Point2D{anchors[k].x - dd * kOffsets[k][0], anchors[k].y - dd * kOffsets[k][1]});
    s->setPoint(7, p0);
    s->setPoint(8, p1);
    return s;
}

// The nine-point shape of a candidate whose box came from the face cascade or a
// track: with an eye model, its eyes are the model's (the cascade eyes are the
// fall-back when the model cannot place them); the other points follow
// optimizeLandmarks's rules from those eyes.
AutoIObjectPtr<Shape2D> FF_Simple_NoLandmark::shapeOf(const Image& image, const FacePoints& F, bool refine) const
{
    const Point2D p0 = F[FacePoints::POINT_FACE_TOP_LEFT], p1 = F[FacePoints::POINT_FACE_BOTTOM_RIGHT];
    Point2D L, R;
    if (!refine || !d->eyeModel || !d->eyeModel->locate(image, p0.x, p0.y, p1.x, p1.y, L, R))
        return optimizeLandmarks(F);
    AutoIObjectPtr<FacePoints> G(static_cast<FacePoints*>(F.clone()));
    (*G)[FacePoints::POINT_LEFT_EYE] = L;
    (*G)[FacePoints::POINT_RIGHT_EYE] = R;
    AutoIObjectPtr<Shape2D> S = optimizeLandmarks(*G);
    S->setPoint(0, L);
    S->setPoint(1, R);
    return S;
}

double FF_Simple_NoLandmark::validate(const Image& image, const FacePoints& P) const
{
    FEATURE_REQUIRE(d->normalizer && d->validator, "Invalid null pointer dereferentiation");
    return ValidateFaceOnEyes(image, P, *d->normalizer, *d->validator);
}

void FF_Simple_NoLandmark::organizeFaces(const Image& image, double threshold, bool refine)
{
    FEATURE_REQUIRE(d->inner && d->mapper, "Invalid null pointer dereferentiation");
    const uint32_t n = d->inner->getObjectCount();
    for (uint32_t i = 0; i < n; ++i) {
        const FacePoints& F = *d->inner->getObject(i);
        const Point2D B0 = F[FacePoints::POINT_FACE_TOP_LEFT], B1 = F[FacePoints::POINT_FACE_BOTTOM_RIGHT];
        AutoIObjectPtr<Shape2D> S = shapeOf(image, F, refine);
        AutoIObjectPtr<FacePoints> P = d->mapper->produceFacePoints(*S);
        FEATURE_REQUIRE(P, "Invalid null pointer dereferentiation");
        P->setMouthFound(F.getMouthFound());
        const double roll = evaluatePoseAngles(*S).first;
        const double faceness = d->validation ? validate(image, *P) : 1.0;
        P->setFaceness(faceness);
        P->setSize((*P)[FacePoints::POINT_LEFT_EAR], (*P)[FacePoints::POINT_RIGHT_EAR]);
        const double e = 37 * std::min(std::max(0.85 - faceness * faceness * faceness, 0.0) / 0.7, 1.0);
        const double q = e < 5 ? 0.0 : kNoPoseAngle;
        if (!(faceness >= threshold)) continue;
        const Point2D P0 = (*P)[FacePoints::POINT_FACE_TOP_LEFT], P1 = (*P)[FacePoints::POINT_FACE_BOTTOM_RIGHT];
        Candidate c;
        c.pose.first = roll;
        c.pose.second = c.pose.third = q;
        c.box = FaceBox{B0.x, B0.y, B1.x, B1.y};
        c.rect.x = static_cast<int>(std::floor(P0.x + 0.5));
        c.rect.y = static_cast<int>(std::floor(P0.y + 0.5));
        c.rect.width = static_cast<int>(std::floor(P1.x - P0.x + 0.5));
        c.rect.height = static_cast<int>(std::floor(P1.y - P0.y + 0.5));
        d->order.push_back(static_cast<uint32_t>(d->candidates.size()));
        d->candFaceness.push_back(faceness);
        d->candSize.push_back(P->getSize());
        c.points = P;
        c.shape = S;
        d->candidates.push_back(std::move(c));
        ++d->count;
    }
    if (d->count > 1) {
        std::vector<Rect<int>> rects;
        for (const Candidate& c : d->candidates) rects.push_back(c.rect);
        d->order = removeOverlappingRect(rects, d->candFaceness, 0.30000001192092896);
        d->count = static_cast<int32_t>(d->order.size());
        sortFaces();
    }
    for (int32_t j = 0; j < d->count; ++j) {
        const Candidate& c = d->candidates[d->order[j]];
        d->faces.add(c.points->clone());
        d->poses.push_back(c.pose);
        d->boxes.push_back(c.box);
        d->shapes.add(c.shape->clone());
    }
    d->candidates.clear();
}

std::vector<uint32_t> FF_Simple_NoLandmark::removeOverlappingRect(const std::vector<Rect<int>>& rects,
                                                                  const std::vector<double>& faceness, double ratio)
{
    std::vector<Rect<int>> kept;
    std::vector<uint32_t> index;
    if (rects.empty()) return index;
    kept.push_back(rects[0]);
    index.push_back(0);
    for (uint32_t q = 1; q < rects.size(); ++q) {
        const Rect<int>& Q = rects[q];
        bool replaced = false, overlapped = false;
        for (size_t k = 0; k < kept.size(); ++k) {
            const Rect<int>& K = kept[k];
            const bool touch =
                K.x <= Q.x + Q.width && K.y <= Q.y + Q.height && Q.x <= K.x + K.width && Q.y <= K.y + K.height;
            if (!touch) continue;
            const int64_t iw = int64_t(std::min(Q.x + Q.width, K.x + K.width)) - std::max(Q.x, K.x);
            const int64_t ih = int64_t(std::min(Q.y + Q.height, K.y + K.height)) - std::max(Q.y, K.y);
            const double I = double(iw * ih);
            if (!(I >= ratio * Q.width * Q.height || I >= ratio * K.width * K.height)) continue;
            overlapped = true;
            if (faceness[q] <= faceness[index[k]] && !replaced) continue;
            // Only the rectangles that the better face overlaps are replaced.
            kept[k] = Q;
            index[k] = q;
            replaced = true;
        }
        if (!overlapped) {
            kept.push_back(Q);
            index.push_back(q);
        }
    }
    std::sort(index.begin(), index.end());
    index.erase(std::unique(index.begin(), index.end()), index.end());
    return index;
}

void FF_Simple_NoLandmark::sortFaces()
{
    FaceOrder order(d->order, d->candFaceness, d->candSize);
    switch (d->mode) {
    case 1: order.byFaceness(); break;
    case 2: order.dominantBySize(0.9); break;
    case 3: order.dominantByFaceness(0.9); break;
    case 4:
        order.bestEligible(
            [&](uint32_t k) { return !(d->candSize[k] < 0.05 * d->minSide || d->candFaceness[k] < 0.1); });
        break;
    default: order.bySize(); break;
    }
    d->count = static_cast<int32_t>(d->order.size());
}

void FF_Simple_NoLandmark::createHEImage(const Image& source, Image& result)
{
    FEATURE_REQUIRE(source.isValid() && source.getFormat() == Image::FORMAT_8U && source.getChannelCount() == 1,
                    "FF_Simple_NoLandmark::createHEImage - 8-bit grey image required");
    const int w = static_cast<int>(source.getWidth()), h = static_cast<int>(source.getHeight());
    const unsigned char* px = ImageGetData::getData<unsigned char>(source.getFormat(), source.getIplImage());
    const unsigned stride = source.getStride();
    double H[256] = {0};
    double n = 0;
    const float aspect = float(w) / float(h);
    for (int i = 0; i < h; ++i) {
        const double dy = double(aspect * float(i - h / 2));
        for (int j = 0; j < w; ++j) {
            const double dx = j - w / 2;
            if (dy * dy + dx * dx > double(w / 4) * double(w / 4)) continue;
            const unsigned char v = px[size_t(i) * stride + j];
            if (v == 255) continue;
            H[v] += 1;
            n += 1;
        }
    }
    CopyImage(result, source);
    if (n == 0) return;  // nothing to equalise: the copy stays as it is
    double G[256], T = 0, weight = 1.0;
    for (int k = 0; k < 256; ++k) {
        G[k] = H[k] * weight;
        T += G[k];
        weight *= 0.9920056408604485;
    }
    unsigned char lut[256];
    double C = 0;
    for (int k = 0; k < 256; ++k) {
        C += std::floor(G[k] * n / T);
        const float Fk = float(C / n);
        lut[k] = static_cast<unsigned char>(std::min(static_cast<int>(Fk * 256), 255));
    }
    unsigned char* out = ImageGetData::getData<unsigned char>(result.getFormat(), result.getIplImage());
    Scramble(out, out, lut, w, h, 1, static_cast<int>(result.getStride()), static_cast<int>(result.getStride()));
}

void FF_Simple_NoLandmark::findObjects(const Image& image, uint32_t minSize, uint32_t maxSize, float scale,
                                       double threshold)
{
    FEATURE_REQUIRE(d->inner && d->mapper, "Invalid null pointer dereferentiation");
    d->clearResults();
    const uint32_t m = std::min(image.getWidth(), image.getHeight());
    d->minSide = m;
    IVuzaDozuru& inner = *d->inner;
    if (d->eyes[0] && d->eyes[1] && d->eyes[2] && d->eyes[3]) {
        Point2D a{double(d->eyes[0]), double(d->eyes[1])}, b{double(d->eyes[2]), double(d->eyes[3])};
        const Point2D L = a.x >= b.x ? a : b, R = a.x >= b.x ? b : a;
        const double dd = dist(L, R);
        const Point2D c{(L.x + R.x) / 2, (L.y + R.y) / 2};
        inner.setFace(Point2D{c.x + dd * kManualBox[0], c.y + dd * kManualBox[1]},
                      Point2D{c.x + dd * kManualBox[2], c.y + dd * kManualBox[3]}, L, R);
        setEyes(0, 0, 0, 0);
        organizeFaces(image, 0.0, false);  // the caller's eyes stay
        return;
    }
    inner.setFaceDetectionMode(d->mode);
    const double t = threshold == 0 ? d->threshold : threshold;
    const uint32_t minS = std::max<uint32_t>(minSize, 48), maxS = std::min(maxSize, m);
    if (d->mode == 4) {
        const uint32_t pMin = static_cast<uint32_t>(0.1f * float(m)), pMax = m;
        // Images too small for a reduced-level search (no minimum size) skip it.
        if (pMin > 0) {
            const float ratio = float(pMax) / float(pMin);
            const double steps = std::log(ratio) / 0.04879016416943205;
            const float s = static_cast<float>(std::pow(double(ratio), 1.0 / ((steps - 5) * 0.2 + 5)));
            if (s > 1.0f) inner.findObjects(image, pMin, pMax, s, 0);
            if (inner.getObjectCount() == 0) inner.findObjects(image, pMin, pMax, 1.05f, 0);
        }
        if (inner.getObjectCount() == 0 && pMin > 48) inner.findObjects(image, 0, 0, 0, 0);
        inner.findObjectsUseEyeDetector(image, Rect<int>(), 0, 0, 0, 0);
        // faces placed from an eye pair keep the eyes they were placed from
        organizeFaces(image, 0.1, false);
        return;
    }
    if (d->mode == 6) {
        AutoIObjectPtr<Image> equalised;
        auto makeEqualised = [&]() -> const Image& {
            if (!equalised) {
                equalised.reset(Image::create());
                createHEImage(image, *equalised);
            }
            return *equalised;
        };
        if (!d->equalisedFirst) {
            inner.findObjects(image, minS, maxS, scale, 0);
            if (inner.getObjectCount() == 0) {
                inner.findObjects(makeEqualised(), minS, maxS, scale, 0);
                if (inner.getObjectCount() > 0) d->equalisedFirst = true;
            }
        } else {
            inner.findObjects(makeEqualised(), minS, maxS, scale, 0);
            if (inner.getObjectCount() == 0) {
                inner.findObjects(image, minS, maxS, scale, 0);
                if (inner.getObjectCount() > 0) d->equalisedFirst = false;
            }
        }
        organizeFaces(image, t);
        return;
    }
    inner.findObjects(image, minS, maxS, scale, 0);
    organizeFaces(image, t);
}

bool FF_Simple_NoLandmark::trackEyes(const Image& image, const Point2D& lastLeft, const Point2D& lastRight,
                                     uint32_t minSize, uint32_t maxSize, float scale, Point2D& L, Point2D& R) const
{
    const double last = dist(lastLeft, lastRight);
    const Point2D lastMid{(lastLeft.x + lastRight.x) / 2, (lastLeft.y + lastRight.y) / 2};
    const double lastSlant = std::atan2(lastLeft.y - lastRight.y, lastLeft.x - lastRight.x);
    auto holds = [&](const Point2D& l, const Point2D& r, double spread) {
        const double dd = dist(l, r), slant = std::atan2(l.y - r.y, l.x - r.x);
        const Point2D mid{(l.x + r.x) / 2, (l.y + r.y) / 2};
        return spread <= kTrackSpread && dd >= last / kTrackScale && dd <= last * kTrackScale &&
               dist(mid, lastMid) <= kTrackMove * last && std::fabs(slant - lastSlant) <= kTrackTurn;
    };
    // Eyes from a caller's buffer may hold anything: only eyes within a million
    // pixels of the image are followed.
    for (const Point2D& p : {lastLeft, lastRight})
        if (!(std::fabs(p.x) < 1e6 && std::fabs(p.y) < 1e6)) return false;
    if (!(last >= 4)) return false;
    // The face cascade around the previous face (a square three boxes wide, faces
    // of 0.6 to 1.6 times the box); the eyes the model fits in the box of the face
    // nearest to the previous one.
    double x0, y0, x1, y1, spread = 0;
    EyeModel::boxAroundEyes(lastLeft, lastRight, x0, y0, x1, y1);
    const double side = x1 - x0;
    const int W = static_cast<int>(image.getWidth()), H = static_cast<int>(image.getHeight());
    const int cx0 = std::max(0, static_cast<int>(std::floor(x0 - side))),
              cy0 = std::max(0, static_cast<int>(std::floor(y0 - side)));
    const int cx1 = std::min(W, static_cast<int>(std::ceil(x1 + side))),
              cy1 = std::min(H, static_cast<int>(std::ceil(y1 + side)));
    bool found = false;
    if (cx1 - cx0 >= 48 && cy1 - cy0 >= 48 && image.getFormat() == Image::FORMAT_8U && image.getChannelCount() == 1) {
        AutoIObjectPtr<Image> crop(Image::create());
        crop->recreate(unsigned(cx1 - cx0), unsigned(cy1 - cy0), Image::FORMAT_8U, 1);
        const unsigned char* src = ImageGetData::getData<unsigned char>(image.getFormat(), image.getIplImage());
        unsigned char* dst = ImageGetData::getData<unsigned char>(crop->getFormat(), crop->getIplImage());
        for (int y = cy0; y < cy1; ++y)
            std::memcpy(dst + size_t(y - cy0) * crop->getStride(), src + size_t(y) * image.getStride() + cx0,
                        size_t(cx1 - cx0));
        const uint32_t small = std::max<uint32_t>({minSize, 48, static_cast<uint32_t>(0.6 * side)});
        uint32_t large = static_cast<uint32_t>(std::min<double>(1.6 * side, std::min(cx1 - cx0, cy1 - cy0)));
        if (maxSize != 0) large = std::min(large, maxSize);
        if (large >= small) {
            d->inner->findObjects(*crop, small, large, scale, 0);
            double nearest = 0;
            for (uint32_t i = 0; i < d->inner->getObjectCount(); ++i) {
                const FacePoints& F = *d->inner->getObject(i);
                const Point2D p0 = F[FacePoints::POINT_FACE_TOP_LEFT], p1 = F[FacePoints::POINT_FACE_BOTTOM_RIGHT];
                Point2D l, r;
                if (!d->eyeModel->locate(image, p0.x + cx0, p0.y + cy0, p1.x + cx0, p1.y + cy0, l, r, &spread) ||
                    !holds(l, r, spread))
                    continue;
                const double how = dist(Point2D{(l.x + r.x) / 2, (l.y + r.y) / 2}, lastMid);
                if (found && how >= nearest) continue;
                found = true;
                nearest = how;
                L = l;
                R = r;
            }
        }
    }
    return found;
}

void FF_Simple_NoLandmark::trackFace(const Image& image, AutoIObjectPtr<Shape2D> previous, uint32_t minSize,
                                     uint32_t maxSize, float scale, double threshold)
{
    if (!previous || previous->getPointCount() == 0) return;
    FEATURE_REQUIRE(previous->getPointCount() >= 9, "FF_Simple_NoLandmark::trackFace - nine-point shape required");
    FEATURE_REQUIRE(d->inner && d->mapper, "Invalid null pointer dereferentiation");
    d->clearResults();
    const Point2D T = previous->getPoint(7), B = previous->getPoint(8);
    Rect<int> r;
    r.x = static_cast<int>(T.x);
    r.y = static_cast<int>(T.y);
    r.width = static_cast<int>(B.x - T.x);
    r.height = static_cast<int>(B.y - T.y);
    // With an eye model the track finds the face again: the face cascade searches
    // around the previous face and the model fits the eyes in the box of the face
    // found nearest to it that moved, grew or turned no more than a head does
    // between frames; without one the face is lost (a fit in the previous box
    // alone stays on whatever lies there when the head moved away). The box kept
    // for the next frame is the one around the eyes found, as the face cascade
    // holds them.
    Point2D L, R;
    const bool placed = d->eyeModel != nullptr;
    if (placed) {
        if (!trackEyes(image, previous->getPoint(0), previous->getPoint(1), minSize, maxSize, scale, L, R)) return;
        double x0, y0, x1, y1;
        EyeModel::boxAroundEyes(L, R, x0, y0, x1, y1);
        r.x = static_cast<int>(std::lround(x0));
        r.y = static_cast<int>(std::lround(y0));
        r.width = r.height = static_cast<int>(std::lround(x1 - x0));
    }
    d->inner->findObjectsUseEyeDetector(image, r, minSize, maxSize, scale, threshold);
    if (d->inner->getObjectCount() == 0) return;
    const FacePoints& F = *d->inner->getObject(0);
    AutoIObjectPtr<Shape2D> S;
    if (placed) {
        S = shapeOf(image, F, true);
    } else {
        S = optimizeLandmarks(F);
        // Without a model the box moves with the cascade eyes found in it.
        const EyeChoice eyes = chooseEyes(F);
        Point2D shift{0, 0};
        if (eyes.leftFound && eyes.rightFound)
            shift = Point2D{(eyes.left.x + eyes.right.x - eyes.boxLeft.x - eyes.boxRight.x) / 2,
                            (eyes.left.y + eyes.right.y - eyes.boxLeft.y - eyes.boxRight.y) / 2};
        else if (eyes.leftFound)
            shift = Point2D{eyes.left.x - eyes.boxLeft.x, eyes.left.y - eyes.boxLeft.y};
        else if (eyes.rightFound)
            shift = Point2D{eyes.right.x - eyes.boxRight.x, eyes.right.y - eyes.boxRight.y};
        for (uint32_t i = 7; i <= 8; ++i) {
            const Point2D q = S->getPoint(i);
            S->setPoint(i, Point2D{q.x + shift.x, q.y + shift.y});
        }
    }
    AutoIObjectPtr<FacePoints> P = d->mapper->produceFacePoints(*S);
    FEATURE_REQUIRE(P, "Invalid null pointer dereferentiation");
    const double roll = evaluatePoseAngles(*S).first;
    const double faceness = d->validation ? validate(image, *P) : 0.0;
    P->setFaceness(faceness);
    P->setSize((*P)[FacePoints::POINT_LEFT_EAR], (*P)[FacePoints::POINT_RIGHT_EAR]);
    Triplet<double> pose;
    pose.first = roll;
    pose.second = pose.third = kNoPoseAngle;
    const Point2D P0 = (*P)[FacePoints::POINT_FACE_TOP_LEFT], P1 = (*P)[FacePoints::POINT_FACE_BOTTOM_RIGHT];
    d->boxes.push_back(FaceBox{P0.x, P0.y, P1.x, P1.y});
    d->poses.push_back(pose);
    d->faces.add(P);
    d->count = 1;
}

uint32_t FF_Simple_NoLandmark::getObjectCount() const { return d->faces.getCount(); }

const FacePoints* FF_Simple_NoLandmark::getObject(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(), "FF_Simple_NoLandmark::getObject - Object index out of bound");
    return d->faces[index];
}

AutoIObjectPtr<FacePoints> FF_Simple_NoLandmark::searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>>)
{
    throw std::invalid_argument("FF_Simple_NoLandmark::searchWithGivenPoints - Not Implemented method");
}

void FF_Simple_NoLandmark::get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const
{
    FEATURE_REQUIRE(index < d->poses.size(), "FF::getObjectQuality - Object index out of bound");
    *roll = d->poses[index].first;
    *pitch = d->poses[index].second;
    *yaw = d->poses[index].third;
}

double FF_Simple_NoLandmark::getObjectQuality(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(), "FF::getObjectQuality - Object index out of bound");
    return d->faces[index]->getFaceness();
}

AutoIObjectPtr<IVuzaDozuru> parseFF_Simple_NoLandmark(IXMLIterator& it, void* handle)
{
    AutoIObjectPtr<FF_Simple_NoLandmark> f(FF_Simple_NoLandmark::create());
    f->setFaceValidatorThreshold(it.getRequiredDoubleAttribute("faceness_threshold", -DBL_MAX, DBL_MAX));
    f->setEyeModel(EyeModel::builtin());
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseFF_Simple_NoLandmark - VuzaDozuru expected");
    AutoIObjectPtr<IVuzaDozuru> inner = parseFF(it, handle);
    FEATURE_REQUIRE(inner, "parseFF_Simple_NoLandmark - invalid internal VuzaDozuru");
    f->setInternalVuzaDozuru(inner);
    FEATURE_REQUIRE(it.next(), "parseFF_Simple_NoLandmark - ShapeToFacePoints expected");
    AutoIObjectPtr<IShapeToFacePoints> mapper = parseS2FP(it, handle);
    FEATURE_REQUIRE(mapper, "FF_Simple_NoLandmark - invalid ShapeToFacePoints");
    f->setShapeToFacePoints(mapper);
    if (it.next()) {
        FEATURE_REQUIRE(std::strcmp(it.getName(), "AIT_SimilarityNormalizer") == 0,
                        "parseFF_Simple_NoLandmark - AIT_SimilarityNormalizer tag expected");
        f->setPostFaceNormalizer(parseAIT_SimilarityNormalizer(it, handle));
        FEATURE_REQUIRE(it.next(), "parseFF_Simple_NoLandmark - IAnnotatedImageAnalyzer expected");
        AutoIObjectPtr<IAnnotatedImageAnalyzer> validator = parseAIA(it, handle);
        FEATURE_REQUIRE(validator, "parseFF_Simple_NoLandmark - invalid IAnnotatedImageAnalyzer");
        f->setPostFaceValidator(validator);
    }
    return AutoIObjectPtr<IVuzaDozuru>(f);
}
