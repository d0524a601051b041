// Turning OpenCV images by an arbitrary angle (radians; a positive angle turns
// the picture counter-clockwise as displayed).
#pragma once

#include <opencv2/core/types_c.h>

// The source turned on a canvas just large enough (fit) or of twice the
// half-diagonal (without fit), padded by the pad mode; with crop cut to the
// largest centred upright rectangle of turned content. placed receives the
// source's place on the canvas, or with crop the crop in the source's frame;
// box the turned source rectangle in canvas coordinates. Null with -1 through
// error when the crop comes out empty (error is written only on failure).
// The caller releases the image with cvReleaseImage.
IplImage* RotateImage(const IplImage* source, double angle, CvScalar fill, bool crop, CvRect* placed, CvRect* box,
                      int padMode, bool fit, int* error);

// The rectangle (0, 0, width, height) of the picture RotateImage would give,
// without touching pixels; placed as RotateImage. (0, 0, 0, 0) with error -1
// when the crop comes out empty; error is 0 otherwise.
CvRect RotateImaginaryImage(const IplImage* source, double angle, bool crop, CvRect* placed, bool fit, int* error);

// The rectangle of the canvas from which the turned crop is cut. 0, or -1
// when it leaves the canvas (the precursor is written in both cases).
int GetCroppedImagePrecursor(CvSize canvas, double angle, const CvRect* crop, const CvRect* frame, CvRect* precursor);
