/*
 * Exercises the 2011 facial image record and each of its parts on its own: the representation, the
 * facial information block with its masks and landmarks, and the image block. The helpers build
 * representation JSON from fixed capture, facial and image members. EncodePart encodes a single
 * part, and DecodePart decodes one and also requires the reader to stop exactly at the last byte.
 * TwoRepresentations builds a full record around a real JPEG, and later tests round-trip it byte
 * for byte, compare it against a separate decoder and cut it at every length.
 */
#include "records/FacialImageRecord2011.h"

#include "core/Base64.h"

#include "records_test_util.h"

using namespace biometric_objects;
using records_test::Bytes;
using records_test::Codes;
using records_test::Hex;
using records_test::ParseJson;
using records_test::ToHex;

namespace {

// Together with the 4-byte representation length, these fields fill bytes 0 to 17, which puts the
// quality block count at byte 18.
const char kRepresentationFields[] =
    R"("year": 2014, "month": 1, "day": 2, "hour": 3, "minute": 4, "second": 5, "millisecond": 678,
       "captureDeviceTechId": 1, "captureDeviceVendorId": 258, "captureDeviceTypeId": 772)";

const char kFacial[] = R"("facialInformation": {"gender": 1, "eyeColor": 2, "hairColor": 3, "subjectHeight": 4})";

const char kImageInformation[] =
    R"("imageInformation": {"faceImageType": 1, "imageDataType": 0, "width": 128, "height": 128,
        "spatialSamplingRateLevel": 0, "crossReference": 0, "imageColorSpace": 1})";

// Wraps the fixed members and any `extra` members into one representation object. With an empty
// `extra` there is no 'image' member, so encoding reports 1011.
std::string RepresentationJson(const std::string& extra)
{
    return std::string("{") + kRepresentationFields + ", " + kFacial + ", " + kImageInformation +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Encodes one element of "representations" alone.
Bytes EncodeRepresentation(const std::string& json, ErrorManager* errors)
{
    return records_test::EncodeRecord<biometric_objects::Representation>(ParseJson(json), errors);
}

template <class B> Bytes EncodePart(const std::string& json, ErrorManager* errors)
{
    return records_test::EncodeRecord<B>(ParseJson(json), errors);
}

// Decodes one part from `bytes` and renders it to JSON, with `descriptions` switching coded values
// to table names. The EXPECT makes every caller check that the part used up its input exactly.
template <class B> Json::Value DecodePart(const Bytes& bytes, ErrorManager* errors, bool descriptions = false)
{
    BinaryDataReader reader(bytes);
    reader.set_error_manager(errors);
    DecodeContext context;
    context.reader = &reader;
    B block;
    block.Decode(Json::Value(), &context);
    EXPECT_TRUE(reader.Eof());
    Json::Value out(Json::objectValue);
    EncodeJsonContext json_context;
    json_context.encode_descriptions = descriptions;
    block.EncodeJson(&out, &json_context);
    return out;
}

// Two representations: quality blocks, landmarks, both masks, processing flags
// and a real JPEG.
Json::Value TwoRepresentations()
{
    // The same photo goes into both representations, so the record holds two copies of it.
    const Bytes& jpeg = records_test::CjpegPhoto();
    std::string base64 = Quelix::Base64Encode(jpeg.data(), jpeg.size());
    std::string first = RepresentationJson(
        R"("qualityBlocks": [{"qualityScore": 90, "qualityAlgorithmVendorId": 257, "qualityAlgorithmId": 2},
                             {"qualityScore": 255, "qualityAlgorithmVendorId": 65535, "qualityAlgorithmId": 0}],
           "landmarkPoints": [{"landmarkPointType": 1, "landmarkPointCode": 17, "x": 40, "y": 50, "z": 0},
                              {"landmarkPointType": 1, "landmarkPointCode": 18, "x": 88, "y": 51, "z": 7}],
           "image": {"data": ")" +
        base64 + "\"}");
    // The second representation starts as the same JSON text as the first and then diverges below.
    // Only the first gets masks and pose angles, and the second keeps one quality block and a
    // gender given by name.
    Json::Value data =
        ParseJson(std::string(R"({"temporalSemantics": 1, "representations": [)") + first + ", " + first + "]}");
    Json::Value& facial = data["representations"][0]["facialInformation"];
    facial["propertyMask"] = ParseJson(R"({"glasses": true, "headCoveringPresent": true})");
    facial["expressionMask"] = ParseJson(R"({"smile": true, "vendorSpecific4": true})");
    facial["poseAngle"] = ParseJson(R"({"yaw": -10, "pitch": 4, "roll": 0})");
    facial["poseUncertaintyAngle"] = ParseJson(R"({"yaw": 3})");
    data["representations"][0]["imageInformation"]["postAcquisitionMask"] =
        ParseJson(R"({"rotated": true, "superResolutionProcessed": true})");
    data["representations"][1]["qualityBlocks"].resize(1);
    data["representations"][1]["facialInformation"]["gender"] = "Female";
    return data;
}

}  // namespace

