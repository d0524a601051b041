/*
 * Records motion readings by polling. Each Sensor builds a motion manager from its
 * SensorEnvironment. startSensor starts the manager's updates and schedules a repeating timer
 * whose tick reaches the sensor only through a shared Guard; each tick's sensorUpdate copies the
 * manager's current value into a reading list. A sensor's settings, pause flag, timer id and
 * reading lists all sit behind its one mutex_, while Guard's own mutex orders ticks against
 * detach(). Readers return copies, and the Base64 helpers pack readings as little-endian doubles.
 * SensorCollection forwards each call to its four sensors in a fixed order.
 */
#include "Lumivex/Sensors.h"

#include "core/Base64.h"

#include <cstring>
#include <utility>
#include <iomanip>
#include <sstream>

namespace Lumivex {

namespace {

void putLittleEndian(std::vector<uint8_t>& out, double value)
{
    // The double's bit pattern is copied into an integer, so the bytes come from shifts, not from
    // the host's memory order.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The lowest byte is emitted first, which makes the output little-endian on any host. For
    // example, 1.0 (bits 0x3FF0000000000000) gives 00 00 00 00 00 00 F0 3F.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// The shortest decimal text that reads back as the same double.
std::string shortest(double value)
{
    // Tries 1 to 17 significant digits and stops at the first that parses back exactly. For 0.2,
    // one digit already gives "0.2", where std::to_string would give "0.200000".
    for (int digits = 1; digits <= 17; ++digits) {
        std::ostringstream out;
        // The classic locale keeps '.' as the decimal point and drops grouping, so the text parses
        // back regardless of the global locale.
        out.imbue(std::locale::classic());
        out << std::setprecision(digits) << value;
        if (std::stod(out.str()) == value) return out.str();
    }
    // Reached only when no precision round-trips. NaN is one such value, since it never compares
    // equal to itself.
    return std::to_string(value);
}

}  // namespace

std::vector<uint8_t> SensorData::toByteArray() const
{
    std::vector<uint8_t> bytes;
    // Reserves 40 bytes, the largest size one reading can take.
    bytes.reserve(40);
    for (double v : {t, x, y, z}) putLittleEndian(bytes, v);
    // Only a positive m adds the fifth double. A reading whose m is 0 or below packs to 32 bytes.
    if (m > 0) putLittleEndian(bytes, m);
    return bytes;
}

std::string sensorDataBase64(const std::vector<SensorData>& readings)
{
    std::vector<uint8_t> all;
    for (const SensorData& r : readings) {
        std::vector<uint8_t> one = r.toByteArray();
        all.insert(all.end(), one.begin(), one.end());
    }
    // No readings, or no bytes, gives an empty string without calling the encoder.
    if (all.empty()) return std::string();
    return Quelix::Base64Encode(all.data(), all.size());
}

SensorEnvironment SensorEnvironment::standard()
{
    SensorEnvironment e;
    e.makeManager = [] {
        // Every sensor reads the same simulated device.
        static std::shared_ptr<Platform::MotionFeed> device = std::make_shared<Platform::SimulatedMotion>();
        // Each call makes a new manager, so each sensor gets its own manager over the one device.
        return std::make_shared<Platform::MotionManager>(device, Platform::TimerService::shared());
    };
    return e;
}

// Sensor -----------------------------------------------------------------------

Sensor::Sensor(const SensorEnvironment& environment, Platform::MotionManager::Kind kind)
    : environment_(environment), kind_(kind), guard_(std::make_shared<Guard>())
{
    // A null timer service falls back to the shared one, because now(), startSensor and detach all
    // dereference it.
    if (!environment_.timers) environment_.timers = &Platform::TimerService::shared();
    // An empty factory falls back to the standard one, so motionManager is never left unset by
    // this constructor.
    motionManager = environment_.makeManager ? environment_.makeManager() : SensorEnvironment::standard().makeManager();
    // Set last, after the manager exists, so that a tick routed through the guard finds a usable
    // sensor.
    guard_->sensor = this;
}

Sensor::~Sensor() { detach(); }

// Can run more than once: the base destructor calls it again after a derived destructor. The
// second run finds the timer id already 0 and only clears the guard again.
void Sensor::detach()
{
    uint64_t timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The id is taken out under mutex_ and the cancel runs after the lock is released, so
        // cancel is never called while mutex_ is held.
        timer = std::exchange(sensorTimer, 0);
    }
    if (timer) environment_.timers->cancel(timer);
    std::lock_guard<std::mutex> lock(guard_->mutex);  // waits for a tick under way
    // After this, ticks still queued find a null sensor and return without calling sensorUpdate.
    guard_->sensor = nullptr;
}

// Scales the clock's wall time by 1000. A wall time of 2.5 gives 2500.
double Sensor::getSensorTimestamp(const Platform::Clock& clock) { return clock.wallTime() * 1000.0; }

double Sensor::now() const { return getSensorTimestamp(environment_.timers->clock()); }

double Sensor::sensorUpdateInterval() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return updateInterval_;
}
void Sensor::setSensorUpdateInterval(double s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    updateInterval_ = s;
}
double Sensor::sensorReadInterval() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readInterval_;
}
void Sensor::setSensorReadInterval(double s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    readInterval_ = s;
}
bool Sensor::isPaused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}
void Sensor::pause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}
void Sensor::unpause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
}

