// Quelix::DrevantApi::MetricRange: the constraint a quality profile places on one
// metric. Nine doubles: the allowed interval (fixed when made), the acceptable
// window (min, max) with its preferred value, the correctable window (cMin,
// cMax), the weight in the compliance score and a tolerance that widens the
// acceptable window on each side. -999 (kUnset) means "not set" in every field;
// storing it through a setter clears the field.
//
// Invariants kept by the setters, each tested only against fields that are set:
// allowedMin <= min, max, pref, cMin, cMax <= allowedMax; min <= pref <= max;
// cMin <= cMax; qWeight >= 0; tolerance >= 0; every stored value is finite. A
// failed setter throws DrevantException and changes nothing. Plain value type.
#pragma once

#include "drevant/MetricTable.h"
#include "qx_drevant_types.h"

namespace Quelix {
namespace DrevantApi {

class MetricRange {
public:
    // An empty allowed interval (1 above -1): a metric the profile does not
    // mention; every window setter refuses a value other than -999 on it.
    MetricRange();
    MetricRange(double allowedMin, double allowedMax);
    MetricRange(double allowedMin, double allowedMax, double tolerance);
    // The allowed interval and default tolerance of the metric (112 for a number
    // that is no metric).
    static MetricRange CreateUnconstrainedMetricRange(int metric);

    // 140 for a constraint outside 1 to 8.
    bool IsConstrained(int constraint) const;
    bool IsFullyUnconstrained() const;
    bool IsPartiallyConstrained() const;
    bool IsFullyConstrained() const;
    bool IsHardConstrained() const;

    // Effective bounds: min - tolerance (not below allowedMin), max + tolerance
    // (not above allowedMax); -999 when unset.
    double GetMinimum() const;
    double GetMaximum() const;

    // Codes: 172 below allowedMin, 173 above allowedMax, 178 min above max, 179
    // min above pref, 180 pref above max, 185 cMin above cMax, 186 negative
    // weight, 128 a value that is not a finite number.
    void SetMinimum(double value);
    void SetMaximum(double value);
    void SetPreferred(double value);
    void SetCorrectableMinimum(double value);
    void SetCorrectableMaximum(double value);
    void SetQualityWeight(double value);
    // A negative (-999 included) or non-finite tolerance is ignored.
    void SetTolerance(double value);
    // Clears min, max and pref.
    void SetAllToUnconstrained();

    double allowedMin;
    double allowedMax;
    double min;
    double max;
    double pref;
    double cMin;
    double cMax;
    double qWeight;
    double tolerance;

private:
    void CheckWindowValue(double value) const;
};

inline bool IsSet(double value) { return value != kUnset; }

}  // namespace DrevantApi
}  // namespace Quelix
