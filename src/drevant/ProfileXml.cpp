// The XML form of Quelix::DrevantApi::Profile: reader, writer and name tables.
#include "drevant/DrevantException.h"
#include "drevant/DrevantStrings.h"
#include "drevant/Profile.h"

#include "core/Exceptions.h"
#include "core/XmlUtil.h"

#include <rapidxml/rapidxml.hpp>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace Quelix {
namespace DrevantApi {

namespace {

// The position of each name is its category number, in the same order as the keys in
// GetImageMetricCategory.
const char* const kCategoryNames[] = {
    "face_characteristics", "eye_characteristics", "image_characteristics", "anomalies",
    "image_geometry",       "demographics",        "image_storage"};

// The lookup is limited to 1-62, so metric 64, which has a table row but no XML name, is refused
// with the invalid-name code.
const MetricInfo& MetricOrThrow(int metric)
{
    const MetricInfo* info = metric >= 1 && metric <= 62 ? FindMetricInfo(metric) : nullptr;
    if (info == nullptr) throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_NAME_INVALID);
    return *info;
}

// The table uses -1 for a metric that has no problem code of the kind asked for.
int CodeOrThrow(int code)
{
    if (code < 0) throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_NAME_INVALID);
    return code;
}

// strtod in the "C" locale, whatever the process locale is.
double ReadCNumber(const char* text, char** end)
{
    // The locale is made once, on the first call, and then reused. If it could not be made, every
    // call throws.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (c == locale_t(0)) throw DrevantException(QX_DREVANT_E_INTERNAL_ERROR, "The C locale is not available.");
    return strtod_l(text, end, c);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the decimal number at the start of [p, end): an optional sign,
// digits with an optional point (at least one digit in all) and an optional
// exponent of e or E, an optional sign and digits; 0 when none starts there.
// What strtod reads beyond this (hexadecimal numbers, "inf", "nan") is no
// number of a profile.
size_t DecimalNumberLength(const char* p, const char* end)
{
    // For "-1.5e3" this counts the sign, the digits 1 and 5 around the point, then e and 3, giving
    // 6. For ".e5" no digit is found, giving 0.
    const char* q = p;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    size_t digits = 0;
    for (; q < end && IsDigit(*q); ++q) ++digits;
    if (q < end && *q == '.')
        for (++q; q < end && IsDigit(*q); ++q) ++digits;
    if (digits == 0) return 0;
    if (q < end && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        if (e < end && (*e == '+' || *e == '-')) ++e;
        // An e without digits makes the whole length 0. It does not stop before the e, so "1e" is
        // refused rather than read as 1.
        if (e == end || !IsDigit(*e)) return 0;
        while (e < end && IsDigit(*e)) ++e;
        q = e;
    }
    return static_cast<size_t>(q - p);
}

std::string NodeName(const rapidxml::xml_node<char>* node)
{
    // Non-element nodes give an empty name, which matches no category name, so the lookups refuse
    // them.
    if (node->type() != rapidxml::node_element) return std::string();
    return std::string(node->name(), node->name_size());
}

// Shortest decimal text that reads back as the same double.
std::string NumberText(double value)
{
    char buffer[64];
    // to_chars without a format gives the shortest text that round-trips. 64 bytes hold any
    // double.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

}  // namespace

int Profile::XmlCategoryToEnum(const std::string& name)
{
    // Names are compared exactly; case matters.
    for (int c = 0; c < 7; ++c)
        if (name == kCategoryNames[c]) return c;
    throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_CATEGORY_INVALID);
}

std::string Profile::CategoryToXml(int category)
{
    if (category < 0 || category > 6) throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_CATEGORY_INVALID);
    return kCategoryNames[category];
}

int Profile::XmlMetricToEnum(const std::string& name)
{
    for (int m = 1; m <= 62; ++m)
        if (name == FindMetricInfo(m)->xmlName) return m;
    throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_NAME_INVALID);
}

std::string Profile::MetricToXml(int metric) { return MetricOrThrow(metric).xmlName; }

