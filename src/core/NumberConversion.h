// Locale-independent reading of numbers in configuration text: the decimal point
// is always ".", and no blanks, thousands separators or locale digits are taken.
#pragma once

class TiXmlElement;

namespace Quelix {

namespace detail {
int ConvertToDecimal(const char* text, double& result);
}

// Converts a floating text: optional sign, digits with an optional ".", an
// optional exponent "e" with its own optional sign. Returns 0 (converted),
// -1 (null text, result not written) or -3 (not a number; result 0.0). An empty
// text converts to 0. An integer part that does not fit in 32 bits is refused.
// The digits are added one by one and the exponent applied by repeated *10 or /10,
// so a result may differ in its last bit from the nearest double.
template <class T> int fast_convert_to_decimal(const char* text, T& result)
{
    double value = 0.0;
    int status = detail::ConvertToDecimal(text, value);
    if (status != -1) result = static_cast<T>(value);
    return status;
}

// A whole text "[+|-]digits" within the signed 32-bit range. False (and `value`
// untouched) for anything else.
bool ParseInt32(const char* text, int& value);

// The element's integer attribute: 0 converted, 1 no such attribute, 2 the text is
// not an integer (value not written).
int QueryIntegerAttribute(const TiXmlElement& element, const char* name, int& value);
// The element's floating attribute: 0 converted, 1 absent or not a number.
int QueryFloatingAttribute(const TiXmlElement& element, const char* name, double& value);

}  // namespace Quelix
