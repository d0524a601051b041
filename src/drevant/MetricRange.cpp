/*
 * Implements MetricRange's checks and effective bounds. The constructors set the allowed interval
 * and tolerance and leave every window field at -999. Each setter lets -999 through unchecked and
 * otherwise validates the value against the allowed interval, then against the partner fields that
 * are set, throwing before it stores. GetMinimum and GetMaximum combine the stored window with the
 * tolerance and the allowed interval. The Is predicates read which fields are set, and
 * IsHardConstrained also compares pref with the effective bounds.
 */
#include "drevant/MetricRange.h"

#include "drevant/DrevantException.h"

#include <algorithm>
#include <cmath>

namespace Quelix {
namespace DrevantApi {

MetricRange::MetricRange() : MetricRange(1.0, -1.0) {}

// An unset tolerance counts as zero in the effective bounds.
MetricRange::MetricRange(double allowedMin, double allowedMax) : MetricRange(allowedMin, allowedMax, kUnset) {}

MetricRange::MetricRange(double allowedMin, double allowedMax, double tolerance)
    : allowedMin(allowedMin),
      allowedMax(allowedMax),
      min(kUnset),
      max(kUnset),
      pref(kUnset),
      cMin(kUnset),
      cMax(kUnset),
      qWeight(kUnset),
      tolerance(tolerance)
{}

MetricRange MetricRange::CreateUnconstrainedMetricRange(int metric)
{
    const MetricInfo* info = FindMetricInfo(metric);
    // A metric number unknown to the table is refused rather than given an empty range.
    if (info == nullptr) throw DrevantException(QX_DREVANT_E_INVALID_METRIC);
    return MetricRange(info->minimum, info->maximum, info->tolerance);
}

bool MetricRange::IsConstrained(int constraint) const
{
    switch (constraint) {
    case QX_DREVANT_METRIC_CONSTRAINT_PREFERRED: return IsSet(pref);
    case QX_DREVANT_METRIC_CONSTRAINT_MIN: return IsSet(min);
    case QX_DREVANT_METRIC_CONSTRAINT_MAX: return IsSet(max);
    case QX_DREVANT_METRIC_CONSTRAINT_ALLOWED_MIN: return IsSet(allowedMin);
    case QX_DREVANT_METRIC_CONSTRAINT_ALLOWED_MAX: return IsSet(allowedMax);
    case QX_DREVANT_METRIC_CONSTRAINT_Q_WEIGHT: return IsSet(qWeight);
    case QX_DREVANT_METRIC_CONSTRAINT_CMIN: return IsSet(cMin);
    case QX_DREVANT_METRIC_CONSTRAINT_CMAX: return IsSet(cMax);
    default: throw DrevantException(QX_DREVANT_E_INVALID_METRIC_CONSTRAINT);
    }
}

bool MetricRange::IsFullyUnconstrained() const { return !IsSet(min) && !IsSet(max) && !IsSet(pref); }

bool MetricRange::IsPartiallyConstrained() const { return !IsFullyUnconstrained(); }

bool MetricRange::IsFullyConstrained() const { return IsSet(min) && IsSet(max) && IsSet(pref); }

// True only when pref equals both effective bounds. For example, min = pref = max = 5 holds with
// tolerance 0 but not with tolerance 1 (bounds 4 and 6), unless allowedMin and allowedMax are both
// 5.
bool MetricRange::IsHardConstrained() const
{
    if (!IsSet(min) || !IsSet(max)) return false;
    const double lo = GetMinimum();
    return lo == pref && pref == GetMaximum();
}

static double ToleranceOf(double tolerance) { return IsSet(tolerance) ? tolerance : 0.0; }

double MetricRange::GetMinimum() const
{
    if (!IsSet(min)) return kUnset;
    // For example, min 10, tolerance 2 and allowedMin 9 give max(8, 9) = 9.
    return std::max(min - ToleranceOf(tolerance), allowedMin);
}

double MetricRange::GetMaximum() const
{
    if (!IsSet(max)) return kUnset;
    return std::min(max + ToleranceOf(tolerance), allowedMax);
}

void MetricRange::CheckWindowValue(double value) const
{
    // Finiteness is tested first because every comparison with NaN is false, so NaN would
    // otherwise pass both range tests.
    if (!std::isfinite(value)) throw DrevantException(QX_DREVANT_E_INVALID_METRIC_VALUE);
    if (value < allowedMin) throw DrevantException(QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_LOW);
    if (value > allowedMax) throw DrevantException(QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_HIGH);
}

void MetricRange::SetMinimum(double value)
{
    // The checks use the raw stored min, pref and max, not the tolerance-widened bounds.
    if (IsSet(value)) {
        CheckWindowValue(value);
        if (IsSet(pref) && pref < value) throw DrevantException(QX_DREVANT_E_MIN_GREATER_THAN_PREF);
        if (IsSet(max) && max < value) throw DrevantException(QX_DREVANT_E_MIN_GREATER_THAN_MAX);
    }
    min = value;
}

void MetricRange::SetMaximum(double value)
{
    if (IsSet(value)) {
        CheckWindowValue(value);
        if (IsSet(pref) && pref > value) throw DrevantException(QX_DREVANT_E_PREF_GREATER_THAN_MAX);
        if (IsSet(min) && min > value) throw DrevantException(QX_DREVANT_E_MIN_GREATER_THAN_MAX);
    }
    max = value;
}

void MetricRange::SetPreferred(double value)
{
    if (IsSet(value)) {
        CheckWindowValue(value);
        if (IsSet(min) && min > value) throw DrevantException(QX_DREVANT_E_MIN_GREATER_THAN_PREF);
        if (IsSet(max) && max < value) throw DrevantException(QX_DREVANT_E_PREF_GREATER_THAN_MAX);
    }
    pref = value;
}

void MetricRange::SetCorrectableMinimum(double value)
{
    if (IsSet(value)) {
        CheckWindowValue(value);
        if (IsSet(cMax) && cMax < value) throw DrevantException(QX_DREVANT_E_CMIN_GREATER_THAN_CMAX);
    }
    cMin = value;
}

void MetricRange::SetCorrectableMaximum(double value)
{
    if (IsSet(value)) {
        CheckWindowValue(value);
        if (IsSet(cMin) && cMin > value) throw DrevantException(QX_DREVANT_E_CMIN_GREATER_THAN_CMAX);
    }
    cMax = value;
}

void MetricRange::SetQualityWeight(double value)
{
    if (IsSet(value)) {
        // The weight has no allowed-interval check, only finiteness and sign.
        if (!std::isfinite(value)) throw DrevantException(QX_DREVANT_E_INVALID_METRIC_VALUE);
        if (value < 0) throw DrevantException(QX_DREVANT_E_NEGATIVE_QWEIGHT);
    }
    qWeight = value;
}

void MetricRange::SetTolerance(double value)
{
    // Unlike the other setters, a bad tolerance is dropped silently, and -999 cannot clear a
    // tolerance once set.
    if (!std::isfinite(value) || value < 0) return;
    tolerance = value;
}

void MetricRange::SetAllToUnconstrained()
{
    // cMin, cMax, qWeight and tolerance are kept.
    min = kUnset;
    max = kUnset;
    pref = kUnset;
}

}  // namespace DrevantApi
}  // namespace Quelix
