// Metric ranges, quality profiles and their XML form.
#include "DrevantTestUtil.h"
#include "core/test_util.h"

#include "drevant/DrevantException.h"
#include "drevant/MetricRange.h"
#include "drevant/Profile.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>

using namespace Quelix::DrevantApi;

namespace {

// Runs the callable and returns the code of a thrown QuelixException, or 0 when it returns
// normally; exceptions of any other type are not caught here and end the test with a failure.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Quelix::QuelixException& e) {
        return e.code;
    }
    return 0;
}

// Copies the profile's current error list into plain ints, so expectations can be written as int
// vectors whatever element type the list holds.
std::vector<int> Errors(const Profile& p)
{
    const ProfileErrorList list = p.GetErrors();
    return std::vector<int>(list->begin(), list->end());
}

// ParseXML takes a shared byte vector, so the text is copied byte for byte into one; no
// terminating zero is added.
Quelix::ByteVectorPtr Bytes(const std::string& text)
{
    return boost::make_shared<Quelix::ByteVector>(text.begin(), text.end());
}

// Parses a text; the code (0 on success) and the profile's errors.
int Parse(const std::string& text, std::vector<int>* errors = nullptr)
{
    // A fresh profile for each call, so errors collected by earlier parses never mix into the
    // result.
    Profile p;
    const int code = CodeOf([&] { p.ParseXML(Bytes(text)); });
    // The errors are read even when ParseXML threw, which is how callers see the collected list
    // next to code 139.
    if (errors) *errors = Errors(p);
    return code;
}

// The same opening tag that Doc writes, used below to prefix hand-built heads that do not go
// through Doc.
const char* const kProfileOpen = "<profile version=\"6000000\">";

std::string Doc(const std::string& body)
{
    // Wraps a body in the exact header and root that the writer emits, with the body inserted as
    // is and no indentation added.
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<profile version=\"6000000\">\n" + body + "</profile>";
}

// A body that passes validation: the ratios and the image format fully
// constrained, the head height constrained, eye separation and image width.
const std::string kValidBody =
    "<image_geometry>\n"
    "\t<eye_separation units=\"pixels\" min=\"90\" pref=\"120\"/>\n"
    "\t<image_width units=\"pixels\" min=\"200\"/>\n"
    "\t<eye_axis_location_ratio min=\"0.5\" pref=\"0.6\" max=\"0.7\" qWeight=\"1\"/>\n"
    "\t<centerline_location_ratio min=\"0.45\" pref=\"0.5\" max=\"0.55\" qWeight=\"1\"/>\n"
    "\t<image_width_to_head_width_ratio min=\"1.4\" pref=\"1.7\" max=\"2\"/>\n"
    "\t<head_height_to_image_height_ratio min=\"0.5\" max=\"0.9\"/>\n"
    "</image_geometry>\n"
    "<image_storage>\n"
    "\t<image_format min=\"1\" pref=\"14\" max=\"14\"/>\n"
    "</image_storage>\n";

}  // namespace