TEST(Record2011Test, HeaderOnly)
{
    ErrorManager errors;
    Bytes bytes = records_test::EncodeRecord<FacialImageRecord2011>(
        ParseJson(R"({"representations": [], "temporalSemantics": 1})"), &errors);
    // 17 bytes: 8 fixed header bytes, record length 0x11, a 2-byte representation count of 0, a
    // certification flag byte at offset 14, and temporal semantics 00 01.
    EXPECT_EQ("46 41 43 00 30 33 30 00 00 00 00 11 00 00 00 00 01", ToHex(bytes));
    EXPECT_TRUE(errors.empty());

    Json::Value json = records_test::DecodeRecord<FacialImageRecord2011>(bytes, &errors);
    // Decoding the empty record reports the zero count as 1001 at 'Offset: 12'. It still returns
    // temporalSemantics, but no 'representations' member.
    EXPECT_EQ(ParseJson(R"({"temporalSemantics": 1})"), json);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1001, errors.errors()[0].code);
    EXPECT_EQ("Offset: 12", errors.errors()[0].context);

    ErrorManager missing;
    bytes = records_test::EncodeRecord<FacialImageRecord2011>(ParseJson(R"({"representations": []})"), &missing);
    // A missing 'temporalSemantics' is written as 00 00 with one error, and the rest of the header
    // is unchanged.
    EXPECT_EQ("46 41 43 00 30 33 30 00 00 00 00 11 00 00 00 00 00", ToHex(bytes));
    ASSERT_EQ(1u, missing.size());
    EXPECT_EQ("Value 'temporalSemantics' is required", missing.errors()[0].message);

    // A top-level array, a missing list or a non-array list each write nothing and report one
    // error.
    for (const char* bad : {R"([])", R"({})", R"({"representations": 5})"}) {
        ErrorManager errors_bad;
        EXPECT_TRUE(records_test::EncodeRecord<FacialImageRecord2011>(ParseJson(bad), &errors_bad).empty());
        EXPECT_EQ(1u, errors_bad.size()) << bad;
    }
}

TEST(Record2011Test, SmallestRepresentation)
{
    ErrorManager errors;
    Bytes bytes = records_test::EncodeRecord<FacialImageRecord2011>(
        ParseJson(std::string(R"({"temporalSemantics": 0, "representations": [)") +
                  RepresentationJson(R"("image": {})") + "]}"),
        &errors);
    EXPECT_TRUE(errors.empty());
    // The 68 bytes are the 17-byte header (record length 0x44, count 1) plus a 51-byte
    // representation, whose own length 0x33 sits at offsets 17 to 20. 'image': {} writes an empty
    // image without a report.
    ASSERT_EQ(68u, bytes.size());
    EXPECT_EQ("00 00 00 44 00 01", ToHex(Bytes(bytes.begin() + 8, bytes.begin() + 14)));
    EXPECT_EQ("00 00 00 33", ToHex(Bytes(bytes.begin() + 17, bytes.begin() + 21)));

    // A certification flag of 1 is read without a report and written back as 0.
    bytes[14] = 1;
    ErrorManager decode_errors;
    Json::Value json = records_test::DecodeRecord<FacialImageRecord2011>(bytes, &decode_errors);
    EXPECT_TRUE(decode_errors.empty());
    EXPECT_FALSE(json["representations"][0].isMember("qualityBlocks"));
    EXPECT_FALSE(json["representations"][0].isMember("image"));
    // The decoded JSON has no 'image' member, so re-encoding writes an empty image and reports
    // 1011 into the same list that the decode left empty.
    Bytes again = records_test::EncodeRecord<FacialImageRecord2011>(json, &decode_errors);
    bytes[14] = 0;
    // Once the flag is put back to 0, the original and re-encoded bytes must match.
    EXPECT_EQ(ToHex(bytes), ToHex(again));
    // 1011 for "image" only
    EXPECT_EQ(std::vector<int>{1011}, Codes(decode_errors));

    // A wrong version is reported once and the rest still decodes.
    bytes[6] = '2';
    ErrorManager version;
    json = records_test::DecodeRecord<FacialImageRecord2011>(bytes, &version);
    EXPECT_EQ(std::vector<int>{1001}, Codes(version));
    EXPECT_EQ(2014, json["representations"][0]["year"].asInt());
}

