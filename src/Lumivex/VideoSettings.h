// The settings of one capture workflow that the engine and camera set-up read
// (the catalogue reader of the capture session fills them). Value type.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Lumivex {

struct VideoSettings {
    std::string workflowDescription;
    std::optional<bool> captureOnDevice = true;
    std::optional<bool> enableLivenessOnDevice = false;
    std::optional<bool> sensorDataCollection = false;
    bool useBackCamera = false;
    std::vector<std::string> clientFaceEvents;
    std::vector<std::string> algorithmsDoNotFuse{std::string()};
    std::string desiredEvent;
    std::vector<std::string> supportedModels;
    std::string clientDrevantMode;
    std::string clientProfileName;
    double clientZoom = 1.0;
    int64_t compliantFramesBeforeCollection = 3;
    std::optional<bool> checkPhonePosition = true;
    std::optional<bool> submitTimedOutAutocapture = false;
    std::optional<bool> enableLumivexFusionScore = false;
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
    std::optional<std::string> clientProfileContents;
    std::optional<std::string> serverProfileContents;
    std::optional<double> evaluationTimeBeforeCollection = 0.0;
    std::optional<double> complianceTimeBeforeCollection = 0.0;
    std::optional<double> securityLevel = 50.0;
};

}  // namespace Lumivex
