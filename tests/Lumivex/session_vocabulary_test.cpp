// Public vocabulary, workflow catalogue and settings, override JSON and the
// server package records: tables of the fixed values and the reading rules.
#include "Lumivex/PublicVocabulary.h"
#include "Lumivex/ServerRecords.h"
#include "Lumivex/Workflow.h"

#include "Capture.h"
#include "core/JsonUtil.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

using namespace Lumivex;

namespace {

// Parses with JsonCpp's CharReader and returns the root. A parse failure is recorded as a
// non-fatal test failure carrying the reader's error text, and the root is still returned, so the
// calling test goes on.
Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

// A complete settings object with every required key.
Json::Value completeSettings()
{
    // Tests copy this object and then remove or retype exactly one key, so each case isolates a
    // single fault against an otherwise accepted input.
    return parse(R"({
      "use_back_camera": false, "client_face_events": [], "supported_models": ["mobile"],
      "client_drevant_mode": "mobile", "client_profile_name": "client.xml", "client_zoom": 1.3,
      "compliant_frames_before_collection": 3, "face_detection_granularity": 0.2,
      "face_detection_max_size": 1.0, "face_detection_min_size": 0.1, "face_detection_mode": "X",
      "face_detection_sensitivity": 0.7, "jpeg_quality_level": 90, "max_transmitted_frames": 5,
      "server_autocapture_minimum_frame_count": 3, "server_drevant_mode": "mobile",
      "server_profile_name": "server.xml", "stream_duration": 3.0, "video_algorithms": []})");
}

// A folder registered as the framework's bundle for the scope of a test.
class BundleFolder {
public:
    // The process id in the folder name keeps separate test processes apart. Registering the
    // folder under the framework bundle identifier is what lets the Workflow readers in the tests
    // below pick up the files written here.
    explicit BundleFolder(const std::string& name)
        : folder_(std::filesystem::temp_directory_path() / ("lumivex_bundle_" + name + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(folder_);
        Platform::Bundle::registerIdentifier(frameworkBundleID(), folder_.string());
    }
    // Points the bundle identifier back at the source tree's resources folder before deleting the
    // temp folder, so later tests in the same process read the packaged catalogue again.
    ~BundleFolder()
    {
        Platform::Bundle::registerIdentifier(frameworkBundleID(), LUMIVEX_SOURCE_DIR "/src/Lumivex/resources");
        std::filesystem::remove_all(folder_);
    }
    // Creates or overwrites the file. The temporary ofstream is closed at the end of the
    // statement, so the text is on disk before the next reader opens it.
    void write(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }

private:
    std::filesystem::path folder_;
};

}  // namespace

TEST(SessionVocabulary, FeedbackFromEngineNames)
{
    // Matching is exact: the wrong case, a trailing space, the empty string and names outside the
    // enum all give UNKNOWN, as does the literal "UNKNOWN" itself.
    const std::vector<std::pair<std::string, AutocaptureFeedback>> cases = {
        {"FACE_TOO_CLOSE", AutocaptureFeedback::FACE_TOO_CLOSE},
        {"OFF", AutocaptureFeedback::OFF},
        {"UNNATURAL_LIGHTING_COLOR", AutocaptureFeedback::UNNATURAL_LIGHTING_COLOR},
        {"CAPTURE_IMAGE", AutocaptureFeedback::UNKNOWN},
        {"face_too_close", AutocaptureFeedback::UNKNOWN},
        {"FACE_TOO_CLOSE ", AutocaptureFeedback::UNKNOWN},
        {"", AutocaptureFeedback::UNKNOWN},
        {"UNKNOWN", AutocaptureFeedback::UNKNOWN},
        {"ENVIRONMENT_TOO_DARK", AutocaptureFeedback::UNKNOWN},
        {"MASK_PRESENT", AutocaptureFeedback::UNKNOWN}};
    for (const auto& [term, expected] : cases) EXPECT_EQ(autocaptureFeedbackFromString(term), expected) << term;
    // The list is in raw order, with index i holding the value whose integer is i. It has 28
    // entries, from OFF to UNKNOWN, which is why fromRaw refuses 28 below.
    std::vector<AutocaptureFeedback> all = autocaptureFeedbackAllValues();
    ASSERT_EQ(all.size(), 28u);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(static_cast<size_t>(all[i]), i);
    EXPECT_EQ(description(all.front()), "OFF");
    EXPECT_EQ(description(all.back()), "UNKNOWN");
}