TEST(Record2011Test, QualityBlocks)
{
    ErrorManager errors;
    Bytes bytes = EncodeRepresentation(RepresentationJson(R"("image": {}, "qualityBlocks": [
            {"qualityScore": 1, "qualityAlgorithmVendorId": 2, "qualityAlgorithmId": 3},
            {"qualityScore": 4, "qualityAlgorithmVendorId": 5, "qualityAlgorithmId": 6}])"),
                                       &errors);
    EXPECT_TRUE(errors.empty());
    // Bytes 18 to 28 hold the count 02 and then 5 bytes per block: a score byte, a two-byte vendor
    // id and a two-byte algorithm id. The first block is therefore 01 00 02 00 03.
    EXPECT_EQ("02 01 00 02 00 03 04 00 05 00 06", ToHex(Bytes(bytes.begin() + 18, bytes.begin() + 29)));

    ErrorManager not_array;
    bytes = EncodeRepresentation(RepresentationJson(R"("image": {}, "qualityBlocks": {})"), &not_array);
    // A non-array list reports 1010 and writes count 0 with no blocks, which leaves the
    // representation at 51 bytes.
    EXPECT_EQ(std::vector<int>{1010}, Codes(not_array));
    EXPECT_EQ(0, bytes[18]);
    EXPECT_EQ(51u, bytes.size());

    // 256 blocks do not fit the count byte: refused, never written as 0.
    Json::Value data = ParseJson(RepresentationJson(R"("image": {})"));
    for (int i = 0; i < 256; ++i)
        data["qualityBlocks"].append(ParseJson(R"({"qualityScore": 1, "qualityAlgorithmVendorId": 2,
                                                   "qualityAlgorithmId": 3})"));
    ErrorManager too_many;
    bytes = EncodeRepresentation(data.toStyledString(), &too_many);
    EXPECT_EQ(std::vector<int>{1005}, Codes(too_many));
    EXPECT_EQ(0, bytes[18]);
    EXPECT_EQ(51u, bytes.size());
    data["qualityBlocks"].resize(255);
    ErrorManager just_fits;
    bytes = EncodeRepresentation(data.toStyledString(), &just_fits);
    EXPECT_TRUE(just_fits.empty());
    // 255 is the largest count one byte can hold, so it is written as is with no error.
    EXPECT_EQ(255, bytes[18]);
}

