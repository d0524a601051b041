// Clocks of the platform layer: a monotonic time for timers and intervals, and
// a wall time for timestamps. Every queue, timer, camera and motion source of
// platform/ takes its time from a Clock, so tests can drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace Platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale (start of timers, periods, elapsed times).
    virtual double uptime() const = 0;
    // Seconds since 1970-01-01 00:00 UTC, with fractions.
    virtual double wallTime() const = 0;
    // The real instant at which uptime() reaches `deadline`, or none when the
    // clock does not follow real time (a manual clock: wait for a change instead).
    virtual std::optional<std::chrono::steady_clock::time_point> realInstant(double deadline) const = 0;
    // Calls `observer` after every change of the clock's time (never for a clock
    // that follows real time). Returns a token for removeObserver.
    virtual uint64_t addObserver(std::function<void()> observer) = 0;
    virtual void removeObserver(uint64_t token) = 0;
};

// Real time: steady_clock for uptime, system_clock for wall time.
class SystemClock : public Clock {
public:
    static SystemClock& shared();
    double uptime() const override;
    double wallTime() const override;
    std::optional<std::chrono::steady_clock::time_point> realInstant(double deadline) const override;
    uint64_t addObserver(std::function<void()>) override { return 0; }
    void removeObserver(uint64_t) override {}
};

// Time that moves only when advance() is called. Observers run on the thread that
// advances, after the new time is set; a timer service fires its due timers there,
// so that after advance() returns their blocks are on their queues.
class ManualClock : public Clock {
public:
    explicit ManualClock(double uptime = 0.0, double wallTime = 1.7e9);
    double uptime() const override;
    double wallTime() const override;
    std::optional<std::chrono::steady_clock::time_point> realInstant(double) const override { return std::nullopt; }
    uint64_t addObserver(std::function<void()> observer) override;
    void removeObserver(uint64_t token) override;
    // Moves both times forward by `seconds` (>= 0), then calls the observers.
    void advance(double seconds);

private:
    mutable std::mutex mutex_;
    double uptime_;
    double wallTime_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::function<void()>> observers_;
    std::recursive_mutex advanceMutex_;  // one advance at a time; held while observers run
};

}  // namespace Platform
