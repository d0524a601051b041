/*
 * Fits an active-shape model to an image and, in SE_ASM3D, derives three pose angles from the fit.
 * After setModel, initSearchParameters crops the work image and places the starting shape. search
 * then calls RunOptimizationStep repeatedly on each model scale, keeping the shape in work-image
 * coordinates between scales. searchWithGivenPoints instead fits similarity and mode parameters to
 * fixed landmarks with fmins. SE_ASM3D runs GetTransform3D, Rotated3DModelToImage and
 * Estimate3DRotation on every shape either search returns.
 */
#include "shapes/SearchEngines.h"

#include "image/FlipRotateScale.h"
#include "image/ImageCopy.h"
#include "image/ImageRegion.h"
#include "shapes/Fmins.h"

#include <newmat.h>
#include <newmatap.h>
#include <myexcept.h>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {
// Keeps the shape_modes measure finite when the coefficients did not change at all.
const double kEpsilon = 1.1920928955078125e-7;  // 2^-23

// cvarrToMat shares the pixel buffer, so this zeroes the image itself; it blanks the padding
// outside the source image.
void clearImage(Image& image)
{
    cv::Mat m = cv::cvarrToMat(image.getIplImage());
    m.setTo(cv::Scalar::all(0));
}

// Scale s of a similarity with a = s·cos θ and c = s·sin θ; e.g. a = 0.6, c = 0.8 give 1.
double similarityScale(const Matrix2D& m) { return std::sqrt(m.a * m.a + m.c * m.c); }

// Throws invalid_argument, where getModel throws logic_error for the same missing model.
M_ASM& getModelOrFail(M_ASM* model)
{
    if (!model) throw std::invalid_argument("Invalid null pointer dereferentiation");
    return *model;
}
}  // namespace

// ---------------------------------------------------------------- ISearchEngine

void ISearchEngine::get3DPose(double* a1, double* a2, double* a3) const
{
    *a1 = 0;
    *a2 = 0;
    *a3 = 0;
}

void ISearchEngine::setOutputFolder(const char* folder)
{
    // A null folder is stored as the empty string.
    const std::string text = folder ? folder : "";
    if (text.size() > 1023) throw std::invalid_argument("ISearchEngine - output folder name too long");
    folder_ = text;
}

// ---------------------------------------------------------------- SE_ASM

SE_ASM::SE_ASM()
    : work_(Image::create()), input_(Image::create()), reference_(Shape2D::create()), current_(Shape2D::create())
{}

SE_ASM::~SE_ASM()
{
    if (model_) model_->destroy();
    work_->destroy();
    input_->destroy();
    reference_->destroy();
    current_->destroy();
    if (known_) known_->destroy();
}

SE_ASM* SE_ASM::create() { return new SE_ASM(); }
void SE_ASM::destroy() { delete this; }

// Copies only the settings, the reference shape and a clone of the model. The copy's work image,
// current shape and rectangle stay fresh and its initialised_ stays false, so it needs
// initSearchParameters before search. Its reference is repointed to the cloned model's topology.
void SE_ASM::copyInto(SE_ASM& copy) const
{
    if (!model_) throw std::invalid_argument("Invalid null pointer dereferentiation");
    copy.verbose_ = verbose_;
    copy.folder_ = folder_;
    *copy.reference_ = *reference_;
    copy.model_ = model_->clone();
    copy.reference_->setTopology(&copy.model_->getShapeTopology());
}

SE_ASM* SE_ASM::clone() const
{
    // The auto pointer holds the new engine until copyInto has succeeded, and only then hands it
    // to the caller.
    AutoIObjectPtr<SE_ASM> copy(SE_ASM::create());
    copyInto(*copy);
    return copy.release();
}

M_ASM& SE_ASM::getModel() const
{
    if (!model_) throw std::logic_error("SE_ASM::getModel() - The model hasn't been initialized yet");
    return *model_;
}

// Takes ownership; the old model is destroyed unless it is the very object passed in, which would
// otherwise be freed while stored.
void SE_ASM::setModel(AutoIObjectPtr<M_ASM> model)
{
    if (!model) throw std::invalid_argument("ASMSearchEngine - Invalid Model");
    M_ASM* fresh = model.release();
    if (model_ != fresh && model_) model_->destroy();
    model_ = fresh;
}

