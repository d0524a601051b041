// Camera model, resolution lists and the camera properties of an external camera.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "FakeDrevant.h"
#include "qx_video.h"
#include "video/EngineThreads.h"
#include "video/ExternalCameraConfiguration.h"
#include "video/VideoException.h"

using namespace Quelix::VideoApi;

namespace {

// Returns the VideoException code, or 0 when the call returns normally.
int CodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const VideoException& e) {
        return e.code;
    }
    return 0;
}

// Calls the chosen const list accessor of the model and returns a copy, so EXPECT_EQ compares
// values.
ResolutionList Pairs(const CameraModel& m, const ResolutionList& (CameraModel::*list)() const) { return (m.*list)(); }

}  // namespace

TEST(VideoCameraModel, ResolutionListsAreSortedWithoutRepeatsAndFollowTheCapture)
{
    ExternalCameraConfiguration config;
    config.AddResolution(1280, 720);
    config.AddResolution(640, 480);
    config.AddResolution(640, 480);
    config.AddResolution(320, 240);
    // The configuration keeps the repeated 640x480; the model built from it sorts ascending and
    // drops the repeat, leaving 3 entries.
    EXPECT_EQ(config.Resolutions().size(), 4u);  // kept as added
    auto model = config.CreateExternalCameraModel();
    const ResolutionList all = {{320, 240}, {640, 480}, {1280, 720}};
    EXPECT_EQ(Pairs(*model, &CameraModel::CaptureResolutions), all);
    EXPECT_EQ(Pairs(*model, &CameraModel::AllPreviewResolutions), all);
    // With capture index 0 (320x240), the current preview list is just that size.
    EXPECT_EQ(Pairs(*model, &CameraModel::CurrentPreviewResolutions), (ResolutionList{{320, 240}}));
    // Made from resolutions: capture candidates are off.
    EXPECT_FALSE(model->GetGenerateCaptureCandidate());
    EXPECT_EQ(model->GetCameraType(), 5);
    EXPECT_EQ(model->GetName(), "ExternalCamera");

    // Capture 640x480 gives previews 320x240 and 640x480, while capture 1280x720 gives only
    // itself; the preview index goes back to 0 after each change.
    model->SetCaptureResolutionIndex(1);
    EXPECT_EQ(Pairs(*model, &CameraModel::CurrentPreviewResolutions), (ResolutionList{{320, 240}, {640, 480}}));
    EXPECT_EQ(model->PreviewIndex(), 0);
    model->SetCaptureResolutionIndex(2);
    EXPECT_EQ(Pairs(*model, &CameraModel::CurrentPreviewResolutions), (ResolutionList{{1280, 720}}));
    EXPECT_EQ(model->PreviewIndex(), 0);
    // Index 3 is past the 3 entries and -1 is negative: both give 111, and the capture index stays
    // 2.
    EXPECT_EQ(CodeOf([&] { model->SetCaptureResolutionIndex(3); }), 111);
    EXPECT_EQ(CodeOf([&] { model->SetPreviewResolutionIndex(-1); }), 111);
    EXPECT_EQ(model->CaptureIndex(), 2);
}

TEST(VideoCameraModel, ConfigurationsWithoutResolutions)
{
    ExternalCameraConfiguration config;
    // A configuration without resolutions is refused with 131 unless it is synchronous, and the
    // setting is read again at each create.
    EXPECT_EQ(CodeOf([&] { config.CreateExternalCameraModel(); }), 131);
    config.SetSynchronous(true);
    auto model = config.CreateExternalCameraModel();
    EXPECT_TRUE(model->Synchronous());
    // A synchronous model without resolutions generates capture candidates and has an empty
    // capture list.
    EXPECT_TRUE(model->GetGenerateCaptureCandidate());
    EXPECT_TRUE(model->CaptureResolutions().empty());
    config.SetSynchronous(false);
    EXPECT_EQ(CodeOf([&] { config.CreateExternalCameraModel(); }), 131);
}