// A default-built range refuses 0.5 and 2.0 with two different codes, and only -999, the unset
// marker, passes.
TEST(DrevantMetricRange, GuardedSetters)
{
    MetricRange empty;
    EXPECT_EQ(CodeOf([&] { empty.SetMinimum(0.5); }), 172);
    EXPECT_EQ(CodeOf([&] { empty.SetMinimum(2.0); }), 173);
    EXPECT_EQ(CodeOf([&] { empty.SetMinimum(-999); }), 0);

    MetricRange r(0, 1);
    // With preferred at 0.5, a minimum above it is refused with 179 while a minimum equal to it is
    // taken.
    r.SetPreferred(0.5);
    EXPECT_EQ(CodeOf([&] { r.SetMinimum(0.6); }), 179);
    EXPECT_EQ(CodeOf([&] { r.SetMinimum(0.5); }), 0);
    MetricRange p(0, 1);
    p.SetPreferred(0.5);
    // A maximum below the preferred value gives 180; a maximum below the minimum gives 178
    // instead.
    EXPECT_EQ(CodeOf([&] { p.SetMaximum(0.4); }), 180);
    MetricRange m(0, 1);
    m.SetMinimum(0.5);
    EXPECT_EQ(CodeOf([&] { m.SetMaximum(0.4); }), 178);
    // Values equal to the allowed bounds 0 and 1 pass; only values beyond them are refused.
    EXPECT_EQ(CodeOf([&] { m.SetMaximum(1.0); }), 0);  // the allowed bounds themselves are accepted
    EXPECT_EQ(CodeOf([&] { m.SetMinimum(0.0); }), 0);

    MetricRange c(0, 100);
    c.SetCorrectableMaximum(40);
    // The correctable pair keeps its own order: a correctable minimum of 50 above the correctable
    // maximum of 40 gives 185.
    EXPECT_EQ(CodeOf([&] { c.SetCorrectableMinimum(50); }), 185);
    EXPECT_EQ(CodeOf([&] { c.SetQualityWeight(0); }), 0);
    EXPECT_EQ(CodeOf([&] { c.SetQualityWeight(-0.1); }), 186);
    // SetTolerance throws nothing on a negative value; it is ignored and the earlier 0.25 stays.
    c.SetTolerance(0.25);
    c.SetTolerance(-1);
    EXPECT_EQ(c.tolerance, 0.25);
    // Not-a-number and infinities never enter a range.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Each guarded setter refuses NaN and infinity with 128, whichever field it writes.
    EXPECT_EQ(CodeOf([&] { c.SetMinimum(nan); }), 128);
    EXPECT_EQ(CodeOf([&] { c.SetPreferred(inf); }), 128);
    EXPECT_EQ(CodeOf([&] { c.SetQualityWeight(inf); }), 128);
    // Like a negative tolerance, NaN is dropped silently rather than thrown.
    c.SetTolerance(nan);
    EXPECT_EQ(c.tolerance, 0.25);
    // The refused NaN left the minimum unset, so a failing setter stores nothing.
    EXPECT_FALSE(IsSet(c.min));
}

TEST(DrevantMetricRange, EffectiveBoundsAndConstraintKinds)
{
    // The factory fills in the metric's allowed bounds and its tolerance, checked here for the eye
    // axis location ratio.
    MetricRange r = MetricRange::CreateUnconstrainedMetricRange(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO);
    EXPECT_EQ(r.allowedMin, 0);
    EXPECT_EQ(r.allowedMax, 1);
    EXPECT_EQ(r.tolerance, 0.005);
    r.SetMinimum(0.6);
    r.SetMaximum(0.7);
    // The getters widen the stored bounds by the tolerance: 0.6 - 0.005 = 0.595 and 0.7 + 0.005 =
    // 0.705.
    EXPECT_DOUBLE_EQ(r.GetMinimum(), 0.595);
    EXPECT_DOUBLE_EQ(r.GetMaximum(), 0.705);
    r.SetMinimum(0.002);
    // 0.002 - 0.005 = -0.003 falls below the allowed minimum, so the result is clamped to 0.
    EXPECT_EQ(r.GetMinimum(), 0.0);
    // Minimum and maximum are set but preferred is not, so the range is partial, not full.
    EXPECT_TRUE(r.IsPartiallyConstrained());
    EXPECT_FALSE(r.IsFullyConstrained());

    MetricRange hard = MetricRange::CreateUnconstrainedMetricRange(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO);
    hard.SetMinimum(0.5);
    hard.SetPreferred(0.5);
    hard.SetMaximum(0.5);
    // Three equal values still do not count as hard for the factory-built range; the same values
    // on a range from the two-argument constructor below do.
    EXPECT_FALSE(hard.IsHardConstrained());
    MetricRange noTolerance(0, 1);
    noTolerance.SetMinimum(0.5);
    noTolerance.SetPreferred(0.5);
    noTolerance.SetMaximum(0.5);
    EXPECT_TRUE(noTolerance.IsHardConstrained());

    // The constraint kind is range-checked: 0 and 9 both fall outside it and give 140.
    EXPECT_EQ(CodeOf([&] { r.IsConstrained(0); }), 140);
    EXPECT_EQ(CodeOf([&] { r.IsConstrained(9); }), 140);
    r.SetCorrectableMinimum(0.1);
    r.SetQualityWeight(2);
    // Clearing resets only min, preferred and max; the correctable minimum, weight and tolerance
    // survive, as checked below.
    r.SetAllToUnconstrained();
    EXPECT_TRUE(r.IsFullyUnconstrained());
    EXPECT_EQ(r.cMin, 0.1);
    EXPECT_EQ(r.qWeight, 2);
    EXPECT_EQ(r.tolerance, 0.005);
    // Metric 63 is past the last metric and is refused with 112.
    EXPECT_EQ(CodeOf([] { MetricRange::CreateUnconstrainedMetricRange(63); }), 112);
}

