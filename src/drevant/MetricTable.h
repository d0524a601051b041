// The 62 face-quality metrics: names, profile XML names, units, categories, value
// ranges, correctable windows, default tolerances and the profile problems that
// the profile reader reports for each. Number 64 is the unnamed
// brightness-high-enough score (range 0 to 100, correctable, no unit or
// category); 63 is no metric. Read-only tables; any thread.
#pragma once

#include "qx_drevant_types.h"

namespace Quelix {
namespace DrevantApi {

// The value that means "not set" in every constraint field.
constexpr double kUnset = -999.0;
// The unnamed metric 64 (brightness high enough).
constexpr int kBrightnessHighEnoughMetric = 64;

struct MetricInfo {
    int metric;
    const char* name;     // enumerator name without QX_DREVANT_METRIC_
    const char* xmlName;  // element name in profile XML; empty for 64
    int unit;             // qx_drevant_metric_unit_t
    int category;         // qx_drevant_metrics_category_t, -1 for 64
    double minimum;
    double maximum;
    bool hasCorrectableWindow;  // the correctable minimum and maximum exist (13, 14, 15, 22, 23)
    double correctableMinimum;
    double correctableMaximum;
    double tolerance;  // kUnset when none
    int invalidError;  // qx_drevant_profile_error_t, -1 when the metric has none
    int outOfRangeError;
    int correctableInvalidError;
    int correctableOutOfRangeError;
    const char* unitText;  // "units" attribute text, empty when the metric has no unit
};

// The row of a metric 1-62 or 64; null for any other number.
const MetricInfo* FindMetricInfo(int metric);

// Smallest and largest value of a metric; DrevantException 112 for 63 and any
// number outside 1-64.
double GetMetricMinimum(int metric);
double GetMetricMaximum(int metric);
// True for 13, 14, 15, 22, 23 and 64.
bool IsMetricCorrectable(int metric);

}  // namespace DrevantApi
}  // namespace Quelix
