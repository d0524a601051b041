/*
 * Checks the 2005 facial image record codec in both directions: JSON is encoded to bytes and
 * compared with hand-written hex, and hand-built byte records are decoded back to JSON, together
 * with the error codes each path reports. Local helpers assemble the binary input. Block prefixes
 * a body with its 4-byte length and 2-byte feature point count, and Record prefixes the blocks
 * with the fixed header, a 4-byte record length and a 2-byte block count. Several cases run the
 * INCITS record and mask types over the same input to show where their code tables and flag
 * layouts differ from the ISO ones.
 */
#include "records/FacialImageRecord2005.h"

#include "records_test_util.h"

using namespace biometric_objects;
using records_test::Bytes;
using records_test::Codes;
using records_test::Hex;
using records_test::ParseJson;
using records_test::ToHex;

namespace {

void Append(Bytes* to, const Bytes& from) { to->insert(to->end(), from.begin(), from.end()); }

// Writes the low n bytes of v, most significant first, and drops any bits above 8*n. So
// BigEndian(0x22, 4) gives 00 00 00 22, and BigEndian(0x1FF, 1) gives FF.
Bytes BigEndian(unsigned long long v, int n)
{
    Bytes bytes;
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return bytes;
}

// One block: length, feature point count, then `fields` (gender to image
// information, feature points included) and the image.
Bytes Block(const std::string& fields, int points, const Bytes& image)
{
    Bytes body = Hex(fields);
    Append(&body, image);
    // The stored length also counts itself and the point count, which adds 4 + 2 bytes to the
    // body. For example, 14 facial bytes, one 8-byte point, 12 image information bytes and 3 image
    // bytes give 37 + 6 = 43.
    Bytes block = BigEndian(body.size() + 6, 4);
    Append(&block, BigEndian(points, 2));
    Append(&block, body);
    return block;
}

// A non-negative `length` replaces the computed record length, so a test can store a wrong one.
Bytes Record(const std::vector<Bytes>& blocks, long long length = -1)
{
    Bytes all;
    for (const Bytes& b : blocks) Append(&all, b);
    Bytes record = Hex("46 41 43 00 30 31 30 00");
    // 14 covers the header itself: 8 fixed bytes, the 4-byte length and the 2-byte block count.
    // With no blocks the record is just these 14 bytes.
    Append(&record, BigEndian(length >= 0 ? length : all.size() + 14, 4));
    Append(&record, BigEndian(blocks.size(), 2));
    Append(&record, all);
    return record;
}

// gender 2, eye 3, hair 4, mask with glasses, expression 1, pose 01 B5 00,
// uncertainty 06 00 00
const char kFacial[] = "02 03 04 00 00 03 00 01 01 B5 00 06 00 00";
// Face image type 01, image data type 00, width 02 80 (640), height 01 E0 (480), colour space 01
// and source type 01, then a two-byte device type and a two-byte quality, both zero; 12 bytes in
// all.
const char kImageInfo[] = "01 00 02 80 01 E0 01 01 00 00 00 00";

// Encodes only the mask, and works on a copy so the prototypes shared by a case table stay
// unchanged from one case to the next.
Bytes Encode(const FlagMask& prototype, const std::string& parent, ErrorManager* errors)
{
    FlagMask mask = prototype;
    return records_test::EncodeWith(mask, ParseJson(parent), errors);
}

// Encodes one standalone block of type Block from JSON, with no record header around it.
template <class Block> Bytes EncodeBlock(const std::string& json, ErrorManager* errors)
{
    return records_test::EncodeRecord<Block>(ParseJson(json), errors);
}

}  // namespace

TEST(Record2005Test, EmptyRecordIsTheBareHeader)
{
    ErrorManager errors;
    Bytes bytes = records_test::EncodeRecord<FacialImageRecord2005>(
        ParseJson(R"({"facialRecordData": [], "formatIdentifier": "XYZ"})"), &errors);
    // The output is fourteen bytes: the header with record length 0x0E and a block count of zero.
    // The 'formatIdentifier' member does not change the fixed header bytes.
    EXPECT_EQ("46 41 43 00 30 31 30 00 00 00 00 0E 00 00", ToHex(bytes));
    EXPECT_TRUE(errors.empty());
    // The INCITS 385 record type writes the identical header for an empty list; `errors` is reused
    // here and not checked again.
    Bytes incits = records_test::EncodeRecord<incits::FacialImageRecord_385_2004>(
        ParseJson(R"({"facialRecordData": []})"), &errors);
    EXPECT_EQ(ToHex(bytes), ToHex(incits));
}