TEST(DrevantProfile, ValidateReportsInOrder)
{
    Profile empty;
    empty.Validate();
    // An empty profile reports these seven codes in this fixed order, the same list a parse of an
    // empty document collects.
    EXPECT_EQ(Errors(empty), (std::vector<int>{8, 11, 14, 30, 5, 42, 102}));

    Profile p;
    // SetValue returns the profile's error list after the change, so each call doubles as a
    // validation.
    const auto set = [&p](int m, int c, double v) { return p.SetValue(m, c, v); };
    // Metrics 5, 6, 8, 9 and 61 get a minimum, preferred and maximum each, within their allowed
    // bounds.
    for (int m : {5, 6, 8, 9, 61}) {
        set(m, QX_DREVANT_METRIC_CONSTRAINT_MIN, m == 61 ? 1 : m == 8 ? 1.5 : 0.2);
        set(m, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, m == 61 ? 1 : m == 8 ? 1.6 : 0.3);
        set(m, QX_DREVANT_METRIC_CONSTRAINT_MAX, m == 61 ? 1 : m == 8 ? 1.7 : 0.4);
    }
    set(QX_DREVANT_METRIC_IMAGE_WIDTH, QX_DREVANT_METRIC_CONSTRAINT_MIN, 100);
    // With image width and eye separation also set, the profile validates with no error.
    const ProfileErrorList errors = set(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN, 60);
    EXPECT_TRUE(errors->empty());
    // Dropping the eye separation leaves one geometric constraint.
    EXPECT_EQ(*set(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN, -999),
              (std::vector<qx_drevant_profile_error_t>{QX_DREVANT_PROFILE_ERROR_TOO_FEW_GEOMETRIC_CONSTRAINTS}));
    set(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN, 60);
    // These three preferred values bring error 43, which clearing the height-to-width preferred
    // value removes again.
    for (int m : {1, 2, 7}) set(m, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, m == 7 ? 1.3 : 500);
    EXPECT_EQ(Errors(p), (std::vector<int>{43}));
    set(QX_DREVANT_METRIC_HEIGHT_TO_WIDTH_RATIO, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, -999);
    EXPECT_TRUE(Errors(p).empty());

    // The image format decides which storage constraints are needed.
    const auto format = [&](double f) {
        set(61, QX_DREVANT_METRIC_CONSTRAINT_MIN, -999);
        set(61, QX_DREVANT_METRIC_CONSTRAINT_MAX, -999);
        set(61, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, f);
        set(61, QX_DREVANT_METRIC_CONSTRAINT_MIN, 1);
        // Min and max are unset before the preferred value is written, so the new preference is
        // not checked against the old bounds of 1; min 1 and max 14 are then put back and the last
        // SetValue's list is returned.
        return *set(61, QX_DREVANT_METRIC_CONSTRAINT_MAX, 14);
    };
    // Format 5 needs a file size or a J2K ratio bound; with neither, exactly this error is
    // reported.
    EXPECT_EQ(format(5), (std::vector<qx_drevant_profile_error_t>{
                             QX_DREVANT_PROFILE_ERROR_FILE_SIZE_AND_J2K_COMPRESSION_RATIO_BOTH_UNCONSTRAINED}));
    set(QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO, QX_DREVANT_METRIC_CONSTRAINT_MIN, 10);
    // The J2K ratio alone gives 36, and adding the file size on top gives 37, so format 5 passes
    // only with the file size alone.
    EXPECT_EQ(Errors(p), (std::vector<int>{36}));
    set(QX_DREVANT_METRIC_FILE_SIZE, QX_DREVANT_METRIC_CONSTRAINT_MAX, 20000);
    EXPECT_EQ(Errors(p), (std::vector<int>{37}));
    set(QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO, QX_DREVANT_METRIC_CONSTRAINT_MIN, -999);
    EXPECT_TRUE(Errors(p).empty());  // only the file size
    // Format 6 needs both ROI compression ratios; each missing one gives its own error, foreground
    // first.
    EXPECT_EQ(format(6), (std::vector<qx_drevant_profile_error_t>{
                             QX_DREVANT_PROFILE_ERROR_J2K_ROI_FOREGROUND_COMPRESSION_RATIO_UNCONSTRAINED,
                             QX_DREVANT_PROFILE_ERROR_J2K_ROI_BACKGROUND_COMPRESSION_RATIO_UNCONSTRAINED}));
    // Format 4 asks for a fully constrained JPEG quality level.
    EXPECT_EQ(
        format(4),
        (std::vector<qx_drevant_profile_error_t>{QX_DREVANT_PROFILE_ERROR_JPEG_QUALITY_LEVEL_NOT_FULLY_CONSTRAINED}));
}