bool Sensor::isAvailable() const { return motionManager->isAvailable(kind_); }
bool Sensor::isActive() const { return motionManager->isActive(kind_); }

void Sensor::startSensor()
{
    // An unavailable kind returns silently, with no updates started and no timer.
    if (!isAvailable()) return;
    motionManager->setUpdateInterval(kind_, sensorUpdateInterval());
    motionManager->start(kind_);
    std::weak_ptr<Guard> weak = guard_;
    // The read interval is passed for both timing arguments of schedule.
    uint64_t timer =
        environment_.timers->schedule(sensorReadInterval(), sensorReadInterval(), environment_.tickQueue, [weak] {
            std::shared_ptr<Guard> guard = weak.lock();
            if (!guard) return;
            // Holding the guard's mutex for the whole tick is what lets detach() wait for a tick
            // already running.
            std::lock_guard<std::mutex> lock(guard->mutex);
            if (guard->sensor) guard->sensor->sensorUpdate();
        });
    uint64_t previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(sensorTimer, timer);
    }
    // A second start cancels the timer it replaces, so only one timer ticks per sensor.
    if (previous) environment_.timers->cancel(previous);
}

void Sensor::stopSensor()
{
    if (!isAvailable()) return;
    uint64_t timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer = std::exchange(sensorTimer, 0);
    }
    // A stop with no running timer returns before stopping the manager. Manager updates are
    // stopped only when a timer was running.
    if (!timer) return;
    // The timer is cancelled before the manager is stopped.
    environment_.timers->cancel(timer);
    motionManager->stop(kind_);
}

// Pausing leaves the timer ticking. Ticks simply add nothing while paused or while the manager is
// inactive.
bool Sensor::recording() const { return !isPaused() && motionManager->isActive(kind_); }

void Sensor::append(std::vector<SensorData>& list, const SensorData& reading)
{
    // Every reading list is guarded by the same mutex_ that the readers take.
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(reading);
}

std::optional<SensorData> Sensor::getSensorDataLatest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (sensorReadings.empty()) return std::nullopt;
    return sensorReadings.back();
}

std::vector<SensorData> Sensor::getSensorDataList() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can iterate it without holding the lock.
    return sensorReadings;
}

// The copy is encoded outside the lock.
std::string Sensor::getSensorDataBase64() const { return sensorDataBase64(getSensorDataList()); }

void Sensor::clearSensorData()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sensorReadings.clear();
}

std::string Sensor::description() const
{
    // shortest keeps the default 0.2 as "0.2" rather than six fixed decimals.
    return "sensorUpdateInterval: " + shortest(sensorUpdateInterval()) +
           " \nsensorReadInterval: " + shortest(sensorReadInterval()) +
           " \nisPaused: " + (isPaused() ? "true" : "false") + " \n";
}

std::map<std::string, double> Sensor::asJSON() const
{
    return {{"sensorUpdateInterval", sensorUpdateInterval()}, {"sensorReadInterval", sensorReadInterval()}};
}

// The four sensors' ticks ---------------------------------------------------------

