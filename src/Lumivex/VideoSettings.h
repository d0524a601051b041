// The settings of one capture workflow (read from the workflow catalogue, or
// from a settings object the host passes) and the liveness algorithm record they
// list. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Lumivex {

// One liveness algorithm of a workflow (also the package's algorithm entries).
struct Algorithm {
    std::string name;
    // Read as a whole JSON number. readAlgorithms refuses a fractional or missing threshold, so
    // 7.0 becomes 7, but 7.5 throws and fails the whole workflow entry.
    int64_t threshold = 0;
    // Neither feedback nor processedId is filled by readAlgorithms, so both stay unset for
    // workflows read from JSON.
    std::optional<std::vector<std::string>> feedback;
    // Set only for video algorithms whose entry has a numeric score. Realtime algorithms get no
    // score, and continueAnalysis and doNotFuse both false.
    std::optional<double> score;
    std::optional<bool> continueAnalysis;
    std::optional<bool> doNotFuse;
    std::optional<int64_t> processedId;

    // Compares all seven fields. An unset optional equals only another unset one, so a
    // continueAnalysis of false and an unset one differ.
    bool operator==(const Algorithm& o) const
    {
        return name == o.name && threshold == o.threshold && feedback == o.feedback && score == o.score &&
               continueAnalysis == o.continueAnalysis && doNotFuse == o.doNotFuse && processedId == o.processedId;
    }
    bool operator!=(const Algorithm& o) const { return !(*this == o); }
    std::string description() const;
};

// Every field has an in-class default. videoSettingsFromJson keeps that default for an absent or
// wrongly typed optional key, while required keys always overwrite theirs.
struct VideoSettings {
    std::string workflowDescription;
    // Forced to true by both videoSettingsFromJson and videoSettingsSelectionCopy, whatever the
    // input says.
    std::optional<bool> captureOnDevice = true;
    std::optional<bool> enableLivenessOnDevice = false;
    std::optional<bool> sensorDataCollection = false;
    bool useBackCamera = false;
    // After chooseEvent this holds exactly the chosen desiredEvent, or nothing when the JSON list
    // was empty.
    std::vector<std::string> clientFaceEvents;
    std::vector<std::string> algorithmsDoNotFuse{std::string()};
    std::string desiredEvent;
    std::vector<std::string> supportedModels;
    std::string clientDrevantMode;
    std::string clientProfileName;
    double clientZoom = 1.0;
    // videoSettingsFromJson refuses values below 1, as it does for maxTransmittedFrames, and it
    // requires jpegQualityLevel to lie in 1 to 100.
    int64_t compliantFramesBeforeCollection = 3;
    std::optional<bool> checkPhonePosition = true;
    std::optional<bool> submitTimedOutAutocapture = false;
    std::optional<bool> enableLumivexFusionScore = false;
    // Replaced only as a whole: readFloats keeps these defaults if any element is not a number.
    std::vector<float> lumivexLiveThresholds{6, 12, 20};
    std::vector<float> lumivexSpoofThresholds{45, 30, 20};
    float likelyToBeLiveThreshold = 5.0f;
    double faceDetectionGranularity = 0.2;
    double faceDetectionMaxSize = 1.0;
    double faceDetectionMinSize = 0.1;
    std::string faceDetectionMode = "FACE_ORDERING_BY_SIZE";
    double faceDetectionSensitivity = 0.7;
    int64_t jpegQualityLevel = 90;
    double cameraZoom = 1.75;
    int64_t maxTransmittedFrames = 5;
    int64_t serverAutocaptureMinFrameCount = 3;
    std::string serverDrevantMode;
    std::string serverProfileName;
    double streamDuration = 0;
    // videoSettingsFromJson sets each of these from its JSON key, or to unset.
    // Workflow::readProfile later replaces it with the text of the named profile file when that
    // file is found and all ASCII.
    std::optional<std::string> clientProfileContents;
    std::optional<std::string> serverProfileContents;
    std::vector<Algorithm> videoAlgorithms;
    std::vector<Algorithm> realtimeAlgorithms;
    // These four are the values a ConfigurationOverride carries, under the same JSON keys.
    std::optional<double> evaluationTimeBeforeCollection = 0.0;
    std::optional<double> complianceTimeBeforeCollection = 0.0;
    std::optional<double> securityLevel = 50.0;
    std::optional<double> detectionSensitivity = 21.0;
    std::optional<std::string> dataCategoryCaptureWorkflow;
    std::optional<std::string> dataCategoryLightingColor;
    std::optional<std::string> dataCategoryLightingIntensity;
    std::optional<std::string> dataCategoryLive;
    std::optional<std::string> dataCategorySpoofType;

    // The multi-line text form for logs.
    std::string description() const;
};

}  // namespace Lumivex