TEST(SessionVocabulary, ValuesAndTexts)
{
    // Out-of-range integers give no value.
    EXPECT_FALSE(fromRaw<AutocaptureFeedback>(28));
    // fromRaw returns an empty optional for any integer that is not one of the enum's values,
    // negatives included. Each bound here is the first integer past an enum's range.
    EXPECT_FALSE(fromRaw<WorkflowState>(12));
    EXPECT_FALSE(fromRaw<LumivexError>(25));
    EXPECT_FALSE(fromRaw<PropertyTag>(6));
    EXPECT_FALSE(fromRaw<StaticPropertyTag>(1));
    EXPECT_FALSE(fromRaw<LivenessDecision>(3));
    // Raw 1 is refused but 2 maps to RSA_AES_256_CBC, so this enum's raw values do not run densely
    // from zero.
    EXPECT_FALSE(fromRaw<EncryptionType>(1));
    EXPECT_FALSE(fromRaw<WorkflowState>(-1));
    EXPECT_EQ(fromRaw<EncryptionType>(2), EncryptionType::RSA_AES_256_CBC);
    EXPECT_EQ(description(EncryptionType::RSA_AES_256_CBC), "RSA_AES_256_CBC");

    // Descriptions keyed by raw error code. The loop dereferences fromRaw, so every code listed
    // must be a valid LumivexError. Two codes may share a text, as 15 and 16 do.
    const std::map<int, std::string> errors = {{0, "No error"},
                                               {2, "Invalid workflow"},
                                               {10, "Region of Interest not available"},
                                               {15, "Feedback callback not set"},
                                               {16, "Feedback callback not set"},
                                               {19, "Selected face model not supported for the workflow"},
                                               {21, "Function not available in this product"},
                                               {24, "Device motion sensor error"}};
    for (const auto& [code, text] : errors) EXPECT_EQ(description(*fromRaw<LumivexError>(code)), text) << code;
    EXPECT_EQ(description(WorkflowState::workflowTimedOut), "workflowTimedOut");
    EXPECT_EQ(description(PropertyTag::checkPhonePosition), "checkPhonePosition");
    EXPECT_EQ(description(LivenessDecision::SPOOF), "SPOOF");

    // ErrorObject::of takes the domain string and the error's raw integer, so functionNotAvailable
    // gives code 21, the same code the table above describes.
    ErrorObject error = ErrorObject::of(LumivexError::functionNotAvailable);
    EXPECT_EQ(error.domain, "Lumivex.LumivexError");
    EXPECT_EQ(error.code, 21);
    EXPECT_EQ(FeedbackResult().autocaptureFeedback, AutocaptureFeedback::OFF);
    EXPECT_EQ(restCommandFromText("register"), RestCommand::register_);
    // The text lookups return an empty optional for text they do not know. textValue gives the
    // wire text, which can differ from the enumerator, as "Try Again" does.
    EXPECT_FALSE(responseTypeFromText("ok"));
    EXPECT_EQ(textValue(ResponseType::TryAgain), "Try Again");
    EXPECT_EQ(livenessFromText("vorlaface"), Liveness::vorlafaceText);
}

