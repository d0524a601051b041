/*
 * Wraps one face-quality engine handle and serialises access to it. Most accessors take the
 * wrapper's mutex and forward to the matching qx_drevant call, turning the results into vectors,
 * maps or points. Composite reads such as GetFaceBox, GetFaceMetricScores and
 * ProfileMetricHardConstrained take no lock themselves. They call the locking accessors in turn,
 * so their parts are read under separate locks. The destructor destroys the handle unless
 * ReleaseDreVant has already nulled it.
 */
#include "video/DreVantWrapper.h"

#include <cmath>
#include <cstdlib>

namespace Quelix {
namespace VideoApi {

namespace {

// Passed as the constraint argument of GetProfileMetricValue; ProfileMetricHardConstrained reads
// both and compares them.
constexpr int kConstraintMin = 2;
constexpr int kConstraintMax = 3;
// The result that ProfileMetricHardConstrained treats as no constraint set.
constexpr double kUnset = -999;

// Truncation towards zero of a float coordinate, kept inside int.
int truncated(float v)
{
    // The negated test also catches NaN and both infinities, and 2e9 stays below INT_MAX, so the
    // cast is defined: 3.9 gives 3, -3.9 gives -3, NaN gives 0.
    if (!(std::fabs(v) < 2e9f)) return 0;
    return static_cast<int>(v);
}

}  // namespace

DreVantWrapper::DreVantWrapper(qx_drevant_t* handle, double timestamp, int frameCounter, double scale, bool preview,
                               int width, int height, int frameNumber)
    : handle_(handle),
      frame_number_(frameNumber),
      frame_counter_(frameCounter),
      timestamp_(timestamp),
      scale_(scale),
      preview_(preview),
      width_(width),
      height_(height)
{}

DreVantWrapper::~DreVantWrapper()
{
    if (handle_) qx_drevant_destroy(handle_);
}

qx_drevant_t* DreVantWrapper::ReleaseDreVant()
{
    // Takes no lock; after this call, the other accessors pass a null handle to the engine.
    qx_drevant_t* handle = handle_;
    handle_ = nullptr;
    return handle;
}

int DreVantWrapper::GetFaceCount()
{
    std::lock_guard<std::mutex> hold(lock_);
    return qx_drevant_get_face_count(handle_);
}

qx_drevant_face_t* DreVantWrapper::GetFace(int index)
{
    std::lock_guard<std::mutex> hold(lock_);
    return qx_drevant_get_face(handle_, index);
}

void DreVantWrapper::DestroyFace(qx_drevant_face_t* face)
{
    std::lock_guard<std::mutex> hold(lock_);
    qx_drevant_face_destroy(handle_, face);
}

qx_drevant_metric_status_t DreVantWrapper::FaceGetMetricState(qx_drevant_face_t* face, qx_drevant_profile_t* profile,
                                                              qx_drevant_metric_t metric)
{
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<qx_drevant_metric_status_t>(qx_drevant_face_get_metric_status(handle_, face, profile, metric));
}

double DreVantWrapper::GetFaceMetricScore(qx_drevant_face_t* face, qx_drevant_metric_t metric)
{
    std::lock_guard<std::mutex> hold(lock_);
    return qx_drevant_face_get_metric_score(handle_, face, metric);
}

double DreVantWrapper::FaceGetComplianceScore(qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    std::lock_guard<std::mutex> hold(lock_);
    return qx_drevant_face_get_compliance_score(handle_, face, profile);
}

FloatPoint DreVantWrapper::GetFaceFeatureLocation(qx_drevant_face_t* face, qx_drevant_face_feature_t feature)
{
    std::lock_guard<std::mutex> hold(lock_);
    float x = 0, y = 0;
    // A failing call is reported the same way as a feature located at the origin.
    if (qx_drevant_face_get_feature_location(handle_, face, feature, &x, &y) != 0) return FloatPoint{0, 0};
    return FloatPoint{x, y};
}

std::vector<qx_drevant_metric_t> DreVantWrapper::GetProfileMetrics(qx_drevant_profile_t* profile)
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t count = 0;
    const qx_drevant_metric_t* metrics = qx_drevant_profile_get_metrics_list(handle_, profile, &count);
    if (!metrics) return {};
    return std::vector<qx_drevant_metric_t>(metrics, metrics + count);
}

double DreVantWrapper::GetProfileMetricValue(qx_drevant_profile_t* profile, qx_drevant_metric_t metric, int constraint)
{
    std::lock_guard<std::mutex> hold(lock_);
    return qx_drevant_profile_get_value(handle_, profile, metric,
                                        static_cast<qx_drevant_metric_constraint_t>(constraint));
}

int DreVantWrapper::GetFtdReason()
{
    std::lock_guard<std::mutex> hold(lock_);
    return qx_drevant_get_ftd_reason(handle_);
}

ByteVectorPtr DreVantWrapper::GetImageFormatted(qx_drevant_image_format_t format, bool mirror)
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t size = 0;
    const unsigned char* bytes = qx_drevant_get_image_formatted(handle_, format, mirror ? 1 : 0, &size);
    // Returns an empty vector rather than a null pointer, so callers always get a non-null result.
    if (!bytes || size == 0) return boost::make_shared<ByteVector>();
    return boost::make_shared<ByteVector>(bytes, bytes + size);
}

