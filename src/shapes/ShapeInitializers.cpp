/*
 * Computes where to start fitting a mean shape on a face, and the image area to search, from
 * detected face points whose positions in the input array come from configured indexes.
 * SI_FaceFromEyes uses both eye points when they are found, moving them by fixed offsets in a
 * frame turned with the eye line and scaled by eye distance. When either eye is missing it
 * estimates them as fractions of a face box instead. In both cases it maps the mean shape's two
 * eye landmarks onto those estimates with a similarity. SI_FaceFromEyesMouth then swaps in a
 * three-point affine map when the mouth is also found, and ST_FaceWithoutCrown keeps only a
 * shape's first 84 points.
 */
#include "shapes/ShapeInitializers.h"

#include "shapes/Shape2D.h"

#include <cmath>
#include <stdexcept>

namespace {
// Rounds half up, so 2.5 gives 3 and -2.5 gives -2.
int nearest(double v) { return int(std::floor(v + 0.5)); }
// A point counts as detected only when both coordinates are nonzero, so (0, 5) is treated as
// missing.
bool found(const Point2D& p) { return p.x != 0.0 && p.y != 0.0; }

// A configured face-point index must lie inside the points handed in.
const Point2D& at(const Array<Point2D>& points, uint32_t index)
{
    // The message names SI_FaceFromEyes even when the mouth variant makes the call.
    if (index >= points.getCount()) throw std::invalid_argument("SI_FaceFromEyes - face point index out of range");
    return points[index];
}

// Both offsets scale by the width, so fy is a fraction of the width and the box is taken as
// square; with top-left (100, 50), w 80, fx 0.3 and fy 0.4 the result is (124, 82).
Point2D boxFraction(const Point2D& topLeft, double w, double fx, double fy)
{
    return Point2D{topLeft.x + w * fx, topLeft.y + w * fy};
}
}  // namespace

SI_FaceFromEyes* SI_FaceFromEyes::create() { return new SI_FaceFromEyes(); }
void SI_FaceFromEyes::destroy() { delete this; }
SI_FaceFromEyes* SI_FaceFromEyes::clone() const { return new SI_FaceFromEyes(*this); }

// Adds distance times frame applied to (u, v) to p, so the offsets are measured in eye distances
// along the frame's axes.
Point2D SI_FaceFromEyes::offsetAlongEyes(const Point2D& p, double u, double v, double distance, const Matrix2D& frame)
{
    return Point2D{p.x + distance * (u * frame.a + v * frame.b), p.y + distance * (u * frame.c + v * frame.d)};
}

// Returns false and leaves every output untouched if either eye is missing. The frame turns by the
// negated angle of the right-to-left eye vector, and the two eyes get mirrored x offsets.
bool SI_FaceFromEyes::adjustedEyes(const Array<Point2D>& facePoints, Point2D& left, Point2D& right, double& distance,
                                   Matrix2D& frame) const
{
    const Point2D L = at(facePoints, le_), R = at(facePoints, re_);
    if (!found(L) || !found(R)) return false;
    const double dx = L.x - R.x, dy = L.y - R.y;
    distance = std::sqrt(dx * dx + dy * dy);
    LoadRotation(frame, -std::atan2(dy, dx));
    left = offsetAlongEyes(L, kXOffset_, kYOffset_, distance, frame);
    right = offsetAlongEyes(R, -kXOffset_, kYOffset_, distance, frame);
    return true;
}

void SI_FaceFromEyes::initializeShape(Matrix2D& placement, Rect<int>& searchRect, const Shape2D& meanShape,
                                      const Array<Point2D>& facePoints, const Image&) const
{
    Point2D left, right;
    double d = 0;
    Matrix2D frame;
    int x0, y0, x1, y1;
    if (adjustedEyes(facePoints, left, right, d, frame)) {
        // The lateral margins extend past each eye by kLateral_ times the eye distance, and the
        // top margin rises above the higher eye. The bottom margin uses only 0.8 of kBottom_ times
        // that distance.
        x0 = nearest(right.x - kLateral_ * d);
        x1 = nearest(left.x + kLateral_ * d);
        y0 = nearest(std::min(left.y, right.y) - kTop_ * d);
        y1 = nearest(std::max(left.y, right.y) + 0.8 * kBottom_ * d);
    } else {
        // Without eyes, the margins are fractions of the rounded box width and height around the
        // face box.
        const Point2D TL = at(facePoints, tl_), BR = at(facePoints, br_);
        const double w = BR.x - TL.x;
        right = boxFraction(TL, w, KXR_, KYR_);
        left = boxFraction(TL, w, KXL_, KYL_);
        const int X = nearest(TL.x), W = nearest(w), Y = nearest(TL.y), H = nearest(BR.y - TL.y);
        x0 = nearest(X - kLateralNoEyes_ * W);
        y0 = nearest(Y - kTopNoEyes_ * H);
        x1 = nearest(X + (1 + kLateralNoEyes_) * W);
        y1 = nearest(Y + (1 + kBottomNoEyes_) * H);
    }
    searchRect.x = x0;
    searchRect.y = y0;
    searchRect.width = x1 - x0;
    searchRect.height = y1 - y0;
    // Maps mean-shape point reShape_ onto the estimated right eye and leShape_ onto the estimated
    // left eye.
    placement = GetTransform(meanShape, reShape_, leShape_, right, left);
}

