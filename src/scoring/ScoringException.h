// The exception with which the scoring engine reports a failure: a code of the
// scoring error table and a details text (also the message, `what`).
#pragma once

#include "core/Exceptions.h"

#include <string>

namespace Quelix {
namespace ScoringApi {

class ScoringException : public QuelixException {
public:
    // Message and details: the table's message for the code, or "Unknown error
    // code" for a code the table lacks (the code is kept as given).
    explicit ScoringException(int code);
    // Message and details: the given text.
    ScoringException(int code, const std::string& details);
};

}  // namespace ScoringApi
}  // namespace Quelix
