/*
 * Turns workflow JSON into VideoSettings records and keeps them in Workflow::workflowDict.
 * readJson parses the bundled workflows file entry by entry through videoSettingsFromJson;
 * readProfile then fills each record's profile contents from the files it names, so readProfile
 * only has work after readJson. The anonymous-namespace readers treat optional keys, which keep
 * the record's defaults when absent or wrongly typed, apart from required keys, which throw
 * SerializationError naming the key. Each parse and each selection copy picks one face event at
 * random from a generator shared under a mutex. ConfigurationOverride decodes and encodes four
 * workflow numbers as JSON, and frameworkBundle decides where resource files are read from.
 */
#include "Lumivex/Workflow.h"

#include "Capture.h"
#include "core/JsonUtil.h"

#include <json/writer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

#ifndef LUMIVEX_FRAMEWORK_BUNDLE_ID
// The build may define this and the resource folder; these definitions apply only when it does
// not.
#define LUMIVEX_FRAMEWORK_BUNDLE_ID "com.quelix.Lumivex"
#endif
#ifndef LUMIVEX_RESOURCE_DIR
#define LUMIVEX_RESOURCE_DIR ""
#endif

namespace Lumivex {

namespace {

// Accepts the three jsoncpp numeric types only. Booleans and numeric strings do not count, so "5"
// or true leaves a default in place or fails a required key.
bool isNumber(const Json::Value& v)
{
    return v.type() == Json::intValue || v.type() == Json::uintValue || v.type() == Json::realValue;
}

// Accepts only values toInteger can convert without loss. An unsigned value above INT64_MAX is
// refused. A real must be finite, whole and below 9.2e18 in magnitude, which stays under 2^63, so
// the cast in toInteger cannot overflow. Example: 90.0 passes and becomes 90, while 90.5 and 1e19
// fail.
bool isInteger(const Json::Value& v)
{
    if (v.type() == Json::intValue) return true;
    if (v.type() == Json::uintValue) return v.asUInt64() <= uint64_t(std::numeric_limits<int64_t>::max());
    if (v.type() == Json::realValue) {
        double d = v.asDouble();
        return std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18;
    }
    return false;
}

// Called only after isInteger has passed, so the real branch casts a whole number and loses
// nothing.
int64_t toInteger(const Json::Value& v) { return v.type() == Json::realValue ? int64_t(v.asDouble()) : v.asInt64(); }

// Returns a pointer into o, valid only while o lives unchanged, or nullptr when o is not an object
// or lacks the key.
const Json::Value* member(const Json::Value& o, const char* key)
{
    if (!o.isObject()) return nullptr;
    return o.find(key, key + std::strlen(key));
}

// Optional keys: the default unless present with the right type.
void readBool(const Json::Value& o, const char* key, std::optional<bool>& out)
{
    // A key present with another type, such as the string "true", is ignored just like an absent
    // one.
    if (const Json::Value* v = member(o, key); v && v->isBool()) out = v->asBool();
}
void readDouble(const Json::Value& o, const char* key, double& out)
{
    // Integers are widened to double, so "camera_zoom": 2 gives 2.0.
    if (const Json::Value* v = member(o, key); v && isNumber(*v)) out = v->asDouble();
}
void readOptionalDouble(const Json::Value& o, const char* key, std::optional<double>& out)
{
    if (const Json::Value* v = member(o, key); v && isNumber(*v)) out = v->asDouble();
}
void readText(const Json::Value& o, const char* key, std::string& out)
{
    if (const Json::Value* v = member(o, key); v && v->isString()) out = v->asString();
}
// Unlike the other optional readers, this one resets out: an absent or non-string key leaves it
// unset rather than keeping the previous value.
void readOptionalText(const Json::Value& o, const char* key, std::optional<std::string>& out)
{
    const Json::Value* v = member(o, key);
    out = v && v->isString() ? std::optional<std::string>(v->asString()) : std::nullopt;
}
// All-or-nothing: out changes only when v is an array whose every element is a string. The false
// return lets required callers report the key, while optional callers just keep their default. An
// empty array succeeds and empties out.
bool textList(const Json::Value* v, std::vector<std::string>& out)
{
    if (!v || !v->isArray()) return false;
    std::vector<std::string> list;
    for (const Json::Value& e : *v) {
        if (!e.isString()) return false;
        list.push_back(e.asString());
    }
    out = std::move(list);
    return true;
}
// Same all-or-nothing rule as textList, for numbers: [6, 12, "x"] leaves out untouched, while []
// empties it. Each value is narrowed to float.
void readFloats(const Json::Value& o, const char* key, std::vector<float>& out)
{
    const Json::Value* v = member(o, key);
    if (!v || !v->isArray()) return;
    std::vector<float> list;
    for (const Json::Value& e : *v) {
        if (!isNumber(e)) return;
        list.push_back(static_cast<float>(e.asDouble()));
    }
    out = std::move(list);
}

// Required keys.
[[noreturn]] void missing(const char* key) { throw SerializationError(key); }
// Each require reader throws through missing, which never returns, so the dereference after the
// check runs only when v is present and of the right type.
bool requireBool(const Json::Value& o, const char* key)
{
    const Json::Value* v = member(o, key);
    if (!v || !v->isBool()) missing(key);
    return v->asBool();
}
std::string requireText(const Json::Value& o, const char* key)
{
    const Json::Value* v = member(o, key);
    if (!v || !v->isString()) missing(key);
    return v->asString();
}
double requireDouble(const Json::Value& o, const char* key)
{
    const Json::Value* v = member(o, key);
    if (!v || !isNumber(*v)) missing(key);
    return v->asDouble();
}
// Uses isInteger, so 3.0 is accepted as 3, while 3.5, "3" or a huge unsigned value throws.
int64_t requireInteger(const Json::Value& o, const char* key)
{
    const Json::Value* v = member(o, key);
    if (!v || !isInteger(*v)) missing(key);
    return toInteger(*v);
}
// Throws when the key is absent, is not an array, or holds any non-string. An empty array is
// accepted.
std::vector<std::string> requireTexts(const Json::Value& o, const char* key)
{
    std::vector<std::string> list;
    if (!textList(member(o, key), list)) missing(key);
    return list;
}

// Throws SerializationError named by key when an element is not an object or lacks a string name
// or an integer threshold; callers pass only arrays. Realtime entries get both flags set to false
// and ignore score, continue_analysis and do_not_fuse. Video entries take each of those only when
// it has the right type.
std::vector<Algorithm> readAlgorithms(const Json::Value& list, const char* key, bool realtime)
{
    std::vector<Algorithm> algorithms;
    for (const Json::Value& e : list) {
        if (!e.isObject()) missing(key);
        const Json::Value* name = member(e, "name");
        const Json::Value* threshold = member(e, "threshold");
        if (!name || !name->isString() || !threshold || !isInteger(*threshold)) missing(key);
        Algorithm a;
        // The name C1 is stored as C1I; every other name is kept as given.
        a.name = name->asString() == "C1" ? "C1I" : name->asString();
        a.threshold = toInteger(*threshold);
        if (realtime) {
            a.continueAnalysis = false;
            a.doNotFuse = false;
        } else {
            if (const Json::Value* s = member(e, "score"); s && isNumber(*s)) a.score = s->asDouble();
            if (const Json::Value* c = member(e, "continue_analysis"); c && c->isBool())
                a.continueAnalysis = c->asBool();
            if (const Json::Value* d = member(e, "do_not_fuse"); d && d->isBool()) a.doNotFuse = d->asBool();
        }
        algorithms.push_back(std::move(a));
    }
    return algorithms;
}

// Replaces the event list with one event picked at random, so each parsed workflow asks for a
// single event. The empty case returns first because events.size() - 1 would wrap around to the
// largest size_t.
void chooseEvent(VideoSettings& s, const std::vector<std::string>& events)
{
    if (events.empty()) {
        s.desiredEvent.clear();
        s.clientFaceEvents.clear();
        return;
    }
    // One generator is shared by every call and seeded once from random_device. The mutex
    // serialises draws, because concurrent use of one mt19937 from several threads is a data race.
    static std::mutex randomMutex;
    static std::mt19937 random{std::random_device{}()};
    size_t index;
    {
        std::lock_guard<std::mutex> lock(randomMutex);
        // Both bounds are inclusive: with three events the index is 0, 1 or 2.
        index = std::uniform_int_distribution<size_t>(0, events.size() - 1)(random);
    }
    s.desiredEvent = events[index];
    s.clientFaceEvents = {s.desiredEvent};
}

// Writes each element followed by ", ", the last one included. {6, 12, 20} gives "6, 12, 20, ",
// and an empty list gives nothing.
template <class T> std::string listText(const std::vector<T>& list)
{
    std::ostringstream out;
    for (const T& e : list) out << e << ", ";
    return out.str();
}

}  // namespace

// Optional fields appear only when set. Feedback items each end with a comma inside the brackets,
// so two items print as [a,b,].
std::string Algorithm::description() const
{
    std::ostringstream out;
    out << "name: " << name << "\nthreshold: " << threshold << "\nfeedback: [";
    if (feedback)
        for (const std::string& f : *feedback) out << f << ",";
    out << "] ";
    if (score) out << "\nscore: " << *score;
    if (continueAnalysis) out << "\ncontinueAnalysis: " << (*continueAnalysis ? "true" : "false");
    if (doNotFuse) out << "\ndoNotFuse: " << (*doNotFuse ? "true" : "false");
    if (processedId) out << "\nprocessedID: " << *processedId;
    return out.str();
}

// captureOnDevice, enableLivenessOnDevice and sensorDataCollection print false when unset, while
// the other optionals are left out when unset. The profile contents are printed in full.
std::string VideoSettings::description() const
{
    std::ostringstream out;
    auto b = [](bool v) { return v ? "true" : "false"; };
    out << "clientFaceEvents: " << listText(clientFaceEvents) << "\ndesiredEvent: " << desiredEvent
        << "\nalgorithmsDoNotFuse: " << listText(algorithmsDoNotFuse);
    if (checkPhonePosition) out << "\ncheckPhonePosition: " << b(*checkPhonePosition);
    if (submitTimedOutAutocapture) out << "\nsubmitTimedOutAutocapture: " << b(*submitTimedOutAutocapture);
    if (enableLumivexFusionScore) out << "\nenableLumivexFusionScore: " << b(*enableLumivexFusionScore);
    out << "\nlumivexLiveThresholds: " << listText(lumivexLiveThresholds)
        << "\nlumivexSpoofThresholds: " << listText(lumivexSpoofThresholds)
        << "\nlikelyToBeLiveThreshold: " << likelyToBeLiveThreshold
        << "\ncaptureOnDevice: " << b(captureOnDevice.value_or(false))
        << "\nenableLivenessOnDevice: " << b(enableLivenessOnDevice.value_or(false))
        << "\nsensorDataCollection: " << b(sensorDataCollection.value_or(false))
        << "\nuseBackCamera: " << b(useBackCamera) << "\nsupportedModels: " << listText(supportedModels)
        << "\nclientDrevantMode: " << clientDrevantMode << "\nclientProfileName: " << clientProfileName
        << "\nclientZoom: " << clientZoom << "\ncompliantFramesBeforeCollection: " << compliantFramesBeforeCollection
        << "\nfaceDetectionGranularity: " << faceDetectionGranularity
        << "\nfaceDetectionMaxSize: " << faceDetectionMaxSize << "\nfaceDetectionMinSize: " << faceDetectionMinSize
        << "\nfaceDetectionModel: " << faceDetectionMode << "\nfaceDetectionSensitivity: " << faceDetectionSensitivity
        << "\njpegQualityLevel: " << jpegQualityLevel << "\ncameraZoom: " << cameraZoom
        << "\nmaxTransmittedFrames: " << maxTransmittedFrames
        << "\nserverAutocaptureMinFrameCount: " << serverAutocaptureMinFrameCount
        << "\nserverDrevantMode: " << serverDrevantMode << "\nserverProfileName: " << serverProfileName
        << "\nstreamDuration: " << streamDuration;
    if (clientProfileContents) out << "\nclientProfileContents: " << *clientProfileContents;
    if (serverProfileContents) out << "\nserverProfileContents: " << *serverProfileContents;
    out << "\nvideoAlgorithms: ";
    for (const Algorithm& a : videoAlgorithms) out << a.description() << ", ";
    out << "\nrealtimeAlgorithms: ";
    for (const Algorithm& a : realtimeAlgorithms) out << a.description() << ", ";
    if (evaluationTimeBeforeCollection) out << "\nevaluationTimeBeforeCollection: " << *evaluationTimeBeforeCollection;
    if (complianceTimeBeforeCollection) out << "\ncomplianceTimeBeforeCollection: " << *complianceTimeBeforeCollection;
    if (securityLevel) out << "\nsecurityLevel: " << *securityLevel;
    if (detectionSensitivity) out << "\ndetectionSensitivity: " << *detectionSensitivity;
    return out.str();
}

// Reads the keys with defaults first and the required keys after, so the first missing required
// key decides which name the SerializationError carries. A non-object input reports
// use_back_camera, the first required key. The events are read early but applied last by
// chooseEvent.
VideoSettings videoSettingsFromJson(const Json::Value& o)
{
    if (!o.isObject()) missing("use_back_camera");
    VideoSettings s;
    // Keys with defaults.
    readText(o, "workflow_description", s.workflowDescription);
    s.captureOnDevice = true;  // "capture_on_device" is accepted and changes nothing
    readBool(o, "enable_liveness_on_device", s.enableLivenessOnDevice);
    readBool(o, "sensor_data_collection", s.sensorDataCollection);
    // The JSON list replaces the default only when every element is a string.
    textList(member(o, "algorithms_do_not_fuse"), s.algorithmsDoNotFuse);
    readBool(o, "check_phone_position", s.checkPhonePosition);
    readBool(o, "submit_timed_out_autocapture", s.submitTimedOutAutocapture);
    readBool(o, "enable_lumivex_fusion_score", s.enableLumivexFusionScore);
    readFloats(o, "lumivex_live_thresholds", s.lumivexLiveThresholds);
    readFloats(o, "lumivex_spoof_thresholds", s.lumivexSpoofThresholds);
    if (const Json::Value* v = member(o, "likely_to_be_live_threshold"); v && isNumber(*v))
        s.likelyToBeLiveThreshold = static_cast<float>(v->asDouble());
    readDouble(o, "camera_zoom", s.cameraZoom);
    readOptionalDouble(o, "evaluation_time_before_collection", s.evaluationTimeBeforeCollection);
    readOptionalDouble(o, "compliance_time_before_collection", s.complianceTimeBeforeCollection);
    readOptionalDouble(o, "security_level", s.securityLevel);
    readOptionalDouble(o, "detection_sensitivity", s.detectionSensitivity);

    // Required keys, in the order of the record.
    s.useBackCamera = requireBool(o, "use_back_camera");
    std::vector<std::string> events = requireTexts(o, "client_face_events");
    s.supportedModels = requireTexts(o, "supported_models");
    s.clientDrevantMode = requireText(o, "client_drevant_mode");
    s.clientProfileName = requireText(o, "client_profile_name");
    s.clientZoom = requireDouble(o, "client_zoom");
    s.compliantFramesBeforeCollection = requireInteger(o, "compliant_frames_before_collection");
    // A window of no frames would collect nothing (or without bound): refused.
    if (s.compliantFramesBeforeCollection < 1) missing("compliant_frames_before_collection");
    s.faceDetectionGranularity = requireDouble(o, "face_detection_granularity");
    s.faceDetectionMaxSize = requireDouble(o, "face_detection_max_size");
    s.faceDetectionMinSize = requireDouble(o, "face_detection_min_size");
    s.faceDetectionMode = requireText(o, "face_detection_mode");
    s.faceDetectionSensitivity = requireDouble(o, "face_detection_sensitivity");
    s.jpegQualityLevel = requireInteger(o, "jpeg_quality_level");
    // The frames are encoded at this quality (1 to 100); another value would end
    // every capture with "workflowAborted" and no package.
    if (s.jpegQualityLevel < 1 || s.jpegQualityLevel > 100) missing("jpeg_quality_level");
    s.maxTransmittedFrames = requireInteger(o, "max_transmitted_frames");
    // A count below 1 is refused as if the key were missing.
    if (s.maxTransmittedFrames < 1) missing("max_transmitted_frames");
    s.serverAutocaptureMinFrameCount = requireInteger(o, "server_autocapture_minimum_frame_count");
    s.serverDrevantMode = requireText(o, "server_drevant_mode");
    s.serverProfileName = requireText(o, "server_profile_name");
    s.streamDuration = requireDouble(o, "stream_duration");
    // video_algorithms is required and must be an array, though its elements are checked only
    // later by readAlgorithms.
    const Json::Value* video = member(o, "video_algorithms");
    if (!video || !video->isArray()) missing("video_algorithms");

    const Json::Value* realtime = member(o, "realtime_algorithms");
    readOptionalText(o, "client_profile_contents", s.clientProfileContents);
    readOptionalText(o, "server_profile_contents", s.serverProfileContents);
    readOptionalText(o, "data_category_capture_workflow", s.dataCategoryCaptureWorkflow);
    readOptionalText(o, "data_category_lighting_color", s.dataCategoryLightingColor);
    readOptionalText(o, "data_category_lighting_intensity", s.dataCategoryLightingIntensity);
    readOptionalText(o, "data_category_live", s.dataCategoryLive);
    readOptionalText(o, "data_category_spoof_type", s.dataCategorySpoofType);

    // An element error in either list throws with that list's key, so a bad realtime entry also
    // fails the whole workflow.
    s.videoAlgorithms = readAlgorithms(*video, "video_algorithms", false);
    // realtime_algorithms is optional; an absent or non-array value leaves the list empty.
    if (realtime && realtime->isArray()) s.realtimeAlgorithms = readAlgorithms(*realtime, "realtime_algorithms", true);
    chooseEvent(s, events);
    return s;
}

// Gives a fresh copy for one capture. The event is drawn again from the source's clientFaceEvents,
// which after videoSettingsFromJson hold at most the one event already chosen, so the draw varies
// only for settings listing several events. captureOnDevice and the realtime continueAnalysis
// flags are reapplied whatever the source held.
VideoSettings videoSettingsSelectionCopy(const VideoSettings& source)
{
    VideoSettings s = source;
    chooseEvent(s, source.clientFaceEvents);
    s.captureOnDevice = true;
    for (Algorithm& a : s.realtimeAlgorithms) a.continueAnalysis = false;
    return s;
}

// Uses JsonUtil::ParseStrict over the whole text, where readJson uses JsonUtil::Parse.
bool parseSelectionJson(const std::string& text, Json::Value& root)
{
    return Quelix::JsonUtil::ParseStrict(text.data(), text.data() + text.size(), root);
}

// Accepts only JSON whose root has a "workflow" object. Each of the four keys may be absent or
// null, which leaves its value unset; any other non-number throws invalid_argument naming the key.
// Other keys are ignored. Example: {"workflow":{"security_level":40,"detection_sensitivity":null}}
// sets only securityLevel, to 40.
ConfigurationOverride ConfigurationOverride::decode(const std::string& text)
{
    Json::Value root;
    if (!parseSelectionJson(text, root)) throw std::invalid_argument("override is no JSON");
    const Json::Value* workflow = member(root, "workflow");
    if (!workflow || !workflow->isObject()) throw std::invalid_argument("override without \"workflow\" object");
    ConfigurationOverride result;
    auto read = [&](const char* key, std::optional<double>& out) {
        const Json::Value* v = member(*workflow, key);
        if (!v || v->isNull()) return;
        if (!isNumber(*v)) throw std::invalid_argument(std::string("override value not a number: ") + key);
        out = v->asDouble();
    };
    read("compliance_time_before_collection", result.workflow.complianceTimeBeforeCollection);
    read("evaluation_time_before_collection", result.workflow.evaluationTimeBeforeCollection);
    read("security_level", result.workflow.securityLevel);
    read("detection_sensitivity", result.workflow.detectionSensitivity);
    return result;
}

// Writes only the values that are set, with no indentation, so decode reads back the same four
// values. An override with none set gives a workflow object with no members.
std::string ConfigurationOverride::encode() const
{
    Json::Value w(Json::objectValue);
    if (workflow.complianceTimeBeforeCollection)
        w["compliance_time_before_collection"] = *workflow.complianceTimeBeforeCollection;
    if (workflow.evaluationTimeBeforeCollection)
        w["evaluation_time_before_collection"] = *workflow.evaluationTimeBeforeCollection;
    if (workflow.securityLevel) w["security_level"] = *workflow.securityLevel;
    if (workflow.detectionSensitivity) w["detection_sensitivity"] = *workflow.detectionSensitivity;
    Json::Value root(Json::objectValue);
    root["workflow"] = w;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
}

// The identifier comes from LUMIVEX_FRAMEWORK_BUNDLE_ID, which the build may set.
const char* frameworkBundleID() { return LUMIVEX_FRAMEWORK_BUNDLE_ID; }

// Tries three places in turn: the bundle registered under frameworkBundleID, then the installed
// data folder found from the library file, then LUMIVEX_RESOURCE_DIR from the build.
Platform::Bundle frameworkBundle()
{
    if (std::optional<Platform::Bundle> bundle = Platform::Bundle::withIdentifier(frameworkBundleID())) return *bundle;
    // An installed library reads the data installed with it, and only that; the
    // build tree's library reads the source folder's resources.
    if (std::optional<std::string> installed = Platform::Bundle::installedDataFolder(Platform::Bundle::libraryFile()))
        return Platform::Bundle(*installed);
    return Platform::Bundle(LUMIVEX_RESOURCE_DIR);
}

// Only records the identifier; no workflow is read until readJson is called.
Workflow::Workflow() : frameworkBundleIdentifier(frameworkBundleID()) {}

// Loads workflows.json from frameworkBundle() into workflowDict, overwriting any entry of the same
// name. A missing or unparseable file, or a root that is not an object, leaves the map unchanged.
// An entry that is not an object, or that fails videoSettingsFromJson, stops the loop, so which
// workflows were stored depends on getMemberNames order.
void Workflow::readJson()
{
    std::optional<std::vector<uint8_t>> bytes = frameworkBundle().contents("workflows", "json");
    if (!bytes) return;
    Json::Value root;
    const char* begin = reinterpret_cast<const char*>(bytes->data());
    if (!Quelix::JsonUtil::Parse(begin, begin + bytes->size(), root)) return;
    if (!root.isObject()) return;
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& entry = root[name];
        if (!entry.isObject()) return;
        try {
            workflowDict[name] = videoSettingsFromJson(entry);
        } catch (const SerializationError&) {
            return;  // the entries read before stay
        }
    }
}

