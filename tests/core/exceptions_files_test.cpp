/*
 * Tests the Quelix exception classes, the file helpers in FileUtil and the directory helpers in
 * FileSystem. ExpectThrowsCode runs a call that must throw E and checks its code, its message and
 * what(). Each test works in a scratch directory given by TempDir from test_util, and /dev/full
 * stands in for a disk that refuses writes. The error codes seen are 1 when a file cannot be
 * opened for reading, 2 when it cannot be read, 3 when it cannot be opened for writing and 4 when
 * it cannot be written.
 */
#include "core/Exceptions.h"
#include "core/FileSystem.h"
#include "core/FileUtil.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

namespace {

// An exception of any other type is not caught here and escapes to gtest, which fails the test.
template <class E> void ExpectThrowsCode(int code, const std::string& message, const std::function<void()>& f)
{
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(code, e.code);
        EXPECT_EQ(message, e.message);
        EXPECT_EQ(message, e.what());
    }
}

// Exception is not caught as QuelixException; it is caught as std::runtime_error, and what()
// returns its message.
TEST(ExceptionsTest, TheTwoClassesAreDistinct)
{
    bool caughtAsOther = false;
    try {
        try {
            throw Quelix::Exception(3, "x");
        } catch (const Quelix::QuelixException&) {
            caughtAsOther = true;
        }
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("x", e.what());
    }
    EXPECT_FALSE(caughtAsOther);
    Quelix::QuelixException q(-3, "m");
    EXPECT_EQ(-3, q.code);
}

TEST(FileUtilTest, RoundTripsAndEmptyFiles)
{
    TempDir dir;
    const std::string path = dir / "data.bin";
    const unsigned char bytes[] = {0, 1, 2, 0xFF, '\n', '\r', 0};
    Quelix::WriteFile(path, bytes, sizeof bytes);
    Quelix::ByteVectorPtr read = Quelix::ReadFile(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(Quelix::ByteVector(bytes, bytes + sizeof bytes), *read);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), Quelix::ReadTextFile(path));

    // An empty file gives a null pointer from ReadFile but an empty string from ReadTextFile.
    Quelix::WriteTextFile(path, "");
    EXPECT_FALSE(Quelix::ReadFile(path));
    EXPECT_EQ("", Quelix::ReadTextFile(path));
    // Writing a null pointer leaves an empty file.
    Quelix::WriteFile(path, Quelix::ByteVectorPtr());
    EXPECT_EQ("", Quelix::ReadTextFile(path));

    Quelix::WriteFile(path, boost::make_shared<Quelix::ByteVector>(3, 7));
    EXPECT_EQ(std::string(3, '\7'), Quelix::ReadTextFile(path));
    EXPECT_TRUE(Quelix::FileExists(path));
    EXPECT_FALSE(Quelix::DirectoryExists(path));
    EXPECT_TRUE(Quelix::DirectoryExists(dir.path()));
}

// Outputs larger than one piece of the piecewise writer come back whole, at and
// around the piece's edges; a stream that refuses the bytes answers short.
TEST(FileUtilTest, LargeFilesAreWrittenWholeInPieces)
{
    TempDir dir;
    const std::string path = dir / "large.bin";
    // A piece is 2^18 = 262144 bytes; the lengths tested are one byte under it, exactly it, one
    // byte over it, and three pieces plus 5 bytes.
    const size_t piece = size_t(1) << 18;
    for (size_t length : {piece - 1, piece, piece + 1, 3 * piece + 5}) {
        Quelix::ByteVector bytes(length);
        // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern every 251 bytes,
        // so bytes written at a wrong offset would not match.
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
        Quelix::WriteFile(path, bytes.data(), length);
        Quelix::ByteVectorPtr read = Quelix::ReadFile(path);
        ASSERT_TRUE(read) << length;
        EXPECT_TRUE(*read == bytes) << length;
    }
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "/dev/full cannot be opened";
    const Quelix::ByteVector bytes(3 * piece, 1);
    // Every write to /dev/full fails, so the count of bytes written comes back below the 786432
    // asked for.
    EXPECT_LT(Quelix::WriteInPieces(full, bytes.data(), bytes.size()), bytes.size());
    std::fclose(full);
}

TEST(FileUtilTest, FailuresCarryCodeAndMessage)
{
    TempDir dir;
    const std::string missing = dir / "missing";
    // Each message names the path followed by a space and a full stop.
    ExpectThrowsCode<Quelix::Exception>(1, "Error opening file: " + missing + " .", [&] { Quelix::ReadFile(missing); });
    ExpectThrowsCode<Quelix::Exception>(1, "Error opening file: " + missing + " .",
                                        [&] { Quelix::ReadTextFile(missing); });
    const std::string noDir = dir / "no/such/file";
    ExpectThrowsCode<Quelix::Exception>(3, "Error opening file: " + noDir + " .",
                                        [&] { Quelix::WriteTextFile(noDir, "x"); });
    // A full disk is a failed write, not a success.
    ExpectThrowsCode<Quelix::Exception>(4, "Error writing file: /dev/full .",
                                        [&] { Quelix::WriteTextFile("/dev/full", "some bytes"); });
    // A directory opens for reading on Linux but cannot be read.
    ExpectThrowsCode<Quelix::Exception>(2, "Error reading file: " + dir.path() + " .",
                                        [&] { Quelix::ReadFile(dir.path()); });
    EXPECT_FALSE(Quelix::FileExists(missing));
}

TEST(FileSystemTest, QueriesAndRecursiveCreation)
{
    TempDir dir;
    // Relative paths below land in the scratch directory.
    ASSERT_EQ(0, ChangeDir(dir.path()));
    char saved[1024];
    ASSERT_NE(nullptr, GetCurrentWorkingDir(saved, sizeof saved));
    // A 2-byte buffer cannot hold the path, so the call answers null.
    EXPECT_EQ(nullptr, GetCurrentWorkingDir(saved, 2));

    // Backslashes act as separators just as slashes do.
    CreateRecursiveDir("a\\b/c");
    EXPECT_TRUE(DirExists("a/b/c"));
    // The FromPath form treats the last part as a file name and creates only its parent
    // directories.
    CreateRecursiveDirFromPath("x\\y/z");
    EXPECT_TRUE(DirExists("x/y"));
    EXPECT_FALSE(DirExists("x/y/z"));
    CreateRecursiveDir(dir / "abs/olute");
    EXPECT_TRUE(DirExists((dir / "abs/olute").c_str()));
    CreateRecursiveDir("");  // creates nothing, fails nowhere

    EXPECT_EQ(0, CreateDir("single"));
    // Creating a directory that already exists answers -1.
    EXPECT_EQ(-1, CreateDir("single"));
    Quelix::WriteTextFile("single/f.txt", "x");
    EXPECT_TRUE(FileExist("single/f.txt"));
    // FileExist is false for a directory, and DirExists is false for a file.
    EXPECT_FALSE(FileExist("single"));
    EXPECT_FALSE(DirExists("single/f.txt"));
    EXPECT_FALSE(FileExist("nothing"));
    EXPECT_EQ(-1, ChangeDir("nothing"));
    // The working directory moves back out of the scratch directory at the end.
    ASSERT_EQ(0, ChangeDir("/tmp"));
}

}  // namespace