TEST(Record2005Test, NothingIsWrittenWithoutTheBlockList)
{
    // A missing block list, an object in its place and a top-level array each write nothing and
    // raise exactly one error.
    for (const char* json : {R"({})", R"({"facialRecordData": {}})", R"([])"}) {
        ErrorManager errors;
        EXPECT_TRUE(records_test::EncodeRecord<FacialImageRecord2005>(ParseJson(json), &errors).empty()) << json;
        EXPECT_EQ(1u, errors.size()) << json;
    }
}

TEST(Record2005Test, MasksEncode)
{
    struct Case {
        const FlagMask& mask;
        const char* parent;
        const char* bytes;
        std::vector<int> codes;
    };
    PropertyMask iso;
    incits::FeatureMask ansi;
    // The mask is three bytes, most significant first. Its lowest bit is set whenever a
    // 'propertyMask' object is present, even with 'propertiesAreSpecified' false. A flag counts as
    // set for true or 1, but not for a string or an array. A missing member writes zeros without a
    // report, while a non-object writes zeros and reports 1010. The INCITS table holds
    // bothEyePatch at 0x0200, so darkGlasses moves from 0x0200 (ISO) to 0x0400.
    Case cases[] = {
        {iso, R"({"propertyMask": {}})", "00 00 01", {}},
        {iso, R"({"propertyMask": {"glasses": true, "darkGlasses": true}})", "00 02 03", {}},
        {iso, R"({"propertyMask": {"propertiesAreSpecified": false, "leftEyePatch": 1}})", "00 00 81", {}},
        {iso, R"({"propertyMask": {"beard": "yes", "blink": [1]}})", "00 00 01", {}},
        {iso, R"({})", "00 00 00", {}},
        {iso, R"({"propertyMask": true})", "00 00 00", {1010}},
        {ansi, R"({"propertyMask": {"bothEyePatch": true}})", "00 02 01", {}},
        {ansi, R"({"propertyMask": {"darkGlasses": true}})", "00 04 01", {}},
        {ansi, R"({"propertyMask": {"featureDistortingMedicalCondition": true}})", "00 08 01", {}},
        {iso, R"({"propertyMask": {"darkGlasses": true}})", "00 02 01", {}},
    };
    for (const Case& c : cases) {
        ErrorManager errors;
        EXPECT_EQ(c.bytes, ToHex(Encode(c.mask, c.parent, &errors))) << c.parent;
        EXPECT_EQ(c.codes, Codes(errors)) << c.parent;
    }
}

TEST(Record2005Test, MasksDecode)
{
    struct Case {
        bool incits;
        const char* bytes;
        std::vector<std::string> errors;  // contexts of the reserved-bit reports
        const char* json;                 // the "propertyMask" written, or "" for none
    } cases[] = {
        {false,
         "80 00 05",
         {"Offset: 1 bit position 7"},
         R"({"glasses":false,"moustache":true,"beard":false,"teethVisible":false,"blink":false,"mouthOpen":false,
             "leftEyePatch":false,"rightEyePatch":false,"darkGlasses":false,"featureDistortingMedicalCondition":false})"},
        {false, "00 01 00", {}, ""},
        {true,
         "00 10 01",
         {"Offset: 1 bit position 4"},
         R"({"glasses":false,"moustache":false,"beard":false,"teethVisible":false,"blink":false,"mouthOpen":false,
             "leftEyePatch":false,"rightEyePatch":false,"bothEyePatch":false,"darkGlasses":false,
             "featureDistortingMedicalCondition":false})"},
    };
    // In the first case 0x05 decodes as the specified bit plus moustache (0x04), and 0x80 in the
    // top byte is a reserved ISO bit. In the last case 0x10 in the middle byte lies past the
    // INCITS flags.
    for (const Case& c : cases) {
        PropertyMask iso;
        incits::FeatureMask ansi;
        // Decodes through the FlagMask base, so the same calls run for both the ISO and the INCITS
        // bit tables.
        FlagMask& mask = c.incits ? static_cast<FlagMask&>(ansi) : iso;
        ErrorManager errors;
        BinaryDataReader reader(Hex(c.bytes));
        reader.set_error_manager(&errors);
        DecodeContext context;
        context.reader = &reader;
        mask.Decode(Json::Value(), &context);
        // Each reserved bit that is set is reported as 1001 with detail 'propertyMask', and the
        // named flags still decode.
        ASSERT_EQ(c.errors.size(), errors.size()) << c.bytes;
        for (size_t i = 0; i < c.errors.size(); ++i) {
            EXPECT_EQ(1001, errors.errors()[i].code);
            EXPECT_EQ(c.errors[i], errors.errors()[i].context);
            EXPECT_EQ("propertyMask", errors.errors()[i].detail);
        }
        Json::Value out(Json::objectValue);
        EncodeJsonContext json_context;
        mask.EncodeJson(&out, &json_context);
        // A decoded mask with its lowest bit clear, like 00 01 00, writes no 'propertyMask' member
        // even though another bit is set. With that bit set, the flags are written as booleans and
        // the specified bit itself is left out.
        if (*c.json) {
            EXPECT_EQ(ParseJson(c.json), out["propertyMask"]) << c.bytes;
        } else {
            EXPECT_FALSE(out.isMember("propertyMask")) << c.bytes;
        }
    }
}

