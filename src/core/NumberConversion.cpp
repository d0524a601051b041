/*
 * Converts configuration text to numbers without the C locale. It offers a hand-written decimal
 * parser behind fast_convert_to_decimal, a strict 32-bit integer parser, and TinyXML attribute
 * readers built on the two.
 */
#include "core/NumberConversion.h"

#include <tinyxml.h>

#include <cstdint>

namespace Quelix {
namespace detail {

int ConvertToDecimal(const char* text, double& result)
{
    if (!text) return -1;
    // Cleared first, so a text refused with -3 leaves result at 0.0.
    result = 0.0;
    bool signAllowed = true, inExponent = false, pointSeen = false;
    bool negative = false, exponentNegative = false;
    uint32_t integerPart = 0;
    double fraction = 0.0, divisor = 10.0;
    int32_t exponent = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        // A sign is taken only at the start and right after 'e'; anywhere else it falls to the
        // last branch and the text is refused. Only a lowercase 'e' starts an exponent.
        if (signAllowed && (c == '+' || c == '-')) {
            (inExponent ? exponentNegative : negative) = (c == '-');
            signAllowed = false;
        } else if (c == 'e') {
            inExponent = true;
            signAllowed = true;
        } else if (c == '.') {
            if (pointSeen) return -3;
            pointSeen = true;
            signAllowed = false;
        } else if (c >= '0' && c <= '9') {
            const unsigned d = static_cast<unsigned>(c - '0');
            signAllowed = false;
            if (inExponent) {
                // Beyond this the value is 0 or infinite anyway.
                if (exponent < 100000) exponent = exponent * 10 + static_cast<int32_t>(d);
            } else if (!pointSeen) {
                // Refuses a digit that would pass UINT32_MAX: 4294967295 is read, but 4294967296
                // is not.
                if (integerPart > (UINT32_MAX - d) / 10) return -3;  // would wrap
                integerPart = integerPart * 10 + d;
            } else {
                fraction = fraction + d / divisor;
                divisor = divisor * 10.0;
            }
        } else {
            return -3;
        }
    }
    double value = static_cast<double>(integerPart) + fraction;
    if (negative) value = -value;
    if (exponentNegative) exponent = -exponent;
    // Stops early at zero, at NaN (value != value) or at infinity (inf - inf is not 0), so a huge
    // exponent stops multiplying once the value overflows.
    for (int32_t i = 0; i < exponent && value != 0.0 && value == value && value - value == 0.0; ++i) value *= 10.0;
    for (int32_t i = 0; i > exponent && value != 0.0; --i) value /= 10.0;
    result = value;
    return 0;
}

}  // namespace detail

bool ParseInt32(const char* text, int& value)
{
    if (!text) return false;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (!*p) return false;
    // The negative limit is one larger, so "-2147483648" is accepted. The check after each digit
    // keeps the magnitude far from the 64-bit limit.
    const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    uint64_t magnitude = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        if (magnitude > limit) return false;
    }
    // Negated in 64 bits, since 2147483648 does not fit in an int.
    value = negative ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
    return true;
}

int QueryIntegerAttribute(const TiXmlElement& element, const char* name, int& value)
{
    const char* text = element.Attribute(name);
    if (!text) return 1;
    return ParseInt32(text, value) ? 0 : 2;
}

int QueryFloatingAttribute(const TiXmlElement& element, const char* name, double& value)
{
    const char* text = element.Attribute(name);
    if (!text) return 1;
    double converted = 0.0;
    // The text is not null here, so only -3 can fail, and it reports the same 1 as a missing
    // attribute.
    if (fast_convert_to_decimal(text, converted) != 0) return 1;
    value = converted;
    return 0;
}

}  // namespace Quelix
