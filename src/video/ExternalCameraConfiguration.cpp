#include "video/ExternalCameraConfiguration.h"

#include "qx_video.h"
#include "video/VideoException.h"

namespace Quelix {
namespace VideoApi {

std::shared_ptr<ExternalCameraModel> ExternalCameraConfiguration::CreateExternalCameraModel() const
{
    if (resolutions_.empty() && !synchronous_) throw VideoException(QX_VIDEO_E_EXTERNAL_CAMERA_CONFIG_NO_RESOLUTIONS);
    auto model = std::make_shared<ExternalCameraModel>("ExternalCamera", synchronous_);
    if (!resolutions_.empty()) {
        ResolutionList list;
        for (const auto& r : resolutions_) list.emplace_back(int32_t(r.first), int32_t(r.second));
        // Capture first, so that the current preview list is made against a
        // capture resolution.
        model->SetCaptureResolutionList(list);
        model->SetPreviewResolutionList(list);
    }
    return model;
}

}  // namespace VideoApi
}  // namespace Quelix
