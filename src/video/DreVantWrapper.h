// Quelix::VideoApi::DreVantWrapper: one analysed frame: the face-quality engine
// handle into which the frame was loaded and its faces found, with the facts of
// the frame. The wrapper owns the handle and destroys it when it goes, unless
// ReleaseDreVant handed it out.
//
// Thread safety: every operation except ReleaseDreVant holds the wrapper's
// lock for its own duration, so several algorithm threads may read one wrapper;
// ReleaseDreVant is for the wrapper's only reader. Faces and profiles are the
// handle's (qx_drevant.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/ByteBuffer.h"
#include "core/FloatPoint.h"
#include "qx_drevant.h"

namespace Quelix {
namespace VideoApi {

class DreVantWrapper {
public:
    DreVantWrapper(qx_drevant_t* handle, double timestamp, int frameCounter, double scale, bool preview, int width,
                   int height, int frameNumber);
    ~DreVantWrapper();
    DreVantWrapper(const DreVantWrapper&) = delete;
    DreVantWrapper& operator=(const DreVantWrapper&) = delete;

    // Hands the handle out (null the second time); the wrapper no longer owns it.
    qx_drevant_t* ReleaseDreVant();

    int GetFaceCount();
    qx_drevant_face_t* GetFace(int index);
    void DestroyFace(qx_drevant_face_t* face);
    qx_drevant_metric_status_t FaceGetMetricState(qx_drevant_face_t* face, qx_drevant_profile_t* profile,
                                                  qx_drevant_metric_t metric);
    double GetFaceMetricScore(qx_drevant_face_t* face, qx_drevant_metric_t metric);
    double FaceGetComplianceScore(qx_drevant_face_t* face, qx_drevant_profile_t* profile);
    // (0, 0) when the feature cannot be located.
    FloatPoint GetFaceFeatureLocation(qx_drevant_face_t* face, qx_drevant_face_feature_t feature);
    // Empty when the profile lists none or the call fails.
    std::vector<qx_drevant_metric_t> GetProfileMetrics(qx_drevant_profile_t* profile);
    double GetProfileMetricValue(qx_drevant_profile_t* profile, qx_drevant_metric_t metric, int constraint);
    int GetFtdReason();
    // A copy of the encoded image; empty when there is none.
    ByteVectorPtr GetImageFormatted(qx_drevant_image_format_t format, bool mirror);
    // x, y, width, height of the head outline (features 13 and 14).
    void GetFaceBox(qx_drevant_face_t* face, int unused, int* x, int* y, int* width, int* height);
    std::map<qx_drevant_metric_t, double> GetFaceMetricScores(qx_drevant_face_t* face, qx_drevant_profile_t* profile);
    // Eye axis angle (22), pitch (11), yaw (10) in this order, stopping at the
    // first read that leaves an error; returns that error (0 when none).
    int GetFacePose(qx_drevant_face_t* face, double* roll, double* pitch, double* yaw);
    std::vector<FloatPoint> GetFaceShapePoints(qx_drevant_face_t* face);
    bool FaceIsCompliant(qx_drevant_face_t* face, qx_drevant_profile_t* profile);
    // MIN equals MAX and MIN is set.
    bool ProfileMetricHardConstrained(qx_drevant_profile_t* profile, qx_drevant_metric_t metric);

    // Facts of the frame (fixed at construction unless said).
    double timestamp() const { return timestamp_; }
    int frame_counter() const { return frame_counter_; }
    double scale() const { return scale_; }
    bool preview() const { return preview_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int frame_number() const { return frame_number_; }
    // Set by the face-analysis thread before the wrapper is handed on.
    ByteVectorPtr capture_image() const { return capture_image_; }
    void set_capture_image(const ByteVectorPtr& image) { capture_image_ = image; }
    // Which synchronous intake waits for this frame (0: none), and the stream's
    // running number of the analysed frame (never reset).
    uint64_t sequence() const { return sequence_; }
    uint64_t analysis_id() const { return analysis_id_; }
    void set_ids(uint64_t sequence, uint64_t analysisId)
    {
        sequence_ = sequence;
        analysis_id_ = analysisId;
    }
    // The stream's preview epoch of the frame: a preview start or end begins a
    // new one, and what is still on its way from an earlier one goes nowhere.
    uint64_t epoch() const { return epoch_; }
    void set_epoch(uint64_t epoch) { epoch_ = epoch; }

private:
    std::mutex lock_;
    qx_drevant_t* handle_;
    int frame_number_;
    int frame_counter_;
    double timestamp_;
    double scale_;
    ByteVectorPtr capture_image_;
    bool preview_;
    int width_;
    int height_;
    uint64_t sequence_ = 0;
    uint64_t analysis_id_ = 0;
    uint64_t epoch_ = 0;
};

}  // namespace VideoApi
}  // namespace Quelix
