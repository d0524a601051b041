// Helpers shared by the image tests: images seen as OpenCV matrices, random
// content, comparisons.
#pragma once

#include "image/Image.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>

// OpenCV runs on the calling thread only: a death test forked from a process with
// worker threads would see sanitizer warnings in the child's output.
inline const bool kOpenCVSingleThreaded = [] {
    cv::setNumThreads(0);
    return true;
}();

// Owns an Image through destroy().
struct ImageDeleter {
    void operator()(Image* image) const { image->destroy(); }
};
typedef std::unique_ptr<Image, ImageDeleter> ImagePtr;

inline ImagePtr NewImage() { return ImagePtr(Image::create()); }

inline ImagePtr NewImage(unsigned width, unsigned height, Image::Format format, unsigned channels)
{
    ImagePtr image(Image::create());
    image->recreate(width, height, format, channels);
    return image;
}

// A matrix header over the image's pixels (no copy).
inline cv::Mat AsMat(Image& image) { return cv::cvarrToMat(image.getIplImage()); }
inline cv::Mat AsMat(const Image& image) { return cv::cvarrToMat(image.getIplImage()); }

// An image holding a copy of the matrix (any depth but 8S, 1 to 4 channels).
inline ImagePtr FromMat(const cv::Mat& mat)
{
    static const Image::Format formats[] = {Image::FORMAT_8U,  Image::FORMAT_64F /*8S unused*/,
                                            Image::FORMAT_16U, Image::FORMAT_16S,
                                            Image::FORMAT_32S, Image::FORMAT_32F,
                                            Image::FORMAT_64F};
    ImagePtr image = NewImage(mat.cols, mat.rows, formats[mat.depth()], mat.channels());
    mat.copyTo(AsMat(*image));
    return image;
}

inline cv::Mat RandomMat(int rows, int cols, int type, cv::RNG& rng, double lo = 0, double hi = 256)
{
    cv::Mat m(rows, cols, type);
    rng.fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

// Number of elements that differ, and a readable report when any does.
inline ::testing::AssertionResult SameMat(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return ::testing::AssertionFailure()
               << "shape " << a.size() << " type " << a.type() << " vs " << b.size() << " type " << b.type();
    cv::Mat diff;
    cv::compare(a.reshape(1), b.reshape(1), diff, cv::CMP_NE);
    const int n = cv::countNonZero(diff);
    if (n == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " elements differ";
}

inline std::string SkimagePhoto(const std::string& name)
{
    return "/usr/lib/python3/dist-packages/skimage/data/" + name;
}
