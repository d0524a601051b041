/*
 * Implements the motion feeds and the manager that reads them. SimulatedMotion computes each
 * sample from the time alone, with noise seeded per millisecond. CsvMotionReplay parses a CSV text
 * once into ascending times and samples and answers each moment by binary search. MotionManager
 * stores no values: a read counts the whole update intervals since a kind was started and asks the
 * feed for the moment of the latest one, relative to the manager's creation. Accelerometer handler
 * streams do the same from TimerService timers and queue the result, and every sample call happens
 * under mutex_.
 */
#include "Motion.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Platform {

// A zero, NaN or infinite norm gives the identity quaternion. Otherwise q is scaled to unit length
// and negated whole when w is negative: (0, 0, 0, -2) becomes (0, 0, 0, -1) and then (0, 0, 0, 1).
Quaternion normalisedAttitude(Quaternion q)
{
    double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(n > 0.0) || !std::isfinite(n)) return Quaternion{};
    q = {q.x / n, q.y / n, q.z / n, q.w / n};
    if (q.w < 0.0) q = {-q.x, -q.y, -q.z, -q.w};
    return q;
}

// SimulatedMotion --------------------------------------------------------------

SimulatedMotion::SimulatedMotion(Pose pose, uint32_t seed, MotionHardware hardware)
    : pose_(pose), seed_(seed), hardware_(hardware)
{}

std::optional<MotionSample> SimulatedMotion::sample(double seconds)
{
    // Once silenced, every later moment gives none; the default negative silentFrom_ never
    // silences.
    if (silentFrom_ >= 0.0 && seconds >= silentFrom_) return std::nullopt;
    // Noise drawn from the seed and the millisecond, so a moment always reads the same.
    std::mt19937 random(seed_ * 2654435761u ^ static_cast<uint32_t>(std::llround(seconds * 1000.0)));
    auto noise = [&random](double amplitude) {
        // The noise is uniform in [-amplitude, amplitude), since generate_canonical gives [0, 1).
        // Draws follow the fixed order of the lines below, so reordering them changes every later
        // value for a seed.
        return amplitude * (2.0 * std::generate_canonical<double, 32>(random) - 1.0);
    };

    MotionSample s;
    double sway = 0.03 * std::sin(0.7 * seconds) + noise(0.005);
    double roll = 0.02 * std::sin(0.45 * seconds + 1.0) + noise(0.005);
    double pitch;  // turn about the device's x axis away from lying flat
    // Upright, pitch is near pi/2 and gravity is about (sin roll, -1, 0); flat, pitch is near 0
    // and gravity is about (sin roll, 0, -1).
    if (pose_ == Pose::upright) {
        pitch = M_PI / 2 + sway;
        s.gravity = {std::sin(roll), -std::sin(pitch), -std::cos(pitch)};
    } else {
        pitch = sway;
        s.gravity = {std::sin(roll), -std::sin(pitch), -std::cos(pitch)};
    }
    // The attitude is the turn by pitch about x with a small noisy z term, brought to the same
    // unit, w >= 0 form as a replayed one.
    s.attitude = normalisedAttitude({std::sin(pitch / 2), 0.0, noise(0.001), std::cos(pitch / 2)});
    s.userAcceleration = {noise(0.01), noise(0.01), noise(0.01)};
    // Total acceleration is gravity plus the user's part, component by component.
    s.acceleration = {s.gravity.x + s.userAcceleration.x, s.gravity.y + s.userAcceleration.y,
                      s.gravity.z + s.userAcceleration.z};
    s.rotationRate = {0.021 * std::cos(0.7 * seconds) + noise(0.01), noise(0.01), noise(0.01)};
    s.magneticField = {15.0 + noise(0.5), -35.0 + noise(0.5), -25.0 + noise(0.5)};
    // The error flag holds for 0.2 s from failAt_; the default negative failAt_ never sets it.
    s.error = failAt_ >= 0.0 && seconds >= failAt_ && seconds < failAt_ + 0.2;
    return s;
}

// CsvMotionReplay --------------------------------------------------------------

std::shared_ptr<CsvMotionReplay> CsvMotionReplay::fromFile(const std::string& path, double holdSeconds)
{
    // Binary mode keeps the bytes as written; the parser trims carriage returns itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("CsvMotionReplay: cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return std::make_shared<CsvMotionReplay>(text.str(), holdSeconds);
}

