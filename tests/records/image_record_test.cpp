/*
 * Tests the facial image record in its 2005 and INCITS forms: how a block's UpdateImageDataAndInfo
 * checks, measures and converts the image it is given, and how whole records encode from JSON,
 * decode and round-trip byte for byte. Test images come from command-line tools run through a
 * shell, and JpegTwoThousandAvailable probes the JPEG 2000 codec by a write-and-read round trip.
 * BlockJson and RecordJson build the JSON input, and PassportRecord writes a record directly as
 * bytes. Image problems appear as QuelixException code 14, or as code-14 entries in an
 * ErrorManager when a whole record is encoded.
 */
#include "records/FacialImageRecord2005.h"

#include "codec/Qxic.h"
#include "core/Base64.h"

#include "records_test_util.h"

using namespace biometric_objects;
using records_test::Bytes;
using records_test::Codes;
using records_test::Hex;
using records_test::ParseJson;
using records_test::ToHex;

namespace {

// Block JSON carries image bytes as Base64 text under image.data.
std::string Base64(const Bytes& bytes) { return Quelix::Base64Encode(bytes.data(), bytes.size()); }

// Runs the command through the shell with stderr discarded, and returns its stdout as bytes.
Bytes Command(const std::string& command)
{
    std::string out = records_test::Run(command + " 2>/dev/null");
    return Bytes(out.begin(), out.end());
}

// A pipeline that writes a sample photo as PNM; tests add scaling and conversion stages to it.
const char kAstronaut[] = "/usr/bin/pngtopnm /usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// A block object around `image` with the given image information.
Json::Value BlockJson(const Bytes& image, const Json::Value& info)
{
    // Fixed facial information with exactly two feature points. The byte offsets used in later
    // tests count on these two points.
    Json::Value block = ParseJson(R"({"facialInformation": {"gender": 1, "eyeColor": 3, "hairColor": 2,
        "expression": 1, "propertyMask": {"glasses": true}, "poseAngle": {"yaw": 10, "pitch": -4, "roll": 2},
        "poseUncertaintyAngle": {"yaw": 3, "pitch": 3, "roll": 3}},
        "featurePoints": [{"featurePointType": 1, "featurePointCode": 17, "x": 40, "y": 50},
                          {"featurePointType": 1, "featurePointCode": 18, "x": 88, "y": 51}]})");
    // The image information is replaced as a whole, so each caller decides which members it has.
    block["image"]["data"] = Base64(image);
    block["imageInformation"] = info;
    return block;
}

Json::Value RecordJson(const Bytes& image, const std::string& info)
{
    Json::Value record;
    // Builds a record holding just one block; callers append more blocks when needed.
    record["facialRecordData"].append(BlockJson(image, ParseJson(info)));
    return record;
}

// Gives no width or height, so encoding must measure them from the image.
const char kJpgInfo[] = R"({"faceImageType": 1, "imageDataType": 0, "imageColorSpace": 1, "sourceType": 2,
    "deviceType": 0, "quality": 0})";

// Runs UpdateImageDataAndInfo of a 2005 block.
void Update(Bytes* image, const std::string& data, Json::Value* info)
{
    // A fresh block for each call. UpdateImageDataAndInfo may replace the bytes in `image` and
    // fill in members of `info`.
    FacRecordData block;
    block.UpdateImageDataAndInfo(image, ParseJson(data), info);
}

// Returns 0 when `f` finishes, or the code of the QuelixException it throws. Other exception types
// are not caught here.
int CodeOf(const std::function<void()>& f, std::string* message = nullptr)
{
    try {
        f();
    } catch (const Quelix::QuelixException& e) {
        if (message) *message = e.what();
        return e.code;
    }
    return 0;
}

// Makes an 8x8 JPEG, writes it as JPEG 2000, then reads that back. Only a correct width counts as
// support, and any codec exception means no support.
bool JpegTwoThousandAvailable()
{
    Bytes sample = Command(std::string(kAstronaut) + " | /usr/bin/pamscale -width 8 -height 8 | /usr/bin/cjpeg");
    try {
        Quelix::QxicApi::Qxic codec;
        codec.ReadImage(sample.data(), sample.size());
        auto jp2 = codec.WriteImage("jp2");
        // Reading JPEG 2000 back is needed as well (the records measure their images).
        Quelix::QxicApi::Qxic back;
        back.ReadImage(jp2->data(), jp2->size());
        return back.GetWidth() == 8;
    } catch (const Quelix::QuelixException&) {
        return false;
    }
}

}  // namespace

