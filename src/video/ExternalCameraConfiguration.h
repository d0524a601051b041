// Quelix::VideoApi::ExternalCameraConfiguration: how a host describes an
// external camera before making it: the frame sizes it will push (in the order
// added; repeats and zero sizes kept) and whether its analysis is synchronous.
// Read only when a camera is made from it.
//
// Thread safety: none of its own; the engine uses it under its configuration
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "video/ExternalCameraModel.h"

namespace Quelix {
namespace VideoApi {

class ExternalCameraConfiguration {
public:
    void AddResolution(uint32_t width, uint32_t height) { resolutions_.emplace_back(width, height); }
    void SetSynchronous(bool on) { synchronous_ = on; }
    bool Synchronous() const { return synchronous_; }
    const std::vector<std::pair<uint32_t, uint32_t>>& Resolutions() const { return resolutions_; }

    // A model named "ExternalCamera" with this configuration's resolutions as
    // its capture and preview lists; 131 when there are none and analysis is
    // not synchronous.
    std::shared_ptr<ExternalCameraModel> CreateExternalCameraModel() const;

private:
    std::vector<std::pair<uint32_t, uint32_t>> resolutions_;
    bool synchronous_ = false;
};

}  // namespace VideoApi
}  // namespace Quelix
