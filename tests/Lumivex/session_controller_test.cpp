// The session controller without a running capture: properties, workflow
// selection (names, settings objects, face model, overrides, cameras), the client
// profile's eye-separation edit, start's checks and the view's brightness requests.
#include "Lumivex/LumivexView.h"
#include "lumivex.h"

#include "SmallStack.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <pugixml.hpp>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <limits>
#include <thread>

using namespace Lumivex;

namespace {

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// Replaces the whole capture-device registry with one device whose unique ID is "front", backed by
// a synthetic source over kPhoto. The registry mutex is held during the assignment so no other
// thread reads a half-replaced list.
void frontCameraOnly()
{
    Platform::CaptureDevice::Description front;
    front.uniqueID = "front";
    std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
    Platform::CaptureDevice::registry() = {
        std::make_shared<Platform::CaptureDevice>(front, std::make_shared<Platform::SyntheticSource>(kPhoto, 2, 2.0))};
}

// Runs the call and reports the error a thrown LumivexException carries, or noError when the call
// returns normally. Exceptions of any other type are not caught and reach the test framework.
LumivexError errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const LumivexException& e) {
        return e.error();
    }
    return LumivexError::noError;
}

// A settings object carrying the packaged client profile, as a host may pass it.
std::string settingsText(const std::string& model, Json::Int64 jpegQuality = 80)
{
    // The jpegQuality parameter defaults to 80, the value WorkflowSelection expects to survive
    // every refused selection.
    Json::Value o(Json::objectValue);
    o["use_back_camera"] = false;
    o["client_face_events"] = Json::Value(Json::arrayValue);
    o["supported_models"].append(model);
    o["client_drevant_mode"] = "mobile";
    o["client_profile_name"] = "client_profile_standard.xml";
    o["client_zoom"] = 1.0;
    o["compliant_frames_before_collection"] = 2;
    o["face_detection_granularity"] = 0.2;
    o["face_detection_max_size"] = 1.0;
    o["face_detection_min_size"] = 0.1;
    o["face_detection_mode"] = "NONE";
    o["face_detection_sensitivity"] = 0.7;
    o["jpeg_quality_level"] = jpegQuality;
    o["max_transmitted_frames"] = 2;
    o["server_autocapture_minimum_frame_count"] = 2;
    o["server_drevant_mode"] = "mobile";
    o["server_profile_name"] = "server_profile_standard.xml";
    o["stream_duration"] = 1.0;
    // The packaged profile is read from the source tree and embedded as text, so the settings
    // carry the profile's contents as well as its name. The optional is dereferenced unchecked, so
    // the bundle must find the file.
    std::optional<std::vector<uint8_t>> profile =
        Platform::Bundle(LUMIVEX_SOURCE_DIR "/src/Lumivex/resources").contents("client_profile_standard", "xml");
    o["client_profile_contents"] = std::string(profile->begin(), profile->end());
    Json::Value algorithm(Json::objectValue);
    // Named C1 here, yet WorkflowSelection reads C1I after the selection, so the name is rewritten
    // when the settings are taken.
    algorithm["name"] = "C1";
    algorithm["threshold"] = 2;
    o["video_algorithms"].append(algorithm);
    // The styled writer puts a space on both sides of each colon, as in "jpeg_quality_level" : 77.
    // TextsThatAreNoStrictJsonAreRefused searches for exactly that form.
    return o.toStyledString();
}

class SessionController : public ::testing::Test {
protected:
    // Runs once for the whole suite. It binds the main queue to this thread so drain() and
    // runUntil() can run queued work here, sets the face model before any view exists, and
    // installs the single camera.
    static void SetUpTestSuite()
    {
        Platform::MainQueue::shared().bindToCurrentThread();
        LumivexView::setStaticPropertyString(StaticPropertyTag::faceModel, "Lightweight");
        frontCameraOnly();
    }
    // Each test gets a fresh view, so selections and properties never carry over from one test to
    // the next.
    void SetUp() override { view = LumivexView::create({1, 2, 3, 4}); }
    void TearDown() override
    {
        // The view is released first, then the main queue is drained, so work the view queued runs
        // before the next test creates its view.
        view.reset();
        Platform::MainQueue::shared().drain();
    }
    std::shared_ptr<LumivexView> view;
};

}  // namespace

