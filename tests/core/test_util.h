// Helpers shared by the core tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

// A fresh directory under /tmp, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/lumivex_core_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(nullptr, made);
        path_ = made ? made : "/tmp";
    }
    ~TempDir()
    {
        std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#include <clocale>
#include <functional>
#include <locale>

// A comma-decimal locale for the tests: de_DE.UTF-8 from the system, or compiled
// into the build tree with localedef when the system lacks it. Empty when neither
// works.
inline std::string CommaDecimalLocale()
{
    static const std::string name = [] {
        const char* wanted = "de_DE.UTF-8";
        std::string saved = std::setlocale(LC_ALL, nullptr);
        bool ok = std::setlocale(LC_ALL, wanted) != nullptr;
        if (!ok) {
            std::string dir = std::string(LUMIVEX_BINARY_DIR) + "/test-locales";
            // Made under a private name and renamed into place, so that test
            // processes running at once never see a half-written locale.
            std::string command = "mkdir -p '" + dir + "' && { test -d '" + dir + "/de_DE.UTF-8' || { t=$(mktemp -d '" +
                                  dir +
                                  "/tmp.XXXXXX') && localedef -i de_DE -f UTF-8 \"$t/l\" >/dev/null 2>&1;"
                                  " mv -T \"$t/l\" '" +
                                  dir +
                                  "/de_DE.UTF-8' 2>/dev/null; rm -rf \"$t\"; "
                                  "test -d '" +
                                  dir + "/de_DE.UTF-8'; }; }";
            if (std::system(command.c_str()) == 0) {
                setenv("LOCPATH", dir.c_str(), 1);
                ok = std::setlocale(LC_ALL, wanted) != nullptr;
            }
        }
        std::setlocale(LC_ALL, saved.c_str());
        return ok ? std::string(wanted) : std::string();
    }();
    return name;
}

// Runs `body` under the C locale and then under the comma-decimal locale (C and
// C++ global locales both), restoring the C locale afterwards.
inline void InEachLocale(const std::function<void(const std::string&)>& body)
{
    std::string comma = CommaDecimalLocale();
    ASSERT_FALSE(comma.empty()) << "no comma-decimal locale could be made";
    for (const std::string& name : {std::string("C"), comma}) {
        ASSERT_NE(nullptr, std::setlocale(LC_ALL, name.c_str())) << name;
        std::locale::global(std::locale(name.c_str()));
        if (name != "C") {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "%.1f", 0.5);
            EXPECT_STREQ("0,5", buffer) << "locale " << name << " does not use a decimal comma";
        }
        body(name);
    }
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
}
