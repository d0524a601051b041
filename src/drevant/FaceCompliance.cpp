// Compliance of a Quelix::DrevantApi::Face with a quality profile: metric
// statuses, face and category compliance, the weighted compliance score and
// the need for automatic correction.
#include "drevant/Face.h"
#include "drevant/MetricTable.h"
#include "drevant/Profile.h"

#include <cmath>

namespace Quelix {
namespace DrevantApi {

// Checks run in order: an unconstrained range gives undetermined, a storage metric with a negative
// score gives undetermined, a score outside the allowed interval fails on value, and only then are
// the minimum and maximum tested, so a value failure hides a low or high one.
int Face::GetMetricStatus(const Profile* profile, int metric)
{
    double s = GetRawMetricScore(metric);
    // Image width and eye separation are judged after multiplying by the profile's scale: with
    // scale 0.5, a measured width of 800 is compared as 400.
    if (metric == QX_DREVANT_METRIC_IMAGE_WIDTH || metric == QX_DREVANT_METRIC_EYE_SEPARATION) s *= profile->GetScale();
    const MetricRange r = profile->GetMetricRange(metric);
    if (r.IsFullyUnconstrained()) return QX_DREVANT_METRIC_STATUS_UNDETERMINED;
    switch (metric) {
    case QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE:
    case QX_DREVANT_METRIC_CONDITIONAL_PADDING:
    case QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL:
    case QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO:
    case QX_DREVANT_METRIC_J2K_ROI_FOREGROUND_COMPRESSION_RATIO:
    case QX_DREVANT_METRIC_J2K_ROI_BACKGROUND_COMPRESSION_RATIO:
        // These metrics hold -1 when the engine stored nothing, so an absent value is undetermined
        // rather than a failure.
        if (s < 0) return QX_DREVANT_METRIC_STATUS_UNDETERMINED;
        break;
    default: break;
    }
    // A score that is not a number lies in no interval.
    if (!(s >= r.allowedMin && s <= r.allowedMax)) return QX_DREVANT_METRIC_STATUS_FAIL_VALUE;
    if (IsSet(r.min) && s < r.GetMinimum()) return QX_DREVANT_METRIC_STATUS_FAIL_LOW;
    if (IsSet(r.max) && s > r.GetMaximum()) return QX_DREVANT_METRIC_STATUS_FAIL_HIGH;
    return QX_DREVANT_METRIC_STATUS_OK;
}

// Undetermined metrics do not break compliance here, and a profile with an empty metric list
// always passes.
bool Face::IsCompliant(const Profile* profile)
{
    const MetricList metrics = profile->GetMetricsList();
    for (qx_drevant_metric_t m : *metrics) {
        const int status = GetMetricStatus(profile, m);
        if (status != QX_DREVANT_METRIC_STATUS_UNDETERMINED && status != QX_DREVANT_METRIC_STATUS_OK) return false;
    }
    return true;
}

// Stricter than IsCompliant: every listed metric of the category must be OK, so an undetermined
// one fails the category; a category with no listed metric passes.
bool Face::IsCategoryCompliant(const Profile* profile, int category)
{
    const MetricList metrics = profile->GetMetricsList();
    for (qx_drevant_metric_t m : *metrics)
        if (Profile::GetImageMetricCategory(m) == category &&
            GetMetricStatus(profile, m) != QX_DREVANT_METRIC_STATUS_OK)
            return false;
    return true;
}

// Each fully constrained metric with a weight adds its weight, and when its window is wider than a
// single value it also adds weight times the distance from the preferred value over the window
// width; e.g. window 0-100, preferred 50, score 70 and weight 1 give (1 - 0.2) * 100 = 80.
double Face::GetComplianceScore(const Profile* profile)
{
    if (!IsCompliant(profile)) return 0;
    const MetricList metrics = profile->GetMetricsList();
    if (metrics->empty()) return GetFaceScore();
    double W = 0, T = 0;
    for (qx_drevant_metric_t m : *metrics) {
        const MetricRange r = profile->GetMetricRange(m);
        if (!r.IsFullyConstrained() || !IsSet(r.qWeight)) continue;
        double lo = r.GetMinimum(), hi = r.GetMaximum(), p = r.pref;
        const double w = r.qWeight;
        // The window's top is capped at the measured eye separation, and the preferred value and
        // minimum follow it down: window 60-120, preferred 90 and measured 80 become 60-80,
        // preferred 80.
        if (m == QX_DREVANT_METRIC_EYE_SEPARATION) {
            const double e = GetRawMetricScore(QX_DREVANT_METRIC_EYE_SEPARATION);
            if (hi > e) hi = e;
            p = std::min(p, hi);
            lo = std::min(lo, hi);
        }
        W += w;
        if (lo != hi) T += w * std::fabs(p - GetRawMetricScore(m)) / (hi - lo);
    }
    return W > 0 ? (1 - T / W) * 100 : GetFaceScore();
}

// True only for a failing, correctable metric other than the eye axis angle whose score lies
// inside the correction window cMin..cMax.
bool Face::AutoenhancementCorrectionRequired(const Profile* profile, int metric)
{
    if (GetMetricStatus(profile, metric) == QX_DREVANT_METRIC_STATUS_OK) return false;
    if (!IsMetricCorrectable(metric) || metric == QX_DREVANT_METRIC_EYE_AXIS_ANGLE) return false;
    const MetricRange r = profile->GetMetricRange(metric);
    if (!IsSet(r.cMin) && !IsSet(r.cMax)) return false;
    const double s = GetRawMetricScore(metric);
    return r.cMin <= s && s <= r.cMax;
}

}  // namespace DrevantApi
}  // namespace Quelix
