/*
 * Runs one results thread per stream. The thread reads the newest frame wrapper from the input
 * hand-over, makes that frame's results through the create function, lets each registered writer
 * write into them, and passes them to the done function. Writers and functions are copied out
 * under their locks before use, so callbacks may change them while the thread runs. A frame that
 * never reaches the done function (no create function, null results, an exception, or stop) is
 * reported by its sequence to the dropped function. The destructor sets stop_, wakes every
 * possible wait and joins.
 */
#include "video/ResultsCreator.h"

#include <chrono>

#include "core/LoggingUtil.h"
#include "video/CallbackInfo.h"
#include "video/EngineThreads.h"

namespace Quelix {
namespace VideoApi {

ResultsCreator::ResultsCreator()
{
    // Started last in the constructor body, once every member the thread reads already exists.
    thread_ = ReusedThread([this] { CreateResults(); });
}

ResultsCreator::~ResultsCreator()
{
    // Set before any wakeup, so that each woken wait sees it and returns.
    stop_ = true;
    // Makes a blocked Read return so the loop can check stop_.
    input_.Wakeup();
    std::vector<std::shared_ptr<ResultsWriter>> writers;
    {
        std::lock_guard<std::recursive_mutex> hold(creator_lock_);
        writers.assign(writers_.begin(), writers_.end());
    }
    // Each writer's WaitOnNewResults looks at stop_ again, which is its cancel flag.
    for (auto& writer : writers) writer->WakeWaiters();
    {
        // Also a writer removed while the results thread waits for it.
        std::lock_guard<std::mutex> hold(waiting_lock_);
        if (waiting_on_) waiting_on_->WakeWaiters();
    }
    // Joined only after all wakeups; otherwise a wait on a writer could hold the thread until the
    // wait bound.
    if (thread_.joinable()) thread_.join();
}

void ResultsCreator::AddResultsWriter(const std::shared_ptr<ResultsWriter>& writer)
{
    std::lock_guard<std::recursive_mutex> hold(creator_lock_);
    writers_.insert(writer);
}

void ResultsCreator::RemoveResultsWriter(const std::shared_ptr<ResultsWriter>& writer)
{
    std::lock_guard<std::recursive_mutex> hold(creator_lock_);
    writers_.erase(writer);
}

std::size_t ResultsCreator::WriterCount()
{
    std::lock_guard<std::recursive_mutex> hold(creator_lock_);
    return writers_.size();
}

std::shared_ptr<DreVantWrapper> ResultsCreator::Write(const std::shared_ptr<DreVantWrapper>& wrapper)
{
    return input_.Write(wrapper);
}

void ResultsCreator::SetCreateResultsFunction(CreateFunction create)
{
    std::lock_guard<std::mutex> hold(functions_lock_);
    create_.swap(create);
}

void ResultsCreator::SetResultsDoneFunction(DoneFunction done)
{
    std::lock_guard<std::mutex> hold(functions_lock_);
    done_.swap(done);
}

void ResultsCreator::SetDroppedFunction(DroppedFunction dropped)
{
    std::lock_guard<std::mutex> hold(functions_lock_);
    dropped_.swap(dropped);
}

void ResultsCreator::Dropped(uint64_t sequence)
{
    // A zero sequence is never reported.
    if (sequence == 0) return;
    DroppedFunction dropped;
    {
        std::lock_guard<std::mutex> hold(functions_lock_);
        // Copied so the callback runs without functions_lock_ and may call the setters.
        dropped = dropped_;
    }
    if (dropped) dropped(sequence);
}

void ResultsCreator::CreateResults()
{
    EngineThreadScope scope;
    while (!stop_) {
        std::shared_ptr<DreVantWrapper> wrapper = input_.Read();
        // A wrapper read during shutdown is not processed, but its frame is still reported as
        // dropped.
        if (stop_) {
            if (wrapper) Dropped(wrapper->sequence());
            break;
        }
        if (!wrapper) continue;
        const uint64_t sequence = wrapper->sequence();
        bool delivered = false;
        try {
            CreateFunction create;
            {
                std::lock_guard<std::mutex> hold(functions_lock_);
                create = create_;
            }
            if (create) {
                // A head start for the algorithms, which run on their own threads.
                std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
                AnalysisResultsPtr results = create(wrapper);
                if (results) {
                    std::vector<std::shared_ptr<ResultsWriter>> writers;
                    {
                        std::lock_guard<std::recursive_mutex> hold(creator_lock_);
                        writers.assign(writers_.begin(), writers_.end());
                    }
                    for (auto& writer : writers) {
                        // waiting_on_ is published so that the destructor can wake a writer that
                        // was removed from writers_ during this wait.
                        if (synchronous_) {
                            {
                                std::lock_guard<std::mutex> hold(waiting_lock_);
                                waiting_on_ = writer;
                            }
                            writer->WaitOnNewResults(wrapper->analysis_id(), stop_);
                            std::lock_guard<std::mutex> hold(waiting_lock_);
                            waiting_on_.reset();
                        }
                        // Written even when the wait ended through stop_ or the bound rather than
                        // new findings.
                        writer->WriteResults(*results);
                    }
                    DoneFunction done;
                    {
                        std::lock_guard<std::mutex> hold(functions_lock_);
                        done = done_;
                    }
                    if (done) {
                        // Set before the call, so a throw from the done function is logged but the
                        // frame is not also reported as dropped.
                        delivered = true;
                        done(results);
                    } else {
                        // With no done function the results are discarded and the frame counts as
                        // dropped.
                        DiscardResults(results);
                    }
                }
            }
        } catch (...) {
            try {
                // A failure to log is swallowed so the loop keeps running.
                LoggingUtil::WriteCurrentException("qx_video", "CreateResults");
            } catch (...) {}
        }
        if (!delivered) Dropped(sequence);
    }
}

}  // namespace VideoApi
}  // namespace Quelix