TEST(DrevantProfile, ValuesAndFailuresLeaveTheProfileAsItWas)
{
    Profile p;
    const ProfileErrorList errors = p.SetValue(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN, 100);
    // One set value on an empty profile still leaves seven validation errors.
    EXPECT_EQ(errors->size(), 7u);
    const MetricRange r = p.GetMetricRange(QX_DREVANT_METRIC_EYE_SEPARATION);
    EXPECT_EQ(r.allowedMin, 1);
    EXPECT_EQ(r.allowedMax, 10000);
    EXPECT_EQ(r.tolerance, 0.5);
    // GetValue reports the effective bound: the stored 100 less the tolerance 0.5 gives 99.5.
    EXPECT_EQ(p.GetValue(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN), 99.5);
    // An unset constraint reads back as -999.
    EXPECT_EQ(p.GetValue(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED), -999);
    EXPECT_EQ(p.GetValue(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_ALLOWED_MIN), 1.0);
    EXPECT_EQ(p.GetValue(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_ALLOWED_MAX), -1.0);
    // CMIN is refused for this metric with 115, in GetValue here and in SetValue below.
    EXPECT_EQ(CodeOf([&] { p.GetValue(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_CMIN); }), 115);
    EXPECT_EQ(CodeOf([&] { p.GetValue(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, 9); }), 140);
    EXPECT_EQ(CodeOf([&] { p.GetValue(63, QX_DREVANT_METRIC_CONSTRAINT_MIN); }), 112);

    // Each refused SetValue below must leave the error list exactly as it was.
    const std::vector<int> before = Errors(p);
    // Allowed bounds cannot be written through SetValue; the refusal uses 140, the invalid-kind
    // code.
    EXPECT_EQ(CodeOf([&] { p.SetValue(4, QX_DREVANT_METRIC_CONSTRAINT_ALLOWED_MIN, 1); }), 140);
    EXPECT_EQ(CodeOf([&] { p.SetValue(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_CMIN, 1); }),
              115);
    // 20000 is refused with 173, the same code the default range gave for 2.0, and NaN keeps its
    // 128.
    EXPECT_EQ(CodeOf([&] { p.SetValue(4, QX_DREVANT_METRIC_CONSTRAINT_MAX, 20000); }), 173);
    EXPECT_EQ(CodeOf([&] { p.SetValue(4, QX_DREVANT_METRIC_CONSTRAINT_MAX, std::nan("")); }), 128);
    EXPECT_EQ(CodeOf([&] { p.SetValue(63, QX_DREVANT_METRIC_CONSTRAINT_MAX, 1); }), 112);
    EXPECT_EQ(Errors(p), before);
    // Only eye separation is in the list; none of the refused calls added a metric.
    EXPECT_EQ(p.GetMetricsList()->size(), 1u);

    // With no image format set GetImageFormat throws 133.
    EXPECT_EQ(CodeOf([&] { p.GetImageFormat(); }), 133);
    p.SetValue(61, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, 5.7);
    // A preferred value of 5.7 yields format 5: the fraction is cut, not rounded up to 6.
    EXPECT_EQ(p.GetImageFormat(), 5);
    p.SetValue(61, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, 7);
    // SetValue takes 7, yet GetImageFormat refuses it with the same 133.
    EXPECT_EQ(CodeOf([&] { p.GetImageFormat(); }), 133);

    // Scales below 1 and NaN are refused with 113.
    EXPECT_EQ(CodeOf([&] { p.SetScale(0.99); }), 113);
    EXPECT_EQ(CodeOf([&] { p.SetScale(std::nan("")); }), 113);
    p.SetScale(2.0);
    // Copying from a pointer does not carry the scale (2.0 reads back as 1.0) but does carry both
    // metrics set so far.
    EXPECT_EQ(Profile(&p).GetScale(), 1.0);
    EXPECT_EQ(Profile(&p).GetMetricsList()->size(), 2u);
    // A null source profile is refused with 129.
    EXPECT_EQ(CodeOf([] { Profile(static_cast<const Profile*>(nullptr)); }), 129);
}

