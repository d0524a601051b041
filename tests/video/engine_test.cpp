// The engine with its threads over the scripted face-quality engine: runs to a
// capture, synchronous and asynchronous results, the face-analysis thread's
// treatment of each frame, polling, ownership and the device statuses.
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "EngineFixture.h"

using namespace Quelix::VideoApi;
using videotest::Recorder;

namespace {

const std::vector<int> kRun = {QX_VIDEO_DEVICE_STATUS_OPEN, QX_VIDEO_DEVICE_STATUS_PREVIEWING,
                               QX_VIDEO_DEVICE_STATUS_OPEN, QX_VIDEO_DEVICE_STATUS_CAPTURING,
                               QX_VIDEO_DEVICE_STATUS_OPEN};

}  // namespace

using VideoEngineRun = VideoEngineFixture;

TEST_F(VideoEngineRun, SynchronousRunToOneCapture)
{
    Make(true);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    const std::vector<uint8_t> scenes = {0, 0, 3, 1, 1, 1};
    const std::vector<std::vector<int>> feedback = {{4}, {4}, {7}, {1}, {1}, {1, 2}};
    for (size_t i = 0; i < scenes.size(); ++i) {
        ASSERT_EQ(Push(scenes[i], 0.1 * double(i)), 0) << i;
        // A synchronous intake returns once its frame was delivered.
        ASSERT_EQ(recorder.PreviewCount(), i + 1);
    }
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.captures.size() == 1 && r.statuses.size() == 5; }));
    EXPECT_EQ(recorder.Statuses(), kRun);
    std::lock_guard<std::mutex> hold(recorder.lock);
    for (size_t i = 0; i < scenes.size(); ++i) {
        const Recorder::Delivery& d = recorder.previews[i];
        EXPECT_EQ(d.feedback, feedback[i]) << i;
        EXPECT_EQ(d.frame_counter, int(i));
        EXPECT_EQ(d.findings_counter, int(i));
        EXPECT_EQ(d.timestamp, 0.1 * double(i));
        EXPECT_EQ(d.frame_number, 0);
        EXPECT_NE(d.thread, std::this_thread::get_id());
        EXPECT_EQ(d.thread, recorder.previews[0].thread);  // the camera's results thread
    }
    EXPECT_EQ(recorder.previews[5].status, 1);
    // The preview of the deciding frame already sees the capture under way.
    EXPECT_EQ(recorder.previews[5].camera_status, QX_VIDEO_DEVICE_STATUS_CAPTURING);
    EXPECT_FALSE(recorder.captures[0].preview);
    EXPECT_EQ(recorder.captures[0].faces, 1);
    for (std::thread::id t : recorder.status_threads) {
        EXPECT_NE(t, std::this_thread::get_id());
        EXPECT_NE(t, recorder.previews[0].thread);
    }
    // The capture freed the camera and ended the preview.
    EXPECT_EQ(qx_video_camera_get_status(video, camera), QX_VIDEO_DEVICE_STATUS_OPEN);
    EXPECT_EQ(Object()->Owner(), 0u);
}

// A preview started while the best frame waits for its capture results would
// drop that frame: the start is refused with 129 and the capture still arrives.
TEST_F(VideoEngineRun, PreviewStartDuringCaptureIsRefused)
{
    Make(true);
    std::atomic<int> restart{-1};
    recorder.on_delivery = [&](Recorder&, const Recorder::Delivery& d, bool capture) {
        if (!capture && d.camera_status == QX_VIDEO_DEVICE_STATUS_CAPTURING)
            restart = qx_video_camera_start_preview(video, camera);
    };
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    const std::vector<uint8_t> scenes = {0, 0, 3, 1, 1, 1};
    for (size_t i = 0; i < scenes.size(); ++i) ASSERT_EQ(Push(scenes[i], 0.1 * double(i)), 0) << i;
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.captures.size() == 1 && r.statuses.size() == 5; }));
    EXPECT_EQ(restart.load(), QX_VIDEO_E_CAPTURING);
    EXPECT_EQ(recorder.Statuses(), kRun);
    EXPECT_EQ(Object()->Owner(), 0u);
    // Once the capture was delivered the camera starts again.
    recorder.on_delivery = nullptr;
    EXPECT_EQ(qx_video_camera_start_preview(video, camera), 0);
    EXPECT_EQ(qx_video_camera_get_status(video, camera), QX_VIDEO_DEVICE_STATUS_PREVIEWING);
}

