/*
 * Turns points and rectangles about a centre with the ordinary rotation matrix. A rectangle is
 * handled as its four inclusive corner points, which are turned one by one. The result is then
 * bounded by an integer rectangle, shifted by a frame position, or averaged to recentre a
 * rectangle of fixed size.
 */
#include "image/RotatePoint.h"

#include <algorithm>
#include <cmath>

#include "image/IplImageUtil.h"

using Quelix::TruncToInt;

namespace {

CvPoint2D32f turn(float dx, float dy, CvPoint2D32f centre, double angle)
{
    double s = std::sin(angle);
    double c = std::cos(angle);
    CvPoint2D32f out;
    // x' = cos*dx - sin*dy and y' = sin*dx + cos*dy, measured from the centre; with angle pi/2, dx
    // = 1 and dy = 0 become about (0, 1).
    out.x = float(c * dx - s * dy + centre.x);
    out.y = float(s * dx + c * dy + centre.y);
    return out;
}

}  // namespace

CvPoint2D32f RotatePoint(const CvPoint2D32f* point, CvPoint2D32f centre, double angle)
{
    // A zero angle returns the point exactly, with no float round trip through sin and cos.
    if (angle == 0) return *point;
    return turn(point->x - centre.x, point->y - centre.y, centre, angle);
}

CvPoint2D32f RotatePoint(const CvPoint* point, CvPoint2D32f centre, double angle)
{
    CvPoint2D32f p;
    p.x = float(point->x);
    p.y = float(point->y);
    return RotatePoint(&p, centre, angle);
}

void ConvertRectToRectRot(const CvRect* rectangle, CvPoint2D32f* corners)
{
    if (rectangle == nullptr || corners == nullptr) return;
    float left = float(rectangle->x);
    float top = float(rectangle->y);
    // Corners are inclusive pixels: x = 0 with width 10 gives right = 9.
    float right = float(rectangle->x + rectangle->width - 1);
    float bottom = float(rectangle->y + rectangle->height - 1);
    corners[0] = cvPoint2D32f(left, top);
    corners[1] = cvPoint2D32f(right, top);
    corners[2] = cvPoint2D32f(right, bottom);
    corners[3] = cvPoint2D32f(left, bottom);
}

CvRect RotateRectangle(CvRect rectangle, CvPoint2D32f centre, CvPoint2D32f* corners, double angle)
{
    CvPoint2D32f p[4];
    ConvertRectToRectRot(&rectangle, p);
    if (angle != 0)
        for (CvPoint2D32f& q : p) q = RotatePoint(&q, centre, angle);
    if (corners != nullptr) std::copy(p, p + 4, corners);
    double minX = p[0].x, maxX = p[0].x, minY = p[0].y, maxY = p[0].y;
    for (const CvPoint2D32f& q : p) {
        minX = std::min(minX, double(q.x));
        maxX = std::max(maxX, double(q.x));
        minY = std::min(minY, double(q.y));
        maxY = std::max(maxY, double(q.y));
    }
    // Rounding the extreme corners and adding 1 undoes the inclusive corners, so (0, 0, 10, 5)
    // unturned comes back as (0, 0, 10, 5).
    int x0 = TruncToInt(minX + 0.5), y0 = TruncToInt(minY + 0.5);
    int x1 = TruncToInt(maxX + 0.5), y1 = TruncToInt(maxY + 0.5);
    return cvRect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

CvRect RotateRectangle(CvRect rectangle, CvPoint centre, CvPoint2D32f* corners, double angle)
{
    return RotateRectangle(rectangle, cvPoint2D32f(centre.x, centre.y), corners, angle);
}

void RotateCroppedImageRectangle(CvPoint2D32f* corners, const CvRect* rectangle, const CvRect* frame, double angle)
{
    CvPoint2D32f centre = cvPoint2D32f(frame->width * 0.5, frame->height * 0.5);
    ConvertRectToRectRot(rectangle, corners);
    for (int i = 0; i < 4; i++) {
        corners[i] = RotatePoint(&corners[i], centre, angle);
        // The frame offset is added after turning, so the turn is about the frame's own centre.
        corners[i].x += float(frame->x);
        corners[i].y += float(frame->y);
    }
}

void RotateAndRegenerateRect(CvPoint2D32f* points, CvRect* rectangle, CvPoint2D32f centre, CvRect offset, double angle)
{
    float sumX = 0.0f, sumY = 0.0f;
    for (int i = 0; i < 4; i++) {
        points[i] = RotatePoint(&points[i], centre, angle);
        points[i].x += float(offset.x);
        points[i].y += float(offset.y);
        sumX += points[i].x;
        sumY += points[i].y;
    }
    float meanX = sumX / 4.0f;
    float meanY = sumY / 4.0f;
    float halfWidth = float(rectangle->width) * 0.5f;
    float halfHeight = float(rectangle->height) * 0.5f;
    // 0.5 is subtracted before truncation: a mean of 20 with width 10 gives 14.5, truncated to 14.
    rectangle->x = TruncToInt(meanX - halfWidth - 0.5f);
    rectangle->y = TruncToInt(meanY - halfHeight - 0.5f);
}
