// Quelix::VideoApi::CallbackInfo: the link through which cameras reach an
// engine (results, preview and capture deliveries, status notifications). It
// is valid from the engine's construction until the engine ends it; a camera
// that finds it ended leaves the engine alone.
//
// Thread safety: any thread. Run counts as one delivery in flight while its
// function runs; Invalidate waits for the deliveries of other threads, so that
// once it returns no delivery reaches the engine. A delivery may invalidate
// its own link (an engine destroyed from its own callback): that delivery is
// not waited for.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "video/AnalysisResults.h"

namespace Quelix {
namespace VideoApi {

class Video;

class CallbackInfo {
public:
    explicit CallbackInfo(Video* engine) : engine_(engine) {}
    CallbackInfo(const CallbackInfo&) = delete;
    CallbackInfo& operator=(const CallbackInfo&) = delete;

    // Runs fn with the engine while the link is valid; false (fn not run) when
    // it is not. What fn throws passes on.
    bool Run(const std::function<void(Video&)>& fn);
    void Invalidate();
    bool IsValid();

private:
    void Leave();

    Video* engine_;
    std::mutex lock_;
    std::condition_variable idle_;
    bool valid_ = true;
    std::vector<std::thread::id> active_;
};

// Ends a results handle in the engine that made it, when that engine is still
// there; the object goes with its last share.
void DiscardResults(const AnalysisResultsPtr& results);

}  // namespace VideoApi
}  // namespace Quelix
