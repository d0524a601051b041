/*
 * Turns the public enumerations into their fixed texts and back. The mirrored enumerations take
 * the case name from their tables, the error type uses a text array indexed by its raw value, and
 * the three text-valued enumerations use switches. Their reverse lookups call those same switches,
 * so the two directions cannot disagree. Feedback parsing walks the mirror in declaration order
 * and stops before UNKNOWN, which is also what it returns when nothing matches.
 */
#include "Lumivex/PublicVocabulary.h"

namespace Lumivex {

namespace {

// A value holding a number without a case gives an empty string rather than none, so description
// never reports absence.
template <class E> std::string nameText(E value) { return caseName(value).value_or(std::string()); }

}  // namespace

std::string description(AutocaptureFeedback value) { return nameText(value); }
std::string description(WorkflowState value) { return nameText(value); }
std::string description(PropertyTag value) { return nameText(value); }
std::string description(StaticPropertyTag value) { return nameText(value); }
std::string description(LivenessDecision value) { return nameText(value); }
std::string description(EncryptionType value) { return nameText(value); }

std::string description(LumivexError value)
{
    // Position n holds the text for code n, so code 7 gives "Server package not available";
    // inserting or removing an entry shifts every later text.
    static const char* const texts[] = {"No error",
                                        "Workflow in progress",
                                        "Invalid workflow",
                                        "Workflow not selected",
                                        "No workflows available",
                                        "Workflow liveness check inconsistency",
                                        "Unable to initialize workflow",
                                        "Server package not available",
                                        "Invalid camera",
                                        "Unable to initialize audio",
                                        "Region of Interest not available",
                                        "Image not available",
                                        "Classifier data file not found",
                                        "Empty username not allowed",
                                        "Image callback not set",
                                        "Feedback callback not set",
                                        "Feedback callback not set",
                                        "Invalid property setting",
                                        "Face model file not valid",
                                        "Selected face model not supported for the workflow",
                                        "Method not available",
                                        "Function not available in this product",
                                        "Encryption info not valid",
                                        "Could not encrypt server package",
                                        "Device motion sensor error"};
    int code = static_cast<int>(value);
    // Codes below 0, or at or past the 25 entries (0 to 24), give an empty string instead of
    // reading outside the array; a raw 30 held without a case is one example.
    if (code < 0 || code >= static_cast<int>(sizeof(texts) / sizeof(texts[0]))) return std::string();
    return texts[code];
}

AutocaptureFeedback autocaptureFeedbackFromString(const std::string& term)
{
    for (AutocaptureFeedback value : allCases<AutocaptureFeedback>()) {
        // allCases keeps declaration order, so the loop stops before UNKNOWN (27) and never
        // compares against its name; the term "UNKNOWN" still reaches the fallback below with the
        // same result.
        if (value == AutocaptureFeedback::UNKNOWN) break;
        // Exact, case-sensitive match against the case name: "FACE_TOO_FAR" gives the value 5,
        // while "face_too_far" gives UNKNOWN.
        if (term == description(value)) return value;
    }
    return AutocaptureFeedback::UNKNOWN;
}

std::vector<AutocaptureFeedback> autocaptureFeedbackAllValues() { return allCases<AutocaptureFeedback>(); }

std::string textValue(Liveness value)
{
    switch (value) {
    case Liveness::videoText: return "video";
    case Liveness::voiceText: return "voice";
    case Liveness::vorlafaceText: return "vorlaface";
    case Liveness::vorlavoiceText: return "vorlavoice";
    }
    // Reached only for a number that matches no enumerator, which gives an empty string.
    return std::string();
}

std::string textValue(ResponseType value)
{
    switch (value) {
    case ResponseType::Ok: return "OK";
    case ResponseType::TryAgain: return "Try Again";
    case ResponseType::Error: return "Error";
    }
    return std::string();
}

std::string textValue(RestCommand value)
{
    switch (value) {
    case RestCommand::analyze: return "analyze";
    case RestCommand::register_: return "register";
    case RestCommand::verify: return "verify";
    }
    return std::string();
}

std::optional<Liveness> livenessFromText(const std::string& text)
{
    // The comparison goes through textValue itself: "vorlaface" gives vorlafaceText, and any other
    // text, including a different case, gives none.
    for (Liveness v : {Liveness::videoText, Liveness::voiceText, Liveness::vorlafaceText, Liveness::vorlavoiceText})
        if (textValue(v) == text) return v;
    return std::nullopt;
}

std::optional<ResponseType> responseTypeFromText(const std::string& text)
{
    // "Try Again" gives TryAgain, while "TryAgain" gives none.
    for (ResponseType v : {ResponseType::Ok, ResponseType::TryAgain, ResponseType::Error})
        if (textValue(v) == text) return v;
    return std::nullopt;
}

std::optional<RestCommand> restCommandFromText(const std::string& text)
{
    // The text "register" maps to the enumerator register_.
    for (RestCommand v : {RestCommand::analyze, RestCommand::register_, RestCommand::verify})
        if (textValue(v) == text) return v;
    return std::nullopt;
}

}  // namespace Lumivex
