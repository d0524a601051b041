// The picture object of the imaging engines: one OpenCV image (IplImage) or none.
//
// Every image operation of this library is a free function
//     Operation(destination, source, parameters...)
// that checks its arguments, reshapes the destination with recreate() where it
// produces a new picture, and runs the typed code of the one pixel format that
// matches (see ImageGetData.h). Operations always work on the whole buffer and
// ignore any OpenCV region of interest.
#pragma once

#include "core/IObject.h"

struct _IplImage;
typedef struct _IplImage IplImage;
namespace cv {
class Mat;
}

class Image : public ICloneable {
public:
    // Element type of an image; the codes are the OpenCV image depths.
    enum Format : unsigned int {
        FORMAT_8U = 8,
        FORMAT_16U = 16,
        FORMAT_16S = 0x80000010u,
        FORMAT_32S = 0x80000020u,
        FORMAT_32F = 32,
        FORMAT_64F = 64,
    };

    static Image* create();
    void destroy() override;
    ~Image() override;
    // A new Image (never a subclass) holding a copy of the whole buffer; a
    // three-channel copy is marked "RGB". An empty image clones to an empty one.
    Image* clone() const override;
    virtual unsigned int getWidth() const;
    virtual unsigned int getHeight() const;

    Image();
    // Images are duplicated only through clone() and the image operations.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    bool isValid() const { return image_ != nullptr; }
    void release();

    // Gives the image a buffer of that shape. A buffer that already has it is kept
    // with its content, channel-order text and region of interest; otherwise a new
    // uninitialised one is made (row alignment 4, marked "RGB" for three channels).
    void recreate(unsigned int width, unsigned int height, Format format, unsigned int channels);

    // The queries below report 0 (or nothing) on an empty image.
    Format getFormat() const;
    unsigned int getChannelCount() const;
    unsigned int getStride() const;
    IplImage* getIplImage() { return image_; }
    const IplImage* getIplImage() const { return image_; }

    bool inside(int x, int y) const;
    bool insideBorder(int x, int y, int border) const;
    void getROI(int* x, int* y, int* width, int* height) const;
    void setROI(int x, int y, int width, int height);

    // Copies an 8-bit single-channel matrix (row by row, honouring its step).
    void create_from_Mat(cv::Mat const& mat);
    // Copies an OpenCV image; a three-channel "BGR" source is stored as "RGB" with
    // its first and third samples exchanged. A null source changes nothing.
    void create_from_iplImage(IplImage const* source);

    // The image library reads and writes no files: load() returns false and leaves
    // the image unchanged, save() writes nothing.
    bool load(char const* path, bool flag);
    void save(char const* path) const;

private:
    IplImage* image_ = nullptr;
};

// An Image that also owns one annotation (in the face pipeline an Array<Point2D>
// of landmarks). clone() is Image's: it yields a plain Image without annotation.
class AnnotatedImage : public Image {
public:
    static AnnotatedImage* create();
    void destroy() override;
    ~AnnotatedImage() override;

    ICloneable* getAnnotation() const { return annotation_; }
    // Takes the object over; the previous annotation, unless it is the same object,
    // is destroyed.
    void setAnnotation(AutoIObjectPtr<ICloneable> annotation);

private:
    ICloneable* annotation_ = nullptr;
};