TEST(Record2005Test, PoseAngles)
{
    struct Case {
        bool uncertainty;
        const char* parent;
        const char* bytes;
    } cases[] = {
        {false, R"({"poseAngle": {"yaw": 0, "pitch": 90, "roll": -90}})", "01 2E 88"},
        {false, R"({"poseAngle": {"yaw": 180}})", "5B 00 00"},
        {false, R"({"poseAngle": {"yaw": -180, "pitch": -1, "roll": 181}})", "5B B4 00"},
        {false, R"({})", "00 00 00"},
        {false, R"({"poseAngle": 3})", "00 00 00"},
        {true, R"({"poseUncertaintyAngle": {"yaw": 5}})", "06 00 00"},
        {true, R"({"poseUncertaintyAngle": {"yaw": 255, "roll": "x"}})", "00 00 00"},
    };
    // The expected bytes fit ((a + 360) % 360) / 2 + 1 with integer division: 0 -> 01, 90 -> 2E,
    // -90 -> 88, 180 and -180 -> 5B, -1 -> B4. Roll 181, a missing member and a non-object all
    // give 00, the unspecified code. Uncertainty stores value + 1 (5 -> 06); 255, which would need
    // 256, and a string both write 00.
    for (const Case& c : cases) {
        PoseAngle angle;
        PoseUncertaintyAngle uncertainty;
        PoseAngle& block = c.uncertainty ? uncertainty : angle;
        BinaryDataWriter writer;
        EncodeContext context;
        block.Encode(ParseJson(c.parent), Json::Value(), &writer, &context);
        EXPECT_EQ(c.bytes, ToHex(*writer.output())) << c.parent;
    }
    PoseAngle decoded;
    BinaryDataReader reader(Hex("01 B5 B4"));
    DecodeContext context;
    context.reader = &reader;
    decoded.Decode(Json::Value(), &context);
    // The decoded values fit (b - 1) * 2 folded back into -180..180: 01 -> 0, B5 (181) -> 360 ->
    // 0, and B4 (180) -> 358 -> -2.
    EXPECT_EQ(0, decoded.yaw.value);
    EXPECT_EQ(0, decoded.pitch.value);
    EXPECT_EQ(-2, decoded.roll.value);
    BinaryDataReader unspecified(Hex("01 B5 00"));
    context.reader = &unspecified;
    decoded.Decode(Json::Value(), &context);
    Json::Value out(Json::objectValue);
    EncodeJsonContext json_context;
    // A 00 byte leaves that angle unspecified, so roll is absent from the JSON while the zero yaw
    // and pitch are still written.
    decoded.EncodeJson(&out, &json_context);
    EXPECT_EQ(ParseJson(R"({"poseAngle": {"yaw": 0, "pitch": 0}})"), out);

    PoseUncertaintyAngle none;
    BinaryDataReader zeros(Hex("00 00 00"));
    context.reader = &zeros;
    none.Decode(Json::Value(), &context);
    Json::Value empty(Json::objectValue);
    none.EncodeJson(&empty, &json_context);
    // All-zero uncertainty bytes add no member at all, not even an empty object.
    EXPECT_TRUE(empty.empty());
}