TEST(Record2011Test, FacialInformation)
{
    ErrorManager errors;
    Bytes bytes = EncodePart<FacialInfo>(
        R"({"facialInformation": {"gender": "Female", "eyeColor": "Unspecifed", "hairColor": 255, "subjectHeight": 0}})",
        &errors);
    // 17 bytes: landmark count 00 00, gender 02, eye colour 00 for the table name 'Unspecifed',
    // hair FF and height 00. Then come 3 property mask bytes, 2 expression mask bytes and 6 bytes
    // of pose and uncertainty angles.
    EXPECT_EQ("00 00 02 00 FF 00 00 00 00 00 00 00 00 00 00 00 00", ToHex(bytes));
    EXPECT_TRUE(errors.empty());
    bytes = EncodePart<FacialInfo>(
        R"({"facialInformation": {"gender": 1, "eyeColor": "Unspecified", "hairColor": 255, "subjectHeight": 0}})",
        &errors);
    // 'Unspecified' is not the table's spelling, so it adds one 1011 to the reused list, which was
    // empty until now.
    EXPECT_EQ(std::vector<int>{1011}, Codes(errors));

    struct Case {
        const char* facial;  // the masks inside "facialInformation"
        const char* masks;   // property and expression mask bytes
        std::vector<int> codes;
    } cases[] = {
        {R"("propertyMask": {})", "00 00 01 00 00", {}},
        {R"("propertyMask": {"glasses": true, "darkGlasses": true, "propertiesAreSpecified": false})",
         "00 02 03 00 00",
         {}},
        {R"("propertyMask": {"headCoveringPresent": true, "featureDistortingMedicalCondition": 2})",
         "00 0C 01 00 00",
         {}},
        {R"("expressionMask": {"smile": true, "vendorSpecific4": true})", "00 00 00 80 05", {}},
        {R"("expressionMask": {"frowning": true, "vendorSpecific1": true})", "00 00 00 10 41", {}},
        {R"("expressionMask": [], "propertyMask": 1)", "00 00 00 00 00", {1010, 1010}},
    };
    // Any property mask object sets bit 0x000001, even with 'propertiesAreSpecified' false.
    // headCoveringPresent plus featureDistortingMedicalCondition (set by 2) adds 0x000C00. The
    // 2-byte expression mask also sets its lowest bit: smile with vendorSpecific4 adds 0x8004, and
    // frowning with vendorSpecific1 adds 0x1040. Non-object masks report 1010 and write zeros.
    for (const Case& c : cases) {
        ErrorManager mask_errors;
        std::string json = std::string(R"({"facialInformation": {"gender": 1, "eyeColor": 1, "hairColor": 1,
                                           "subjectHeight": 1, )") +
                           c.facial + "}}";
        Bytes facial = EncodePart<FacialInfo>(json, &mask_errors);
        ASSERT_EQ(17u, facial.size());
        // The mask bytes sit at offsets 6 to 10, after the 2-byte landmark count and the four
        // one-byte fields.
        EXPECT_EQ(c.masks, ToHex(Bytes(facial.begin() + 6, facial.begin() + 11))) << c.facial;
        EXPECT_EQ(c.codes, Codes(mask_errors)) << c.facial;
    }
}

TEST(Record2011Test, MaskDecoding)
{
    struct Case {
        const char* bytes;  // property mask, expression mask
        std::vector<std::string> contexts;
        bool property;
        bool expression;
    } cases[] = {
        {"00 00 00 00 00", {}, false, false},
        {"00 00 01 00 01", {}, true, true},
        {"01 10 01 00 00", {"Offset: 6 bit position 0", "Offset: 7 bit position 4"}, true, false},
        {"80 00 01 00 00", {"Offset: 7 bit position 7"}, true, false},
        {"00 00 00 08 80", {"Offset: 9 bit position 3", "Offset: 11 bit position 7"}, false, false},
    };
    for (const Case& c : cases) {
        // The prefix holds landmark count 0, gender 2, eye 1, hair 3 and height 4; the six
        // trailing zeros are the pose and uncertainty angles.
        Bytes bytes = Hex(std::string("00 00 02 01 03 04 ") + c.bytes + " 00 00 00 00 00 00");
        ErrorManager errors;
        Json::Value json = DecodePart<FacialInfo>(bytes, &errors);
        // Set bits outside the named flags are reported one by one with these contexts, even in an
        // expression mask whose specified bit is clear. A mask is written to JSON only when its
        // lowest bit is set.
        ASSERT_EQ(c.contexts.size(), errors.size()) << c.bytes;
        for (size_t i = 0; i < c.contexts.size(); ++i) EXPECT_EQ(c.contexts[i], errors.errors()[i].context);
        const Json::Value& facial = json["facialInformation"];
        EXPECT_EQ(c.property, facial.isMember("propertyMask")) << c.bytes;
        EXPECT_EQ(c.expression, facial.isMember("expressionMask")) << c.bytes;
        // A written mask lists every flag: 11 for the property mask and 10 for the expression
        // mask.
        if (c.property) { EXPECT_EQ(11u, facial["propertyMask"].size()); }
        if (c.expression) { EXPECT_EQ(10u, facial["expressionMask"].size()); }
    }
    ErrorManager errors;
    Json::Value described =
        DecodePart<FacialInfo>(Hex("00 00 02 00 FF 00 00 00 00 00 00 00 00 00 00 00 00"), &errors, true);
    EXPECT_EQ("Female", described["facialInformation"]["gender"].asString());
    EXPECT_EQ("Unspecifed", described["facialInformation"]["eyeColor"].asString());
}

