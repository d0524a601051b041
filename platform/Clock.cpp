#include "Clock.h"

#include <stdexcept>
#include <vector>

namespace Platform {

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();
}

SystemClock& SystemClock::shared()
{
    // Lives until the process ends, as the shared timer service whose thread reads
    // it does: a timer still due while the process exits reads a live clock.
    static SystemClock* clock = new SystemClock();
    return *clock;
}

double SystemClock::uptime() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
}

double SystemClock::wallTime() const
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::chrono::steady_clock::time_point> SystemClock::realInstant(double deadline) const
{
    // Far deadlines are capped so that the time point cannot overflow.
    if (!(deadline < 1e9)) deadline = 1e9;
    return kProcessStart +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(deadline));
}

ManualClock::ManualClock(double uptime, double wallTime) : uptime_(uptime), wallTime_(wallTime) {}

double ManualClock::uptime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return uptime_;
}

double ManualClock::wallTime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wallTime_;
}

uint64_t ManualClock::addObserver(std::function<void()> observer)
{
    std::lock_guard<std::recursive_mutex> advancing(advanceMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void ManualClock::removeObserver(uint64_t token)
{
    // Waits for an advance under way, so that a removed observer is never called
    // after this returns (unless removed from inside that very advance).
    std::lock_guard<std::recursive_mutex> advancing(advanceMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(token);
}

void ManualClock::advance(double seconds)
{
    if (!(seconds >= 0.0)) throw std::invalid_argument("ManualClock::advance - time only moves forward");
    std::lock_guard<std::recursive_mutex> advancing(advanceMutex_);
    std::vector<uint64_t> tokens;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uptime_ += seconds;
        wallTime_ += seconds;
        for (auto& entry : observers_) tokens.push_back(entry.first);
    }
    for (uint64_t token : tokens) {
        std::function<void()> observer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = observers_.find(token);
            if (it == observers_.end()) continue;
            observer = it->second;
        }
        observer();
    }
}

}  // namespace Platform
