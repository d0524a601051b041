// The engine's outputs beside construction: automatic enhancement of dark and
// flat faces, face records read back by the engine, by an independent Python
// reader of the record layouts and by djpeg, and the failure codes of bad calls.
#include "DrevantTestUtil.h"
#include "SmallStack.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

using namespace drevanttest;

namespace {

// Reads the whole demo profile from the source tree into one string through stream iterators. A
// file that cannot be opened yields an empty string rather than an error.
std::string IcaoProfile()
{
    std::ifstream in(std::string(LUMIVEX_SOURCE_DIR) + "/apps/demo/icao_profile.xml");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ICAO-style profile with its face-characteristics block replaced.
std::string ProfileWithFace(const std::string& faceBlock)
{
    // Keeps everything before the opening tag and everything from the closing tag onward, so the
    // old block's content is dropped and faceBlock goes in its place. For example,
    // "<x><face_characteristics>OLD</face_characteristics></x>" becomes
    // "<x><face_characteristics>NEW</face_characteristics></x>". Both tags must be present in the
    // profile.
    std::string xml = IcaoProfile();
    const size_t a = xml.find("<face_characteristics>"), b = xml.find("</face_characteristics>");
    return xml.substr(0, a) + "<face_characteristics>" + faceBlock + xml.substr(b);
}

// Copies an engine-returned buffer into a vector the test owns, so the bytes can be compared and
// written out while further calls are made on the handle. A null pointer gives an empty vector
// whatever n says.
std::vector<unsigned char> Bytes(const unsigned char* p, size_t n)
{
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

// In the test's own temporary folder: ctest runs the suite's tests side by side.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "drevant_outputs_" + name; }

// Binary mode writes the bytes unchanged, which the Python oracle, djpeg and OpenJPEG's tools need
// when they read these files back. Any existing file at the path is replaced.
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads back what the external tools wrote (oracle JSON, opj_dump text) as one string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parse's success flag is not looked at, so text that does not parse shows up only in the
// member checks that follow.
Json::Value ParseJson(const std::string& text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// cv::PSNR compares all channels with a peak of 255. Both images must have the same size and type,
// which is why the callers assert the sizes first.
double Psnr(const cv::Mat& a, const cv::Mat& b) { return cv::PSNR(a, b); }

// The astronaut scaled so that its eyes are about 130 pixels apart (the
// profile asks for at least 90).
cv::Mat LargeAstronaut()
{
    // The measured eye distance sets the scale. If DlibEyeDistance gives 65 pixels, f is 2 and the
    // photo doubles in both directions. The empty cv::Size tells resize to use f for both axes.
    const cv::Mat rgb = PhotoRgb(kAstronaut);
    const double f = 130 / DlibEyeDistance(rgb);
    cv::Mat big;
    cv::resize(rgb, big, cv::Size(), f, f, cv::INTER_CUBIC);
    return big;
}

// Fixture: the model data is chosen once for the suite, and each test gets its own engine handle.
class DrevantOutputs : public testing::Test {
protected:
    // Runs once before any test of the suite, so every handle made in SetUp sees the same data
    // file.
    static void SetUpTestSuite() { UseDataFile(ModelFile()); }

    void SetUp() override
    {
        // A fresh handle per test keeps the loaded image, the faces and the last error of one test
        // away from the next.
        h_ = NewHandle();
        ASSERT_TRUE(h_);
    }

    // Loads the image into the handle, replacing its current one, and returns the first face
    // found. It returns null when loading reports no success or no face is found, and callers
    // assert on that.
    qx_drevant_face_t* FaceOf(const cv::Mat& rgb)
    {
        if (LoadRgb(h_.get(), rgb) <= 0 || qx_drevant_get_face_count(h_.get()) < 1) return nullptr;
        return qx_drevant_get_face(h_.get(), 0);
    }

    // The profile is parsed from memory with an explicit length, so the XML needs no terminating
    // zero.
    qx_drevant_profile_t* Profile(const std::string& xml)
    {
        return qx_drevant_read_profile(h_.get(), xml.data(), xml.size(), 0);
    }

    // Takes the metric as a plain int so that case tables can hold it, and casts it to the
    // engine's enum.
    double Score(qx_drevant_face_t* face, int metric)
    {
        return qx_drevant_face_get_metric_score(h_.get(), face, qx_drevant_metric_t(metric));
    }

    // PNG is lossless, so equal PNG bytes before and after a call show that the face's pixels did
    // not change, and decoding the PNG gives an exact reference image.
    std::vector<unsigned char> Png(qx_drevant_face_t* face)
    {
        size_t n = 0;
        const unsigned char* p = qx_drevant_face_get_image(h_.get(), face, QX_DREVANT_IMAGE_FORMAT_PNG, 0, &n);
        return Bytes(p, n);
    }

    // The astronaut's face constructed against the ICAO-style profile.
    qx_drevant_face_t* Constructed()
    {
        // Returns null if no face is found. Otherwise it returns whatever construction gives,
        // which may be null with the handle's last error set.
        qx_drevant_face_t* face = FaceOf(LargeAstronaut());
        if (!face) return nullptr;
        qx_drevant_profile_t* profile = Profile(IcaoProfile());
        return qx_drevant_face_construct_image(h_.get(), face, profile);
    }

    Handle h_;
};

}  // namespace

TEST_F(DrevantOutputs, EnhancementTowardsTheProfile)
{
    const cv::Mat rgb = PhotoRgb(kAstronaut);
    // A dark and a flat version of the face.
    cv::Mat dark, flat;
    // Every channel is scaled by 0.3 with saturation, so a pixel of 200 becomes 60: brightness
    // falls while the structure stays.
    rgb.convertTo(dark, -1, 0.3, 0);
    // 0.2*v + 90 maps 0..255 onto 90..141, for example 0 to 90 and 255 to 141. The face keeps its
    // brightness but loses most of its tonal range.
    rgb.convertTo(flat, -1, 0.2, 90);
    // The windows the enhancement must reach: 6 to 8 bits of dynamic range and 30 to 70 percent
    // brightness. The min and max in each case below repeat these numbers.
    const std::string profileXml = ProfileWithFace(
        "<facial_dynamic_range units=\"bits\" min=\"6\" pref=\"7\" max=\"8\" cMin=\"0\" cMax=\"8\"/>"
        "<percent_facial_brightness units=\"%\" min=\"30\" pref=\"50\" max=\"70\" cMin=\"0\" "
        "cMax=\"100\"/>");
    struct Case {
        const char* name;
        const cv::Mat* image;
        int metric;  // the metric that starts outside its window
        double min, max;
    } cases[] = {{"dark", &dark, QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS, 30, 70},
                 {"flat", &flat, QX_DREVANT_METRIC_FACIAL_DYNAMIC_RANGE, 6, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx_drevant_face_t* face = FaceOf(*c.image);
        ASSERT_NE(nullptr, face);
        qx_drevant_profile_t* profile = Profile(profileXml);
        ASSERT_NE(nullptr, profile);
        // The metric must start outside its window, or a passing result would not show any
        // enhancement. Yaw is recorded to check that the enhancement changes tone and not the
        // measured geometry.
        const double before = Score(face, c.metric);
        const double otherBefore = Score(face, QX_DREVANT_METRIC_POSE_ANGLE_YAW);
        EXPECT_FALSE(before >= c.min && before <= c.max) << before;
        // Level 10 is the top of the accepted range; the end of this test shows 11 and -1 are
        // refused.
        ASSERT_EQ(0, qx_drevant_face_auto_enhance(h_.get(), face, profile, 10))
            << qx_drevant_get_last_error_details(h_.get());
        const double after = Score(face, c.metric);
        std::printf("  %s: metric %d %.3f -> %.3f (window %.0f-%.0f)\n", c.name, c.metric, before, after, c.min, c.max);
        // The score must both rise and land inside the window. Yaw must stay exactly equal,
        // because double comparison is used.
        EXPECT_GT(after, before);
        EXPECT_GE(after, c.min);
        EXPECT_LE(after, c.max);
        EXPECT_EQ(otherBefore, Score(face, QX_DREVANT_METRIC_POSE_ANGLE_YAW));
    }

    // A face inside both windows is not touched, at any level.
    qx_drevant_face_t* face = FaceOf(rgb);
    ASSERT_NE(nullptr, face);
    // The window is built around the face's own scores so that the face is inside both. For
    // example, brightness 48 gives a window of 43 to 53 with 48 preferred, and the range minimum
    // sits half a bit under the measured range. The %% in the format writes a literal percent
    // sign.
    const double range = Score(face, QX_DREVANT_METRIC_FACIAL_DYNAMIC_RANGE);
    const double brightness = Score(face, QX_DREVANT_METRIC_PERCENT_FACIAL_BRIGHTNESS);
    char block[512];
    std::snprintf(block, sizeof block,
                  "<facial_dynamic_range units=\"bits\" min=\"%.3f\" max=\"8\" pref=\"8\" cMin=\"0\" cMax=\"8\"/>"
                  "<percent_facial_brightness units=\"%%\" min=\"%.3f\" pref=\"%.3f\" max=\"%.3f\" cMin=\"0\" "
                  "cMax=\"100\"/>",
                  range - 0.5, brightness - 5, brightness, brightness + 5);
    qx_drevant_profile_t* inside = Profile(ProfileWithFace(block));
    ASSERT_NE(nullptr, inside) << qx_drevant_get_last_error_details(h_.get());
    // PNG bytes are taken before and after: equal bytes mean enhancing a face that already meets
    // the profile left its pixels as they were.
    const std::vector<unsigned char> png = Png(face);
    ASSERT_EQ(0, qx_drevant_face_auto_enhance(h_.get(), face, inside, 10));
    EXPECT_EQ(png, Png(face));

    // Without a profile one enhancement: the contrast scores are measured again.
    qx_drevant_face_t* flatFace = FaceOf(flat);
    ASSERT_NE(nullptr, flatFace);
    const double flatRange = Score(flatFace, QX_DREVANT_METRIC_FACIAL_DYNAMIC_RANGE);
    ASSERT_EQ(0, qx_drevant_face_auto_enhance(h_.get(), flatFace, nullptr, 5));
    EXPECT_GT(Score(flatFace, QX_DREVANT_METRIC_FACIAL_DYNAMIC_RANGE), flatRange);

    // Levels outside 0..10, a null handle.
    EXPECT_EQ(QX_DREVANT_E_INVALID_MAX_LEVEL_ENHANCE, qx_drevant_face_auto_enhance(h_.get(), face, nullptr, 11));
    EXPECT_EQ(QX_DREVANT_E_INVALID_MAX_LEVEL_ENHANCE, qx_drevant_face_auto_enhance(h_.get(), face, nullptr, -1));
    EXPECT_EQ(QX_DREVANT_E_NULL_DREVANT_OBJ, qx_drevant_face_auto_enhance(nullptr, face, nullptr, 1));
}

TEST_F(DrevantOutputs, FaceRecordOfAConstructedFace)
{
    // The constructed face from the ICAO-style profile; on failure the message carries the
    // handle's error code and details.
    qx_drevant_face_t* made = Constructed();
    ASSERT_NE(nullptr, made) << qx_drevant_get_last_error(h_.get()) << " "
                             << qx_drevant_get_last_error_details(h_.get());
    // The constructed image, decoded from its lossless PNG, is the reference for widths, heights
    // and the djpeg comparison.
    const std::vector<unsigned char> png = Png(made);
    const cv::Mat built = cv::imdecode(png, cv::IMREAD_COLOR);
    ASSERT_FALSE(built.empty());

    size_t n = 0;
    // Caller JSON "{}" supplies no members, so every field is filled by the engine; the empty
    // string is passed as the options.
    const unsigned char* p = qx_drevant_face_encode_data_record(
        h_.get(), made, QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, QX_DREVANT_IMAGE_FORMAT_JPEG, "{}", "", &n);
    ASSERT_NE(nullptr, p) << qx_drevant_get_last_error_details(h_.get());
    const std::vector<unsigned char> record = Bytes(p, n);
    // The record must start with these eight header bytes. The size check comes first so that
    // std::equal never reads past the record's end.
    const std::vector<unsigned char> header = {0x46, 0x41, 0x43, 0x00, 0x30, 0x31, 0x30, 0x00};
    ASSERT_GT(record.size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), record.begin()));

    // The engine's own reader.
    const char* text = qx_drevant_decode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
                                                     record.data(), record.size(), "{\"embedImages\": false}");
    ASSERT_NE(nullptr, text) << qx_drevant_get_last_error_details(h_.get());
    const Json::Value decoded = ParseJson(text);
    // The decoded top-level object holds exactly one member, the data object read below.
    EXPECT_EQ(1u, decoded.getMemberNames().size());
    const Json::Value& entry = decoded["data"]["facialRecordData"][0];
    EXPECT_EQ(built.cols, entry["imageInformation"]["width"].asInt());
    EXPECT_EQ(built.rows, entry["imageInformation"]["height"].asInt());
    EXPECT_FALSE(entry["image"].isMember("data"));

    // The independent reader, and djpeg on the embedded image.
    const std::string path = TempPath("record.fac");
    WriteBytes(path, record);
    // Adjacent literals join with the LUMIVEX_SOURCE_DIR macro before the std::string path is
    // appended. The shell redirects the oracle's JSON into path.json, and the exit status must be
    // 0.
    ASSERT_EQ(0, drevanttest::Run("/usr/bin/python3 " LUMIVEX_SOURCE_DIR "/tests/records/face_record_oracle.py " +
                                  path + " > " + path + ".json"));
    const Json::Value oracle = ParseJson(ReadText(path + ".json"));
    // The independent reader must see a single block whose size matches the constructed image,
    // with image data type 0 for this JPEG-encoded record.
    ASSERT_EQ(1u, oracle["blocks"].size());
    const Json::Value& block = oracle["blocks"][0];
    EXPECT_EQ(0, block["info"]["imageDataType"].asInt());
    EXPECT_EQ(built.cols, block["info"]["width"].asInt());
    EXPECT_EQ(built.rows, block["info"]["height"].asInt());
    const int roll = int(std::trunc(Score(made, QX_DREVANT_METRIC_EYE_AXIS_ANGLE)));
    // The image block: after the 20-byte facial information and the 12-byte image information.
    const size_t imageStart = 14 + 20 + 12;
    // The JPEG runs from the offset to the end of the record, so its length must equal the image
    // length the oracle reports.
    const std::vector<unsigned char> jpeg(record.begin() + imageStart, record.end());
    EXPECT_EQ(block["image"]["length"].asUInt(), jpeg.size());
    WriteBytes(path + ".jpg", jpeg);
    // djpeg decodes the embedded JPEG independently of OpenCV's decoder. Its PPM output is read
    // back for the size and PSNR checks.
    ASSERT_EQ(0, drevanttest::Run("djpeg -pnm -outfile " + path + ".ppm " + path + ".jpg"));
    const cv::Mat fromDjpeg = cv::imread(path + ".ppm", cv::IMREAD_COLOR);
    ASSERT_EQ(built.size(), fromDjpeg.size());
    const double psnr = Psnr(built, fromDjpeg);
    std::printf("  record %zu bytes, image %dx%d, djpeg PSNR to the constructed image %.1f dB\n", record.size(),
                built.cols, built.rows, psnr);
    // A PSNR above 30 dB bounds how far JPEG coding may take the record's image from the
    // constructed one.
    EXPECT_GT(psnr, 30.0);

    // The caller's members win; the others are still filled.
    p = qx_drevant_face_encode_data_record(
        h_.get(), made, QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, QX_DREVANT_IMAGE_FORMAT_JPEG,
        "{\"data\": {\"facialRecordData\": [{\"facialInformation\": {\"gender\": 1, \"poseAngle\": {\"yaw\": 8}}}]}}",
        "", &n);
    ASSERT_NE(nullptr, p) << qx_drevant_get_last_error_details(h_.get());
    const std::vector<unsigned char> custom = Bytes(p, n);
    text = qx_drevant_decode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, custom.data(),
                                         custom.size(), "");
    ASSERT_NE(nullptr, text);
    const Json::Value info = ParseJson(text)["data"]["facialRecordData"][0]["facialInformation"];
    EXPECT_EQ(1, info["gender"].asInt()) << info.toStyledString();
    EXPECT_EQ(8, info["poseAngle"]["yaw"].asInt()) << info.toStyledString();
    EXPECT_EQ(roll, info["poseAngle"]["roll"].asInt()) << info.toStyledString();