namespace {

std::vector<std::string> splitRow(const std::string& line)
{
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    // Each cell is trimmed of spaces, tabs and carriage returns, and a blank cell becomes empty. A
    // trailing comma adds no cell, since getline yields nothing after it.
    while (std::getline(in, cell, ',')) {
        size_t a = cell.find_first_not_of(" \t\r");
        size_t b = cell.find_last_not_of(" \t\r");
        cells.push_back(a == std::string::npos ? std::string() : cell.substr(a, b - a + 1));
    }
    return cells;
}

double parseNumber(const std::string& text, size_t row)
{
    // Locale-independent: the C locale's strtod is what istringstream uses by default.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value;
    // The whole cell must be one finite number followed only by whitespace. '1.5x', an empty cell
    // or an overflowing value throws, naming the line.
    if (!(in >> value) || !(in >> std::ws).eof() || !std::isfinite(value))
        throw std::runtime_error("CsvMotionReplay: row " + std::to_string(row) + ": not a number: '" + text + "'");
    return value;
}

}  // namespace

CsvMotionReplay::CsvMotionReplay(const std::string& csvText, double holdSeconds) : hold_(holdSeconds)
{
    std::istringstream in(csvText);
    std::string line;
    std::map<std::string, size_t> column;
    size_t rowNumber = 0;
    while (std::getline(in, line)) {
        // rowNumber counts every line, blank and comment lines included, so errors name the text's
        // own line number.
        ++rowNumber;
        // Only a '#' in the first column marks a comment line.
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
        std::vector<std::string> cells = splitRow(line);
        // The first line that is neither blank nor a comment is the header.
        if (column.empty()) {
            for (size_t i = 0; i < cells.size(); ++i) {
                if (!column.emplace(cells[i], i).second)
                    throw std::runtime_error("CsvMotionReplay: column '" + cells[i] + "' named twice");
            }
            if (!column.count("t")) throw std::runtime_error("CsvMotionReplay: no column 't'");
            auto group = [&](std::initializer_list<const char*> names) {
                size_t present = 0;
                for (const char* n : names) present += column.count(n);
                // A group counts as present only when all of its names are. Some but not all
                // throws; none at all gives false.
                if (present != 0 && present != names.size())
                    throw std::runtime_error("CsvMotionReplay: incomplete column group");
                return present != 0;
            };
            hardware_.accelerometer = group({"ax", "ay", "az"});
            hardware_.gyroscope = group({"rx", "ry", "rz"});
            hardware_.magnetometer = group({"mx", "my", "mz"});
            hardware_.deviceMotion = group({"qx", "qy", "qz", "qw"});
            // Gravity and user acceleration are checked for completeness but stand for no sensor
            // of their own.
            group({"gx", "gy", "gz"});
            group({"ux", "uy", "uz"});
            continue;
        }
        // Every data row must have exactly as many cells as the header.
        if (cells.size() != column.size())
            throw std::runtime_error("CsvMotionReplay: row " + std::to_string(rowNumber) + " has " +
                                     std::to_string(cells.size()) + " cells, the header " +
                                     std::to_string(column.size()));
        auto get = [&](const char* name) {
            auto it = column.find(name);
            // Absent columns read as 0, so a replay without magnetometer columns reports a zero
            // field.
            return it == column.end() ? 0.0 : parseNumber(cells[it->second], rowNumber);
        };
        double t = get("t");
        // Equal times are allowed; only a decrease throws.
        if (!times_.empty() && t < times_.back())
            throw std::runtime_error("CsvMotionReplay: row " + std::to_string(rowNumber) + " goes back in time");
        MotionSample s;
        s.acceleration = {get("ax"), get("ay"), get("az")};
        s.rotationRate = {get("rx"), get("ry"), get("rz")};
        s.magneticField = {get("mx"), get("my"), get("mz")};
        if (column.count("qw")) s.attitude = normalisedAttitude({get("qx"), get("qy"), get("qz"), get("qw")});
        s.gravity = {get("gx"), get("gy"), get("gz")};
        s.userAcceleration = {get("ux"), get("uy"), get("uz")};
        times_.push_back(t);
        rows_.push_back(s);
    }
    // An empty or all-comment text throws. A header with no rows gives a replay whose every sample
    // is none.
    if (column.empty()) throw std::runtime_error("CsvMotionReplay: no header row");
}

