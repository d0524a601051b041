/*
 * Turns accelerometer samples into a tilt value and an in-position decision. startUpdates opens
 * this object's own stream on the motion manager and starts a watchdog on another queue. onUpdate
 * stamps the wall-clock second of each sample and hands the vector to the view model, which maps
 * it through tilt and tells its delegate. A stop, an update error or a watchdog time-out ends the
 * stream, and each new start bumps the generation so the previous watchdog exits.
 */
#include "Lumivex/DevicePosition.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace Lumivex {

std::string deviceMotionErrorName(DeviceMotionError error)
{
    return error == DeviceMotionError::sensorUpdateTookTooLong ? "sensorUpdateTookTooLong" : "invalidSensorUpdate";
}

// DeviceMotion -------------------------------------------------------------------

std::shared_ptr<DeviceMotion> DeviceMotion::create(std::weak_ptr<GravityDataDelegate> delegate, Environment e)
{
    // Empty environment fields take the shared defaults here, so later code never checks them;
    // only the clock stays optional.
    if (!e.manager) e.manager = Platform::MotionManager::shared();
    if (!e.mainQueue) e.mainQueue = &Platform::MainQueue::shared();
    if (!e.watchdogQueue)
        e.watchdogQueue = &Platform::GlobalQueue::shared(Platform::GlobalQueue::QualityOfService::userInitiated);
    return std::shared_ptr<DeviceMotion>(new DeviceMotion(std::move(delegate), e));
}

DeviceMotion::DeviceMotion(std::weak_ptr<GravityDataDelegate> delegate, Environment environment)
    : delegate_(std::move(delegate)), environment_(environment)
{}

DeviceMotion::~DeviceMotion() { stopUpdates(); }

int64_t DeviceMotion::wholeSeconds() const
{
    const Platform::Clock& clock = environment_.clock ? *environment_.clock : environment_.manager->clock();
    return static_cast<int64_t>(std::floor(clock.wallTime()));
}

