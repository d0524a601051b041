// The workflow catalogue: the JSON resource "workflows.json" of the framework
// bundle, one settings object per named workflow, and the quality profile files
// each names. Workflow reads it into VideoSettings records; VideoSettings can also
// be read from one settings object (a host may pass one as the workflow text).
// The override JSON of a workflow selection decodes into ConfigurationOverride.
//
// Thread safety: a Workflow is used by one thread for one selection; the functions
// are reentrant.
#pragma once

#include "Lumivex/VideoSettings.h"

#include <json/value.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace Platform {
class Bundle;
}

namespace Lumivex {

// A required settings key that is missing or of the wrong JSON type.
class SerializationError : public std::runtime_error {
public:
    explicit SerializationError(std::string key) : std::runtime_error("missing " + key), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// A JSON text that a host hands to a selection (a settings object, an override):
// one JSON text of RFC 8259 (Quelix::JsonUtil::ParseStrict: no comments, trailing
// commas, numbers such as 090 or +90, nothing after the value but white space),
// nested no deeper than Quelix::JsonUtil::kMaxNestingDepth levels; a member named
// twice keeps its last value. False for anything else.
bool parseSelectionJson(const std::string& text, Json::Value& root);

// VideoSettings.init(json:): throws SerializationError.
VideoSettings videoSettingsFromJson(const Json::Value& settingsObject);
// VideoSettings.init(videoSettingsModel:): the copy a selection makes.
VideoSettings videoSettingsSelectionCopy(const VideoSettings& source);

struct WorkflowOverride {
    std::optional<double> complianceTimeBeforeCollection;
    std::optional<double> evaluationTimeBeforeCollection;
    std::optional<double> securityLevel;
    std::optional<double> detectionSensitivity;
};
struct ConfigurationOverride {
    WorkflowOverride workflow;
    // Throws std::invalid_argument for a text that is no valid override.
    static ConfigurationOverride decode(const std::string& text);
    std::string encode() const;
};

// The identifier of the framework's own bundle, and the folder it stands for
// unless the host registered another one (Platform::Bundle::registerIdentifier).
const char* frameworkBundleID();
Platform::Bundle frameworkBundle();

class Workflow {
public:
    Workflow();
    // Fills workflowDict from the catalogue; never fails to the caller.
    void readJson();
    // Reads the two profile files of every entry; never fails to the caller.
    void readProfile();

    std::string frameworkBundleIdentifier;
    std::map<std::string, VideoSettings> workflowDict;
};

}  // namespace Lumivex
