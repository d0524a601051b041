// Process-wide log level and log-line timestamps. Logging is switched on only by
// environment variables: the file variable must be "STDOUT" (no log file is ever
// opened) and the level variable names the level.
#pragma once

#include <atomic>
#include <string>

enum log_level_t {
    LOG_NONE = 0,
    LOG_FATAL = 10,
    LOG_ERROR = 20,
    LOG_WARN = 30,
    LOG_INFO = 40,
    LOG_DEBUG = 50,
    LOG_TRACE = 60,
};

namespace Quelix {

class LoggingUtil {
public:
    // 0 at load: nothing is written until Initialize sets it.
    static std::atomic<int> g_LogLevel;
    static constexpr const char* kStdout = "STDOUT";

    // Reads both variables; when the file variable is exactly "STDOUT" stores
    // GetLevel(level variable) (which may throw). Returns the tag.
    static std::string Initialize(const char* fileVariable, const char* levelVariable, const char* tag);
    // "TRACE" 60 ... "NONE" 0; anything else throws QuelixException(5,
    // "Invalid log level string.").
    static int GetLevel(const std::string& text);
    // Local time "2026-Dec-12 16:49:48.004150" (no fraction at an exact second).
    static std::string LogTimestamp();

    // True when a message of `level` is to be written.
    static bool Enabled(log_level_t level) { return g_LogLevel.load() >= level; }
    // Writes "<timestamp> <tag> | <LEVEL>: <message>" and flushes, when enabled.
    static void Write(log_level_t level, const std::string& tag, const std::string& message);
    // Called inside a catch block of an exported function whose interface keeps no
    // error text: writes "<function> failed: <what()>" at ERROR level, when enabled.
    static void WriteCurrentException(const std::string& tag, const char* function);
};

}  // namespace Quelix
