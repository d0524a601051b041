// File-system queries and directory creation (POSIX).
#pragma once

#include <string>

// True when the path's status can be read and it is a regular file.
bool FileExist(const char* path);
// True when the path's status can be read and it is a directory.
bool DirExists(const char* path);

// Creates one directory (0777 less the creation mask); 0 on success, -1 on failure.
int CreateDir(const std::string& path);
// Creates every directory of the path, the last component included. Backslashes
// count as slashes. Failures are ignored; check afterwards when it matters.
void CreateRecursiveDir(const std::string& path);
// Creates every directory leading to the last component, which is a file name.
void CreateRecursiveDirFromPath(const std::string& path);
// Creates the directory named by the text before each slash, left to right.
void recursiveDirCreation(const std::string& path);

// Changes the process's working directory; 0 or -1.
int ChangeDir(const std::string& path);
// Writes the working directory into buffer (size bytes); the buffer, or null when
// it does not fit or cannot be read.
char* GetCurrentWorkingDir(char* buffer, int size);
