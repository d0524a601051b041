// Small helpers for code that works on OpenCV's IplImage records.
#pragma once

#include <climits>
#include <cmath>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

namespace Quelix {

struct IplImageReleaser {
    void operator()(IplImage* image) const
    {
        if (image != nullptr) cvReleaseImage(&image);
    }
};

// Owns an image until release() hands it to a caller.
using IplImagePtr = std::unique_ptr<IplImage, IplImageReleaser>;

// A header over the whole image, its region and channel of interest ignored;
// no pixel is copied.
inline cv::Mat WholeImage(const IplImage* image)
{
    IplImage header = *image;
    header.roi = nullptr;
    return cv::cvarrToMat(&header);
}

// Truncation toward zero into an int, saturating far outside its range.
inline int TruncToInt(double value)
{
    if (std::isnan(value)) return 0;
    if (value <= double(INT_MIN)) return INT_MIN;
    if (value >= double(INT_MAX)) return INT_MAX;
    return int(value);
}

}  // namespace Quelix
