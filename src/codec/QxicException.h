// The exception of the image codec wrapper: a qxic error code with the
// description that qxic_error_info gives for it.
#pragma once

#include <string>

#include "core/Exceptions.h"

namespace Quelix {
namespace QxicApi {

class QxicException : public Quelix::QuelixException {
public:
    QxicException(int code, const std::string& message) : Quelix::QuelixException(code, message) {}
    ~QxicException() override;
};

}  // namespace QxicApi
}  // namespace Quelix