TEST(SessionSettings, RequiredKeysDefaultsAndAlgorithms)
{
    // Optional keys absent from the complete object take the reader's defaults. For example,
    // securityLevel is 50, detectionSensitivity 21 and cameraZoom 1.75, and desiredEvent is empty
    // because no face events are given.
    VideoSettings s = videoSettingsFromJson(completeSettings());
    // The default is a one-element vector holding an empty string, not an empty vector. Giving the
    // key as an empty array later yields an empty vector.
    EXPECT_EQ(s.algorithmsDoNotFuse, std::vector<std::string>{""});
    EXPECT_EQ(s.checkPhonePosition, true);
    EXPECT_EQ(s.captureOnDevice, true);
    EXPECT_EQ(s.securityLevel, 50.0);
    EXPECT_EQ(s.detectionSensitivity, 21.0);
    EXPECT_EQ(s.cameraZoom, 1.75);
    EXPECT_EQ(s.desiredEvent, "");
    EXPECT_TRUE(s.clientFaceEvents.empty());
    EXPECT_FALSE(s.clientProfileContents);

    // Each required key, missing or of another type, is reported by name.
    for (const char* key : {"use_back_camera", "client_face_events", "supported_models", "client_zoom",
                            "compliant_frames_before_collection", "jpeg_quality_level", "video_algorithms",
                            "stream_duration", "server_profile_name"}) {
        // Two faults per key. A null value means the key is removed; an object value means the key
        // is present with a type none of these keys accept. Either must throw SerializationError
        // naming the key, and ADD_FAILURE catches a reader that accepts it.
        for (Json::Value wrong : {Json::Value(Json::nullValue), Json::Value(Json::objectValue)}) {
            Json::Value o = completeSettings();
            if (wrong.isNull())
                o.removeMember(key);
            else
                o[key] = wrong;
            try {
                videoSettingsFromJson(o);
                ADD_FAILURE() << key;
            } catch (const SerializationError& e) {
                EXPECT_EQ(e.key(), key);
            }
        }
    }
    // Window and limit below 1 are refused, and so is a JPEG quality outside 1 to
    // 100, which the frames could not be encoded at; the refusal names the key.
    const struct {
        // Each row sets one integer key and says whether the reader must accept it. Rows sit on
        // both sides of each bound: 0 is refused and 1 accepted for both frame counts, and 1 and
        // 100 are accepted but 0 and 101 refused for quality.
        const char* key;
        Json::Int64 value;
        bool taken;
    } ranges[] = {
        {"compliant_frames_before_collection", 0, false},
        {"compliant_frames_before_collection", 1, true},
        {"max_transmitted_frames", 0, false},
        {"max_transmitted_frames", 1, true},
        {"jpeg_quality_level", INT32_MIN, false},
        {"jpeg_quality_level", 0, false},
        {"jpeg_quality_level", 1, true},
        {"jpeg_quality_level", 100, true},
        {"jpeg_quality_level", 101, false},
        {"jpeg_quality_level", Json::Int64(1) << 32, false},
    };
    for (const auto& c : ranges) {
        Json::Value o = completeSettings();
        // The last quality row is 1 << 32 = 4294967296, beyond a 32-bit int. Like INT32_MIN, it
        // must be refused with the key named, the same as the small out-of-range values.
        o[c.key] = c.value;
        try {
            videoSettingsFromJson(o);
            EXPECT_TRUE(c.taken) << c.key << " " << c.value;
        } catch (const SerializationError& e) {
            EXPECT_FALSE(c.taken) << c.key << " " << c.value;
            EXPECT_EQ(e.key(), c.key);
        }
    }

    // Optional keys: a value of the right type replaces the default, while a wrong type, such as
    // the string "2" for camera_zoom, keeps the default instead of throwing as the required keys
    // do.
    Json::Value o = completeSettings();
    o["algorithms_do_not_fuse"] = Json::Value(Json::arrayValue);
    o["check_phone_position"] = false;
    o["capture_on_device"] = false;
    o["camera_zoom"] = "2";  // wrong type: the default
    // The first entry gives only name and threshold, so score, continue_analysis and the
    // do-not-fuse flag read back as empty optionals. The test expects the given name C1 to come
    // back as C1I.
    o["video_algorithms"] = parse(R"([{"name": "C1", "threshold": 3},
                                      {"name": "B2", "threshold": 1, "score": 4.5, "continue_analysis": true}])");
    // This realtime entry gives continue_analysis true. The test expects it to read back false,
    // while the video list keeps the second entry's score of 4.5.
    o["realtime_algorithms"] = parse(R"([{"name": "B2", "threshold": 1, "continue_analysis": true}])");
    o["client_face_events"] = parse(R"(["SMILE"])");
    s = videoSettingsFromJson(o);
    EXPECT_TRUE(s.algorithmsDoNotFuse.empty());
    EXPECT_EQ(s.checkPhonePosition, false);
    EXPECT_EQ(s.captureOnDevice, true);
    EXPECT_EQ(s.cameraZoom, 1.75);
    ASSERT_EQ(s.videoAlgorithms.size(), 2u);
    EXPECT_EQ(s.videoAlgorithms[0].name, "C1I");
    EXPECT_EQ(s.videoAlgorithms[0].threshold, 3);
    EXPECT_FALSE(s.videoAlgorithms[0].score);
    EXPECT_FALSE(s.videoAlgorithms[0].continueAnalysis);
    EXPECT_FALSE(s.videoAlgorithms[0].doNotFuse);
    EXPECT_EQ(s.videoAlgorithms[1].score, 4.5);
    ASSERT_EQ(s.realtimeAlgorithms.size(), 1u);
    EXPECT_EQ(s.realtimeAlgorithms[0].continueAnalysis, false);
    EXPECT_EQ(s.desiredEvent, "SMILE");
    EXPECT_EQ(s.clientFaceEvents, std::vector<std::string>{"SMILE"});

    o["realtime_algorithms"] = "none";  // not an array: empty, the entry stands
    EXPECT_TRUE(videoSettingsFromJson(o).realtimeAlgorithms.empty());
    // An entry with only a name is refused. The error names the list key video_algorithms, not the
    // missing field.
    o["video_algorithms"] = parse(R"([{"name": "C1"}])");
    try {
        videoSettingsFromJson(o);
        ADD_FAILURE();
    } catch (const SerializationError& e) {
        EXPECT_EQ(e.key(), "video_algorithms");
    }

    // Three events: repeated draws reach all three; the selection copy keeps one.
    o = completeSettings();
    // desiredEvent is drawn from client_face_events on each read. Up to 200 reads are made,
    // stopping once all three names have appeared; a reader that always took one entry would leave
    // fewer than three in the set.
    o["client_face_events"] = parse(R"(["BLINK", "SMILE", "HEAD_TURNED_LEFT"])");
    std::set<std::string> drawn;
    for (int i = 0; i < 200 && drawn.size() < 3; ++i) drawn.insert(videoSettingsFromJson(o).desiredEvent);
    EXPECT_EQ(drawn.size(), 3u);
    VideoSettings one = videoSettingsFromJson(o);
    one.realtimeAlgorithms = {Algorithm{"B2", 1, std::nullopt, std::nullopt, true, false, std::nullopt}};
    // The selection copy keeps the event already drawn instead of drawing again. It also clears
    // continueAnalysis on realtime algorithms, which is set true just above.
    VideoSettings copy = videoSettingsSelectionCopy(one);
    EXPECT_EQ(copy.desiredEvent, one.desiredEvent);
    EXPECT_EQ(copy.realtimeAlgorithms[0].continueAnalysis, false);
    // The description text lists face_detection_mode under the label faceDetectionModel.
    EXPECT_NE(one.description().find("faceDetectionModel: X"), std::string::npos);
}

