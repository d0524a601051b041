// Motion-sensor recording during a capture. Four sensors (accelerometer,
// gyrometer, magnetometer, device motion), each with its own motion manager,
// copy the manager's latest value into a list of SensorData readings at every
// tick of a repeating timer (0.2 s). The server package sends the lists as
// Base64 texts of packed little-endian doubles.
//
// Time: ticks come from a Platform::TimerService and run on the sensor's tick
// queue (the stand-in for the run loop of the thread that started the sensor);
// the reading time t is the clock's wall time in milliseconds.
//
// Thread safety: start, stop, pause and the readers may run on any thread; the
// lists are guarded by a lock of their own.
#pragma once

#include "Motion.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Lumivex {

// One reading: t in milliseconds since 1970, x, y, z, and m (the attitude
// quaternion's w, else 0).
struct SensorData {
    double t = 0, x = 0, y = 0, z = 0, m = 0;
    bool operator==(const SensorData& o) const { return t == o.t && x == o.x && y == o.y && z == o.z && m == o.m; }
    // t, x, y, z as little-endian IEEE-754 doubles, then m only when m > 0: 32 or 40 bytes.
    std::vector<uint8_t> toByteArray() const;
};

// The byte forms of all readings, concatenated, as standard Base64 ("" for none).
std::string sensorDataBase64(const std::vector<SensorData>& readings);

constexpr double SENSOR_DEFAULT_UPDATE_INTERVAL = 0.2;
constexpr double SENSOR_DEFAULT_READ_INTERVAL = 0.2;

// What a sensor needs from its surroundings.
struct SensorEnvironment {
    Platform::TimerService* timers = &Platform::TimerService::shared();
    Platform::Queue* tickQueue = nullptr;  // none: the timer service's own thread
    // A new motion manager for each sensor (all reading the same device).
    std::function<std::shared_ptr<Platform::MotionManager>()> makeManager;
    // The simulated upright phone on the shared timer service.
    static SensorEnvironment standard();
};

class Sensor {
public:
    virtual ~Sensor();
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    static double getSensorTimestamp(const Platform::Clock& clock = Platform::SystemClock::shared());

    double sensorUpdateInterval() const;
    void setSensorUpdateInterval(double seconds);
    double sensorReadInterval() const;
    void setSensorReadInterval(double seconds);
    bool isPaused() const;

    virtual bool isAvailable() const;
    virtual bool isActive() const;
    // When available: platform updates at the update interval, then a repeating
    // timer at the read interval. A second start without a stop replaces the
    // first timer (the first is cancelled, unlike a run-loop timer left firing).
    virtual void startSensor();
    // When available and started: cancels the timer, stops the platform updates.
    virtual void stopSensor();
    void pause();
    void unpause();

    std::optional<SensorData> getSensorDataLatest() const;
    std::vector<SensorData> getSensorDataList() const;
    std::string getSensorDataBase64() const;
    virtual void clearSensorData();
    // Three lines, each ended by a blank and a line feed.
    std::string description() const;
    // {"sensorUpdateInterval": ..., "sensorReadInterval": ...}
    std::map<std::string, double> asJSON() const;

    // One timer tick (public for hosts that drive ticks themselves).
    virtual void sensorUpdate() = 0;

protected:
    Sensor(const SensorEnvironment& environment, Platform::MotionManager::Kind kind);
    void append(std::vector<SensorData>& list, const SensorData& reading);
    double now() const;
    bool recording() const;  // not paused and platform updates active

    SensorEnvironment environment_;
    Platform::MotionManager::Kind kind_;
    std::shared_ptr<Platform::MotionManager> motionManager;
    mutable std::mutex mutex_;
    std::vector<SensorData> sensorReadings;

private:
    double updateInterval_ = SENSOR_DEFAULT_UPDATE_INTERVAL;
    double readInterval_ = SENSOR_DEFAULT_READ_INTERVAL;
    bool paused_ = false;
    uint64_t sensorTimer = 0;
    // The timer's blocks reach the sensor through this guard, which detach() clears.
    struct Guard {
        std::mutex mutex;
        Sensor* sensor;
    };
    std::shared_ptr<Guard> guard_;

protected:
    // Ends the timer's access; every final class calls it first in its destructor.
    void detach();
};

