// Motion sensors of the platform stand-in (CoreMotion's role).
//
// A MotionFeed says what the device does at each moment: a simulator (a phone
// held upright, or lying flat, with seeded noise) or a CSV replay of recorded
// values. A MotionManager reads one feed the way a motion manager reads the
// hardware: each kind of update (accelerometer, gyroscope, magnetometer, device
// motion) is started and stopped on its own, and while it runs the manager keeps
// the latest value, taken from the feed at every update interval (the first
// value one interval after the start; each kind's interval is 0.1 s until set).
// Handler updates are queued on a given queue at the update interval by a
// TimerService.
//
// One manager serves several observers of the accelerometer at once, as the
// process-wide one does for every view: each startAccelerometerUpdates is a
// stream of its own, with its own handler, queue and first update, that only
// its own stopAccelerometerUpdates ends; the hardware runs while any stream (or
// a start without handler) does.
//
// Attitude quaternions are handed out unit length with w >= 0 (q and -q are the
// same turn), so an attitude reading with w > 0 is what the recorder expects.
//
// Thread safety: every operation of MotionManager may run on any thread; feeds
// are read under the manager's lock.
#pragma once

#include "Clock.h"
#include "Dispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

struct Vector3 {
    double x = 0, y = 0, z = 0;
};

struct Quaternion {
    double x = 0, y = 0, z = 0, w = 1;
};

// Everything the sensors report at one moment. Units: acceleration, gravity and
// user acceleration in g; rotation rate in radians per second; magnetic field in
// microtesla.
struct MotionSample {
    Vector3 acceleration;
    Vector3 rotationRate;
    Vector3 magneticField;
    Quaternion attitude;
    Vector3 gravity;
    Vector3 userAcceleration;
    bool error = false;  // the hardware reports a failed update at this moment
};

// Which sensors a device has.
struct MotionHardware {
    bool accelerometer = true;
    bool gyroscope = true;
    bool magnetometer = true;
    bool deviceMotion = true;
};

class MotionFeed {
public:
    virtual ~MotionFeed() = default;
    virtual MotionHardware hardware() const = 0;
    // The device at `seconds` after the feed's start; none when the hardware has
    // no value for that moment (before its first value, after a replay's end).
    virtual std::optional<MotionSample> sample(double seconds) = 0;
};

// A phone held by a hand: upright (gravity (0, -1, 0)) or lying flat on its back
// (gravity (0, 0, -1)), with a slow sway and noise from a seeded generator, so the
// same seed and time give the same sample.
class SimulatedMotion : public MotionFeed {
public:
    enum class Pose { upright, flat };
    explicit SimulatedMotion(Pose pose = Pose::upright, uint32_t seed = 1, MotionHardware hardware = {});
    MotionHardware hardware() const override { return hardware_; }
    std::optional<MotionSample> sample(double seconds) override;
    // From `seconds` on the feed delivers nothing (the hardware goes silent).
    void silenceFrom(double seconds) { silentFrom_ = seconds; }
    // At `seconds` (one update interval wide) the hardware reports an error.
    void failAt(double seconds) { failAt_ = seconds; }

private:
    Pose pose_;
    uint32_t seed_;
    MotionHardware hardware_;
    double silentFrom_ = -1;
    double failAt_ = -1;
};

// Recorded values from a CSV text: a header row naming the columns, then one row
// per moment with the time in seconds from the start in column "t", rows in
// ascending time. Column groups (each whole or absent):
//   ax ay az (acceleration)   rx ry rz (rotation rate)   mx my mz (magnetic field)
//   qx qy qz qw (attitude)    gx gy gz (gravity)         ux uy uz (user acceleration)
// A sensor whose columns are absent is absent from the device (device motion
// needs the attitude; its gravity and user acceleration default to 0). The
// sample of a moment is the latest row at or before it; nothing after the last
// row plus `holdSeconds`. Throws std::runtime_error on a malformed text.
class CsvMotionReplay : public MotionFeed {
public:
    static std::shared_ptr<CsvMotionReplay> fromFile(const std::string& path, double holdSeconds = 1.0);
    explicit CsvMotionReplay(const std::string& csvText, double holdSeconds = 1.0);
    MotionHardware hardware() const override { return hardware_; }
    std::optional<MotionSample> sample(double seconds) override;
    size_t rowCount() const { return times_.size(); }

private:
    MotionHardware hardware_;
    std::vector<double> times_;
    std::vector<MotionSample> rows_;
    double hold_;
};

