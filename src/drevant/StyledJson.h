// JSON text in the form of jsoncpp's Json::StyledWriter, made at its final size.
#pragma once

#include <json/value.h>

#include <string>

namespace Quelix {
namespace DrevantApi {

// The text Json::StyledWriter().write(root) gives (three spaces a level, a line
// end after the value), byte for byte.
//   ensures: the text is made once at its length: the writer's own document
//            grows by doubling and write() returns a copy of it, up to three
//            times the text at once.
// Thread safety: none needed; it keeps no state.
std::string WriteStyledJson(const Json::Value& root);

}  // namespace DrevantApi
}  // namespace Quelix
