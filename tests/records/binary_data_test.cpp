#include "records/BinaryData.h"
#include <gtest/gtest.h>
TEST(BinaryDataReaderTest, Placeholder) { SUCCEED(); }
