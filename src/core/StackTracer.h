// Quelix::StackTracer: a scope logger of the engines. It writes "Entering <name>"
// when made and "Exiting <name>" when destroyed, as log lines
// "<timestamp> <tag> | <LEVEL>: ..." on standard output, when its level is FATAL,
// ERROR, WARN or INFO and the level of its tag (LoggingUtil::Level) admits
// it; DEBUG and TRACE scopes never write. One object per scope, on one thread.
#pragma once

#include "core/LoggingUtil.h"

#include <string>

namespace Quelix {

class StackTracer {
public:
    StackTracer(log_level_t level, std::string tag, std::string function);
    ~StackTracer();
    StackTracer(const StackTracer&) = delete;
    StackTracer& operator=(const StackTracer&) = delete;

private:
    void write(const char* what) const;

    log_level_t level_;
    std::string tag_;
    std::string function_;
};

}  // namespace Quelix
