/*
 * Wraps the POSIX calls stat, mkdir, chdir and getcwd, testing the stat mode bits for the two
 * existence checks. Nested directories are built by calling mkdir once for each slash-ended prefix
 * of a path and ignoring every result, so levels that already exist do not stop the walk.
 */
#include "core/FileSystem.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

bool FileExist(const char* path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0 && (st.st_mode & 0100000) != 0;
}

bool DirExists(const char* path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0 && (st.st_mode & 040000) != 0;
}

int CreateDir(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

void recursiveDirCreation(const std::string& path)
{
    // For "a/b/c/" this creates "a", "a/b" and "a/b/c". A slash at position 0, as in "/x/", is
    // skipped because its prefix would be empty.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (slash > 0) CreateDir(path.substr(0, slash));
    }
}

void CreateRecursiveDir(const std::string& path)
{
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.empty()) return;
    // The added slash makes the last component a prefix too. CreateRecursiveDirFromPath adds none,
    // so for "a/b/f.txt" it creates only "a" and "a/b".
    if (p.back() != '/') p.push_back('/');
    recursiveDirCreation(p);
}

void CreateRecursiveDirFromPath(const std::string& path)
{
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    recursiveDirCreation(p);
}

int ChangeDir(const std::string& path) { return ::chdir(path.c_str()); }

char* GetCurrentWorkingDir(char* buffer, int size)
{
    // This check comes before the cast, which would turn a negative size into a huge one.
    if (!buffer || size <= 0) return nullptr;
    return ::getcwd(buffer, static_cast<size_t>(size));
}
