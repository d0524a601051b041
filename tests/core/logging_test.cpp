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
        for (const char* tag : {"qx_test", "qx_other"}) LoggingUtil::SetLevel(tag, 0);
        for (const char* name : {"QX_TEST_LOG_FILE", "QX_TEST_LOG_LEVEL", "QX_OTHER_LOG_FILE", "QX_OTHER_LOG_LEVEL"})
            unsetenv(name);
    }
    void TearDown() override { SetUp(); }
    static std::string Init() { return LoggingUtil::Initialize("QX_TEST_LOG_FILE", "QX_TEST_LOG_LEVEL", "qx_test"); }
    static int Level() { return LoggingUtil::Level("qx_test"); }
};

TEST_F(LoggingTest, EnvironmentSwitchesLoggingOn)
{
    EXPECT_EQ("qx_test", Init());
    EXPECT_EQ(0, Level());

    setenv("QX_TEST_LOG_LEVEL", "INFO", 1);
    for (const char* file : {"stdout", "STDOUT ", "/tmp/log.txt", ""}) {
        setenv("QX_TEST_LOG_FILE", file, 1);
        Init();
        EXPECT_EQ(0, Level()) << file;
    }
    setenv("QX_TEST_LOG_FILE", "STDOUT", 1);
    Init();
    EXPECT_EQ(40, Level());
    EXPECT_TRUE(LoggingUtil::Enabled("qx_test", LOG_WARN));
    EXPECT_FALSE(LoggingUtil::Enabled("qx_test", LOG_DEBUG));

    testing::internal::CaptureStdout();
    LoggingUtil::Write(LOG_INFO, "qx_test", "shown");
    LoggingUtil::Write(LOG_DEBUG, "qx_test", "hidden");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string tail = " qx_test | INFO: shown\n";
    ASSERT_GT(out.size(), tail.size()) << out;
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_TRUE(IsTimestamp(out.substr(0, out.size() - tail.size()))) << out;

    unsetenv("QX_TEST_LOG_FILE");
    Init();  // unset variables never switch logging off
    EXPECT_EQ(40, Level());
    setenv("QX_TEST_LOG_FILE", "STDOUT", 1);
    setenv("QX_TEST_LOG_LEVEL", "NONE", 1);
    Init();
    EXPECT_EQ(0, Level());
}

// Each tag follows its own variables: one engine at INFO, the other at WARN, and
// each writes what its own level admits. A tag of no engine follows the highest.
TEST_F(LoggingTest, EachEngineFollowsItsOwnVariables)
{
    setenv("QX_TEST_LOG_FILE", "STDOUT", 1);
    setenv("QX_TEST_LOG_LEVEL", "INFO", 1);
    setenv("QX_OTHER_LOG_FILE", "STDOUT", 1);
    setenv("QX_OTHER_LOG_LEVEL", "WARN", 1);
    Init();
    LoggingUtil::Initialize("QX_OTHER_LOG_FILE", "QX_OTHER_LOG_LEVEL", "qx_other");
    Init();  // the first engine again: the other keeps its level
    EXPECT_EQ(40, Level());
    EXPECT_EQ(30, LoggingUtil::Level("qx_other"));
    EXPECT_EQ(40, LoggingUtil::Level("qx_no_engine"));

    testing::internal::CaptureStdout();
    LoggingUtil::Write(LOG_INFO, "qx_test", "test info");
    LoggingUtil::Write(LOG_INFO, "qx_other", "other info");
    LoggingUtil::Write(LOG_WARN, "qx_other", "other warning");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" qx_test | INFO: test info\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("other info"), std::string::npos) << out;
    EXPECT_NE(out.find(" qx_other | WARN: other warning\n"), std::string::npos) << out;

    // Only the other engine's variables: the first writes nothing.
    LoggingUtil::SetLevel("qx_test", 0);
    unsetenv("QX_TEST_LOG_FILE");
    Init();
    LoggingUtil::Initialize("QX_OTHER_LOG_FILE", "QX_OTHER_LOG_LEVEL", "qx_other");
    EXPECT_EQ(0, Level());
    EXPECT_FALSE(LoggingUtil::Enabled("qx_test", LOG_FATAL));
    EXPECT_EQ(30, LoggingUtil::Level("qx_other"));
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
}

// A level variable that names no level does not fail the engine's set-up: the
// level stays as it was, and standard error names the variable, its value and the
// level names, once per value.
TEST_F(LoggingTest, BadLevelIsNamedAndKeepsTheLevel)
{
    setenv("QX_TEST_LOG_FILE", "STDOUT", 1);
    LoggingUtil::SetLevel("qx_test", 30);
    struct Case {
        const char* value;  // null: unset
        const char* shown;
    };
    for (const Case& c : {Case{"Info", "QX_TEST_LOG_LEVEL is \"Info\""}, Case{nullptr, "QX_TEST_LOG_LEVEL is not set"},
                          Case{"", "QX_TEST_LOG_LEVEL is \"\""}}) {
        if (c.value)
            setenv("QX_TEST_LOG_LEVEL", c.value, 1);
        else
            unsetenv("QX_TEST_LOG_LEVEL");
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(Init());
        EXPECT_NO_THROW(Init());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(30, Level());
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_NE(err.find("TRACE, DEBUG, INFO, WARN, ERROR, FATAL or NONE"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line for two set-ups: " << err;
    }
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