TEST_F(SessionController, FreshViewAndProperties)
{
    Platform::ViewRect screen = Platform::Screen::main().bounds();
    // A fresh view's frame is the main screen's bounds, converted field by field into a Rect4.
    EXPECT_EQ(view->frame(), (Rect4{screen.x, screen.y, screen.width, screen.height}));
    EXPECT_EQ(LumivexView::getVersion(), "Quelix Lumivex Library, version 2.14.1 r164989");
    auto model = view->viewModel();
    EXPECT_EQ(model->frameCount(), 0);
    // Default skip counts on a fresh view model: 8 frames in general and 6 for the bright screen.
    EXPECT_EQ(model->framesToSkip, 8);
    EXPECT_EQ(model->brightScreenFramesToSkipLimit, 6);
    EXPECT_EQ(model->cameraPosition(), Platform::CaptureDevicePosition::front);
    EXPECT_FALSE(model->isCameraInitialized());
    // Before any capture has run, each result getter throws its own "not available" error rather
    // than returning an empty value.
    EXPECT_EQ(errorOf([&] { view->getRegionOfInterest(); }), LumivexError::regionOfInterestNotAvailable);
    EXPECT_EQ(errorOf([&] { view->getLivenessDecision(); }), LumivexError::functionNotAvailable);
    EXPECT_EQ(errorOf([&] { view->getServerPackage(); }), LumivexError::serverPackageNotAvailable);

    struct Case {
        const char* what;
        std::function<void()> call;
        LumivexError expected;
    };
    // Eye separation is accepted from 60 to 150 inclusive and refused just outside, at 0 and at
    // NaN. -1 is also accepted; EyeSeparationEditsTheClientProfile shows it leaves the profile
    // unedited. A value of the wrong type for its tag is refused, while a negative timeout and an
    // empty user name pass.
    const std::vector<Case> cases = {
        {"eye 60", [&] { view->setPropertyDouble(PropertyTag::eyeSeparation, 60); }, LumivexError::noError},
        {"eye 150", [&] { view->setPropertyDouble(PropertyTag::eyeSeparation, 150); }, LumivexError::noError},
        {"eye 59.9", [&] { view->setPropertyDouble(PropertyTag::eyeSeparation, 59.9); },
         LumivexError::invalidPropertySetting},
        {"eye 150.1", [&] { view->setPropertyDouble(PropertyTag::eyeSeparation, 150.1); },
         LumivexError::invalidPropertySetting},
        {"eye 0", [&] { view->setPropertyDouble(PropertyTag::eyeSeparation, 0); },
         LumivexError::invalidPropertySetting},
        {"eye NaN", [&] { view->setPropertyDouble(PropertyTag::eyeSeparation, std::nan("")); },
         LumivexError::invalidPropertySetting},
        {"eye -1", [&] { view->setPropertyDouble(PropertyTag::eyeSeparation, -1); }, LumivexError::noError},
        {"timeout -5", [&] { view->setPropertyDouble(PropertyTag::captureTimeout, -5); }, LumivexError::noError},
        {"username empty", [&] { view->setPropertyString(PropertyTag::username, ""); }, LumivexError::noError},
        {"string constructImage", [&] { view->setPropertyString(PropertyTag::constructImage, "x"); },
         LumivexError::invalidPropertySetting},
        {"bool eyeSeparation", [&] { view->setPropertyBool(PropertyTag::eyeSeparation, true); },
         LumivexError::invalidPropertySetting},
        {"double username", [&] { view->setPropertyDouble(PropertyTag::username, 1); },
         LumivexError::invalidPropertySetting},
        {"bool checkPhonePosition", [&] { view->setPropertyBool(PropertyTag::checkPhonePosition, true); },
         LumivexError::noError},
        {"image off", [&] { view->getCapturedImage(); }, LumivexError::methodNotAvailable},
        {"image on",
         [&] {
             // Turning on captureOnDevice changes getCapturedImage's error from methodNotAvailable
             // to imageNotAvailable, because no image has been captured yet.
             view->setPropertyBool(PropertyTag::captureOnDevice, true);
             view->getCapturedImage();
         },
         LumivexError::imageNotAvailable},
    };
    // Streaming c.what into the failure message names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.expected) << c.what;
}

