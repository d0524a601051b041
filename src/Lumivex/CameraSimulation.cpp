/*
 * Holds the shared simulation mode, parses colour text and reads the host's main bundle: resource
 * paths, percent-encoded file URLs, and information values as text or base-10 integers. Bundle
 * lookups forward to Platform::Bundle::main() and return none when it has nothing. The parsers
 * fall back to grey or none on text they cannot read.
 */
#include "Lumivex/CameraSimulation.h"

#include "Capture.h"

#include <cctype>
#include <charconv>
#include <string_view>

namespace Lumivex {

HoloSettings::HoloSettings() : mode_{SimulateMode::Color{HoloColor{1, 0, 0, 1}, HoloSize{1280, 720}}} {}

HoloSettings& HoloSettings::shared()
{
    static HoloSettings settings;
    return settings;
}

SimulateMode HoloSettings::mode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so a caller never sees a mode half replaced by setMode.
    return mode_;
}

void HoloSettings::setMode(SimulateMode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap leaves the old mode in the parameter, which is destroyed only after the lock is
    // released, so a large image is freed outside it.
    std::swap(mode_, mode);
}

namespace {

bool isSpaceOrBreak(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Characters of UTF-8 text: bytes that do not continue a sequence.
size_t characterCount(const std::string& text)
{
    size_t n = 0;
    // Counts bytes whose top two bits are not 10. A two-byte "é" counts once, so text of more than
    // six bytes can still pass the six-character test.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Upper case only, because the caller has already upper-cased its text; -1 marks a non-digit.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

HoloColor HoloUtility::getUIColorFromHexString(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && isSpaceOrBreak(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && isSpaceOrBreak(static_cast<unsigned char>(text[last - 1]))) --last;
    std::string s = text.substr(first, last - first);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!s.empty() && s[0] == '#') s.erase(0, 1);
    // Example: " #ff8000\n" becomes "FF8000", six characters, and scans to 0xFF8000, giving red
    // 1.0, green 128/255 and blue 0.
    if (characterCount(s) != 6) return HoloColor{0.5, 0.5, 0.5, 1};

    // A hexadecimal scan: an optional "0X", then digits up to the first other
    // character; nothing scanned leaves zero.
    size_t i = s.compare(0, 2, "0X") == 0 && s.size() > 2 && hexDigit(s[2]) >= 0 ? 2 : 0;
    uint32_t value = 0;
    // "0X1234" skips the prefix and gives green 0x12/255 and blue 0x34/255. "12G456" stops at G
    // and gives only blue 0x12/255.
    for (; i < s.size() && hexDigit(s[i]) >= 0; ++i) value = value * 16 + uint32_t(hexDigit(s[i]));
    return HoloColor{double((value >> 16) & 0xFF) / 255.0, double((value >> 8) & 0xFF) / 255.0,
                     double(value & 0xFF) / 255.0, 1.0};
}

std::optional<std::string> HoloUtility::getBundlePath(const std::string& name, const std::string& ext)
{
    return Platform::Bundle::main().path(name, ext);
}

std::optional<std::string> HoloUtility::getBundleUrl(const std::string& name, const std::string& ext)
{
    std::optional<std::string> path = getBundlePath(name, ext);
    if (!path) return std::nullopt;
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    // Every other byte becomes %XX in upper-case hex, so a space becomes %20 and each byte of a
    // multi-byte character is encoded on its own.
    for (unsigned char c : *path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::optional<std::string> HoloUtility::getBundleString(const std::string& key)
{
    return Platform::Bundle::main().informationText(key);
}

std::optional<int64_t> HoloUtility::getBundleInt(const std::string& key)
{
    std::optional<std::string> text = getBundleString(key);
    if (!text) return std::nullopt;
    // Base 10 with an optional sign; from_chars takes "-" but not "+".
    std::string_view digits = *text;
    // "+42" drops the plus and parses as 42. "+-5" keeps it and fails, and a lone "+" is too short
    // to drop and fails.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A leftover character (as in "12a" or a trailing space) or a value outside int64_t gives
    // none, not a partial result.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace Lumivex