std::string Profile::MetricUnitsToXml(int metric)
{
    static const struct {
        const char* key;
        const char* text;
    } kUnits[] = {{METRIC_UNIT_PIXELS, "pixels"}, {METRIC_UNIT_BITS, "bits"},   {METRIC_UNIT_DEGREES, "degrees"},
                  {METRIC_UNIT_PERCENT, "%"},     {METRIC_UNIT_BYTES, "bytes"}, {METRIC_UNIT_YEARS, "years"}};
    // A unit key that matches none of the six entries gives an empty text. The writer then emits
    // no units attribute, and the reader accepts only an absent or empty one.
    const std::string key = GetUnitKey(static_cast<qx_drevant_metric_t>(metric));
    for (const auto& u : kUnits)
        if (key == u.key) return u.text;
    return std::string();
}

int Profile::GetMetricInvalidErrorCode(int metric) { return CodeOrThrow(MetricOrThrow(metric).invalidError); }

int Profile::GetMetricOutOfRangeErrorCode(int metric) { return CodeOrThrow(MetricOrThrow(metric).outOfRangeError); }

int Profile::GetCorrectableMetricInvalidErrorCode(int metric)
{
    return CodeOrThrow(MetricOrThrow(metric).correctableInvalidError);
}

int Profile::GetCorrectableMetricOutOfRangeErrorCode(int metric)
{
    return CodeOrThrow(MetricOrThrow(metric).correctableOutOfRangeError);
}

int Profile::GetMetricPartiallyConstrainedErrorCode(int metric)
{
    // Only three metrics have their own code; every other number falls to the default.
    switch (metric) {
    case QX_DREVANT_METRIC_IMAGE_FORMAT: return QX_DREVANT_PROFILE_ERROR_IMAGE_FORMAT_PARTIALLY_CONSTRAINED;
    case QX_DREVANT_METRIC_CENTERLINE_LOCATION_RATIO:
        return QX_DREVANT_PROFILE_ERROR_CENTERLINE_LOCATION_RATIO_PARTIALLY_CONSTRAINED;
    case QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO:
        return QX_DREVANT_PROFILE_ERROR_EYE_AXIS_LOCATION_RATIO_PARTIALLY_CONSTRAINED;
    default: return QX_DREVANT_PROFILE_ERROR_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO_PARTIALLY_CONSTRAINED;
    }
}

double Profile::ParseConstraint(const rapidxml::xml_node<char>* node, const char* name)
{
    const rapidxml::xml_attribute<char>* a = node->first_attribute(name);
    // A value of only white space is not empty. Trimming leaves nothing, so it is refused below
    // rather than read as unset.
    if (a == nullptr || a->value_size() == 0) return kUnset;
    // The whole value is one decimal number, with white space around it at
    // most: "1,5", "0x10", "12abc" or "1e" are no numbers, not a number's prefix.
    const char* first = a->value();
    const char* last = first + a->value_size();
    while (first < last && IsSpace(*first)) ++first;
    while (last > first && IsSpace(last[-1])) --last;
    const size_t length = DecimalNumberLength(first, last);
    // " 2.5 " trims to "2.5", whose length 3 covers the whole text, so it is read. "0x10" yields
    // length 1 for the leading 0 with "x10" left over, so it is refused.
    if (length != 0 && first + length == last) {
        const std::string text(first, last);
        char* end = nullptr;
        // Overflow reads as an infinity and fails; underflow (also ERANGE) gives
        // a tiny or zero value, which is a number like any other.
        const double value = ReadCNumber(text.c_str(), &end);
        // "1e400" passes the grammar, but reads as an infinity, so it is refused.
        if (end == text.c_str() + text.size() && std::isfinite(value)) return value;
    }
    throw DrevantException(QX_DREVANT_E_PARSING_PROFILE_FILE, std::string("The value of \"") + name + "\" of <" +
                                                                  NodeName(node) + "> is not a finite decimal number.");
}

