// Quelix::VideoApi::CameraModel: the description of one camera: names, type,
// device status, preview and capture resolutions with the current choice of
// each, and the value lists and on/off switches of the other camera
// properties. Resolution lists are sorted ascending (width, then height)
// without repeats.
//
// Failures are VideoException: 111 for an index outside its list, 301 for a
// preview larger than the capture, 410 for an empty list, an unsupported
// switch or an empty text. A refused selection changes nothing.
//
// Thread safety: none of its own except the device status (atomic); the engine
// reads and selects under its registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Quelix {
namespace VideoApi {

// Compared as std::pair: width first, then height, so (640,720) sorts before (1280,480).
typedef std::pair<int32_t, int32_t> Resolution;  // width, height
typedef std::vector<Resolution> ResolutionList;

// A list of values with its current index.
struct ValueList {
    std::vector<int32_t> values;
    // -1 means nothing is selected; the value at the current index then throws 111 even when
    // values are present.
    int32_t index = -1;
};

// An on/off switch that a camera may not support.
struct Switch {
    // Gates reads as well as writes of on; an unsupported switch throws 410 either way.
    bool supported = false;
    bool on = false;
};

// Copying is not available because the std::atomic status member has no copy constructor.
// Subclasses can override the two virtual index setters and write camera_type_ and
// generate_capture_candidates_ directly.
class CameraModel {
public:
    explicit CameraModel(const std::string& name);
    virtual ~CameraModel();

    std::string GetName() const;
    std::string GetDisplayName() const;
    std::string GetVID() const;
    std::string GetPID() const;
    // camera_type_ starts at 0; the resolution code only checks for the EOS value, which turns the
    // ratio filter off.
    int32_t GetCameraType() const { return camera_type_; }
    int32_t GetStatus() const { return status_.load(); }
    void SetStatus(int32_t status) { status_.store(status); }

    void SetPreviewResolutionList(const ResolutionList& list);
    void SetCaptureResolutionList(const ResolutionList& list);
    // Rebuilds current_preview_ from the selected capture and leaves preview_index_ unchanged.
    void UpdateCurrentPreviewResolutionList();

    // The no-argument getters use the stored index and throw 111 when the list is empty or the
    // index lies outside it.
    Resolution GetPreviewResolution() const { return At(current_preview_, preview_index_); }
    Resolution GetCaptureResolution() const { return At(capture_, capture_index_); }
    // all_preview_index_ indexes the unfiltered list and is independent of preview_index_.
    Resolution GetAllPreviewResolution() const { return At(all_preview_, all_preview_index_); }
    Resolution GetPreviewResolution(int32_t i) const { return At(current_preview_, i); }
    Resolution GetCaptureResolution(int32_t i) const { return At(capture_, i); }
    Resolution GetAllPreviewResolution(int32_t i) const { return At(all_preview_, i); }
    // The returned references see later changes; the next list setter or rebuild replaces their
    // contents.
    const ResolutionList& CurrentPreviewResolutions() const { return current_preview_; }
    const ResolutionList& CaptureResolutions() const { return capture_; }
    const ResolutionList& AllPreviewResolutions() const { return all_preview_; }
    int32_t PreviewIndex() const { return preview_index_; }
    int32_t CaptureIndex() const { return capture_index_; }
    int32_t AllPreviewIndex() const { return all_preview_index_; }

    // Virtual, so a subclass may replace the preview and capture selection rules.
    virtual void SetPreviewResolutionIndex(int32_t i);
    virtual void SetCaptureResolutionIndex(int32_t i);
    // Not virtual; it checks only the size against the selected capture, not the aspect ratio.
    void SetAllPreviewResolutionIndex(int32_t i);

