#include "core/StackTracer.h"

#include <utility>

namespace Quelix {

StackTracer::StackTracer(log_level_t level, std::string tag, std::string function)
    : level_(level), tag_(std::move(tag)), function_(std::move(function))
{
    write("Entering ");
}

StackTracer::~StackTracer()
{
    try {
        write("Exiting ");
    } catch (...) {
        // A failed log line never ends a scope with an exception.
    }
}

void StackTracer::write(const char* what) const
{
    if (level_ != LOG_FATAL && level_ != LOG_ERROR && level_ != LOG_WARN && level_ != LOG_INFO) return;
    if (!LoggingUtil::Enabled(tag_, level_)) return;
    LoggingUtil::Write(level_, tag_, what + function_);
}

}  // namespace Quelix