TEST_F(SessionController, StartChecks)
{
    std::vector<WorkflowState> states;
    // The callback records every workflow state reported, so the test can check what start emits
    // before it refuses.
    view->setWorkflowStateCallback([&](WorkflowState s, const std::string&) { states.push_back(s); });
    // With no workflow selected, start still reports workflowPreparing once before throwing
    // invalidWorkflow, and the workflow is left not running.
    EXPECT_EQ(errorOf([&] { view->start(); }), LumivexError::invalidWorkflow);
    EXPECT_EQ(states, std::vector<WorkflowState>{WorkflowState::workflowPreparing});
    EXPECT_FALSE(view->isWorkflowRunning());
    view->setWorkflowStateCallback(nullptr);
    // With the callback cleared, start refuses with its own error. The model keeps
    // workflowPreparing from the first attempt, and stop on a view that never ran is no error.
    EXPECT_EQ(errorOf([&] { view->start(); }), LumivexError::workflowStateCallbackNotSet);
    EXPECT_EQ(view->viewModel()->currentWorkflowState(), WorkflowState::workflowPreparing);
    EXPECT_EQ(errorOf([&] { view->stop(); }), LumivexError::noError);
}

TEST_F(SessionController, WorkflowSelection)
{
    auto model = view->viewModel();
    // Workflow names are matched without regard to case and stored in lower case: each spelling
    // selects "standard".
    for (const char* text : {"standard", "STANDARD", "sTaNdArD", "Standard"}) {
        EXPECT_EQ(errorOf([&] { view->selectWorkflow(text); }), LumivexError::noError) << text;
        EXPECT_EQ(model->selectedWorkflow(), "standard");
    }
    // The first successful selection is what initialises the camera.
    EXPECT_TRUE(model->isCameraInitialized());
    std::shared_ptr<AutocapModelLiveness> first = model->autocap();
    std::shared_ptr<IOSCamera> camera = model->camera();
    EXPECT_EQ(model->videoConfigSettings()->faceDetectionMode, "DOMINANT_FACE_BY_SIZE");
    // Later selections keep the camera and the autocapture model.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow("brightness"); }), LumivexError::noError);
    EXPECT_EQ(model->autocap(), first);
    EXPECT_EQ(model->camera(), camera);

    // A refused selection leaves the previous one in force.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow("nosuch"); }), LumivexError::invalidWorkflow);
    // ASSERT rather than EXPECT, because the settings are dereferenced on the next lines.
    ASSERT_TRUE(model->videoConfigSettings());
    EXPECT_EQ(model->selectedWorkflow(), "brightness");
    // Neither a JSON array nor an empty string is a workflow name or a settings object.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow("[]"); }), LumivexError::invalidWorkflow);
    EXPECT_EQ(errorOf([&] { view->selectWorkflow(""); }), LumivexError::invalidWorkflow);

    // A settings object as the workflow text.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow(settingsText("mobile")); }), LumivexError::noError);
    // An empty selectedWorkflow marks settings given as an object rather than by name.
    EXPECT_EQ(model->selectedWorkflow(), "");
    EXPECT_EQ(model->videoConfigSettings()->videoAlgorithms[0].name, "C1I");
    // settingsText wrote "NONE" for face_detection_mode, yet the model reads
    // DOMINANT_FACE_BY_SIZE, so the mode is replaced when the settings are taken.
    EXPECT_EQ(model->videoConfigSettings()->faceDetectionMode, "DOMINANT_FACE_BY_SIZE");
    // A JPEG quality the frames cannot be encoded at is refused here, not by every
    // capture ending in state 9 without a package; the previous settings stay.
    for (Json::Int64 quality : {Json::Int64(INT32_MIN), Json::Int64(0), Json::Int64(101), Json::Int64(1) << 32}) {
        EXPECT_EQ(errorOf([&] { view->selectWorkflow(settingsText("mobile", quality)); }),
                  LumivexError::invalidWorkflow)
            << quality;
        EXPECT_EQ(model->videoConfigSettings()->jpegQualityLevel, 80);
    }
    // The face model in use must be supported: 19, the previous settings stay.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow(settingsText("FaceModelStandardv2.dat")); }),
              LumivexError::faceModelNotSupported);
    ASSERT_TRUE(model->videoConfigSettings());
    EXPECT_EQ(model->videoConfigSettings()->faceDetectionMode, "DOMINANT_FACE_BY_SIZE");
    EXPECT_EQ(model->videoConfigSettings()->videoAlgorithms[0].name, "C1I");

    // Overrides.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow("standard", R"({"workflow": {"security_level": 70}})"); }),
              LumivexError::noError);
    // The override sets the security level, and the detection sensitivity follows from it: a level
    // of 70 gives 21.
    EXPECT_EQ(model->videoConfigSettings()->securityLevel, 70.0);
    EXPECT_EQ(model->videoConfigSettings()->detectionSensitivity, 21.0);
    // An empty override counts as none, so "standard" returns to its own security level of 50.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow("standard", ""); }), LumivexError::noError);
    EXPECT_EQ(model->videoConfigSettings()->securityLevel, 50.0);
    // An override that does not parse refuses the whole selection, even with a valid workflow
    // name, so "standard" stays selected.
    EXPECT_EQ(errorOf([&] { view->selectWorkflow("brightness", "{not json"); }), LumivexError::invalidWorkflow);
    ASSERT_TRUE(model->videoConfigSettings());
    EXPECT_EQ(model->selectedWorkflow(), "standard");
    EXPECT_EQ(model->videoConfigSettings()->faceDetectionMode, "DOMINANT_FACE_BY_SIZE");

    // The region of interest: present after a layout, inside the view.
    view->layoutSubviews();
    Rect4 roi = view->getRegionOfInterest();
    EXPECT_GT(roi.width, 0);
    EXPECT_LE(roi.x + roi.width, view->frame().width + 1e-9);
}

