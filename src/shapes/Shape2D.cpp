/*
 * Holds 2-D point shapes, their differences, and 3-D shapes, with the geometry and file formats
 * the search engines use. Shape2D and DeltaShape2D keep all x values first and all y values after
 * them in one vector; the operators, the transforms and the shape-space projections rely on this
 * layout. GetTransform fits similarity matrices, between whole shapes or from two point pairs.
 * Shape3D keeps a newmat n × 3 matrix. The pts writers and readers close their files on every
 * return.
 */
#include "shapes/Shape2D.h"

#include "core/XMLElement.h"
#include "shapes/ShapeTopology.h"
#include "core/MathConstants.h"

#include <newmat.h>
#include <newmatap.h>
#include <myexcept.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {
// Throws invalid_argument when the condition fails.
void require(bool condition, const char* message)
{
    if (!condition) throw std::invalid_argument(message);
}

// Lets File close the stream on every exit path, including throws.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};
typedef std::unique_ptr<FILE, FileCloser> File;

// Returns a unit vector, or (0, 0) for zero length, so a coincident neighbour adds nothing.
Vector2D unit(double x, double y)
{
    const double length = std::sqrt(x * x + y * y);
    return length > 0 ? Vector2D{x / length, y / length} : Vector2D{0, 0};
}

// (-t.y, t.x) / |t|, or (0, 1) when the tangent vanishes.
Vector2D normalOf(const Vector2D& t)
{
    const double length = std::sqrt(t.x * t.x + t.y * t.y);
    if (!(length > 0)) return Vector2D{0, 1};
    return Vector2D{-t.y / length, t.x / length};
}
}  // namespace

// ---------------------------------------------------------------- Shape2D

Shape2D* Shape2D::create() { return new Shape2D(); }
void Shape2D::destroy() { delete this; }
Shape2D* Shape2D::clone() const { return new Shape2D(*this); }
Shape2D::Shape2D() {}
Shape2D::~Shape2D() {}
Shape2D::Shape2D(const Shape2D&) = default;
Shape2D& Shape2D::operator=(const Shape2D&) = default;

// Zero-fills 2n coordinates and drops any earlier points.
void Shape2D::setPointCount(uint32_t n)
{
    coords_.assign(size_t(n) * 2, 0.0);
    count_ = n;
}

// values holds count numbers: count / 2 x values followed by as many y values.
void Shape2D::fromDoubleArray(const double* values, uint32_t count)
{
    RUNTIME_ASSERT_DESC(count % 2 == 0, "Shape2D::fromDoubleArray - odd number of coordinates");
    coords_.assign(values, values + count);
    count_ = count / 2;
}

// The first count_ entries are the x values; the rest are the y values.
double Shape2D::minX() const { return *std::min_element(coords_.begin(), coords_.begin() + count_); }
double Shape2D::maxX() const { return *std::max_element(coords_.begin(), coords_.begin() + count_); }
double Shape2D::minY() const { return *std::min_element(coords_.begin() + count_, coords_.end()); }
double Shape2D::maxY() const { return *std::max_element(coords_.begin() + count_, coords_.end()); }

// Bounding box grown by 10% of its size on each side and truncated to int: x 100..200 gives x = 90
// and width = 120.
void Shape2D::getLimits(int& x, int& y, int& width, int& height) const
{
    const double x0 = minX(), x1 = maxX(), y0 = minY(), y1 = maxY();
    x = int(x0 - 0.1 * (x1 - x0));
    y = int(y0 - 0.1 * (y1 - y0));
    width = int(1.2 * (x1 - x0));
    height = int(1.2 * (y1 - y0));
}

void Shape2D::barycentre(double& x, double& y) const
{
    double sx = 0, sy = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        sx += coords_[i];
        sy += coords_[count_ + i];
    }
    // An empty shape's centre is (0, 0).
    x = count_ ? sx / count_ : 0.0;
    y = count_ ? sy / count_ : 0.0;
}

Point2D Shape2D::barycentre() const
{
    Point2D p;
    barycentre(p.x, p.y);
    return p;
}

void Shape2D::translate(const Vector2D& v)
{
    for (uint32_t i = 0; i < count_; ++i) {
        coords_[i] += v.x;
        coords_[count_ + i] += v.y;
    }
}

