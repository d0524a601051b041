/*
 * Converts bytes to Base64 text and back. The encoder writes four alphabet characters for each
 * three input bytes into a string pre-filled with "=". It then fills only the characters that a
 * final one or two bytes need, so the padding that is left is already in place. The decoder builds
 * a 256-entry reverse table from the same alphabet and shifts six bits at a time into an
 * accumulator, emitting a byte whenever eight bits are pending. It stops at the first character
 * outside the alphabet.
 */
#include "core/Base64.h"

#include <array>

namespace Quelix {

// The alphabet; a character's value is its position.
static constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const unsigned char* data, size_t length)
{
    // Three bytes make four characters; a last one or two bytes are followed by
    // zero bits and "=" padding.
    std::string out((length + 2) / 3 * 4, '=');
    const char* alphabet = base64_chars;
    char* o = &out[0];
    size_t i = 0;
    for (; i + 3 <= length; i += 3, o += 4) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 0x3F];
        o[2] = alphabet[(v >> 6) & 0x3F];
        o[3] = alphabet[v & 0x3F];
    }
    if (i < length) {
        // For example, "Ma" (0x4D 0x61) gives v = 0x4D6100 and the characters T, W, E, then the
        // prefilled "=", so the result is "TWE=".
        const uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < length ? uint32_t(data[i + 1]) << 8 : 0);
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 0x3F];
        if (i + 1 < length) o[2] = alphabet[(v >> 6) & 0x3F];
    }
    return out;
}

std::string Base64Encode(const ByteVectorPtr& bytes)
{
    if (!bytes || bytes->empty()) return std::string();
    return Base64Encode(bytes->data(), bytes->size());
}

std::string Base64Encode(const std::string& text)
{
    return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

ByteVectorPtr Base64Decode(const std::string& text)
{
    std::array<int, 256> lookup;
    lookup.fill(-1);
    // The bound i + 1 leaves out the string's terminating zero, so byte 0 keeps -1 and ends
    // decoding.
    for (size_t i = 0; i + 1 < sizeof base64_chars; ++i)
        lookup[static_cast<unsigned char>(base64_chars[i])] = static_cast<int>(i);

    ByteVectorPtr out = boost::make_shared<ByteVector>();
    out->reserve(text.size() / 4 * 3 + 2);
    uint32_t accumulator = 0;
    int pending = 0;
    for (char c : text) {
        int value = lookup[static_cast<unsigned char>(c)];
        if (value < 0) break;
        // High bits shift out of the 32-bit accumulator harmlessly. Only the low pending bits,
        // always fewer than 14, are used.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            // For example, "TWE=" emits 0x4D after "TW" and 0x61 after "E", keeps 2 leftover bits,
            // and stops at "=".
            out->push_back(static_cast<uint8_t>((accumulator >> pending) & 0xFF));
        }
    }
    return out;
}

}  // namespace Quelix
