// Quelix::DrevantApi::Profile: a quality profile. For each metric it mentions, a
// MetricRange; a compliance scale (at least 1) by which the image width and the
// eye separation are multiplied before they are judged; and the problems found
// while reading or re-validating it (qx_drevant_profile_error_t, in the order
// found).
//
// Profile XML (ParseXML, Write):
//   <?xml version="1.0" encoding="utf-8" ?>
//   <profile version="6000000">
//   <image_geometry>
//   	<eye_separation units="pixels" min="90" pref="120"/>
//   </image_geometry>
//   ...
//   </profile>
// One element per category (any order, may repeat), one element per metric
// under its own category, each metric once; attributes "units", "min", "max",
// "pref", "qWeight" and, for the correctable metrics, "cMin" and "cMax". Numbers
// read as strtod reads them in the "C" locale under every locale; an absent or
// empty value and -999 leave a field unset; a value that is not a finite number
// refuses the text (136). Structural faults refuse the text (171, 136, 138, 141,
// 142, 135, 134); value faults are collected as profile problems and refuse it
// with 139 after validation, leaving the list in the object. The writer emits
// the stored values as the shortest decimal texts that read back to the same
// doubles.
//
// Failures are DrevantException codes; a failed operation changes nothing.
// Lists handed out are new shared lists the caller may keep. No locking: the
// owner (the engine's stores) decides who touches a profile.
#pragma once

#include "core/ByteBuffer.h"
#include "drevant/MetricRange.h"
#include "qx_drevant_types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rapidxml {
template <class Ch> class xml_node;
}

namespace Quelix {
namespace DrevantApi {

typedef std::shared_ptr<std::vector<qx_drevant_profile_error_t>> ProfileErrorList;
typedef std::shared_ptr<std::vector<qx_drevant_metric_t>> MetricList;

class Profile {
public:
    Profile();
    // A copy of the other's ranges, with scale 1 and no errors (129 for null).
    explicit Profile(const Profile* other);

    // The metric's range; the default range (allowed 1 to -1, nothing set) for a
    // metric 1-62 without an entry; 112 for any other number without an entry.
    MetricRange GetMetricRange(int metric) const;
    // PREFERRED pref, MIN and MAX the effective (tolerance-widened) bounds,
    // ALLOWED_MIN/MAX, Q_WEIGHT, CMIN/CMAX (115 for a metric that is not
    // correctable); 140 for another constraint. -999 when unset.
    double GetValue(int metric, int constraint) const;
    // Sets one constraint through the guarded setters (-999 clears), then
    // re-validates and returns the problems. 115, 112, 140, 128 and the setter
    // codes leave the profile as it was.
    ProfileErrorList SetValue(int metric, int constraint, double value);
    // The preferred image format (qx_drevant_image_format_t); 133 without one.
    int GetImageFormat() const;
    MetricList GetMetricsList() const;
    ProfileErrorList GetErrors() const;
    // 113 below 1 or not a number.
    void SetScale(double scale);
    double GetScale() const { return scale_; }
    // Appends the consistency problems to the error list.
    void Validate();

    // Category of a metric 1-62 (qx_drevant_metrics_category_t); 132 otherwise.
    static int GetImageMetricCategory(int metric);

    // Reads a profile text into this empty profile (null bytes 171).
    void ParseXML(const Quelix::ByteVectorPtr& bytes);
    // The profile as XML text, without a terminating zero.
    Quelix::ByteVectorPtr Write() const;

    // Name tables: 141 for a category, 142 for a metric outside the table.
    static int XmlCategoryToEnum(const std::string& name);
    static std::string CategoryToXml(int category);
    static int XmlMetricToEnum(const std::string& name);
    static std::string MetricToXml(int metric);
    static std::string MetricUnitsToXml(int metric);
    // Problem codes of a metric (142 when it has none of the kind asked for).
    static int GetMetricInvalidErrorCode(int metric);
    static int GetMetricOutOfRangeErrorCode(int metric);
    static int GetCorrectableMetricInvalidErrorCode(int metric);
    static int GetCorrectableMetricOutOfRangeErrorCode(int metric);
    static int GetMetricPartiallyConstrainedErrorCode(int metric);

    // The number of elements the reader lets a document nest.
    static const int kMaxXmlDepth = 32;

private:
    void ParseMetric(const rapidxml::xml_node<char>* node, int category);
    static double ParseConstraint(const rapidxml::xml_node<char>* node, const char* name);
    void AddError(int code) { errors_.push_back(static_cast<qx_drevant_profile_error_t>(code)); }

    double scale_ = 1.0;
    std::map<int, MetricRange> ranges_;
    std::vector<qx_drevant_profile_error_t> errors_;
};

}  // namespace DrevantApi
}  // namespace Quelix