void SE_ASM::setOriginalImage(const Image& image) { CopyImage(*input_, image); }

// A rectangle strictly inside the image (right and bottom edges short of the image's) is copied
// directly. Any other rectangle gets a zeroed rect-sized image with only the overlap copied in, so
// pixels outside the source read 0.
void SE_ASM::cropWorkImage(const Image& image, const Rect<int>& rect)
{
    if (rect.width <= 0 || rect.height <= 0) throw std::invalid_argument("SE_ASM - empty search rectangle");
    rect_ = rect;
    const int W = int(image.getWidth()), H = int(image.getHeight());
    if (rect.x >= 0 && rect.y >= 0 && int64_t(rect.x) + rect.width < W && int64_t(rect.y) + rect.height < H) {
        CopyImageRegion(*work_, image, rect.x, rect.y, rect.width, rect.height);
        return;
    }
    work_->recreate(unsigned(rect.width), unsigned(rect.height), image.getFormat(), image.getChannelCount());
    clearImage(*work_);
    // Overlap in image coordinates. For a 100 × 80 image and rect (-10, 5, 30 × 20) this is x
    // 0..20 and y 5..25, placed at (10, 0) in the work image, i.e. at max(-rect.x, 0),
    // max(-rect.y, 0).
    const int64_t x0 = std::max<int64_t>(rect.x, 0), y0 = std::max<int64_t>(rect.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, W);
    const int64_t y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, H);
    if (x1 > x0 && y1 > y0)
        CopyImageRegionToRegion(*work_, image, int(x0), int(y0), int(std::max(-int64_t(rect.x), int64_t(0))),
                                int(std::max(-int64_t(rect.y), int64_t(0))), int(x1 - x0), int(y1 - y0));
}

// The mean shape becomes the reference that every step aligns to. current_ is that shape under
// placement, shifted by the rect origin into work-image coordinates; search undoes the shift at
// its end.
void SE_ASM::initSearchParameters(const Image& image, const Matrix2D& placement, const Rect<int>& rect)
{
    M_ASM& model = getModelOrFail(model_);
    cropWorkImage(image, rect);
    initial_ = placement;
    *reference_ = model.getMeanShape();
    reference_->setTopology(&model.getShapeTopology());
    *current_ = *reference_;
    current_->transform(placement);
    current_->translate(Vector2D{-double(rect.x), -double(rect.y)});
    CopyImage(*input_, image);
    initialised_ = true;
}

// Here start itself is both the reference and the current shape, taken with no placement or rect
// offset applied.
void SE_ASM::initSearchParameters(const Image& image, const Shape2D& start, const Rect<int>& rect)
{
    M_ASM& model = getModelOrFail(model_);
    cropWorkImage(image, rect);
    *reference_ = start;
    reference_->setTopology(&model.getShapeTopology());
    *current_ = *reference_;
    initialised_ = true;
}

// Clamps each coefficient to ±sqrt(eigenvalue)·limit and keeps its sign. Eigenvalue 4 and limit 3
// give 6, so -7.5 becomes -6 and 2 stays 2. b holds one value per eigen pair.
void SE_ASM::clampCoefficients(double* b) const
{
    const SubSpaceDescriptor& D = model_->getShapeSpace();
    const uint32_t k = D.getEigenPairsCount();
    std::vector<double> limits(std::max<uint32_t>(k, model_->getShapeSpaceLimitCount()), 0.0);
    model_->getShapeSpaceLimits(limits.data());
    for (uint32_t j = 0; j < k; ++j) {
        const double L = std::sqrt(D.getEigenValue(j)) * limits[j];
        const double magnitude = std::min(std::fabs(b[j]), L);
        b[j] = b[j] > 0 ? magnitude : -magnitude;
    }
}

