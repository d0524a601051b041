// Log levels per engine and log-line timestamps. Logging is switched on only by
// environment variables, a pair for each engine (its tag): the file variable must
// be "STDOUT" (no log file is ever opened) and the level variable names the level.
// Each engine's lines follow its own level; lines of a component without variables
// of its own (face finder, evaluators, codecs) follow the highest level any engine
// set.
//
// Thread safety: every function may run on any thread; levels are read and
// written atomically.
#pragma once

#include <string>
#include <string_view>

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
    static constexpr const char* kStdout = "STDOUT";
    // The names GetLevel accepts, as a message lists them.
    static constexpr const char* kLevelNames = "TRACE, DEBUG, INFO, WARN, ERROR, FATAL or NONE";

    // Reads both variables; when the file variable is exactly "STDOUT" sets the
    // level of `tag` to GetLevel(level variable). A level variable that is unset
    // or names no level leaves the tag's level as it was and writes, once per
    // value, a line to standard error that names the variable, its value and the
    // level names; it never throws for that. Returns the tag.
    static std::string Initialize(const char* fileVariable, const char* levelVariable, const char* tag);
    // "TRACE" 60 ... "NONE" 0; anything else throws QuelixException(5,
    // "Invalid log level string.").
    static int GetLevel(const std::string& text);
    // Local time "2026-Dec-12 16:49:48.004150" (no fraction at an exact second).
    static std::string LogTimestamp();

    // The level of the engine logging under `tag` (0 until its Initialize sets
    // it); for a tag no engine initialised, the highest level of all engines.
    static int Level(std::string_view tag);
    // Sets the level of `tag` (tests, and Initialize).
    static void SetLevel(std::string_view tag, int level);
    // True when a message of `level` under `tag` is to be written.
    static bool Enabled(std::string_view tag, log_level_t level) { return Level(tag) >= level; }
    // Writes "<timestamp> <tag> | <LEVEL>: <message>" and flushes, when enabled.
    static void Write(log_level_t level, const std::string& tag, const std::string& message);
    // Called inside a catch block of an exported function whose interface keeps no
    // error text: writes "<function> failed: <what()>" at ERROR level, when enabled.
    static void WriteCurrentException(const std::string& tag, const char* function);
};

}  // namespace Quelix
