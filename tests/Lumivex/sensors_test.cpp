// Motion-sensor recording and the device-position check, over the motion
// stand-in (simulated phone, CSV replay) on a manual clock.
#include "Lumivex/DevicePosition.h"
#include "Lumivex/Sensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

using namespace Lumivex;
using Platform::ManualClock;
using Platform::TimerService;

namespace {

std::vector<uint8_t> fromBase64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits));
        }
    }
    return out;
}

struct Rig {
    ManualClock clock{100.0, 1.7e9};
    TimerService timers{clock};
    std::shared_ptr<Platform::MotionFeed> feed;
    SensorEnvironment environment()
    {
        SensorEnvironment e;
        e.timers = &timers;
        e.makeManager = [this] { return std::make_shared<Platform::MotionManager>(feed, timers); };
        return e;
    }
    // Steps of 50 ms, the last one a microsecond longer, so that a tick due at
    // the end has come whatever the rounding of the sums.
    void run(double seconds)
    {
        int steps = static_cast<int>(std::lround(seconds / 0.05));
        for (int i = 0; i < steps; ++i) clock.advance(i + 1 == steps ? 0.050001 : 0.05);
    }
};

const char* kCsv =
    "t,ax,ay,az,rx,ry,rz,qx,qy,qz,qw,gx,gy,gz,ux,uy,uz\n"
    "0.0,0.01,-0.99,-0.05,0.1,0.2,0.3,0.70710678,0,0,0.70710678,0,-1,0,0.01,0.01,-0.05\n"
    "0.3,0.02,-0.98,-0.10,0.1,0.2,0.3,-0.5,-0.5,-0.5,-0.5,0,-1,0,0.02,0.02,-0.10\n"
    "0.5,0.03,-0.97,-0.15,0.4,0.5,0.6,0,0,0.70710678,0,0,-1,0,0.03,0.03,-0.15\n";

}  // namespace

TEST(LumivexSensors, ByteForm)
{
    SensorData flat{1.5e12, 0.25, -1.0, 3.0, 0.0};
    std::vector<uint8_t> bytes = flat.toByteArray();
    ASSERT_EQ(bytes.size(), 32u);
    double x;
    std::memcpy(&x, bytes.data() + 8, 8);  // the test host is little-endian
    EXPECT_EQ(x, 0.25);
    SensorData attitude = flat;
    attitude.m = 0.5;
    ASSERT_EQ(attitude.toByteArray().size(), 40u);
    double m;
    std::memcpy(&m, attitude.toByteArray().data() + 32, 8);
    EXPECT_EQ(m, 0.5);
    attitude.m = -0.5;
    EXPECT_EQ(attitude.toByteArray().size(), 32u);
    EXPECT_EQ(sensorDataBase64({}), "");
    EXPECT_EQ(fromBase64(sensorDataBase64({flat, SensorData{1, 2, 3, 4, 0.5}})).size(), 72u);
}

TEST(LumivexSensors, DescriptionAndJson)
{
    Rig rig;
    rig.feed = std::make_shared<Platform::SimulatedMotion>();
    AccelerometerSensor sensor(rig.environment());
    EXPECT_EQ(sensor.description(), "sensorUpdateInterval: 0.2 \nsensorReadInterval: 0.2 \nisPaused: false \n");
    EXPECT_EQ(sensor.asJSON().at("sensorReadInterval"), 0.2);
}