struct AccelerometerData {
    double timestamp;  // clock uptime of the value
    Vector3 acceleration;
};
struct GyroData {
    double timestamp;
    Vector3 rotationRate;
};
struct MagnetometerData {
    double timestamp;
    Vector3 magneticField;
};
struct DeviceMotionData {
    double timestamp;
    Quaternion attitude;
    Vector3 gravity;
    Vector3 rotationRate;
    Vector3 magneticField;  // calibrated field
    Vector3 userAcceleration;
};

// A motion error of a handler update.
struct MotionError {
    int code;
    std::string text;
};

class MotionManager : public std::enable_shared_from_this<MotionManager> {
public:
    enum class Kind { accelerometer, gyroscope, magnetometer, deviceMotion };
    using AccelerometerHandler =
        std::function<void(const std::optional<AccelerometerData>&, const std::optional<MotionError>&)>;

    // The process-wide manager (a simulated upright phone on the system clock)
    // unless a host installed another with setShared before first use.
    static std::shared_ptr<MotionManager> shared();
    static void setShared(std::shared_ptr<MotionManager> manager);

    MotionManager(std::shared_ptr<MotionFeed> feed, TimerService& timers = TimerService::shared());
    ~MotionManager();
    MotionManager(const MotionManager&) = delete;
    MotionManager& operator=(const MotionManager&) = delete;

    const Clock& clock() const { return timers_.clock(); }
    bool isAvailable(Kind kind) const;
    bool isActive(Kind kind) const;
    void setUpdateInterval(Kind kind, double seconds);
    double updateInterval(Kind kind) const;
    // Starts keeping the latest value (no handler). Nothing for missing hardware.
    void start(Kind kind);
    void stop(Kind kind);

    // Latest values; none while stopped or before the first value.
    std::optional<AccelerometerData> accelerometerData();
    std::optional<GyroData> gyroData();
    std::optional<MagnetometerData> magnetometerData();
    std::optional<DeviceMotionData> deviceMotion();

    // A stream of accelerometer updates of its own: the handler is queued on
    // `queue` once per interval (the accelerometer's interval at this call) while
    // the feed has a value; a value with the hardware's error flag arrives as an
    // error. Returns the stream's id for stopAccelerometerUpdates, 0 when the
    // device has no accelerometer. `queue` must outlive the stream.
    uint64_t startAccelerometerUpdates(Queue* queue, AccelerometerHandler handler);
    // Ends that one stream (an unknown or ended id: nothing); the other streams
    // and a start without handler go on. Updates already queued still arrive.
    void stopAccelerometerUpdates(uint64_t stream);

    // Convenience names of the motion manager.
    bool isAccelerometerAvailable() const { return isAvailable(Kind::accelerometer); }
    bool isDeviceMotionAvailable() const { return isAvailable(Kind::deviceMotion); }

private:
    struct Stream {
        double interval = 0.1;
        bool active = false;
        double startedAt = 0;
    };
    struct Observer {
        double interval = 0.1;
        double startedAt = 0;
        uint64_t timer = 0;
    };
    Stream& stream(Kind kind) { return streams_[static_cast<int>(kind)]; }
    const Stream& stream(Kind kind) const { return streams_[static_cast<int>(kind)]; }
    // The feed's value at the latest update of `kind`, with that update's time.
    std::optional<std::pair<double, MotionSample>> latest(Kind kind);
    // The same for updates every `interval` from `startedAt`; called under mutex_.
    std::optional<std::pair<double, MotionSample>> latestSince(double startedAt, double interval);

    std::shared_ptr<MotionFeed> feed_;
    TimerService& timers_;
    double createdAt_;
    mutable std::mutex mutex_;
    Stream streams_[4];  // the starts without handler
    std::map<uint64_t, Observer> accelerometerObservers_;
    uint64_t lastObserver_ = 0;
};

// Unit length, w >= 0.
Quaternion normalisedAttitude(Quaternion q);

}  // namespace Platform
