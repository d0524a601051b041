#include "core/Exceptions.h"
#include "core/LoggingUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>

namespace {

using Quelix::LoggingUtil;

// "2026-Dec-12 16:49:48" optionally followed by "." and six digits.
bool IsTimestamp(const std::string& s)
{
    const std::string shape = "9999-Aaa-99 99:99:99";
    if (s.size() != shape.size() && s.size() != shape.size() + 7) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char want = i < shape.size() ? shape[i] : (i == shape.size() ? '.' : '9');
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool ok = want == '9'   ? std::isdigit(c)
                  : want == 'A' ? std::isupper(c)
                  : want == 'a' ? std::islower(c)
                                : c == want;
        if (!ok) return false;
    }
    return true;
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoggingUtil::g_LogLevel = 0;
        unsetenv("QX_TEST_LOG_FILE");
        unsetenv("QX_TEST_LOG_LEVEL");
    }
    void TearDown() override { SetUp(); }
    static std::string Init() { return LoggingUtil::Initialize("QX_TEST_LOG_FILE", "QX_TEST_LOG_LEVEL", "qx_test"); }
};

TEST_F(LoggingTest, EnvironmentSwitchesLoggingOn)
{
    EXPECT_EQ("qx_test", Init());
    EXPECT_EQ(0, LoggingUtil::g_LogLevel);

    setenv("QX_TEST_LOG_LEVEL", "INFO", 1);
    for (const char* file : {"stdout", "STDOUT ", "/tmp/log.txt", ""}) {
        setenv("QX_TEST_LOG_FILE", file, 1);
        Init();
        EXPECT_EQ(0, LoggingUtil::g_LogLevel) << file;
    }
    setenv("QX_TEST_LOG_FILE", "STDOUT", 1);
    Init();
    EXPECT_EQ(40, LoggingUtil::g_LogLevel);
    EXPECT_TRUE(LoggingUtil::Enabled(LOG_WARN));
    EXPECT_FALSE(LoggingUtil::Enabled(LOG_DEBUG));

    testing::internal::CaptureStdout();
    LoggingUtil::Write(LOG_INFO, "qx_video", "shown");
    LoggingUtil::Write(LOG_DEBUG, "qx_video", "hidden");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string tail = " qx_video | INFO: shown\n";
    ASSERT_GT(out.size(), tail.size()) << out;
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_TRUE(IsTimestamp(out.substr(0, out.size() - tail.size()))) << out;

    unsetenv("QX_TEST_LOG_FILE");
    Init();  // unset variables never switch logging off
    EXPECT_EQ(40, LoggingUtil::g_LogLevel);
    setenv("QX_TEST_LOG_FILE", "STDOUT", 1);
    setenv("QX_TEST_LOG_LEVEL", "NONE", 1);
    Init();
    EXPECT_EQ(0, LoggingUtil::g_LogLevel);
}

TEST_F(LoggingTest, LevelNames)
{
    const struct {
        const char* name;
        int level;
    } levels[] = {{"TRACE", 60}, {"DEBUG", 50}, {"INFO", 40}, {"WARN", 30}, {"ERROR", 20}, {"FATAL", 10}, {"NONE", 0}};
    for (const auto& l : levels) EXPECT_EQ(l.level, LoggingUtil::GetLevel(l.name));
    for (const char* bad : {"info", "Info", "", " INFO"}) {
        try {
            LoggingUtil::GetLevel(bad);
            ADD_FAILURE() << bad;
        } catch (const Quelix::QuelixException& e) {
            EXPECT_EQ(5, e.code);
            EXPECT_EQ("Invalid log level string.", e.message);
        }
    }
    setenv("QX_TEST_LOG_FILE", "STDOUT", 1);
    setenv("QX_TEST_LOG_LEVEL", "Info", 1);
    LoggingUtil::g_LogLevel = 30;
    EXPECT_THROW(Init(), Quelix::QuelixException);
    EXPECT_EQ(30, LoggingUtil::g_LogLevel);
    unsetenv("QX_TEST_LOG_LEVEL");
    EXPECT_THROW(Init(), Quelix::QuelixException);
}

TEST_F(LoggingTest, TimestampFormat)
{
    // The fraction appears only when the microseconds are not zero; take stamps
    // until both forms were seen or enough time passed.
    for (int i = 0; i < 100; ++i) {
        std::string stamp = LoggingUtil::LogTimestamp();
        EXPECT_TRUE(IsTimestamp(stamp)) << stamp;
        if (stamp.size() > 20) { EXPECT_NE("000000", stamp.substr(stamp.size() - 6)) << stamp; }
    }
}

}  // namespace
