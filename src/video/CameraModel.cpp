/*
 * Holds one camera's description and keeps its preview and capture resolution choices consistent.
 * Setting a list sorts it, removes repeats and resets its index. Unless the camera type is EOS, it
 * then rebuilds the current preview list from the preview resolutions that share the selected
 * capture's aspect ratio and fit inside it. The index setters check the new index and the other
 * list's stored index before changing anything. The value-list and switch accessors share static
 * helpers that throw 410 or 111.
 */
#include "video/CameraModel.h"

#include <algorithm>
#include <limits>

#include "qx_video.h"
#include "video/VideoException.h"

namespace Quelix {
namespace VideoApi {

namespace {

// Takes the list by value and sorts it in pair order, width then height, with adjacent repeats
// removed: {(1280,720),(640,480),(1280,720)} becomes {(640,480),(1280,720)}.
ResolutionList sortedUnique(ResolutionList list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Rejects negatives before the cast, so -1 never wraps to a huge size_t that would pass the bound.
bool inside(std::size_t size, int32_t i) { return i >= 0 && std::size_t(i) < size; }

// Width over height in double precision (a zero height gives what the division
// would: infinity, or not a number for 0 / 0).
double ratio(const Resolution& r)
{
    if (r.second == 0)
        return r.first == 0 ? std::numeric_limits<double>::quiet_NaN()
                            : (r.first > 0 ? 1 : -1) * std::numeric_limits<double>::infinity();
    return double(r.first) / double(r.second);
}

// Compares doubles exactly; equal reduced fractions give the same correctly rounded quotient, so
// 1280x720 matches 1920x1080. A 0x0 resolution gives NaN and matches nothing, not even itself.
bool sameRatio(const Resolution& a, const Resolution& b) { return ratio(a) == ratio(b); }

}  // namespace

// Status starts connected, and rotation is the only value list filled here, with index 0 selected;
// every other list starts empty with index -1.
CameraModel::CameraModel(const std::string& name)
    : name_(name), display_name_(name), status_(QX_VIDEO_DEVICE_STATUS_CONNECTED)
{
    rotation_.values = {0, 90, 180, 270};
    rotation_.index = 0;
}

CameraModel::~CameraModel() = default;

std::string CameraModel::GetName() const
{
    if (name_.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    return name_;
}

std::string CameraModel::GetDisplayName() const
{
    if (display_name_.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    return display_name_;
}

std::string CameraModel::GetVID() const
{
    if (vid_.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    return vid_;
}

std::string CameraModel::GetPID() const
{
    if (pid_.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    return pid_;
}

void CameraModel::SetPreviewResolutionList(const ResolutionList& list)
{
    all_preview_ = sortedUnique(list);
    preview_index_ = 0;
    // EOS cameras expose every preview resolution, without the ratio and size filter.
    if (camera_type_ == QX_VIDEO_CAMERA_TYPE_EOS)
        current_preview_ = all_preview_;
    else
        UpdateCurrentPreviewResolutionList();
}

void CameraModel::SetCaptureResolutionList(const ResolutionList& list)
{
    capture_ = sortedUnique(list);
    capture_index_ = 0;
    if (camera_type_ != QX_VIDEO_CAMERA_TYPE_EOS) UpdateCurrentPreviewResolutionList();
}

void CameraModel::UpdateCurrentPreviewResolutionList()
{
    current_preview_.clear();
    // When no valid capture is selected, the current preview list stays empty.
    if (!inside(capture_.size(), capture_index_)) return;
    // Example: capture (1920,1080) with all preview {(320,240),(640,360),(640,480),(1280,720)}
    // keeps (640,360) and (1280,720).
    const Resolution capture = capture_[capture_index_];
    for (const Resolution& r : all_preview_)
        if (sameRatio(r, capture) && r.first <= capture.first && r.second <= capture.second)
            current_preview_.push_back(r);
    // When the capture resolution itself is not among the kept previews, as in that example, a
    // supported generate-capture-candidates switch is turned off; preview_index_ is not adjusted
    // here.
    if (std::find(current_preview_.begin(), current_preview_.end(), capture) == current_preview_.end() &&
        generate_capture_candidates_.supported)
        generate_capture_candidates_.on = false;
}

void CameraModel::SetPreviewResolutionIndex(int32_t i)
{
    if (!inside(current_preview_.size(), i) || !inside(capture_.size(), capture_index_))
        throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    const Resolution& p = current_preview_[i];
    const Resolution& c = capture_[capture_index_];
    if (p.first > c.first || p.second > c.second) throw VideoException(QX_VIDEO_E_PREVIEW_LARGER_THAN_CAPTURE);
    preview_index_ = i;
}

void CameraModel::SetAllPreviewResolutionIndex(int32_t i)
{
    if (!inside(all_preview_.size(), i) || !inside(capture_.size(), capture_index_))
        throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    const Resolution& p = all_preview_[i];
    const Resolution& c = capture_[capture_index_];
    if (p.first > c.first || p.second > c.second) throw VideoException(QX_VIDEO_E_PREVIEW_LARGER_THAN_CAPTURE);
    all_preview_index_ = i;
}

void CameraModel::SetCaptureResolutionIndex(int32_t i)
{
    if (!inside(capture_.size(), i) || !inside(current_preview_.size(), preview_index_))
        throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    // Copied by value because UpdateCurrentPreviewResolutionList clears current_preview_, which
    // would leave a reference dangling; the check above also means a valid preview index must
    // exist before any capture index can be set.
    const Resolution preview = current_preview_[preview_index_];
    capture_index_ = i;
    const Resolution capture = capture_[i];
    if (camera_type_ == QX_VIDEO_CAMERA_TYPE_EOS) return;
    UpdateCurrentPreviewResolutionList();
    // A previous preview of (640,480) against a new capture of (1920,1080) differs in ratio, so
    // the index moves to the last, largest kept preview, (1280,720) in the example above; an empty
    // kept list makes it -1.
    if (preview.first > capture.first || preview.second > capture.second || !sameRatio(preview, capture))
        preview_index_ = int32_t(current_preview_.size()) - 1;
}

Resolution CameraModel::At(const ResolutionList& list, int32_t i)
{
    if (!inside(list.size(), i)) throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    return list[i];
}

std::vector<int32_t> CameraModel::Copy(const ValueList& list)
{
    if (list.values.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    return list.values;
}

int32_t CameraModel::Index(const ValueList& list)
{
    if (list.values.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    // Can return -1 for a filled list that was never selected; the value getter then throws 111.
    return list.index;
}

void CameraModel::Select(ValueList& list, int32_t i)
{
    if (list.values.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    if (!inside(list.values.size(), i)) throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    list.index = i;
}

int32_t CameraModel::Value(const ValueList& list, int32_t i)
{
    if (list.values.empty()) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    if (!inside(list.values.size(), i)) throw VideoException(QX_VIDEO_E_INVALID_PROPERTY_INDEX);
    return list.values[i];
}

bool CameraModel::Get(const Switch& s)
{
    if (!s.supported) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    return s.on;
}

void CameraModel::Set(Switch& s, bool on)
{
    if (!s.supported) throw VideoException(QX_VIDEO_E_PROPERTY_NOT_APPLICABLE_TO_DEVICE);
    s.on = on;
}

}  // namespace VideoApi
}  // namespace Quelix
