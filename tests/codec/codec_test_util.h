// Helpers of the codec tests: a temporary folder, outside tools, files and a
// context that is destroyed at the end of the test.
#ifndef TESTS_CODEC_CODEC_TEST_UTIL_H
#define TESTS_CODEC_CODEC_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "qxic.h"

namespace codec_test {

using Bytes = std::vector<unsigned char>;

struct ContextDeleter {
    void operator()(qxic_t* ctx) const { qxic_destroy(ctx); }
};
using Context = std::unique_ptr<qxic_t, ContextDeleter>;
inline Context makeContext() { return Context(qxic_create()); }

// A folder under /tmp, removed with its files at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/qxic_test_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status and fills its standard output.
inline int run(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The Debian system Python that has numpy and PIL.
inline int python(const std::string& script, std::string* output = nullptr)
{
    return run("/usr/bin/python3 -c \"" + script + "\"", output);
}

// Encodes the context's image; empty on failure (the code goes to *code).
inline Bytes encode(qxic_t* ctx, const char* format, int32_t* code = nullptr)
{
    unsigned char* out = nullptr;
    uint64_t size = 0;
    int32_t c = qxic_write_image(ctx, format, &out, &size);
    if (code) *code = c;
    Bytes result;
    if (c == 0 && out) result.assign(out, out + size);
    qxic_free(out);
    return result;
}

// Decoded pixels of the context (its "raw" output).
inline Bytes pixels(qxic_t* ctx, int32_t* code = nullptr) { return encode(ctx, "raw", code); }

// A test image: width x height pixels of the given depth with a varied pattern.
inline Bytes pattern(int width, int height, int bits_per_pixel)
{
    Bytes out;
    if (bits_per_pixel == 1) {
        out.assign((size_t(width) * height + 7) / 8, 0);
        for (int i = 0; i < width * height; ++i)
            if ((i * 7 + i / width) % 3 == 0) out[size_t(i) / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    }
    const int channels = bits_per_pixel / 8;
    out.resize(size_t(width) * height * channels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t((i * 37 + i / 7) & 0xFF);
    return out;
}

// Packs grey samples (one byte per pixel) into a bit string with every dark
// (below 128) pixel set, the 1-bit layout of the interface.
inline Bytes packDark(const Bytes& grey)
{
    Bytes out((grey.size() + 7) / 8, 0);
    for (size_t i = 0; i < grey.size(); ++i)
        if (grey[i] < 128) out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

// What a context made of an image: load code (or the raw output's), size, depth, pixels.
struct Decoded {
    int32_t code = -99;
    int32_t width = 0, height = 0, bpp = 0;
    Bytes pixels;
};

inline Decoded describe(qxic_t* ctx, int32_t load_code)
{
    Decoded d;
    d.code = load_code;
    if (load_code != 0) return d;
    d.width = qxic_get_width(ctx);
    d.height = qxic_get_height(ctx);
    d.bpp = qxic_get_bpp(ctx);
    d.pixels = pixels(ctx, &d.code);
    return d;
}

inline Decoded decodeFile(const std::string& path)
{
    Context ctx = makeContext();
    return describe(ctx.get(), qxic_read_image_file(ctx.get(), path.c_str()));
}

inline Decoded decodeBytes(const Bytes& data)
{
    Context ctx = makeContext();
    return describe(ctx.get(), qxic_read_image(ctx.get(), data.data(), data.size()));
}

}  // namespace codec_test

#endif
