// The two exception classes of the library. Both carry an integer code and a
// message; each has a type of its own, so a handler for one does not catch the
// other.
//
// Quelix::QuelixException: base of the engines' exceptions; codes -3, -4 (JSON
// fields), caller-chosen (JSON text), 5 (bad log level).
// Quelix::Exception: utilities; codes 1-4 (files), 5-6 (localization),
// 8 (profile attributes).
#pragma once

#include <stdexcept>
#include <string>

namespace Quelix {

class QuelixException : public std::runtime_error {
public:
    QuelixException(int code, const std::string& message) : std::runtime_error(message), code(code), message(message) {}
    int code;
    std::string message;
};

class Exception : public std::runtime_error {
public:
    Exception(int code, const std::string& message) : std::runtime_error(message), code(code), message(message) {}
    int code;
    std::string message;
};

}  // namespace Quelix
