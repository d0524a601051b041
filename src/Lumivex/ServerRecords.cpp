/*
 * Builds the JSON body of a video-analysis request. A meta_data object describes the client: user
 * name, version keys, device model from the machine identifier, kernel release, preferred language
 * and physical memory. A workflow_data object carries the frames, detection settings, algorithms
 * and profile. Text from outside is passed through a UTF-8 cleaner before it reaches JSON. Device
 * names come from a fixed catalogue keyed by the uname machine string.
 */
#include "Lumivex/ServerRecords.h"

#include "Capture.h"
#include "Lumivex/Workflow.h"

#include <json/reader.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace Lumivex {

namespace {

Json::Value textArray(const std::vector<std::string>& list)
{
    // An empty list still yields an empty JSON array, never null.
    Json::Value array(Json::arrayValue);
    for (const std::string& s : list) array.append(s);
    return array;
}

// The text with every byte that belongs to no well-formed UTF-8 sequence replaced
// by U+FFFD, one for each such byte; every other character stays as it is.
// Well-formed are the shortest forms of the code points up to U+10FFFF other than
// the surrogates (the Unicode standard's table of well-formed byte sequences).
std::string wellFormedUtf8(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        // Example traces: "\xC3\xA9" is a two-byte sequence and is kept. The overlong
        // "\xE0\x80\x80" fails at its second byte and is then seen as three separate bytes, giving
        // three U+FFFD.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The sequence's length and the range of its second byte.
        size_t n = 0;
        // By default the second byte may be any continuation byte, 0x80 to 0xBF. The lead bytes
        // below narrow this range.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch, so n stays 0 and each one
            // becomes a single U+FFFD.
            n = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            // After 0xE0 the second byte must be at least 0xA0, which rules out three-byte
            // overlong forms.
            if (c == 0xE0) low = 0xA0;
            // After 0xED the second byte must be at most 0x9F, which rules out the surrogates
            // U+D800 to U+DFFF.
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            // After 0xF0 the second byte must be at least 0x90, which rules out four-byte overlong
            // forms.
            if (c == 0xF0) low = 0x90;
            // After 0xF4 the second byte must be at most 0x8F, which caps the code point at
            // U+10FFFF.
            if (c == 0xF4) high = 0x8F;
        }
        // A sequence cut off by the end of the text is not whole. Only its lead byte is replaced,
        // and the bytes after it are examined on their own.
        bool whole = n > 0 && i + n <= s.size();
        for (size_t k = 1; whole && k < n; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            // Only the second byte has a narrowed range. The third and fourth bytes may be any
            // continuation byte.
            whole = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (whole) {
            out.append(s, i, n);
            i += n;
        } else {
            // The three UTF-8 bytes of U+FFFD.
            out += "\xEF\xBF\xBD";
            // Advancing by one byte lets the bytes after a bad lead be checked again as new
            // sequences.
            ++i;
        }
    }
    return out;
}

// True only when cleaning replaced nothing. Existing U+FFFD characters count as valid.
bool validUtf8(const std::string& s) { return wellFormedUtf8(s) == s; }

// The first preferred language as a language tag ("en-US"), from the POSIX locale
// variables; "en" when none names one.
std::string preferredLanguage()
{
    // The variables are tried in this order, and the first usable one wins.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string text(value);
        // Cuts at the first ':', '.' and '@' in turn, keeping only the first entry of a colon list
        // and dropping the codeset and modifier. For example, "en_GB.UTF-8" becomes "en_GB", then
        // "en-GB".
        text = text.substr(0, text.find(':'));
        text = text.substr(0, text.find('.'));
        text = text.substr(0, text.find('@'));
        // "C" and "POSIX" name no language, so the search moves on to the next variable.
        if (text.empty() || text == "C" || text == "POSIX") continue;
        for (char& c : text)
            if (c == '_') c = '-';
        return text;
    }
    return "en";
}

}  // namespace

Json::Value algorithmAsJSON(const Algorithm& a)
{
    Json::Value o(Json::objectValue);
    o["name"] = a.name;
    o["threshold"] = Json::Int64(a.threshold);
    // feedback is always written, as an empty array when absent. The three optional fields below
    // appear only when they hold a value.
    o["feedback"] = textArray(a.feedback.value_or(std::vector<std::string>()));
    if (a.score) o["score"] = *a.score;
    if (a.continueAnalysis) o["continue_analysis"] = *a.continueAnalysis;
    if (a.doNotFuse) o["do_not_fuse"] = *a.doNotFuse;
    return o;
}

std::string FrameData::description() const
{
    std::ostringstream out;
    out << "data: " << data << " \ntimestamp: " << timestamp << " \ntags: {";
    // Tags are joined with ", " inside braces. For example, tags a and b give "{a, b}".
    for (size_t i = 0; i < tags.size(); ++i) out << (i ? ", " : "") << tags[i];
    out << "}";
    return out.str();
}

