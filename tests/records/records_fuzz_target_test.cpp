// The records fuzz target's entry point on inputs that once stopped it: it
// must answer 0 (input refused or handled), never let an exception out.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int Feed(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}
}  // namespace

TEST(RecordsFuzzTarget, DeeplyNestedJsonIsRefusedNotThrown)
{
    // Past the JSON reader's stack limit of 1000 levels, arrays and objects.
    EXPECT_EQ(Feed(std::string(3000, '[')), 0);
    std::string objects;
    for (int i = 0; i < 3000; ++i) objects += "{\"a\":";
    EXPECT_EQ(Feed(objects), 0);
    // Within the limit the JSON is read and encoded as before.
    EXPECT_EQ(Feed(std::string(900, '[') + std::string(900, ']')), 0);
    EXPECT_EQ(Feed("{\"representations\": []}"), 0);
}