TEST(DrevantProfileXml, StructuralFaultsRefuseTheText)
{
    struct Case {
        std::string text;
        int code;
    };
    // 136 covers unreadable text, bad numbers, a repeated section and excess depth; 138 a wrong
    // root name or version; 141 unknown top-level content; 135 a metric in the wrong section; 142
    // an unknown element or text inside a section; 134 wrong units.
    const std::vector<Case> cases = {
        {"", 136},
        {"<profile version=\"6000000\">", 136},
        {"<Profile version=\"6000000\"/>", 138},
        {"<profile/>", 138},
        {"<profile version=\"6000000.0\"/>", 138},
        {Doc("<image_geo/>"), 141},
        {Doc("some text\n"), 141},
        {Doc("<![CDATA[x]]>"), 141},
        {Doc("<face_characteristics><eye_separation/></face_characteristics>"), 135},
        {Doc("<image_geometry><eye_sep/></image_geometry>"), 142},
        {Doc("<image_geometry>text</image_geometry>"), 142},
        {Doc("<image_geometry><eye_separation units=\"px\"/></image_geometry>"), 134},
        {Doc("<image_geometry><height_to_width_ratio units=\"%\"/></image_geometry>"), 134},
        {Doc("<image_geometry><eye_separation min=\"abc\"/></image_geometry>"), 136},
        {Doc("<image_geometry><eye_separation min=\"1e999\"/></image_geometry>"), 136},
        {Doc("<image_geometry><eye_separation min=\"nan\"/></image_geometry>"), 136},
        {Doc("<image_geometry><eye_separation min=\"inf\"/></image_geometry>"), 136},
        {Doc("<image_geometry><eye_separation min=\"12abc\"/></image_geometry>"), 136},
        {Doc("<image_geometry><eye_separation min=\"1,5\"/></image_geometry>"), 136},
        {Doc("<image_geometry><eye_separation/></image_geometry><image_geometry><eye_separation/></image_geometry>"),
         136},
        {Doc("<anomalies><focus_likelihood min=\"200\"/></anomalies>"), 142},
        {std::string(64, '<') + "profile", 136},
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.code) << c.text;
    // A null byte vector is refused with 171 before any parsing.
    EXPECT_EQ(CodeOf([] { Profile().ParseXML(Quelix::ByteVectorPtr()); }), 171);

    // Deep nesting is refused before the reader recurses into it.
    std::string deep;
    // 100000 unclosed levels; refusing them with 136 shows the depth limit applies before the
    // reader recurses.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_EQ(Parse(Doc(deep)), 136);
    // Markup that a scan apart from the parser could misread (a quote in an
    // element name, '>' in a processing instruction or a DOCTYPE subset followed
    // by a comment's opening, CDATA, comments) does not carry nesting past the
    // limit: the parser counts the levels itself.
    for (const std::string& head :
         {std::string("<profile'>"), std::string("<profile\"x>"), std::string("<?pi > <!-- ?>") + kProfileOpen,
          std::string("<!DOCTYPE profile [ > <!-- ]>") + kProfileOpen,
          std::string("<!-- <a> -->") + kProfileOpen + "<![CDATA[<a>]]>", std::string(kProfileOpen) + "<a'>"}) {
        // Each head hides or fakes markup in front of the deep run, and the run must still be
        // refused with 136.
        EXPECT_EQ(Parse(head + deep), 136) << head;
    }
    // 32 levels are read (the profile then fails for its unknown metric), 33 are not.
    std::string levels;
    // Builds kMaxXmlDepth - 1 nested anomalies elements; Doc's root adds one, so the total depth
    // is exactly kMaxXmlDepth.
    for (int level = 2; level <= Profile::kMaxXmlDepth; ++level) levels = "<anomalies>" + levels + "</anomalies>";
    // At the limit the text is read and fails only with 142, for the anomalies element nested
    // inside anomalies.
    EXPECT_EQ(Parse(Doc(levels)), 142);
    // One level more than the limit is refused as unreadable.
    EXPECT_EQ(Parse(Doc("<anomalies>" + levels + "</anomalies>")), 136);
    // Comments, an empty "units" and white space around a number are taken.
    EXPECT_EQ(Parse(Doc("<!-- note -->\n" + kValidBody +
                        "<image_geometry><height_to_width_ratio units=\"\" "
                        "min=\" 12 \"/></image_geometry>")),
              0);
}

