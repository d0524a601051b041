// Quelix::VideoApi::ResultsWriter: what the results thread asks of each
// algorithm of a stream: wait for its findings on a frame (synchronous
// analysis only) and write its current findings into a frame's results.
#pragma once

#include <atomic>
#include <cstdint>

#include "video/AnalysisResults.h"

namespace Quelix {
namespace VideoApi {

class ResultsWriter {
public:
    virtual void WriteResults(AnalysisResults& results) = 0;
    // Waits until the writer has handled the analysed frame analysisId (or a
    // later one), until cancel is set, or at most kAnalysisWaitBound.
    virtual void WaitOnNewResults(uint64_t analysisId, const std::atomic<bool>& cancel) = 0;
    // Makes every WaitOnNewResults look at its cancel flag again.
    virtual void WakeWaiters() = 0;
    virtual ~ResultsWriter() = default;
};

}  // namespace VideoApi
}  // namespace Quelix
