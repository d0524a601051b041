/*
 * Reads and writes PNM images, P1 to P6. Tokens of the header and of ASCII rasters come from
 * scan_token, a state machine driven by pnm_class_of_char and kStates. pnm_image_info reads only
 * the header and reports channels, depths and limits, optionally giving the input record channels
 * and a size. pnm_load_image_mem reads the header again and checks that the raster can fit the
 * data. It decodes the raster into one plane per channel, one or two bytes a sample, and hands the
 * planes to the decoded record. On output, PnmWriter reads planar or interleaved samples, and the
 * pnm_write_* entry points pick the form from the kind and the limits.
 */
#include "j2k/Pnm.h"

#include <cstring>

#include "j2k/core/Bits.h"

namespace qxj2k {

// The class is the column of kStates: 0 LF, 1 other blank, 2 digit, 3 P, 4 #, 5 anything else.
int pnm_class_of_char(uint8_t c)
{
    if (c == '\n') return 0;
    if (c == ' ' || c == '\t' || c == '\r') return 1;
    if (c >= '0' && c <= '9') return 2;
    if (c == 'P') return 3;
    if (c == '#') return 4;
    return 5;
}

namespace {

// Negative results of kStates, kept apart from the scanner states 0 to 3.
constexpr int kError = -1, kEnd = -2;

constexpr int kComment = 3;

// Next state per class (LF, blank, digit, P, #, other) of the scanner states:
// 0 start, 1 after P, 2 in number, 3 comment. A comment may stand wherever
// whitespace may, also right after a number (netpbm reads "P5#c", "64#c" and
// "255#c" followed by a line end as the bare tokens): it ends the number, and the
// line end that closes it is the whitespace after it. A comment ends at LF or CR.
constexpr int kStates[4][6] = {
    {0, 0, 2, 1, kComment, kError},
    {kError, kError, 2, kError, kError, kError},
    {kEnd, kEnd, 2, kError, kEnd, kError},
    {0, kComment, kComment, kComment, kComment, kComment},
};

enum class Token { Ok, Error, EndOfData };

// Past a comment and the LF or CR that closes it (or to the end of the data).
void skip_comment(const uint8_t** p, const uint8_t* end)
{
    while (*p < end && **p != '\n' && **p != '\r') ++*p;
    if (*p < end) ++*p;
}

// Scans one token from *p. With allow_p a leading "P" is accepted (the magic); the
// value keeps its low 32 bits, and overflow tells whether more were given. A number
// that runs up to the end of the data ends there when at_end_ok is set.
Token scan_token(const uint8_t** p, const uint8_t* end, bool allow_p, bool at_end_ok, uint64_t* value, bool* saw_p,
                 bool* overflow)
{
    int state = 0;
    uint64_t v = 0;
    *saw_p = false;
    *overflow = false;
    while (*p < end) {
        const uint8_t c = **p;
        int cls = pnm_class_of_char(c);
        // A P is accepted only as the first character of the magic token.
        if (state == 0 && cls == 3 && !allow_p) return Token::Error;
        // CR shares the blank class with space and tab, so it is singled out here to close a
        // comment.
        int next = state == kComment && c == '\r' ? 0 : kStates[state][cls];
        ++*p;
        if (next == kError) return Token::Error;
        // The character that ends a number is consumed, and when it is # the whole comment goes
        // with it. Example: 255#c and LF yields 255 with the cursor after the LF.
        if (next == kEnd) {
            if (cls == 4) skip_comment(p, end);
            *value = v;
            return Token::Ok;
        }
        if (next == 1) *saw_p = true;
        // Only digits in state 2 accumulate. Keeping v below 2^32 after each step leaves room for
        // v * 10 in 64 bits, and overflow records that bits were dropped.
        if (cls == 2 && next == 2) {
            v = v * 10 + static_cast<uint64_t>((*p)[-1] - '0');
            if (v > 0xFFFFFFFFull) {
                *overflow = true;
                v &= 0xFFFFFFFFull;
            }
        }
        state = next;
    }
    // A number cut off by the end of the data counts only when at_end_ok is set (ASCII samples);
    // header tokens must be followed by a separator.
    if (state == 2 && at_end_ok) {
        *value = v;
        return Token::Ok;
    }
    return Token::EndOfData;
}

// maxval starts at 1 because P1 and P4 carry no maximum value.
struct Header {
    int magic = 0;
    uint64_t width = 0, height = 0, maxval = 1;
    const uint8_t* raster = nullptr;
};

Header read_header(j2k_env* env, const uint8_t* data, uint64_t length)
{
    Header h;
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    uint64_t v;
    bool saw_p, overflow;
    // The magic is P followed by a number up to 6; P0 passes here and is refused by
    // pnm_load_image_mem.
    if (scan_token(&p, end, true, false, &v, &saw_p, &overflow) != Token::Ok || !saw_p || overflow || v > 6)
        ErrorExit(env, QX_J2K_E_UNKNOWN_FORMAT);
    h.magic = static_cast<int>(v);
    uint64_t* fields[3] = {&h.width, &h.height, &h.maxval};
    // P1 and P4 give only width and height.
    int count = (h.magic == 1 || h.magic == 4) ? 2 : 3;
    for (int i = 0; i < count; ++i) {
        if (scan_token(&p, end, false, false, fields[i], &saw_p, &overflow) != Token::Ok || overflow)
            ErrorExit(env, QX_J2K_E_UNKNOWN_FORMAT);
    }
    // The maximum value must lie between 1 and 65535.
    if (h.width == 0 || h.height == 0 || h.maxval == 0 || h.maxval > 65535) ErrorExit(env, QX_J2K_E_UNKNOWN_FORMAT);
    // The raster begins right after the separator consumed with the last header number, or after a
    // comment that ended it.
    h.raster = p;
    return h;
}

// P3 and P6 have three channels; every other magic has one.
int channels_of(int magic) { return (magic == 3 || magic == 6) ? 3 : 1; }

uint8_t depth_of(const Header& h)
{
    if (h.magic == 1 || h.magic == 4) return 1;
    return static_cast<uint8_t>(log2ceil(static_cast<uint32_t>(h.maxval)));
}

// Two-byte samples are stored in host byte order.
void store(uint8_t* plane, uint64_t index, int bytes, uint32_t value)
{
    if (bytes == 1) {
        plane[index] = static_cast<uint8_t>(value);
    } else {
        auto v = static_cast<uint16_t>(value);
        std::memcpy(plane + index * 2, &v, 2);
    }
}

// Reads the next ASCII number of a raster; status 3 when the raster ends early or
// holds a foreign character, 202 for a number above the maximum value (netpbm
// refuses such a file as well).
uint32_t ascii_sample(j2k_env* env, const uint8_t** p, const uint8_t* end, uint64_t maxval)
{
    uint64_t v;
    bool saw_p, overflow;
    if (scan_token(p, end, false, true, &v, &saw_p, &overflow) != Token::Ok) ErrorExit(env, QX_J2K_E_MISSING_DATA);
    if (overflow || v > maxval) ErrorExit(env, QX_J2K_E_BAD_FILE);
    return static_cast<uint32_t>(v);
}

// Next pixel of a plain bitmap: one "0" or "1" character, whitespace and comments
// between them.
uint32_t plain_bit(j2k_env* env, const uint8_t** p, const uint8_t* end)
{
    // Unlike scan_token, a comment here ends only at LF, and any character other than 0, 1, a
    // blank or # ends the call with QX_J2K_E_MISSING_DATA.
    while (*p < end) {
        uint8_t c = *(*p)++;
        if (c == '0' || c == '1') return c - '0';
        int cls = pnm_class_of_char(c);
        if (cls == 4) {
            while (*p < end && **p != '\n') ++*p;
        } else if (cls != 0 && cls != 1) {
            ErrorExit(env, QX_J2K_E_MISSING_DATA);
        }
    }
    ErrorExit(env, QX_J2K_E_MISSING_DATA);
}

}  // namespace

const uint8_t* pnm_image_info(j2k_env* env, j2k_image* input, const uint8_t* data, uint64_t length, uint64_t* channels,
                              uint64_t* height, uint64_t* width, int* magic, uint8_t depths[3], uint32_t limits[3])
{
    Header h = read_header(env, data, length);
    int n = channels_of(h.magic);
    uint8_t depth = depth_of(h);
    // Example: depth 8 gives 255. Channels beyond n get depth and limit 0.
    uint32_t limit = static_cast<uint32_t>((1ull << depth) - 1);
    for (int i = 0; i < 3; ++i) {
        depths[i] = i < n ? depth : 0;
        limits[i] = i < n ? limit : 0;
    }
    // With an input record, it receives channel records carrying only the depth, plus the image
    // size; no samples are read.
    if (input) {
        j2k_channel* records = j2k_new_channels(env, static_cast<uint64_t>(n));
        for (int i = 0; i < n; ++i) records[i].depth = depth;
        input->channels = records;
        input->channel_count = static_cast<uint64_t>(n);
        input->height = h.height;
        input->width = h.width;
    }
    *channels = static_cast<uint64_t>(n);
    *height = h.height;
    *width = h.width;
    *magic = h.magic;
    return h.raster;
}

void pnm_load_image_mem(j2k_env* env, const uint8_t* data, uint64_t length, j2k_image* input, j2k_image* decoded,
                        const uint32_t limits[3], uint64_t* height, uint64_t* width)
{
    Header h = read_header(env, data, length);
    // P0 passes read_header but has no raster form here.
    if (h.magic == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const int n = channels_of(h.magic);
    const uint8_t* p = h.raster;
    const uint8_t* end = data + length;
    const uint64_t available = static_cast<uint64_t>(end - p);
    const uint64_t w = h.width, rows = h.height;
    const uint8_t depth = depth_of(h);
    // A null or zero caller limit falls back to the depth. The byte width of both the planes and
    // the binary file samples follows this limit.
    const uint32_t limit = limits && limits[0] ? limits[0] : static_cast<uint32_t>((1ull << depth) - 1);
    const int bytes = limit > 255 ? 2 : 1;

    // Every sample takes at least one byte of the file (P4: one bit per sample, rows
    // padded to whole bytes): a file too short for that is refused before allocating.
    const uint64_t row_bytes = h.magic == 4 ? (w + 7) / 8 : w * static_cast<uint64_t>(n);
    // Example: P5 at 100 x 50 with 4000 bytes left: a row needs 100 bytes and 50 rows exceed 4000
    // / 100 = 40, so it is refused. Since w is at least 1, row_bytes is never 0.
    if (w > available * 8 || row_bytes > available || rows > available / row_bytes)
        ErrorExit(env, QX_J2K_E_MISSING_DATA);
    const uint64_t count = w * rows;
    uint8_t* planes[3] = {};
    for (int c = 0; c < n; ++c)
        planes[c] = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(count * bytes)));

