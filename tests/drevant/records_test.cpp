// Face records of every face the engine finds in dlib's example photos, in
// every record format, read back by an independent Python reader of the record
// layouts: the pose of a face that has one, the caller's pose, or the format's
// "unspecified" angle for a face without one (the "mobile" finder gives faces
// of low faceness no pitch and yaw). And the image formats each record takes.
#include "DrevantTestUtil.h"

#include "drevant/DrevantException.h"
#include "drevant/StyledJson.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <algorithm>

using namespace drevanttest;

namespace {

const int kFormats[] = {QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011,
                        QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004};

// The record's byte for a pose angle in whole degrees: 2-degree steps, 0 for
// "unspecified".
int AngleCode(int degrees)
{
    if (degrees >= 0 && degrees <= 180) return degrees / 2 + 1;
    if (degrees >= -180 && degrees <= -1) return (degrees + 362) / 2;
    return 0;
}

std::vector<std::string> ExamplePhotos()
{
    std::vector<std::string> photos;
    if (DIR* d = opendir(kFaces.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") photos.push_back(kFaces + "/" + name);
        }
        closedir(d);
    }
    std::sort(photos.begin(), photos.end());
    return photos;
}

// The fields of each record as tests/records/face_record_oracle.py reads them
// (one Python run for all of them): the first facial block of a 2005 or
// INCITS record, the first representation of a 2011 one.
std::vector<Json::Value> ReadWithOracle(const std::vector<std::vector<unsigned char>>& records, const std::string& stem)
{
    // The test's own temporary folder: tests that ctest runs side by side write
    // files of the same names.
    const std::string dir = ::testing::TempDir() + "drevant_records_" + stem;
    std::string files;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string path = dir + "_" + std::to_string(i) + ".fac";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(records[i].data()), std::streamsize(records[i].size()));
        files += " " + path;
    }
    const std::string script = dir + ".py";
    std::ofstream(script) << "import json, sys\n"
                             "sys.path.insert(0, '" LUMIVEX_SOURCE_DIR
                             "/tests/records')\n"
                             "import face_record_oracle as o\n"
                             "for p in sys.argv[1:]:\n"
                             "    b = open(p, 'rb').read()\n"
                             "    r = o.fac2011(b) if b[4:8] == b'030\\0' else o.fac2005(b)\n"
                             "    print(json.dumps((r['representations'] if 'representations' in r else "
                             "r['blocks'])[0]))\n";
    const std::string out = dir + ".jsonl";
    std::vector<Json::Value> read;
    if (Run("/usr/bin/python3 " + script + files + " > " + out) != 0) return read;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        Json::Reader().parse(line, v);
        read.push_back(v);
    }
    return read;
}