    // 2011: the header of that version and the time of the fill.
    const std::time_t now = std::time(nullptr);
    p = qx_drevant_face_encode_data_record(h_.get(), made, QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011,
                                           QX_DREVANT_IMAGE_FORMAT_JPEG, "{}", "", &n);
    ASSERT_NE(nullptr, p) << qx_drevant_get_last_error_details(h_.get());
    const std::vector<unsigned char> r2011 = Bytes(p, n);
    // The expected header is split into two literals because "\0" followed directly by "030" would
    // be read as the octal escape \003 followed by "0".
    EXPECT_EQ(0, std::memcmp(r2011.data(),
                             "FAC\0"
                             "030\0",
                             8));
    const std::string path2011 = TempPath("record2011.fac");
    WriteBytes(path2011, r2011);
    ASSERT_EQ(0, drevanttest::Run("/usr/bin/python3 " LUMIVEX_SOURCE_DIR "/tests/records/face_record_oracle.py " +
                                  path2011 + " > " + path2011 + ".json"));
    const Json::Value rep = ParseJson(ReadText(path2011 + ".json"))["representations"][0];
    std::tm utc{};
    gmtime_r(&now, &utc);
    EXPECT_EQ(utc.tm_year + 1900, rep["year"].asInt());
    EXPECT_EQ(utc.tm_mon + 1, rep["month"].asInt());
    EXPECT_EQ(65535, rep["millisecond"].asInt());