TEST(Record2011Test, Landmarks)
{
    const char* facial = R"("facialInformation": {"gender": 2, "eyeColor": 1, "hairColor": 1, "subjectHeight": 1})";
    ErrorManager errors;
    Bytes two = EncodePart<FacialInfo>(std::string("{") + facial + R"(, "landmarkPoints": [
        {"landmarkPointType": 1, "landmarkPointCode": 2, "x": 3, "y": 4, "z": 5},
        {"landmarkPointType": 6, "landmarkPointCode": 7, "x": 8, "y": 9, "z": 10}]})",
                                       &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(33u, two.size());
    // The count 00 02 comes first, then gender 02 at byte 2. Each landmark adds 8 bytes (type,
    // code, then two bytes each for x, y and z), so 17 + 2 * 8 = 33.
    EXPECT_EQ("00 02 02", ToHex(Bytes(two.begin(), two.begin() + 3)));
    EXPECT_EQ("01 02 00 03 00 04 00 05 06 07 00 08 00 09 00 0A", ToHex(Bytes(two.begin() + 17, two.end())));
    // Decoding puts the points back under a top-level 'landmarkPoints', next to
    // 'facialInformation'.
    Json::Value json = DecodePart<FacialInfo>(two, &errors);
    EXPECT_EQ(2, json["facialInformation"]["gender"].asInt());
    EXPECT_EQ(10, json["landmarkPoints"][1]["z"].asInt());

    // Inside "facialInformation" they are not read; an object is refused.
    Bytes inside = EncodePart<FacialInfo>(
        R"({"facialInformation": {"gender": 2, "eyeColor": 1, "hairColor": 1, "subjectHeight": 1,
            "landmarkPoints": [{"landmarkPointType": 1}]}})",
        &errors);
    // The nested list is ignored, so the count is written as 00 00.
    EXPECT_EQ("00 00", ToHex(Bytes(inside.begin(), inside.begin() + 2)));
    ErrorManager object;
    EXPECT_TRUE(EncodePart<FacialInfo>(std::string("{") + facial + R"(, "landmarkPoints": {}})", &object).empty());
    // A non-array list writes nothing at all, and this message spells 'Array' with a capital,
    // unlike the 2005 record's 'array'.
    EXPECT_EQ("JSON member 'landmarkPoints' must be an Array", object.errors()[0].message);

    // More landmarks than the count holds are refused, not wrapped.
    Json::Value many = ParseJson(std::string("{") + facial + "}");
    Json::Value point = ParseJson(R"({"landmarkPointType": 1, "landmarkPointCode": 2, "x": 3, "y": 4, "z": 5})");
    // 65536 is one past 0xFFFF, the maximum of the two-byte count.
    for (int i = 0; i < 65536; ++i) many["landmarkPoints"].append(point);
    ErrorManager too_many;
    BinaryDataWriter writer;
    EncodeContext context;
    context.error_manager = &too_many;
    FacialInfo info;
    info.Encode(many, Json::Value(), &writer, &context);
    EXPECT_EQ(std::vector<int>{1005}, Codes(too_many));
    // The whole facial information block is withheld, not just the points.
    EXPECT_TRUE(writer.output()->empty());
}

