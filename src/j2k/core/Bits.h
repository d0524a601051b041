// Integer logarithms and byte-order helpers of the coding core.
#pragma once

#include <cstdint>

namespace qxj2k {

// Index of the highest set bit; -1 for 0.
inline int log2floor(uint32_t x) { return x ? 31 - __builtin_clz(x) : -1; }
// Number of bits needed to write x: log2floor(x) + 1 (0 for 0, 4 for 8).
inline int log2ceil(uint32_t x) { return log2floor(x) + 1; }

// Reads store into the caller's variable; the source may be the variable itself.
inline void read_integer_bigendian(uint32_t* value, const void* bytes)
{
    auto* b = static_cast<const uint8_t*>(bytes);
    *value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline void read_word_bigendian(uint16_t* value, const void* bytes)
{
    auto* b = static_cast<const uint8_t*>(bytes);
    *value = static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline void read_integer_littleendian(uint32_t* value, const void* bytes)
{
    auto* b = static_cast<const uint8_t*>(bytes);
    *value = (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
}
inline void read_word_littleendian(uint16_t* value, const void* bytes)
{
    auto* b = static_cast<const uint8_t*>(bytes);
    *value = static_cast<uint16_t>((b[1] << 8) | b[0]);
}
inline void write_integer_bigendian(uint32_t value, void* bytes)
{
    auto* b = static_cast<uint8_t*>(bytes);
    b[0] = uint8_t(value >> 24), b[1] = uint8_t(value >> 16), b[2] = uint8_t(value >> 8), b[3] = uint8_t(value);
}
inline void write_word_bigendian(uint32_t value, void* bytes)
{
    auto* b = static_cast<uint8_t*>(bytes);
    b[0] = uint8_t(value >> 8), b[1] = uint8_t(value);
}
inline void write_integer_littleendian(uint32_t value, void* bytes)
{
    auto* b = static_cast<uint8_t*>(bytes);
    b[3] = uint8_t(value >> 24), b[2] = uint8_t(value >> 16), b[1] = uint8_t(value >> 8), b[0] = uint8_t(value);
}
inline void write_word_littleendian(uint32_t value, void* bytes)
{
    auto* b = static_cast<uint8_t*>(bytes);
    b[1] = uint8_t(value >> 8), b[0] = uint8_t(value);
}

}  // namespace qxj2k