    // The JSON form encodes back to the same bytes.
    text = qx_drevant_decode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, record.data(),
                                         record.size(), "{}");
    ASSERT_NE(nullptr, text);
    const std::string json = text;
    p = qx_drevant_encode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, json.c_str(), "", &n);
    ASSERT_NE(nullptr, p) << qx_drevant_get_last_error_details(h_.get());
    EXPECT_EQ(record, Bytes(p, n));
}

TEST_F(DrevantOutputs, RecordFailures)
{
    qx_drevant_face_t* face = FaceOf(PhotoRgb(kAstronaut));
    ASSERT_NE(nullptr, face);
    // n starts at 1, so the check that every failure sets the size to 0 can actually fail.
    size_t n = 1;
    // Each failing face-record call must return null and a zero size; the lambda hands back the
    // handle's last error code for the caller to compare.
    const auto faceRecord = [&](int format, int image, const char* json) {
        const unsigned char* p = qx_drevant_face_encode_data_record(
            h_.get(), face, qx_drevant_data_record_format_t(format), qx_drevant_image_format_t(image), json, "", &n);
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(0u, n);
        return qx_drevant_get_last_error(h_.get());
    };
    // Format 4 is refused as an invalid record format, while values 1 to 3 are accepted in the
    // loop below.
    EXPECT_EQ(QX_DREVANT_E_INVALID_DATA_RECORD_FORMAT, faceRecord(4, QX_DREVANT_IMAGE_FORMAT_JPEG, "{}"));
    // BMP is refused with the image-format code even though the JSON text is also bad, so the
    // image-format check is reported first.
    EXPECT_EQ(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED, faceRecord(1, QX_DREVANT_IMAGE_FORMAT_BMP, "not json"));
    for (int format = 1; format <= 3; ++format) {
        // The caller JSON must be an object: empty text, null and an array are all refused.
        EXPECT_EQ(QX_DREVANT_E_INVALID_JSON_STRING, faceRecord(format, QX_DREVANT_IMAGE_FORMAT_JPEG, ""));
        EXPECT_EQ(QX_DREVANT_E_INVALID_JSON_STRING, faceRecord(format, QX_DREVANT_IMAGE_FORMAT_JPEG, "null"));
        EXPECT_EQ(QX_DREVANT_E_INVALID_JSON_STRING, faceRecord(format, QX_DREVANT_IMAGE_FORMAT_JPEG, "[1]"));
        // A member on a filled path of another kind.
        const char* wrongKind = format == 2 ? "{\"data\": {\"representations\": 5}}"
                                            : "{\"data\": {\"facialRecordData\": [{\"imageInformation\": 1}]}}";
        EXPECT_EQ(QX_DREVANT_E_INVALID_JSON_STRING, faceRecord(format, QX_DREVANT_IMAGE_FORMAT_JPEG, wrongKind));
        EXPECT_EQ(QX_DREVANT_E_INVALID_JSON_STRING, faceRecord(format, QX_DREVANT_IMAGE_FORMAT_JPEG, "{\"data\": 3}"));
        // Encoding a whole record needs a data object, so empty text, null and even "{}" fail with
        // the JSON error.
        for (const char* json : {"", "null", "{}"}) {
            EXPECT_EQ(nullptr,
                      qx_drevant_encode_data_record(h_.get(), qx_drevant_data_record_format_t(format), json, "", &n));
            EXPECT_EQ(QX_DREVANT_E_INVALID_JSON_STRING, qx_drevant_get_last_error(h_.get())) << json;
        }
    }

    // A valid INCITS record and its decoded text are the baseline for the length checks below.
    const unsigned char* p = qx_drevant_face_encode_data_record(
        h_.get(), face, QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004, QX_DREVANT_IMAGE_FORMAT_JPEG, "{}", "", &n);
    ASSERT_NE(nullptr, p);
    std::vector<unsigned char> record = Bytes(p, n);
    const char* good = qx_drevant_decode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004,
                                                     record.data(), record.size(), "");
    ASSERT_NE(nullptr, good);
    const std::string kept = good;
    // One extra zero byte and ten missing bytes both make decoding fail, so the record length must
    // match exactly.
    std::vector<unsigned char> longer = record, shorter(record.begin(), record.end() - 10);
    longer.push_back(0);
    for (const auto* bytes : {&longer, &shorter}) {
        EXPECT_EQ(nullptr, qx_drevant_decode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004,
                                                         bytes->data(), bytes->size(), ""));
        EXPECT_EQ(QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE, qx_drevant_get_last_error(h_.get()));
    }
    // The text of the last successful decode stays valid after failures.
    EXPECT_EQ(kept, std::string(good));
    // Null data with zero length is a decode failure, not an invalid format.
    EXPECT_EQ(nullptr,
              qx_drevant_decode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004, nullptr, 0, ""));
    EXPECT_EQ(QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE, qx_drevant_get_last_error(h_.get()));
    // Format 0 is refused as an invalid record format before any bytes are read.
    EXPECT_EQ(nullptr, qx_drevant_decode_data_record(h_.get(), qx_drevant_data_record_format_t(0), record.data(),
                                                     record.size(), ""));
    EXPECT_EQ(QX_DREVANT_E_INVALID_DATA_RECORD_FORMAT, qx_drevant_get_last_error(h_.get()));
}