// The point manager moves current's points. The similarity T aligning them to reference lets the
// residual be projected onto the shape space, clamped, rebuilt as reference plus modes, and mapped
// back into current by T's inverse. previous is current as it was before the step. The result is a
// convergence measure, larger meaning more settled.
double SE_ASM::RunOptimizationStep(uint32_t, uint32_t scaleIndex, Shape2D& current, Shape2D& previous,
                                   const Shape2D& reference, const Image&, IPointManager& pointManager)
{
    const SubSpaceDescriptor& D = model_->getShapeSpace();
    const uint32_t k = D.getEigenPairsCount(), n = reference.getPointCount();
    // The eigenvectors hold 2n values, x offsets then y offsets, which is how r is read below.
    if (D.getEigenVectorSize() != 2 * n || current.getPointCount() != n)
        throw std::invalid_argument("SE_ASM - the shape space does not fit the shape");
    pointManager.optimizeShape(current);

    const Matrix2D T = GetTransform(current, reference);
    Matrix2D inverse;
    LoadInverse(inverse, T);
    std::vector<double> b(k), r(2 * size_t(n));
    {
        AutoIObjectPtr<Shape2D> aligned(current.transformed(T));
        AutoIObjectPtr<DeltaShape2D> delta(*aligned - reference);
        D.project(delta->toDoubleArray(), b.data());
    }
    clampCoefficients(b.data());
    D.projectOnTransposedSubSpace(b.data(), r.data());
    for (uint32_t i = 0; i < n; ++i) {
        const Point2D p = reference.getPoint(i);
        current.setPoint(i, Point2D{p.x + r[i], p.y + r[n + i]});
    }
    current.transform(inverse);

    const SS_ASM& scale = model_->getScale(scaleIndex);
    switch (scale.getConvergenceCriteria()) {
    // Share of points that moved less than their convergence radius during the step; e.g. 60
    // settled of 68 gives about 0.88. The division is by all n points.
    case single_point: {
        const ShapeSearchParameters& Q = scale.getShapeParameters();
        uint32_t settled = 0;
        for (uint32_t i = 0; i < n && i < Q.getCount(); ++i) {
            const Point2D a = previous.getPoint(i), c = current.getPoint(i);
            if (std::hypot(a.x - c.x, a.y - c.y) < Q[i]->getConvergenceRadius()) ++settled;
        }
        return double(settled) / n;
    }
    // If previous and current align to reference at scales more than 1% apart, the result is 0.
    // Otherwise it is 1 / (mean over modes of |b - b2| / sqrt(eigenvalue) + ε). Eigenvalues 4 and
    // 1 with differences 0.2 and 0.1 give (0.1 + 0.1) / 2 = 0.1, so about 10. b is clamped, b2 is
    // not.
    case shape_modes: {
        const Matrix2D T2 = GetTransform(previous, reference);
        const double ratio = similarityScale(T2) / similarityScale(T);
        if (ratio > 1.01 || ratio < 0.99) return 0.0;
        std::vector<double> b2(k);
        AutoIObjectPtr<Shape2D> aligned(previous.transformed(T2));
        AutoIObjectPtr<DeltaShape2D> delta(*aligned - reference);
        D.project(delta->toDoubleArray(), b2.data());
        double sum = 0;
        for (uint32_t j = 0; j < k; ++j) sum += std::fabs(b[j] - b2[j]) / std::sqrt(D.getEigenValue(j));
        return 1.0 / (sum / k + kEpsilon);
    }
    }
    return 0.0;
}