// Rotates by angle radians, counter-clockwise when y points up, about the centroid or the origin.
void Shape2D::rotate(double angle, bool aboutCentroid)
{
    const Point2D c = aboutCentroid ? barycentre() : Point2D{0, 0};
    const double cs = std::cos(angle), sn = std::sin(angle);
    for (uint32_t i = 0; i < count_; ++i) {
        const double x = coords_[i] - c.x, y = coords_[count_ + i] - c.y;
        coords_[i] = x * cs - y * sn + c.x;
        coords_[count_ + i] = x * sn + y * cs + c.y;
    }
}

void Shape2D::scale(double s, bool aboutCentroid) { scale(s, s, aboutCentroid); }

// Scales about the centroid or, when false, about the origin.
void Shape2D::scale(double sx, double sy, bool aboutCentroid)
{
    const Point2D c = aboutCentroid ? barycentre() : Point2D{0, 0};
    for (uint32_t i = 0; i < count_; ++i) {
        coords_[i] = (coords_[i] - c.x) * sx + c.x;
        coords_[count_ + i] = (coords_[count_ + i] - c.y) * sy + c.y;
    }
}

// x' = a x + b y + tx and y' = c x + d y + ty.
void Shape2D::transform(const Matrix2D& m)
{
    for (uint32_t i = 0; i < count_; ++i) {
        const double x = coords_[i], y = coords_[count_ + i];
        coords_[i] = m.a * x + m.b * y + m.tx;
        coords_[count_ + i] = m.c * x + m.d * y + m.ty;
    }
}

// Applies m as if v were the origin: shift, transform, then shift back.
void Shape2D::transformCustomOffset(const Matrix2D& m, const Vector2D& v)
{
    for (uint32_t i = 0; i < count_; ++i) {
        const double x = coords_[i] - v.x, y = coords_[count_ + i] - v.y;
        coords_[i] = m.a * x + m.b * y + m.tx + v.x;
        coords_[count_ + i] = m.c * x + m.d * y + m.ty + v.y;
    }
}

Shape2D* Shape2D::transformed(const Matrix2D& m) const
{
    Shape2D* copy = clone();
    copy->transform(m);
    return copy;
}

Shape2D* Shape2D::transformedCustomOffset(const Matrix2D& m, const Vector2D& v) const
{
    Shape2D* copy = clone();
    copy->transformCustomOffset(m, v);
    return copy;
}

// Distance between the two anchor points; search scales shapes so that it meets a fixed size.
double Shape2D::size() const
{
    RUNTIME_ASSERT_DESC(anchor1_ < count_ && anchor2_ < count_, "Shape2D::size - anchor point index out of range");
    const double dx = coords_[anchor1_] - coords_[anchor2_];
    const double dy = coords_[count_ + anchor1_] - coords_[count_ + anchor2_];
    return std::sqrt(dx * dx + dy * dy);
}

// Square root of the summed squared distances from the centroid.
double Shape2D::norm() const
{
    const Point2D c = barycentre();
    double sum = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        const double x = coords_[i] - c.x, y = coords_[count_ + i] - c.y;
        sum += x * x + y * y;
    }
    return std::sqrt(sum);
}

// Centres the shape on its centroid, then divides by the norm, leaving norm 1.
void Shape2D::normalize()
{
    const Point2D c = barycentre();
    translate(Vector2D{-c.x, -c.y});
    const double n = norm();
    for (uint32_t i = 0; i < 2 * count_; ++i) coords_[i] /= n;
}

void Shape2D::absToRel(double w, double h)
{
    for (uint32_t i = 0; i < count_; ++i) {
        coords_[i] /= w;
        coords_[count_ + i] /= h;
    }
}

void Shape2D::relToAbs(double w, double h)
{
    const double fx = w / (maxX() - minX()), fy = h / (maxY() - minY());
    for (uint32_t i = 0; i < count_; ++i) {
        coords_[i] *= fx;
        coords_[count_ + i] *= fy;
    }
}

