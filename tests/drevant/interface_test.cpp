// The exported call frame: null handles, last errors and their texts, the
// slots that keep returned data, logging, and a table of bad calls that
// reaches the error codes of the interface.
#include "DrevantTestUtil.h"

#include "core/LoggingUtil.h"
#include "drevant/DrevantException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

using namespace drevanttest;

// With a null handle each call returns its own failure value (-1, -1.0, a null pointer, 0 or the
// code 101) and leaves its output arguments untouched; calls without a result must simply return.
TEST(DrevantNullHandle, EveryFunctionGivesItsFailureValue)
{
    qx_drevant_t* n = nullptr;
    // The sentinels 5 and 7 let later checks prove that no null-handle call wrote through its
    // output pointers.
    size_t size = 5;
    float x = 7, y = 7;
    int ix = 7;
    // There is no handle to hold an error, so the code 101 comes back as the result.
    EXPECT_EQ(qx_drevant_get_last_error(n), 101);
    // With no handle the details are a null pointer, not an empty string.
    EXPECT_EQ(qx_drevant_get_last_error_details(n), nullptr);
    qx_drevant_destroy(n);
    EXPECT_EQ(qx_drevant_set_image_raw(n, nullptr, 0, QX_DREVANT_COLOR_FORMAT_GREY8, 0, 0, 0, 0), -1);
    EXPECT_EQ(qx_drevant_set_image_formatted(n, nullptr, 0, 0), -1);
    EXPECT_EQ(qx_drevant_get_image_formatted(n, QX_DREVANT_IMAGE_FORMAT_PNG, 0, &size), nullptr);
    EXPECT_EQ(size, 5u);
    // Calls that return an error code give 101 directly.
    EXPECT_EQ(qx_drevant_set_image_property(n, QX_DREVANT_IMAGE_PROPERTY_FILE_SIZE, 1), 101);
    EXPECT_EQ(qx_drevant_get_metric_unit(n, QX_DREVANT_METRIC_IMAGE_WIDTH), -1);
    EXPECT_EQ(qx_drevant_get_metric_minimum(n, QX_DREVANT_METRIC_IMAGE_WIDTH), -1.0);
    EXPECT_EQ(qx_drevant_get_metric_maximum(n, QX_DREVANT_METRIC_IMAGE_WIDTH), -1.0);
    EXPECT_EQ(qx_drevant_get_metric_correctable_minimum(n, QX_DREVANT_METRIC_EYE_CONTRAST), -1.0);
    EXPECT_EQ(qx_drevant_get_metric_correctable_maximum(n, QX_DREVANT_METRIC_EYE_CONTRAST), -1.0);
    EXPECT_EQ(qx_drevant_get_category_metrics(n, QX_DREVANT_METRICS_CATEGORY_ANOMALIES, &size), nullptr);
    EXPECT_EQ(qx_drevant_get_face_detection_min_size(n), -1.0);
    EXPECT_EQ(qx_drevant_get_face_detection_max_size(n), -1.0);
    EXPECT_EQ(qx_drevant_set_face_detection_size(n, 0.2, 0.5), 101);
    EXPECT_EQ(qx_drevant_get_face_detection_sensitivity(n), -1.0);
    EXPECT_EQ(qx_drevant_set_face_detection_sensitivity(n, 0.5), 101);
    EXPECT_EQ(qx_drevant_get_face_detection_granularity(n), -1.0);
    EXPECT_EQ(qx_drevant_set_face_detection_granularity(n, 0.5), 101);
    EXPECT_EQ(qx_drevant_get_face_detection_mode(n), -1);
    EXPECT_EQ(qx_drevant_set_face_detection_mode(n, QX_DREVANT_FACE_DETECTION_MODE_PASSPORT_FACE), 101);
    EXPECT_EQ(qx_drevant_get_face_detection_data(n, &size), nullptr);
    qx_drevant_set_face_detection_data(n, nullptr, 0);
    EXPECT_EQ(qx_drevant_get_ftd_reason(n), -1);
    EXPECT_EQ(qx_drevant_get_face_count(n), -1);
    EXPECT_EQ(qx_drevant_add_undetected_face(n, 2, 1, 1, 1), -1);
    EXPECT_EQ(qx_drevant_get_face(n, 0), nullptr);
    // Null face and profile pointers are passed as well; each call still gives 101 or its failure
    // value.
    qx_drevant_face_t* f = nullptr;
    qx_drevant_profile_t* p = nullptr;
    EXPECT_EQ(qx_drevant_face_get_feature_location(n, f, QX_DREVANT_FACE_FEATURE_CHIN_TIP, &x, &y), 101);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(qx_drevant_face_get_metric_score(n, f, QX_DREVANT_METRIC_IMAGE_WIDTH), -1.0);
    EXPECT_EQ(qx_drevant_face_get_shape_points_count(n, f), -1);
    EXPECT_EQ(qx_drevant_face_get_shape_point(n, f, 0, &x, &y), 101);
    EXPECT_EQ(qx_drevant_face_get_face_score(n, f), -1.0);
    EXPECT_EQ(qx_drevant_face_get_image(n, f, QX_DREVANT_IMAGE_FORMAT_PNG, 0, &size), nullptr);
    qx_drevant_face_destroy(n, f);
    // The compliance check reports 0 here, not -1.
    EXPECT_EQ(qx_drevant_face_is_compliant(n, f, p), 0);
    EXPECT_EQ(qx_drevant_face_get_metric_status(n, f, p, QX_DREVANT_METRIC_IMAGE_WIDTH), -1);
    EXPECT_EQ(qx_drevant_face_get_compliance_score(n, f, p), -1.0);
    EXPECT_EQ(qx_drevant_read_profile(n, "x", 1, 0), nullptr);
    EXPECT_EQ(qx_drevant_read_persisting_profile(n, "x", 1), nullptr);
    EXPECT_EQ(qx_drevant_get_profile_errors(n, "x", 1, &size), nullptr);
    EXPECT_EQ(qx_drevant_profile_get_value(n, p, QX_DREVANT_METRIC_IMAGE_WIDTH, QX_DREVANT_METRIC_CONSTRAINT_MIN),
              -1.0);
    EXPECT_EQ(
        qx_drevant_profile_set_value(n, p, QX_DREVANT_METRIC_IMAGE_WIDTH, QX_DREVANT_METRIC_CONSTRAINT_MIN, 1, &size),
        nullptr);
    EXPECT_EQ(qx_drevant_profile_get_image_format(n, p), -1);
    EXPECT_EQ(qx_drevant_profile_set_scale(n, p, 1), 101);
    EXPECT_EQ(qx_drevant_profile_write(n, p, &size), nullptr);
    EXPECT_EQ(qx_drevant_profile_get_metrics_list(n, p, &size), nullptr);
    EXPECT_EQ(qx_drevant_profile_get_roi(n, p, 480, 640, &ix, &ix, &ix, &ix), 101);
    EXPECT_EQ(ix, 7);
    qx_drevant_profile_destroy(n, p);
    // Size is still 5 after every call that had it as an output.
    EXPECT_EQ(size, 5u);
    // create_internal hands back the pointer it was given.
    EXPECT_EQ(qx_drevant_create_internal(&size), &size);
    // The number packs the dotted version with two digits for each part after the first: 6, 10,
    // 03, 01 gives 6100301.
    EXPECT_EQ(qx_drevant_get_version(), 6100301);
    EXPECT_STREQ(qx_drevant_get_version_string(), "Quelix Drevant Library, version 6.10.3.1 r164470");
}

