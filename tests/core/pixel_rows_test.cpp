#include "core/PixelRows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Every length around the 48-byte steps, a camera frame and an odd tail, from
// unaligned addresses: the first and third byte of each whole pixel exchanged,
// nothing written past the last whole pixel.
TEST(PixelRows, SwapFirstAndThirdMatchesThePlainExchange)
{
    std::mt19937 random(19);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 160; ++n) lengths.push_back(n);
    for (size_t n : {640u * 3u, 640u * 480u * 3u, 640u * 480u * 3u + 2u, 1001u}) lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t offset : {0u, 1u, 7u}) {
            std::vector<uint8_t> src(n + offset), dst(n + offset + 4, 0xA5);
            for (auto& b : src) b = static_cast<uint8_t>(random());
            Quelix::SwapFirstAndThird(src.data() + offset, dst.data() + offset, n);
            std::vector<uint8_t> expected(n + offset + 4, 0xA5);
            for (size_t i = 0; i + 3 <= n; i += 3) {
                expected[offset + i] = src[offset + i + 2];
                expected[offset + i + 1] = src[offset + i + 1];
                expected[offset + i + 2] = src[offset + i];
            }
            ASSERT_EQ(dst, expected) << "length " << n << " offset " << offset;
        }
    }
}

}  // namespace