void AccelerometerSensor::sensorUpdate()
{
    if (!recording()) return;
    auto data = motionManager->accelerometerData();
    if (!data) return;
    // The timestamp is taken when the tick runs, not when the manager produced the value. m is 0,
    // so the reading packs to 32 bytes.
    append(sensorReadings, {now(), data->acceleration.x, data->acceleration.y, data->acceleration.z, 0});
}

void GyrometerSensor::sensorUpdate()
{
    if (!recording()) return;
    auto data = motionManager->gyroData();
    if (!data) return;
    append(sensorReadings, {now(), data->rotationRate.x, data->rotationRate.y, data->rotationRate.z, 0});
}

void MagnetometerSensor::sensorUpdate()
{
    if (!recording()) return;
    auto data = motionManager->magnetometerData();
    if (!data) return;
    append(sensorReadings, {now(), data->magneticField.x, data->magneticField.y, data->magneticField.z, 0});
}

void DeviceMotionSensor::sensorUpdate()
{
    if (!recording()) return;
    auto d = motionManager->deviceMotion();
    if (!d) return;
    // One timestamp is shared by all five lists, so entries at the same index belong to the same
    // tick.
    double t = now();
    // All five pushes happen under one hold of the lock, so the lists have equal lengths whenever
    // the lock is free. This sensor never appends to sensorReadings, so the base readers see it
    // empty.
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the attitude list carries a fourth component, the quaternion's w, in m.
    attitudeReadings.push_back({t, d->attitude.x, d->attitude.y, d->attitude.z, d->attitude.w});
    gravityReadings.push_back({t, d->gravity.x, d->gravity.y, d->gravity.z, 0});
    rotationRateReadings.push_back({t, d->rotationRate.x, d->rotationRate.y, d->rotationRate.z, 0});
    magneticFieldReadings.push_back({t, d->magneticField.x, d->magneticField.y, d->magneticField.z, 0});
    userAccelerationReadings.push_back({t, d->userAcceleration.x, d->userAcceleration.y, d->userAcceleration.z, 0});
}

// Clears the five motion lists. The inherited sensorReadings is never filled here, so it needs no
// clearing.
void DeviceMotionSensor::clearSensorData()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* list : {&attitudeReadings, &gravityReadings, &rotationRateReadings, &magneticFieldReadings,
                       &userAccelerationReadings})
        list->clear();
}

std::optional<SensorData> DeviceMotionSensor::latestOf(const std::vector<SensorData>& list) const
{
    // The lists passed in are this object's members, so they are read under the same mutex_ that
    // sensorUpdate writes them under.
    std::lock_guard<std::mutex> lock(mutex_);
    if (list.empty()) return std::nullopt;
    return list.back();
}

std::vector<SensorData> DeviceMotionSensor::listOf(const std::vector<SensorData>& list) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return list;
}

// SensorCollection ---------------------------------------------------------------

SensorCollection::SensorCollection(const SensorEnvironment& e)
    : accelerometerSensor(e), gyrometerSensor(e), magnetometerSensor(e), deviceMotionSensor(e)
{}

void SensorCollection::startSensor()
{
    // Each sensor starts independently; an unavailable kind is skipped inside its own startSensor.
    accelerometerSensor.startSensor();
    gyrometerSensor.startSensor();
    magnetometerSensor.startSensor();
    deviceMotionSensor.startSensor();
}

void SensorCollection::stopSensor()
{
    accelerometerSensor.stopSensor();
    gyrometerSensor.stopSensor();
    magnetometerSensor.stopSensor();
    deviceMotionSensor.stopSensor();
}

void SensorCollection::pause()
{
    accelerometerSensor.pause();
    gyrometerSensor.pause();
    magnetometerSensor.pause();
    deviceMotionSensor.pause();
}

void SensorCollection::unpause()
{
    accelerometerSensor.unpause();
    gyrometerSensor.unpause();
    magnetometerSensor.unpause();
    deviceMotionSensor.unpause();
}

void SensorCollection::clearSensorData()
{
    accelerometerSensor.clearSensorData();
    gyrometerSensor.clearSensorData();
    magnetometerSensor.clearSensorData();
    deviceMotionSensor.clearSensorData();
}

}  // namespace Lumivex