TEST(Record2005Test, BlockEncodingWithoutImageInformation)
{
    ErrorManager errors;
    Bytes block = EncodeBlock<FacRecordData>(
        R"({"facialInformation": {"gender": "Female", "eyeColor": 3, "hairColor": 4, "expression": 1,
              "propertyMask": {"glasses": true}, "poseAngle": {"yaw": 0, "pitch": 0},
              "poseUncertaintyAngle": {"yaw": 5}},
            "featurePoints": [{"featurePointType": 1, "featurePointCode": 33, "x": 100, "y": 200}],
            "image": {"data": "AAEC"}})",
        &errors);
    // 1011 for the missing image information only
    EXPECT_EQ(std::vector<int>{1011}, Codes(errors));
    // Trace: a 6-byte header with length 0x1F and one point, then 14 facial bytes. These hold
    // gender 'Female' as 02, mask 00 00 03, pose 01 01 00 (roll is absent) and uncertainty 06 00
    // 00. Next comes the 8-byte point (type 01, code 0x21, x 0x64, y 0xC8, two zero bytes). No
    // bytes at all are written for image information, and 'AAEC' becomes 00 01 02. In total 6 + 14
    // + 8 + 3 = 31.
    EXPECT_EQ(ToHex(Hex("00 00 00 1F 00 01 02 03 04 00 00 03 00 01 01 01 00 06 00 00"
                        " 01 21 00 64 00 C8 00 00  00 01 02")),
              ToHex(block));
}

TEST(Record2005Test, CodedFieldsAcceptTheirTablesOnly)
{
    struct Case {
        bool incits;
        const char* facial;
        const char* gender_eye_hair;
        std::vector<int> codes;
    } cases[] = {
        {false, R"("gender": "Female", "eyeColor": "Multi-Coloured", "hairColor": "White")", "02 06 06", {}},
        {false, R"("gender": 2, "eyeColor": 6, "hairColor": 6)", "02 06 06", {}},
        {false, R"("gender": "female", "eyeColor": 6, "hairColor": 6)", "00 06 06", {1011}},
        {true, R"("gender": "Unknown", "eyeColor": "Multi-Colored", "hairColor": "Strawberry")", "03 10 16", {}},
        {true, R"("gender": 1, "eyeColor": "Multi-Coloured", "hairColor": 3)", "01 00 03", {1011}},
    };
    // A name must match its table's spelling exactly: ISO takes 'Multi-Coloured', INCITS takes
    // 'Multi-Colored', and lowercase 'female' fails. An unmatched name writes 00 and reports 1011,
    // while the numbers in these cases are written as given.
    for (const Case& c : cases) {
        std::string json = std::string(R"({"facialInformation": {)") + c.facial + R"(, "expression": 0}})";
        ErrorManager errors;
        Bytes block =
            c.incits ? EncodeBlock<incits::FacRecordData>(json, &errors) : EncodeBlock<FacRecordData>(json, &errors);
        ASSERT_GE(block.size(), 9u);
        // Bytes 6 to 8 follow the 4-byte block length and the 2-byte point count.
        EXPECT_EQ(c.gender_eye_hair, ToHex(Bytes(block.begin() + 6, block.begin() + 9))) << c.facial;
        std::vector<int> expected = c.codes;
        expected.push_back(1011);  // "image"
        expected.push_back(1011);  // "imageInformation"
        EXPECT_EQ(expected, Codes(errors)) << c.facial;
    }
}

TEST(Record2005Test, BlocksThatWriteNothingAreNotCounted)
{
    ErrorManager errors;
    Bytes bytes = records_test::EncodeRecord<FacialImageRecord2005>(ParseJson(R"({"facialRecordData": [
            {"facialInformation": 3},
            {"facialInformation": {"gender": 1, "eyeColor": 1, "hairColor": 1, "expression": 1},
             "featurePoints": {}},
            7,
            {"facialInformation": {"gender": 1, "eyeColor": 1, "hairColor": 1, "expression": 1}}]})"),
                                                                    &errors);
    // The first three elements are dropped with 1010: a non-object 'facialInformation', a
    // non-array 'featurePoints' and a bare number. The last element writes a block but lacks
    // 'image' and 'imageInformation', which gives the two 1011s.
    EXPECT_EQ((std::vector<int>{1010, 1010, 1010, 1011, 1011}), Codes(errors));
    EXPECT_EQ("JSON member 'featurePoints' must be an array", errors.errors()[1].message);
    // one counted block of 20 bytes
    ASSERT_EQ(34u, bytes.size());
    // Record length 0x22 = 14 + 20 and a block count of 1: only the block that was actually
    // written is counted.
    EXPECT_EQ("00 00 00 22 00 01", ToHex(Bytes(bytes.begin() + 8, bytes.begin() + 14)));
    // The block is its 6-byte header plus the 14 facial bytes, with zero feature points.
    EXPECT_EQ("00 00 00 14 00 00", ToHex(Bytes(bytes.begin() + 14, bytes.begin() + 20)));
}