TEST(SessionSettings, OverrideJson)
{
    // A present number fills the field. An absent or null field leaves it empty, and top-level
    // keys other than workflow are ignored.
    ConfigurationOverride o = ConfigurationOverride::decode(R"({"workflow": {"security_level": 70}})");
    EXPECT_EQ(o.workflow.securityLevel, 70.0);
    EXPECT_FALSE(o.workflow.complianceTimeBeforeCollection);
    o = ConfigurationOverride::decode(R"({"workflow": {}})");
    EXPECT_FALSE(o.workflow.securityLevel);
    o = ConfigurationOverride::decode(R"({"workflow": {"security_level": null}, "other": 1})");
    EXPECT_FALSE(o.workflow.securityLevel);
    // Each input throws std::invalid_argument: empty or cut-off text, a non-object root, an object
    // without workflow, a non-object workflow, or a field of the wrong type such as the string
    // "70".
    for (const char* bad :
         {"", "{", "[]", R"({"other": {}})", R"({"workflow": 3})", R"({"workflow": {"security_level": "70"}})"})
        EXPECT_THROW(ConfigurationOverride::decode(bad), std::invalid_argument) << bad;
    // The last decode left security_level empty, so encode writes compact JSON with only the one
    // field set here.
    o.workflow.complianceTimeBeforeCollection = 1.5;
    EXPECT_EQ(o.encode(), R"({"workflow":{"compliance_time_before_collection":1.5}})");
}

