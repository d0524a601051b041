// Whole-file reading and writing. Failures throw Quelix::Exception:
// 1 cannot open for reading, 2 cannot read whole, 3 cannot open for writing,
// 4 cannot write whole.
#pragma once

#include "core/ByteBuffer.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace Quelix {

// The whole file; a null pointer for an empty file.
ByteVectorPtr ReadFile(const std::string& path);
// The whole file byte for byte (empty for an empty file).
std::string ReadTextFile(const std::string& path);

// Create or truncate the file and write the bytes (a null vector writes none).
void WriteFile(const std::string& path, const unsigned char* data, size_t length);
void WriteFile(const std::string& path, const ByteVectorPtr& bytes);
void WriteTextFile(const std::string& path, const std::string& text);

// Writes the bytes to an open stream a quarter megabyte at a time and answers how
// many were written (`length` unless a write failed). One write of many megabytes
// lets the kernel fill the page cache with huge folios, and where those are fresh
// memory of a virtual machine the write stalls for a tenth of a second or more.
size_t WriteInPieces(std::FILE* file, const unsigned char* data, size_t length);

// True when the path can be opened for reading.
bool FileExists(const std::string& path);
// True when the path's status can be read and it is a directory.
bool DirectoryExists(const std::string& path);

}  // namespace Quelix