TEST(VideoCameraModel, SynchronousTimestamps)
{
    ExternalCameraModel m("ExternalCamera", true);
    EXPECT_EQ(m.Timestamp(), 0);
    m.SetTimestamp(0);
    // Timestamps must strictly increase: a repeated 0, a -1, and 0.25 after 0.5 each give 141,
    // while NaN gives 116; none of them change the stored 0.5.
    EXPECT_EQ(CodeOf([&] { m.SetTimestamp(0); }), 141);
    EXPECT_EQ(CodeOf([&] { m.SetTimestamp(-1); }), 141);
    m.SetTimestamp(0.5);
    EXPECT_EQ(CodeOf([&] { m.SetTimestamp(0.25); }), 141);
    EXPECT_EQ(CodeOf([&] { m.SetTimestamp(std::numeric_limits<double>::quiet_NaN()); }), 116);
    EXPECT_EQ(m.Timestamp(), 0.5);
    // After ResetTimestamp, 0 is accepted again.
    m.ResetTimestamp();
    m.SetTimestamp(0);
    EXPECT_EQ(m.Timestamp(), 0);
}

// The properties through the interface, on a camera of 1280x720, 640x480 and
// 320x240.
class VideoCameraProperties : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        video = qx_video_create();
        config = qx_video_create_external_camera_config(video);
        // The repeated 640x480 goes through the C interface as well, so the camera has 3 sizes.
        for (auto r : {std::make_pair(1280u, 720u), std::make_pair(640u, 480u), std::make_pair(640u, 480u),
                       std::make_pair(320u, 240u)})
            qx_video_external_camera_config_add_resolution(video, config, r.first, r.second);
        camera = qx_video_create_external_camera_from_config(video, config);
        ASSERT_NE(camera, nullptr);
    }
    void TearDown() override
    {
        qx_video_destroy(video);
        // The wait is bounded at 20 s.
        WaitForDeferredReleases(std::chrono::seconds(20));
    }
    std::vector<int> Values(qx_video_camera_property_t p)
    {
        // Preset to a value no list has: a null result that leaves the count untouched is reported
        // as {-1}, which tells a refusal apart from an empty list.
        uint64_t count = 12345;
        const int32_t* v = qx_video_camera_get_property_values(video, camera, p, &count);
        if (!v && count == 12345) return {-1};
        return std::vector<int>(v, v + count);
    }
    qx_video_t* video = nullptr;
    qx_video_external_camera_config_t* config = nullptr;
    qx_video_camera_t* camera = nullptr;
};

TEST_F(VideoCameraProperties, WhatAnExternalCameraAnswers)
{
    EXPECT_EQ(Values(QX_VIDEO_CAMERA_PROPERTY_CAPTURE_WIDTH), (std::vector<int>{320, 640, 1280}));
    EXPECT_EQ(Values(QX_VIDEO_CAMERA_PROPERTY_CAPTURE_HEIGHT), (std::vector<int>{240, 480, 720}));
    EXPECT_EQ(Values(QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH), (std::vector<int>{320}));
    EXPECT_EQ(Values(QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_WIDTH), (std::vector<int>{320, 640, 1280}));
    EXPECT_EQ(Values(QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE), (std::vector<int>{0, 90, 180, 270}));
    EXPECT_EQ(Values(QX_VIDEO_CAMERA_PROPERTY_GENERATE_CAPTURE_CANDIDATES), (std::vector<int>{0, 0}));
    EXPECT_STREQ(qx_video_camera_get_name(video, camera), "ExternalCamera");
    EXPECT_EQ(qx_video_camera_get_type(video, camera), QX_VIDEO_CAMERA_TYPE_EXTERNAL);
    EXPECT_EQ(qx_video_camera_get_status(video, camera), QX_VIDEO_DEVICE_STATUS_OPEN);
    // An external camera is already open, and open and close both return 0.
    EXPECT_EQ(qx_video_camera_open(video, camera), 0);
    EXPECT_EQ(qx_video_camera_close(video, camera), 0);

    // Everything else answers 410; a property outside 0..21 110; a negative index 111.
    for (qx_video_camera_property_t p :
         {QX_VIDEO_CAMERA_PROPERTY_EXPOSURE, QX_VIDEO_CAMERA_PROPERTY_FOCUS, QX_VIDEO_CAMERA_PROPERTY_ZOOM,
          QX_VIDEO_CAMERA_PROPERTY_AUTO_EXPOSURE, QX_VIDEO_CAMERA_PROPERTY_LIGHT, QX_VIDEO_CAMERA_PROPERTY_FLASH,
          QX_VIDEO_CAMERA_PROPERTY_WHITE_BALANCE, QX_VIDEO_CAMERA_PROPERTY_COLOR_TEMPERATURE,
          QX_VIDEO_CAMERA_PROPERTY_AUTO_COLOR_TEMPERATURE}) {
        // Each unsupported property answers 410 every way: the get index returns -1 with last
        // error 410, the values read as a refusal, and the set returns 410.
        EXPECT_EQ(qx_video_camera_get_property_index(video, camera, p), -1) << p;
        EXPECT_EQ(qx_video_get_last_error(video), 410) << p;
        EXPECT_EQ(Values(p), std::vector<int>{-1}) << p;
        EXPECT_EQ(qx_video_camera_set_property_index(video, camera, p, 0), 410) << p;
    }
    // These two properties can be read but not set.
    EXPECT_EQ(qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_ALL_PREVIEW_WIDTH, 0), 410);
    EXPECT_EQ(
        qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_GENERATE_CAPTURE_CANDIDATES, 1),
        410);
    // Property 22 is past the range, so the get index returns -1 and the last error is 110.
    EXPECT_EQ(qx_video_camera_get_property_index(video, camera, static_cast<qx_video_camera_property_t>(22)), -1);
    EXPECT_EQ(qx_video_get_last_error(video), 110);
    // With the out-of-range property 30, index -1 gives 111 but index 0 gives 110, so the index is
    // checked before the property.
    EXPECT_EQ(qx_video_camera_set_property_index(video, camera, static_cast<qx_video_camera_property_t>(30), -1), 111);
    EXPECT_EQ(qx_video_camera_set_property_index(video, camera, static_cast<qx_video_camera_property_t>(30), 0), 110);

    // Selections: capture 2 (16:9) moves the preview to 1280x720; rotation 90.
    EXPECT_EQ(qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_CAPTURE_WIDTH, 2), 0);
    EXPECT_EQ(Values(QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH), (std::vector<int>{1280}));
    // The height index follows the width index, which was set to 2.
    EXPECT_EQ(qx_video_camera_get_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_CAPTURE_HEIGHT), 2);
    // After capture 2 the preview list has 1 entry, so preview index 1 gives 111.
    EXPECT_EQ(qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH, 1), 111);
    EXPECT_EQ(qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE, 1), 0);
    EXPECT_EQ(qx_video_camera_get_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE), 1);
    // Rotation has 4 values (indexes 0..3), so 4 gives 111 and the index stays 1.
    EXPECT_EQ(qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE, 4), 111);
    EXPECT_EQ(qx_video_camera_get_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE), 1);
}

