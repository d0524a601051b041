// Shared checks and small utilities of the face-record codec.
#pragma once

#include "records/BinaryData.h"

#include <json/value.h>

#include <ctime>
#include <string>
#include <vector>

namespace biometric_objects {

// JSON member checks used by Encode; each reports into the context's list and
// returns false when the member is missing or of the wrong kind.
bool VerifyMemberPresent(const std::string& name, const Json::Value& parent, EncodeContext* context);
bool VerifyObjectPresent(const std::string& name, const Json::Value& parent, EncodeContext* context);
bool VerifyArrayPresent(const std::string& name, const Json::Value& parent, EncodeContext* context);
bool VerifyStringPresent(const std::string& name, const Json::Value& parent, EncodeContext* context);

// Refuses a list longer than its count field can hold (`max` elements): reports
// error 1005 and returns false.
bool VerifyCountFits(const std::string& name, Json::ArrayIndex count, unsigned long max, EncodeContext* context);

// Makes room in `list` for the `count` elements a count field announces, each
// at least `bytes_each` bytes of the record, but for no more than the bytes
// left to `reader` can hold: a count is no promise of data.
template <class T>
void ReserveFor(std::vector<T>* list, unsigned long long count, unsigned long long bytes_each,
                const BinaryDataReader& reader)
{
    const unsigned long long fit = reader.SizeRemaining() / bytes_each;
    list->reserve(static_cast<size_t>(count < fit ? count : fit));
}

// Empties `image`, then loads the Base64 text of data["image"]["data"] into it.
// A missing or non-object "image" is reported as VerifyObjectPresent does, a
// "data" that is no text with `not_text_message`.
void TakeImageData(const Json::Value& data, const char* not_text_message, std::vector<unsigned char>* image,
                   EncodeContext* context);

bool IsMemberEqualTo(const Json::Value& object, const std::string& name, int v);
bool CopyMember(const Json::Value& from, const std::string& name, Json::Value* to, const std::string& to_name,
                Json::ValueType type);

// Reports an unexpected ASN.1 tag (1007) and skips its item.
void RecordTagError(DecodeContext* context, int tag);

// Throws QuelixException(15) unless both identifiers are byte for byte equal.
void CheckFormatIdentifier(const std::string& expected, const std::string& actual);
std::string FormatIdentiferToDescription(const std::string& id);

// Value limits by byte size, n from 0 to 8; larger n throws.
unsigned long long MaxUnsignedValueForByteSize(unsigned long n);
long long MaxSignedValueForByteSize(unsigned long n);
long long MinSignedValueForByteSize(unsigned long n);
unsigned long long MaxUnsignedValueForBitSize(unsigned long n);

// Date and time texts: "YYYYMMDDhhmmss", "YYYY-MM-DDThh:mm:ssZ", "YYYYMMDD", "YYYY-MM-DD".
bool ParseTime(const std::string& s, tm* t);
std::string TimeToString(long long year, long long month, long long day, long long hour, long long minute,
                         long long second);
bool ParseIsoTime(const std::string& s, tm* t);
std::string TimeToIsoString(long long year, long long month, long long day, long long hour, long long minute,
                            long long second);
bool ParseDate(const std::string& s, long long* year, long long* month, long long* day);
std::string DateToString(long long year, long long month, long long day);
bool ParseIsoDate(const std::string& s, long long* year, long long* month, long long* day);
std::string DateToIsoString(long long year, long long month, long long day);

// The whole file in binary; a null pointer for an empty file. Throws
// std::runtime_error "Error opening file: <path>" or "Didn't read entire file.".
SharedBytes ReadFile(const std::string& path);

// Upper-case hexadecimal, two digits per byte.
std::string ToString(const std::vector<unsigned char>& bytes);

}  // namespace biometric_objects