// Rotation that best takes the other shape's points onto this one's, about the origin, since the
// points are not centred. The SVD of M = AᵀB gives R = V Uᵀ; its cosine gives the angle in [0, π]
// and its sine the sign. Near 0, ±π/2 and π the angle is returned exactly. Only this shape's point
// count is used.
double Shape2D::getRotation(const Shape2D& other) const
{
    RUNTIME_ASSERT_DESC(other.count_ >= count_, "Shape2D::getRotation - the other shape has fewer points");
    // M = A^T B with A the other shape's points and B this shape's.
    NEWMAT::Matrix M(2, 2);
    M = 0.0;
    for (uint32_t i = 0; i < count_; ++i) {
        const double ax = other.coords_[i], ay = other.coords_[other.count_ + i];
        const double bx = coords_[i], by = coords_[count_ + i];
        M(1, 1) += ax * bx;
        M(1, 2) += ax * by;
        M(2, 1) += ay * bx;
        M(2, 2) += ay * by;
    }
    NEWMAT::DiagonalMatrix D;
    NEWMAT::Matrix U, V;
    try {
        NEWMAT::SVD(M, D, U, V);
    } catch (const RBD_COMMON::BaseException&) {
        throw std::invalid_argument("Shape2D::getRotation - the shapes cannot be aligned");
    }
    NEWMAT::Matrix R = V * U.t();
    const double c = R(1, 1), s = R(2, 1);
    if (1 - c < 1e-12) return 0.0;
    if (std::fabs(c) < 1e-12) return s < 0 ? -Quelix::kPi / 2 : Quelix::kPi / 2;
    if (c + 1 < 1e-12) return Quelix::kPi;
    const double angle = std::acos(std::max(-1.0, std::min(1.0, c)));
    return std::asin(std::max(-1.0, std::min(1.0, s))) < 0 ? -angle : angle;
}

// Profile normal from the neighbours the topology links. A link outside the shape is ignored, and
// with no neighbour left the normal is (0, 1).
Vector2D Shape2D::getNormal(uint32_t i) const
{
    require(i < count_, "Shape2D - point index out of range");
    RUNTIME_ASSERT_DESC(topology_ != nullptr, "Shape2D::getNormal - the shape has no topology");
    const PointLinks& links = topology_->getPointLinks(int32_t(i));
    const Point2D p = getPoint(i);
    const bool hasPrevious = links.previous >= 0 && uint32_t(links.previous) < count_;
    const bool hasNext = links.next >= 0 && uint32_t(links.next) < count_;
    if (!hasPrevious && !hasNext) return Vector2D{0, 1};
    const Point2D previous = hasPrevious ? getPoint(uint32_t(links.previous)) : Point2D();
    const Point2D next = hasNext ? getPoint(uint32_t(links.next)) : Point2D();
    return GetProfileDirection(&p, hasPrevious ? &previous : nullptr, hasNext ? &next : nullptr);
}

// delta's own count m locates its y values, so delta may hold more vectors than the shape has
// points; the extra vectors are ignored.
Shape2D& Shape2D::operator+=(const DeltaShape2D& delta)
{
    RUNTIME_ASSERT_DESC(delta.getVectorCount() >= count_, "Shape2D::operator+= - too few vectors");
    const double* d = delta.toDoubleArray();
    const uint32_t m = delta.getVectorCount();
    for (uint32_t i = 0; i < count_; ++i) {
        coords_[i] += d[i];
        coords_[count_ + i] += d[m + i];
    }
    return *this;
}

// Adds unit vectors from p toward a and from b toward p, both pointing toward a's side, and
// rotates the sum by +90° as (-y, x). E.g. a = (0, 0), p = (1, 0), b = (2, 0) give sum (-2, 0) and
// normal (0, -1). Halves that cancel give (0, 1).
Vector2D GetProfileDirection(const Point2D* p, const Point2D* a, const Point2D* b)
{
    RUNTIME_ASSERT_DESC(p != nullptr && (a != nullptr || b != nullptr),
                        "ASMBuilder - 2 null points to compute profile direction");
    Vector2D t{0, 0};
    if (a) {
        const Vector2D u = unit(a->x - p->x, a->y - p->y);
        t.x += u.x;
        t.y += u.y;
    }
    if (b) {
        const Vector2D u = unit(p->x - b->x, p->y - b->y);
        t.x += u.x;
        t.y += u.y;
    }
    return normalOf(t);
}

// ---------------------------------------------------------------- DeltaShape2D