// A settings object or an override nested deeper than 64 levels is malformed
// (2), also on a host thread of 128 KiB of stack, which the reader's default of
// 1,000 levels ran out; the previous selection stays in force.
TEST_F(SessionController, DeeplyNestedWorkflowTextsAreRefusedOnASmallStack)
{
    // "standard" is selected first, so each refusal below can be checked by seeing it is still in
    // force.
    ASSERT_EQ(errorOf([&] { view->selectWorkflow("standard"); }), LumivexError::noError);
    // 65 is one level past the limit; 450 and 100000 go far beyond it, enough to exhaust a small
    // stack if the parser recursed once per level.
    for (const size_t depth : {65u, 450u, 100000u}) {
        for (const bool objects : {false, true}) {
            std::string nested;
            // Builds depth open brackets, or {"a": prefixes, then 1 and the matching closers; with
            // objects and depth 2 the text is {"a":{"a":1}}.
            for (size_t i = 0; i < depth; ++i) nested += objects ? "{\"a\":" : "[";
            nested += "1" + std::string(depth, objects ? '}' : ']');
            // Wrapping the nested text under "workflow" adds one more level, so the override is
            // nested deeper still.
            const std::string override = "{\"workflow\": " + nested + "}";
            LumivexError settings = LumivexError::noError, overridden = LumivexError::noError;
            // Both selections run on a thread with the small stack; ASSERT_TRUE fails the test if
            // that thread could not be run. Results are captured by reference and checked back on
            // the test thread.
            ASSERT_TRUE(LumivexTest::RunOnStack(LumivexTest::kSmallStack, [&] {
                settings = errorOf([&] { view->selectWorkflow(nested); });
                overridden = errorOf([&] { view->selectWorkflow("brightness", override); });
            }));
            EXPECT_EQ(settings, LumivexError::invalidWorkflow) << depth;
            EXPECT_EQ(overridden, LumivexError::invalidWorkflow) << depth;
            EXPECT_EQ(view->viewModel()->selectedWorkflow(), "standard");
        }
    }
}

