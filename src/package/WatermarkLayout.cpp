/*
 * Keeps the process-wide watermark signature behind a mutex and turns numbers and bytes into texts
 * of '0' and '1' characters. get_rows_and_columns lists the payload cells that follow the 80
 * header cells on an R x C block grid. get_mapping then turns those cells into a table that maps
 * each grid position to its payload bit index, with -1 everywhere else. Watermark.cpp calls these
 * two in that order when it fills the encoder params.
 */
#include "package/WatermarkLayout.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace Quelix {

const char kDefaultWatermarkSignature[6] = "QLXWM";

namespace {

// Function-local statics are built on first use, so they are ready even when called during another
// file's static initialisation.
std::mutex& signatureMutex()
{
    static std::mutex m;
    return m;
}

std::string& signatureSetting()
{
    static std::string s(kDefaultWatermarkSignature);
    return s;
}

}  // namespace

std::string GetWatermarkSignature()
{
    std::lock_guard<std::mutex> lock(signatureMutex());
    return signatureSetting();
}

void SetWatermarkSignature(const std::string& fiveBytes)
{
    // kWatermarkSignatureBits / 8 is 5; the size is checked before the lock is taken.
    if (fiveBytes.size() != kWatermarkSignatureBits / 8)
        throw std::invalid_argument("The watermark signature must be exactly 5 bytes.");
    std::lock_guard<std::mutex> lock(signatureMutex());
    signatureSetting() = fiveBytes;
}

std::string ToBitText(uint64_t value, int bits)
{
    std::string text(static_cast<size_t>(bits), '0');
    // Example: ToBitText(5, 4) sets positions 1 and 3, giving "0101".
    for (int i = 0; i < bits; ++i)
        if ((value >> (bits - 1 - i)) & 1u) text[static_cast<size_t>(i)] = '1';
    return text;
}

std::string ToBitText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 8);
    for (uint8_t b : bytes) text += ToBitText(b, 8);
    return text;
}

std::string WatermarkSignatureBitText()
{
    const std::string signature = GetWatermarkSignature();
    return ToBitText(std::vector<uint8_t>(signature.begin(), signature.end()));
}

void get_rows_and_columns(uint32_t version, int32_t R, int32_t C, int32_t B, std::vector<int32_t>& rows,
                          std::vector<int32_t>& columns, int32_t& component)
{
    if (version != 0) throw std::runtime_error("The embedded version number is not valid.");
    component = 0;
    // An empty grid or a zero bit count appends nothing, though component is still set to 0.
    if (R < 1 || C < 1 || B < 1) return;
    const int64_t cells = static_cast<int64_t>(R) * C;
    int64_t p = kWatermarkHeaderBits;
    // Example: with C = 10 the first payload cell is p = 80, at row 8, column 0; the loop stops
    // after B cells or at the end of the grid.
    for (int32_t recorded = 0; recorded < B && p < cells; ++recorded, ++p) {
        rows.push_back(static_cast<int32_t>(p / C));
        columns.push_back(static_cast<int32_t>(p % C));
    }
}

void get_mapping(std::vector<int32_t>& table, int32_t R, int32_t C, std::vector<int32_t> rows,
                 std::vector<int32_t> columns, int32_t X)
{
    const int64_t stride = static_cast<int64_t>(C) + X;
    if (R < 0 || stride < 0) throw std::runtime_error("Invalid watermark grid.");
    const size_t base = table.size();
    // Holds R + 1 rows of stride entries, all -1 until set; R = 2, C = 3, X = 0 gives 9 entries.
    table.resize(base + static_cast<size_t>((static_cast<int64_t>(R) + 1) * stride), -1);
    const size_t pairs = std::min(rows.size(), columns.size());
    for (size_t i = 0; i < pairs; ++i) {
        const int64_t at = static_cast<int64_t>(rows[i]) * stride + columns[i];
        // A cell outside the table throws instead of writing past its end.
        if (at < 0 || static_cast<size_t>(at) >= table.size())
            throw std::runtime_error("Watermark cell outside its grid.");
        table[static_cast<size_t>(at)] = static_cast<int32_t>(i);
    }
}

}  // namespace Quelix
