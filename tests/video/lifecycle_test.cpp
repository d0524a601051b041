// Stopping, closing and destroying at any point of a run; threads per camera;
// memory over a long run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "EngineFixture.h"

using namespace Quelix::VideoApi;
using videotest::Recorder;

namespace {

// The four ways a run is stopped; Perform makes each a single interface call.
enum class Action { kEndPreview, kClose, kDestroyCamera, kDestroyEngine };
// The three moments at which the action is taken.
enum class When { kBeforeFirstFrame, kMidAnalysis, kInsideCallback };

// Labels for the trace; the default branch names kDestroyEngine.
const char* Name(Action a)
{
    switch (a) {
    case Action::kEndPreview: return "end preview";
    case Action::kClose: return "close";
    case Action::kDestroyCamera: return "destroy camera";
    default: return "destroy engine";
    }
}

const char* Name(When w)
{
    switch (w) {
    case When::kBeforeFirstFrame: return "before the first frame";
    case When::kMidAnalysis: return "mid-analysis";
    default: return "inside a callback";
    }
}

// Runs the action on the handles; true when it ended the engine.
bool Perform(Action a, qx_video_t* video, qx_video_camera_t* camera)
{
    // Only destroying the engine returns true, which tells the caller that video is gone and must
    // not be destroyed again.
    switch (a) {
    case Action::kEndPreview: qx_video_camera_end_preview(video, camera); return false;
    case Action::kClose: qx_video_camera_close(video, camera); return false;
    case Action::kDestroyCamera: qx_video_camera_destroy(video, camera); return false;
    default: qx_video_destroy(video); return true;
    }
}

}  // namespace

using VideoLifecycle = VideoEngineFixture;

// Runs all 2 x 3 x 4 = 24 combinations, each on a fresh engine from Make. After each one it checks
// that every camera, engine, face, profile and thread is released. slowest keeps the longest time
// from just before the action to the end of its branch.
TEST_F(VideoLifecycle, StopCloseOrDestroyAtAnyPoint)
{
    double slowest = 0;
    for (bool synchronous : {false, true})
        for (When when : {When::kBeforeFirstFrame, When::kMidAnalysis, When::kInsideCallback})
            for (Action action :
                 {Action::kEndPreview, Action::kClose, Action::kDestroyCamera, Action::kDestroyEngine}) {
                SCOPED_TRACE(std::string(synchronous ? "synchronous, " : "asynchronous, ") + Name(when) + ", " +
                             Name(action));
                // Clears the callback hook left by the previous combination before any new
                // delivery arrives.
                recorder.on_delivery = nullptr;
                recorder.keep_results = action == Action::kDestroyEngine;
                {
                    std::lock_guard<std::mutex> hold(recorder.lock);
                    recorder.previews.clear();
                    recorder.captures.clear();
                    recorder.statuses.clear();
                }
                Make(synchronous, QX_VIDEO_AUTOCAPTURE_MODE_ON);
                ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
                // Set once the camera object is gone (a release begun inside a
                // callback ends on a thread of its own after the callback).
                const std::shared_ptr<const std::atomic<bool>> released = Object()->Released();
                // Atomic, because in the callback case a results thread sets it.
                std::atomic<bool> ended{false};
                const auto t0 = std::chrono::steady_clock::now();
                if (when == When::kBeforeFirstFrame) {
                    ended = Perform(action, video, camera);
                    if (!ended) Push(1, synchronous ? 0 : -1);  // refused or analysed, never stuck
                } else if (when == When::kMidAnalysis) {
                    // While the gate is closed, the fake holds a frame inside its face search, so
                    // the action lands mid-analysis.
                    fake::CloseGate();
                    // Copies of the handles for the lambdas, which capture by reference, while the
                    // fixture's video is reset after the action.
                    qx_video_t* v = video;
                    qx_video_camera_t* c = camera;
                    // Push runs on its own thread; on a synchronous camera it cannot return while
                    // its frame is held at the gate.
                    auto pusher = std::async(std::launch::async, [&] { return Push(1, synchronous ? 0 : -1); });
                    ASSERT_TRUE(fake::WaitForGate(1));
                    // An asynchronous push returns 0 even though its frame is still held.
                    if (!synchronous) { EXPECT_EQ(pusher.get(), 0); }
                    // The action starts while the frame is in the face search; a
                    // destruction then waits for that search to end.
                    std::promise<void> started;
                    auto performer = std::async(std::launch::async, [&] {
                        // The frame must still be waiting at the gate when the action begins.
                        EXPECT_EQ(fake::WaitingAtGate(), 1);
                        started.set_value();
                        return Perform(action, v, c);
                    });
                    // The gate opens only after the performer has started, so the action overlaps
                    // the held search.
                    started.get_future().wait();
                    fake::OpenGate();
                    // A bounded wait: a destruction that never returns fails here instead of
                    // hanging the test.
                    ASSERT_EQ(performer.wait_for(videotest::kHangBound), std::future_status::ready);
                    ended = performer.get();
                    // A synchronous push can only return after the gate opens, so it is awaited
                    // only now.
                    if (synchronous) {
                        ASSERT_EQ(pusher.wait_for(videotest::kHangBound), std::future_status::ready);
                        EXPECT_EQ(pusher.get(), 0);
                    }
                } else {
                    qx_video_t* v = video;
                    qx_video_camera_t* c = camera;
                    std::atomic<int> calls{0};
                    // The handles are captured by value. calls++ == 0 makes the action run on the
                    // first delivery only, so later deliveries do not repeat it.
                    recorder.on_delivery = [&, v, c](Recorder&, const Recorder::Delivery&, bool) {
                        if (calls++ == 0 && Perform(action, v, c)) ended = true;
                    };
                    EXPECT_EQ(Push(1, synchronous ? 0 : -1), 0);
                    // Waits for at least one delivery, which is when the action was taken.
                    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.delivered > 0; }));
                    // Destroyed camera or engine: its results thread still returns.
                }
                slowest =
                    std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                // An engine the action already destroyed must not be destroyed again; any other
                // engine is destroyed here to end the combination.
                if (ended) video = nullptr;
                if (video) qx_video_destroy(video);
                video = nullptr;
                // released was taken before the action, so it stays readable after the camera
                // object is gone.
                ASSERT_TRUE(WaitForReleases([&] { return released->load(); },
                                            std::chrono::steady_clock::now() + videotest::kHangBound));
                ASSERT_TRUE(WaitForDeferredReleases(videotest::kHangBound));
                EXPECT_EQ(Video::RegisteredCameras(), 0u);
                EXPECT_EQ(Video::LiveEngines(), 0);
                EXPECT_EQ(fake::LiveEngines(), 0);
                EXPECT_EQ(fake::LiveFaces(), 0);
                EXPECT_EQ(fake::LivePersistingProfiles(), 0);
                // Back at threads_before means every thread started for this combination has
                // ended.
                EXPECT_EQ(videotest::ThreadCount(), threads_before);
            }
    RecordProperty("slowest_case_seconds", std::to_string(slowest));
    std::printf("slowest stop/close/destroy case: %.3f s\n", slowest);
}