void DeviceMotion::startUpdates()
{
    std::shared_ptr<Platform::MotionManager> manager = environment_.manager;
    // A disabled check is reported like a missing sensor: the delegate is told, and the view model
    // then counts the device as in position.
    if (!checkDevicePosition_.load() || !manager->isDeviceMotionAvailable()) {
        if (auto d = delegate_.lock()) d->onDeviceMotionUnavailable();
        return;
    }
    // Stamped before the stream starts, so the new watchdog never compares against a stale or zero
    // time and fires at once.
    latestUpdateTime_.store(wholeSeconds());
    manager->setUpdateInterval(Platform::MotionManager::Kind::deviceMotion, updateInterval);
    // A start while running begins a new stream.
    endStream(stream_.exchange(0));
    std::weak_ptr<DeviceMotion> weak = weak_from_this();
    // This object's own stream of the (possibly shared) manager: stopping it ends
    // no other observer's updates.
    uint64_t stream =
        manager->startAccelerometerUpdates(environment_.mainQueue, [weak](const auto& data, const auto& error) {
            // The callback holds only a weak reference, so the callback the manager stores never
            // keeps this object alive.
            if (auto self = weak.lock()) self->onUpdate(data, error);
        });
    stream_.store(stream);
    monitoring_.store(true);
    // A watchdog from an earlier start now sees a different generation and leaves its loop.
    uint64_t generation = ++generation_;
    std::shared_ptr<DeviceMotion> self = shared_from_this();  // the watchdog holds its object until it ends
    environment_.watchdogQueue->async([self, generation, stream] {
        while (self->monitoring_.load() && self->generation_.load() == generation) {
            // The clock first: an update stored after this reading can only be
            // newer, while a thread held up between the two reads would otherwise
            // compare an old update with a clock that moved on meanwhile.
            const int64_t now = self->wholeSeconds();
            // With updateTimeout 1, a last update at second 100 fires once the clock reads 102,
            // not at 101. So a silence of about 1 to 2 seconds, plus up to 50 ms of polling, is
            // reported.
            if (self->latestUpdateTime_.load() < now - self->updateTimeout) {
                self->report(DeviceMotionError::sensorUpdateTookTooLong);
                self->monitoring_.store(false);
                // Uses the stream captured at start, so a stream opened by a later start keeps
                // running.
                self->endOwnStream(stream);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

void DeviceMotion::stopUpdates()
{
    monitoring_.store(false);
    endStream(stream_.exchange(0));
}

void DeviceMotion::endStream(uint64_t stream)
{
    if (stream) environment_.manager->stopAccelerometerUpdates(stream);
}

void DeviceMotion::endOwnStream(uint64_t stream)
{
    // Only while it is still this object's stream: a start meanwhile began another.
    if (stream && stream_.compare_exchange_strong(stream, 0)) endStream(stream);
}

void DeviceMotion::report(DeviceMotionError error)
{
    if (auto d = delegate_.lock()) d->onDeviceMotionError(error);
}

void DeviceMotion::onUpdate(const std::optional<Platform::AccelerometerData>& data,
                            const std::optional<Platform::MotionError>& error)
{
    // Updates queued before a stop find monitoring ended and go nowhere.
    if (!monitoring_.load()) return;
    if (error) {
        report(DeviceMotionError::invalidSensorUpdate);
        monitoring_.store(false);
        // Ends monitoring and the stream at once; the watchdog then sees monitoring_ false and
        // exits without a second report.
        endStream(stream_.exchange(0));
        return;
    }
    // A call with neither data nor error is dropped without refreshing the stamp, so a run of them
    // lets the watchdog fire.
    if (!data) return;
    latestUpdateTime_.store(wholeSeconds());
    if (auto d = delegate_.lock())
        d->didUpdateGravityData({data->acceleration.x, data->acceleration.y, data->acceleration.z});
}

// PositionIndicatorViewModel ----------------------------------------------------

std::shared_ptr<PositionIndicatorViewModel> PositionIndicatorViewModel::create()
{
    return create(DeviceMotion::Environment());
}

std::shared_ptr<PositionIndicatorViewModel> PositionIndicatorViewModel::create(DeviceMotion::Environment environment)
{
    std::shared_ptr<PositionIndicatorViewModel> model(new PositionIndicatorViewModel());
    // The model is passed as the weakly held delegate while owning the DeviceMotion strongly, so
    // the pair forms no ownership cycle.
    model->deviceMotion_ = DeviceMotion::create(model, environment);
    return model;
}

PositionIndicatorViewModel::~PositionIndicatorViewModel() { stopPositionIndicator(); }

void PositionIndicatorViewModel::startPositionIndicator()
{
    if (deviceMotion_) deviceMotion_->startUpdates();
}

void PositionIndicatorViewModel::stopPositionIndicator()
{
    if (deviceMotion_) deviceMotion_->stopUpdates();
}

void PositionIndicatorViewModel::setCheckDevicePosition(bool check)
{
    if (deviceMotion_) deviceMotion_->setCheckDevicePosition(check);
}

void PositionIndicatorViewModel::didUpdateGravityData(const std::array<double, 3>& g) { onReceivedNewGravity(g); }

// The device stays in position until a later gravity update decides otherwise.
void PositionIndicatorViewModel::onDeviceMotionUnavailable() { deviceIsInPosition_.store(true); }

void PositionIndicatorViewModel::onDeviceMotionError(DeviceMotionError error)
{
    // Only forwards the error; the last in-position decision is kept.
    if (auto d = delegate.lock()) d->onPositionIndicatorError(error);
}

double PositionIndicatorViewModel::tilt(double gy, double gz)
{
    double v = -gy;
    // Flips the sign by the side gz points to, so tipping back and tipping forward give opposite
    // signs; a gz of 0 leaves -gy.
    if (gz != 0.0) v = v * gz / std::fabs(gz);
    // Upright (gy -1, gz 0) gives v 1, mapped to 0. Flat (gy 0, gz -1) gives 0, mapped to 1. gy
    // -0.5 with gz -0.866 gives -0.5, mapped to 0.5; with gz +0.866 it gives 0.5, mapped to -0.5.
    if (v > 0.0 && v < 1.0)
        v = v - 1.0;
    else if (v > -1.0 && v <= 0.0)
        v = v + 1.0;
    else if (v >= 1.0 || v <= -1.0)
        v = 0.0;
    return v;  // a value that is not a number stays as it is
}

void PositionIndicatorViewModel::onReceivedNewGravity(const std::array<double, 3>& g)
{
    double v = tilt(g[1], g[2]);
    y_.store(v);
    bool inPosition = devicePositionIsForced_.load() || !deviceMotion_ || !deviceMotion_->doesCheckDevicePosition() ||
                      (v >= -0.05 && v < 0.05);
    deviceIsInPosition_.store(inPosition);
    if (auto d = delegate.lock()) d->updatePositionIndicator(v, inPosition);
}

}  // namespace Lumivex
