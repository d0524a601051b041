// The records of the server package: the frames, the workflow body, the device
// metadata and the request a completed capture keeps, each with its JSON object
// (jsoncpp values; integers stay integers, the RAM an unsigned 64-bit number).
// AppInfo supplies the framework's information values and the device's name.
//
// Thread safety: value types; AppInfo's functions may run on any thread.
#pragma once

#include "Lumivex/VideoSettings.h"

#include <json/value.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Lumivex {

Json::Value algorithmAsJSON(const Algorithm& algorithm);

struct FrameData {
    std::string data;  // Base64 JPEG
    double timestamp = 0;
    std::vector<std::string> tags;
    std::string description() const;
};

struct ProfileInfo {
    std::string name;
    std::string xml;
    std::string description() const;
};

struct FaceEvent {
    std::string name;
    std::vector<std::string> feedback;
    double score = 0;
    std::string description() const;
};

struct MetaData {
    // The user name is kept as UTF-8 text: each byte of `username` that belongs to
    // no well-formed UTF-8 sequence becomes U+FFFD, every other character stays.
    explicit MetaData(const std::string& username);
    std::string username;
    std::string clientVersion;
    std::string clientDeviceBrand;
    std::string clientDeviceModel;
    std::string clientOSVersion;
    std::string localization;
    std::string languageVersion;
    uint64_t deviceRam = 0;
    Json::Value asJSON() const;
};

struct WorkflowData {
    std::string workflow;
    std::vector<FrameData> frames;
    std::optional<ProfileInfo> profile;
    std::vector<std::string> faceEvents;
    std::vector<Algorithm> algorithms;
    int64_t autocaptureMinFrameCount = 0;
    double faceDetectionMinSize = 0;
    double faceDetectionMaxSize = 0;
    double faceDetectionGranularity = 0;
    double faceDetectionSensitivity = 0;
    std::string faceDetectionMode;
    int64_t rotation = 0;
    double securityLevel = 0;
    double detectionSensitivity = 0;
    bool performConstruction = false;
    bool timedOut = false;
    bool enableLumivexFusionScore = false;
    bool alwaysIncludeAlgorithms = false;
    bool alwaysIncludeProfile = false;
    Json::Value asJSON() const;
};

struct AnalyzeVideoRequest {
    std::string username;
    WorkflowData workflowData;
    std::optional<std::string> bundleId;
    // "meta_data" is taken at the call.
    Json::Value asJSON() const;
};

class AppInfo {
public:
    // An information value of the framework's bundle (empty identifier) or of the
    // bundle registered under `identifier`; none when absent or not a text.
    static std::optional<std::string> getBundleValue(const std::string& identifier, const std::string& key);
    static std::string getClientDeviceModel();
    static std::string deviceModelOf(const std::string& machine);
    static const std::map<std::string, std::string>& getClientDeviceCatalogue();
};

}  // namespace Lumivex