DeltaShape2D* DeltaShape2D::create() { return new DeltaShape2D(); }
void DeltaShape2D::destroy() { delete this; }
DeltaShape2D* DeltaShape2D::clone() const { return new DeltaShape2D(*this); }
DeltaShape2D::DeltaShape2D() {}
DeltaShape2D::~DeltaShape2D() {}
DeltaShape2D::DeltaShape2D(const DeltaShape2D&) = default;
DeltaShape2D& DeltaShape2D::operator=(const DeltaShape2D&) = default;
void DeltaShape2D::setVectorCount(uint32_t n)
{
    coords_.assign(size_t(n) * 2, 0.0);
    count_ = n;
}
void DeltaShape2D::fromDoubleArray(const double* values, uint32_t count)
{
    RUNTIME_ASSERT_DESC(count % 2 == 0, "DeltaShape2D::fromDoubleArray - odd number of coordinates");
    coords_.assign(values, values + count);
    count_ = count / 2;
}
double DeltaShape2D::norm2() const
{
    double sum = 0;
    for (uint32_t i = 0; i < 2 * count_; ++i) sum += coords_[i] * coords_[i];
    return sum;
}

// The caller owns the result; vector i is a's point i minus b's point i.
DeltaShape2D* operator-(const Shape2D& a, const Shape2D& b)
{
    require(a.getPointCount() == b.getPointCount(), "Operator - called on two shapes with different number of points");
    DeltaShape2D* d = DeltaShape2D::create();
    d->setVectorCount(a.getPointCount());
    for (uint32_t i = 0; i < a.getPointCount(); ++i) {
        const Point2D p = a.getPoint(i), q = b.getPoint(i);
        d->setVector(i, Vector2D{p.x - q.x, p.y - q.y});
    }
    return d;
}

// Returns a fresh shape with points only; the topology and anchors of shape are not copied.
Shape2D* operator+(const Shape2D& shape, const DeltaShape2D& delta)
{
    RUNTIME_ASSERT_DESC(delta.getVectorCount() >= shape.getPointCount(), "Shape2D::operator+ - too few vectors");
    Shape2D* sum = Shape2D::create();
    sum->setPointCount(shape.getPointCount());
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        const Point2D p = shape.getPoint(i);
        const Vector2D v = delta.getVector(i);
        sum->setPoint(i, Point2D{p.x + v.x, p.y + v.y});
    }
    return sum;
}

// Least-squares similarity taking from's points onto to's same-index points. After both are
// centred, u = Σ(p·q)/Σ|p|² and v = Σ(p × q)/Σ|p|² are s·cos θ and s·sin θ. E.g. from (0,0),(1,0)
// and to (0,0),(0,2) give S = 0.5, uu = 0 and vv = 1, so u = 0, v = 2 and tx = ty = 0, and (1,0)
// maps to (0,2). Extra points in to are ignored.
Matrix2D GetTransform(const Shape2D& from, const Shape2D& to)
{
    RUNTIME_ASSERT_DESC(to.getPointCount() >= from.getPointCount(), "GetTransform - target shape has fewer points");
    const uint32_t n = from.getPointCount();
    double mx1 = 0, my1 = 0, mx2 = 0, my2 = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Point2D p = from.getPoint(i), q = to.getPoint(i);
        mx1 += p.x;
        my1 += p.y;
        mx2 += q.x;
        my2 += q.y;
    }
    if (n) {
        mx1 /= n;
        my1 /= n;
        mx2 /= n;
        my2 /= n;
    }
    double S = 0, uu = 0, vv = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Point2D p = from.getPoint(i), q = to.getPoint(i);
        const double x1 = p.x - mx1, y1 = p.y - my1, x2 = q.x - mx2, y2 = q.y - my2;
        S += x1 * x1 + y1 * y1;
        uu += x1 * x2 + y1 * y2;
        vv += x1 * y2 - y1 * x2;
    }
    const double u = uu / S, v = vv / S;
    Matrix2D m;
    m.a = u;
    m.b = -v;
    m.c = v;
    m.d = u;
    m.tx = mx2 - u * mx1 + v * my1;
    m.ty = my2 - v * mx1 - u * my1;
    return m;
}

