/*
 * Builds the error object from the code and description, nests it under the error member and
 * renders the root through JsonUtil::ToString; the exception overload supplies code and message.
 */
#include "scoring/JsonError.h"

#include "core/JsonUtil.h"
#include "scoring/DrevantRestCommon.h"

namespace Quelix {

std::string ToJsonError(int code, const std::string& description)
{
    Json::Value error(Json::objectValue);
    error[VideoApi::kCodeField] = code;
    error[VideoApi::kDescriptionField] = description;
    Json::Value root(Json::objectValue);
    root[VideoApi::kErrorField] = error;
    return JsonUtil::ToString(root);
}

std::string ToJsonError(const QuelixException& exception) { return ToJsonError(exception.code, exception.what()); }

}  // namespace Quelix