void Profile::ParseMetric(const rapidxml::xml_node<char>* node, int category)
{
    // An unknown name throws the invalid-name code, and a metric under another category throws the
    // wrong-category code.
    const int metric = XmlMetricToEnum(NodeName(node));
    if (GetImageMetricCategory(metric) != category)
        throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_IN_WRONG_CATEGORY);
    // The units attribute may be absent or empty; otherwise its text must equal the table's text
    // exactly.
    if (const rapidxml::xml_attribute<char>* units = node->first_attribute("units")) {
        const std::string text(units->value(), units->value_size());
        if (!text.empty() && text != MetricUnitsToXml(metric))
            throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_UNIT_INVALID);
    }
    // A metric that appears twice anywhere in the document is refused, even when it sits under a
    // repeated category element.
    if (ranges_.count(metric)) throw DrevantException(QX_DREVANT_E_PARSING_PROFILE_FILE);
    // The attributes are applied in the order of kAttributes, and the setters check each value
    // against those already set. With min="5" max="3", the max setter throws MIN_GREATER_THAN_MAX;
    // that is recorded as the metric's invalid problem, and reading goes on.
    MetricRange range = MetricRange::CreateUnconstrainedMetricRange(metric);

    enum Kind { MIN, MAX, PREF, WEIGHT, CMIN, CMAX };
    static const struct {
        const char* name;
        Kind kind;
    } kAttributes[] = {{"min", MIN}, {"max", MAX}, {"pref", PREF}, {"qWeight", WEIGHT}, {"cMin", CMIN}, {"cMax", CMAX}};
    const bool correctable = IsMetricCorrectable(metric);
    for (const auto& attribute : kAttributes) {
        const bool window = attribute.kind == CMIN || attribute.kind == CMAX;
        // cMin and cMax on a metric that is not correctable are ignored, not refused.
        if (window && !correctable) continue;
        // Ordering conflicts, a negative weight and out-of-range values become collected problems,
        // and the remaining attributes are still read. Any other failure aborts the parse.
        try {
            const double value = ParseConstraint(node, attribute.name);
            switch (attribute.kind) {
            case MIN: range.SetMinimum(value); break;
            case MAX: range.SetMaximum(value); break;
            case PREF: range.SetPreferred(value); break;
            case WEIGHT: range.SetQualityWeight(value); break;
            case CMIN: range.SetCorrectableMinimum(value); break;
            case CMAX: range.SetCorrectableMaximum(value); break;
            }
        } catch (const DrevantException& e) {
            const int code = e.code;
            const bool outOfRange = code == QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_LOW ||
                                    code == QX_DREVANT_E_METRIC_CONSTRAINT_VALUE_TOO_HIGH;
            bool invalid = false;
            switch (attribute.kind) {
            case MIN:
                invalid = code == QX_DREVANT_E_MIN_GREATER_THAN_MAX || code == QX_DREVANT_E_MIN_GREATER_THAN_PREF;
                break;
            case MAX:
                invalid = code == QX_DREVANT_E_MIN_GREATER_THAN_MAX || code == QX_DREVANT_E_PREF_GREATER_THAN_MAX;
                break;
            case PREF:
                invalid = code == QX_DREVANT_E_MIN_GREATER_THAN_PREF || code == QX_DREVANT_E_PREF_GREATER_THAN_MAX;
                break;
            case WEIGHT: invalid = code == QX_DREVANT_E_NEGATIVE_QWEIGHT; break;
            case CMIN:
            case CMAX: invalid = code == QX_DREVANT_E_CMIN_GREATER_THAN_CMAX; break;
            }
            // A qWeight outside its range is a structural fault of the text, not a collected
            // problem.
            if (attribute.kind == WEIGHT && outOfRange) throw DrevantException(QX_DREVANT_E_PARSING_PROFILE_FILE);
            if (invalid)
                AddError(window ? GetCorrectableMetricInvalidErrorCode(metric) : GetMetricInvalidErrorCode(metric));
            else if (outOfRange)
                AddError(window ? GetCorrectableMetricOutOfRangeErrorCode(metric)
                                : GetMetricOutOfRangeErrorCode(metric));
            else if (code == QX_DREVANT_E_PARSING_PROFILE_FILE)
                throw;
            else
                throw DrevantException(QX_DREVANT_E_PARSING_PROFILE_FILE);
        }
    }
    // The range is stored even when some attributes were rejected, so Validate sees what was
    // accepted.
    ranges_[metric] = range;
}