TEST_F(VideoEngineRun, AsynchronousRunToOneCaptureThenFramesAreRefused)
{
    Make(false);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    // Asynchronous results carry the newest findings when they are made: the
    // decision reaches the results of the third frame or of a later one. How
    // many frames the camera takes before it refuses them depends on how soon
    // the analysis thread runs (a loaded machine lets many more through), so
    // the bound only stops a run that never decides.
    constexpr int kBound = 500;
    int pushed = 0;
    while (pushed < kBound && Push(1) == 0) {
        ++pushed;
        ASSERT_TRUE(recorder.WaitFor([&](Recorder& r) { return r.previews.size() == size_t(pushed); }));
    }
    EXPECT_GE(pushed, 3);
    EXPECT_LT(pushed, kBound);
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.captures.size() == 1 && r.statuses.size() == 5; }));
    EXPECT_EQ(recorder.Statuses(), kRun);
    EXPECT_EQ(Push(1), QX_VIDEO_E_PREVIEW_NOT_STARTED);
}

// A preview ended while a frame is in analysis, then started again: the end
// returns only once that analysis is over, and nothing of the frame (its results)
// reaches the new preview, which delivers only its own frames. Results being
// delivered when their preview ends or starts again are stale: their getters
// answer 113 from then on, and they are still destroyed.
TEST_F(VideoEngineRun, PreviewRestartLeavesNothingOfTheEarlierOne)
{
    Make(false, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    fake::CloseGate();
    ASSERT_EQ(Push(1), 0);  // a face, held in analysis
    ASSERT_TRUE(fake::WaitForGate(1));
    std::atomic<bool> ended{false};
    std::thread end([&] {
        EXPECT_EQ(qx_video_camera_end_preview(video, camera), 0);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended) << "returned while a frame was in analysis";
    fake::OpenGate();
    end.join();
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    // Frames without a face: the only ones the new preview delivers (a frame pushed
    // while the engine is busy with another replaces it). Bounded in real time for
    // an engine that would never deliver, not a speed requirement.
    const auto until = std::chrono::steady_clock::now() + videotest::kHangBound;
    while (recorder.PreviewCount() < 3 && std::chrono::steady_clock::now() < until) {
        const size_t delivered = recorder.PreviewCount();
        ASSERT_EQ(Push(0), 0);
        recorder.WaitFor([&](Recorder& r) { return r.previews.size() > delivered; }, std::chrono::milliseconds(50));
    }
    ASSERT_GE(recorder.PreviewCount(), 3u);
    {
        std::lock_guard<std::mutex> hold(recorder.lock);
        for (const Recorder::Delivery& d : recorder.previews) EXPECT_EQ(d.faces, 0);
    }
}

// Results being delivered when their preview ends and starts again (here from
// their own callback) are stale: their getters answer 113 from then on, and they
// are still destroyed.
TEST_F(VideoEngineRun, ResultsOfAnEndedPreviewAreStale)
{
    std::atomic<bool> probed{false};
    std::atomic<int> status{0}, statusError{0}, destroyError{-1};
    // One more as the callback ends the preview, and again once it has started it
    // again: odd while the camera has no preview.
    std::atomic<int> edges{0};
    recorder.keep_results = true;
    recorder.on_delivery = [&](Recorder& r, const Recorder::Delivery& d, bool capture) {
        if (capture || probed) {
            qx_video_results_destroy(r.video, d.results);
            return;
        }
        ++edges;
        EXPECT_EQ(qx_video_camera_end_preview(r.video, camera), 0);
        EXPECT_EQ(qx_video_camera_start_preview(r.video, camera), 0);
        ++edges;
        status = qx_video_results_get_autocapture_status(r.video, d.results);
        statusError = qx_video_get_last_error(r.video);
        qx_video_results_destroy(r.video, d.results);
        destroyError = qx_video_get_last_error(r.video);
        probed = true;
    };
    Make(false, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    // Bounded in real time for an engine that would never deliver, not a speed requirement.
    const auto until = std::chrono::steady_clock::now() + videotest::kHangBound;
    while (!probed && std::chrono::steady_clock::now() < until) {
        // The callback ends the preview and starts it again: a frame that comes
        // between the two is refused as coming without a preview, and only such
        // a frame (how many come then follows how long the callback's thread is
        // held between the two).
        const int before = edges;
        const int code = Push(0);
        const int after = edges;
        if (code == QX_VIDEO_E_PREVIEW_NOT_STARTED) {
            EXPECT_TRUE(before % 2 == 1 || after != before) << "refused while the camera was previewing";
        } else {
            EXPECT_EQ(code, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The callback refers to this test's locals: the engine ends before they do.
    qx_video_destroy(video);
    video = nullptr;
    ASSERT_TRUE(probed);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(statusError, QX_VIDEO_E_INVALID_RESULTS_POINTER);
    EXPECT_EQ(destroyError, 0);
}

// The same frames give the same results in both modes: the frames' own
// face-quality results, and each analysed frame's autocapture findings.
TEST_F(VideoEngineRun, SynchronousAndAsynchronousGiveTheSameResults)
{
    const std::vector<uint8_t> scenes = {0, 3, 1, 3, 0, 1, 1, 3, 1, 0};
    std::vector<Recorder::Delivery> runs[2];
    for (int synchronous = 1; synchronous >= 0; --synchronous) {
        Make(synchronous == 1, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
        ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
        for (size_t i = 0; i < scenes.size(); ++i) {
            ASSERT_EQ(Push(scenes[i], synchronous ? 0.1 * double(i) : -1), 0);
            ASSERT_TRUE(recorder.WaitFor([&](Recorder& r) { return r.previews.size() == i + 1; }));
            // Paced like the synchronous run: the algorithm has seen this frame
            // before the next one comes (so that it skips none).
            uint64_t id;
            {
                std::lock_guard<std::mutex> hold(recorder.lock);
                id = recorder.previews.back().analysis_id;
            }
            const std::atomic<bool> never{false};
            Object()->Algorithm()->WaitOnNewResults(id, never);
        }
        std::lock_guard<std::mutex> hold(recorder.lock);
        runs[synchronous] = recorder.previews;
        recorder.previews.clear();
        recorder.statuses.clear();
        qx_video_destroy(video);
        video = nullptr;
    }
    const auto& sync = runs[1];
    const auto& async = runs[0];
    ASSERT_EQ(sync.size(), scenes.size());
    ASSERT_EQ(async.size(), scenes.size());
    for (size_t i = 0; i < scenes.size(); ++i) {
        EXPECT_EQ(sync[i].frame_counter, int(i));
        EXPECT_EQ(async[i].frame_counter, int(i));
        EXPECT_EQ(sync[i].faces, async[i].faces) << i;
        EXPECT_EQ(sync[i].findings_counter, int(i));
        // Asynchronous results carry the newest findings: this frame's or an
        // earlier one's, never a later one's.
        const int j = async[i].findings_counter;
        ASSERT_LE(j, int(i));
        if (j >= 0) { EXPECT_EQ(async[i].feedback, sync[j].feedback) << i; }
    }
}

TEST_F(VideoEngineRun, FaceAnalysisOfEachFrame)
{
    // A synchronous camera without resolutions: its first frame sets the sizes.
    video = qx_video_create();
    videotest::Listen(video, recorder);
    qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(video);
    qx_video_external_camera_config_enable_synchronous_analysis(video, config, 1);
    camera = qx_video_create_external_camera_from_config(video, config);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(qx_video_set_face_detection_mode(video, QX_VIDEO_FACE_DETECTION_MODE_LOCKED_FACE_BY_SIZE), 0);
    ASSERT_EQ(qx_video_set_face_detection_size(video, 0.3, 0.9), 0);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    // Pushed after the claim: only cameras this engine owns receive them.
    ASSERT_EQ(qx_video_set_face_detection_sensitivity(video, 0.5), 0);
    fake::Scene tracked;
    tracked.detection_data = {7, 7};
    fake::SetScene(7, tracked);
    fake::Scene failing;
    failing.faces = -1;
    fake::SetScene(9, failing);

    EXPECT_EQ(Push(7, 0), 0);  // 64 x 48 sets the sizes
    const std::vector<uint8_t> other = videotest::Frame(32, 24, 11, 1);
    EXPECT_EQ(qx_video_camera_analyze_frame_raw(video, camera, other.data(), other.size(),
                                                QX_VIDEO_IMAGE_FORMAT_RAW_RGB, 32, 24),
              QX_VIDEO_E_RESOLUTION_MISMATCH);
    EXPECT_EQ(Push(0, 0.5), 0);  // tracks frame 1's faces; leaves no data
    EXPECT_EQ(Push(1), 0);       // same timestamp 0.5: dropped, and the intake still returns
    EXPECT_EQ(Push(9, 0.6), 0);  // the face search fails: no results
    fake::FailImages(1);
    EXPECT_EQ(Push(1, 0.7), 0);  // the image is refused: no results
    EXPECT_EQ(Push(1, 0.8), 0);  // searches afresh
    // Turned by 90 degrees: the face-quality image is 48 wide and 64 high.
    ASSERT_EQ(qx_video_camera_set_property_index(video, camera, QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE, 1), 0);
    EXPECT_EQ(Push(1, 0.9), 0);

    const std::vector<fake::Search> searches = fake::Searches();
    ASSERT_EQ(searches.size(), 5u);
    EXPECT_EQ(searches[0].scene, 7);
    EXPECT_TRUE(searches[0].tracked.empty());
    EXPECT_EQ(searches[0].mode, 2);  // LOCKED_FACE_BY_SIZE searches as DOMINANT_FACE_BY_SIZE
    EXPECT_EQ(searches[0].minimum, 0.3);
    EXPECT_EQ(searches[0].maximum, 0.9);
    EXPECT_EQ(searches[0].sensitivity, 0.5);
    EXPECT_EQ(searches[0].granularity, 0.2);
    EXPECT_EQ(searches[1].tracked, (std::vector<uint8_t>{7, 7}));
    EXPECT_EQ(searches[2].scene, 9);
    EXPECT_TRUE(searches[2].tracked.empty());
    EXPECT_EQ(searches[3].scene, 1);
    EXPECT_TRUE(searches[3].tracked.empty());
    EXPECT_EQ(searches[0].width, 64u);
    EXPECT_EQ(searches[0].height, 48u);
    EXPECT_EQ(searches[0].stride, 64u * 3);
    EXPECT_EQ(searches[4].width, 48u);
    EXPECT_EQ(searches[4].height, 64u);
    EXPECT_EQ(searches[4].stride, searches[4].size / 64);

    // Results for the analysed frames only; counters skip nothing.
    std::lock_guard<std::mutex> hold(recorder.lock);
    ASSERT_EQ(recorder.previews.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(recorder.previews[i].frame_counter, i);
    // No writer registered: status 0 and feedback [OFF].
    EXPECT_EQ(recorder.previews[0].feedback, std::vector<int>{0});
    EXPECT_EQ(recorder.previews[0].status, 0);
}

TEST_F(VideoEngineRun, PollingWithoutCallbacks)
{
    Make(true, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
    qx_video_set_preview_callback(video, nullptr, nullptr);
    qx_video_set_capture_callback(video, nullptr, nullptr);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    EXPECT_EQ(qx_video_camera_get_preview_frame(video, camera), nullptr);
    EXPECT_EQ(qx_video_get_last_error(video), QX_VIDEO_E_FRAME_NOT_READY);
    ASSERT_EQ(Push(3, 0), 0);
    ASSERT_EQ(Push(0, 0.1), 0);
    // The newest only; the older one was ended.
    EXPECT_EQ(Video::FindCamera(camera) != nullptr, true);
    qx_video_results_t* r = qx_video_camera_get_preview_frame(video, camera);
    ASSERT_NE(r, nullptr);
    uint64_t count = 0;
    const qx_video_autocapture_feedback_t* f = qx_video_results_get_autocapture_feedback(video, r, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(f[0], QX_VIDEO_AUTOCAPTURE_FEEDBACK_NO_FACE_DETECTED);
    EXPECT_EQ(qx_video_camera_get_preview_frame(video, camera), nullptr);
    EXPECT_EQ(qx_video_get_last_error(video), QX_VIDEO_E_FRAME_NOT_READY);
    qx_video_results_destroy(video, r);
    // The feedback array stays valid after its results went.
    EXPECT_EQ(f[0], QX_VIDEO_AUTOCAPTURE_FEEDBACK_NO_FACE_DETECTED);
    qx_video_results_destroy(video, r);
    EXPECT_EQ(qx_video_get_last_error(video), QX_VIDEO_E_INVALID_RESULTS_POINTER);

    // Once a preview callback is set, polling is refused before the look-up.
    qx_video_set_preview_callback(video, videotest::OnPreview, &recorder);
    EXPECT_EQ(qx_video_camera_get_preview_frame(video, reinterpret_cast<qx_video_camera_t*>(0x42)), nullptr);
    EXPECT_EQ(qx_video_get_last_error(video), QX_VIDEO_E_PREVIEW_IS_USING_CALLBACK);
    // The camera stays in polling mode (claimed without a callback): each
    // results object waits there until the next replaces it.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Push(1, 0.2 + 0.1 * i), 0);
    EXPECT_EQ(recorder.PreviewCount(), 0u);
    EXPECT_LE(FindEngine()->ResultsCount(), 1u);
}

TEST_F(VideoEngineRun, ResultsNobodyTakesDoNotPileUp)
{
    Make(true);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    // Claimed with a callback, which is then cleared: deliveries reach no one.
    qx_video_set_preview_callback(video, nullptr, nullptr);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Push(i % 2 ? 3 : 0, 0.1 * i), 0);
    EXPECT_LE(FindEngine()->ResultsCount(), 1u);
    // Polling the camera is refused by the camera itself (it has its link).
    EXPECT_EQ(qx_video_camera_get_preview_frame(video, camera), nullptr);
    EXPECT_EQ(qx_video_get_last_error(video), QX_VIDEO_E_PREVIEW_IS_USING_CALLBACK);

    // A capture started without a capture callback still ends in OPEN and frees the camera.
    qx_video_set_preview_callback(video, videotest::OnPreview, &recorder);
    qx_video_set_capture_callback(video, nullptr, nullptr);
    ASSERT_EQ(qx_video_camera_end_preview(video, camera), 0);
    qx_video_camera_start_capture(video, camera);
    EXPECT_EQ(qx_video_get_last_error(video), 0);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Push(1, 0.1 * i), 0);
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.statuses.size() == 7; }));
    EXPECT_EQ(recorder.Statuses(), (std::vector<int>{2, 3, 2, 3, 2, 4, 2}));
    EXPECT_EQ(Object()->Owner(), 0u);
    EXPECT_EQ(recorder.CaptureCount(), 0u);
    EXPECT_EQ(qx_video_camera_get_capture_frame(video, camera), nullptr);
    EXPECT_EQ(qx_video_get_last_error(video), QX_VIDEO_E_CAPTURE_IS_USING_CALLBACK);
}

TEST_F(VideoEngineRun, OwnershipBetweenTwoEngines)
{
    Make(false);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    qx_video_t* other = qx_video_create();
    ASSERT_NE(other, nullptr);
    uint64_t count = 0;
    const unsigned char p = 'P';
    const std::vector<uint8_t> f = videotest::Frame(kWidth, kHeight, 11, 1);
    // Reading works through any engine.
    EXPECT_EQ(qx_video_camera_get_status(other, camera), QX_VIDEO_DEVICE_STATUS_PREVIEWING);
    EXPECT_STREQ(qx_video_camera_get_name(other, camera), "ExternalCamera");
    EXPECT_EQ(qx_video_camera_get_type(other, camera), 5);
    EXPECT_EQ(qx_video_camera_get_property_index(other, camera, QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH), 0);
    EXPECT_NE(qx_video_camera_get_property_values(other, camera, QX_VIDEO_CAMERA_PROPERTY_PREVIEW_WIDTH, &count),
              nullptr);
    EXPECT_EQ(qx_video_camera_open(other, camera), 0);
    EXPECT_EQ(qx_video_camera_close(other, camera), 0);
    // Acting does not.
    const int busy[] = {
        qx_video_camera_set_property_index(other, camera, QX_VIDEO_CAMERA_PROPERTY_ROTATION_ANGLE, 0),
        qx_video_camera_end_preview(other, camera),
        qx_video_camera_start_preview(other, camera),
        qx_video_camera_set_autocapture_mode(other, camera, QX_VIDEO_AUTOCAPTURE_MODE_OFF),
        qx_video_camera_read_autocapture_profile(other, camera, &p, 1),
        qx_video_camera_set_autocapture_minimum_frame_count(other, camera, 2),
        qx_video_camera_set_autocapture_lenient_frame_count(other, camera, 1),
        qx_video_camera_set_autocapture_minimum_evaluation_time(other, camera, 0),
        qx_video_camera_set_autocapture_minimum_compliance_time(other, camera, 0),
        qx_video_camera_set_timestamp(other, camera, 1),
        qx_video_camera_analyze_frame_raw(other, camera, f.data(), f.size(), QX_VIDEO_IMAGE_FORMAT_RAW_RGB, kWidth,
                                          kHeight),
    };
    for (int code : busy) EXPECT_EQ(code, QX_VIDEO_E_CAMERA_BUSY);
    qx_video_camera_start_capture(other, camera);
    EXPECT_EQ(qx_video_get_last_error(other), QX_VIDEO_E_CAMERA_BUSY);
    EXPECT_EQ(qx_video_camera_get_preview_frame(other, camera), nullptr);
    EXPECT_EQ(qx_video_get_last_error(other), QX_VIDEO_E_CAMERA_BUSY);
    qx_video_camera_destroy(other, camera);
    EXPECT_EQ(qx_video_get_last_error(other), QX_VIDEO_E_CAMERA_BUSY);
    // Destroying the other engine leaves the camera; ending the preview frees it.
    qx_video_destroy(other);
    EXPECT_EQ(qx_video_camera_get_type(video, camera), 5);
    ASSERT_EQ(qx_video_camera_end_preview(video, camera), 0);
    EXPECT_EQ(Object()->Owner(), 0u);
    // A second start through the owner only restarts.
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.statuses.size() == 4; }));
    EXPECT_EQ(recorder.Statuses(), (std::vector<int>{2, 3, 2, 3}));
    qx_video_camera_destroy(video, camera);
    EXPECT_EQ(qx_video_get_last_error(video), 0);
    EXPECT_EQ(qx_video_camera_get_type(video, camera), -1);
    EXPECT_EQ(qx_video_get_last_error(video), QX_VIDEO_E_INVALID_CAMERA);
}

TEST_F(VideoEngineRun, TheLastEngineEmptiesTheRegistry)
{
    Make(false);
    qx_video_t* other = qx_video_create();
    qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(other);
    qx_video_external_camera_config_add_resolution(other, config, 64, 48);
    qx_video_camera_t* second = qx_video_create_external_camera_from_config(other, config);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Video::RegisteredCameras(), 2u);
    qx_video_destroy(other);
    EXPECT_EQ(Video::RegisteredCameras(), 2u);
    EXPECT_EQ(qx_video_camera_get_type(video, second), 5);
    qx_video_destroy(video);
    video = nullptr;
    EXPECT_EQ(Video::RegisteredCameras(), 0u);
}