// Settings objects and overrides are JSON as RFC 8259 writes it: each form below
// is refused with 2 and leaves the selection in force as it was, and the same text
// without the fault is taken. A key given twice counts with its last value.
TEST_F(SessionController, TextsThatAreNoStrictJsonAreRefused)
{
    // The settings text with its JPEG quality written as `quality` (taken: 90).
    const std::string plain = settingsText("mobile", 77);
    // The value 77 is chosen so it appears only at this key, and the search text matches the
    // styled writer's spacing.
    const std::string key = "\"jpeg_quality_level\" : 77";
    ASSERT_NE(plain.find(key), std::string::npos) << plain;
    // Returns the settings text with the JPEG quality replaced by the given literal, which may be
    // malformed, such as 090 or +90.
    auto settings = [&](const std::string& quality) {
        std::string text = plain;
        return text.replace(text.find(key), key.size(), "\"jpeg_quality_level\" : " + quality);
    };
    // close is the position of the object's final brace. beforeClose inserts text just inside it:
    // "," makes a trailing comma, and ", \"jpeg_quality_level\": 90" repeats a key.
    const size_t close = plain.rfind('}');
    auto beforeClose = [&](const std::string& text, const std::string& what) {
        return text.substr(0, close) + what + text.substr(close);
    };
    auto override = [](const std::string& level) { return "{\"workflow\": {\"security_level\": " + level + "}}"; };
    struct Case {
        const char* what;
        std::string workflow;
        std::optional<std::string> override;
        std::optional<double> jpegQuality, securityLevel;  // absent: refused with 2
    };
    // Cases that are taken expect a security level of 50, except where the override sets one.
    // Override cases expect a quality of 90, which is the standard workflow's own quality. The
    // key-twice cases take the last value: 60 then 90 gives 90. The member-twice case keeps the
    // empty second "workflow", so the level stays 50.
    const std::vector<Case> cases = {
        {"settings", settings("90"), std::nullopt, 90, 50},
        {"settings, a trailing // comment", settings("90") + "// note", std::nullopt, {}, {}},
        {"settings, a /* */ comment inside", "{ /* note */" + settings("90").substr(1), std::nullopt, {}, {}},
        {"settings, a trailing comma", beforeClose(settings("90"), ","), std::nullopt, {}, {}},
        {"settings, 090", settings("090"), std::nullopt, {}, {}},
        {"settings, +90", settings("+90"), std::nullopt, {}, {}},
        {"settings, a key twice", beforeClose(settings("60"), ", \"jpeg_quality_level\": 90"), std::nullopt, 90, 50},
        {"override", "standard", override("90"), 90, 90},
        {"override, a trailing // comment", "standard", override("90") + " // note", {}, {}},
        {"override, a /* */ comment inside", "standard", "{\"workflow\": {/* note */ \"security_level\": 90}}", {}, {}},
        {"override, a trailing comma", "standard", "{\"workflow\": {\"security_level\": 90,}}", {}, {}},
        {"override, 090", "standard", override("090"), {}, {}},
        {"override, +90", "standard", override("+90"), {}, {}},
        {"override, a key twice", "standard", "{\"workflow\": {\"security_level\": 60, \"security_level\": 90}}", 90,
         90},
        {"override, the member twice", "standard", "{\"workflow\": {\"security_level\": 90}, \"workflow\": {}}", 90,
         50},
    };
    auto model = view->viewModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from "brightness" with a security level of 70, so a refused case shows
        // up as that level and brightness's JPEG quality left unchanged.
        ASSERT_EQ(errorOf([&] { view->selectWorkflow("brightness", override("70")); }), LumivexError::noError);
        const int64_t brightnessQuality = model->videoConfigSettings()->jpegQualityLevel;
        const bool taken = c.securityLevel.has_value();
        EXPECT_EQ(errorOf([&] { view->selectWorkflow(c.workflow, c.override); }),
                  taken ? LumivexError::noError : LumivexError::invalidWorkflow);
        ASSERT_TRUE(model->videoConfigSettings());
        if (taken) {
            // An accepted override keeps the named workflow "standard"; an accepted settings
            // object leaves the name empty.
            EXPECT_EQ(model->selectedWorkflow(), c.override ? "standard" : "");
            EXPECT_EQ(model->videoConfigSettings()->jpegQualityLevel, *c.jpegQuality);
            EXPECT_EQ(model->videoConfigSettings()->securityLevel, *c.securityLevel);
        } else {
            EXPECT_EQ(model->selectedWorkflow(), "brightness");
            EXPECT_EQ(model->videoConfigSettings()->jpegQualityLevel, brightnessQuality);
            EXPECT_EQ(model->videoConfigSettings()->securityLevel, 70.0);
        }
    }
    // The same through the C interface.
    lumivex_view_t* handle = lumivex_view_create();
    ASSERT_NE(handle, nullptr);
    lumivex_error_t error = {nullptr, 0};
    EXPECT_EQ(lumivex_select_workflow(handle, "standard", override("+90").c_str(), &error), 0);
    EXPECT_EQ(error.code, LUMIVEX_E_INVALID_WORKFLOW);
    error = {nullptr, 0};
    EXPECT_EQ(lumivex_select_workflow(handle, (settings("90") + "// note").c_str(), nullptr, &error), 0);
    EXPECT_EQ(error.code, LUMIVEX_E_INVALID_WORKFLOW);
    EXPECT_EQ(lumivex_select_workflow(handle, settings("90").c_str(), override("90").c_str(), &error), 1);
    lumivex_view_destroy(handle);
}

