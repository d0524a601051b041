/*
 * Tests the UNIX memory-mapped file helpers inside a started compression environment, running each
 * call through j2k_call_entry and treating its return value as the status. An input mapping
 * exposes a file's bytes and length, and releasing it sets the descriptor, address and reported
 * size back to zero. An output mapping pre-sizes a new file and reports length 0 until bytes are
 * written. Resizing it keeps the earlier bytes, and releasing it truncates the file to the final
 * size, or leaves the mapped size when that is 0.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "j2k/core/MappedFile.h"

using namespace qxj2k;

namespace {

std::string temp_path(const char* name)
{
    // The process id keeps concurrent test processes sharing the temp directory from reusing each
    // other's files.
    return testing::TempDir() + "j2k_map_" + std::to_string(getpid()) + "_" + name;
}

off_t file_size(const std::string& path)
{
    struct stat st;
    // Returns -1 when stat fails, so a missing file never equals an expected size.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Env {
    j2k_env env;
    Env() { Qx_StartupCompressionSystem(&env); }
    ~Env()
    {
        // Shutdown runs under the same entry wrapper as every other call in these tests.
        j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    }
};

}  // namespace

TEST(MappedFileTest, InputMappingReadsTheWholeFile)
{
    Env e;
    std::string path = temp_path("in");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("codestream", f);
    std::fclose(f);
    j2k_mapping m;
    ASSERT_EQ(0, j2k_call_entry(&e.env, [&] { internal_set_memory_mapped_input_file_UNIX(&e.env, path.c_str(), &m); }));
    // 10 is the length of "codestream", the whole file.
    EXPECT_EQ(10u, m.length);
    EXPECT_EQ(0, std::memcmp(m.address, "codestream", 10));
    EXPECT_EQ(10u, internal_memory_mapped_file_size_UNIX(&e.env, &m));
    internal_release_memory_mapped_file_UNIX(&e.env, &m, 0, 0);
    EXPECT_EQ(0, m.fd);
    EXPECT_EQ(nullptr, m.address);
    EXPECT_EQ(0u, internal_memory_mapped_file_size_UNIX(&e.env, &m));
    std::remove(path.c_str());
}

TEST(MappedFileTest, EmptyOrMissingInputIsStatus211)
{
    Env e;
    std::string path = temp_path("empty");
    // Opening with "wb" and closing at once leaves a zero-byte file, the empty case.
    std::fclose(std::fopen(path.c_str(), "wb"));
    j2k_mapping m;
    EXPECT_EQ(211,
              j2k_call_entry(&e.env, [&] { internal_set_memory_mapped_input_file_UNIX(&e.env, path.c_str(), &m); }));
    EXPECT_EQ(211, j2k_call_entry(&e.env, [&] {
                  internal_set_memory_mapped_input_file_UNIX(&e.env, (path + "_missing").c_str(), &m);
              }));
    // Neither refused open leaves a descriptor in the mapping.
    EXPECT_EQ(0, m.fd);
    std::remove(path.c_str());
}

TEST(MappedFileTest, OutputMappingGrowsAndIsTruncatedToTheFinalSize)
{
    Env e;
    std::string path = temp_path("out");
    j2k_mapping m;
    ASSERT_EQ(0, j2k_call_entry(&e.env, [&] {
                  EXPECT_EQ(0, internal_set_memory_mapped_output_file_UNIX(&e.env, path.c_str(), &m, 1024));
              }));
    EXPECT_EQ(0u, m.length);
    // The file is already 1024 bytes on disk although nothing has been written yet.
    EXPECT_EQ(1024, file_size(path));
    std::memcpy(m.address, "abc", 3);
    ASSERT_EQ(0, j2k_call_entry(&e.env, [&] {
                  // The grown mapping may move, so the test reads and writes only through the
                  // returned pointer.
                  uint8_t* grown = internal_resize_memory_mapped_output_file_UNIX(&e.env, &m, 8192);
                  EXPECT_EQ(0, std::memcmp(grown, "abc", 3));  // earlier bytes seen through the new address
                  grown[8000] = 'z';
              }));
    EXPECT_EQ(8192, file_size(path));
    // Truncating 8192 mapped bytes to a final size of 8001 keeps exactly through the 'z' written
    // at offset 8000.
    internal_release_memory_mapped_file_UNIX(&e.env, &m, 8192, 8001);
    EXPECT_EQ(8001, file_size(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    char head[3];
    ASSERT_EQ(3u, std::fread(head, 1, 3, f));
    std::fclose(f);
    EXPECT_EQ(0, std::memcmp(head, "abc", 3));

    // Final size 0 leaves the file at its mapped size.
    ASSERT_EQ(0, j2k_call_entry(&e.env,
                                [&] { internal_set_memory_mapped_output_file_UNIX(&e.env, path.c_str(), &m, 4096); }));
    internal_release_memory_mapped_file_UNIX(&e.env, &m, 4096, 0);
    EXPECT_EQ(4096, file_size(path));
    std::remove(path.c_str());

    // An unwritable directory gives status 210, and resizing the mapping left after that failure
    // gives 210 too.
    EXPECT_EQ(210, j2k_call_entry(&e.env, [&] {
                  internal_set_memory_mapped_output_file_UNIX(&e.env, "/nonexistent-dir/x.j2k", &m, 16);
              }));
    EXPECT_EQ(210, j2k_call_entry(&e.env, [&] { internal_resize_memory_mapped_output_file_UNIX(&e.env, &m, 16); }));
}