// A number attribute is one decimal number in the C locale (sign, digits with
// an optional point, an optional exponent), white space around it at most.
// Anything else is refused with 136 as "abc" is, never read by its prefix: a
// decimal comma, hexadecimal, a cut exponent or any text after the number.
TEST(DrevantProfileXml, NumberAttributesAreWholeDecimalNumbers)
{
    // A weight no row expects as a result, marking rows whose read must fail.
    const double kRefused = 12345;
    const struct {
        const char* text;
        double value;  // kRefused: the read fails with 136
    } cases[] = {
        {"1,5", kRefused},
        {"0x10", kRefused},
        {"0x1p3", kRefused},
        {"1e", kRefused},
        {"1e+", kRefused},
        {"12abc", kRefused},
        {"1.2.3", kRefused},
        {"1 2", kRefused},
        {"+ 1", kRefused},
        {"--1", kRefused},
        {"+", kRefused},
        {".", kRefused},
        {"e5", kRefused},
        {" ", kRefused},
        {"infinity", kRefused},
        {"1\xC2\xA0", kRefused},  // a no-break space is no white space of the C locale
        {"1%", kRefused},
        {"&#49;x", kRefused},
        {" 1", 1},
        {"1 ", 1},
        {"\t\n 2\r\n", 2},
        {"+1", 1},
        {"1.5e3", 1500},
        {"1E2", 100},
        {"25e-2", 0.25},
        {"-0", -0.0},
        {".5", 0.5},
        {"5.", 5},
        {"007", 7},
        {"&#49;.5", 1.5},
        {"", kUnset},
        {"-999", kUnset},
        {"-999.0", kUnset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Profile p;
        const int code = CodeOf([&] {
            // The text becomes a quality weight inside an otherwise valid body, so the parse
            // returns 0 unless the number itself fails.
            p.ParseXML(Bytes(Doc(kValidBody + "<face_characteristics><pose_angle_yaw qWeight=\"" + c.text +
                                 "\"/></face_characteristics>")));
        });
        if (c.value == kRefused) {
            EXPECT_EQ(code, 136);
            continue;
        }
        ASSERT_EQ(code, 0);
        // An empty text, -999 and -999.0 all read as kUnset, so the unset marker is matched by
        // value, not by its spelling.
        const double weight = p.GetMetricRange(QX_DREVANT_METRIC_POSE_ANGLE_YAW).qWeight;
        EXPECT_EQ(weight, c.value);
        // == treats -0 and 0 as equal, so the sign bit is compared on its own to prove "-0" keeps
        // its sign.
        EXPECT_EQ(std::signbit(weight), std::signbit(c.value));
    }
}

// Numbers below the smallest normal double are numbers: they read as the C
// library reads them (a subnormal value, or a zero of the sign written), while
// overflow still fails (1e999 in the table above).
TEST(DrevantProfileXml, TinyNumbersAreRead)
{
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"1e-320", 1e-320},
        {"-1e-320", -1e-320},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Profile p;
        ASSERT_EQ(CodeOf([&] {
                      // Each tiny value goes into a minimum, again inside a valid body so only the
                      // number decides the outcome.
                      p.ParseXML(Bytes(Doc(kValidBody + "<face_characteristics><pose_angle_yaw min=\"" + c.text +
                                           "\"/></face_characteristics>")));
                  }),
                  0);
        const double min = p.GetMetricRange(QX_DREVANT_METRIC_POSE_ANGLE_YAW).min;
        EXPECT_EQ(min, c.value);
        // -1e-400 underflows to a zero that must keep its minus sign, which only signbit can tell.
        EXPECT_EQ(std::signbit(min), std::signbit(c.value));
    }
}

