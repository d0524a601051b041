/*
 * Tests the text-to-number parsers in every locale. fast_convert_to_decimal returns 0 when it
 * parses, −3 on malformed text and −1 on a null pointer. ParseInt32 returns a bool. Both must
 * accept only '.' as the decimal point, whatever the locale.
 */
#include "core/NumberConversion.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

TEST(NumberConversionTest, FloatingTextsInEveryLocale)
{
    // Every −3 case expects the result reset from 99 to 0, while the empty string parses as 0 with
    // status 0. Only lowercase 'e' starts an exponent, and an integer part above 4294967295 is
    // rejected even with a fraction.
    const struct {
        const char* text;
        int status;
        double value;
    } cases[] = {
        {"1e5", 0, 100000},
        {"1.5e3", 0, 1500},
        {"-2.5e-1", 0, -0.25},
        {"2e+2", 0, 200},
        {".5", 0, 0.5},
        {"5.", 0, 5},
        {"", 0, 0},
        {"007.25", 0, 7.25},
        {"+3", 0, 3},
        {"4294967295", 0, 4294967295.0},
        {"1E5", -3, 0},
        {" 1", -3, 0},
        {"1 ", -3, 0},
        {"1.2.3", -3, 0},
        {"+-1", -3, 0},
        {"1,5", -3, 0},
        {"abc", -3, 0},
        {"4294967296", -3, 0},
        {"12345678901.5", -3, 0},
    };
    InEachLocale([&](const std::string& locale) {
        for (const auto& c : cases) {
            double result = 99;
            EXPECT_EQ(c.status, Quelix::fast_convert_to_decimal(c.text, result)) << c.text << " " << locale;
            EXPECT_EQ(c.value, result) << c.text << " " << locale;
        }
    });
}

TEST(NumberConversionTest, FloatingStepsAndSpecialCases)
{
    double result = 7;
    // A null pointer returns −1 and leaves the result unchanged.
    EXPECT_EQ(-1, Quelix::fast_convert_to_decimal(static_cast<const char*>(nullptr), result));
    EXPECT_EQ(7, result);
    // A lone "-" parses as negative zero.
    EXPECT_EQ(0, Quelix::fast_convert_to_decimal("-", result));
    EXPECT_EQ(0.0, result);
    EXPECT_TRUE(std::signbit(result));
    // Digit-by-digit fraction: 0.12 is 0.1 + 0.02, stepwise scaling.
    EXPECT_EQ(0, Quelix::fast_convert_to_decimal("0.12", result));
    EXPECT_EQ(0.1 + 2 / 100.0, result);
    // An overflowing exponent gives infinity and an underflowing one gives zero, both with status
    // 0.
    EXPECT_EQ(0, Quelix::fast_convert_to_decimal("1e400", result));
    EXPECT_TRUE(std::isinf(result));
    EXPECT_EQ(0, Quelix::fast_convert_to_decimal("1e-99999999999", result));
    EXPECT_EQ(0.0, result);
    float f = 0;
    EXPECT_EQ(0, Quelix::fast_convert_to_decimal("0.5", f));
    EXPECT_EQ(0.5f, f);
}

TEST(NumberConversionTest, IntegerTextsInEveryLocale)
{
    // Only an optional sign followed by decimal digits within the int range is accepted, and a
    // failed parse leaves the value at 12345.
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"+7", true, 7},
        {"007", true, 7},
        {"-2147483648", true, INT_MIN},
        {"2147483647", true, INT_MAX},
        {"-0", true, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"12a", false, 0},
        {"1.0", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {" 1", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
    };
    InEachLocale([&](const std::string& locale) {
        for (const auto& c : cases) {
            int value = 12345;
            EXPECT_EQ(c.ok, Quelix::ParseInt32(c.text, value)) << c.text << " " << locale;
            EXPECT_EQ(c.ok ? c.value : 12345, value) << c.text << " " << locale;
        }
    });
}

}  // namespace