// For each scale, a copy of the work image and current_ are both scaled by f = fixed size / anchor
// distance, so the shape matches that scale's size. Steps run, at least once, until the measure
// reaches the threshold or the iteration limit, and then current_ is scaled back. The result is
// shifted into full-image coordinates and returned as a copy.
AutoIObjectPtr<Shape2D> SE_ASM::search()
{
    M_ASM& model = getModelOrFail(model_);
    if (!initialised_ || !(current_->size() > 0))
        throw std::logic_error("SE_ASM::search - no search prepared (initSearchParameters)");
    uint32_t total = 0;
    double firstScaleLast = -1;
    for (uint32_t s = 0; s < model.getNumScales(); ++s) {
        SS_ASM& scale = model.getScale(s);
        // E.g. fixed size 100, anchor distance 200 and a 400 × 300 work image give f = 0.5 and a
        // 200 × 150 image.
        const double f = scale.getFixedSize() / current_->size();
        const double width = std::floor(f * work_->getWidth() + 0.5), height = std::floor(f * work_->getHeight() + 0.5);
        if (!(width >= 1 && height >= 1 && width < 65536 && height < 65536))
            throw std::invalid_argument("SE_ASM::search - the shape does not fit a search scale");
        AutoIObjectPtr<Image> scaled(Image::create());
        scaled->recreate(unsigned(width), unsigned(height), work_->getFormat(), work_->getChannelCount());
        ScaleImage(*scaled, *work_);
        IPointManager& P = scale.getPointManager();
        P.setCurrentImage(*scaled);
        const ShapeSearchParameters& Q = scale.getShapeParameters();
        const uint32_t m = Q.getMaxIterations();
        P.setSearchParameters(Q);
        // Scaled about the origin, so the points keep their place on the scaled pixel grid.
        current_->scale(f, false);
        uint32_t i = 0;
        double measure;
        do {
            AutoIObjectPtr<Shape2D> previous(current_->clone());
            measure = RunOptimizationStep(total + i, s, *current_, *previous, *reference_, *scaled, P);
            ++i;
        } while (measure < scale.getConvergenceThreshold() && i < m);
        if (s == 0) firstScaleLast = measure;
        current_->scale(1.0 / f, false);
        total += i;
    }
    // Only the first scale's final measure counts. The flag is set when that measure is exactly 0,
    // and stays clear with no scales, where the measure is left at -1.
    searchError_ = firstScaleLast == 0.0;
    current_->translate(Vector2D{double(rect_.x), double(rect_.y)});
    return AutoIObjectPtr<Shape2D>(current_->clone());
}

// x[0..3] give the similarity [x0 -x1; x1 x0] plus (x2, x3), mapping the image into the mean-shape
// frame. x[4..] are the k mode coefficients, copied so that clamping leaves the minimiser's vector
// alone. Mean plus modes is then mapped back to the image by the inverse.
AutoIObjectPtr<Shape2D> SE_ASM::shapeFromParameters(const double* x) const
{
    const SubSpaceDescriptor& D = model_->getShapeSpace();
    const uint32_t k = D.getEigenPairsCount();
    const Shape2D& M = model_->getMeanShape();
    const uint32_t n = M.getPointCount();
    Matrix2D A;
    A.a = x[0];
    A.b = -x[1];
    A.c = x[1];
    A.d = x[0];
    A.tx = x[2];
    A.ty = x[3];
    Matrix2D inverse;
    LoadInverse(inverse, A);
    std::vector<double> b(x + 4, x + 4 + k), r(2 * size_t(n));
    clampCoefficients(b.data());
    D.projectOnTransposedSubSpace(b.data(), r.data());
    AutoIObjectPtr<Shape2D> shape(M.clone());
    for (uint32_t i = 0; i < n; ++i) {
        const Point2D p = M.getPoint(i);
        shape->setPoint(i, Point2D{p.x + r[i], p.y + r[n + i]});
    }
    shape->transform(inverse);
    shape->setTopology(&model_->getShapeTopology());
    return shape;
}

// Error for fmins: the sum of plain, unsquared distances from each known landmark to its point on
// the shape built from x. known_ must already be set.
double SE_ASM::searchMinimizationFunction(double* x)
{
    AutoIObjectPtr<Shape2D> shape = shapeFromParameters(x);
    double sum = 0;
    for (uint32_t i = 0; i < known_->getCount(); ++i) {
        const KnownPoint& kp = (*known_)[i];
        const Point2D p = shape->getPoint(kp.index);
        sum += std::hypot(p.x - kp.position.x, p.y - kp.position.y);
    }
    return sum;
}