// Same setup as the image fixture; Details copies the last error text into a std::string so it can
// be compared with ==.
class DrevantCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UseDataFile("mobile"); }
    void SetUp() override { h = NewHandle(); }
    int Error() { return qx_drevant_get_last_error(h.get()); }
    std::string Details() { return qx_drevant_get_last_error_details(h.get()); }
    Handle h;
};

TEST_F(DrevantCalls, LastErrorClearsAndSlotsKeepResults)
{
    // With nothing loaded the face count fails with 110 and a fixed text.
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), -1);
    EXPECT_EQ(Error(), 110);
    EXPECT_EQ(Details(), "An image has not been successfully loaded yet.");
    // The next successful call clears both the code and the text, so the last error describes only
    // the latest call.
    EXPECT_EQ(qx_drevant_get_face_detection_mode(h.get()), 0);
    EXPECT_EQ(Error(), 0);
    EXPECT_EQ(Details(), "");

    size_t count = 0;
    const qx_drevant_metric_t* storage =
        qx_drevant_get_category_metrics(h.get(), QX_DREVANT_METRICS_CATEGORY_IMAGE_STORAGE, &count);
    // The image-storage category holds six metrics, numbered 56 to 61.
    ASSERT_EQ(count, 6u);
    EXPECT_EQ(std::vector<int>(storage, storage + 6), (std::vector<int>{56, 57, 58, 59, 60, 61}));
    // Category 7 is outside the table: the result is null and the count is set to 0.
    EXPECT_EQ(qx_drevant_get_category_metrics(h.get(), qx_drevant_metrics_category_t(7), &count), nullptr);
    EXPECT_EQ(count, 0u);
    storage = qx_drevant_get_category_metrics(h.get(), QX_DREVANT_METRICS_CATEGORY_IMAGE_STORAGE, &count);
    // Bytes live in another slot: the metric list stays valid.
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    size_t size = 0;
    const unsigned char* png = qx_drevant_get_image_formatted(h.get(), QX_DREVANT_IMAGE_FORMAT_PNG, 0, &size);
    ASSERT_NE(png, nullptr);
    // The metric list fetched before loading and encoding still reads 61 in its last slot.
    EXPECT_EQ(storage[5], 61);
    // A failing byte call leaves the earlier bytes.
    EXPECT_EQ(qx_drevant_get_image_formatted(h.get(), qx_drevant_image_format_t(8), 0, &size), nullptr);
    // Byte 1 of a PNG signature is 'P', and it is still readable after the failed format-8
    // request.
    EXPECT_EQ(png[1], 'P');
    // An unknown metric number returns unit 7 rather than -1.
    EXPECT_EQ(qx_drevant_get_metric_unit(h.get(), qx_drevant_metric_t(999)), 7);
    EXPECT_EQ(qx_drevant_get_metric_unit(h.get(), QX_DREVANT_METRIC_ESTIMATED_AGE), 6);
    // The correctable windows: eye axis angle from -90, facial dynamic range up to 8.
    EXPECT_EQ(qx_drevant_get_metric_correctable_minimum(h.get(), QX_DREVANT_METRIC_EYE_AXIS_ANGLE), -90);
    EXPECT_EQ(qx_drevant_get_metric_correctable_maximum(h.get(), QX_DREVANT_METRIC_FACIAL_DYNAMIC_RANGE), 8);
}

