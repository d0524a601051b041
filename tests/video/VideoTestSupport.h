// Helpers of the video engine's tests: frames of one colour, a recorder of the
// host callbacks, thread counts, heap in use, bounded waits.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ReusedThreads.h"
#include "qx_video.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace videotest {

// How long a test waits for another thread before it fails: a bound for a thread
// that would never get there (a hang), not a speed requirement, so generous
// enough for the sanitizers on a machine loaded many times over.
constexpr std::chrono::seconds kHangBound{300};

// Bytes the program has allocated and not freed: the sanitizer's own count under
// ASan or TSan (which replace malloc), else the C library's.
inline size_t AllocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return size_t(mallinfo2().uordblks);
#endif
}

// width x height pixels in the layout whose red channel is `red` everywhere
// (11 RGB, 20 BGR, 23 ARGB, 24 BGRA).
inline std::vector<uint8_t> Frame(int width, int height, int format, uint8_t red)
{
    const int bpp = (format == 23 || format == 24) ? 4 : 3;
    std::vector<uint8_t> f(size_t(width) * height * bpp, 0);
    for (size_t p = 0; p < size_t(width) * height; ++p) {
        uint8_t* px = &f[p * bpp];
        switch (format) {
        case 20: px[2] = red; break;
        case 23:
            px[0] = 255;
            px[1] = red;
            break;
        case 24:
            px[2] = red;
            px[3] = 255;
            break;
        default: px[0] = red; break;
        }
    }
    return f;
}

// Threads of this process now, less the engine's reused threads that are
// parked (they stay for later cameras; core/ReusedThreads.h).
inline int ThreadCount()
{
    // ThreadSanitizer starts a thread of its own with the program's first
    // thread: start (and end) one first, so that it is part of every count.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - Quelix::ParkedThreadCount();
}

// What the host callbacks saw.
struct Recorder {
    struct Delivery {
        qx_video_camera_t* camera = nullptr;
        qx_video_results_t* results = nullptr;
        int frame_number = -1;
        int status = -1;  // autocapture status
        std::vector<int> feedback;
        int faces = -1;
        int camera_status = -1;     // the camera's device status during the callback
        int frame_counter = -1;     // the stream's counter of the frame
        int findings_counter = -2;  // the frame whose analysis the findings come from
        bool preview = false;
        uint64_t analysis_id = 0;
        double timestamp = -1;
        std::thread::id thread;
    };

    qx_video_t* video = nullptr;
    bool keep_results = false;  // else each callback ends its results
    bool store = true;          // else deliveries are only counted
    std::function<void(Recorder&, const Delivery&, bool capture)> on_delivery;
    std::function<void(Recorder&, qx_video_device_status_t)> on_status;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> previews;
    std::vector<Delivery> captures;
    std::vector<int> statuses;
    std::vector<std::thread::id> status_threads;
    size_t delivered = 0;

    template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds bound = kHangBound)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, bound, [&] { return pred(*this); });
    }
    size_t PreviewCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return previews.size();
    }
    size_t CaptureCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return captures.size();
    }
    std::vector<int> Statuses()
    {
        std::lock_guard<std::mutex> hold(lock);
        return statuses;
    }
};

void OnPreview(qx_video_camera_t* camera, qx_video_results_t* results, int32_t frame, void* user);
void OnCapture(qx_video_camera_t* camera, qx_video_results_t* results, int32_t frame, void* user);
void OnStatus(qx_video_camera_t* camera, qx_video_device_status_t status, void* user);

// Sets the three callbacks of the engine to the recorder.
void Listen(qx_video_t* video, Recorder& recorder);

}  // namespace videotest
