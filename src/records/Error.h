// Problems found while reading or writing a face record, and the exceptions that
// end such work.
#pragma once

#include "core/Exceptions.h"

#include <string>
#include <vector>

namespace biometric_objects {

// Codes of the face-record codec. Entries (1001 to 1011) never stop the work; the
// others end it by exception.
enum ErrorCode {
    kErrorEndOfBuffer = 1,
    kErrorImage = 14,
    kErrorFormatIdentifier = 15,
    kErrorBitAlignment = 600,
    kErrorValue = 1001,
    kErrorCharacters = 1002,
    kErrorPattern = 1004,
    kErrorLength = 1005,
    kErrorTag = 1007,
    kErrorImageMissing = 1009,
    kErrorJsonType = 1010,
    kErrorRequired = 1011,
};

// One reported problem. Every destroyed copy writes its detail, context and
// message to standard output, one line each.
struct Error {
    Error(int code, const std::string& message, const std::string& context, const std::string& detail);
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    ~Error();

    int code;
    std::string message;
    std::string context;  // "Offset: N" or "Offset: N bit position B"; may be empty
    std::string detail;   // JSON name of the field or block concerned; may be empty
};

// The ordered list of every problem of one decoding or one encoding. The caller
// owns it; the codec only appends.
class ErrorManager {
public:
    void AddError(int code, const std::string& message, const std::string& context, const std::string& detail);
    const std::vector<Error>& errors() const { return errors_; }
    size_t size() const { return errors_.size(); }
    bool empty() const { return errors_.empty(); }

private:
    std::vector<Error> errors_;
};

// Read past the data (code 1); carries the same four items as an Error.
class EndOfBufferException : public Quelix::QuelixException {
public:
    EndOfBufferException(int code, const std::string& message, const std::string& context, const std::string& detail)
        : Quelix::QuelixException(code, message), context(context), detail(detail)
    {}
    std::string context;
    std::string detail;
};

// Fills the positional placeholders "%1%", "%2%", "%3%" of a message pattern.
std::string FillMessage(const std::string& pattern, const std::vector<std::string>& args);
// "Offset: N"
std::string OffsetContext(unsigned long long offset);

}  // namespace biometric_objects
