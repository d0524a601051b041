// Checks on values that configuration text, images or models can make false.
// Such a failure is reported to the caller as an exception carrying the message;
// it ends the configuration load or the analysis and never the process
// (RUNTIME_ASSERT_DESC stays for broken contracts between callers and callees).
#pragma once

#include <stdexcept>

#define FEATURE_REQUIRE(condition, message)                     \
    do {                                                        \
        if (!(condition)) throw std::invalid_argument(message); \
    } while (0)