TEST(ImageRecordTest, JpegKeptAndMeasured)
{
    const Bytes& jpeg = records_test::CjpegPhoto();
    // A JPEG is kept byte for byte. The update sets imageDataType to 0 when it is missing and
    // fills in the measured 128x128 size, but a width already given (7) stays.
    for (const char* info : {R"({"imageDataType": 0})", R"({})", R"({"imageDataType": 0, "width": 7})"}) {
        Bytes image = jpeg;
        Json::Value json = ParseJson(info);
        Update(&image, "{}", &json);
        EXPECT_TRUE(image == jpeg) << info;
        EXPECT_EQ(0, json["imageDataType"].asInt()) << info;
        EXPECT_EQ(ParseJson(info).isMember("width") ? 7 : 128, json["width"].asInt()) << info;
        EXPECT_EQ(128, json["height"].asInt()) << info;
    }
}

TEST(ImageRecordTest, RawPixelsBecomeJpeg)
{
    // 16 x 8 pixels at 3 bytes each is 384 bytes. The cast wraps i * 7 into 0..255.
    Bytes raw(16 * 8 * 3);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 7);
    Json::Value info = ParseJson(R"({"isRawImage": true, "width": 16, "height": 8, "bitsPerPixel": 24,
                                     "imageDataType": 0})");
    Bytes image = raw;
    // Raw pixels with type 0 are compressed to JPEG, using the requested compression value.
    Update(&image, R"({"image": {"compressionValue": 95}})", &info);
    ASSERT_GT(image.size(), 3u);
    // The result begins with the JPEG start-of-image marker, so the pixels were compressed rather
    // than stored.
    EXPECT_EQ("FF D8 FF", ToHex(Bytes(image.begin(), image.begin() + 3)));
    EXPECT_EQ(16, info["width"].asInt());
    EXPECT_EQ(8, info["height"].asInt());
    // djpeg reads it back at the same size
    std::string path = records_test::WriteTemp("records_raw.jpg", image);
    // djpeg's PNM header at position 0 confirms a 16x8 colour image.
    EXPECT_EQ(0u, records_test::Run("/usr/bin/djpeg -pnm " + path + " | head -c 15").find("P6\n16 8\n255"));

    // The compression value reaches the encoder.
    Bytes rough = raw;
    Json::Value rough_info = ParseJson(R"({"isRawImage": true, "width": 16, "height": 8, "bitsPerPixel": 24,
                                           "imageDataType": 0})");
    Update(&rough, R"({"image": {"compressionValue": 5}})", &rough_info);
    // A compression value of 5 yields fewer bytes than 95, which shows the value reaches the
    // encoder.
    EXPECT_LT(rough.size(), image.size());
}

TEST(ImageRecordTest, RefusedImages)
{
    Bytes png = Command(std::string(kAstronaut) + " | /usr/bin/pamscale -width 16 -height 16 | /usr/bin/pnmtopng");
    ASSERT_FALSE(png.empty());
    // 4 x 4 x 3 = 48 bytes of raw pixels, reused by several cases with different image
    // information.
    Bytes raw(4 * 4 * 3, 9);
    struct Case {
        const char* what;
        Bytes image;
        const char* info;
        const char* message;
    } cases[] = {
        {"empty", Bytes(), "{}", "Image date is null or empty"},
        {"png", png, "{}", "Image format is 'png', must be 'jpg' or 'jp2'"},
        {"raw without type", raw, R"({"isRawImage": true, "width": 4, "height": 4, "bitsPerPixel": 24})",
         "Image format is 'raw', must be 'jpg' or 'jp2'"},
        {"raw without depth", raw, R"({"isRawImage": true, "width": 4, "height": 4, "imageDataType": 0})",
         "Raw image must have height, width and pixel depth defined"},
        {"raw of wrong size", raw, R"({"isRawImage": true, "width": 5, "height": 4, "bitsPerPixel": 24})",
         "Cannot determine image type and size: "},
        {"no image", Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C"), R"({"imageDataType": 0})",
         "Cannot determine image type and size: "},
    };
    // Every refusal is code 14, and message.find(...) == 0 means the message begins with the
    // expected text. The raw case stated as 5 wide expects 60 bytes but has 48, so it fails with
    // the same "cannot determine" prefix as bytes that are no image at all.
    for (const Case& c : cases) {
        Bytes image = c.image;
        Json::Value info = ParseJson(c.info);
        std::string message;
        EXPECT_EQ(14, CodeOf([&] { Update(&image, "{}", &info); }, &message)) << c.what;
        EXPECT_EQ(0u, message.find(c.message)) << c.what << ": " << message;
    }
}