// Nesting: 64 levels of arrays and objects pass, the text itself being level 1,
// 65 are refused with 2, whether the innermost array is empty or holds a value.
TEST_F(SessionController, SettingsAndOverridesNestAtMost64Levels)
{
    const std::string plain = settingsText("mobile");
    for (const size_t levels : {64u, 65u}) {
        for (const bool empty : {false, true}) {
            SCOPED_TRACE(std::to_string(levels) + (empty ? " levels, empty inside" : " levels"));
            // An extra member (ignored when read) holding levels - 1 arrays.
            const std::string inner = std::string(levels - 1, '[') + (empty ? "" : "1") + std::string(levels - 1, ']');
            // Splices the "extra" member in just after the settings object's opening brace, so the
            // rest of the object is unchanged.
            const std::string settings = "{\"extra\": " + inner + "," + plain.substr(plain.find('{') + 1);
            const std::string override = "{\"workflow\": {\"security_level\": 90}, \"extra\": " + inner + "}";
            const LumivexError expected = levels <= 64 ? LumivexError::noError : LumivexError::invalidWorkflow;
            // Resetting to "brightness" makes a refused settings object visible as "brightness"
            // still selected.
            ASSERT_EQ(errorOf([&] { view->selectWorkflow("brightness"); }), LumivexError::noError);
            EXPECT_EQ(errorOf([&] { view->selectWorkflow(settings); }), expected);
            EXPECT_EQ(view->viewModel()->selectedWorkflow(), levels <= 64 ? "" : "brightness");
            EXPECT_EQ(errorOf([&] { view->selectWorkflow("standard", override); }), expected);
            // An accepted override raises the security level to 90. A refused one leaves
            // "brightness" in force, whose level is 50.
            EXPECT_EQ(view->viewModel()->videoConfigSettings()->securityLevel, levels <= 64 ? 90.0 : 50.0);
        }
    }
}