std::string ProfileInfo::description() const { return "name: " + name + " \nxml: " + xml + " "; }

std::string FaceEvent::description() const
{
    std::ostringstream out;
    out << "name: " << name << "\nfeedback: ";
    // Each feedback entry is followed by one space, including the last.
    for (const std::string& f : feedback) out << f << " ";
    out << "\nscore: " << score << " ";
    return out.str();
}

// The user name is cleaned of malformed UTF-8 before it is stored or sent.
MetaData::MetaData(const std::string& user) : username(wellFormedUtf8(user))
{
    // An empty identifier selects the framework bundle. Missing keys fall back to the defaults
    // given here.
    clientVersion = AppInfo::getBundleValue("", "QxClientVersion").value_or("v1.0");
    // The fallback carries the compiler's __cplusplus value. For example, 201703 gives
    // "C++201703".
    languageVersion = AppInfo::getBundleValue("", "QxRuntimeVersion").value_or("C++" + std::to_string(__cplusplus));
    clientDeviceBrand = "Apple";
    clientDeviceModel = AppInfo::getClientDeviceModel();
    struct utsname names {};
    // On uname failure the OS version is left as it was.
    if (uname(&names) == 0) clientOSVersion = names.release;
    localization = preferredLanguage();
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // A failed sysconf returns -1, which yields 0. The product is formed in 64 bits so large
    // memories do not overflow long. For example, 262144 pages of 16384 bytes give 4294967296.
    deviceRam = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

Json::Value MetaData::asJSON() const
{
    Json::Value o(Json::objectValue);
    o["username"] = username;
    o["client_version"] = clientVersion;
    o["client_device_brand"] = clientDeviceBrand;
    o["client_device_model"] = clientDeviceModel;
    o["client_os_version"] = clientOSVersion;
    o["localization"] = localization;
    o["programming_language_version"] = languageVersion;
    o["device_ram"] = Json::UInt64(deviceRam);
    return o;
}

Json::Value WorkflowData::asJSON() const
{
    Json::Value o(Json::objectValue);
    Json::Value frameList(Json::arrayValue);
    for (const FrameData& f : frames) {
        Json::Value frame(Json::objectValue);
        frame["data"] = f.data;
        frame["timestamp"] = f.timestamp;
        frame["tags"] = textArray(f.tags);
        frameList.append(frame);
    }
    o["frames"] = frameList;
    o["face_events"] = textArray(faceEvents);
    o["autocapture_minimum_frame_count"] = Json::Int64(autocaptureMinFrameCount);
    o["face_detection_min_size"] = faceDetectionMinSize;
    o["face_detection_max_size"] = faceDetectionMaxSize;
    o["face_detection_granularity"] = faceDetectionGranularity;
    o["face_detection_sensitivity"] = faceDetectionSensitivity;
    o["face_detection_mode"] = faceDetectionMode;
    o["rotation"] = Json::Int64(rotation);
    o["security_level"] = securityLevel;
    o["detection_sensitivity"] = detectionSensitivity;
    o["perform_construction"] = performConstruction;
    o["timeout"] = timedOut;
    o["enable_lumivex_fusion_score"] = enableLumivexFusionScore;
    // With an empty workflow the algorithm list is always sent; with a workflow, only when
    // alwaysIncludeAlgorithms is set.
    if (workflow.empty() || alwaysIncludeAlgorithms) {
        Json::Value list(Json::arrayValue);
        for (const Algorithm& a : algorithms) list.append(algorithmAsJSON(a));
        o["algorithms"] = list;
    }
    // The profile follows the same rule as the algorithm list, and additionally requires a profile
    // to be present.
    if ((workflow.empty() || alwaysIncludeProfile) && profile) {
        Json::Value p(Json::objectValue);
        p["name"] = profile->name;
        p["xml"] = profile->xml;
        o["profile"] = p;
    }
    if (!workflow.empty()) o["workflow"] = workflow;
    return o;
}

Json::Value AnalyzeVideoRequest::asJSON() const
{
    Json::Value o(Json::objectValue);
    // The metadata is built anew at each call, so the environment, bundle and device values are
    // read at the moment the request is serialised.
    o["meta_data"] = MetaData(username).asJSON();
    o["workflow_data"] = workflowData.asJSON();
    return o;
}

std::optional<std::string> AppInfo::getBundleValue(const std::string& identifier, const std::string& key)
{
    // An empty identifier means the framework's own bundle. Any other identifier is looked up and
    // may not be found.
    std::optional<Platform::Bundle> bundle = identifier.empty() ? std::optional<Platform::Bundle>(frameworkBundle())
                                                                : Platform::Bundle::withIdentifier(identifier);
    // An unknown bundle yields no value rather than an error.
    if (!bundle) return std::nullopt;
    return bundle->informationText(key);
}

std::string AppInfo::deviceModelOf(const std::string& machine)
{
    // Malformed text is rejected before the lookup. It yields the same "?unknown?" as an
    // identifier missing from the catalogue.
    if (!validUtf8(machine)) return "?unknown?";
    const auto& catalogue = getClientDeviceCatalogue();
    auto found = catalogue.find(machine);
    // Lookup is by exact key only, so identifiers absent from the catalogue, or differing in case,
    // give "?unknown?".
    return found == catalogue.end() ? "?unknown?" : found->second;
}

std::string AppInfo::getClientDeviceModel()
{
    struct utsname names {};
    // If uname fails there is no machine string, so the model is unknown.
    if (uname(&names) != 0) return "?unknown?";
    return deviceModelOf(names.machine);
}

const std::map<std::string, std::string>& AppInfo::getClientDeviceCatalogue()
{
    // A function-local static, built once on the first call and shared by every later lookup.
    static const std::map<std::string, std::string> catalogue = {
        {"i386", "Simulator"},
        {"x86_64", "Simulator"},
        {"iPhone1,1", "iPhone"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4 (GSM)"},
        {"iPhone3,2", "iPhone 4 (GSM)"},
        {"iPhone3,3", "iPhone 4 (CDMA/Verizon/Sprint)"},
        {"iPhone4,1", "iPhone 4S"},
        {"iPhone5,1", "iPhone 5 (A1428, AT&T/Canada)"},
        {"iPhone5,2", "iPhone 5 (A1429)"},
        {"iPhone5,3", "iPhone 5c (GSM)"},
        {"iPhone5,4", "iPhone 5c (Global)"},
        {"iPhone6,1", "iPhone 5s (GSM)"},
        {"iPhone6,2", "iPhone 5s (Global)"},
        {"iPhone7,1", "iPhone 6 Plus"},
        {"iPhone7,2", "iPhone 6"},
        {"iPhone8,1", "iPhone 6S"},
        {"iPhone8,2", "iPhone 6S Plus"},
        {"iPhone8,4", "iPhone SE"},
        {"iPhone9,1", "iPhone 7 (CDMA)"},
        {"iPhone9,2", "iPhone 7 Plus (CDMA)"},
        {"iPhone9,3", "iPhone 7 (GSM)"},
        {"iPhone9,4", "iPhone 7 Plus (GSM)"},
        {"iPhone10,1", "iPhone 8 (CDMA)"},
        {"iPhone10,2", "iPhone 8 Plus (CDMA)"},
        {"iPhone10,3", "iPhone X (Global)"},
        {"iPhone10,4", "iPhone 8 (GSM)"},
        {"iPhone10,5", "iPhone 8 Plus (GSM)"},
        {"iPhone10,6", "iPhone X (GSM)"},
        {"iPhone11,2", "iPhone XS"},
        {"iPhone11,4", "iPhone XS Max"},
        {"iPhone11,6", "iPhone XS Max Global"},
        {"iPhone11,8", "iPhone XR"},
        {"iPhone12,1", "iPhone 11"},
        {"iPhone12,3", "iPhone 11 Pro"},
        {"iPhone12,5", "iPhone 11 Pro Max"},
        {"iPod1,1", "1st Gen iPod"},
        {"iPod2,1", "2nd Gen iPod"},
        {"iPod3,1", "3rd Gen iPod"},
        {"iPod4,1", "4th Gen iPod"},
        {"iPod5,1", "5th Gen iPod"},
        {"iPod7,1", "6th Gen iPod"},
        {"iPod9,1", "7th Gen iPod"},
        {"iPad1,1", "iPad"},
        {"iPad1,2", "iPad 3G"},
        {"iPad2,1", "2nd Gen iPad"},
        {"iPad2,2", "2nd Gen iPad GSM"},
        {"iPad2,3", "2nd Gen iPad CDMA"},
        {"iPad2,4", "2nd Gen iPad New Revision"},
        {"iPad3,1", "3rd Gen iPad"},
        {"iPad3,2", "3rd Gen iPad CDMA"},
        {"iPad3,3", "3rd Gen iPad GSM"},
        {"iPad2,5", "mini"},
        {"iPad2,6", "mini GSM+LTE"},
        {"iPad2,7", "mini CDMA+LTE"},
        {"iPad3,4", "4th Gen iPad"},
        {"iPad3,5", "4th Gen iPad GSM+LTE"},
        {"iPad3,6", "4th Gen iPad CDMA+LTE"},
        {"iPad4,1", "iPad Air (WiFi)"},
        {"iPad4,2", "iPad Air (GSM+CDMA)"},
        {"iPad4,3", "1st Gen iPad Air (China)"},
        {"iPad4,4", "iPad mini Retina (WiFi)"},
        {"iPad4,5", "iPad mini Retina (GSM+CDMA)"},
        {"iPad4,6", "iPad mini Retina (China)"},
        {"iPad4,7", "iPad mini 3 (WiFi)"},
        {"iPad4,8", "iPad mini 3 (GSM+CDMA)"},
        {"iPad4,9", "iPad Mini 3 (China)"},
        {"iPad5,1", "iPad mini 4 (WiFi)"},
        {"iPad5,2", "4th Gen iPad mini (WiFi+Cellular)"},
        {"iPad5,3", "iPad Air 2 (WiFi)"},
        {"iPad5,4", "iPad Air 2 (Cellular)"},
        {"iPad6,3", "iPad Pro (9.7 inch, WiFi)"},
        {"iPad6,4", "iPad Pro (9.7 inch, WiFi+LTE)"},
        {"iPad6,7", "iPad Pro (12.9 inch, WiFi)"},
        {"iPad6,8", "iPad Pro (12.9 inch, WiFi+LTE)"},
        {"iPad6,11", "iPad (2017)"},
        {"iPad6,12", "iPad (2017)"},
        {"iPad7,1", "iPad Pro 2nd Gen (WiFi)"},
        {"iPad7,2", "iPad Pro 2nd Gen (WiFi+Cellular)"},
        {"iPad7,3", "iPad Pro 10.5-inch"},
        {"iPad7,4", "iPad Pro 10.5-inch"},
        {"iPad7,5", "iPad 6th Gen (WiFi)"},
        {"iPad7,6", "iPad 6th Gen (WiFi+Cellular)"},
        {"iPad7,11", "iPad 7th Gen 10.2-inch (WiFi)"},
        {"iPad7,12", "iPad 7th Gen 10.2-inch (WiFi+Cellular)"},
        {"iPad8,1", "iPad Pro 3rd Gen (11 inch, WiFi)"},
        {"iPad8,2", "iPad Pro 3rd Gen (11 inch, 1TB, WiFi)"},
        {"iPad8,3", "iPad Pro 3rd Gen (11 inch, WiFi+Cellular)"},
        {"iPad8,4", "iPad Pro 3rd Gen (11 inch, 1TB, WiFi+Cellular)"},
        {"iPad8,5", "iPad Pro 3rd Gen (12.9 inch, WiFi)"},
        {"iPad8,6", "iPad Pro 3rd Gen (12.9 inch, 1TB, WiFi)"},
        {"iPad8,7", "iPad Pro 3rd Gen (12.9 inch, WiFi+Cellular)"},
        {"iPad8,8", "iPad Pro 3rd Gen (12.9 inch, 1TB, WiFi+Cellular)"},
        {"iPad11,1", "iPad mini 5th Gen (WiFi)"},
        {"iPad11,2", "iPad mini 5th Gen"},
        {"iPad11,3", "iPad Air 3rd Gen (WiFi)"},
        {"iPad11,4", "iPad Air 3rd Gen"},
        {"Watch1,1", "Apple Watch 38mm case"},
        {"Watch1,2", "Apple Watch 42mm case"},
        {"Watch2,6", "Apple Watch Series 1 38mm case"},
        {"Watch2,7", "Apple Watch Series 1 42mm case"},
        {"Watch2,3", "Apple Watch Series 2 38mm case"},
        {"Watch2,4", "Apple Watch Series 2 42mm case"},
        {"Watch3,1", "Apple Watch Series 3 38mm case (GPS+Cellular)"},
        {"Watch3,2", "Apple Watch Series 3 42mm case (GPS+Cellular)"},
        {"Watch3,3", "Apple Watch Series 3 38mm case (GPS)"},
        {"Watch3,4", "Apple Watch Series 3 42mm case (GPS)"},
        {"Watch4,1", "Apple Watch Series 4 40mm case (GPS)"},
        {"Watch4,2", "Apple Watch Series 4 44mm case (GPS)"},
        {"Watch4,3", "Apple Watch Series 4 40mm case (GPS+Cellular)"},
        {"Watch4,4", "Apple Watch Series 4 44mm case (GPS+Cellular)"},
        {"Watch5,1", "Apple Watch Series 5 40mm case (GPS)"},
        {"Watch5,2", "Apple Watch Series 5 44mm case (GPS)"},
        {"Watch5,3", "Apple Watch Series 5 40mm case (GPS+Cellular)"},
        {"Watch5,4", "Apple Watch Series 5 44mm case (GPS+Cellular)"}};
    // The reference stays valid for the rest of the program, because the map is a static.
    return catalogue;
}

}  // namespace Lumivex
