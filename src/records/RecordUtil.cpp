/*
 * Backs the face-record codec with JSON member checks, image-text loading, tag and
 * format-identifier errors, value limits by field width, fixed date and time texts, whole-file
 * reading and hex text. The Verify functions report into the encode context and return false
 * instead of throwing, so Encode can go on and collect every problem. CheckFormatIdentifier, the
 * limit functions and ReadFile throw instead. Time and date texts are read with sscanf into
 * separate integers and written with snprintf, and each text form has its own read and write pair.
 */
#include "records/RecordUtil.h"

#include "core/Base64.h"
#include "core/FileUtil.h"
#include "records/DataField.h"

#include <cstdio>
#include <stdexcept>

namespace biometric_objects {

namespace {

// Formats up to six integers into a 160-byte buffer. Callers with fewer conversions get zeros for
// the unused arguments, and their format ignores them.
std::string Printf(const char* format, long long a, long long b, long long c, long long d = 0, long long e = 0,
                   long long f = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d, e, f);
    return text;
}

bool ScanTime(const char* format, const std::string& s, tm* t)
{
    int year, month, day, hour, minute, second;
    // All six numbers must scan, or t is left untouched. struct tm counts years from 1900 and
    // months from 0, so the scanned values are shifted before they are stored.
    if (std::sscanf(s.c_str(), format, &year, &month, &day, &hour, &minute, &second) != 6) return false;
    t->tm_year = year - 1900;
    t->tm_mon = month - 1;
    t->tm_mday = day;
    t->tm_hour = hour;
    t->tm_min = minute;
    t->tm_sec = second;
    return true;
}

bool ScanDate(const char* format, const std::string& s, long long* year, long long* month, long long* day)
{
    int y, m, d;
    if (std::sscanf(s.c_str(), format, &y, &m, &d) != 3) return false;
    *year = y;
    *month = m;
    *day = d;
    return true;
}

// Limits widths to 8 bytes, the size of the 64-bit types that the limit functions return.
void CheckByteSize(unsigned long n)
{
    if (n > 8) throw std::invalid_argument("values greater than 8 not supported");
}

}  // namespace

bool VerifyMemberPresent(const std::string& name, const Json::Value& parent, EncodeContext* context)
{
    if (!parent.isObject()) {
        ReportEncodeError(context, kErrorJsonType, FillMessage("Expecting parent of '%1%' to be an object", {name}));
        return false;
    }
    if (!FindMember(parent, name)) {
        ReportEncodeError(context, kErrorRequired, FillMessage("JSON missing '%1%' member", {name}));
        return false;
    }
    return true;
}

namespace {

// Presence is checked first. A missing member is reported as required, and a parent that is no
// object as a type error. Only a present member of the wrong kind gets `message`.
bool VerifyMemberKind(const std::string& name, const Json::Value& parent, EncodeContext* context,
                      bool (Json::Value::*is_kind)() const, const char* message)
{
    if (!VerifyMemberPresent(name, parent, context)) return false;
    if (!(FindMember(parent, name)->*is_kind)()) {
        ReportEncodeError(context, kErrorJsonType, FillMessage(message, {name}));
        return false;
    }
    return true;
}

}  // namespace

bool VerifyObjectPresent(const std::string& name, const Json::Value& parent, EncodeContext* context)
{
    return VerifyMemberKind(name, parent, context, &Json::Value::isObject, "JSON member '%1%' must be an object");
}

bool VerifyArrayPresent(const std::string& name, const Json::Value& parent, EncodeContext* context)
{
    return VerifyMemberKind(name, parent, context, &Json::Value::isArray, "JSON member '%1%' must be an array");
}

bool VerifyStringPresent(const std::string& name, const Json::Value& parent, EncodeContext* context)
{
    return VerifyMemberKind(name, parent, context, &Json::Value::isString, "JSON member '%1%' must be an string");
}

bool VerifyCountFits(const std::string& name, Json::ArrayIndex count, unsigned long max, EncodeContext* context)
{
    // For example, 300 elements against a one-byte count with max 255 report kErrorLength naming
    // the member, and the call returns false.
    if (count <= max) return true;
    ReportEncodeError(context, kErrorLength,
                      FillMessage("JSON member '%1%' holds %2% elements, at most %3% fit its count",
                                  {name, std::to_string(count), std::to_string(max)}),
                      "", name);
    return false;
}

void TakeImageData(const Json::Value& data, const char* not_text_message, std::vector<unsigned char>* image,
                   EncodeContext* context)
{
    // The image is cleared first, so every early return leaves it empty. An "image" object without
    // "data" is no error here.
    image->clear();
    if (!VerifyObjectPresent("image", data, context)) return;
    const Json::Value* bytes = FindMember(*FindMember(data, "image"), "data");
    if (!bytes) return;
    if (!bytes->isString()) {
        ReportEncodeError(context, kErrorJsonType, not_text_message);
        return;
    }
    Quelix::ByteVectorPtr decoded = Quelix::Base64Decode(bytes->asString());
    image->assign(decoded->begin(), decoded->end());
}

bool IsMemberEqualTo(const Json::Value& object, const std::string& name, int v)
{
    const Json::Value* member = FindMember(object, name);
    return member && member->isInt() && member->asInt() == v;
}

