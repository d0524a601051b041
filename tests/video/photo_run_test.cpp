// The engine over the real face-quality engine ("mobile" configuration): a host
// pushes 60 frames made from a photo through an external camera. The face is
// first too small, then off centre (moving a little), then held still in the
// middle until it is captured, then it leaves the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "VideoTestSupport.h"
#include "qx_drevant.h"
#include "qx_video.h"
#include "video/EngineThreads.h"

using videotest::Recorder;

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 360;
constexpr int kFrames = 60;
constexpr int kStill = 20;    // first frame held still in the middle
constexpr int kGood = 10;     // compliant frames before a capture
constexpr int kLeaving = 30;  // first frame of the face leaving

// Only the geometry is judged, and only the eye distance (at least 40 pixels)
// and the eyes' midpoint (in the middle fifth of the width) are strict; the
// other constraints a valid profile needs are wide.
const char kProfile[] = R"(<?xml version="1.0" encoding="utf-8" ?>
<profile version="6000000">
<image_geometry>
	<image_width units="pixels" min="100"/>
	<eye_separation units="pixels" min="40" pref="60"/>
	<eye_axis_location_ratio min="0.2" pref="0.55" max="0.9"/>
	<centerline_location_ratio min="0.4" pref="0.5" max="0.6"/>
	<image_width_to_head_width_ratio min="1" pref="3" max="30"/>
	<head_height_to_image_height_ratio min="0.02" pref="0.4" max="1"/>
</image_geometry>
<image_storage>
	<image_format min="1" pref="14" max="14"/>
</image_storage>
</profile>
)";

enum class Phase { kSmall, kOffCentre, kStill, kLeaving, kAbsent };

Phase PhaseOf(int i)
{
    if (i < 10) return Phase::kSmall;
    if (i < kStill) return Phase::kOffCentre;
    if (i < kLeaving) return Phase::kStill;
    if (i < 45) return Phase::kLeaving;
    return Phase::kAbsent;
}

// The photo (a frontal face, python3-skimage's astronaut.png), RGB.
const cv::Mat& Photo()
{
    static const cv::Mat photo = [] {
        cv::Mat bgr = cv::imread(SKIMAGE_DIR "/astronaut.png", cv::IMREAD_COLOR), rgb;
        if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        return rgb;
    }();
    return photo;
}

// The photo scaled by s with the point between the eyes (about 222, 100 in the
// photo) at (x, y) of a grey frame.
cv::Mat Place(double s, double x, double y)
{
    cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, x - 222 * s, 0, s, y - 100 * s);
    cv::Mat frame;
    cv::warpAffine(Photo(), frame, m, cv::Size(kWidth, kHeight), cv::INTER_AREA, cv::BORDER_CONSTANT,
                   cv::Scalar(128, 128, 128));
    return frame;
}

// Frame i of the run, RGB, rows top first.
std::vector<uint8_t> MakeFrame(int i)
{
    const double jitter = (i % 3) - 1.0;  // moving a little: -1, 0, 1 pixels
    cv::Mat frame;
    switch (PhaseOf(i)) {
    case Phase::kSmall: frame = Place(0.8, kWidth / 2 + 3 * jitter, kHeight * 0.45 + 2 * jitter); break;
    case Phase::kOffCentre: frame = Place(1.4, kWidth * 0.2 + 3 * (i - 10), kHeight * 0.45 + 2 * jitter); break;
    case Phase::kStill: frame = Place(1.4, kWidth / 2, kHeight * 0.45); break;
    case Phase::kLeaving: frame = Place(1.4, kWidth * 0.7 + 12 * (i - kLeaving), kHeight * 0.45); break;
    default: frame = cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(128, 128, 128)); break;
    }
    return std::vector<uint8_t>(frame.data, frame.data + frame.total() * 3);
}

const std::vector<std::vector<uint8_t>>& Frames()
{
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> all;
        for (int i = 0; i < kFrames; ++i) all.push_back(MakeFrame(i));
        return all;
    }();
    return frames;
}

bool Has(const std::vector<int>& feedback, int value)
{
    return std::find(feedback.begin(), feedback.end(), value) != feedback.end();
}

// One face's eye separation (-1 without exactly one face), per delivery.
struct Seen {
    int faces = -1;
    double eyes = -1;
};

class VideoPhotoRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(qx_drevant_set_classifier_data_file("mobile"), 0); }

    void SetUp() override
    {
        ASSERT_FALSE(Photo().empty());
        Frames();  // OpenCV's own worker threads start here, before the count
        threads_before = videotest::ThreadCount();
    }

    void TearDown() override
    {
        if (video) qx_video_destroy(video);
        video = nullptr;
        ASSERT_TRUE(Quelix::VideoApi::WaitForDeferredReleases(videotest::kHangBound));
        EXPECT_EQ(videotest::ThreadCount(), threads_before);
    }

    void Make(bool synchronous)
    {
        synchronous_ = synchronous;
        video = qx_video_create();
        ASSERT_NE(video, nullptr);
        videotest::Listen(video, recorder);
        recorder.on_delivery = [this](Recorder& r, const Recorder::Delivery& d, bool capture) {
            Seen s;
            qx_drevant_t* drevant = qx_video_results_get_drevant(r.video, d.results);
            s.faces = drevant ? qx_drevant_get_face_count(drevant) : -1;
            if (s.faces == 1) {
                qx_drevant_face_t* face = qx_drevant_get_face(drevant, 0);
                s.eyes = qx_drevant_face_get_metric_score(drevant, face, QX_DREVANT_METRIC_EYE_SEPARATION);
                qx_drevant_face_destroy(drevant, face);
            }
            std::lock_guard<std::mutex> hold(seen_lock);
            (capture ? captured : seen).push_back(s);
        };
        qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(video);
        ASSERT_EQ(qx_video_external_camera_config_add_resolution(video, config, kWidth, kHeight), 0);
        ASSERT_EQ(qx_video_external_camera_config_enable_synchronous_analysis(video, config, synchronous ? 1 : 0), 0);
        camera = qx_video_create_external_camera_from_config(video, config);
        qx_video_external_camera_config_destroy(video, config);
        ASSERT_NE(camera, nullptr) << qx_video_get_last_error_details(video);
        ASSERT_EQ(qx_video_camera_read_autocapture_profile(
                      video, camera, reinterpret_cast<const unsigned char*>(kProfile), sizeof kProfile - 1),
                  0)
            << qx_video_get_last_error_details(video);
        ASSERT_EQ(qx_video_camera_set_autocapture_minimum_frame_count(video, camera, kGood), 0);
        ASSERT_EQ(qx_video_camera_set_autocapture_mode(video, camera, QX_VIDEO_AUTOCAPTURE_MODE_ON), 0);
    }

    // Pushes frame i (timestamp i / 30 s on a synchronous camera); 0 or the error code.
    int Push(int i)
    {
        if (synchronous_) {
            // Only a synchronous camera takes the host's timestamps.
            const int code = qx_video_camera_set_timestamp(video, camera, i / 30.0);
            if (code != 0) return code;
        }
        const std::vector<uint8_t>& f = Frames()[size_t(i)];
        return qx_video_camera_analyze_frame_raw(video, camera, f.data(), f.size(), QX_VIDEO_IMAGE_FORMAT_RAW_RGB,
                                                 kWidth, kHeight);
    }

    // The whole run: pushes every frame; once a capture has ended the preview,
    // waits for the capture and starts the preview again. With asynchronous
    // analysis each frame's preview is awaited before the next is pushed.
    void Run(bool synchronous)
    {
        Make(synchronous);
        if (HasFatalFailure()) return;
        ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
        for (int i = 0; i < kFrames; ++i) {
            if (qx_video_camera_get_status(video, camera) != QX_VIDEO_DEVICE_STATUS_PREVIEWING) {
                ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return !r.captures.empty() && r.statuses.size() >= 5; }))
                    << "frame " << i;
                ASSERT_EQ(qx_video_camera_start_preview(video, camera), 0);
            }
            ASSERT_EQ(Push(i), 0) << "frame " << i << ": " << qx_video_get_last_error_details(video);
            ASSERT_TRUE(recorder.WaitFor([&](Recorder& r) { return r.previews.size() == size_t(i + 1); }))
                << "frame " << i;
        }
        ASSERT_EQ(qx_video_camera_end_preview(video, camera), 0);
        // OPEN, PREVIEWING, OPEN, CAPTURING, OPEN, PREVIEWING, OPEN with a capture;
        // OPEN, PREVIEWING, OPEN without one.
        EXPECT_TRUE(recorder.WaitFor([](Recorder& r) { return r.statuses.size() >= (r.captures.empty() ? 3u : 7u); }));
    }

    qx_video_t* video = nullptr;
    qx_video_camera_t* camera = nullptr;
    Recorder recorder;
    std::mutex seen_lock;
    std::vector<Seen> seen, captured;
    int threads_before = 0;
    bool synchronous_ = true;
};

