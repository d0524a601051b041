// The video engine fed at full speed: host threads push 640 x 480 frames of a
// photo into external cameras (asynchronous analysis, autocapture in OBSERVER
// mode, the "mobile" configuration, OpenCV on 2 threads) for a few seconds;
// "analysed_per_s" counts the frames whose results reached the preview callback.
// Beside it, "drevant_frame_ms" is the face-quality engine's own cost of one such
// frame done directly (image, face search, copy and the metrics the autocapture
// rules read), and "ratio" is the engine's time per analysed frame over that
// cost. Goal: at least 30 analysed frames per second.
// On a shared, busy machine the wall-clock figures follow the load; the CPU
// figures do not: "drevant_frame_cpu_ms" is the CPU time of one direct frame,
// "engine_cpu_ms" the CPU time the engine's own threads spent per analysed
// frame (the process's CPU time less the host threads that push the frames),
// and "per_cpu_s" the frames a core of its own per camera would analyse.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "qx_drevant.h"
#include "qx_video.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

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

// Frames of the photo's face moving a little, RGB.
std::vector<std::vector<uint8_t>> MakeFrames()
{
    cv::Mat bgr = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR), rgb;
    if (bgr.empty()) return {};
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 8; ++i) {
        const double s = 1.2, x = kWidth / 2 + 2 * (i % 4), y = kHeight * 0.45 + (i % 3);
        cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, x - 222 * s, 0, s, y - 100 * s), frame;
        cv::warpAffine(rgb, frame, m, cv::Size(kWidth, kHeight), cv::INTER_AREA, cv::BORDER_CONSTANT,
                       cv::Scalar(128, 128, 128));
        frames.emplace_back(frame.data, frame.data + frame.total() * 3);
    }
    return frames;
}

bool UseMobile()
{
    static const bool ok = qx_drevant_set_classifier_data_file("mobile") == 0;
    return ok;
}

void OnPreview(qx_video_camera_t*, qx_video_results_t* results, int32_t, void* user)
{
    auto* state = static_cast<std::pair<qx_video_t*, std::atomic<long>*>*>(user);
    state->second->fetch_add(1);
    qx_video_results_destroy(state->first, results);
}

double CpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The face-quality engine's work for one frame, done directly: wall-clock and
// CPU seconds.
std::pair<double, double> DrevantFrameSeconds(const std::vector<std::vector<uint8_t>>& frames, int runs)
{
    qx_drevant_t* probe = qx_drevant_create();
    qx_drevant_profile_t* profile = qx_drevant_read_profile(probe, kProfile, sizeof kProfile - 1, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < runs; ++i) {
        qx_drevant_t* h = qx_drevant_create();
        const std::vector<uint8_t>& f = frames[size_t(i) % frames.size()];
        qx_drevant_set_image_raw(h, f.data(), f.size(), QX_DREVANT_COLOR_FORMAT_RGB24, kWidth, kHeight, kWidth * 3, 0);
        if (qx_drevant_get_face_count(h) == 1) {
            qx_drevant_face_t* face = qx_drevant_get_face(h, 0);
            for (int m : {1, 2, 4, 5, 6, 8, 9, 10, 11})
                benchmark::DoNotOptimize(
                    qx_drevant_face_get_metric_status(h, face, profile, static_cast<qx_drevant_metric_t>(m)));
            benchmark::DoNotOptimize(qx_drevant_face_get_compliance_score(h, face, profile));
            qx_drevant_face_destroy(h, face);
        }
        qx_drevant_t* copy = qx_drevant_copy(h);
        qx_drevant_destroy(copy);
        qx_drevant_destroy(h);
    }
    const double cpu = (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0) / runs;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
    qx_drevant_profile_destroy(probe, profile);
    qx_drevant_destroy(probe);
    return {seconds, cpu};
}

void FramesAnalysedPerSecond(benchmark::State& state)
{
    const int cameras = int(state.range(0));
    cv::setNumThreads(2);
    if (!UseMobile()) {
        state.SkipWithError("the mobile configuration did not load");
        return;
    }
    static const std::vector<std::vector<uint8_t>> frames = MakeFrames();
    if (frames.empty()) {
        state.SkipWithError("photo missing");
        return;
    }
    static const std::pair<double, double> direct = DrevantFrameSeconds(frames, 20);
    const double single = direct.first;
    qx_video_t* video = qx_video_create();
    std::atomic<long> analysed{0};
    std::pair<qx_video_t*, std::atomic<long>*> user{video, &analysed};
    qx_video_set_preview_callback(video, OnPreview, &user);
    std::vector<qx_video_camera_t*> list;
    for (int c = 0; c < cameras; ++c) {
        qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(video);
        qx_video_external_camera_config_add_resolution(video, config, kWidth, kHeight);
        qx_video_camera_t* camera = qx_video_create_external_camera_from_config(video, config);
        qx_video_external_camera_config_destroy(video, config);
        qx_video_camera_read_autocapture_profile(video, camera, reinterpret_cast<const unsigned char*>(kProfile),
                                                 sizeof kProfile - 1);
        qx_video_camera_set_autocapture_mode(video, camera, QX_VIDEO_AUTOCAPTURE_MODE_OBSERVER);
        if (qx_video_camera_start_preview(video, camera) != 0) {
            state.SkipWithError(qx_video_get_last_error_details(video));
            qx_video_destroy(video);
            return;
        }
        list.push_back(camera);
    }
    long pushed = 0;
    double seconds = 0, engineCpu = 0;
    long counted = 0;
    for (auto _ : state) {
        const long before = analysed.load();
        std::atomic<long> offered{0};
        std::atomic<long> feederNanos{0};
        const double p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        const auto until = t0 + std::chrono::seconds(3);
        std::vector<std::thread> feeders;
        for (qx_video_camera_t* camera : list)
            feeders.emplace_back([&, camera] {
                for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                    const std::vector<uint8_t>& f = frames[size_t(i) % frames.size()];
                    qx_video_camera_analyze_frame_raw(video, camera, f.data(), f.size(), QX_VIDEO_IMAGE_FORMAT_RAW_RGB,
                                                      kWidth, kHeight);
                    offered.fetch_add(1);
                }
                feederNanos.fetch_add(long(CpuSeconds(CLOCK_THREAD_CPUTIME_ID) * 1e9));
            });
        for (std::thread& t : feeders) t.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        engineCpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0 - double(feederNanos.load()) * 1e-9;
        counted += analysed.load() - before;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        pushed += offered.load();
        benchmark::DoNotOptimize(analysed.load() - before);
    }
    const long total = analysed.load();
    qx_video_destroy(video);
    const double rate = seconds > 0 ? double(total) / seconds : 0;
    state.counters["analysed_per_s"] = rate;
    state.counters["pushed_per_s"] = seconds > 0 ? double(pushed) / seconds : 0;
    state.counters["drevant_frame_ms"] = single * 1e3;
    state.counters["drevant_frame_cpu_ms"] = direct.second * 1e3;
    const double perFrame = counted > 0 ? engineCpu / double(counted) : 0;
    state.counters["engine_cpu_ms"] = perFrame * 1e3;
    state.counters["per_cpu_s"] = perFrame > 0 ? 1.0 / perFrame : 0;
    // With several cameras the frames are analysed side by side.
    state.counters["ratio"] = rate > 0 ? (double(cameras) / rate) / single : 0;
}

}  // namespace

BENCHMARK(FramesAnalysedPerSecond)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("cameras")
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