TEST(ImageRecordTest, JpegTwoThousandStorage)
{
    // The test fails, rather than being skipped, when the JPEG 2000 codec is missing.
    ASSERT_TRUE(JpegTwoThousandAvailable());
    const Bytes& jpeg = records_test::CjpegPhoto();
    // 2005: type 1 re-encodes; INCITS also takes the text "jp2".
    Bytes image = jpeg;
    Json::Value info = ParseJson(R"({"imageDataType": 1})");
    Update(&image, R"({"image": {"compressionValue": 20}})", &info);
    // The stored image no longer starts like the JPEG: the update replaced it with new leading
    // bytes.
    EXPECT_EQ("00 00 00 0C 6A 50 20 20", ToHex(Bytes(image.begin(), image.begin() + 8)));

    // One error list serves both record encodes; only the INCITS one is checked to be empty.
    ErrorManager errors;
    Bytes incits = records_test::EncodeRecord<incits::FacialImageRecord_385_2004>(
        RecordJson(jpeg, R"({"faceImageType": 1, "imageDataType": "jp2", "imageColorSpace": 1, "sourceType": 2,
                            "deviceType": 0, "quality": 0})"),
        &errors);
    EXPECT_TRUE(errors.empty());
    // 14 bytes of record header, then 20 of block fields and 16 for two 8-byte feature points,
    // then face image type; the byte after that is the image data type.
    EXPECT_EQ(1, incits[14 + 20 + 16 + 1]);  // image data type after two feature points
    Bytes iso = records_test::EncodeRecord<FacialImageRecord2005>(
        RecordJson(jpeg, R"({"faceImageType": 1, "imageDataType": "jp2", "imageColorSpace": 1, "sourceType": 2,
                            "deviceType": 0, "quality": 0})"),
        &errors);
    // The same JSON encoded as a 2005 record gives data type 0 at that offset.
    EXPECT_EQ(0, iso[14 + 20 + 16 + 1]);

    // A bare codestream is JPEG 2000 data: kept under type 1, named "j2k" otherwise.
    std::string dir = testing::TempDir();
    // A 32x32 picture becomes a bare codestream file through the OpenJPEG command-line encoder.
    records_test::Run(std::string(kAstronaut) + " | /usr/bin/pamscale -width 32 -height 32 > " + dir +
                      "/records_in.ppm");
    records_test::Run("/usr/bin/opj_compress -i " + dir + "/records_in.ppm -o " + dir +
                      "/records_out.j2k >/dev/null 2>&1");
    Bytes codestream = Command("cat " + dir + "/records_out.j2k");
    ASSERT_FALSE(codestream.empty());
    Bytes kept = codestream;
    Json::Value type1 = ParseJson(R"({"imageDataType": 1})");
    // With type 1 the codestream is kept unchanged, and its size is still measured.
    Update(&kept, "{}", &type1);
    EXPECT_TRUE(kept == codestream);
    EXPECT_EQ(32, type1["width"].asInt());
    Json::Value untyped = ParseJson("{}");
    std::string message;
    // `kept` is reused with no data type, and now the codestream is refused under the name "j2k".
    EXPECT_EQ(14, CodeOf([&] { Update(&kept, "{}", &untyped); }, &message));
    EXPECT_EQ("Image format is 'j2k', must be 'jpg' or 'jp2'", message);
}