TEST(DrevantProfileXml, ValueFaultsAreCollected)
{
    std::vector<int> errors;
    // 139 means the text was read but the values failed validation; the errors are then collected,
    // not thrown one by one.
    EXPECT_EQ(Parse(Doc(""), &errors), 139);
    EXPECT_EQ(errors, (std::vector<int>{8, 11, 14, 30, 5, 42, 102}));

    const std::string inverted =
        "<image_geometry><eye_axis_location_ratio min=\"0.7\" max=\"0.6\" pref=\"0.65\"/>"
        "</image_geometry>";
    EXPECT_EQ(Parse(Doc(inverted), &errors), 139);
    ASSERT_GE(errors.size(), 2u);
    // A minimum above the maximum is reported with 9, at least twice, at the head of the list.
    EXPECT_EQ(errors[0], 9);
    EXPECT_EQ(errors[1], 9);

    EXPECT_EQ(Parse(Doc(kValidBody + "<image_geometry><eye_axis_angle min=\"-100\"/></image_geometry>"), &errors), 139);
    // A minimum of -100 for the eye axis angle puts 124 first in the list.
    EXPECT_EQ(errors.front(), 124);
    EXPECT_EQ(Parse(Doc(kValidBody + "<face_characteristics><brightness_score cMin=\"50\" cMax=\"40\"/>"
                                     "<smile_likelihood cMin=\"50\" cMax=\"40\" qWeight=\"-1\"/>"
                                     "</face_characteristics>"),
                    &errors),
              139);
    // The three faults across two metrics come out as exactly these two codes, in this order.
    EXPECT_EQ(errors, (std::vector<int>{100, 56}));

    Profile p;
    // No CodeOf here: the parse must succeed, with -999 and an empty value both read as unset.
    p.ParseXML(Bytes(Doc(kValidBody + "<face_characteristics><pose_angle_yaw min=\"-999\" max=\"\"/>"
                                      "</face_characteristics>")));
    EXPECT_TRUE(p.GetMetricRange(QX_DREVANT_METRIC_POSE_ANGLE_YAW).IsFullyUnconstrained());
    // The unset yaw bounds do not disturb values read from the rest of the body.
    EXPECT_EQ(p.GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH).min, 200);

    // A width ratio whose effective minimum reaches 0 cannot place a head.
    std::string zero = kValidBody;
    // Swaps the width ratio's minimum 1.4 for 0.005; the matched text min="1.4" is 9 characters
    // long.
    zero.replace(zero.find("min=\"1.4\""), 9, "min=\"0.005\"");
    EXPECT_EQ(Parse(Doc(zero), &errors), 139);
    // Error 6 alone tells the failure comes from that minimum, since the rest of the body is
    // valid.
    EXPECT_EQ(errors, (std::vector<int>{6}));
}

