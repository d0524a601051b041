// An engine with one external camera of 64 x 48, the recorder listening, an
// autocapture profile read and the scripted face-quality engine reset.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "FakeDrevant.h"
#include "VideoTestSupport.h"
#include "qx_video.h"
#include "video/EngineThreads.h"
#include "video/Video.h"

// Each test builds at most one engine with Make. TearDown destroys it, then checks that nothing it
// created survives: no registered cameras, fake engines, faces or persisting profiles, and no
// extra threads.
class VideoEngineFixture : public ::testing::Test {
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 48;

    void SetUp() override
    {
        fake::Reset();
        // The fake looks profiles up by their exact text, so the "P" that Make reads with length 1
        // finds this one.
        fake::SetProfile("P", fake::Profile{{4}, {}});
        fake::Scene face;  // one compliant face
        fake::SetScene(1, face);
        fake::Scene none;
        none.faces = 0;
        fake::SetScene(0, none);
        // Scene 1 keeps the default face and scene 0 has no faces. Scene 3 scripts status 2 for
        // metric 4, which makes the fake report that face as not compliant.
        fake::Scene far;
        far.face.statuses[4] = 2;
        fake::SetScene(3, far);
        // Counted after the fake is reset, so threads still alive from earlier tests are not
        // charged to this one.
        threads_before = videotest::ThreadCount();
    }

    void TearDown() override
    {
        // The gate is opened first, so a worker parked in the fake's face search can finish before
        // the engine is destroyed and the release wait runs.
        fake::OpenGate();
        if (video) qx_video_destroy(video);
        video = nullptr;
        ASSERT_TRUE(Quelix::VideoApi::WaitForDeferredReleases(videotest::kHangBound));
        EXPECT_EQ(Quelix::VideoApi::Video::RegisteredCameras(), 0u);
        EXPECT_EQ(fake::LiveEngines(), 0);
        EXPECT_EQ(fake::LiveFaces(), 0);
        EXPECT_EQ(fake::LivePersistingProfiles(), 0);
        EXPECT_EQ(videotest::ThreadCount(), threads_before);
    }

    // Engine, listener, camera, profile, mode; synchronous or not.
    void Make(bool synchronous, qx_video_autocapture_mode_t mode = QX_VIDEO_AUTOCAPTURE_MODE_ON)
    {
        video = qx_video_create();
        ASSERT_NE(video, nullptr);
        videotest::Listen(video, recorder);
        qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(video);
        ASSERT_EQ(qx_video_external_camera_config_add_resolution(video, config, kWidth, kHeight), 0);
        ASSERT_EQ(qx_video_external_camera_config_enable_synchronous_analysis(video, config, synchronous ? 2 : 0), 0);
        camera = qx_video_create_external_camera_from_config(video, config);
        ASSERT_NE(camera, nullptr);
        // The config is only needed to create the camera and is released right after.
        qx_video_external_camera_config_destroy(video, config);
        ASSERT_EQ(
            qx_video_camera_read_autocapture_profile(video, camera, reinterpret_cast<const unsigned char*>("P"), 1), 0);
        // With OFF, no autocapture mode is set at all.
        if (mode != QX_VIDEO_AUTOCAPTURE_MODE_OFF) {
            ASSERT_EQ(qx_video_camera_set_autocapture_mode(video, camera, mode), 0);
        }
    }

    int Push(uint8_t scene, double timestamp = -1)
    {
        // A negative timestamp, the default, sends the frame without setting one; a refused
        // timestamp is returned before any frame is analysed.
        if (timestamp >= 0) {
            const int code = qx_video_camera_set_timestamp(video, camera, timestamp);
            if (code != 0) return code;
        }
        // The scene id goes into the frame because the fake picks its script from the first byte
        // of the image it receives.
        const std::vector<uint8_t> f = videotest::Frame(kWidth, kHeight, 24, scene);
        return qx_video_camera_analyze_frame_raw(video, camera, f.data(), f.size(), QX_VIDEO_IMAGE_FORMAT_RAW_BGRA,
                                                 kWidth, kHeight);
    }

    std::shared_ptr<Quelix::VideoApi::Camera> Object() { return Quelix::VideoApi::Video::FindCamera(camera); }
    // The engine object behind the handle (the interface keeps it first in its record).
    Quelix::VideoApi::Video* FindEngine() { return Quelix::VideoApi::EngineOf(video); }

    qx_video_t* video = nullptr;
    qx_video_camera_t* camera = nullptr;
    videotest::Recorder recorder;
    int threads_before = 0;
};