std::vector<int> WithoutCapture(std::vector<int> feedback)
{
    feedback.erase(std::remove(feedback.begin(), feedback.end(), int(QX_VIDEO_AUTOCAPTURE_FEEDBACK_CAPTURE_IMAGE)),
                   feedback.end());
    return feedback;
}

std::string Text(const std::vector<int>& feedback)
{
    std::string s;
    for (int f : feedback) s += (s.empty() ? "" : ",") + std::to_string(f);
    return "[" + s + "]";
}

}  // namespace

TEST_F(VideoPhotoRun, SixtyFramesToOneCapture)
{
    Run(true);
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> hold(recorder.lock);
    // The capture ended the first preview; the host started a second one for
    // the frames of the face leaving.
    EXPECT_EQ(recorder.statuses, (std::vector<int>{QX_VIDEO_DEVICE_STATUS_OPEN, QX_VIDEO_DEVICE_STATUS_PREVIEWING,
                                                   QX_VIDEO_DEVICE_STATUS_OPEN, QX_VIDEO_DEVICE_STATUS_CAPTURING,
                                                   QX_VIDEO_DEVICE_STATUS_OPEN, QX_VIDEO_DEVICE_STATUS_PREVIEWING,
                                                   QX_VIDEO_DEVICE_STATUS_OPEN}));
    ASSERT_EQ(recorder.previews.size(), size_t(kFrames));
    ASSERT_EQ(seen.size(), size_t(kFrames));
    EXPECT_EQ(recorder.captures.size(), 1u);
    std::map<Phase, int> faces;
    for (int i = 0; i < kFrames; ++i) {
        const Recorder::Delivery& d = recorder.previews[size_t(i)];
        SCOPED_TRACE("frame " + std::to_string(i) + " feedback " + Text(d.feedback) + " faces " +
                     std::to_string(seen[size_t(i)].faces) + " eye separation " + std::to_string(seen[size_t(i)].eyes));
        // In order, each on the camera's results thread, with its own timestamp.
        EXPECT_EQ(d.timestamp, i / 30.0);
        EXPECT_TRUE(d.preview);
        EXPECT_EQ(d.findings_counter, d.frame_counter);
        if (seen[size_t(i)].faces == 1) ++faces[PhaseOf(i)];
        switch (PhaseOf(i)) {
        case Phase::kSmall:
            EXPECT_TRUE(Has(d.feedback, QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_FAR));
            EXPECT_LT(seen[size_t(i)].eyes, 40);
            break;
        case Phase::kOffCentre:
            EXPECT_TRUE(Has(d.feedback, QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_LEFT));
            EXPECT_FALSE(Has(d.feedback, QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_TOO_FAR));
            break;
        case Phase::kStill:
            if (i < kStill + kGood - 1) {
                EXPECT_EQ(d.feedback, std::vector<int>{QX_VIDEO_AUTOCAPTURE_FEEDBACK_COMPLIANT_IMAGE});
                EXPECT_EQ(d.status, 0);
            } else {
                // The deciding frame: its preview already sees the capture under way.
                EXPECT_EQ(d.feedback, (std::vector<int>{QX_VIDEO_AUTOCAPTURE_FEEDBACK_COMPLIANT_IMAGE,
                                                        QX_VIDEO_AUTOCAPTURE_FEEDBACK_CAPTURE_IMAGE}));
                EXPECT_EQ(d.status, 1);
                EXPECT_EQ(d.camera_status, QX_VIDEO_DEVICE_STATUS_CAPTURING);
            }
            break;
        case Phase::kLeaving:
            // Off to the right while it is found, then gone.
            EXPECT_TRUE(Has(d.feedback, QX_VIDEO_AUTOCAPTURE_FEEDBACK_FACE_ON_RIGHT) ||
                        d.feedback == std::vector<int>{QX_VIDEO_AUTOCAPTURE_FEEDBACK_NO_FACE_DETECTED});
            EXPECT_EQ(d.status, 0);
            break;
        default:
            EXPECT_EQ(d.feedback, std::vector<int>{QX_VIDEO_AUTOCAPTURE_FEEDBACK_NO_FACE_DETECTED});
            EXPECT_EQ(seen[size_t(i)].faces, 0);
            break;
        }
        if (i > 0) { EXPECT_EQ(d.thread, recorder.previews[0].thread); }
    }
    // Every frame with the face in it was found, save perhaps the last ones of
    // it leaving.
    EXPECT_EQ(faces[Phase::kSmall], 10);
    EXPECT_EQ(faces[Phase::kOffCentre], 10);
    EXPECT_EQ(faces[Phase::kStill], 10);
    EXPECT_GE(faces[Phase::kLeaving], 3);
    // The captured frame is the still face, compliant.
    ASSERT_EQ(recorder.captures.size(), 1u);
    const Recorder::Delivery& c = recorder.captures[0];
    EXPECT_FALSE(c.preview);
    EXPECT_EQ(c.faces, 1);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].eyes, seen[size_t(kStill + kGood - 1)].eyes);
    EXPECT_GE(captured[0].eyes, 40);
    RecordProperty("eye_separation_small", std::to_string(seen[0].eyes));
    RecordProperty("eye_separation_still", std::to_string(captured[0].eyes));
    std::printf(
        "eye separation: small face %.1f, still face %.1f; frames with the face found while leaving: %d of 15\n",
        seen[0].eyes, captured[0].eyes, faces[Phase::kLeaving]);
}

