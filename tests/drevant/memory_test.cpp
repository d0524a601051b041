// What the engine keeps of a large photo between calls, counted in bytes the
// program has allocated (not in resident memory, which the allocator and the
// machine's load blur): the engine's own copy, the face-attribute instance's
// copies while metrics are computed, and nothing of the face finder's.
#include "DrevantTestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

using namespace drevanttest;

namespace {

// Bytes allocated and not freed: the sanitizer's count under ASan (which
// replaces malloc), else the C library's (its arenas and its mapped blocks).
double AllocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return double(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks) + double(m.hblkhd);
#endif
}

}  // namespace

// A photo of 4100 x 4100 pixels (above the 2^24 pixels from which the face
// finder gives its copies back) with one face.
TEST(DrevantMemory, CopiesOfALargePhoto)
{
    UseDataFile("mobile");
    Handle h = NewHandle();
    // The thread's instances bound and warm on a small photo first.
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    ASSERT_GE(qx_drevant_get_face_count(h.get()), 1);
    qx_drevant_face_t* small = qx_drevant_get_face(h.get(), 0);
    qx_drevant_face_get_metric_score(h.get(), small, QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS);
    qx_drevant_face_destroy(h.get(), small);

    const double before = AllocatedBytes();
    cv::Mat big;
    cv::resize(PhotoRgb(kAstronaut), big, cv::Size(4100, 4100), 0, 0, cv::INTER_LINEAR);
    const double image = double(big.total() * big.elemSize());
    ASSERT_GT(LoadRgb(h.get(), big), 0);
    big.release();
    const double loaded = AllocatedBytes();
    ASSERT_GE(qx_drevant_get_face_count(h.get()), 1);
    const double searched = AllocatedBytes();
    qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
    ASSERT_NE(nullptr, face);
    EXPECT_GE(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS), 0.0);
    const double scored = AllocatedBytes();
    size_t size = 0;
    ASSERT_NE(nullptr, qx_drevant_face_get_image(h.get(), face, QX_DREVANT_IMAGE_FORMAT_JPEG, 0, &size));
    const double encoded = AllocatedBytes();
    std::printf("  image %.1f MB; held after loading %.1f, search %.1f, a metric %.1f, a JPEG of %.1f MB %.1f\n",
                image / 1e6, (loaded - before) / 1e6, (searched - before) / 1e6, (scored - before) / 1e6,
                double(size) / 1e6, (encoded - before) / 1e6);

    // One copy of the image in the engine (the small photo it replaced is gone).
    EXPECT_LT(loaded - before, 1.1 * image);
    // The search keeps the faces' records, not the finder's grey and colour
    // copies (4/3 of the image).
    EXPECT_LT(searched - loaded, 0.2 * image);
    // The face-attribute instance's colour and grey copies while it tests the face.
    EXPECT_LT(scored - loaded, 1.6 * image);
    // Given back for the encoding; what stays is the encoded image.
    EXPECT_LT(encoded - loaded, 0.2 * image + double(size));
    // The face keeps its scores: asking again needs no copy.
    EXPECT_GE(qx_drevant_face_get_metric_score(h.get(), face, QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS), 0.0);
    EXPECT_LT(AllocatedBytes() - loaded, 0.2 * image + double(size));
}