TEST_F(VideoCameraProperties, ConfigurationsCameraListAndFeedbackOfAProfile)
{
    // Two cameras from one configuration; destroying it leaves both.
    qx_video_camera_t* second = qx_video_create_external_camera_from_config(video, config);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, camera);
    qx_video_external_camera_config_destroy(video, config);
    EXPECT_EQ(qx_video_get_last_error(video), 0);
    // A second destroy finds the configuration unknown and sets 130, yet the camera made from it
    // still answers with type 5.
    qx_video_external_camera_config_destroy(video, config);
    EXPECT_EQ(qx_video_get_last_error(video), 130);
    EXPECT_EQ(qx_video_camera_get_type(video, second), 5);
    // The preset 9 shows that the call writes 0: external cameras do not appear in the camera
    // list, and this is not an error.
    uint64_t count = 9;
    EXPECT_EQ(qx_video_get_camera_list(video, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qx_video_get_last_error(video), 0);

    // A configuration of another engine is not known here.
    qx_video_t* other = qx_video_create();
    qx_video_external_camera_config_t* foreign = qx_video_create_external_camera_config(other);
    // The configuration belongs to the other engine, so this engine gives nullptr and 130.
    EXPECT_EQ(qx_video_create_external_camera_from_config(video, foreign), nullptr);
    EXPECT_EQ(qx_video_get_last_error(video), 130);
    qx_video_destroy(other);

    const struct {
        std::vector<int> metrics;
        std::vector<int> feedback;
    } cases[] = {
        {{4, 10}, {0, 1, 2, 4, 5, 6, 7}},
        {{14, 16}, {0, 1, 2, 4, 5, 13, 14}},
        {{62}, {0, 1, 2, 4, 5}},
        {{}, {0, 1, 2, 4, 5}},
        {{6, 5, 39, 49}, {0, 1, 2, 4, 5, 9, 10, 11, 12, 22, 23, 37, 38}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs its own text because the fake looks profiles up by text.
        const std::string text = "profile" + std::to_string(n++);
        fake::SetProfile(text, fake::Profile{c.metrics, {}});
        const qx_video_autocapture_feedback_t* f = qx_video_get_autocapture_feedback_from_profile(
            video, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &count);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::vector<int>(f, f + count), c.feedback) << text;
    }
    EXPECT_EQ(fake::LiveEngines(), 0);  // the temporary engines are gone
}