// Two previewing cameras on one engine in observer mode get 200 frames each, and the peak number
// of threads above the baseline may not exceed 2 * 4 + 1 = 9.
TEST_F(VideoLifecycle, ThreadsPerCameraStayBounded)
{
    Make(false, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
    recorder.store = false;
    // A second camera on the same engine.
    qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(video);
    qx_video_external_camera_config_add_resolution(video, config, kWidth, kHeight);
    qx_video_camera_t* second = qx_video_create_external_camera_from_config(video, config);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(qx_video_camera_read_autocapture_profile(video, second, reinterpret_cast<const unsigned char*>("P"), 1),
              0);
    ASSERT_EQ(qx_video_camera_set_autocapture_mode(video, second, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER), 0);
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    ASSERT_EQ(qx_video_camera_start_preview(video, second), 0);
    const std::vector<uint8_t> f = videotest::Frame(kWidth, kHeight, 24, 1);
    int most = 0;
    for (int i = 0; i < 200; ++i) {
        for (qx_video_camera_t* c : {camera, second})
            ASSERT_EQ(qx_video_camera_analyze_frame_raw(video, c, f.data(), f.size(), QX_VIDEO_IMAGE_FORMAT_RAW_BGRA,
                                                        kWidth, kHeight),
                      0);
        // Sampled after each pair of frames; most keeps the peak.
        most = std::max(most, videotest::ThreadCount());
    }
    // Per camera: face analysis, results, autocapture analysis, status worker;
    // per engine: one worker.
    EXPECT_LE(most - threads_before, 2 * 4 + 1);
    RecordProperty("threads_for_two_cameras", most - threads_before);
    std::printf("threads above the test's own, two cameras: %d\n", most - threads_before);
}

// A synchronous camera analyses 1000 frames. The heap in use at frame 100 and at frame 1000 must
// differ by less than 64 KB, and the engine must hold no results.
TEST_F(VideoLifecycle, AThousandFramesDoNotGrowMemory)
{
    Make(true, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
    recorder.store = false;
    ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
    // The scenes cycle 1, 3, 0, 1, so scene i % 4 is chosen for each frame, with timestamps rising
    // 0.01 s per frame.
    const uint8_t scenes[] = {1, 3, 0, 1};
    size_t at100 = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Push(scenes[i % 4], 0.01 * i), 0);
        // Measured after the first 100 frames, so allocations made once while warming up are left
        // out of the growth.
        if (i == 99) at100 = videotest::AllocatedBytes();
    }
    const size_t at1000 = videotest::AllocatedBytes();
    EXPECT_EQ(recorder.delivered, 1000u);
    EXPECT_EQ(FindEngine()->ResultsCount(), 0u);
    EXPECT_LE(fake::LiveEngines(), 2);
    // A signed difference, so a heap that shrinks gives a negative growth rather than a huge
    // unsigned number.
    const long growth = long(at1000) - long(at100);
    EXPECT_LT(growth, 64 * 1024);
    RecordProperty("growth_bytes_frames_100_to_1000", std::to_string(growth));
    std::printf("allocated after frame 100: %zu, after frame 1000: %zu (growth %ld bytes)\n", at100, at1000, growth);
}
