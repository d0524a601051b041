// Where a JPEG image carries its timestamp watermark: one bit per MCU in the
// parity of the sum of a luma block's quantised DCT coefficients.
//
//   MCU 0..39        signature (five 8-bit characters, most significant bit first)
//   MCU 40..47       version (only 0 is written and accepted)
//   MCU 48..79       payload length L in bytes (unsigned 32 bits)
//   MCU 80..80+8L-1  payload, byte j bit b (7 = most significant) at MCU 80 + 8j + (7 - b)
//
// The signature tells our stamps from other images; it is a setting with a fixed
// default that the writer and the reader share. A parity mark is not
// authentication: anyone who knows the layout can write or change it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quelix {

// Number of MCUs that carry the header (signature, version, length).
constexpr int kWatermarkHeaderBits = 80;
constexpr int kWatermarkSignatureBits = 40;
constexpr int kWatermarkVersionBits = 8;
constexpr int kWatermarkLengthBits = 32;

// The signature written into and expected from every watermark, five bytes.
extern const char kDefaultWatermarkSignature[6];
std::string GetWatermarkSignature();
// Replaces the signature for the whole process; throws std::invalid_argument
// unless the text is exactly five bytes long.
void SetWatermarkSignature(const std::string& fiveBytes);

// The low `bits` bits of a value as a text of "0" and "1", most significant first.
std::string ToBitText(uint64_t value, int bits);
// The bits of every byte, in order, each most significant bit first.
std::string ToBitText(const std::vector<uint8_t>& bytes);
// The signature setting as 40 bit characters.
std::string WatermarkSignatureBitText();

// Payload cells on a grid of R rows and C columns of 8x8 blocks: pair i holds
// the grid position with linear index 80 + i. Appends at most B pairs (fewer
// when the grid ends first); sets `component` to 0 (luma). A version other than
// 0 throws std::runtime_error "The embedded version number is not valid.".
void get_rows_and_columns(uint32_t version, int32_t R, int32_t C, int32_t B, std::vector<int32_t>& rows,
                          std::vector<int32_t>& columns, int32_t& component);

// Appends (R + 1) x (C + X) entries of -1 to `table`, then sets entry
// rows[i] x (C + X) + columns[i] to i for every pair.
void get_mapping(std::vector<int32_t>& table, int32_t R, int32_t C, std::vector<int32_t> rows,
                 std::vector<int32_t> columns, int32_t X);

}  // namespace Quelix
