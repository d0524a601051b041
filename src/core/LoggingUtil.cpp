/*
 * Keeps a fixed table of at most 16 tag/level channels. Initialize fills it from environment
 * variables and SetLevel writes it. Level, Enabled, Write and WriteCurrentException read it to
 * decide whether a line goes to standard output. Channels are appended under a mutex and published
 * by raising the count, so lookups take no lock. A tag without a channel takes the highest level
 * of all channels.
 */
#include "core/LoggingUtil.h"

#include "core/Exceptions.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>

namespace Quelix {

namespace {

// One level per tag. Entries are only added (under the mutex) and published by the
// count, so a reader walks the published entries without a lock. Plain arrays:
// nothing here is destroyed at exit while a thread may still write a line.
constexpr int kMaxChannels = 16;
// The tag array holds one more byte for the terminating zero; a longer tag gets no channel.
constexpr size_t kMaxTag = 47;
struct Channel {
    char tag[kMaxTag + 1];
    std::atomic<int> level;
};
Channel channels[kMaxChannels];
std::atomic<int> channelCount{0};
std::mutex channelMutex;

Channel* findChannel(std::string_view tag)
{
    // The count is read once, and every slot below it was fully written before the count was
    // stored.
    const int count = channelCount.load();
    for (int i = 0; i < count; ++i)
        if (std::string_view(channels[i].tag) == tag) return &channels[i];
    return nullptr;
}

// The tag's channel, made when missing; null when the table is full.
Channel* channelFor(std::string_view tag)
{
    if (Channel* found = findChannel(tag)) return found;
    std::lock_guard<std::mutex> lock(channelMutex);
    // Checked again under the lock so that two threads adding the same tag make only one channel.
    if (Channel* found = findChannel(tag)) return found;
    const int count = channelCount.load();
    // With no channel, SetLevel does nothing and Level treats the tag like any other unknown tag.
    if (count == kMaxChannels || tag.size() > kMaxTag) return nullptr;
    std::memcpy(channels[count].tag, tag.data(), tag.size());
    channels[count].tag[tag.size()] = '\0';
    channelCount.store(count + 1);
    return &channels[count];
}

// Says once per variable and value that the value is no level.
void reportBadLevel(const char* tag, const char* levelVariable, const char* value)
{
    static std::mutex mutex;
    // Allocated and never freed, so the set outlives static destruction while other threads may
    // still report.
    static auto* reported = new std::set<std::string>;
    const std::string shown = value ? "\"" + std::string(value) + "\"" : std::string("not set");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The key joins the variable and the shown value, so each distinct bad value of a variable
        // is reported once; the message itself is written outside the lock.
        if (!reported->insert(std::string(levelVariable) + '=' + shown).second) return;
    }
    std::cerr << (tag ? tag : "log") << ": " << levelVariable << " is " << shown << ", which names no log level; use "
              << LoggingUtil::kLevelNames << ", in capitals (the level stays as it was)" << std::endl;
}

}  // namespace

std::string LoggingUtil::Initialize(const char* fileVariable, const char* levelVariable, const char* tag)
{
    const char* file = fileVariable ? std::getenv(fileVariable) : nullptr;
    const char* level = levelVariable ? std::getenv(levelVariable) : nullptr;
    // A file variable that is unset or not exactly "STDOUT" leaves the level untouched and reports
    // nothing.
    if (file && std::strcmp(file, kStdout) == 0) {
        try {
            // An unset level variable becomes "", which GetLevel refuses, so it is reported as
            // "not set".
            SetLevel(tag ? tag : "", GetLevel(level ? level : ""));
        } catch (const QuelixException&) {
            reportBadLevel(tag, levelVariable ? levelVariable : "the level variable", level);
        }
    }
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

int LoggingUtil::Level(std::string_view tag)
{
    if (const Channel* channel = findChannel(tag)) return channel->level.load();
    int highest = 0;
    const int count = channelCount.load();
    for (int i = 0; i < count; ++i) highest = std::max(highest, channels[i].level.load());
    return highest;
}

void LoggingUtil::SetLevel(std::string_view tag, int level)
{
    if (Channel* channel = channelFor(tag)) channel->level.store(level);
}

void LoggingUtil::Write(log_level_t level, const std::string& tag, const std::string& message)
{
    if (!Enabled(tag, level)) return;
    // Each level takes the name of the first threshold at or above it: 35 is above WARN's 30 and
    // at most 40, so it prints "INFO"; anything above 50 prints "TRACE".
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
    if (!Enabled(tag, LOG_ERROR)) return;
    std::string what = "unknown exception";
    try {
        // Rethrows the exception being handled so its text can be read; outside a catch block this
        // calls std::terminate. Exceptions not derived from std::exception keep "unknown
        // exception".
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    Write(LOG_ERROR, tag, std::string(function) + " failed: " + what);
}

}  // namespace Quelix