TEST(LumivexSensors, TicksPausesAndMissingHardware)
{
    Rig rig;
    Platform::MotionHardware noMagnetometer;
    noMagnetometer.magnetometer = false;
    rig.feed = std::make_shared<Platform::SimulatedMotion>(Platform::SimulatedMotion::Pose::upright, 7, noMagnetometer);
    SensorCollection sensors(rig.environment());
    // Before any start nothing records, and stopping does nothing.
    sensors.stopSensor();
    rig.run(1.0);
    EXPECT_TRUE(sensors.accelerometerSensor.getSensorDataList().empty());

    sensors.clearSensorData();
    sensors.startSensor();
    rig.run(1.0);  // five ticks
    size_t ticks = sensors.accelerometerSensor.getSensorDataList().size();
    EXPECT_EQ(ticks, 5u);
    EXPECT_EQ(sensors.gyrometerSensor.getSensorDataList().size(), 5u);
    EXPECT_EQ(sensors.deviceMotionSensor.getAttitudeList().size(), 5u);
    EXPECT_EQ(sensors.deviceMotionSensor.getGravityList().size(), 5u);
    EXPECT_TRUE(sensors.deviceMotionSensor.getSensorDataList().empty());
    EXPECT_TRUE(sensors.magnetometerSensor.getSensorDataList().empty());
    EXPECT_EQ(sensors.getMagnetometerDataBase64(), "");
    EXPECT_FALSE(sensors.magnetometerSensor.isActive());

    // Times are the clock's wall time in milliseconds; the five readings of a
    // device-motion tick share one.
    auto list = sensors.accelerometerSensor.getSensorDataList();
    // (a tick runs at the first 50 ms step at or after its due time)
    EXPECT_NEAR(list[0].t, (1.7e9 + 1.2) * 1000.0, 51.0);
    EXPECT_NEAR(list[4].t - list[0].t, 800.0, 51.0);
    EXPECT_EQ(sensors.deviceMotionSensor.getAttitudeLatest()->t, sensors.deviceMotionSensor.getGravityLatest()->t);
    // The upright phone: gravity y near -1, attitude w > 0.
    EXPECT_NEAR(sensors.deviceMotionSensor.getGravityLatest()->y, -1.0, 0.01);
    EXPECT_GT(sensors.deviceMotionSensor.getAttitudeLatest()->m, 0.0);

    sensors.pause();
    rig.run(1.0);
    EXPECT_EQ(sensors.accelerometerSensor.getSensorDataList().size(), 5u);
    sensors.unpause();
    rig.run(0.4);
    EXPECT_EQ(sensors.accelerometerSensor.getSensorDataList().size(), 7u);
    sensors.stopSensor();
    rig.run(1.0);
    EXPECT_EQ(sensors.accelerometerSensor.getSensorDataList().size(), 7u);
    EXPECT_EQ(rig.timers.activeTimers(), 0u);
    sensors.clearSensorData();
    EXPECT_TRUE(sensors.deviceMotionSensor.getAttitudeList().empty());
}

// A CSV replay recorded into the four lists, checked with Python's struct.
TEST(LumivexSensors, CsvReplayRecordsCheckedWithPythonStruct)
{
    Rig rig;
    rig.feed = std::make_shared<Platform::CsvMotionReplay>(kCsv, 0.25);
    SensorCollection sensors(rig.environment());
    sensors.startSensor();
    rig.run(1.2);
    sensors.stopSensor();
    // Ticks at 0.2, 0.4, 0.6 have values (rows 0, 0.3, 0.5); from 0.8 on the
    // replay has ended (0.5 + 0.25) and ticks add nothing.
    ASSERT_EQ(sensors.accelerometerSensor.getSensorDataList().size(), 3u);
    EXPECT_TRUE(sensors.magnetometerSensor.getSensorDataList().empty());  // no m columns: no magnetometer

    std::string path = testing::TempDir() + "lumivex_sensor_records.txt";
    {
        std::ofstream out(path);
        out << sensors.getAccelerometerDataBase64() << "\n"
            << sensors.getGyroscopeDataBase64() << "\n"
            << sensors.getDeviceRotationDataBase64() << "\n";
    }
    // Python reads the records as the server reads them: t, x, y, z as '<d', then
    // m for the attitude list (w was normalised to > 0; the third row's w = 0
    // leaves a 32-byte record).
    std::string script = R"PY(
import base64, struct, sys
acc, gyr, att = [base64.b64decode(l.strip()) for l in open(sys.argv[1])]
assert len(acc) == 3 * 32, len(acc)
rows = [struct.unpack_from('<4d', acc, 32 * i) for i in range(3)]
assert [r[1:] for r in rows] == [(0.01, -0.99, -0.05), (0.02, -0.98, -0.10), (0.03, -0.97, -0.15)], rows
assert abs(rows[1][0] - rows[0][0] - 200.0) < 1e-3
assert abs(rows[0][0] - (1.7e9 + 0.2) * 1000) < 51.0
g = [struct.unpack_from('<4d', gyr, 32 * i)[1:] for i in range(3)]
assert g == [(0.1, 0.2, 0.3), (0.1, 0.2, 0.3), (0.4, 0.5, 0.6)], g
assert len(att) == 40 + 40 + 32, len(att)
a0 = struct.unpack_from('<5d', att, 0)
a1 = struct.unpack_from('<5d', att, 40)
a2 = struct.unpack_from('<4d', att, 80)
assert abs(a0[1] - 0.70710678) < 1e-6 and abs(a0[4] - 0.70710678) < 1e-6, a0
assert a1[1:] == (0.5, 0.5, 0.5, 0.5), a1
assert abs(a2[3] - 1.0) < 1e-6, a2
print("ok")
)PY";
    std::string scriptPath = testing::TempDir() + "lumivex_sensor_records.py";
    std::ofstream(scriptPath) << script;
    std::string command = "python3 " + scriptPath + " " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {0};
    std::string output;
    while (fgets(line, sizeof line, pipe)) output += line;
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(output, "ok\n");
}

