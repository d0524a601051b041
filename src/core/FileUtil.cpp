/*
 * Reads and writes whole files through C streams held by a unique_ptr with an fclose deleter, so
 * every throwing path closes its stream. A read opens and measures the file in OpenForReading,
 * then hands the stream to ReadWhole. A write goes through WriteInPieces, then flushes and closes
 * explicitly so that errors reported at close are counted. Every failure throws Exception with a
 * code and a message that ends in the path.
 */
#include "core/FileUtil.h"

#include "core/Exceptions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace Quelix {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FilePtr;

// The message is the prefix, then the path, then " .", as in "Error opening file: a.bin .".
[[noreturn]] void Fail(int code, const char* what, const std::string& path)
{
    throw Exception(code, std::string(what) + path + " .");
}

// Opens the file and measures it; throws code 1 when either fails.
FilePtr OpenForReading(const std::string& path, size_t& length)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) Fail(1, "Error opening file: ", path);
    // A directory opens on Linux, but has no length and cannot be read.
    struct stat st;
    if (::fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode)) Fail(2, "Error reading file: ", path);
    if (std::fseek(file.get(), 0, SEEK_END) != 0) Fail(2, "Error reading file: ", path);
    long end = std::ftell(file.get());
    if (end < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) Fail(2, "Error reading file: ", path);
    length = static_cast<size_t>(end);
    return file;
}

void ReadWhole(FilePtr file, void* buffer, size_t length, const std::string& path)
{
    // A zero length skips fread, so the address of an empty string's buffer is never read into.
    size_t got = length ? std::fread(buffer, 1, length, file.get()) : 0;
    // The stream is closed before the count is checked, so a short read throws with the file
    // already closed.
    file.reset();
    if (got != length) Fail(2, "Error reading file: ", path);
}

}  // namespace

ByteVectorPtr ReadFile(const std::string& path)
{
    size_t length = 0;
    FilePtr file = OpenForReading(path, length);
    // An empty file gives a null pointer, not an empty vector, and callers have to test for it.
    if (length == 0) return ByteVectorPtr();
    ByteVectorPtr bytes = boost::make_shared<ByteVector>(length);
    ReadWhole(std::move(file), bytes->data(), length, path);
    return bytes;
}

std::string ReadTextFile(const std::string& path)
{
    size_t length = 0;
    FilePtr file = OpenForReading(path, length);
    std::string text(length, '\0');
    ReadWhole(std::move(file), &text[0], length, path);
    return text;
}

size_t WriteInPieces(std::FILE* file, const unsigned char* data, size_t length)
{
    // The pieces are 262144 bytes. A 1,000,000-byte buffer is written as three full pieces and one
    // of 213,568.
    const size_t piece = size_t(1) << 18;
    size_t done = 0;
    while (done < length) {
        const size_t n = std::min(piece, length - done);
        // A short write ends the loop, and the count returned tells the caller how far it got.
        if (std::fwrite(data + done, 1, n, file) != n) break;
        done += n;
    }
    return done;
}

void WriteFile(const std::string& path, const unsigned char* data, size_t length)
{
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) Fail(3, "Error opening file: ", path);
    size_t written = WriteInPieces(file.get(), data, length);
    // A full disk often shows only when the buffer is flushed at close.
    bool ok = written == length && std::fflush(file.get()) == 0 && !std::ferror(file.get());
    // release() keeps the deleter from closing the stream a second time. fclose is called before
    // the && with ok, so it runs even when ok is already false.
    ok = (std::fclose(file.release()) == 0) && ok;
    if (!ok) Fail(4, "Error writing file: ", path);
}

void WriteFile(const std::string& path, const ByteVectorPtr& bytes)
{
    if (!bytes) {
        // A null vector still creates the file or truncates it to empty.
        WriteFile(path, nullptr, 0);
        return;
    }
    WriteFile(path, bytes->data(), bytes->size());
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    WriteFile(path, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool FileExists(const std::string& path)
{
    // This answers whether fopen succeeds, so an existing file without read permission gives
    // false.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool DirectoryExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 040000) != 0;
}

}  // namespace Quelix
