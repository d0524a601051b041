// Quelix::VideoApi::ExternalCameraModel: the model of an external camera
// (frames pushed by the host): camera type EXTERNAL, the synchronous flag of
// its configuration and the timestamp a synchronous camera gives its next
// frame. The capture-candidates switch is supported.
//
// Thread safety: the timestamp is atomic (the frame intake reads it without a
// lock); SetTimestamp is called under the engine's registry lock.
#pragma once

#include <atomic>

#include "video/CameraModel.h"

namespace Quelix {
namespace VideoApi {

class ExternalCameraModel : public CameraModel {
public:
    ExternalCameraModel(const std::string& name, bool synchronous);

    bool Synchronous() const { return synchronous_; }
    double Timestamp() const { return timestamp_.load(); }
    // Not finite: 116; negative, or not above the last one accepted since the
    // creation or the last ResetTimestamp: 141.
    void SetTimestamp(double seconds);
    // Back to 0, and the next timestamp may be 0 again (a preview start).
    void ResetTimestamp();

private:
    bool synchronous_;
    std::atomic<double> timestamp_{0};
    std::atomic<bool> accepted_{false};
};

}  // namespace VideoApi
}  // namespace Quelix