TEST(SessionSettings, CatalogueReading)
{
    // The packaged catalogue: the workflows the capture offers, with their profiles.
    {
        // Reads the packaged catalogue from the source resources folder. The tests always call
        // readJson and then readProfile, and the profile contents are checked only after both
        // calls.
        Workflow packaged;
        packaged.readJson();
        packaged.readProfile();
        for (const char* name : {"Standard", "Brightness", "Smile"}) {
            ASSERT_TRUE(packaged.workflowDict.count(name)) << name;
            const VideoSettings& s = packaged.workflowDict[name];
            EXPECT_TRUE(s.clientProfileContents) << name;
            EXPECT_TRUE(s.serverProfileContents) << name;
            EXPECT_GE(s.compliantFramesBeforeCollection, 2) << name;
        }
        bool b2 = false;
        for (const Algorithm& a : packaged.workflowDict["Brightness"].videoAlgorithms) b2 = b2 || a.name == "B2";
        EXPECT_TRUE(b2);
        EXPECT_EQ(packaged.workflowDict["Smile"].desiredEvent, "SMILE");
    }

    // From here on, the bundle is this test's temp folder, so the Workflow objects below see only
    // what is written here. The folder's destructor restores the packaged resources at the end of
    // the test.
    BundleFolder bundle("catalogue");
    Json::Value good = completeSettings();
    good["client_profile_contents"] = "<given/>";
    Json::Value bad = completeSettings();
    bad.removeMember("use_back_camera");
    Json::Value catalogue(Json::objectValue);
    catalogue["Alpha"] = good;
    catalogue["Beta"] = bad;
    catalogue["Gamma"] = good;
    // Beta lacks a required key, and Gamma, a valid copy, sorts after it. Gamma's absence shows
    // that reading stops at the failure instead of skipping the bad entry.
    bundle.write("workflows.json", catalogue.toStyledString());
    // Only server.xml is written. With no client.xml, the inline client_profile_contents from the
    // JSON is what Alpha keeps.
    bundle.write("server.xml", "<profile/>");
    Workflow w;
    w.readJson();
    w.readProfile();
    // Members are visited in name order: Beta fails and ends the reading.
    EXPECT_TRUE(w.workflowDict.count("Alpha"));
    EXPECT_FALSE(w.workflowDict.count("Beta"));
    EXPECT_FALSE(w.workflowDict.count("Gamma"));
    EXPECT_EQ(w.workflowDict["Alpha"].clientProfileContents, "<given/>");  // no client.xml in the bundle
    EXPECT_EQ(w.workflowDict["Alpha"].serverProfileContents, "<profile/>");

    bundle.write("client.xml", "<profile>\xC3\xA9</profile>");  // not ASCII: profile reading stops
    Workflow w2;
    w2.readJson();
    w2.readProfile();
    // The inline client contents survive. serverProfileContents, which the previous reader filled,
    // stays empty because profile reading stopped at the client file.
    EXPECT_EQ(w2.workflowDict["Alpha"].clientProfileContents, "<given/>");
    EXPECT_FALSE(w2.workflowDict["Alpha"].serverProfileContents);

    // Text that is not JSON, and JSON whose root is an array instead of an object, both leave the
    // dictionary empty without throwing.
    for (const char* text : {"not json", "[1, 2]"}) {
        bundle.write("workflows.json", text);
        Workflow empty;
        empty.readJson();
        EXPECT_TRUE(empty.workflowDict.empty()) << text;
    }
}

TEST(SessionRecords, PackageJson)
{
    // Only name, threshold and the last field are set. getMemberNames comes back sorted by key,
    // and it shows just feedback (an empty array), name and threshold, with the unset optionals
    // left out.
    Algorithm bare{"D2", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 77};
    Json::Value a = algorithmAsJSON(bare);
    EXPECT_EQ(a.getMemberNames(), (std::vector<std::string>{"feedback", "name", "threshold"}));
    EXPECT_TRUE(a["feedback"].isArray() && a["feedback"].empty());
    EXPECT_TRUE(a["threshold"].isInt64());

    WorkflowData data;
    data.workflow = "standard";
    data.profile = ProfileInfo{"server.xml", "<profile/>"};
    data.algorithms = {bare};
    data.frames = {FrameData{"AAAA", 1.5, {"DARKENED"}}};
    // With a workflow name set, the package leaves out algorithms and profile and has 15 members
    // in all.
    Json::Value named = data.asJSON();
    EXPECT_EQ(named["workflow"], "standard");
    EXPECT_FALSE(named.isMember("algorithms"));
    EXPECT_FALSE(named.isMember("profile"));
    EXPECT_EQ(named["frames"][0]["tags"][0], "DARKENED");
    EXPECT_EQ(named.size(), 15u);
    data.workflow.clear();
    // Clearing the name swaps the fields: workflow is dropped, and algorithms and profile are
    // carried instead.
    Json::Value given = data.asJSON();
    EXPECT_FALSE(given.isMember("workflow"));
    EXPECT_EQ(given["algorithms"].size(), 1u);
    EXPECT_EQ(given["profile"]["xml"], "<profile/>");
    data.profile.reset();
    data.algorithms.clear();
    // Without a name, algorithms is always present, as an empty array when there are none, while
    // profile is left out whenever it is unset.
    given = data.asJSON();
    EXPECT_TRUE(given["algorithms"].isArray() && given["algorithms"].empty());
    EXPECT_FALSE(given.isMember("profile"));

    // meta_data has exactly 8 members, among them the user name and device_ram, which must be a
    // positive unsigned 64-bit value.
    AnalyzeVideoRequest request{"someone", data, std::nullopt};
    Json::Value meta = request.asJSON()["meta_data"];
    EXPECT_EQ(meta["username"], "someone");
    EXPECT_EQ(meta["client_device_brand"], "Apple");
    EXPECT_EQ(meta["client_version"], "2.14.1");  // the framework's information values
    EXPECT_TRUE(meta["device_ram"].isUInt64());
    EXPECT_GT(meta["device_ram"].asUInt64(), 0u);
    EXPECT_EQ(meta.size(), 8u);
}

