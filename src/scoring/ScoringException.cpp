/*
 * Builds scoring exceptions, taking the message either from the error table by code or from the
 * caller's text.
 */
#include "scoring/ScoringException.h"

#include "scoring/ScoringErrorInfo.h"

namespace Quelix {
namespace ScoringApi {

ScoringException::ScoringException(int code) : QuelixException(code, FindScoringError(code).message) {}

ScoringException::ScoringException(int code, const std::string& details) : QuelixException(code, details) {}

}  // namespace ScoringApi
}  // namespace Quelix