TEST(DrevantProfileXml, WriterFormatAndRoundTrip)
{
    Profile p;
    p.SetValue(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN, 90);
    p.SetValue(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, 120);
    for (int c :
         {QX_DREVANT_METRIC_CONSTRAINT_MIN, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, QX_DREVANT_METRIC_CONSTRAINT_MAX})
        p.SetValue(QX_DREVANT_METRIC_IMAGE_FORMAT, c, 1);
    p.SetValue(QX_DREVANT_METRIC_IMAGE_FORMAT, QX_DREVANT_METRIC_CONSTRAINT_Q_WEIGHT, 2);
    p.SetValue(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_MAX, 30);
    p.SetValue(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_Q_WEIGHT, 1);
    // The writer emits every section in a fixed order, empty ones as an open and close pair,
    // leaves unset constraints out, writes units only for metrics that have them, and writes the
    // weight of 2 but not the weight of 1.
    const Quelix::ByteVectorPtr bytes = p.Write();
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
              "<profile version=\"6000000\">\n"
              "<face_characteristics>\n"
              "\t<smile_likelihood units=\"%\" max=\"30\"/>\n"
              "</face_characteristics>\n"
              "<eye_characteristics>\n</eye_characteristics>\n"
              "<image_characteristics>\n</image_characteristics>\n"
              "<anomalies>\n</anomalies>\n"
              "<image_geometry>\n"
              "\t<eye_separation units=\"pixels\" min=\"90\" pref=\"120\"/>\n"
              "</image_geometry>\n"
              "<demographics>\n</demographics>\n"
              "<image_storage>\n"
              "\t<image_format min=\"1\" pref=\"1\" max=\"1\" qWeight=\"2\"/>\n"
              "</image_storage>\n"
              "</profile>");

    // Values that six digits would round come back exactly, under any locale.
    Profile q;
    q.ParseXML(Bytes(Doc(kValidBody)));
    // These values would change under six significant digits (0.1234567891, 12345678, 0.700005),
    // so they test full precision.
    q.SetValue(QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO, QX_DREVANT_METRIC_CONSTRAINT_MIN, 0.1234567891);
    q.SetValue(QX_DREVANT_METRIC_FILE_SIZE, QX_DREVANT_METRIC_CONSTRAINT_MAX, 12345678);
    q.SetValue(QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO, QX_DREVANT_METRIC_CONSTRAINT_MAX, 5e-06 + 0.7);
    const Quelix::ByteVectorPtr written = q.Write();
    const std::string path = ::testing::TempDir() + "drevant_profile.xml";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(written->data()), written->size());
    // xmllint with --noout exits with 0 only when the written file is well formed.
    EXPECT_EQ(drevanttest::Run(std::string(XMLLINT) + " --noout " + path), 0);
    // Written and read under the C locale and under a comma-decimal one.
    InEachLocale([&](const std::string& locale) {
        // Writing again under each locale must give the same bytes, so no decimal comma slips in.
        const Quelix::ByteVectorPtr again = q.Write();
        EXPECT_EQ(*again, *written) << locale;
        Profile back;
        // The bytes written first are read back under each locale and must give the same metric
        // list and the same value in every field, tolerance included.
        back.ParseXML(written);
        EXPECT_EQ(*back.GetMetricsList(), *q.GetMetricsList());
        const MetricList metrics = q.GetMetricsList();
        for (qx_drevant_metric_t m : *metrics) {
            const MetricRange a = q.GetMetricRange(m), b = back.GetMetricRange(m);
            EXPECT_EQ(a.min, b.min) << m;
            EXPECT_EQ(a.max, b.max) << m;
            EXPECT_EQ(a.pref, b.pref) << m;
            EXPECT_EQ(a.cMin, b.cMin) << m;
            EXPECT_EQ(a.cMax, b.cMax) << m;
            EXPECT_EQ(a.qWeight, b.qWeight) << m;
            EXPECT_EQ(a.tolerance, b.tolerance) << m;
        }
    });
}