// A user name that is not UTF-8 goes out with each byte that belongs to no
// well-formed sequence replaced by U+FFFD, one for each, and every other character
// as it was: a table of telling cases, then random byte strings whose package text
// Python reads (its json module) and compares with its own decoding, in which the
// "surrogateescape" handler marks exactly those bytes, one each.
TEST(SessionRecords, UserNameBytesThatAreNoUtf8BecomeReplacementCharacters)
{
    // Builds a request carrying only the user name and serialises it through
    // Quelix::JsonUtil::ToString, so the replacement is checked in the written text.
    auto sent = [](const std::string& name) {
        return Quelix::JsonUtil::ToString(AnalyzeVideoRequest{name, WorkflowData(), std::nullopt}.asJSON());
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string name, text;
    } cases[] = {
        {"ab\xC3(cd", "ab" + r + "(cd"},              // a lead byte without its continuation
        {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
        {"\xF7\xBF\xBF\xBF", r + r + r + r},          // likewise
        {"\xE2\x82(", r + r + "("},                   // a sequence cut short
        {"\xE2\x82", r + r},                          // at the end
        {"\xED\xA0\x80", r + r + r},                  // a surrogate
        {"\xC0\xAF\xE0\x80\xAF", r + r + r + r + r},  // overlong forms
        {"a\x80\xBF"
         "b\xFE\xFF",
         "a" + r + r + "b" + r + r},                                         // stray bytes
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", ""},  // well-formed: kept
        {"", ""},
    };
    for (const auto& c : cases) {
        // An empty expected text means the name is well formed and must come back unchanged. Each
        // case is checked both through the serialised package and directly through MetaData's
        // constructor.
        const std::string expected = c.text.empty() ? c.name : c.text;
        EXPECT_EQ(parse(sent(c.name))["meta_data"]["username"].asString(), expected) << c.name;
        EXPECT_EQ(MetaData(c.name).username, expected) << c.name;
    }

    // Each line holds a name as hex bytes, a tab, and its package text. The hex keeps the file
    // ASCII, so the script can open it with the ascii encoding.
    const std::filesystem::path file = std::filesystem::path(testing::TempDir()) / "lumivex_user_names.txt";
    // The fixed seed 60 makes the same 400 names on every run, so a reported mismatch can be
    // reproduced.
    std::mt19937 random(60);
    {
        std::ofstream out(file);
        for (int n = 0; n < 400; ++n) {
            std::string name;
            // Each name has 0 to 12 pieces. kind 0 to 2 (3 in 10) adds an ASCII byte, 3 to 6 (4 in
            // 10) a single high byte, and 7 to 9 (3 in 10) a whole encoded code point.
            for (int k = std::uniform_int_distribution<int>(0, 12)(random); k > 0; --k) {
                const int kind = std::uniform_int_distribution<int>(0, 9)(random);
                if (kind < 3) {
                    name += char(std::uniform_int_distribution<int>(0, 0x7F)(random));
                } else if (kind < 7) {
                    name += char(std::uniform_int_distribution<int>(0x80, 0xFF)(random));
                } else {  // a code point's bytes, maybe of a surrogate or beyond U+10FFFF
                    // The code point is encoded with the UTF-8 bit layout but no checks. For
                    // example, 0x110000 becomes F4 90 80 80, the same ill-formed bytes as the
                    // table's case above U+10FFFF.
                    const uint32_t cp = std::uniform_int_distribution<uint32_t>(0x80, 0x13FFFF)(random);
                    if (cp < 0x800) {
                        name += char(0xC0 | cp >> 6);
                    } else if (cp < 0x10000) {
                        name += char(0xE0 | cp >> 12);
                        name += char(0x80 | (cp >> 6 & 0x3F));
                    } else {
                        name += char(0xF0 | cp >> 18);
                        name += char(0x80 | (cp >> 12 & 0x3F));
                        name += char(0x80 | (cp >> 6 & 0x3F));
                    }
                    name += char(0x80 | (cp & 0x3F));
                }
            }
            char hex[3];
            for (unsigned char b : name) {
                // Two hex digits plus the terminating NUL fill hex[3] exactly, so nothing is cut.
                std::snprintf(hex, sizeof hex, "%02x", b);
                out << hex;
            }
            out << '\t' << sent(name) << '\n';
        }
    }
    // surrogateescape turns each byte outside a well-formed sequence into one code point in U+DC80
    // to U+DCFF. Replacing those with U+FFFD gives the expected name, which is compared with what
    // json.loads reads. Mismatches are printed, and any mismatch makes the exit status 1.
    const std::string script =
        "import json, re, sys\n"
        "bad = 0\n"
        "for line in open(sys.argv[1], encoding='ascii'):\n"
        "    name, text = line.rstrip('\\n').split('\\t')\n"
        "    want = re.sub('[\\udc80-\\udcff]', '\\ufffd', bytes.fromhex(name).decode('utf-8', 'surrogateescape'))\n"
        "    got = json.loads(text)['meta_data']['username']\n"
        "    if got != want:\n"
        "        bad += 1\n"
        "        print(name, ascii(got), ascii(want))\n"
        "sys.exit(1 if bad else 0)\n";
    const std::filesystem::path check = std::filesystem::path(testing::TempDir()) / "lumivex_user_names.py";
    std::ofstream(check) << script;
    // The paths are single-quoted for the shell. std::system returns 0 only when the interpreter
    // ran and the script exited with 0.
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + check.string() + "' '" + file.string() + "'").c_str()), 0);
}

