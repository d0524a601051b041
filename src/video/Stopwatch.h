// A stopwatch on the monotonic clock with nanosecond resolution: Start (back to
// zero, running), Stop (frozen), Elapsed (seconds as a double; the frozen value
// while stopped), IsStopped. Each field is atomic, so a reader on another
// thread always sees whole values; a reader racing with Start or Stop sees the
// time before or after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Quelix {
namespace VideoApi {

class Stopwatch {
public:
    // Running from zero.
    Stopwatch() : start_(Now()) {}

    void Start()
    {
        start_ = Now();
        stopped_ = false;
    }
    void Stop()
    {
        frozen_ = Now() - start_.load();
        stopped_ = true;
    }
    bool IsStopped() const { return stopped_.load(); }
    double Elapsed() const
    {
        const int64_t ns = stopped_ ? frozen_.load() : Now() - start_.load();
        return double(ns) / 1e9;
    }

private:
    static int64_t Now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::atomic<int64_t> start_;
    std::atomic<int64_t> frozen_{0};
    std::atomic<bool> stopped_{false};
};

}  // namespace VideoApi
}  // namespace Quelix
