/*
 * Keeps a quality profile's metric ranges in a map keyed by metric number and checks the ranges
 * against one another. A metric 1-62 without an entry reads as a default range. SetValue builds
 * the changed range through MetricRange's guarded setters and validates a trial copy of the
 * profile. Only then does it swap the trial's ranges and error list in. Validate only appends to
 * errors_, so its caller must clear the list first or start from an empty profile.
 */
#include "drevant/Profile.h"

#include "drevant/DrevantException.h"
#include "drevant/DrevantStrings.h"

#include <cmath>
#include <cstring>

namespace Quelix {
namespace DrevantApi {

Profile::Profile() = default;

// Only the ranges are copied; the scale and the error list keep their defaults.
Profile::Profile(const Profile* other)
{
    if (other == nullptr) throw DrevantException(QX_DREVANT_E_INVALID_PROFILE_HANDLE);
    ranges_ = other->ranges_;
}

MetricRange Profile::GetMetricRange(int metric) const
{
    const auto it = ranges_.find(metric);
    if (it != ranges_.end()) return it->second;
    // Metric 64 without an entry is refused here, even though it is a known metric.
    if (metric >= 1 && metric <= 62) return MetricRange();
    throw DrevantException(QX_DREVANT_E_INVALID_METRIC);
}

double Profile::GetValue(int metric, int constraint) const
{
    const MetricRange r = GetMetricRange(metric);
    switch (constraint) {
    case QX_DREVANT_METRIC_CONSTRAINT_PREFERRED: return r.pref;
    case QX_DREVANT_METRIC_CONSTRAINT_MIN: return r.GetMinimum();
    case QX_DREVANT_METRIC_CONSTRAINT_MAX: return r.GetMaximum();
    case QX_DREVANT_METRIC_CONSTRAINT_ALLOWED_MIN: return r.allowedMin;
    case QX_DREVANT_METRIC_CONSTRAINT_ALLOWED_MAX: return r.allowedMax;
    case QX_DREVANT_METRIC_CONSTRAINT_Q_WEIGHT: return r.qWeight;
    case QX_DREVANT_METRIC_CONSTRAINT_CMIN:
    case QX_DREVANT_METRIC_CONSTRAINT_CMAX:
        // GetMetricRange has already run, so an unknown metric reports 112 before a
        // non-correctable one reports 115.
        if (!IsMetricCorrectable(metric)) throw DrevantException(QX_DREVANT_E_NO_CORRECTABLE_VALUE);
        return constraint == QX_DREVANT_METRIC_CONSTRAINT_CMIN ? r.cMin : r.cMax;
    default: throw DrevantException(QX_DREVANT_E_INVALID_METRIC_CONSTRAINT);
    }
}

ProfileErrorList Profile::SetValue(int metric, int constraint, double value)
{
    // This check comes before any lookup, so a number that is not correctable fails with 115 even
    // if it is no metric at all.
    if ((constraint == QX_DREVANT_METRIC_CONSTRAINT_CMIN || constraint == QX_DREVANT_METRIC_CONSTRAINT_CMAX) &&
        !IsMetricCorrectable(metric))
        throw DrevantException(QX_DREVANT_E_NO_CORRECTABLE_VALUE);
    const auto it = ranges_.find(metric);
    // A metric without an entry starts from the unconstrained range of its own metric, not from
    // the bare default range that GetMetricRange returns. ALLOWED_MIN and ALLOWED_MAX are not in
    // the switch, so they fall to 140.
    MetricRange r = it != ranges_.end() ? it->second : MetricRange::CreateUnconstrainedMetricRange(metric);
    switch (constraint) {
    case QX_DREVANT_METRIC_CONSTRAINT_PREFERRED: r.SetPreferred(value); break;
    case QX_DREVANT_METRIC_CONSTRAINT_MIN: r.SetMinimum(value); break;
    case QX_DREVANT_METRIC_CONSTRAINT_MAX: r.SetMaximum(value); break;
    case QX_DREVANT_METRIC_CONSTRAINT_Q_WEIGHT: r.SetQualityWeight(value); break;
    case QX_DREVANT_METRIC_CONSTRAINT_CMIN: r.SetCorrectableMinimum(value); break;
    case QX_DREVANT_METRIC_CONSTRAINT_CMAX: r.SetCorrectableMaximum(value); break;
    default: throw DrevantException(QX_DREVANT_E_INVALID_METRIC_CONSTRAINT);
    }
    // Everything that can fail (allocation included) happens before the profile changes.
    auto errors = std::make_shared<std::vector<qx_drevant_profile_error_t>>();
    // The implicit copy constructor copies the scale, the ranges and the errors. The errors are
    // cleared so that Validate reports only the problems of the changed profile.
    Profile trial(*this);
    trial.ranges_[metric] = r;
    trial.errors_.clear();
    trial.Validate();
    *errors = trial.errors_;
    // The swaps cannot throw, so the profile changes only after every step that can fail has
    // succeeded.
    ranges_.swap(trial.ranges_);
    errors_.swap(trial.errors_);
    return errors;
}

int Profile::GetImageFormat() const
{
    const double pref = GetMetricRange(QX_DREVANT_METRIC_IMAGE_FORMAT).pref;
    // The double is checked for range before the cast, because casting a double outside int's
    // range is undefined. An unset -999 passes this check but fails the format set below. A pref
    // of 12.7 truncates to 12 and is accepted.
    if (std::isfinite(pref) && pref > -2147483648.0 && pref < 2147483648.0) {
        const int f = static_cast<int>(pref);
        if ((f >= 1 && f <= 6) || (f >= 11 && f <= 14)) return f;
    }
    throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_INVALID);
}

MetricList Profile::GetMetricsList() const
{
    auto list = std::make_shared<std::vector<qx_drevant_metric_t>>();
    list->reserve(ranges_.size());
    // The map is ordered, so the list ascends by metric number.
    for (const auto& entry : ranges_) list->push_back(static_cast<qx_drevant_metric_t>(entry.first));
    return list;
}

ProfileErrorList Profile::GetErrors() const
{
    return std::make_shared<std::vector<qx_drevant_profile_error_t>>(errors_);
}

void Profile::SetScale(double scale)
{
    // The comparison is negated so that NaN fails as well.
    if (!(scale >= 1.0) || !std::isfinite(scale)) throw DrevantException(QX_DREVANT_E_INVALID_COMPLIANCE_SCALE);
    scale_ = scale;
}

int Profile::GetImageMetricCategory(int metric)
{
    // The position of each key is the category number 0-6; the keys are in the same order as the
    // XML category names.
    static const char* const kCategoryKeys[] = {
        METRICS_CATEGORY_FACE_CHARACTERISTICS,  METRICS_CATEGORY_EYE_CHARACTERISTICS,
        METRICS_CATEGORY_IMAGE_CHARACTERISTICS, METRICS_CATEGORY_ANOMALIES,
        METRICS_CATEGORY_IMAGE_GEOMETRY,        METRICS_CATEGORY_DEMOGRAPHICS,
        METRICS_CATEGORY_IMAGE_STORAGE};
    const std::string key = GetCategoryKey(static_cast<qx_drevant_metric_t>(metric));
    for (int c = 0; c < 7; ++c)
        if (key == kCategoryKeys[c]) return c;
    throw DrevantException(QX_DREVANT_E_INVALID_INDEX);
}

void Profile::Validate()
{
    // A metric without an entry is judged as the default MetricRange, just as GetMetricRange
    // treats one.
    const auto range = [this](int metric) {
        const auto it = ranges_.find(metric);
        return it != ranges_.end() ? it->second : MetricRange();
    };
    const auto full = [&](int m) { return range(m).IsFullyConstrained(); };
    const auto none = [&](int m) { return range(m).IsFullyUnconstrained(); };
    const auto part = [&](int m) { return range(m).IsPartiallyConstrained(); };

    // These four metrics must be fully constrained. Their "partially constrained" problems are
    // reported also when nothing at all is set.
    if (!full(QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO))
        AddError(QX_DREVANT_PROFILE_ERROR_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO_PARTIALLY_CONSTRAINED);
    if (!full(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO))
        AddError(QX_DREVANT_PROFILE_ERROR_EYE_AXIS_LOCATION_RATIO_PARTIALLY_CONSTRAINED);
    if (!full(QX_DREVANT_METRIC_CENTERLINE_LOCATION_RATIO))
        AddError(QX_DREVANT_PROFILE_ERROR_CENTERLINE_LOCATION_RATIO_PARTIALLY_CONSTRAINED);
    if (!full(QX_DREVANT_METRIC_IMAGE_FORMAT)) AddError(QX_DREVANT_PROFILE_ERROR_IMAGE_FORMAT_PARTIALLY_CONSTRAINED);
    // These two metrics may be fully constrained or left wholly unset, but nothing in between.
    if (!full(QX_DREVANT_METRIC_EYE_AXIS_ANGLE) && !none(QX_DREVANT_METRIC_EYE_AXIS_ANGLE))
        AddError(QX_DREVANT_PROFILE_ERROR_EYE_AXIS_ANGLE_PARTIALLY_CONSTRAINED);
    if (!full(QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE) && !none(QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE))
        AddError(QX_DREVANT_PROFILE_ERROR_BACKGROUND_PAD_TYPE_PARTIALLY_CONSTRAINED);
    if (none(QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO))
        AddError(QX_DREVANT_PROFILE_ERROR_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO_UNCONSTRAINED);

    // The stored double is compared with the format values. An unset -999 matches none of them, so
    // no format checks run.
    const double format = range(QX_DREVANT_METRIC_IMAGE_FORMAT).pref;
    if (format == QX_DREVANT_IMAGE_FORMAT_J2K) {
        const int s = QX_DREVANT_METRIC_FILE_SIZE, r = QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO;
        // For J2K the file size and the compression ratio must not both be constrained, and must
        // not both be unset. When the ratio is used alone, it must be fully constrained.
        if (part(s) && part(r)) AddError(QX_DREVANT_PROFILE_ERROR_FILE_SIZE_AND_J2K_COMPRESSION_RATIO_BOTH_CONSTRAINED);
        if (none(s) && none(r))
            AddError(QX_DREVANT_PROFILE_ERROR_FILE_SIZE_AND_J2K_COMPRESSION_RATIO_BOTH_UNCONSTRAINED);
        if (none(s) && !none(r) && !full(r))
            AddError(QX_DREVANT_PROFILE_ERROR_J2K_COMPRESSION_RATIO_PARTIALLY_CONSTRAINED);
    } else if (format == QX_DREVANT_IMAGE_FORMAT_J2K_ROI) {
        const int fg = QX_DREVANT_METRIC_J2K_ROI_FOREGROUND_COMPRESSION_RATIO;
        const int bg = QX_DREVANT_METRIC_J2K_ROI_BACKGROUND_COMPRESSION_RATIO;
        if (none(QX_DREVANT_METRIC_FILE_SIZE)) AddError(QX_DREVANT_PROFILE_ERROR_FILE_SIZE_UNCONSTRAINED);
        if (none(fg)) AddError(QX_DREVANT_PROFILE_ERROR_J2K_ROI_FOREGROUND_COMPRESSION_RATIO_UNCONSTRAINED);
        if (!none(fg) && !full(fg))
            AddError(QX_DREVANT_PROFILE_ERROR_J2K_ROI_FOREGROUND_COMPRESSION_RATIO_PARTIALLY_CONSTRAINED);
        if (none(bg)) AddError(QX_DREVANT_PROFILE_ERROR_J2K_ROI_BACKGROUND_COMPRESSION_RATIO_UNCONSTRAINED);
        if (!none(bg) && !full(bg))
            AddError(QX_DREVANT_PROFILE_ERROR_J2K_ROI_BACKGROUND_COMPRESSION_RATIO_PARTIALLY_CONSTRAINED);
    } else if (format == QX_DREVANT_IMAGE_FORMAT_JPEG) {
        if (none(QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL))
            AddError(QX_DREVANT_PROFILE_ERROR_JPEG_QUALITY_LEVEL_NOT_FULLY_CONSTRAINED);
    }

    // One of ratio, width or height must be constrained, but not all three. At least two of eye
    // separation, width, height and ratio must be constrained. With only width and height
    // partially constrained, the count is 2 and none of these errors is raised.
    const int ratio = QX_DREVANT_METRIC_HEIGHT_TO_WIDTH_RATIO, width = QX_DREVANT_METRIC_IMAGE_WIDTH,
              height = QX_DREVANT_METRIC_IMAGE_HEIGHT;
    if (none(ratio) && none(width) && none(height)) AddError(QX_DREVANT_PROFILE_ERROR_GEOMETRY_UNDER_CONSTRAINED);
    if (part(ratio) && part(width) && part(height)) AddError(QX_DREVANT_PROFILE_ERROR_GEOMETRY_OVER_CONSTRAINED);
    const int constrained =
        int(part(QX_DREVANT_METRIC_EYE_SEPARATION)) + int(part(width)) + int(part(height)) + int(part(ratio));
    if (constrained <= 1) AddError(QX_DREVANT_PROFILE_ERROR_TOO_FEW_GEOMETRIC_CONSTRAINTS);

    // The head region divides the image width by the width ratio's effective
    // minimum: a minimum that reaches 0 cannot place a head.
    const MetricRange w = range(QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO);
    if (IsSet(w.min) && !(w.GetMinimum() > 0.0))
        AddError(QX_DREVANT_PROFILE_ERROR_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO_INVALID);
}

}  // namespace DrevantApi
}  // namespace Quelix