// The record JSON and the decoding options nest at most 64 levels: deeper texts,
// which ran a host thread's 128 KiB stack out at some 450 nested arrays, are
// refused with 301 on such a thread.
TEST_F(DrevantOutputs, RecordJsonNestingIsBoundedOnASmallStack)
{
    for (const bool objects : {false, true}) {
        // Depth 65 is one level over the 64 allowed, 450 is where the small stack ran out, and
        // 100000 is far beyond both.
        for (const size_t depth : {65u, 450u, 100000u}) {
            std::string nested;
            // Depth 2 gives "[[1]]" for arrays or {"a":{"a":1}} for objects. Wrapping the result
            // in {"data": ...} adds one more level for the encode call.
            for (size_t i = 0; i < depth; ++i) nested += objects ? "{\"a\":" : "[";
            nested += "1" + std::string(depth, objects ? '}' : ']');
            const std::string json = "{\"data\": " + nested + "}";
            const unsigned char* encoded = nullptr;
            const char* decoded = nullptr;
            // Codes start at -1 and n at 1, so the checks fail if the calls on the small stack
            // never ran.
            int encodeCode = -1, decodeCode = -1;
            size_t n = 1;
            // Only the four record bytes are passed, so the decode is refused because of the
            // nested options text and returns the JSON code, not a record decode failure.
            const unsigned char record[] = {'F', 'A', 'C', 0};
            // Both calls run on a thread with the small stack; their results leave through the
            // captured locals and are checked afterwards on the test's own thread.
            ASSERT_TRUE(LumivexTest::RunOnStack(LumivexTest::kSmallStack, [&] {
                encoded = qx_drevant_encode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
                                                        json.c_str(), "", &n);
                encodeCode = qx_drevant_get_last_error(h_.get());
                decoded = qx_drevant_decode_data_record(h_.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011,
                                                        record, sizeof record, nested.c_str());
                decodeCode = qx_drevant_get_last_error(h_.get());
            }));
            EXPECT_EQ(encoded, nullptr);
            EXPECT_EQ(encodeCode, QX_DREVANT_E_INVALID_JSON_STRING) << depth << (objects ? " objects" : " arrays");
            EXPECT_EQ(decoded, nullptr);
            EXPECT_EQ(decodeCode, QX_DREVANT_E_INVALID_JSON_STRING) << depth << (objects ? " objects" : " arrays");
        }
    }
}