std::optional<MotionSample> CsvMotionReplay::sample(double seconds)
{
    // upper_bound finds the first row later than seconds, so the row before it is the latest at or
    // before that moment. With times 0, 0.5 and 1.0 and a hold of 1, 0.7 s gives the 0.5 row, 2.1
    // s gives none and a negative time gives none. Among equal times the last row wins.
    auto it = std::upper_bound(times_.begin(), times_.end(), seconds);
    if (it == times_.begin()) return std::nullopt;
    size_t index = static_cast<size_t>(it - times_.begin()) - 1;
    // The hold limit applies only past the last row; earlier gaps between rows never end the
    // replay.
    if (index + 1 == times_.size() && seconds > times_.back() + hold_) return std::nullopt;
    return rows_[index];
}

// MotionManager ----------------------------------------------------------------

namespace {
std::mutex sharedMutex;
std::shared_ptr<MotionManager>& sharedSlot()
{
    // The slot is heap-allocated and never destroyed, so it still exists during static
    // destruction.
    static std::shared_ptr<MotionManager>* slot = new std::shared_ptr<MotionManager>();
    return *slot;
}
}  // namespace

std::shared_ptr<MotionManager> MotionManager::shared()
{
    std::lock_guard<std::mutex> lock(sharedMutex);
    // The default manager is built on first use, so a setShared before that call means no default
    // is ever built. After setShared(nullptr) the next call builds a fresh one. Pointers already
    // handed out keep their manager.
    if (!sharedSlot()) sharedSlot() = std::make_shared<MotionManager>(std::make_shared<SimulatedMotion>());
    return sharedSlot();
}

void MotionManager::setShared(std::shared_ptr<MotionManager> manager)
{
    std::lock_guard<std::mutex> lock(sharedMutex);
    sharedSlot() = std::move(manager);
}

MotionManager::MotionManager(std::shared_ptr<MotionFeed> feed, TimerService& timers)
    : feed_(std::move(feed)), timers_(timers), createdAt_(timers.clock().uptime())
{}

MotionManager::~MotionManager()
{
    // Streams that were never stopped have their timers cancelled here.
    for (auto& entry : accelerometerObservers_)
        if (entry.second.timer) timers_.cancel(entry.second.timer);
}

bool MotionManager::isAvailable(Kind kind) const
{
    // The hardware description is read without taking mutex_.
    MotionHardware h = feed_->hardware();
    switch (kind) {
    case Kind::accelerometer: return h.accelerometer;
    case Kind::gyroscope: return h.gyroscope;
    case Kind::magnetometer: return h.magnetometer;
    case Kind::deviceMotion: return h.deviceMotion;
    }
    // Reached only for a value outside the enum.
    return false;
}

bool MotionManager::isActive(Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Handler streams make the accelerometer active even when start was never called.
    return stream(kind).active || (kind == Kind::accelerometer && !accelerometerObservers_.empty());
}

void MotionManager::setUpdateInterval(Kind kind, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The hardware's range: 100 Hz at most, one update a second at least.
    if (std::isfinite(seconds)) stream(kind).interval = std::clamp(seconds, 0.01, 1.0);
}

double MotionManager::updateInterval(Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stream(kind).interval;
}

