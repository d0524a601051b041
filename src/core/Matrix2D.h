// 2-D affine transforms. A Matrix2D maps (x, y) to (a*x + b*y + tx, c*x + d*y + ty),
// the row-major 2x3 matrix [a b tx; c d ty].
#pragma once

#include "core/Point2D.h"

#include <string>

struct Matrix2D {
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0, tx = 0.0, ty = 0.0;

    // this x other: applies `other` first, then this.
    Matrix2D operator*(const Matrix2D& other) const;
    Matrix2D& operator*=(const Matrix2D& other);
    // All six values, translation included.
    Matrix2D& operator*=(double s);
    Matrix2D& operator/=(double s);
};

void LoadIdentity(Matrix2D& m);
void LoadTranslation(Matrix2D& m, const Vector2D& v);
void LoadTranslation(Matrix2D& m, const Point2D& v);
void LoadRotation(Matrix2D& m, double angle);
void LoadScale(Matrix2D& m, double s);
void LoadOrthogonal(Matrix2D& m, double s, double angle, const Vector2D& v);
void LoadRigid(Matrix2D& m, double angle, const Vector2D& v);
void LoadRigid(Matrix2D& m, double angle, const Point2D& v);
// Point reflection through p.
void LoadReflection(Matrix2D& m, const Point2D& p);
// Reflection across the line through p1 and p2.
void LoadReflection(Matrix2D& m, const Point2D& p1, const Point2D& p2);
void LoadRotoScaleTransformation(Matrix2D& m, const Vector2D& u, const Vector2D& v);
// dst may be src. A singular matrix gives infinite or undefined values.
void LoadInverse(Matrix2D& dst, const Matrix2D& src);

// The affine map of s0, s1, s2 onto t0, t1, t2, solved in single precision.
Matrix2D ComputeAffineTransformMatrix(const Point2D& s0, const Point2D& s1, const Point2D& s2, const Point2D& t0,
                                      const Point2D& t1, const Point2D& t2);

// Two text lines "a b tx" and "c d ty". Load returns true only when all six numbers
// were read (values read before a failure are stored). Save returns false when the
// file cannot be opened or fully written.
bool LoadMatrixFromFile(const std::string& path, Matrix2D& m);
bool SaveMatrixOnFile(const std::string& path, const Matrix2D& m);