// Walks workflowDict, so it must run after readJson. Index 0 handles each workflow's client
// profile and index 1 its server profile.
void Workflow::readProfile()
{
    Platform::Bundle bundle = frameworkBundle();
    for (auto& [name, settings] : workflowDict) {
        for (int which = 0; which < 2; ++which) {
            const std::string& file = which == 0 ? settings.clientProfileName : settings.serverProfileName;
            std::optional<std::string>& contents =
                which == 0 ? settings.clientProfileContents : settings.serverProfileContents;
            // The name splits at its last dot: "face.cfg" looks up base "face" with extension
            // "cfg", and "a.b.cfg" gives "a.b" and "cfg". A name without a dot is passed whole
            // with no extension.
            size_t dot = file.rfind('.');
            std::string base = dot == std::string::npos ? file : file.substr(0, dot);
            std::string extension = dot == std::string::npos ? std::string() : file.substr(dot + 1);
            std::optional<std::vector<uint8_t>> bytes = bundle.contents(base, extension);
            // A file that is not found leaves the contents as videoSettingsFromJson set them.
            if (!bytes) continue;
            // Every byte is checked before any is copied, so a profile is stored only when it is
            // all ASCII. The return also skips every profile and workflow after this one.
            for (uint8_t c : *bytes) {
                if (c >= 0x80) return;  // not ASCII: profile reading ends here
            }
            contents = std::string(bytes->begin(), bytes->end());
        }
    }
}

}  // namespace Lumivex
