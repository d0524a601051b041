/*
 * Builds the model of an external camera and keeps a synchronous camera's host-given timestamp,
 * which must rise strictly until ResetTimestamp lets it start again from zero.
 */
#include "video/ExternalCameraModel.h"

#include <cmath>

#include "qx_video.h"
#include "video/VideoException.h"

namespace Quelix {
namespace VideoApi {

ExternalCameraModel::ExternalCameraModel(const std::string& name, bool synchronous)
    : CameraModel(name), synchronous_(synchronous)
{
    camera_type_ = QX_VIDEO_CAMERA_TYPE_EXTERNAL;
    generate_capture_candidates_.supported = true;
    generate_capture_candidates_.on = true;
}

void ExternalCameraModel::SetTimestamp(double seconds)
{
    if (!std::isfinite(seconds)) throw VideoException(QX_VIDEO_E_INVALID_MINIMUM_TIME);
    // Example: once 2.0 is accepted, 2.0 and 1.5 are both refused; before any is accepted, 0
    // passes and only a negative value fails.
    if (seconds < 0 || (accepted_ && seconds <= timestamp_.load())) throw VideoException(QX_VIDEO_E_INVALID_TIMESTAMP);
    timestamp_ = seconds;
    accepted_ = true;
}

void ExternalCameraModel::ResetTimestamp()
{
    timestamp_ = 0;
    accepted_ = false;
}

}  // namespace VideoApi
}  // namespace Quelix