// Similarity sending shape point i1 to P1 and i2 to P2, with A = s·cos θ and B = s·sin θ. E.g. s1
// = (1,0), s2 = (0,0), P1 = (0,2) and P2 = (0,0) give h = 1, B = 2, A = 0 and tx = ty = 0.
Matrix2D GetTransform(const Shape2D& shape, uint32_t i1, uint32_t i2, const Point2D& P1, const Point2D& P2)
{
    require(i1 < shape.getPointCount() && i2 < shape.getPointCount(), "GetTransform - shape point index out of bound");
    const Point2D s1 = shape.getPoint(i1), s2 = shape.getPoint(i2);
    const double dx = s1.x - s2.x, dy = s1.y - s2.y;
    const double ex = P1.x - P2.x, ey = P1.y - P2.y;
    const double h = dx * dx + dy * dy;
    require(h > 0, "GetTransform - the two shape points coincide");
    const double B = (dx * ey - dy * ex) / h;
    // Two points on one vertical line are solved without dividing by dx.
    const double A = dx != 0 ? (ex + dy * B) / dx : (dx * ex + dy * ey) / h;
    const double theta = std::atan2(B, A), s = std::sqrt(A * A + B * B);
    Matrix2D m;
    m.a = s * std::cos(theta);
    m.b = -s * std::sin(theta);
    m.c = s * std::sin(theta);
    m.d = s * std::cos(theta);
    m.tx = P1.x - A * s1.x + B * s1.y;
    m.ty = P1.y - B * s1.x - A * s1.y;
    return m;
}

// ---------------------------------------------------------------- Shape3D

Shape3D* Shape3D::create() { return new Shape3D(); }
void Shape3D::destroy() { delete this; }
Shape3D* Shape3D::clone() const { return new Shape3D(*this); }
// points_ is an n × 3 newmat matrix with 1-based rows, so point i is row i + 1.
Shape3D::Shape3D() : points_(new NEWMAT::Matrix()) {}
Shape3D::~Shape3D() { delete points_; }
// Deep copy: each shape owns its own matrix.
Shape3D::Shape3D(const Shape3D& other) : ICloneable(), points_(new NEWMAT::Matrix(*other.points_)) {}
Shape3D& Shape3D::operator=(const Shape3D& other)
{
    if (this != &other) *points_ = *other.points_;
    return *this;
}
uint32_t Shape3D::getPointCount() const { return uint32_t(points_->Nrows()); }
void Shape3D::setPointCount(uint32_t n)
{
    // Zero-fills the resized matrix; with n = 0 there is nothing to fill.
    points_->ReSize(int(n), 3);
    if (n) *points_ = 0.0;
}
Point3D Shape3D::getPoint(uint32_t i) const
{
    const int r = int(i) + 1;
    return Point3D{(*points_)(r, 1), (*points_)(r, 2), (*points_)(r, 3)};
}
void Shape3D::setPoint(uint32_t i, const Point3D& p)
{
    const int r = int(i) + 1;
    (*points_)(r, 1) = p.x;
    (*points_)(r, 2) = p.y;
    (*points_)(r, 3) = p.z;
}
// Smallest or largest value of a 1-based column; 0 for an empty shape.
double Shape3D::extreme(int column, bool largest) const
{
    const int n = points_->Nrows();
    double best = n ? (*points_)(1, column) : 0.0;
    for (int r = 2; r <= n; ++r) {
        const double v = (*points_)(r, column);
        if (largest ? v > best : v < best) best = v;
    }
    return best;
}
double Shape3D::minX() const { return extreme(1, false); }
double Shape3D::maxX() const { return extreme(1, true); }
double Shape3D::minY() const { return extreme(2, false); }
double Shape3D::maxY() const { return extreme(2, true); }
double Shape3D::minZ() const { return extreme(3, false); }
double Shape3D::maxZ() const { return extreme(3, true); }
Point3D Shape3D::barycentre() const
{
    Point3D c;
    const int n = points_->Nrows();
    for (int r = 1; r <= n; ++r) {
        c.x += (*points_)(r, 1);
        c.y += (*points_)(r, 2);
        c.z += (*points_)(r, 3);
    }
    if (n) {
        c.x /= n;
        c.y /= n;
        c.z /= n;
    }
    return c;
}

// The caller owns the returned matrix.
NEWMAT::Matrix* Shape3DToMatrix(const Shape3D& shape) { return new NEWMAT::Matrix(shape.matrix()); }

// ---------------------------------------------------------------- files