void SI_FaceFromEyes::getNormalizationPoints(Array<Point2D>& out, const Array<Point2D>& facePoints) const
{
    Point2D left, right;
    double d = 0;
    Matrix2D frame;
    // The box points are read, and range-checked, only when the eyes are missing; the output is
    // always left eye, then right eye.
    if (!adjustedEyes(facePoints, left, right, d, frame))
        GetEyesFromFace(left, right, at(facePoints, tl_), at(facePoints, br_));
    out.clear();
    out.add(left);
    out.add(right);
}

void SI_FaceFromEyes::GetEyesFromFace(Point2D& leftEye, Point2D& rightEye, const Point2D& topLeft,
                                      const Point2D& bottomRight) const
{
    const double w = bottomRight.x - topLeft.x;
    leftEye = boxFraction(topLeft, w, KXL_, KYL_);
    rightEye = boxFraction(topLeft, w, KXR_, KYR_);
}

void SI_FaceFromEyes::getFaceFromEyes(Point2D& topLeft, Point2D& bottomRight, const Point2D& leftEye,
                                      const Point2D& rightEye) const
{
    // Inverts GetEyesFromFace by solving leftEye.x = x0 + KXL_·w and rightEye.x = x0 + KXR_·w.
    // With fractions 0.7 and 0.3 and eye x values 170 and 130, r is 3/7, x0 is 100 and w is 100,
    // and the box is square.
    const double r = KXR_ / KXL_;
    const double x0 = (rightEye.x - r * leftEye.x) / (1 - r);
    const double w = (leftEye.x - x0) / KXL_;
    const double y0 = rightEye.y - KYR_ * w;
    topLeft = Point2D{x0, y0};
    bottomRight = Point2D{x0 + w, y0 + w};
}

SI_FaceFromEyesMouth* SI_FaceFromEyesMouth::create() { return new SI_FaceFromEyesMouth(); }
void SI_FaceFromEyesMouth::destroy() { delete this; }
SI_FaceFromEyesMouth* SI_FaceFromEyesMouth::clone() const { return new SI_FaceFromEyesMouth(*this); }

void SI_FaceFromEyesMouth::initializeShape(Matrix2D& placement, Rect<int>& searchRect, const Shape2D& meanShape,
                                           const Array<Point2D>& facePoints, const Image& image) const
{
    // Sets the similarity placement and the search rectangle first; the rectangle stays even when
    // the affine map replaces the placement below.
    SI_FaceFromEyes::initializeShape(placement, searchRect, meanShape, facePoints, image);
    Point2D left, right;
    double d = 0;
    Matrix2D frame;
    // The mouth index is range-checked before the eyes are tested, so a bad mouth_ throws even
    // when the eyes are missing.
    const Point2D mouth = at(facePoints, mouth_);
    if (!adjustedEyes(facePoints, left, right, d, frame) || !found(mouth)) return;
    // getPoint does no bounds check, so all three indexes are tested against the mean shape first.
    if (leShape_ >= meanShape.getPointCount() || reShape_ >= meanShape.getPointCount() ||
        mouthShape_ >= meanShape.getPointCount())
        throw std::invalid_argument("GetTransform - shape point index out of bound");
    // The mouth moves by its own offsets in the same eye frame and scale, giving three point pairs
    // for the affine fit.
    const Point2D moved = offsetAlongEyes(mouth, kXOffsetMouth_, kYOffsetMouth_, d, frame);
    placement = ComputeAffineTransformMatrix(meanShape.getPoint(leShape_), meanShape.getPoint(reShape_),
                                             meanShape.getPoint(mouthShape_), left, right, moved);
}

ST_FaceWithoutCrown* ST_FaceWithoutCrown::create() { return new ST_FaceWithoutCrown(); }
void ST_FaceWithoutCrown::destroy() { delete this; }
ST_FaceWithoutCrown* ST_FaceWithoutCrown::clone() const { return new ST_FaceWithoutCrown(); }

void ST_FaceWithoutCrown::applyTransform(Shape2D& out, const Shape2D& in) const
{
    if (in.getPointCount() < 84)
        throw std::invalid_argument("ST_FaceWithoutCrown - the shape has fewer than 84 points");
    // Throws on fewer than 84 points. setPointCount keeps out's anchors and topology, so only the
    // first 84 coordinates are copied.
    out.setPointCount(84);
    for (uint32_t i = 0; i < 84; ++i) out.setPoint(i, in.getPoint(i));
}
