// The capture session's public vocabulary: feedback shown to the user, workflow
// states, the error of every public operation, property names, the liveness
// decision, the package encryption type and the feedback result object. The
// integer values and texts are fixed parts of the public interface.
//
// Every enumeration is a mirror (Lumivex/Mirror.h): fromRaw<E>(n) gives the value
// or none, description(e) its fixed text.
//
// Thread safety: constant tables; every function may run on any thread.
#pragma once

#include "Lumivex/Mirror.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Lumivex {

#define LUMIVEX_PUBLIC_FEEDBACK(X)  \
    X(OFF, 0)                       \
    X(COMPLIANT_IMAGE, 1)           \
    X(NO_FACE_DETECTED, 2)          \
    X(MULTIPLE_FACES_DETECTED, 3)   \
    X(INVALID_POSE, 4)              \
    X(FACE_TOO_FAR, 5)              \
    X(FACE_TOO_CLOSE, 6)            \
    X(FACE_ON_LEFT, 7)              \
    X(FACE_ON_RIGHT, 8)             \
    X(FACE_TOO_HIGH, 9)             \
    X(FACE_TOO_LOW, 10)             \
    X(INSUFFICIENT_LIGHTING, 11)    \
    X(LIGHT_TOO_BRIGHT, 12)         \
    X(TOO_MUCH_BLUR, 13)            \
    X(SMILE_PRESENT, 14)            \
    X(FOREHEAD_COVERING, 15)        \
    X(BACKGROUND_TOO_BRIGHT, 16)    \
    X(BACKGROUND_TOO_DARK, 17)      \
    X(LEFT_EYE_CLOSED, 18)          \
    X(RIGHT_EYE_CLOSED, 19)         \
    X(LEFT_EYE_OBSTRUCTED, 20)      \
    X(RIGHT_EYE_OBSTRUCTED, 21)     \
    X(HEAVY_FRAMES, 22)             \
    X(GLARE, 23)                    \
    X(DARK_GLASSES, 24)             \
    X(FACIAL_SHADOWING, 25)         \
    X(UNNATURAL_LIGHTING_COLOR, 26) \
    X(UNKNOWN, 27)
LUMIVEX_MIRROR(AutocaptureFeedback, LUMIVEX_PUBLIC_FEEDBACK)
#undef LUMIVEX_PUBLIC_FEEDBACK

#define LUMIVEX_WORKFLOW_STATE(X)  \
    X(workflowPreparing, 0)        \
    X(workflowDeviceInPosition, 1) \
    X(workflowHoldSteady, 2)       \
    X(workflowCapturing, 3)        \
    X(workflowEvent, 4)            \
    X(workflowShowUI, 5)           \
    X(workflowHideUI, 6)           \
    X(workflowPostProcessing, 7)   \
    X(workflowComplete, 8)         \
    X(workflowAborted, 9)          \
    X(workflowTimedOut, 10)        \
    X(workflowSensorError, 11)
LUMIVEX_MIRROR(WorkflowState, LUMIVEX_WORKFLOW_STATE)
#undef LUMIVEX_WORKFLOW_STATE

#define LUMIVEX_PUBLIC_ERROR(X)              \
    X(noError, 0)                            \
    X(workflowInProgress, 1)                 \
    X(invalidWorkflow, 2)                    \
    X(workflowNotSelected, 3)                \
    X(noWorkflowsAvailable, 4)               \
    X(workflowLivenessCheckInconsistency, 5) \
    X(unableToInitializeWorkflow, 6)         \
    X(serverPackageNotAvailable, 7)          \
    X(invalidCamera, 8)                      \
    X(unableToInitializeAudio, 9)            \
    X(regionOfInterestNotAvailable, 10)      \
    X(imageNotAvailable, 11)                 \
    X(classifierDataFileNotFound, 12)        \
    X(emptyUsernameNotAllowed, 13)           \
    X(imageCallbackNotSet, 14)               \
    X(feedbackCallbackNotSet, 15)            \
    X(workflowStateCallbackNotSet, 16)       \
    X(invalidPropertySetting, 17)            \
    X(faceModelFileNotValid, 18)             \
    X(faceModelNotSupported, 19)             \
    X(methodNotAvailable, 20)                \
    X(functionNotAvailable, 21)              \
    X(encryptionInfoNotValid, 22)            \
    X(couldNotEncryptServerPackage, 23)      \
    X(deviceMotionSensorError, 24)
