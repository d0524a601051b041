/*
 * Wraps at most one IplImage, which Image owns: it is released by release() and the destructor,
 * and replaced by recreate() when a different shape is asked for. Every query returns 0 or does
 * nothing while no image is held. The two importers first shape the buffer with recreate() and
 * then copy rows while honouring both strides. BGR three-channel sources are turned into RGB by
 * exchanging the outer samples. AnnotatedImage adds one owned annotation, destroyed with the image
 * or when replaced.
 */
#include "image/Image.h"

#include "image/ImageGetData.h"

#include <opencv2/core/core_c.h>
#include <opencv2/core/mat.hpp>

#include <cstring>

namespace {

// Copies four bytes so the terminator of the channel-order text is written too.
void MarkRGB(IplImage* image)
{
    if (image->nChannels == 3) std::memcpy(image->channelSeq, "RGB", 4);
}

// Element size in bytes of an OpenCV depth code (its low bits count the bits).
int ElementSize(int depth) { return (depth & 0xff) / 8; }

}  // namespace

Image* Image::create() { return new Image(); }

Image::Image() = default;

void Image::destroy() { delete this; }

Image::~Image() { release(); }

void Image::release()
{
    if (image_) cvReleaseImage(&image_);
    image_ = nullptr;
}

unsigned int Image::getWidth() const { return image_ ? static_cast<unsigned int>(image_->width) : 0u; }

unsigned int Image::getHeight() const { return image_ ? static_cast<unsigned int>(image_->height) : 0u; }

Image::Format Image::getFormat() const
{
    return image_ ? static_cast<Format>(static_cast<unsigned int>(image_->depth)) : static_cast<Format>(0u);
}

unsigned int Image::getChannelCount() const { return image_ ? static_cast<unsigned int>(image_->nChannels) : 0u; }

unsigned int Image::getStride() const { return image_ ? static_cast<unsigned int>(image_->widthStep) : 0u; }

void Image::recreate(unsigned int width, unsigned int height, Format format, unsigned int channels)
{
    // Matching width, height, depth and channels keep the buffer and its pixels, so callers may
    // not rely on fresh contents.
    if (image_ && image_->width == static_cast<int>(width) && image_->height == static_cast<int>(height) &&
        static_cast<unsigned int>(image_->depth) == static_cast<unsigned int>(format) &&
        image_->nChannels == static_cast<int>(channels))
        return;
    release();
    // OpenCV refuses negative sizes, unknown depths and exhausted memory with its
    // own exception; the image then stays empty.
    image_ = cvCreateImage(cvSize(static_cast<int>(width), static_cast<int>(height)), static_cast<int>(format),
                           static_cast<int>(channels));
    MarkRGB(image_);
}

Image* Image::clone() const
{
    Image* copy = Image::create();
    if (!image_) return copy;
    // If allocation or copying throws, the half-built copy is destroyed before the exception
    // travels on, so nothing is leaked.
    try {
        copy->recreate(getWidth(), getHeight(), getFormat(), getChannelCount());
        std::memcpy(copy->image_->imageData, image_->imageData,
                    static_cast<size_t>(image_->widthStep) * static_cast<size_t>(image_->height));
    } catch (...) {
        copy->destroy();
        throw;
    }
    return copy;
}

bool Image::inside(int x, int y) const { return image_ && x >= 0 && y >= 0 && x < image_->width && y < image_->height; }

bool Image::insideBorder(int x, int y, int border) const
{
    if (!image_) return false;
    // The border is widened to 64 bits so that width − border and height − border cannot overflow
    // for extreme borders.
    const long long b = border;
    return x >= b && y >= b && x < image_->width - b && y < image_->height - b;
}

void Image::getROI(int* x, int* y, int* width, int* height) const
{
    if (!image_) return;
    if (image_->roi) {
        *x = image_->roi->xOffset;
        *y = image_->roi->yOffset;
        *width = image_->roi->width;
        *height = image_->roi->height;
    } else {
        *x = 0;
        *y = 0;
        *width = image_->width;
        *height = image_->height;
    }
}

void Image::setROI(int x, int y, int width, int height)
{
    if (!image_) return;
    cvSetImageROI(image_, cvRect(x, y, width, height));
    // Channel of interest 0 selects all channels.
    cvSetImageCOI(image_, 0);
}