    switch (h.magic) {
    case 5:
    case 6: {
        // Binary samples are interleaved per pixel; two-byte samples are read most significant
        // byte first.
        uint64_t need = count * static_cast<uint64_t>(n * bytes);
        if (need > available) ErrorExit(env, QX_J2K_E_MISSING_DATA);
        for (uint64_t i = 0; i < count; ++i)
            for (int c = 0; c < n; ++c) {
                uint32_t v = bytes == 1 ? *p : static_cast<uint32_t>(p[0] << 8 | p[1]);
                p += bytes;
                // A sample above the header's maximum value is refused.
                if (v > h.maxval) ErrorExit(env, QX_J2K_E_BAD_FILE);
                store(planes[c], i, bytes, v);
            }
        break;
    }
    case 2:
    case 3:
        for (uint64_t i = 0; i < count; ++i)
            for (int c = 0; c < n; ++c) store(planes[c], i, bytes, ascii_sample(env, &p, end, h.maxval));
        break;
    case 1:
        // In the file 1 is black; storing 1 - bit makes black 0 in the plane.
        for (uint64_t i = 0; i < count; ++i) planes[0][i] = static_cast<uint8_t>(1 - plain_bit(env, &p, end));
        break;
    case 4: {
        uint64_t stride = (w + 7) / 8;
        if (rows > available / stride) ErrorExit(env, QX_J2K_E_MISSING_DATA);
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t x = 0; x < w; ++x) {
                // Each row starts on a byte boundary and its bits run from the most significant;
                // padding bits are ignored.
                uint8_t bit = (p[r * stride + x / 8] >> (7 - x % 8)) & 1;
                planes[0][r * w + x] = static_cast<uint8_t>(1 - bit);
            }
        break;
    }
    default: ErrorExit(env, QX_J2K_E_UNKNOWN_FORMAT);
    }

    // The records are made only after every sample is read, so a raster error leaves decoded
    // unchanged.
    j2k_channel* records = j2k_new_channels(env, static_cast<uint64_t>(n));
    for (int c = 0; c < n; ++c) {
        records[c].depth = depth;
        records[c].samples = planes[c];
    }
    decoded->channels = records;
    decoded->channel_count = static_cast<uint64_t>(n);
    decoded->height = rows;
    decoded->width = w;
    // The input size is filled in only when nothing has set it yet.
    if (input && input->height == 0) {
        input->height = rows;
        input->width = w;
    }
    *height = rows;
    *width = w;
}