TEST_F(SessionController, EyeSeparationEditsTheClientProfile)
{
    auto model = view->viewModel();
    ASSERT_EQ(errorOf([&] { view->selectWorkflow("standard"); }), LumivexError::noError);
    std::optional<VideoSettings> settings = model->videoConfigSettings();
    // Before any eye separation is set on this view, the profile contents come back exactly as
    // stored.
    EXPECT_EQ(model->getClientProfileContents(settings), settings->clientProfileContents);
    for (auto [value, text] :
         std::vector<std::pair<double, const char*>>{{80, "80.0"}, {72.5, "72.5"}, {150, "150.0"}}) {
        view->setPropertyDouble(PropertyTag::eyeSeparation, value);
        std::optional<std::string> edited = model->getClientProfileContents(settings);
        ASSERT_TRUE(edited);
        // The edited profile is serialised with a UTF-8 XML declaration at its very start.
        EXPECT_EQ(edited->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(edited->c_str()));
        // The value lands in the min attribute of profile/image_geometry/eye_separation.
        EXPECT_STREQ(doc.child("profile").child("image_geometry").child("eye_separation").attribute("min").value(),
                     text);
    }
    // No such element: written back, otherwise unchanged.
    VideoSettings other = *settings;
    // A profile without that element is still parsed and written back: its content survives, and
    // no eye_separation element is added.
    other.clientProfileContents = "<profile version=\"6000000\"><image_storage/></profile>";
    std::optional<std::string> same = model->getClientProfileContents(other);
    ASSERT_TRUE(same);
    EXPECT_NE(same->find("<image_storage"), std::string::npos);
    EXPECT_EQ(same->find("eye_separation"), std::string::npos);
    // XML that does not parse yields no contents at all.
    other.clientProfileContents = "<profile";
    EXPECT_FALSE(model->getClientProfileContents(other));
    // Setting -1 turns the edit off, and the stored contents are returned unchanged again.
    view->setPropertyDouble(PropertyTag::eyeSeparation, -1);
    EXPECT_EQ(model->getClientProfileContents(settings), settings->clientProfileContents);
}

TEST_F(SessionController, BrightnessRequestsOnTheMainQueue)
{
    Platform::Screen& screen = Platform::Screen::main();
    // Sets a known starting brightness and dimming state, since the screen is shared by every
    // test.
    screen.setBrightness(0.3);
    screen.setWantsSoftwareDimming(false);
    // The request is queued on the main queue, so nothing changes until the queue is drained.
    view->setScreenBrightness(0.5, false, 0.3);
    EXPECT_EQ(screen.brightness(), 0.3);  // nothing before the main queue runs
    Platform::MainQueue::shared().drain();
    EXPECT_EQ(screen.brightness(), 0.5);
    EXPECT_FALSE(screen.wantsSoftwareDimming());

    // A brightness of 0 hides the camera image and paints the view black.
    view->setScreenBrightness(0, false, 0.3);
    Platform::MainQueue::shared().drain();
    EXPECT_EQ(screen.brightness(), 0.0);
    EXPECT_TRUE(view->cameraImageView()->isHidden);
    EXPECT_EQ(view->platformView()->backgroundColor, "black");
    // A brightness of 1 paints the view white and turns software dimming on.
    view->setScreenBrightness(1, false, 0.3);
    Platform::MainQueue::shared().drain();
    EXPECT_EQ(view->platformView()->backgroundColor, "white");
    EXPECT_TRUE(screen.wantsSoftwareDimming());
    // Asking for the same 0.3 passed as the last argument shows the camera image again and turns
    // software dimming back off.
    view->setScreenBrightness(0.3, false, 0.3);
    Platform::MainQueue::shared().drain();
    EXPECT_EQ(screen.brightness(), 0.3);
    EXPECT_FALSE(view->cameraImageView()->isHidden);
    EXPECT_FALSE(screen.wantsSoftwareDimming());
    // A restore to exactly 1 is handled as the bright request.
    view->setScreenBrightness(1, false, 1.0);
    Platform::MainQueue::shared().drain();
    EXPECT_TRUE(view->cameraImageView()->isHidden);
    EXPECT_EQ(view->platformView()->backgroundColor, "white");
}

