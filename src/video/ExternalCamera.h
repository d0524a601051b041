// Quelix::VideoApi::ExternalCamera: a camera whose frames the host pushes, raw
// in one of the supported layouts or encoded (BMP, JPEG and whatever else the
// image codecs read). Each frame is converted to packed RGB, checked against
// the preview size, stamped with a time and handed to the stream.
//
// Synchronous cameras take their frames' timestamps from the host
// (SetTimestamp), keep one frame in analysis at a time, and make the intake
// wait, without holding any camera lock, until that frame's results were
// delivered or the frame was dropped (at most kAnalysisWaitBound). Frames that
// meet a camera still taking the previous one are dropped without error.
//
// Thread safety: any thread; intake never waits for a busy camera.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "video/Camera.h"
#include "video/ExternalCameraModel.h"

namespace Quelix {
namespace VideoApi {

class ExternalCamera : public Camera {
public:
    explicit ExternalCamera(std::shared_ptr<ExternalCameraModel> model);
    ~ExternalCamera() override;

    void Open() override {}
    void Close() override {}
    void StartPreview() override;
    void EndPreview() override;  // 103 unless previewing
    void StartCapture() override {}
    void SetTimestamp(double seconds) override;

    // Errors: 103 not previewing, 152 layout, 139 bytes that do not hold the
    // frame, 153 size other than the preview size; a conversion's codec error
    // passes unchanged.
    void AnalyzeFrame(const ByteVectorPtr& bytes, int format, int width, int height) override;
    // 139 unreadable, 154 under 48 pixels wide or high, then as above.
    void AnalyzeFrame(const ByteVectorPtr& bytes) override;
    void NotifyResultsDone(uint64_t sequence) override;

    void SetPreviewResolution(int index) override;
    void SetCaptureResolution(int index) override;
    void SetRotationAngle(int index) override;

    bool Synchronous() const { return synchronous_; }

private:
    std::shared_ptr<ExternalCameraModel> external_model_;
    bool synchronous_;
    std::mutex done_lock_;
    std::condition_variable done_signal_;
    uint64_t in_flight_ = 0;      // the synchronous frame in analysis; 0 none
    uint64_t next_sequence_ = 0;  // guarded by the intake lock
};

}  // namespace VideoApi
}  // namespace Quelix