// A JPEG cut inside its coded data still has a readable header, but its pixels
// are not all there (libjpeg only warns and fills the rest grey): re-encoding
// it as JPEG 2000 fails instead of storing the grey picture, and the record's
// bytes stay as they came.
TEST(ImageRecordTest, TruncatedJpegIsNotReEncoded)
{
    ASSERT_TRUE(JpegTwoThousandAvailable());
    const Bytes& jpeg = records_test::CjpegPhoto();
    size_t scan = 0;
    // Finds the first FF DA byte pair, where the JPEG's coded scan begins.
    for (size_t i = 0; i + 1 < jpeg.size() && scan == 0; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i;
    ASSERT_GT(scan, 0u);
    // Keeps the header and half of the bytes after the scan marker.
    const Bytes cut(jpeg.begin(), jpeg.begin() + long(scan + (jpeg.size() - scan) / 2));
    Bytes image = cut;
    Json::Value info = ParseJson(R"({"imageDataType": 1})");
    std::string message;
    EXPECT_NE(0, CodeOf([&] { Update(&image, "{}", &info); }, &message));
    EXPECT_NE("", message);
    // A failed update leaves the caller's bytes as they were.
    EXPECT_TRUE(image == cut);
    // The whole file is re-encoded as before.
    Bytes whole = jpeg;
    Json::Value again = ParseJson(R"({"imageDataType": 1})");
    EXPECT_EQ(0, CodeOf([&] { Update(&whole, "{}", &again); }));
    EXPECT_EQ("00 00 00 0C 6A 50 20 20", ToHex(Bytes(whole.begin(), whole.begin() + 8)));
}

// A 2005 / INCITS record of one block without feature points around `image`,
// written byte by byte as an e-passport's face record is.
Bytes PassportRecord(const Bytes& image, int data_type, int width, int height)
{
    // Block length: 20 bytes of fixed block fields, 12 of image information, then the image.
    const size_t block = 20 + 12 + image.size();
    // The four-byte format identifier and four-byte version, each ending in NUL.
    Bytes record = {'F', 'A', 'C', 0, '0', '1', '0', 0};
    // Appends `value` in `bytes` bytes, most significant first.
    auto put = [&](uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) record.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    // The 14-byte header (8 bytes of identifier and version, this 4-byte length and the following
    // 2-byte field) plus the one block.
    put(14 + block, 4);
    put(1, 2);
    put(block, 4);
    put(0, 2);  // feature points
    put(1, 1);  // gender
    put(1, 1);  // eye colour
    put(1, 1);  // hair colour
    put(1, 3);  // property mask: specified
    put(1, 2);  // expression
    put(0, 3);  // pose
    put(0, 3);  // uncertainty
    put(1, 1);  // face image type: full frontal
    // The data type and size are taken as given, so a record can state a size its image cannot
    // confirm.
    put(data_type, 1);
    put(width, 2);
    put(height, 2);
    put(1, 1);  // colour space
    put(2, 1);  // source type
    put(0, 2);  // device type
    put(0, 2);  // quality
    record.insert(record.end(), image.begin(), image.end());
    return record;
}

TEST(ImageRecordTest, ReadRecordsWhoseImageCannotBeDecodedAreWrittenBack)
{
    // A record that arrives with an image the codec cannot read (any JPEG 2000
    // image while that codec is missing, damaged data always) is written back
    // as it came, with the size its image information states; the codec's
    // failure is an entry of the error list, not an exception.
    std::string dir = testing::TempDir();
    records_test::Run(std::string(kAstronaut) + " | /usr/bin/pamscale -width 40 -height 24 > " + dir +
                      "/records_pp.ppm");
    records_test::Run("/usr/bin/opj_compress -n 3 -i " + dir + "/records_pp.ppm -o " + dir +
                      "/records_pp.jp2 >/dev/null 2>&1");
    const Bytes jp2 = Command("cat " + dir + "/records_pp.jp2");
    ASSERT_GT(jp2.size(), 12u);
    // Whether the JP2 case adds an error entry depends on whether this machine can read JPEG 2000.
    const bool readable = JpegTwoThousandAvailable();
    struct Case {
        const char* what;
        Bytes image;
        int type;
        bool entry;
    } cases[] = {
        {"JP2 file", jp2, 1, !readable},
        {"damaged codestream", Hex("FF 4F FF 51 00 29 00 00 00 00 00 28 00 00 00 18 EE EE"), 1, true},
        {"damaged JPEG", Hex("FF D8 FF C3 00 0B 08 00 18 00 28 01 01 11 00 FF D9"), 0, true},
    };
    for (const Case& c : cases) {
        // Every case states 40x24, the size of the JP2 image.
        const Bytes record = PassportRecord(c.image, c.type, 40, 24);
        // The null pointer only carries a type, so the same checks run for both record classes.
        auto check = [&](auto* type_tag) {
            typedef typename std::remove_pointer<decltype(type_tag)>::type Record;
            ErrorManager decode_errors;
            Json::Value json = records_test::DecodeRecord<Record>(record, &decode_errors);
            EXPECT_TRUE(decode_errors.empty()) << c.what;
            ErrorManager errors;
            Bytes again;
            EXPECT_NO_THROW(again = records_test::EncodeRecord<Record>(json, &errors)) << c.what;
            // Decoding and encoding again must give back the exact bytes of the record as read.
            EXPECT_TRUE(again == record) << c.what;
            // An entry appears only when the codec could not read the image; a readable JP2 adds
            // none.
            ASSERT_EQ(c.entry ? 1u : 0u, errors.size()) << c.what;
            if (c.entry) {
                EXPECT_EQ(14, errors.errors()[0].code);
                EXPECT_EQ(0u, errors.errors()[0].message.find("Cannot determine image type and size: "))
                    << errors.errors()[0].message;
            }

            // Without the size (which only a readable image gives back), or under a
            // format the bytes do not carry, the record cannot be written: the
            // exception stays.
            Json::Value sizeless = json;
            sizeless["facialRecordData"][0]["imageInformation"].removeMember("width");
            ErrorManager more;
            // A readable image supplies its own size, so removing width only fails when the codec
            // could not read the image.
            EXPECT_EQ(c.entry ? 14 : 0, CodeOf([&] { records_test::EncodeRecord<Record>(sizeless, &more); })) << c.what;
            Json::Value other = json;
            // 1 - type turns 0 into 1 and 1 into 0.
            other["facialRecordData"][0]["imageInformation"]["imageDataType"] = 1 - c.type;
            // Checked only when the codec could not read the image: the codestream case, the JPEG
            // case, or JP2 with no codec.
            if (!readable || c.entry) {
                EXPECT_EQ(14, CodeOf([&] { records_test::EncodeRecord<Record>(other, &more); })) << c.what;
            }
        };
        check(static_cast<FacialImageRecord2005*>(nullptr));
        check(static_cast<incits::FacialImageRecord_385_2004*>(nullptr));
    }
    // The operation itself, called without an error list, still throws.
    Bytes image = cases[1].image;
    Json::Value info = ParseJson(R"({"imageDataType": 1, "width": 40, "height": 24})");
    // Even with width and height given, the damaged codestream makes the block update throw code
    // 14.
    EXPECT_EQ(14, CodeOf([&] { Update(&image, "{}", &info); }));
}

TEST(ImageRecordTest, RecordsRoundTripByteForByte)
{
    const Bytes& jpeg = records_test::CjpegPhoto();
    Json::Value data = RecordJson(jpeg, kJpgInfo);
    // A second block with the same image; its gender is given as code-table text, which must
    // encode the same as the number.
    data["facialRecordData"].append(BlockJson(jpeg, ParseJson(kJpgInfo)));
    data["facialRecordData"][1]["facialInformation"]["gender"] = "Female";

    auto check = [&](auto* type_tag) {
        typedef typename std::remove_pointer<decltype(type_tag)>::type Record;
        ErrorManager errors;
        Bytes first = records_test::EncodeRecord<Record>(data, &errors);
        EXPECT_TRUE(errors.empty());
        // lengths: 14 + 2 blocks of 32 + 16 + image
        EXPECT_EQ(14 + 2 * (48 + jpeg.size()), first.size());
        // Decoding with and without descriptions must both encode back to the first bytes.
        for (bool descriptions : {false, true}) {
            ErrorManager decode_errors;
            bool at_end = false;
            // at_end reports whether decoding used up the whole buffer, so no stray bytes follow
            // the last block.
            Json::Value json = records_test::DecodeRecord<Record>(first, &decode_errors, descriptions, &at_end);
            EXPECT_TRUE(decode_errors.empty());
            EXPECT_TRUE(at_end);
            EXPECT_EQ(128, json["facialRecordData"][0]["imageInformation"]["width"].asInt());
            ErrorManager encode_errors;
            Bytes second = records_test::EncodeRecord<Record>(json, &encode_errors);
            EXPECT_TRUE(encode_errors.empty());
            EXPECT_TRUE(first == second) << "descriptions " << descriptions;
        }
        return first;
    };
    // Runs the same checks for both record classes and keeps each result for the comparison below.
    Bytes iso = check(static_cast<FacialImageRecord2005*>(nullptr));
    Bytes ansi = check(static_cast<incits::FacialImageRecord_385_2004*>(nullptr));
    // The same data gives the same bytes when no INCITS-only code is used.
    EXPECT_TRUE(iso == ansi);
}

TEST(ImageRecordTest, SeparateDecoderReadsTheSameFields)
{
    const Bytes& jpeg = records_test::CjpegPhoto();
    ErrorManager errors;
    Bytes bytes = records_test::EncodeRecord<FacialImageRecord2005>(RecordJson(jpeg, kJpgInfo), &errors);
    // A separate decoder reads the encoded bytes, so the fields are checked by something other
    // than the record's own Decode.
    Json::Value oracle = records_test::OracleDecode(bytes, "records_2005.fac");
    EXPECT_EQ(std::string("FAC\0", 4), oracle["format"].asString());
    EXPECT_EQ(std::string("010\0", 4), oracle["version"].asString());
    ASSERT_EQ(1u, oracle["blocks"].size());
    const Json::Value& block = oracle["blocks"][0];
    EXPECT_EQ(1, block["gender"].asInt());
    EXPECT_EQ(3, block["eyeColor"].asInt());
    EXPECT_EQ(2, block["hairColor"].asInt());
    EXPECT_EQ(3, block["mask"].asInt());  // specified and glasses
    EXPECT_EQ(1, block["expression"].asInt());
    EXPECT_EQ(ParseJson("[6, 179, 2]"), block["pose"]);  // 10 -> 6, -4 -> 179, 2 -> 2
    // Every uncertainty angle of 3 in the JSON is stored as 4.
    EXPECT_EQ(ParseJson("[4, 4, 4]"), block["uncertainty"]);
    EXPECT_EQ(ParseJson(R"([{"type": 1, "code": 17, "x": 40, "y": 50, "reserved": 0},
                             {"type": 1, "code": 18, "x": 88, "y": 51, "reserved": 0}])"),
              block["points"]);
    EXPECT_EQ(ParseJson(R"({"faceImageType": 1, "imageDataType": 0, "width": 128, "height": 128,
                            "imageColorSpace": 1, "sourceType": 2, "deviceType": 0, "quality": 0})"),
              block["info"]);
    // The stored image length equals the JPEG's size, so the image was kept unchanged.
    EXPECT_EQ(static_cast<int>(jpeg.size()), block["image"]["length"].asInt());
}

TEST(ImageRecordTest, EveryTruncationFailsCleanly)
{
    ErrorManager errors;
    Bytes bytes =
        records_test::EncodeRecord<FacialImageRecord2005>(RecordJson(records_test::CjpegPhoto(), kJpgInfo), &errors);
    // Every cut inside the fields, and a sample of cuts inside the image.
    for (size_t size = 0; size < bytes.size(); size += size < 80 ? 1 : 97) {
        ErrorManager decode_errors;
        // The 2005 bytes are read by the INCITS class here. Every prefix must throw
        // EndOfBufferException rather than produce a partial record.
        EXPECT_THROW(records_test::DecodeRecord<incits::FacialImageRecord_385_2004>(
                         Bytes(bytes.begin(), bytes.begin() + size), &decode_errors),
                     EndOfBufferException)
            << size;
    }
}
