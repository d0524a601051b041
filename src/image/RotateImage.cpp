/*
 * Turns an image by an angle and can cut the result down to its fully covered upright part.
 * turnedCanvas sizes the canvas, and PadImageBuffer centres and pads the source on it.
 * cvGetQuadrangleSubPix then resamples it turned about the canvas centre, and cropSize gives the
 * size of the centred crop. RotateImaginaryImage returns only the resulting rectangles, and
 * GetCroppedImagePrecursor maps a crop back to the canvas region it is cut from.
 */
#include "image/RotateImage.h"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include "image/IplImageUtil.h"
#include "image/PadImageBuffer.h"
#include "image/RotatePoint.h"
#include "core/MathConstants.h"

using Quelix::IplImagePtr;
using Quelix::TruncToInt;
using Quelix::WholeImage;

namespace {

// Rounds up to the next multiple of 4, negatives included: 5 gives 8, 8 stays 8, and -3 gives 0.
int roundUpToFour(int v) { return v % 4 == 0 ? v : v + (4 - ((v % 4) + 4) % 4); }

// Canvas of the turned picture: just large enough with fit (raised to a
// multiple of 4 when asked), else 4 x trunc(half the diagonal) square.
CvSize turnedCanvas(int W, int H, double angle, bool fit, bool multipleOfFour)
{
    if (!fit) {
        // Example: 100 x 50 has a diagonal of 111.8, half of it 55.9, truncated to 55, giving a
        // 220 x 220 canvas.
        int side = 4 * TruncToInt(std::sqrt(double(W) * W + double(H) * H) * 0.5);
        return cvSize(side, side);
    }
    double a = std::fabs(angle);
    // Example: 100 x 50 at pi/6 gives 0.5*50 + 0.866*100 + 0.5 = 112.1, so w = 112, and h = 93,
    // which is raised to 96 when multipleOfFour is set.
    int w = TruncToInt(std::sin(a) * H + std::cos(angle) * W + 0.5);
    int h = TruncToInt(std::cos(angle) * H + std::sin(a) * W + 0.5);
    if (multipleOfFour) {
        w = roundUpToFour(w);
        h = roundUpToFour(h);
    }
    return cvSize(w, h);
}

// The centred upright rectangle whose turn by the angle spans W x H.
void cropSize(int W, int H, double angle, int* Wc, int* Hc)
{
    // s is sin|angle|, and d works out to cos(2*angle)/cos(angle). A 100 x 50 source gives 96 x 41
    // at 0.1 rad, but a negative Hc at pi/6, which the callers reject.
    double s = std::cos(Quelix::kPi / 2 - std::fabs(angle));
    double c = std::cos(angle);
    double d = c - s * s / c;
    *Hc = TruncToInt((H - (s / c) * W) / d + 0.5);
    *Wc = TruncToInt((W - (s / c) * H) / d + 0.5);
}

}  // namespace

IplImage* RotateImage(const IplImage* source, double angle, CvScalar fill, bool crop, CvRect* placed, CvRect* box,
                      int padMode, bool fit, int* error)
{
    const int W = source->width, H = source->height;
    CvSize canvasSize = turnedCanvas(W, H, angle, fit, true);

    CvRect P;
    IplImagePtr canvas(PadImageBuffer(source, canvasSize, nullptr, &P, padMode, fill));
    IplImagePtr picture;
    if (angle != 0) {
        picture.reset(cvCreateImage(canvasSize, source->depth, source->nChannels));
        // Each output pixel, measured from the canvas centre, reads the padded canvas at that
        // offset turned by the angle, added to the canvas centre; both images have the canvas
        // size.
        float m[6] = {float(std::cos(angle)), float(-std::sin(angle)), float(canvasSize.width * 0.5),
                      float(std::sin(angle)), float(std::cos(angle)),  float(canvasSize.height * 0.5)};
        CvMat matrix = cvMat(2, 3, CV_32F, m);
        cvGetQuadrangleSubPix(canvas.get(), picture.get(), &matrix);
    } else {
        picture.reset(cvCloneImage(canvas.get()));
    }
    canvas.reset();
    if (placed != nullptr) *placed = P;

    if (crop) {
        int Wc, Hc;
        cropSize(W, H, angle, &Wc, &Hc);
        // An empty crop is as unusable as a negative one.
        if (Wc < 1 || Hc < 1) {
            if (error != nullptr) *error = -1;
            return nullptr;
        }
        // cx and cy centre the crop inside the source, and adding P moves it onto the canvas.
        int cx = TruncToInt((W - Wc) * 0.5), cy = TruncToInt((H - Hc) * 0.5);
        cv::Rect region(P.x + cx, P.y + cy, Wc, Hc);
        IplImagePtr cropped(cvCreateImage(cvSize(Wc, Hc), source->depth, source->nChannels));
        cv::Mat out = WholeImage(cropped.get());
        WholeImage(picture.get())(region).copyTo(out);
        picture = std::move(cropped);
        if (placed != nullptr) *placed = cvRect(cx, cy, Wc, Hc);
    }
    // box is computed from P, the source's place before turning, also when crop is set.
    if (box != nullptr) *box = RotateRectangle(P, cvPoint(canvasSize.width / 2, canvasSize.height / 2), nullptr, angle);
    return picture.release();
}

CvRect RotateImaginaryImage(const IplImage* source, double angle, bool crop, CvRect* placed, bool fit, int* error)
{
    if (error != nullptr) *error = 0;
    const int W = source->width, H = source->height;
    // Here the fit size is not raised to a multiple of four, and placed is computed from that
    // unrounded canvas.
    CvSize canvas = turnedCanvas(W, H, angle, fit, false);
    if (placed != nullptr) *placed = cvRect((canvas.width - W) / 2, (canvas.height - H) / 2, W, H);
    if (!crop) return cvRect(0, 0, canvas.width, canvas.height);

    int Wc, Hc;
    cropSize(W, H, angle, &Wc, &Hc);
    if (Wc < 1 || Hc < 1) {
        if (error != nullptr) *error = -1;
        return cvRect(0, 0, 0, 0);
    }
    if (placed != nullptr) *placed = cvRect(TruncToInt((W - Wc) * 0.5), TruncToInt((H - Hc) * 0.5), Wc, Hc);
    return cvRect(0, 0, Wc, Hc);
}

int GetCroppedImagePrecursor(CvSize canvas, double angle, const CvRect* crop, const CvRect* frame, CvRect* precursor)
{
    double s = std::cos(Quelix::kPi / 2 - std::fabs(angle));
    double c = std::cos(angle);
    int Wb = TruncToInt(crop->width * c + crop->height * s + 0.5);
    int Hb = TruncToInt(crop->height * c + crop->width * s + 0.5);

    CvPoint2D32f centre = cvPoint2D32f(crop->x + crop->width * 0.5, crop->y + crop->height * 0.5);
    CvPoint2D32f about = cvPoint2D32f(frame->width * 0.5, frame->height * 0.5);
    CvPoint2D32f q = RotatePoint(&centre, about, angle);

    // Wb / 2 is integer division, so with an odd width the extra pixel falls to the right of the
    // turned centre.
    int x = TruncToInt(double(q.x) + frame->x - Wb / 2);
    int y = TruncToInt(double(q.y) + frame->y - Hb / 2);
    *precursor = cvRect(x, y, Wb, Hb);
    // The bounds test runs in 64 bits. The precursor is already written, so a caller sees the
    // overhanging rectangle together with -1.
    if (x < 0 || y < 0 || (long long)x + Wb > canvas.width || (long long)y + Hb > canvas.height) return -1;
    return 0;
}
