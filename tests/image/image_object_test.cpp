/*
 * Exercises the Image object through ImagePtr, which owns each image and calls destroy() when it
 * leaves scope. Tests create images empty or shaped by recreate, then check geometry, row stride,
 * buffer reuse, the channel text in the IplImage header, cloning, owned annotations, the region of
 * interest, typed data access and imports from IplImage and cv::Mat. Most checks read the
 * underlying IplImage directly, so they pin the header fields as well as the getters. Each test
 * builds its own images and shares no state with the others.
 */
#include "image/Image.h"
#include "image/ImageGetData.h"

#include "core/Array.h"
#include "core/Point2D.h"
#include "image_test_util.h"

#include <opencv2/core/types_c.h>

#include <cstring>
#include <type_traits>

namespace {

// Counts its own destructions.
struct Counted : ICloneable {
    // Points at a counter owned by the test, so the test can count how many of these objects were
    // deleted.
    int* destroyed;
    explicit Counted(int* d) : destroyed(d) {}
    // destroy() deletes this object, so each destroy() call adds one to the counter through the
    // destructor below.
    void destroy() override { delete this; }
    ~Counted() override { ++*destroyed; }
    // A clone points at the same counter, so deletions of copies are counted together with the
    // source's.
    Counted* clone() const override { return new Counted(destroyed); }
};

TEST(ImageObject, CreatedEmptyAndReshapedByRecreate)
{
    ImagePtr image = NewImage();
    EXPECT_FALSE(image->isValid());
    EXPECT_EQ(nullptr, image->getIplImage());

    // recreate on an empty image allocates a buffer, and the format chosen here sets the IplImage
    // depth checked below.
    image->recreate(5, 3, Image::FORMAT_16S, 2);
    ASSERT_TRUE(image->isValid());
    EXPECT_EQ(5u, image->getWidth());
    EXPECT_EQ(3u, image->getHeight());
    EXPECT_EQ(Image::FORMAT_16S, image->getFormat());
    EXPECT_EQ(static_cast<unsigned>(IPL_DEPTH_16S), static_cast<unsigned>(image->getIplImage()->depth));
    EXPECT_EQ(2u, image->getChannelCount());
    EXPECT_EQ(20u, image->getStride());  // 5 * 2 * 2 = 20, already a multiple of 4

    image->release();
    EXPECT_FALSE(image->isValid());
    image->release();  // twice is harmless
}

TEST(ImageObject, StrideIsRowBytesRoundedUpToFour)
{
    // Each expected stride is width * channels * element bytes rounded up to a multiple of four: 5
    // * 3 * 1 = 15 -> 16, 5 * 1 = 5 -> 8, 3 * 2 = 6 -> 8, 7 * 4 = 28 stays, 2 * 3 * 8 = 48 stays,
    // 1 * 3 * 2 = 6 -> 8.
    struct Case {
        unsigned width;
        Image::Format format;
        unsigned channels;
        unsigned stride;
    } cases[] = {{5, Image::FORMAT_8U, 3, 16},  {5, Image::FORMAT_8U, 1, 8},   {3, Image::FORMAT_16U, 1, 8},
                 {7, Image::FORMAT_32F, 1, 28}, {2, Image::FORMAT_64F, 3, 48}, {1, Image::FORMAT_16S, 3, 8}};
    for (const Case& c : cases) {
        ImagePtr image = NewImage(c.width, 2, c.format, c.channels);
        EXPECT_EQ(c.stride, image->getStride()) << c.width << " x " << c.channels;
    }
}

TEST(ImageObject, RecreateKeepsAMatchingBufferAndReplacesAnyOther)
{
    ImagePtr image = NewImage(6, 4, Image::FORMAT_8U, 3);
    char* buffer = image->getIplImage()->imageData;
    // Fills all 4 rows with a marker, so a kept buffer can be told from a fresh one by content as
    // well as by address.
    std::memset(buffer, 77, image->getStride() * 4);
    // Marks the header's channel text; the check below shows that recreating with the same shape
    // keeps the header too.
    std::memcpy(image->getIplImage()->channelSeq, "BGR", 4);
    image->recreate(6, 4, Image::FORMAT_8U, 3);
    EXPECT_EQ(buffer, image->getIplImage()->imageData);
    EXPECT_EQ(77, image->getIplImage()->imageData[5]);
    EXPECT_STREQ("BGR", image->getIplImage()->channelSeq);  // a kept buffer keeps its text

    // A second identical recreate must also keep the buffer, so reuse does not depend on the
    // buffer having just been made.
    image->recreate(6, 4, Image::FORMAT_8U, 3);
    EXPECT_EQ(buffer, image->getIplImage()->imageData);

    // Any other shape gets a new buffer. The allocator may hand out the freed
    // address again, so the replacement shows in the header: the new geometry,
    // and the channel text a fresh header starts with instead of the marked one.
    for (int change = 0; change < 4; ++change) {
        ImagePtr other = NewImage(6, 4, Image::FORMAT_8U, 3);
        std::memcpy(other->getIplImage()->channelSeq, "XYZ", 4);
        // change selects the single property that differs from 6 x 4, 8U, 3 channels: 0 the width,
        // 1 the height, 2 the format, 3 the channel count.
        const unsigned width = change == 0 ? 7 : 6, height = change == 1 ? 5 : 4, channels = change == 3 ? 1 : 3;
        const Image::Format format = change == 2 ? Image::FORMAT_16U : Image::FORMAT_8U;
        other->recreate(width, height, format, channels);
        const IplImage* now = other->getIplImage();
        ASSERT_NE(nullptr, now) << change;
        EXPECT_EQ(int(width), now->width) << change;
        EXPECT_EQ(int(height), now->height) << change;
        EXPECT_EQ(format, other->getFormat()) << change;
        EXPECT_EQ(int(channels), now->nChannels) << change;
        // The XYZ mark must be gone, which shows the header was rebuilt even if the allocator
        // returned the same pixel address.
        EXPECT_STRNE("XYZ", now->channelSeq) << change;
    }
}

TEST(ImageObject, ThreeChannelBuffersAreMarkedRGB)
{
    ImagePtr colour = NewImage(4, 4, Image::FORMAT_8U, 3);
    // Three-channel buffers carry RGB as channel text, and a clone carries it too.
    EXPECT_STREQ("RGB", colour->getIplImage()->channelSeq);
    ImagePtr copy(colour->clone());
    EXPECT_STREQ("RGB", copy->getIplImage()->channelSeq);

    ImagePtr grey = NewImage(4, 4, Image::FORMAT_8U, 1);
    // For one channel the text must equal what cvCreateImage writes on its own, so 4 bytes are
    // compared with a fresh reference header.
    IplImage* reference = cvCreateImage(cvSize(4, 4), IPL_DEPTH_8U, 1);
    EXPECT_EQ(0, std::memcmp(reference->channelSeq, grey->getIplImage()->channelSeq, 4));
    cvReleaseImage(&reference);
}

TEST(ImageObject, ZeroSizedImageHoldsABufferWithoutPixels)
{
    // A 0 x 0 image still reports isValid, and cloning it must also give a valid image.
    ImagePtr image = NewImage(0, 0, Image::FORMAT_8U, 1);
    EXPECT_TRUE(image->isValid());
    EXPECT_EQ(0u, image->getWidth());
    EXPECT_EQ(0u, image->getHeight());
    ImagePtr copy(image->clone());
    EXPECT_TRUE(copy->isValid());
}

TEST(ImageObject, CloneCopiesEveryByteIntoAPlainImageWithoutRegion)
{
    cv::RNG rng(1);
    // A 5 wide, 7 high, three-channel 16-bit image with values over most of the signed range, so a
    // byte-level copy error would show.
    ImagePtr source = FromMat(RandomMat(7, 5, CV_16SC3, rng, -30000, 30000));
    // Setting a region first shows that clone copies the whole buffer, stride * height bytes, and
    // leaves the copy without a region.
    source->setROI(1, 1, 2, 2);
    ImagePtr copy(source->clone());
    EXPECT_NE(source->getIplImage()->imageData, copy->getIplImage()->imageData);
    EXPECT_EQ(0, std::memcmp(source->getIplImage()->imageData, copy->getIplImage()->imageData,
                             source->getStride() * source->getHeight()));
    EXPECT_EQ(nullptr, copy->getIplImage()->roi);

    AnnotatedImage* annotated = AnnotatedImage::create();
    annotated->recreate(3, 2, Image::FORMAT_8U, 1);
    std::memset(annotated->getIplImage()->imageData, 9, annotated->getStride() * 2);
    Array<Point2D>* points = new Array<Point2D>();
    points->add(Point2D{1.0, 2.0});
    annotated->setAnnotation(AutoIObjectPtr<ICloneable>(points));
    // Cloning an AnnotatedImage gives a plain Image: the dynamic_cast yields null, yet the pixels,
    // all 9, are copied.
    Image* plain = annotated->clone();
    EXPECT_EQ(nullptr, dynamic_cast<AnnotatedImage*>(plain));
    EXPECT_EQ(9, plain->getIplImage()->imageData[0]);
    // Both are released through destroy() by hand because neither is held by an ImagePtr.
    plain->destroy();
    annotated->destroy();
}

TEST(ImageObject, AnnotationIsOwnedAndReplacedOnce)
{
    int destroyed = 0;
    AnnotatedImage* image = AnnotatedImage::create();
    EXPECT_EQ(nullptr, image->getAnnotation());
    Counted* first = new Counted(&destroyed);
    // setAnnotation takes the pointer out of the handle, leaving it null, so the image becomes the
    // only owner.
    AutoIObjectPtr<ICloneable> handle(first);
    image->setAnnotation(handle);
    EXPECT_EQ(nullptr, handle.get());
    EXPECT_EQ(first, image->getAnnotation());

    image->setAnnotation(AutoIObjectPtr<ICloneable>(first));  // the one already held
    // Handing back the pointer already held must not delete it.
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(first, image->getAnnotation());

    image->setAnnotation(AutoIObjectPtr<ICloneable>(new Counted(&destroyed)));
    // Replacing it with a new annotation deletes the previous one exactly once.
    EXPECT_EQ(1, destroyed);
    image->recreate(2, 2, Image::FORMAT_8U, 1);  // pixels change, annotation stays
    EXPECT_NE(nullptr, image->getAnnotation());
    image->destroy();
    // Destroying the image deletes the annotation it still holds, bringing the count to 2.
    EXPECT_EQ(2, destroyed);
}

TEST(ImageObject, CopyingAnImageIsNotPossible)
{
    // Images can only be duplicated through clone(), since both copy forms are unavailable.
    EXPECT_FALSE(std::is_copy_constructible<Image>::value);
    EXPECT_FALSE(std::is_copy_assignable<Image>::value);
}

TEST(ImageObject, InsideAndInsideBorder)
{
    ImagePtr image = NewImage(6, 4, Image::FORMAT_8U, 1);
    // Valid coordinates run from 0 to width - 1 and height - 1, so for 6 x 4 the last pixel is (5,
    // 3).
    EXPECT_TRUE(image->inside(0, 0));
    EXPECT_TRUE(image->inside(5, 3));
    EXPECT_FALSE(image->inside(-1, 0));
    EXPECT_FALSE(image->inside(6, 0));
    EXPECT_FALSE(image->inside(0, 4));
    for (int y = -1; y <= 4; ++y)
        for (int x = -1; x <= 6; ++x) {
            // A border of 0 must agree with inside() at every point, including one step outside
            // each edge.
            EXPECT_EQ(image->inside(x, y), image->insideBorder(x, y, 0));
            EXPECT_FALSE(image->insideBorder(x, y, 2));  // half the height
        }
    // With border 1, (1, 1) lies one pixel in from the corner and passes, while (5, 1) sits on the
    // right edge and fails.
    EXPECT_TRUE(image->insideBorder(1, 1, 1));
    EXPECT_FALSE(image->insideBorder(5, 1, 1));
}

TEST(ImageObject, RegionOfInterestIsStoredAndReported)
{
    ImagePtr image = NewImage(10, 10, Image::FORMAT_8U, 3);
    int x = -1, y = -1, w = -1, h = -1;
    // With no region set, getROI reports the whole 10 x 10 image, overwriting the -1 placeholders.
    image->getROI(&x, &y, &w, &h);
    EXPECT_EQ(0, x);
    EXPECT_EQ(0, y);
    EXPECT_EQ(10, w);
    EXPECT_EQ(10, h);
    image->setROI(2, 3, 4, 5);
    image->getROI(&x, &y, &w, &h);
    EXPECT_EQ(2, x);
    EXPECT_EQ(3, y);
    EXPECT_EQ(4, w);
    EXPECT_EQ(5, h);
    // Setting a region creates an IplROI whose channel of interest is 0, which in IplImage terms
    // selects all channels.
    EXPECT_EQ(0, image->getIplImage()->roi->coi);
    EXPECT_EQ(10u, image->getWidth());  // the buffer's size, whatever the region
}

TEST(ImageObject, TypedAccessorsFollowTheStatedFormat)
{
    ImagePtr image = NewImage(3, 3, Image::FORMAT_8U, 1);
    IplImage* ipl = image->getIplImage();
    const IplImage* constIpl = ipl;
    const Image::Format f = image->getFormat();
    void* start = ipl->imageData;
    // The typed getters return the data start only when the requested type matches the format
    // passed in; float or 16S against 8U gives null.
    EXPECT_EQ(start, ImageGetData::getData<unsigned char>(f, ipl));
    EXPECT_EQ(start, ImageGetData::getData8U(f, constIpl));
    EXPECT_EQ(nullptr, ImageGetData::getData<float>(f, ipl));
    EXPECT_EQ(nullptr, ImageGetData::getData16S(f, constIpl));
    // Untyped access returns the start without looking at the format.
    EXPECT_EQ(start, ImageGetData::getData<void>(f, ipl));
    EXPECT_EQ(start, ImageGetData::getDataVoid(constIpl));
    // The stated format decides, not the image's own depth.
    EXPECT_EQ(start, ImageGetData::getData<double>(Image::FORMAT_64F, ipl));
    EXPECT_EQ(start, ImageGetData::getData32S(Image::FORMAT_32S, ipl));
    EXPECT_EQ(start, ImageGetData::getData16U(Image::FORMAT_16U, ipl));
    EXPECT_EQ(start, ImageGetData::getData32F(Image::FORMAT_32F, constIpl));
    image->setROI(1, 1, 1, 1);
    EXPECT_EQ(start, ImageGetData::getDataVoid(ipl));  // the region is not applied
}

TEST(ImageObject, ImportFromIplImageSwapsBGRAndCopiesOtherOrders)
{
    cv::RNG rng(2);
    // BGR must come out swapped to RGB, while RGB and an unrecognised order are copied unchanged.
    for (const char* order : {"BGR", "RGB", "XYZ"}) {
        IplImage* source = cvCreateImage(cvSize(5, 3), IPL_DEPTH_8U, 3);  // rows of 15 bytes, stride 16
        ASSERT_EQ(16, source->widthStep);
        std::memcpy(source->channelSeq, order, 4);
        cv::Mat view = cv::cvarrToMat(source);
        rng.fill(view, cv::RNG::UNIFORM, 0, 256);
        ImagePtr image = NewImage();
        // The import copies into the image's own buffer; the expected matrix is built separately
        // from the source view.
        image->create_from_iplImage(source);
        cv::Mat expected = view.clone();
        if (std::string(order) == "BGR") cv::cvtColor(view, expected, cv::COLOR_BGR2RGB);
        EXPECT_TRUE(SameMat(expected, AsMat(*image))) << order;
        EXPECT_STREQ("RGB", image->getIplImage()->channelSeq);  // a new three-channel buffer
        cvReleaseImage(&source);
    }

    // Wider elements are exchanged whole; strides that differ are honoured.
    IplImage* wide = cvCreateImage(cvSize(3, 2), IPL_DEPTH_16U, 3);
    std::memcpy(wide->channelSeq, "BGR", 4);
    cv::Mat view = cv::cvarrToMat(wide);
    rng.fill(view, cv::RNG::UNIFORM, 0, 65536);
    ImagePtr image = NewImage();
    // For 16-bit data the swap must move whole two-byte elements, not single bytes.
    image->create_from_iplImage(wide);
    cv::Mat expected;
    cv::cvtColor(view, expected, cv::COLOR_BGR2RGB);
    EXPECT_TRUE(SameMat(expected, AsMat(*image)));
    cvReleaseImage(&wide);

    IplImage* unaligned = cvCreateImageHeader(cvSize(3, 2), IPL_DEPTH_8U, 1);
    // Two rows of 3 pixels padded to 7 bytes each, while the image pads rows to 4, so the import
    // copies row by row: the second row's 4, 5, 6 land at offsets 4, 5, 6.
    unsigned char pixels[2 * 7] = {1, 2, 3, 0, 0, 0, 0, 4, 5, 6, 0, 0, 0, 0};
    cvSetData(unaligned, pixels, 7);
    image->create_from_iplImage(unaligned);
    EXPECT_EQ(4u, image->getStride());
    const unsigned char* out = reinterpret_cast<unsigned char*>(image->getIplImage()->imageData);
    EXPECT_EQ(3, out[2]);
    EXPECT_EQ(4, out[4]);
    EXPECT_EQ(6, out[6]);
    cvReleaseImageHeader(&unaligned);

    IplImage* before = image->getIplImage();
    // A null source leaves the image and its IplImage header as they were.
    image->create_from_iplImage(nullptr);
    EXPECT_EQ(before, image->getIplImage());
}

TEST(ImageObject, ImportFromMatHonoursOddWidthsAndViews)
{
    cv::RNG rng(3);
    cv::Mat whole = RandomMat(9, 11, CV_8UC1, rng);
    ImagePtr image = NewImage();
    // An 11-wide byte matrix has 11-byte rows while the image pads them to 12, so the copy must
    // follow each side's own step.
    image->create_from_Mat(whole);
    EXPECT_TRUE(SameMat(whole, AsMat(*image)));
    // Width 8 needs no padding, so this case covers the plain path.
    cv::Mat aligned = RandomMat(3, 8, CV_8UC1, rng);
    image->create_from_Mat(aligned);
    EXPECT_TRUE(SameMat(aligned, AsMat(*image)));
    // A submatrix view keeps the parent's 11-byte step but has only 5 columns, so each row must be
    // copied from its own start.
    cv::Mat view = whole(cv::Rect(2, 1, 5, 6));
    image->create_from_Mat(view);
    EXPECT_TRUE(SameMat(view, AsMat(*image)));
}

TEST(ImageObject, LoadAndSaveTouchNothing)
{
    ImagePtr image = NewImage(2, 2, Image::FORMAT_8U, 1);
    IplImage* before = image->getIplImage();
    // load returns false and keeps the existing header; save on an unwritable path only has to
    // return.
    EXPECT_FALSE(image->load("/usr/lib/python3/dist-packages/skimage/data/camera.png", true));
    EXPECT_EQ(before, image->getIplImage());
    image->save("/nonexistent/never_written.png");
}

}  // namespace