TEST(LumivexSensors, CsvReplayRefusesMalformedText)
{
    const char* bad[] = {
        "",
        "x,ax,ay,az\n0,1,2,3\n",           // no time column
        "t,ax,ay\n0,1,2\n",                // incomplete group
        "t,ax,ay,az\n0,1,2\n",             // short row
        "t,ax,ay,az\n0,1,2,zz\n",          // not a number
        "t,ax,ay,az\n1,1,2,3\n0,1,2,3\n",  // back in time
    };
    for (const char* text : bad) EXPECT_THROW(Platform::CsvMotionReplay{text}, std::runtime_error) << text;
}

// The tilt table of the position check.
TEST(LumivexDevicePosition, TiltAndDecision)
{
    struct Case {
        double gy, gz, tilt;
        bool inPosition;
    } cases[] = {
        {-1.0, 0.0, 0.0, true},     {-0.98, -0.2, 0.02, true}, {-0.98, 0.2, -0.02, true}, {-0.94, -0.34, 0.06, false},
        {-0.96, 0.28, -0.04, true}, {1.0, 0.0, 0.0, true},     {0.0, -1.0, 1.0, false},
    };
    auto model = PositionIndicatorViewModel::create();
    for (const Case& c : cases) {
        EXPECT_NEAR(PositionIndicatorViewModel::tilt(c.gy, c.gz), c.tilt, 1e-12) << c.gy << " " << c.gz;
        model->didUpdateGravityData({0.0, c.gy, c.gz});
        EXPECT_EQ(model->isDeviceInPosition(), c.inPosition) << c.gy << " " << c.gz;
    }
    model->setDevicePositionIsForced(true);
    model->didUpdateGravityData({0.0, 0.0, -1.0});
    EXPECT_TRUE(model->isDeviceInPosition());
    EXPECT_DOUBLE_EQ(model->y(), 1.0);
}

namespace {

struct Recorder : PositionIndicatorViewModelDelegate {
    std::mutex mutex;
    std::vector<std::pair<double, bool>> updates;
    std::vector<DeviceMotionError> errors;
    void updatePositionIndicator(double y, bool in) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        updates.emplace_back(y, in);
    }
    void onPositionIndicatorError(DeviceMotionError e) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(e);
    }
    size_t errorCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.size();
    }
};

