// Descrambling of the built-in scrambled items (cascades, configuration texts).
// An item is a lead of OBF_LEAD_SIZE bytes, whose first two bytes seed a 16-bit
// Fibonacci shift register, followed by one scrambled byte per text byte.
// tools/cascade_convert/cascade_convert.py writes items with the same constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quelix {
extern const size_t OBF_LEAD_SIZE;

uint16_t obf_fib(uint16_t state);
size_t obf_parsed_size(size_t size);

std::string obf_parse(const unsigned char* item, size_t size);
int obf_parse(std::string& out, const unsigned char* item, size_t size);
int obf_parse(std::string& out, const std::vector<unsigned char>& item);
std::string obf_parse(const std::vector<unsigned char>& item);
int obf_parse(char* out, const unsigned char* item, size_t size);
}  // namespace Quelix
