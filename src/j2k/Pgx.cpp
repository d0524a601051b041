/*
 * Reads and writes PGX rasters in memory. The reader scans the header with Scanner and packs the
 * depth byte (bit count, bit 7 for a minus sign). It proves the whole raster is present without
 * overflowing, then copies it, reversing the bytes of each multi-byte sample when the header says
 * ML. The writer sizes its output with pgx_get_output_filesize and always writes an LM header. It
 * narrows samples stored in four bytes when the depth needs only three.
 */
#include "j2k/Pgx.h"

#include <cstdio>
#include <cstring>

namespace qxj2k {

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A cursor over [p, end). Every read checks more() first, so a short header never reads past the
// data.
struct Scanner {
    const uint8_t* p;
    const uint8_t* end;
    bool more() const { return p < end; }
    void skip_space()
    {
        while (more() && is_space(*p)) ++p;
    }
    // A decimal number of at most 18 digits; false when there is none.
    bool number(uint64_t* value)
    {
        if (!more() || !is_digit(*p)) return false;
        uint64_t v = 0;
        int digits = 0;
        while (more() && is_digit(*p)) {
            // Capping at 18 digits keeps v below 10^18, so v * 10 + 9 cannot overflow 64 bits; a
            // longer number fails as if none were given.
            if (++digits > 18) return false;
            v = v * 10 + (*p++ - '0');
        }
        *value = v;
        return true;
    }
};

}  // namespace

uint8_t* pgx_load_image_mem(j2k_env* env, const uint8_t* data, uint64_t length, uint8_t* depth, uint64_t* height,
                            uint64_t* width)
{
    Scanner s{data, data + length};
    s.skip_space();
    // Header faults end with QX_J2K_E_MEMORY. Three bytes are needed: PG and the whitespace that
    // must follow it.
    if (s.end - s.p < 3 || s.p[0] != 'P' || s.p[1] != 'G' || !is_space(s.p[2])) ErrorExit(env, QX_J2K_E_MEMORY);
    // Only PG is consumed; skip_space then takes the whitespace checked above and any that
    // follows.
    s.p += 2;
    s.skip_space();
    if (s.end - s.p < 2) ErrorExit(env, QX_J2K_E_MEMORY);
    bool big_endian;
    if (s.p[0] == 'M' && s.p[1] == 'L')
        big_endian = true;
    else if (s.p[0] == 'L' && s.p[1] == 'M')
        big_endian = false;
    else
        ErrorExit(env, QX_J2K_E_MEMORY);
    s.p += 2;
    s.skip_space();
    bool is_signed = false;
    // A + or - is consumed; only - marks the samples signed, and no sign means unsigned.
    if (s.more() && (*s.p == '+' || *s.p == '-')) is_signed = *s.p++ == '-';
    s.skip_space();
    uint64_t bits = 0, w = 0, h = 0;
    if (!s.number(&bits)) ErrorExit(env, QX_J2K_E_MEMORY);
    s.skip_space();
    if (!s.number(&w)) ErrorExit(env, QX_J2K_E_MEMORY);
    s.skip_space();
    if (!s.number(&h)) ErrorExit(env, QX_J2K_E_MEMORY);
    // The height must be followed directly by LF or CR LF; a blank before the line end is refused.
    if (s.more() && *s.p == '\r') ++s.p;
    if (!s.more() || *s.p != '\n') ErrorExit(env, QX_J2K_E_MEMORY);
    ++s.p;
    if (bits == 0 || bits > 32 || w == 0 || h == 0) ErrorExit(env, QX_J2K_E_MEMORY);

    // Example: a header giving -12 yields 12 | 0x80 = 0x8C.
    uint8_t depth_byte = static_cast<uint8_t>(bits | (is_signed ? 0x80 : 0));
    uint64_t bytes = static_cast<uint64_t>(sample_bytes(depth_byte));
    uint64_t available = static_cast<uint64_t>(s.end - s.p);
    // The whole raster must be present.
    if (w > available || h > available / w || w * h > available / bytes) ErrorExit(env, QX_J2K_E_MISSING_DATA);
    uint64_t raster = w * h * bytes;
    auto* samples = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(raster)));
    if (!big_endian || bytes == 1) {
        std::memcpy(samples, s.p, static_cast<size_t>(raster));
    } else {
        // ML samples are byte-reversed one by one: a 2-byte sample 01 02 is stored as 02 01.
        for (uint64_t i = 0; i < raster; i += bytes)
            for (uint64_t b = 0; b < bytes; ++b) samples[i + b] = s.p[i + bytes - 1 - b];
    }
    *depth = depth_byte;
    *height = h;
    *width = w;
    return samples;
}

// The header has 10 fixed characters (PG LM and a space, the sign, two spaces and LF) plus the
// digits of the three numbers. Example: 8 bits at 3 x 2 gives 6 + 10 + 3 = 19, the length of PG LM
// +8 3 2 with its LF and six samples.
uint64_t pgx_get_output_filesize(j2k_env*, uint64_t height, uint64_t width, uint8_t depth)
{
    uint64_t bits = depth_bits(depth);
    uint64_t raster = height * width * ((bits + 7) / 8);
    // An empty raster still counts one byte, which the writer fills with zero.
    if (raster < 1) raster = 1;
    return raster + 10 + decimal_digits(bits) + decimal_digits(width) + decimal_digits(height);
}

void pgx_write_image_mem(j2k_env* env, const uint8_t* samples, uint8_t depth, uint64_t height, uint64_t width,
                         uint8_t** out, uint64_t* out_length)
{
    uint64_t needed = pgx_get_output_filesize(env, height, width, depth);
    uint8_t* buffer = writer_output_buffer(env, out, out_length, needed);
    // A null buffer means a caller buffer too short for needed; only the length was reported.
    if (!buffer) return;
    int bits = depth_bits(depth);
    char header[96];
    int n = std::snprintf(header, sizeof header, "PG LM %s%d %llu %llu\n", depth_signed(depth) ? "-" : "+", bits,
                          static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    std::memcpy(buffer, header, static_cast<size_t>(n));
    uint8_t* dst = buffer + n;
    uint64_t count = height * width;
    uint64_t out_bytes = (static_cast<uint64_t>(bits) + 7) / 8;
    uint64_t stored = static_cast<uint64_t>(sample_bytes(depth));
    // With no pixels or no samples, the rest of the buffer is zeroed, so exactly needed bytes are
    // still written.
    if (count == 0 || !samples) {
        std::memset(dst, 0, static_cast<size_t>(needed - n));
        return;
    }
    // When the stored width equals the written width, the samples go out as they are.
    if (out_bytes == stored) {
        std::memcpy(dst, samples, static_cast<size_t>(count * stored));
        return;
    }
    // 17 to 24 bits: the low three bytes of each 4-byte sample.
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t v;
        // Shifting the loaded value emits its low bytes least significant first.
        std::memcpy(&v, samples + i * stored, 4);
        for (uint64_t b = 0; b < out_bytes; ++b) *dst++ = static_cast<uint8_t>(v >> (8 * b));
    }
}

}  // namespace qxj2k