struct PositionRig {
    ManualClock clock{0.0, 1.7e9};
    TimerService timers{clock};
    Platform::SerialQueue main{"main"};
    std::shared_ptr<Platform::SimulatedMotion> feed;
    std::shared_ptr<Platform::MotionManager> manager;
    std::shared_ptr<PositionIndicatorViewModel> model;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    explicit PositionRig(Platform::SimulatedMotion::Pose pose)
    {
        feed = std::make_shared<Platform::SimulatedMotion>(pose);
        manager = std::make_shared<Platform::MotionManager>(feed, timers);
        DeviceMotion::Environment e;
        e.manager = manager;
        e.mainQueue = &main;
        model = PositionIndicatorViewModel::create(e);
        model->delegate = recorder;
    }
    void run(double seconds)
    {
        int steps = static_cast<int>(std::lround(seconds / 0.05));
        for (int i = 0; i < steps; ++i) clock.advance(i + 1 == steps ? 0.050001 : 0.05);
        main.sync([] {});
    }
};

}  // namespace

TEST(LumivexDevicePosition, UprightAndFlatPhones)
{
    PositionRig upright(Platform::SimulatedMotion::Pose::upright);
    upright.model->startPositionIndicator();
    upright.run(1.0);
    upright.model->stopPositionIndicator();
    ASSERT_GE(upright.recorder->updates.size(), 5u);
    for (auto& u : upright.recorder->updates) EXPECT_TRUE(u.second) << u.first;
    EXPECT_TRUE(upright.model->isDeviceInPosition());

    PositionRig flat(Platform::SimulatedMotion::Pose::flat);
    flat.model->startPositionIndicator();
    flat.run(1.0);
    flat.model->stopPositionIndicator();
    ASSERT_GE(flat.recorder->updates.size(), 5u);
    for (auto& u : flat.recorder->updates) {
        EXPECT_FALSE(u.second);
        EXPECT_GT(std::fabs(u.first), 0.9);
    }
    EXPECT_FALSE(flat.model->isDeviceInPosition());
    EXPECT_TRUE(flat.recorder->errors.empty());
}

// Every accelerometer reading reaches the delegate (and, through the session
// controller, the host's device-position callback), at the accelerometer's own
// rate: the position check asks for none, so the motion manager's default of
// ten a second holds; the one second it sets is the device-motion interval.
TEST(LumivexDevicePosition, EveryReadingAtTheAccelerometersOwnRate)
{
    using Kind = Platform::MotionManager::Kind;
    PositionRig rig(Platform::SimulatedMotion::Pose::upright);
    const double accelerometer = rig.manager->updateInterval(Kind::accelerometer);
    EXPECT_DOUBLE_EQ(accelerometer, 0.1);
    rig.model->startPositionIndicator();
    EXPECT_DOUBLE_EQ(rig.manager->updateInterval(Kind::accelerometer), accelerometer);
    EXPECT_DOUBLE_EQ(rig.manager->updateInterval(Kind::deviceMotion), 1.0);
    for (int i = 0; i < 30; ++i) rig.run(0.1);  // the main queue keeps up with the clock
    rig.model->stopPositionIndicator();
    std::lock_guard<std::mutex> lock(rig.recorder->mutex);
    EXPECT_EQ(rig.recorder->updates.size(), 30u);  // 3 s of readings every 0.1 s
    EXPECT_TRUE(rig.recorder->errors.empty());
}

TEST(LumivexDevicePosition, UncheckedPositionStartsNothing)
{
    PositionRig rig(Platform::SimulatedMotion::Pose::flat);
    rig.model->setCheckDevicePosition(false);
    rig.model->startPositionIndicator();
    EXPECT_TRUE(rig.model->isDeviceInPosition());
    EXPECT_FALSE(rig.model->deviceMotion()->isMonitoringAccelerometer());
    rig.run(0.5);
    EXPECT_TRUE(rig.recorder->updates.empty());
}