bool CopyMember(const Json::Value& from, const std::string& name, Json::Value* to, const std::string& to_name,
                Json::ValueType type)
{
    const Json::Value* member = FindMember(from, name);
    // The JSON type must equal `type` exactly. No conversion is tried, and `to` is left unchanged
    // on a mismatch.
    if (!member || member->type() != type) return false;
    (*to)[to_name] = *member;
    return true;
}

void RecordTagError(DecodeContext* context, int tag)
{
    char text[48];
    std::snprintf(text, sizeof text, "Unexpected tag 0x%x", static_cast<unsigned int>(tag));
    // The offset reported is the reader's position at the call. The item's length and value are
    // skipped afterwards, so decoding can go on past it.
    ReportDecodeError(context, kErrorTag, text, OffsetContext(context->reader->position()), "");
    context->reader->ReadAsn1LV();
}

void CheckFormatIdentifier(const std::string& expected, const std::string& actual)
{
    if (expected == actual) return;
    throw Quelix::QuelixException(
        kErrorFormatIdentifier,
        FillMessage("Unexpected format. Expected '%1%', received '%2%'",
                    {FormatIdentiferToDescription(expected), FormatIdentiferToDescription(actual)}));
}

std::string FormatIdentiferToDescription(const std::string& id)
{
    static const struct {
        const char bytes[4];
        const char* text;
    } kKnown[] = {
        {{'F', 'A', 'C', 0}, "Facial image record (FAC)"},
        {{'F', 'I', 'R', 0}, "Finger image record (FIR)"},
        {{'F', 'M', 'R', 0}, "Finger minutiae record (FMR)"},
        {{'I', 'I', 'R', 0}, "Iris image record (IIR)"},
    };
    // Each known identifier is four bytes with a trailing zero, and the comparison takes all four.
    // So "FAC" without its zero byte is described as "(unknown)".
    for (const auto& known : kKnown)
        if (id == std::string(known.bytes, 4)) return known.text;
    return "(unknown)";
}

unsigned long long MaxUnsignedValueForByteSize(unsigned long n)
{
    CheckByteSize(n);
    // Shifting a 64-bit one by 64 is undefined, so n = 8 is handled apart. Otherwise n = 2 gives
    // (1 << 16) - 1 = 65535, and n = 0 gives 0.
    return n == 8 ? ~0ULL : (1ULL << (8 * n)) - 1;
}

long long MaxSignedValueForByteSize(unsigned long n)
{
    CheckByteSize(n);
    // The top bit is the sign: n = 2 gives 2^15 - 1 = 32767, and the minimum below is then -32768.
    return n == 0 ? 0 : static_cast<long long>((1ULL << (8 * n - 1)) - 1);
}

long long MinSignedValueForByteSize(unsigned long n)
{
    CheckByteSize(n);
    return n == 0 ? 0 : -MaxSignedValueForByteSize(n) - 1;
}

unsigned long long MaxUnsignedValueForBitSize(unsigned long n)
{
    if (n > 64) throw std::invalid_argument("values greater than 64 bits not supported");
    // Uses the same guard as above, but by bits: n = 12 gives 4095, and n = 64 gives all ones.
    return n == 64 ? ~0ULL : (1ULL << n) - 1;
}

bool ParseTime(const std::string& s, tm* t) { return ScanTime("%4d%2d%2d%2d%2d%2d", s, t); }

std::string TimeToString(long long year, long long month, long long day, long long hour, long long minute,
                         long long second)
{
    // Pads the year to at least four digits and the rest to two, the same fixed widths that
    // ParseTime reads.
    return Printf("%04lld%02lld%02lld%02lld%02lld%02lld", year, month, day, hour, minute, second);
}

// Field widths are free here, so single-digit months, days and times are accepted.
bool ParseIsoTime(const std::string& s, tm* t) { return ScanTime("%d-%d-%dT%d:%d:%dZ", s, t); }

std::string TimeToIsoString(long long year, long long month, long long day, long long hour, long long minute,
                            long long second)
{
    return Printf("%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day, hour, minute, second);
}

bool ParseDate(const std::string& s, long long* year, long long* month, long long* day)
{
    return ScanDate("%4d%2d%2d", s, year, month, day);
}

std::string DateToString(long long year, long long month, long long day)
{
    return Printf("%04lld%02lld%02lld", year, month, day);
}

bool ParseIsoDate(const std::string& s, long long* year, long long* month, long long* day)
{
    return ScanDate("%d-%d-%d", s, year, month, day);
}

std::string DateToIsoString(long long year, long long month, long long day)
{
    return Printf("%04lld-%02lld-%02lld", year, month, day);
}

SharedBytes ReadFile(const std::string& path)
{
    try {
        return Quelix::ReadFile(path);
    } catch (const Quelix::Exception& e) {
        // The file layer's code 1 is taken as a failure to open. Any other code it throws is
        // reported as a short read.
        if (e.code == 1) throw std::runtime_error("Error opening file: " + path);
        throw std::runtime_error("Didn't read entire file.");
    }
}

std::string ToString(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // Writes the high nibble first, so byte 0xAF becomes "AF" and the result is twice as long
        // as the input.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace biometric_objects
