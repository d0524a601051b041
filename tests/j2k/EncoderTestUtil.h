// Helpers of the encoder tests: packaged photos as decoded-image records, the
// encoder run on a handle context, and independent decoders (OpenJPEG's
// opj_decompress, Grok's grk_decompress) to read our codestreams back.
#pragma once

#include <gtest/gtest.h>
#include <lodepng.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "j2k/EncodeJ2k.h"
#include "j2k/Image.h"
#include "j2k/core/J2kEnv.h"
#include "j2k/core/RateControl.h"

namespace enc_test {

using namespace qxj2k;

struct Env {
    j2k_env env;
    // Value-initialised, and it must be set as the environment's allocator before startup.
    j2k_allocator alloc{};
    Env()
    {
        env.allocator = &alloc;
        Qx_StartupCompressionSystem(&env);
    }
    ~Env()
    {
        // Shutdown runs through the entry wrapper, the same way every other library call here
        // does.
        j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    }
    // Overloaded so that &e passes the wrapped j2k_env to library calls.
    j2k_env* operator&() { return &env; }
    // Runs f through the entry wrapper and returns its status; 0 means success.
    int run(const std::function<void()>& f) { return j2k_call_entry(&env, f); }
};

// A photo of the scikit-image data set: 8-bit grey or RGB planes.
struct Photo {
    uint32_t width = 0, height = 0;
    int channels = 0;
    // One plane per channel, each width * height samples in row order; uint16_t holds depths above
    // 8.
    std::vector<std::vector<uint16_t>> planes;
};

inline std::string skimage(const std::string& name) { return "/usr/lib/python3/dist-packages/skimage/data/" + name; }

inline Photo load_png(const std::string& path, int channels)
{
    Photo p;
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    LodePNGColorType type = channels == 1 ? LCT_GREY : LCT_RGB;
    // On a decode error, an empty Photo with width 0 and no planes is returned.
    if (lodepng::decode(pixels, w, h, path, type, 8) != 0) return p;
    p.width = w, p.height = h, p.channels = channels;
    p.planes.assign(channels, std::vector<uint16_t>(size_t(w) * h));
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int c = 0; c < channels; ++c) p.planes[c][i] = pixels[i * channels + c];
    return p;
}

// The photo at a higher depth: the 8-bit value in the top bits, texture below.
inline Photo deepen(const Photo& in, int depth)
{
    Photo p = in;
    // A fixed seed makes the texture the same on each run. depth must be at least 8; at depth 12,
    // for example, v << 4 gets 4 pseudo-random low bits.
    uint32_t seed = 17;
    for (auto& plane : p.planes)
        for (auto& v : plane) {
            seed = seed * 1103515245 + 12345;
            v = static_cast<uint16_t>((v << (depth - 8)) | ((seed >> 16) & ((1u << (depth - 8)) - 1)));
        }
    return p;
}

// Keeps the top-left w x h window; w and h must not exceed the input's size.
inline Photo crop(const Photo& in, uint32_t w, uint32_t h)
{
    Photo p = in;
    p.width = w, p.height = h;
    for (int c = 0; c < in.channels; ++c) {
        p.planes[c].assign(size_t(w) * h, 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) p.planes[c][size_t(y) * w + x] = in.planes[c][size_t(y) * in.width + x];
    }
    return p;
}

// Decoded-image record over the photo's planes (1 or 2 bytes a sample).
struct Record {
    // The Env must outlive the Record.
    Env& e;
    j2k_image input, decoded, output;
    std::vector<std::vector<uint8_t>> bytes;
    Record(Env& env, const Photo& photo, int depth) : e(env)
    {
        j2k_image_init(&input);
        j2k_image_init(&decoded);
        j2k_image_init(&output);
        decoded.width = photo.width;
        decoded.height = photo.height;
        decoded.channel_count = static_cast<uint64_t>(photo.channels);
        // The channel array is allocated through the library inside the entry wrapper.
        e.run([&] { decoded.channels = j2k_new_channels(&e, decoded.channel_count); });
        bytes.resize(photo.channels);
        for (int c = 0; c < photo.channels; ++c) {
            // Samples take 1 byte up to depth 8 and 2 bytes above it. Two-byte samples are copied
            // in the host's byte order.
            int b = depth > 8 ? 2 : 1;
            bytes[c].resize(photo.planes[c].size() * b);
            for (size_t i = 0; i < photo.planes[c].size(); ++i) {
                if (b == 1)
                    bytes[c][i] = static_cast<uint8_t>(photo.planes[c][i]);
                else
                    std::memcpy(&bytes[c][2 * i], &photo.planes[c][i], 2);
            }
            // The channels point into bytes, which the Record owns, so the Record must stay alive
            // while they are in use.
            decoded.channels[c].samples = bytes[c].data();
            decoded.channels[c].depth = static_cast<uint8_t>(depth);
        }
    }
    ~Record()
    {
        // Detaches the sample pointers from bytes before the Record goes away.
        for (uint64_t c = 0; c < decoded.channel_count; ++c) decoded.channels[c].samples = nullptr;
    }
    params_options& o() { return output.coding.options; }
    // Owns each rate target; the options only link them into a list.
    std::vector<std::unique_ptr<rate_target>> targets;
    // Adds a rate target (kind 0 ratio, 1 bits per pixel, 2 bytes, 3 PSNR).
    void target(int kind, double value, int32_t layer = -1)
    {
        auto t = std::make_unique<rate_target>();
        *t = rate_target{layer, -1, kind, static_cast<float>(value), static_cast<uint64_t>(value), o().rate_targets};
        o().rate_targets = t.get();
        targets.push_back(std::move(t));
    }
    // Every pass of every code-block: a ratio of 0 is no target.
    void lossless()
    {
        o().filter = 1;
        o().quant_style = 0;
        target(0, 0);
    }
    // Pushes an override for (tile, channel).
    generic_stack* push(int list, int32_t tile, int32_t channel)
    {
        generic_stack* entry = nullptr;
        e.run([&] {
            entry = new_generic_stack_entry(&e, tile, channel);
            push_generic_stack(&output.override_stacks[list], entry);
        });
        return entry;
    }
    // Encodes; the codestream is returned (empty on failure, with the status).
    std::vector<uint8_t> encode(int* status = nullptr, int threads = 0)
    {
        j2k_encode_args args;
        args.worker_threads = threads;
        output.data = nullptr;
        output.data_length = 0;
        // The encoder reads the decoded-image record and fills output.data and data_length.
        int s = e.run([&] { internal_encode_j2k(&e, &args, &input, &decoded, &output, nullptr); });
        if (status) *status = s;
        std::vector<uint8_t> out;
        // A non-zero status, or no data, gives an empty vector.
        if (s == 0 && output.data) out.assign(output.data, output.data + output.data_length);
        return out;
    }
};