TEST(Record2005Test, DecodesTheBinaryForm)
{
    ErrorManager errors;
    Bytes record = Record({Block(std::string(kFacial) + " 01 21 00 64 00 C8 00 00 " + kImageInfo, 1, Hex("FF D8 FF"))});
    bool at_end = false;
    // The `true` asks for descriptions, so coded values come back as table names; `at_end` is
    // expected true once the whole record has been read.
    Json::Value json = records_test::DecodeRecord<FacialImageRecord2005>(record, &errors, true, &at_end);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(at_end);
    // Roll 00 is absent from 'poseAngle', the uncertainty byte 06 comes back as 5, and the image
    // bytes come back base64 encoded.
    Json::Value expected = ParseJson(R"J({"facialRecordData": [{
        "facialInformation": {"gender": "Female", "eyeColor": "Brown", "hairColor": "Brown",
            "expression": "Neutral (non-smiling) with both eyes open and mouth closed)",
            "propertyMask": {"glasses": true, "moustache": false, "beard": false, "teethVisible": false,
                "blink": false, "mouthOpen": false, "leftEyePatch": false, "rightEyePatch": false,
                "darkGlasses": false, "featureDistortingMedicalCondition": false},
            "poseAngle": {"yaw": 0, "pitch": 0}, "poseUncertaintyAngle": {"yaw": 5}},
        "featurePoints": [{"featurePointType": 1, "featurePointCode": 33, "x": 100, "y": 200}],
        "imageInformation": {"faceImageType": "Full Frontal", "imageDataType": "jpg", "width": 640,
            "height": 480, "imageColorSpace": "24 bit RGB",
            "sourceType": "Static photograph from an unknown source", "deviceType": 0, "quality": 0},
        "image": {"data": "/9j/"}}]})J");
    EXPECT_EQ(expected, json) << json.toStyledString();
}

TEST(Record2005Test, DecodingReportsAndGoesOn)
{
    // A record length of 10 is reported; a block without image bytes too.
    ErrorManager errors;
    Bytes record = Record({Block(std::string(kFacial) + " " + kImageInfo, 0, Bytes())}, 10);
    Json::Value json = records_test::DecodeRecord<FacialImageRecord2005>(record, &errors);
    // The stored length of 10 disagrees with the real size and is reported as 1001. Decoding then
    // continues, and the block without image bytes adds 1009.
    EXPECT_EQ((std::vector<int>{1001, 1009}), Codes(errors));
    EXPECT_EQ("Offset: 12", errors.errors()[0].context);
    EXPECT_EQ("Image data not present in ISO 19794 FAC object", errors.errors()[1].message);
    EXPECT_FALSE(json["facialRecordData"][0].isMember("image"));
    // A zero point count writes no 'featurePoints' member.
    EXPECT_FALSE(json["facialRecordData"][0].isMember("featurePoints"));

    // A wrong version is reported, a wrong identifier ends the decoding.
    Bytes version = record;
    version[6] = '2';
    ErrorManager version_errors;
    records_test::DecodeRecord<FacialImageRecord2005>(version, &version_errors);
    // Only the first error is checked, because this copy still carries the wrong record length of
    // 10.
    EXPECT_EQ(1001, version_errors.errors()[0].code);
    Bytes format = record;
    format[1] = 'I';
    format[2] = 'R';
    ErrorManager format_errors;
    try {
        records_test::DecodeRecord<FacialImageRecord2005>(format, &format_errors);
        FAIL();
    } catch (const Quelix::QuelixException& e) {
        // A mismatch in the identifier bytes is not reported and skipped; it throws
        // QuelixException with code 15.
        EXPECT_EQ(15, e.code);
    }
}