void Profile::ParseXML(const Quelix::ByteVectorPtr& bytes)
{
    if (!bytes) throw DrevantException(QX_DREVANT_E_NULL_POINTER);
    if (bytes->empty()) throw DrevantException(QX_DREVANT_E_PARSING_PROFILE_FILE);
    // rapidxml parses in place and needs a zero-terminated, writable buffer. The copy keeps the
    // caller's bytes untouched. The node names point into this buffer, which is declared before
    // the document and so outlives it.
    std::vector<char> text(bytes->begin(), bytes->end());
    text.push_back('\0');

    // The parser counts the levels as it descends: deep nesting is refused (136)
    // before it costs more than kMaxXmlDepth levels of recursion.
    rapidxml::xml_document<char> document;
    try {
        Quelix::XmlUtil::ParseWithDepthLimit(document, text.data(), kMaxXmlDepth);
    } catch (const rapidxml::parse_error& e) {
        throw DrevantException(
            QX_DREVANT_E_PARSING_PROFILE_FILE,
            std::string(GetErrorDescription(QX_DREVANT_E_PARSING_PROFILE_FILE)) + " (" + e.what() + ")");
    }

    const rapidxml::xml_node<char>* root = nullptr;
    // The first top-level element named "profile" is the root; other top-level nodes, such as the
    // declaration, are skipped.
    for (const rapidxml::xml_node<char>* n = document.first_node(); n; n = n->next_sibling())
        if (NodeName(n) == "profile") {
            root = n;
            break;
        }
    if (root == nullptr) throw DrevantException(QX_DREVANT_E_PROFILE_VERSION_INCOMPATIBLE);
    try {
        // The version attribute must be present and exactly "6000000"; any failure becomes the
        // version-incompatible code.
        Quelix::XmlUtil::RetrieveAttributeValueWithAllowedValues(root, "version", "\"profile version\" not specified.",
                                                                 "Invalid profile version.", {"6000000"});
    } catch (const Quelix::Exception& e) {
        throw DrevantException(QX_DREVANT_E_PROFILE_VERSION_INCOMPATIBLE, e.message);
    }

    // Every child of the root must be a category element; anything else fails in
    // XmlCategoryToEnum.
    for (const rapidxml::xml_node<char>* c = root->first_node(); c; c = c->next_sibling()) {
        const int category = XmlCategoryToEnum(NodeName(c));
        for (const rapidxml::xml_node<char>* m = c->first_node(); m; m = m->next_sibling()) ParseMetric(m, category);
    }
    // Validation adds its problems to those collected while reading. If there are any, the text is
    // refused and the list stays readable through GetErrors.
    Validate();
    if (!errors_.empty()) throw DrevantException(QX_DREVANT_E_INVALID_PROFILE);
}

Quelix::ByteVectorPtr Profile::Write() const
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<profile version=\"6000000\">\n";
    // Categories are written in number order and each element is written even when empty. Within a
    // category, metrics ascend by number because the map is ordered; all ranges are scanned once
    // per category.
    for (int category = 0; category < 7; ++category) {
        const std::string name = CategoryToXml(category);
        out += "<" + name + ">\n";
        for (const auto& entry : ranges_) {
            if (GetImageMetricCategory(entry.first) != category) continue;
            const MetricRange& r = entry.second;
            out += "\t<" + MetricToXml(entry.first);
            const std::string units = MetricUnitsToXml(entry.first);
            if (!units.empty()) out += " units=\"" + units + "\"";
            // Unset fields are left out, so reading the text back leaves them unset.
            const auto attribute = [&out](const char* n, double v) {
                if (IsSet(v)) out += std::string(" ") + n + "=\"" + NumberText(v) + "\"";
            };
            attribute("min", r.min);
            attribute("pref", r.pref);
            attribute("max", r.max);
            attribute("cMin", r.cMin);
            attribute("cMax", r.cMax);
            // qWeight is written only for a fully constrained range, so a weight on any other
            // range does not survive a write and read.
            if (r.IsFullyConstrained()) attribute("qWeight", r.qWeight);
            out += "/>\n";
        }
        out += "</" + name + ">\n";
    }
    out += "</profile>";
    // The text has no terminating zero.
    return boost::make_shared<Quelix::ByteVector>(out.begin(), out.end());
}

}  // namespace DrevantApi
}  // namespace Quelix
