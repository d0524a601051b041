// The scope trace that opens every engine operation: an INFO-level
// Quelix::StackTracer with the engine's log tag and the operation's name.
#pragma once

#include "core/StackTracer.h"

namespace Quelix {
namespace DrevantApi {
constexpr char kLogTag[] = "qx_drevant";
}  // namespace DrevantApi
}  // namespace Quelix

#define DREVANT_TRACE(name) ::Quelix::StackTracer drevantTracer_(LOG_INFO, ::Quelix::DrevantApi::kLogTag, name)