TEST(Record2011Test, ImageBlock)
{
    ErrorManager errors;
    Bytes bytes = EncodePart<Image>(
        R"({"imageInformation": {"faceImageType": "basic3D", "imageDataType": "png", "width": 640, "height": 480,
              "spatialSamplingRateLevel": 0, "crossReference": 0, "imageColorSpace": "Greyscale8bit"},
            "image": {"data": "AAEC"}})",
        &errors);
    // Trace: 'basic3D' -> 80 and 'png' -> 03, then width 02 80, height 01 E0, spatial sampling 00,
    // post-acquisition mask 00 00 and cross reference 00. 'Greyscale8bit' -> 03, then a 4-byte
    // length of 3 and the data 00 01 02. That makes 15 fixed bytes plus the image.
    EXPECT_EQ("80 03 02 80 01 E0 00 00 00 00 03 00 00 00 03 00 01 02", ToHex(bytes));
    EXPECT_TRUE(errors.empty());

    const char* info = R"("imageInformation": {"faceImageType": 4, "imageDataType": 0, "width": 1, "height": 1,
        "spatialSamplingRateLevel": 0, "crossReference": 0, "imageColorSpace": 0,
        "postAcquisitionMask": {"rotated": true, "superResolutionProcessed": true}})";
    struct Case {
        const char* image;
        const char* tail;  // mask, cross reference, colour space, length, data
        std::vector<int> codes;
    } cases[] = {
        {R"(, "image": {"data": ""})", "04 01 00 00 00 00 00 00", {}},
        {R"(, "image": {})", "04 01 00 00 00 00 00 00", {}},
        {"", "04 01 00 00 00 00 00 00", {1011}},
        {R"(, "image": "AAEC")", "04 01 00 00 00 00 00 00", {1010}},
        {R"(, "image": {"data": 5})", "04 01 00 00 00 00 00 00", {1010}},
        {R"(, "image": {"data": "AA=="})", "04 01 00 00 00 00 00 01 00", {}},
        {R"(, "image": {"data": "AAEC!AAEC"})", "04 01 00 00 00 00 00 03 00 01 02", {}},
    };
    // An empty string, or an object without 'data', writes a zero length without a report. A
    // missing 'image' does the same with 1011, and a non-object or a non-string 'data' does it
    // with 1010. Base64 'AA==' gives one byte, and for 'AAEC!AAEC' only the part before '!'
    // reaches the output.
    for (const Case& c : cases) {
        ErrorManager case_errors;
        Bytes block = EncodePart<Image>(std::string("{") + info + c.image + "}", &case_errors);
        // Offset 7 skips type, data type, width, height and spatial sampling rate. What remains is
        // the 2-byte post-acquisition mask (rotated with superResolutionProcessed gives 04 01),
        // cross reference, colour space, the 4-byte length and the data.
        EXPECT_EQ(c.tail, ToHex(Bytes(block.begin() + 7, block.end()))) << c.image;
        EXPECT_EQ(c.codes, Codes(case_errors)) << c.image;
    }

    ErrorManager decode_errors;
    // Type 81 decodes as 'fullFrontal3D', with width and height 1 and post-acquisition mask 00 08,
    // whose reserved bit 3 is set. The length is 1, followed by the single data byte 07.
    Json::Value json = DecodePart<Image>(Hex("81 00 00 01 00 01 00 08 00 00 00 00 00 00 01 07"), &decode_errors, true);
    ASSERT_EQ(1u, decode_errors.size());
    EXPECT_EQ("Reserve bit at position 3 is reserved and should be 0", decode_errors.errors()[0].message);
    EXPECT_EQ("postAcquisitionMask", decode_errors.errors()[0].detail);
    EXPECT_EQ("fullFrontal3D", json["imageInformation"]["faceImageType"].asString());
    EXPECT_EQ(11u, json["imageInformation"]["postAcquisitionMask"].size());
    EXPECT_EQ("Bw==", json["image"]["data"].asString());
    // A zero image length writes no 'image' member, and type 4 stays the number 4 even with
    // descriptions on.
    json = DecodePart<Image>(Hex("04 00 00 01 00 01 00 00 00 00 00 00 00 00 00"), &decode_errors, true);
    EXPECT_EQ(4, json["imageInformation"]["faceImageType"].asInt());
    EXPECT_FALSE(json.isMember("image"));
}