TEST_F(DrevantOutputs, BadConstructionCalls)
{
    const cv::Mat big = LargeAstronaut();
    qx_drevant_face_t* face = FaceOf(big);
    ASSERT_NE(nullptr, face);
    const std::string xml = IcaoProfile();
    qx_drevant_profile_t* profile = Profile(xml);
    ASSERT_NE(nullptr, profile);

    // A face of another engine, a destroyed face, a profile of no engine.
    Handle other = NewHandle();
    ASSERT_GT(LoadRgb(other.get(), PhotoRgb(kAstronaut)), 0);
    qx_drevant_face_t* foreign = qx_drevant_get_face(other.get(), 0);
    ASSERT_NE(nullptr, foreign);
    EXPECT_EQ(nullptr, qx_drevant_face_construct_image(h_.get(), foreign, profile));
    EXPECT_EQ(QX_DREVANT_E_INVALID_FACE_HANDLE, qx_drevant_get_last_error(h_.get()));
    qx_drevant_face_t* gone = qx_drevant_get_face(h_.get(), 0);
    qx_drevant_face_destroy(h_.get(), gone);
    EXPECT_EQ(nullptr, qx_drevant_face_construct_image(h_.get(), gone, profile));
    EXPECT_EQ(QX_DREVANT_E_INVALID_FACE_HANDLE, qx_drevant_get_last_error(h_.get()));
    EXPECT_EQ(QX_DREVANT_E_INVALID_FACE_HANDLE, qx_drevant_face_auto_enhance(h_.get(), gone, nullptr, 1));
    // A face pointer passed as a profile is refused with the profile-handle code.
    EXPECT_EQ(nullptr, qx_drevant_face_construct_image(h_.get(), face, reinterpret_cast<qx_drevant_profile_t*>(face)));
    EXPECT_EQ(QX_DREVANT_E_INVALID_PROFILE_HANDLE, qx_drevant_get_last_error(h_.get()));
    // With a null handle only the null result can be checked, since there is no handle to read an
    // error from.
    EXPECT_EQ(nullptr, qx_drevant_face_construct_image(nullptr, face, profile));

    // A profile that has problems after a change.
    qx_drevant_profile_t* broken = Profile(xml);
    size_t count = 0;
    // A preferred image format of -999 leaves the profile with problems, reported through a
    // nonzero count. Both construction and enhancement then refuse it.
    qx_drevant_profile_set_value(h_.get(), broken, QX_DREVANT_METRIC_IMAGE_FORMAT,
                                 QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, -999.0, &count);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(nullptr, qx_drevant_face_construct_image(h_.get(), face, broken));
    EXPECT_EQ(QX_DREVANT_E_INVALID_PROFILE, qx_drevant_get_last_error(h_.get()));
    EXPECT_EQ(QX_DREVANT_E_INVALID_PROFILE, qx_drevant_face_auto_enhance(h_.get(), face, broken, 1));

    // Ranges no cut can meet: an image narrower than the head allows, and an
    // eye separation above the face's own resolution.
    qx_drevant_profile_t* narrow = Profile(xml);
    // Removing the width minimum and capping the width at 60 makes the head impossible to fit. Any
    // code from 149 to 160 is accepted, and the details are printed on failure.
    qx_drevant_profile_set_value(h_.get(), narrow, QX_DREVANT_METRIC_IMAGE_WIDTH, QX_DREVANT_METRIC_CONSTRAINT_MIN,
                                 -999.0, &count);
    qx_drevant_profile_set_value(h_.get(), narrow, QX_DREVANT_METRIC_IMAGE_WIDTH, QX_DREVANT_METRIC_CONSTRAINT_MAX,
                                 60.0, &count);
    EXPECT_EQ(nullptr, qx_drevant_face_construct_image(h_.get(), face, narrow));
    const int code = qx_drevant_get_last_error(h_.get());
    EXPECT_TRUE(code >= 149 && code <= 160) << code << " " << qx_drevant_get_last_error_details(h_.get());
    qx_drevant_profile_t* sharp = Profile(xml);
    // Both eye-separation settings are accepted without an error. Construction then fails because
    // the face's own resolution cannot give eyes 5000 to 6000 pixels apart.
    qx_drevant_profile_set_value(h_.get(), sharp, QX_DREVANT_METRIC_EYE_SEPARATION,
                                 QX_DREVANT_METRIC_CONSTRAINT_PREFERRED, 6000.0, &count);
    qx_drevant_profile_set_value(h_.get(), sharp, QX_DREVANT_METRIC_EYE_SEPARATION, QX_DREVANT_METRIC_CONSTRAINT_MIN,
                                 5000.0, &count);
    ASSERT_EQ(0, qx_drevant_get_last_error(h_.get()));
    EXPECT_EQ(nullptr, qx_drevant_face_construct_image(h_.get(), face, sharp));
    EXPECT_EQ(QX_DREVANT_E_IMAGE_RESOLUTION_TOO_LOW_FOR_EYESEPARATION, qx_drevant_get_last_error(h_.get()));

    // The caller's face is untouched by the failures.
    EXPECT_EQ(big.cols, Score(face, QX_DREVANT_METRIC_IMAGE_WIDTH));
}