void Image::create_from_Mat(cv::Mat const& mat)
{
    recreate(static_cast<unsigned int>(mat.cols), static_cast<unsigned int>(mat.rows), FORMAT_8U, 1);
    if (mat.rows <= 0 || mat.cols <= 0) return;
    const size_t cols = static_cast<size_t>(mat.cols);
    const size_t sourceStep = mat.step[0];
    unsigned char* out = reinterpret_cast<unsigned char*>(image_->imageData);
    // A whole-block copy is only possible when neither side pads its rows. With the four-byte row
    // alignment, cols = 6 gives a widthStep of 8 and takes the row-by-row path.
    if (sourceStep == cols && static_cast<size_t>(image_->widthStep) == cols) {
        std::memcpy(out, mat.data, cols * static_cast<size_t>(mat.rows));
        return;
    }
    for (int r = 0; r < mat.rows; ++r)
        std::memcpy(out + static_cast<size_t>(r) * image_->widthStep, mat.data + r * sourceStep, cols);
}

void Image::create_from_iplImage(IplImage const* source)
{
    if (!source) return;
    // In-place import is only worth doing for the BGR-to-RGB exchange; any other self-import would
    // copy the buffer onto itself.
    if (source == image_) {
        // Importing an image into itself: only the channel order can change.
        if (source->nChannels != 3 || std::strncmp(source->channelSeq, "BGR", 3) != 0) return;
    }
    const int width = source->width;
    const int height = source->height;
    const int channels = source->nChannels;
    const int elementSize = ElementSize(source->depth);
    if (source != image_)
        recreate(static_cast<unsigned int>(width), static_cast<unsigned int>(height),
                 static_cast<Format>(static_cast<unsigned int>(source->depth)), static_cast<unsigned int>(channels));
    const char* in = source->imageData;
    char* out = image_->imageData;
    const size_t rowBytes = static_cast<size_t>(width) * channels * elementSize;
    if (channels == 3 && std::strncmp(source->channelSeq, "BGR", 3) == 0) {
        // Exchange the first and third element of every pixel, whatever its size.
        const size_t pixelBytes = static_cast<size_t>(3) * elementSize;
        // Holds one element of up to 8 bytes, the largest element size (64F).
        char sample[8];
        for (int y = 0; y < height; ++y) {
            const char* s = in + static_cast<size_t>(y) * source->widthStep;
            char* d = out + static_cast<size_t>(y) * image_->widthStep;
            for (int x = 0; x < width; ++x, s += pixelBytes, d += pixelBytes) {
                // Saving the first element before overwriting makes the exchange correct when
                // source and destination are the same buffer.
                std::memcpy(sample, s, elementSize);
                std::memmove(d + 1 * elementSize, s + 1 * elementSize, elementSize);
                std::memmove(d, s + 2 * elementSize, elementSize);
                std::memcpy(d + 2 * elementSize, sample, elementSize);
            }
        }
        std::memcpy(image_->channelSeq, "RGB", 4);
        return;
    }
    // Equal strides allow one copy including the row padding; otherwise only the
    // width·channels·elementSize bytes of each row are copied.
    if (source->widthStep == image_->widthStep) {
        std::memcpy(out, in, static_cast<size_t>(source->widthStep) * height);
        return;
    }
    for (int y = 0; y < height; ++y)
        std::memcpy(out + static_cast<size_t>(y) * image_->widthStep, in + static_cast<size_t>(y) * source->widthStep,
                    rowBytes);
}

bool Image::load(char const*, bool) { return false; }

void Image::save(char const*) const {}

AnnotatedImage* AnnotatedImage::create() { return new AnnotatedImage(); }

void AnnotatedImage::destroy() { delete this; }

AnnotatedImage::~AnnotatedImage()
{
    if (annotation_) annotation_->destroy();
    annotation_ = nullptr;
}

void AnnotatedImage::setAnnotation(AutoIObjectPtr<ICloneable> annotation)
{
    // Ownership is taken out of the smart pointer first. Setting the current object again
    // therefore neither destroys it nor leaves two owners.
    ICloneable* object = annotation.release();
    if (object == annotation_) return;
    ICloneable* old = annotation_;
    annotation_ = object;
    if (old) old->destroy();
}

namespace ImageGetData {

void* getDataVoid(IplImage* image) { return image ? image->imageData : nullptr; }

const void* getDataVoid(const IplImage* image) { return image ? image->imageData : nullptr; }

}  // namespace ImageGetData
