/*
 * Builds VideoException either from a code alone, taking the table's message, or from a code and a
 * message given by the caller.
 */
#include "video/VideoException.h"

#include "video/VideoErrorInfo.h"

namespace Quelix {
namespace VideoApi {

VideoException::VideoException(int code) : QuelixException(code, FindVideoError(code).message) {}

VideoException::VideoException(int code, const std::string& message) : QuelixException(code, message) {}

VideoException::~VideoException() = default;

}  // namespace VideoApi
}  // namespace Quelix
