// Helpers of the file-format tests: a library context, synthetic images, a
// scratch folder and the command-line oracles.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "j2k/Image.h"

using namespace qxj2k;

namespace fmt_test {

// A library context set up and torn down as the handle does it.
struct Env {
    j2k_env env;
    j2k_allocator alloc{};
    Env()
    {
        env.allocator = &alloc;
        Qx_StartupCompressionSystem(&env);
    }
    ~Env()
    {
        j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    }
    j2k_env* operator&() { return &env; }
    int run(const std::function<void()>& f) { return j2k_call_entry(&env, f); }
};

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const uint8_t* data, size_t n)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}
inline void write_file(const std::string& path, const Bytes& b) { write_file(path, b.data(), b.size()); }

// A folder of its own under /tmp, removed with its files at the end (kept, and
// its path printed, when J2KFMT_KEEP is set: to look at the files with other tools).
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char templ[] = "/tmp/j2kfmt_test_XXXXXX";
        path = mkdtemp(templ);
    }
    ~ScratchDir()
    {
        if (std::getenv("J2KFMT_KEEP")) {
            std::printf("[ kept ] %s\n", path.c_str());
            return;
        }
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) {}
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct CommandResult {
    int status = -1;
    std::string out;  // standard output and standard error together
};

// Runs a shell command; its standard error is merged into the captured output.
inline CommandResult run_command(const std::string& command)
{
    CommandResult r;
    FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool have_tool(const std::string& name) { return run_command("command -v " + name + " >/dev/null").status == 0; }

// A synthetic 8-bit or 16-bit plane: gradients with a little structure.
inline Bytes make_plane(uint64_t rows, uint64_t columns, int bits, int seed)
{
    int bytes = bits <= 8 ? 1 : 2;
    Bytes plane(rows * columns * bytes);
    uint32_t max = (1u << bits) - 1;
    uint32_t state = 12345u + static_cast<uint32_t>(seed) * 7919u;
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < columns; ++c) {
            state = state * 1103515245u + 12345u;
            uint32_t v = static_cast<uint32_t>((r * 7 + c * 3 + static_cast<uint64_t>(seed) * 40) * max /
                                               (rows * 7 + columns * 3 + 120));
            v = (v + ((state >> 16) & 7)) & max;
            uint64_t i = r * columns + c;
            if (bytes == 1)
                plane[i] = static_cast<uint8_t>(v);
            else
                std::memcpy(&plane[i * 2], &v, 2);  // host order, little-endian
        }
    return plane;
}

// Parses a binary PGM/PPM (P5/P6) of 8-bit samples: width, height, maxval, pixels.
struct Netpbm {
    int magic = 0;
    uint64_t width = 0, height = 0, maxval = 0;
    Bytes pixels;  // interleaved, as stored (16-bit values big-endian)
};

inline bool parse_netpbm(const Bytes& f, Netpbm* out)
{
    std::string s(f.begin(), f.end());
    size_t pos = 0;
    auto token = [&]() -> std::string {
        while (pos < s.size()) {
            if (s[pos] == '#') {
                while (pos < s.size() && s[pos] != '\n') ++pos;
            } else if (isspace(static_cast<unsigned char>(s[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
        size_t start = pos;
        while (pos < s.size() && !isspace(static_cast<unsigned char>(s[pos]))) ++pos;
        return s.substr(start, pos - start);
    };
    std::string magic = token();
    if (magic.size() != 2 || magic[0] != 'P') return false;
    out->magic = magic[1] - '0';
    out->width = std::stoull(token());
    out->height = std::stoull(token());
    out->maxval = (out->magic == 4 || out->magic == 1) ? 1 : std::stoull(token());
    ++pos;
    out->pixels.assign(f.begin() + static_cast<long>(pos), f.end());
    return true;
}

// The samples of a one-component PGX file ("PG ML +12 40 32"), sign-extended when
// the file says they are signed; depth receives the bit depth.
inline std::vector<int32_t> read_pgx_values(const Bytes& f, int* depth)
{
    std::string head;
    size_t i = 0;
    while (i < f.size() && f[i] != '\n') head += char(f[i++]);
    std::vector<int32_t> v;
    if (head.size() < 8) return v;
    size_t at = 2;  // after "PG"
    auto skip = [&] {
        while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
    };
    skip();
    const bool big = head.compare(at, 2, "ML") == 0;
    at += 2;
    skip();
    bool is_signed = false;
    if (at < head.size() && (head[at] == '+' || head[at] == '-')) is_signed = head[at++] == '-';
    skip();
    int w = 0, h = 0;
    if (std::sscanf(head.c_str() + at, "%d %d %d", depth, &w, &h) != 3) return v;
    const int bytes = (*depth + 7) / 8;
    for (size_t k = i + 1; k + size_t(bytes) <= f.size() && v.size() < size_t(w) * size_t(h); k += size_t(bytes)) {
        uint32_t x = 0;
        for (int b = 0; b < bytes; ++b)
            x = big ? (x << 8) | f[k + size_t(b)] : x | uint32_t(f[k + size_t(b)]) << (8 * b);
        int32_t s = int32_t(x);
        if (is_signed && *depth < 32 && (x >> (*depth - 1)) & 1) s = int32_t(x) - (int32_t(1) << *depth);
        v.push_back(s);
    }
    return v;
}

}  // namespace fmt_test
