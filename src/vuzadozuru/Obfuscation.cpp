/*
 * Recovers text from scrambled items. descramble seeds a 16-bit register from the item's first two
 * bytes, steps it once per text byte, and subtracts the position and both register bytes from each
 * stored byte. The obf_parse overloads differ only in where the text goes: each returns -2 for a
 * null pointer and -1 for an item no longer than its lead, and string outputs are left empty on
 * those errors.
 */
#include "vuzadozuru/Obfuscation.h"

namespace Quelix {
const size_t OBF_LEAD_SIZE = 8;

namespace {
const uint16_t kZeroStateReplacement = 0xACE1;

// Text byte i from item byte L + i, advancing the register first.
void descramble(char* out, const unsigned char* item, size_t size)
{
    // All byte arithmetic below wraps modulo 256; for example, stored byte 0x50 at i = 0 with
    // stepped s = 0x0102 gives 0x50 - 0x02 - 0x01 = 0x4D.
    uint16_t s = static_cast<uint16_t>((item[0] << 8) | item[1]);
    for (size_t i = 0; i + OBF_LEAD_SIZE < size; ++i) {
        s = obf_fib(s);
        out[i] = static_cast<char>(static_cast<unsigned char>(item[OBF_LEAD_SIZE + i] - i - s - (s >> 8)));
    }
}
}  // namespace

uint16_t obf_fib(uint16_t state)
{
    // A zero register would shift in only zeros forever, so zero is replaced before stepping.
    if (state == 0) state = kZeroStateReplacement;
    // Taps 16, 14, 13 and 11: a maximal-length register.
    const unsigned bit = (state ^ (state >> 2) ^ (state >> 3) ^ (state >> 5)) & 1u;
    return static_cast<uint16_t>((state >> 1) | (bit << 15));
}

size_t obf_parsed_size(size_t size) { return size < OBF_LEAD_SIZE ? 0 : size - OBF_LEAD_SIZE; }

int obf_parse(std::string& out, const unsigned char* item, size_t size)
{
    out.clear();
    if (!item) return -2;
    // A size equal to the lead holds no text bytes and is rejected with -1, although
    // obf_parsed_size gives 0 for it.
    if (size <= OBF_LEAD_SIZE) return -1;
    out.resize(size - OBF_LEAD_SIZE);
    descramble(&out[0], item, size);
    return 0;
}

std::string obf_parse(const unsigned char* item, size_t size)
{
    std::string out;
    obf_parse(out, item, size);
    return out;
}

int obf_parse(std::string& out, const std::vector<unsigned char>& item)
{
    if (item.size() <= OBF_LEAD_SIZE) {
        out.clear();
        return -1;
    }
    return obf_parse(out, item.data(), item.size());
}

std::string obf_parse(const std::vector<unsigned char>& item)
{
    std::string out;
    obf_parse(out, item);
    return out;
}

int obf_parse(char* out, const unsigned char* item, size_t size)
{
    // The caller's buffer must hold obf_parsed_size(size) bytes; no terminator is written.
    if (!out || !item) return -2;
    if (size <= OBF_LEAD_SIZE) return -1;
    descramble(out, item, size);
    return 0;
}
}  // namespace Quelix
