/*
 * Builds a padded copy of an image. PadImageBuffer makes a canvas of the requested size and fills
 * it with the fill colour or black. It copies the source in at the given offset, or centred, and
 * then pads the rest. The replicate mode extends the edges and enlarges corner blocks; the mirror
 * mode (centred only) overwrites every canvas pixel from the reflected source. The helpers work on
 * cv::Mat views over the IplImage buffers, so their writes land in the returned canvas.
 */
#include "image/PadImageBuffer.h"

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/IplImageUtil.h"

using Quelix::IplImagePtr;
using Quelix::WholeImage;

namespace {

// Mirror index of the mirror pad mode: k inside 0..n-1 stays, k < 0 gives
// -k-1, k >= n gives 2n-k-1.
int mirrorIndex(int k, int n)
{
    // Example with n = 4: k = -2 gives 1 and k = 5 gives 2; k = -5 gives 4, which is still outside
    // and is refused by the next line.
    int m = k < 0 ? -k - 1 : k >= n ? 2 * n - k - 1 : k;
    if (m < 0 || m >= n) CV_Error(cv::Error::StsOutOfRange, "PadImageBuffer: mirror margin wider than the source");
    return m;
}

// Every canvas pixel from the mirrored source, the source at margins
// (ceil((W-w)/2), ceil((H-h)/2)).
void mirrorFill(const cv::Mat& src, cv::Mat& canvas)
{
    const int w = src.cols, h = src.rows;
    // Adding 1 before halving rounds up: a canvas 11 wide around a source 4 wide gives L = 4.
    const int L = (canvas.cols - w + 1) / 2;
    const int T = (canvas.rows - h + 1) / 2;
    const size_t elem = src.elemSize();
    std::vector<int> columns(size_t(canvas.cols));
    for (int c = 0; c < canvas.cols; c++) columns[size_t(c)] = mirrorIndex(c - L, w);
    for (int r = 0; r < canvas.rows; r++) {
        const uchar* srow = src.ptr(mirrorIndex(r - T, h));
        uchar* drow = canvas.ptr(r);
        for (int c = 0; c < canvas.cols; c++)
            std::memcpy(drow + size_t(c) * elem, srow + size_t(columns[size_t(c)]) * elem, elem);
    }
}

// The replicate pad mode around the placed rectangle P = (x, y, w, h).
void replicateFill(cv::Mat& copy, cv::Mat& canvas, const cv::Rect& P)
{
    const int x = P.x, y = P.y, w = P.width, h = P.height;
    const int W = canvas.cols, H = canvas.rows;
    // Top and bottom margins get only the placed columns x .. x+w-1; the corner areas are left to
    // the loop below.
    for (int r = 0; r < y; r++) copy.row(0).copyTo(canvas(cv::Rect(x, r, w, 1)));
    for (int c = 0; c < x; c++) copy.col(0).copyTo(canvas(cv::Rect(c, y, 1, h)));
    for (int c = x + w - 1; c < W; c++) copy.col(w - 1).copyTo(canvas(cv::Rect(c, y, 1, h)));
    for (int r = y + h; r < H; r++) copy.row(h - 1).copyTo(canvas(cv::Rect(x, r, w, 1)));

    // Each corner area from a 2 x 2 block of the copy, flipped around both
    // axes in place and enlarged bilinearly.
    struct Corner {
        cv::Rect area;
        cv::Rect block;
    } corners[] = {
        {cv::Rect(0, 0, x, y), cv::Rect(0, 0, 2, 2)},
        {cv::Rect(x + w, 0, W - x - w, y), cv::Rect(w - 3, 2, 2, 2)},
        {cv::Rect(0, y + h, x, H - y - h), cv::Rect(0, h - 3, 2, 2)},
        {cv::Rect(x + w, y + h, W - x - w, H - y - h), cv::Rect(w - 3, h - 3, 2, 2)},
    };
    for (const Corner& k : corners) {
        // A margin of zero width or height, where the source touches a canvas side, has no corner
        // to fill.
        if (k.area.width <= 0 || k.area.height <= 0) continue;
        cv::Mat block = copy(k.block);
        cv::flip(block, block, -1);
        cv::Mat area = canvas(k.area);
        cv::resize(block, area, area.size(), 0, 0, cv::INTER_LINEAR);
    }
}

}  // namespace

IplImage* PadImageBuffer(const IplImage* source, CvSize canvasSize, const CvPoint* offset, CvRect* placed, int padMode,
                         CvScalar fill)
{
    const int w = source->width, h = source->height;
    int x, y;
    if (offset != nullptr) {
        // The bounds test runs in 64 bits so that a huge offset plus the width cannot wrap.
        if (offset->x < 0 || offset->y < 0 || (long long)offset->x + w > canvasSize.width ||
            (long long)offset->y + h > canvasSize.height)
            return nullptr;
        x = offset->x;
        y = offset->y;
    } else {
        // Centring truncates: a margin of 7 puts 3 pixels before the source and 4 after it.
        x = (canvasSize.width - w) / 2;
        y = (canvasSize.height - h) / 2;
    }

    IplImagePtr canvasImage(cvCreateImage(canvasSize, source->depth, source->nChannels));
    cv::Mat canvas = WholeImage(canvasImage.get());
    if (padMode == PAD_MODE_FILL)
        canvas.setTo(cv::Scalar(fill.val[0], fill.val[1], fill.val[2], fill.val[3]));
    else
        canvas.setTo(cv::Scalar::all(0));

    // A clone, because replicateFill flips blocks of it in place; the caller's source stays as it
    // was.
    cv::Mat copy = WholeImage(source).clone();
    const cv::Rect P(x, y, w, h);
    copy.copyTo(canvas(P));
    if (placed != nullptr) *placed = cvRect(x, y, w, h);

    // With an explicit offset the mirror mode is not applied, and the margins stay black.
    if (padMode == PAD_MODE_REPLICATE)
        replicateFill(copy, canvas, P);
    else if (padMode == PAD_MODE_MIRROR && offset == nullptr)
        mirrorFill(copy, canvas);
    return canvasImage.release();
}