std::vector<unsigned char> Encode(qx_drevant_t* h, qx_drevant_face_t* face, int format, int image,
                                  const std::string& json)
{
    size_t n = 0;
    const unsigned char* p = qx_drevant_face_encode_data_record(h, face, qx_drevant_data_record_format_t(format),
                                                                qx_drevant_image_format_t(image), json.c_str(), "", &n);
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

// The caller's pose in the record JSON of a format.
std::string PoseJson(int format, int yaw, int pitch)
{
    const std::string pose = "{\"facialInformation\": {\"poseAngle\": {\"yaw\": " + std::to_string(yaw) +
                             ", \"pitch\": " + std::to_string(pitch) + "}}}";
    return format == QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011
               ? "{\"data\": {\"representations\": [" + pose + "]}}"
               : "{\"data\": {\"facialRecordData\": [" + pose + "]}}";
}

struct Expected {
    std::string what;
    int pose[3];  // yaw, pitch, roll codes
    int width, height;
};

// Every face found in the photos encodes in every record format, with the
// caller's pose when given (for the faces without one) and its own or
// "unspecified" otherwise; returns the number of faces without a pose.
int CheckEveryFace(const std::string& dataFile, const std::vector<std::string>& photos)
{
    UseDataFile(dataFile);
    Handle h = NewHandle();
    std::vector<std::vector<unsigned char>> records;
    std::vector<Expected> expected;
    int faces = 0, withoutPose = 0;
    for (const std::string& photo : photos) {
        const cv::Mat rgb = PhotoRgb(photo);
        EXPECT_GT(LoadFile(h.get(), photo), 0) << photo;
        const int n = qx_drevant_get_face_count(h.get());
        EXPECT_GE(n, 0) << photo << ": " << qx_drevant_get_last_error(h.get());
        for (int i = 0; i < n; ++i) {
            qx_drevant_face_t* face = qx_drevant_get_face(h.get(), i);
            const auto angle = [&](int metric, bool& known) {
                const double score = qx_drevant_face_get_metric_score(h.get(), face, qx_drevant_metric_t(metric));
                known = qx_drevant_get_last_error(h.get()) == 0;
                if (!known) { EXPECT_EQ(QX_DREVANT_E_ERROR_CALCULATING_SCORE, qx_drevant_get_last_error(h.get())); }
                return known ? AngleCode(int(std::trunc(score))) : 0;
            };
            bool yawKnown, pitchKnown, rollKnown;
            const int yaw = angle(QX_DREVANT_METRIC_POSE_ANGLE_YAW, yawKnown);
            const int pitch = angle(QX_DREVANT_METRIC_POSE_ANGLE_PITCH, pitchKnown);
            const int roll = angle(QX_DREVANT_METRIC_EYE_AXIS_ANGLE, rollKnown);
            EXPECT_TRUE(rollKnown);
            ++faces;
            withoutPose += !yawKnown || !pitchKnown;
            for (int format : kFormats) {
                const std::string what = photo + " face " + std::to_string(i) + " format " + std::to_string(format);
                records.push_back(Encode(h.get(), face, format, QX_DREVANT_IMAGE_FORMAT_JPEG, "{}"));
                EXPECT_FALSE(records.back().empty()) << what << ": " << qx_drevant_get_last_error(h.get()) << " "
                                                     << qx_drevant_get_last_error_details(h.get());
                expected.push_back({what, {yaw, pitch, roll}, rgb.cols, rgb.rows});
                if (yawKnown && pitchKnown) continue;
                // The caller's pose wins; the roll is still the face's.
                records.push_back(
                    Encode(h.get(), face, format, QX_DREVANT_IMAGE_FORMAT_JPEG, PoseJson(format, 10, -20)));
                EXPECT_FALSE(records.back().empty()) << what << " with a pose";
                expected.push_back({what + " with a pose", {AngleCode(10), AngleCode(-20), roll}, rgb.cols, rgb.rows});
            }
        }
    }
    std::printf("  %s: %d faces, %d without a pose, %zu records\n", dataFile.c_str(), faces, withoutPose,
                records.size());
    const std::vector<Json::Value> read = ReadWithOracle(records, "every_face");
    EXPECT_EQ(read.size(), records.size());
    for (size_t i = 0; i < read.size() && i < expected.size(); ++i) {
        const Json::Value& r = read[i];
        const Expected& e = expected[i];
        for (int k = 0; k < 3; ++k) EXPECT_EQ(e.pose[k], r["pose"][k].asInt()) << e.what << " pose value " << k;
        const Json::Value& info = r.isMember("info") ? r["info"] : r["imageInformation"];
        EXPECT_EQ(0, info["imageDataType"].asInt()) << e.what;
        EXPECT_EQ(e.width, info["width"].asInt()) << e.what;
        EXPECT_EQ(e.height, info["height"].asInt()) << e.what;
    }
    return withoutPose;
}

}  // namespace

// "mobile": every face of every example photo, bald_guys.jpg among them, some
// of them without a pose.
TEST(DrevantRecords, EveryFaceFoundInTheExamplePhotosHasARecordInEveryFormat)
{
    const std::vector<std::string> photos = ExamplePhotos();
    ASSERT_GE(photos.size(), 10u);
    EXPECT_GT(CheckEveryFace("mobile", photos), 0);
}

// The finders with landmarks on the group photo.
TEST(DrevantRecords, EveryFaceOfTheGroupPhotoWithLandmarkFinders)
{
    for (const std::string& dataFile : {std::string("legacy"), ModelFile()}) {
        SCOPED_TRACE(dataFile);
        CheckEveryFace(dataFile, {kFaces + "/bald_guys.jpg"});
    }
}

