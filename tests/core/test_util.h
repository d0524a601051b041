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
