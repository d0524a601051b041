// The video engine's own threads (face analysis, results, autocapture analysis,
// status workers, engine workers) and what must not happen on them: an object
// that owns one of these threads must never be released on it, because its
// destructor joins its threads. Such a release is handed to a short-lived
// thread of its own instead.
#pragma once

#include <chrono>
#include <functional>

namespace Quelix {
namespace VideoApi {

// Marks the calling thread as an engine thread while the scope lives. Each
// thread body of the engine starts with one.
class EngineThreadScope {
public:
    EngineThreadScope();
    ~EngineThreadScope();
    EngineThreadScope(const EngineThreadScope&) = delete;
    EngineThreadScope& operator=(const EngineThreadScope&) = delete;
};

// True on a thread marked by EngineThreadScope.
bool OnEngineThread();

// True on a thread that ReleaseOffEngineThreads started (waiting there for the
// deferred releases would wait for itself).
bool OnReleaseThread();

// Runs release now, or, on an engine thread, on a new thread of its own (the
// caller returns at once). release must not throw. When no thread can be
// started, the release is kept and run by the next deferred release that
// starts (or by WaitForDeferredReleases).
void ReleaseOffEngineThreads(std::function<void()> release);

// Waits until done() holds, at most until the given time; done is checked
// again after each release given to ReleaseOffEngineThreads has run. True when
// done holds.
bool WaitForReleases(const std::function<bool()>& done, std::chrono::steady_clock::time_point until);

// Waits until every deferred release has run, at most for bound; true when
// none is left. Must not be called on an engine thread.
bool WaitForDeferredReleases(std::chrono::milliseconds bound);

// How long a thread of the engine waits for another one before it goes on
// without it (synchronous intake, synchronous results).
constexpr std::chrono::seconds kAnalysisWaitBound{10};

}  // namespace VideoApi
}  // namespace Quelix
