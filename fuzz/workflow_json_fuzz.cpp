// libFuzzer target over the workflow texts a host may pass when it selects a
// workflow: a settings object (read into VideoSettings, copied as a selection
// makes it, described) and the override JSON (decoded, encoded and decoded
// again, which must give the same values). Refusals are the expected outcome of
// bad text; the exported selection call catches everything at its boundary, so
// this target does too, but only for the exception kinds the readers throw.
//
// Input: selector byte (bit 0: override, else settings), then the JSON text.
// Seeds: fuzz/make_corpus (the packaged catalogue's entries); dictionary:
// fuzz/workflow_json.dict.
#include "Lumivex/Workflow.h"

#include <json/value.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

void Settings(const std::string& text)
{
    // Read as a selection reads a settings object (RFC 8259 JSON, nesting bounded).
    Json::Value root;
    if (!Lumivex::parseSelectionJson(text, root) || !root.isObject()) return;
    try {
        Lumivex::VideoSettings settings = Lumivex::videoSettingsFromJson(root);
        Lumivex::VideoSettings copy = Lumivex::videoSettingsSelectionCopy(settings);
        copy.description();
    } catch (const Lumivex::SerializationError&) {}
}

bool Same(const std::optional<double>& a, const std::optional<double>& b)
{
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

void Override(const std::string& text)
{
    Lumivex::ConfigurationOverride decoded;
    try {
        decoded = Lumivex::ConfigurationOverride::decode(text);
    } catch (const std::invalid_argument&) {
        return;
    } catch (const Json::Exception&) {
        return;
    }
    const std::string encoded = decoded.encode();
    const Lumivex::WorkflowOverride& a = decoded.workflow;
    // Infinite numbers cannot be written as JSON numbers; finite ones come back.
    auto finite = [](const std::optional<double>& v) { return !v || std::isfinite(*v); };
    if (!(finite(a.complianceTimeBeforeCollection) && finite(a.evaluationTimeBeforeCollection) &&
          finite(a.securityLevel) && finite(a.detectionSensitivity)))
        return;
    Lumivex::ConfigurationOverride again = Lumivex::ConfigurationOverride::decode(encoded);
    const Lumivex::WorkflowOverride& b = again.workflow;
    if (!(Same(a.complianceTimeBeforeCollection, b.complianceTimeBeforeCollection) &&
          Same(a.evaluationTimeBeforeCollection, b.evaluationTimeBeforeCollection) &&
          Same(a.securityLevel, b.securityLevel) && Same(a.detectionSensitivity, b.detectionSensitivity)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        Override(text);
    else
        Settings(text);
    return 0;
}