// Region-of-interest JPEG 2000: the head coded first and finer, two quality
// layers in LRCP order, read by OpenJPEG's tools.
TEST_F(DrevantOutputs, RegionOfInterestJpeg2000)
{
    // The storage block is replaced: image_format pinned to 6, the file between 9000 and 20000
    // bytes, and separate compression-ratio windows for the foreground and the background.
    std::string xml = IcaoProfile();
    const size_t a = xml.find("<image_storage>"), b = xml.find("</image_storage>");
    xml = xml.substr(0, a) +
          "<image_storage><image_format min=\"6\" pref=\"6\" max=\"6\"/>"
          "<file_size units=\"bytes\" min=\"9000\" pref=\"14000\" max=\"20000\"/>"
          "<j2k_roi_foreground_compression_ratio min=\"6\" pref=\"10\" max=\"14\"/>"
          "<j2k_roi_background_compression_ratio min=\"20\" pref=\"60\" max=\"120\"/>" +
          xml.substr(b);
    qx_drevant_face_t* face = FaceOf(LargeAstronaut());
    ASSERT_NE(nullptr, face);
    qx_drevant_profile_t* profile = Profile(xml);
    ASSERT_NE(nullptr, profile) << qx_drevant_get_last_error_details(h_.get());
    qx_drevant_face_t* made = qx_drevant_face_construct_image(h_.get(), face, profile);
    ASSERT_NE(nullptr, made) << qx_drevant_get_last_error(h_.get()) << " "
                             << qx_drevant_get_last_error_details(h_.get());
    size_t n = 0;
    const unsigned char* p = qx_drevant_face_get_image(h_.get(), made, QX_DREVANT_IMAGE_FORMAT_J2K_ROI, 0, &n);
    ASSERT_NE(nullptr, p);
    const std::vector<unsigned char> jp2 = Bytes(p, n);
    const double size = Score(made, QX_DREVANT_METRIC_FILE_SIZE);
    const double fg = Score(made, QX_DREVANT_METRIC_J2K_ROI_FOREGROUND_COMPRESSION_RATIO);
    const double bg = Score(made, QX_DREVANT_METRIC_J2K_ROI_BACKGROUND_COMPRESSION_RATIO);
    // The file-size score must equal the byte count of the returned file exactly. The ratio scores
    // must fall inside their windows, and only the background's upper bound is checked.
    EXPECT_EQ(double(jp2.size()), size);
    EXPECT_GE(size, 9000);
    EXPECT_LE(size, 20000);
    EXPECT_GE(fg, 6);
    EXPECT_LE(fg, 14);
    EXPECT_LE(bg, 120);

    const std::string path = TempPath("roi.jp2");
    WriteBytes(path, jp2);
    // opj_dump writes its report with stderr merged into the text file, which is then searched for
    // the layer count and the progression order.
    ASSERT_EQ(0, drevanttest::Run("opj_dump -i " + path + " > " + path + ".txt 2>&1"));
    const std::string dump = ReadText(path + ".txt");
    EXPECT_NE(std::string::npos, dump.find("numlayers=2")) << dump;
    EXPECT_NE(std::string::npos, dump.find("prg=0\n")) << dump;  // LRCP
    ASSERT_EQ(0, drevanttest::Run("opj_decompress -i " + path + " -o " + path + ".ppm > /dev/null 2>&1"));
    const cv::Mat decoded = cv::imread(path + ".ppm", cv::IMREAD_COLOR);
    // The lossless PNG of the constructed face is the reference that both decoded JPEG 2000 files
    // are measured against.
    const cv::Mat built = cv::imdecode(Png(made), cv::IMREAD_COLOR);
    ASSERT_EQ(built.size(), decoded.size());

    // Squared error inside the face (around the eyes and down to the mouth)
    // and away from the head, as PSNR over the three colours.
    float lx, ly, rx, ry;
    qx_drevant_face_get_feature_location(h_.get(), made, QX_DREVANT_FACE_FEATURE_LEFT_EYE_CENTER, &lx, &ly);
    qx_drevant_face_get_feature_location(h_.get(), made, QX_DREVANT_FACE_FEATURE_RIGHT_EYE_CENTER, &rx, &ry);
    // The midpoint of the eyes is the origin and the eye distance d is the unit, so the regions
    // scale with the face.
    const double cx = (lx + rx) / 2, cy = (ly + ry) / 2, d = std::hypot(lx - rx, ly - ry);
    const auto psnrInOut = [&](const cv::Mat& decoded) {
        double inSum = 0, outSum = 0;
        long inCount = 0, outCount = 0;
        for (int y = 0; y < built.rows; ++y)
            for (int x = 0; x < built.cols; ++x) {
                const cv::Vec3b u = built.at<cv::Vec3b>(y, x), v = decoded.at<cv::Vec3b>(y, x);
                double e = 0;
                for (int c = 0; c < 3; ++c) e += (double(u[c]) - v[c]) * (double(u[c]) - v[c]);
                // Inside is |dx| < 0.6 and -0.4 < dy < 1.1; with d = 130 that is 78 pixels either
                // side of the centre, from 52 above to 143 below the eye line. Outside is |dx| >
                // 1.4, dy < -1.6 or dy > 2.2. Pixels in the band between the two are not counted.
                const double dx = std::fabs(x - cx) / d, dy = (y - cy) / d;
                if (dx < 0.6 && dy > -0.4 && dy < 1.1) {
                    inSum += e;
                    ++inCount;
                } else if (dx > 1.4 || dy < -1.6 || dy > 2.2) {
                    outSum += e;
                    ++outCount;
                }
            }
        EXPECT_GT(inCount, 0);
        EXPECT_GT(outCount, 0);
        // e sums the squared error of three channels, so the peak is 3*255^2. A mean e of
        // 3*255^2/1000 gives 30 dB. The max calls keep an error-free region or an empty region
        // from dividing by zero.
        return std::make_pair(10 * std::log10(255.0 * 255.0 * 3 / std::max(1e-9, inSum / std::max(1L, inCount))),
                              10 * std::log10(255.0 * 255.0 * 3 / std::max(1e-9, outSum / std::max(1L, outCount))));
    };
    const auto roi = psnrInOut(decoded);

    // The same image coded plainly by OpenJPEG at the same byte count (9/7, five
    // resolutions as in the region-of-interest file): the region-of-interest
    // file must be finer inside the face and coarser away from it.
    const std::string source = TempPath("roi_source.ppm"), plain = TempPath("roi_plain.jp2");
    ASSERT_TRUE(cv::imwrite(source, built));
    // The ratio is the raw byte count over the region-of-interest file's size: a 400 x 500 image
    // is 600000 bytes, so a 15000-byte file gives 40. opj_compress's -r takes this ratio and -I
    // selects the irreversible transform.
    const double ratio = double(built.total()) * 3 / double(jp2.size());
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.4f", ratio);
    ASSERT_EQ(0, drevanttest::Run("opj_compress -i " + source + " -o " + plain + " -I -n 5 -r " + rate +
                                  " > /dev/null 2>&1"));
    // Opening the file at its end makes tellg give its size, which must be within 5 percent of the
    // region-of-interest file for the comparison to be fair.
    std::ifstream plainFile(plain, std::ios::binary | std::ios::ate);
    const double plainSize = double(plainFile.tellg());
    EXPECT_GT(plainSize, 0.95 * double(jp2.size()));
    EXPECT_LT(plainSize, 1.05 * double(jp2.size()));
    ASSERT_EQ(0, drevanttest::Run("opj_decompress -i " + plain + " -o " + plain + ".ppm > /dev/null 2>&1"));
    const cv::Mat plainDecoded = cv::imread(plain + ".ppm", cv::IMREAD_COLOR);
    ASSERT_EQ(built.size(), plainDecoded.size());
    const auto base = psnrInOut(plainDecoded);
    std::printf(
        "  region of interest: %zu bytes, foreground ratio %.2f, background ratio %.2f, PSNR inside %.1f dB, "
        "outside %.1f dB; plain OpenJPEG file of %.0f bytes: inside %.1f dB, outside %.1f dB\n",
        jp2.size(), fg, bg, roi.first, roi.second, plainSize, base.first, base.second);
    // The region-of-interest file must beat the plain file inside the face by more than 1 dB, be
    // worse than it away from the head, and be finer inside than outside.
    EXPECT_GT(roi.first, base.first + 1.0);
    EXPECT_LT(roi.second, base.second);
    EXPECT_GT(roi.first, roi.second);
}
