// Quelix::VideoApi::AlgorithmBase: an algorithm of a camera stream with its own
// analysis thread. It is offered every analysed frame through its input
// hand-over (the newest wins), analyses the preview frames while enabled, and
// tells the results thread, frame by frame, when its findings are ready.
//
// Thread safety: Enable, IsEnabled and EnableReset from any thread; Enable
// waits for an analysis in progress. Lock order: enable lock, then the derived
// algorithm's own lock, then the results lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/ReusedThreads.h"
#include "video/DreVantHandler.h"
#include "video/ResultsWriter.h"

namespace Quelix {
namespace VideoApi {

class AlgorithmBase : public ResultsWriter {
public:
    AlgorithmBase() = default;
    ~AlgorithmBase() override;

    // enabled = on; starts the analysis thread when there is none (the thread
    // library's error when it cannot).
    void Enable(bool on);
    bool IsEnabled();
    void EnableReset(bool on);
    bool HasThread();

    void WaitOnNewResults(uint64_t analysisId, const std::atomic<bool>& cancel) override;
    void WakeWaiters() override;

    // The stream's preview epoch: a frame of another epoch is not analysed (it
    // was taken in before the stream's last preview start or end). None: every
    // frame is analysed.
    void SetEpochSource(std::shared_ptr<const std::atomic<uint64_t>> epoch);
    // Returns once no analysis is under way (a frame handed over later is
    // analysed only when it is of the current epoch).
    void WaitForIdle();

    virtual void Reset() = 0;
    virtual void AnalyzeFrame(const std::shared_ptr<DreVantWrapper>& wrapper) = 0;

    // The input hand-over; returns the unread wrapper it replaced.
    std::shared_ptr<DreVantWrapper> Offer(const std::shared_ptr<DreVantWrapper>& wrapper)
    {
        return input_.Write(wrapper);
    }

protected:
    // Stops and joins the analysis thread; a derived destructor calls it first,
    // before its own members go.
    void StopThread();
    // Records (under the results lock) that the frame analysisId was handled
    // and wakes the results thread.
    void MarkHandled(uint64_t analysisId);

    std::mutex results_lock_;

private:
    void PerformAnalysis();

    std::condition_variable new_results_;
    uint64_t handled_ = 0;
    std::mutex enable_lock_;
    bool enabled_ = false;
    std::atomic<bool> stop_{false};
    bool reset_on_disable_ = true;
    std::unique_ptr<ReusedThread> thread_;
    std::shared_ptr<const std::atomic<uint64_t>> epoch_;  // guarded by enable_lock_
    DreVantHandler input_;
};

}  // namespace VideoApi
}  // namespace Quelix
