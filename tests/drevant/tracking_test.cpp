// Locked-mode tracking as the video engine drives it: one engine per frame, the
// previous frame's detection data handed in, over frames made from a real photo
// that moves and scales a little each frame, with one blank frame after which
// the face returns at another place.
#include "DrevantTestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

using namespace drevanttest;

namespace {

struct Frame {
    cv::Mat rgb;
    double scale, dx, dy;
    bool blank;
};

std::vector<Frame> MakeFrames(const cv::Mat& photo)
{
    std::vector<Frame> frames;
    for (int i = 0; i < 30; ++i) {
        Frame f;
        f.scale = 0.85 + 0.004 * i;
        // After the blank frame the face comes back elsewhere (the subject left and returned).
        f.dx = (i < 14 ? 60 : -90) + 3.0 * i;
        f.dy = 10 - 1.0 * i;
        f.blank = i == 14;
        f.rgb = cv::Mat(480, 640, CV_8UC3, cv::Scalar(120, 120, 120));
        if (!f.blank) {
            const cv::Mat warp = (cv::Mat_<double>(2, 3) << f.scale, 0, f.dx, 0, f.scale, f.dy);
            cv::warpAffine(photo, f.rgb, warp, f.rgb.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        }
        frames.push_back(f);
    }
    return frames;
}

}  // namespace

TEST(DrevantTracking, LockedModeKeepsTheFaceAndFindsItAgain)
{
    UseDataFile(ModelFile());
    const cv::Mat photo = PhotoRgb(kAstronaut);
    // The eyes on the photo itself, as reference.
    cv::Point2f left, right;
    {
        Handle h = NewHandle();
        ASSERT_GT(LoadRgb(h.get(), photo), 0);
        ASSERT_EQ(qx_drevant_get_face_count(h.get()), 1);
        qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
        qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER, &left.x, &left.y);
        qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER, &right.x,
                                             &right.y);
    }
    std::vector<unsigned char> data;  // the detection data carried from frame to frame
    int seen = 0;
    for (const Frame& f : MakeFrames(photo)) {
        Handle h = NewHandle();
        if (!data.empty()) qx_drevant_set_face_detection_data(h.get(), data.data(), data.size());
        ASSERT_EQ(qx_drevant_get_last_error(h.get()), 0);
        ASSERT_GT(LoadRgb(h.get(), f.rgb), 0);
        const int faces = qx_drevant_get_face_count(h.get());
        ASSERT_EQ(qx_drevant_get_last_error(h.get()), 0) << qx_drevant_get_last_error_details(h.get());
        size_t size = 0;
        const unsigned char* next = qx_drevant_get_face_detection_data(h.get(), &size);
        data.assign(next, next + size);
        if (f.blank) {
            EXPECT_EQ(faces, 0);
            continue;
        }
        ++seen;
        ASSERT_EQ(faces, 1) << "frame at scale " << f.scale;
        qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
        cv::Point2f l, r;
        qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER, &l.x, &l.y);
        qx_drevant_face_get_feature_location(h.get(), face, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER, &r.x, &r.y);
        const cv::Point2f wantL(float(f.scale * left.x + f.dx), float(f.scale * left.y + f.dy));
        const cv::Point2f wantR(float(f.scale * right.x + f.dx), float(f.scale * right.y + f.dy));
        EXPECT_LT(cv::norm(l - wantL), 6.0) << "left eye at scale " << f.scale;
        EXPECT_LT(cv::norm(r - wantR), 6.0) << "right eye at scale " << f.scale;
    }
    EXPECT_EQ(seen, 29);
}