TEST(Record2005Test, LyingBlockLengthsEndTheDecoding)
{
    Bytes image = Hex("01 02 03");
    for (long long delta : {-4LL, 1LL, 1000LL}) {
        Bytes record = Record({Block(std::string(kFacial) + " " + kImageInfo, 0, image)});
        // The true block length is 35: 6 header bytes, 14 facial bytes, 12 image information bytes
        // and 3 image bytes. The deltas -4, +1 and +1000 give 31, 36 and 1035.
        unsigned long long length = 35 + delta;
        // Overwrites the block length at offsets 14 to 17, just after the 14-byte record header,
        // most significant byte first.
        for (int i = 0; i < 4; ++i) record[14 + i] = static_cast<unsigned char>(length >> (8 * (3 - i)));
        ErrorManager errors;
        EXPECT_THROW(records_test::DecodeRecord<FacialImageRecord2005>(record, &errors), EndOfBufferException) << delta;
    }
}

TEST(Record2005Test, DecodeTwiceKeepsOnlyTheSecondRecord)
{
    FacialImageRecord2005 record;
    ErrorManager errors;
    // One record object decodes a two-block record and then a one-block record. The block list
    // ends with a single entry, so Decode replaces earlier blocks instead of appending to them.
    for (int blocks : {2, 1}) {
        std::vector<Bytes> list(blocks, Block(std::string(kFacial) + " " + kImageInfo, 0, Hex("00")));
        BinaryDataReader reader(records_test::Share(Record(list)));
        reader.set_error_manager(&errors);
        DecodeContext context;
        context.reader = &reader;
        record.Decode(Json::Value(), &context);
    }
    EXPECT_EQ(1u, record.blocks.size());
}

TEST(Record2005Test, DecodeJsonTakesAnArrayOrData)
{
    // 'featurePoints' sits inside 'facialInformation' here and is still read, giving a count of 1.
    const char* block = R"({"facialInformation": {"gender": 1, "expression": 3, "propertyMask": {"blink": true},
        "poseAngle": {"roll": -10}, "featurePoints": [{"featurePointType": 2, "x": 5}]},
        "image": {"data": "AAEC"}})";
    FacialImageRecord2005 from_array, from_object;
    DecodeJsonContext context;
    // The block list is accepted either as a top-level array or under a 'data' member, and both
    // forms must produce the same block.
    from_array.DecodeJson(ParseJson(std::string("[") + block + "]"), &context);
    from_object.DecodeJson(ParseJson(std::string(R"({"data": [)") + block + "]}"), &context);
    for (FacialImageRecord2005* record : {&from_array, &from_object}) {
        ASSERT_EQ(1u, record->blocks.size());
        const FacRecordData& b = record->blocks[0];
        EXPECT_EQ(1, b.gender.value);
        EXPECT_EQ(3, b.expression.value);
        EXPECT_TRUE(b.property_mask.bit("blink")->value);
        // Giving any 'propertyMask' object sets propertiesAreSpecified.
        EXPECT_TRUE(b.property_mask.bit("propertiesAreSpecified")->value);
        EXPECT_EQ(-10, b.pose_angle.roll.value);
        EXPECT_EQ(1, b.feature_point_count);
        EXPECT_EQ(5, b.feature_points[0].x.value);
        EXPECT_EQ(Hex("00 01 02"), b.image_data);
    }
    Json::Value meta;
    from_array.GetMetadata(&meta);
    EXPECT_EQ("object", meta["type"].asString());
    // Under 'facialInformation' the metadata lists properties as an array. eyeColor is its second
    // entry, with a maximum of 255, the range of one byte.
    EXPECT_EQ(255, meta["properties"]["facialInformation"]["properties"][1]["eyeColor"]["maxValue"].asInt());
}

TEST(Record2005Test, IncitsDescriptions)
{
    Bytes record =
        Record({Block("03 12 16 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00", 0, Hex("00"))});
    ErrorManager errors;
    Json::Value json = records_test::DecodeRecord<incits::FacialImageRecord_385_2004>(record, &errors, true);
    const Json::Value& block = json["facialRecordData"][0];
    EXPECT_EQ("Unknown", block["facialInformation"]["gender"].asString());
    EXPECT_EQ("Hazel", block["facialInformation"]["eyeColor"].asString());
    EXPECT_EQ("Strawberry", block["facialInformation"]["hairColor"].asString());
    EXPECT_EQ("Other", block["imageInformation"]["faceImageType"].asString());
    // The ISO decoder, also asked for descriptions, leaves gender and face image type as the plain
    // number 3.
    Json::Value iso = records_test::DecodeRecord<FacialImageRecord2005>(record, &errors, true);
    EXPECT_EQ(3, iso["facialRecordData"][0]["facialInformation"]["gender"].asInt());
    EXPECT_EQ(3, iso["facialRecordData"][0]["imageInformation"]["faceImageType"].asInt());
}