TEST(SessionRecords, DeviceCatalogue)
{
    const auto& catalogue = AppInfo::getClientDeviceCatalogue();
    // The catalogue holds 116 entries, and every name must fit in 48 bytes.
    EXPECT_EQ(catalogue.size(), 116u);
    for (const auto& [key, name] : catalogue) EXPECT_LE(name.size(), 48u) << key;
    const std::map<std::string, std::string> rows = {{"i386", "Simulator"},
                                                     {"x86_64", "Simulator"},
                                                     {"iPhone1,1", "iPhone"},
                                                     {"iPhone3,2", "iPhone 4 (GSM)"},
                                                     {"iPhone10,3", "iPhone X (Global)"},
                                                     {"iPhone12,5", "iPhone 11 Pro Max"},
                                                     {"iPod9,1", "7th Gen iPod"},
                                                     {"iPad6,11", "iPad (2017)"},
                                                     {"iPad6,12", "iPad (2017)"},
                                                     {"iPad8,2", "iPad Pro 3rd Gen (11 inch, 1TB, WiFi)"},
                                                     {"Watch5,4", "Apple Watch Series 5 44mm case (GPS+Cellular)"},
                                                     {"iPhone13,1", "?unknown?"},
                                                     {"\xff\xfe", "?unknown?"}};
    // Several keys may share a name, as the two iPad (2017) rows do. Keys that are not in the
    // catalogue, including non-ASCII bytes, give "?unknown?".
    for (const auto& [key, name] : rows) EXPECT_EQ(AppInfo::deviceModelOf(key), name) << key;
    // An unknown bundle identifier, including the empty one, or a missing key gives an empty
    // optional instead of throwing.
    EXPECT_FALSE(AppInfo::getBundleValue("no.such.bundle", "QxClientVersion"));
    EXPECT_FALSE(AppInfo::getBundleValue("", "CFBundleMissing"));
}
