// The device-position check: accelerometer updates on the main queue turn into a
// tilt value and an in-position decision for the session controller; a watchdog
// reports a sensor error when updates stop arriving.
//
// DeviceMotion reads the shared motion manager (Platform::MotionManager::shared()
// unless another is given) through an accelerometer stream of its own, so that
// the checks of several views run side by side and one's stop ends only its own
// stream. It hands each gravity vector to its delegate, a
// PositionIndicatorViewModel, which decides and tells its own delegate.
// Delegates are held weakly.
//
// Thread safety: updates, decisions and delegate calls run on the main queue
// given at construction; the watchdog runs on the user-initiated global queue,
// checks every 50 ms of real time (it sleeps between checks) and reads the
// clock's wall time in whole seconds. The shared flags are atomics.
#pragma once

#include "Dispatch.h"
#include "Motion.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Lumivex {

enum class DeviceMotionError { sensorUpdateTookTooLong, invalidSensorUpdate };
// "sensorUpdateTookTooLong" or "invalidSensorUpdate".
std::string deviceMotionErrorName(DeviceMotionError error);

class GravityDataDelegate {
public:
    virtual ~GravityDataDelegate() = default;
    virtual void didUpdateGravityData(const std::array<double, 3>& gravityVector) = 0;
    virtual void onDeviceMotionUnavailable() = 0;
    virtual void onDeviceMotionError(DeviceMotionError error) = 0;
};

class PositionIndicatorViewModelDelegate {
public:
    virtual ~PositionIndicatorViewModelDelegate() = default;
    virtual void updatePositionIndicator(double y, bool isInPosition) = 0;
    virtual void onPositionIndicatorError(DeviceMotionError error) = 0;
};

class DeviceMotion : public std::enable_shared_from_this<DeviceMotion> {
public:
    struct Environment {
        std::shared_ptr<Platform::MotionManager> manager;  // none: MotionManager::shared()
        Platform::Queue* mainQueue = nullptr;              // none: MainQueue::shared()
        const Platform::Clock* clock = nullptr;            // none: the manager's timer clock
        Platform::Queue* watchdogQueue = nullptr;          // none: the user-initiated global queue
    };

    static std::shared_ptr<DeviceMotion> create(std::weak_ptr<GravityDataDelegate> delegate, Environment environment);
    ~DeviceMotion();

    void startUpdates();
    void stopUpdates();
    void setCheckDevicePosition(bool check) { checkDevicePosition_.store(check); }
    bool doesCheckDevicePosition() const { return checkDevicePosition_.load(); }
    bool isMonitoringAccelerometer() const { return monitoring_.load(); }

    // The device-motion interval set on the manager at each start (seconds). The
    // accelerometer updates that carry the position come at the manager's own
    // accelerometer rate (ten a second by default): no rate is asked of it.
    double updateInterval = 1.0;
    int64_t updateTimeout = 1;

private:
    DeviceMotion(std::weak_ptr<GravityDataDelegate> delegate, Environment environment);
    int64_t wholeSeconds() const;
    void onUpdate(const std::optional<Platform::AccelerometerData>& data,
                  const std::optional<Platform::MotionError>& error);
    void watchdog();
    void report(DeviceMotionError error);
    void endStream(uint64_t stream);
    void endOwnStream(uint64_t stream);

    std::weak_ptr<GravityDataDelegate> delegate_;
    Environment environment_;
    std::atomic<bool> checkDevicePosition_{true};
    std::atomic<bool> monitoring_{false};
    std::atomic<int64_t> latestUpdateTime_{0};
    std::atomic<uint64_t> generation_{0};  // a new start ends the watchdog of the previous one
    std::atomic<uint64_t> stream_{0};      // this object's accelerometer stream (0: none)
};

class PositionIndicatorViewModel : public GravityDataDelegate,
                                   public std::enable_shared_from_this<PositionIndicatorViewModel> {
public:
    static std::shared_ptr<PositionIndicatorViewModel> create();
    static std::shared_ptr<PositionIndicatorViewModel> create(DeviceMotion::Environment environment);
    ~PositionIndicatorViewModel() override;

    std::weak_ptr<PositionIndicatorViewModelDelegate> delegate;

    void startPositionIndicator();
    void stopPositionIndicator();
    // A forced position counts at once: the updates that would carry it may have
    // stopped (a watchdog time-out or a failed update ends them).
    bool isDeviceInPosition() const { return devicePositionIsForced_.load() || deviceIsInPosition_.load(); }
    void setCheckDevicePosition(bool check);
    void setDevicePositionIsForced(bool forced) { devicePositionIsForced_.store(forced); }
    double y() const { return y_.load(); }
    std::shared_ptr<DeviceMotion> deviceMotion() const { return deviceMotion_; }

    void didUpdateGravityData(const std::array<double, 3>& gravityVector) override;
    void onDeviceMotionUnavailable() override;
    void onDeviceMotionError(DeviceMotionError error) override;

    // The tilt value of a gravity vector: 0 upright, towards +-1 tipped back or
    // forward, about +-1 lying flat.
    static double tilt(double gy, double gz);

private:
    PositionIndicatorViewModel() = default;
    void onReceivedNewGravity(const std::array<double, 3>& gravityVector);

    std::shared_ptr<DeviceMotion> deviceMotion_;
    std::atomic<bool> deviceIsInPosition_{false};
    std::atomic<bool> devicePositionIsForced_{false};
    std::atomic<double> y_{0.0};
};

}  // namespace Lumivex