LUMIVEX_MIRROR(LumivexError, LUMIVEX_PUBLIC_ERROR)
#undef LUMIVEX_PUBLIC_ERROR

#define LUMIVEX_PROPERTY_TAG(X) \
    X(username, 0)              \
    X(constructImage, 1)        \
    X(captureTimeout, 2)        \
    X(eyeSeparation, 3)         \
    X(captureOnDevice, 4)       \
    X(checkPhonePosition, 5)
LUMIVEX_MIRROR(PropertyTag, LUMIVEX_PROPERTY_TAG)
#undef LUMIVEX_PROPERTY_TAG

#define LUMIVEX_STATIC_PROPERTY_TAG(X) X(faceModel, 0)
LUMIVEX_MIRROR(StaticPropertyTag, LUMIVEX_STATIC_PROPERTY_TAG)
#undef LUMIVEX_STATIC_PROPERTY_TAG

#define LUMIVEX_LIVENESS_DECISION(X) X(ERROR, 0) X(LIVE, 1) X(SPOOF, 2)
LUMIVEX_MIRROR(LivenessDecision, LUMIVEX_LIVENESS_DECISION)
#undef LUMIVEX_LIVENESS_DECISION

#define LUMIVEX_ENCRYPTION_TYPE(X) X(RSA_AES_256_CBC, 2)
LUMIVEX_MIRROR(EncryptionType, LUMIVEX_ENCRYPTION_TYPE)
#undef LUMIVEX_ENCRYPTION_TYPE

// The fixed texts (`description`).
std::string description(AutocaptureFeedback value);
std::string description(WorkflowState value);
std::string description(LumivexError value);
std::string description(PropertyTag value);
std::string description(StaticPropertyTag value);
std::string description(LivenessDecision value);
std::string description(EncryptionType value);

// The public feedback of an engine feedback name: exact, case-sensitive match of
// the texts of values 0 to 26, else UNKNOWN.
AutocaptureFeedback autocaptureFeedbackFromString(const std::string& term);
// All 28 values, 0 first.
std::vector<AutocaptureFeedback> autocaptureFeedbackAllValues();

// Text-valued enumerations that no operation uses.
enum class Liveness { videoText, voiceText, vorlafaceText, vorlavoiceText };
enum class ResponseType { Ok, TryAgain, Error };
enum class RestCommand { analyze, register_, verify };
std::string textValue(Liveness value);
std::string textValue(ResponseType value);
std::string textValue(RestCommand value);
std::optional<Liveness> livenessFromText(const std::string& text);
std::optional<ResponseType> responseTypeFromText(const std::string& text);
std::optional<RestCommand> restCommandFromText(const std::string& text);

// The one error a failing public operation throws.
class LumivexException : public std::exception {
public:
    explicit LumivexException(LumivexError error) : error_(error), text_(description(error)) {}
    LumivexError error() const noexcept { return error_; }
    int code() const noexcept { return static_cast<int>(error_); }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    LumivexError error_;
    std::string text_;
};

// The error object of the error-out forms: domain "Lumivex.LumivexError", the
// code, no user information.
struct ErrorObject {
    std::string domain;
    int64_t code = 0;
    static ErrorObject of(LumivexError error) { return {"Lumivex.LumivexError", static_cast<int64_t>(error)}; }
};

// The result handed to the host's feedback callback (shared, changeable by the host).
class FeedbackResult {
public:
    FeedbackResult() = default;
    explicit FeedbackResult(AutocaptureFeedback feedback) : autocaptureFeedback(feedback) {}
    AutocaptureFeedback autocaptureFeedback = AutocaptureFeedback::OFF;
};

}  // namespace Lumivex