TEST_F(VideoPhotoRun, SynchronousAndAsynchronousGiveTheSameResults)
{
    Run(true);
    if (HasFatalFailure()) return;
    std::vector<Recorder::Delivery> sync;
    std::vector<Seen> sync_seen;
    {
        std::lock_guard<std::mutex> hold(recorder.lock);
        sync = recorder.previews;
        sync_seen = seen;
        recorder.previews.clear();
        recorder.captures.clear();
        recorder.statuses.clear();
        seen.clear();
        captured.clear();
    }
    qx_video_destroy(video);
    video = nullptr;
    Run(false);
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> hold(recorder.lock);
    ASSERT_EQ(recorder.previews.size(), sync.size());
    ASSERT_EQ(seen.size(), sync_seen.size());
    for (size_t i = 0; i < sync.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The frame's own face-quality results are the same.
        EXPECT_EQ(seen[i].faces, sync_seen[i].faces);
        EXPECT_EQ(seen[i].eyes, sync_seen[i].eyes);
        // Asynchronous results carry the newest findings when they are made:
        // those of this frame or of an earlier one of the same preview.
        const Recorder::Delivery& a = recorder.previews[i];
        const int j = a.findings_counter;
        ASSERT_LE(j, a.frame_counter);
        const size_t first = i - size_t(a.frame_counter);  // the preview's first frame
        // The request to capture depends on how many earlier frames the
        // autocapture thread saw: it takes the newest analysis and passes over
        // those it could not keep up with, so only the frame's own feedback is
        // compared.
        if (j >= 0) { EXPECT_EQ(WithoutCapture(a.feedback), WithoutCapture(sync[first + size_t(j)].feedback)); }
    }
    // Exactly one when the autocapture thread kept up with every frame; none
    // when it passed over enough of the still frames (a loaded machine).
    EXPECT_LE(recorder.captures.size(), 1u);
}

namespace {

// The first preview result of a camera, awaited by the host.
struct FirstPreview {
    qx_video_t* video = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    int faces = -2;
};

void OnFirstPreview(qx_video_camera_t*, qx_video_results_t* results, int32_t, void* user)
{
    auto* first = static_cast<FirstPreview*>(user);
    qx_drevant_t* drevant = qx_video_results_get_drevant(first->video, results);
    const int faces = drevant ? qx_drevant_get_face_count(drevant) : -1;
    qx_video_results_destroy(first->video, results);
    std::lock_guard<std::mutex> hold(first->lock);
    if (first->faces == -2) first->faces = faces;
    first->changed.notify_all();
}

}  // namespace