// Indices are checked before the engine takes the array, which replaces any earlier one. A
// similarity fit and a shape-space projection of the landmarks give the starting vector, and fmins
// then minimises over k + 4 parameters. The result is in the given points' coordinates; rect_ and
// current_ play no part.
AutoIObjectPtr<Shape2D> SE_ASM::searchWithGivenPoints(AutoIObjectPtr<Array<KnownPoint>> points)
{
    M_ASM& model = getModelOrFail(model_);
    if (!points || points->getCount() == 0)
        throw std::invalid_argument("SE_ASM::searchWithGivenPoints - no points given");
    const Shape2D& M = model.getMeanShape();
    for (uint32_t i = 0; i < points->getCount(); ++i)
        if ((*points)[i].index >= M.getPointCount())
            throw std::invalid_argument("SE_ASM::searchWithGivenPoints - landmark index out of range");
    if (known_) known_->destroy();
    known_ = points.release();
    const SubSpaceDescriptor& D = model.getShapeSpace();
    const uint32_t k = D.getEigenPairsCount(), K = known_->getCount();
    if (k + 4 > uint32_t(kFminsMaxDimension))
        throw std::invalid_argument("SE_ASM::searchWithGivenPoints - too many shape modes for the minimiser");

    AutoIObjectPtr<Shape2D> O(Shape2D::create()), G(Shape2D::create());
    O->setPointCount(K);
    G->setPointCount(K);
    for (uint32_t i = 0; i < K; ++i) {
        O->setPoint(i, M.getPoint((*known_)[i].index));
        G->setPoint(i, (*known_)[i].position);
    }
    // T maps the given positions onto the mean points. Its residual, zero at every unknown index,
    // gives the starting mode coefficients.
    const Matrix2D T = GetTransform(*G, *O);
    AutoIObjectPtr<DeltaShape2D> delta(DeltaShape2D::create());
    delta->setVectorCount(M.getPointCount());
    AutoIObjectPtr<Shape2D> moved(G->transformed(T));
    for (uint32_t i = 0; i < K; ++i) {
        const Point2D g = moved->getPoint(i), o = O->getPoint(i);
        delta->setVector((*known_)[i].index, Vector2D{g.x - o.x, g.y - o.y});
    }
    std::vector<double> x(k + 4);
    x[0] = T.a;
    x[1] = T.c;
    x[2] = T.tx;
    x[3] = T.ty;
    D.project(delta->toDoubleArray(), x.data() + 4);
    FminsStub<SE_ASM, double> stub{this, &SE_ASM::searchMinimizationFunction};
    // The summed distances are not smooth where they vanish, and a simplex can
    // collapse short of the minimum there: restart it from its best point while
    // that still lowers the error.
    double error = fmins(&stub, FminsStub<SE_ASM, double>::ErrorFunc, int(k + 4), x.data(), x.data(), 1e-4);
    // At most 10 restarts follow the first run; a NaN error also stops them.
    for (int restart = 0; restart < 10; ++restart) {
        const double again = fmins(&stub, FminsStub<SE_ASM, double>::ErrorFunc, int(k + 4), x.data(), x.data(), 1e-4);
        if (!(again < error - 1e-9)) break;
        error = again;
    }
    return shapeFromParameters(x.data());
}

// ---------------------------------------------------------------- SE_ASM3D

SE_ASM3D::SE_ASM3D() : A_(new NEWMAT::Matrix()), P_(new NEWMAT::Matrix()) {}
// rotated_ and transformer_ may be null here; A_ and P_ always exist.
SE_ASM3D::~SE_ASM3D()
{
    delete A_;
    delete P_;
    if (rotated_) rotated_->destroy();
    if (transformer_) transformer_->destroy();
}
SE_ASM3D* SE_ASM3D::create() { return new SE_ASM3D(); }
void SE_ASM3D::destroy() { delete this; }

SE_ASM3D* SE_ASM3D::clone() const
{
    AutoIObjectPtr<SE_ASM3D> copy(SE_ASM3D::create());
    copyInto(*copy);
    *copy->A_ = *A_;
    *copy->P_ = *P_;
    if (rotated_) copy->rotated_ = rotated_->clone();
    for (int i = 0; i < 3; ++i) copy->pose_[i] = pose_[i];
    if (transformer_) copy->transformer_ = transformer_->clone();
    return copy.release();
}

M_ASM3D& SE_ASM3D::getModel() const { return static_cast<M_ASM3D&>(SE_ASM::getModel()); }

void SE_ASM3D::setModel(AutoIObjectPtr<M_ASM> model)
{
    M_ASM3D* model3d = dynamic_cast<M_ASM3D*>(model.get());
    if (!model3d) throw std::invalid_argument("Invalid null pointer dereferentiation");
    model.release();
    setModel(AutoIObjectPtr<M_ASM3D>(model3d));
}

