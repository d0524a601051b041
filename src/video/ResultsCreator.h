// Quelix::VideoApi::ResultsCreator: the results thread of a stream. For each
// analysed frame (the newest wins) it makes the frame's results object through
// the create-results function, lets every registered writer write its findings
// into it (in synchronous analysis after waiting for the writer's findings on
// that frame) and hands it to the results-done function, which delivers it.
// Results are made strictly one frame after the other.
//
// Thread safety: all operations may be called from any thread. No lock of the
// creator is held while the create-results or results-done function runs, so
// those may change the writers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/ReusedThreads.h"
#include "video/AnalysisResults.h"
#include "video/DreVantHandler.h"
#include "video/ResultsWriter.h"

namespace Quelix {
namespace VideoApi {

class ResultsCreator {
public:
    // Makes the results of a frame (null when none can be made).
    typedef std::function<AnalysisResultsPtr(const std::shared_ptr<DreVantWrapper>&)> CreateFunction;
    // Delivers finished results.
    typedef std::function<void(const AnalysisResultsPtr&)> DoneFunction;
    // Told the sequence of a frame that ends without reaching DoneFunction.
    typedef std::function<void(uint64_t)> DroppedFunction;

    // Starts the results thread (std::system_error when it cannot).
    ResultsCreator();
    // Stops and joins the results thread.
    ~ResultsCreator();
    ResultsCreator(const ResultsCreator&) = delete;
    ResultsCreator& operator=(const ResultsCreator&) = delete;

    // No effect when the writer is already there / absent.
    void AddResultsWriter(const std::shared_ptr<ResultsWriter>& writer);
    void RemoveResultsWriter(const std::shared_ptr<ResultsWriter>& writer);
    std::size_t WriterCount();

    // The input hand-over; returns the unread wrapper it replaced.
    std::shared_ptr<DreVantWrapper> Write(const std::shared_ptr<DreVantWrapper>& wrapper);

    void SetCreateResultsFunction(CreateFunction create);
    void SetResultsDoneFunction(DoneFunction done);
    void SetDroppedFunction(DroppedFunction dropped);
    void SetSynchronous(bool synchronous) { synchronous_ = synchronous; }
    bool Synchronous() const { return synchronous_; }

private:
    void CreateResults();
    void Dropped(uint64_t sequence);

    std::atomic<bool> stop_{false};
    DreVantHandler input_;
    std::set<std::shared_ptr<ResultsWriter>, std::owner_less<std::shared_ptr<ResultsWriter>>> writers_;
    std::recursive_mutex creator_lock_;
    std::mutex functions_lock_;
    CreateFunction create_;
    DoneFunction done_;
    DroppedFunction dropped_;
    std::atomic<bool> synchronous_{false};
    std::mutex waiting_lock_;
    std::shared_ptr<ResultsWriter> waiting_on_;  // the writer the results thread waits for
    ReusedThread thread_;
};

}  // namespace VideoApi
}  // namespace Quelix
