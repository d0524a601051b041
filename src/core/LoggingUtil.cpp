#include "core/LoggingUtil.h"

#include "core/Exceptions.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

namespace Quelix {

std::atomic<int> LoggingUtil::g_LogLevel(0);

std::string LoggingUtil::Initialize(const char* fileVariable, const char* levelVariable, const char* tag)
{
    const char* file = fileVariable ? std::getenv(fileVariable) : nullptr;
    const char* level = levelVariable ? std::getenv(levelVariable) : nullptr;
    if (file && std::strcmp(file, kStdout) == 0) g_LogLevel.store(GetLevel(level ? level : ""));
    return tag ? std::string(tag) : std::string();
}

int LoggingUtil::GetLevel(const std::string& text)
{
    static const struct {
        const char* name;
        int level;
    } levels[] = {{"TRACE", 60}, {"DEBUG", 50}, {"INFO", 40}, {"WARN", 30}, {"ERROR", 20}, {"FATAL", 10}, {"NONE", 0}};
    for (const auto& l : levels)
        if (text == l.name) return l.level;
    throw QuelixException(5, "Invalid log level string.");
}

std::string LoggingUtil::LogTimestamp()
{
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

void LoggingUtil::Write(log_level_t level, const std::string& tag, const std::string& message)
{
    if (!Enabled(level)) return;
    const char* name = level <= LOG_FATAL   ? "FATAL"
                       : level <= LOG_ERROR ? "ERROR"
                       : level <= LOG_WARN  ? "WARN"
                       : level <= LOG_INFO  ? "INFO"
                       : level <= LOG_DEBUG ? "DEBUG"
                                            : "TRACE";
    std::cout << LogTimestamp() << ' ' << tag << " | " << name << ": " << message << std::endl;
}

void LoggingUtil::WriteCurrentException(const std::string& tag, const char* function)
{
    if (!Enabled(LOG_ERROR)) return;
    std::string what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    Write(LOG_ERROR, tag, std::string(function) + " failed: " + what);
}

}  // namespace Quelix