// The image of a record: JPEG and JPEG 2000 in every format, PNG in the 2011
// one; every other image format is refused with 104 before anything is
// encoded, and a record JSON whose image the codec cannot store with 302.
TEST(DrevantRecords, ImageFormatsOfEachRecord)
{
    UseDataFile("mobile");
    Handle h = NewHandle();
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    ASSERT_GE(qx_drevant_get_face_count(h.get()), 1);
    qx_drevant_face_t* face = qx_drevant_get_face(h.get(), 0);
    std::vector<std::vector<unsigned char>> records;
    std::vector<int> types;
    for (int format : kFormats) {
        for (int image = 0; image <= 15; ++image) {
            const std::vector<unsigned char> record = Encode(h.get(), face, format, image, "{}");
            const int code = qx_drevant_get_last_error(h.get());
            const bool stored =
                image == QX_DREVANT_IMAGE_FORMAT_JPEG || image == QX_DREVANT_IMAGE_FORMAT_J2K ||
                (image == QX_DREVANT_IMAGE_FORMAT_PNG && format == QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011);
            if (stored) {
                EXPECT_EQ(0, code) << format << "/" << image << ": " << qx_drevant_get_last_error_details(h.get());
                records.push_back(record);
                types.push_back(image == QX_DREVANT_IMAGE_FORMAT_JPEG  ? 0
                                : image == QX_DREVANT_IMAGE_FORMAT_J2K ? 1
                                                                       : 3);
                continue;
            }
            EXPECT_TRUE(record.empty()) << format << "/" << image;
            EXPECT_EQ(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED, code) << format << "/" << image;
            EXPECT_NE(std::string(qx_drevant_get_last_error_details(h.get())),
                      Quelix::DrevantApi::GetErrorDescription(code))
                << "the text says why: " << format << "/" << image;
        }
    }
    const std::vector<Json::Value> read = ReadWithOracle(records, "image_formats");
    ASSERT_EQ(records.size(), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const Json::Value& info = read[i].isMember("info") ? read[i]["info"] : read[i]["imageInformation"];
        EXPECT_EQ(types[i], info["imageDataType"].asInt()) << i;
        EXPECT_EQ(512, info["width"].asInt()) << i;
    }

    // A 2005 record's JSON form whose image is made a PNG: the codec cannot
    // store it (it ends the encoding), which is refused with 302.
    const auto decoded = [&](int format, int image) {
        const std::vector<unsigned char> record = Encode(h.get(), face, format, image, "{}");
        const char* text = qx_drevant_decode_data_record(h.get(), qx_drevant_data_record_format_t(format),
                                                         record.data(), record.size(), "");
        Json::Value json;
        EXPECT_TRUE(text && Json::Reader().parse(text, json));
        return json;
    };
    Json::Value json = decoded(QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, QX_DREVANT_IMAGE_FORMAT_JPEG);
    const Json::Value png = decoded(QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011, QX_DREVANT_IMAGE_FORMAT_PNG);
    size_t n = 0;
    std::string text = json.toStyledString();
    EXPECT_NE(nullptr, qx_drevant_encode_data_record(h.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
                                                     text.c_str(), "", &n))
        << qx_drevant_get_last_error_details(h.get());
    Json::Value& entry = json["data"]["facialRecordData"][0];
    entry["image"]["data"] = png["data"]["representations"][0]["image"]["data"];
    entry["imageInformation"]["imageDataType"] = 3;
    text = json.toStyledString();
    EXPECT_EQ(nullptr, qx_drevant_encode_data_record(h.get(), QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
                                                     text.c_str(), "", &n));
    EXPECT_EQ(QX_DREVANT_E_DATA_RECORD_ENCODE_FAILURE, qx_drevant_get_last_error(h.get()))
        << qx_drevant_get_last_error_details(h.get());
    std::printf("  %s\n", qx_drevant_get_last_error_details(h.get()));
}

// The decoded record's text is jsoncpp's styled text byte for byte, also for
// what records never hold: lists of scalars on one line or on many (by count
// and by length), empty lists and objects inside lists, escapes, numbers of
// every kind, and values the layout leaves to jsoncpp (comments, a zero byte).
TEST(DrevantRecords, DecodedTextIsJsoncppsStyledText)
{
    const char* const texts[] = {
        "{}",
        "[]",
        "null",
        "12",
        "\"text\"",
        "[1, 2, 3]",
        "[[], {}, [], 1]",
        "[[1], 2]",
        "[true, false, null, -1, 1.5, 1e300, \"a\"]",
        "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24]",
        "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]",
        "[\"a long text of forty characters or so..\", \"another long text of thirty six\"]",
        "{\"a\": [{\"b\": [1, 2]}, {}, []], \"c\": {\"d\": {\"e\": []}}, \"f\": 18446744073709551615}",
        "{\"x\": \"quote \\\" backslash \\\\ tab \\t newline \\n bell \\u0007 slash / e\\u00e9 \\ud83d\\ude00\"}",
        "{\"b\": 1, \"a\": -9223372036854775808, \"c\": 0.1, \"\\u00e9\": 2}",
        "[{\"data\": {\"facialRecordData\": [{\"imageInformation\": {\"width\": 640}}]}}]",
        "// a comment\n{\"a\": 1 // after\n}",
        "{\"a\": \"zero \\u0000 byte\"}",
        "{\"zero \\u0000 name\": 1}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Json::Value value;
        ASSERT_TRUE(Json::Reader().parse(text, value, true));
        EXPECT_EQ(Json::StyledWriter().write(value), Quelix::DrevantApi::WriteStyledJson(value));
    }

    // A list made one element at a time gives the text of the whole tree:
    // lists of 25 elements and more of objects, scalars, empty and nested
    // values, with members before and after it, at the root's second level.
    const auto element = [](int i) {
        Json::Value e;
        switch (i % 5) {
        case 0: e["n"] = i; break;
        case 1: e = i; break;
        case 2: e = Json::Value(Json::objectValue); break;
        case 3:
            e["list"].append(i);
            e["list"].append("x");
            break;
        default: e = Json::Value(Json::arrayValue); break;
        }
        return e;
    };
    for (int size : {25, 26, 40, 300}) {
        SCOPED_TRACE(size);
        Json::Value whole;
        whole["data"]["a"] = 1;
        whole["data"]["z"]["y"] = "end";
        for (int i = 0; i < size; ++i) whole["data"]["m"].append(element(i));
        Json::Value root = whole;
        Json::Value& placeholder = root["data"]["m"];
        placeholder = Json::Value(Json::arrayValue);
        Quelix::DrevantApi::StreamedList list;
        list.placeholder = &placeholder;
        list.size = size_t(size);
        list.make = [&](size_t i, Json::Value* out) { *out = element(int(i)); };
        Quelix::DrevantApi::StyledJsonWriter writer;
        ASSERT_TRUE(writer.Write(root, list));
        EXPECT_EQ(Json::StyledWriter().write(whole), writer.Take());
    }
}
