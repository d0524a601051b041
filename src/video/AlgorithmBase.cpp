/*
 * Runs one analysis thread per algorithm, started by the first Enable and ended only by
 * StopThread. The thread reads wrappers from the input hand-over, analyses preview frames of the
 * current epoch under the enable lock, resets once per disabled stretch, and after every frame
 * raises the handled id that WaitOnNewResults waits for.
 */
#include "video/AlgorithmBase.h"

#include <algorithm>
#include <chrono>

#include "core/LoggingUtil.h"
#include "video/EngineThreads.h"

namespace Quelix {
namespace VideoApi {

AlgorithmBase::~AlgorithmBase() { StopThread(); }

void AlgorithmBase::StopThread()
{
    // The thread is taken out under the enable lock but joined outside it: the loop takes that
    // lock for every frame, so joining while holding it could block forever. stop_ stays set, so a
    // later Enable never starts another thread.
    std::unique_ptr<ReusedThread> thread;
    {
        std::lock_guard<std::mutex> hold(enable_lock_);
        enabled_ = false;
        stop_ = true;
        thread.swap(thread_);
    }
    WakeWaiters();
    if (thread) {
        input_.Wakeup();
        if (thread->joinable()) thread->join();
    }
}

void AlgorithmBase::Enable(bool on)
{
    std::lock_guard<std::mutex> hold(enable_lock_);
    enabled_ = on;
    // Disabling leaves the thread running; it then only resets or skips frames.
    if (!thread_ && !stop_) thread_.reset(new ReusedThread([this] { PerformAnalysis(); }));
}

bool AlgorithmBase::IsEnabled()
{
    std::lock_guard<std::mutex> hold(enable_lock_);
    return enabled_;
}

void AlgorithmBase::EnableReset(bool on)
{
    std::lock_guard<std::mutex> hold(enable_lock_);
    reset_on_disable_ = on;
}

bool AlgorithmBase::HasThread()
{
    std::lock_guard<std::mutex> hold(enable_lock_);
    return thread_ != nullptr;
}

void AlgorithmBase::SetEpochSource(std::shared_ptr<const std::atomic<uint64_t>> epoch)
{
    std::lock_guard<std::mutex> hold(enable_lock_);
    epoch_ = std::move(epoch);
}

void AlgorithmBase::WaitForIdle()
{
    // An analysis holds the enable lock for its whole run.
    std::lock_guard<std::mutex> hold(enable_lock_);
}

void AlgorithmBase::MarkHandled(uint64_t analysisId)
{
    std::lock_guard<std::mutex> hold(results_lock_);
    // max keeps handled_ from moving back when ids arrive out of order.
    handled_ = std::max(handled_, analysisId);
    new_results_.notify_all();
}

void AlgorithmBase::WaitOnNewResults(uint64_t analysisId, const std::atomic<bool>& cancel)
{
    std::unique_lock<std::mutex> hold(results_lock_);
    // stop_ is set outside results_lock_, but StopThread then notifies under it, so a waiter
    // cannot miss the stop.
    new_results_.wait_for(hold, kAnalysisWaitBound,
                          [&] { return handled_ >= analysisId || cancel.load() || stop_.load(); });
}

void AlgorithmBase::WakeWaiters()
{
    std::lock_guard<std::mutex> hold(results_lock_);
    new_results_.notify_all();
}

void AlgorithmBase::PerformAnalysis()
{
    EngineThreadScope scope;
    bool resetDue = true;
    while (!stop_) {
        std::shared_ptr<DreVantWrapper> wrapper = input_.Read();
        // A null wrapper only sends the loop back to check stop_.
        if (!wrapper) continue;
        try {
            std::lock_guard<std::mutex> hold(enable_lock_);
            if (enabled_) {
                // Capture frames are not analysed, nor frames of an earlier
                // preview (their findings would count in the new one).
                const bool current = !epoch_ || wrapper->epoch() == epoch_->load();
                if (wrapper->preview() && current) AnalyzeFrame(wrapper);
                resetDue = true;
            } else if (reset_on_disable_ && resetDue) {
                Reset();
                resetDue = false;
            }
        } catch (...) {
            try {
                LoggingUtil::WriteCurrentException("qx_video", "PerformAnalysis");
            } catch (...) {}
        }
        // Every frame received ends the results thread's wait for it, also the
        // frames that were not analysed.
        MarkHandled(wrapper->analysis_id());
    }
}

}  // namespace VideoApi
}  // namespace Quelix
