/*
 * Tests points against rectangles and derives new rectangles from OpenCV rectangle records:
 * intersection with a position code, union, bounding box and dilation. Right and bottom edges are
 * computed in long long so that x + width cannot overflow int. The integer forms treat a rectangle
 * as half-open, while the float point test and both dilations work with inclusive last pixels.
 */
#include "image/InsideRect.h"

#include <algorithm>
#include <cmath>

#include "image/IplImageUtil.h"

using Quelix::TruncToInt;

bool InsideRect(const CvRect* r, const CvPoint* p, CvPoint* relative)
{
    // relative is written before the test, so it holds the offset even for a point outside the
    // rectangle.
    if (relative != nullptr) *relative = cvPoint(p->x - r->x, p->y - r->y);
    // Right and bottom edges are exclusive and widened to long long so x + width cannot overflow
    // int.
    long long right = (long long)r->x + r->width;
    long long bottom = (long long)r->y + r->height;
    return r->x <= p->x && p->x < right && r->y <= p->y && p->y < bottom;
}

bool InsideRect(const CvRect* r, const CvPoint2D32f* p, CvPoint2D32f* relative)
{
    if (relative != nullptr) *relative = cvPoint2D32f(p->x - float(r->x), p->y - float(r->y));
    // Here the edges are the last pixel, inclusive: for x = 10, width = 5 the point must lie in
    // [10, 14], so 14.5 is outside.
    double right = double(r->x) + r->width - 1;
    double bottom = double(r->y) + r->height - 1;
    return r->x <= p->x && p->x <= right && r->y <= p->y && p->y <= bottom;
}

bool IntersectCvRect(const CvRect* a, const CvRect* b, CvRect* intersection, int* code)
{
    // Both outputs are reset first, so a pair without overlap leaves code -1 and intersection (0,
    // 0, 0, 0).
    if (code != nullptr) *code = -1;
    if (intersection != nullptr) *intersection = cvRect(0, 0, 0, 0);
    long long aRight = (long long)a->x + a->width, aBottom = (long long)a->y + a->height;
    long long bRight = (long long)b->x + b->width, bBottom = (long long)b->y + b->height;
    // Strict comparisons: rectangles that only touch, one ending at 10 and the other starting at
    // 10, do not overlap.
    if (!(b->x < aRight && a->x < bRight && b->y < aBottom && a->y < bBottom)) return false;

    int x = std::max(a->x, b->x);
    int y = std::max(a->y, b->y);
    int width = int(std::min(aRight, bRight) - x);
    int height = int(std::min(aBottom, bBottom) - y);
    if (intersection != nullptr) *intersection = cvRect(x, y, width, height);

    // The code depends on which of the second rectangle's sides survived clipping. For a = (0, 0,
    // 10, 10) and b = (5, -3, 2, 6), the intersection is (5, 0, 2, 3). The width is kept and the
    // height is not, and b->y < a->y gives 2.
    bool widthKept = width == b->width;
    bool heightKept = height == b->height;
    int c;
    if (widthKept && heightKept)
        c = 0;
    else if (widthKept)
        c = b->y < a->y ? 2 : 6;
    else if (heightKept)
        c = b->x < a->x ? 8 : 4;
    else if (b->x <= a->x)
        c = b->y < a->y ? 1 : 7;
    else
        c = b->y < a->y ? 3 : 5;
    if (code != nullptr) *code = c;
    return true;
}

CvRect MergeRect(const CvRect* a, const CvRect* b)
{
    int x = std::min(a->x, b->x);
    int y = std::min(a->y, b->y);
    // Widened like the edges above; the result's width and height are narrowed back to int.
    long long right = std::max((long long)a->x + a->width, (long long)b->x + b->width);
    long long bottom = std::max((long long)a->y + a->height, (long long)b->y + b->height);
    return cvRect(x, y, int(right - x), int(bottom - y));
}

CvRect CircumscribeRect(const CvPoint2D32f* points, int count)
{
    // A null array is treated like a count below 1.
    if (points == nullptr || count < 1) return cvRect(0, 0, 0, 0);
    double minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (int i = 1; i < count; i++) {
        minX = std::min(minX, double(points[i].x));
        maxX = std::max(maxX, double(points[i].x));
        minY = std::min(minY, double(points[i].y));
        maxY = std::max(maxY, double(points[i].y));
    }
    // The origin rounds the minimum to nearest for non-negative values, and the size spans the
    // inclusive pixel range: x from 1.2 to 3.7 gives x = 1, width = trunc(2.5 + 1.5) = 4.
    return cvRect(TruncToInt(minX + 0.5), TruncToInt(minY + 0.5), TruncToInt(maxX - minX + 1.5),
                  TruncToInt(maxY - minY + 1.5));
}

CvRect DilateRectangle(const CvRect* r, CvSize image, double fl, double fr, double ft, double fb)
{
    // All factors 1 return the rectangle as it is, without clipping to the image.
    if (fl == 1.0 && fr == 1.0 && ft == 1.0 && fb == 1.0) return *r;
    float cx = float(r->x + r->width * 0.5);
    float cy = float(r->y + r->height * 0.5);
    int left = std::max(TruncToInt(cx - r->width * 0.5 * fl), 0);
    // Right and bottom are inclusive and rounded by + 0.5, while left and top are truncated. For r
    // = (10, 10, 20, 20) and fl = fr = 2: cx = 20, left = 0, right = 40, width 41 before clipping
    // to image.width - 1.
    int right = std::min(TruncToInt(cx + r->width * 0.5 * fr + 0.5), image.width - 1);
    int top = std::max(TruncToInt(cy - r->height * 0.5 * ft), 0);
    int bottom = std::min(TruncToInt(cy + r->height * 0.5 * fb + 0.5), image.height - 1);
    return cvRect(left, top, right - left + 1, bottom - top + 1);
}

CvRect DilateRectangle(const CvRect* r, const CvSize* image, int margin)
{
    // A zero margin returns the rectangle unclipped.
    if (margin == 0) return *r;
    long long left = (long long)r->x - margin;
    long long top = (long long)r->y - margin;
    long long right = (long long)r->x + r->width - 1 + margin;
    long long bottom = (long long)r->y + r->height - 1 + margin;
    if (image != nullptr) {
        left = std::max(left, 0LL);
        top = std::max(top, 0LL);
        right = std::min(right, (long long)image->width - 1);
        bottom = std::min(bottom, (long long)image->height - 1);
    }
    // When clipping leaves a negative width or height, the unchanged rectangle is returned; a
    // width of 0 passes.
    if (right - left < -1 || bottom - top < -1) return *r;
    return cvRect(int(left), int(top), int(right - left + 1), int(bottom - top + 1));
}