// The host's main loop with times that are no usable number of seconds: NaN and
// negative times run what is queued and return; a time too long for the clock
// (or infinite) waits as long as the clock can instead of not at all.
TEST_F(SessionController, MainLoopTimesOutOfRange)
{
    Platform::MainQueue& main = Platform::MainQueue::shared();
    for (double seconds : {std::nan(""), -1.0, -std::numeric_limits<double>::infinity()}) {
        bool ran = false;
        // Queued before the call, so ran being set proves that lumivex_run_main_queue executed
        // queued work despite the unusable time.
        main.async([&] { ran = true; });
        lumivex_run_main_queue(seconds);
        EXPECT_TRUE(ran) << seconds;
    }
    // Another thread queues the block after 50 ms. runUntil returns true only if it waits long
    // enough to run that block, which a huge or infinite time treated as zero would not.
    for (double seconds : {1e300, std::numeric_limits<double>::infinity()}) {
        std::atomic<bool> done{false};
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            main.async([&] { done = true; });
        });
        EXPECT_TRUE(main.runUntil([&] { return done.load(); }, seconds)) << seconds;
        // Joined before the loop iteration ends, because the thread's block captures done by
        // reference.
        other.join();
    }
}

// A settings object or an override is one JSON text: text after its value (a
// word, a second object, a stray bracket) makes it no JSON, refused with 2 like
// any text that is no JSON, and the previous selection stays in force. White
// space after the value is no text.
TEST_F(SessionController, TextAfterTheJsonValueIsRefused)
{
    const std::string settings = settingsText("mobile");
    const std::string override = R"({"workflow": {"security_level": 70}})";
    struct Case {
        const char* what;
        std::string workflow;
        std::optional<std::string> override;
        LumivexError expected;
    };
    // "smile" is the named workflow under each override case. White space after a value is
    // accepted: an accepted settings object leaves the name empty, and an accepted override keeps
    // "smile" with level 70.
    const std::vector<Case> cases = {
        {"settings, then a word", settings + " xyz", std::nullopt, LumivexError::invalidWorkflow},
        {"two settings objects", settings + settings, std::nullopt, LumivexError::invalidWorkflow},
        {"settings, then a bracket", settings + "]", std::nullopt, LumivexError::invalidWorkflow},
        {"settings, then a number", settings + " 1", std::nullopt, LumivexError::invalidWorkflow},
        {"override, then a word", "smile", override + " xyz", LumivexError::invalidWorkflow},
        {"two overrides", "smile", override + override, LumivexError::invalidWorkflow},
        {"override, then an empty object", "smile", override + "{}", LumivexError::invalidWorkflow},
        {"settings, then white space", settings + " \n\t\r\n", std::nullopt, LumivexError::noError},
        {"override, then a line break", "smile", override + "\n", LumivexError::noError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from "brightness", whose security level of 50 is what a refused case
        // must leave in place.
        ASSERT_EQ(errorOf([&] { view->selectWorkflow("brightness"); }), LumivexError::noError);
        EXPECT_EQ(errorOf([&] { view->selectWorkflow(c.workflow, c.override); }), c.expected);
        auto model = view->viewModel();
        ASSERT_TRUE(model->videoConfigSettings());
        if (c.expected != LumivexError::noError) {
            EXPECT_EQ(model->selectedWorkflow(), "brightness");
            EXPECT_EQ(model->videoConfigSettings()->securityLevel, 50.0);
        } else if (c.override) {
            EXPECT_EQ(model->selectedWorkflow(), "smile");
            EXPECT_EQ(model->videoConfigSettings()->securityLevel, 70.0);
        } else {
            EXPECT_EQ(model->selectedWorkflow(), "");
        }
    }
    // The same through the C interface.
    lumivex_view_t* handle = lumivex_view_create();
    ASSERT_NE(handle, nullptr);
    lumivex_error_t error = {nullptr, 0};
    // The C interface refuses trailing text the same way, with LUMIVEX_E_INVALID_WORKFLOW, and
    // accepts the bare override with 1.
    EXPECT_EQ(lumivex_select_workflow(handle, "standard", (override + " xyz").c_str(), &error), 0);
    EXPECT_EQ(error.code, LUMIVEX_E_INVALID_WORKFLOW);
    error = {nullptr, 0};
    EXPECT_EQ(lumivex_select_workflow(handle, (settings + settings).c_str(), nullptr, &error), 0);
    EXPECT_EQ(error.code, LUMIVEX_E_INVALID_WORKFLOW);
    EXPECT_EQ(lumivex_select_workflow(handle, "standard", override.c_str(), &error), 1);
    lumivex_view_destroy(handle);
}