namespace {
// Reads "version: 1", "n_points: N" and "{"; returns N (0 when the header does
// not match), capped so that a damaged count cannot demand absurd memory.
uint32_t readPtsHeader(FILE* f)
{
    int count = 0;
    // Spaces in the format match any whitespace, including none, so line breaks may fall anywhere
    // in the header.
    if (std::fscanf(f, " version: 1 n_points: %d {", &count) < 1 || count < 0) return 0;
    return uint32_t(std::min(count, 1 << 20));
}
}  // namespace

// Returns false only if the file cannot be opened; coordinates are written with six decimals.
bool ShapeToPtsFile(const char* path, const Shape2D& shape)
{
    File f(std::fopen(path, "wt"));
    if (!f) return false;
    std::fprintf(f.get(), "version: 1\nn_points: %u\n{\n", shape.getPointCount());
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        const Point2D p = shape.getPoint(i);
        std::fprintf(f.get(), "%0.6f %0.6f\n", p.x, p.y);
    }
    std::fprintf(f.get(), "}\n");
    return true;
}

// Reads as many points as the header states, or 0 when the header does not match. A pair that
// fails to parse repeats the previous good point, or a default point if none has been read yet, so
// the shape always gets n points. The closing brace is not checked.
bool ShapeFromPtsFile(const char* path, Shape2D& shape)
{
    File f(std::fopen(path, "rt"));
    if (!f) return false;
    const uint32_t n = readPtsHeader(f.get());
    shape.setPointCount(n);
    Point2D last;
    for (uint32_t i = 0; i < n; ++i) {
        Point2D p;
        if (std::fscanf(f.get(), "%lf %lf", &p.x, &p.y) == 2) last = p;
        shape.setPoint(i, last);
    }
    return true;
}

bool ShapeToPtsFile(const char* path, const Shape3D& shape)
{
    File f(std::fopen(path, "wt"));
    if (!f) return false;
    std::fprintf(f.get(), "version: 1\nn_points: %u\n{\n", shape.getPointCount());
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        const Point3D p = shape.getPoint(i);
        std::fprintf(f.get(), "%0.6f %0.6f %0.6f\n", p.x, p.y, p.z);
    }
    std::fprintf(f.get(), "}\n");
    return true;
}

// Works as the 2-D reader does, with three coordinates per line.
bool ShapeFromPtsFile(const char* path, Shape3D& shape)
{
    File f(std::fopen(path, "rt"));
    if (!f) return false;
    const uint32_t n = readPtsHeader(f.get());
    shape.setPointCount(n);
    Point3D last;
    for (uint32_t i = 0; i < n; ++i) {
        Point3D p;
        if (std::fscanf(f.get(), "%lf %lf %lf", &p.x, &p.y, &p.z) == 3) last = p;
        shape.setPoint(i, last);
    }
    return true;
}

// anchors is written, as two integers, only when the first anchor index lies inside the shape;
// each point becomes a Point child carrying its index.
AutoIObjectPtr<XMLElement> Shape2DToXmlElement(const Shape2D& shape)
{
    AutoIObjectPtr<XMLElement> element = CreateXMLElement("Shape2D");
    element->setAttribute("num_points", shape.getPointCount());
    uint32_t a1, a2;
    shape.getAnchorPointIndexes(a1, a2);
    if (a1 < shape.getPointCount())
        element->setAttribute("anchors", (std::to_string(int(a1)) + " " + std::to_string(int(a2))).c_str());
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        AutoIObjectPtr<XMLElement> point = CreateXMLElement("Point");
        const Point2D p = shape.getPoint(i);
        point->setAttribute("index", i);
        point->setAttribute("x", p.x);
        point->setAttribute("y", p.y);
        element->insertChild(point);
    }
    return element;
}

AutoIObjectPtr<XMLElement> Shape3DToXmlElement(const Shape3D& shape)
{
    AutoIObjectPtr<XMLElement> element = CreateXMLElement("Shape3D");
    element->setAttribute("num_points", shape.getPointCount());
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        AutoIObjectPtr<XMLElement> point = CreateXMLElement("Point");
        const Point3D p = shape.getPoint(i);
        point->setAttribute("index", i);
        point->setAttribute("x", p.x);
        point->setAttribute("y", p.y);
        point->setAttribute("z", p.z);
        element->insertChild(point);
    }
    return element;
}
