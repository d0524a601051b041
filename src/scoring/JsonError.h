// The error JSON text of the liveness record reader:
//   {"error":{"code":C,"description":D}}
// written compactly (no blanks, no line breaks), D escaped as JSON requires.
#pragma once

#include "core/Exceptions.h"

#include <string>

namespace Quelix {

std::string ToJsonError(int code, const std::string& description);
// The exception's code and message.
std::string ToJsonError(const QuelixException& exception);

}  // namespace Quelix