void MotionManager::start(Kind kind)
{
    // Availability is checked before mutex_ is taken. A second start of an active kind keeps its
    // first start time.
    if (!isAvailable(kind)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Stream& s = stream(kind);
    if (s.active) return;
    s.active = true;
    s.startedAt = timers_.clock().uptime();
}

void MotionManager::stop(Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream(kind).active = false;
}

std::optional<std::pair<double, MotionSample>> MotionManager::latestSince(double startedAt, double interval)
{
    double now = timers_.clock().uptime();
    // The 1e-9 lets an exact multiple that floating point lands just below still count. Started at
    // 10.0 with an interval of 0.1, a read at 10.35 gives 3 updates and the value of 10.3; a read
    // at 10.05 gives none.
    double updates = std::floor((now - startedAt) / interval + 1e-9);
    if (updates < 1.0) return std::nullopt;
    double at = startedAt + updates * interval;
    // The newest value the hardware has: the latest update time for which the feed
    // has one.
    std::optional<MotionSample> value = feed_->sample(at - createdAt_);
    if (!value) return std::nullopt;
    return std::make_pair(at, *value);
}

std::optional<std::pair<double, MotionSample>> MotionManager::latest(Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Stream& s = stream(kind);
    if (!s.active) return std::nullopt;
    return latestSince(s.startedAt, s.interval);
}

std::optional<AccelerometerData> MotionManager::accelerometerData()
{
    auto v = latest(Kind::accelerometer);
    if (!v) return std::nullopt;
    return AccelerometerData{v->first, v->second.acceleration};
}

std::optional<GyroData> MotionManager::gyroData()
{
    auto v = latest(Kind::gyroscope);
    if (!v) return std::nullopt;
    return GyroData{v->first, v->second.rotationRate};
}

std::optional<MagnetometerData> MotionManager::magnetometerData()
{
    auto v = latest(Kind::magnetometer);
    if (!v) return std::nullopt;
    return MagnetometerData{v->first, v->second.magneticField};
}

std::optional<DeviceMotionData> MotionManager::deviceMotion()
{
    auto v = latest(Kind::deviceMotion);
    if (!v) return std::nullopt;
    const MotionSample& s = v->second;
    return DeviceMotionData{v->first, s.attitude, s.gravity, s.rotationRate, s.magneticField, s.userAcceleration};
}

uint64_t MotionManager::startAccelerometerUpdates(Queue* queue, AccelerometerHandler handler)
{
    if (!isAvailable(Kind::accelerometer)) return 0;
    uint64_t id;
    double interval;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids start at 1 and only grow, which leaves 0 free to mean no accelerometer.
        id = ++lastObserver_;
        Observer& o = accelerometerObservers_[id];
        // The interval is copied into the stream, so a later setUpdateInterval does not change a
        // running stream.
        o.interval = interval = stream(Kind::accelerometer).interval;
        o.startedAt = timers_.clock().uptime();
    }
    // The timer holds only a weak pointer and never keeps the manager alive. A manager not owned
    // by a shared_ptr yields an empty one, and its streams deliver nothing.
    std::weak_ptr<MotionManager> weak = weak_from_this();
    // The handler lives in a shared_ptr, so each queued task copies a pointer rather than the
    // function.
    auto shared = std::make_shared<AccelerometerHandler>(std::move(handler));
    // The timer is scheduled with mutex_ released, and the callback takes mutex_ itself. The
    // handler then runs on the queue with no lock held.
    uint64_t timer = timers_.schedule(interval, interval, nullptr, [weak, id, queue, shared]() {
        std::shared_ptr<MotionManager> self = weak.lock();
        if (!self) return;
        std::optional<std::pair<double, MotionSample>> v;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            auto found = self->accelerometerObservers_.find(id);
            if (found == self->accelerometerObservers_.end()) return;  // stopped meanwhile
            v = self->latestSince(found->second.startedAt, found->second.interval);
        }
        if (!v) return;  // no value: nothing is delivered
        if (v->second.error) {
            // A value carrying the error flag reaches the handler as error 109 with no data.
            queue->async([shared] { (*shared)(std::nullopt, MotionError{109, "Motion hardware failed to update"}); });
        } else {
            AccelerometerData data{v->first, v->second.acceleration};
            queue->async([shared, data] { (*shared)(data, std::nullopt); });
        }
    });
    // The lock is taken again to store the timer id. If the stream was stopped in between, the
    // stop found timer 0, so the timer is cancelled here instead.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = accelerometerObservers_.find(id);
    if (found != accelerometerObservers_.end())
        found->second.timer = timer;
    else
        timers_.cancel(timer);  // stopped meanwhile
    return id;
}

void MotionManager::stopAccelerometerUpdates(uint64_t stream)
{
    uint64_t timer = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = accelerometerObservers_.find(stream);
        if (found == accelerometerObservers_.end()) return;
        timer = found->second.timer;
        // The entry is erased under the lock and the timer is cancelled after the lock is
        // released. A callback firing in between finds no entry and returns.
        accelerometerObservers_.erase(found);
    }
    if (timer) timers_.cancel(timer);
}

}  // namespace Platform