// Computes P = A (AᵀA)⁻¹ from the average 3-D shape A, one row per point, before storing anything,
// so a degenerate model leaves the engine unchanged. P serves the least-squares fit in
// GetTransform3D. The model's transformer, if it has one, is cloned.
void SE_ASM3D::setModel(AutoIObjectPtr<M_ASM3D> model)
{
    if (!model) throw std::invalid_argument("Invalid null pointer dereferentiation");
    std::unique_ptr<NEWMAT::Matrix> A(Shape3DToMatrix(model->getAverage3DModel()));
    NEWMAT::Matrix P;
    try {
        P = *A * (A->t() * *A).i();
    } catch (const RBD_COMMON::BaseException&) {
        // Points on one plane through the origin or fewer than three of them.
        throw std::invalid_argument("SE_ASM3D - the average 3-D model is degenerate");
    }
    *A_ = *A;
    *P_ = P;
    if (model->hasShapeTransformer()) {
        IShapeTransformer* fresh = model->getShapeTransformer().clone();
        if (transformer_) transformer_->destroy();
        transformer_ = fresh;
    }
    SE_ASM::setModel(AutoIObjectPtr<M_ASM>(model.release()));
}

// The transformer, if any, reduces the shape to the 3-D model's points, whose count must equal
// A_'s rows. R is then fitted, the projected model is drawn at 160 pixels, and the angles are read
// from R.
void SE_ASM3D::estimatePose(const Shape2D& fitted)
{
    AutoIObjectPtr<Shape2D> reduced;
    const Shape2D* s = &fitted;
    if (transformer_) {
        reduced.reset(Shape2D::create());
        transformer_->applyTransform(*reduced, fitted);
        s = reduced.get();
    }
    if (int(s->getPointCount()) != A_->Nrows())
        throw std::invalid_argument("SE_ASM3D - the shape does not match the 3-D model");
    NEWMAT::Matrix projected, R;
    double minX, minY, width, height;
    GetTransform3D(*s, *A_, *P_, projected, R, &minX, &minY, &width, &height);
    if (!rotated_) rotated_ = Image::create();
    NEWMAT::Matrix points = projected.t();
    Rotated3DModelToImage(*rotated_, points, 160);
    Estimate3DRotation(R, &pose_[0], &pose_[1], &pose_[2]);
}

AutoIObjectPtr<Shape2D> SE_ASM3D::search()
{
    AutoIObjectPtr<Shape2D> s = SE_ASM::search();
    // The pose is always that of the shape returned, also when the first scale
    // did not settle (the search-error flag): keeping the previous search's pose
    // would hand a caller another face's angles (or 0, 0, 0) with this shape.
    estimatePose(*s);
    return s;
}

AutoIObjectPtr<Shape2D> SE_ASM3D::searchWithGivenPoints(AutoIObjectPtr<Array<KnownPoint>> points)
{
    AutoIObjectPtr<Shape2D> s = SE_ASM::searchWithGivenPoints(points);
    estimatePose(*s);
    return s;
}

void SE_ASM3D::get3DPose(double* a1, double* a2, double* a3) const
{
    *a1 = pose_[0];
    *a2 = pose_[1];
    *a3 = pose_[2];
}

const Image& SE_ASM3D::getRotated3DModelImage() const
{
    if (!rotated_) throw std::logic_error("SE_ASM3D::getRotated3DModelImage - The image hasn't been initialized yet");
    return *rotated_;
}

// ---------------------------------------------------------------- head pose

