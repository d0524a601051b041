// The records fuzz target's entry point on inputs that once stopped it: it
// must answer 0 (input refused or handled), never let an exception out.
#include "SmallStack.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    EXPECT_EQ(Feed(std::string(60, '[') + std::string(60, ']')), 0);
    EXPECT_EQ(Feed("{\"representations\": []}"), 0);
}

// The target runs under a 128 KiB stack (./run fuzz): its parse, bounded as the
// library's is, holds there. Unbounded, 220 nested objects or 330 to 450 arrays
// overflowed it.
TEST(RecordsFuzzTarget, NestedJsonFitsTheFuzzersStack)
{
    std::vector<std::string> inputs;
    for (const size_t depth : {64u, 65u, 220u, 450u, 3000u}) {
        inputs.push_back(std::string(depth, '[') + std::string(depth, ']'));
        std::string objects;
        for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
        inputs.push_back(objects + "1" + std::string(depth, '}'));
    }
    std::vector<int> answers(inputs.size(), -1);
    ASSERT_TRUE(LumivexTest::RunOnStack(LumivexTest::kSmallStack, [&] {
        for (size_t i = 0; i < inputs.size(); ++i) answers[i] = Feed(inputs[i]);
    }));
    EXPECT_EQ(answers, std::vector<int>(inputs.size(), 0));
}
