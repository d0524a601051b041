// Turning points and rectangles by an arbitrary angle (radians). Image
// coordinates have x to the right and y downwards, so a positive angle turns
// points clockwise as displayed.
#pragma once

#include <opencv2/core/types_c.h>

// The point turned about the centre; the input is not changed.
CvPoint2D32f RotatePoint(const CvPoint2D32f* point, CvPoint2D32f centre, double angle);
CvPoint2D32f RotatePoint(const CvPoint* point, CvPoint2D32f centre, double angle);

// Bounding rectangle of the turned rectangle; the four turned corners go to
// corners when it is not null.
CvRect RotateRectangle(CvRect rectangle, CvPoint2D32f centre, CvPoint2D32f* corners, double angle);
CvRect RotateRectangle(CvRect rectangle, CvPoint centre, CvPoint2D32f* corners, double angle);

// Corner list (x, y), (x+w-1, y), (x+w-1, y+h-1), (x, y+h-1); nothing for a
// null rectangle.
void ConvertRectToRectRot(const CvRect* rectangle, CvPoint2D32f* corners);

// The rectangle's corners turned about the frame's centre, then moved by the
// frame's position.
void RotateCroppedImageRectangle(CvPoint2D32f* corners, const CvRect* rectangle, const CvRect* frame, double angle);

// Turns the four points about the centre, moves them by the offset's position
// and centres the rectangle (size kept) on their mean.
void RotateAndRegenerateRect(CvPoint2D32f* points, CvRect* rectangle, CvPoint2D32f centre, CvRect offset, double angle);
