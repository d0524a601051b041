/*
 * Builds and combines Matrix2D affine maps. The Load functions overwrite all six values through
 * Set, operator* composes two maps, and the file functions store a matrix as six numbers of text.
 * ComputeAffineTransformMatrix leaves the three-point solve to OpenCV.
 */
#include "core/Matrix2D.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>

Matrix2D Matrix2D::operator*(const Matrix2D& o) const
{
    Matrix2D r;
    // The linear parts multiply as 2x2 matrices. The translation is o's translation mapped by this
    // linear part, plus this translation, so r(p) = this(o(p)).
    r.a = a * o.a + b * o.c;
    r.b = a * o.b + b * o.d;
    r.c = c * o.a + d * o.c;
    r.d = c * o.b + d * o.d;
    r.tx = a * o.tx + b * o.ty + tx;
    r.ty = c * o.tx + d * o.ty + ty;
    return r;
}

Matrix2D& Matrix2D::operator*=(const Matrix2D& other)
{
    *this = *this * other;
    return *this;
}

Matrix2D& Matrix2D::operator*=(double s)
{
    a *= s;
    b *= s;
    c *= s;
    d *= s;
    tx *= s;
    ty *= s;
    return *this;
}

Matrix2D& Matrix2D::operator/=(double s)
{
    a /= s;
    b /= s;
    c /= s;
    d /= s;
    tx /= s;
    ty /= s;
    return *this;
}

static void Set(Matrix2D& m, double a, double b, double c, double d, double tx, double ty)
{
    m.a = a;
    m.b = b;
    m.c = c;
    m.d = d;
    m.tx = tx;
    m.ty = ty;
}

void LoadIdentity(Matrix2D& m) { Set(m, 1, 0, 0, 1, 0, 0); }
void LoadTranslation(Matrix2D& m, const Vector2D& v) { Set(m, 1, 0, 0, 1, v.x, v.y); }
void LoadTranslation(Matrix2D& m, const Point2D& v) { Set(m, 1, 0, 0, 1, v.x, v.y); }

void LoadRotation(Matrix2D& m, double angle)
{
    double cs = std::cos(angle), sn = std::sin(angle);
    // Maps (x, y) to (cs*x + sn*y, -sn*x + cs*y): for angle pi/2, (1, 0) goes to (0, -1).
    Set(m, cs, sn, -sn, cs, 0, 0);
}

void LoadScale(Matrix2D& m, double s) { Set(m, s, 0, 0, s, 0, 0); }

void LoadOrthogonal(Matrix2D& m, double s, double angle, const Vector2D& v)
{
    double cs = std::cos(angle), sn = std::sin(angle);
    Set(m, s * cs, s * sn, -s * sn, s * cs, v.x, v.y);
}

void LoadRigid(Matrix2D& m, double angle, const Vector2D& v)
{
    double cs = std::cos(angle), sn = std::sin(angle);
    Set(m, cs, sn, -sn, cs, v.x, v.y);
}

void LoadRigid(Matrix2D& m, double angle, const Point2D& v) { LoadRigid(m, angle, Vector2D{v.x, v.y}); }

// x' = 2*p.x - x, so each point moves to the far side of p at the same distance.
void LoadReflection(Matrix2D& m, const Point2D& p) { Set(m, -1, 0, 0, -1, 2 * p.x, 2 * p.y); }

void LoadReflection(Matrix2D& m, const Point2D& p1, const Point2D& p2)
{
    double dx = p2.x - p1.x, dy = p2.y - p1.y;
    double l2 = dx * dx + dy * dy;
    // r and k are the cosine and sine of twice the line's angle. The translation is p1 minus the
    // linear part applied to p1, which keeps the line fixed. For example, p1 (0, 0) and p2 (1, 0)
    // give r 1 and k 0, the map (x, -y).
    double r = 2 * dx * dx / l2 - 1;
    double k = 2 * dx * dy / l2;
    Set(m, r, k, k, -r, p1.x * (1 - r) - k * p1.y, p1.y * (1 + r) - k * p1.x);
}

void LoadRotoScaleTransformation(Matrix2D& m, const Vector2D& u, const Vector2D& v)
{
    double n2 = u.x * u.x + u.y * u.y;
    double dot = u.x * v.x + u.y * v.y;
    // The form is [p q; -q p], a rotation with uniform scale, where p = -(u.v)/|u|^2 and q =
    // (u.y*v.x - u.x*v.y)/|u|^2. For example, u = v = (1, 0) gives p -1 and q 0, a half turn.
    Set(m, -dot / n2, (u.y * v.x - u.x * v.y) / n2, (u.x * v.y - u.y * v.x) / n2, -dot / n2, 0, 0);
}

void LoadInverse(Matrix2D& dst, const Matrix2D& src)
{
    // Copied first so that writing dst cannot change the values still being read when dst and src
    // are the same object.
    const Matrix2D s = src;
    double det = s.a * s.d - s.b * s.c;
    // The linear part is the adjugate divided by the determinant; the translation is minus that
    // inverse applied to (tx, ty).
    Set(dst, s.d / det, -s.b / det, -s.c / det, s.a / det, -(s.d * s.tx - s.b * s.ty) / det,
        -(s.a * s.ty - s.c * s.tx) / det);
}

Matrix2D ComputeAffineTransformMatrix(const Point2D& s0, const Point2D& s1, const Point2D& s2, const Point2D& t0,
                                      const Point2D& t1, const Point2D& t2)
{
    // getAffineTransform takes float points, so the inputs are narrowed before solving.
    const cv::Point2f src[3] = {cv::Point2f(float(s0.x), float(s0.y)), cv::Point2f(float(s1.x), float(s1.y)),
                                cv::Point2f(float(s2.x), float(s2.y))};
    const cv::Point2f dst[3] = {cv::Point2f(float(t0.x), float(t0.y)), cv::Point2f(float(t1.x), float(t1.y)),
                                cv::Point2f(float(t2.x), float(t2.y))};
    cv::Mat solved = cv::getAffineTransform(src, dst);
    cv::Mat single;
    solved.convertTo(single, CV_32F);  // the solver's result is kept in single precision
    Matrix2D m;
    Set(m, single.at<float>(0, 0), single.at<float>(0, 1), single.at<float>(1, 0), single.at<float>(1, 1),
        single.at<float>(0, 2), single.at<float>(1, 2));
    return m;
}

bool LoadMatrixFromFile(const std::string& path, Matrix2D& m)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    // fscanf skips any white space, so the six numbers need not sit on two lines. The second read
    // runs only when the first one read all three numbers.
    bool ok =
        std::fscanf(f, "%lf %lf %lf", &m.a, &m.b, &m.tx) == 3 && std::fscanf(f, "%lf %lf %lf", &m.c, &m.d, &m.ty) == 3;
    std::fclose(f);
    return ok;
}

bool SaveMatrixOnFile(const std::string& path, const Matrix2D& m)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = std::fprintf(f, "%e %e %e\n", m.a, m.b, m.tx) > 0 && std::fprintf(f, "%e %e %e\n", m.c, m.d, m.ty) > 0 &&
              std::fflush(f) == 0 && !std::ferror(f);
    // The file is closed even when a write failed, and a failed close also makes the result false.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}