class AccelerometerSensor : public Sensor {
public:
    explicit AccelerometerSensor(const SensorEnvironment& e = SensorEnvironment::standard())
        : Sensor(e, Platform::MotionManager::Kind::accelerometer)
    {}
    ~AccelerometerSensor() override { detach(); }
    void sensorUpdate() override;
};

class GyrometerSensor : public Sensor {
public:
    explicit GyrometerSensor(const SensorEnvironment& e = SensorEnvironment::standard())
        : Sensor(e, Platform::MotionManager::Kind::gyroscope)
    {}
    ~GyrometerSensor() override { detach(); }
    void sensorUpdate() override;
};

class MagnetometerSensor : public Sensor {
public:
    explicit MagnetometerSensor(const SensorEnvironment& e = SensorEnvironment::standard())
        : Sensor(e, Platform::MotionManager::Kind::magnetometer)
    {}
    ~MagnetometerSensor() override { detach(); }
    void sensorUpdate() override;
};

class DeviceMotionSensor : public Sensor {
public:
    explicit DeviceMotionSensor(const SensorEnvironment& e = SensorEnvironment::standard())
        : Sensor(e, Platform::MotionManager::Kind::deviceMotion)
    {}
    ~DeviceMotionSensor() override { detach(); }
    void sensorUpdate() override;
    void clearSensorData() override;

    std::optional<SensorData> getAttitudeLatest() const { return latestOf(attitudeReadings); }
    std::vector<SensorData> getAttitudeList() const { return listOf(attitudeReadings); }
    std::string getAttitudeBase64() const { return sensorDataBase64(listOf(attitudeReadings)); }
    std::optional<SensorData> getGravityLatest() const { return latestOf(gravityReadings); }
    std::vector<SensorData> getGravityList() const { return listOf(gravityReadings); }
    std::string getGravityBase64() const { return sensorDataBase64(listOf(gravityReadings)); }
    std::optional<SensorData> getRotationRateLatest() const { return latestOf(rotationRateReadings); }
    std::vector<SensorData> getRotationRateList() const { return listOf(rotationRateReadings); }
    std::string getRotationRateBase64() const { return sensorDataBase64(listOf(rotationRateReadings)); }
    std::optional<SensorData> getMagneticFieldLatest() const { return latestOf(magneticFieldReadings); }
    std::vector<SensorData> getMagneticFieldList() const { return listOf(magneticFieldReadings); }
    std::string getMagneticFieldBase64() const { return sensorDataBase64(listOf(magneticFieldReadings)); }
    std::optional<SensorData> getUserAccelerationLatest() const { return latestOf(userAccelerationReadings); }
    std::vector<SensorData> getUserAccelerationList() const { return listOf(userAccelerationReadings); }
    std::string getUserAccelerationBase64() const { return sensorDataBase64(listOf(userAccelerationReadings)); }

private:
    std::optional<SensorData> latestOf(const std::vector<SensorData>& list) const;
    std::vector<SensorData> listOf(const std::vector<SensorData>& list) const;

    std::vector<SensorData> attitudeReadings;
    std::vector<SensorData> gravityReadings;
    std::vector<SensorData> rotationRateReadings;
    std::vector<SensorData> magneticFieldReadings;
    std::vector<SensorData> userAccelerationReadings;
};

class SensorCollection {
public:
    explicit SensorCollection(const SensorEnvironment& environment = SensorEnvironment::standard());
    void startSensor();
    void stopSensor();
    void pause();
    void unpause();
    void clearSensorData();
    std::string getAccelerometerDataBase64() const { return accelerometerSensor.getSensorDataBase64(); }
    std::string getGyroscopeDataBase64() const { return gyrometerSensor.getSensorDataBase64(); }
    std::string getMagnetometerDataBase64() const { return magnetometerSensor.getSensorDataBase64(); }
    std::string getDeviceRotationDataBase64() const { return deviceMotionSensor.getAttitudeBase64(); }

    AccelerometerSensor accelerometerSensor;
    GyrometerSensor gyrometerSensor;
    MagnetometerSensor magnetometerSensor;
    DeviceMotionSensor deviceMotionSensor;
};

}  // namespace Lumivex