void DreVantWrapper::GetFaceBox(qx_drevant_face_t* face, int /*unused*/, int* x, int* y, int* width, int* height)
{
    // No lock here, because each feature read locks on its own. Example: a=(100.7,50.2) and
    // b=(300.9,250.8) give x 100, y 50, width 200 and height 200; abs keeps the sizes positive
    // when b lies left of or above a.
    const FloatPoint a = GetFaceFeatureLocation(face, static_cast<qx_drevant_face_feature_t>(13));
    const FloatPoint b = GetFaceFeatureLocation(face, static_cast<qx_drevant_face_feature_t>(14));
    if (x) *x = truncated(a.x);
    if (y) *y = truncated(a.y);
    if (width) *width = std::abs(truncated(b.x - a.x));
    if (height) *height = std::abs(truncated(b.y - a.y));
}

std::map<qx_drevant_metric_t, double> DreVantWrapper::GetFaceMetricScores(qx_drevant_face_t* face,
                                                                          qx_drevant_profile_t* profile)
{
    std::map<qx_drevant_metric_t, double> scores;
    // A null profile yields an empty map without calling the engine.
    if (!profile) return scores;
    // Must not hold lock_ itself, because std::mutex is not recursive and both called methods lock
    // it. Repeated metrics collapse into one key.
    for (qx_drevant_metric_t metric : GetProfileMetrics(profile)) scores[metric] = GetFaceMetricScore(face, metric);
    return scores;
}

int DreVantWrapper::GetFacePose(qx_drevant_face_t* face, double* roll, double* pitch, double* yaw)
{
    std::lock_guard<std::mutex> hold(lock_);
    const struct {
        int metric;
        double* out;
    } reads[] = {{22, roll}, {11, pitch}, {10, yaw}};
    // Each output is written before the error check, so a failing read still stores its score and
    // the later outputs are left untouched. Null output pointers are skipped, but the score is
    // still read and checked.
    for (const auto& r : reads) {
        const double value =
            qx_drevant_face_get_metric_score(handle_, face, static_cast<qx_drevant_metric_t>(r.metric));
        if (r.out) *r.out = value;
        const int error = qx_drevant_get_last_error(handle_);
        if (error != 0) return error;
    }
    return 0;
}

std::vector<FloatPoint> DreVantWrapper::GetFaceShapePoints(qx_drevant_face_t* face)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<FloatPoint> points;
    // A count of zero or less gives an empty vector; each point starts at (0, 0) before the engine
    // call.
    const int count = qx_drevant_face_get_shape_points_count(handle_, face);
    for (int i = 0; i < count; ++i) {
        float x = 0, y = 0;
        qx_drevant_face_get_shape_point(handle_, face, i, &x, &y);
        points.push_back(FloatPoint{x, y});
    }
    return points;
}

bool DreVantWrapper::FaceIsCompliant(qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    std::lock_guard<std::mutex> hold(lock_);
    return qx_drevant_face_is_compliant(handle_, face, profile) != 0;
}

bool DreVantWrapper::ProfileMetricHardConstrained(qx_drevant_profile_t* profile, qx_drevant_metric_t metric)
{
    // Makes two separately locked reads. Min 0.5 and max 0.5 give true; both at kUnset give false;
    // 0.2 and 0.8 give false.
    const double minimum = GetProfileMetricValue(profile, metric, kConstraintMin);
    const double maximum = GetProfileMetricValue(profile, metric, kConstraintMax);
    return minimum == maximum && minimum != kUnset;
}

}  // namespace VideoApi
}  // namespace Quelix