TEST(LumivexDevicePosition, SilentSensorAndFailedUpdateAreReportedOnce)
{
    PositionRig silent(Platform::SimulatedMotion::Pose::upright);
    silent.feed->silenceFrom(0.5);
    silent.model->startPositionIndicator();
    silent.run(0.5);
    EXPECT_EQ(silent.recorder->errorCount(), 0u);
    silent.run(2.5);  // two whole-second ticks without an update
    // The watchdog runs on a thread of its own and reads the clock: a bound for one
    // that would never report, not a speed requirement.
    for (int i = 0; i < 60000 && silent.recorder->errorCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    silent.run(2.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_EQ(silent.recorder->errorCount(), 1u);
    EXPECT_EQ(silent.recorder->errors[0], DeviceMotionError::sensorUpdateTookTooLong);
    EXPECT_FALSE(silent.model->deviceMotion()->isMonitoringAccelerometer());
    EXPECT_EQ(deviceMotionErrorName(silent.recorder->errors[0]), "sensorUpdateTookTooLong");

    PositionRig failing(Platform::SimulatedMotion::Pose::upright);
    failing.feed->failAt(0.3);
    failing.model->startPositionIndicator();
    failing.run(1.0);
    ASSERT_EQ(failing.recorder->errorCount(), 1u);
    EXPECT_EQ(failing.recorder->errors[0], DeviceMotionError::invalidSensorUpdate);
    EXPECT_FALSE(failing.model->deviceMotion()->isMonitoringAccelerometer());
    failing.model->stopPositionIndicator();
}

// A forced position counts at once, also when the updates that would carry it
// have stopped: after the watchdog's time-out nothing else would ever arrive.
TEST(LumivexDevicePosition, ForcedPositionHoldsWithoutUpdates)
{
    PositionRig rig(Platform::SimulatedMotion::Pose::flat);
    rig.feed->silenceFrom(0.0);
    rig.model->startPositionIndicator();
    rig.run(2.5);
    for (int i = 0; i < 60000 && rig.recorder->errorCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rig.recorder->errorCount(), 1u);
    EXPECT_FALSE(rig.model->isDeviceInPosition());
    rig.model->setDevicePositionIsForced(true);
    EXPECT_TRUE(rig.model->isDeviceInPosition());
    rig.model->setDevicePositionIsForced(false);
    EXPECT_FALSE(rig.model->isDeviceInPosition());
    EXPECT_TRUE(rig.recorder->updates.empty());
}

// Two position checks on one motion manager, as two views share the process-wide
// one: each gets its own updates from its own start on, and the first one's stop
// (or its second start) leaves the other's updates running; the watchdog of the
// one still running never fires.
TEST(LumivexDevicePosition, ChecksSharingOneManagerKeepTheirOwnUpdates)
{
    PositionRig rig(Platform::SimulatedMotion::Pose::upright);
    DeviceMotion::Environment e;
    e.manager = rig.manager;
    e.mainQueue = &rig.main;
    std::shared_ptr<PositionIndicatorViewModel> second = PositionIndicatorViewModel::create(e);
    auto secondRecorder = std::make_shared<Recorder>();
    second->delegate = secondRecorder;
    auto updates = [](const std::shared_ptr<Recorder>& r) {
        std::lock_guard<std::mutex> lock(r->mutex);
        return r->updates.size();
    };

    rig.model->startPositionIndicator();
    rig.run(0.5);
    second->startPositionIndicator();
    rig.run(1.0);
    EXPECT_GE(updates(rig.recorder), 10u);
    EXPECT_GE(updates(secondRecorder), 5u);

    // The first check restarts, then stops: the second goes on alone.
    rig.model->startPositionIndicator();
    rig.run(0.5);
    rig.model->stopPositionIndicator();
    const size_t firstBefore = updates(rig.recorder), secondBefore = updates(secondRecorder);
    for (int i = 0; i < 30; ++i) rig.run(0.1);                    // the main queue keeps up with the clock
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the watchdog looks at the clock
    EXPECT_EQ(updates(rig.recorder), firstBefore);
    EXPECT_GE(updates(secondRecorder), secondBefore + 20);
    EXPECT_TRUE(second->deviceMotion()->isMonitoringAccelerometer());
    EXPECT_TRUE(rig.manager->isActive(Platform::MotionManager::Kind::accelerometer));
    EXPECT_EQ(secondRecorder->errorCount(), 0u);
    EXPECT_EQ(rig.recorder->errorCount(), 0u);

    second->stopPositionIndicator();
    EXPECT_FALSE(rig.manager->isActive(Platform::MotionManager::Kind::accelerometer));
    rig.run(0.5);
    EXPECT_EQ(updates(rig.recorder), firstBefore);
}