namespace {

// One writer of every form: the header, then the samples.
struct PnmWriter {
    // Planes, or, with interleaved set, one RGB buffer in samples[0].
    const uint8_t* const* samples;
    // Per-channel limits; a limit above 255 means two-byte samples.
    const uint32_t* limits;
    uint64_t height, width;
    int interleaved;

    int bytes_of(int c) const { return limits[c] > 255 ? 2 : 1; }
    uint32_t sample(int c, uint64_t i) const
    {
        const uint8_t* plane = interleaved ? samples[0] : samples[c];
        uint64_t index = interleaved ? i * 3 + static_cast<uint64_t>(c) : i;
        // A missing plane reads as zero.
        if (!plane) return 0;
        if (bytes_of(c) == 1) return plane[index];
        uint16_t v;
        std::memcpy(&v, plane + index * 2, 2);
        return v;
    }
};

uint64_t header_length(int magic, const PnmWriter& w)
{
    // 3 covers the magic and its LF, then come the width, a blank, the height and LF, plus the
    // maximum value and LF except for P1 and P4. Example: 640 x 480 with 255 gives 3 + 4 + 4 + 4 =
    // 15.
    uint64_t n = 3 + decimal_digits(w.width) + 1 + decimal_digits(w.height) + 1;
    if (magic != 1 && magic != 4) n += decimal_digits(w.limits[0]) + 1;
    return n;
}

uint8_t* put_text(uint8_t* dst, const char* text)
{
    size_t n = std::strlen(text);
    std::memcpy(dst, text, n);
    return dst + n;
}

uint8_t* put_number(uint8_t* dst, uint64_t v)
{
    char digits[24];
    int n = 0;
    // Digits are collected from the lowest and emitted in reverse; 0 still gives one digit.
    do digits[n++] = static_cast<char>('0' + v % 10), v /= 10;
    while (v);
    while (n) *dst++ = static_cast<uint8_t>(digits[--n]);
    return dst;
}

uint8_t* put_header(uint8_t* dst, int magic, const PnmWriter& w)
{
    // Indexed by magic, which must lie in 0 to 6.
    const char* magics[] = {"P0\n", "P1\n", "P2\n", "P3\n", "P4\n", "P5\n", "P6\n"};
    dst = put_text(dst, magics[magic]);
    dst = put_number(dst, w.width);
    *dst++ = ' ';
    dst = put_number(dst, w.height);
    *dst++ = '\n';
    if (magic != 1 && magic != 4) {
        dst = put_number(dst, w.limits[0]);
        *dst++ = '\n';
    }
    return dst;
}

// The ASCII forms: P1 (bitmap, inverted), P2 (channel 0) or P3 (three channels).
void write_ascii(j2k_env* env, int magic, const PnmWriter& w, uint8_t** out, uint64_t* out_length)
{
    const int n = magic == 3 ? 3 : 1;
    const uint64_t count = w.width * w.height;
    // P1 writes 0 for a sample with its low bit set and 1 otherwise, the inverse of the reader.
    auto value = [&](int c, uint64_t i) -> uint32_t {
        uint32_t v = w.sample(c, i);
        return magic == 1 ? ((v & 1) ? 0u : 1u) : v;
    };
    // A first pass over the samples sizes the output exactly: each number plus one separator.
    uint64_t needed = header_length(magic, w);
    for (uint64_t i = 0; i < count; ++i)
        for (int c = 0; c < n; ++c) needed += decimal_digits(value(c, i)) + 1;
    uint8_t* dst = writer_output_buffer(env, out, out_length, needed);
    if (!dst) return;
    dst = put_header(dst, magic, w);
    uint64_t line = 0, left = count * static_cast<uint64_t>(n);
    for (uint64_t i = 0; i < count; ++i)
        for (int c = 0; c < n; ++c) {
            uint8_t* start = dst;
            dst = put_number(dst, value(c, i));
            line += static_cast<uint64_t>(dst - start);
            // Exactly one separator follows each number: LF after the last one or once the line
            // has passed 70 characters, otherwise a blank. This matches the count in needed.
            if (--left == 0 || line > 70) {
                *dst++ = '\n';
                line = 0;
            } else {
                *dst++ = ' ';
                ++line;
            }
        }
}

void write_p4(j2k_env* env, const PnmWriter& w, uint8_t** out, uint64_t* out_length)
{
    uint64_t stride = (w.width + 7) / 8;
    uint8_t* dst = writer_output_buffer(env, out, out_length, header_length(4, w) + stride * w.height);
    if (!dst) return;
    dst = put_header(dst, 4, w);
    // Padding bits stay 0; a sample with its low bit clear becomes a set bit.
    std::memset(dst, 0, static_cast<size_t>(stride * w.height));
    for (uint64_t r = 0; r < w.height; ++r)
        for (uint64_t x = 0; x < w.width; ++x)
            if ((w.sample(0, r * w.width + x) & 1) == 0)
                dst[r * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

void write_binary(j2k_env* env, int magic, const PnmWriter& w, uint8_t** out, uint64_t* out_length)
{
    const int n = magic == 6 ? 3 : 1;
    const uint64_t count = w.width * w.height;
    // One byte per sample; both callers choose this form only when every written limit is at most
    // 255.
    uint8_t* dst = writer_output_buffer(env, out, out_length, header_length(magic, w) + count * n);
    if (!dst) return;
    dst = put_header(dst, magic, w);
    // An interleaved 8-bit RGB buffer already has the P6 layout and is copied whole.
    if (magic == 6 && w.interleaved && w.samples[0]) {
        std::memcpy(dst, w.samples[0], static_cast<size_t>(count * 3));
        return;
    }
    for (uint64_t i = 0; i < count; ++i)
        for (int c = 0; c < n; ++c) *dst++ = static_cast<uint8_t>(w.sample(c, i));
}

// Colour needs non-zero limits for both channel 1 and channel 2.
bool has_colour(const uint32_t limits[3]) { return limits[1] && limits[2]; }

}  // namespace

void pnm_write_ascii_grey(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                          uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved)
{
    PnmWriter w{samples, limits, height, width, interleaved};
    // A grey request with colour limits writes P3.
    write_ascii(env, has_colour(limits) ? 3 : 2, w, out, out_length);
}

void pnm_write_ascii_color(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                           uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved)
{
    // The form depends on the limits alone, so the colour entry is the grey one.
    pnm_write_ascii_grey(env, samples, limits, height, width, out, out_length, interleaved);
}

void pnm_write_raw_grey(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                        uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved)
{
    // The raw grey and colour entries hand over to each other by has_colour, which gives the same
    // answer in both, so at most one hand-over happens.
    if (has_colour(limits))
        return pnm_write_raw_color(env, samples, limits, height, width, out, out_length, interleaved);
    PnmWriter w{samples, limits, height, width, interleaved};
    // P5 here has one-byte samples, so deeper grey goes out as ASCII P2.
    if (limits[0] > 255)
        write_ascii(env, 2, w, out, out_length);
    else
        write_binary(env, 5, w, out, out_length);
}

void pnm_write_raw_color(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                         uint64_t width, uint8_t** out, uint64_t* out_length, int interleaved)
{
    if (!has_colour(limits))
        return pnm_write_raw_grey(env, samples, limits, height, width, out, out_length, interleaved);
    PnmWriter w{samples, limits, height, width, interleaved};
    // A channel deeper than 8 bits does not fit the one-byte samples of P6.
    if (limits[0] > 255 || limits[1] > 255 || limits[2] > 255)
        write_ascii(env, 3, w, out, out_length);
    else
        write_binary(env, 6, w, out, out_length);
}

void pnm_write_image_mem(j2k_env* env, const uint8_t* const samples[3], const uint32_t limits[3], uint64_t height,
                         uint64_t width, int kind, uint8_t** out, uint64_t* out_length, int interleaved)
{
    PnmWriter w{samples, limits, height, width, interleaved};
    switch (kind) {
    case 1:
        // A limit of 0 or 1 writes a P1 bitmap; otherwise the ASCII grey choice applies.
        if (limits[0] < 2) return write_ascii(env, 1, w, out, out_length);
        return pnm_write_ascii_grey(env, samples, limits, height, width, out, out_length, interleaved);
    case 2: return pnm_write_ascii_grey(env, samples, limits, height, width, out, out_length, interleaved);
    case 3: return pnm_write_ascii_color(env, samples, limits, height, width, out, out_length, interleaved);
    case 4:
        // Likewise P4 for a limit of 0 or 1; otherwise the raw grey choice applies.
        if (limits[0] < 2) return write_p4(env, w, out, out_length);
        return pnm_write_raw_grey(env, samples, limits, height, width, out, out_length, interleaved);
    case 5: return pnm_write_raw_grey(env, samples, limits, height, width, out, out_length, interleaved);
    case 6: return pnm_write_raw_color(env, samples, limits, height, width, out, out_length, interleaved);
    // Any other kind writes nothing and leaves the output arguments unchanged.
    default: return;
    }
}

}  // namespace qxj2k