TEST(Record2011Test, TwoRepresentationsRoundTripByteForByte)
{
    ASSERT_GT(records_test::CjpegPhoto().size(), 1000u);
    Json::Value data = TwoRepresentations();
    ErrorManager errors;
    Bytes first = records_test::EncodeRecord<FacialImageRecord2011>(data, &errors);
    EXPECT_TRUE(errors.empty());

    // Both decodes, with and without descriptions, must re-encode to identical bytes, so every
    // table name written on decode has to map back to the same code on encode.
    for (bool descriptions : {false, true}) {
        ErrorManager decode_errors;
        bool at_end = false;
        Json::Value json =
            records_test::DecodeRecord<FacialImageRecord2011>(first, &decode_errors, descriptions, &at_end);
        EXPECT_TRUE(decode_errors.empty());
        EXPECT_TRUE(at_end);
        ErrorManager encode_errors;
        Bytes second = records_test::EncodeRecord<FacialImageRecord2011>(json, &encode_errors);
        EXPECT_TRUE(encode_errors.empty());
        EXPECT_TRUE(first == second) << "descriptions " << descriptions;
    }
}

TEST(Record2011Test, SeparateDecoderReadsTheSameFields)
{
    Json::Value data = TwoRepresentations();
    ErrorManager errors;
    Bytes bytes = records_test::EncodeRecord<FacialImageRecord2011>(data, &errors);
    // OracleDecode reads the bytes with a separate decoder described by 'records_2011.fac' and
    // returns its own field names, such as 'vendor', 'quality' and 'landmarks'.
    Json::Value oracle = records_test::OracleDecode(bytes, "records_2011.fac");
    EXPECT_EQ(std::string("FAC\0", 4), oracle["format"].asString());
    EXPECT_EQ(std::string("030\0", 4), oracle["version"].asString());
    EXPECT_EQ(1, oracle["temporalSemantics"].asInt());
    ASSERT_EQ(2u, oracle["representations"].size());
    const Json::Value& rep = oracle["representations"][0];
    EXPECT_EQ(678, rep["millisecond"].asInt());
    EXPECT_EQ(258, rep["vendor"].asInt());
    EXPECT_EQ(772, rep["type"].asInt());
    // Quality and landmark entries come back as arrays of their fields, in byte order.
    EXPECT_EQ(ParseJson("[[90, 257, 2], [255, 65535, 0]]"), rep["quality"]);
    EXPECT_EQ(ParseJson("[[1, 17, 40, 50, 0], [1, 18, 88, 51, 7]]"), rep["landmarks"]);
    EXPECT_EQ(0x401 + 2, rep["propertyMask"].asInt());  // specified, glasses, head covering
    EXPECT_EQ(0x8005, rep["expressionMask"].asInt());
    EXPECT_EQ(ParseJson("[176, 3, 1]"), rep["pose"]);  // -10 -> 176, 4 -> 3, 0 -> 1
    // Uncertainty yaw 3 is stored as 4 (value plus one), and the unset pitch and roll are 0.
    EXPECT_EQ(ParseJson("[4, 0, 0]"), rep["uncertainty"]);
    // rotated and superResolutionProcessed together give 0x0401.
    EXPECT_EQ(0x0401, rep["imageInformation"]["postAcquisitionMask"].asInt());
    EXPECT_EQ(128, rep["imageInformation"]["width"].asInt());
    EXPECT_EQ(static_cast<int>(records_test::CjpegPhoto().size()), rep["image"]["length"].asInt());
    // 'Female' in the second representation is written as code 2.
    EXPECT_EQ(2, oracle["representations"][1]["gender"].asInt());
    EXPECT_EQ(1u, oracle["representations"][1]["quality"].size());
}

TEST(Record2011Test, EveryTruncationFailsCleanly)
{
    Json::Value data = TwoRepresentations();
    // Short images keep the record small, and with it the loop over every prefix.
    data["representations"][0]["image"]["data"] = "AAECAwQF";
    data["representations"][1]["image"]["data"] = "BgcI";
    ErrorManager errors;
    Bytes bytes = records_test::EncodeRecord<FacialImageRecord2011>(data, &errors);
    // Every prefix, from the empty buffer up to one byte short of the full record, must throw
    // EndOfBufferException; none may decode as a complete record.
    for (size_t size = 0; size < bytes.size(); ++size) {
        ErrorManager decode_errors;
        EXPECT_THROW(records_test::DecodeRecord<FacialImageRecord2011>(Bytes(bytes.begin(), bytes.begin() + size),
                                                                       &decode_errors),
                     EndOfBufferException)
            << size;
    }
}