void GetTransform3D(const Shape2D& shape, const NEWMAT::Matrix& A, const NEWMAT::Matrix& P, NEWMAT::Matrix& projected,
                    NEWMAT::Matrix& R, double* minX, double* minY, double* width, double* height)
{
    // Maps the points into [-1, 1] by the bounding box (for x range 100..300, x = 150 becomes
    // -0.5). R = EᵀP is then the 2 × 3 map that best takes the 3-D model onto these points in
    // least squares, and projected = R Aᵀ is 2 × n. The box is returned for RetroProject.
    const double x0 = shape.minX(), x1 = shape.maxX(), y0 = shape.minY(), y1 = shape.maxY();
    if (!(x1 > x0) || !(y1 > y0)) throw std::invalid_argument("GetTransform3D - the shape has no extent");
    const int n = int(shape.getPointCount());
    NEWMAT::Matrix E(n, 2);
    for (int i = 0; i < n; ++i) {
        const Point2D p = shape.getPoint(uint32_t(i));
        E(i + 1, 1) = 2 * (p.x - x0) / (x1 - x0) - 1;
        E(i + 1, 2) = 2 * (p.y - y0) / (y1 - y0) - 1;
    }
    R = E.t() * P;
    projected = R * A.t();
    *minX = x0;
    *minY = y0;
    *width = x1 - x0;
    *height = y1 - y0;
}

NEWMAT::RowVector CrossProduct3x3(const NEWMAT::RowVector& p, const NEWMAT::RowVector& q)
{
    NEWMAT::RowVector r(3);
    r(1) = p(2) * q(3) - p(3) * q(2);
    r(2) = p(3) * q(1) - p(1) * q(3);
    r(3) = p(1) * q(2) - p(2) * q(1);
    return r;
}

// Replaces R by the nearest matrix with orthonormal rows, V Uᵀ from the SVD of Rᵀ, which drops
// scale and shear. The cross product of its two rows completes a rotation M, and M's third row and
// (1,3) entry give the angles.
void Estimate3DRotation(const NEWMAT::Matrix& R, double* a1, double* a2, double* a3)
{
    NEWMAT::Matrix B = R.t();
    NEWMAT::DiagonalMatrix D;
    NEWMAT::Matrix U, V;
    try {
        NEWMAT::SVD(B, D, U, V);
    } catch (const RBD_COMMON::BaseException&) {
        throw std::invalid_argument("Estimate3DRotation - the projection cannot be decomposed");
    }
    NEWMAT::Matrix Q = (U * V.t()).t();
    NEWMAT::Matrix M(3, 3);
    NEWMAT::RowVector r1 = Q.Row(1), r2 = Q.Row(2);
    M.Row(1) = r1;
    M.Row(2) = r2;
    M.Row(3) = CrossProduct3x3(r1, r2);
    *a2 = -std::atan2(M(3, 2), M(3, 3));
    *a3 = -std::atan2(M(3, 1), M(3, 3));
    *a1 = std::atan2(M(1, 3), M(3, 3));
}

void Rotated3DModelToImage(Image& image, const NEWMAT::Matrix& points, unsigned len)
{
    NEWMAT::Matrix p = points;
    for (int c = 1; c <= 2; ++c) {
        double lo = p(1, c);
        for (int r = 2; r <= p.Nrows(); ++r) lo = std::min(lo, p(r, c));
        double hi = 0;
        for (int r = 1; r <= p.Nrows(); ++r) {
            p(r, c) -= lo;
            hi = std::max(hi, p(r, c));
        }
        for (int r = 1; r <= p.Nrows(); ++r) p(r, c) = hi > 0 ? p(r, c) * len / hi : 0.0;
    }
    image.recreate(len, len, Image::FORMAT_8U, 1);
    cv::Mat m = cv::cvarrToMat(image.getIplImage());
    m.setTo(cv::Scalar(0));
    for (int r = 1; r <= p.Nrows(); ++r)
        cv::circle(m, cv::Point(int(p(r, 1)), int(p(r, 2))), 2, cv::Scalar(255), 1, cv::LINE_8);
}

// Undoes the normalisation in GetTransform3D: x = (u + offset + 1) / 2 · width + minX, so u = -1
// gives minX and u = 1 gives minX + width. offsets holds n x values followed by n y values.
void RetroProject(Shape2D& shape, const NEWMAT::Matrix& points, double* offsets, double minX, double minY, double width,
                  double height)
{
    const int n = points.Nrows();
    if (int(shape.getPointCount()) < n) throw std::invalid_argument("RetroProject - the shape has too few points");
    for (int i = 0; i < n; ++i)
        shape.setPoint(uint32_t(i), Point2D{(points(i + 1, 1) + offsets[i] + 1) * 0.5 * width + minX,
                                            (points(i + 1, 2) + offsets[n + i] + 1) * 0.5 * height + minY});
}