inline std::string temp_path(const std::string& tag, const std::string& ext)
{
    // The process id keeps test processes that run in parallel from sharing files.
    return testing::TempDir() + "j2kenc_" + tag + "_" + std::to_string(getpid()) + ext;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool tool(const char* name)
{
    // Asks the shell whether the command exists on the search path.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Reads a PGM or PPM (8 or 16 bits) into planes.
inline Photo read_pnm(const std::string& path)
{
    Photo p;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t i = 0;
    std::vector<uint64_t> fields;
    std::string magic;
    // The header's tokens are the magic number, then width, height and maxval, with '#' comments
    // skipped to the end of their line.
    while (i < b.size() && fields.size() < 3) {
        if (b[i] == '#') {
            while (i < b.size() && b[i] != '\n') ++i;
        } else if (std::isspace(b[i])) {
            ++i;
        } else {
            std::string t;
            while (i < b.size() && !std::isspace(b[i])) t += static_cast<char>(b[i++]);
            if (magic.empty())
                magic = t;
            else
                fields.push_back(std::stoull(t));
        }
    }
    if (fields.size() < 3) return p;
    // Skips the single whitespace byte that ends the header.
    ++i;
    p.width = static_cast<uint32_t>(fields[0]);
    p.height = static_cast<uint32_t>(fields[1]);
    p.channels = magic == "P6" ? 3 : 1;
    // A maxval above 255 means 2-byte samples, read most significant byte first.
    const int bytes = fields[2] > 255 ? 2 : 1;
    const size_t n = size_t(p.width) * p.height;
    // Pixel data shorter than the header promises gives an empty Photo.
    if (b.size() < i + n * p.channels * bytes) return Photo();
    p.planes.assign(p.channels, std::vector<uint16_t>(n));
    for (size_t k = 0; k < n; ++k)
        for (int c = 0; c < p.channels; ++c) {
            size_t at = i + (k * p.channels + c) * bytes;
            p.planes[c][k] = bytes == 1 ? b[at] : static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
        }
    return p;
}

// Decodes a codestream with opj_decompress or grk_decompress ("" on failure).
inline Photo decode_with(const std::string& tool_name, const std::vector<uint8_t>& cs, int channels,
                         const std::string& ext = ".j2k")
{
    std::string in = temp_path(tool_name, ext), out = temp_path(tool_name, channels == 1 ? ".pgm" : ".ppm");
    write_bytes(in, cs);
    // Grok 10.0.5 decodes some codestreams (ours and opj_compress's alike) wrongly now and
    // then with several threads: it runs on one.
    std::string threads = tool_name == "grk_decompress" ? " -H 1" : "";
    std::string cmd = tool_name + " -i " + in + " -o " + out + threads + " >/dev/null 2>&1";
    Photo p;
    // The output is read only if the tool succeeds; both temporary files are removed either way.
    if (std::system(cmd.c_str()) == 0) p = read_pnm(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return p;
}

inline double psnr(const Photo& a, const Photo& b, int depth)
{
    // Photos of different shapes give -1, and identical photos give 999.
    if (a.planes.size() != b.planes.size() || a.width != b.width || a.height != b.height) return -1;
    double se = 0;
    size_t n = 0;
    for (size_t c = 0; c < a.planes.size(); ++c)
        for (size_t i = 0; i < a.planes[c].size(); ++i, ++n) {
            double d = double(a.planes[c][i]) - double(b.planes[c][i]);
            se += d * d;
        }
    // At depth 8 the peak is 255, so a mean squared error of 1 gives 10 log10(65025), about 48.1
    // dB.
    double peak = (1 << depth) - 1;
    return se == 0 ? 999 : 10 * std::log10(peak * peak / (se / n));
}

inline bool same(const Photo& a, const Photo& b)
{
    // Equal size and equal samples in every plane; channels is not compared on its own, but the
    // plane count is.
    return a.width == b.width && a.height == b.height && a.planes == b.planes;
}

}  // namespace enc_test
