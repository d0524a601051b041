// Oracle plumbing for the decoder tests: a packaged photo made into raw component
// planes, codestreams made by OpenJPEG's opj_compress or Grok's grk_compress, and
// their decodings by opj_decompress / grk_decompress read back from PGX files.
#pragma once

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace oracle {

// Runs "command -v" on the tool through the shell, with its output discarded. The result is true
// only when the shell exits with status 0.
inline bool have(const char* tool)
{
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Builds a path prefix under the gtest temp directory from the process id, the given name and a
// per-process counter that grows on each call. For example, the first call with "ref" in process
// 1234 gives "j2kdec_1234_ref_0", so repeated calls and parallel test processes do not collide.
inline std::string temp_base(const std::string& name)
{
    static int counter = 0;
    return testing::TempDir() + "j2kdec_" + std::to_string(getpid()) + "_" + name + "_" + std::to_string(counter++);
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, which
// read_pgx then rejects by its size check.
inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns. Write errors are not reported.
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Samples are row-major, width * height values of depth bits each. is_signed is set only by
// read_pgx.
struct Plane {
    int width = 0, height = 0, depth = 8;
    bool is_signed = false;
    std::vector<int32_t> samples;
};

// The astronaut photo of scikit-image at w x h: components grey, grey + alpha,
// RGB or RGB + alpha; 16-bit samples carry the 8-bit value and fine texture.
// Subsampled components take every dx-th column and dy-th row.
inline std::vector<Plane> photo(int w, int h, int comps, int depth, const std::vector<std::pair<int, int>>& sub = {})
{
    // Loaded once per process. When the file is absent, a synthetic colour pattern of the same
    // size is used instead, so tests still run.
    static cv::Mat source = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
    cv::Mat small;
    if (source.empty()) {
        // The channel values x * 3, y * 5 and (x ^ y) * 7 are converted to 8-bit unsigned when the
        // Vec3b is built.
        small = cv::Mat(h, w, CV_8UC3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) small.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 3, y * 5, (x ^ y) * 7);
    } else {
        cv::resize(source, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    }
    std::vector<Plane> planes(comps);
    for (int c = 0; c < comps; ++c) {
        // Components beyond the end of sub keep full resolution.
        int dx = c < static_cast<int>(sub.size()) ? sub[c].first : 1;
        int dy = c < static_cast<int>(sub.size()) ? sub[c].second : 1;
        Plane& pl = planes[c];
        // Ceiling division matches the strided loops below. For example, w = 5 and dx = 2 gives
        // width 3, from columns 0, 2 and 4.
        pl.width = (w + dx - 1) / dx, pl.height = (h + dy - 1) / dy, pl.depth = depth;
        for (int y = 0; y < h; y += dy)
            for (int x = 0; x < w; x += dx) {
                // OpenCV keeps pixels as BGR, so bgr[2 - c] gives red, green and blue for c = 0, 1
                // and 2.
                cv::Vec3b bgr = small.at<cv::Vec3b>(y, x);
                int v;
                if (comps <= 2 && c == 0)
                    v = (bgr[0] + 2 * bgr[1] + bgr[2]) / 4;
                else if (c < 3)
                    v = bgr[2 - c];
                else
                    v = (x * 255 / std::max(1, w - 1)) ^ (y & 0x3F);  // alpha-like plane
                // With two components the second becomes the alpha-like pattern, overriding the
                // colour value chosen above.
                if (comps == 2 && c == 1) v = (x * 255 / std::max(1, w - 1)) ^ (y & 0x3F);
                // Above 8 bits the 8-bit value moves to the top bits and the low bits get texture.
                // For example, depth 12 turns 200 into 3200 | ((x * 13 + y * 7 + c * 31) & 15).
                // Below 8 bits only the top bits are kept.
                if (depth > 8)
                    v = (v << (depth - 8)) | ((x * 13 + y * 7 + c * 31) & ((1 << (depth - 8)) - 1));
                else if (depth < 8)
                    v >>= 8 - depth;
                pl.samples.push_back(v);
            }
    }
    return planes;
}

// Raw planar file (big-endian samples above 8 bits) and the -F argument.
inline std::string write_raw(const std::string& path, const std::vector<Plane>& planes, int w, int h,
                             const std::vector<std::pair<int, int>>& sub = {})
{
    // Components are written one after another, each row-major. Only the low 16 bits of a sample
    // are written, high byte first when the depth is above 8.
    std::vector<uint8_t> bytes;
    for (const Plane& p : planes)
        for (int32_t v : p.samples) {
            if (p.depth > 8) bytes.push_back(static_cast<uint8_t>(v >> 8));
            bytes.push_back(static_cast<uint8_t>(v));
        }
    write_file(path, bytes);
    std::ostringstream f;
    // The -F value is width, height, component count, the first plane's depth and "u" for
    // unsigned, for example "64,48,3,8,u".
    f << w << "," << h << "," << planes.size() << "," << planes[0].depth << ",u";
    if (!sub.empty()) {
        // Subsampling is appended as "@1x1:2x2:2x2", one factor pair per entry of sub.
        f << "@";
        for (size_t c = 0; c < sub.size(); ++c) f << (c ? ":" : "") << sub[c].first << "x" << sub[c].second;
    }
    return f.str();
}

// Reads one PGX file.
inline bool read_pgx(const std::string& path, Plane* out)
{
    std::vector<uint8_t> bytes = read_file(path);
    // Files shorter than 8 bytes, including missing ones, are rejected.
    if (bytes.size() < 8) return false;
    size_t nl = 0;
    while (nl < bytes.size() && bytes[nl] != '\n') ++nl;
    std::string header(bytes.begin(), bytes.begin() + static_cast<long>(nl));
    char endian[3] = {}, sign = '+';
    int depth = 0, w = 0, h = 0;
    // "PG ML + 8 97 71" or "PG ML +8 ..." variants.
    std::string norm;
    // Spaces are put around the sign, so "PG ML +8 97 71" and "PG ML + 8 97 71" tokenize alike.
    // The two endian letters are then read as single characters.
    for (char ch : header) norm += (ch == '+' || ch == '-') ? std::string(" ") + ch + " " : std::string(1, ch);
    std::istringstream is(norm);
    std::string pg;
    is >> pg >> endian[0] >> endian[1] >> sign >> depth >> w >> h;
    if (pg != "PG" || w <= 0 || h <= 0 || depth <= 0) return false;
    out->width = w, out->height = h, out->depth = depth, out->is_signed = sign == '-';
    // Depths above 8 use two bytes per sample.
    size_t bpp = depth > 8 ? 2 : 1;
    // The data after the header line must hold all w * h samples; any bytes beyond them are
    // ignored.
    if (bytes.size() < nl + 1 + bpp * w * h) return false;
    out->samples.resize(static_cast<size_t>(w) * h);
    const uint8_t* d = bytes.data() + nl + 1;
    // Only 'L' selects little-endian. Any other letter reads as big-endian.
    bool little = endian[0] == 'L';
    for (size_t i = 0; i < out->samples.size(); ++i) {
        uint32_t v = bpp == 1 ? d[i] : little ? (d[2 * i] | (d[2 * i + 1] << 8)) : ((d[2 * i] << 8) | d[2 * i + 1]);
        int32_t s = static_cast<int32_t>(v);
        // Signed samples are sign-extended from 8 or 16 bits.
        if (out->is_signed) s = bpp == 1 ? static_cast<int8_t>(v) : static_cast<int16_t>(v);
        out->samples[i] = s;
    }
    return true;
}

// Decodes with opj_decompress (or grk_decompress) into PGX planes.
inline bool reference_decode(const std::string& tool, const std::string& j2k, const std::string& options,
                             std::vector<Plane>* planes)
{
    std::string base = temp_base("ref");
    std::string cmd = tool + " -i " + j2k + " -o " + base + ".pgx " + options + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    planes->clear();
    // Reads base_0.pgx, base_1.pgx and so on until the first file that fails to read, removing
    // each file after reading it.
    for (int c = 0;; ++c) {
        std::string path = base + "_" + std::to_string(c) + ".pgx";
        Plane p;
        if (!read_pgx(path, &p)) {
            // Only when base_0.pgx is absent is a single base.pgx accepted as the one plane.
            if (c == 0 && read_pgx(base + ".pgx", &p)) {
                planes->push_back(p);
                std::remove((base + ".pgx").c_str());
            }
            break;
        }
        planes->push_back(p);
        std::remove(path.c_str());
    }
    // Failure of the tool or no readable plane both give false.
    return !planes->empty();
}

// Encodes with opj_compress (or grk_compress) from a raw file.
inline bool encode(const std::string& tool, const std::vector<Plane>& planes, int w, int h,
                   const std::vector<std::pair<int, int>>& sub, const std::string& options, std::string* j2k)
{
    std::string base = temp_base("src");
    std::string raw = base + ".raw";
    std::string F = write_raw(raw, planes, w, h, sub);
    *j2k = base + ".j2k";
    std::string cmd = tool + " -i " + raw + " -o " + *j2k + " -F " + F + " " + options + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // The raw input is removed whatever the tool returned. The .j2k path is set even on failure
    // and is left for the caller.
    std::remove(raw.c_str());
    return rc == 0;
}

}  // namespace oracle