// Engines made and destroyed one after another, each analysing one frame with a
// face on its camera's threads (the face finder and the evaluators run OpenCV's
// parallel loops there, and OpenCV keeps bookkeeping for every thread that ever
// ran one, also after the thread ended): the heap in use stays flat.
TEST_F(VideoPhotoRun, EnginesMadeAndDestroyedKeepTheHeapFlat)
{
    // The C library's count moves by a few kilobytes from round to round (its
    // per-thread caches count as in use), so each end takes the least of a few
    // rounds; the sanitizers' count does not move.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kWarmUp = 10, kRounds = 30, kSamples = 1;
#else
    constexpr int kWarmUp = 30, kRounds = 70, kSamples = 5;
#endif
    const std::vector<uint8_t>& frame = Frames()[size_t(kStill)];
    auto round = [&](int i) {
        SCOPED_TRACE("engine " + std::to_string(i));
        FirstPreview first;
        qx_video_t* v = qx_video_create();
        ASSERT_NE(v, nullptr);
        first.video = v;
        qx_video_set_preview_callback(v, OnFirstPreview, &first);
        qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(v);
        qx_video_external_camera_config_add_resolution(v, config, kWidth, kHeight);
        qx_video_external_camera_config_enable_synchronous_analysis(v, config, 1);
        qx_video_camera_t* cam = qx_video_create_external_camera_from_config(v, config);
        qx_video_external_camera_config_destroy(v, config);
        ASSERT_NE(cam, nullptr);
        ASSERT_EQ(qx_video_camera_read_autocapture_profile(v, cam, reinterpret_cast<const unsigned char*>(kProfile),
                                                           sizeof kProfile - 1),
                  0);
        ASSERT_EQ(qx_video_camera_set_autocapture_mode(v, cam, QX_VIDEO_AUTOCAPTURE_MODE_ON), 0);
        ASSERT_EQ(qx_video_camera_start_preview(v, cam), 0);
        ASSERT_EQ(qx_video_camera_set_timestamp(v, cam, 0.0), 0);
        ASSERT_EQ(qx_video_camera_analyze_frame_raw(v, cam, frame.data(), frame.size(), QX_VIDEO_IMAGE_FORMAT_RAW_RGB,
                                                    kWidth, kHeight),
                  0);
        {
            std::unique_lock<std::mutex> hold(first.lock);
            ASSERT_TRUE(first.changed.wait_for(hold, videotest::kHangBound, [&] { return first.faces != -2; }));
            EXPECT_EQ(first.faces, 1);
        }
        qx_video_destroy(v);
        ASSERT_TRUE(Quelix::VideoApi::WaitForDeferredReleases(videotest::kHangBound));
    };
    for (int i = 0; i < kWarmUp; ++i) {
        round(i);
        if (HasFatalFailure()) return;
    }
    // The least heap in use after each of kSamples rounds from round `from`.
    auto settled = [&](int from) {
        size_t least = SIZE_MAX;
        for (int i = from; i < from + kSamples && !HasFatalFailure(); ++i) {
            round(i);
            least = std::min(least, videotest::AllocatedBytes());
        }
        return least;
    };
    // Three points, a half of the rounds apart. Something made once in the
    // process's life can show in one half, at a time that depends on the
    // machine's load (after the other tests of this suite, on a loaded machine:
    // about 780 KB once, under ASan); memory kept by every engine shows in both.
    constexpr int kHalf = kRounds / 2;
    size_t at[3];
    int next = kWarmUp;
    for (int point = 0; point < 3; ++point) {
        for (; point > 0 && next < kWarmUp + point * kHalf - kSamples; ++next) {
            round(next);
            if (HasFatalFailure()) return;
        }
        at[point] = settled(next);
        next += kSamples;
        if (HasFatalFailure()) return;
    }
    const long first = long(at[1]) - long(at[0]), second = long(at[2]) - long(at[1]);
    RecordProperty("growth_bytes_per_engine", std::to_string(std::min(first, second) / kHalf));
    std::printf("heap in use after engines %d, %d and %d: %zu, %zu, %zu (%ld and %ld bytes per engine)\n", kWarmUp,
                kWarmUp + kHalf, kWarmUp + 2 * kHalf, at[0], at[1], at[2], first / kHalf, second / kHalf);
    // Threads made anew for every camera added about 1.6 KB per engine here.
    EXPECT_LT(std::min(first, second), long(kHalf) * 256);
}