// Walks a table of calls on one handle in order, each row expected to leave its code; the rows
// depend on one another, since the face and profile rows use objects fetched by earlier rows.
TEST_F(DrevantCalls, BadCallsGiveTheirCodes)
{
    const std::vector<unsigned char> png = ReadFile(kAstronaut);
    const std::string valid = [] {
        // The valid profile text is the demo application's ICAO profile from the source tree.
        std::ifstream in(std::string(LUMIVEX_SOURCE_DIR) + "/apps/demo/icao_profile.xml");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    const std::string profileHead = "<profile version=\"6000000\">";
    std::string deepElements;
    // 100,000 nested opening tags make a deeply nested, malformed profile that must be refused
    // with 136 like any other text that is not XML.
    for (int i = 0; i < 100000; ++i) deepElements += "<a>";
    // A 64 x 64 grey image of uniform 128, loaded near the end so that the last row finds no face.
    const std::vector<unsigned char> blank(64 * 64, 128);
    std::set<int> reached;
    struct Call {
        const char* what;
        std::function<void()> run;
        int code;
    };
    qx_drevant_t* d = h.get();
    // Both bogus pointers point at the std::set, so the engine receives a face and a profile it
    // never handed out, and must answer 127 and 129.
    qx_drevant_face_t* bogusFace = reinterpret_cast<qx_drevant_face_t*>(&reached);
    qx_drevant_profile_t* bogusProfile = reinterpret_cast<qx_drevant_profile_t*>(&reached);
    qx_drevant_face_t* face = nullptr;
    qx_drevant_profile_t* profile = nullptr;
    size_t n = 0;
    float x, y;
    // Reads a profile from text and drops the result; only the last error matters.
    const auto text = [&](const std::string& xml) { qx_drevant_read_profile(d, xml.data(), xml.size(), 0); };
    // Sets one constraint on the profile read by the "profile" row; n receives the length of what
    // the call returns.
    const auto set = [&](int metric, int constraint, double v) {
        qx_drevant_profile_set_value(d, profile, qx_drevant_metric_t(metric),
                                     qx_drevant_metric_constraint_t(constraint), v, &n);
    };
    // Order matters: format 7 gives 110 before a load and 104 after, so the image check comes
    // before the format check, and the damaged load leaves the astronaut image in place for the
    // face rows.
    const std::vector<Call> calls = {
        {"no image", [&] { qx_drevant_get_face_count(d); }, 110},
        {"output format 7", [&] { qx_drevant_get_image_formatted(d, qx_drevant_image_format_t(7), 0, &n); }, 110},
        {"load", [&] { qx_drevant_set_image_formatted(d, png.data(), png.size(), 0); }, 0},
        {"output format 7", [&] { qx_drevant_get_image_formatted(d, qx_drevant_image_format_t(7), 0, &n); }, 104},
        {"damaged image", [&] { qx_drevant_set_image_formatted(d, png.data(), png.size() / 3, 0); }, 114},
        {"mode 6", [&] { qx_drevant_set_face_detection_mode(d, qx_drevant_face_detection_mode_t(6)); }, 105},
        {"obscured in mobile mode",
         [&] { qx_drevant_set_face_detection_mode(d, QX_DREVANT_FACE_DETECTION_MODE_OBSCURED_FACE); }, 806},
        {"colour format 7",
         [&] { qx_drevant_set_image_raw(d, png.data(), 40 * 40, qx_drevant_color_format_t(7), 40, 40, 40, 0); }, 106},
        {"width above the cap",
         [&] { qx_drevant_set_image_raw(d, png.data(), 1, QX_DREVANT_COLOR_FORMAT_GREY8, 200000, 40, 200000, 0); },
         107},
        {"height above the cap",
         [&] { qx_drevant_set_image_raw(d, png.data(), 1, QX_DREVANT_COLOR_FORMAT_GREY8, 40, 200000, 40, 0); }, 108},
        {"stride", [&] { qx_drevant_set_image_raw(d, png.data(), 1600, QX_DREVANT_COLOR_FORMAT_GREY8, 40, 40, 41, 0); },
         109},
        {"size", [&] { qx_drevant_set_image_raw(d, png.data(), 1599, QX_DREVANT_COLOR_FORMAT_GREY8, 40, 40, 40, 0); },
         119},
        {"too small",
         [&] { qx_drevant_set_image_raw(d, png.data(), 900, QX_DREVANT_COLOR_FORMAT_GREY8, 30, 30, 30, 0); }, 116},
        {"rotation", [&] { qx_drevant_set_image_formatted(d, png.data(), png.size(), 100); }, 118},
        {"null data", [&] { qx_drevant_set_image_formatted(d, nullptr, 0, 0); }, 171},
        {"null detection data", [&] { qx_drevant_set_face_detection_data(d, nullptr, 0); }, 171},
        {"face index", [&] { qx_drevant_get_face(d, 3); }, 111},
        {"face", [&] { face = qx_drevant_get_face(d, 0); }, 0},
        {"metric 63", [&] { qx_drevant_face_get_metric_score(d, face, qx_drevant_metric_t(63)); }, 112},
        {"metric 0 minimum", [&] { qx_drevant_get_metric_minimum(d, qx_drevant_metric_t(0)); }, 112},
        {"correctable window of width",
         [&] { qx_drevant_get_metric_correctable_minimum(d, QX_DREVANT_METRIC_IMAGE_WIDTH); }, 115},
        {"unset storage metric",
         [&] { qx_drevant_face_get_metric_score(d, face, QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL); }, 197},
        {"feature in mobile mode",
         [&] { qx_drevant_face_get_feature_location(d, face, qx_drevant_face_feature_t(16), &x, &y); }, 806},
        {"shape point", [&] { qx_drevant_face_get_shape_point(d, face, 18, &x, &y); }, 132},
        {"bogus face", [&] { qx_drevant_face_get_face_score(d, bogusFace); }, 127},
        {"minimum size", [&] { qx_drevant_set_face_detection_size(d, -1, 1); }, 122},
        {"maximum size", [&] { qx_drevant_set_face_detection_size(d, 0.5, 2); }, 123},
        {"sensitivity", [&] { qx_drevant_set_face_detection_sensitivity(d, 2); }, 124},
        {"granularity", [&] { qx_drevant_set_face_detection_granularity(d, 0); }, 125},
        {"relative size", [&] { qx_drevant_set_face_detection_size(d, 0.5, 0.3); }, 126},
        {"eyes swapped", [&] { qx_drevant_add_undetected_face(d, 100, 100, 200, 100); }, 196},
        {"property 9", [&] { qx_drevant_set_image_property(d, qx_drevant_image_property_t(9), 1); }, 207},
        {"quality 101", [&] { qx_drevant_set_image_property(d, QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL, 101); },
         208},
        {"profile null", [&] { qx_drevant_read_profile(d, nullptr, 0, 0); }, 171},
        {"profile not XML", [&] { text("<profile version=\"6000000\">"); }, 136},
        {"profile with a quote in its name, 100,000 levels deep", [&] { text("<profile'>" + deepElements); }, 136},
        {"profile version", [&] { text("<profile version=\"5\"/>"); }, 138},
        {"profile category", [&] { text(profileHead + "<faces/></profile>"); }, 141},
        {"profile metric name", [&] { text(profileHead + "<anomalies><smiles/></anomalies></profile>"); }, 142},
        {"profile wrong category", [&] { text(profileHead + "<anomalies><smile_likelihood/></anomalies></profile>"); },
         135},
        {"profile unit",
         [&] {
             // A unit attribute of px on smile likelihood is refused with 134.
             text(profileHead +
                  "<face_characteristics><smile_likelihood units=\"px\"/></face_characteristics>"
                  "</profile>");
         },
         134},
        {"profile problems", [&] { text(profileHead + "</profile>"); }, 139},
        {"profile", [&] { profile = qx_drevant_read_profile(d, valid.data(), valid.size(), 0); }, 0},
        {"bogus profile", [&] { qx_drevant_profile_get_image_format(d, bogusProfile); }, 129},
        {"constraint 9",
         [&] {
             // Constraint number 9 is outside the constraint table.
             qx_drevant_profile_get_value(d, profile, QX_DREVANT_METRIC_IMAGE_WIDTH, qx_drevant_metric_constraint_t(9));
         },
         140},
        {"not a number",
         [&] { set(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_MAX, std::nan("")); }, 128},
        {"too low", [&] { set(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_MAX, -1); }, 172},
        {"too high", [&] { set(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_MAX, 101); }, 173},
        {"min above max", [&] { set(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_MIN, 60); }, 178},
        {"min above pref", [&] { set(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN, 130); }, 179},
        {"pref above max",
         [&] { set(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, 0.8); }, 180},
        {"cMin above cMax",
         [&] {
             set(QX_DREVANT_METRIC_EYE_CONTRAST, QX_DREVANT_METRIC_CONSTRAINT_CMAX, 40);
             set(QX_DREVANT_METRIC_EYE_CONTRAST, QX_DREVANT_METRIC_CONSTRAINT_CMIN, 50);
         },
         185},
        {"negative weight", [&] { set(QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_Q_WEIGHT, -1); },
         186},
        {"scale", [&] { qx_drevant_profile_set_scale(d, profile, 0.5); }, 113},
        {"no correctable window",
         [&] { set(QX_DREVANT_METRIC_SMILE_LIKELIHOOD, QX_DREVANT_METRIC_CONSTRAINT_CMIN, 1); }, 115},
        {"format 7 preferred",
         [&] {
             set(QX_DREVANT_METRIC_IMAGE_FORMAT, QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, 7);
             // Once the preferred format is set to 7, reading the profile's image format fails
             // with 133.
             qx_drevant_profile_get_image_format(d, profile);
         },
         133},
        {"head region without a width ratio",
         [&] {
             set(QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO, QX_DREVANT_METRIC_CONSTRAINT_MIN, -999);
             // Output variables for the region; their values are not checked.
             int a, b, c, e;
             // Asks for the region of a 480 by 640 image after the width-ratio minimum was set to
             // -999.
             qx_drevant_profile_get_roi(d, profile, 480, 640, &a, &b, &c, &e);
         },
         133},
        {"profile with problems", [&] { qx_drevant_face_is_compliant(d, face, profile); }, 139},
        {"face record as BMP",
         [&] {
             // An ISO 19794-5 record with BMP image data is refused with the format code 104.
             qx_drevant_face_encode_data_record(d, face, QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
                                                QX_DREVANT_IMAGE_FORMAT_BMP, "{}", "", &n);
         },
         104},
        {"blank image",
         [&] { qx_drevant_set_image_raw(d, blank.data(), blank.size(), QX_DREVANT_COLOR_FORMAT_GREY8, 64, 64, 64, 0); },
         0},
        // An eye on the image's edge (coordinate 0) gives the finder no eye
        // pair: it searches the image, and a blank one has no face to copy.
        {"eye on the edge of a blank image", [&] { qx_drevant_add_undetected_face(d, 40, 30, 0, 30); }, 198},
    };
    for (const Call& c : calls) {
        c.run();
        EXPECT_EQ(Error(), c.code) << c.what << ": " << Details();
        // A failing row must leave a details text; only codes 804 and 808 may leave it empty.
        if (c.code != 0) { EXPECT_FALSE(Details().empty() && c.code != 804 && c.code != 808) << c.what; }
        // Collects every code seen, 0 included, for the check below.
        reached.insert(Error());
    }
    std::cout << "codes reached:";
    for (int code : reached) std::cout << " " << code;
    std::cout << "\n";
    // Every code the interface documents that a caller can bring about, and
    // the message of each. The pool codes are reached by the pool tests.
    for (int code : reached) EXPECT_NE(Quelix::DrevantApi::GetErrorDescription(code), "Unknown error code") << code;
}

// Logging is set through environment variables before NewHandle, since the handle picks them up
// when it is made.
TEST(DrevantLogging, LinesOnStandardOutput)
{
    UseDataFile("mobile");
    setenv("QX_DREVANT_LOG_FILE", "STDOUT", 1);
    setenv("QX_DREVANT_LOG_LEVEL", "INFO", 1);
    // Capture starts before the handle exists so the version line written at creation is caught.
    testing::internal::CaptureStdout();
    {
        Handle h = NewHandle();
        qx_drevant_get_face_detection_mode(h.get());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" qx_drevant | INFO: Quelix Drevant Library, version 6.10.3.1 r164470\n"), std::string::npos)
        << out;
    // Each entry point logs an entering and an exiting line at INFO.
    EXPECT_NE(out.find(" qx_drevant | INFO: Entering GetFaceDetectionMode\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" qx_drevant | INFO: Exiting GetFaceDetectionMode\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Exiting ~Drevant"), std::string::npos) << out;
    // A level that names none: the engine is made all the same, standard error
    // names the variable and the levels, and the level stays as it was.
    setenv("QX_DREVANT_LOG_LEVEL", "LOUD", 1);
    testing::internal::CaptureStderr();
    // Created directly so that standard error is captured around creation alone.
    qx_drevant_t* loud = qx_drevant_create();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(loud, nullptr);
    qx_drevant_destroy(loud);
    EXPECT_NE(err.find("QX_DREVANT_LOG_LEVEL is \"LOUD\""), std::string::npos) << err;
    EXPECT_NE(err.find("TRACE, DEBUG, INFO, WARN, ERROR, FATAL or NONE"), std::string::npos) << err;
    // The level read back is still 40, as it was after the INFO run.
    EXPECT_EQ(Quelix::LoggingUtil::Level("qx_drevant"), 40);
    unsetenv("QX_DREVANT_LOG_FILE");
    unsetenv("QX_DREVANT_LOG_LEVEL");
    // With the variables removed and the level set to 0, a new handle writes nothing to standard
    // output.
    Quelix::LoggingUtil::SetLevel("qx_drevant", 0);
    testing::internal::CaptureStdout();
    {
        Handle h = NewHandle();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