    // The value lists: copy, current index, selection, value at the current or
    // a given index (410 while empty, 111 outside).
    std::vector<int32_t> GetExposureList() const { return Copy(exposure_); }
    // Throws 410 while the list is empty; once the list is filled, it returns -1 until a selection
    // succeeds.
    int32_t GetExposureIndex() const { return Index(exposure_); }
    void SetExposureIndex(int32_t i) { Select(exposure_, i); }
    // Passes the stored index, so a filled list whose index is still -1 throws 111 here.
    int32_t GetExposureValue() const { return Value(exposure_, exposure_.index); }
    int32_t GetExposureValue(int32_t i) const { return Value(exposure_, i); }
    std::vector<int32_t> GetFocusList() const { return Copy(focus_); }
    int32_t GetFocusIndex() const { return Index(focus_); }
    void SetFocusIndex(int32_t i) { Select(focus_, i); }
    int32_t GetFocusValue() const { return Value(focus_, focus_.index); }
    int32_t GetFocusValue(int32_t i) const { return Value(focus_, i); }
    std::vector<int32_t> GetZoomList() const { return Copy(zoom_); }
    int32_t GetZoomIndex() const { return Index(zoom_); }
    void SetZoomIndex(int32_t i) { Select(zoom_, i); }
    int32_t GetZoomValue() const { return Value(zoom_, zoom_.index); }
    int32_t GetZoomValue(int32_t i) const { return Value(zoom_, i); }
    std::vector<int32_t> GetRotationAngleList() const { return Copy(rotation_); }
    int32_t GetRotationAngleIndex() const { return Index(rotation_); }
    void SetRotationAngleIndex(int32_t i) { Select(rotation_, i); }
    // Works right after construction: rotation starts as {0,90,180,270} with index 0, so this
    // returns 0.
    int32_t GetRotationAngle() const { return Value(rotation_, rotation_.index); }
    int32_t GetRotationAngle(int32_t i) const { return Value(rotation_, i); }
    std::vector<int32_t> GetWhiteBalanceList() const { return Copy(white_balance_); }
    int32_t GetWhiteBalanceIndex() const { return Index(white_balance_); }
    void SetWhiteBalanceIndex(int32_t i) { Select(white_balance_, i); }
    int32_t GetWhiteBalance() const { return Value(white_balance_, white_balance_.index); }
    int32_t GetWhiteBalance(int32_t i) const { return Value(white_balance_, i); }
    std::vector<int32_t> GetISOSpeedList() const { return Copy(iso_speed_); }
    int32_t GetISOSpeedIndex() const { return Index(iso_speed_); }
    void SetISOSpeedIndex(int32_t i) { Select(iso_speed_, i); }
    int32_t GetISOSpeed() const { return Value(iso_speed_, iso_speed_.index); }
    int32_t GetISOSpeed(int32_t i) const { return Value(iso_speed_, i); }
    std::vector<int32_t> GetShutterSpeedList() const { return Copy(shutter_speed_); }
    int32_t GetShutterSpeedIndex() const { return Index(shutter_speed_); }
    void SetShutterSpeedIndex(int32_t i) { Select(shutter_speed_, i); }
    int32_t GetShutterSpeed() const { return Value(shutter_speed_, shutter_speed_.index); }
    int32_t GetShutterSpeed(int32_t i) const { return Value(shutter_speed_, i); }
    std::vector<int32_t> GetMeteringModeList() const { return Copy(metering_mode_); }
    int32_t GetMeteringModeIndex() const { return Index(metering_mode_); }
    void SetMeteringModeIndex(int32_t i) { Select(metering_mode_, i); }
    int32_t GetMeteringMode() const { return Value(metering_mode_, metering_mode_.index); }
    int32_t GetMeteringMode(int32_t i) const { return Value(metering_mode_, i); }
    std::vector<int32_t> GetColorTemperatureList() const { return Copy(color_temperature_); }
    int32_t GetColorTemperatureIndex() const { return Index(color_temperature_); }
    void SetColorTemperatureIndex(int32_t i) { Select(color_temperature_, i); }
    int32_t GetColorTemperature() const { return Value(color_temperature_, color_temperature_.index); }
    int32_t GetColorTemperature(int32_t i) const { return Value(color_temperature_, i); }

    // The switches (410 while not supported).
    bool GetAutoExposure() const { return Get(auto_exposure_); }
    void SetAutoExposure(bool on) { Set(auto_exposure_, on); }
    bool GetAutoFocus() const { return Get(auto_focus_); }
    void SetAutoFocus(bool on) { Set(auto_focus_, on); }
    bool GetAutoWhiteBalance() const { return Get(auto_white_balance_); }
    void SetAutoWhiteBalance(bool on) { Set(auto_white_balance_, on); }
    bool GetLight() const { return Get(light_); }
    void SetLight(bool on) { Set(light_, on); }
    bool GetFlash() const { return Get(flash_); }
    void SetFlash(bool on) { Set(flash_, on); }
    // UpdateCurrentPreviewResolutionList can also turn this switch off when the capture resolution
    // is not among the kept previews.
    bool GetGenerateCaptureCandidate() const { return Get(generate_capture_candidates_); }
    void SetGenerateCaptureCandidate(bool on) { Set(generate_capture_candidates_, on); }
    bool GetAutoColorTemperature() const { return Get(auto_color_temperature_); }
    void SetAutoColorTemperature(bool on) { Set(auto_color_temperature_, on); }

protected:
    // Protected so derived types can set the type; the resolution code compares it against
    // QX_VIDEO_CAMERA_TYPE_EOS.
    int32_t camera_type_ = 0;
    Switch generate_capture_candidates_;

private:
    // Static helpers shared by the accessors; the 410 and 111 rules for lists and switches live
    // here.
    static Resolution At(const ResolutionList& list, int32_t i);
    static std::vector<int32_t> Copy(const ValueList& list);
    static int32_t Index(const ValueList& list);
    static void Select(ValueList& list, int32_t i);
    static int32_t Value(const ValueList& list, int32_t i);
    static bool Get(const Switch& s);
    static void Set(Switch& s, bool on);

    std::string name_;
    std::string display_name_;
    std::string vid_;
    std::string pid_;
    // Starts connected; uses std::atomic's default sequentially consistent load and store.
    std::atomic<int32_t> status_;
    // all_preview_ holds every preview resolution; current_preview_ holds the filtered subset for
    // the selected capture, or a full copy for EOS.
    ResolutionList all_preview_;
    ResolutionList capture_;
    ResolutionList current_preview_;
    // The three indices start at 0, which is valid only once the matching list is non-empty.
    int32_t preview_index_ = 0;
    int32_t capture_index_ = 0;
    int32_t all_preview_index_ = 0;
    // Empty from construction, so this list answers 410 until it is filled.
    ValueList exposure_;
    ValueList focus_;
    ValueList zoom_;
    Switch auto_exposure_;
    Switch auto_focus_;
    Switch auto_white_balance_;
    Switch light_;
    Switch flash_;
    // The only value list that the constructor fills with defaults.
    ValueList rotation_;
    ValueList white_balance_;
    ValueList iso_speed_;
    ValueList shutter_speed_;
    ValueList metering_mode_;
    ValueList color_temperature_;
    Switch auto_color_temperature_;
};

}  // namespace VideoApi
}  // namespace Quelix
